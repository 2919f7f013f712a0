/*
 * Starts synth notes on the voice engine. A patch note-on reaches the shared voice builder either
 * singly, with its slot allocated at once, or through a burst, which plans slots as notes are
 * added and builds the survivors at the end. The builder fills the voice from the patch, samples
 * the modulation sources from that filled voice, then overwrites just the envelope, fade and
 * sample-start fields that have a nonzero amount, so this order matters. Both patch paths stamp
 * voices from the engine's note-on counter. A flat note-on bypasses all this and goes to the
 * engine's own note-on.
 */
#include "engine_runtime/synth_note_on.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numeric.h"
#include "sampler/sampler_voices.h"
#include "synth/note_mod.h"
#include "synth/synth_mod.h"
#include "synth/util.h"
#include "synth/voice_alloc.h"
#include "synth/voice_build.h"
#include "voice_engines.h"

namespace synth_note_on {

using synth::patch::SynthPatchSnapshot;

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
    // One unit per octave around note 60: note 72 gives 1, note 48 gives -1, and notes from 108 up
    // stay at 4. The cast comes before the subtraction because the note is unsigned and would wrap
    // below 60.
    src[sm::SRC_KEYTRACK - 1] = std::clamp((static_cast<float>(note) - 60.0f) / 12.0f, -4.0f, 4.0f);
    // The wheel and bend arrays are indexed by track, so a track id past the controller channels
    // must not reach them; it reads 0 and adds nothing to any amount.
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
    // The NaN test has to come first, as clamp passes a NaN through unchanged.
    e.sustain = std::isnan(sustain) ? 0.0f : std::clamp(sustain, 0.0f, 1.0f);
    e.release = synth::util::ms_to_samples_min1(release, sample_rate);
}

std::uint32_t fade_samples(float ms, float sample_rate) noexcept {
    // The order of the arguments to max matters: with 0.0 first, a NaN as well as a negative time
    // gives 0. At 48000 Hz, 10 ms gives 480 samples.
    return numeric::round_half_away<std::uint32_t>(std::max(0.0, static_cast<double>(ms)) / 1000.0 * sample_rate);
}

// Shifts the start by a fraction of the whole buffer, not of the played range: 0.25 on a
// 48000-frame buffer moves it 12000 frames later, and a negative amount moves it earlier.
// Oscillators without a sample, or whose buffer is not found, are left alone.
void move_sample_start(synth::voice::OscillatorVoice& osc, voice_engines::VoiceEngines& engine, float amount) noexcept {
    if (osc.is_sample == 0 || osc.buffer_id == 0) return;
    const auto* buffer = synth::voice_build::find_buffer(engine.sampler_buffers, osc.buffer_id);
    if (buffer == nullptr) return;
    const float start = osc.start_frame + amount * static_cast<float>(buffer->frames);
    osc.start_frame = std::isnan(start) ? 0.0f : std::clamp(start, 0.0f, osc.end_frame);
    // The first read position has to follow the new start, or it would still hold the old one.
    osc.sample_positions[0] = osc.start_frame;
}

// Builds the voice of a patch note-on into `v`, given the note-on counter
// value the note was stamped with; reads the engine but never its voices.
void build_patch_voice(synth::voice::SynthVoice& v, voice_engines::VoiceEngines& engine,
                       const SynthNoteOnCommand& command, const PatchNote& own, float sample_rate,
                       std::uint32_t counter) noexcept {
    auto& s = engine.synth;
    const float top = std::min(synth::util::frequency_ceiling_hz(sample_rate), 12000.0f);
    // NaN is replaced before the clamp and plays at 20 Hz; a request for 15000 Hz is held to 12000
    // Hz or to the sample rate's ceiling if that is lower.
    const float frequency = std::isnan(command.frequency_hz) ? 20.0f : std::clamp(command.frequency_hz, 20.0f, top);

    // A track with a stored patch plays it, with the note's pitch and velocity.
    const bool stored =
        command.track_id < synth::engine::TRACK_PATCH_COUNT && s.track_patches[command.track_id].enabled;
    // The note's own patch is dereferenced unchecked: both callers have already turned away a null
    // one, even for tracks that play their stored patch.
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
    // The unmodulated times go in first, because the steps below replace them only where an amount
    // is nonzero.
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
            // The matrix has one row per source and its destinations count from 1, hence the - 1:
            // destination 25 of the first source is cell 24.
            const float cell = patch.mod_matrix[block * synth::patch::MOD_DESTINATIONS + destination - 1];
            // Skipping zero cells also keeps a NaN or infinite source out of destinations it is
            // not routed to, since zero times either is NaN.
            if (cell != 0.0f) amount += cell * src[block];
        }
        v.note_on_amounts[i] = amount;
    }
    // Takes a destination id, not an index, and does not check it: id 32 reads entry 7, and ids
    // outside 25 to 41 must not be passed.
    const auto amount_of = [&](std::uint8_t id) { return v.note_on_amounts[id - sm::FIRST_NOTE_ON_DESTINATION]; };

    synth::note_mod::AmpTimesResult amp_times;
    synth::note_mod::modulate_all(amp_times,
                                  {amount_of(sm::AMP_DELAY), amount_of(sm::AMP_ATTACK), amount_of(sm::AMP_DECAY),
                                   amount_of(sm::AMP_SUSTAIN), amount_of(sm::AMP_RELEASE)},
                                  amp.delay_ms, amp.attack_ms, amp.decay_ms, amp.sustain, amp.release_ms);
    if (amp_times.changed) {
        const auto& t = amp_times.values;
        v.amp_env.delay = sampler_voices::ms_to_samples(t[0], sample_rate);
        // Attack and release are kept to at least one sample here, whereas delay and decay use the
        // plain conversion.
        v.amp_env.attack = synth::util::ms_to_samples_min1(t[1], sample_rate);
        v.amp_env.decay = sampler_voices::ms_to_samples(t[2], sample_rate);
        v.amp_env.sustain = std::isnan(t[3]) ? 0.0f : std::clamp(t[3], 0.0f, 1.0f);
        v.amp_env.release = synth::util::ms_to_samples_min1(t[4], sample_rate);
    }
    // Envelopes 2 (ids 32..35) and 3 (ids 36..39).
    const auto modulate_envelope = [&](synth::voice::ModEnvelope& e, const synth::patch::ModEnvelope& p,
                                       std::uint8_t first) {
        // This order must match the ids, which run attack, decay, sustain, release: for envelope
        // 2, k = 2 is id 34, its sustain.
        const std::array<float, 4> base_values = {p.attack_ms, p.decay_ms, p.sustain, p.release_ms};
        std::array<float, 4> values = base_values;
        bool changed = false;
        for (std::uint8_t k = 0; k < 4; ++k) {
            const float a = amount_of(static_cast<std::uint8_t>(first + k));
            if (a == 0.0f) continue;
            changed = true;
            values[k] = sm::modulate_note_on_value(static_cast<std::uint8_t>(first + k), base_values[k], a);
        }
        // One changed value rewrites all four fields, the others from their patch values.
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
    // The sources were sampled before either fade changed, so a modulated fade does not feed back
    // into the amounts.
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
    // Leaving before the counter moves means a note without a slot uses up no stamp.
    if (choice.outcome == va::OUTCOME_NO_SLOT) return;
    s.note_on_counter += 1;
    build_patch_voice(s.voices[choice.slot], engine, command, own, sample_rate, s.note_on_counter);
    // Only a free slot adds a voice; in the other outcomes the note takes over a slot that is
    // already counted.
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
    // Keeps a pointer, not a copy. If two notes of the run land in the same slot, the later
    // pointer replaces the earlier one, and only the later note is built.
    if (choice.outcome != va::OUTCOME_NO_SLOT) notes_[choice.slot] = &command;
}

void PatchNoteOnBurst::finish() noexcept {
    if (!usable_) return;
    auto& s = engine_.synth;
    // The commit comes before any build, which then writes its voice into the engine's real slots.
    planner_.commit(s, sample_rate_);
    for (std::size_t slot = 0; slot < planner_.limit(); ++slot) {
        // This test also guards the dereference below: a slot that no note of the run took still
        // has a null pointer.
        if (!planner_.fresh(slot)) continue;
        const SynthNoteOnCommand& note = *notes_[slot];
        // Built in its slot: the note it replaced was never heard.
        synth::voice::SynthVoice& v = s.voices[slot];
        // Uses the stamp planned for this note, as the engine's counter can no longer tell the
        // notes apart. Starting from 10, three notes that all find slots carry 11, 12 and 13, as
        // they would singly.
        build_patch_voice(v, engine_, note, std::get<PatchNote>(note.body), sample_rate_, planner_.stamp(slot));
        // Has to follow the build, which sets the voice's envelope fields anew.
        if (planner_.retriggered(slot)) va::retrigger_release(v, sample_rate_);
    }
}

void apply_typed_synth_note_on(voice_engines::VoiceEngines& engine, const SynthNoteOnCommand& command,
                               float sample_rate) noexcept {
    if (const auto* own = std::get_if<PatchNote>(&command.body)) {
        apply_patch_note_on(engine, command, *own, sample_rate);
        return;
    }
    // The body has just two forms, so with the patch form ruled out this get must succeed.
    const FlatSynthNote& f = std::get<FlatSynthNote>(command.body);
    (void)voice_engines::synth_note_on_scoped(
        engine, command.track_id, command.voice_id, command.scope, f.waveform, f.filter_enabled, command.frequency_hz,
        f.gain, command.pan, f.amp.delay_ms, f.amp.attack_ms, f.amp.decay_ms, f.amp.sustain, f.amp.release_ms,
        f.filter_mode, f.cutoff_hz, f.q, f.env2.attack_ms, f.env2.decay_ms, f.env2.sustain, f.env2.release_ms,
        f.env3.attack_ms, f.env3.decay_ms, f.env3.sustain, f.env3.release_ms, sample_rate);
}

}  // namespace synth_note_on
