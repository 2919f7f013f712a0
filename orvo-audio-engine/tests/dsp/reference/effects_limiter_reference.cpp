// Frozen copy of the unit as it was before its rework, kept for the
// equivalence tests: the reworked unit must match it within tolerance.
#include "effects/effects_limiter.h"
#include "effects_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "delay_line.h"
#include "numeric.h"

namespace reference::effects_limiter {
using namespace ::effects_limiter;
namespace {

constexpr float SILENT_DB = -120.0f;

using effect_params::usable_rate;

// NaN-safe peak: a non-finite sample counts as an infinite peak.
float frame_peak(float l, float r) noexcept {
    const float p = std::max(std::fabs(l), std::fabs(r));
    return std::isfinite(l) && std::isfinite(r) ? p : std::numeric_limits<float>::infinity();
}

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
        threshold_lin = thr > -120.0f ? std::pow(10.0f, thr / 20.0f) : 0.0f;
        ceiling_lin = ceil > -120.0f ? std::pow(10.0f, ceil / 20.0f) : 0.0f;
        makeup = threshold_lin > 1e-12f ? ceiling_lin / threshold_lin : 1.0f;
    }

    float required_gain(float peak) const noexcept {
        if (peak <= 1e-12f || std::isinf(peak)) return 1.0f;
        return std::min(1.0f, threshold_lin / peak);
    }
};

struct Meters {
    float level_db;
    float gr_db;

    void update(const LimiterCoefficients& k, float p, float q) noexcept {
        if (p <= 1e-12f) {
            const float coef = level_db < SILENT_DB ? k.meter_attack : k.meter_release;
            level_db = SILENT_DB + (level_db - SILENT_DB) * coef;
        } else {
            const float target = 20.0f * std::log10(p);
            const float coef = target > level_db ? k.meter_attack : k.meter_release;
            level_db = target + (level_db - target) * coef;
        }
        float inst = 0.0f;
        if (p > 1e-12f && std::isfinite(p) && std::isfinite(q) && q < p * 0.999999f) {
            inst = std::max(0.0f, -20.0f * std::log10(std::max(q / p, 1e-12f)));
        }
        const float coef = inst > gr_db ? k.gr_rise : k.gr_fall;
        gr_db = inst + (gr_db - inst) * coef;
    }
};

// Scales a frame down to the ceiling when it exceeds it; returns 1 when it did.
float ceiling_guard(float ceiling, float& l, float& r) noexcept {
    const float q = std::max(std::fabs(l), std::fabs(r));
    if (ceiling > 0.0f && q > ceiling + 1e-6f) {
        const float s = ceiling / q;
        l *= s;
        r *= s;
        return 1.0f;
    }
    return 0.0f;
}

// Minimum of the `window` most recent ring entries ending at `pos`, scanned as
// at most two contiguous runs with four independent minima (the entries are
// always finite, so the order of comparisons does not change the result).
float run_minimum(const float* v, std::size_t n, float m) noexcept {
    float m1 = m, m2 = m, m3 = m;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        m = v[i] < m ? v[i] : m;
        m1 = v[i + 1] < m1 ? v[i + 1] : m1;
        m2 = v[i + 2] < m2 ? v[i + 2] : m2;
        m3 = v[i + 3] < m3 ? v[i + 3] : m3;
    }
    for (; i < n; ++i) m = v[i] < m ? v[i] : m;
    return std::min(std::min(m, m1), std::min(m2, m3));
}
float window_minimum(const float* ring, std::size_t pos, std::size_t window) noexcept {
    if (window <= pos + 1) return run_minimum(ring + (pos + 1 - window), window, ring[pos]);
    const float m = run_minimum(ring, pos + 1, ring[pos]);
    const std::size_t wrapped = window - (pos + 1);
    return run_minimum(ring + (GAIN_RING_FRAMES - wrapped), wrapped, m);
}

}  // namespace

std::size_t window_frames(float sample_rate_hz, float lookahead_ms, std::size_t ring_frames) noexcept {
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
        if (!std::isfinite(ring[i])) ring[i] = 1.0f;
    }

    const std::size_t n_ring = std::min(ring_left.size(), ring_right.size());
    const bool have_rings = n_ring >= 2;
    const bool lookahead = mode >= 0.5f && have_rings;
    const std::size_t window = have_rings ? window_frames(sample_rate_hz, lookahead_ms, n_ring) : 0;

    float g = state[S_GAIN];
    float clips = state[S_CLIP_COUNT];
    Meters meters{state[S_LEVEL_DB], state[S_GAIN_REDUCTION_DB]};
    std::size_t pos = reference::delay_line::stored_position(state[S_RING_POS], GAIN_RING_FRAMES);
    std::size_t w = have_rings ? reference::delay_line::stored_position(state[S_DELAY_POS], n_ring) : 0;
    float* rl = ring_left.data();
    float* rr = ring_right.data();
    const float r = k.release;
    const float gain_scale = k.makeup;

    for (std::size_t i = 0; i < left.size(); ++i) {
        const float in_l = left[i];
        const float in_r = right[i];
        const float p = frame_peak(in_l, in_r);
        const float g_req = k.required_gain(p);
        // Both rings are kept written in either mode, so a switch to lookahead
        // never replays stale audio or stale gains.
        ring[pos] = g_req;
        float out_l = in_l;
        float out_r = in_r;
        if (lookahead) {
            const float m_w = window_minimum(ring, pos, window);
            g = m_w < g ? m_w : m_w + (g - m_w) * r;
            const std::size_t rd = (w + n_ring - window) % n_ring;
            out_l = rl[rd];
            out_r = rr[rd];
        } else {
            g = g_req < g ? g_req : g_req + (g - g_req) * r;
        }
        if (have_rings) {
            rl[w] = in_l;
            rr[w] = in_r;
            w = (w + 1 == n_ring) ? 0 : w + 1;
        }
        out_l *= g * gain_scale;
        out_r *= g * gain_scale;
        clips += ceiling_guard(k.ceiling_lin, out_l, out_r);
        meters.update(k, p, std::max(std::fabs(out_l), std::fabs(out_r)));
        left[i] = out_l;
        right[i] = out_r;
        // Kept reduced modulo the ring so the counter stays exact in long sessions.
        pos = (pos + 1) % GAIN_RING_FRAMES;
    }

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

}  // namespace reference::effects_limiter
