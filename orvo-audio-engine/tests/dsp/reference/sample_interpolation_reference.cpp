// Frozen copy of the sample reader as it was before its rework (the tables
// are the library's), kept for the equivalence tests.
#include "sampler/sample_interpolation.h"
#include "sampler_reference.h"

#include <algorithm>
#include <limits>
#include <cmath>
#include <numbers>

#include "numeric.h"

namespace reference::sample_interpolation {
using namespace ::sample_interpolation;
using ::sample_interpolation::Frame;
using ::sample_interpolation::SampleReader;

// Reads one stereo frame at a fractional position, with a method picked by the size of the step.
// read checks its input and builds a View over the buffer or over one of its reduced levels, then
// hands it to the cubic, polyphase or widened reader. Those turn the position into a first frame
// and a row of weights, and the View fetches the frames, wrapping at the loop or repeating the
// edge frame. Nothing is kept between calls.
void stretched_sum_ref(std::array<float, 3>& sums, const float* left, const float* right, std::size_t count, float x0,
                       float dx) noexcept {
    float sl = sums[0], sr = sums[1], sw = sums[2];
    for (std::size_t i = 0; i < count; ++i) {
        // The table has 256 entries per unit of distance and is read by absolute distance, so x0 =
        // -1.5, dx = 0.5, i = 1 gives index 256.
        const float idx = std::fabs(x0 + static_cast<float>(i) * dx) * 256.0f;
        float w = 0.0f;
        // Frames 8 or more units away keep weight 0, which also keeps base + 1 at or below 2048.
        if (idx < 2048.0f) {
            const auto base = numeric::saturating_cast<std::size_t>(idx);  // idx in [0, 2048)
            const float frac = idx - static_cast<float>(base);
            w = KERNEL[base] + (KERNEL[base + 1] - KERNEL[base]) * frac;
        }
        sl += w * left[i];
        sr += w * right[i];
        sw += w;
    }
    sums = {sl, sr, sw};
}

namespace {

// Sum of w[j] * x[j] over a count that is a multiple of 4, in four independent
// lanes so the compiler can keep them in one vector register instead of a
// serial chain of additions.
float weighted_sum(const float* w, const float* x, std::size_t count) noexcept {
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (std::size_t j = 0; j < count; j += 4) {
        for (std::size_t k = 0; k < 4; ++k) lane[k] += w[j + k] * x[j + k];
    }
    // The pairing of the lanes fixes the rounding; another order could change the last bits of the
    // result.
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// The readable range of one level (or of the buffer itself).
struct View {
    const float* left;
    const float* right;
    std::int64_t start;
    std::int64_t end;
    std::int64_t loop_start;
    bool looping;
    bool wrap_before;

    // With loop_start 100 and end 110, frame 112 resolves to 102, and frame 97 to 107 if
    // wrap_before is set. The remainder of a negative number is negative in C++, hence the added
    // length.
    std::int64_t resolve(std::int64_t n) const noexcept {
        if (looping && end > loop_start && (n >= end || (n < loop_start && wrap_before))) {
            const std::int64_t len = end - loop_start;
            std::int64_t r = (n - loop_start) % len;
            if (r < 0) r += len;
            return loop_start + r;
        }
        // Outside a loop the first or last frame is repeated. This needs end > start, which read
        // ensures before any View is used.
        return std::clamp(n, start, end - 1);
    }

    // Whether frames [first, first + count) can be read straight from memory.
    bool direct(std::int64_t first, std::int64_t count) const noexcept {
        // When earlier frames wrap, a run beginning before loop_start is not contiguous in memory
        // and has to go through resolve.
        const std::int64_t lo = (looping && wrap_before) ? std::max(start, loop_start) : start;
        return first >= lo && first + count <= end;
    }

    Frame at(std::int64_t n) const noexcept {
        const std::int64_t r = resolve(n);
        return {left[r], right[r]};
    }

    // Sum of weights[j] * frame(first + j) for j in 0..count (count <= 32).
    // Mono data (both channels the same memory) is summed once.
    Frame dot(std::int64_t first, const float* weights, std::size_t count) const noexcept {
        const bool mono = left == right;
        const float* l;
        const float* r;
        // Left uninitialised, because only the first count entries are filled and summed; count
        // must not exceed STRETCH_SLOTS.
        std::array<float, STRETCH_SLOTS> gl;
        std::array<float, STRETCH_SLOTS> gr;
        if (direct(first, static_cast<std::int64_t>(count))) {
            l = left + first;
            r = right + first;
        } else {
            for (std::size_t j = 0; j < count; ++j) {
                const std::int64_t n = resolve(first + static_cast<std::int64_t>(j));
                gl[j] = left[n];
                gr[j] = right[n];
            }
            l = gl.data();
            r = gr.data();
        }
        const float sl = weighted_sum(weights, l, count);
        if (mono) return {sl, sl};
        return {sl, weighted_sum(weights, r, count)};
    }
};

// Floor without a libm call on baseline x86-64: truncate (saturating), then step down.
std::int64_t floor_to_i64(double v) noexcept {
    std::int64_t i = numeric::saturating_cast<std::int64_t>(v);
    // Truncation takes -1.5 to -1, which is above it, so the step down gives -2. The second test
    // prevents overflow at the smallest integer.
    if (static_cast<double>(i) > v && i > std::numeric_limits<std::int64_t>::min()) --i;
    return i;
}

// Phase index of a fraction scaled to [0, rows): floor, capped at rows - 1.
std::size_t phase_index(double phi, std::size_t last) noexcept {
    // The cap matters for a tiny negative position: its floor is -1 and the fraction rounds to
    // 1.0, so phi equals the row count. The last row with t = 1 then yields the row after it.
    return std::min<std::size_t>(numeric::saturating_cast<std::size_t>(phi), last);
}

// 2^level for levels 0..6, exact.
constexpr double POW2[] = {1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0};

Frame read_hermite(const View& v, double position) noexcept {
    const std::int64_t i = floor_to_i64(position);
    const double f = position - static_cast<double>(i);
    // A whole position returns the stored frame unchanged, without touching its neighbours.
    if (f == 0.0) return v.at(i);
    const auto ff = static_cast<float>(f);
    auto hermite = [ff](float y0, float y1, float y2, float y3) {
        const float c1 = 0.5f * (y2 - y0);
        const float c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
        const float c3 = 1.5f * (y1 - y2) + 0.5f * (y3 - y0);
        // The curve passes through the samples: ff = 0 gives y1 and ff = 1 gives y2.
        return ((c3 * ff + c2) * ff + c1) * ff + y1;
    };
    const Frame a = v.at(i - 1), b = v.at(i), c = v.at(i + 1), d = v.at(i + 2);
    return {hermite(a.left, b.left, c.left, d.left), hermite(a.right, b.right, c.right, d.right)};
}

// The fraction selects two neighbouring weight rows and blends them: position 10.3 gives i = 10,
// phi = 76.8, row 76 and t = 0.8.
Frame read_polyphase(const View& v, double position) noexcept {
    const std::int64_t i = floor_to_i64(position);
    const double phi = (position - static_cast<double>(i)) * 256.0;
    const std::size_t p = phase_index(phi, 255);
    const auto t = static_cast<float>(phi - static_cast<double>(p));
    std::array<float, POLYPHASE_TAPS> w;
    for (std::size_t j = 0; j < POLYPHASE_TAPS; ++j)
        w[j] = POLYPHASE[p][j] + (POLYPHASE[p + 1][j] - POLYPHASE[p][j]) * t;
    // The window starts seven frames before i, so w[7] belongs to frame i.
    return v.dot(i - 7, w.data(), POLYPHASE_TAPS);
}

Frame read_stretch(const View& v, double position, double factor) noexcept {
    const std::int64_t i = floor_to_i64(position);
    // Rounds the factor to the nearest 1/32 between 1 and 2; 1.5 gives 16.5, hence g = 16.
    const std::size_t g = std::min<std::size_t>(numeric::saturating_cast<std::size_t>((factor - 1.0) * 32.0 + 0.5), 32);
    const std::uint64_t h = STRETCH_HALF_WIDTHS[g];
    const double phi = (position - static_cast<double>(i)) * 64.0;
    const std::size_t p = phase_index(phi, 63);
    const auto t = static_cast<float>(phi - static_cast<double>(p));
    // Rows are centred on their slots, so a half width h uses slots 16 - h to 15 + h. An h above
    // 16 would wrap this unsigned subtraction.
    const std::size_t first_slot = 16 - h;
    const std::size_t count = 2 * h;
    std::array<float, STRETCH_SLOTS> w;
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t s = first_slot + j;
        w[j] = STRETCH[g][p][s] + (STRETCH[g][p + 1][s] - STRETCH[g][p][s]) * t;
    }
    return v.dot(i - static_cast<std::int64_t>(h) + 1, w.data(), count);
}

Frame read_stretched_sum(const View& v, double position, double factor) noexcept {
    // The kernel reaches 8 * factor frames each way: position 100.5 at factor 3 covers frames 77
    // to 124.
    const std::int64_t first = -floor_to_i64(-(position - 8.0 * factor));  // ceil
    const std::int64_t last = floor_to_i64(position + 8.0 * factor);
    if (last < first) return {};
    std::array<float, 3> sums{0.0f, 0.0f, 0.0f};
    const auto dx = static_cast<float>(1.0 / factor);
    constexpr std::int64_t CHUNK = 64;
    std::array<float, CHUNK> gl;
    std::array<float, CHUNK> gr;
    for (std::int64_t n = first; n <= last; n += CHUNK) {
        const std::int64_t count = std::min(CHUNK, last - n + 1);
        // Recomputed in double for each chunk, so float error does not build up over a long span.
        const auto x0 = static_cast<float>((static_cast<double>(n) - position) / factor);
        if (v.direct(n, count)) {
            stretched_sum_ref(sums, v.left + n, v.right + n, static_cast<std::size_t>(count), x0, dx);
        } else {
            for (std::int64_t j = 0; j < count; ++j) {
                const std::int64_t r = v.resolve(n + j);
                gl[static_cast<std::size_t>(j)] = v.left[r];
                gr[static_cast<std::size_t>(j)] = v.right[r];
            }
            stretched_sum_ref(sums, gl.data(), gr.data(), static_cast<std::size_t>(count), x0, dx);
        }
    }
    // Dividing by the summed weights keeps a constant signal at its own level; a zero sum returns
    // silence instead of dividing by zero.
    if (sums[2] == 0.0f) return {};
    return {sums[0] / sums[2], sums[1] / sums[2]};
}

// Reads at a factor above 1 without level summaries.
Frame read_wide(const View& v, double position, double factor) noexcept {
    if (factor <= 2.0) return read_stretch(v, position, factor);
    return read_stretched_sum(v, position, factor);
}

std::int64_t ceil_div_pow2(std::int64_t value, unsigned level) noexcept {
    const std::int64_t d = std::int64_t{1} << level;
    // Ceiling division that is also right for negative values.
    std::int64_t q = value / d;
    // Division truncates toward zero, so only a positive remainder needs the increment: 5 / 4
    // becomes 2, while -5 / 4 stays -1.
    if (value % d > 0) ++q;
    return q;
}

}  // namespace

Frame read(const SampleReader& reader, double position, double step) noexcept {
    const auto& [left, right, start, end, loop_start, level_offsets, level_left, level_right, level_frames, looping,
                 wrap_before_loop_start] = reader;
    if (left == nullptr || right == nullptr || end <= start) return {};
    if (!std::isfinite(position)) return {};
    // Beyond 2^53 a double has no fraction left; bounding it keeps tap indices
    // (floor +- a few dozen) inside i64.
    constexpr double MAX_POSITION = 9007199254740992.0;
    position = std::clamp(position, -MAX_POSITION, MAX_POSITION);
    // Only the size of the step selects the filter; the direction of play does not matter.
    double s = std::fabs(step);
    if (std::isnan(s)) s = 1.0;
    const View base{left, right, start, end, loop_start, looping, wrap_before_loop_start};
    if (s == 1.0) return read_hermite(base, position);
    if (s < 1.0) return read_polyphase(base, position);
    s = std::min(s, MAX_STEP);
    const bool has_levels = level_left != nullptr && level_right != nullptr;
    if (!has_levels || s < LEVEL_STEP) return read_wide(base, position, s);

    unsigned k = 0;  // min(floor(log2 s), 5)
    while (k < 5 && s >= POW2[k + 1]) ++k;
    const double r = s / POW2[k];
    unsigned level = k;
    // Moving up a level halves the remaining step. Level 5 has no successor here, so s = 40 stays
    // there with r = 1.25.
    if (k <= 4 && r >= LEVEL_STEP) level = k + 1;
    const double level_pos = position / POW2[level];
    View v = base;
    if (level > 0) {
        v.left = level_left + level_offsets[level];
        v.right = level_right + level_offsets[level];
        // Level frame n stands at base position n * 2^level, so rounding up picks the first one at
        // or after the bound.
        v.start = ceil_div_pow2(start, level);
        v.end = ceil_div_pow2(end, level);
        v.loop_start = ceil_div_pow2(loop_start, level);
        // Frame count of the level rounded up, 1001 at level 2 giving 251, and limited before the
        // cast to a signed type.
        const auto level_end = static_cast<std::int64_t>(
            std::min<std::uint64_t>((level_frames >> level) + ((level_frames & ((1ull << level) - 1)) != 0 ? 1 : 0),
                                    static_cast<std::uint64_t>(INT64_MAX)));
        v.end = std::min(v.end, level_end);
        // A short range can round to nothing: 5..7 at level 3 becomes 1..1. Pulling start back to
        // 0 leaves one frame to read.
        const std::int64_t last = std::max<std::int64_t>(v.end - 1, 0);
        v.start = std::min(v.start, last);
        if (v.end <= v.start) return {};
    }
    // On the next level up the remaining step is r / 2, so no widened kernel is used.
    if (level == k + 1) return read_polyphase(v, level_pos);
    if (r == 1.0) return read_polyphase(v, level_pos);
    return read_wide(v, level_pos, r);
}

}  // namespace reference::sample_interpolation
