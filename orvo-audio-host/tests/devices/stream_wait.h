#pragma once
// Waits (bounded to 5 s) until a running stream has called back `more` more times.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/audio.h"

namespace device_test {

inline void wait_callbacks(const audio::SharedAudioState& shared, std::uint64_t more) {
    const std::uint64_t target = shared.process_count.load() + more;
    for (int i = 0; i < 5000 && shared.process_count.load() < target; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(shared.process_count.load(), target);
}

}  // namespace device_test
