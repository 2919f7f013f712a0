/*
 * Estimates one channel's peak between samples. Each new sample enters a doubled ring, the four
 * phase filters run over it in one vector loop, and their magnitudes raise the caller's running
 * maximum. The loop reads a transposed copy of the coefficient table, built once during static
 * initialisation.
 */
#include "analysis/true_peak.h"

#include <algorithm>
#include <cmath>

namespace analysis::true_peak {

// Phases 2 and 3 are phases 1 and 0 reversed; an edit to one row must be mirrored in its partner.
const std::array<std::array<double, TAPS>, PHASES> INTERPOLATION_PHASES = {{
    {0.0017089843750, 0.0109863281250, -0.0196533203125, 0.0332031250000, -0.0594482421875, 0.1373291015625,
     0.9721679687500, -0.1022949218750, 0.0476074218750, -0.0266113281250, 0.0148925781250, -0.0083007812500},
    {-0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250, -0.1665039062500, 0.4650878906250,
     0.7797851562500, -0.2003173828125, 0.1015625000000, -0.0582275390625, 0.0330810546875, -0.0189208984375},
    {-0.0189208984375, 0.0330810546875, -0.0582275390625, 0.1015625000000, -0.2003173828125, 0.7797851562500,
     0.4650878906250, -0.1665039062500, 0.0891113281250, -0.0517578125000, 0.0292968750000, -0.0291748046875},
    {-0.0083007812500, 0.0148925781250, -0.0266113281250, 0.0476074218750, -0.1022949218750, 0.9721679687500,
     0.1373291015625, -0.0594482421875, 0.0332031250000, -0.0196533203125, 0.0109863281250, 0.0017089843750},
}};

namespace {

// Four doubles, one per phase: the four phase sums advance together.
typedef double PhaseVector __attribute__((vector_size(4 * sizeof(double))));

struct TapMajor {
    std::array<PhaseVector, TAPS> c{};
};

TapMajor transpose() {
    TapMajor t;
    for (std::size_t i = 0; i < TAPS; ++i) {
        for (std::size_t p = 0; p < PHASES; ++p) t.c[i][p] = INTERPOLATION_PHASES[p][i];
    }
    return t;
}

const TapMajor TAP_MAJOR = transpose();

}  // namespace

void TruePeakMeter::push_channel(double& running_max, double x) noexcept {
    // Stepping down puts the newest sample first: from pos_ 0 it goes to 11, writes slots 11 and
    // 23, and reads 11 to 22, where slot 12 holds the previous sample.
    pos_ = pos_ == 0 ? TAPS - 1 : pos_ - 1;
    history_[pos_] = x;
    history_[pos_ + TAPS] = x;
    const double* h = history_.data() + pos_;
    // Each phase's sum keeps its own order (tap 0 first), so lane p is exactly
    // the dot product of phase p with the history.
    PhaseVector acc = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < TAPS; ++i) acc += h[i] * TAP_MAJOR.c[i];
    double m = running_max;
    // A NaN sum compares false in std::max, so m keeps its value.
    for (std::size_t p = 0; p < PHASES; ++p) m = std::max(m, std::fabs(acc[p]));
    running_max = m;
}

}  // namespace analysis::true_peak
