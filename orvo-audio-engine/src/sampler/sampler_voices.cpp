/*
 * Registers sample buffers and starts, releases and stops the sampler voices that play them. All
 * state lives in the `VoiceEngines` passed in: buffer slots, the voice array, counters and a ring
 * of cut-off identities. A note-on needs a registered buffer; it fades out a held note of the same
 * identity, takes a free or stolen slot and writes a complete voice there. Note-offs only mark the
 * release, so a released voice keeps its slot until it is retired, killed or stolen. Stolen
 * voices, and voices whose buffer is removed, enter the ring, which callers query by identity.
 */
#include "sampler/sampler_voices.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "numeric.h"
#include "sampler/sample_levels.h"
#include "voice_engines.h"

namespace sampler_voices {
namespace {

using voice_engines::VoiceEngines;
using voice_engines::VoiceIdentity;

// Clamps a parameter; NaN gives `nan_value`.
float clamp_param(float v, float lo, float hi, float nan_value) noexcept {
    // The test must come first: every comparison with NaN is false, so `std::clamp` would hand the
    // NaN back.
    if (std::isnan(v)) return nan_value;
    return std::clamp(v, lo, hi);
}

VoiceIdentity identity_of(const SamplerVoice& v) noexcept { return {v.track_id, v.voice_id, v.scope}; }

// Several voices can share an identity, because a retriggered note still fades out while its
// successor plays.
bool same_identity(const SamplerVoice& v, std::uint32_t track, std::uint32_t voice_id, std::int32_t scope) noexcept {
    return v.track_id == track && v.voice_id == voice_id && v.scope == scope;
}

// Caps the configured limit at the array size, so loops up to it stay in bounds. Note-on searches
// only below this limit, while release, kill and count walk the whole array and so also reach
// voices above a lowered limit.
std::size_t voice_limit(const VoiceEngines& engine) noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>(engine.sampler_voice_limit, SAMPLER_VOICE_CAPACITY));
}

// Linear search for the first match. Removing a buffer clears only its `registered` flag and
// leaves the id in the slot, so both must be tested.
std::optional<std::size_t> find_registered(const VoiceEngines& engine, std::uint32_t id) noexcept {
    for (std::size_t i = 0; i < engine.sampler_buffers.size(); ++i) {
        const auto& s = engine.sampler_buffers[i];
        if (s.registered && s.id == id) return i;
    }
    return std::nullopt;
}

// Equal-power pan gain pair for a pan in -1..1 (NaN as centre).
float pan_angle(float pan) noexcept {
    // Maps -1..1 to an angle of 0..pi/2, whose cosine is the left gain and sine the right. Centre
    // gives pi/4, so both gains are about 0.707 and their squares sum to 1.
    return (clamp_param(pan, -1.0f, 1.0f, 0.0f) + 1.0f) * std::numbers::pi_v<float> / 4.0f;
}

// Victim for a steal by a note of `scope`, or none.
std::optional<std::size_t> steal_candidate(const VoiceEngines& engine, std::int32_t scope) noexcept {
    const std::size_t limit = voice_limit(engine);
    // The counter is read before the new note advances it.
    const std::uint32_t now = engine.sampler_counters.note_on_sequence;
    // Scans the voices that pass the filter and keeps the highest key. An exact tie in key and age
    // keeps the lower index.
    auto pick = [&](auto eligible) -> std::optional<std::size_t> {
        std::optional<std::size_t> best;
        std::uint64_t best_key = 0;
        std::uint32_t best_age = 0;
        for (std::size_t i = 0; i < limit; ++i) {
            const SamplerVoice& v = engine.sampler_voices[i];
            if (!v.active || !eligible(v)) continue;
            // Released voices go first, then the one that has played longest.
            const std::uint64_t key = std::uint64_t{v.elapsed} + (v.released() ? 1'000'000'000ull : 0ull);
            // Unsigned subtraction stays right when the sequence wraps: now 2 against a stored
            // 4294967295 gives age 3.
            const std::uint32_t age = now - v.note_on_sequence;
            if (!best || key > best_key || (key == best_key && age > best_age)) {
                best = i;
                best_key = key;
                best_age = age;
            }
        }
        return best;
    };
    // A scope gives up its own voices first. Beyond that, a monitor note may take any active
    // voice, whereas other notes never take a monitor voice and may end up with no victim.
    if (auto same = pick([&](const SamplerVoice& v) { return v.scope == scope; })) return same;
    if (scope == voice_engines::MONITOR_SCOPE) {
        return pick([](const SamplerVoice&) { return true; });
    }
    return pick([](const SamplerVoice& v) { return v.scope != voice_engines::MONITOR_SCOPE; });
}

void fail_note_on(VoiceEngines& engine) noexcept {
    engine.sampler_counters.failed_note_ons = numeric::saturating_add(engine.sampler_counters.failed_note_ons, 1u);
}

}  // namespace

// Second-order low-pass, divided through by `a0` so that the leading feedback coefficient is 1.
// The b terms sum to the same value as 1 + a1 + a2, which gives unity gain at 0 Hz.
BiquadCoefficients lowpass_coefficients(float cutoff_hz, float q, float sample_rate) noexcept {
    const double sr = sample_rate;
    // Keeps the cutoff between 20 Hz and 0.45 of the sample rate, 21600 Hz at 48000. The upper
    // bound is applied last, so it wins if the two cross.
    const double fc = std::min(0.45 * sr, std::max(static_cast<double>(cutoff_hz), 20.0));
    // Written so that a NaN `q` also falls to 0.001, which keeps the division for `alpha` finite.
    const double qq = (q >= 0.001f) ? static_cast<double>(q) : 0.001;
    const double w = numeric::TWO_PI_D * fc / sr;
    const double cw = std::cos(w);
    const double alpha = std::sin(w) / (2.0 * qq);
    const double a0 = 1.0 + alpha;
    BiquadCoefficients c;
    c.b0 = static_cast<float>((1.0 - cw) / 2.0 / a0);
    c.b1 = static_cast<float>((1.0 - cw) / a0);
    c.b2 = c.b0;
    c.a1 = static_cast<float>(-2.0 * cw / a0);
    c.a2 = static_cast<float>((1.0 - alpha) / a0);
    return c;
}

void release_voice(SamplerVoice& v) noexcept {
    // The level is taken before `release_start` is set, so the release fades from the height the
    // envelope has reached, even in the middle of the attack.
    v.release_level = held_envelope_level(v, v.elapsed);
    // Stops one below `NOT_RELEASED`, since that value itself marks a voice as still held.
    v.release_start = std::min(v.elapsed, NOT_RELEASED - 1);
}

std::uint32_t ms_to_samples(float ms, float sample_rate) noexcept {
    const double t = (ms > 0.0f) ? static_cast<double>(ms) : 0.0;  // negative and NaN as 0
    // For example, 10 ms at 48000 Hz gives 480 samples.
    return numeric::round_half_away<std::uint32_t>(t / 1000.0 * static_cast<double>(sample_rate));
}

// Adds a buffer or updates the one already registered under `id`. Returns 0 on success, -1 for a
// zero id, no frames or a sample rate that is not positive (NaN included), and -2 when every slot
// is taken. The slot stores the sample and level pointers without copying the data, so the memory
// must outlive the registration.
std::int32_t sampler_register_buffer(VoiceEngines& engine, std::uint32_t id, const float* left, const float* right,
                                     std::uint64_t frames, const sample_levels::SampleLevels* levels, float sample_rate,
                                     float source_rate, float loop_start, float loop_end) noexcept {
    if (id == 0 || frames == 0 || !(sample_rate > 0.0f)) return -1;
    std::optional<std::size_t> index = find_registered(engine, id);
    const bool existing = index.has_value();
    if (!index) {
        for (std::size_t i = 0; i < engine.sampler_buffers.size(); ++i) {
            if (!engine.sampler_buffers[i].registered) {
                index = i;
                break;
            }
        }
    }
    if (!index) return -2;
    SamplerBufferSlot& slot = engine.sampler_buffers[*index];

    // An unusable source rate falls back to the buffer's own rate, which makes the start
    // conversion in note-on a factor of 1.
    const float src = (std::isfinite(source_rate) && source_rate > 0.0f) ? source_rate : sample_rate;
    // Levels built for another length would not match the samples, so they are ignored.
    const bool use_levels = levels != nullptr && levels->frames == frames;
    // -1 stands for no loop point; NaN ends up there too because its comparisons fail.
    const float ls = (loop_start >= 0.0f) ? loop_start : -1.0f;
    const float le = (loop_end > 0.0f && loop_end > loop_start) ? loop_end : -1.0f;

    // Must be worked out before `slot.frames` is overwritten. With an unchanged length, only
    // pointers, rates, loop points and levels are refreshed; id, flag and count already hold.
    const bool repoint = existing && slot.frames == frames;
    slot.left = left;
    slot.right = right;
    slot.sample_rate = sample_rate;
    slot.source_rate = src;
    slot.loop_start = ls;
    slot.loop_end = le;
    if (use_levels) {
        slot.level_offsets = sample_levels::level_offsets(frames);
        slot.level_left = levels->left.data();
        slot.level_right = levels->right_data();
        slot.level_frames = levels->frames;
    } else {
        slot.level_offsets = {};
        slot.level_left = nullptr;
        slot.level_right = nullptr;
        slot.level_frames = 0;
    }
    if (repoint) return 0;
    slot.frames = frames;
    slot.id = id;
    slot.registered = true;
    auto& count = engine.sampler_counters.registered_buffers;
    if (existing) {
        count = std::max<std::uint32_t>(count, 1);
    } else {
        count = numeric::saturating_add(count, 1u);
    }
    return 0;
}

// Returns how many voices were cut off, which may be 0, or -1 if the id is 0 or not registered.
std::int32_t sampler_remove_buffer(VoiceEngines& engine, std::uint32_t id) noexcept {
    if (id == 0) return -1;
    const auto index = find_registered(engine, id);
    if (!index) return -1;
    engine.sampler_buffers[*index].registered = false;
    auto& count = engine.sampler_counters.registered_buffers;
    if (count > 0) --count;
    std::int32_t evicted = 0;
    for (auto& v : engine.sampler_voices) {
        if (!v.active || v.buffer_id != id) continue;
        // The identity has to be pushed before the voice is reset, as the reset wipes it.
        engine.stolen_ring.push(identity_of(v));
        v = SamplerVoice{};
        ++evicted;
    }
    engine.sampler_counters.active_voices = count_active_voices(engine);
    return evicted;
}

std::int32_t sampler_note_on_scoped(VoiceEngines& engine, std::uint32_t track, std::uint32_t voice_id,
                                    std::int32_t scope, std::uint32_t buffer_id, std::uint32_t separate_pans,
                                    float start_frame, float rate, float gain, float pan, float left_pan,
                                    float right_pan, float loop_start, float loop_end, float delay_ms, float attack_ms,
                                    float hold_ms, float decay_ms, float sustain, float release_ms,
                                    float hold_duration_ms, std::uint32_t filter_enabled, float cutoff_hz, float q,
                                    float sample_rate) noexcept {
    const auto buffer_index = find_registered(engine, buffer_id);
    // The negated range test also rejects a NaN rate.
    if (!buffer_index || !(rate >= MIN_RATE && rate <= MAX_RATE) || !(sample_rate > 0.0f)) {
        fail_note_on(engine);
        return -1;
    }
    const SamplerBufferSlot& buffer = engine.sampler_buffers[*buffer_index];
    const std::size_t limit = voice_limit(engine);

    // Retrigger: an earlier note of the same identity fades out over 3 ms.
    const std::uint32_t retrigger_release =
        std::max<std::uint32_t>(numeric::round_half_away<std::uint32_t>(0.003 * static_cast<double>(sample_rate)), 1);
    // Runs before the slot search, so the fading voice keeps its slot and, being released, is a
    // preferred victim if none is free. At 48000 Hz the fade lasts 144 samples.
    for (std::size_t i = 0; i < limit; ++i) {
        SamplerVoice& v = engine.sampler_voices[i];
        if (v.active && !v.released() && same_identity(v, track, voice_id, scope)) {
            release_voice(v);
            v.release_samples = retrigger_release;
        }
    }

    std::optional<std::size_t> slot;
    for (std::size_t i = 0; i < limit; ++i) {
        if (!engine.sampler_voices[i].active) {
            slot = i;
            break;
        }
    }
    bool stolen = false;
    if (!slot) {
        slot = steal_candidate(engine, scope);
        if (!slot) {
            fail_note_on(engine);
            return -1;
        }
        stolen = true;
        engine.sampler_counters.steals = numeric::saturating_add(engine.sampler_counters.steals, 1u);
        engine.stolen_ring.push(identity_of(engine.sampler_voices[*slot]));
    }

    engine.sampler_counters.note_on_sequence += 1;  // wraps
    // Comes after the push above: if the victim had this same identity, the new note would
    // otherwise be reported as stolen while it plays.
    engine.stolen_ring.erase({track, voice_id, scope});

    const auto frames = static_cast<double>(buffer.frames);
    SamplerVoice v{};
    double start = static_cast<double>(start_frame);
    // Converts the start from source-rate frames to buffer frames: 44100 at a 44100 Hz source is
    // about 48000 in a 48000 Hz buffer.
    if (buffer.source_rate > 0.0f) start *= static_cast<double>(buffer.sample_rate) / buffer.source_rate;
    // The last frame is the furthest start; `frames` is at least 1 because registration refuses
    // empty buffers.
    v.play_position = std::isnan(start) ? 0.0 : std::clamp(start, 0.0, frames - 1.0);

    const double bls = buffer.loop_start, ble = buffer.loop_end;
    const double nls = loop_start, nle = loop_end;
    // A valid loop on the buffer takes precedence over the note's own. Either must satisfy 0 <=
    // start < end <= frames, otherwise the voice keeps its default loop fields.
    if (bls >= 0.0 && bls < ble && ble <= frames) {
        v.loop_start = bls;
        v.loop_end = ble;
    } else if (nls < nle && nls >= 0.0 && nle <= frames) {
        v.loop_start = nls;
        v.loop_end = nle;
    }
    if (v.loop_start >= 0.0) {
        // Whole frames, limited to 10 ms, a quarter of the loop and the frames before the loop
        // start. At 48000 Hz a loop from 1000 to 2000 gives min(480, 250, 1000) = 250, and a loop
        // starting at 0 gets no crossfade.
        v.loop_crossfade =
            std::floor(std::min({0.01 * static_cast<double>(buffer.sample_rate),
                                 0.25 * std::max(v.loop_end - v.loop_start, 0.0), std::max(v.loop_start, 0.0)}));
    }

    v.track_id = track;
    v.voice_id = voice_id;
    v.scope = scope;
    v.buffer_id = buffer_id;
    v.playback_rate = rate;
    v.gain = clamp_param(gain, 0.0f, 4.0f, 0.0f);
    v.sustain = clamp_param(sustain, 0.0f, 1.0f, 0.0f);
    if (separate_pans == 0) {
        const float theta = pan_angle(pan);
        v.left_gain = std::cos(theta);
        v.right_gain = std::sin(theta);
    } else {
        // Each channel uses its own pan, so left at -1 with right at 1 gives both full gain.
        v.left_gain = std::cos(pan_angle(left_pan));
        v.right_gain = std::sin(pan_angle(right_pan));
    }
    v.delay_samples = ms_to_samples(delay_ms, sample_rate);
    v.attack_samples = std::max<std::uint32_t>(ms_to_samples(attack_ms, sample_rate), 1);
    v.hold_samples = ms_to_samples(hold_ms, sample_rate);
    v.decay_samples = ms_to_samples(decay_ms, sample_rate);
    v.release_samples = std::max<std::uint32_t>(ms_to_samples(release_ms, sample_rate), 1);
    v.hold_duration_samples = ms_to_samples(hold_duration_ms, sample_rate);
    v.own_attack_ms = attack_ms > 0.0f ? attack_ms : 0.0f;
    v.own_release_ms = release_ms > 0.0f ? release_ms : 0.0f;

    const bool filter_on = filter_enabled != 0 && cutoff_hz > 0.0f;
    if (filter_on) {
        const BiquadCoefficients c = lowpass_coefficients(cutoff_hz, q, sample_rate);
        v.b0 = c.b0;
        v.b1 = c.b1;
        v.b2 = c.b2;
        v.a1 = c.a1;
        v.a2 = c.a2;
    }
    v.filter_enabled = filter_on;
    v.cutoff_hz = filter_enabled != 0 ? std::max(cutoff_hz, 0.0f) : 0.0f;
    // `std::max` returns its first argument when that is NaN, so the line above lets NaN through.
    if (std::isnan(v.cutoff_hz)) v.cutoff_hz = 0.0f;
    v.q = (q >= 0.001f) ? q : 0.001f;
    v.note_on_sequence = engine.sampler_counters.note_on_sequence;
    // Remembers the slot as a shortcut for `find_voice_buffer`, which checks it against the id
    // before use.
    v.buffer_slot = static_cast<std::uint32_t>(*buffer_index);
    v.active = true;
    // Replacing the whole voice leaves no state from the slot's previous note.
    engine.sampler_voices[*slot] = v;

    // A stolen slot was already counted as active.
    if (!stolen) {
        engine.sampler_counters.active_voices = numeric::saturating_add(engine.sampler_counters.active_voices, 1u);
    }
    return 0;
}

// Releases every held voice of this identity and returns their number. Voices already fading are
// skipped, so a repeated note-off cannot restart their release.
std::uint32_t sampler_note_off(VoiceEngines& engine, std::uint32_t track, std::uint32_t voice_id,
                               std::int32_t scope) noexcept {
    std::uint32_t released = 0;
    for (auto& v : engine.sampler_voices) {
        if (v.active && !v.released() && same_identity(v, track, voice_id, scope)) {
            release_voice(v);
            ++released;
        }
    }
    return released;
}

std::uint32_t sampler_release_all_by_scope(VoiceEngines& engine, std::int32_t scope) noexcept {
    std::uint32_t released = 0;
    for (auto& v : engine.sampler_voices) {
        if (v.active && !v.released() && v.scope == scope) {
            release_voice(v);
            ++released;
        }
    }
    return released;
}

bool sampler_voice_stolen_or_evicted(const VoiceEngines& engine, std::uint32_t track, std::uint32_t voice_id,
                                     std::int32_t scope) noexcept {
    return engine.stolen_ring.contains({track, voice_id, scope});
}

// Cuts all voices at once with no fade, and does not record them in the stolen ring. The early
// exit relies on `active_voices` never being 0 while a voice is active.
void sampler_kill_voices(VoiceEngines& engine) noexcept {
    // Without an active voice there is nothing to stop (a note-on builds its voice afresh).
    if (engine.sampler_counters.active_voices == 0) return;
    for (auto& v : engine.sampler_voices) v = SamplerVoice{};
    engine.sampler_counters.active_voices = 0;
}

void sampler_kill_voices_by_scope(VoiceEngines& engine, std::int32_t scope) noexcept {
    for (auto& v : engine.sampler_voices) {
        if (v.active && v.scope == scope) v = SamplerVoice{};
    }
    // Recounted from the array, not decremented per voice, so the counter matches the flags
    // afterwards.
    engine.sampler_counters.active_voices = count_active_voices(engine);
}

// Tries the remembered slot first and searches by id only if that slot no longer holds the buffer.
// The voice is not const because a successful search updates its slot. Returns null when the
// buffer is not registered.
const SamplerBufferSlot* find_voice_buffer(const VoiceEngines& engine, SamplerVoice& voice) noexcept {
    if (voice.buffer_slot < SAMPLER_BUFFER_CAPACITY) {
        const SamplerBufferSlot& hinted = engine.sampler_buffers[voice.buffer_slot];
        if (hinted.registered && hinted.id == voice.buffer_id) return &hinted;
    }
    const auto index = find_registered(engine, voice.buffer_id);
    if (!index) return nullptr;
    voice.buffer_slot = static_cast<std::uint32_t>(*index);
    return &engine.sampler_buffers[*index];
}

std::uint32_t count_active_voices(const VoiceEngines& engine) noexcept {
    std::uint32_t n = 0;
    for (const auto& v : engine.sampler_voices) n += v.active ? 1u : 0u;
    return n;
}

}  // namespace sampler_voices
