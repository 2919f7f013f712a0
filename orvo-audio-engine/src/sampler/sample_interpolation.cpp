/*
 * Tabulates a Blackman-windowed sinc at start-up and uses the tables to read stereo frames at
 * fractional positions. One function turns a reader and a step into a choice of method, view,
 * level and factor, and a second carries that choice out at a position. A single read makes the
 * choice anew each time, while a plan makes it once and also works out the range of positions
 * whose taps need no wrapping or clamping. Both go through the same choice, so a change to the
 * selection rules reaches both. The tables are constant after start-up, and the reads keep no
 * state.
 */
#include "sampler/sample_interpolation.h"

#include <algorithm>
#include <limits>
#include <cmath>
#include <numbers>

#include "numeric.h"

namespace sample_interpolation {

using namespace kernels;

// The y == 0 test avoids 0/0 at the centre, where the window is 0.42 + 0.5 + 0.08 = 1 and the
// result 0.94. At |x| = 8 the window falls to 0.42 - 0.5 + 0.08 = 0, so the cut to zero leaves no
// jump.
double kernel_value(double x) noexcept {
    const double ax = std::fabs(x);
    if (ax >= 8.0) return 0.0;
    const double y = 0.94 * x;
    const double sinc = (y == 0.0) ? 1.0 : std::sin(std::numbers::pi * y) / (std::numbers::pi * y);
    const double u = x / 8.0;
    const double window = 0.42 + 0.5 * std::cos(std::numbers::pi * u) + 0.08 * std::cos(numeric::TWO_PI_D * u);
    return 0.94 * sinc * window;
}

namespace {

// The last entry, i = 2048, is k(8) = 0. It gives stretched_sum a right-hand neighbour when it
// interpolates from entry 2047.
Kernel make_kernel() {
    Kernel k{};
    for (std::size_t i = 0; i < KERNEL_SIZE; ++i)
        k[i] = static_cast<float>(kernel_value(static_cast<double>(i) / 256.0));
    return k;
}

Polyphase make_polyphase() {
    Polyphase table{};
    for (std::size_t p = 0; p < POLYPHASE_ROWS; ++p) {
        std::array<double, POLYPHASE_TAPS> row{};
        double sum = 0.0;
        for (std::size_t j = 0; j < POLYPHASE_TAPS; ++j) {
            // Tap 7 is the frame at floor(pos). Row 256 stands for an offset of a whole frame, so
            // phase 255 still has a next row to blend towards.
            row[j] = kernel_value((static_cast<double>(j) - 7.0) - static_cast<double>(p) / 256.0);
            sum += row[j];
        }
        // Dividing by the sum gives each row unity gain, so a constant signal keeps its level at
        // every phase. It is done in double before rounding to float.
        for (std::size_t j = 0; j < POLYPHASE_TAPS; ++j) table[p][j] = static_cast<float>(row[j] / sum);
    }
    return table;
}

Stretch make_stretch() {
    Stretch table{};
    for (std::size_t g = 0; g < STRETCH_FACTORS; ++g) {
        const double s = 1.0 + static_cast<double>(g) / 32.0;
        for (std::size_t p = 0; p < STRETCH_PHASES; ++p) {
            std::array<double, STRETCH_SLOTS> row{};
            double sum = 0.0;
            for (std::size_t j = 0; j < STRETCH_SLOTS; ++j) {
                // Dividing the distance by s widens the kernel to 8s frames each side and lowers
                // its cutoff by the same factor. At s = 2 it reaches 16 frames, which is what the
                // 32 slots can hold.
                row[j] = kernel_value(((static_cast<double>(j) - 15.0) - static_cast<double>(p) / 64.0) / s);
                sum += row[j];
            }
            for (std::size_t j = 0; j < STRETCH_SLOTS; ++j) table[g][p][j] = static_cast<float>(row[j] / sum);
        }
    }
    return table;
}

// Rounds the reach of 8s frames up to an even whole number: g = 1 needs 8.25, which becomes 9 and
// then 10, and g = 32 needs exactly 16. stretch_span derives its slot count from these, so too
// small a value would drop non-zero taps.
std::array<std::uint64_t, STRETCH_FACTORS> make_half_widths() {
    std::array<std::uint64_t, STRETCH_FACTORS> h{};
    for (std::size_t g = 0; g < STRETCH_FACTORS; ++g) {
        const double need = 8.0 * (1.0 + static_cast<double>(g) / 32.0);
        auto w = numeric::saturating_cast<std::uint64_t>(std::ceil(need));
        if (w % 2 != 0) ++w;
        h[g] = w;
    }
    return h;
}

}  // namespace

// These may be filled at run time during static initialization, so another file's static
// initializer must not read samples through them.
const Kernel KERNEL = make_kernel();
const Polyphase POLYPHASE = make_polyphase();
const Stretch STRETCH = make_stretch();
const std::array<std::uint64_t, STRETCH_FACTORS> STRETCH_HALF_WIDTHS = make_half_widths();

// Adds to the sums it is given, so one long kernel can be fed in chunks. The weights are not
// normalised here; the caller divides by sums[2].
void stretched_sum(std::array<float, 3>& sums, const float* left, const float* right, std::size_t count, float x0,
                   float dx) noexcept {
    float sl = sums[0], sr = sums[1], sw = sums[2];
    for (std::size_t i = 0; i < count; ++i) {
        const float idx = std::fabs(x0 + static_cast<float>(i) * dx) * 256.0f;
        float w = 0.0f;
        // Keeps base + 1 at or below 2048, the last table entry. A NaN index fails the test too
        // and gets weight 0.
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

using detail::Choice;
using detail::View;

namespace {

// Floor without a libm call on baseline x86-64: truncate (saturating), then step down.
std::int64_t floor_to_i64(double v) noexcept {
    std::int64_t i = numeric::saturating_cast<std::int64_t>(v);
    // Truncation rounds negatives up: -2.25 becomes -2, which is above v, so it steps down to -3.
    // The minimum is left alone because decrementing it would overflow.
    if (static_cast<double>(i) > v && i > std::numeric_limits<std::int64_t>::min()) --i;
    return i;
}

// 2^level for levels 0..6, exact.
constexpr double POW2[] = {1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0};

Frame read_hermite(const View& v, double position) noexcept {
    const std::int64_t i = floor_to_i64(position);
    const double f = position - static_cast<double>(i);
    // A whole position needs no neighbours and returns the stored frame unchanged.
    if (f == 0.0) return v.at(i);
    const auto ff = static_cast<float>(f);
    const Frame a = v.at(i - 1), b = v.at(i), c = v.at(i + 1), d = v.at(i + 2);
    return {hermite(ff, a.left, b.left, c.left, d.left), hermite(ff, a.right, b.right, c.right, d.right)};
}

// Row g of the stretch kernel for a factor in (1, 2].
std::size_t stretch_row(double factor) noexcept {
    // Rounds to the nearest row: 1.8 gives 25.6 + 0.5, so row 26, whose factor is 1.8125.
    return std::min<std::size_t>(numeric::saturating_cast<std::size_t>((factor - 1.0) * 32.0 + 0.5), 32);
}

Frame read_polyphase(const View& v, double position) noexcept {
    const std::int64_t i = floor_to_i64(position);
    std::array<float, POLYPHASE_TAPS> w;
    polyphase_weights((position - static_cast<double>(i)) * 256.0, w.data());
    return v.dot(i - 7, w.data(), POLYPHASE_TAPS);
}

Frame read_stretch(const View& v, double position, double factor) noexcept {
    const std::int64_t i = floor_to_i64(position);
    const std::size_t g = stretch_row(factor);
    const StretchSpan span = stretch_span(g);
    std::array<float, STRETCH_SLOTS> w;
    stretch_weights(g, span, (position - static_cast<double>(i)) * 64.0, w.data());
    // Slot 15 is the frame at floor(position). For factor 1.5 the span starts at slot 4 with 24
    // slots, so the taps run from i - 11 to i + 12.
    return v.dot(i - 15 + static_cast<std::int64_t>(span.first), w.data(), span.count);
}

// Sums every frame within 8 * factor of the position. At position 100 and factor 10 that is frames
// 20 to 180, taken as chunks of 64, 64 and 33.
Frame read_stretched_sum(const View& v, double position, double factor) noexcept {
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
        // Recomputed in double for each chunk, so float error in x0 + i * dx cannot build up over
        // a long kernel.
        const auto x0 = static_cast<float>((static_cast<double>(n) - position) / factor);
        if (v.direct(n, count)) {
            stretched_sum(sums, v.left + n, v.right + n, static_cast<std::size_t>(count), x0, dx);
        } else {
            // A chunk that leaves the readable range is gathered frame by frame, with resolve
            // wrapping into the loop or clamping to the edge.
            for (std::int64_t j = 0; j < count; ++j) {
                const std::int64_t r = v.resolve(n + j);
                gl[static_cast<std::size_t>(j)] = v.left[r];
                gr[static_cast<std::size_t>(j)] = v.right[r];
            }
            stretched_sum(sums, gl.data(), gr.data(), static_cast<std::size_t>(count), x0, dx);
        }
    }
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
    // Integer division already rounds negatives towards zero: -5 / 4 is -1, the ceiling. Only a
    // positive remainder needs the step, as in 5 / 4 going from 1 to 2.
    if (value % d > 0) ++q;
    return q;
}

Choice choose(const SampleReader& r, double step) noexcept {
    Choice c;
    if (r.left == nullptr || r.right == nullptr || r.end <= r.start) return c;
    double s = std::fabs(step);
    // A NaN step reads as unit speed instead of falling through the comparisons below.
    if (std::isnan(s)) s = 1.0;
    c.view = View{r.left, r.right, r.start, r.end, r.loop_start, r.looping, r.wrap_before_loop_start};
    if (s == 1.0) {
        c.kind = Choice::Hermite;
        return c;
    }
    if (s < 1.0) {
        c.kind = Choice::Sinc;
        return c;
    }
    s = std::min(s, MAX_STEP);
    const bool has_levels = r.level_left != nullptr && r.level_right != nullptr;
    if (!has_levels || s < LEVEL_STEP) {
        c.kind = Choice::Wide;
        c.factor = s;
        return c;
    }
    // Step 3 gives k = 1 and ratio 1.5, so level 1 with a wide kernel. Step 3.7 has ratio 1.85 and
    // moves up to level 2, where the remaining step is 0.925. Level 5 is the last, so step 64
    // reads it at factor 2.
    unsigned k = 0;  // min(floor(log2 s), 5)
    while (k < 5 && s >= POW2[k + 1]) ++k;
    const double ratio = s / POW2[k];
    unsigned level = k;
    if (k <= 4 && ratio >= LEVEL_STEP) level = k + 1;
    c.level = level;
    if (level > 0) {
        View& v = c.view;
        v.left = r.level_left + r.level_offsets[level];
        v.right = r.level_right + r.level_offsets[level];
        // Level frame n sits at buffer position n * 2^level, so rounding up keeps the frames
        // inside [start, end). At level 2, 5 to 17 becomes 2 to 5, that is buffer positions 8, 12
        // and 16.
        v.start = ceil_div_pow2(r.start, level);
        v.end = ceil_div_pow2(r.end, level);
        v.loop_start = ceil_div_pow2(r.loop_start, level);
        const auto level_end = static_cast<std::int64_t>(
            std::min<std::uint64_t>((r.level_frames >> level) + ((r.level_frames & ((1ull << level) - 1)) != 0 ? 1 : 0),
                                    static_cast<std::uint64_t>(INT64_MAX)));
        v.end = std::min(v.end, level_end);
        // A range shorter than one level frame can round to nothing: 5 to 7 at level 3 gives 1 to
        // 1. Pulling the start back to the last frame before the end keeps it audible; only an end
        // at or below 0 stays silent.
        const std::int64_t last = std::max<std::int64_t>(v.end - 1, 0);
        v.start = std::min(v.start, last);
        if (v.end <= v.start) {
            c.kind = Choice::Silence;
            return c;
        }
    }
    // One level up, the step is below 1, and at ratio 1 it is exactly 1, so the unstretched kernel
    // is enough.
    if (level == k + 1 || ratio == 1.0) {
        c.kind = Choice::Sinc;
    } else {
        c.kind = Choice::Wide;
        c.factor = ratio;
    }
    return c;
}

}  // namespace

Frame detail::read_chosen(const Choice& c, double position) noexcept {
    if (c.kind == Choice::Silence || !std::isfinite(position)) return {};
    // Beyond 2^53 a double has no fraction left; bounding it keeps tap indices
    // (floor +- a few dozen) inside i64.
    constexpr double MAX_POSITION = 9007199254740992.0;
    position = std::clamp(position, -MAX_POSITION, MAX_POSITION);
    const double at = position / POW2[c.level];
    switch (c.kind) {
        case Choice::Hermite: return read_hermite(c.view, at);
        case Choice::Sinc: return read_polyphase(c.view, at);
        case Choice::Wide: return read_wide(c.view, at, c.factor);
        case Choice::Silence: break;
    }
    return {};
}

Frame SampleReader::read(double position, double step) const noexcept {
    return detail::read_chosen(choose(*this, step), position);
}

ReadPlan::ReadPlan(const SampleReader& reader, double step) noexcept : choice_(choose(reader, step)) {
    const Choice& c = choice_;
    std::int64_t before = 0;  // taps needed before floor(position), and after it
    std::int64_t after = 0;
    switch (c.kind) {
        case Choice::Hermite:
            method_ = Method::Hermite;
            before = 1;
            after = 2;
            break;
        case Choice::Sinc:
            method_ = Method::Sinc;
            before = 7;
            after = 8;
            rows_ = POLYPHASE[0].data();
            first_ = before;
            break;
        case Choice::Wide: {
            // Returning here leaves the method General and the direct range empty, so reads go
            // through read_chosen.
            if (c.factor > 2.0) return;  // the stretched sum: the reader's own road
            method_ = Method::Stretched;
            const std::size_t g = stretch_row(c.factor);
            stretch_span_ = stretch_span(g);
            before = 15 - static_cast<std::int64_t>(stretch_span_.first);
            after = static_cast<std::int64_t>(stretch_span_.count) - 1 - before;
            rows_ = STRETCH[g][0].data() + stretch_span_.first;
            first_ = before;
            break;
        }
        case Choice::Silence: return;
    }
    const View& v = c.view;
    left_ = v.left;
    right_ = v.right;
    mono_ = v.left == v.right;
    scale_ = 1.0 / POW2[c.level];
    // Must match the lower bound in View::direct, or the plan would read frames straight from
    // memory that the reader wraps.
    const std::int64_t lo = (v.looping && v.wrap_before) ? std::max(v.start, v.loop_start) : v.start;
    // floor(q) - before >= lo and floor(q) + after < end.
    direct_lo_ = static_cast<double>(lo + before);
    // With the 16-tap kernel and frames 0 to 99 the range is [7, 92): at floor 91 the last tap is
    // frame 99.
    direct_hi_ = static_cast<double>(v.end - after);
    // read_direct truncates instead of flooring, so negative positions are ruled out. A view too
    // short for a full set of taps has an empty range and stays General.
    if (!(direct_lo_ >= 0.0) || !(direct_hi_ > direct_lo_)) method_ = Method::General;
}

}  // namespace sample_interpolation
