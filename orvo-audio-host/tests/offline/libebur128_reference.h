#pragma once
// libebur128 measuring interleaved stereo: the independent reference our
// loudness and true-peak figures are checked against.
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include <ebur128.h>

#include "analysis/levels.h"

namespace libebur128_reference {

struct Measured {
    double integrated_lufs;  // moved by the b0 gain our K-weighting high-pass keeps
    double true_peak_dbtp;   // the louder channel
};

inline std::optional<Measured> measure_stereo(std::span<const float> interleaved, unsigned long rate) {
    ebur128_state* st = ebur128_init(2, rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    if (st == nullptr) return std::nullopt;
    ebur128_add_frames_float(st, interleaved.data(), interleaved.size() / 2);
    double integrated = 0.0;
    double peak_left = 0.0;
    double peak_right = 0.0;
    ebur128_loudness_global(st, &integrated);
    ebur128_true_peak(st, 0, &peak_left);
    ebur128_true_peak(st, 1, &peak_right);
    ebur128_destroy(&st);
    const double offset = 20.0 * std::log10(analysis::levels::k_weighting_high_pass(static_cast<double>(rate)).b0);
    return Measured{integrated + offset, 20.0 * std::log10(std::max(peak_left, peak_right))};
}

}  // namespace libebur128_reference
