#include "effects/effects_eq.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "dsp/param_smoother.h"

namespace effects_eq {
namespace {

namespace ps = dsp::param_smoother;
using effect_params::clamp_or;
using effect_params::recover;
using effect_params::SlotParams;
using effect_params::TWO_PI;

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

template <std::size_t Bands>
void run_bands(const std::array<Biquad, 3>& q, const std::array<float*, 3>& st_l, const std::array<float*, 3>& st_r,
               float* xl, float* xr, std::size_t n) noexcept {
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
    auto flush = [&](Lanes v) __attribute__((always_inline)) {
        // Biquad::flush: |v| < 1e-20 becomes 0.
        const LaneMask small = reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(v) & magnitude) < tiny;
        return reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(v) & ~small);
    };
    for (std::size_t i = 0; i < n; ++i) {
        Lanes x = {xl[i], xr[i], 0.0f, 0.0f};
        for (std::size_t k = 0; k < Bands; ++k) {
            const Lanes y = b0[k] * x + s1[k];
            s1[k] = flush(b1[k] * x - a1[k] * y + s2[k]);
            s2[k] = flush(b2[k] * x - a2[k] * y);
            x = y;
        }
        xl[i] = x[0];
        xr[i] = x[1];
    }
    for (std::size_t k = 0; k < Bands; ++k) {
        st_l[k][0] = s1[k][0];
        st_l[k][1] = s2[k][0];
        st_r[k][0] = s1[k][1];
        st_r[k][1] = s2[k][1];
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
    switch (active) {
        case 1: run_bands<1>(bands, st_l, st_r, left.data(), right.data(), n); break;
        case 2: run_bands<2>(bands, st_l, st_r, left.data(), right.data(), n); break;
        case 3: run_bands<3>(bands, st_l, st_r, left.data(), right.data(), n); break;
        default: break;
    }
    for (std::size_t k = 0; k < active; ++k) {
        for (float* s : {st_l[k], st_l[k] + 1, st_r[k], st_r[k] + 1}) recover(*s, 0.0f, recovered);
    }
    return recovered;
}

}  // namespace effects_eq
