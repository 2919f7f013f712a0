#pragma once
// Shared frame of the equivalence tests: the reworked render paths against the
// frozen per-sample code in reference/, over a grid of sample rates and block
// sizes. Both sides get the same state, the same timed actions at the same
// frames (blocks are cut at every action) and must agree within a peak
// difference of 1e-5 of full scale over the whole render.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "alloc_guard.h"
#include "voice_engines.h"

namespace equivalence {

inline constexpr double TOLERANCE = 1e-5;

struct RateAndBlock {
    float rate;
    std::size_t block;
};

// Shown in failure messages as the test names show it.
inline void PrintTo(const RateAndBlock& s, std::ostream* os) {
    *os << "rate " << s.rate << " Hz, blocks of " << s.block;
}

inline std::vector<RateAndBlock> setups() {
    std::vector<RateAndBlock> out;
    for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
        for (std::size_t block : {1u, 31u, 256u, 1023u}) out.push_back({rate, block});
    }
    return out;
}

// Test material for the sample readers: a sine of `cycles_per_frame` under
// low noise from a fixed seed, the same on every run.
inline std::vector<float> noise_and_tone(std::size_t frames, std::uint32_t seed, float cycles_per_frame) {
    std::vector<float> x(frames);
    std::uint32_t s = seed;
    for (std::size_t i = 0; i < frames; ++i) {
        s = s * 1664525u + 1013904223u;
        x[i] = 0.5f * std::sin(6.2831853f * cycles_per_frame * static_cast<float>(i)) +
               0.2f * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
    }
    return x;
}

inline std::string setup_name(const testing::TestParamInfo<RateAndBlock>& info) {
    return "Rate" + std::to_string(static_cast<int>(info.param.rate)) + "_Block" + std::to_string(info.param.block);
}

// Largest difference between two renders, and where it first reached its peak.
struct Difference {
    double peak = 0.0;
    std::size_t frame = 0;
    std::size_t plane = 0;
    double expected_peak = 0.0;  // so a silent render cannot pass unnoticed

    void add(const float* expected, const float* actual, std::size_t n, std::size_t first_frame,
             std::size_t plane_index) {
        for (std::size_t i = 0; i < n; ++i) {
            // Over finite frames, so an infinite input carried through does not hide a silent render.
            if (std::isfinite(expected[i]))
                expected_peak = std::max(expected_peak, std::fabs(static_cast<double>(expected[i])));
            const double d = std::fabs(static_cast<double>(expected[i]) - static_cast<double>(actual[i]));
            // NaN on one side only counts as a difference; on both sides as agreement.
            const bool mismatch = std::isnan(d) ? (std::isnan(expected[i]) != std::isnan(actual[i])) : false;
            if (d > peak || mismatch) {
                peak = mismatch ? 1e30 : d;
                frame = first_frame + i;
                plane = plane_index;
            }
        }
    }
};

// Input frames that are not finite, at the same times for every kind: an
// infinity on the left, a NaN on the right and a negative infinity on the
// left one frame later. Both paths must turn them into the same output, so
// that the mixer silences and counts the same frames.
inline void put_non_finite_frames(std::vector<float>& left, std::vector<float>& right, float sample_rate) {
    const auto at = [&](double seconds) { return static_cast<std::size_t>(seconds * sample_rate); };
    const std::size_t nan_frame = at(0.0625);
    if (at(0.03) >= left.size() || nan_frame + 1 >= left.size() || nan_frame >= right.size()) return;
    left[at(0.03)] = std::numeric_limits<float>::infinity();
    right[nan_frame] = std::numeric_limits<float>::quiet_NaN();
    left[nan_frame + 1] = -std::numeric_limits<float>::infinity();
}

// An action applied to both sides at a frame (before that frame renders).
struct Timed {
    std::size_t frame;
    std::function<void(voice_engines::VoiceEngines&, float sample_rate)> act;
};

// Two engines driven in lockstep: one through the frozen code, one through the
// library. `render` renders `n` frames of one side into planes of `stride`.
struct Twin {
    std::unique_ptr<voice_engines::VoiceEngines> expected = voice_engines::VoiceEngines::boxed();
    std::unique_ptr<voice_engines::VoiceEngines> actual = voice_engines::VoiceEngines::boxed();

    void apply(const std::function<void(voice_engines::VoiceEngines&, float)>& act, float sr) {
        act(*expected, sr);
        act(*actual, sr);
    }
};

using RenderFn = std::function<void(voice_engines::VoiceEngines&, float* left, float* right, std::uint64_t stride,
                                    std::uint64_t frames, std::uint64_t first_frame)>;

// Runs `frames` frames in blocks of at most `block`, cut at every timed action;
// compares every plane after every block, and calls `check` (when given) after
// every block for whatever else must agree.
inline Difference run_lockstep(Twin& twin, const RateAndBlock& setup, std::size_t planes, std::size_t frames,
                               std::vector<Timed> events, const RenderFn& reference, const RenderFn& library,
                               const std::function<void(std::size_t frame)>& check = {}) {
    std::stable_sort(events.begin(), events.end(), [](const Timed& a, const Timed& b) { return a.frame < b.frame; });
    const std::size_t stride = setup.block;
    std::vector<float> el(planes * stride), er(planes * stride), al(planes * stride), ar(planes * stride);
    Difference diff;
    std::size_t next_event = 0;
    for (std::size_t pos = 0; pos < frames;) {
        while (next_event < events.size() && events[next_event].frame <= pos) {
            twin.apply(events[next_event].act, setup.rate);
            ++next_event;
        }
        std::size_t end = std::min(pos + setup.block, frames);
        if (next_event < events.size()) end = std::min(end, events[next_event].frame);
        const std::size_t n = end - pos;
        std::fill(el.begin(), el.end(), 0.0f);
        std::fill(er.begin(), er.end(), 0.0f);
        std::fill(al.begin(), al.end(), 0.0f);
        std::fill(ar.begin(), ar.end(), 0.0f);
        reference(*twin.expected, el.data(), er.data(), stride, n, pos);
        {
            test_support::AllocGuard guard;
            library(*twin.actual, al.data(), ar.data(), stride, n, pos);
            EXPECT_EQ(guard.allocations() + guard.frees(), 0u) << "the render allocated at frame " << pos;
        }
        for (std::size_t p = 0; p < planes; ++p) {
            diff.add(el.data() + p * stride, al.data() + p * stride, n, pos, 2 * p);
            diff.add(er.data() + p * stride, ar.data() + p * stride, n, pos, 2 * p + 1);
        }
        if (check) check(end);
        pos = end;
    }
    return diff;
}

}  // namespace equivalence
