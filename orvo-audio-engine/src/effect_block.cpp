/*
 * Runs one effect slot over a stereo block in place, choosing the processor by effect kind. Each
 * call rebuilds its targets from the slot's parameters in the bank, while all that must outlive
 * the block (filter memories, smoothed values, meters, ring positions) sits in the caller's state
 * span at fixed indices, with delayed audio in the caller's rings. The dispatcher checks sizes
 * once, so the processors index without further tests and rely on being reached through it. Most
 * of them glide from stored values towards the targets, process the frames, then write the state
 * back. State that has turned non-finite is restarted and added to a global count, so one bad
 * sample cannot silence a slot for good.
 */
#include "effect_block.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>

#include "dsp/delay_line.h"
#include "dsp/param_smoother.h"
#include "effects_distortion.h"
#include "effects_limiter.h"
#include "effects_reverb.h"
#include "numeric.h"

namespace effect_block {
namespace {

namespace ps = dsp::param_smoother;
using effect_slot::EffectKind;

constexpr float PI = std::numbers::pi_v<float>;
constexpr float TWO_PI = 2.0f * PI;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
// Shared "has started" flag in the state span: below 0.5 the processor takes its targets at once
// instead of gliding from whatever the state holds, then writes 1. Zeroed state therefore means a
// fresh start. The index must stay clear of the other slots a processor uses.
constexpr std::size_t S_INIT = 15;

// Relaxed: a diagnostics figure, written from whichever thread renders.
std::atomic<std::uint64_t> g_recoveries{0};

// The zero test keeps the usual block, with nothing to recover, from touching an atomic that other
// rendering threads may share.
void count_recoveries(std::size_t n) noexcept {
    if (n > 0) g_recoveries.fetch_add(n, std::memory_order_relaxed);
}

// isnormal turns away NaN, infinity, zero and subnormals; the sign test then turns away negative
// rates. What passes can be divided by.
bool usable_rate(float sr) noexcept { return std::isnormal(sr) && sr > 0.0f; }

float finite_or(float v, float fallback) noexcept { return std::isfinite(v) ? v : fallback; }
// Unlike clamp_nan_or, an infinite value takes the fallback here too, so +inf feedback becomes 0
// and not the upper limit.
float clamp_or(float v, float lo, float hi, float fallback) noexcept {
    return std::isfinite(v) ? std::clamp(v, lo, hi) : fallback;
}
// Clamp where an infinite value takes the nearer end and NaN takes the fallback.
float clamp_nan_or(float v, float lo, float hi, float fallback) noexcept {
    // NaN has to be tested first: std::clamp compares with <, which is false for NaN, and would
    // hand the NaN straight back.
    return std::isnan(v) ? fallback : std::clamp(v, lo, hi);
}

// Restarts a state value that is not finite; counts it.
void recover(float& v, float fresh, std::size_t& count) noexcept {
    if (!std::isfinite(v)) {
        v = fresh;
        ++count;
    }
}

// A slot's parameters in the bank: positions past the bank read as NaN (so
// they take their defaults); `present` follows the slot's parameter count.
class SlotParams {
public:
    // Reads header fields without a size check, so the slot must hold at least HEADER_VALUES
    // entries; process_effect_block tests this first. The bank is only borrowed and must outlive
    // this object.
    SlotParams(std::span<const float> slot, std::span<const float> bank) noexcept : bank_(bank) {
        offset_ = numeric::saturating_cast<std::uint64_t>(slot[effect_slot::H_BANK_OFFSET]);
        count_ = numeric::saturating_cast<std::uint64_t>(slot[effect_slot::H_PARAM_COUNT]);
    }
    float at(std::size_t i) const noexcept {
        // Compares by subtraction so that a huge offset plus i cannot wrap round. With offset 10
        // and a bank of 12 values, i = 1 reads entry 11, while i = 2 meets 2 <= 2 and gives NaN.
        if (offset_ >= bank_.size() || bank_.size() - offset_ <= i) return NaN;
        return bank_[offset_ + i];
    }
    bool present(std::size_t i) const noexcept { return i < count_; }
    // Separates two cases: a parameter beyond the slot's count takes `absent`, while one inside
    // the count but past the bank still reads as NaN. at() alone looks only at the bank's bounds.
    float at_or(std::size_t i, float absent) const noexcept { return present(i) ? at(i) : absent; }

private:
    std::span<const float> bank_;
    std::uint64_t offset_ = 0;
    std::uint64_t count_ = 0;
};

// ---------------------------------------------------------------- filter
// Trapezoidal (zero-delay-feedback) state-variable filter after A. Simper,
// "Linear Trap Integrated SVF" (Cytomic, 2013); one stage is 12 dB/oct, two
// cascaded stages 24 dB/oct (fourth-order Butterworth at Q 0.7071).

enum class Response { Lowpass, Highpass, Bandpass, Notch };

// Coefficients are worked out once per 16 frames: often enough for a smooth glide, without a
// tangent for each sample.
constexpr std::size_t FILTER_CHUNK = 16;
constexpr std::size_t F_CUTOFF = 16;
constexpr std::size_t F_Q = 17;
constexpr std::size_t F_MIX = 18;
// Damping is 1/Q, so Q 0.5412 gives 1.8478. The stage B factor turns the requested Q into that
// stage's own: 0.7071 becomes 1.3066, the second Q of a fourth-order Butterworth, and a higher
// request sharpens stage B alone.
constexpr float BUTTERWORTH_STAGE_A_DAMPING = 1.847759f;  // Q 0.5412
constexpr float BUTTERWORTH_STAGE_B_SCALE = 1.306563f / 0.70710677f;

// Holds coefficients only. The two integrator memories of each channel are passed to tick(), so
// one stage serves both channels.
struct SvfStage {
    float k = 1.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
    float a3 = 0.0f;

    // g is the prewarped frequency tan(pi fc / sr) and damping is 1/Q. With both positive the
    // divisor is above 1, so a1 stays between 0 and 1.
    void set(float g, float damping) noexcept {
        k = damping;
        a1 = 1.0f / (1.0f + g * (g + k));
        a2 = g * a1;
        a3 = g * a2;
    }

    // Solves the feedback loop for the current sample instead of using the previous output, which
    // gives the band value b and low value l directly. The memories are then updated with the
    // trapezoidal rule (twice the output minus the old memory), so b and l must be computed before
    // ic1 and ic2 change. The notch is the input minus the damped band, which equals low plus
    // high.
    template <Response R>
    float tick(float x, float& ic1, float& ic2) const noexcept {
        const float u = x - ic2;
        const float b = a1 * ic1 + a2 * u;
        const float l = ic2 + a2 * ic1 + a3 * u;
        ic1 = 2.0f * b - ic1;
        ic2 = 2.0f * l - ic2;
        if constexpr (R == Response::Lowpass) return l;
        if constexpr (R == Response::Highpass) return x - k * b - l;
        if constexpr (R == Response::Bandpass) return k * b;
        return x - k * b;
    }
};

struct FilterUnit {
    // Targets.
    float cutoff_hz = 1000.0f;
    float q = 1.0f;
    float mix = 1.0f;
    bool steep = false;  // 24 dB per octave
    Response response = Response::Highpass;
    // The cutoff before its 1 Hz floor; it seeds the smoothed state on the first block. Later
    // chunks apply the floor before taking a logarithm, and the coefficients never go below 20 Hz
    // unless the sample rate forces it.
    float raw_cutoff_hz = 1000.0f;
    // Coefficients of the current chunk.
    SvfStage a;
    SvfStage b;

    void set_targets(const SlotParams& p) noexcept {
        // Any type number other than 1, 2 or 3 selects the high-pass.
        switch (numeric::saturating_cast<int>(p.at(0))) {
            case 1: response = Response::Lowpass; break;
            case 2: response = Response::Bandpass; break;
            case 3: response = Response::Notch; break;
            default: response = Response::Highpass; break;
        }
        // Non-finite cutoff and Q take the descriptor defaults (an infinite
        // target would make the smoother produce NaN).
        raw_cutoff_hz = finite_or(p.at(1), 1000.0f);
        cutoff_hz = std::max(raw_cutoff_hz, 1.0f);
        q = finite_or(p.at(2), 1.0f);
        mix = clamp_nan_or(p.at(3), 0.0f, 1.0f, 1.0f);
        // A NaN compares false, so a missing slope parameter means 12 dB per octave.
        steep = p.at(4) >= 23.5f;
    }

    // The outer min lets the rate limit win over the 20 Hz floor and keeps the tangent away from
    // its pole at half the sample rate. At 48 kHz the cutoff stops at 21600 Hz, where g is about
    // 6.3; at 1 kHz g is about 0.066.
    void set_chunk_coefficients(float smoothed_cutoff_hz, float smoothed_q, float sr) noexcept {
        const float fc = std::min(0.45f * sr, std::max(20.0f, smoothed_cutoff_hz));
        const float g = std::tan(PI * fc / sr);
        // Limits Q to 0.5..12, with NaN taking 1. After stage B's scaling that is about
        // 0.92..22.2, still inside the inner clamp.
        const float qq = clamp_nan_or(smoothed_q, 0.5f, 12.0f, 1.0f);
        if (steep) {
            a.set(g, BUTTERWORTH_STAGE_A_DAMPING);
            b.set(g, 1.0f / std::clamp(qq * BUTTERWORTH_STAGE_B_SCALE, 0.001f, 24.0f));
        } else {
            a.set(g, 1.0f / std::clamp(qq, 0.001f, 24.0f));
        }
    }

    // The response is a template argument, so the sample loop has no switch in it. The memories
    // live in locals during the loop and go back at the end; with the 12 dB slope the second pair
    // returns unchanged.
    template <Response R>
    void run(float* x, std::size_t n, float* st, float m) const noexcept {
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
        switch (response) {
            case Response::Lowpass: run<Response::Lowpass>(x, n, st, m); break;
            case Response::Highpass: run<Response::Highpass>(x, n, st, m); break;
            case Response::Bandpass: run<Response::Bandpass>(x, n, st, m); break;
            case Response::Notch: run<Response::Notch>(x, n, st, m); break;
        }
    }
};

std::size_t process_filter(const SlotParams& p, std::span<float> state, float sr, float c, std::span<float> left,
                           std::span<float> right) noexcept {
    FilterUnit f;
    f.set_targets(p);
    // On a first block the smoothed values start at their targets and the first chunk skips the
    // glide, so a new slot does not sweep in from zero.
    bool first = state[S_INIT] < 0.5f;
    if (first) {
        state[F_CUTOFF] = f.raw_cutoff_hz;
        state[F_Q] = f.q;
        state[F_MIX] = f.mix;
        state[S_INIT] = 1.0f;
    }
    // An unusable rate stops only the filtering. The parameters still glide, which is why the
    // dispatcher calls this function before its own rate check.
    const bool audio = usable_rate(sr);
    float cutoff = state[F_CUTOFF];
    float q = state[F_Q];
    float mix = state[F_MIX];
    for (std::size_t start = 0; start < left.size(); start += FILTER_CHUNK) {
        const std::size_t len = std::min(FILTER_CHUNK, left.size() - start);
        if (!first) {
            // Cutoff glides in the log domain, Q and mix linearly.
            const float v = std::isfinite(cutoff) ? std::max(cutoff, 1.0f) : f.cutoff_hz;
            // Close to the target the value is set exactly, because a round trip through log and
            // exp need not return the same number and the glide might never settle.
            cutoff = std::fabs(v - f.cutoff_hz) < ps::SNAP
                         ? f.cutoff_hz
                         : std::exp(ps::advance(std::log(v), std::log(f.cutoff_hz), c, len));
            q = ps::advance(q, f.q, c, len);
            mix = ps::advance(mix, f.mix, c, len);
        }
        first = false;
        // A NaN mix counts as 0, which leaves the chunk dry. While the mix is 0 the integrator
        // memories stay as they were.
        const float m = clamp_nan_or(mix, 0.0f, 1.0f, 0.0f);
        if (!audio || m <= 0.0f) continue;
        f.set_chunk_coefficients(cutoff, q, sr);
        // State 0..3 holds the left channel's memories and 4..7 the right's, two per stage; the
        // recovery loop below covers these eight.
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

// ---------------------------------------------------------------- equaliser
// Low shelf (200 Hz), peaking mid (1 kHz) and high shelf (4 kHz) biquads in
// transposed direct form II, after R. Bristow-Johnson's "Audio EQ Cookbook"
// (with the shelf term 2 sin w0 and a fixed mid bandwidth).

constexpr std::size_t EQ_GAIN = 16;  // 16, 17, 18
constexpr float EQ_MAX_DB = 24.0f;
// A band within 0.05 dB of flat is skipped, saving its biquad for a change nobody would hear.
constexpr float EQ_BYPASS_DB = 0.05f;
constexpr float EQ_SMOOTHING_S = 0.035f;
constexpr std::array<float, 3> EQ_FREQ_HZ{200.0f, 1000.0f, 4000.0f};

struct Biquad {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;

    void set(int band, float gain_db, float sr) noexcept {
        // Divides by 40 because the amplitude enters the formulas squared: +24 dB gives 3.98, and
        // 3.98 squared is 15.8, the full linear gain.
        const float big_a = std::pow(10.0f, gain_db / 40.0f);
        // The 0.45 limit matters only at low rates: the 4 kHz shelf is moved down once the rate is
        // below about 8.9 kHz. It keeps w0 under pi, so the sine stays positive.
        const float w0 = TWO_PI * std::min(0.45f * sr, EQ_FREQ_HZ[static_cast<std::size_t>(band)]) / sr;
        const float s = std::sin(w0);
        const float c = std::cos(w0);
        float n0, n1, n2, d0, d1, d2;
        if (band == 0) {
            const float beta = 2.0f * s;
            n0 = big_a * ((big_a + 1) - (big_a - 1) * c + beta);
            n1 = 2 * big_a * ((big_a - 1) - (big_a + 1) * c);
            n2 = big_a * ((big_a + 1) - (big_a - 1) * c - beta);
            d0 = (big_a + 1) + (big_a - 1) * c + beta;
            d1 = -2 * ((big_a - 1) + (big_a + 1) * c);
            d2 = (big_a + 1) + (big_a - 1) * c - beta;
        } else if (band == 2) {
            const float beta = 2.0f * s;
            n0 = big_a * ((big_a + 1) + (big_a - 1) * c + beta);
            n1 = -2 * big_a * ((big_a - 1) + (big_a + 1) * c);
            n2 = big_a * ((big_a + 1) + (big_a - 1) * c - beta);
            d0 = (big_a + 1) - (big_a - 1) * c + beta;
            d1 = 2 * ((big_a - 1) - (big_a + 1) * c);
            d2 = (big_a + 1) - (big_a - 1) * c - beta;
        } else {
            // The cookbook's alpha is sin(w0) / (2Q), so 1.4 fixes Q at 0.7. At 0 dB the amplitude
            // is 1 and numerator equals denominator, leaving the signal unchanged.
            const float alpha = s / 1.4f;
            n0 = 1 + alpha * big_a;
            n1 = -2 * c;
            n2 = 1 - alpha * big_a;
            d0 = 1 + alpha / big_a;
            d1 = -2 * c;
            d2 = 1 - alpha / big_a;
        }
        // Dividing by d0 lets run() omit the leading feedback coefficient. d0 is above zero in all
        // three cases, since the amplitude is positive and the cosine lies within -1..1.
        b0 = n0 / d0;
        b1 = n1 / d0;
        b2 = n2 / d0;
        a1 = d1 / d0;
        a2 = d2 / d0;
    }

    // Both channels in one pass: two independent recursions overlap.
    void run(float* xl, float* xr, std::size_t n, float* st_l, float* st_r) const noexcept {
        // Each channel needs two memories. Within a frame l1 must be updated before l2, because it
        // uses the old l2; the same holds for r1 and r2.
        float l1 = st_l[0], l2 = st_l[1], r1 = st_r[0], r2 = st_r[1];
        for (std::size_t i = 0; i < n; ++i) {
            const float il = xl[i];
            const float ir = xr[i];
            const float yl = b0 * il + l1;
            const float yr = b0 * ir + r1;
            l1 = flush(b1 * il - a1 * yl + l2);
            r1 = flush(b1 * ir - a1 * yr + r2);
            l2 = flush(b2 * il - a2 * yl);
            r2 = flush(b2 * ir - a2 * yr);
            xl[i] = yl;
            xr[i] = yr;
        }
        st_l[0] = l1;
        st_l[1] = l2;
        st_r[0] = r1;
        st_r[1] = r2;
    }

    // Zeroes tiny leftovers so that a decaying tail does not run on subnormal numbers, which are
    // slow on many processors. NaN compares false and passes through, to be caught by recover()
    // after the block.
    static float flush(float v) noexcept { return std::fabs(v) < 1e-20f ? 0.0f : v; }
};

std::size_t process_eq(const SlotParams& p, std::span<float> state, float sr, std::span<float> left,
                       std::span<float> right) noexcept {
    // The equaliser glides with its own 35 ms time constant, not the slot's smoothing. It has no
    // first-block step: gains move from whatever the state holds, so zeroed state starts flat and
    // fades the bands in.
    const float c = std::exp(-1.0f / (EQ_SMOOTHING_S * sr));
    const std::size_t n = left.size();
    std::size_t recovered = 0;
    for (int band = 0; band < 3; ++band) {
        const auto bi = static_cast<std::size_t>(band);
        // Non-finite gains take 0 dB; gains stay within +-24 dB.
        const float target = clamp_or(p.at(bi), -EQ_MAX_DB, EQ_MAX_DB, 0.0f);
        // The gain advances by the whole block at once and then stays constant for it, so each
        // active band computes its coefficients once per block.
        const float g = ps::advance(state[EQ_GAIN + bi], target, c, n);
        state[EQ_GAIN + bi] = g;
        if (std::fabs(g) < EQ_BYPASS_DB) continue;
        Biquad q;
        q.set(band, g, sr);
        // Memories for left are at 0..5 and for right at 6..11, two per band: the mid band (1)
        // uses 2, 3 and 8, 9.
        float* st_l = state.data() + 2 * bi;
        float* st_r = state.data() + 6 + 2 * bi;
        q.run(left.data(), right.data(), n, st_l, st_r);
        for (float* s : {st_l, st_l + 1, st_r, st_r + 1}) recover(*s, 0.0f, recovered);
    }
    return recovered;
}

// ---------------------------------------------------------------- compressor
// Stereo-linked feed-forward compressor with a high-passed side chain, peak or
// RMS detection and a quadratic soft knee (after Giannoulis, Massberg and
// Reiss, "Digital Dynamic Range Compressor Design", JAES 2012).

constexpr std::size_t C_MODE = 0;
constexpr std::size_t C_GR_METER = 1;
constexpr std::size_t C_LEVEL_METER = 2;
constexpr std::size_t C_PEAK_GR = 8;
constexpr std::size_t C_SC = 9;  // 9..12: prev left, left out, prev right, right out
constexpr std::size_t C_MAKEUP = 13;
constexpr std::size_t C_MEAN_SQUARE = 14;
constexpr std::size_t C_THRESHOLD = 16;
constexpr std::size_t C_RATIO = 17;
constexpr float SILENT_DB = -120.0f;
constexpr float DB_TO_LN = 0.11512925f;  // ln(10) / 20
constexpr float MAKEUP_LIMIT_DB = 120.0f;

// Share of the remaining distance kept after one frame: 10 ms at 48 kHz gives exp(-1/480), about
// 0.998. A non-finite time gives 0, an immediate response.
float time_coefficient(float seconds, float sr) noexcept {
    const float c = std::exp(-1.0f / (seconds * sr));
    return std::isfinite(seconds) ? c : 0.0f;
}

struct CompressorUnit {
    // Targets.
    float threshold_db = -20.0f;
    float ratio = 1.0f;
    float knee_db = 6.0f;
    float makeup_db = 0.0f;
    bool rms = false;
    // Coefficients (per block).
    float attack = 0.0f;
    float release = 0.0f;
    float sidechain = 0.0f;
    float gr_rise = 0.0f, gr_fall = 0.0f, level_rise = 0.0f, level_fall = 0.0f;

    void set_targets(const SlotParams& p) noexcept {
        // A non-finite threshold is let through: gain_change() returns 0 dB for it, so the
        // compressor does not reduce anything.
        threshold_db = p.at(0);
        const float r = p.at(1);
        // An infinite ratio stays infinite: it limits (1/R - 1 = -1).
        ratio = std::isnan(r) ? 1.0f : std::max(r, 1.0f);
        knee_db = finite_or(p.at(4), 6.0f);
        rms = p.at(8) >= 0.5f;
        // Automatic make-up restores half of what a 0 dB signal would lose. Threshold -20 dB and
        // ratio 4 give 0.75 * 20 * 0.5 = 7.5 dB. An infinite ratio or non-finite threshold gives
        // none.
        if (p.at(6) >= 0.5f) {
            makeup_db = (std::isfinite(threshold_db) && ratio > 1.0f && std::isfinite(ratio))
                            ? (1.0f - 1.0f / ratio) * std::max(-threshold_db, 0.0f) * 0.5f
                            : 0.0f;
        } else {
            makeup_db = finite_or(p.at(5), 0.0f);
        }
        // Bounded so the linear make-up gain cannot overflow to infinity.
        makeup_db = std::clamp(makeup_db, -MAKEUP_LIMIT_DB, MAKEUP_LIMIT_DB);
    }

    void set_sample_rate(const SlotParams& p, float sr) noexcept {
        // std::fmax returns the other operand when one is NaN, so a missing time becomes 1
        // microsecond, in effect immediate. The same floor covers zero and negative times.
        attack = time_coefficient(std::fmax(p.at(2) / 1000.0f, 1e-6f), sr);
        release = time_coefficient(std::fmax(p.at(3) / 1000.0f, 1e-6f), sr);
        const float fc = finite_or(p.at(7), 80.0f);
        sidechain = (fc > 0.0f) ? std::exp(-TWO_PI * fc / sr) : 0.0f;
        // These four only smooth the meters, quick to rise and slow to fall; the sound does not
        // depend on them.
        gr_rise = std::exp(-1.0f / (0.001f * sr));
        gr_fall = std::exp(-1.0f / (0.1f * sr));
        level_rise = std::exp(-1.0f / (0.003f * sr));
        level_fall = std::exp(-1.0f / (0.15f * sr));
    }

    // Static curve: gain change in dB (0 or negative) for a level in dB.
    static float gain_change(float level, float t, float r, float knee) noexcept {
        // Written as !(r > 1) so that a NaN ratio is caught as well as ratios of 1 or less.
        if (!std::isfinite(level) || knee < 0.0f || !std::isfinite(t) || !(r > 1.0f)) return 0.0f;
        const float w = 1.0f / r - 1.0f;
        if (knee == 0.0f) return level <= t ? 0.0f : (level - t) * w;
        if (level < t - 0.5f * knee) return 0.0f;
        // Inside the knee the curve is a parabola that meets both straight parts. With threshold
        // -20, ratio 4 and knee 6, a level of -20 gives 9 / 12 * -0.75 = -0.56 dB; at the upper
        // edge, -17, both formulas give -2.25 dB.
        if (level <= t + 0.5f * knee) {
            const float e = level - t + 0.5f * knee;
            return e * e / (2.0f * knee) * w;
        }
        return (level - t) * w;
    }
};

std::size_t process_compressor(const SlotParams& p, std::span<float> state, float sr, float c,
                               std::span<float> left, std::span<float> right) noexcept {
    CompressorUnit u;
    u.set_targets(p);
    u.set_sample_rate(p, sr);
    const std::size_t n = left.size();
    // The level meter starts at -120 dB because a zero here would read as full scale.
    if (state[S_INIT] < 0.5f) {
        state[S_INIT] = 1.0f;
        state[C_THRESHOLD] = u.threshold_db;
        state[C_RATIO] = u.ratio;
        state[C_MAKEUP] = u.makeup_db;
        state[C_LEVEL_METER] = SILENT_DB;
    } else {
        state[C_THRESHOLD] = ps::advance(state[C_THRESHOLD], u.threshold_db, c, n);
        state[C_RATIO] = ps::advance(state[C_RATIO], u.ratio, c, n);
        state[C_MAKEUP] = ps::advance(state[C_MAKEUP], u.makeup_db, c, n);
    }
    const float mode = u.rms ? 1.0f : 0.0f;
    // The mean square is updated only in RMS mode, so after a mode change it could be long out of
    // date; it restarts from silence.
    if (state[C_MODE] != mode) {
        state[C_MODE] = mode;
        state[C_MEAN_SQUARE] = 0.0f;
    }
    const float t = state[C_THRESHOLD];
    const float r = std::max(state[C_RATIO], 1.0f);
    const float knee = u.knee_db;
    const float makeup_db = state[C_MAKEUP];
    const float makeup = std::isfinite(makeup_db) ? std::exp(makeup_db * DB_TO_LN) : 1.0f;

    float xl_prev = state[C_SC], yl = state[C_SC + 1], xr_prev = state[C_SC + 2], yr = state[C_SC + 3];
    float ms = state[C_MEAN_SQUARE];
    float peak_gr = state[C_PEAK_GR];
    float gr_meter = state[C_GR_METER];
    float level_meter = state[C_LEVEL_METER];
    const float hp = u.sidechain;
    for (std::size_t i = 0; i < n; ++i) {
        const float xl = left[i];
        const float xr = right[i];
        // One-pole high-pass that keeps bass from driving the detector. It feeds only the level
        // measurement: the gain is applied to the unfiltered input. The previous input must be
        // read here before it is replaced two lines down.
        yl = hp * (yl + xl - xl_prev);
        yr = hp * (yr + xr - xr_prev);
        xl_prev = xl;
        xr_prev = xr;
        float level;
        float reduction;
        float used;
        if (u.rms) {
            const float target = 0.5f * (yl * yl + yr * yr);
            // Here attack and release act on the measured power, and the reduction follows it
            // directly. Peak mode does the opposite: the level is instantaneous and the reduction
            // itself is smoothed.
            ms = target + (ms - target) * (ms < target ? u.attack : u.release);
            const float root = std::sqrt(ms);
            // Avoids the logarithm of zero, which would send minus infinity into the level meter.
            level = root > 1e-12f ? 20.0f * std::log10(root) : SILENT_DB;
            reduction = std::max(-CompressorUnit::gain_change(level, t, r, knee), 0.0f);
            used = reduction;
        } else {
            const float pk = std::max(std::fabs(yl), std::fabs(yr));
            level = pk > 1e-12f ? 20.0f * std::log10(pk) : SILENT_DB;
            reduction = std::max(-CompressorUnit::gain_change(level, t, r, knee), 0.0f);
            // A growing reduction uses the attack, a shrinking one the release, both working in
            // dB.
            peak_gr = reduction + (peak_gr - reduction) * (peak_gr < reduction ? u.attack : u.release);
            used = peak_gr;
        }
        // Follows the reduction from the static curve, which in peak mode is not yet smoothed, so
        // the meter can differ from the gain in use.
        gr_meter = reduction + (gr_meter - reduction) * (gr_meter < reduction ? u.gr_rise : u.gr_fall);
        level_meter = level + (level_meter - level) * (level_meter < level ? u.level_rise : u.level_fall);
        // Turns dB into a linear factor: 6 dB of reduction gives about 0.5. Both channels get the
        // same factor, so the stereo image does not shift when one side is louder.
        float g = std::exp(-used * DB_TO_LN);
        g = std::isfinite(g) ? g : 1.0f;
        left[i] = xl * g * makeup;
        right[i] = xr * g * makeup;
    }
    std::size_t recovered = 0;
    recover(xl_prev, 0.0f, recovered);
    recover(yl, 0.0f, recovered);
    recover(xr_prev, 0.0f, recovered);
    recover(yr, 0.0f, recovered);
    recover(ms, 0.0f, recovered);
    recover(peak_gr, 0.0f, recovered);
    recover(gr_meter, 0.0f, recovered);
    recover(level_meter, SILENT_DB, recovered);
    state[C_SC] = xl_prev;
    state[C_SC + 1] = yl;
    state[C_SC + 2] = xr_prev;
    state[C_SC + 3] = yr;
    state[C_MEAN_SQUARE] = ms;
    state[C_PEAK_GR] = peak_gr;
    state[C_GR_METER] = gr_meter;
    state[C_LEVEL_METER] = level_meter;
    return recovered;
}

// ---------------------------------------------------------------- limiter

void process_limiter_slot(const SlotParams& p, std::span<float> state, std::span<float> ring_left,
                          std::span<float> ring_right, float sr, std::span<float> left,
                          std::span<float> right) noexcept {
    const float threshold = clamp_or(p.at_or(0, 0.0f), -80.0f, 0.0f, 0.0f);
    const float release = clamp_or(p.at_or(1, 50.0f), 20.0f, 500.0f, 50.0f);
    // A ceiling that is absent or not finite follows the threshold, so a slot with fewer
    // parameters limits to the level it triggers at.
    const float ceiling = clamp_or(p.at_or(2, NaN), -80.0f, 0.0f, threshold);
    const float look = p.at_or(3, 2.0f);
    const float lookahead = (std::isfinite(look) && look > 0.0f) ? look : 2.0f;
    const float mode = p.at_or(4, 0.0f) >= 0.5f ? 1.0f : 0.0f;
    // Both rings are dropped together, so the limiter receives either two rings of at least 2
    // frames or two empty ones. Only the local spans change.
    if (std::min(ring_left.size(), ring_right.size()) < 2) {
        ring_left = {};
        ring_right = {};
    }
    effects_limiter::process_limiter_block(state, ring_left, ring_right, sr, threshold, release, ceiling, lookahead,
                                           mode, left, right);
}

// ---------------------------------------------------------------- delay

constexpr std::size_t D_PREV_L = 0, D_CUR_L = 1, D_PREV_R = 2, D_CUR_R = 3;
// Frames still to go in the crossfade between the previous and current delay, for both channels; 0
// means no fade is running.
constexpr std::size_t D_FADE_LEFT = 4;
constexpr std::size_t D_GLIDE_L = 5, D_GLIDE_R = 6;
constexpr std::size_t D_FB_L = 7, D_FB_R = 8;
// A ring index stored as a float, exact up to 2^24 frames.
constexpr std::size_t D_WRITE = 9;
constexpr std::size_t D_WET = 10, D_FEEDBACK = 11;

// A ring write: a non-finite value would circulate for good, so it is
// written as silence and counted.
inline float ring_value(float v, std::size_t& bad) noexcept {
    if (std::isfinite(v)) return v;
    ++bad;
    return 0.0f;
}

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
        feedback = clamp_or(p.at(1), 0.0f, 0.95f, 0.0f);
        wet = clamp_or(p.at(2), 0.0f, 1.0f, 0.0f);
        damping_hz = clamp_or(p.at(3), 2000.0f, 10000.0f, 6000.0f);
        ping_pong = p.at(4) >= 0.5f;
        tape = p.at(5) >= 0.5f;
        offset_s = finite_or(p.at(6) / 1000.0f, 0.0f);
    }

    // Needs a ring of at least 2 frames, or the clamp's upper end would fall below 1. A delay of
    // 0.25 s at 48 kHz is 12000 frames; with a ring of 8192 it is held at 8191. A negative
    // right-channel offset stops at 1 frame.
    void set_sample_rate(float sr, std::size_t ring) noexcept {
        const float hi = static_cast<float>(ring - 1);
        target_l = clamp_nan_or(time_s * sr, 1.0f, hi, 1.0f);
        target_r = clamp_nan_or((time_s + offset_s) * sr, 1.0f, hi, 1.0f);
        feedback_coef = std::exp(-TWO_PI * damping_hz / sr);
        glide_coef = std::exp(-1.0f / (0.05f * sr));
        crossfade_frames = std::max(std::floor(0.05f * sr), 1.0f);
    }
};

std::size_t process_delay(const SlotParams& p, std::span<float> state, std::span<float> ring_left,
                          std::span<float> ring_right, float sr, float c, std::span<float> left,
                          std::span<float> right) noexcept {
    const std::size_t ring = std::min(ring_left.size(), ring_right.size());
    // Without a usable ring the block stays dry and the state is left alone.
    if (ring < 2) return 0;
    DelayUnit u;
    u.set_targets(p);
    u.set_sample_rate(sr, ring);
    std::size_t bad = 0;
    // Checks the taps, fade, glides and feedback memories together. One bad value restarts them
    // all and counts once; the write position and the ring's audio are kept.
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
    } else if (!u.tape && (std::fabs(state[D_CUR_L] - u.target_l) > 0.5f ||
                           std::fabs(state[D_CUR_R] - u.target_r) > 0.5f)) {
        state[D_PREV_L] = state[D_CUR_L];
        state[D_PREV_R] = state[D_CUR_R];
        state[D_CUR_L] = u.target_l;
        state[D_CUR_R] = u.target_r;
        state[D_FADE_LEFT] = u.crossfade_frames;
    }
    // Stored delays are clamped again because the ring may be shorter than in the block that
    // stored them.
    const float hi = static_cast<float>(ring - 1);
    const float prev_l = std::clamp(state[D_PREV_L], 1.0f, hi), cur_l = std::clamp(state[D_CUR_L], 1.0f, hi);
    const float prev_r = std::clamp(state[D_PREV_R], 1.0f, hi), cur_r = std::clamp(state[D_CUR_R], 1.0f, hi);
    float fade_left = std::max(state[D_FADE_LEFT], 0.0f);
    float glide_l = state[D_GLIDE_L], glide_r = state[D_GLIDE_R];
    float fb_l = state[D_FB_L], fb_r = state[D_FB_R];
    std::size_t w = dsp::delay_line::stored_position(state[D_WRITE], ring);
    float wet = ps::read_offset8(state[D_WET], u.wet);
    float feedback = ps::read_offset8(state[D_FEEDBACK], u.feedback);
    float* rl = ring_left.data();
    float* rr = ring_right.data();
    const float fade_frames = u.crossfade_frames;
    const float a_f = u.feedback_coef;
    const float a_t = u.glide_coef;
    // No wet value is -1, so the first frame always computes the gains; after that they are
    // recomputed only while wet is moving.
    float mixed_for = -1.0f;
    ps::MixGains mix{0.0f, 1.0f};
    using dsp::delay_line::read_linear;

    for (std::size_t i = 0; i < left.size(); ++i) {
        wet = ps::step(wet, u.wet, c);
        feedback = ps::step(feedback, u.feedback, c);
        float read_l;
        float read_r;
        if (u.tape) {
            // The delay closes in on its target with a 50 ms time constant. A moving read position
            // resamples the ring, which is heard as the pitch bend of a tape machine.
            glide_l = u.target_l + (glide_l - u.target_l) * a_t;
            glide_r = u.target_r + (glide_r - u.target_r) * a_t;
            read_l = read_linear(rl, ring, w, std::clamp(glide_l, 1.0f, hi));
            read_r = read_linear(rr, ring, w, std::clamp(glide_r, 1.0f, hi));
        } else if (fade_left > 0.0f) {
            // With 2400 fade frames this runs from 1/2400 on the first frame to exactly 1 on the
            // last, so the old tap has faded out when the fade ends. Sine and cosine keep the
            // summed power constant.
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
        const float dry_l = left[i];
        const float dry_r = right[i];
        left[i] = read_l * mix.wet + dry_l * mix.dry;
        right[i] = read_r * mix.wet + dry_r * mix.dry;
        // Damps and saturates the return. 0.5 * tanh(2x) passes small signals at unit gain and
        // never exceeds 0.5, so with feedback at most 0.95 the repeats cannot build up without
        // limit.
        fb_l = fb_l * a_f + (1.0f - a_f) * 0.5f * std::tanh(2.0f * read_l);
        fb_r = fb_r * a_f + (1.0f - a_f) * 0.5f * std::tanh(2.0f * read_r);
        const float send_l = feedback * fb_l;
        const float send_r = feedback * fb_r;
        if (u.ping_pong) {
            // The input enters only the left ring, as a mono sum. Each side then feeds the other,
            // so echoes alternate left, right, left.
            rl[w] = ring_value((dry_l + dry_r) * 0.5f + send_r, bad);
            rr[w] = ring_value(send_l, bad);
        } else {
            rl[w] = ring_value(dry_l + send_l, bad);
            rr[w] = ring_value(dry_r + send_r, bad);
        }
        // The position moves on only after both reads and both writes, so the shortest delay, 1
        // frame, reads the sample written in the frame before.
        w = (w + 1 == ring) ? 0 : w + 1;
    }
    recover(fb_l, 0.0f, bad);
    recover(fb_r, 0.0f, bad);
    // A glide restarts at its target, not at 0, so the next block continues from a valid delay.
    recover(glide_l, u.target_l, bad);
    recover(glide_r, u.target_r, bad);
    state[D_FADE_LEFT] = fade_left;
    state[D_GLIDE_L] = glide_l;
    state[D_GLIDE_R] = glide_r;
    state[D_FB_L] = fb_l;
    state[D_FB_R] = fb_r;
    state[D_WRITE] = static_cast<float>(w);
    state[D_WET] = ps::store_offset8(wet);
    state[D_FEEDBACK] = ps::store_offset8(feedback);
    return bad;
}

// ---------------------------------------------------------------- chorus

constexpr std::size_t CH_WRITE = 0;
constexpr std::size_t CH_PHASE_L = 1;  // 1..3
constexpr std::size_t CH_PHASE_R = 4;  // 4..6
constexpr std::size_t CH_WET = 7, CH_FEEDBACK = 8;
// Below this length the chorus leaves the block dry. It also keeps the longest delay, ring - 2,
// well above the shortest.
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
        // Only two or three voices exist: values from 2.5 up select three, anything else, NaN and
        // infinity included, two.
        voices = (std::isfinite(v) && v >= 2.5f) ? 3 : 2;
        const float deg = p.at(5);
        // Degrees to radians, wrapped below a full turn, so 450 becomes 90 degrees. Zero, negative
        // and non-finite angles give 90 degrees.
        stereo_phase = (std::isfinite(deg) && deg > 0.0f) ? std::fmod(deg * PI / 180.0f, TWO_PI) : 0.5f * PI;
    }

    void set_sample_rate(float sr, std::size_t ring) noexcept {
        increment = TWO_PI * rate_hz / sr;
        base_delay = delay_ms / 1000.0f * sr;
        // Full depth swings the delay by 3.75 ms each way. At 48 kHz, depth 0.5 and a 20 ms delay
        // sweep between 870 and 1050 frames.
        excursion = depth * 3.75f * 0.001f * sr;
        max_delay = static_cast<float>(ring - 2);
        voice_gain = 1.0f / std::sqrt(static_cast<float>(voices));
        feedback_mean = 1.0f / static_cast<float>(voices);
    }

    // Spreads the voices over the cycle so that they do not sweep in step: 0 and 90 degrees, plus
    // 180 for a third.
    float initial_phase(std::size_t voice) const noexcept {
        if (voice == 1) return 0.5f * PI;
        if (voice == 2) return voices == 3 ? PI : 0.0f;
        return 0.0f;
    }
};

std::size_t process_chorus(const SlotParams& p, std::span<float> state, std::span<float> ring_left,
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
        // The right phase is derived from the left only at the start or after a bad value. From
        // then on both advance by the same increment and keep their distance. All three voices are
        // prepared, though an unused third one is not advanced.
        if (first || !std::isfinite(pl)) pl = u.initial_phase(v);
        if (first || !std::isfinite(pr)) pr = pl + u.stereo_phase;
        phase_l[v] = pl;
        phase_r[v] = pr;
    }
    state[S_INIT] = 1.0f;
    const float stored_w = state[CH_WRITE];
    // Tested before the cast, because converting a NaN, negative or too large float to an integer
    // is undefined. The upper bound also covers a ring that has become shorter.
    std::size_t w = (std::isfinite(stored_w) && stored_w >= 0.0f && stored_w < static_cast<float>(ring))
                        ? static_cast<std::size_t>(stored_w)
                        : 0;
    float wet = ps::read_offset8(state[CH_WET], u.wet);
    float feedback = ps::read_offset8(state[CH_FEEDBACK], u.feedback);
    float* rl = ring_left.data();
    float* rr = ring_right.data();
    const std::size_t nv = u.voices;
    float mixed_for = -1.0f;
    ps::MixGains mix{0.0f, 1.0f};
    using dsp::delay_line::read_hermite;

    for (std::size_t i = 0; i < left.size(); ++i) {
        wet = ps::step(wet, u.wet, c);
        feedback = ps::step(feedback, u.feedback, c);
        float sum_l = 0.0f;
        float sum_r = 0.0f;
        for (std::size_t v = 0; v < nv; ++v) {
            const float dl = std::min(std::max(u.base_delay + std::sin(phase_l[v]) * u.excursion,
                                               CHORUS_MIN_DELAY_FRAMES), u.max_delay);
            const float dr = std::min(std::max(u.base_delay + std::sin(phase_r[v]) * u.excursion,
                                               CHORUS_MIN_DELAY_FRAMES), u.max_delay);
            sum_l += read_hermite(rl, ring, w, dl);
            sum_r += read_hermite(rr, ring, w, dr);
            phase_l[v] += u.increment;
            // One subtraction is enough for so small a step: 8 Hz at 48 kHz advances about 0.001
            // radians per frame. Wrapping keeps the phase small and so keeps the float's
            // precision.
            if (phase_l[v] >= TWO_PI) phase_l[v] -= TWO_PI;
            phase_r[v] += u.increment;
            if (phase_r[v] >= TWO_PI) phase_r[v] -= TWO_PI;
        }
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

// ---------------------------------------------------------------- reverb

std::size_t process_reverb(const SlotParams& p, std::span<float> state, std::span<float> ring_left,
                           std::span<float> ring_right, float sr, float c, std::span<float> left,
                           std::span<float> right) noexcept {
    // Parameters are handed on as read, so any past the bank reach the reverb as NaN; no defaults
    // are applied here.
    const effects_reverb::ReverbParams rp{p.at(0), p.at(1), p.at(2), p.at(3), p.at(4), p.at(5), p.at(6)};
    return effects_reverb::process_reverb_block(state, ring_left, ring_right, sr, c, rp, left, right);
}

// ---------------------------------------------------------------- distortion

std::size_t process_distortion(const SlotParams& p, std::span<float> state, float sr, float c,
                               std::span<float> left, std::span<float> right) noexcept {
    namespace ed = effects_distortion;
    // Not-a-number amount and wet count as 0 (no drive, bypass).
    const float amount = clamp_nan_or(p.at_or(0, 0.0f), 0.0f, 1.0f, 0.0f);
    const float wet_target = clamp_nan_or(p.at_or(1, 0.0f), 0.0f, 1.0f, 0.0f);
    const ed::Curve curve = ed::curve_from_param(p.at_or(2, 0.0f));
    const float tone = clamp_or(p.at_or(3, 8000.0f), 1000.0f, 20000.0f, 8000.0f);
    const float trim = clamp_or(p.at_or(4, 0.0f), -12.0f, 12.0f, 0.0f);
    const float quality = p.at_or(5, 0.0f);
    const bool oversampled = std::isfinite(quality) && quality >= 0.5f;

    const std::size_t n = left.size();
    if (state[S_INIT] < 0.5f) {
        state[ed::S_WET] = wet_target;
        state[ed::S_AMOUNT] = amount;
        state[S_INIT] = 1.0f;
    } else {
        state[ed::S_WET] = ps::advance(state[ed::S_WET], wet_target, c, n);
        state[ed::S_AMOUNT] = ps::advance(state[ed::S_AMOUNT], amount, c, n);
    }
    const float wet = state[ed::S_WET];
    // Also true for a NaN. The block stays dry and the filter memories are not run, but wet and
    // amount have already advanced, so a later fade-in begins from current values.
    if (!(wet > 0.0f)) return 0;
    // Maps amount 0..1 to a drive of 1..20; 0.5 gives 10.5.
    const float drive = 1.0f + 19.0f * std::clamp(state[ed::S_AMOUNT], 0.0f, 1.0f);
    const float gain = ed::output_gain(curve, drive, trim);
    const ed::ChannelFilters k{std::exp(-TWO_PI * 120.0f / sr), std::exp(-TWO_PI * tone / sr),
                               std::exp(-TWO_PI * 10.0f / sr)};

    // The channel routines read the dry signal while they write the block.
    std::array<float, ed::MAX_BLOCK_FRAMES> dry_l{};
    std::array<float, ed::MAX_BLOCK_FRAMES> dry_r{};
    // Long blocks are cut to the size of the stack buffers, which avoids any allocation. The
    // filter memories in the state carry on from one piece to the next.
    for (std::size_t start = 0; start < n; start += ed::MAX_BLOCK_FRAMES) {
        const std::size_t len = std::min(ed::MAX_BLOCK_FRAMES, n - start);
        std::copy_n(left.data() + start, len, dry_l.data());
        std::copy_n(right.data() + start, len, dry_r.data());
        const std::span<const float> dl(dry_l.data(), len);
        const std::span<const float> dr(dry_r.data(), len);
        if (oversampled) {
            // The bare numbers are state indices: left takes the even ones and right the odd ones,
            // so the channels never share a memory. Together with 0 and 1, used by the other path,
            // they fill 0..11, the range the recovery loop checks.
            ed::process_channel_hq(dl, left.subspan(start, len), state, ed::S_OVERSAMPLER_LEFT, k, drive, gain, wet,
                                   2, 4, 6, 8, 10, curve);
            ed::process_channel_hq(dr, right.subspan(start, len), state, ed::S_OVERSAMPLER_RIGHT, k, drive, gain,
                                   wet, 3, 5, 7, 9, 11, curve);
        } else {
            ed::process_channel_adaa(dl, left.subspan(start, len), state, 0, k, drive, gain, wet, 2, 4, 6, 8, 10,
                                     curve);
            ed::process_channel_adaa(dr, right.subspan(start, len), state, 1, k, drive, gain, wet, 3, 5, 7, 9, 11,
                                     curve);
        }
    }
    std::size_t recovered = 0;
    for (std::size_t i = 0; i < 12; ++i) recover(state[i], 0.0f, recovered);
    for (std::size_t i = ed::S_OVERSAMPLER_LEFT; i < ed::STATE_FLOATS; ++i) recover(state[i], 0.0f, recovered);
    return recovered;
}

}  // namespace

// Share of the distance to the target left after one frame; an unusable ramp time counts as 10 ms.
// At 48 kHz that gives about 0.998.
float slot_smoothing_coefficient(float ramp_ms, float sample_rate_hz) noexcept {
    const float t = (std::isnormal(ramp_ms) && ramp_ms > 0.0f) ? ramp_ms / 1000.0f : 0.01f;
    // Checked again because dividing a very small ramp by 1000 can leave the normal range.
    if (!(std::isnormal(t) && t > 0.0f)) return 0.0f;
    const float c = std::exp(-1.0f / (t * sample_rate_hz));
    // A negative rate gives a value above 1 and a NaN fails both comparisons; either returns 0,
    // meaning no smoothing.
    return (c >= 0.0f && c <= 1.0f) ? c : 0.0f;
}

void process_effect_block(std::uint32_t kind, std::span<const float> slot, std::span<const float> bank,
                          std::span<float> state, std::span<float> ring_left, std::span<float> ring_right,
                          float sample_rate_hz, float smoothing, std::span<float> left, std::span<float> right,
                          const SpectrumSink* spectrum) noexcept {
    // Handled first because the spectrum tap needs neither parameters, state nor a sample rate,
    // only two equal, non-empty planes and a sink.
    if (kind == static_cast<std::uint32_t>(EffectKind::Spectrum)) {
        if (spectrum != nullptr && spectrum->feed != nullptr && left.size() == right.size() && !left.empty()) {
            spectrum->feed(spectrum->context, left, right);
        }
        return;
    }
    if (kind < 1 || kind > 8) return;
    // The processors and SlotParams index without checks of their own, so too short a slot or
    // state must stop here, leaving the audio dry.
    if (slot.size() < effect_slot::HEADER_VALUES || state.size() < state_floats(kind)) return;
    // The processors take the frame count from the left plane and use it for the right one too.
    if (left.size() != right.size() || left.empty()) return;
    const SlotParams p(slot, bank);
    // A coefficient outside 0..1 would make the smoother diverge.
    const float c = (smoothing >= 0.0f && smoothing <= 1.0f) ? smoothing : 0.0f;
    const auto k = static_cast<EffectKind>(kind);
    if (k == EffectKind::Filter) {
        count_recoveries(process_filter(p, state, sample_rate_hz, c, left, right));
        return;
    }
    if (k == EffectKind::Limiter) {
        process_limiter_slot(p, state, ring_left, ring_right, sample_rate_hz, left, right);
        return;
    }
    // The effects below divide by the rate. With an unusable one they are skipped whole: the audio
    // stays dry and their state does not move.
    if (!usable_rate(sample_rate_hz)) return;
    switch (k) {
        case EffectKind::Eq:
            count_recoveries(process_eq(p, state, sample_rate_hz, left, right));
            break;
        case EffectKind::Compressor:
            count_recoveries(process_compressor(p, state, sample_rate_hz, c, left, right));
            break;
        case EffectKind::Delay:
            count_recoveries(process_delay(p, state, ring_left, ring_right, sample_rate_hz, c, left, right));
            break;
        case EffectKind::Chorus:
            count_recoveries(process_chorus(p, state, ring_left, ring_right, sample_rate_hz, c, left, right));
            break;
        case EffectKind::Reverb:
            count_recoveries(process_reverb(p, state, ring_left, ring_right, sample_rate_hz, c, left, right));
            break;
        case EffectKind::Distortion:
            count_recoveries(process_distortion(p, state, sample_rate_hz, c, left, right));
            break;
        default:
            break;
    }
}

// Running total over all slots and threads. Being relaxed, it says nothing about the order of
// other writes and may lag slightly behind a block being rendered.
std::uint64_t state_recovery_count() noexcept { return g_recoveries.load(std::memory_order_relaxed); }

}  // namespace effect_block
