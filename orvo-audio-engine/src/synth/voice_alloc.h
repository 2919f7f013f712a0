#pragma once
// Finding a slot for a new synth note (free slot, or a steal by priority and
// age within the caller's scope, after a short retrigger release of earlier
// notes of the same identity), and the envelope, filter and smoother fields
// every new voice gets.
#include <cstdint>

#include "synth/engine.h"
#include "synth/patch.h"
#include "synth/voice.h"

namespace synth::voice_alloc {

inline constexpr std::uint8_t kOutcomeFree = 0;
inline constexpr std::uint8_t kOutcomeStolen = 1;
inline constexpr std::uint8_t kOutcomeNoSlot = 2;

struct SlotChoice {
    std::uint32_t slot = 0;
    std::uint8_t outcome = kOutcomeNoSlot;
};

SlotChoice allocate_voice_slot(engine::SynthEngine& engine, std::uint32_t track, std::uint32_t voice_id,
                               std::int32_t scope, float sample_rate) noexcept;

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

// The per-note seed from the identity and the incremented note-on counter.
std::uint32_t voice_seed(std::uint32_t track, std::uint32_t voice_id, std::uint32_t counter) noexcept;

// round(12 log2(f / 440) + 69), half away from zero, clamped 0..127.
std::uint32_t note_number_for(float frequency_hz) noexcept;

// A sample rate the synth can work with: positive and finite.
bool usable_sample_rate(float sample_rate) noexcept;

}  // namespace synth::voice_alloc
