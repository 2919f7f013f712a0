// Frozen copy of the unit as it was before its rework, kept for the
// equivalence tests: the reworked unit must match it within tolerance.
#include "effects/effects_chorus.h"
#include "effects_reference.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "delay_line.h"
#include "param_smoother.h"
#include "numeric.h"

namespace reference::effects_chorus {
using namespace ::effects_chorus;
namespace {

namespace ps = reference::param_smoother;
using effect_params::clamp_nan_or;
using effect_params::clamp_or;
using effect_params::PI;
using effect_params::ring_value;
using effect_params::S_INIT;
using effect_params::SlotParams;
using numeric::TWO_PI;

// Indices into the slot's float state, which carries the chorus from block to block. The three
// phase entries per channel are kept even when two voices play.
constexpr std::size_t CH_WRITE = 0;
constexpr std::size_t CH_PHASE_L = 1;  // 1..3
constexpr std::size_t CH_PHASE_R = 4;  // 4..6
constexpr std::size_t CH_WET = 7, CH_FEEDBACK = 8;
// With at least 512 frames the longest delay, ring - 2, is at least 510, so the upper delay limit
// stays well above the lower limit of 2.
constexpr std::size_t CHORUS_MIN_RING = 512;
// Shortest modulated delay: a Hermite read closer than 2 frames to the write
// position would take the slot about to be overwritten (the oldest audio).
constexpr float CHORUS_MIN_DELAY_FRAMES = 2.0f;

// Rebuilt for each block from the slot's parameters. Call set_targets before set_sample_rate,
// which derives its values from the rate, delay, depth and voice count set there.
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
        // A count of 2.5 or more gives three voices; anything lower, and any value that is not
        // finite, gives two.
        const float v = p.at(4);
        voices = (std::isfinite(v) && v >= 2.5f) ? 3 : 2;
        // Zero, negative and non-finite angles mean a quarter turn, not zero offset. Larger angles
        // wrap: 450 degrees becomes 90.
        const float deg = p.at(5);
        // In double: deg * pi overflows a float for the largest finite angles.
        stereo_phase = (std::isfinite(deg) && deg > 0.0f)
                           ? numeric::to_f32(
                                 std::fmod(static_cast<double>(deg) * std::numbers::pi / 180.0, 2.0 * std::numbers::pi))
                           : 0.5f * PI;
    }

    // Turns the settings into per-sample units. At 48 kHz a 20 ms delay is 960 frames and a depth
    // of 0.5 swings it by 1.875 ms, or 90 frames, so reads move between 870 and 1050 frames back.
    void set_sample_rate(float sr, std::size_t ring) noexcept {
        increment = TWO_PI * rate_hz / sr;
        base_delay = delay_ms / 1000.0f * sr;
        excursion = depth * 3.75f * 0.001f * sr;
        max_delay = static_cast<float>(ring - 2);
        voice_gain = 1.0f / std::sqrt(static_cast<float>(voices));
        feedback_mean = 1.0f / static_cast<float>(voices);
    }

    // The second voice starts a quarter turn in. The third starts half a turn in if three voices
    // play, otherwise at 0.
    float initial_phase(std::size_t voice) const noexcept {
        if (voice == 1) return 0.5f * PI;
        if (voice == 2) return voices == 3 ? PI : 0.0f;
        return 0.0f;
    }
};

}  // namespace

// Processes both channels in place and returns the count that ring_value keeps in bad. With a ring
// that is too short it returns 0 and leaves audio and state alone.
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
        // The stereo offset goes in only when a phase is seeded. After that both sides advance by
        // the same increment, so a later change of angle does not move a running right channel.
        if (first || !std::isfinite(pr)) pr = pl + u.stereo_phase;
        phase_l[v] = pl;
        phase_r[v] = pr;
    }
    state[S_INIT] = 1.0f;
    // The write position is stored as a float. One that is not finite, negative or past the end,
    // for example after the ring became shorter, restarts at 0.
    const float stored_w = state[CH_WRITE];
    std::size_t w = (std::isfinite(stored_w) && stored_w >= 0.0f && stored_w < static_cast<float>(ring))
                        ? static_cast<std::size_t>(stored_w)
                        : 0;
    // Wet and feedback are stored in an encoded form: read_offset8 here and store_offset8 at the
    // end must stay paired.
    float wet = ps::read_offset8(state[CH_WET], u.wet);
    float feedback = ps::read_offset8(state[CH_FEEDBACK], u.feedback);
    float* rl = ring_left.data();
    float* rr = ring_right.data();
    const std::size_t nv = u.voices;
    // No wet level in 0..1 equals -1, so the first sample computes the gains; later ones do so
    // only while wet still moves.
    float mixed_for = -1.0f;
    ps::MixGains mix{0.0f, 1.0f};
    using reference::delay_line::read_hermite;

    for (std::size_t i = 0; i < left.size(); ++i) {
        wet = ps::step(wet, u.wet, c);
        feedback = ps::step(feedback, u.feedback, c);
        float sum_l = 0.0f;
        float sum_r = 0.0f;
        // All voices read the ring before this sample is written at w, so a delay reaches only
        // earlier audio.
        for (std::size_t v = 0; v < nv; ++v) {
            const float dl = std::min(
                std::max(u.base_delay + std::sin(phase_l[v]) * u.excursion, CHORUS_MIN_DELAY_FRAMES), u.max_delay);
            const float dr = std::min(
                std::max(u.base_delay + std::sin(phase_r[v]) * u.excursion, CHORUS_MIN_DELAY_FRAMES), u.max_delay);
            sum_l += read_hermite(rl, ring, w, dl);
            sum_r += read_hermite(rr, ring, w, dr);
            phase_l[v] += u.increment;
            // One subtraction is enough: a seeded phase stays below 3 pi and the increment is a
            // small part of a turn.
            if (phase_l[v] >= TWO_PI) phase_l[v] -= TWO_PI;
            phase_r[v] += u.increment;
            if (phase_r[v] >= TWO_PI) phase_r[v] -= TWO_PI;
        }
        // The input is copied because the output replaces it in the same buffers, after the ring
        // write has used it.
        const float dry_l = left[i];
        const float dry_r = right[i];
        // The loop feeds back the mean of the voices, so its gain stays at
        // |feedback| <= 0.95 even when the voices line up; the wet output
        // keeps the 1/sqrt(V) voice gain.
        rl[w] = ring_value(sum_l * u.feedback_mean * feedback + dry_l, bad);
        rr[w] = ring_value(sum_r * u.feedback_mean * feedback + dry_r, bad);
        w = (w + 1 == ring) ? 0 : w + 1;
        if (wet != mixed_for) {
            mix = ps::equal_power(wet);
            mixed_for = wet;
        }
        // The voice gain is 1/sqrt(2), about 0.707, for two voices and about 0.577 for three,
        // which keeps the power of unrelated voices level as the count changes.
        left[i] = sum_l * u.voice_gain * mix.wet + dry_l * mix.dry;
        right[i] = sum_r * u.voice_gain * mix.wet + dry_r * mix.dry;
    }
    state[CH_WRITE] = static_cast<float>(w);
    for (std::size_t v = 0; v < 3; ++v) {
        state[CH_PHASE_L + v] = phase_l[v];
        state[CH_PHASE_R + v] = phase_r[v];
    }
    state[CH_WET] = ps::store_offset8(wet);
    state[CH_FEEDBACK] = ps::store_offset8(feedback);
    return bad;
}

}  // namespace reference::effects_chorus
