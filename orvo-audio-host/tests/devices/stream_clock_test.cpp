// The stream clock of the system layer: buffer instants of a server that
// buffers several periods and asks in bursts, fed to the render callback's
// underrun count and compared with the silence such a server really plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/audio.h"
#include "audio/null_device.h"
#include "audio/output_callback.h"
#include "audio/stream_clock.h"
#include "engine_runtime/render_workspace.h"

namespace {

namespace rc = engine_runtime::runtime_commands;

constexpr std::uint32_t RATE = 48000;
constexpr std::uint32_t FRAMES = 256;
constexpr std::uint32_t BUFFERS = 4;
constexpr double PERIOD_NS = 1e9 * FRAMES / RATE;
constexpr double RENDER_NS = 100'000.0;  // each callback takes 0.1 ms

// A server holding BUFFERS buffers that plays them back to back, notices free
// room only when it wakes (every `wake_ns`) and asks for a buffer per free
// slot. `late` makes callback `late_at` arrive that long after its buffer
// was due; the server starts playing `start_ns` after its first fill. Gives
// the callback instants and the silence the server played.
struct Served {
    std::vector<std::int64_t> callbacks;
    std::vector<double> silence_ns;  // per buffer: silence played just before it
};

Served serve(std::size_t count, double wake_ns, std::size_t late_at, double late_ns, double start_ns) {
    Served s;
    std::vector<double> arrival(count), play_end(count);
    double w = 1e9;  // the stream starts one second in
    for (std::size_t k = 0; k < count; ++k) {
        if (k >= BUFFERS) {
            const double room = play_end[k - BUFFERS];
            w = std::max(w + RENDER_NS, std::ceil(room / wake_ns) * wake_ns);
        } else if (k > 0) {
            w += RENDER_NS;
        }
        if (k == late_at) w = std::max(w, play_end[k - 1] + late_ns - RENDER_NS);
        s.callbacks.push_back(static_cast<std::int64_t>(w));
        arrival[k] = w + RENDER_NS;
        // Playback begins once the server holds all its buffers.
        const double start = k == 0 ? 0.0 : play_end[k - 1];
        if (k < BUFFERS) {
            play_end[k] = 0.0;
            s.silence_ns.push_back(0.0);
            if (k == BUFFERS - 1)
                for (std::size_t j = 0; j < BUFFERS; ++j)
                    play_end[j] = arrival[k] + start_ns + PERIOD_NS * static_cast<double>(j + 1);
            continue;
        }
        const double begin = std::max(start, arrival[k]);
        s.silence_ns.push_back(begin - start);
        play_end[k] = begin + PERIOD_NS;
    }
    return s;
}

class StreamClockUnderruns : public ::testing::Test {
protected:
    audio::AudioRuntime runtime{std::make_shared<null_device::NullDeviceLayer>(), rc::EngineRuntime::create(), {}};
    audio::SharedAudioState& shared = *runtime.shared;

    // The underrun count of a stream whose buffers carry these instants,
    // from the first buffer asked for once the server plays.
    std::uint64_t underruns(const std::vector<std::int64_t>& instants) {
        shared.playing.store(true);
        output_callback::RenderCallback cb(runtime.shared, runtime.callback_state, runtime.engine, {2, RATE, false});
        std::vector<float> buffer(FRAMES * 2);
        for (std::size_t k = 0; k < instants.size(); ++k) {
            if (k == BUFFERS + 1) shared.underrun_count.store(0);
            cb.render(buffer.data(), buffer.size(), instants[k]);
        }
        return shared.underrun_count.load();
    }
    static std::vector<std::int64_t> clocked(const std::vector<std::int64_t>& callbacks) {
        stream_clock::StreamClock clock(RATE, BUFFERS);
        std::vector<std::int64_t> out;
        for (const std::int64_t now : callbacks) out.push_back(clock.instant(now, FRAMES));
        return out;
    }
};

TEST_F(StreamClockUnderruns, CountOnlyThePeriodsTheServerPlayedSilence) {
    struct Case {
        const char* what;
        double wake_periods;  // how often the server notices free room
        double late_periods;  // how late one callback comes after its buffer was due
        double start_periods = 0.0;  // how long the server waits to play after its first fill
    };
    const std::vector<Case> cases = {
        {"requests one period at a time", 0.5, 0.0},
        {"requests in bursts of two", 1.875, 0.0},
        {"requests in bursts of three", 2.9, 0.0},
        {"a callback a third of a period late", 1.875, 0.3},
        {"a callback three periods late", 1.875, 3.0},
        {"a callback ten periods late", 0.5, 10.0},
        {"a server two seconds slow to start, then bursts of two", 1.875, 0.0, 375.0},
        {"a server slow to start, then a callback two periods late", 1.875, 2.0, 375.0},
    };
    for (const auto& c : cases) {
        const Served s =
            serve(2000, c.wake_periods * PERIOD_NS, 1000, c.late_periods * PERIOD_NS, c.start_periods * PERIOD_NS);
        // Missed periods as a hardware device counts them: each stretch of
        // silence of more than half a period, in whole periods.
        std::uint64_t silent_periods = 0;
        for (const double ns : s.silence_ns)
            if (ns > 0.5 * PERIOD_NS) silent_periods += std::max<std::uint64_t>(std::llround(ns / PERIOD_NS), 1);
        EXPECT_EQ(underruns(clocked(s.callbacks)), silent_periods) << c.what << " silent " << silent_periods;
        if (c.wake_periods > 1.5 && c.late_periods == 0.0) {
            EXPECT_GT(underruns(s.callbacks), 0u) << c.what << ": the raw callback times have gaps of bursts";
        }
    }
}

TEST(StreamClock, InstantsStayWithinWhatTheServerHolds) {
    stream_clock::StreamClock clock(RATE, BUFFERS);
    const std::int64_t now = 5'000'000'000;
    const auto held = static_cast<std::int64_t>(BUFFERS * PERIOD_NS);
    std::int64_t previous = 0;
    // Twenty buffers asked for at the same moment: the clock runs on by a
    // period each, but never further than the server's buffers ahead.
    for (int k = 0; k < 20; ++k) {
        const std::int64_t at = clock.instant(now, FRAMES);
        EXPECT_GE(at, now);
        EXPECT_LE(at, now + held) << k;
        if (k > 0) {
            EXPECT_GE(at, previous) << k;
        }
        previous = at;
    }
    EXPECT_EQ(previous, now + held);
}

TEST(StreamClock, AWholeStreamKeepsExactTimeAtRatesWithFractionalPeriods) {
    // 256 frames at 44.1 kHz are 5804988.66... ns: rounding each period would drift.
    const std::uint32_t rate = 44100;
    stream_clock::StreamClock clock(rate, BUFFERS);
    const std::int64_t start = 1'000'000'000;
    std::int64_t last = 0;
    const std::int64_t n = 100'000;
    for (std::int64_t k = 0; k <= n; ++k) {
        // Callbacks two periods ahead of their buffers, as a full server gives them.
        const auto now = start + static_cast<std::int64_t>((static_cast<double>(k) - 2.0) * 1e9 * FRAMES / rate);
        last = clock.instant(std::max(now, start), FRAMES);
    }
    const auto expected = start + static_cast<std::int64_t>(static_cast<__int128>(n) * FRAMES * 1'000'000'000 / rate);
    EXPECT_EQ(last, expected);
}

}  // namespace
