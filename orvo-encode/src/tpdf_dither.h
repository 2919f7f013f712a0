#pragma once
// Triangular dither for float -> 16/24-bit integer samples. The seed is fixed
// and every output starts afresh, so the same input always gives the same
// integers, and a WAV and a FLAC of one input carry identical samples.
//
// The generator is xorshift64 (13, 7, 17), two steps per dithered sample. One
// chain of steps is latency-bound, so the sequence is made ahead in batches:
// LANES chains start at evenly spaced points of the same sequence (reached with
// a precomputed jump) and step side by side in vectors.
// Threads: a TpdfDither holds its generator's state and is used by one thread
// at a time: the WAV writer's caller, or in a FLAC export flac's reading thread
// (flac.h).
// step and pack_little_endian: pure, any thread.
#include <array>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tpdf_dither {

class TpdfDither {
public:
    static constexpr std::uint64_t SEED = 0x9E3779B97F4A7C15ull;
    static constexpr std::size_t LANES = 16;
    static constexpr std::size_t STEPS_PER_LANE = 512;                        // even: whole samples per lane
    static constexpr std::size_t BATCH_SAMPLES = LANES * STEPS_PER_LANE / 2;  // dither values per batch

    explicit TpdfDither(unsigned bits);  // 16 or 24

    // The integers for `samples`, in order, each within [minimum, maximum].
    // Zero stays zero without advancing the generator; non-finite samples
    // dither around zero. Branch-free per sample: it is the writers' hot loop.
    void quantise(std::span<const float> samples, std::int32_t* out) {
        std::size_t k = next_;
        const double* noise = noise_.get();
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (k == BATCH_SAMPLES) {
                refill();
                k = 0;
            }
            const float x = samples[i];
            const bool dithered = x != 0.0f;
            double v = (std::isfinite(x) ? static_cast<double>(x) * scale_ : 0.0) + noise[k];
            k += dithered ? 1 : 0;
            // Clamping first keeps v in int range; rounding after it gives the
            // same result as rounding first, since the bounds are integers.
            v = std::max(min_, std::min(v, max_));
            out[i] = dithered ? round_half_away(v) : 0;
        }
        next_ = k;
    }

    // quantise() and, in the same pass, the input's statistics: `peak` rises
    // to the largest magnitude of a finite sample, `clipped` counts the finite
    // samples above 1.0 in magnitude. Runs without zeros (where every sample
    // takes the next dither value) go through a branch-free loop the compiler
    // vectorises; the integers are those quantise() gives.
    void quantise_measuring(std::span<const float> samples, std::int32_t* out, float& peak, std::uint64_t& clipped);

    std::int32_t quantise(float x) {
        std::int32_t out;
        quantise(std::span<const float>(&x, 1), &out);
        return out;
    }

    // One xorshift64 step (shifts 13 left, 7 right, 17 left).
    static std::uint64_t step(std::uint64_t s) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }

private:
    // Halves away from zero, exact for |v| < 2^31 (the truncation and the
    // fraction are both exact), without a library call.
    static std::int32_t round_half_away(double v) {
        const auto whole = static_cast<std::int32_t>(v);  // toward zero
        const double fraction = v - static_cast<double>(whole);
        return whole + (fraction >= 0.5 ? 1 : 0) - (fraction <= -0.5 ? 1 : 0);
    }

    // Makes the next BATCH_SAMPLES dither values (r1 - r2, r = (u >> 11) * 2^-53).
    void refill();

    // Chain j of the next batch starts at step j * STEPS_PER_LANE of it.
    std::array<std::uint64_t, LANES> starts_{};
    std::unique_ptr<double[]> noise_;  // left uninitialised: each batch is written before it is read
    std::size_t next_;                 // index of the next unused value
    double scale_;                     // 2^(bits-1)
    std::int32_t minimum_;
    std::int32_t maximum_;
    double min_;
    double max_;
};

// Dithered integers as their low `bytes` (2 or 3) bytes each, least
// significant first: WAV data and the FLAC signature take them so. `out`
// holds integers.size() * bytes.
void pack_little_endian(std::span<const std::int32_t> integers, unsigned bytes, std::uint8_t* out);

}  // namespace tpdf_dither
