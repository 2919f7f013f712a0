#pragma once
// True-peak estimate of one channel: 4x oversampling through the 48-coefficient,
// four-phase interpolation filter of ITU-R BS.1770-4 Annex 2, no attenuation.
// The input sample itself does not enter the maximum, only the four interpolated
// outputs do.
//
// Threads: the offline analysis thread, through the levels of its tap;
// the coefficients are constants.
#include <array>
#include <cstddef>

namespace analysis::true_peak {

inline constexpr std::size_t TAPS = 12;
inline constexpr std::size_t PHASES = 4;

// Coefficients per phase, applied to the history newest sample first.
extern const std::array<std::array<double, TAPS>, PHASES> INTERPOLATION_PHASES;

class TruePeakMeter {
public:
    // One sample of this channel; `running_max` becomes the largest of itself and
    // the magnitudes of the four interpolated outputs. Meters of one stream share
    // one running max.
    void push_channel(double& running_max, double x) noexcept;

private:
    // The last 12 samples, stored twice so that history_[pos_ .. pos_ + 12) is
    // always newest first without shifting.
    std::array<double, 2 * TAPS> history_{};
    std::size_t pos_ = 0;
};

}  // namespace analysis::true_peak
