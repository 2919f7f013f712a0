#include "effects/effects_chorus.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "dsp/block_math.h"
#include "dsp/delay_line.h"
#include "dsp/param_smoother.h"
#include "numeric.h"

namespace effects_chorus {
namespace {

namespace ps = dsp::param_smoother;
using effect_params::clamp_nan_or;
using effect_params::clamp_or;
using effect_params::PI;
using effect_params::S_INIT;
using effect_params::SlotParams;
using numeric::TWO_PI;

constexpr std::size_t CH_WRITE = 0;
constexpr std::size_t CH_PHASE_L = 1;  // 1..3
constexpr std::size_t CH_PHASE_R = 4;  // 4..6
constexpr std::size_t CH_WET = 7, CH_FEEDBACK = 8;
constexpr std::size_t CHORUS_MIN_RING = 512;
// Shortest modulated delay: a Hermite read closer than 2 frames to the write
// position would take the slot about to be overwritten (the oldest audio).
constexpr float CHORUS_MIN_DELAY_FRAMES = 2.0f;

struct ChorusUnit {
    float rate_hz = 0.5f;
    float delay_ms = 20.0f;
    float depth = 0.5f;
    float wet = 0.0f;
    float feedback = 0.0f;
    std::size_t voices = 2;
    float stereo_phase = 0.5f * PI;
    // Per block.
    float increment = 0.0f;
    float base_delay = 0.0f;
    float excursion = 0.0f;
    float max_delay = 0.0f;
    float voice_gain = 0.0f;
    float feedback_mean = 0.0f;

    void set_targets(const SlotParams& p) noexcept {
        // Not-a-number rate, delay and depth take the descriptor defaults;
        // infinities clamp to the range ends.
        rate_hz = clamp_nan_or(p.at(0), 0.05f, 8.0f, 0.5f);
        delay_ms = clamp_nan_or(p.at(1), 0.5f, 30.0f, 20.0f);
        depth = clamp_nan_or(p.at(2), 0.0f, 1.0f, 0.5f);
        wet = clamp_nan_or(p.at(3), 0.0f, 1.0f, 0.0f);
        feedback = clamp_or(p.at(6), -0.95f, 0.95f, 0.0f);
        const float v = p.at(4);
        voices = (std::isfinite(v) && v >= 2.5f) ? 3 : 2;
        const float deg = p.at(5);
        // In double: deg * pi overflows a float for the largest finite angles.
        stereo_phase =
            (std::isfinite(deg) && deg > 0.0f)
                ? numeric::to_f32(std::fmod(static_cast<double>(deg) * std::numbers::pi / 180.0, numeric::TWO_PI_D))
                : 0.5f * PI;
    }

    void set_sample_rate(float sr, std::size_t ring) noexcept {
        increment = TWO_PI * rate_hz / sr;
        base_delay = delay_ms / 1000.0f * sr;
        excursion = depth * 3.75f * 0.001f * sr;
        max_delay = static_cast<float>(ring - 2);
        voice_gain = 1.0f / std::sqrt(static_cast<float>(voices));
        feedback_mean = 1.0f / static_cast<float>(voices);
    }

    float initial_phase(std::size_t voice) const noexcept {
        if (voice == 1) return 0.5f * PI;
        if (voice == 2) return voices == 3 ? PI : 0.0f;
        return 0.0f;
    }
};

}  // namespace

std::size_t process_chorus_slot(const SlotParams& p, std::span<float> state, std::span<float> ring_left,
                                std::span<float> ring_right, float sr, float c, std::span<float> left,
                                std::span<float> right) noexcept {
    const std::size_t ring = std::min(ring_left.size(), ring_right.size());
    if (ring < CHORUS_MIN_RING) return 0;
    ChorusUnit u;
    u.set_targets(p);
    u.set_sample_rate(sr, ring);
    std::size_t bad = 0;
    const bool first = state[S_INIT] < 0.5f;
    std::array<float, 3> phase_l{};
    std::array<float, 3> phase_r{};
    for (std::size_t v = 0; v < 3; ++v) {
        float pl = state[CH_PHASE_L + v];
        float pr = state[CH_PHASE_R + v];
        if (first || !std::isfinite(pl)) pl = u.initial_phase(v);
        if (first || !std::isfinite(pr)) pr = pl + u.stereo_phase;
        phase_l[v] = pl;
        phase_r[v] = pr;
    }
    state[S_INIT] = 1.0f;
    const float stored_w = state[CH_WRITE];
    std::size_t w = (std::isfinite(stored_w) && stored_w >= 0.0f && stored_w < static_cast<float>(ring))
                        ? static_cast<std::size_t>(stored_w)
                        : 0;
    ps::SmoothedMix mix{ps::read_offset8(state[CH_WET], u.wet), u.wet, c};
    float feedback = ps::read_offset8(state[CH_FEEDBACK], u.feedback);
    float* rl = ring_left.data();
    float* rr = ring_right.data();
    const std::size_t nv = u.voices;
    bool feedback_settled = ps::holds(feedback, u.feedback, c);

    for (std::size_t start = 0; start < left.size(); start += effect_params::MAX_BLOCK_FRAMES) {
        const std::size_t n = std::min(left.size() - start, effect_params::MAX_BLOCK_FRAMES);
        float* xl = left.data() + start;
        float* xr = right.data() + start;
        // The modulated delays of every voice, channel and frame first: the
        // LFO phases only advance, so their sines are one block evaluation.
        std::array<std::array<float, effect_params::MAX_BLOCK_FRAMES>, 6> delay;
        // Every voice and channel's phase in one loop, so their serial
        // additions overlap.
        std::array<float, 6> phase{};
        for (std::size_t v = 0; v < nv; ++v) {
            phase[2 * v] = phase_l[v];
            phase[2 * v + 1] = phase_r[v];
        }
        const std::size_t lines = 2 * nv;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < 6; ++k) {
                delay[k][i] = phase[k];
                const float next = phase[k] + u.increment;
                phase[k] = next >= TWO_PI ? next - TWO_PI : next;
            }
        }
        for (std::size_t v = 0; v < nv; ++v) {
            phase_l[v] = phase[2 * v];
            phase_r[v] = phase[2 * v + 1];
        }
        for (std::size_t k = 0; k < lines; ++k) {
            float* d = delay[k].data();
            dsp::block_math::sin_block(d, d, n);
            for (std::size_t i = 0; i < n; ++i) {
                d[i] = std::min(std::max(u.base_delay + d[i] * u.excursion, CHORUS_MIN_DELAY_FRAMES), u.max_delay);
            }
        }
        // The shortest delay bounds how many frames can be read before
        // writing. A sine is at least -1, so base - excursion bounds every
        // delay from below (rounding keeps the order); where that bound is
        // short the delays themselves are searched.
        float shortest = std::min(std::max(u.base_delay - u.excursion, CHORUS_MIN_DELAY_FRAMES), u.max_delay);
        if (shortest < 64.0f) {
            shortest = u.max_delay;
            for (std::size_t k = 0; k < lines; ++k) {
                for (std::size_t i = 0; i < n; ++i) shortest = std::min(shortest, delay[k][i]);
            }
        }
        // The smoothed amounts per frame (constant once settled).
        std::array<float, effect_params::MAX_BLOCK_FRAMES> feedback_at, wet_at, dry_at;
        for (std::size_t i = 0; i < n; ++i) {
            feedback = ps::step_unless_settled(feedback, u.feedback, c, feedback_settled);
            feedback_at[i] = feedback;
        }
        mix.fill(wet_at.data(), dry_at.data(), n);
        // Runs of frames whose reads all lie behind the run's first write
        // (the feedback reaches a read only after its delay), and whose
        // writes do not pass the ring's end: each run reads every voice for
        // all its frames, then writes.
        const std::size_t run = std::max<std::size_t>(static_cast<std::size_t>(shortest), 2) - 1;
        std::array<float, effect_params::MAX_BLOCK_FRAMES> sum_l, sum_r;
        for (std::size_t at = 0; at < n;) {
            const std::size_t len = std::min({n - at, run, ring - w});
            std::fill_n(sum_l.data(), len, 0.0f);
            std::fill_n(sum_r.data(), len, 0.0f);
            for (std::size_t v = 0; v < nv; ++v) {
                dsp::delay_line::add_hermite_reads(rl, ring, w, delay[2 * v].data() + at, len, sum_l.data());
                dsp::delay_line::add_hermite_reads(rr, ring, w, delay[2 * v + 1].data() + at, len, sum_r.data());
            }
            for (std::size_t i = 0; i < len; ++i) {
                const std::size_t f = at + i;
                // The loop feeds back the mean of the voices, so its gain
                // stays at |feedback| <= 0.95 even when the voices line up;
                // the wet output keeps the 1/sqrt(V) voice gain.
                rl[w + i] = sum_l[i] * u.feedback_mean * feedback_at[f] + xl[f];
                rr[w + i] = sum_r[i] * u.feedback_mean * feedback_at[f] + xr[f];
                xl[f] = sum_l[i] * u.voice_gain * wet_at[f] + xl[f] * dry_at[f];
                xr[f] = sum_r[i] * u.voice_gain * wet_at[f] + xr[f] * dry_at[f];
            }
            // Values that are not finite are counted and stored as 0.
            for (float* ring_side : {rl, rr}) {
                for (std::size_t i = 0; i < len; ++i) {
                    const float v = ring_side[w + i];
                    bad += std::fabs(v) <= std::numeric_limits<float>::max() ? 0 : 1;
                    ring_side[w + i] = std::fabs(v) <= std::numeric_limits<float>::max() ? v : 0.0f;
                }
            }
            w = w + len == ring ? 0 : w + len;
            at += len;
        }
    }
    state[CH_WRITE] = static_cast<float>(w);
    for (std::size_t v = 0; v < 3; ++v) {
        state[CH_PHASE_L + v] = phase_l[v];
        state[CH_PHASE_R + v] = phase_r[v];
    }
    state[CH_WET] = ps::store_offset8(mix.wet);
    state[CH_FEEDBACK] = ps::store_offset8(feedback);
    return bad;
}

}  // namespace effects_chorus
