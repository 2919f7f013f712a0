/*
 * Runs the operations on the one fixed-size block that holds all voices: resets, starting and
 * stopping synth voices, remembering stolen identities and dropping sample buffers. A starting
 * synth voice gets a slot, is built in a local and is stored there whole; later it is either
 * released through its envelopes or set idle at once. These paths share the synth's active voice
 * count: a start in a free slot raises it, a kill lowers it and a release leaves it alone. Two of
 * the stop calls trust that count to skip the scan of the slots, so it must never read 0 while a
 * voice is active.
 */
#include "voice_engines.h"

#include <algorithm>
#include <cmath>

#include "synth/util.h"
#include "synth/voice_alloc.h"
#include "synth/voice_build.h"

namespace voice_engines {

// A known identity returns early, so it neither moves the head nor uses a second place. Once the
// ring is full the oldest entry is lost: after 768 distinct pushes the head is back at 0, and the
// next push overwrites entry 0 while the length stays 768.
void StolenVoiceRing::push(const VoiceIdentity& id) noexcept {
    if (contains(id)) return;
    entries[head] = id;
    head = (head + 1) % STOLEN_RING_CAPACITY;
    length = std::min<std::uint64_t>(length + 1, STOLEN_RING_CAPACITY);
}

bool StolenVoiceRing::contains(const VoiceIdentity& id) const noexcept {
    // Entries fill from index 0, so the written ones are the first `length` until the ring wraps
    // and all of them afterwards; the head is not needed. A length of 0 after a reset hides
    // whatever the entries still hold.
    const std::uint64_t n = std::min<std::uint64_t>(length, STOLEN_RING_CAPACITY);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (entries[i] == id) return true;
    }
    return false;
}

// Head and length stay as they are, so an erased entry keeps its place until the head comes round
// to overwrite it.
void StolenVoiceRing::erase(const VoiceIdentity& id) noexcept {
    for (auto& e : entries) {
        if (e == id) e = VoiceIdentity::erased();
    }
}

std::unique_ptr<VoiceEngines> VoiceEngines::boxed() { return std::make_unique<VoiceEngines>(); }

// Only stores the limit; voices already sounding above it are not stopped here.
void VoiceEngines::set_sampler_voice_limit(std::uint64_t limit) noexcept {
    sampler_voice_limit = std::clamp<std::uint64_t>(limit, 1, sampler_voices::SAMPLER_VOICE_CAPACITY);
}

void synth_reset(VoiceEngines& engine) noexcept {
    auto& s = engine.synth;
    s.configure(synth::engine::SYNTH_VOICE_CAPACITY);
    for (auto& p : s.track_patches) p = synth::track_patch::default_patch();
    s.reset_controllers();
    s.note_on_counter = 0;
}

void sampler_reset(VoiceEngines& engine) noexcept {
    for (auto& slot : engine.sampler_buffers) slot.registered = false;
    for (auto& v : engine.sampler_voices) v = sampler_voices::SamplerVoice{};
    engine.stolen_ring.head = 0;
    engine.stolen_ring.length = 0;
    engine.sampler_counters = SamplerCounters{};
}

void region_reset(VoiceEngines& engine) noexcept { engine.regions.reset(); }

void engine_reset(VoiceEngines& engine) noexcept {
    sampler_reset(engine);
    synth_reset(engine);
    region_reset(engine);
}

std::int32_t synth_note_on_scoped(VoiceEngines& engine, std::uint32_t track, std::uint32_t voice_id, std::int32_t scope,
                                  std::uint32_t waveform, std::uint32_t filter_enabled, float frequency_hz,
                                  float amplitude, float pan, float amp_delay_ms, float amp_attack_ms,
                                  float amp_decay_ms, float amp_sustain, float amp_release_ms,
                                  std::uint32_t filter_mode, float cutoff_hz, float q, float env2_attack_ms,
                                  float env2_decay_ms, float env2_sustain, float env2_release_ms, float env3_attack_ms,
                                  float env3_decay_ms, float env3_sustain, float env3_release_ms,
                                  float sample_rate) noexcept {
    namespace alloc = synth::voice_alloc;
    // Refused before a slot is requested, so a bad rate leaves the engine untouched.
    if (!alloc::usable_sample_rate(sample_rate)) return -1;
    auto& s = engine.synth;
    const alloc::SlotChoice choice = alloc::allocate_voice_slot(s, track, voice_id, scope, sample_rate);
    if (choice.outcome == alloc::OUTCOME_NO_SLOT) return -1;
    const float top = std::min(synth::util::frequency_ceiling_hz(sample_rate), 12000.0f);
    // NaN is tested first because its comparisons are all false, so the clamp would hand it
    // through. A request for 5 Hz becomes 20 Hz, and one for 15000 Hz becomes 12000 Hz or the
    // rate's lower ceiling.
    const float f = std::isnan(frequency_hz) ? 20.0f : std::clamp(frequency_hz, 20.0f, top);
    synth::voice::SynthVoice v = alloc::begin_voice(s, track, voice_id, scope);
    const synth::patch::SynthPatchSnapshot p = alloc::default_patch(waveform);
    synth::voice_build::populate_voice_from_patch(engine.sampler_buffers, v, alloc::note_number_for(f), p, f,
                                                  sample_rate, s.command_transport.seconds,
                                                  s.command_transport.tempo_bpm);
    // Must follow the patch: these arguments replace envelope and filter values that the default
    // patch has just set.
    alloc::apply_envelope_and_filter_fields(v, filter_enabled, filter_mode, amplitude, pan, amp_delay_ms, amp_attack_ms,
                                            amp_decay_ms, amp_sustain, amp_release_ms, cutoff_hz, q, env2_attack_ms,
                                            env2_decay_ms, env2_sustain, env2_release_ms, env3_attack_ms, env3_decay_ms,
                                            env3_sustain, env3_release_ms, sample_rate);
    s.voices[choice.slot] = v;
    // Any other outcome that gets here leaves the count alone, because the slot was not free and
    // its voice is replaced.
    if (choice.outcome == alloc::OUTCOME_FREE) s.active_voice_count += 1;
    return 0;
}

void synth_note_off(VoiceEngines& engine, std::uint32_t track, std::uint32_t voice_id, std::int32_t scope) noexcept {
    for (auto& v : engine.synth.voices) {
        // The loop does not stop at the first match, since several slots can hold the same
        // identity. Voices already in release are skipped, so a repeated note-off does not release
        // them again.
        if (v.active && v.track_id == track && v.voice_id == voice_id && v.scope == scope && !v.amp_env.released()) {
            v.release_all_envelopes();
        }
    }
}

void synth_all_notes_off(VoiceEngines& engine) noexcept {
    if (engine.synth.active_voice_count == 0) return;  // nothing sounds: a batch of these costs nothing
    for (auto& v : engine.synth.voices) {
        if (v.active && !v.amp_env.released()) v.release_all_envelopes();
    }
}

void synth_kill_voices(VoiceEngines& engine) noexcept {
    // Without an active voice every slot is idle as the render leaves it, and
    // a voice always starts from an idle one: rewriting 128 idle voices (each
    // a few kilobytes) would only make a batch of kills cost that many times.
    if (engine.synth.active_voice_count == 0) return;
    for (auto& v : engine.synth.voices) synth::voice::reset_to_idle(v);
    engine.synth.active_voice_count = 0;
}

void synth_kill_voices_by_scope(VoiceEngines& engine, std::int32_t scope) noexcept {
    std::uint32_t still = 0;
    for (auto& v : engine.synth.voices) {
        if (v.active && v.scope == scope) synth::voice::reset_to_idle(v);
        // Tested after the reset, so a voice killed just above is not counted: with 5 active
        // voices and 2 of them in the scope, the count ends at 3.
        if (v.active) ++still;
    }
    engine.synth.active_voice_count = still;
}

std::uint32_t remove_sample_buffer(VoiceEngines& engine, std::uint32_t id) noexcept {
    if (id == 0) return 0;
    const std::int32_t evicted = sampler_voices::sampler_remove_buffer(engine, id);
    region_player::region_remove_buffer(engine, id);
    // A negative result cast to unsigned would read as a huge count, so anything not above 0 is
    // reported as 0. The region player has dropped the id by then in either case.
    return evicted > 0 ? static_cast<std::uint32_t>(evicted) : 0u;
}

}  // namespace voice_engines
