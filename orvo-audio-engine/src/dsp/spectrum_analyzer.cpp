/*
 * Turns a stereo sample stream into smoothed band levels and a row in decibels. Pushed frames land
 * in two rings, and at a fixed interval each ring is windowed, transformed and folded into
 * logarithmically spaced bands. The row is then worked out from the stored bands without touching
 * the rings. A tap holds optional analyzers by kind and resets them in place when it is cleared.
 */
#include "dsp/spectrum_analyzer.h"

#include "dsp/fft.h"
#include "numeric.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace dsp::spectrum_analyzer {

namespace {

constexpr float LOW_EDGE_HZ = 40.0F;
constexpr float HIGH_EDGE_HZ = 20000.0F;

// The window is symmetric: dividing by RING_FRAMES - 1 brings both the first and the last weight
// to zero.
void fill_hann(std::vector<float>& window) {
    const double denom = static_cast<double>(RING_FRAMES - 1);
    for (std::size_t n = 0; n < RING_FRAMES; ++n) {
        window[n] = static_cast<float>(0.5 * (1.0 - std::cos(numeric::TWO_PI_D * static_cast<double>(n) / denom)));
    }
}

// Log2 positions (in bins) of the lowest and highest band edge at this rate.
struct BandScale {
    float lo;
    // Octaves between the edges, not the upper position: log2(20000 / 40) is about 8.97 at any
    // rate.
    float span;
};

BandScale band_scale(float sample_rate) noexcept {
    const float bin_width = sample_rate / static_cast<float>(RING_FRAMES);
    const float lo = std::log2(LOW_EDGE_HZ / bin_width);
    const float hi = std::log2(HIGH_EDGE_HZ / bin_width);
    return {lo, std::max(hi - lo, 1e-6F)};
}

}  // namespace

// Buffers get their full size here, so later pushes and updates allocate nothing. Raising the rate
// to at least 1 keeps the bin width above zero.
SpectrumAnalyzer::SpectrumAnalyzer(float sample_rate)
    : left_ring_(RING_FRAMES, 0.0F),
      right_ring_(RING_FRAMES, 0.0F),
      fft_re_(RING_FRAMES, 0.0F),
      fft_im_(RING_FRAMES, 0.0F),
      window_(RING_FRAMES, 0.0F),
      magnitudes_(MAGNITUDE_BINS, 0.0F),
      sample_rate_(std::max(sample_rate, 1.0F)) {
    fill_hann(window_);
    left_bands_.fill(BAND_FLOOR);
    right_bands_.fill(BAND_FLOOR);
}

void SpectrumAnalyzer::push(float left, float right) noexcept {
    left_ring_[write_index_] = left;
    right_ring_[write_index_] = right;
    // Once advanced, the index names the oldest frame, which is where the update starts reading.
    write_index_ = (write_index_ + 1) % RING_FRAMES;
    ++frames_since_update_;
    if (frames_since_update_ > UPDATE_INTERVAL_FRAMES - 1) {
        frames_since_update_ = 0;
        update_channel_amplitudes(0);
        update_channel_amplitudes(1);
    }
}

// Surplus frames of the longer channel are dropped. An update can fall in the middle of a block.
void SpectrumAnalyzer::push_block(std::span<const float> left, std::span<const float> right) noexcept {
    const std::size_t frames = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < frames; ++i) push(left[i], right[i]);
}

// Both channels use the same FFT and magnitude buffers, so they must run one after the other.
void SpectrumAnalyzer::update_channel_amplitudes(unsigned channel) noexcept {
    const std::vector<float>& ring = channel == 0 ? left_ring_ : right_ring_;
    std::array<float, BAND_COUNT>& bands = channel == 0 ? left_bands_ : right_bands_;

    // Oldest frame first.
    const std::size_t start = static_cast<std::size_t>(write_index_);
    for (std::size_t i = 0; i < RING_FRAMES; ++i) {
        fft_re_[i] = ring[(start + i) % RING_FRAMES] * window_[i];
        fft_im_[i] = 0.0F;
    }
    // RING_FRAMES has to be a power of two, or the transform returns early and the magnitudes
    // would be those of the windowed samples.
    fft::fft_forward(fft_re_, fft_im_);
    for (std::size_t k = 0; k < MAGNITUDE_BINS; ++k) {
        magnitudes_[k] = std::sqrt(fft_re_[k] * fft_re_[k] + fft_im_[k] * fft_im_[k]);
    }

    const BandScale scale = band_scale(sample_rate_);
    const float smoothing_factor = std::max(smoothing_ / DEFAULT_SMOOTHING, 0.05F);
    constexpr std::size_t LAST_BIN = MAGNITUDE_BINS - 1;
    // s is the lower edge of the current band in bins and takes over the upper edge after each
    // pass. Band 0 starts and ends at the same point.
    float s = std::exp2(scale.lo);
    for (std::size_t k = 0; k < BAND_COUNT; ++k) {
        const float u = scale.lo + (static_cast<float>(k) / 127.0F) * scale.span;
        const float e = std::exp2(u);
        const float s_floor = std::floor(s);
        // At low rates the upper bands lie past the last bin. Both indices then stop there, and
        // the interpolation yields that bin's magnitude.
        const std::size_t i0 = std::min(numeric::saturating_cast<std::size_t>(s_floor), LAST_BIN);
        const std::size_t i1 = std::min(i0 + 1, LAST_BIN);
        // Non-finite magnitudes (a NaN or infinite sample in the window) are
        // skipped: a band that took one would keep it for good through the
        // smoothing below.
        float d = magnitudes_[i0] + (magnitudes_[i1] - magnitudes_[i0]) * (s - s_floor);
        // A band wider than one bin takes its peak, so a narrow tone between the edges is not
        // missed. For s = 10.3 and e = 12.6, d starts between bins 10 and 11, then bins 11 and 12
        // are tried.
        if (e - s > 1.0F) {
            const std::size_t end = std::min(numeric::saturating_cast<std::size_t>(std::floor(e)), LAST_BIN);
            for (std::size_t i = i1; i <= end; ++i) {
                const float m = magnitudes_[i];
                if (std::isfinite(m) && (!std::isfinite(d) || m > d)) d = m;
            }
        }
        const float a =
            std::isfinite(d) ? std::max(2.0F * d / static_cast<float>(RING_FRAMES), BAND_FLOOR) : BAND_FLOOR;

        const float p = bands[k];
        // Taking the louder of the old and new level gives a falling band the speed of its old
        // level. The floor inside the logarithm avoids log10(0).
        const float level_db = 20.0F * std::log10(std::max(std::max(p, a) / 0.001F, 1e-8F));
        // Higher and louder bands move faster. With a factor of 1, u = 5 and a level of 0.1 (40 dB
        // here), c is 0.008 * (15 + 40) = 0.44, so the band closes 44% of the gap.
        const float c = std::clamp(smoothing_factor * 0.008F * (3.0F * u + level_db), 0.06F, 1.0F);
        bands[k] = std::max(p + (a - p) * c, BAND_FLOOR);
        s = e;
    }
}

void SpectrumAnalyzer::write_db_row(std::span<float, BAND_COUNT> row) const noexcept {
    const BandScale scale = band_scale(sample_rate_);
    for (std::size_t k = 0; k < BAND_COUNT; ++k) {
        const float level = std::max({left_bands_[k], right_bands_[k], 1e-8F});
        // Adds 3 dB per octave above the lowest band: two octaves up gains 6 dB, the top about 27
        // dB.
        const float tilt = 3.0F * (static_cast<float>(k) / 127.0F) * scale.span;
        row[k] = std::clamp(20.0F * std::log10(level) + tilt, ROW_MIN_DB, ROW_MAX_DB);
    }
}

// The frame count restarts too, so the next update comes a full interval later.
void SpectrumAnalyzer::reset(float sample_rate) noexcept {
    std::fill(left_ring_.begin(), left_ring_.end(), 0.0F);
    std::fill(right_ring_.begin(), right_ring_.end(), 0.0F);
    std::fill(fft_re_.begin(), fft_re_.end(), 0.0F);
    std::fill(fft_im_.begin(), fft_im_.end(), 0.0F);
    std::fill(magnitudes_.begin(), magnitudes_.end(), 0.0F);
    left_bands_.fill(BAND_FLOOR);
    right_bands_.fill(BAND_FLOOR);
    write_index_ = 0;
    frames_since_update_ = 0;
    smoothing_ = DEFAULT_SMOOTHING;
    // The Hann window does not depend on the rate, so it stays as built.
    sample_rate_ = std::max(sample_rate, 1.0F);
}

// Kinds count from 1, so kind 1 is slot 0. An unknown kind and an empty slot both give null.
SpectrumAnalyzer* TrackSpectrumTap::analyzer_for_kind(std::int32_t kind) noexcept {
    if (kind < 1 || kind > static_cast<std::int32_t>(TAP_KIND_COUNT)) return nullptr;
    auto& slot = analyzers[static_cast<std::size_t>(kind - 1)];
    return slot ? &*slot : nullptr;
}

void TrackSpectrumTap::clear() noexcept {
    // A tap with no identity and no rate skips refilling the buffers. The resets must come before
    // sample_rate is zeroed below, since they pass it on.
    if (identity_set != 0 || sample_rate > 0.0F) {
        for (auto& analyzer : analyzers) {
            if (analyzer) analyzer->reset(sample_rate);
        }
    }
    identity_set = 0;
    owner_track_id = 0;
    owner_signature = 0;
    sample_rate = 0.0F;
    slot_bound = UINT64_MAX;
    enabled = false;
}

}  // namespace dsp::spectrum_analyzer
