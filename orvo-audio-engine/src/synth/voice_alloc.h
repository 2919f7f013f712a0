#pragma once
// Finding a slot for a new synth note (free slot, or a steal by priority and
// age within the caller's scope, after a short retrigger release of earlier
// notes of the same identity), and the envelope, filter and smoother fields
// every new voice gets.
// Threads: what reads or writes an engine (allocate_voice_slot, begin_voice,
// a SlotPlanner's construction and commit) runs on the thread that owns the
// engine, the render thread (device callback or offline loop) as it applies
// note-ons; between the two a SlotPlanner is a value of its own. The rest are
// pure (any thread) or write only the voice passed in (on the thread that
// owns that voice). Nothing here allocates.
#include <array>
#include <cstddef>
#include <cstdint>

#include "synth/engine.h"
#include "synth/patch.h"
#include "synth/util.h"
#include "synth/voice.h"

namespace synth::voice_alloc {

inline constexpr std::uint8_t OUTCOME_FREE = 0;
inline constexpr std::uint8_t OUTCOME_STOLEN = 1;
inline constexpr std::uint8_t OUTCOME_NO_SLOT = 2;

struct SlotChoice {
    std::uint32_t slot = 0;
    std::uint8_t outcome = OUTCOME_NO_SLOT;
};

SlotChoice allocate_voice_slot(engine::SynthEngine& engine, std::uint32_t track, std::uint32_t voice_id,
                               std::int32_t scope, float sample_rate) noexcept;

// The short release a retriggered identity gives its earlier notes: every
// envelope released from its current level, the amp envelope over 3 ms.
void retrigger_release(voice::SynthVoice& v, float sample_rate) noexcept;

// Slot decisions for a run of note-ons made before any of their voices is
// built: each decision is the one allocate_voice_slot would make had every
// earlier note of the run been built and copied into its slot (a new voice
// is active, held, at envelope position 0, stamped with its counter value).
// Works on compact copies of the fields allocation reads, so only the notes
// still holding a slot at the end need building. The occupied slots are
// kept in the order a steal prefers them; a new note, held at position 0 and
// the youngest, always joins at the end, so a steal takes the first slot of
// the order in the note's scope and a run of steals costs no pass over all
// slots. The engine is read once, at construction, and written only by
// commit().
class SlotPlanner {
public:
    explicit SlotPlanner(const engine::SynthEngine& engine) noexcept;

    // A slot for the next note; with one, the note-on counter moves on as
    // begin_voice moves it and the slot's occupant becomes this note.
    SlotChoice allocate(std::uint32_t track, std::uint32_t voice_id, std::int32_t scope) noexcept;

    std::size_t limit() const noexcept { return limit_; }
    // Whether a note of the run holds the slot now, and its counter value.
    bool fresh(std::size_t slot) const noexcept { return fresh_[slot] != 0; }
    std::uint32_t stamp(std::size_t slot) const noexcept { return stamp_[slot]; }
    // Whether the slot's occupant was given the retrigger release by a later note.
    bool retriggered(std::size_t slot) const noexcept { return retriggered_[slot] != 0; }

    // Counter, steal count and active count into the engine, and the
    // retrigger release of every voice that was there before the run and
    // is still there. The caller builds the fresh slots (then releases the
    // retriggered ones among them) itself.
    void commit(engine::SynthEngine& engine, float sample_rate) const noexcept;

    // Active identities are counted by a hash bucket: a note whose bucket is
    // empty retriggers nothing, and most notes of a burst skip the pass over
    // every slot that finds the ones it does. (Public so that identities can
    // be chosen to share a bucket.)
    static constexpr unsigned IDENTITY_BITS = 12;
    static std::size_t bucket(std::uint32_t track, std::uint32_t voice_id) noexcept {
        return ((voice_id * util::GOLDEN_RATIO_32) ^ (track * 0x85EBCA6Bu)) >> (32 - IDENTITY_BITS);
    }

private:
    static constexpr std::size_t SLOTS = engine::SYNTH_VOICE_CAPACITY;
    static constexpr std::int16_t NO_SLOT = -1;
    // Whether slot a is stolen before slot b: the larger key, then the
    // older (by the counter now), then the lower slot.
    bool before(std::size_t a, std::size_t b) const noexcept;
    std::int64_t pick(std::int32_t scope, bool any_but_monitor) const noexcept;
    void unlink(std::size_t slot) noexcept;
    // Into the order at its place, searching from the front.
    void insert(std::size_t slot) noexcept;
    void append(std::size_t slot) noexcept;
    // The whole order again, and the counter value at which an age would
    // wrap (the order by age holds until then).
    void sort_order() noexcept;

    std::array<std::int64_t, SLOTS> key_{};  // envelope position, + 1e9 once released
    std::array<std::int32_t, SLOTS> scope_{};
    std::array<std::uint32_t, SLOTS> track_{};
    std::array<std::uint32_t, SLOTS> voice_{};
    std::array<std::uint32_t, SLOTS> stamp_{};  // note-on counter value
    std::array<std::uint8_t, SLOTS> active_{};
    std::array<std::uint8_t, SLOTS> released_{};
    std::array<std::uint8_t, SLOTS> fresh_{};
    std::array<std::uint8_t, SLOTS> retriggered_{};
    // The steal order of the active slots, as a list.
    std::array<std::int16_t, SLOTS> next_{};
    std::array<std::int16_t, SLOTS> prev_{};
    std::array<std::uint8_t, std::size_t{1} << IDENTITY_BITS> identities_{};
    std::int16_t head_ = NO_SLOT;
    std::int16_t tail_ = NO_SLOT;
    std::uint32_t resort_at_ = 0;  // counter value at which sort_order runs again
    std::size_t limit_ = 0;
    std::size_t active_count_ = 0;
    std::uint32_t counter_ = 0;
    std::uint32_t steals_ = 0;
    std::uint32_t frees_ = 0;
};

// The patch a note-on without a patch plays; waveform code 0 sine, 1 saw,
// 2 square, 3 triangle (anything else sine) picks oscillator A's morph position.
patch::SynthPatchSnapshot default_patch(std::uint32_t waveform) noexcept;

// State-variable filter coefficients (trapezoidal SVF, Zavalishin/Simper
// form) for a cutoff and Q; stores last cutoff and Q and marks them valid.
void set_filter_coefficients(voice::SynthVoice& v, float cutoff_hz, float q, float sample_rate) noexcept;

void apply_envelope_and_filter_fields(voice::SynthVoice& v, std::uint32_t filter_enabled, std::uint32_t filter_mode,
                                      float amplitude, float pan, float amp_delay_ms, float amp_attack_ms,
                                      float amp_decay_ms, float amp_sustain, float amp_release_ms, float cutoff_hz,
                                      float q, float env2_attack_ms, float env2_decay_ms, float env2_sustain,
                                      float env2_release_ms, float env3_attack_ms, float env3_decay_ms,
                                      float env3_sustain, float env3_release_ms, float sample_rate) noexcept;

// A fresh scratch voice for a new note: the idle voice with the note-on
// counter incremented (wrapping) and identity, seed and sequence set, active.
// The caller populates it from a patch and copies it into the chosen slot.
voice::SynthVoice begin_voice(engine::SynthEngine& engine, std::uint32_t track, std::uint32_t voice_id,
                              std::int32_t scope) noexcept;

// begin_voice with the counter value given (the engine is not touched).
voice::SynthVoice begin_voice_at(std::uint32_t track, std::uint32_t voice_id, std::int32_t scope,
                                 std::uint32_t counter) noexcept;

// begin_voice_at written into v where it stands (see voice::reset_to_idle).
void begin_voice_in(voice::SynthVoice& v, std::uint32_t track, std::uint32_t voice_id, std::int32_t scope,
                    std::uint32_t counter) noexcept;

// The per-note seed from the identity and the incremented note-on counter.
std::uint32_t voice_seed(std::uint32_t track, std::uint32_t voice_id, std::uint32_t counter) noexcept;

// round(12 log2(f / 440) + 69), half away from zero, clamped 0..127.
std::uint32_t note_number_for(float frequency_hz) noexcept;

// A sample rate the synth can work with: positive and finite.
bool usable_sample_rate(float sample_rate) noexcept;

}  // namespace synth::voice_alloc
