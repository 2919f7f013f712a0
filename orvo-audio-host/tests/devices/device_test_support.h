#pragma once
// Shared by the device tests: a small engine configuration, and a bounded
// wait for a running stream's callbacks.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/audio.h"
#include "engine_runtime/engine_config.h"

namespace device_test {

inline engine_config::EngineConfig small_engine_config() {
    engine_config::EngineConfig c;
    c.sample_rate = 48000.0;
    c.block_size = 64;
    c.max_tracks = 2;
    c.max_buses = 1;
    c.max_effects_per_track = 1;
    c.max_voices = 8;
    c.max_synth_voices = 8;
    return c;
}

// Waits (bounded to 5 s) until a running stream has called back `more` more times.
inline void wait_callbacks(const audio::SharedAudioState& shared, std::uint64_t more) {
    const std::uint64_t target = shared.process_count.load() + more;
    for (int i = 0; i < 5000 && shared.process_count.load() < target; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(shared.process_count.load(), target);
}

}  // namespace device_test
