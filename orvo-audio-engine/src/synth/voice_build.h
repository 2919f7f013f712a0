#pragma once
// Filling a synth voice from a patch: pitch, levels, velocity and keytrack
// factors, the two oscillators (wavetable or sample playback, with unison),
// sub, noise, LFOs and modulation routes. Writes into the caller's scratch
// voice; reads the sampler buffer table for sample sources.
//
// Threads: the render thread that owns the synth engine, while a note-on
// is applied; allocates nothing.
#include <cstdint>
#include <span>

#include "sampler/sampler_voices.h"
#include "synth/patch.h"
#include "synth/voice.h"

namespace synth::voice_build {

using BufferTable = std::span<const sampler_voices::SamplerBufferSlot>;

// First registered buffer slot with this id (none for id 0).
const sampler_voices::SamplerBufferSlot* find_buffer(BufferTable buffers, std::uint32_t id) noexcept;

// The seed oscillator B is built with.
std::uint32_t osc_b_seed(std::uint32_t seed) noexcept;

void build_oscillator_voice(voice::OscillatorVoice& out, BufferTable buffers, const patch::OscillatorPatch& osc,
                            std::uint32_t seed, float frequency_hz, float sample_rate) noexcept;

// One LFO from its patch at note-on state. Fade-in and the sample-and-hold
// seed value (voice dependent) are set by the caller.
void build_lfo(synth_lfo::VoiceLfo& out, const patch::LfoPatch& lfo, float sample_rate) noexcept;

// The sample-and-hold value an LFO starts with (LFO 1 and LFO 2 differ).
float lfo1_held_seed(std::uint32_t voice_id) noexcept;
float lfo2_held_seed(std::uint32_t voice_id) noexcept;

// Sub oscillator and noise source from the patch (enabled or at rest).
void build_sub(voice::SubOscillator& sub, const patch::SynthPatchSnapshot& patch, float osc_a_ratio) noexcept;
void build_noise(voice::NoiseSource& noise, const patch::SynthPatchSnapshot& patch, std::uint32_t voice_id) noexcept;

// Routes for the continuous destinations (1..24) from the matrix; at most 216.
void build_routes(voice::SynthVoice& v, const std::array<float, patch::MOD_MATRIX_CELLS>& matrix) noexcept;

// 2^((note - 60)/12 * keytrack) when keytrack > 0, else 1.
float keytrack_factor(std::uint32_t note, float keytrack) noexcept;
// 2^((clamp(velocity, 0, 1) - 1) * amount * 2) when amount > 0, else 1.
float velocity_filter_factor(float velocity, float amount) noexcept;
// Waveform code nearest to a morph position (0 sine, 3 triangle, 1 saw, 2 square).
std::uint8_t nearest_waveform(float morph_position) noexcept;

// One step of the voice's parameter smoothers, written back into the base
// values they drive (levels, morph positions and nearest waveform, cutoff, Q).
void advance_param_smoothers(voice::SynthVoice& v) noexcept;

void populate_voice_from_patch(BufferTable buffers, voice::SynthVoice& v, std::uint32_t note_number,
                               const patch::SynthPatchSnapshot& patch, float frequency_hz, float sample_rate,
                               double transport_seconds, float tempo_bpm) noexcept;

// The same with the note's velocity in place of the patch's, so a note can
// play a shared patch without a copy of it.
void populate_voice_with_velocity(BufferTable buffers, voice::SynthVoice& v, std::uint32_t note_number,
                                  const patch::SynthPatchSnapshot& patch, float velocity, float frequency_hz,
                                  float sample_rate, double transport_seconds, float tempo_bpm) noexcept;

}  // namespace synth::voice_build
