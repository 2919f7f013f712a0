#include "effects/effects_limiter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "dsp/block_math.h"
#include "dsp/delay_line.h"
#include "numeric.h"

namespace effects_limiter {
namespace {

constexpr float SILENT_DB = numeric::METER_FLOOR_DB;
constexpr std::size_t CHUNK = 64;  // frames whose meters are worked out together

using effect_params::usable_rate;

// Coefficients of one block; computed once, never per frame.
struct LimiterCoefficients {
    float release = 0.0f;        // per-frame gain recovery
    float meter_attack = 0.0f;   // level meter rising (3 ms)
    float meter_release = 0.0f;  // level meter falling (150 ms)
    float gr_rise = 0.0f;        // gain-reduction meter rising (0.5 ms)
    float gr_fall = 0.0f;        // gain-reduction meter falling (60 ms)
    float threshold_lin = 1.0f;
    float ceiling_lin = 1.0f;
    float makeup = 1.0f;

    void set(float sr, float threshold_db, float release_ms, float ceiling_db) noexcept {
        const float thr = std::isfinite(threshold_db) ? std::clamp(threshold_db, -80.0f, 0.0f) : 0.0f;
        const float rel_s = (std::isfinite(release_ms) ? std::clamp(release_ms, 20.0f, 500.0f) : 50.0f) / 1000.0f;
        const float ceil = std::isfinite(ceiling_db) ? std::clamp(ceiling_db, -80.0f, 0.0f) : thr;
        release = std::exp(-1.0f / (sr * rel_s));
        meter_attack = std::exp(-1.0f / (0.003f * sr));
        meter_release = std::exp(-1.0f / (0.15f * sr));
        gr_rise = std::exp(-1.0f / (0.0005f * sr));
        gr_fall = std::exp(-1.0f / (0.06f * sr));
        threshold_lin = thr > SILENT_DB ? std::pow(10.0f, thr / 20.0f) : 0.0f;
        ceiling_lin = ceil > SILENT_DB ? std::pow(10.0f, ceil / 20.0f) : 0.0f;
        makeup = threshold_lin > 1e-12f ? ceiling_lin / threshold_lin : 1.0f;
    }
};

// The level and gain-reduction meters. A chunk's logarithms are worked out
// together (prepare), then the two followers step frame by frame, which the
// block loop interleaves with the next chunk's gain follower so the two
// dependency chains overlap.
struct Meters {
    float level_db;
    float gr_db;
    std::array<float, CHUNK> target;  // level each frame heads for (dB)
    std::array<float, CHUNK> inst;    // gain reduction of each frame (dB)
    std::size_t pending = 0;          // prepared frames not stepped yet

    Meters(float level, float reduction) noexcept : level_db(level), gr_db(reduction) {}

    // n frames with input peaks p and output peaks q.
    void prepare(const float* p, const float* q, std::size_t n) noexcept {
        std::array<float, CHUNK> level_arg, ratio_arg, log_level, log_ratio;
        std::array<std::uint32_t, CHUNK> reduced;
        std::uint32_t any_reduced = 0;
        // Without short-circuits, so the loop vectorises.
        for (std::size_t i = 0; i < n; ++i) {
            const bool sounding = p[i] > 1e-12f;
            const bool finite =
                (p[i] <= std::numeric_limits<float>::max()) & (std::fabs(q[i]) <= std::numeric_limits<float>::max());
            // Reduced by more than a part in a million: float rounding alone is not a reduction.
            const bool red = sounding & finite & (q[i] < p[i] * 0.999999f);
            reduced[i] = static_cast<std::uint32_t>(red);
            level_arg[i] = sounding ? p[i] : 1.0f;
            const float ratio = q[i] / p[i];
            const float floored = ratio < 1e-12f ? 1e-12f : ratio;
            ratio_arg[i] = red ? floored : 1.0f;
            any_reduced |= static_cast<std::uint32_t>(red);
        }
        dsp::block_math::log10_meter_block(level_arg.data(), log_level.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            // Silence heads for the floor: the same step as any other target.
            target[i] = p[i] <= 1e-12f ? SILENT_DB : 20.0f * log_level[i];
        }
        // Mostly nothing is reduced: then no ratio's logarithm is needed.
        if (any_reduced != 0) {
            dsp::block_math::log10_meter_block(ratio_arg.data(), log_ratio.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                const float db = -20.0f * log_ratio[i];
                inst[i] = reduced[i] != 0 ? (0.0f < db ? db : 0.0f) : 0.0f;
            }
        } else {
            std::fill_n(inst.data(), n, 0.0f);
        }
        pending = n;
    }

    void step(const LimiterCoefficients& k, std::size_t i) noexcept {
        const float t = target[i];
        const float level_coef = t > level_db ? k.meter_attack : k.meter_release;
        level_db = t + (level_db - t) * level_coef;
        const float gr_coef = inst[i] > gr_db ? k.gr_rise : k.gr_fall;
        gr_db = inst[i] + (gr_db - inst[i]) * gr_coef;
    }

    // Steps the prepared frames not stepped yet.
    void drain(const LimiterCoefficients& k) noexcept {
        for (std::size_t i = 0; i < pending; ++i) step(k, i);
        pending = 0;
    }
};

// The minimum of the last `window` required gains, frame by frame: a queue
// of the gains that can still become the minimum (each smaller than the
// ones after it were when they came), oldest first. The same minimum as a
// scan of the window, in a few steps per frame.
class WindowMinimum {
public:
    static_assert((GAIN_RING_FRAMES & (GAIN_RING_FRAMES - 1)) == 0 && MAX_WINDOW_FRAMES < GAIN_RING_FRAMES);

    explicit WindowMinimum(std::size_t window) noexcept : window_(window) {}

    // The queue after pushing the `window - 1` ring entries before `pos`
    // (frames -window+1 .. -1), built newest first: an entry stays exactly
    // when it is smaller than every newer one, so one comparison per entry
    // instead of a push each.
    void prime(const float* ring, std::size_t pos) noexcept {
        head_ = tail_ = GAIN_RING_FRAMES;
        float newer_min = std::numeric_limits<float>::infinity();
        for (std::size_t back = 1; back < window_; ++back) {
            const float v = ring[(pos - back) & MASK];
            if (v < newer_min) {
                newer_min = v;
                --head_;
                value_[head_ & MASK] = v;
                frame_[head_ & MASK] = -static_cast<std::int64_t>(back);
            }
        }
    }

    // The gain of frame t (frames counted up by one; the window's earlier
    // frames may be negative). Returns the window's minimum.
    float push(std::int64_t t, float gain) noexcept {
        while (tail_ != head_ && value_[(tail_ - 1) & MASK] >= gain) --tail_;
        value_[tail_ & MASK] = gain;
        frame_[tail_ & MASK] = t;
        ++tail_;
        // Frames come one at a time, so at most the oldest entry leaves.
        if (frame_[head_ & MASK] + static_cast<std::int64_t>(window_) <= t) ++head_;
        return value_[head_ & MASK];
    }

    // True when every gain in the window is at least unity (or the window
    // holds nothing yet): with unity gains to come, the minimum stays 1.
    bool at_unity() const noexcept { return tail_ == head_ || value_[head_ & MASK] >= 1.0f; }

    // The queue after pushing unity gains up to frame t while at_unity():
    // each push pops every entry, leaving only the last.
    void settle_at_unity(std::int64_t t) noexcept {
        head_ = tail_;
        value_[tail_ & MASK] = 1.0f;
        frame_[tail_ & MASK] = t;
        ++tail_;
    }

private:
    static constexpr std::size_t MASK = GAIN_RING_FRAMES - 1;
    std::size_t window_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    std::array<float, GAIN_RING_FRAMES> value_;
    std::array<std::int64_t, GAIN_RING_FRAMES> frame_;
};

// The per-frame work that does not depend on the frame before, done over a
// chunk at a time so the compiler vectorises it; only the gain follower,
// the window minimum and the meters stay frame by frame.

// Input peaks and the gains they require. A frame with a sample that is not
// finite counts as an infinite peak and requires no reduction.
// Returns whether any frame requires a reduction.
ORVO_AVX2_CLONES bool peaks_and_required_gains(const float* l, const float* r, float threshold_lin, float* peak,
                                               float* required, std::size_t n) noexcept {
    std::uint32_t reducing = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const float al = std::fabs(l[j]);
        const float ar = std::fabs(r[j]);
        const float m = al < ar ? ar : al;
        const bool finite = (al <= std::numeric_limits<float>::max()) & (ar <= std::numeric_limits<float>::max());
        const float p = finite ? m : std::numeric_limits<float>::infinity();
        const float q = threshold_lin / p;
        const float g = q < 1.0f ? q : 1.0f;
        peak[j] = p;
        required[j] = (p > 1e-12f) & finite ? g : 1.0f;
        reducing |= required[j] != 1.0f ? 1u : 0u;
    }
    return reducing != 0;
}

// Gain, make-up and the ceiling guard: a frame above the ceiling is scaled
// down to it. Writes the output and its peaks, returns the number of frames
// the guard caught. Without branches, so the loop vectorises.
ORVO_AVX2_CLONES std::uint32_t apply_gain(const float* src_l, const float* src_r, const float* gain, float makeup,
                                          float ceiling, float* out_l, float* out_r, float* out_peak,
                                          std::size_t n) noexcept {
    // No guard for a ceiling at or below zero: nothing exceeds infinity.
    const float limit = ceiling > 0.0f ? ceiling + 1e-6f : std::numeric_limits<float>::infinity();
    std::uint32_t caught = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const float s = gain[j] * makeup;
        float ol = src_l[j] * s;
        float orr = src_r[j] * s;
        const float al = std::fabs(ol);
        const float ar = std::fabs(orr);
        const float q = al < ar ? ar : al;
        const bool over = q > limit;
        const float down = ceiling / q;
        const float sc = over ? down : 1.0f;
        ol *= sc;
        orr *= sc;
        caught += static_cast<std::uint32_t>(over);
        const float bl = std::fabs(ol);
        const float br = std::fabs(orr);
        out_peak[j] = bl < br ? br : bl;
        out_l[j] = ol;
        out_r[j] = orr;
    }
    return caught;
}

// n frames of a ring of `size` frames starting at `at`, in runs between wraps.
void copy_from_ring(const float* ring, std::size_t size, std::size_t at, float* out, std::size_t n) noexcept {
    while (n > 0) {
        const std::size_t run = std::min(n, size - at);
        std::copy_n(ring + at, run, out);
        out += run;
        n -= run;
        at = 0;
    }
}
void copy_to_ring(const float* in, float* ring, std::size_t size, std::size_t at, std::size_t n) noexcept {
    while (n > 0) {
        const std::size_t run = std::min(n, size - at);
        std::copy_n(in, run, ring + at);
        in += run;
        n -= run;
        at = 0;
    }
}

}  // namespace

std::size_t lookahead_window_frames(float sample_rate_hz, float lookahead_ms, std::size_t ring_frames) noexcept {
    if (ring_frames < 2) return 0;
    const float ms = (std::isnan(lookahead_ms) || lookahead_ms <= 0.0f) ? 2.0f : lookahead_ms;
    const double want = std::ceil(static_cast<double>(sample_rate_hz) * (static_cast<double>(ms) / 1000.0));
    std::uint64_t l = numeric::saturating_cast<std::uint64_t>(want);
    l = std::clamp<std::uint64_t>(l, 1, ring_frames - 1);
    return static_cast<std::size_t>(std::min<std::uint64_t>(l, MAX_WINDOW_FRAMES));
}

void process_limiter_block(std::span<float> state, std::span<float> ring_left, std::span<float> ring_right,
                           float sample_rate_hz, float threshold_db, float release_ms, float ceiling_db,
                           float lookahead_ms, float mode, std::span<float> left, std::span<float> right) noexcept {
    if (!usable_rate(sample_rate_hz) || state.size() < STATE_FLOATS) return;
    if (left.size() != right.size() || left.empty()) return;

    LimiterCoefficients k;
    k.set(sample_rate_hz, threshold_db, release_ms, ceiling_db);

    float* ring = state.data() + S_GAIN_RING;
    if (state[S_INIT] < 0.5f) {
        state[S_GAIN] = 1.0f;
        state[S_LEVEL_DB] = SILENT_DB;
        state[S_GAIN_REDUCTION_DB] = 0.0f;
        std::fill(ring, ring + GAIN_RING_FRAMES, 1.0f);
        state[S_INIT] = 1.0f;
    }
    if (!std::isfinite(state[S_GAIN])) state[S_GAIN] = 1.0f;
    if (!std::isfinite(state[S_CLIP_COUNT])) state[S_CLIP_COUNT] = 0.0f;
    if (!std::isfinite(state[S_LEVEL_DB])) state[S_LEVEL_DB] = SILENT_DB;
    if (!std::isfinite(state[S_GAIN_REDUCTION_DB])) state[S_GAIN_REDUCTION_DB] = 0.0f;
    // The window minimum ignores entries that are not finite: replacing them by
    // unity once here keeps the per-frame scan a plain minimum.
    for (std::size_t i = 0; i < GAIN_RING_FRAMES; ++i) {
        // Written back either way: a loop without a branch vectorises.
        ring[i] = std::fabs(ring[i]) <= std::numeric_limits<float>::max() ? ring[i] : 1.0f;
    }

    const std::size_t n_ring = std::min(ring_left.size(), ring_right.size());
    const bool have_rings = n_ring >= 2;
    const bool lookahead = mode >= 0.5f && have_rings;
    const std::size_t window = have_rings ? lookahead_window_frames(sample_rate_hz, lookahead_ms, n_ring) : 0;

    float g = state[S_GAIN];
    float clips = state[S_CLIP_COUNT];
    Meters meters{state[S_LEVEL_DB], state[S_GAIN_REDUCTION_DB]};
    std::size_t pos = dsp::delay_line::stored_position(state[S_RING_POS], GAIN_RING_FRAMES);
    std::size_t w = have_rings ? dsp::delay_line::stored_position(state[S_DELAY_POS], n_ring) : 0;
    float* rl = ring_left.data();
    float* rr = ring_right.data();
    const float r = k.release;
    const float gain_scale = k.makeup;

    // The window's frames before this block (ring entries, made finite above).
    WindowMinimum minimum(lookahead ? window : 1);
    if (lookahead) minimum.prime(ring, pos);
    // Where the delayed frames are read: `window` frames behind the write.
    std::size_t rd = lookahead ? (w + n_ring - window) % n_ring : 0;
    std::array<float, CHUNK> in_peak, required, gain, src_l, src_r, out_peak;
    for (std::size_t start = 0; start < left.size(); start += CHUNK) {
        const std::size_t len = std::min(CHUNK, left.size() - start);
        float* cl = left.data() + start;
        float* cr = right.data() + start;
        const bool reducing = peaks_and_required_gains(cl, cr, k.threshold_lin, in_peak.data(), required.data(), len);
        // Both rings are kept written in either mode, so a switch to lookahead
        // never replays stale audio or stale gains.
        // Kept reduced modulo the ring so the counter stays exact in long sessions.
        copy_to_ring(required.data(), ring, GAIN_RING_FRAMES, pos, len);
        pos = (pos + len) % GAIN_RING_FRAMES;
        // The gain follower of this chunk beside the meters of the one before.
        const std::size_t both = std::min(len, meters.pending);
        auto interleaved = [&](auto&& follow) {
            for (std::size_t j = 0; j < both; ++j) {
                follow(j);
                meters.step(k, j);
            }
            for (std::size_t j = both; j < len; ++j) follow(j);
            for (std::size_t j = both; j < meters.pending; ++j) meters.step(k, j);
            meters.pending = 0;  // all stepped
        };
        // Most of the time nothing is limited: with only unity gains in the
        // window and the chunk, each frame's gain is 1 + (g - 1) r. Once g has
        // recovered to where that step rounds back to g (1, or just below it),
        // it holds for the whole chunk.
        const bool idle = !reducing && !(1.0f < g) && 1.0f + (g - 1.0f) * r == g && (!lookahead || minimum.at_unity());
        if (lookahead) {
            // What each frame plays: the frame `window` before it, from the ring
            // while that lies before this chunk, else from the chunk itself
            // (the ring is longer than the window, so this chunk's writes never
            // land where it still reads).
            const std::size_t from_ring = std::min(len, window);
            copy_from_ring(rl, n_ring, rd, src_l.data(), from_ring);
            copy_from_ring(rr, n_ring, rd, src_r.data(), from_ring);
            std::copy_n(cl, len - from_ring, src_l.data() + from_ring);
            std::copy_n(cr, len - from_ring, src_r.data() + from_ring);
            rd = (rd + len) % n_ring;
        }
        if (idle) {
            std::fill_n(gain.data(), len, g);
            if (lookahead) minimum.settle_at_unity(static_cast<std::int64_t>(start + len - 1));
            meters.drain(k);
        } else if (lookahead) {
            interleaved([&](std::size_t j) {
                const float m_w = minimum.push(static_cast<std::int64_t>(start + j), required[j]);
                g = m_w < g ? m_w : m_w + (g - m_w) * r;
                gain[j] = g;
            });
        } else {
            interleaved([&](std::size_t j) {
                g = required[j] < g ? required[j] : required[j] + (g - required[j]) * r;
                gain[j] = g;
            });
        }
        if (have_rings) {
            copy_to_ring(cl, rl, n_ring, w, len);
            copy_to_ring(cr, rr, n_ring, w, len);
            w = (w + len) % n_ring;
        }
        const float* from_l = lookahead ? src_l.data() : cl;
        const float* from_r = lookahead ? src_r.data() : cr;
        clips += static_cast<float>(
            apply_gain(from_l, from_r, gain.data(), gain_scale, k.ceiling_lin, cl, cr, out_peak.data(), len));
        meters.prepare(in_peak.data(), out_peak.data(), len);
    }
    meters.drain(k);

    state[S_GAIN] = g;
    state[S_DELAY_POS] = static_cast<float>(w);
    state[S_CLIP_COUNT] = clips;
    state[S_RING_POS] = static_cast<float>(pos);
    state[S_LEVEL_DB] = meters.level_db;
    state[S_GAIN_REDUCTION_DB] = meters.gr_db;
    state[S_RELEASE_COEF] = k.release;
    state[S_MAKEUP] = k.makeup;
    state[S_THRESHOLD_LIN] = k.threshold_lin;
    state[S_CEILING_LIN] = k.ceiling_lin;
}

void process_limiter_slot(const effect_params::SlotParams& p, std::span<float> state, std::span<float> ring_left,
                          std::span<float> ring_right, float sample_rate_hz, std::span<float> left,
                          std::span<float> right) noexcept {
    // Threshold, release and ceiling are clamped by the block itself; an
    // absent ceiling follows the threshold.
    const float look = p.at_or(3, 2.0f);
    const float lookahead = (std::isfinite(look) && look > 0.0f) ? look : 2.0f;
    const float mode = p.at_or(4, 0.0f) >= 0.5f ? 1.0f : 0.0f;
    if (std::min(ring_left.size(), ring_right.size()) < 2) {
        ring_left = {};
        ring_right = {};
    }
    process_limiter_block(state, ring_left, ring_right, sample_rate_hz, p.at_or(0, 0.0f), p.at_or(1, 50.0f),
                          p.at_or(2, effect_params::QUIET_NAN), lookahead, mode, left, right);
}

}  // namespace effects_limiter
