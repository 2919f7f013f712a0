/*
 * Builds the inputs of a render test, runs one render stage over them and reduces the result to
 * numbers. A test usually makes records with track_records, passes them with its prepared voice
 * engines to render_blocks, and measures ranges of the returned channels with peak or rms; sine
 * supplies sample data. The helpers keep no state of their own. What a renderer changes stays in
 * the engines passed by reference, so a later call starts from there.
 */
#pragma once
// Helpers shared by the voice, sampler and region tests: track records,
// track planes, block-wise rendering and region statistics of the output.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "mixer/track_record.h"
#include "sampler/region_player.h"
#include "sampler/sampler_render.h"
#include "track_lookup.h"
#include "voice_engines.h"

namespace voice_test {

// Track records (TRACK_RECORD_STRIDE floats each) for the given track ids, instrument parameters neutral.
inline std::vector<float> track_records(const std::vector<std::uint32_t>& ids) {
    // Record i starts at i times the stride. The zero fill covers whatever a neutral record leaves
    // of its stride, and a record must not be longer than that.
    std::vector<float> r(ids.size() * track_lookup::TRACK_RECORD_STRIDE, 0.0f);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto record = track_record::neutral_record(ids[i]);
        std::copy(record.begin(), record.end(),
                  r.begin() + static_cast<std::ptrdiff_t>(i * track_lookup::TRACK_RECORD_STRIDE));
    }
    return r;
}

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
};

enum class Stage { Sampler, Region };

// Renders `total` frames in blocks of `block` frames through one stage, for the
// tracks in `records`, and returns the plane of track index `track_index`.
inline Stereo render_blocks(voice_engines::VoiceEngines& e, Stage stage, const std::vector<float>& records,
                            std::size_t track_index, std::uint64_t total, std::uint64_t block, float sample_rate) {
    // The records must be a whole number of strides, and track_index must be below this count.
    const std::uint64_t tracks = records.size() / track_lookup::TRACK_RECORD_STRIDE;
    Stereo out;
    out.left.reserve(total);
    out.right.reserve(total);
    // One plane of `block` frames per track, laid end to end and reused for every block.
    std::vector<float> pl(tracks * block), pr(tracks * block);
    for (std::uint64_t done = 0; done < total; done += block) {
        // The last block may be short: 100 frames in blocks of 64 render 64, then 36. A block of 0
        // would never advance the loop.
        const std::uint64_t n = std::min(block, total - done);
        // Cleared each time, since frames a renderer leaves unwritten would otherwise repeat the
        // previous block.
        std::fill(pl.begin(), pl.end(), 0.0f);
        std::fill(pr.begin(), pr.end(), 0.0f);
        if (stage == Stage::Sampler) {
            sampler_render::SamplerRenderContext ctx{pl.data(),      pr.data(), block,
                                                     records.data(), tracks,    track_lookup::TRACK_RECORD_STRIDE};
            sampler_render::render_sampler_voices(e, ctx, n, sample_rate);
        } else {
            region_player::RegionRenderContext ctx{pl.data(),
                                                   pr.data(),
                                                   block,
                                                   records.data(),
                                                   tracks,
                                                   track_lookup::TRACK_RECORD_STRIDE,
                                                   e.regions.declick_frames(sample_rate)};
            region_player::render_regions(e, ctx, n);
        }
        for (std::uint64_t f = 0; f < n; ++f) {
            // Planes stay `block` apart even when n is smaller. With blocks of 64, frame 5 of
            // track 2 is at 133.
            out.left.push_back(pl[track_index * block + f]);
            out.right.push_back(pr[track_index * block + f]);
        }
    }
    return out;
}

// Covers from up to but not including to, cut at the end of the data; an empty range gives 0.
inline float peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
    float p = 0.0f;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i) p = std::max(p, std::fabs(x[i]));
    return p;
}

// Divides by the samples really read, so a range reaching past the end is not diluted.
inline double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double s = 0.0;
    std::size_t n = 0;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i, ++n) s += static_cast<double>(x[i]) * x[i];
    return n == 0 ? 0.0 : std::sqrt(s / static_cast<double>(n));
}

// Takes the frequency as a fraction of the sample rate: 480 Hz at 48000 is 0.01. Each phase is
// computed from i, so rounding does not build up.
inline std::vector<float> sine(std::size_t frames, double cycles_per_frame, float amplitude = 1.0f) {
    std::vector<float> x(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        x[i] = amplitude *
               static_cast<float>(std::sin(2.0 * 3.14159265358979323846 * cycles_per_frame * static_cast<double>(i)));
    }
    return x;
}

}  // namespace voice_test
