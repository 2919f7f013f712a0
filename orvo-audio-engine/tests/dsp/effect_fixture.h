#pragma once
// Test fixture for one effect slot: header, parameter bank, zeroed state and
// rings sized as the arena gives them, plus signal helpers.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <span>
#include <stdexcept>
#include <vector>

#include "effects/effect_block.h"
#include "effects/effect_slot.h"

namespace effect_test {

inline constexpr double PI = std::numbers::pi;

// Ring frames per channel the effect arena gives a slot of a kind (the host's
// layout rule): limiter 0.005 rate + 8, delay max(512, 2 rate), chorus
// max(512, 0.05 rate + 256), reverb rate; none for other kinds.
inline std::size_t arena_ring_frames(effect_slot::EffectKind kind, float sr) {
    const auto whole = [](double v) { return static_cast<std::size_t>(std::floor(v)); };
    switch (kind) {
        case effect_slot::EffectKind::Limiter: return whole(0.005 * sr) + 8;
        case effect_slot::EffectKind::Delay: return std::max<std::size_t>(512, whole(2.0 * sr));
        case effect_slot::EffectKind::Chorus: return std::max<std::size_t>(512, whole(0.05 * sr) + 256);
        case effect_slot::EffectKind::Reverb: return whole(sr);
        default: return 0;
    }
}

struct EffectSlot {
    std::uint32_t kind;
    float sample_rate;
    std::array<float, effect_slot::HEADER_VALUES> header{};
    std::vector<float> bank;
    std::vector<float> state;
    std::vector<float> ring_left;
    std::vector<float> ring_right;
    float smoothing = 0.0f;

    // Parameters at bank offset 9 (a second cell), so the offset is exercised.
    EffectSlot(effect_slot::EffectKind k, float sr, std::initializer_list<float> params, float ramp_ms = 0.0f)
        : kind(static_cast<std::uint32_t>(k)), sample_rate(sr), bank(27, -777.0f) {
        header[effect_slot::H_KIND] = static_cast<float>(kind);
        header[effect_slot::H_ENABLED] = 1.0f;
        header[effect_slot::H_VERSION] = effect_slot::HEADER_VERSION_VALUE;
        header[effect_slot::H_BANK_OFFSET] = 9.0f;
        header[effect_slot::H_PARAM_COUNT] = static_cast<float>(params.size());
        header[effect_slot::H_RAMP_MS] = ramp_ms;
        // One cell of parameters; more would spill into the sentinel cell.
        if (params.size() > effect_slot::PARAM_VALUES) throw std::invalid_argument("more parameters than a cell holds");
        std::fill_n(bank.begin() + 9, effect_slot::PARAM_VALUES, 0.0f);
        std::copy(params.begin(), params.end(), bank.begin() + 9);
        state.assign(effect_block::state_floats(kind), 0.0f);
        const std::size_t ring = arena_ring_frames(k, sr);
        ring_left.assign(ring, 0.0f);
        ring_right.assign(ring, 0.0f);
        smoothing = ramp_ms > 0.0f ? effect_block::slot_smoothing_coefficient(ramp_ms, sr) : 0.0f;
    }

    float& param(std::size_t i) { return bank[9 + i]; }

    void process(std::span<float> l, std::span<float> r, const effect_block::SpectrumSink* sink = nullptr) {
        effect_block::process_effect_block(kind, header, bank, state, ring_left, ring_right, sample_rate, smoothing, l,
                                           r, sink);
    }

    // Runs whole signals through in blocks of `block` frames.
    void run(std::vector<float>& l, std::vector<float>& r, std::size_t block = 256) {
        for (std::size_t s = 0; s < l.size(); s += block) {
            const std::size_t n = std::min(block, l.size() - s);
            process(std::span<float>(l.data() + s, n), std::span<float>(r.data() + s, n));
        }
    }
};

inline std::vector<float> sine(double freq_hz, double sr, std::size_t frames, double amplitude = 1.0) {
    std::vector<float> v(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        v[i] = static_cast<float>(amplitude * std::sin(2.0 * PI * freq_hz * static_cast<double>(i) / sr));
    }
    return v;
}

// Amplitude of the component at freq_hz over [from, from + count), by
// correlation with sine and cosine (count should hold whole periods or many).
inline double amplitude_at(const std::vector<float>& x, double freq_hz, double sr, std::size_t from,
                           std::size_t count) {
    double s = 0.0;
    double c = 0.0;
    for (std::size_t i = from; i < from + count; ++i) {
        const double ph = 2.0 * PI * freq_hz * static_cast<double>(i) / sr;
        s += x[i] * std::sin(ph);
        c += x[i] * std::cos(ph);
    }
    return 2.0 * std::sqrt(s * s + c * c) / static_cast<double>(count);
}

inline double peak_abs(const std::vector<float>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    double p = 0.0;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i) p = std::max(p, std::fabs(static_cast<double>(x[i])));
    return p;
}

inline double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double s = 0.0;
    for (std::size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
    return std::sqrt(s / static_cast<double>(to - from));
}

inline bool all_finite(const std::vector<float>& x) {
    for (float v : x) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// Deterministic noise in [-amp, amp].
struct Lcg {
    std::uint32_t s;
    float next(float amp = 1.0f) {
        s = s * 1664525u + 1013904223u;
        return amp * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
    }
};

}  // namespace effect_test
