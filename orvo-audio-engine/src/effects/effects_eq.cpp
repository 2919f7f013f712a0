#include "effects/effects_eq.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "dsp/block_math.h"
#include "dsp/param_smoother.h"
#include "numeric.h"

namespace effects_eq {
namespace {

namespace ps = dsp::param_smoother;
using effect_params::clamp_or;
using effect_params::recover;
using effect_params::SlotParams;
using numeric::TWO_PI;

// Low shelf (200 Hz), peaking mid (1 kHz) and high shelf (4 kHz) biquads in
// transposed direct form II, after R. Bristow-Johnson's "Audio EQ Cookbook"
// (with the shelf term 2 sin w0 and a fixed mid bandwidth).

constexpr std::size_t EQ_GAIN = 16;  // 16, 17, 18
constexpr float EQ_MAX_DB = 24.0f;
constexpr float EQ_BYPASS_DB = 0.05f;
constexpr float EQ_SMOOTHING_S = 0.035f;
constexpr std::array<float, 3> EQ_FREQ_HZ{200.0f, 1000.0f, 4000.0f};

struct Biquad {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;

    void set(int band, float gain_db, float sr) noexcept {
        const float big_a = std::pow(10.0f, gain_db / 40.0f);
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
            const float alpha = s / 1.4f;
            n0 = 1 + alpha * big_a;
            n1 = -2 * c;
            n2 = 1 - alpha * big_a;
            d0 = 1 + alpha / big_a;
            d1 = -2 * c;
            d2 = 1 - alpha / big_a;
        }
        b0 = n0 / d0;
        b1 = n1 / d0;
        b2 = n2 / d0;
        a1 = d1 / d0;
        a2 = d2 / d0;
    }

    static float flush(float v) noexcept { return std::fabs(v) < 1e-20f ? 0.0f : v; }

    // One sample of one channel through this band (transposed direct form II).
    float tick(float x, float& s1, float& s2) const noexcept {
        const float y = b0 * x + s1;
        s1 = flush(b1 * x - a1 * y + s2);
        s2 = flush(b2 * x - a2 * y);
        return y;
    }
};

// The active bands of one block in series, sample by sample, the two
// channels side by side in one vector (lanes 0 and 1; lanes 2 and 3 idle):
// each lane does tick's arithmetic, so each channel gets its own result.
using Lanes = float __attribute__((vector_size(16)));
using LaneMask = std::int32_t __attribute__((vector_size(16)));

// Flush (Biquad::flush) sits on each band's serial chain, s1 -> y -> s1, a
// third of its length, and changes a value only when |v| < 1e-20 (to 0, so
// only when v is not 0 already). The pass without it (Flush false) computes
// the same values as long as no state value comes that close to 0. Off the
// chain it keeps the smallest magnitude each band's state took and returns
// false when that came below 1e-20; the caller then redoes the block with
// the flush.
template <std::size_t Bands, bool Flush>
[[gnu::always_inline]] inline bool run_bands(const std::array<Biquad, 3>& q, const std::array<float*, 3>& st_l,
                                             const std::array<float*, 3>& st_r, float* xl, float* xr,
                                             std::size_t n) noexcept {
    std::array<Lanes, Bands> s1, s2, b0, b1, b2, a1, a2;
    for (std::size_t k = 0; k < Bands; ++k) {
        s1[k] = Lanes{st_l[k][0], st_r[k][0], 0.0f, 0.0f};
        s2[k] = Lanes{st_l[k][1], st_r[k][1], 0.0f, 0.0f};
        b0[k] = Lanes{} + q[k].b0;
        b1[k] = Lanes{} + q[k].b1;
        b2[k] = Lanes{} + q[k].b2;
        a1[k] = Lanes{} + q[k].a1;
        a2[k] = Lanes{} + q[k].a2;
    }
    const LaneMask magnitude = LaneMask{} + 0x7FFFFFFF;
    const Lanes tiny = Lanes{} + 1e-20f;
    auto magnitude_of = [&](Lanes v) __attribute__((always_inline)) {
        return reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(v) & magnitude);
    };
    auto small = [&](Lanes v) __attribute__((always_inline)) { return magnitude_of(v) < tiny; };
    // The smallest magnitude each band's state values took (lanes 0 and 1).
    std::array<Lanes, Bands> nearest;
    nearest.fill(Lanes{} + std::numeric_limits<float>::infinity());
    for (std::size_t i = 0; i < n; ++i) {
        Lanes x = {xl[i], xr[i], 0.0f, 0.0f};
        for (std::size_t k = 0; k < Bands; ++k) {
            const Lanes y = b0[k] * x + s1[k];
            const Lanes v1 = b1[k] * x - a1[k] * y + s2[k];
            const Lanes v2 = b2[k] * x - a2[k] * y;
            if constexpr (Flush) {
                s1[k] = reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(v1) & ~small(v1));
                s2[k] = reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(v2) & ~small(v2));
            } else {
                s1[k] = v1;
                s2[k] = v2;
                // (A NaN magnitude leaves the minimum as it was: NaN is never cleared.)
                const Lanes m1 = magnitude_of(v1), m2 = magnitude_of(v2);
                const Lanes m = m1 < m2 ? m1 : m2;
                nearest[k] = m < nearest[k] ? m : nearest[k];
            }
            x = y;
        }
        xl[i] = x[0];
        xr[i] = x[1];
    }
    if constexpr (!Flush) {
        for (std::size_t k = 0; k < Bands; ++k) {
            if (nearest[k][0] < 1e-20f || nearest[k][1] < 1e-20f) return false;
        }
    }
    for (std::size_t k = 0; k < Bands; ++k) {
        st_l[k][0] = s1[k][0];
        st_l[k][1] = s2[k][0];
        st_r[k][0] = s1[k][1];
        st_r[k][1] = s2[k][1];
    }
    return true;
}

// All of a block through the active bands: chunk by chunk, the pass without
// the flush and, where it found a state value near 0, the flushing pass
// again from a copy of the chunk. A silent chunk into silent bands (every
// state value 0) stays silent and leaves them so: it is written as zeros.
template <std::size_t Bands>
[[gnu::always_inline]] inline void run_block(const std::array<Biquad, 3>& q, const std::array<float*, 3>& st_l,
                                             const std::array<float*, 3>& st_r, float* xl, float* xr,
                                             std::size_t n) noexcept {
    constexpr std::size_t CHUNK = effect_params::MAX_BLOCK_FRAMES;
    std::array<float, CHUNK> in_l, in_r;
    for (std::size_t start = 0; start < n; start += CHUNK) {
        const std::size_t len = std::min(CHUNK, n - start);
        float* cl = xl + start;
        float* cr = xr + start;
        bool silent = true;
        for (std::size_t k = 0; k < Bands; ++k) {
            silent = silent && st_l[k][0] == 0.0f && st_l[k][1] == 0.0f && st_r[k][0] == 0.0f && st_r[k][1] == 0.0f;
        }
        if (silent) {
            std::uint32_t bits = 0;
            for (std::size_t i = 0; i < len; ++i) {
                bits |= (std::bit_cast<std::uint32_t>(cl[i]) | std::bit_cast<std::uint32_t>(cr[i])) << 1;
            }
            if (bits == 0) {
                std::fill_n(cl, len, 0.0f);
                std::fill_n(cr, len, 0.0f);
                for (std::size_t k = 0; k < Bands; ++k) st_l[k][0] = st_l[k][1] = st_r[k][0] = st_r[k][1] = 0.0f;
                continue;
            }
        }
        std::copy_n(cl, len, in_l.data());
        std::copy_n(cr, len, in_r.data());
        if (run_bands<Bands, false>(q, st_l, st_r, cl, cr, len)) continue;
        std::copy_n(in_l.data(), len, cl);
        std::copy_n(in_r.data(), len, cr);
        run_bands<Bands, true>(q, st_l, st_r, cl, cr, len);
    }
}

// The serial chains leave the vector units idle much of the time; the
// three-operand forms of the AVX2 build save the copies between them.
ORVO_AVX2_CLONES void run_active_bands(std::size_t active, const std::array<Biquad, 3>& q,
                                       const std::array<float*, 3>& st_l, const std::array<float*, 3>& st_r, float* xl,
                                       float* xr, std::size_t n) noexcept {
    switch (active) {
        case 1: run_block<1>(q, st_l, st_r, xl, xr, n); break;
        case 2: run_block<2>(q, st_l, st_r, xl, xr, n); break;
        case 3: run_block<3>(q, st_l, st_r, xl, xr, n); break;
        default: break;
    }
}

}  // namespace

std::size_t process_eq_slot(const SlotParams& p, std::span<float> state, float sr, std::span<float> left,
                            std::span<float> right) noexcept {
    const float c = std::exp(-1.0f / (EQ_SMOOTHING_S * sr));
    const std::size_t n = left.size();
    std::size_t recovered = 0;
    std::array<Biquad, 3> bands;
    std::array<float*, 3> st_l{}, st_r{};
    std::size_t active = 0;
    for (int band = 0; band < 3; ++band) {
        const auto bi = static_cast<std::size_t>(band);
        // Non-finite gains take 0 dB; gains stay within +-24 dB.
        const float target = clamp_or(p.at(bi), -EQ_MAX_DB, EQ_MAX_DB, 0.0f);
        const float g = ps::advance(state[EQ_GAIN + bi], target, c, n);
        state[EQ_GAIN + bi] = g;
        if (std::fabs(g) < EQ_BYPASS_DB) continue;
        bands[active].set(band, g, sr);
        st_l[active] = state.data() + 2 * bi;
        st_r[active] = state.data() + 6 + 2 * bi;
        ++active;
    }
    run_active_bands(active, bands, st_l, st_r, left.data(), right.data(), n);
    for (std::size_t k = 0; k < active; ++k) {
        for (float* s : {st_l[k], st_l[k] + 1, st_r[k], st_r[k] + 1}) recover(*s, 0.0f, recovered);
    }
    return recovered;
}

}  // namespace effects_eq
