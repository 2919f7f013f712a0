#pragma once
// Waveshaping distortion: four curves, drive, input high-pass (120 Hz), tone
// low-pass, DC blocker (10 Hz) and an equal-power dry/wet mix. Runs at the
// base rate with first-order antiderivative anti-aliasing, or 4x oversampled
// through two half-band 2x stages.
//
// Threads: the render thread (through the effect block); the shaping
// curves and constants are pure, any thread.
#include <cstddef>
#include <span>

#include "effects/effect_params.h"

namespace effects_distortion {

inline constexpr std::size_t STATE_FLOATS = 75;
inline constexpr std::size_t MAX_BLOCK_FRAMES = effect_params::MAX_BLOCK_FRAMES;

// State layout (left index; the right channel is the next float).
inline constexpr std::size_t S_PREV_DRIVEN = 0;
inline constexpr std::size_t S_PREV_INPUT = 2;
inline constexpr std::size_t S_HIGHPASS = 4;
inline constexpr std::size_t S_TONE = 6;
inline constexpr std::size_t S_PREV_TONE = 8;
inline constexpr std::size_t S_DC = 10;
inline constexpr std::size_t S_INIT = 15;
inline constexpr std::size_t S_AMOUNT = 16;
inline constexpr std::size_t S_WET = 17;
inline constexpr std::size_t S_OVERSAMPLER_LEFT = 19;   // 28 floats: up1, down1, up2, down2
inline constexpr std::size_t S_OVERSAMPLER_RIGHT = 47;  // 28 floats

enum class Curve : int { Tanh = 0, Atan = 1, HardClip = 2, Asymmetric = 3 };

// Curve code from the parameter: rounded half away from zero, clamped to 0..3,
// tanh when not finite.
Curve curve_from_param(float value) noexcept;
// f(x) of a curve.
float shape(Curve curve, float x) noexcept;
// Antiderivative F(x) of a curve.
float shape_antiderivative(Curve curve, float x) noexcept;
// Output gain normalising a full-scale input at this drive: 10^(trim/20) / max(|f(drive)|, 1e-6).
float output_gain(Curve curve, float drive, float trim_db) noexcept;

// Per-channel filter coefficients of one block: input high-pass a, tone
// low-pass b, DC blocker c.
struct ChannelFilters {
    float highpass;
    float tone;
    float dc;
};

// Base-rate path with antiderivative anti-aliasing. The channel's state
// indexes are given explicitly (left 0, 2, 4, 6, 8, 10; right 1, 3, 5, 7, 9, 11).
void process_channel_adaa(std::span<const float> dry, std::span<float> out, std::span<float> state,
                          std::size_t prev_driven_index, const ChannelFilters& filters, float drive, float gain,
                          float wet, std::size_t prev_input_index, std::size_t highpass_index, std::size_t tone_index,
                          std::size_t prev_tone_index, std::size_t dc_index, Curve curve) noexcept;

// 4x oversampled path. oversampler_index is the channel's 28 history floats
// (19 left, 47 right). Blocks of at most MAX_BLOCK_FRAMES.
void process_channel_hq(std::span<const float> dry, std::span<float> out, std::span<float> state,
                        std::size_t oversampler_index, const ChannelFilters& filters, float drive, float gain,
                        float wet, std::size_t prev_input_index, std::size_t highpass_index, std::size_t tone_index,
                        std::size_t prev_tone_index, std::size_t dc_index, Curve curve) noexcept;

// Runs a distortion effect slot in place (amount, wet, curve, tone, trim,
// quality); returns the state values that were not finite and were restarted.
std::size_t process_distortion_slot(const effect_params::SlotParams& p, std::span<float> state, float sample_rate_hz,
                                    float smoothing, std::span<float> left, std::span<float> right) noexcept;

}  // namespace effects_distortion
