#pragma once
// Live patch changes on sounding voices: values glide through smoothers,
// structural changes (oscillator source, LFO shape, filter mode, sub
// waveform) crossfade out a running copy of the old state; a change arriving
// while its crossfade runs either reverses it or waits (pending).
//
// Threads: the render thread, on the voices of the workspace it owns.
#include <cstdint>

#include "synth/patch.h"
#include "synth/voice.h"
#include "synth/voice_build.h"

namespace synth::live_patch {

// Takes an LFO patch's settings into a sounding LFO. A structural change
// (shape, sync, retrigger, phase offset, fade-in length) restarts it from its
// phase offset (counter 0, held value reseeded) and returns true; otherwise
// rate, period and enabled change and the phase continues.
bool take_lfo_settings(synth_lfo::VoiceLfo& lfo, const patch::LfoPatch& p, float held_seed, float sample_rate) noexcept;

// Rebuilds a voice's routes from a new matrix; not immediate keeps existing
// routes (gliding to their new amounts, removed ones to 0).
void apply_mod_routes_live(voice::SynthVoice& v, const std::array<float, patch::MOD_MATRIX_CELLS>& matrix,
                           std::uint8_t immediate) noexcept;

void apply_live_oscillator(voice_build::BufferTable buffers, voice::OscillatorVoice& osc,
                           voice::OutgoingOscillator& outgoing, const patch::OscillatorPatch& osc_patch,
                           std::uint32_t seed, std::uint32_t crossfade, float frequency_hz, float sample_rate) noexcept;

// Oscillators A and B, sub and noise.
void apply_live_sources(voice_build::BufferTable buffers, voice::SynthVoice& v, const patch::SynthPatchSnapshot& p,
                        std::uint32_t crossfade, float sample_rate) noexcept;

void apply_live_lfos(voice::SynthVoice& v, const patch::SynthPatchSnapshot& p, std::uint32_t crossfade,
                     float sample_rate) noexcept;

// Filter on/off and mode with the crossfade rules; the cutoff glides through the smoothers.
void apply_live_filter(voice::SynthVoice& v, const patch::SynthPatchSnapshot& p, std::uint32_t crossfade) noexcept;

// Re-applies pieces whose crossfade finished with a change pending.
void apply_deferred(voice_build::BufferTable buffers, voice::SynthVoice& v, const patch::SynthPatchSnapshot& p,
                    float sample_rate) noexcept;

// Re-times the amp envelope to new times (ms) keeping its level and stage.
void retime_amp_envelope(voice::SynthVoice& v, const voice::AmpEnvelopeTimes& new_times, std::uint32_t crossfade,
                         float sample_rate) noexcept;

}  // namespace synth::live_patch
