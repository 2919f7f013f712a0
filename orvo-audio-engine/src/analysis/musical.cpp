/*
 * Estimates tempo and musical key from a mono stream. Samples are low-passed, decimated to roughly
 * 12 kHz and kept in a ring, from which overlapping short frames measure spectral onsets and
 * longer frames collect energy per pitch class. Onset strength feeds two running autocorrelations,
 * one for the low band and one for the full band, so no onset history beyond the longest lag is
 * stored. tempo() and key() evaluate the accumulated sums on request and leave them unchanged.
 * Both return nothing when the evidence is too short or too weak.
 */
#include "analysis/musical.h"

#include "analysis/spectrum.h"
#include "dsp/fft.h"
#include "numeric.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numbers>

namespace analysis::musical {

namespace {

// Must be at least as long as the longest window, since SpectrumFrame copies a whole window out of
// the ring and sizes its buffers by it.
constexpr std::size_t RING = 4096;
constexpr std::size_t ONSET_POINTS = 1024;
constexpr std::size_t ONSET_BINS = ONSET_POINTS / 2;  // 512, index 0 unused
// At a decimated rate of 12 kHz this gives 46.875 onset frames a second, the unit in which lags
// are counted.
constexpr std::size_t ONSET_HOP = 256;
constexpr std::size_t CHROMA_POINTS = 4096;
constexpr std::size_t CHROMA_HOP = 2048;
constexpr float QUARTER_TONE = 0.0293022394F;  // 2^(1/24) - 1

// 48000 Hz gives 4, and 44100 Hz gives 3.675, rounded to 4, for a decimated rate of 11025 Hz. Low
// rates such as 8000 Hz stay undecimated.
std::uint64_t decimation_for(float rate) {
    return std::max<std::uint64_t>(1, numeric::round_half_away<std::uint64_t>(rate / 12000.0F));
}

float decimated_rate_for(float rate) { return rate / static_cast<float>(decimation_for(rate)); }

// Room for four multiples of the longest beat lag, 1.5 s, because Periodicity::score reads up to
// the fourth multiple. At 46.875 frames a second this is 4 * 71 + 2 = 286.
std::uint64_t onset_capacity_for(float rate) {
    const float fps = decimated_rate_for(rate) / 256.0F;
    return 4 * numeric::saturating_cast<std::uint64_t>(std::ceil(1.5F * fps)) + 2;
}

// Symmetric window with zeros at both ends. It needs n of at least 2, or the denominator is zero.
std::vector<float> hann(std::size_t n) {
    std::vector<float> w(n);
    const float denom = static_cast<float>(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        w[i] = 0.5F - 0.5F * std::cos(2.0F * std::numbers::pi_v<float> * static_cast<float>(i) / denom);
    }
    return w;
}

// Rounds to steps of 1 / scale: 127.46 with scale 10 becomes 127.5.
float round_to(float value, float scale) {
    return static_cast<float>(numeric::round_half_away<std::int64_t>(value * scale)) / scale;
}

}  // namespace

// Index 0 is the tonic and each further index one semitone above it; correlate rotates the table
// to the tonic under test.
const Profile MAJOR_PROFILE = {0.748F, 0.060F, 0.488F, 0.082F, 0.670F, 0.460F,
                               0.096F, 0.715F, 0.104F, 0.366F, 0.057F, 0.400F};
const Profile MINOR_PROFILE = {0.712F, 0.084F, 0.474F, 0.618F, 0.049F, 0.460F,
                               0.105F, 0.747F, 0.404F, 0.067F, 0.133F, 0.330F};

std::string_view key_mode_name(KeyMode mode) noexcept { return mode == KeyMode::Major ? "major" : "minor"; }

// Pearson correlation between the chroma and the rotated profile, so neither overall level nor a
// constant offset changes the score.
float correlate(std::span<const float, 12> chroma, const Profile& profile, unsigned tonic) noexcept {
    std::array<float, 12> q{};
    // For tonic 7, q[7] reads profile[0]. Adding 12 first keeps the unsigned subtraction from
    // wrapping.
    for (unsigned i = 0; i < 12; ++i) q[i] = profile[(i + 12 - tonic % 12) % 12];
    float mean_c = 0.0F;
    float mean_q = 0.0F;
    for (unsigned i = 0; i < 12; ++i) {
        mean_c += chroma[i];
        mean_q += q[i];
    }
    mean_c /= 12.0F;
    mean_q /= 12.0F;
    float cross = 0.0F;
    float var_c = 0.0F;
    float var_q = 0.0F;
    for (unsigned i = 0; i < 12; ++i) {
        const float dc = chroma[i] - mean_c;
        const float dq = q[i] - mean_q;
        cross += dc * dq;
        var_c += dc * dc;
        var_q += dq * dq;
    }
    const float den = std::sqrt(var_c * var_q);
    // A flat chroma has no variance; it scores 0 instead of dividing by zero.
    if (!(den > 1e-12F)) return 0.0F;
    return cross / den;
}

std::optional<KeyEstimate> key_from_chroma(std::span<const double, 12> sums, std::uint64_t frames) noexcept {
    // Silent frames are not in this count, as chroma_frame leaves before adding them. At 12 kHz
    // six frames span about 1.2 s.
    if (frames < 6) return std::nullopt;
    double total = 0.0;
    for (double s : sums) total += s;
    if (!(total > 1e-12)) return std::nullopt;
    std::array<float, 12> c{};
    // Shares of the total make the variance floor in correlate independent of how loud or long the
    // input was.
    for (std::size_t i = 0; i < 12; ++i) c[i] = static_cast<float>(sums[i] / total);

    struct Candidate {
        float score;
        std::uint8_t tonic;
        KeyMode mode;
    };
    std::array<Candidate, 24> candidates{};
    for (unsigned t = 0; t < 12; ++t) {
        // Candidates are laid out by rising tonic with major before minor, and the stable sort
        // keeps that order for equal scores.
        candidates[2 * t] = {correlate(c, MAJOR_PROFILE, t), static_cast<std::uint8_t>(t), KeyMode::Major};
        candidates[2 * t + 1] = {correlate(c, MINOR_PROFILE, t), static_cast<std::uint8_t>(t), KeyMode::Minor};
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& x, const Candidate& y) { return std::strong_order(x.score, y.score) > 0; });
    const float best = candidates[0].score;
    const float second = candidates[1].score;
    // A best correlation below 0.6 is no key; the negated test also rejects NaN.
    if (!(best >= 0.6F)) return std::nullopt;
    const float a = std::max(0.0F, (best - 0.6F) / 0.39999998F);
    const float b = std::max(0.0F, (best - second) / 0.15F);
    // Starts at 0.3, adds up to 0.3 for the fit and up to 0.4 for the lead over the runner-up.
    // With best 0.8 and second 0.725 both a and b are 0.5, giving 0.15 + 0.3 + 0.2 = 0.65.
    float confidence = 0.3F * std::min(a, 1.0F) + (0.3F + 0.4F * std::min(b, 1.0F));
    confidence = round_to(std::min(confidence, 0.95F), 100.0F);
    return KeyEstimate{candidates[0].tonic, candidates[0].mode, confidence};
}

SpectrumFrame::SpectrumFrame() : re(RING, 0.0F), im(RING, 0.0F) {}

// Copies the newest window.size() samples, oldest first, and transforms them in place, so re and
// im hold the spectrum until the next call.
void SpectrumFrame::transform(std::span<const float> ring, std::size_t ring_index,
                              std::span<const float> window) noexcept {
    const std::size_t w = window.size();
    // ring_index is the next slot to be written, so the window ends just before it. With index 100
    // and 1024 points it starts at 3172; adding RING avoids unsigned wrap.
    const std::size_t start = (RING + ring_index - w) % RING;
    for (std::size_t i = 0; i < w; ++i) {
        re[i] = ring[(start + i) % RING] * window[i];
        // The previous transform left its imaginary output here, so it must be cleared each time.
        im[i] = 0.0F;
    }
    dsp::fft::fft_forward(std::span(re).first(w), std::span(im).first(w));
}

// One slot more than the capacity, because lag 0 is stored as well.
OnsetAutocorrelation::OnsetAutocorrelation(std::size_t capacity)
    : capacity_(capacity), history_(capacity + 1, 0.0F), lag_sums_(capacity + 1, 0.0) {}

// Adds one onset value to the sums of all lags at once, at a cost of up to capacity + 1 products
// per frame.
void OnsetAutocorrelation::push(float flux, float log_magnitude_sum, float power, float coefficient) noexcept {
    flux_sum_ += flux;
    log_magnitude_sum_ += log_magnitude_sum;
    power_sum_ += power;
    // The slowly moving mean is removed so that the autocorrelation reflects beats rather than the
    // general onset level.
    flux_mean_ = (flux - flux_mean_) * coefficient + flux_mean_;
    const float v = flux - flux_mean_;
    const std::size_t len = capacity_ + 1;
    const std::size_t write = static_cast<std::size_t>(write_);
    history_[write] = v;
    // Limits the lags to values already stored. After n pushes lag l therefore holds n - l
    // products, the count tempo_from divides by.
    const std::size_t lags = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, frames_));
    for (std::size_t lag = 0; lag <= lags; ++lag) {
        lag_sums_[lag] += static_cast<double>(history_[(write + len - lag) % len]) * static_cast<double>(v);
    }
    write_ = (write_ + 1) % len;
    frames_ += 1;
}

Periodicity::Periodicity(std::vector<float> r, std::uint64_t usable_lag_limit, std::uint64_t min_lag,
                         std::uint64_t guard_lag, float max_candidate_lag, float fps)
    : r_(std::move(r)),
      h_(usable_lag_limit),
      min_lag_(min_lag),
      guard_lag_(guard_lag),
      m_(max_candidate_lag),
      fps_(fps) {}

// Linear interpolation: 2.25 gives three quarters of r_[2] plus a quarter of r_[3]. Negative, NaN
// or too large lags read as 0, and the last entry is held flat.
double Periodicity::interp(double x) const noexcept {
    if (!(x >= 0.0)) return 0.0;
    const double fl = std::floor(x);
    const auto i = numeric::saturating_cast<std::size_t>(fl);
    if (i >= r_.size()) return 0.0;
    const double left = r_[i];
    const double right = i + 1 < r_.size() ? static_cast<double>(r_[i + 1]) : left;
    return left + (right - left) * (x - fl);
}

// Returns the offset to add to x for a peak between whole lags, or 0 at the edges where a
// neighbour is missing.
double Periodicity::refine(std::size_t x) const noexcept {
    if (x < 1 || x + 1 >= r_.size()) return 0.0;
    return spectrum::parabolic_offset(r_[x - 1], r_[x], r_[x + 1]);
}

bool Periodicity::is_local_peak(std::size_t x) const noexcept {
    // Strict on the left and loose on the right, so a flat top counts once, at its shortest lag.
    return x >= 1 && x + 1 < r_.size() && r_[x] > r_[x - 1] && r_[x] >= r_[x + 1];
}

// Rates a lag by the autocorrelation at its first four multiples, weighted 1, 1/2, 1/3 and 1/4,
// then favours tempos near 120 BPM. The lag must be above 0.
double Periodicity::score(double e) const noexcept {
    const double h_limit = static_cast<double>(h_);
    double h = 0.0;
    if (1.0 + e < h_limit) {
        h = interp(e);
        double weight = 1.0;
        // Multiples beyond the usable lags are left out, and the weight shrinks with them so that
        // long lags are not penalised for it. The full weights add up to 2.0833.
        if (1.0 + 2.0 * e < h_limit) {
            h += interp(2.0 * e) / 2.0;
            weight = 1.5;
            if (1.0 + 3.0 * e < h_limit) {
                h += interp(3.0 * e) / 3.0;
                weight = static_cast<double>(1.8333334F);
                if (1.0 + 4.0 * e < h_limit) {
                    h += interp(4.0 * e) / 4.0;
                    weight = static_cast<double>(2.0833335F);
                }
            }
        }
        h /= weight;
    }
    // At 46.875 frames a second a lag of 23.4375 is 120 BPM. An octave away, at 60 or 240 BPM, the
    // factor falls to exp(-0.5), about 0.61.
    const double bpm = static_cast<double>(fps_) * 60.0 / e;
    const double octaves = std::log2(bpm / 120.0);
    return h * std::exp(-0.5 * octaves * octaves);
}

std::optional<Periodicity::Candidate> Periodicity::best() const noexcept {
    std::optional<Candidate> best;
    const auto last = numeric::saturating_cast<std::uint64_t>(std::floor(m_));
    for (std::uint64_t l = std::max<std::uint64_t>(min_lag_, 1); l <= last; ++l) {
        const auto x = static_cast<std::size_t>(l);
        if (!is_local_peak(x)) continue;
        const double e = static_cast<double>(x) + refine(x);
        const auto s = static_cast<float>(score(e));
        // On equal scores the later candidate wins, which is the longer lag and slower tempo.
        if (!best || std::strong_order(s, static_cast<float>(best->score)) >= 0) best = Candidate{e, s};
    }
    return best;
}

// Refines the period from peaks near its first four multiples, each weighted by its height. Peaks
// of equal height at 23.4, 46.9, 70.2 and 93.7 give 234.2 / 10 = 23.42; an error at a high
// multiple is spread over several periods.
double Periodicity::harmonic_reestimate(double p) const noexcept {
    double sum_lag = 0.0;
    double sum_weight = 0.0;
    for (int k = 1; k <= 4; ++k) {
        const auto t = numeric::round_half_away<std::int64_t>(k * p);
        // The search below reads r_ from t - 2 to t + 2, so both ends must lie within the table.
        if (t < 2 || static_cast<std::uint64_t>(t) + 2 >= h_) break;
        std::optional<std::size_t> winner;
        for (std::int64_t x = t - 1; x <= t + 1; ++x) {
            const auto ux = static_cast<std::size_t>(x);
            if (!(r_[ux] > r_[ux - 1] && r_[ux] > 0.0F && r_[ux] >= r_[ux + 1])) continue;
            if (!winner || r_[ux] >= r_[*winner]) winner = ux;
        }
        // A multiple without a positive peak is skipped and does not pull on the average.
        if (!winner) continue;
        const double rx = r_[*winner];
        sum_lag += (static_cast<double>(*winner) + refine(*winner)) * rx;
        sum_weight += k * rx;
    }
    return sum_weight > 0.0 ? sum_lag / sum_weight : p;
}

// Looks for a rival peak near factor * lag and returns it if it scores at least 60% of the best.
// best_score must be above 0, which tempo_from checks beforehand.
std::optional<Periodicity::Alternate> Periodicity::alternate(double lag, double best_score, double factor,
                                                             AlternateKind kind) const noexcept {
    const double target = factor * lag;
    if (target < static_cast<double>(min_lag_) || target > static_cast<double>(m_)) return std::nullopt;
    const auto c = numeric::round_half_away<std::int64_t>(target);
    std::optional<std::size_t> winner;
    // Allows one lag either side of the rounded target, as peaks seldom fall exactly on the ratio.
    for (std::int64_t x = std::max<std::int64_t>(c - 1, 0); x <= c + 1; ++x) {
        const auto ux = static_cast<std::size_t>(x);
        if (!is_local_peak(ux)) continue;
        if (!winner || r_[ux] >= r_[*winner]) winner = ux;
    }
    if (!winner) return std::nullopt;
    const double q = static_cast<double>(*winner) + refine(*winner);
    const double strength = score(q) / best_score;
    if (!(strength >= 0.6)) return std::nullopt;
    // A lag of 24 and a rival at 36 are both multiples of 12. If the autocorrelation near half the
    // lag reaches 65% of the weaker of the two, that shared subdivision explains the rival, and it
    // is dropped.
    if (kind == AlternateKind::ThreeTwo && q > lag) {
        const double v = std::min(interp(lag), interp(q));
        const auto h = numeric::round_half_away<std::int64_t>(lag / 2.0);
        double largest = -HUGE_VAL;
        for (std::int64_t l = std::max<std::int64_t>(h - 1, 1); l <= h + 1; ++l) {
            if (static_cast<std::size_t>(l) < r_.size())
                largest = std::max(largest, static_cast<double>(r_[static_cast<std::size_t>(l)]));
        }
        if (largest >= 0.65 * v) return std::nullopt;
    }
    return Alternate{q, strength, kind};
}

MusicalAnalyzer::MusicalAnalyzer(float sample_rate)
    : ring_(RING, 0.0F),
      onset_window_(hann(ONSET_POINTS)),
      chroma_window_(hann(CHROMA_POINTS)),
      previous_(ONSET_BINS, 0.0F),
      current_(ONSET_BINS, 0.0F),
      neighbourhood_(ONSET_BINS),
      low_(onset_capacity_for(sample_rate)),
      full_(onset_capacity_for(sample_rate)) {
    decimation_ = decimation_for(sample_rate);
    decimated_rate_ = decimated_rate_for(sample_rate);
    const float fps = decimated_rate_ / 256.0F;

    // 48000 Hz gives a cutoff of 4800 Hz, under the 6000 Hz Nyquist limit after decimation and
    // above the 4000 Hz that the chroma reads.
    cutoff_hz_ = std::min(0.45F * sample_rate, std::max(20.0F, std::min(0.4F * decimated_rate_, 4800.0F)));
    const float w0 = 2.0F * std::numbers::pi_v<float> * cutoff_hz_ / sample_rate;
    const float cw = std::cos(w0);
    const float sw = std::sin(w0);
    // Bilinear low-pass section whose q_divisor is 2Q. The two Q values used below together make a
    // fourth-order Butterworth response.
    const auto make_section = [&](float q_divisor) {
        const float alpha = sw / q_divisor;
        const float norm = 1.0F + alpha;
        Section s{};
        s.b0 = (1.0F - cw) / 2.0F / norm;
        s.b1 = (1.0F - cw) / norm;
        s.b2 = s.b0;
        s.a1 = -2.0F * cw / norm;
        s.a2 = (1.0F - alpha) / norm;
        return s;
    };
    section1_ = make_section(1.0823922F);  // Q = 0.5411961
    section2_ = make_section(2.613126F);   // Q = 1.306563

    // Each bin gets a range of about a quarter tone to either side, at least one bin: bin 10
    // covers 9 to 11 and bin 100 covers 97 to 103. Bin 0 is excluded, and the range stops at the
    // last bin.
    for (std::size_t i = 0; i < ONSET_BINS; ++i) {
        const std::uint64_t w =
            std::max<std::uint64_t>(1, numeric::round_half_away<std::uint64_t>(static_cast<float>(i) * QUARTER_TONE));
        const std::uint64_t below = i > w ? i - w : 0;
        neighbourhood_[i] = {std::max<std::uint64_t>(1, below), std::min<std::uint64_t>(i + w, ONSET_BINS - 1)};
    }

    // The low band reaches 400 Hz, which is bin 34 at 12 kHz.
    low_band_limit_ = numeric::saturating_cast<std::uint64_t>(std::floor(400.0F * 1024.0F / decimated_rate_));
    // A quarter of a second, or 240 BPM, is the fastest beat searched: lag 11 at 46.875 frames a
    // second.
    min_lag_ = std::max<std::uint64_t>(2, numeric::saturating_cast<std::uint64_t>(std::floor(fps * 0.25F)));
    onset_capacity_ = onset_capacity_for(sample_rate);
    // One-pole smoothing factors with time constants of 1 s for the flux mean and 2 s for the
    // magnitude mean.
    flux_coefficient_ = 1.0F - std::exp(-1.0F / fps);
    magnitude_coefficient_ = 1.0F - std::exp(-1.0F / (2.0F * fps));
}

void MusicalAnalyzer::push(float mid) noexcept {
    // The filters must see every sample, including those the decimation drops, or their state
    // would be wrong and high frequencies would fold back.
    const float y = section2_.process(section1_.process(mid));
    if (++decimation_counter_ < decimation_) return;
    decimation_counter_ = 0;
    ring_[ring_index_] = y;
    ring_index_ = (ring_index_ + 1) % RING;
    ++decimated_count_;
    // The first onset frame comes at 1024 decimated samples and the first chroma frame at 4096.
    // When both fall due together they run in turn, since they share frame_.
    if (decimated_count_ >= ONSET_POINTS && decimated_count_ % ONSET_HOP == 0) onset_frame();
    if (decimated_count_ >= CHROMA_POINTS && decimated_count_ % CHROMA_HOP == 0) chroma_frame();
}

void MusicalAnalyzer::onset_frame() noexcept {
    frame_.transform(ring_, ring_index_, onset_window_);
    const float* re = frame_.re.data();
    const float* im = frame_.im.data();

    // Magnitudes once, into the current array's slots (overwritten below).
    // hypot, not sqrt(re^2 + im^2): the squares overflow for loud input and
    // an infinite magnitude would void the whole clip's tempo.
    float* const mags = current_.data();
    float mean = 0.0F;
    for (std::size_t k = 1; k < ONSET_BINS; ++k) {
        mags[k] = std::hypot(re[k], im[k]);
        mean += mags[k];
    }
    mean /= static_cast<float>(ONSET_BINS - 1);
    // The first frame seeds the smoothed mean. Later the gain follows level changes slowly, so a
    // sudden hit still stands out.
    if (smoothed_mean_) mean = (mean - *smoothed_mean_) * magnitude_coefficient_ + *smoothed_mean_;
    smoothed_mean_ = mean;
    // The floor keeps the gain at or below 1e6 in silence.
    const float gain = 1.0F / std::max(mean, 1e-6F);

    float full_power = 0.0F;
    float low_power = 0.0F;
    for (std::size_t k = 1; k < ONSET_BINS; ++k) {
        // mags and current_ are the same memory, so the magnitude has to be read before its slot
        // takes the log value.
        const float m = mags[k];
        // A bin at the smoothed mean becomes ln 2, about 0.69. The power sums use the unscaled
        // magnitude so that bands can be compared later.
        current_[k] = std::log1p(gain * m);
        full_power += m * m;
        if (k <= low_band_limit_) low_power += m * m;
    }

    float full_flux = 0.0F;
    float full_log = 0.0F;
    float low_flux = 0.0F;
    float low_log = 0.0F;
    for (std::size_t k = 1; k < ONSET_BINS; ++k) {
        const auto [lo, hi] = neighbourhood_[k];
        float t = 0.0F;
        // Comparing with the loudest nearby bin of the last frame keeps a tone that drifts
        // slightly in pitch from counting as an onset.
        for (std::uint64_t j = lo; j <= hi; ++j) t = std::max(t, previous_[j]);
        // Only rises count; decaying bins add nothing.
        const float d = std::max(current_[k] - t, 0.0F);
        full_flux += d;
        full_log += current_[k];
        if (k <= low_band_limit_) {
            low_flux += d;
            low_log += current_[k];
        }
    }
    // Makes this frame the reference for the next one, without copying.
    std::swap(previous_, current_);

    // The first frame has nothing to compare with, and its whole spectrum would appear as one
    // large onset.
    if (has_previous_) {
        low_.push(low_flux, low_log, low_power, flux_coefficient_);
        full_.push(full_flux, full_log, full_power, flux_coefficient_);
    }
    has_previous_ = true;
}

void MusicalAnalyzer::chroma_frame() noexcept {
    frame_.transform(ring_, ring_index_, chroma_window_);
    std::array<float, CHROMA_POINTS / 2> mag{};
    for (std::size_t k = 0; k < mag.size(); ++k) {
        mag[k] = std::hypot(frame_.re[k], frame_.im[k]);
    }

    const float bin_hz = decimated_rate_ * (1.0F / 4096.0F);
    // At 12 kHz a bin is 2.93 Hz wide and the range is 27 to 1366. The outer limits 1 and size - 2
    // keep the neighbours k - 1 and k + 1 inside the array.
    const std::size_t lo = std::max<std::size_t>(1, numeric::saturating_cast<std::size_t>(std::floor(80.0F / bin_hz)));
    const std::size_t hi =
        std::min<std::size_t>(numeric::saturating_cast<std::size_t>(std::ceil(4000.0F / bin_hz)), mag.size() - 2);
    float mx = 0.0F;
    for (std::size_t k = lo; k <= hi; ++k) mx = std::max(mx, mag[k]);
    // A silent frame leaves without raising chroma_frames_, so it does not count towards the
    // minimum in key_from_chroma.
    if (!(mx > 1e-12F)) return;

    std::array<double, 12> chroma{};
    for (std::size_t k = lo; k <= hi; ++k) {
        // Uses only local peaks within 40 dB of the strongest one, which leaves out window skirts
        // and low-level noise.
        if (!(mag[k] >= 0.01F * mx && mag[k] > mag[k - 1] && mag[k] >= mag[k + 1])) continue;
        // Fits the parabola to log magnitudes; the floor avoids the logarithm of zero.
        const double delta = spectrum::parabolic_offset(std::log(std::max(static_cast<double>(mag[k - 1]), 1e-12)),
                                                        std::log(std::max(static_cast<double>(mag[k]), 1e-12)),
                                                        std::log(std::max(static_cast<double>(mag[k + 1]), 1e-12)));
        // 440 Hz maps to 69, whose pitch class is 9, so class 0 is C.
        const double midi = 12.0 * std::log2((static_cast<double>(k) + delta) * bin_hz / 440.0) + 69.0;
        const auto n = numeric::round_half_away<std::int32_t>(midi);
        const int pitch_class = ((n % 12) + 12) % 12;
        // A peak exactly on a semitone has weight 1, and one half a semitone off only about 0.15,
        // so badly tuned or noisy peaks matter less.
        const double weight = std::pow(std::cos((midi - n) * std::numbers::pi * 0.75), 2.0);
        chroma[static_cast<std::size_t>(pitch_class)] += static_cast<double>(mag[k]) * weight;
    }
    // Frames are added without normalising, so louder ones have more say in the key.
    for (std::size_t i = 0; i < 12; ++i) chroma_sums_[i] += chroma[i];
    chroma_frames_ += 1;
}

std::optional<KeyEstimate> MusicalAnalyzer::key() const noexcept {
    return key_from_chroma(chroma_sums_, chroma_frames_);
}

// Runs one onset series through a chain of rejections, then derives tempo and confidence from its
// autocorrelation.
std::optional<TempoEstimate> MusicalAnalyzer::tempo_from(const OnsetAutocorrelation& series,
                                                         std::uint64_t guard_lag) const {
    const float fps = decimated_rate_ * 0.00390625F;
    // The band needs at least 0.1% of the full-band power, so that near-silent bass does not set
    // the tempo.
    if (series.power_sum() < 0.001 * full_.power_sum()) return std::nullopt;
    const double n = static_cast<double>(series.frames());
    const auto lag_sums = series.lag_sums();
    const double r0 = lag_sums[0] / std::max(n, 1.0);
    if (!(r0 > 1e-12)) return std::nullopt;
    if (!(series.log_magnitude_sum() > 1e-12)) return std::nullopt;
    // Just under 0.018: a ratio of exactly 0.018 passes.
    if (series.flux_sum() / series.log_magnitude_sum() < 0.017999998293817043) return std::nullopt;

    const std::size_t len = series.capacity() + 1;
    std::vector<float> r(len, 0.0F);
    for (std::size_t l = 0; l < len; ++l) {
        const double count = n - static_cast<double>(l);
        // Divides by the number of products in each lag, so long lags are not biased low, and by
        // r0 so that lag 0 becomes 1.
        if (count >= 1.0) r[l] = static_cast<float>(lag_sums[l] / count / r0);
    }
    // Every usable lag keeps at least 2 * min_lag_ products. A series too short for that gets 0,
    // which makes all scores 0 and ends in a rejection below.
    const std::uint64_t frames = series.frames();
    const std::uint64_t usable =
        std::min<std::uint64_t>(series.capacity(), frames > 2 * min_lag_ ? frames - 2 * min_lag_ : 0);
    // Limits the beat to 1.5 s, or 40 BPM, to half the series and to a lag with a neighbour on its
    // right.
    const float max_lag =
        std::min({1.5F * fps, static_cast<float>(n / 2.0), static_cast<float>(series.capacity() - 1)});
    const Periodicity periodicity(std::move(r), usable, min_lag_, guard_lag, max_lag, fps);
    const auto rr = periodicity.r();

    const auto best = periodicity.best();
    if (!best) return std::nullopt;
    const double s = best->score;
    const double p = periodicity.harmonic_reestimate(best->lag);

    // Clarity: how far the autocorrelation falls between half the period and the period.
    const auto valley_from = numeric::round_half_away<std::int64_t>(p / 2.0);
    const auto valley_to = numeric::round_half_away<std::int64_t>(p);
    if (valley_from > valley_to || valley_to < 0 || static_cast<std::size_t>(valley_to) >= rr.size())
        return std::nullopt;
    float valley = rr[static_cast<std::size_t>(valley_from)];
    for (auto l = valley_from; l <= valley_to; ++l) valley = std::min(valley, rr[static_cast<std::size_t>(l)]);
    const double peak = periodicity.interp(p);
    // Must come before the searches below, because alternate divides by this score.
    if (!(s > 0.0)) return std::nullopt;
    const double clarity = std::clamp(peak - static_cast<double>(valley), 0.0, 1.0);
    if (clarity < static_cast<double>(0.449999988F)) return std::nullopt;
    // Peaks at lags shorter than guard_lag lie beyond the fastest tempo searched. If one reaches
    // 75% of the chosen peak, the pulse is probably too fast for this range, and no tempo is
    // reported.
    if (guard_lag >= 3) {
        std::optional<float> fastest;
        for (std::uint64_t l = 2; l < guard_lag && l + 1 < rr.size(); ++l) {
            if (periodicity.is_local_peak(l)) fastest = std::max(fastest.value_or(rr[l]), rr[l]);
        }
        if (fastest && static_cast<double>(*fastest) >= 0.75 * peak) return std::nullopt;
    }

    using Kind = Periodicity::AlternateKind;
    std::optional<Periodicity::Alternate> kept;
    bool any_three_two = false;
    const std::pair<double, Kind> searches[] = {
        {2.0, Kind::Octave}, {0.5, Kind::Octave}, {1.5, Kind::ThreeTwo}, {2.0 / 3.0, Kind::ThreeTwo}};
    for (const auto& [factor, kind] : searches) {
        const auto alt = periodicity.alternate(p, s, factor, kind);
        if (!alt) continue;
        // Remembered even when an octave rival is the one kept, as it lowers the confidence cap
        // below.
        any_three_two = any_three_two || alt->kind == Kind::ThreeTwo;
        if (!kept || alt->strength > kept->strength) kept = alt;
    }

    // Maps clarity 0.45 to 0.4 and 1.0 to 1.0; 0.725 gives 0.7. A rival of strength 0.8 reduces
    // that to 0.476, and a three-two rival caps it at 0.45.
    const double base = ((clarity - 0.45) / 0.55) * 0.6 + 0.4;
    double confidence = 0.0;
    if (kept) {
        confidence = base * (1.0 - 0.4 * std::min(kept->strength, 1.0));
        confidence = std::min(confidence, any_three_two ? 0.45 : 0.95);
    } else {
        confidence = std::min(base, 0.95);
    }
    TempoEstimate t;
    t.bpm = round_to(static_cast<float>(60.0 * fps / p), 10.0F);
    t.confidence = round_to(static_cast<float>(confidence), 100.0F);
    if (kept) t.alternate_bpm = round_to(static_cast<float>(60.0 * fps / kept->lag), 10.0F);
    return t;
}

std::optional<TempoEstimate> MusicalAnalyzer::tempo() const {
    const float fps = decimated_rate_ * 0.00390625F;
    // Needs 3 s of onset frames, 141 at 46.875 a second.
    if (3.0F * fps > static_cast<float>(full_.frames())) return std::nullopt;
    // The low band is tried first and the full band only if that fails. The second try also checks
    // min_lag_ itself for an overly fast pulse.
    if (auto t = tempo_from(low_, min_lag_)) return t;
    return tempo_from(full_, min_lag_ + 1);
}

}  // namespace analysis::musical
