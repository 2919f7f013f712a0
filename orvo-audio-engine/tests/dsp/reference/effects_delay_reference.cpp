// Frozen copy of the unit as it was before its rework, kept for the
// equivalence tests: the reworked unit must match it within tolerance.
#include "effects/effects_delay.h"
#include "effects_reference.h"

#include <algorithm>
#include <cmath>

#include "delay_line.h"
#include "numeric.h"
#include "param_smoother.h"

namespace reference::effects_delay {
using namespace ::effects_delay;
namespace {

namespace ps = reference::param_smoother;
using effect_params::clamp_nan_or;
using effect_params::clamp_or;
using effect_params::finite_or;
using effect_params::PI;
using effect_params::recover;
using effect_params::ring_value;
using effect_params::S_INIT;
using effect_params::SlotParams;
using numeric::TWO_PI;

// State slot indexes. The scan in process_delay_slot walks from D_PREV_L to D_FB_R, so slots 0 to
// 8 must stay contiguous, and a new slot placed among them joins that check.
constexpr std::size_t D_PREV_L = 0, D_CUR_L = 1, D_PREV_R = 2, D_CUR_R = 3;
constexpr std::size_t D_FADE_LEFT = 4;
constexpr std::size_t D_GLIDE_L = 5, D_GLIDE_R = 6;
constexpr std::size_t D_FB_L = 7, D_FB_R = 8;
constexpr std::size_t D_WRITE = 9;
constexpr std::size_t D_WET = 10, D_FEEDBACK = 11;

// Settings of one block, rebuilt on each call of process_delay_slot; what has to outlive the block
// goes into the state span. set_targets must run before set_sample_rate, which turns the seconds
// and hertz into frames and coefficients.
struct DelayUnit {
    float time_s = 0.25f;
    float wet = 0.0f;
    float feedback = 0.0f;
    float damping_hz = 6000.0f;
    bool ping_pong = false;
    bool tape = false;
    float offset_s = 0.0f;
    // Per block.
    float target_l = 1.0f;
    float target_r = 1.0f;
    float feedback_coef = 0.0f;
    float glide_coef = 0.0f;
    float crossfade_frames = 1.0f;

    // A NaN in slot 4 or 5 fails the comparison and reads as off. The offset arrives in
    // milliseconds and has no range limit here, because set_sample_rate limits the summed delay to
    // the ring.
    void set_targets(const SlotParams& p) noexcept {
        time_s = clamp_or(p.at(0), 0.001f, 2.0f, 0.25f);
        feedback = clamp_or(p.at(1), 0.0f, 0.95f, 0.0f);
        wet = clamp_or(p.at(2), 0.0f, 1.0f, 0.0f);
        damping_hz = clamp_or(p.at(3), 2000.0f, 10000.0f, 6000.0f);
        ping_pong = p.at(4) >= 0.5f;
        tape = p.at(5) >= 0.5f;
        offset_s = finite_or(p.at(6) / 1000.0f, 0.0f);
    }

    // Delays are held between 1 and ring - 1 frames: 0.25 s at 48000 Hz asks for 12000 frames, but
    // a ring of 8000 gives 7999. The offset moves the right channel only.
    void set_sample_rate(float sr, std::size_t ring) noexcept {
        const float hi = static_cast<float>(ring - 1);
        target_l = clamp_nan_or(time_s * sr, 1.0f, hi, 1.0f);
        target_r = clamp_nan_or((time_s + offset_s) * sr, 1.0f, hi, 1.0f);
        feedback_coef = std::exp(-TWO_PI * damping_hz / sr);
        // Glide and crossfade both use 50 ms, but differently: as a time constant here, and as a
        // fixed length below, 2400 frames at 48000 Hz.
        glide_coef = std::exp(-1.0f / (0.05f * sr));
        crossfade_frames = std::max(std::floor(0.05f * sr), 1.0f);
    }
};

}  // namespace

// Each frame reads both rings, mixes, filters the feedback and then writes the rings. The loop
// length comes from left, so right must be at least as long. The result is the running count in
// bad.
std::size_t process_delay_slot(const SlotParams& p, std::span<float> state, std::span<float> ring_left,
                               std::span<float> ring_right, float sr, float c, std::span<float> left,
                               std::span<float> right) noexcept {
    // The shorter ring sets the wrap point for both, so one write position serves the two
    // channels. Below two frames the range 1 to ring - 1 is empty, and the audio is left as it is.
    const std::size_t ring = std::min(ring_left.size(), ring_right.size());
    if (ring < 2) return 0;
    DelayUnit u;
    u.set_targets(p);
    u.set_sample_rate(sr, ring);
    std::size_t bad = 0;
    for (std::size_t i = D_PREV_L; i <= D_FB_R; ++i) {
        // One non-finite slot is enough to restart, and the break makes the scan count it once.
        if (!std::isfinite(state[i])) {
            state[S_INIT] = 0.0f;  // restart from the targets
            ++bad;
            break;
        }
    }
    if (state[S_INIT] < 0.5f) {
        // Previous and current delay start equal with no fade pending, so the first block reads
        // straight from the target delay. The rings keep their contents.
        state[D_PREV_L] = state[D_CUR_L] = u.target_l;
        state[D_PREV_R] = state[D_CUR_R] = u.target_r;
        state[D_GLIDE_L] = u.target_l;
        state[D_GLIDE_R] = u.target_r;
        state[D_FADE_LEFT] = 0.0f;
        state[D_FB_L] = state[D_FB_R] = 0.0f;
        state[S_INIT] = 1.0f;
    } else if (!u.tape &&
               (std::fabs(state[D_CUR_L] - u.target_l) > 0.5f || std::fabs(state[D_CUR_R] - u.target_r) > 0.5f)) {
        // The old current delay becomes the start of a new fade. Differences of half a frame or
        // less start none. Tape mode skips this branch, so D_CUR stays put until tape is switched
        // off.
        state[D_PREV_L] = state[D_CUR_L];
        state[D_PREV_R] = state[D_CUR_R];
        state[D_CUR_L] = u.target_l;
        state[D_CUR_R] = u.target_r;
        state[D_FADE_LEFT] = u.crossfade_frames;
    }
    const float hi = static_cast<float>(ring - 1);
    // The stored delays are limited again because they have to fit the ring passed in this call.
    const float prev_l = std::clamp(state[D_PREV_L], 1.0f, hi), cur_l = std::clamp(state[D_CUR_L], 1.0f, hi);
    const float prev_r = std::clamp(state[D_PREV_R], 1.0f, hi), cur_r = std::clamp(state[D_CUR_R], 1.0f, hi);
    float fade_left = std::max(state[D_FADE_LEFT], 0.0f);
    float glide_l = state[D_GLIDE_L], glide_r = state[D_GLIDE_R];
    float fb_l = state[D_FB_L], fb_r = state[D_FB_R];
    std::size_t w = reference::delay_line::stored_position(state[D_WRITE], ring);
    // Wet and feedback pass through read_offset8 here and store_offset8 at the end; the two sides
    // must change together.
    float wet = ps::read_offset8(state[D_WET], u.wet);
    float feedback = ps::read_offset8(state[D_FEEDBACK], u.feedback);
    float* rl = ring_left.data();
    float* rr = ring_right.data();
    const float fade_frames = u.crossfade_frames;
    const float a_f = u.feedback_coef;
    const float a_t = u.glide_coef;
    // This lies outside the 0 to 1 range of the wet target, so the first frame computes the gains;
    // later frames do so only when wet has moved.
    float mixed_for = -1.0f;
    ps::MixGains mix{0.0f, 1.0f};
    using reference::delay_line::read_linear;

    for (std::size_t i = 0; i < left.size(); ++i) {
        wet = ps::step(wet, u.wet, c);
        feedback = ps::step(feedback, u.feedback, c);
        float read_l;
        float read_r;
        if (u.tape) {
            // Each frame keeps the share a_t of the remaining distance, so the read point slides
            // to the target and the pitch bends on the way.
            glide_l = u.target_l + (glide_l - u.target_l) * a_t;
            glide_r = u.target_r + (glide_r - u.target_r) * a_t;
            read_l = read_linear(rl, ring, w, std::clamp(glide_l, 1.0f, hi));
            read_r = read_linear(rr, ring, w, std::clamp(glide_r, 1.0f, hi));
        } else if (fade_left > 0.0f) {
            // Runs from 1/N on the first fading frame to exactly 1 on the last: with N = 2400,
            // fade_left 2400 gives 1/2400 and fade_left 1 gives 1. The unfaded read then follows
            // without a step.
            const float fade = std::min((fade_frames + 1.0f - fade_left) / fade_frames, 1.0f);
            const float s = std::sin(fade * PI * 0.5f);
            const float co = std::cos(fade * PI * 0.5f);
            read_l = read_linear(rl, ring, w, cur_l) * s + read_linear(rl, ring, w, prev_l) * co;
            read_r = read_linear(rr, ring, w, cur_r) * s + read_linear(rr, ring, w, prev_r) * co;
            fade_left -= 1.0f;
        } else {
            read_l = read_linear(rl, ring, w, cur_l);
            read_r = read_linear(rr, ring, w, cur_r);
        }
        if (wet != mixed_for) {
            mix = ps::equal_power(wet);
            mixed_for = wet;
        }
        // The input is kept because the next lines overwrite it and the ring write still needs it.
        const float dry_l = left[i];
        const float dry_r = right[i];
        left[i] = read_l * mix.wet + dry_l * mix.dry;
        right[i] = read_r * mix.wet + dry_r * mix.dry;
        // One-pole low-pass over a soft limiter. 0.5 * tanh(2x) has slope 1 near zero and stays
        // within 0.5, so a read of 1.0 enters as about 0.48 and the loop cannot run away.
        fb_l = fb_l * a_f + (1.0f - a_f) * 0.5f * std::tanh(2.0f * read_l);
        fb_r = fb_r * a_f + (1.0f - a_f) * 0.5f * std::tanh(2.0f * read_r);
        const float send_l = feedback * fb_l;
        const float send_r = feedback * fb_r;
        if (u.ping_pong) {
            // The mono sum enters the left ring only, and each ring is fed from the other's
            // output, so the echoes alternate between left and right.
            rl[w] = ring_value((dry_l + dry_r) * 0.5f + send_r, bad);
            rr[w] = ring_value(send_l, bad);
        } else {
            rl[w] = ring_value(dry_l + send_l, bad);
            rr[w] = ring_value(dry_r + send_r, bad);
        }
        w = (w + 1 == ring) ? 0 : w + 1;
    }
    recover(fb_l, 0.0f, bad);
    recover(fb_r, 0.0f, bad);
    recover(glide_l, u.target_l, bad);
    recover(glide_r, u.target_r, bad);
    state[D_FADE_LEFT] = fade_left;
    state[D_GLIDE_L] = glide_l;
    state[D_GLIDE_R] = glide_r;
    state[D_FB_L] = fb_l;
    state[D_FB_R] = fb_r;
    // A float holds whole numbers exactly up to 16777216, so the position survives storage for
    // rings up to that length.
    state[D_WRITE] = static_cast<float>(w);
    state[D_WET] = ps::store_offset8(wet);
    state[D_FEEDBACK] = ps::store_offset8(feedback);
    return bad;
}

}  // namespace reference::effects_delay
