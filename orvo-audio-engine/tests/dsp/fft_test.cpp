// The FFT against a naive DFT at every size the engine uses, long transforms
// against a sparse reference, a pure tone's bin, and degenerate inputs.
#include "dsp/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

namespace fft_test {

namespace {

std::vector<std::complex<double>> naive_dft(const std::vector<float>& re, const std::vector<float>& im) {
    const std::size_t n = re.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> acc = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            // Reduce k*t mod n first so the angle stays exact for large sizes.
            const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * t) % n) / static_cast<double>(n);
            acc += std::complex<double>(re[t], im[t]) * std::complex<double>(std::cos(angle), std::sin(angle));
        }
        out[k] = acc;
    }
    return out;
}

// Every size the engine transforms (1024 and 4096 in the analysers, 2048 for the
// wavetable build) and every smaller power of two.
TEST(FftForward, MatchesNaiveDftForEveryPowerOfTwoUpTo4096) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> dist(-1.0F, 1.0F);
    for (std::size_t n = 2; n <= 4096; n <<= 1) {
        std::vector<float> re(n);
        std::vector<float> im(n);
        for (std::size_t i = 0; i < n; ++i) {
            re[i] = dist(rng);
            im[i] = dist(rng);
        }
        const auto expected = naive_dft(re, im);
        dsp::fft::fft_forward(re, im);
        double max_ref = 0.0;
        double max_err = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            max_ref = std::max(max_ref, std::abs(expected[k]));
            max_err = std::max(max_err, std::abs(expected[k] - std::complex<double>(re[k], im[k])));
        }
        EXPECT_LE(max_err / max_ref, 1e-6) << "n = " << n;
    }
}

// Longer than any transform the engine runs (those stage their twiddles on the
// stack); a sparse input keeps the reference DFT cheap at these sizes.
TEST(FftForward, LongTransformsMatchSparseReference) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> value(-1.0F, 1.0F);
    for (std::size_t n : {8192U, 16384U}) {
        std::uniform_int_distribution<std::size_t> position(0, n - 1);
        std::vector<float> re(n, 0.0F);
        std::vector<float> im(n, 0.0F);
        for (int i = 0; i < 6; ++i) {
            const std::size_t p = position(rng);
            re[p] = value(rng);
            im[p] = value(rng);
        }
        std::vector<std::pair<std::size_t, std::complex<double>>> terms;
        for (std::size_t t = 0; t < n; ++t) {
            if (re[t] != 0.0F || im[t] != 0.0F) terms.emplace_back(t, std::complex<double>(re[t], im[t]));
        }
        dsp::fft::fft_forward(re, im);
        double max_ref = 0.0;
        double max_err = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            std::complex<double> expected = 0.0;
            for (const auto& [t, x] : terms) {
                expected += x * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>((k * t) % n) /
                                                    static_cast<double>(n));
            }
            max_ref = std::max(max_ref, std::abs(expected));
            max_err = std::max(max_err, std::abs(expected - std::complex<double>(re[k], im[k])));
        }
        EXPECT_LE(max_err / max_ref, 1e-6) << "n = " << n;
    }
}

TEST(FftForward, PureToneLandsInItsBinWithoutScaling) {
    constexpr std::size_t N = 1024;
    constexpr std::size_t BIN = 37;
    std::vector<float> re(N);
    std::vector<float> im(N, 0.0F);
    for (std::size_t i = 0; i < N; ++i) {
        re[i] = static_cast<float>(std::cos(2.0 * std::numbers::pi * BIN * i / N));
    }
    dsp::fft::fft_forward(re, im);
    for (std::size_t k = 0; k < N; ++k) {
        const double mag = std::hypot(re[k], im[k]);
        if (k == BIN || k == N - BIN) {
            EXPECT_NEAR(mag, N / 2.0, 1e-2) << k;
        } else {
            EXPECT_LT(mag, 1e-2) << k;
        }
    }
}

TEST(FftForward, DegenerateInputsAreLeftUntouched) {
    struct Case {
        std::size_t re_len;
        std::size_t im_len;
    };
    // Length 0 and 1: nothing to do. Not a power of two, or a short imaginary
    // part: refused rather than read out of bounds.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{12, 12}, Case{8, 4}}) {
        std::vector<float> re(c.re_len);
        std::vector<float> im(c.im_len);
        for (std::size_t i = 0; i < re.size(); ++i) re[i] = static_cast<float>(i) + 0.5F;
        for (std::size_t i = 0; i < im.size(); ++i) im[i] = -static_cast<float>(i);
        const auto re0 = re;
        const auto im0 = im;
        dsp::fft::fft_forward(re, im);
        EXPECT_EQ(re, re0) << c.re_len;
        EXPECT_EQ(im, im0) << c.re_len;
    }
}

}  // namespace

}  // namespace fft_test
