// Registered samples when the output stream runs at another rate than the
// configured one: an in-process Host on the null devices, driven through its
// request handlers. Every stream start at a new rate installs the buffers at
// the stream's rate, and configures and registrations made while it runs
// install at that rate too; the registry's record and the buffer the render
// thread holds both say so.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "alloc_guard.h"
#include "audio/audio.h"
#include "audio/null_device.h"
#include "engine_runtime/render_workspace.h"
#include "fixtures.h"
#include "host_harness.h"
#include "process_harness.h"

namespace stream_rate_test {

namespace {

using host_harness::error_code;
using host_harness::HostHarness;
using nlohmann::json;
using null_device::NullSetup;
namespace hub = engine_runtime::runtime_hub;

// A sample file: its frames at its own rate.
struct Clip {
    std::string asset;
    std::uint32_t buffer = 0;
    std::uint32_t rate = 0;
    std::size_t frames = 0;
    int channels = 1;

    // Frames once converted to `to` Hz (halves away from zero).
    std::uint64_t frames_at(std::uint32_t to) const {
        return static_cast<std::uint64_t>(std::llround(static_cast<double>(frames) * to / rate));
    }
};

// What the render thread holds under a buffer id.
struct Held {
    float rate = 0.0f;
    std::uint64_t frames = 0;
    friend bool operator==(const Held&, const Held&) = default;
};
std::ostream& operator<<(std::ostream& out, const Held& held) {
    return out << held.frames << " frames at " << held.rate << " Hz";
}

// A Host with the null output attached (44100, 48000 and 96000 Hz; 48000 by default).
struct Rig {
    Rig() {
        h.host.attach_audio(
            std::make_shared<audio::AudioRuntime>(layer, h.host.engine_runtime, audio::AudioSettings{}));
    }

    json open(const json& params = json::object()) {
        json line = {{"id", "open"}, {"type", "open_device"}};
        for (const auto& [key, value] : params.items()) line[key] = value;
        return h.answer(line);
    }
    void configure(double rate) {
        const json reply = h.answer(host_harness::configure_line("cfg", rate));
        ASSERT_EQ(reply["ok"], true) << h.last_line;
    }
    std::string wav(const Clip& clip) {
        const std::string path = tmp.file(clip.asset + ".wav");
        fixtures::write_sndfile_floats(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, static_cast<int>(clip.rate),
                                       clip.channels,
                                       fixtures::sine(clip.frames, clip.channels, 440.0, clip.rate, 0.5));
        return path;
    }
    json registration(const Clip& clip, const std::string& id) {
        return {
            {"id", id},        {"type", "register_sample_asset"}, {"assetId", clip.asset}, {"absolutePath", wav(clip)},
            {"format", "wav"}, {"bufferId", clip.buffer},         {"usage", "clip"},       {"contentHash", "00ff"}};
    }
    // Registers and waits for the reply.
    json add(const Clip& clip) {
        h.send(registration(clip, "reg-" + clip.asset));
        return h.completion();
    }

    std::optional<std::uint32_t> recorded_rate(const Clip& clip) const {
        const auto* record = h.host.sample_assets.installed_buffer(clip.buffer);
        if (record == nullptr || record->asset_id != clip.asset) return std::nullopt;
        EXPECT_EQ(record->configure_epoch, h.host.engine_runtime->configure_generation.load()) << clip.asset;
        return record->target_rate;
    }
    // The render thread's buffer once it holds one at `rate` (waiting at most
    // 5 s for the stream to take the commands), or what it holds then.
    Held engine_buffer(const Clip& clip, std::uint32_t rate) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            Held held;
            {
                auto& state = *h.host.audio->callback_state;
                std::lock_guard lock(state.lock);
                if (state.workspace && state.workspace->voices) {
                    const auto& regions = state.workspace->voices.get()->regions;
                    if (const auto index = regions.find_buffer(clip.buffer))
                        held = {regions.buffers[*index].sample_rate, regions.buffers[*index].frames};
                }
            }
            if (held.rate == static_cast<float>(rate) || std::chrono::steady_clock::now() > deadline) return held;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The registry and the engine both hold every clip at `rate`.
    void expect_installed_at(const std::vector<Clip>& clips, std::uint32_t rate) {
        for (const Clip& clip : clips) {
            SCOPED_TRACE(clip.asset);
            EXPECT_EQ(recorded_rate(clip), rate);
            EXPECT_EQ(engine_buffer(clip, rate), (Held{static_cast<float>(rate), clip.frames_at(rate)}));
        }
    }

    test_support::TempDir tmp;
    std::shared_ptr<null_device::NullDeviceLayer> layer = std::make_shared<null_device::NullDeviceLayer>();
    HostHarness h{true};
};

const Clip A{"a", 1, 44100, 4410};

// Units a stopped engine takes before it refuses one: the command queue, then the backlog.
std::uint64_t hub_capacity() {
    return engine_runtime::runtime_hub::COMMAND_QUEUE_CAPACITY + engine_runtime::runtime_hub::BACKLOG_CAPACITY;
}
const Clip B{"b", 2, 48000, 4801};

TEST(StreamRate, EveryStreamStartAtAnotherRateInstallsTheBuffersAtTheStreamsRate) {
    struct Case {
        const char* name;
        json first;                            // opens at 48000 Hz
        std::function<json(Rig&)> next_start;  // the next stream start; its reply
        bool next_opens;
        std::uint32_t rate;  // where the buffers end
    };
    const std::vector<Case> cases = {
        {"open_device at a third rate", json::object(),
         [](Rig& r) {
             return r.open({{"sampleRate", 96000}});
         },
         true, 96000},
        // The failed open starts at 96000 Hz; its fallback reopens the
        // previous request, and the buffers follow it back.
        {"a failed open falls back to the previous request",
         {{"bufferFrames", 128}},
         [](Rig& r) {
             return r.open({{"sampleRate", 96000}, {"bufferFrames", 512}});
         },
         false,
         48000},
        {"calibration reopens a lost device at its new default rate", json::object(),
         [](Rig& r) {
             r.layer->unplug("Null Output");
             r.layer->change_setup([](NullSetup& s) { s.devices[0].default_rate = 96000; });
             r.layer->replug("Null Output");
             return r.h.answer({{"id", "cal"}, {"type", "start_calibration"}});
         },
         true, 96000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.layer->change_setup([](NullSetup& s) { s.devices[0].max_buffer_frames = 256; });
        r.configure(22050);
        ASSERT_EQ(r.add(A)["ok"], true) << r.h.last_line;
        ASSERT_EQ(r.add(B)["ok"], true) << r.h.last_line;
        EXPECT_EQ(r.recorded_rate(A), 22050u) << "no stream yet: the configured rate";

        ASSERT_EQ(r.open(c.first)["payload"]["sampleRate"], 48000) << r.h.last_line;
        r.expect_installed_at({A, B}, 48000);

        const json reply = c.next_start(r);
        EXPECT_EQ(reply["ok"], c.next_opens) << r.h.last_line;
        r.expect_installed_at({A, B}, c.rate);
        const auto error = r.h.host.audio->shared->last_error();
        EXPECT_EQ(error ? error->code : "none", c.next_opens ? "none" : "device_open_failed");
        r.h.host.audio->shut_down_output();
    }
}

TEST(StreamRate, WhileAStreamRunsConfiguresAndRegistrationsInstallAtItsRate) {
    Rig r;
    const json pending = r.add(A);
    ASSERT_EQ(pending["payload"]["pendingInstall"], true) << r.h.last_line;
    ASSERT_EQ(r.open()["payload"]["sampleRate"], 48000);
    EXPECT_EQ(r.recorded_rate(A), std::nullopt) << "nothing is installed before a configure";

    r.configure(44100);
    r.expect_installed_at({A}, 48000);

    const json added = r.add(B);
    EXPECT_EQ(added["payload"]["decoded"], true) << r.h.last_line;
    EXPECT_EQ(added["payload"]["sampleRate"], 48000) << "the file's rate";
    r.expect_installed_at({A, B}, 48000);
    // The same registration again is answered at once: the engine holds it at the rate in force.
    r.h.send(r.registration(B, "again"));
    const auto fast = r.h.reply(std::chrono::milliseconds(0));
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ((*fast)["payload"]["decoded"], true);

    // A new stream at the same rate sends the engine nothing.
    const auto sent = r.h.host.engine_runtime->commands_enqueued.load();
    ASSERT_EQ(r.open({{"bufferFrames", 256}})["payload"]["sampleRate"], 48000);
    EXPECT_EQ(r.h.host.engine_runtime->commands_enqueued.load(), sent);
    r.h.host.audio->shut_down_output();
}

// Decoding (held after its conversion) or queued when the stream's rate
// changes: not stale, installed at the new rate.
TEST(StreamRate, RegistrationsInFlightAcrossARateChangeAreInstalledAtTheNewRate) {
    Rig r;
    r.configure(44100);
    const std::vector<Clip> clips = {{"slow", 1, 22050, 2205}, {"same", 2, 48000, 4800}, {"queued", 3, 22050, 2206}};
    auto& latch = *r.h.host.debug_latch;
    latch.arm(debug_latch::LatchPoint::SampleRegistration);
    for (const Clip& clip : clips) r.h.send(r.registration(clip, clip.asset));
    for (int i = 0; i < 5000 && latch.held_keys(debug_latch::LatchPoint::SampleRegistration).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(latch.held_keys(debug_latch::LatchPoint::SampleRegistration).size(), 2u);
    EXPECT_EQ(r.h.host.sample_registrations.queued(), 1u);

    ASSERT_EQ(r.open()["payload"]["sampleRate"], 48000);
    latch.disarm(debug_latch::LatchPoint::SampleRegistration);
    latch.release(debug_latch::LatchPoint::SampleRegistration, std::nullopt);
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const json reply = r.h.completion();
        EXPECT_EQ(reply["ok"], true) << r.h.last_line;
        EXPECT_EQ(reply["payload"]["decoded"], true) << r.h.last_line;
    }
    r.expect_installed_at(clips, 48000);
    r.h.host.audio->shut_down_output();
}

// A stream start whose replay fails still opens; the failure is what the
// diagnostics show as the last error, and the next stream start tries again.
TEST(StreamRate, AReplayThatFailsAtAStreamStartLeavesTheStreamOpenAndIsTheLastError) {
    Rig r;
    r.configure(48000);
    // 40 MB once converted to 96 kHz, more than any single block a stream
    // start takes otherwise.
    const Clip long_clip{"long", 1, 48000, 5000000};
    ASSERT_EQ(r.add(long_clip)["ok"], true) << r.h.last_line;
    const auto& shared = *r.h.host.audio->shared;
    {
        test_support::FailAllocations fail(32 << 20);
        const json opened = r.open({{"sampleRate", 96000}});
        EXPECT_GT(fail.refused(), 0u);
        EXPECT_EQ(opened["payload"]["sampleRate"], 96000) << r.h.last_line;
    }
    EXPECT_TRUE(shared.device_open.load());
    EXPECT_EQ(shared.last_error(),
              (diagnostics::HostError{"sample_resample_failed",
                                      "sample asset long could not be resampled to 96000 Hz: out of memory", true}));
    EXPECT_EQ(r.recorded_rate(long_clip), 48000u) << "the engine keeps what it had";

    ASSERT_EQ(r.open({{"sampleRate", 96000}, {"bufferFrames", 256}})["ok"], true);
    EXPECT_EQ(shared.last_error(), std::nullopt);
    r.expect_installed_at({long_clip}, 96000);
    r.h.host.audio->shut_down_output();
}

// Effect memory that cannot be laid out for the stream's rate (no memory for
// it) fails the open with a recoverable error, kept as the last error, and no
// stream runs at that rate: the previous request opens again. Once the cause
// has gone, the same request opens.
TEST(StreamRate, EffectMemoryThatCannotFollowTheRateFailsTheOpen) {
    const std::string message = "effect memory could not be laid out for 96000 Hz: out of memory";
    Rig r;
    r.configure(44100);
    ASSERT_EQ(r.open()["payload"]["sampleRate"], 48000) << r.h.last_line;
    json reply;
    {
        test_support::FailAllocations fail(std::size_t{1} << 20);
        reply = r.open({{"sampleRate", 96000}});
    }
    EXPECT_EQ(reply["ok"], false) << r.h.last_line;
    EXPECT_EQ(reply["error"], (json{{"code", "device_open_failed"}, {"message", message}, {"recoverable", true}}));
    const auto& shared = *r.h.host.audio->shared;
    EXPECT_EQ(shared.last_error(), (diagnostics::HostError{"device_open_failed", message, true}));
    EXPECT_TRUE(shared.device_open.load());
    EXPECT_EQ(shared.sample_rate.load(), 48000.0f);
    auto& runtime = *r.h.host.engine_runtime;
    {
        std::lock_guard guard(runtime.control_lock);
        EXPECT_EQ(runtime.control.arena_rate, 48000.0f);
    }

    EXPECT_EQ(r.open({{"sampleRate", 96000}})["payload"]["sampleRate"], 96000) << r.h.last_line;
    EXPECT_EQ(shared.last_error(), std::nullopt);
    r.h.host.audio->shut_down_output();
}

// Waits until `done` holds, pumping and draining as the event loop does
// between turns; false when it still does not hold after a minute.
bool until(engine_runtime::runtime_hub::EngineRuntime& runtime, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        runtime.pump_command_backlog();
        runtime.drain_retired();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Waits up to a minute for `done` with nothing pumped or drained.
bool until_held(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The rate (Hz) of the effect memory the render thread's workspace holds; 0
// before it holds one.
float workspace_rate(Rig& r) {
    auto& state = *r.h.host.audio->callback_state;
    std::lock_guard lock(state.lock);
    return state.workspace ? state.workspace->sample_rate : 0.0f;
}

// A command batch of `commands`, through the host's dispatch; its reply.
json send_batch(Rig& r, std::uint64_t sequence, const json& commands) {
    auto request =
        protocol::parse_request(json{{"id", "b"},
                                     {"type", "command_batch"},
                                     {"batch", {{"version", 4}, {"sequence", sequence}, {"commands", commands}}}}
                                    .dump());
    r.h.host.handle_request(std::move(*request));
    return r.h.reply().value_or(json());
}

// Effect memory the render thread refused (an arena that is not whole, which
// the control side never builds, put in place of the one an open sent) is
// laid out again by the next open, even the same request on the running
// stream, which otherwise sends nothing.
TEST(StreamRate, AfterARefusedRelayoutTheSameOpenLaysOutAgain) {
    Rig r;
    r.configure(44100);
    ASSERT_EQ(r.open()["payload"]["sampleRate"], 48000) << r.h.last_line;
    auto& runtime = *r.h.host.engine_runtime;
    const auto arena_rate = [&] {
        std::lock_guard guard(runtime.control_lock);
        return runtime.control.arena_rate;
    };
    ASSERT_TRUE(until(runtime, [&] { return workspace_rate(r) == 48000.0f; }));
    auto queued = runtime.commands_enqueued.load();
    ASSERT_EQ(r.open()["ok"], true);
    EXPECT_EQ(runtime.commands_enqueued.load(), queued) << "the running stream's own request sends nothing";

    // The new stream's render thread holds the relayout back while the
    // retired queue has no room for the arena it hands back: meanwhile the
    // arena waiting for it is made one it refuses.
    const auto deferrals = runtime.retire_deferrals.load();
    while (runtime.retired_queue.try_push(hub::Retired{hub::Retired::Commands{}})) {}
    ASSERT_EQ(r.open({{"sampleRate", 96000}})["payload"]["sampleRate"], 96000) << r.h.last_line;
    ASSERT_TRUE(until_held([&] { return runtime.retire_deferrals.load() > deferrals; }));
    {
        std::lock_guard backlog(runtime.backlog_lock);
        auto arena = runtime.arena_mailbox.take_any();
        ASSERT_NE(arena, nullptr);
        arena->bus_segment.reset();
        ASSERT_EQ(runtime.arena_mailbox.put(std::move(arena)), nullptr);
    }
    ASSERT_TRUE(until(runtime, [&] { return runtime.refused_relayouts.load() == 1; }));
    EXPECT_EQ(workspace_rate(r), 48000.0f) << "the workspace kept its arena";
    EXPECT_EQ(arena_rate(), 48000.0f);

    queued = runtime.commands_enqueued.load();
    EXPECT_EQ(r.open({{"sampleRate", 96000}})["ok"], true) << r.h.last_line;
    EXPECT_EQ(runtime.commands_enqueued.load(), queued + 1) << "laid out again";
    EXPECT_EQ(arena_rate(), 96000.0f);
    EXPECT_TRUE(until(runtime, [&] { return workspace_rate(r) == 96000.0f; }));
    EXPECT_GT(runtime.applied_relayout_serial.load(), runtime.refused_relayout_serial.load());
    r.h.host.audio->shut_down_output();
}

// Opens that fail while no stream runs (the device cannot build a stream,
// nor can the previous request's fallback) each send a relayout and their
// fallback's, and nothing drains them: one arena waits however many fail.
TEST(StreamRate, FailedOpensWhileNoStreamRunsLeaveOneArenaWaiting) {
    if (!test_support::live_heap_bytes()) GTEST_SKIP() << "the sanitizer's allocator keeps no glibc count";
    Rig r;
    const json configured = r.h.answer(
        {{"id", "cfg"},
         {"type", "configure"},
         {"config",
          test_support::EngineSetup{.sample_rate = 48000, .max_tracks = 64, .max_effects_per_track = 8}.json()}});
    ASSERT_EQ(configured["ok"], true) << r.h.last_line;
    ASSERT_EQ(r.open()["payload"]["sampleRate"], 48000) << r.h.last_line;
    json tracks = json::array();
    for (int id = 1; id <= 32; ++id) tracks.push_back({{"type", "upsert_track"}, {"track", {{"id", id}}}});
    auto& runtime = *r.h.host.engine_runtime;
    ASSERT_TRUE(until(runtime, [&] { return send_batch(r, 1, tracks)["ok"] == true; }));
    ASSERT_TRUE(until(runtime, [&] { return runtime.commands_consumed.load() == runtime.commands_enqueued.load(); }));

    r.layer->change_setup([](NullSetup& s) { s.build_failure = "the device is busy"; });
    std::vector<std::size_t> live;
    live.push_back(*test_support::live_heap_bytes());
    for (int open = 1; open <= 6; ++open) {
        EXPECT_EQ(r.open({{"sampleRate", 96000}})["ok"], false) << r.h.last_line;
        live.push_back(*test_support::live_heap_bytes());
    }
    EXPECT_FALSE(r.h.host.audio->shared->device_open.load());
    ASSERT_TRUE(runtime.arena_mailbox.occupied());
    const std::size_t one_arena = live[1] - live[0];
    EXPECT_GT(one_arena, std::size_t{10} << 20) << "32 tracks' effect memory at 48000 Hz";
    for (int open = 2; open <= 6; ++open)
        EXPECT_LT(live[open], live[1] + (std::size_t{1} << 20)) << "after open " << open << " of 6";
}

// The same opens with samples registered: each sends the samples again at
// its rate and then at its fallback's, and nothing drains them. A newer
// registration of a buffer withdraws the audio of the one before it that
// still waits, so what waits does not grow with the opens, and the stream
// that starts at last plays the newest.
TEST(StreamRate, FailedOpensWhileNoStreamRunsLeaveOneSetOfSamplesWaiting) {
    Rig r;
    r.configure(48000);
    ASSERT_EQ(r.open()["payload"]["sampleRate"], 48000) << r.h.last_line;
    std::vector<Clip> clips;
    for (std::uint32_t id = 1; id <= 8; ++id) {
        clips.push_back(Clip{"s" + std::to_string(id), id, 44100, 44100, 2});
        ASSERT_EQ(r.add(clips.back())["ok"], true) << r.h.last_line;
    }
    r.expect_installed_at(clips, 48000);

    r.layer->change_setup([](NullSetup& s) { s.build_failure = "the device is busy"; });
    std::vector<std::size_t> live;
    for (int open = 1; open <= 6; ++open) {
        const std::uint32_t rate = open % 2 == 1 ? 96000 : 44100;
        EXPECT_EQ(r.open({{"sampleRate", rate}})["ok"], false) << r.h.last_line;
        if (const auto bytes = test_support::live_heap_bytes()) live.push_back(*bytes);
    }
    EXPECT_FALSE(r.h.host.audio->shared->device_open.load());
    // Each open after the first sent 8 clips at 96000 or 44100 Hz and again at 48000 Hz.
    for (std::size_t open = 1; open < live.size(); ++open)
        EXPECT_LT(live[open], live[0] + (std::size_t{1} << 20)) << "after open " << open + 1 << " of 6";

    // The fallback's stream, at the rate the buffers were last sent for,
    // sends nothing again: it takes what waits.
    r.layer->change_setup([](NullSetup& s) { s.build_failure.reset(); });
    ASSERT_EQ(r.open()["payload"]["sampleRate"], 48000) << r.h.last_line;
    const auto newest = [&](const Clip& clip) {
        const auto* asset = r.h.host.sample_assets.find(clip.asset);
        return asset != nullptr && asset->resampled.contains(48000) ? asset->resampled.at(48000).left()->data()
                                                                    : nullptr;
    };
    const auto played = [&](const Clip& clip) -> const float* {
        auto& state = *r.h.host.audio->callback_state;
        std::lock_guard lock(state.lock);
        if (!state.workspace || !state.workspace->voices) return nullptr;
        const auto& regions = state.workspace->voices.get()->regions;
        const auto index = regions.find_buffer(clip.buffer);
        return index ? regions.buffers[*index].left : nullptr;
    };
    auto& runtime = *r.h.host.engine_runtime;
    EXPECT_TRUE(until(runtime, [&] {
        return std::all_of(clips.begin(), clips.end(), [&](const Clip& c) { return played(c) == newest(c); });
    })) << "every buffer holds the last conversion sent";
    for (const Clip& clip : clips) EXPECT_NE(newest(clip), nullptr) << clip.asset;
    r.expect_installed_at(clips, 48000);
    r.h.host.audio->shut_down_output();
}

// A client that keeps sending while no stream runs (its device unplugged, or
// its stream held) fills the command backlog, which only a running stream
// drains. An open at another rate still goes through at the first attempt,
// and so does the fallback to the previous request when the new one fails:
// a stream runs, and what was queued plays, all of it and in order, before
// the effect memory changes rate.
TEST(StreamRate, AnOpenGoesThroughABacklogFilledWhileNoStreamRan) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> stop;
        json open;
        bool opens;          // the reply is ok; else the previous request runs again
        std::uint32_t rate;  // the running stream's
    };
    const std::vector<Case> cases = {
        {"the device unplugged, another opened at another rate",
         [](Rig& r) { r.layer->unplug("Null Output"); },
         {{"deviceId", "USB"}},
         true,
         44100},
        {"a failed open falls back to the previous request",
         [](Rig& r) { r.layer->stall(true); },
         {{"sampleRate", 96000}, {"bufferFrames", 512}},
         false,
         48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.layer->change_setup([](NullSetup& s) {
            s.devices[0].max_buffer_frames = 256;
            null_device::NullDevice usb;
            usb.name = "USB";
            usb.ranges = {{2, 44100, 44100}};
            usb.default_rate = 44100;
            s.devices.push_back(usb);
        });
        r.configure(48000);
        ASSERT_EQ(r.open({{"bufferFrames", 128}})["payload"]["sampleRate"], 48000) << r.h.last_line;
        auto& host = r.h.host;
        std::uint64_t sequence = 0;
        const auto batch = [&](double gain) {
            auto request =
                protocol::parse_request(json{{"id", "b"},
                                             {"type", "command_batch"},
                                             {"batch",
                                              {{"version", 4},
                                               {"sequence", ++sequence},
                                               {"commands", json::array({{{"type", "set_master"}, {"gain", gain}}})}}}}
                                            .dump());
            host.handle_request(std::move(*request));
            return r.h.reply().value_or(json());
        };
        // The stream's first buffers install the engine.
        for (int i = 0; i < 500 && batch(1.0)["ok"] != true; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(r.h.last_line.find(R"("ok":true)") != std::string::npos, true) << r.h.last_line;
        auto& runtime = *host.engine_runtime;
        const auto in_flight = [&] { return runtime.commands_enqueued.load() - runtime.commands_consumed.load(); };
        for (int i = 0; i < 400 && in_flight() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(in_flight(), 0u) << "the stream took what was sent";
        c.stop(r);

        // Gains rise batch by batch; the last one executed is the one that stays.
        std::uint64_t executed = 0;
        for (;;) {
            const json reply = batch(0.5 + 1e-5 * static_cast<double>(executed + 1));
            ASSERT_EQ(reply["ok"], true) << r.h.last_line;
            if (reply["payload"]["executedCommands"] != 1) {
                EXPECT_EQ(reply["payload"]["droppedCommands"], 1) << "the full backlog drops the next";
                break;
            }
            ++executed;
        }
        EXPECT_EQ(executed, hub_capacity());
        const float last_gain = static_cast<float>(0.5 + 1e-5 * static_cast<double>(executed));

        const json reply = r.open(c.open);
        EXPECT_EQ(reply["ok"], c.opens) << r.h.last_line;
        const auto& shared = *host.audio->shared;
        EXPECT_TRUE(shared.device_open.load());
        EXPECT_EQ(shared.sample_rate.load(), static_cast<float>(c.rate));
        // The event loop pumps the backlog between turns.
        EXPECT_TRUE(until(runtime, [&] { return in_flight() == 0; })) << "nothing queued is lost";
        {
            auto& state = *host.audio->callback_state;
            std::lock_guard lock(state.lock);
            ASSERT_TRUE(state.workspace);
            EXPECT_EQ(state.workspace->reported_master_gain, last_gain);
            EXPECT_EQ(state.workspace->sample_rate, static_cast<float>(c.rate));
        }
        if (!c.opens) {
            EXPECT_EQ(reply["error"]["code"], "device_open_failed") << "the client's own error";
            EXPECT_EQ(
                reply["error"]["message"],
                "failed to open output stream: The requested stream configuration is not supported by the device.")
                << "the device's failure, not the effect memory's";
        }
        EXPECT_EQ(host.engine_control.batch_totals().dropped_total, 1u);
        host.audio->shut_down_output();
    }
}

// What the render thread holds under a buffer id once it has taken every
// command sent (none: nothing).
std::optional<Held> settled_buffer(Rig& r, std::uint32_t buffer) {
    auto& runtime = *r.h.host.engine_runtime;
    EXPECT_TRUE(until(runtime, [&] { return runtime.commands_consumed.load() == runtime.commands_enqueued.load(); }));
    auto& state = *r.h.host.audio->callback_state;
    std::lock_guard lock(state.lock);
    if (!state.workspace || !state.workspace->voices) return std::nullopt;
    const auto& regions = state.workspace->voices.get()->regions;
    const auto index = regions.find_buffer(buffer);
    if (!index) return std::nullopt;
    return Held{regions.buffers[*index].sample_rate, regions.buffers[*index].frames};
}

// A buffer id's later request wins over the registered asset it followed: a
// batch's buffer of the id, or another asset registered under it. Nothing
// the registry does for the earlier asset afterwards (sending its buffers
// again for a stream at another rate, or for a configure; releasing its id
// when it is unregistered or registered under another id) replaces or
// removes what the later request left; the asset registered again is the
// later request in turn.
TEST(StreamRate, WhatALaterRequestLeftInABufferIdStaysThere) {
    const Held inline_buffer{48000.0f, 64};
    const Clip other{"other", 1, 48000, 2400};
    struct Case {
        const char* name;
        bool inline_after;  // a batch registers buffer 1 inline after the asset
        std::function<void(Rig&)> then;
        std::optional<Held> held;  // buffer 1 at the end
    };
    const std::vector<Case> cases = {
        {"a stream at another rate", true,
         [](Rig& r) {
             ASSERT_EQ(r.open({{"sampleRate", 96000}})["ok"], true);
         },
         inline_buffer},
        {"a failed open and its fallback", true,
         [](Rig& r) {
             ASSERT_EQ(r.open({{"sampleRate", 96000}, {"bufferFrames", 512}})["ok"], false);
         },
         inline_buffer},
        // A configure takes the batch's buffer with everything else.
        {"a configure", true, [](Rig& r) { r.configure(44100); }, std::nullopt},
        {"a reset, then a configure", true,
         [](Rig& r) {
             ASSERT_EQ(send_batch(r, 2, json::array({{{"type", "reset"}}}))["ok"], true);
             r.configure(48000);
         },
         std::nullopt},
        {"the asset unregistered", true,
         [](Rig& r) {
             ASSERT_EQ(r.h.answer({{"id", "u"}, {"type", "unregister_sample_asset"}, {"assetId", "a"}})["ok"], true);
         },
         inline_buffer},
        {"the asset registered under another id", true,
         [](Rig& r) {
             Clip moved = A;
             moved.buffer = 2;
             ASSERT_EQ(r.add(moved)["ok"], true) << r.h.last_line;
         },
         inline_buffer},
        {"another asset under the id, then the first unregistered", false,
         [&](Rig& r) {
             ASSERT_EQ(r.add(other)["ok"], true) << r.h.last_line;
             ASSERT_EQ(r.h.answer({{"id", "u"}, {"type", "unregister_sample_asset"}, {"assetId", "a"}})["ok"], true);
         },
         Held{48000.0f, 2400}},
        // The asset's own later requests.
        {"the asset registered again, then a stream at another rate", true,
         [](Rig& r) {
             ASSERT_EQ(r.add(A)["ok"], true) << r.h.last_line;
             ASSERT_EQ(r.open({{"sampleRate", 96000}})["ok"], true);
         },
         Held{96000.0f, A.frames_at(96000)}},
        {"a reset, then a configure, with no later request", false,
         [](Rig& r) {
             ASSERT_EQ(send_batch(r, 2, json::array({{{"type", "reset"}}}))["ok"], true);
             r.configure(44100);
         },
         Held{48000.0f, A.frames_at(48000)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.layer->change_setup([](NullSetup& s) { s.devices[0].max_buffer_frames = 256; });
        r.configure(48000);
        ASSERT_EQ(r.open({{"bufferFrames", 128}})["payload"]["sampleRate"], 48000) << r.h.last_line;
        ASSERT_EQ(r.add(A)["ok"], true) << r.h.last_line;
        auto& runtime = *r.h.host.engine_runtime;
        // The stream's first buffers install the engine.
        json batch = json::array();
        if (c.inline_after) {
            batch.push_back(
                {{"type", "register_sample_buffer"},
                 {"buffer", {{"id", 1}, {"usage", "clip"}, {"channels", {std::vector<float>(64, 0.25f)}}}}});
        }
        ASSERT_TRUE(until(runtime, [&] { return send_batch(r, 1, batch)["ok"] == true; }));
        const Held first = c.inline_after ? inline_buffer : Held{48000.0f, A.frames_at(48000)};
        EXPECT_EQ(settled_buffer(r, 1), first);
        c.then(r);
        EXPECT_EQ(settled_buffer(r, 1), c.held);
        r.h.host.audio->shut_down_output();
    }
}

// The stream moves to another rate while the asset's registration again
// decodes, and that registration is refused: the asset registered before it
// stays, and is sent again at the stream's rate as the others were.
TEST(StreamRate, AnAssetARefusalLeavesFollowsTheRateTheStreamTookMeanwhile) {
    Rig r;
    r.configure(48000);
    ASSERT_EQ(r.open()["payload"]["sampleRate"], 48000) << r.h.last_line;
    ASSERT_EQ(r.add(A)["ok"], true) << r.h.last_line;
    r.expect_installed_at({A}, 48000);

    auto& latch = *r.h.host.debug_latch;
    latch.arm(debug_latch::LatchPoint::SampleDecode);
    json again = r.registration(A, "again");
    again["absolutePath"] = r.tmp.file("missing.wav");
    r.h.send(again);
    ASSERT_TRUE(until_held([&] { return !latch.held_keys(debug_latch::LatchPoint::SampleDecode).empty(); }));
    ASSERT_EQ(r.open({{"sampleRate", 96000}})["payload"]["sampleRate"], 96000) << r.h.last_line;
    latch.disarm(debug_latch::LatchPoint::SampleDecode);
    latch.release(debug_latch::LatchPoint::SampleDecode, std::nullopt);
    EXPECT_EQ(error_code(r.h.completion()), "decode_failed") << r.h.last_line;
    ASSERT_NE(r.h.host.sample_assets.find(A.asset), nullptr) << "the asset is forgotten";
    r.expect_installed_at({A}, 96000);
    r.h.host.audio->shut_down_output();
}

}  // namespace

}  // namespace stream_rate_test
