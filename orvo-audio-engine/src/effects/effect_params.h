#pragma once
// What every effect kind shares when it reads its slot: the parameter view
// over the bank, the clamps that give non-finite values their defaults, the
// restart of state that stopped being finite, and the init flag's position.
// Threads: pure, any thread; the effects read their slots through it on
// the render thread.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>

namespace effect_params {

inline constexpr float PI = std::numbers::pi_v<float>;
inline constexpr float QUIET_NAN = std::numeric_limits<float>::quiet_NaN();

// Longest block an effect is given (the mixer cuts segments into chunks of at
// most this many frames); per-frame scratch of the kinds is sized by it.
inline constexpr std::size_t MAX_BLOCK_FRAMES = 256;

// State float of every kind that says the slot has run once (0 after install).
inline constexpr std::size_t S_INIT = 15;

// A sample rate the coefficient formulas can divide by.
inline bool usable_rate(float sample_rate_hz) noexcept {
    return std::isnormal(sample_rate_hz) && sample_rate_hz > 0.0f;
}

inline float finite_or(float v, float fallback) noexcept { return std::isfinite(v) ? v : fallback; }

// Clamp where any non-finite value takes the fallback.
inline float clamp_or(float v, float lo, float hi, float fallback) noexcept {
    return std::isfinite(v) ? std::clamp(v, lo, hi) : fallback;
}

// Clamp where an infinite value takes the nearer end and NaN takes the fallback.
inline float clamp_nan_or(float v, float lo, float hi, float fallback) noexcept {
    return std::isnan(v) ? fallback : std::clamp(v, lo, hi);
}

// Restarts a state value that is not finite; counts it.
inline void recover(float& v, float fresh, std::size_t& count) noexcept {
    if (!std::isfinite(v)) {
        v = fresh;
        ++count;
    }
}

// A ring write: a non-finite value would circulate for good, so it is
// written as silence and counted.
inline float ring_value(float v, std::size_t& bad) noexcept {
    if (std::isfinite(v)) return v;
    ++bad;
    return 0.0f;
}

// A slot's parameters in the bank: positions past the bank read as NaN (so
// they take their defaults); `present` follows the slot's parameter count.
class SlotParams {
public:
    // slot: the slot's header floats (bank offset and parameter count).
    SlotParams(std::span<const float> slot, std::span<const float> bank) noexcept;

    float at(std::size_t i) const noexcept {
        if (offset_ >= bank_.size() || bank_.size() - offset_ <= i) return QUIET_NAN;
        return bank_[offset_ + i];
    }
    bool present(std::size_t i) const noexcept { return i < count_; }
    float at_or(std::size_t i, float absent) const noexcept { return present(i) ? at(i) : absent; }

private:
    std::span<const float> bank_;
    std::uint64_t offset_ = 0;
    std::uint64_t count_ = 0;
};

}  // namespace effect_params
