/*
 * Computes five successively halved-rate copies of each channel and packs them end to end in one
 * array. SampleLevels::build cuts both channels to the shorter length, decides whether they can
 * share one array, and runs build_channel for each distinct channel. Each level is filtered from
 * the one before it, so the levels must be made in order. level_offsets and total_level_length
 * describe this same packing and must stay in step with it.
 */
#include "sampler/sample_levels.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "numeric.h"

namespace sample_levels {
namespace {

constexpr double KAISER_BETA = 7.85726;

// Testing the remainder avoids the overflow that n + d - 1 could hit. For n = 5 the levels are 3,
// 2, 1, 1 and 1 frames, the same as halving and rounding up level by level.
std::uint64_t ceil_div_pow2(std::uint64_t n, unsigned level) {
    const std::uint64_t d = std::uint64_t{1} << level;
    return n / d + (n % d != 0 ? 1 : 0);
}

HalfBandTaps make_taps() {
    HalfBandTaps h{};
    h[0] = 0.5;
    const double i0_beta = bessel_i0(KAISER_BETA);
    for (std::size_t i = 1; i <= HALF_LENGTH; ++i) {
        const double x = static_cast<double>(i);
        const double ideal = std::sin(x * std::numbers::pi / 2.0) / (x * std::numbers::pi);
        const double r = x / static_cast<double>(HALF_LENGTH);
        h[i] = ideal * bessel_i0(KAISER_BETA * std::sqrt(1.0 - r * r)) / i0_beta;
    }
    // The computed sine of a multiple of pi is not exactly zero, and build_channel skips these
    // taps, so they are cleared before the sum is taken.
    for (std::size_t i = 2; i <= HALF_LENGTH; i += 2) h[i] = 0.0;
    double sum = h[0];
    for (std::size_t i = 1; i <= HALF_LENGTH; ++i) sum += 2.0 * h[i];
    for (auto& v : h) v /= sum;
    return h;
}

}  // namespace

double bessel_i0(double x) noexcept {
    double sum = 1.0;
    double term_root = 1.0;  // (x/2)^j / j!
    for (int j = 1; j <= 63; ++j) {
        term_root *= (x / 2.0) / static_cast<double>(j);
        const double term = term_root * term_root;
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return sum;
}

const HalfBandTaps& half_band_taps() noexcept {
    static const HalfBandTaps taps = make_taps();
    return taps;
}

std::uint64_t level_frames(std::uint64_t n, unsigned level) noexcept { return ceil_div_pow2(n, level); }

// For n = 5 this gives 0, 0, 3, 5, 6, 7; the one frame of level 5 ends at the total of 8.
std::array<std::uint64_t, 6> level_offsets(std::uint64_t n) noexcept {
    std::array<std::uint64_t, 6> off{};
    // off[0] (the buffer itself) and off[1] are 0.
    for (unsigned level = 2; level <= LEVEL_COUNT; ++level) off[level] = off[level - 1] + ceil_div_pow2(n, level - 1);
    return off;
}

std::uint64_t total_level_length(std::uint64_t n) noexcept {
    std::uint64_t total = 0;
    for (unsigned level = 1; level <= LEVEL_COUNT; ++level) total += ceil_div_pow2(n, level);
    return total;
}

std::vector<float> build_channel(const float* channel, std::uint64_t n, const HalfBandTaps& taps) {
    std::vector<float> out(total_level_length(n), 0.0f);
    if (n == 0) return out;
    std::vector<float> input(channel, channel + n);
    std::vector<float> next;
    std::uint64_t offset = 0;
    for (unsigned level = 1; level <= LEVEL_COUNT; ++level) {
        const auto m = static_cast<std::int64_t>(input.size());
        const std::int64_t last = m - 1;
        const std::uint64_t count = ceil_div_pow2(n, level);
        next.assign(count, 0.0f);
        // Reads past either end repeat the edge sample, so a constant signal stays constant up to
        // its borders.
        auto x = [&](std::int64_t i) { return static_cast<double>(input[std::clamp<std::int64_t>(i, 0, last)]); };
        for (std::uint64_t j = 0; j < count; ++j) {
            const auto c = static_cast<std::int64_t>(2 * j);
            double acc = taps[0] * x(c);
            // Only odd distances carry weight, and symmetry lets one tap serve both sides: 22
            // products instead of 86.
            for (std::int64_t k = 1; k <= static_cast<std::int64_t>(HALF_LENGTH); k += 2) {
                acc += taps[static_cast<std::size_t>(k)] * (x(c - k) + x(c + k));
            }
            next[j] = numeric::to_f32(acc);
        }
        std::copy(next.begin(), next.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
        offset += count;
        input.swap(next);
    }
    return out;
}

SampleLevels SampleLevels::build(const float* left, std::uint64_t left_len, const float* right,
                                 std::uint64_t right_len) {
    const std::uint64_t n = std::min(left_len, right_len);
    // The same pointer skips the scan, so a mono buffer shares its levels even if it holds NaN.
    bool identical = (left == right) || n == 0;
    if (!identical) {
        identical = true;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (!(left[i] == right[i])) {  // a NaN on either side counts as different
                identical = false;
                break;
            }
        }
    }
    const HalfBandTaps& taps = half_band_taps();
    SampleLevels levels;
    levels.frames = n;
    levels.left = build_channel(left, n, taps);
    if (!identical) levels.right = build_channel(right, n, taps);
    return levels;
}

}  // namespace sample_levels
