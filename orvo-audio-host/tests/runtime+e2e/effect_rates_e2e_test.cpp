// Effects through the real sidecar on the null device when the device runs
// at another rate than the configured one: every kind with a ring, as an
// insert and on the three return buses, plays and rings out with sound at the
// output and a clean shutdown (the sanitizer build runs this too), with blocks
// shorter and longer than the device's buffers and across reopenings at other
// rates; and a delay near its longest time repeats at that time on a device
// faster than the configured rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_setup.h"
#include "null_device_sidecar.h"

namespace effect_rates_e2e_test {

namespace {

using namespace std::chrono_literals;

using LiveHost = null_device_sidecar::NullDeviceSidecar;

// Two tracks with the ring kinds as inserts, a third sending to the reverb,
// chorus and delay buses, and the output limiter with its look-ahead.
std::string everything() {
    std::string commands;
    const auto effect = [&](int track, int slot, const std::string& body) {
        commands += R"({"type":"set_effect","trackId":)" + std::to_string(track) + R"(,"slot":)" +
                    std::to_string(slot) + R"(,"effect":{"enabled":true,)" + body + "}},";
    };
    for (int track = 1; track <= 3; ++track) {
        commands += R"({"type":"upsert_track","track":{"id":)" + std::to_string(track) + "}},";
        commands += R"({"type":"set_synthetic_source","trackId":)" + std::to_string(track) +
                    R"(,"enabled":true,"gain":0.4,"frequencyHz":)" + std::to_string(110 * track) + "},";
    }
    for (int track = 1; track <= 2; ++track) {
        effect(track, 0, R"("kind":"delay","timeSeconds":2,"feedback":0.5,"wet":0.5,"stereoOffsetMs":20)");
        effect(track, 1, R"("kind":"chorus","delayTimeMs":40,"depth":1,"wet":0.5)");
        effect(track, 2, R"("kind":"reverb","decaySeconds":2,"wet":0.4,"preDelayMs":150)");
        effect(track, 3, R"("kind":"limiter","thresholdDb":-12,"lookaheadMs":5,"mode":1)");
    }
    effect(3, 0, R"("kind":"reverb","route":"send","sendLevel":1,"busId":0,"preDelayMs":150)");
    effect(3, 1, R"("kind":"chorus","route":"send","sendLevel":1,"busId":1,"depth":1)");
    effect(3, 2, R"("kind":"delay","route":"send","sendLevel":1,"busId":2,"timeSeconds":2)");
    commands +=
        R"({"type":"set_output_effect","slot":0,"effect":{"kind":"limiter","enabled":true,"thresholdDb":-6,"lookaheadMs":5,"mode":1}})";
    return commands;
}

nlohmann::json diagnostics(LiveHost& live) { return live.ask(R"({"id":"d","type":"diagnostics"})")["payload"]; }

// The stream's callbacks so far.
std::uint64_t callbacks(LiveHost& live) { return diagnostics(live)["processCount"].get<std::uint64_t>(); }

// Waits until the stream has rendered `seconds` of audio since `since`
// callbacks (buffers of its size, at its rate), however fast this machine
// renders.
void render_for(LiveHost& live, double seconds, std::optional<std::uint64_t> since = std::nullopt) {
    const auto start = diagnostics(live);
    const double rate = start["sampleRate"].get<double>();
    const double frames = start["bufferFrames"].get<double>();
    const auto first = since.value_or(start["processCount"].get<std::uint64_t>());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (static_cast<double>(callbacks(live) - first) * frames >= seconds * rate) return;
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the stream did not render " << seconds << " s within a minute";
}

// A configured rate and block size, and the stream the device opens.
struct Pair {
    double configured;
    std::uint32_t block;
    const char* open;
};

// A clean end: with the sanitizer build, a ring read or written past its
// end stops the process before this.
void expect_clean_shutdown(LiveHost& live) {
    EXPECT_EQ(live.ask(R"({"id":"end","type":"shutdown"})")["ok"], true);
    EXPECT_EQ(live.host.wait(20s), 0);
}

void expect_sound_and_clean_shutdown(LiveHost& live) {
    EXPECT_GT(diagnostics(live)["peakOutput"].get<double>(), 1e-3);
    expect_clean_shutdown(live);
}

TEST(LiveEffectRates, EveryRingKindPlaysCleanlyWhenTheDeviceRunsAtAnotherRate) {
    // Blocks shorter and longer than the device's buffers, and of odd lengths.
    const Pair pairs[] = {
        {44100.0, 256, R"({"id":"o","type":"open_device"})"},
        {44100.0, 1000, R"({"id":"o","type":"open_device","sampleRate":48000,"bufferFrames":128})"},
        {8000.0, 64, R"({"id":"o","type":"open_device","sampleRate":48000})"},
        {48000.0, 333, R"({"id":"o","type":"open_device","sampleRate":96000,"bufferFrames":256})"},
        {22050.0, 256, R"({"id":"o","type":"open_device","sampleRate":192000})"},
        {96000.0, 4096, R"({"id":"o","type":"open_device","sampleRate":44100})"},
        {192000.0, 97, R"({"id":"o","type":"open_device","sampleRate":44100,"bufferFrames":512})"},
    };
    // All hosts play at once; each is then checked in turn.
    std::vector<std::unique_ptr<LiveHost>> hosts;
    std::vector<std::uint64_t> started;
    for (const Pair& pair : pairs) {
        auto& live = *hosts.emplace_back(std::make_unique<LiveHost>());
        const test_support::EngineSetup setup{
            .sample_rate = pair.configured, .block_size = 256, .max_tracks = 3, .max_effects_per_track = 4};
        ASSERT_EQ(live.ask(test_support::configure_line("c", setup))["ok"], true);
        ASSERT_EQ(live.ask(pair.open)["ok"], true);
        live.batch(everything());
        started.push_back(callbacks(live));
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        SCOPED_TRACE(std::to_string(pairs[i].configured) + " Hz configured, blocks of " +
                     std::to_string(pairs[i].block) + ", " + pairs[i].open);
        // Past the end of the longest ring (the 2 s delay's) at least once.
        render_for(*hosts[i], 2.5, started[i]);
        expect_sound_and_clean_shutdown(*hosts[i]);
    }
}

TEST(LiveEffectRates, EffectsPlayOnAcrossReopeningsAtOtherRates) {
    LiveHost live;
    ASSERT_EQ(live.ask(test_support::configure_line(
                  "c", {.sample_rate = 44100.0, .block_size = 256, .max_tracks = 3, .max_effects_per_track = 4}))["ok"],
              true);
    ASSERT_EQ(live.ask(R"({"id":"o","type":"open_device","sampleRate":44100})")["ok"], true);
    live.batch(everything());
    render_for(live, 0.5);
    for (const char* rate : {"96000", "48000"}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(live.ask(std::string(R"({"id":"o","type":"open_device","sampleRate":)") + rate + "}")["ok"], true);
        render_for(live, 2.2);
        EXPECT_GT(diagnostics(live)["peakOutput"].get<double>(), 1e-3);
    }
    expect_sound_and_clean_shutdown(live);
}

// A tone started on the engine clock through a fully wet delay of 1.95 s:
// the output stays silent for 1.95 s, then sounds on, on a 48 kHz device with
// the engine configured at 44100 Hz, where a delay line laid out for 44100 Hz
// holds only 1.84 s. Each diagnostics event shows the peak of the newest
// buffer only, and events come when the emitter gets to run: a short burst's
// echo falls between two events on a busy machine. A tone that stays on makes
// every event before the delay's time silent and every one after it loud,
// however far apart the events come.
TEST(LiveEffectRates, ALongDelayRepeatsAtItsTimeOnADeviceFasterThanTheConfiguredRate) {
    constexpr double DELAY = 1.95;
    // An event's clock and its peak may be a few 256-frame buffers apart.
    constexpr double SLACK = 0.02;
    const std::string delay =
        R"({"type":"upsert_track","track":{"id":1}},)"
        R"({"type":"set_effect","trackId":1,"slot":0,"effect":{"kind":"delay","enabled":true,"timeSeconds":1.95,"feedback":0,"wet":1}})";
    struct Event {
        double after_start;  // seconds on the engine clock
        double peak;
    };
    std::vector<Event> events;
    // A start the machine sent too late to be filed before its time is
    // applied when it arrives, at a time the test cannot know: then again.
    bool started_on_time = false;
    for (int attempt = 0; attempt < 5 && !started_on_time; ++attempt) {
        LiveHost live;
        ASSERT_EQ(live.ask(test_support::configure_line("c", {.sample_rate = 44100.0, .block_size = 256}))["ok"], true);
        ASSERT_EQ(live.ask(R"({"id":"o","type":"open_device","sampleRate":48000,"bufferFrames":256})")["ok"], true);
        live.batch(delay);
        const double start = diagnostics(live)["scheduleClockSeconds"].get<double>() + 0.5;
        live.batch(
            R"({"type":"set_synthetic_source","trackId":1,"enabled":true,"gain":0.5,"frequencyHz":1000,"timeSeconds":)" +
            std::to_string(start) + "}");
        // Every event until a quarter second of the echo has played.
        events.clear();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = live.host.read_line(1s);
            if (!line || !LiveHost::is_event(*line)) continue;
            const auto payload = nlohmann::json::parse(*line)["payload"];
            events.push_back(
                {payload["scheduleClockSeconds"].get<double>() - start, payload["peakOutput"].get<double>()});
            if (events.back().after_start > DELAY + 0.25) break;
        }
        ASSERT_FALSE(events.empty());
        ASSERT_GT(events.back().after_start, DELAY + 0.25) << "the stream did not play on within a minute";
        started_on_time = diagnostics(live)["lateScheduledCommandCount"].get<std::uint64_t>() == 0;
        expect_clean_shutdown(live);
    }
    ASSERT_TRUE(started_on_time) << "the start was filed late on every attempt";
    // The first event with sound and the last silent one, on either side of
    // the delay's time.
    double first_sound = std::numeric_limits<double>::infinity(), last_silence = -first_sound;
    for (const Event& e : events) {
        if (e.peak > 1e-3) first_sound = std::min(first_sound, e.after_start);
        else last_silence = std::max(last_silence, e.after_start);
    }
    EXPECT_GE(first_sound, DELAY - SLACK) << "an echo before the delay's time";
    EXPECT_LE(last_silence, DELAY + SLACK) << "silence past the delay's time";
    EXPECT_GT(last_silence, 0.0) << "no event while the tone played into the delay";
}

}  // namespace

}  // namespace effect_rates_e2e_test
