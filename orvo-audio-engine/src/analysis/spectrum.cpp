/*
 * Turns stereo frames into band levels in dB and, on request, one dominant pitch. The factory
 * prepares the Hann window, its running energy and the bin range of each band. process_window adds
 * one window's normalised power to the band sums and, with pitch evidence, to a summed spectrum.
 * finish flushes the partly filled window, averages each band over its windows and picks the
 * strongest bin between 50 and 2000 Hz, so it must come last.
 */
#include "analysis/spectrum.h"

#include "dsp/fft.h"
#include "numeric.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numbers>

namespace analysis::spectrum {

namespace {
constexpr double ENERGY_FLOOR = 1e-20;
}

double parabolic_offset(double a, double b, double c) noexcept {
    const double den = a - 2.0 * b + c;
    // Near-zero curvature would blow up the division; the negated test also sends NaN to 0. With a
    // = 0, b = 2, c = 1 the curvature is -3 and the offset (0 - 1) * 0.5 / -3 = 0.17, towards the
    // larger neighbour.
    if (!(std::fabs(den) > 1e-12)) return 0.0;
    return std::clamp((a - c) * 0.5 / den, -0.5, 0.5);
}

SpectrumAnalyzer SpectrumAnalyzer::with_pitch(bool pitch_evidence, float sample_rate) {
    SpectrumAnalyzer s;
    s.left_window_.assign(WINDOW_FRAMES, 0.0F);
    s.right_window_.assign(WINDOW_FRAMES, 0.0F);
    s.re_.assign(WINDOW_FRAMES, 0.0F);
    s.im_.assign(WINDOW_FRAMES, 0.0F);
    s.hann_.resize(WINDOW_FRAMES);
    // One entry more than the window, so that entry n is the energy of the first n weights and a
    // partial window is normalised by just the part it used.
    s.cumulative_energy_.resize(WINDOW_FRAMES + 1);
    s.cumulative_energy_[0] = 0.0;
    for (std::size_t n = 0; n < WINDOW_FRAMES; ++n) {
        const float w = 0.5F - 0.5F * std::cos(2.0F * std::numbers::pi_v<float> * static_cast<float>(n) / 4095.0F);
        s.hann_[n] = w;
        s.cumulative_energy_[n + 1] = s.cumulative_energy_[n] + static_cast<double>(w * w);
    }
    s.power_.assign(POWER_BINS, 0.0);
    if (pitch_evidence) s.pitch_.assign(POWER_BINS, 0.0);
    s.sample_rate_ = sample_rate;

    const float bin_hz = sample_rate * (1.0F / 4096.0F);
    for (std::size_t b = 0; b < BAND_COUNT; ++b) {
        std::size_t first = POWER_BINS;
        std::size_t last = POWER_BINS;
        for (std::size_t k = 1; k < POWER_BINS; ++k) {
            const float f = static_cast<float>(k) * bin_hz;
            if (f >= BANDS[b].low_hz && f < BANDS[b].high_hz) {
                // At 48 kHz a bin is 11.72 Hz wide, so the 20 to 60 Hz band takes bins 2 (23.4 Hz)
                // to 5 (58.6 Hz), stored as [2, 6).
                if (first == POWER_BINS) first = k;
                last = k + 1;
            }
        }
        s.band_first_[b] = first;
        // A band without bins at this rate gets an empty range; process_window skips it and finish
        // leaves its energy unset.
        s.band_last_[b] = first == POWER_BINS ? first : last;
    }
    return s;
}

void SpectrumAnalyzer::process_window(std::size_t n) noexcept {
    n = std::min(n, WINDOW_FRAMES);
    if (n < MIN_WINDOW_FRAMES) return;
    std::fill(power_.begin(), power_.end(), 0.0);
    const double energy = cumulative_energy_[n];
    if (!(energy > ENERGY_FLOOR)) return;

    // Both channels in one transform: left as the real part, right as the
    // imaginary part. With Z = FFT(l + i r), |L[k]|^2 + |R[k]|^2 =
    // (|Z[k]|^2 + |Z[N-k]|^2) / 2 for k >= 1 and |Z[0]|^2 at DC, which is the
    // channel-averaged, negative-frequency-folded power the band sums need.
    const double scale = 0.5 / (static_cast<double>(WINDOW_FRAMES) * energy);
    const float* l = left_window_.data();
    const float* r = right_window_.data();
    for (std::size_t i = 0; i < n; ++i) {
        re_[i] = l[i] * hann_[i];
        im_[i] = r[i] * hann_[i];
    }
    // The scratch arrays still hold the previous transform's output here, so the tail must be
    // cleared before a short window.
    std::fill(re_.begin() + static_cast<std::ptrdiff_t>(n), re_.end(), 0.0F);
    std::fill(im_.begin() + static_cast<std::ptrdiff_t>(n), im_.end(), 0.0F);
    dsp::fft::fft_forward(re_, im_);
    const auto mag2 = [this](std::size_t k) {
        return static_cast<double>(re_[k]) * re_[k] + static_cast<double>(im_[k]) * im_[k];
    };
    power_[0] = mag2(0) * scale;
    for (std::size_t k = 1; k < POWER_BINS; ++k) {
        power_[k] = (mag2(k) + mag2(WINDOW_FRAMES - k)) * scale;
    }

    for (std::size_t b = 0; b < BAND_COUNT; ++b) {
        if (band_first_[b] >= band_last_[b]) continue;
        double sum = 0.0;
        for (std::size_t k = band_first_[b]; k < band_last_[b]; ++k) sum += power_[k];
        band_energy_[b] += sum;
        band_windows_[b] += 1;
    }
    if (!pitch_.empty()) {
        for (std::size_t k = 0; k < POWER_BINS; ++k) pitch_[k] += power_[k];
    }
}

SpectrumSummary SpectrumAnalyzer::finish() && {
    if (window_position_ > 0) {
        std::fill(left_window_.begin() + static_cast<std::ptrdiff_t>(window_position_), left_window_.end(), 0.0F);
        std::fill(right_window_.begin() + static_cast<std::ptrdiff_t>(window_position_), right_window_.end(), 0.0F);
        process_window(window_position_);
        window_position_ = 0;
    }

    SpectrumSummary summary;
    for (std::size_t b = 0; b < BAND_COUNT; ++b) {
        FrequencyBand& band = summary.bands[b];
        band.name = BANDS[b].name;
        band.low_hz = BANDS[b].low_hz;
        band.high_hz = BANDS[b].high_hz;
        if (band_windows_[b] > 0) {
            const double mean = band_energy_[b] / static_cast<double>(band_windows_[b]);
            if (mean > ENERGY_FLOOR) band.energy = numeric::to_f32(10.0 * std::log10(mean));
        }
    }

    if (pitch_.empty()) return summary;
    const float bin_hz = sample_rate_ * (1.0F / 4096.0F);
    // For a positive rate ceil keeps lo at 1 or more, and hi stops at POWER_BINS - 2, so p - 1 and
    // p + 1 below stay inside pitch_. At 48 kHz the search covers bins 5 to 170.
    const auto lo = numeric::saturating_cast<std::size_t>(std::ceil(50.0F / bin_hz));
    const std::size_t hi =
        std::min(numeric::saturating_cast<std::size_t>(std::floor(2000.0F / bin_hz)), POWER_BINS - 2);
    if (hi <= lo) return summary;
    std::size_t p = lo;
    for (std::size_t k = lo; k <= hi; ++k) {
        // Ties move p up, so the highest of equal bins wins.
        if (std::strong_order(pitch_[k], pitch_[p]) >= 0) p = k;
    }
    // The total reaches past the search range to 4000 Hz, so energy above the pitch lowers the
    // salience: 0.6 around the peak out of 0.8 gives 0.75.
    const std::size_t h4 =
        std::min(numeric::saturating_cast<std::size_t>(std::floor(4000.0F / bin_hz)), POWER_BINS - 1);
    double total = 0.0;
    for (std::size_t k = lo; k <= h4; ++k) total += pitch_[k];
    if (!(total > ENERGY_FLOOR)) return summary;
    double peak = 0.0;
    for (std::size_t k = std::max(p - 1, lo); k <= std::min(p + 1, h4); ++k) peak += pitch_[k];
    // The floor of 1e-30 keeps an empty bin from giving a logarithm of minus infinity.
    const double delta =
        parabolic_offset(std::log(std::max(pitch_[p - 1], 1e-30)), std::log(std::max(pitch_[p], 1e-30)),
                         std::log(std::max(pitch_[p + 1], 1e-30)));
    summary.pitch = DominantPitch{
        numeric::to_f32(static_cast<double>(bin_hz) * (static_cast<double>(p) + delta)),
        numeric::to_f32(std::clamp(peak / total, 0.0, 1.0)),
    };
    return summary;
}

}  // namespace analysis::spectrum
