// Freed sample audio goes back to the system as the allocator's free pages,
// from one periodic thread: those who free it only add to a running total,
// and pages go back once the total has reached 4 MiB, at most once a second.
// A trim walks the whole heap under the allocator's lock, so the thread that
// answers requests never makes one, however fast a client registers and
// unregisters samples.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "audio/audio.h"
#include "audio/null_device.h"
#include "control/outbound_writer.h"
#include "fixtures.h"
#include "host_harness.h"
#include "process_harness.h"
#include "support/free_memory.h"

namespace free_memory_test {

namespace {

using namespace std::chrono_literals;
using free_memory::GIVE_BACK_FROM_BYTES;
using free_memory::PageReturn;
using nlohmann::json;

std::uint64_t trims = 0;
void counted_trim() noexcept { ++trims; }

TEST(PageReturn, PagesGoBackOnceTheTotalReachesTheBoundAtMostOncePerInterval) {
    trims = 0;
    PageReturn pages(counted_trim);
    const auto t0 = std::chrono::steady_clock::now();
    struct Step {
        const char* what;
        std::size_t freed;
        std::chrono::milliseconds at;
        bool gives_back;
        std::size_t total_after;
    };
    const std::size_t half = GIVE_BACK_FROM_BYTES / 2;
    const Step steps[] = {
        {"below the bound", half, 0ms, false, half},
        {"one call below it, the total at it", half, 10ms, true, 0},
        {"the bound again within the interval", 3 * half, 500ms, false, 3 * half},
        {"still within it", 0, 1009ms, false, 3 * half},
        {"the interval passed", 0, 1010ms, true, 0},
        {"nothing freed since", 0, 3000ms, false, 0},
        {"one large buffer at once", 2 * GIVE_BACK_FROM_BYTES, 3001ms, true, 0},
    };
    std::uint64_t expected_trims = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        pages.note_freed(step.freed);
        EXPECT_EQ(pages.give_back_if_due(t0 + step.at), step.gives_back);
        if (step.gives_back) ++expected_trims;
        EXPECT_EQ(trims, expected_trims);
        EXPECT_EQ(pages.give_backs(), expected_trims);
        EXPECT_EQ(pages.freed(), step.total_after);
    }
}

// Discards every line.
class NoSink final : public host::ByteSink {
public:
    std::expected<void, std::string> write_all(std::string_view) override { return {}; }
    std::expected<void, std::string> flush() override { return {}; }
};

// A client registering and unregistering a 7.7 MB clip twenty times, on a
// running stream: the thread that serves the requests (and frees what the
// render thread gave back between them) makes no trim; the diagnostics
// emitter makes one for all of it, and no second one within the interval.
TEST(PageReturn, OnlyTheEmitterGivesPagesBackForAClientThatRegistersAndUnregisters) {
    test_support::TempDir tmp;
    const std::string clip = tmp.file("clip.wav");
    const std::size_t frames = 20 * 48000;  // stereo float: 7.7 MB
    fixtures::write_sndfile_floats(clip, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2,
                                   fixtures::sine(frames, 2, 440.0, 48000, 0.5));
    host_harness::HostHarness h{false};
    auto layer = std::make_shared<null_device::NullDeviceLayer>();
    h.host.attach_audio(std::make_shared<audio::AudioRuntime>(layer, h.host.engine_runtime, audio::AudioSettings{}));
    ASSERT_EQ(h.answer(host_harness::configure_line("cfg", 48000))["ok"], true) << h.last_line;
    ASSERT_EQ(h.answer({{"id", "open"}, {"type", "open_device"}})["ok"], true) << h.last_line;
    auto& runtime = *h.host.engine_runtime;
    auto& pages = free_memory::process_pages();
    // Serves what the event loop serves between requests, until the render
    // thread has given the buffer back and it was freed.
    const auto serve_until_freed = [&](std::size_t total) {
        for (int i = 0; i < 2500 && pages.freed() < total; ++i) {
            runtime.pump_command_backlog();
            runtime.drain_retired();
            std::this_thread::sleep_for(2ms);
        }
    };

    const std::uint64_t before = pages.give_backs();
    const std::size_t freed_before = pages.freed();
    for (int cycle = 0; cycle < 20; ++cycle) {
        h.send({{"id", "reg"},
                {"type", "register_sample_asset"},
                {"assetId", "clip"},
                {"absolutePath", clip},
                {"format", "wav"},
                {"bufferId", 3},
                {"usage", "clip"}});
        ASSERT_EQ(h.completion()["ok"], true) << h.last_line;
        h.send({{"id", "unreg"}, {"type", "unregister_sample_asset"}, {"assetId", "clip"}});
        ASSERT_EQ(h.reply().value_or(json())["ok"], true) << h.last_line;
        serve_until_freed(freed_before + (cycle + 1) * frames * 2 * sizeof(float));
    }
    EXPECT_EQ(pages.give_backs(), before) << "the request thread gave pages back";
    EXPECT_GE(pages.freed(), freed_before + 20 * frames * 2 * sizeof(float));

    audio::DiagnosticsEmitter emitter{std::make_shared<std::atomic<bool>>(false),
                                      host::OutboundWriter(std::make_unique<NoSink>()), h.host.audio->shared,
                                      h.host.engine_runtime};
    // Within an interval of an earlier test's give-back, the first one may wait.
    const auto deadline = std::chrono::steady_clock::now() + free_memory::GIVE_BACK_INTERVAL + 500ms;
    while (pages.give_backs() == before && std::chrono::steady_clock::now() < deadline) {
        emitter.run_pass();
        std::this_thread::sleep_for(16ms);
    }
    EXPECT_EQ(pages.give_backs(), before + 1);
    EXPECT_LT(pages.freed(), GIVE_BACK_FROM_BYTES);
    pages.note_freed(GIVE_BACK_FROM_BYTES);
    emitter.run_pass();
    EXPECT_EQ(pages.give_backs(), before + 1) << "a second give-back within the interval";
    h.host.audio->shut_down_output();
}

}  // namespace

}  // namespace free_memory_test
