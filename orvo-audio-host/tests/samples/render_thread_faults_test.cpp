// A running stream's render thread takes no page fault while a client fills
// the schedule and registers a sample: everything the render thread writes
// was made resident by the control thread that made it, even after the
// allocator gave its free pages back to the system (a trim). An in-process
// Host on the null device, whose stream thread's faults /proc counts.
#include <malloc.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "audio/audio.h"
#include "audio/null_device.h"
#include "fixtures.h"
#include "host_harness.h"
#include "page_faults.h"
#include "process_harness.h"

namespace render_thread_faults_test {

namespace {

using host_harness::HostHarness;
using nlohmann::json;

struct Rig {
    Rig() {
        h.host.attach_audio(
            std::make_shared<audio::AudioRuntime>(layer, h.host.engine_runtime, audio::AudioSettings{}));
    }

    json request(const json& line) {
        auto parsed = protocol::parse_request(line.dump());
        EXPECT_TRUE(parsed) << line.dump();
        h.host.handle_request(std::move(*parsed));
        return h.reply().value_or(json());
    }
    // A batch, sent again while the engine is not installed yet.
    json batch(json commands) {
        ++sequence;
        json reply;
        for (int i = 0; i < 500; ++i) {
            reply = request({{"id", "b"},
                             {"type", "command_batch"},
                             {"batch", {{"version", 4}, {"sequence", sequence}, {"commands", commands}}}});
            if (reply["ok"] == true) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return reply;
    }
    // Pumps the backlog and frees what the render thread gave back, as the
    // event loop does between requests, until `done` or 5 s.
    template <class Done>
    bool serve_until(Done done) {
        auto& runtime = *h.host.engine_runtime;
        for (int i = 0; i < 2500; ++i) {
            if (done()) return true;
            runtime.pump_command_backlog();
            runtime.drain_retired();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    }
    json register_clip(const std::string& asset, std::uint32_t buffer, std::size_t frames) {
        const std::string path = tmp.file(asset + ".wav");
        fixtures::write_sndfile_floats(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1,
                                       fixtures::sine(frames, 1, 440.0, 48000, 0.5));
        h.send({{"id", "reg-" + asset},
                {"type", "register_sample_asset"},
                {"assetId", asset},
                {"absolutePath", path},
                {"format", "wav"},
                {"bufferId", buffer},
                {"usage", "clip"},
                {"contentHash", "00ff"}});
        return h.completion();
    }

    test_support::TempDir tmp;
    std::shared_ptr<null_device::NullDeviceLayer> layer = std::make_shared<null_device::NullDeviceLayer>();
    HostHarness h{false};
    std::uint64_t sequence = 0;
};

json synth_note(std::uint32_t voice, std::optional<double> at_seconds) {
    json note = {
        {"type", "synth_note_on"},
        {"layer",
         {{"trackId", 1}, {"voiceId", voice}, {"patchVersion", 2}, {"oscA", {{"enabled", true}, {"level", 0.02}}}}}};
    if (at_seconds) note["timeSeconds"] = *at_seconds;
    return note;
}

TEST(RenderThreadFaults, FillingTheScheduleAndRegisteringASampleTouchNoNewPage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer writes its shadow of memory at first use, on whichever thread";
#endif
    Rig r;
    ASSERT_EQ(r.h.answer(test_support::configure_request(
                  "cfg", {.block_size = 256, .max_voices = 32, .max_synth_voices = 24}))["ok"],
              true)
        << r.h.last_line;
    ASSERT_EQ(r.request({{"id", "open"}, {"type", "open_device"}, {"bufferFrames", 256}})["ok"], true);
    auto& runtime = *r.h.host.engine_runtime;

    // 24 synth voices sound; warm-up: a registration and a few scheduled notes.
    json playing = json::array({{{"type", "upsert_track"}, {"track", {{"id", 1}}}},
                                {{"type", "set_transport"}, {"playing", true}, {"positionSeconds", 0}}});
    for (std::uint32_t v = 1; v <= 24; ++v) playing.push_back(synth_note(v, std::nullopt));
    ASSERT_EQ(r.batch(playing)["ok"], true) << r.h.last_line;
    ASSERT_EQ(r.register_clip("warm", 1, 4800)["ok"], true) << r.h.last_line;
    json soon = json::array();
    for (std::uint32_t i = 0; i < 16; ++i) soon.push_back(synth_note(1 + i, 0.2 + 0.01 * i));
    ASSERT_EQ(r.batch(soon)["ok"], true);
    ASSERT_TRUE(r.serve_until([&] { return runtime.transport_seconds.load() > 1.0; }));
    EXPECT_EQ(runtime.active_synth_voices.load(), 24u);

    ::malloc_trim(0);
    const auto threads = r.layer->stream_threads("Null Output");
    ASSERT_EQ(threads.size(), 1u);
    const auto before = test_support::thread_minor_faults(threads[0]);
    ASSERT_TRUE(before);

    for (int b = 0; b < 64; ++b) {
        json burst = json::array();
        for (int i = 0; i < 256; ++i) {
            const int n = b * 256 + i;
            burst.push_back(synth_note(1 + n % 24, 100.0 + 0.0005 * n));
        }
        ASSERT_EQ(r.batch(burst)["payload"]["executedCommands"], 256) << r.h.last_line;
    }
    EXPECT_TRUE(r.serve_until([&] { return runtime.pending_scheduled_commands.load() == 16384; }))
        << runtime.pending_scheduled_commands.load();
    ASSERT_EQ(r.register_clip("later", 2, 48000)["ok"], true) << r.h.last_line;
    EXPECT_TRUE(r.serve_until([&] { return runtime.sample_buffer_count.load() == 2; }));

    const auto after = test_support::thread_minor_faults(threads[0]);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after - *before, 0u);
    r.h.host.audio->shut_down_output();
}

}  // namespace

}  // namespace render_thread_faults_test
