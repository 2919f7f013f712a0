// Frozen copy of the unit as it was before its rework, kept for the
// equivalence tests: the reworked unit must match it within tolerance.
#include "effects/effects_filter.h"
#include "effects_reference.h"

#include <algorithm>
#include <cmath>

#include "param_smoother.h"
#include "numeric.h"

namespace reference::effects_filter {
using namespace ::effects_filter;
namespace {

namespace ps = reference::param_smoother;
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

// Coefficients are refreshed once per 16 frames, which spares a tangent and an exponential per
// sample while the cutoff glides.
constexpr std::size_t FILTER_CHUNK = 16;
constexpr std::size_t F_CUTOFF = 16;
constexpr std::size_t F_Q = 17;
constexpr std::size_t F_MIX = 18;
constexpr float BUTTERWORTH_STAGE_A_DAMPING = 1.847759f;  // Q 0.5412
// Maps the user's Q of 0.7071 to 1.3066, the Q that the second stage needs for the Butterworth
// response.
constexpr float BUTTERWORTH_STAGE_B_SCALE = 1.306563f / 0.70710677f;

// Coefficients of one stage. The two integrator memories are passed to tick, so the same stage can
// serve both channels.
struct SvfStage {
    float k = 1.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
    float a3 = 0.0f;

    // damping is 1/Q. The division in a1 solves the feedback loop in closed form, so tick needs no
    // delayed output sample.
    void set(float g, float damping) noexcept {
        k = damping;
        a1 = 1.0f / (1.0f + g * (g + k));
        a2 = g * a1;
        a3 = g * a2;
    }

    template <Response R>
    float tick(float x, float& ic1, float& ic2) const noexcept {
        // b is the band-pass and l the low-pass value. Both need the old integrators, so ic1 and
        // ic2 are updated only after both are known.
        const float u = x - ic2;
        const float b = a1 * ic1 + a2 * u;
        const float l = ic2 + a2 * ic1 + a3 * u;
        ic1 = 2.0f * b - ic1;
        ic2 = 2.0f * l - ic2;
        if constexpr (R == Response::Lowpass) return l;
        if constexpr (R == Response::Highpass) return x - k * b - l;
        // The factor k brings the band-pass peak to gain 1 whatever the Q; the notch is the input
        // minus this same signal.
        if constexpr (R == Response::Bandpass) return k * b;
        return x - k * b;
    }
};

// Holds the targets of one call and the coefficients of the current chunk. Stage b is set and used
// only when steep is true.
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
        // Values other than 1, 2 and 3, including 0, select the high-pass.
        switch (numeric::saturating_cast<int>(p.at(0))) {
            case 1: response = Response::Lowpass; break;
            case 2: response = Response::Bandpass; break;
            case 3: response = Response::Notch; break;
            default: response = Response::Highpass; break;
        }
        // Non-finite cutoff and Q take the descriptor defaults (an infinite
        // target would make the smoother produce NaN).
        raw_cutoff_hz = finite_or(p.at(1), 1000.0f);
        // The floor of 1 Hz keeps the logarithm in the glide finite. The raw value is kept as
        // well, because it seeds the stored cutoff on the first block.
        cutoff_hz = std::max(raw_cutoff_hz, 1.0f);
        q = finite_or(p.at(2), 1.0f);
        mix = clamp_nan_or(p.at(3), 0.0f, 1.0f, 1.0f);
        steep = p.at(4) >= 23.5f;
    }

    void set_chunk_coefficients(float smoothed_cutoff_hz, float smoothed_q, float sr) noexcept {
        // The tangent grows without bound towards half the sample rate, so the cutoff stops at
        // 0.45 of the rate, 21600 Hz at 48000. This limit is applied last and wins over the 20 Hz
        // floor.
        const float fc = std::min(0.45f * sr, std::max(20.0f, smoothed_cutoff_hz));
        const float g = std::tan(PI * fc / sr);
        const float qq = clamp_nan_or(smoothed_q, 0.5f, 12.0f, 1.0f);
        if (steep) {
            a.set(g, BUTTERWORTH_STAGE_A_DAMPING);
            // The largest Q of 12 scales to about 22.2, still under the limit of 24.
            b.set(g, 1.0f / std::clamp(qq * BUTTERWORTH_STAGE_B_SCALE, 0.001f, 24.0f));
        } else {
            a.set(g, 1.0f / std::clamp(qq, 0.001f, 24.0f));
        }
    }

    template <Response R>
    void run(float* x, std::size_t n, float* st, float m) const noexcept {
        // Slots 2 and 3 move only when steep is set; otherwise they are written back unchanged.
        float s0 = st[0], s1 = st[1], s2 = st[2], s3 = st[3];
        for (std::size_t i = 0; i < n; ++i) {
            const float dry = x[i];
            float y = a.tick<R>(dry, s0, s1);
            if (steep) y = b.tick<R>(y, s2, s3);
            x[i] = dry + (y - dry) * m;
        }
        st[0] = s0;
        st[1] = s1;
        st[2] = s2;
        st[3] = s3;
    }

    void run_channel(float* x, std::size_t n, float* st, float m) const noexcept {
        // The response is chosen once per chunk and fixed at compile time inside the loop.
        switch (response) {
            case Response::Lowpass: run<Response::Lowpass>(x, n, st, m); break;
            case Response::Highpass: run<Response::Highpass>(x, n, st, m); break;
            case Response::Bandpass: run<Response::Bandpass>(x, n, st, m); break;
            case Response::Notch: run<Response::Notch>(x, n, st, m); break;
        }
    }
};

}  // namespace

// Integrators sit in slots 0 to 3 for left and 4 to 7 for right, and the smoothed cutoff, Q and
// mix in 16 to 18. Both channels share the coefficients of each chunk.
std::size_t process_filter_slot(const SlotParams& p, std::span<float> state, float sr, float c, std::span<float> left,
                                std::span<float> right) noexcept {
    FilterUnit f;
    f.set_targets(p);
    bool first = state[S_INIT] < 0.5f;
    // On the first block the smoothed values start at their targets, and the first chunk skips the
    // smoothing step.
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
    for (std::size_t start = 0; start < left.size(); start += FILTER_CHUNK) {
        const std::size_t len = std::min(FILTER_CHUNK, left.size() - start);
        if (!first) {
            // Cutoff glides in the log domain, Q and mix linearly.
            const float v = std::isfinite(cutoff) ? std::max(cutoff, 1.0f) : f.cutoff_hz;
            // In the log domain the midpoint between 100 and 10000 Hz is 1000 Hz, so the glide
            // sounds even. Within SNAP of the target the exact value is taken, so it does come to
            // rest.
            cutoff = std::fabs(v - f.cutoff_hz) < ps::SNAP
                         ? f.cutoff_hz
                         : std::exp(ps::advance(std::log(v), std::log(f.cutoff_hz), c, len));
            q = ps::advance(q, f.q, c, len);
            mix = ps::advance(mix, f.mix, c, len);
        }
        first = false;
        const float m = clamp_nan_or(mix, 0.0f, 1.0f, 0.0f);
        // With an unusable rate or no mix the samples stay dry and the integrators stand still,
        // but the smoothing above still advances.
        if (!audio || m <= 0.0f) continue;
        f.set_chunk_coefficients(cutoff, q, sr);
        f.run_channel(left.data() + start, len, state.data() + 0, m);
        f.run_channel(right.data() + start, len, state.data() + 4, m);
    }
    state[F_CUTOFF] = cutoff;
    state[F_Q] = q;
    state[F_MIX] = mix;
    std::size_t recovered = 0;
    for (std::size_t i = 0; i < 8; ++i) recover(state[i], 0.0f, recovered);
    return recovered;
}

}  // namespace reference::effects_filter
