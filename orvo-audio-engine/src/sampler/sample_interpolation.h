#pragma once
// The band-limited sample reader every stored-sample voice reads through:
// Hermite at unit step, a 16-tap polyphase windowed sinc below unit step,
// stretched kernels above it, and the decimated level summaries from a step of
// 1.8 up. Pure, never allocates, never fails: missing data reads as silence.
//
// Threads: pure, any thread; voices read through it on the render thread.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "numeric.h"

namespace sample_interpolation {

inline constexpr std::size_t KERNEL_SIZE = 2049;  // k(i/256), i = 0..2048
inline constexpr std::size_t POLYPHASE_ROWS = 257;
inline constexpr std::size_t POLYPHASE_TAPS = 16;
inline constexpr std::size_t STRETCH_FACTORS = 33;  // s_g = 1 + g/32
inline constexpr std::size_t STRETCH_PHASES = 65;
inline constexpr std::size_t STRETCH_SLOTS = 32;
inline constexpr double MAX_STEP = 64.0;
inline constexpr double LEVEL_STEP = 1.8;  // levels are read from this step up

using Kernel = std::array<float, KERNEL_SIZE>;
using Polyphase = std::array<std::array<float, POLYPHASE_TAPS>, POLYPHASE_ROWS>;
using Stretch = std::array<std::array<std::array<float, STRETCH_SLOTS>, STRETCH_PHASES>, STRETCH_FACTORS>;

// Tables built from one kernel, k(x) = 0.94 sinc(0.94 x) * Blackman(x / 8) for
// |x| < 8: cutoff 0.94 of Nyquist, 8 samples each side. Filled before main.
extern const Kernel KERNEL;
extern const Polyphase POLYPHASE;  // row p: taps for frames floor(pos)-7 .. +8 at offset p/256
extern const Stretch STRETCH;      // [g][p][j]: frame floor(pos)+j-15 at offset p/64, factor s_g
extern const std::array<std::uint64_t, STRETCH_FACTORS> STRETCH_HALF_WIDTHS;

// The kernel in double precision (k = 0 for |x| >= 8).
double kernel_value(double x) noexcept;

// The kernels every read path shares. Inline so a voice's per-frame loop can
// keep them in registers.
namespace kernels {

// Eight float lanes kept as two four-lane vectors (SSE registers on any
// x86-64). Lane k of a sum collects the terms j = k, k + 8, ... and the lanes
// are added in one fixed order.
using Quad = float __attribute__((vector_size(16)));

inline Quad load_quad(const float* p) noexcept {
    Quad v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline float lane_total(Quad a, Quad b) noexcept {
    const Quad s = a + b;
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// Sum of w[j] * x[j] over a count that is a multiple of 8.
inline float weighted_sum(const float* w, const float* x, std::size_t count) noexcept {
    Quad a = {}, b = {};
    for (std::size_t j = 0; j < count; j += 8) {
        a += load_quad(w + j) * load_quad(x + j);
        b += load_quad(w + j + 4) * load_quad(x + j + 4);
    }
    return lane_total(a, b);
}

// The same sum with the weights interpolated between two rows on the way:
// w[j] = lo[j] + (hi[j] - lo[j]) t.
inline float blended_sum(const float* lo, const float* hi, float t, const float* x, std::size_t count) noexcept {
    Quad a = {}, b = {};
    for (std::size_t j = 0; j < count; j += 8) {
        const Quad l0 = load_quad(lo + j), l1 = load_quad(lo + j + 4);
        a += (l0 + (load_quad(hi + j) - l0) * t) * load_quad(x + j);
        b += (l1 + (load_quad(hi + j + 4) - l1) * t) * load_quad(x + j + 4);
    }
    return lane_total(a, b);
}

// Eight float lanes in one register, for code built for AVX2 and FMA
// (instantiate only there).
using Oct = float __attribute__((vector_size(32)));

// The eight lane sums of a kernel read of Count taps (a multiple of 8) at
// blend t between row lo and the row Stride floats after it: lane k holds
// the terms j = k, k + 8, ... The taps are summed against both rows apart and
// the two sums blended once (sum_lo + (sum_hi - sum_lo) t), so a tap costs two
// fused multiply-adds rather than blending its weight first; the result
// differs from blended_sum by rounding only. Vectors of eight lanes travel by
// reference: these are inlined into code built for AVX2, and by value they
// would change the calling convention.
template <std::size_t Count, std::size_t Stride>
[[gnu::always_inline, gnu::target("avx2,fma")]] inline void row_pair_lanes(Oct& acc, const float* lo, float t,
                                                                           const float* x) noexcept {
    static_assert(Count % 8 == 0 && Count <= Stride);
    Oct a = {}, b = {};
    for (std::size_t j = 0; j < Count; j += 8) {
        Oct l, h, v;
        __builtin_memcpy(&l, lo + j, sizeof l);
        __builtin_memcpy(&h, lo + Stride + j, sizeof h);
        __builtin_memcpy(&v, x + j, sizeof v);
        a = __builtin_ia32_vfmaddps256(l, v, a);
        b = __builtin_ia32_vfmaddps256(h, v, b);
    }
    const Oct tt = {t, t, t, t, t, t, t, t};
    acc = __builtin_ia32_vfmaddps256(b - a, tt, a);
}

// Pairwise sums within each half: [a0+a1, a2+a3, b0+b1, b2+b3 | a4+a5, a6+a7, b4+b5, b6+b7].
[[gnu::always_inline]] inline void pair_sums(Oct& out, const Oct& a, const Oct& b) noexcept {
    using Index = int __attribute__((vector_size(32)));
    const Oct even = __builtin_shuffle(a, b, Index{0, 2, 8, 10, 4, 6, 12, 14});
    const Oct odd = __builtin_shuffle(a, b, Index{1, 3, 9, 11, 5, 7, 13, 15});
    out = even + odd;
}

// The totals of eight lane sums (one per frame) as lane_total adds them,
// side by side: total j is ((s0 + s1) + (s2 + s3)) with s_k = lane k + lane k + 4.
[[gnu::always_inline]] inline void lane_totals_wide(Oct& out, const Oct (&acc)[8]) noexcept {
    using Index = int __attribute__((vector_size(32)));
    Oct s[4];
    for (int j = 0; j < 4; ++j) {
        // Frames j and j + 4: their low halves side by side, and their high halves.
        const Oct lows = __builtin_shuffle(acc[j], acc[j + 4], Index{0, 1, 2, 3, 8, 9, 10, 11});
        const Oct highs = __builtin_shuffle(acc[j], acc[j + 4], Index{4, 5, 6, 7, 12, 13, 14, 15});
        s[j] = lows + highs;
    }
    Oct a, b;
    pair_sums(a, s[0], s[1]);
    pair_sums(b, s[2], s[3]);
    pair_sums(out, a, b);
}

// 4-point Hermite through y0..y3 at fraction ff between y1 and y2.
inline float hermite(float ff, float y0, float y1, float y2, float y3) noexcept {
    const float c1 = 0.5f * (y2 - y0);
    const float c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const float c3 = 1.5f * (y1 - y2) + 0.5f * (y3 - y0);
    return ((c3 * ff + c2) * ff + c1) * ff + y1;
}

// Phase index of a fraction scaled to [0, rows): floor, capped at rows - 1.
inline std::size_t phase_index(double phi, std::size_t last) noexcept {
    return std::min<std::size_t>(numeric::saturating_cast<std::size_t>(phi), last);
}

// Polyphase row for a fraction scaled by 256, interpolated between rows.
inline void polyphase_weights(double phi, float* w) noexcept {
    const std::size_t p = phase_index(phi, 255);
    const auto t = static_cast<float>(phi - static_cast<double>(p));
    const float* lo = POLYPHASE[p].data();
    const float* hi = POLYPHASE[p + 1].data();
    for (std::size_t j = 0; j < POLYPHASE_TAPS; ++j) w[j] = lo[j] + (hi[j] - lo[j]) * t;
}

// The slots of stretch row g that a read sums: its 2H active slots rounded up
// to a multiple of 8 (the slots beyond the half width H hold exact zeros).
struct StretchSpan {
    std::size_t first;
    std::size_t count;
};
inline StretchSpan stretch_span(std::size_t g) noexcept {
    const std::size_t h = STRETCH_HALF_WIDTHS[g];
    const std::size_t count = (2 * h + 7) / 8 * 8;
    return {std::min(16 - h, STRETCH_SLOTS - count), count};
}

// Those slots of row g for a fraction scaled by 64.
inline void stretch_weights(std::size_t g, StretchSpan span, double phi, float* w) noexcept {
    const std::size_t p = phase_index(phi, 63);
    const auto t = static_cast<float>(phi - static_cast<double>(p));
    const float* lo = STRETCH[g][p].data() + span.first;
    const float* hi = STRETCH[g][p + 1].data() + span.first;
    for (std::size_t j = 0; j < span.count; ++j) w[j] = lo[j] + (hi[j] - lo[j]) * t;
}

}  // namespace kernels

struct Frame {
    float left = 0.0f;
    float right = 0.0f;
};

// Filled by the caller for each read; everything is borrowed.
struct SampleReader {
    const float* left = nullptr;   // either null reads as silence
    const float* right = nullptr;  // same as left for mono
    std::int64_t start = 0;        // first readable frame
    std::int64_t end = 0;          // one past the last readable frame
    std::int64_t loop_start = 0;   // used only when looping
    std::array<std::uint64_t, 6> level_offsets{};
    const float* level_left = nullptr;  // either null: no levels
    const float* level_right = nullptr;
    std::uint64_t level_frames = 0;
    bool looping = false;                 // [loop_start, end) is a loop
    bool wrap_before_loop_start = false;  // positions before the loop start wrap into it too

    // One stereo frame at a fractional position (frames) for a read step
    // (frames advanced per output sample); only |step| matters, capped at 64.
    Frame read(double position, double step) const noexcept;
};

namespace detail {

// The readable range of one level (or of the buffer itself).
struct View {
    const float* left;
    const float* right;
    std::int64_t start;
    std::int64_t end;
    std::int64_t loop_start;
    bool looping;
    bool wrap_before;

    std::int64_t resolve(std::int64_t n) const noexcept {
        if (looping && end > loop_start && (n >= end || (n < loop_start && wrap_before))) {
            const std::int64_t len = end - loop_start;
            std::int64_t r = n - loop_start;
            // Taps lie within one loop length of the loop but for the
            // shortest loops: a division only for those.
            if (r >= len) {
                r = r - len < len ? r - len : r % len;
            } else {
                r = r + len >= 0 ? r + len : (r % len + len) % len;
            }
            return loop_start + r;
        }
        return std::clamp(n, start, end - 1);
    }

    // Whether frames [first, first + count) can be read straight from memory.
    bool direct(std::int64_t first, std::int64_t count) const noexcept {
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
        std::array<float, STRETCH_SLOTS> gl;
        std::array<float, STRETCH_SLOTS> gr;
        if (direct(first, static_cast<std::int64_t>(count))) {
            l = left + first;
            r = right + first;
        } else {
            const std::int64_t len = end - loop_start;
            const auto last = first + static_cast<std::int64_t>(count) - 1;
            if (looping && len > 0 && first >= loop_start - len && last < end + len) {
                // Every tap within one loop length of the loop: resolve()
                // without its branches, as selects.
                for (std::size_t j = 0; j < count; ++j) {
                    const std::int64_t m = first + static_cast<std::int64_t>(j);
                    std::int64_t n = std::max(m, start);
                    n = (m < loop_start && wrap_before) ? m + len : n;
                    n = m >= end ? m - len : n;
                    gl[j] = left[n];
                    if (!mono) gr[j] = right[n];
                }
            } else {
                for (std::size_t j = 0; j < count; ++j) {
                    const std::int64_t n = resolve(first + static_cast<std::int64_t>(j));
                    gl[j] = left[n];
                    if (!mono) gr[j] = right[n];
                }
            }
            l = gl.data();
            r = mono ? l : gr.data();
        }
        const float sl = kernels::weighted_sum(weights, l, count);
        if (mono) return {sl, sl};
        return {sl, kernels::weighted_sum(weights, r, count)};
    }
};

// How a reader reads at one step: the method, the view it reads and the
// factor of a wide kernel. Resolved the same way for every read at that step.
struct Choice {
    enum Kind { Silence, Hermite, Sinc, Wide } kind = Silence;
    View view{};
    unsigned level = 0;
    double factor = 1.0;
};

// A read through a choice made before (SampleReader::read makes it per read).
Frame read_chosen(const Choice& c, double position) noexcept;

}  // namespace detail

// A reader prepared for many reads at one step (a voice's step is fixed over
// a block): the method, the level view and the kernel row choice are resolved
// once, and a read whose taps all lie inside the readable range of that view
// goes straight to memory. Any other read takes the reader's own road with
// the choice made once, so the results are the reader's. The plan keeps no
// reference to the reader: after the reader changes, make a new plan.
class ReadPlan {
public:
    enum class Method : std::uint8_t { General, Hermite, Sinc, Stretched };

    ReadPlan() = default;
    ReadPlan(const SampleReader& reader, double step) noexcept;

    Frame read(double position) const noexcept;

    // For loops that run many reads of one plan: the method (General: every
    // read takes the reader's road), whether both channels are one, the scale
    // from positions to view positions (exact: a power of two) and the range
    // [direct_lo, direct_hi) of view positions read straight from memory.
    Method method() const noexcept { return method_; }
    bool mono() const noexcept { return mono_; }
    double scale() const noexcept { return scale_; }
    double direct_lo() const noexcept { return direct_lo_; }
    double direct_hi() const noexcept { return direct_hi_; }
    // Taps of one kernel read (Sinc: 16; Stretched: 16, 24 or 32).
    std::size_t taps() const noexcept { return method_ == Method::Sinc ? POLYPHASE_TAPS : stretch_span_.count; }
    // A read at view position q inside the direct range.
    template <Method M, bool Mono>
    [[gnu::always_inline]] Frame read_direct(double q) const noexcept;
    // The same read (kernel methods, Taps == taps()) left as eight lane sums
    // per channel, for code built for AVX2 and FMA that adds up eight frames
    // at a time.
    template <Method M, bool Mono, std::size_t Taps>
    [[gnu::always_inline, gnu::target("avx2,fma")]] void read_lanes_wide(double q, kernels::Oct& left,
                                                                         kernels::Oct& right) const noexcept;
    // read_lanes_wide in two steps for eight frames: where the taps and the
    // kernel rows of eight view positions start (floats from the view and
    // from the table) and their blends, at once (positions of the direct
    // range must fit 31 bits: see positions_fit), then each frame's read.
    bool positions_fit() const noexcept { return direct_hi_ < 2147483648.0; }
    template <Method M>
    [[gnu::always_inline]] void split_wide(const double* q, std::int32_t* frame, std::int32_t* row,
                                           float* blend) const noexcept;
    template <Method M, bool Mono, std::size_t Taps>
    [[gnu::always_inline, gnu::target("avx2,fma")]] void read_lanes_at(std::int32_t frame, std::int32_t row,
                                                                       float blend, kernels::Oct& left,
                                                                       kernels::Oct& right) const noexcept;
    // Eight Hermite reads at view positions one frame apart (a step of 1),
    // side by side; false when their frames are not consecutive after all.
    template <bool Mono>
    [[gnu::always_inline]] bool hermite_eight(const double* q, kernels::Oct& left, kernels::Oct& right) const noexcept;

private:
    detail::Choice choice_{};  // the reader's road, for reads outside the direct range
    Method method_ = Method::General;
    const float* left_ = nullptr;  // the view read (the buffer or one level)
    const float* right_ = nullptr;
    bool mono_ = false;
    double scale_ = 1.0;
    double direct_lo_ = 0;
    double direct_hi_ = 0;
    kernels::StretchSpan stretch_span_{};  // of the stretch kernel
    // Kernel methods: row 0 of the kernel's table at its first summed slot
    // (rows lie ROW_STRIDE<M> floats apart), and the taps before floor(q).
    const float* rows_ = nullptr;
    std::ptrdiff_t first_ = 0;

    template <Method M>
    static constexpr std::size_t ROW_STRIDE = M == Method::Sinc ? POLYPHASE_TAPS : STRETCH_SLOTS;
    template <Method M>
    static constexpr double ROWS = M == Method::Sinc ? 256.0 : 64.0;
};

// Accumulates, for i in 0..count, w = KERNEL linearly interpolated at
// |x0 + i*dx| * 256 (0 from index 2048 up): sums[0] += w*left[i],
// sums[1] += w*right[i], sums[2] += w.
void stretched_sum(std::array<float, 3>& sums, const float* left, const float* right, std::size_t count, float x0,
                   float dx) noexcept;

template <ReadPlan::Method M, bool Mono>
inline Frame ReadPlan::read_direct(double q) const noexcept {
    using namespace kernels;
    const auto i = static_cast<std::int64_t>(q);  // q >= 0: truncation is the floor
    const double f = q - static_cast<double>(i);  // in [0, 1)
    const float* l = left_ + i;
    const float* r = Mono ? l : right_ + i;
    if constexpr (M == Method::Hermite) {
        if (f == 0.0) return {l[0], r[0]};
        const auto ff = static_cast<float>(f);
        const float hl = hermite(ff, l[-1], l[0], l[1], l[2]);
        return {hl, Mono ? hl : hermite(ff, r[-1], r[0], r[1], r[2])};
    } else {
        const double phi = f * ROWS<M>;
        const auto p = static_cast<std::size_t>(phi);  // below rows: a valid row pair
        const auto t = static_cast<float>(phi - static_cast<double>(p));
        const float* lo = rows_ + p * ROW_STRIDE<M>;
        const float* hi = lo + ROW_STRIDE<M>;
        const std::size_t taps = this->taps();
        const float sl = blended_sum(lo, hi, t, l - first_, taps);
        return {sl, Mono ? sl : blended_sum(lo, hi, t, r - first_, taps)};
    }
}

template <ReadPlan::Method M, bool Mono, std::size_t Taps>
inline void ReadPlan::read_lanes_wide(double q, kernels::Oct& left, kernels::Oct& right) const noexcept {
    static_assert(M == Method::Sinc || M == Method::Stretched);
    const auto i = static_cast<std::int64_t>(q);
    const double phi = (q - static_cast<double>(i)) * ROWS<M>;
    const auto p = static_cast<std::size_t>(phi);
    const auto t = static_cast<float>(phi - static_cast<double>(p));
    const float* lo = rows_ + p * ROW_STRIDE<M>;
    kernels::row_pair_lanes<Taps, ROW_STRIDE<M>>(left, lo, t, left_ + i - first_);
    if constexpr (!Mono) kernels::row_pair_lanes<Taps, ROW_STRIDE<M>>(right, lo, t, right_ + i - first_);
}

template <ReadPlan::Method M>
inline void ReadPlan::split_wide(const double* q, std::int32_t* frame, std::int32_t* row, float* blend) const noexcept {
    using Doubles = double __attribute__((vector_size(32)));
    using Ints = std::int32_t __attribute__((vector_size(16)));
    using Floats = float __attribute__((vector_size(16)));
    // Inside the direct range the first tap is at or after the view's start.
    const auto first = static_cast<std::int32_t>(first_);
    for (int h = 0; h < 8; h += 4) {
        Doubles v;
        __builtin_memcpy(&v, q + h, sizeof v);
        // As read_direct: truncation is the floor, then the row and blend.
        const Ints i = __builtin_convertvector(v, Ints);
        const Doubles phi = (v - __builtin_convertvector(i, Doubles)) * ROWS<M>;
        const Ints p = __builtin_convertvector(phi, Ints);
        const Floats t = __builtin_convertvector(phi - __builtin_convertvector(p, Doubles), Floats);
        const Ints f = i - first;
        const Ints r = p * static_cast<std::int32_t>(ROW_STRIDE<M>);
        __builtin_memcpy(frame + h, &f, sizeof f);
        __builtin_memcpy(row + h, &r, sizeof r);
        __builtin_memcpy(blend + h, &t, sizeof t);
    }
}

template <ReadPlan::Method M, bool Mono, std::size_t Taps>
inline void ReadPlan::read_lanes_at(std::int32_t frame, std::int32_t row, float blend, kernels::Oct& left,
                                    kernels::Oct& right) const noexcept {
    const float* lo = rows_ + row;
    kernels::row_pair_lanes<Taps, ROW_STRIDE<M>>(left, lo, blend, left_ + frame);
    if constexpr (!Mono) kernels::row_pair_lanes<Taps, ROW_STRIDE<M>>(right, lo, blend, right_ + frame);
}

template <bool Mono>
inline bool ReadPlan::hermite_eight(const double* q, kernels::Oct& left, kernels::Oct& right) const noexcept {
    using namespace kernels;
    // A whole first position (below 2^31 here) makes every later one whole
    // too: the frames themselves, eight in a row.
    const auto first = static_cast<std::int32_t>(q[0]);
    if (static_cast<double>(first) == q[0]) {
        __builtin_memcpy(&left, left_ + first, sizeof left);
        if constexpr (!Mono) __builtin_memcpy(&right, right_ + first, sizeof right);
        return true;
    }
    using Doubles = double __attribute__((vector_size(32)));
    using Ints = std::int32_t __attribute__((vector_size(16)));
    using Floats = float __attribute__((vector_size(16)));
    using Mask = std::int32_t __attribute__((vector_size(32)));
    std::int32_t index[8];
    float frac[8];
    bool whole[8];
    for (int h = 0; h < 8; h += 4) {
        Doubles v;
        __builtin_memcpy(&v, q + h, sizeof v);
        const Ints i = __builtin_convertvector(v, Ints);
        const Doubles f = v - __builtin_convertvector(i, Doubles);
        const Floats ff = __builtin_convertvector(f, Floats);
        __builtin_memcpy(index + h, &i, sizeof i);
        __builtin_memcpy(frac + h, &ff, sizeof ff);
        for (int j = 0; j < 4; ++j) whole[h + j] = f[j] == 0.0;
    }
    for (int j = 1; j < 8; ++j) {
        if (index[j] != index[0] + j) return false;
    }
    Oct ff;
    __builtin_memcpy(&ff, frac, sizeof ff);
    Mask keep;
    for (int j = 0; j < 8; ++j) keep[j] = whole[j] ? -1 : 0;
    auto channel = [&](const float* x, Oct& out) {
        Oct y0, y1, y2, y3;
        __builtin_memcpy(&y0, x + index[0] - 1, sizeof y0);
        __builtin_memcpy(&y1, x + index[0], sizeof y1);
        __builtin_memcpy(&y2, x + index[0] + 1, sizeof y2);
        __builtin_memcpy(&y3, x + index[0] + 2, sizeof y3);
        // hermite() lane by lane; a whole position reads its frame as it is.
        const Oct c1 = 0.5f * (y2 - y0);
        const Oct c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
        const Oct c3 = 1.5f * (y1 - y2) + 0.5f * (y3 - y0);
        const Oct h = ((c3 * ff + c2) * ff + c1) * ff + y1;
        out = keep ? y1 : h;
    };
    channel(left_, left);
    if constexpr (!Mono) channel(right_, right);
    return true;
}

inline Frame ReadPlan::read(double position) const noexcept {
    const double q = position * scale_;
    if (q >= direct_lo_ && q < direct_hi_) {
        switch (method_) {
            case Method::Hermite:
                return mono_ ? read_direct<Method::Hermite, true>(q) : read_direct<Method::Hermite, false>(q);
            case Method::Sinc: return mono_ ? read_direct<Method::Sinc, true>(q) : read_direct<Method::Sinc, false>(q);
            case Method::Stretched:
                return mono_ ? read_direct<Method::Stretched, true>(q) : read_direct<Method::Stretched, false>(q);
            case Method::General: break;
        }
    }
    return detail::read_chosen(choice_, position);
}

}  // namespace sample_interpolation
