/*
 * Picks the slot a new note sounds in, stamps the note's identity on a voice and turns patch
 * values into envelope, filter and smoother state. Slot choice exists twice with the same ranking:
 * allocate_voice_slot works directly on the engine's voices, while SlotPlanner snapshots them,
 * plans a run of notes on its own arrays and writes counters and releases back in commit. Each
 * choice first releases held notes of the same identity, then takes a free slot, then steals. The
 * note-on counter links the parts, since a voice's age is the counter minus its stamp.
 */
#include "synth/voice_alloc.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "numeric.h"
#include "synth/util.h"
#include "synth/voice_build.h"
#include "voice_engines.h"

namespace synth::voice_alloc {

// NaN, infinity, zero and negative rates are refused; the filter setup here divides by the rate.
bool usable_sample_rate(float sample_rate) noexcept { return std::isfinite(sample_rate) && sample_rate > 0.0f; }

// For one track and voice id, different counters give different seeds, because the mixing steps
// are all reversible. Repeated notes therefore get their own random sequences.
std::uint32_t voice_seed(std::uint32_t track, std::uint32_t voice_id, std::uint32_t counter) noexcept {
    return util::lowbias(util::lowbias(track ^ 0x85EBCA6Bu) ^ (voice_id * util::GOLDEN_RATIO_32) ^
                         util::lowbias(counter));
}

// Equal-tempered MIDI number with 440 Hz at 69: 880 Hz gives 81, and 20000 Hz comes to 135 and is
// held at 127.
std::uint32_t note_number_for(float frequency_hz) noexcept {
    const double n = 12.0 * std::log2(static_cast<double>(frequency_hz) / 440.0) + 69.0;
    return std::clamp<std::uint32_t>(numeric::round_half_away<std::uint32_t>(n), 0, 127);
}

namespace {

// The identity, seed and stamp of a new note on an idle voice, made active.
void start_identity(voice::SynthVoice& v, std::uint32_t track, std::uint32_t voice_id, std::int32_t scope,
                    std::uint32_t counter) noexcept {
    v.track_id = track;
    v.voice_id = voice_id;
    v.seed = voice_seed(track, voice_id, counter);
    v.note_on_sequence = counter;
    v.scope = scope;
    v.active = true;
}

}  // namespace

// The caller supplies the counter value and no engine is touched, so a voice can be built for a
// stamp that was planned earlier.
voice::SynthVoice begin_voice_at(std::uint32_t track, std::uint32_t voice_id, std::int32_t scope,
                                 std::uint32_t counter) noexcept {
    voice::SynthVoice v = voice::idle_voice();
    start_identity(v, track, voice_id, scope, counter);
    return v;
}

// Same result as begin_voice_at but in place. Old route entries stay in the table with route_count
// at 0, so routes must be written before the count is raised over them.
void begin_voice_in(voice::SynthVoice& v, std::uint32_t track, std::uint32_t voice_id, std::int32_t scope,
                    std::uint32_t counter) noexcept {
    voice::reset_to_idle(v);
    start_identity(v, track, voice_id, scope, counter);
}

voice::SynthVoice begin_voice(engine::SynthEngine& engine, std::uint32_t track, std::uint32_t voice_id,
                              std::int32_t scope) noexcept {
    // Advanced before stamping, so the newest voice has age 0.
    engine.note_on_counter += 1;
    return begin_voice_at(track, voice_id, scope, engine.note_on_counter);
}

namespace {

// 3 ms in frames: 144 at 48000 Hz, 132 at 44100 Hz. The floor of 1 keeps the release length from
// being zero.
std::uint32_t retrigger_release_frames(float sample_rate) noexcept {
    return std::max<std::uint32_t>(1,
                                   numeric::round_half_away<std::uint32_t>(0.003 * static_cast<double>(sample_rate)));
}

// release_now must come before the new length is set: on a voice already releasing, level() still
// divides by the old length. Only the amp envelope gets the short fade; envelopes 2 and 3 keep
// their own release times.
void release_with(voice::SynthVoice& v, std::uint32_t frames) noexcept {
    v.amp_env.release_now();
    v.amp_env.release = frames;
    v.env2.release_now();
    v.env3.release_now();
}

// Added to the envelope position of a released voice to rank it for stealing: released at 500
// gives 1,000,000,500 and goes before a held voice at 90,000. The sum needs 64 bits, as a position
// can fill 32.
constexpr std::int64_t RELEASED_KEY = 1'000'000'000;
using voice_engines::MONITOR_SCOPE;

}  // namespace

void retrigger_release(voice::SynthVoice& v, float sample_rate) noexcept {
    release_with(v, retrigger_release_frames(sample_rate));
}

// Takes a snapshot of the slots below the voice limit. The engine's voices and counter must stay
// as they are until commit, or the plan no longer describes them.
SlotPlanner::SlotPlanner(const engine::SynthEngine& engine) noexcept
    : limit_(static_cast<std::size_t>(std::min<std::uint64_t>(engine.voice_limit, SLOTS))),
      counter_(engine.note_on_counter) {
    for (std::size_t i = 0; i < limit_; ++i) {
        const voice::SynthVoice& v = engine.voices[i];
        const bool released = v.amp_env.released();
        key_[i] = static_cast<std::int64_t>(v.amp_env.position) + (released ? RELEASED_KEY : 0);
        scope_[i] = v.scope;
        active_[i] = v.active ? 1 : 0;
        track_[i] = v.track_id;
        voice_[i] = v.voice_id;
        stamp_[i] = v.note_on_sequence;
        released_[i] = released ? 1 : 0;
        active_count_ += v.active ? 1 : 0;
        // Counts active voices per bucket. A zero lets allocate skip the identity search; a
        // nonzero count only calls for the exact comparison.
        if (v.active) identities_[bucket(v.track_id, v.voice_id)] += 1;
    }
    sort_order();
}

// Steal order: larger key, then greater age, then lower slot index. The index makes every
// comparison decisive, and it matches allocate_voice_slot, which keeps the first of equals. Ages
// are taken modulo 2^32, so counter 5 and stamp 4294967290 give age 11.
bool SlotPlanner::before(std::size_t a, std::size_t b) const noexcept {
    if (key_[a] != key_[b]) return key_[a] > key_[b];
    const std::uint32_t age_a = counter_ - stamp_[a];
    const std::uint32_t age_b = counter_ - stamp_[b];
    if (age_a != age_b) return age_a > age_b;
    return a < b;
}

// Rebuilds the linked list from the active slots, discarding the old links. It reads active_, key_
// and stamp_, so these must be up to date first.
void SlotPlanner::sort_order() noexcept {
    std::array<std::int16_t, SLOTS> slots{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < limit_; ++i) {
        if (active_[i] != 0) slots[n++] = static_cast<std::int16_t>(i);
    }
    std::sort(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(n), [&](std::int16_t a, std::int16_t b) {
        return before(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
    });
    head_ = tail_ = NO_SLOT;
    for (std::size_t i = 0; i < n; ++i) append(static_cast<std::size_t>(slots[i]));
    // An age wraps (the oldest becomes the youngest) when the counter
    // reaches a stamp again; until then every age grows by one per note and
    // the order stands. New notes are stamped past the counter, so only the
    // stamps there now matter.
    std::uint32_t nearest = 0;  // 0: no stamp ahead within 2^32 - 1 notes
    for (std::size_t i = 0; i < n; ++i) {
        // The unsigned difference is the number of notes until the counter meets the stamp:
        // counter 4294967295 and stamp 2 give 3.
        const std::uint32_t ahead = stamp_[static_cast<std::size_t>(slots[i])] - counter_;
        if (ahead != 0 && (nearest == 0 || ahead < nearest)) nearest = ahead;
    }
    // With nearest at 0 this is the present counter value, which comes round again only after 2^32
    // notes.
    resort_at_ = counter_ + nearest;
}

// The slot must be in the list. Its own links are left stale, so it has to be appended, inserted
// or covered by a full sort afterwards.
void SlotPlanner::unlink(std::size_t slot) noexcept {
    const std::int16_t p = prev_[slot], n = next_[slot];
    (p == NO_SLOT ? head_ : next_[static_cast<std::size_t>(p)]) = n;
    (n == NO_SLOT ? tail_ : prev_[static_cast<std::size_t>(n)]) = p;
}

// Does no comparison: the caller must know that the slot ranks after all those already listed.
void SlotPlanner::append(std::size_t slot) noexcept {
    const auto s = static_cast<std::int16_t>(slot);
    prev_[slot] = tail_;
    next_[slot] = NO_SLOT;
    (tail_ == NO_SLOT ? head_ : next_[static_cast<std::size_t>(tail_)]) = s;
    tail_ = s;
}

// Walks from the head past every slot that ranks before this one. The slot's key must already be
// updated and the slot unlinked.
void SlotPlanner::insert(std::size_t slot) noexcept {
    std::int16_t at = head_;
    while (at != NO_SLOT && before(static_cast<std::size_t>(at), slot)) at = next_[static_cast<std::size_t>(at)];
    if (at == NO_SLOT) {
        append(slot);
        return;
    }
    const auto s = static_cast<std::int16_t>(slot);
    const std::int16_t p = prev_[static_cast<std::size_t>(at)];
    prev_[slot] = p;
    next_[slot] = at;
    prev_[static_cast<std::size_t>(at)] = s;
    (p == NO_SLOT ? head_ : next_[static_cast<std::size_t>(p)]) = s;
}

// As allocate_voice_slot's steal pick: the first candidate in the order.
std::int64_t SlotPlanner::pick(std::int32_t scope, bool any_but_monitor) const noexcept {
    for (std::int16_t at = head_; at != NO_SLOT; at = next_[static_cast<std::size_t>(at)]) {
        const std::int32_t s = scope_[static_cast<std::size_t>(at)];
        // The strict pass accepts only the note's own scope. The wider pass lets a monitor note
        // take any voice, while other notes still may not take a monitor voice.
        const bool candidate = !any_but_monitor ? s == scope : scope == MONITOR_SCOPE || s != MONITOR_SCOPE;
        if (candidate) return at;
    }
    return -1;
}

// Plans one note and updates the arrays, so the next call sees this one as already sounding. When
// no slot can be had it returns a default SlotChoice, but releases marked on the way stay in the
// plan.
SlotChoice SlotPlanner::allocate(std::uint32_t track, std::uint32_t voice_id, std::int32_t scope) noexcept {
    // Retrigger: held notes of the identity are released where they stand
    // (a position at the not-released mark stays held, as release_now leaves
    // it) and move up the order.
    std::uint32_t same = 0;
    // The quick scan ignores activity, scope and limit, so a hit only opens the exact loop below.
    if (identities_[bucket(track, voice_id)] != 0) {
        for (std::size_t i = 0; i < SLOTS; ++i) {
            same |= static_cast<std::uint32_t>(track_[i] == track) & static_cast<std::uint32_t>(voice_[i] == voice_id);
        }
    }
    if (same != 0) {
        for (std::size_t i = 0; i < limit_; ++i) {
            if (active_[i] == 0 || released_[i] != 0 || track_[i] != track || voice_[i] != voice_id ||
                scope_[i] != scope)
                continue;
            // Set even when the key stays put, since commit then makes the same release call as
            // allocate_voice_slot would.
            retriggered_[i] = 1;
            if (key_[i] != static_cast<std::int64_t>(voice::NOT_RELEASED)) {
                released_[i] = 1;
                key_[i] += RELEASED_KEY;
                unlink(i);
                insert(i);
            }
        }
    }
    if (limit_ == 0) return {};
    std::int64_t chosen = -1;
    std::uint8_t outcome = OUTCOME_FREE;
    // The count saves a search when all slots are taken; otherwise the lowest free index wins.
    if (active_count_ < limit_) {
        for (std::size_t i = 0; i < limit_ && chosen < 0; ++i) {
            if (active_[i] == 0) chosen = static_cast<std::int64_t>(i);
        }
    }
    if (chosen < 0) {
        chosen = pick(scope, false);
        if (chosen < 0) chosen = pick(scope, true);
        if (chosen < 0) return {};
        outcome = OUTCOME_STOLEN;
        steals_ += 1;
        // Only a stolen slot is in the list; a free one has no links to remove.
        unlink(static_cast<std::size_t>(chosen));
    } else {
        active_count_ += 1;
        frees_ += 1;
    }
    const auto c = static_cast<std::size_t>(chosen);
    // Must run before track_ and voice_ are overwritten, as it needs the old identity. A free slot
    // was never counted.
    if (outcome == OUTCOME_STOLEN) identities_[bucket(track_[c], voice_[c])] -= 1;
    identities_[bucket(track, voice_id)] += 1;
    counter_ += 1;
    key_[c] = 0;
    scope_[c] = scope;
    active_[c] = 1;
    track_[c] = track;
    voice_[c] = voice_id;
    stamp_[c] = counter_;
    released_[c] = 0;
    // A slot may have been retriggered and then stolen in the same plan. Marking it fresh keeps
    // commit from fading out the new note.
    fresh_[c] = 1;
    retriggered_[c] = 0;
    // Held at position 0 and the youngest: after every other slot.
    if (counter_ == resort_at_) {
        sort_order();
    } else {
        append(c);
    }
    return {static_cast<std::uint32_t>(c), outcome};
}

// Call once, after the last allocate: the counter is assigned, but steals and newly filled slots
// are added to the engine's totals. Stolen slots leave the active count unchanged. The new voices
// themselves are not written here.
void SlotPlanner::commit(engine::SynthEngine& engine, float sample_rate) const noexcept {
    engine.note_on_counter = counter_;
    engine.steal_count += steals_;
    engine.active_voice_count += frees_;
    const std::uint32_t frames = retrigger_release_frames(sample_rate);
    for (std::size_t i = 0; i < limit_; ++i) {
        if (fresh_[i] == 0 && retriggered_[i] != 0) release_with(engine.voices[i], frames);
    }
}

// Chooses for a single note. Besides the releases it changes only steal_count; the note-on
// counter, the active count and the chosen voice are left to the caller. As releases come first, a
// voice just retriggered can be the one stolen.
SlotChoice allocate_voice_slot(engine::SynthEngine& engine, std::uint32_t track, std::uint32_t voice_id,
                               std::int32_t scope, float sample_rate) noexcept {
    const std::size_t limit =
        static_cast<std::size_t>(std::min<std::uint64_t>(engine.voice_limit, engine.voices.size()));
    // A retriggered identity fades its earlier notes out over 3 ms.
    const std::uint32_t frames = retrigger_release_frames(sample_rate);
    for (std::size_t i = 0; i < limit; ++i) {
        auto& v = engine.voices[i];
        // Voices already releasing are passed over, so their fade keeps its level and length.
        if (!v.active || v.track_id != track || v.voice_id != voice_id || v.scope != scope || v.amp_env.released()) {
            continue;
        }
        release_with(v, frames);
    }
    if (limit == 0) return {};
    for (std::size_t i = 0; i < limit; ++i) {
        if (!engine.voices[i].active) return {static_cast<std::uint32_t>(i), OUTCOME_FREE};
    }
    // Steal: released before held, then the largest envelope position, then the oldest.
    auto pick = [&](auto&& candidate) -> std::int64_t {
        std::int64_t chosen = -1;
        std::int64_t best_key = 0;
        std::uint32_t best_age = 0;
        for (std::size_t i = 0; i < limit; ++i) {
            const auto& v = engine.voices[i];
            if (!v.active || !candidate(v)) continue;
            const std::int64_t key =
                static_cast<std::int64_t>(v.amp_env.position) + (v.amp_env.released() ? 1'000'000'000 : 0);
            const std::uint32_t age = engine.note_on_counter - v.note_on_sequence;
            // Strict comparisons leave the lowest index chosen when key and age are both equal.
            if (chosen < 0 || key > best_key || (key == best_key && age > best_age)) {
                chosen = static_cast<std::int64_t>(i);
                best_key = key;
                best_age = age;
            }
        }
        return chosen;
    };
    std::int64_t chosen = pick([&](const voice::SynthVoice& v) { return v.scope == scope; });
    if (chosen < 0) {
        chosen = pick([&](const voice::SynthVoice& v) { return scope == MONITOR_SCOPE || v.scope != MONITOR_SCOPE; });
    }
    // Reached when the note is not a monitor note and monitor voices fill every slot.
    if (chosen < 0) return {};
    engine.steal_count += 1;
    return {static_cast<std::uint32_t>(chosen), OUTCOME_STOLEN};
}

patch::SynthPatchSnapshot default_patch(std::uint32_t waveform) noexcept {
    patch::SynthPatchSnapshot p;
    p.lfo1_route.reset();
    p.mod_matrix.fill(0.0f);
    p.lfo1 = patch::LfoPatch{};
    p.lfo2 = patch::LfoPatch{};
    p.osc_a = patch::OscillatorPatch{};
    p.osc_a.enabled = 1;
    // The morph axis is ordered differently from the WAVE_ codes: sine 0, triangle 1, saw 2,
    // square 3. Saw, code 1, thus becomes position 2, and an unknown code gives sine.
    switch (waveform) {
        case 1: p.osc_a.waveform_position = 2.0f; break;
        case 2: p.osc_a.waveform_position = 3.0f; break;
        case 3: p.osc_a.waveform_position = 1.0f; break;
        default: p.osc_a.waveform_position = 0.0f; break;
    }
    p.osc_a.level = 1.0f;
    p.osc_a.root_midi_note = 69;
    p.osc_b = patch::OscillatorPatch{};
    p.osc_b.root_midi_note = 60;
    p.note_number = 69;
    p.velocity = 1.0f;
    p.gain = 1.0f;
    p.velocity_to_amp = 1.0f;
    p.amp_envelope = patch::AmpEnvelope{0.0f, 2.0f, 0.0f, 1.0f, 80.0f};
    p.env2 = patch::ModEnvelope{5.0f, 400.0f, 0.5f, 150.0f};
    p.env3 = p.env2;
    p.master_level = 1.0f;
    p.keytrack = 0.0f;
    p.velocity_to_filter = 0.0f;
    p.sub_waveform = 0;
    p.sub_octave = -1;
    p.sub_level = 0.0f;
    p.noise_level = 0.0f;
    p.filter_mode = 0;
    p.cutoff_hz = 20000.0f;
    p.q = 0.7f;
    p.sub_enabled = 0;
    p.noise_enabled = 0;
    p.filter_enabled = 0;
    return p;
}

// Coefficients of a trapezoidal state-variable filter. At 48000 Hz with cutoff 12000 and q 0.5, g
// is tan(pi/4) = 1 and k is 2, so a1, a2 and a3 are all 0.25.
void set_filter_coefficients(voice::SynthVoice& v, float cutoff_hz, float q, float sample_rate) noexcept {
    v.filter_k = 1.0f / std::clamp(q, 0.001f, 24.0f);
    // The ceiling holds g to about 6.31, which is tan(0.45 pi).
    const float fc = std::min(util::frequency_ceiling_hz(sample_rate), std::max(cutoff_hz, 20.0f));
    const float g = std::tan(std::numbers::pi_v<float> * fc / sample_rate);
    v.filter_a1 = 1.0f / (1.0f + g * (g + v.filter_k));
    v.filter_a2 = g * v.filter_a1;
    v.filter_a3 = g * v.filter_a2;
    // The values as requested are stored, not the limited ones, so they compare equal to the same
    // request made again.
    v.last_cutoff_hz = cutoff_hz;
    v.last_q = q;
    v.coefficients_valid = 1;
}

// Levels, morph positions, routes and route_count must already be set on v, because the smoothers
// and routes are started from them at the end.
void apply_envelope_and_filter_fields(voice::SynthVoice& v, std::uint32_t filter_enabled, std::uint32_t filter_mode,
                                      float amplitude, float pan, float amp_delay_ms, float amp_attack_ms,
                                      float amp_decay_ms, float amp_sustain, float amp_release_ms, float cutoff_hz,
                                      float q, float env2_attack_ms, float env2_decay_ms, float env2_sustain,
                                      float env2_release_ms, float env3_attack_ms, float env3_decay_ms,
                                      float env3_sustain, float env3_release_ms, float sample_rate) noexcept {
    using sampler_voices::ms_to_samples;
    const float top = util::frequency_ceiling_hz(sample_rate);
    // Tests the cutoff as passed in, since the clamped one below is never under 20. Zero, negative
    // or NaN turns the filter off.
    v.filter_enabled = (filter_enabled != 0 && cutoff_hz > 0.0f) ? 1 : 0;
    v.filter_mode = filter_mode < 4 ? static_cast<std::uint8_t>(filter_mode) : 0;
    v.amplitude = std::clamp(amplitude, 0.0f, 4.0f);
    v.pan = std::clamp(pan, -1.0f, 1.0f);
    v.amp_env = voice::AmpEnvelope{};
    v.amp_env.delay = ms_to_samples(amp_delay_ms, sample_rate);
    // At least one sample, so the amplitude starts from the attack's start level: 2 ms at 48000 Hz
    // is 96 samples.
    v.amp_env.attack = util::ms_to_samples_min1(amp_attack_ms, sample_rate);
    v.amp_env.decay = ms_to_samples(amp_decay_ms, sample_rate);
    v.amp_env.sustain = std::clamp(amp_sustain, 0.0f, 1.0f);
    v.amp_env.release = util::ms_to_samples_min1(amp_release_ms, sample_rate);
    v.cutoff_hz = std::clamp(cutoff_hz, 20.0f, top);
    v.q = std::clamp(q, 0.5f, 12.0f);
    auto mod_env = [&](voice::ModEnvelope& e, float a, float d, float s, float r) {
        e = voice::ModEnvelope{};
        // May be 0, unlike the amp attack; level() then starts at full and goes straight into the
        // decay.
        e.attack = ms_to_samples(a, sample_rate);
        e.decay = ms_to_samples(d, sample_rate);
        e.sustain = std::clamp(s, 0.0f, 1.0f);
        e.release = util::ms_to_samples_min1(r, sample_rate);
    };
    mod_env(v.env2, env2_attack_ms, env2_decay_ms, env2_sustain, env2_release_ms);
    mod_env(v.env3, env3_attack_ms, env3_decay_ms, env3_sustain, env3_release_ms);
    set_filter_coefficients(v, v.cutoff_hz, v.q, sample_rate);
    // The position in this list is the smoother's index, so the order has to match the parameter
    // numbering in synth_params.
    const std::array<float, synth_params::PARAM_COUNT> values = {v.master_level,
                                                                 v.osc_a.level,
                                                                 v.osc_b.level,
                                                                 v.osc_a.morph_position,
                                                                 v.osc_b.morph_position,
                                                                 v.sub.level,
                                                                 v.noise.level,
                                                                 v.cutoff_hz,
                                                                 v.q};
    for (std::size_t i = 0; i < values.size(); ++i) v.smoothers.smoothers[i] = {values[i], values[i], 0.0f};
    // Stops at route_count, as later entries can be left over from an earlier note. Current and
    // target both start at the amount, so a new note's modulation has no glide.
    for (std::size_t i = 0; i < v.route_count; ++i) {
        auto& r = v.routes[i];
        r.coefficient = 0.0f;
        r.current = r.amount;
        r.target = r.amount;
    }
}

}  // namespace synth::voice_alloc
