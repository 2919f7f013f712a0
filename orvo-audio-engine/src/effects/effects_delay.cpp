/*
 * Stereo echo, run in place, that reads each channel's ring behind one shared write position and
 * writes back the dry input plus saturated, damped feedback. A DelayUnit built for each call turns
 * the slot's parameters into frame counts and coefficients; what must outlast the call lives in
 * the state floats and the two rings. A new delay time is reached by a crossfade between two fixed
 * reads or, in tape mode, by gliding the read position. Each sub-block reads and mixes first, then
 * computes the feedback, then writes both rings, and only then advances the write position.
 */
#include "effects/effects_delay.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "dsp/block_math.h"
#include "dsp/delay_line.h"
#include "dsp/param_smoother.h"
#include "numeric.h"

namespace effects_delay {
namespace {

namespace ps = dsp::param_smoother;
using effect_params::clamp_nan_or;
using effect_params::clamp_or;
using effect_params::finite_or;
using effect_params::PI;
using effect_params::recover;
using effect_params::ring_value;
using effect_params::S_INIT;
using effect_params::SlotParams;
using numeric::TWO_PI;

// D_PREV_L through D_FB_R must stay contiguous: process_delay_slot scans that whole range for
// values that are not finite.
constexpr std::size_t D_PREV_L = 0, D_CUR_L = 1, D_PREV_R = 2, D_CUR_R = 3;
constexpr std::size_t D_FADE_LEFT = 4;
constexpr std::size_t D_GLIDE_L = 5, D_GLIDE_R = 6;
constexpr std::size_t D_FB_L = 7, D_FB_R = 8;
constexpr std::size_t D_WRITE = 9;
constexpr std::size_t D_WET = 10, D_FEEDBACK = 11;

// Holds nothing between calls. set_targets must run before set_sample_rate, which turns its
// seconds and hertz into frames and coefficients.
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

    void set_targets(const SlotParams& p) noexcept {
        time_s = clamp_or(p.at(0), 0.001f, 2.0f, 0.25f);
        // The ceiling below 1 makes repeats die away even when the signal is too quiet for the
        // saturation to act.
        feedback = clamp_or(p.at(1), 0.0f, 0.95f, 0.0f);
        wet = clamp_or(p.at(2), 0.0f, 1.0f, 0.0f);
        damping_hz = clamp_or(p.at(3), 2000.0f, 10000.0f, 6000.0f);
        ping_pong = p.at(4) >= 0.5f;
        tape = p.at(5) >= 0.5f;
        offset_s = finite_or(p.at(6) / 1000.0f, 0.0f);
    }

    void set_sample_rate(float sr, std::size_t ring) noexcept {
        const float hi = static_cast<float>(ring - 1);
        // At 48 kHz, 0.25 s gives 12000 frames, and an offset of 10 ms puts the right side at
        // 12480. The offset may be negative, so the lower bound of one frame matters: a read must
        // stay behind the frame being written.
        target_l = clamp_nan_or(time_s * sr, 1.0f, hi, 1.0f);
        target_r = clamp_nan_or((time_s + offset_s) * sr, 1.0f, hi, 1.0f);
        feedback_coef = std::exp(-TWO_PI * damping_hz / sr);
        glide_coef = std::exp(-1.0f / (0.05f * sr));
        crossfade_frames = std::max(std::floor(0.05f * sr), 1.0f);
    }
};

// A run of linear reads d frames behind the write positions w, w + 1, ...
// (as read_linear, whose split of d is the same for every frame): one
// vector loop per stretch that does not pass the ring's end.
void read_run(const float* ring, std::size_t n, std::size_t w, float d, float* out, std::size_t len) noexcept {
    const dsp::delay_line::SplitPosition sp = dsp::delay_line::split_behind(d);
    std::size_t i0 = dsp::delay_line::wrap_near(static_cast<std::int64_t>(w) + sp.base, n);
    const float frac = sp.frac;
    for (std::size_t i = 0; i < len;) {
        // The last ring frame interpolates towards frame 0, so it is handled alone. With n = 8, i0
        // = 5 and len = 4, the vector loop reads 5 and 6, this branch reads 7, and the loop then
        // reads 0.
        if (i0 + 1 == n) {
            out[i] = ring[i0] + (ring[0] - ring[i0]) * frac;
            i0 = 0;
            ++i;
            continue;
        }
        // Stops one frame short of the ring's end because the loop also touches r[k + 1].
        const std::size_t part = std::min(len - i, n - 1 - i0);
        const float* r = ring + i0;
        float* o = out + i;
        for (std::size_t k = 0; k < part; ++k) o[k] = r[k] + (r[k + 1] - r[k]) * frac;
        i += part;
        i0 += part;
    }
}

// Writes a run of frames from position w on (wrapping at the ring's end),
// each through ring_value.
void write_run(float* ring, std::size_t n, std::size_t w, const float* v, std::size_t len, std::size_t& bad) noexcept {
    for (std::size_t i = 0; i < len;) {
        const std::size_t part = std::min(len - i, n - w);
        float* out = ring + w;
        const float* in = v + i;
        for (std::size_t k = 0; k < part; ++k) out[k] = ring_value(in[k], bad);
        i += part;
        w = w + part == n ? 0 : w + part;
    }
}

}  // namespace

std::size_t process_delay_slot(const SlotParams& p, std::span<float> state, std::span<float> ring_left,
                               std::span<float> ring_right, float sr, float c, std::span<float> left,
                               std::span<float> right) noexcept {
    const std::size_t ring = std::min(ring_left.size(), ring_right.size());
    // With fewer than two frames hi would be below 1 and the clamps below would have an inverted
    // range. The audio is left as it came.
    if (ring < 2) return 0;
    DelayUnit u;
    u.set_targets(p);
    u.set_sample_rate(sr, ring);
    std::size_t bad = 0;
    // Stops at the first hit, so this scan adds at most one to the count however many values are
    // bad. The ring contents and the write position survive the restart.
    for (std::size_t i = D_PREV_L; i <= D_FB_R; ++i) {
        if (!std::isfinite(state[i])) {
            state[S_INIT] = 0.0f;  // restart from the targets
            ++bad;
            break;
        }
    }
    if (state[S_INIT] < 0.5f) {
        state[D_PREV_L] = state[D_CUR_L] = u.target_l;
        state[D_PREV_R] = state[D_CUR_R] = u.target_r;
        state[D_GLIDE_L] = u.target_l;
        state[D_GLIDE_R] = u.target_r;
        state[D_FADE_LEFT] = 0.0f;
        state[D_FB_L] = state[D_FB_R] = 0.0f;
        state[S_INIT] = 1.0f;
    } else if (!u.tape &&
               (std::fabs(state[D_CUR_L] - u.target_l) > 0.5f || std::fabs(state[D_CUR_R] - u.target_r) > 0.5f)) {
        // The fade starts from the delay that was current until now. Changes of half a frame or
        // less leave the current delay alone and start no fade.
        state[D_PREV_L] = state[D_CUR_L];
        state[D_PREV_R] = state[D_CUR_R];
        state[D_CUR_L] = u.target_l;
        state[D_CUR_R] = u.target_r;
        state[D_FADE_LEFT] = u.crossfade_frames;
    }
    // Stored delays were limited by the ring of an earlier call, so they are clamped again to the
    // present one.
    const float hi = static_cast<float>(ring - 1);
    const float prev_l = std::clamp(state[D_PREV_L], 1.0f, hi), cur_l = std::clamp(state[D_CUR_L], 1.0f, hi);
    const float prev_r = std::clamp(state[D_PREV_R], 1.0f, hi), cur_r = std::clamp(state[D_CUR_R], 1.0f, hi);
    float fade_left = std::max(state[D_FADE_LEFT], 0.0f);
    float glide_l = state[D_GLIDE_L], glide_r = state[D_GLIDE_R];
    float fb_l = state[D_FB_L], fb_r = state[D_FB_R];
    std::size_t w = dsp::delay_line::stored_position(state[D_WRITE], ring);
    ps::SmoothedMix mix{ps::read_offset8(state[D_WET], u.wet), u.wet, c};
    float feedback = ps::read_offset8(state[D_FEEDBACK], u.feedback);
    float* rl = ring_left.data();
    float* rr = ring_right.data();
    const float fade_frames = u.crossfade_frames;
    const float a_f = u.feedback_coef;
    const float a_t = u.glide_coef;
    using dsp::delay_line::read_linear;

    // Sub-blocks short enough that no read reaches a frame written inside
    // them (every read lies at least `reach` frames back): the reads of a
    // sub-block first, their saturation as one block, then the writes.
    float reach = u.tape ? std::min(std::min(glide_l, glide_r), std::min(u.target_l, u.target_r))
                         : std::min(std::min(cur_l, cur_r), fade_left > 0.0f ? std::min(prev_l, prev_r) : hi);
    // Rounded down because a read 1000.7 frames back also touches the frame 1000 back. Sub-blocks
    // of up to 1000 frames then read only what earlier ones wrote; a delay of one frame means
    // sub-blocks of one frame.
    reach = std::isfinite(reach) ? std::clamp(std::floor(reach), 1.0f, hi) : 1.0f;
    const auto sub = static_cast<std::size_t>(std::min<float>(reach, effect_params::MAX_BLOCK_FRAMES));
    std::array<float, effect_params::MAX_BLOCK_FRAMES> read_l, read_r, sat_l, sat_r, wet_at, dry_at;
    bool feedback_settled = false;
    for (std::size_t start = 0; start < left.size(); start += sub) {
        const std::size_t len = std::min(sub, left.size() - start);
        float* xl = left.data() + start;
        float* xr = right.data() + start;
        if (!u.tape && !(fade_left > 0.0f)) {
            // Fixed delays: each side's reads are one run through its ring.
            read_run(rl, ring, w, cur_l, read_l.data(), len);
            read_run(rr, ring, w, cur_r, read_r.data(), len);
            mix.fill(wet_at.data(), dry_at.data(), len);
            // The dry frames go on into the writes below: keep them there.
            std::copy_n(xl, len, sat_l.data());
            std::copy_n(xr, len, sat_r.data());
            for (std::size_t i = 0; i < len; ++i) {
                xl[i] = read_l[i] * wet_at[i] + sat_l[i] * dry_at[i];
                xr[i] = read_r[i] * wet_at[i] + sat_r[i] * dry_at[i];
            }
        } else {
            std::size_t wr = w;
            for (std::size_t i = 0; i < len; ++i) {
                const ps::MixGains g = mix.next();
                if (u.tape) {
                    // Covers about 63% of the remaining distance in 50 ms: from 12000 towards
                    // 24000 frames at 48 kHz, it is near 19600 after 2400 frames. The moving read
                    // position bends the pitch meanwhile.
                    glide_l = u.target_l + (glide_l - u.target_l) * a_t;
                    glide_r = u.target_r + (glide_r - u.target_r) * a_t;
                    read_l[i] = read_linear(rl, ring, wr, std::clamp(glide_l, 1.0f, hi));
                    read_r[i] = read_linear(rr, ring, wr, std::clamp(glide_r, 1.0f, hi));
                } else if (fade_left > 0.0f) {
                    // Runs from 1 / fade_frames on the first frame to exactly 1 on the last, where
                    // fade_left is 1. The sine and cosine gains keep the sum of their squares at
                    // 1, about 0.707 each halfway.
                    const float fade = std::min((fade_frames + 1.0f - fade_left) / fade_frames, 1.0f);
                    const float sn = std::sin(fade * PI * 0.5f);
                    const float co = std::cos(fade * PI * 0.5f);
                    read_l[i] = read_linear(rl, ring, wr, cur_l) * sn + read_linear(rl, ring, wr, prev_l) * co;
                    read_r[i] = read_linear(rr, ring, wr, cur_r) * sn + read_linear(rr, ring, wr, prev_r) * co;
                    fade_left -= 1.0f;
                } else {
                    // Reached when the fade runs out partway through a sub-block; the next
                    // sub-block takes the faster path above.
                    read_l[i] = read_linear(rl, ring, wr, cur_l);
                    read_r[i] = read_linear(rr, ring, wr, cur_r);
                }
                // Saved before the output overwrites the input in place; the ring writes still
                // need the dry frames.
                const float dry_l = xl[i];
                const float dry_r = xr[i];
                sat_l[i] = dry_l;
                sat_r[i] = dry_r;
                xl[i] = read_l[i] * g.wet + dry_l * g.dry;
                xr[i] = read_r[i] * g.wet + dry_r * g.dry;
                wr = (wr + 1 == ring) ? 0 : wr + 1;
            }
        }
        std::array<float, effect_params::MAX_BLOCK_FRAMES> doubled_l, doubled_r;
        for (std::size_t i = 0; i < len; ++i) {
            // Doubling before tanh and halving after keeps quiet signals near unity gain while
            // bounding loud ones: 0.1 becomes about 0.099, and 2.0 about 0.4997.
            doubled_l[i] = 2.0f * read_l[i];
            doubled_r[i] = 2.0f * read_r[i];
        }
        dsp::block_math::tanh_block(doubled_l.data(), doubled_l.data(), len);
        dsp::block_math::tanh_block(doubled_r.data(), doubled_r.data(), len);
        // The damped feedback, fb <- fb a + (1 - a) 0.5 tanh(2 read): its
        // input term for all frames first, then the recursion alone; the
        // sends go back into the arrays.
        const float input_scale = (1.0f - a_f) * 0.5f;
        for (std::size_t i = 0; i < len; ++i) {
            doubled_l[i] = input_scale * doubled_l[i];
            doubled_r[i] = input_scale * doubled_r[i];
        }
        for (std::size_t i = 0; i < len; ++i) {
            feedback = ps::step_unless_settled(feedback, u.feedback, c, feedback_settled);
            // The filter's weights sum to 1, so its state settles within the 0.5 bound of its
            // input. The feedback gain scales only the send, so changing it does not disturb the
            // filter.
            fb_l = fb_l * a_f + doubled_l[i];
            fb_r = fb_r * a_f + doubled_r[i];
            doubled_l[i] = feedback * fb_l;
            doubled_r[i] = feedback * fb_r;
        }
        const float* send_l = doubled_l.data();
        const float* send_r = doubled_r.data();
        if (u.ping_pong) {
            for (std::size_t i = 0; i < len; ++i) {
                // Both inputs enter the left ring as mono and the right ring gets only the left's
                // send, so echoes alternate starting on the left. The left line must come first,
                // as the next one overwrites sat_r.
                sat_l[i] = (sat_l[i] + sat_r[i]) * 0.5f + send_r[i];
                sat_r[i] = send_l[i];
            }
        } else {
            for (std::size_t i = 0; i < len; ++i) {
                sat_l[i] = sat_l[i] + send_l[i];
                sat_r[i] = sat_r[i] + send_r[i];
            }
        }
        write_run(rl, ring, w, sat_l.data(), len, bad);
        write_run(rr, ring, w, sat_r.data(), len, bad);
        // len is below the ring size, so this wraps at most once.
        w = (w + len) % ring;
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
    // A float holds whole numbers exactly up to 16777216, so positions within that range survive
    // the round trip.
    state[D_WRITE] = static_cast<float>(w);
    state[D_WET] = ps::store_offset8(mix.wet);
    state[D_FEEDBACK] = ps::store_offset8(feedback);
    return bad;
}

}  // namespace effects_delay
