/*
 * Filters a stereo block in place with one or two state-variable stages and blends the result with
 * the dry signal. process_filter_slot turns the slot's parameters into targets, moves the stored
 * cutoff, Q and mix toward them chunk by chunk, refreshes the coefficients when cutoff or Q has
 * changed, and sends the chunk through run_channels. FilterUnit is rebuilt for each block; what
 * carries over lives in the state span: floats 0 to 3 are the left integrators, 4 to 7 the right,
 * 16 to 18 the smoothed values.
 */
#include "effects/effects_filter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp/param_smoother.h"
#include "numeric.h"

namespace effects_filter {
namespace {

namespace ps = dsp::param_smoother;
using effect_params::clamp_nan_or;
using effect_params::finite_or;
using effect_params::PI;
using effect_params::recover;
using effect_params::S_INIT;
using effect_params::SlotParams;
using effect_params::usable_rate;

// Trapezoidal (zero-delay-feedback) state-variable filter after A. Simper,
// "Linear Trap Integrated SVF" (Cytomic, 2013); one stage is 12 dB/oct, two
// cascaded stages 24 dB/oct (fourth-order Butterworth at Q 0.7071).

enum class Response { Lowpass, Highpass, Bandpass, Notch };

// Frames per smoothing step while a value glides; a shorter chunk gives finer steps but more tan
// and exp calls.
constexpr std::size_t FILTER_CHUNK = 16;
constexpr std::size_t F_CUTOFF = 16;
constexpr std::size_t F_Q = 17;
constexpr std::size_t F_MIX = 18;
constexpr float BUTTERWORTH_STAGE_A_DAMPING = 1.847759f;  // Q 0.5412
// Scales the user's Q for the second stage: 0.7071 becomes 1.3066, which completes the Butterworth
// pair, and 1.0 becomes about 1.85.
constexpr float BUTTERWORTH_STAGE_B_SCALE = 1.306563f / 0.70710677f;

// Coefficients only; the integrator memories are passed in separately, so both channels share one
// stage.
struct SvfStage {
    float k = 1.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
    float a3 = 0.0f;

    void set(float g, float damping) noexcept {
        // Set first, because a1 reads k. With g = 1 and damping = 1, a1, a2 and a3 all come out as
        // 1/3.
        k = damping;
        a1 = 1.0f / (1.0f + g * (g + k));
        a2 = g * a1;
        a3 = g * a2;
    }
};

struct FilterUnit {
    // Targets.
    float cutoff_hz = 1000.0f;
    float q = 1.0f;
    float mix = 1.0f;
    bool steep = false;  // 24 dB per octave
    Response response = Response::Highpass;
    float raw_cutoff_hz = 1000.0f;
    // Coefficients of the current chunk.
    SvfStage a;
    SvfStage b;

    void set_targets(const SlotParams& p) noexcept {
        switch (numeric::saturating_cast<int>(p.at(0))) {
            case 1: response = Response::Lowpass; break;
            case 2: response = Response::Bandpass; break;
            case 3: response = Response::Notch; break;
            default: response = Response::Highpass; break;
        }
        // Non-finite cutoff and Q take the descriptor defaults (an infinite
        // target would make the smoother produce NaN).
        raw_cutoff_hz = finite_or(p.at(1), 1000.0f);
        // The glide takes this value's logarithm, so it must stay above zero.
        cutoff_hz = std::max(raw_cutoff_hz, 1.0f);
        q = finite_or(p.at(2), 1.0f);
        mix = clamp_nan_or(p.at(3), 0.0f, 1.0f, 1.0f);
        // 24 selects two stages and 12 selects one; NaN fails the comparison and also gives one.
        steep = p.at(4) >= 23.5f;
    }

    void set_chunk_coefficients(float smoothed_cutoff_hz, float smoothed_q, float sr) noexcept {
        // tan grows without bound toward half the sample rate, so the cutoff stops at 0.45 of it
        // (21600 Hz at 48 kHz). The min is outermost: at very low rates that limit wins over the
        // 20 Hz floor.
        const float fc = std::min(0.45f * sr, std::max(20.0f, smoothed_cutoff_hz));
        const float g = std::tan(PI * fc / sr);
        const float qq = clamp_nan_or(smoothed_q, 0.5f, 12.0f, 1.0f);
        if (steep) {
            a.set(g, BUTTERWORTH_STAGE_A_DAMPING);
            // Damping is 1/Q. The largest Q of 12 scales to about 22.2, still inside the clamp.
            b.set(g, 1.0f / std::clamp(qq * BUTTERWORTH_STAGE_B_SCALE, 0.001f, 24.0f));
        } else {
            a.set(g, 1.0f / std::clamp(qq, 0.001f, 24.0f));
        }
    }

    // One sample of a trapezoidal state-variable stage (Simper's form) for
    // both channels side by side in one vector (lanes 0 and 1; lanes 2 and 3
    // idle): their recursions overlap (each alone is bound by its own chain).
    using Lanes = float __attribute__((vector_size(16)));

    template <Response R>
    static Lanes tick_lanes(const SvfStage& s, Lanes x, Lanes& ic1, Lanes& ic2) noexcept {
        const Lanes u = x - ic2;
        const Lanes b = s.a1 * ic1 + s.a2 * u;
        const Lanes l = ic2 + s.a2 * ic1 + s.a3 * u;
        // Both integrators advance only after b and l are computed, since each of those needs the
        // old pair.
        ic1 = 2.0f * b - ic1;
        ic2 = 2.0f * l - ic2;
        if constexpr (R == Response::Lowpass) return l;
        if constexpr (R == Response::Highpass) return x - s.k * b - l;
        // Scaling by k holds the peak at unity gain whatever the Q.
        if constexpr (R == Response::Bandpass) return s.k * b;
        return x - s.k * b;
    }

    template <Response R, bool Steep>
    void run(float* xl, float* xr, std::size_t n, float* st_l, float* st_r, float m) const noexcept {
        // These locals are integrator memories, not the coefficients of the same names in
        // SvfStage.
        Lanes a1 = {st_l[0], st_r[0], 0.0f, 0.0f}, a2 = {st_l[1], st_r[1], 0.0f, 0.0f};
        Lanes b1 = {st_l[2], st_r[2], 0.0f, 0.0f}, b2 = {st_l[3], st_r[3], 0.0f, 0.0f};
        for (std::size_t i = 0; i < n; ++i) {
            const Lanes d = {xl[i], xr[i], 0.0f, 0.0f};
            Lanes y = tick_lanes<R>(a, d, a1, a2);
            if constexpr (Steep) y = tick_lanes<R>(b, y, b1, b2);
            const Lanes out = d + (y - d) * m;
            xl[i] = out[0];
            xr[i] = out[1];
        }
        st_l[0] = a1[0];
        st_l[1] = a2[0];
        st_l[2] = b1[0];
        st_l[3] = b2[0];
        st_r[0] = a1[1];
        st_r[1] = a2[1];
        st_r[2] = b1[1];
        st_r[3] = b2[1];
    }

    // Turns the slope flag into a template argument, so the sample loop carries no branch for it.
    template <Response R>
    void run_slope(float* xl, float* xr, std::size_t n, float* st_l, float* st_r, float m) const noexcept {
        if (steep) {
            run<R, true>(xl, xr, n, st_l, st_r, m);
        } else {
            run<R, false>(xl, xr, n, st_l, st_r, m);
        }
    }

    void run_channels(float* xl, float* xr, std::size_t n, float* st_l, float* st_r, float m) const noexcept {
        switch (response) {
            case Response::Lowpass: run_slope<Response::Lowpass>(xl, xr, n, st_l, st_r, m); break;
            case Response::Highpass: run_slope<Response::Highpass>(xl, xr, n, st_l, st_r, m); break;
            case Response::Bandpass: run_slope<Response::Bandpass>(xl, xr, n, st_l, st_r, m); break;
            case Response::Notch: run_slope<Response::Notch>(xl, xr, n, st_l, st_r, m); break;
        }
    }
};

}  // namespace

std::size_t process_filter_slot(const SlotParams& p, std::span<float> state, float sr, float c, std::span<float> left,
                                std::span<float> right) noexcept {
    FilterUnit f;
    f.set_targets(p);
    // A fresh slot starts at its targets instead of gliding in from whatever the state held.
    bool first = state[S_INIT] < 0.5f;
    if (first) {
        state[F_CUTOFF] = f.raw_cutoff_hz;
        state[F_Q] = f.q;
        state[F_MIX] = f.mix;
        state[S_INIT] = 1.0f;
    }
    const bool audio = usable_rate(sr);
    float cutoff = state[F_CUTOFF];
    float q = state[F_Q];
    float mix = state[F_MIX];
    // NaN equals nothing, so the first chunk that is filtered always computes its coefficients.
    float set_for_cutoff = std::numeric_limits<float>::quiet_NaN();
    float set_for_q = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t start = 0; start < left.size();) {
        std::size_t len = std::min(FILTER_CHUNK, left.size() - start);
        if (!first) {
            // Cutoff glides in the log domain, Q and mix linearly.
            const float v = std::isfinite(cutoff) ? std::max(cutoff, 1.0f) : f.cutoff_hz;
            // Snapping lands exactly on the target, which the equality test for a settled cutoff
            // relies on. In the log domain, halfway from 1000 to 4000 Hz is 2000 Hz.
            cutoff = std::fabs(v - f.cutoff_hz) < ps::SNAP
                         ? f.cutoff_hz
                         : std::exp(ps::advance(std::log(v), std::log(f.cutoff_hz), c, len));
            q = ps::advance(q, f.q, c, len);
            mix = ps::advance(mix, f.mix, c, len);
        }
        first = false;
        // Settled (cutoff at its target, Q and mix held): every later chunk
        // would get these same values, so the rest of the block runs as one.
        if (cutoff == f.cutoff_hz && ps::holds(q, f.q, c) && ps::holds(mix, f.mix, c)) len = left.size() - start;
        const std::size_t at = start;
        start += len;
        const float m = clamp_nan_or(mix, 0.0f, 1.0f, 0.0f);
        // Fully dry chunks and unusable rates leave the audio and integrators untouched, yet the
        // smoothed values still advance.
        if (!audio || m <= 0.0f) continue;
        // The coefficients change only with the cutoff and Q.
        if (!(cutoff == set_for_cutoff && q == set_for_q)) {
            f.set_chunk_coefficients(cutoff, q, sr);
            set_for_cutoff = cutoff;
            set_for_q = q;
        }
        f.run_channels(left.data() + at, right.data() + at, len, state.data() + 0, state.data() + 4, m);
    }
    state[F_CUTOFF] = cutoff;
    state[F_Q] = q;
    state[F_MIX] = mix;
    std::size_t recovered = 0;
    // Checked once per block: an integrator that is no longer finite restarts from zero, so a bad
    // sample cannot ring on in later blocks.
    for (std::size_t i = 0; i < 8; ++i) recover(state[i], 0.0f, recovered);
    return recovered;
}

}  // namespace effects_filter
