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

namespace stream_clock_test {

namespace {

namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;

constexpr std::uint32_t RATE = 48000;
constexpr std::uint32_t FRAMES = 256;
constexpr std::uint32_t BUFFERS = 4;  // the fewest a server is asked to hold
constexpr double PERIOD_NS = 1e9 * FRAMES / RATE;
constexpr double RENDER_NS = 100'000.0;  // each callback takes 0.1 ms

// A server holding `buffers` buffers that plays them back to back, notices
// free room only when it wakes (every `wake_ns`) and asks for a buffer per
// free slot. `late` makes callback `late_at` arrive that long after its buffer
// was due; `stall` holds the callback thread off that long once it was asked
// for that buffer; the server starts playing `start_ns` after its first fill.
// Gives the callback instants and the silence the server played.
struct Served {
    std::vector<std::int64_t> callbacks;
    std::vector<double> silence_ns;  // per buffer: silence played just before it
};

Served serve(std::size_t count, std::uint32_t buffers, double wake_ns, std::size_t late_at, double late_ns,
             double start_ns, double stall_ns) {
    Served s;
    std::vector<double> arrival(count), play_end(count);
    double w = 1e9;  // the stream starts one second in
    for (std::size_t k = 0; k < count; ++k) {
        if (k >= buffers) {
            const double room = play_end[k - buffers];
            w = std::max(w + RENDER_NS, std::ceil(room / wake_ns) * wake_ns);
        } else if (k > 0) {
            w += RENDER_NS;
        }
        if (k == late_at) {
            if (stall_ns > 0.0) w += stall_ns;
            else w = std::max(w, play_end[k - 1] + late_ns - RENDER_NS);
        }
        s.callbacks.push_back(static_cast<std::int64_t>(w));
        arrival[k] = w + RENDER_NS;
        // Playback begins once the server holds all its buffers.
        const double start = k == 0 ? 0.0 : play_end[k - 1];
        if (k < buffers) {
            play_end[k] = 0.0;
            s.silence_ns.push_back(0.0);
            if (k == buffers - 1)
                for (std::size_t j = 0; j < buffers; ++j)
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
    audio::AudioRuntime runtime{std::make_shared<null_device::NullDeviceLayer>(), hub::EngineRuntime::create(), {}};
    audio::SharedAudioState& shared = *runtime.shared;

    // The underrun count of a stream whose buffers carry these instants,
    // from the first buffer asked for once the server plays.
    std::uint64_t underruns(const std::vector<std::int64_t>& instants, std::uint32_t buffers) {
        shared.playing.store(true);
        output_callback::RenderCallback cb(runtime.shared, runtime.callback_state, runtime.engine, {2, RATE, false});
        std::vector<float> buffer(FRAMES * 2);
        for (std::size_t k = 0; k < instants.size(); ++k) {
            if (k == buffers + 1) shared.underrun_count.store(0);
            cb.render(buffer.data(), buffer.size(), instants[k]);
        }
        return shared.underrun_count.load();
    }
    static std::vector<std::int64_t> clocked(const std::vector<std::int64_t>& callbacks, std::uint32_t buffers) {
        stream_clock::StreamClock clock(RATE, buffers);
        std::vector<std::int64_t> out;
        for (const std::int64_t now : callbacks) out.push_back(clock.instant(now, FRAMES));
        return out;
    }
};

// Missed periods as a hardware device counts them: each stretch of silence
// of more than half a period, in whole periods.
std::uint64_t silent_periods(const Served& s) {
    std::uint64_t periods = 0;
    for (const double ns : s.silence_ns)
        if (ns > 0.5 * PERIOD_NS) periods += std::max<std::uint64_t>(std::llround(ns / PERIOD_NS), 1);
    return periods;
}

TEST_F(StreamClockUnderruns, CountOnlyThePeriodsTheServerPlayedSilence) {
    struct Case {
        const char* what;
        double wake_periods;         // how often the server notices free room
        double late_periods;         // how late one callback comes after its buffer was due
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
    // The fewest buffers, and what 256 frames at 48 kHz ask the server to hold.
    for (const std::uint32_t buffers : {BUFFERS, stream_clock::server_buffers(FRAMES, RATE)}) {
        for (const auto& c : cases) {
            const Served s = serve(2000, buffers, c.wake_periods * PERIOD_NS, 1000, c.late_periods * PERIOD_NS,
                                   c.start_periods * PERIOD_NS, 0.0);
            const std::uint64_t silent = silent_periods(s);
            EXPECT_EQ(underruns(clocked(s.callbacks, buffers), buffers), silent)
                << c.what << ", " << buffers << " buffers, silent " << silent;
            if (c.wake_periods > 1.5 && c.late_periods == 0.0) {
                EXPECT_GT(underruns(s.callbacks, buffers), 0u)
                    << c.what << ": the raw callback times have gaps of bursts";
            }
        }
    }
}

TEST_F(StreamClockUnderruns, AStallShorterThanWhatTheServerHoldsPlaysNoSilence) {
    const std::uint32_t held = stream_clock::server_buffers(FRAMES, RATE);
    // Stalls seen on real-time callback threads of a loaded virtual machine.
    for (const double stall_ns : {0.025e9, 0.035e9}) {
        const Served few = serve(2000, BUFFERS, 0.5 * PERIOD_NS, 1000, 0.0, 0.0, stall_ns);
        const Served enough = serve(2000, held, 0.5 * PERIOD_NS, 1000, 0.0, 0.0, stall_ns);
        EXPECT_GT(silent_periods(few), 0u) << stall_ns;
        EXPECT_GT(underruns(clocked(few.callbacks, BUFFERS), BUFFERS), 0u) << stall_ns;
        EXPECT_EQ(silent_periods(enough), 0u) << stall_ns;
        EXPECT_EQ(underruns(clocked(enough.callbacks, held), held), 0u) << stall_ns;
    }
}

TEST(StreamClock, TheServerHoldsAtLeastFourBuffersAndFortyMilliseconds) {
    struct Case {
        std::uint32_t frames, rate;
    };
    for (const Case c : {Case{256, 48000}, Case{512, 48000}, Case{128, 48000}, Case{64, 44100}, Case{1024, 48000},
                         Case{300, 96000}, Case{4096, 8000}, Case{1, 192000}}) {
        const std::uint32_t n = stream_clock::server_buffers(c.frames, c.rate);
        const double held = static_cast<double>(n) * c.frames / c.rate;
        EXPECT_GE(n, 4u) << c.frames << " at " << c.rate;
        EXPECT_GE(held, 0.040) << c.frames << " at " << c.rate;
        // One buffer fewer would not do, unless four is the floor.
        if (n > 4) {
            EXPECT_LT(static_cast<double>(n - 1) * c.frames / c.rate, 0.040) << c.frames << " at " << c.rate;
        }
    }
    EXPECT_EQ(stream_clock::server_buffers(0, 48000), 4u);
    EXPECT_EQ(stream_clock::server_buffers(256, 0), 4u);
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

}  // namespace stream_clock_test
