#pragma once
// The effect kinds as they computed before their rework, kept beside the tests
// so that the reworked units can be checked against them: same arguments, same
// state layout, and a result that must agree within the equivalence tolerance.
#include <cstddef>
#include <cstdint>
#include <span>

#include "effects/effect_block.h"
#include "effects/effect_params.h"

namespace reference {

// The effect block's dispatch over the frozen kinds (the spectrum kind goes to
// the library, which this rework leaves alone).
void process_effect_block(std::uint32_t kind, std::span<const float> slot, std::span<const float> bank,
                          std::span<float> state, std::span<float> ring_left, std::span<float> ring_right,
                          float sample_rate_hz, float smoothing, std::span<float> left,
                          std::span<float> right) noexcept;

namespace oversample {
void upsample_2x(std::span<const float> in, std::span<float> out, std::span<float, 7> history,
                 std::size_t count) noexcept;
void downsample_2x(std::span<const float> in, std::span<float> out, std::span<float, 7> history,
                   std::size_t count) noexcept;
}  // namespace oversample

using effect_params::SlotParams;
namespace effects_filter {
std::size_t process_filter_slot(const SlotParams& p, std::span<float> state, float sr, float c, std::span<float> left,
                                std::span<float> right) noexcept;
}
namespace effects_eq {
std::size_t process_eq_slot(const SlotParams& p, std::span<float> state, float sr, std::span<float> left,
                            std::span<float> right) noexcept;
}
namespace effects_compressor {
std::size_t process_compressor_slot(const SlotParams& p, std::span<float> state, float sr, float c,
                                    std::span<float> left, std::span<float> right) noexcept;
}
namespace effects_limiter {
void process_limiter_slot(const SlotParams& p, std::span<float> state, std::span<float> ring_left,
                          std::span<float> ring_right, float sample_rate_hz, std::span<float> left,
                          std::span<float> right) noexcept;
}
namespace effects_delay {
std::size_t process_delay_slot(const SlotParams& p, std::span<float> state, std::span<float> ring_left,
                               std::span<float> ring_right, float sr, float c, std::span<float> left,
                               std::span<float> right) noexcept;
}
namespace effects_chorus {
std::size_t process_chorus_slot(const SlotParams& p, std::span<float> state, std::span<float> ring_left,
                                std::span<float> ring_right, float sr, float c, std::span<float> left,
                                std::span<float> right) noexcept;
}
namespace effects_reverb {
std::size_t process_reverb_slot(const SlotParams& p, std::span<float> state, std::span<float> ring_left,
                                std::span<float> ring_right, float sample_rate_hz, float smoothing,
                                std::span<float> left, std::span<float> right) noexcept;
}
namespace effects_distortion {
std::size_t process_distortion_slot(const SlotParams& p, std::span<float> state, float sample_rate_hz, float smoothing,
                                    std::span<float> left, std::span<float> right) noexcept;
}

}  // namespace reference
