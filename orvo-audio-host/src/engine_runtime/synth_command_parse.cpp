#include "engine_runtime/synth_command_parse.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine_runtime/command_json_parse.h"
#include "numeric.h"
#include "sampler/sampler_voices.h"
#include "synth/note_mod.h"
#include "synth/synth_mod.h"
#include "synth/util.h"
#include "synth/voice_alloc.h"
#include "synth/voice_build.h"
#include "voice_engines.h"

namespace synth_command_parse {

namespace {

using command_json_parse::Json;
namespace cjp = command_json_parse;

// Clamps; NaN gives the low end.
float clamp_nan_low(float v, float lo, float hi) noexcept { return std::isnan(v) ? lo : std::clamp(v, lo, hi); }

std::uint32_t lfo_shape_code(std::string_view name) noexcept {
    using namespace synth::patch;
    if (name == "triangle") return LFO_TRIANGLE;
    if (name == "saw") return LFO_SAW;
    if (name == "square") return LFO_SQUARE;
    if (name == "sampleHold") return LFO_SAMPLE_HOLD;
    return LFO_SINE;
}

// Oscillator morph positions: sine 0, triangle 1, saw 2, square 3.
float morph_position(std::string_view name) noexcept {
    if (name == "triangle") return 1.0f;
    if (name == "saw") return 2.0f;
    if (name == "square") return 3.0f;
    return 0.0f;
}

std::optional<std::size_t> mod_source_block(std::string_view name) noexcept {
    if (name == "lfo1") return 0;
    if (name == "lfo2") return 1;
    if (name == "env2" || name == "filterEnv") return 2;
    if (name == "ampEnv") return 3;
    if (name == "velocity") return 4;
    if (name == "keytrack") return 5;
    if (name == "modWheel") return 6;
    if (name == "pitchBend") return 7;
    if (name == "env3") return 8;
    return std::nullopt;
}

std::uint8_t flag(const Json& obj, std::string_view key) noexcept { return cjp::flag_or(obj, key, false) ? 1 : 0; }

void parse_mod_matrix(const Json* matrix, SynthPatchSnapshot& patch) {
    if (matrix == nullptr || !matrix->is_array()) return;
    for (const Json& route : *matrix) {
        if (!route.is_object() || route.empty()) continue;
        const auto source = cjp::text_member(route, "source");
        const auto block = source ? mod_source_block(*source) : std::nullopt;
        if (!block) continue;
        const auto target = cjp::text_member(route, "target");
        const auto id = target ? synth::patch::mod_destination_id(*target) : std::nullopt;
        if (!id) continue;
        // A depth beyond the float range would be infinite: it counts as 0.
        const double raw = cjp::number_member(route, "depth").value_or(0.0);
        const float depth =
            std::fabs(raw) <= static_cast<double>(std::numeric_limits<float>::max()) ? numeric::to_f32(raw) : 0.0f;
        const std::size_t cell = *block * synth::patch::MOD_DESTINATIONS + (*id - 1u);
        patch.mod_matrix[cell] = clamp_nan_low(patch.mod_matrix[cell] + depth, -1.0f, 1.0f);
        if (*block == 0 && !patch.lfo1_route) patch.lfo1_route = static_cast<std::uint16_t>(cell);
    }
}

// "patchVersion": a non-negative integer as is, another number cut toward zero
// (negative 0, saturating), or a text of decimal digits with an optional
// leading "+"; anything else, or a text that overflows, is absent.
std::optional<std::uint64_t> patch_version(const Json* value) noexcept {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) return std::max<std::int64_t>(value->get<std::int64_t>(), 0);
    if (value->is_number_float()) return numeric::saturating_cast<std::uint64_t>(value->get<double>());
    const auto digits_text = cjp::text(value);
    if (!digits_text) return std::nullopt;
    std::string_view digits = *digits_text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t result = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(result, 10u, &result) ||
            __builtin_add_overflow(result, static_cast<std::uint64_t>(c - '0'), &result)) {
            return std::nullopt;
        }
    }
    return result;
}

// "pitchMidi": only a non-negative JSON integer counts, by its low 32 bits.
std::uint32_t pitch_midi(const Json& layer) noexcept {
    const Json* v = cjp::member(layer, "pitchMidi");
    if (v != nullptr && v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    if (v != nullptr && v->is_number_integer() && v->get<std::int64_t>() >= 0) {
        return static_cast<std::uint32_t>(v->get<std::int64_t>());
    }
    return 69;
}

}  // namespace

std::uint32_t synth_filter_mode_code(std::string_view name) noexcept {
    using namespace synth::patch;
    if (name == "highpass") return FILTER_HIGHPASS;
    if (name == "bandpass") return FILTER_BANDPASS;
    if (name == "notch") return FILTER_NOTCH;
    return FILTER_DEFAULT;
}

AmpEnvelope parse_amp_envelope(const Json& holder) {
    AmpEnvelope env;
    const Json* source = cjp::member(holder, "ampEnvelope");
    if (source == nullptr) source = cjp::member(holder, "envelope");
    if (source == nullptr || !source->is_object()) return env;
    env.delay_ms = cjp::f32_or(*source, "delayMs", env.delay_ms);
    env.attack_ms = cjp::f32_or(*source, "attackMs", env.attack_ms);
    env.decay_ms = cjp::f32_or(*source, "decayMs", env.decay_ms);
    env.sustain = cjp::f32_or(*source, "sustain", env.sustain);
    env.release_ms = cjp::f32_or(*source, "releaseMs", env.release_ms);
    return env;
}

ModEnvelope parse_mod_envelope(const Json& holder, std::string_view key) {
    ModEnvelope env;
    const Json* outer = cjp::object_member(holder, key);
    const Json* inner = outer != nullptr ? cjp::object_member(*outer, "envelope") : nullptr;
    if (inner == nullptr) return env;
    env.attack_ms = cjp::f32_or(*inner, "attackMs", env.attack_ms);
    env.decay_ms = cjp::f32_or(*inner, "decayMs", env.decay_ms);
    env.sustain = cjp::f32_or(*inner, "sustain", env.sustain);
    env.release_ms = cjp::f32_or(*inner, "releaseMs", env.release_ms);
    return env;
}

LfoPatch parse_synth_lfo_patch(const Json* value) {
    LfoPatch lfo;
    if (value == nullptr || !value->is_object()) return lfo;
    const Json& obj = *value;
    lfo.enabled = flag(obj, "enabled");
    lfo.shape = lfo_shape_code(cjp::text_member(obj, "waveform").value_or(""));
    lfo.synced = cjp::text_member(obj, "rateMode") == std::optional<std::string_view>("sync") ? 1 : 0;
    lfo.rate_hz = cjp::f32_or(obj, "rateHz", lfo.rate_hz);
    lfo.sync_period_beats = cjp::f32_or(obj, "syncPeriodBeats", lfo.sync_period_beats);
    lfo.phase_deg = cjp::f32_or(obj, "phaseDeg", lfo.phase_deg);
    lfo.fade_in_ms = cjp::f32_or(obj, "fadeInMs", lfo.fade_in_ms);
    lfo.retrigger = flag(obj, "retrigger");
    return lfo;
}

OscillatorPatch parse_synth_oscillator_patch(const Json* value) {
    OscillatorPatch osc;
    if (value == nullptr || !value->is_object()) return osc;
    const Json& obj = *value;
    osc.enabled = flag(obj, "enabled");
    osc.level = cjp::f32_or(obj, "level", osc.level);
    osc.octave = cjp::i32_member(obj, "octave").value_or(osc.octave);
    osc.coarse_semitones = cjp::i32_member(obj, "coarseSemitones").value_or(osc.coarse_semitones);
    osc.fine_cents = cjp::f32_or(obj, "fineCents", osc.fine_cents);
    if (const Json* unison = cjp::object_member(obj, "unison")) {
        osc.unison_voices = std::clamp<std::uint32_t>(cjp::u32_member(*unison, "voices").value_or(1), 1, 8);
        osc.unison_detune_cents = cjp::f32_or(*unison, "detuneCents", osc.unison_detune_cents);
        osc.unison_spread = cjp::f32_or(*unison, "spread", osc.unison_spread);
    }
    if (const Json* source = cjp::object_member(obj, "source")) {
        osc.sample_mode = cjp::text_member(*source, "mode") == std::optional<std::string_view>("sample") ? 1 : 0;
        const auto position = cjp::f32_member(*source, "waveformPosition");
        const float raw = position ? *position : morph_position(cjp::text_member(*source, "waveform").value_or(""));
        osc.waveform_position = clamp_nan_low(raw, 0.0f, 3.0f);
        osc.buffer_id = cjp::u32_member(*source, "bufferId").value_or(osc.buffer_id);
        osc.root_midi_note = cjp::u32_member(*source, "rootMidiNote").value_or(osc.root_midi_note);
        osc.pitch_tracking = cjp::flag_or(*source, "pitchTracking", true) ? 1 : 0;
        osc.start_ms = cjp::f32_or(*source, "startMs", osc.start_ms);
        osc.end_ms = cjp::f32_or(*source, "endMs", osc.end_ms);
        osc.fade_in_ms = cjp::f32_or(*source, "fadeInMs", osc.fade_in_ms);
        osc.fade_out_ms = cjp::f32_or(*source, "fadeOutMs", osc.fade_out_ms);
    }
    return osc;
}

SynthPatchSnapshot parse_synth_track_patch_snapshot(const Json& patch) {
    SynthPatchSnapshot out;
    if (!patch.is_object()) return out;
    const Json none;
    const Json* sub = cjp::object_member(patch, "sub");
    const Json* noise = cjp::object_member(patch, "noise");
    const Json* filter = cjp::object_member(patch, "filter");
    const Json& sub_obj = sub != nullptr ? *sub : none;
    const Json& noise_obj = noise != nullptr ? *noise : none;
    const Json& filter_obj = filter != nullptr ? *filter : none;

    out.gain = cjp::f32_or(patch, "gain", out.gain);
    out.velocity_to_amp = clamp_nan_low(cjp::f32_or(patch, "velocityToAmp", 1.0f), 0.0f, 1.0f);
    out.amp_envelope = parse_amp_envelope(patch);
    out.env2 = parse_mod_envelope(patch, "env2");
    out.env3 = parse_mod_envelope(patch, "env3");
    out.master_level = cjp::f32_or(patch, "masterLevel", out.master_level);
    out.osc_a = parse_synth_oscillator_patch(cjp::member(patch, "oscA"));
    out.osc_b = parse_synth_oscillator_patch(cjp::member(patch, "oscB"));
    out.lfo1 = parse_synth_lfo_patch(cjp::member(patch, "lfo1"));
    out.lfo2 = parse_synth_lfo_patch(cjp::member(patch, "lfo2"));
    parse_mod_matrix(cjp::member(patch, "modMatrix"), out);

    out.sub_enabled = flag(sub_obj, "enabled");
    out.sub_waveform = cjp::waveform_code(cjp::text_member(sub_obj, "waveform").value_or(""));
    out.sub_octave = cjp::i32_member(sub_obj, "octave").value_or(out.sub_octave);
    out.sub_level = cjp::f32_or(sub_obj, "level", out.sub_level);
    out.noise_enabled = flag(noise_obj, "enabled");
    out.noise_level = cjp::f32_or(noise_obj, "level", out.noise_level);
    out.filter_enabled = flag(filter_obj, "enabled");
    out.filter_mode = synth_filter_mode_code(cjp::text_member(filter_obj, "mode").value_or(""));
    out.cutoff_hz = cjp::f32_or(filter_obj, "cutoffHz", out.cutoff_hz);
    out.q = cjp::f32_or(filter_obj, "q", out.q);
    out.keytrack = cjp::f32_or(filter_obj, "keytrack", out.keytrack);
    out.velocity_to_filter = cjp::f32_or(filter_obj, "velocityToFilter", out.velocity_to_filter);

    out.note_number = 69;
    out.velocity = 1.0f;
    return out;
}

std::string_view message(SynthNoteParseError error) noexcept {
    switch (error) {
        case SynthNoteParseError::InvalidLayer: return "invalid synth note layer";
        case SynthNoteParseError::InvalidVoiceScope: return "invalid voiceScope";
    }
    return "invalid synth note layer";
}

std::expected<SynthNoteOnCommand, SynthNoteParseError> parse_synth_note_on_command(const Json& layer) {
    const auto track_id = cjp::u32_member(layer, "trackId");
    const auto voice_id = cjp::u32_member(layer, "voiceId");
    if (!track_id || !voice_id) return std::unexpected(SynthNoteParseError::InvalidLayer);

    std::int32_t scope = voice_engines::PLAYBACK_SCOPE;
    if (const Json* scope_value = cjp::member(layer, "voiceScope")) {
        const auto name = cjp::text(scope_value);
        const auto code = name ? cjp::voice_scope_code(*name) : std::nullopt;
        if (!code) return std::unexpected(SynthNoteParseError::InvalidVoiceScope);
        scope = *code;
    }

    SynthNoteOnCommand command;
    command.track_id = *track_id;
    command.voice_id = *voice_id;
    command.scope = scope;
    const auto version = patch_version(cjp::member(layer, "patchVersion"));
    const bool patch_form = (version && static_cast<std::uint32_t>(*version) >= 2) || cjp::has_member(layer, "oscA") ||
                            cjp::has_member(layer, "oscB");
    if (patch_form) {
        command.body = PatchNote{synth_patch_table::intern(parse_synth_track_patch_snapshot(layer)), pitch_midi(layer),
                                 cjp::f32_or(layer, "velocity", 1.0f)};
    } else {
        const Json none;
        const Json* filter = cjp::object_member(layer, "filter");
        const Json& filter_obj = filter != nullptr ? *filter : none;
        FlatSynthNote flat;
        flat.filter_enabled = flag(filter_obj, "enabled");
        flat.waveform = cjp::waveform_code(cjp::text_member(layer, "waveform").value_or(""));
        flat.gain = cjp::f32_or(layer, "gain", flat.gain);
        flat.amp = parse_amp_envelope(layer);
        flat.filter_mode = synth_filter_mode_code(cjp::text_member(filter_obj, "mode").value_or(""));
        flat.cutoff_hz = cjp::f32_or(filter_obj, "cutoffHz", flat.cutoff_hz);
        flat.q = cjp::f32_or(filter_obj, "q", flat.q);
        flat.env2 = parse_mod_envelope(layer, "env2");
        flat.env3 = parse_mod_envelope(layer, "env3");
        command.body = flat;
    }
    command.frequency_hz = cjp::f32_or(layer, "frequencyHz", command.frequency_hz);
    command.pan = cjp::f32_or(layer, "pan", command.pan);
    return command;
}

namespace {

namespace sm = synth_mod;
namespace va = synth::voice_alloc;

// Source values of the note-on modulation, by source code 1..9 (index code - 1).
std::array<float, sm::SOURCE_COUNT> note_on_sources(const synth::voice::SynthVoice& v,
                                                    const synth::engine::SynthEngine& s, std::uint32_t track,
                                                    std::uint32_t note) noexcept {
    const double seconds = s.command_transport.seconds;
    const float tempo = s.command_transport.tempo_bpm;
    // Read on copies: the voice's LFOs start counting when the voice renders.
    synth_lfo::VoiceLfo lfo1 = v.lfo1;
    synth_lfo::VoiceLfo lfo2 = v.lfo2;
    std::array<float, sm::SOURCE_COUNT> src{};
    src[sm::SRC_LFO1 - 1] = lfo1.value_at(seconds, tempo, v.note_on_beat);
    src[sm::SRC_LFO2 - 1] = lfo2.value_at(seconds, tempo, v.note_on_beat);
    src[sm::SRC_ENV2 - 1] = v.env2.level();
    src[sm::SRC_AMP_ENV - 1] = v.amp_env.level();
    src[sm::SRC_VELOCITY - 1] = std::clamp(v.velocity, 0.0f, 1.0f);
    src[sm::SRC_KEYTRACK - 1] = std::clamp((static_cast<float>(note) - 60.0f) / 12.0f, -4.0f, 4.0f);
    const bool channel = track < synth::engine::CONTROLLER_CHANNELS;
    src[sm::SRC_MOD_WHEEL - 1] = channel ? s.mod_wheel[track] : 0.0f;
    src[sm::SRC_PITCH_BEND - 1] = channel ? s.pitch_bend[track] : 0.0f;
    src[sm::SRC_ENV3 - 1] = v.env3.level();
    return src;
}

// A modulation envelope re-derived from modulated times (release at least one sample).
void retime_mod_envelope(synth::voice::ModEnvelope& e, float attack, float decay, float sustain, float release,
                         float sample_rate) noexcept {
    e.attack = sampler_voices::ms_to_samples(attack, sample_rate);
    e.decay = sampler_voices::ms_to_samples(decay, sample_rate);
    e.sustain = std::isnan(sustain) ? 0.0f : std::clamp(sustain, 0.0f, 1.0f);
    e.release = synth::util::ms_to_samples_min1(release, sample_rate);
}

std::uint32_t fade_samples(float ms, float sample_rate) noexcept {
    return numeric::round_half_away<std::uint32_t>(std::max(0.0, static_cast<double>(ms)) / 1000.0 * sample_rate);
}

void move_sample_start(synth::voice::OscillatorVoice& osc, voice_engines::VoiceEngines& engine, float amount) noexcept {
    if (osc.is_sample == 0 || osc.buffer_id == 0) return;
    const auto* buffer = synth::voice_build::find_buffer(engine.sampler_buffers, osc.buffer_id);
    if (buffer == nullptr) return;
    const float start = osc.start_frame + amount * static_cast<float>(buffer->frames);
    osc.start_frame = std::isnan(start) ? 0.0f : std::clamp(start, 0.0f, osc.end_frame);
    osc.sample_positions[0] = osc.start_frame;
}

// Builds the voice of a patch note-on into `v`, given the note-on counter
// value the note was stamped with; reads the engine but never its voices.
void build_patch_voice(synth::voice::SynthVoice& v, voice_engines::VoiceEngines& engine,
                       const SynthNoteOnCommand& command, const PatchNote& own, float sample_rate,
                       std::uint32_t counter) noexcept {
    auto& s = engine.synth;
    const float top = std::min(0.45f * sample_rate, 12000.0f);
    const float frequency = std::isnan(command.frequency_hz) ? 20.0f : std::clamp(command.frequency_hz, 20.0f, top);

    // A track with a stored patch plays it, with the note's pitch and velocity.
    const bool stored =
        command.track_id < synth::engine::TRACK_PATCH_COUNT && s.track_patches[command.track_id].enabled;
    const SynthPatchSnapshot& base = stored ? s.track_patches[command.track_id].patch : *own.patch;
    const std::uint32_t note = own.note_number == 0 ? 1 : own.note_number;

    // The base patch with the note's own velocity (its pitch is `note`),
    // read where it is: a patch is too large to copy per note.
    va::begin_voice_in(v, command.track_id, command.voice_id, command.scope, counter);
    const SynthPatchSnapshot& patch = base;
    synth::voice_build::populate_voice_with_velocity(engine.sampler_buffers, v, note, patch, own.velocity, frequency,
                                                     sample_rate, s.command_transport.seconds,
                                                     s.command_transport.tempo_bpm);
    const auto& amp = patch.amp_envelope;
    va::apply_envelope_and_filter_fields(v, patch.filter_enabled, patch.filter_mode, 1.0f, command.pan, amp.delay_ms,
                                         amp.attack_ms, amp.decay_ms, amp.sustain, amp.release_ms, patch.cutoff_hz,
                                         patch.q, patch.env2.attack_ms, patch.env2.decay_ms, patch.env2.sustain,
                                         patch.env2.release_ms, patch.env3.attack_ms, patch.env3.decay_ms,
                                         patch.env3.sustain, patch.env3.release_ms, sample_rate);

    // Note-on modulation: per destination 25..41, the matrix amounts times the source values.
    const auto src = note_on_sources(v, s, command.track_id, note);
    for (std::size_t i = 0; i < sm::NOTE_ON_AMOUNT_COUNT; ++i) {
        const std::size_t destination = sm::FIRST_NOTE_ON_DESTINATION + i;
        float amount = 0.0f;
        for (std::size_t block = 0; block < sm::SOURCE_COUNT; ++block) {
            const float cell = patch.mod_matrix[block * synth::patch::MOD_DESTINATIONS + destination - 1];
            if (cell != 0.0f) amount += cell * src[block];
        }
        v.note_on_amounts[i] = amount;
    }
    const auto amount_of = [&](std::uint8_t id) { return v.note_on_amounts[id - sm::FIRST_NOTE_ON_DESTINATION]; };

    synth::note_mod::AmpTimesResult amp_times;
    synth::note_mod::modulate_all(amp_times,
                                  {amount_of(sm::AMP_DELAY), amount_of(sm::AMP_ATTACK), amount_of(sm::AMP_DECAY),
                                   amount_of(sm::AMP_SUSTAIN), amount_of(sm::AMP_RELEASE)},
                                  amp.delay_ms, amp.attack_ms, amp.decay_ms, amp.sustain, amp.release_ms);
    if (amp_times.changed) {
        const auto& t = amp_times.values;
        v.amp_env.delay = sampler_voices::ms_to_samples(t[0], sample_rate);
        v.amp_env.attack = synth::util::ms_to_samples_min1(t[1], sample_rate);
        v.amp_env.decay = sampler_voices::ms_to_samples(t[2], sample_rate);
        v.amp_env.sustain = std::isnan(t[3]) ? 0.0f : std::clamp(t[3], 0.0f, 1.0f);
        v.amp_env.release = synth::util::ms_to_samples_min1(t[4], sample_rate);
    }
    // Envelopes 2 (ids 32..35) and 3 (ids 36..39).
    const auto modulate_envelope = [&](synth::voice::ModEnvelope& e, const synth::patch::ModEnvelope& p,
                                       std::uint8_t first) {
        const std::array<float, 4> base_values = {p.attack_ms, p.decay_ms, p.sustain, p.release_ms};
        std::array<float, 4> values = base_values;
        bool changed = false;
        for (std::uint8_t k = 0; k < 4; ++k) {
            const float a = amount_of(static_cast<std::uint8_t>(first + k));
            if (a == 0.0f) continue;
            changed = true;
            values[k] = sm::modulate_note_on_value(static_cast<std::uint8_t>(first + k), base_values[k], a);
        }
        if (changed) retime_mod_envelope(e, values[0], values[1], values[2], values[3], sample_rate);
    };
    constexpr std::uint8_t ENV2_FIRST = 32;
    constexpr std::uint8_t ENV3_FIRST = 36;
    modulate_envelope(v.env2, patch.env2, ENV2_FIRST);
    modulate_envelope(v.env3, patch.env3, ENV3_FIRST);
    // LFO fade-in lengths (ids 25, 26).
    if (const float a = amount_of(sm::LFO1_FADE); a != 0.0f)
        v.lfo1.fade_in_override =
            fade_samples(sm::modulate_note_on_value(sm::LFO1_FADE, patch.lfo1.fade_in_ms, a), sample_rate);
    if (const float a = amount_of(sm::LFO2_FADE); a != 0.0f)
        v.lfo2.fade_in_override =
            fade_samples(sm::modulate_note_on_value(sm::LFO2_FADE, patch.lfo2.fade_in_ms, a), sample_rate);
    // Sample starts of oscillators A and B (ids 40, 41), by the raw amount.
    constexpr std::uint8_t OSC_A_START = 40;
    constexpr std::uint8_t OSC_B_START = 41;
    if (const float a = amount_of(OSC_A_START); a != 0.0f) move_sample_start(v.osc_a, engine, a);
    if (const float a = amount_of(OSC_B_START); a != 0.0f) move_sample_start(v.osc_b, engine, a);
}

void apply_patch_note_on(voice_engines::VoiceEngines& engine, const SynthNoteOnCommand& command, const PatchNote& own,
                         float sample_rate) noexcept {
    if (!va::usable_sample_rate(sample_rate) || !own.patch) return;
    auto& s = engine.synth;
    const va::SlotChoice choice =
        va::allocate_voice_slot(s, command.track_id, command.voice_id, command.scope, sample_rate);
    if (choice.outcome == va::OUTCOME_NO_SLOT) return;
    s.note_on_counter += 1;
    build_patch_voice(s.voices[choice.slot], engine, command, own, sample_rate, s.note_on_counter);
    if (choice.outcome == va::OUTCOME_FREE) s.active_voice_count += 1;
}

}  // namespace

PatchNoteOnBurst::PatchNoteOnBurst(voice_engines::VoiceEngines& engine, float sample_rate) noexcept
    : engine_(engine),
      sample_rate_(sample_rate),
      usable_(va::usable_sample_rate(sample_rate)),
      planner_(engine.synth) {}

void PatchNoteOnBurst::add(const SynthNoteOnCommand& command) noexcept {
    const auto* own = std::get_if<PatchNote>(&command.body);
    if (own == nullptr || !own->patch || !usable_) return;
    const va::SlotChoice choice = planner_.allocate(command.track_id, command.voice_id, command.scope);
    if (choice.outcome != va::OUTCOME_NO_SLOT) notes_[choice.slot] = &command;
}

void PatchNoteOnBurst::finish() noexcept {
    if (!usable_) return;
    auto& s = engine_.synth;
    planner_.commit(s, sample_rate_);
    for (std::size_t slot = 0; slot < planner_.limit(); ++slot) {
        if (!planner_.fresh(slot)) continue;
        const SynthNoteOnCommand& note = *notes_[slot];
        // Built in its slot: the note it replaced was never heard.
        synth::voice::SynthVoice& v = s.voices[slot];
        build_patch_voice(v, engine_, note, std::get<PatchNote>(note.body), sample_rate_, planner_.stamp(slot));
        if (planner_.retriggered(slot)) va::retrigger_release(v, sample_rate_);
    }
}

void apply_typed_synth_note_on(voice_engines::VoiceEngines& engine, const SynthNoteOnCommand& command,
                               float sample_rate) noexcept {
    if (const auto* own = std::get_if<PatchNote>(&command.body)) {
        apply_patch_note_on(engine, command, *own, sample_rate);
        return;
    }
    const FlatSynthNote& f = std::get<FlatSynthNote>(command.body);
    (void)voice_engines::synth_note_on_scoped(
        engine, command.track_id, command.voice_id, command.scope, f.waveform, f.filter_enabled, command.frequency_hz,
        f.gain, command.pan, f.amp.delay_ms, f.amp.attack_ms, f.amp.decay_ms, f.amp.sustain, f.amp.release_ms,
        f.filter_mode, f.cutoff_hz, f.q, f.env2.attack_ms, f.env2.decay_ms, f.env2.sustain, f.env2.release_ms,
        f.env3.attack_ms, f.env3.decay_ms, f.env3.sustain, f.env3.release_ms, sample_rate);
}

}  // namespace synth_command_parse
