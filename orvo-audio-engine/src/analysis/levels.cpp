/*
 * Measures a stereo stream one frame at a time: push_sample updates running sums, peaks and an
 * activity ring, and filters both channels for loudness. Each full 100 ms block goes to end_block,
 * which builds overlapping 400 ms windows for a histogram and, with program windows on, 3 s
 * windows too. finish_details turns these totals into ratios, decibel values and gated loudness.
 * Levels are kept as linear energy and converted to logarithms at the end, except to pick a
 * histogram bin. Results without enough signal stay unset.
 */
#include "analysis/levels.h"

#include "numeric.h"

#include <algorithm>
#include <cmath>

namespace analysis::levels {

namespace {

// Both floors sit at -200 dB: 10*log10(1e-20) for energies and 20*log10(1e-10) for peaks. At or
// below them a level counts as absent, so no logarithm of zero is taken.
constexpr double ENERGY_FLOOR = 1e-20;
constexpr double PEAK_FLOOR = 1e-10;

std::optional<float> db_of_energy(double energy) {
    // The negated comparison also turns NaN into an empty result.
    if (!(energy > ENERGY_FLOOR)) return std::nullopt;
    return numeric::to_f32(10.0 * std::log10(energy));
}

std::optional<float> lufs_of_energy(double energy) {
    if (!(energy > ENERGY_FLOOR)) return std::nullopt;
    return numeric::to_f32(energy_to_lufs(energy));
}

std::optional<float> db_of_peak(double peak) {
    if (!(peak > PEAK_FLOOR)) return std::nullopt;
    return numeric::to_f32(20.0 * std::log10(peak));
}

// Bin 299 is centred at -70.05 LUFS and bin 300 at -69.95, so a gate at -70 starts with bin 300.
double bin_centre_lufs(std::size_t i) { return -100.0 + (static_cast<double>(i) + 0.5) * 0.1; }

}  // namespace

// Has no guard for zero, which would give minus infinity; the callers here compare with
// ENERGY_FLOOR first.
double energy_to_lufs(double energy) noexcept { return 10.0 * std::log10(energy) - 0.691; }

// Bilinear design with a0 divided out, as Biquad assumes a0 = 1. The gain is 1 at DC and vh, about
// +4 dB, at the Nyquist frequency.
Biquad k_weighting_pre_filter(double fs) noexcept {
    const double k = std::tan(5284.078578647628 / fs);  // pi * 1681.974450955533 Hz / fs
    const double vh = 1.5848647011308556;
    const double vb = 1.2587209302325617;
    const double q = 0.70717523695541962;
    const double a0 = 1.0 + k / q + k * k;
    Biquad f;
    f.b0 = (vh + vb * k / q + k * k) / a0;
    f.b1 = 2.0 * (k * k - vh) / a0;
    f.b2 = (vh - vb * k / q + k * k) / a0;
    f.a1 = 2.0 * (k * k - 1.0) / a0;
    f.a2 = (1.0 - k / q + k * k) / a0;
    return f;
}

// The 1, -2, 1 numerator puts a double zero at DC, so a constant offset adds no lasting loudness.
Biquad k_weighting_high_pass(double fs) noexcept {
    const double k = std::tan(119.8061151453059 / fs);  // pi * 38.13547087602444 Hz / fs
    const double q = 0.50032703732387729;
    const double a0 = 1.0 + k / q + k * k;
    Biquad f;
    f.b0 = 1.0 / a0;
    f.b1 = -2.0 / a0;
    f.b2 = 1.0 / a0;
    f.a1 = 2.0 * (k * k - 1.0) / a0;
    f.a2 = (1.0 - k / q + k * k) / a0;
    return f;
}

// Left and right get equal coefficients but separate filter state. The buffers are allocated here
// because push_sample indexes them without checks.
LevelAnalyzer LevelAnalyzer::with_program_windows(bool program_windows, float sample_rate) {
    LevelAnalyzer a;
    const double fs = static_cast<double>(sample_rate);
    a.pre_left_ = a.pre_right_ = k_weighting_pre_filter(fs);
    a.hp_left_ = a.hp_right_ = k_weighting_high_pass(fs);
    // At 48000 Hz a block is 4800 samples.
    a.block_size_ = std::max<std::uint64_t>(1, numeric::round_half_away<std::uint64_t>(0.1F * sample_rate));
    // Half a second of frames. The upper limit of 96000 is reached at 192 kHz, and the lower limit
    // of 1 keeps the modulus in push_sample from being zero.
    const std::uint64_t tail =
        std::clamp<std::uint64_t>(numeric::round_half_away<std::uint64_t>(0.5F * sample_rate), 1, 96000);
    a.tail_ring_.assign(static_cast<std::size_t>(tail), 0);
    a.histogram_counts_.assign(HISTOGRAM_BINS, 0);
    a.histogram_energies_.assign(HISTOGRAM_BINS, 0.0);
    a.sample_rate_ = sample_rate;
    if (program_windows) {
        a.program_.emplace();
        // Reserved whole, so the noexcept per-sample path never allocates.
        a.program_->loudness_range_samples.reserve(MAX_LOUDNESS_RANGE_SAMPLES);
    }
    return a;
}

void LevelAnalyzer::push_sample(float left, float right) noexcept {
    const double l = left;
    const double r = right;
    const double al = std::fabs(l);
    const double ar = std::fabs(r);
    const double m = std::max(al, ar);

    ++frames_;
    sample_peak_ = std::max(sample_peak_, m);

    // Averages the two channels, so a full-scale sine on both gives an RMS of -3.01 dBFS. The
    // loudness path below adds the channels instead.
    sum_mean_square_ += (l * l + r * r) / 2.0;
    sum_ll_ += l * l;
    sum_rr_ += r * r;
    sum_lr_ += l * r;
    const double mid = (l + r) / 2.0;
    const double side = (l - r) / 2.0;
    sum_mid2_ += mid * mid;
    sum_side2_ += side * side;
    sum_l_ += l;
    sum_r_ += r;

    // Counts channel samples, not frames: a frame with both channels at full scale adds 2.
    clipped_samples_ += static_cast<std::uint64_t>(ar >= 1.0) + static_cast<std::uint64_t>(al >= 1.0);
    // One channel at the threshold is enough to make the frame active.
    const bool active = m >= ACTIVITY_THRESHOLD;
    active_frames_ += static_cast<std::uint64_t>(active);

    // Once the ring is full, each new flag replaces the oldest, so it holds the latest half
    // second.
    tail_ring_[tail_index_] = active ? 1 : 0;
    tail_index_ = (tail_index_ + 1) % tail_ring_.size();
    tail_filled_ = std::min<std::uint64_t>(tail_ring_.size(), tail_filled_ + 1);

    // Both channels share one maximum, so the result is the higher of the two true peaks.
    true_peak_left_.push_channel(true_peak_max_, l);
    true_peak_right_.push_channel(true_peak_max_, r);

    // Filter state carries on across block borders; only the energy sum restarts.
    const double yl = hp_left_.process(pre_left_.process(l));
    const double yr = hp_right_.process(pre_right_.process(r));
    block_energy_ += yl * yl + yr * yr;
    ++block_samples_;
    if (block_samples_ >= block_size_) end_block();
}

// Needs at least one sample in the block, which push_sample ensures by counting before it calls.
void LevelAnalyzer::end_block() noexcept {
    const double z = block_energy_ / static_cast<double>(block_samples_);
    momentary_ring_[momentary_index_] = z;
    momentary_index_ = (momentary_index_ + 1) % MOMENTARY_BLOCKS;
    momentary_filled_ = std::min<std::uint64_t>(MOMENTARY_BLOCKS, momentary_filled_ + 1);

    // The first window is complete after 400 ms; from then on each block ends a new one,
    // overlapping the last by 75%.
    if (momentary_filled_ == MOMENTARY_BLOCKS) {
        double sum = 0.0;
        for (double e : momentary_ring_) sum += e;
        const double mean = sum / static_cast<double>(MOMENTARY_BLOCKS);
        if (mean > ENERGY_FLOOR) {
            const double lk = energy_to_lufs(mean);
            if (lk >= -70.0) {
                // For example, -22.95 LUFS gives (77.05 / 0.1) = 770.5 and so bin 770. Values of
                // +20 LUFS and above land in the last bin, 1199.
                const auto bin =
                    std::clamp<std::int64_t>(numeric::saturating_cast<std::int64_t>(std::floor((lk + 100.0) / 0.1)), 0,
                                             static_cast<std::int64_t>(HISTOGRAM_BINS) - 1);
                histogram_counts_[static_cast<std::size_t>(bin)] += 1;
                // Adds the true window energy rather than the bin centre, so 0.1 LU steps affect
                // the gate decision but not the averaged energy.
                histogram_energies_[static_cast<std::size_t>(bin)] += mean;
            }
        }
        if (program_) {
            // Takes ungated windows, so a quiet stream still has a maximum.
            program_->momentary_max = std::max(program_->momentary_max.value_or(mean), mean);
        }
    }

    if (program_) {
        ProgramWindows& p = *program_;
        p.short_term_ring[p.short_term_index] = z;
        p.short_term_index = (p.short_term_index + 1) % SHORT_TERM_BLOCKS;
        p.short_term_filled = std::min<std::uint64_t>(SHORT_TERM_BLOCKS, p.short_term_filled + 1);
        const std::uint64_t c = p.block_counter;
        p.block_counter += 1;
        if (p.short_term_filled == SHORT_TERM_BLOCKS) {
            double sum = 0.0;
            for (double e : p.short_term_ring) sum += e;
            const double s = sum / static_cast<double>(SHORT_TERM_BLOCKS);
            p.short_term_max = std::max(p.short_term_max.value_or(s), s);
            // The ring first fills at c = 29, where the remainder is 0, then again at 39 and 49:
            // one sample a second from windows 3 s long. The size limit keeps push_back within the
            // reserved memory.
            if ((c - (SHORT_TERM_BLOCKS - 1)) % 10 == 0 &&
                p.loudness_range_samples.size() < MAX_LOUDNESS_RANGE_SAMPLES && s >= LOUDNESS_RANGE_ABSOLUTE_GATE) {
                p.loudness_range_samples.push_back(s);
            }
        }
    }
    block_samples_ = 0;
    block_energy_ = 0.0;
}

std::optional<float> loudness_range(std::span<const double> short_term_energies) {
    if (short_term_energies.empty()) return std::nullopt;
    std::vector<double> sorted(short_term_energies.begin(), short_term_energies.end());
    // A total order keeps the sort well defined even for NaN. The filtered list below stays
    // sorted, so percentiles can be read by index.
    std::stable_sort(sorted.begin(), sorted.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    double sum = 0.0;
    for (double e : sorted) sum += e;
    // A factor of 0.01 in energy is 20 LU below the mean.
    const double gate = sum / static_cast<double>(sorted.size()) * 0.01;
    std::vector<double> kept;
    kept.reserve(sorted.size());
    for (double e : sorted) {
        if (e >= gate) kept.push_back(e);
    }
    // Also keeps size() - 1 below from wrapping.
    if (kept.empty()) return std::nullopt;
    const double last = static_cast<double>(kept.size() - 1);
    // Picks the nearest rank without interpolating: with 21 values kept, last is 20 and the
    // indices are 2 and 19.
    const auto i10 = static_cast<std::size_t>(0.5 + last * 0.1);
    const auto i95 = static_cast<std::size_t>(0.5 + last * 0.95);
    if (!(kept[i10] > ENERGY_FLOOR && kept[i95] > ENERGY_FLOOR)) return std::nullopt;
    return numeric::to_f32(energy_to_lufs(kept[i95]) - energy_to_lufs(kept[i10]));
}

LevelDetails LevelAnalyzer::finish_details() && {
    LevelDetails d;
    const double frames = static_cast<double>(frames_);
    // With no frames the activity is 0 and the silence ratio therefore 1.
    const double activity = frames_ > 0 ? static_cast<double>(active_frames_) / frames : 0.0;
    d.activity_ratio = static_cast<float>(activity);
    d.silence_ratio = static_cast<float>(std::clamp(1.0 - activity, 0.0, 1.0));

    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(tail_ring_.size(), tail_filled_));
    std::uint64_t tail_active = 0;
    for (std::size_t i = 0; i < n; ++i) tail_active += tail_ring_[i];
    // A stream shorter than the ring is measured over the frames it has, and tail_window_seconds
    // reports that length.
    d.tail_ratio = tail_filled_ > 0
                       ? static_cast<float>(static_cast<double>(tail_active) / static_cast<double>(tail_filled_))
                       : 0.0F;
    d.tail_window_seconds = static_cast<float>(static_cast<double>(tail_filled_) / static_cast<double>(sample_rate_));

    const double ml = frames_ > 0 ? sum_ll_ / frames : 0.0;
    const double mr = frames_ > 0 ? sum_rr_ / frames : 0.0;
    // Four times the energy on the right gives +6.02 dB. With one channel silent the value is
    // pinned to the 120 dB limit on the other's side; with both silent it stays unset.
    if (ml > ENERGY_FLOOR && mr > ENERGY_FLOOR) {
        d.balance = numeric::to_f32(std::clamp(10.0 * std::log10(mr / ml), -120.0, 120.0));
    } else if (ml > ENERGY_FLOOR) {
        d.balance = -120.0F;
    } else if (mr > ENERGY_FLOOR) {
        d.balance = 120.0F;
    }

    const double den = std::sqrt(sum_ll_ * sum_rr_);
    // The ratio lies within -1..1 mathematically; the clamp removes rounding excess. One silent
    // channel leaves it unset.
    if (den > ENERGY_FLOOR) d.correlation = numeric::to_f32(std::clamp(sum_lr_ / den, -1.0, 1.0));

    // Identical channels give 0 and a signal on one side only gives 1. With side energy but no
    // mid, 120 stands in for an infinite ratio.
    if (sum_mid2_ > ENERGY_FLOOR) {
        d.width = numeric::to_f32(std::sqrt(sum_side2_ / sum_mid2_));
    } else if (sum_side2_ > ENERGY_FLOOR) {
        d.width = 120.0F;
    }

    // Flush the interpolation filters on copies so the last samples' overshoot counts.
    {
        auto left = true_peak_left_;
        auto right = true_peak_right_;
        double tp = true_peak_max_;
        for (std::size_t i = 0; i < true_peak::TAPS - 1; ++i) {
            left.push_channel(tp, 0.0);
            right.push_channel(tp, 0.0);
        }
        d.true_peak = db_of_peak(tp);
    }
    d.sample_peak = db_of_peak(sample_peak_);
    const double mean_square = frames_ > 0 ? sum_mean_square_ / frames : 0.0;
    d.rms = db_of_energy(mean_square);
    // Both values being set means both logarithms are finite. A sine with peak 1.0 and mean square
    // 0.5 gives 3.01 dB.
    if (d.sample_peak && d.rms) {
        d.crest_factor = numeric::to_f32(20.0 * std::log10(sample_peak_) - 10.0 * std::log10(mean_square));
    }

    // Two-stage gate over the histogram.
    {
        std::uint64_t count = 0;
        double energy = 0.0;
        for (std::size_t i = 0; i < HISTOGRAM_BINS; ++i) {
            if (bin_centre_lufs(i) >= -70.0) {
                count += histogram_counts_[i];
                energy += histogram_energies_[i];
            }
        }
        if (count > 0) {
            const double e1 = energy / static_cast<double>(count);
            if (e1 > ENERGY_FLOOR) {
                // A first-pass loudness of -23 LUFS sets the gate at -33. It cannot drop below the
                // absolute gate of -70.
                const double threshold = std::max(energy_to_lufs(e1) - 10.0, -70.0);
                std::uint64_t gated_count = 0;
                double gated_energy = 0.0;
                for (std::size_t i = 0; i < HISTOGRAM_BINS; ++i) {
                    if (bin_centre_lufs(i) >= threshold) {
                        gated_count += histogram_counts_[i];
                        gated_energy += histogram_energies_[i];
                    }
                }
                // The divisor of at least 1 covers an empty second pass, whose zero energy then
                // yields no value.
                d.integrated_loudness =
                    lufs_of_energy(gated_energy / static_cast<double>(std::max<std::uint64_t>(gated_count, 1)));
            }
        }
    }

    if (program_) {
        // Unset if the stream ended before a first full window: 400 ms here, 3 s for the
        // short-term maximum.
        if (program_->momentary_max) d.momentary_max = lufs_of_energy(*program_->momentary_max);
        if (program_->short_term_max) d.short_term_max = lufs_of_energy(*program_->short_term_max);
        d.loudness_range = loudness_range(program_->loudness_range_samples);
    }

    d.dc_offset_left = frames_ > 0 ? static_cast<float>(sum_l_ / frames) : 0.0F;
    d.dc_offset_right = frames_ > 0 ? static_cast<float>(sum_r_ / frames) : 0.0F;
    d.clipped_samples = clipped_samples_;
    return d;
}

}  // namespace analysis::levels
