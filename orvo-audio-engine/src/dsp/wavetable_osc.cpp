#include "dsp/wavetable_osc.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "dsp/fft.h"

namespace dsp::wavetable_osc {
namespace {

constexpr std::uint32_t HARMONICS = FRAME_LENGTH / 2 - 1;  // 1023: below the frame's Nyquist bin
constexpr std::uint32_t ANCHOR_SPACING = 21;               // anchors at frames 0, 21, 42, 63

// Sine-series amplitude of harmonic n (1-based) of anchor k: 0 sine, 1 triangle
// (odd, 1/n^2, alternating so it peaks at a quarter cycle), 2 saw (rising,
// 1/n, alternating), 3 square (odd, 1/n). Every anchor has a positive
// fundamental, so neighbouring anchors are phase-aligned and blend smoothly.
double anchor_amplitude(std::uint32_t k, std::uint32_t n) {
    const double dn = static_cast<double>(n);
    switch (k) {
        case 0: return n == 1 ? 1.0 : 0.0;
        case 1: return n % 2 == 0 ? 0.0 : (((n - 1) / 2) % 2 == 0 ? 1.0 : -1.0) / (dn * dn);
        case 2: return (n % 2 == 1 ? 1.0 : -1.0) / dn;
        default: return n % 2 == 0 ? 0.0 : 1.0 / dn;
    }
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + static_cast<std::size_t>(i)];
    return v;
}

}  // namespace

// Frame j blends the harmonic amplitudes of the two anchors around it
// linearly, then is scaled to the RMS of a unit sine (1/sqrt 2). Equal power
// keeps the loudness steady while the morph position moves; it puts the
// peaks near 1.0 (sine), 1.2 (triangle), 1.2 plus ripple (saw) and 0.71
// (square). Samples come from an inverse FFT of the sine series.
std::vector<std::uint8_t> classic_source_data() {
    std::vector<std::uint8_t> out;
    out.reserve(8 + static_cast<std::size_t>(SOURCE_SAMPLES) * 4);
    put_u32(out, FRAME_COUNT);
    put_u32(out, FRAME_LENGTH);
    std::vector<float> re(FRAME_LENGTH), im(FRAME_LENGTH);
    std::vector<double> amp(HARMONICS + 1);
    for (std::uint32_t j = 0; j < FRAME_COUNT; ++j) {
        const std::uint32_t seg = j == FRAME_COUNT - 1 ? 2 : j / ANCHOR_SPACING;
        const double t = static_cast<double>(j - seg * ANCHOR_SPACING) / ANCHOR_SPACING;
        double power = 0.0;
        for (std::uint32_t n = 1; n <= HARMONICS; ++n) {
            amp[n] = (1.0 - t) * anchor_amplitude(seg, n) + t * anchor_amplitude(seg + 1, n);
            power += amp[n] * amp[n];
        }
        const double scale = 1.0 / std::sqrt(power);  // sum a_n^2 / 2 = 1/2
        // x[m] = sum a_n sin(2 pi n m / N) = Re FFT(conj X) / N with
        // X[n] = -i a_n N/2, X[N-n] = +i a_n N/2.
        std::fill(re.begin(), re.end(), 0.0f);
        std::fill(im.begin(), im.end(), 0.0f);
        for (std::uint32_t n = 1; n <= HARMONICS; ++n) {
            const float v = static_cast<float>(amp[n] * scale * 0.5);
            im[n] = v;
            im[FRAME_LENGTH - n] = -v;
        }
        dsp::fft::fft_forward(re, im);
        for (std::uint32_t m = 0; m < FRAME_LENGTH; ++m) {
            std::uint32_t bits = 0;
            const float s = re[m];
            std::memcpy(&bits, &s, 4);
            put_u32(out, bits);
        }
    }
    return out;
}

ClassicMorphTable build_classic_table(std::span<const std::uint8_t> source) {
    ClassicMorphTable table;
    if (source.size() != 8 + static_cast<std::size_t>(SOURCE_SAMPLES) * 4 || get_u32(source, 0) != FRAME_COUNT ||
        get_u32(source, 4) != FRAME_LENGTH) {
        return table;
    }
    table.data.reserve(static_cast<std::size_t>(SOURCE_SAMPLES) * LEVEL_COUNT);
    for (std::uint32_t i = 0; i < SOURCE_SAMPLES; ++i) {
        const std::uint32_t bits = get_u32(source, 8 + static_cast<std::size_t>(i) * 4);
        float s = 0.0f;
        std::memcpy(&s, &bits, 4);
        table.data.push_back(s);
    }
    std::vector<float> re(FRAME_LENGTH), im(FRAME_LENGTH);
    for (std::uint32_t level = 1; level < LEVEL_COUNT; ++level) {
        const std::uint32_t keep = 1024u >> level;
        for (std::uint32_t j = 0; j < FRAME_COUNT; ++j) {
            const float* src = table.data.data() + static_cast<std::size_t>(j) * FRAME_LENGTH;
            std::copy(src, src + FRAME_LENGTH, re.begin());
            std::fill(im.begin(), im.end(), 0.0f);
            dsp::fft::fft_forward(re, im);
            for (std::uint32_t k = keep + 1; k <= FRAME_LENGTH - 1 - keep; ++k) {
                re[k] = 0.0f;
                im[k] = 0.0f;
            }
            for (auto& v : im) v = -v;
            dsp::fft::fft_forward(re, im);
            for (std::uint32_t m = 0; m < FRAME_LENGTH; ++m) table.data.push_back(re[m] * (1.0f / 2048.0f));
        }
    }
    return table;
}

const ClassicMorphTable& classic_table() {
    // A function-local static: C++ guarantees one initialisation even when
    // several threads arrive first at the same time.
    static const ClassicMorphTable CLASSIC_MORPH_TABLE = build_classic_table(classic_source_data());
    return CLASSIC_MORPH_TABLE;
}

}  // namespace dsp::wavetable_osc
