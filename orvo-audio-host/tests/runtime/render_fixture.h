#pragma once
// A configured engine whose render thread is played by the test: commands go
// through real command units, blocks through the workspace's render entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "alloc_guard.h"
#include "page_faults.h"
#include "runtime_fixture.h"

namespace render_test {

using namespace runtime_test;

inline Json js(const std::string& text) { return Json::parse(text); }

// A time for a JSON command, exactly (17 significant digits).
inline std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

inline engine_config::EngineConfig config_at(double rate, std::uint32_t block, std::uint32_t tracks = 4,
                                             std::uint32_t effects = 2) {
    auto c = small_config(tracks);
    c.sample_rate = rate;
    c.block_size = block;
    c.max_effects_per_track = effects;
    return c;
}

struct Engine {
    engine_config::EngineConfig config;
    std::shared_ptr<hub::EngineRuntime> runtime = hub::EngineRuntime::create();
    RenderRole render;
    // Allocations and frees the render calls made (expected to stay 0).
    std::size_t render_allocations = 0;
    // Minor page faults the render calls took: memory the render thread
    // touched first (expected to stay 0 once warmed up).
    std::uint64_t render_faults = 0;

    explicit Engine(engine_config::EngineConfig c = small_config()) : config(c) {
        engine_state::install_configuration(*runtime, config);
        render.drain(*runtime);
    }

    rw::RenderWorkspace& ws() { return *render.live; }
    // The rate blocks render at: the configured one unless a test sets another
    // (a device's).
    float render_rate = 0.0f;
    float rate() const { return render_rate > 0.0f ? render_rate : static_cast<float>(config.sample_rate); }

    // Engine commands of one request, through one command unit.
    void send(std::initializer_list<const char*> commands) {
        auto unit = runtime->begin_unit();
        for (const char* c : commands) ASSERT_TRUE(unit.collect(js(c))) << c;
        ASSERT_TRUE(std::move(unit).submit());
    }
    void send(const Json& command) {
        auto unit = runtime->begin_unit();
        ASSERT_TRUE(unit.collect(command)) << command.dump();
        ASSERT_TRUE(std::move(unit).submit());
    }

    // One render call into `out`, under the allocation guard.
    void render_into(std::span<float> out, std::size_t channels, bool tone_on = false, float tone_hz = 440.0f,
                     float tone_level = 0.15f) {
        {
            test_support::FaultCount faults;
            test_support::AllocGuard guard;
            render.live->render_into_with_command_applier(out, channels, *runtime, tone_on, rate(), tone_hz,
                                                          tone_level);
            render_allocations += guard.allocations() + guard.frees();
            render_faults += faults.faults();
        }
        runtime->drain_retired();
        runtime->pump_command_backlog();
    }
    // Renders `frames` frames in calls of `block` frames; returns the
    // interleaved output.
    std::vector<float> render_frames(std::size_t frames, std::size_t channels = 2, std::size_t block = 0) {
        if (block == 0) block = config.block_size;
        std::vector<float> out(frames * channels, 0.0f);
        for (std::size_t done = 0; done < frames; done += block) {
            const std::size_t n = std::min(block, frames - done);
            render_into(std::span<float>(out).subspan(done * channels, n * channels), channels);
        }
        return out;
    }
};

inline std::vector<float> channel(const std::vector<float>& interleaved, std::size_t channels, std::size_t c) {
    std::vector<float> out;
    for (std::size_t i = c; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
    return out;
}

inline float peak(std::span<const float> x) {
    float p = 0.0f;
    for (float v : x) p = std::max(p, std::fabs(v));
    return p;
}

inline double rms(std::span<const float> x) {
    if (x.empty()) return 0.0;
    double sum = 0.0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(x.size()));
}

// Index of the first sample whose magnitude exceeds the threshold, or size().
inline std::size_t first_above(std::span<const float> x, float threshold) {
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > threshold) return i;
    return x.size();
}

}  // namespace render_test
