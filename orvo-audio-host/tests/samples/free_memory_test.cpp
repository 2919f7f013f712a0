// Memory the sidecar lets go goes back to the system as the allocator's free
// pages, from one periodic thread: no one counts what they free; the
// diagnostics emitter reads how much free memory the allocator holds and how
// much of the process is resident, at most once a second, and gives the pages
// back once either has grown by 4 MiB, or once the readings hold still after
// moving while that much is held free (at most once in ten seconds). A
// trim walks the whole heap under the allocator's lock, so the thread that
// answers requests never makes one, however fast a client registers and
// unregisters samples.
#include <dlfcn.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "alloc_guard.h"
#include "audio/audio.h"
#include "audio/null_device.h"
#include "control/outbound_writer.h"
#include "fixtures.h"
#include "host_harness.h"
#include "process_harness.h"
#include "support/free_memory.h"

namespace free_memory_test {

// The threads that called the allocator's trim, whoever called it.
std::mutex trim_lock;
std::vector<std::thread::id> trim_threads;

}  // namespace free_memory_test

// Every trim of this program comes here first, then goes on to glibc's.
extern "C" int malloc_trim(std::size_t pad) noexcept {
    {
        std::lock_guard lock(free_memory_test::trim_lock);
        free_memory_test::trim_threads.push_back(std::this_thread::get_id());
    }
    using Trim = int (*)(std::size_t);
    static const auto real = reinterpret_cast<Trim>(::dlsym(RTLD_NEXT, "malloc_trim"));
    return real != nullptr ? real(pad) : 0;
}

namespace free_memory_test {

namespace {

using namespace std::chrono_literals;
using free_memory::GIVE_BACK_FROM_BYTES;
using free_memory::PageReturn;
using nlohmann::json;

free_memory::MemoryReading reading;  // what the fake reads
std::uint64_t trims = 0;
free_memory::MemoryReading fake_read() noexcept { return reading; }
void counted_trim() noexcept {
    ++trims;
    reading.resident -= reading.resident / 4;  // free blocks inside stay counted as held
}
// What the next trim leaves resident; the fake's free memory stays counted.
std::size_t resident_after_trim = 0;
void trim_to() noexcept {
    ++trims;
    reading.resident = resident_after_trim;
}

// A reading the fake gives at `at` from the start, and whether it gives back.
struct Step {
    const char* what;
    std::size_t held_free;
    std::size_t resident;
    std::chrono::milliseconds at;
    bool gives_back;
    std::size_t resident_after = 0;  // what its give-back leaves resident (trim_to)
};

void run_steps(PageReturn& pages, std::span<const Step> steps) {
    trims = 0;
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t expected_trims = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        reading = {step.held_free, step.resident};
        resident_after_trim = step.resident_after;
        EXPECT_EQ(pages.give_back_if_due(t0 + step.at), step.gives_back);
        if (step.gives_back) ++expected_trims;
        EXPECT_EQ(trims, expected_trims);
        EXPECT_EQ(pages.give_backs(), expected_trims);
    }
}

TEST(PageReturn, PagesGoBackOnceFreeOrResidentMemoryHasGrownByTheBoundAtMostOncePerInterval) {
    PageReturn pages(fake_read, counted_trim);
    const std::size_t mib = std::size_t{1} << 20;
    const std::size_t bound = GIVE_BACK_FROM_BYTES;
    const Step steps[] = {
        {"the first reading only starts", 30 * mib, 100 * mib, 0ms, false},
        {"within the interval, not read", 60 * mib, 200 * mib, 500ms, false},
        {"read: freed less than the bound", 30 * mib + bound - 1, 100 * mib, 1000ms, false},
        {"reused: the floor goes down", 12 * mib, 100 * mib, 2000ms, false},
        {"freed the bound over the floor", 12 * mib + bound, 100 * mib, 3000ms, true},
        {"freed again within the interval", 40 * mib, 75 * mib, 3999ms, false},
        {"the interval passed", 40 * mib, 75 * mib, 4000ms, true},
        {"nothing freed, nothing taken", 40 * mib, 56 * mib, 5000ms, false},
        {"pages given back taken again and freed: the count of free memory does not move", 40 * mib, 56 * mib + bound,
         6000ms, true},
        {"grown by what is in use, nothing held free", bound - 1, 80 * mib, 7000ms, false},
        {"a large buffer freed at once", 3 * bound, 60 * mib, 8000ms, true},
    };
    run_steps(pages, steps);
}

// A new block laid over pages given back, left untouched, while another block
// as large and resident is freed moves neither figure: the freed block's
// pages stay resident unless the readings' holding still gives them back.
TEST(PageReturn, PagesGoBackOnceTheReadingsHoldStillAfterMovingAtMostOnceInTheInterval) {
    const std::size_t kib = std::size_t{1} << 10;
    const std::size_t mib = std::size_t{1} << 20;
    const std::size_t bound = GIVE_BACK_FROM_BYTES;
    const std::size_t settled = free_memory::SETTLED_WITHIN_BYTES;
    const std::chrono::milliseconds interval = free_memory::SETTLED_GIVE_BACK_INTERVAL;
    PageReturn pages(fake_read, trim_to);
    const Step steps[] = {
        {"the first reading only starts", 10 * mib, 40 * mib, 0ms, false},
        {"moved, not yet still", 10 * mib, 40 * mib + settled, 1000ms, false},
        {"still, but within the interval from the start", 10 * mib, 40 * mib + settled, 2000ms, false},
        {"still once the interval has passed", 10 * mib, 40 * mib + settled, interval + 1000ms, true, 30 * mib},
        // What the give-back itself gave back counts as moving: a block
        // swapped between it and the reading after it is caught too.
        {"still after a give-back that moved the readings: within the interval", 10 * mib, 30 * mib, interval + 2000ms,
         false},
        {"still after a give-back that moved the readings", 10 * mib, 30 * mib, 2 * interval + 1000ms, true, 30 * mib},
        {"still after a give-back that gave nothing back", 10 * mib, 30 * mib, 4 * interval, false},
        {"moved less than the settling size, in both", 10 * mib + settled - 1, 30 * mib + settled - 1, 5 * interval,
         false},
        {"moved by the settling size in free memory alone, still beside the reading before", 10 * mib + settled,
         30 * mib, 6 * interval, true, 30 * mib},
        {"moved back, not still beside the reading before", 10 * mib, 31 * mib, 7 * interval, false},
        {"within the settling size of the reading before", 10 * mib, 31 * mib + 200 * kib, 7 * interval + 1000ms, true,
         30 * mib},
        // The last give-back came from 31 MiB + 200 kiB resident.
        {"away and back: away", 10 * mib, 32 * mib, 8 * interval, false},
        {"away and back: back, not still beside the reading before", 10 * mib, 31 * mib + 200 * kib,
         8 * interval + 1000ms, false},
        {"away and back: still where it began", 10 * mib, 31 * mib + 200 * kib, 8 * interval + 2000ms, true, 30 * mib},
        {"moved, with less than the bound held free", bound - 1, 40 * mib, 9 * interval + 3000ms, false},
        {"still, with less than the bound held free", bound - 1, 40 * mib, 9 * interval + 4000ms, false},
        {"more held free, still, once moved since the last give-back", bound, 40 * mib, 9 * interval + 5000ms, true,
         30 * mib},
    };
    run_steps(pages, steps);
}

std::atomic<bool> grown{false};  // what the emitter's reading says
free_memory::MemoryReading grown_reading() noexcept { return {grown.load() ? std::size_t{64} << 20 : 0, 0}; }

// Discards every line.
class NoSink final : public host::ByteSink {
public:
    std::expected<void, std::string> write_all(std::string_view) override { return {}; }
    std::expected<void, std::string> flush() override { return {}; }
};

std::vector<std::thread::id> trims_so_far() {
    std::lock_guard lock(trim_lock);
    return trim_threads;
}

// A client registering and unregistering a 7.7 MB clip twenty times, on a
// running stream: the thread that serves the requests (and frees what the
// render thread gave back between them) makes no trim, nor does any other but
// the diagnostics emitter, which gives the pages back for all of it.
TEST(PageReturn, OnlyTheEmitterGivesPagesBackForAClientThatRegistersAndUnregisters) {
    if (!test_support::live_heap_bytes()) GTEST_SKIP() << "the sanitizer's allocator keeps no glibc count";
    test_support::TempDir tmp;
    const std::string clip = tmp.file("clip.wav");
    const std::size_t frames = 20 * 48000;  // stereo float: 7.7 MB
    grown.store(false);
    fixtures::write_sndfile_floats(clip, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2,
                                   fixtures::sine(frames, 2, 440.0, 48000, 0.5));
    host_harness::HostHarness h{false};
    auto layer = std::make_shared<null_device::NullDeviceLayer>();
    h.host.attach_audio(std::make_shared<audio::AudioRuntime>(layer, h.host.engine_runtime, audio::AudioSettings{}));
    ASSERT_EQ(h.answer(host_harness::configure_line("cfg", 48000))["ok"], true) << h.last_line;
    ASSERT_EQ(h.answer({{"id", "open"}, {"type", "open_device"}})["ok"], true) << h.last_line;
    auto& runtime = *h.host.engine_runtime;
    // Serves what the event loop serves between requests, until the render
    // thread has taken and given back everything sent.
    const auto serve = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (
            std::chrono::steady_clock::now() < deadline &&
            (runtime.commands_consumed.load() < runtime.commands_enqueued.load() || runtime.retired_queue.size() > 0)) {
            runtime.pump_command_backlog();
            runtime.drain_retired();
            std::this_thread::sleep_for(2ms);
        }
        runtime.drain_retired();
    };

    const auto registration = [&](const std::string& asset, std::uint32_t buffer) {
        h.send({{"id", "reg"},
                {"type", "register_sample_asset"},
                {"assetId", asset},
                {"absolutePath", clip},
                {"format", "wav"},
                {"bufferId", buffer},
                {"usage", "clip"}});
        ASSERT_EQ(h.completion()["ok"], true) << h.last_line;
    };
    const auto unregistration = [&](const std::string& asset) {
        h.send({{"id", "unreg"}, {"type", "unregister_sample_asset"}, {"assetId", asset}});
        ASSERT_EQ(h.reply().value_or(json())["ok"], true) << h.last_line;
    };

    // The emitter's passes run all along, as in the sidecar. Whether this
    // program's allocator keeps the freed audio or maps it apart depends on
    // what ran before in it, so the emitter reads memory that has grown once
    // the client let go, and its give-back is the real one.
    audio::DiagnosticsEmitter emitter{std::make_shared<std::atomic<bool>>(false),
                                      host::OutboundWriter(std::make_unique<NoSink>()), h.host.audio->shared,
                                      h.host.engine_runtime};
    emitter.pages = PageReturn(grown_reading, free_memory::trim_heap);
    std::thread::id emitter_thread;
    std::atomic<bool> stop{false};
    const std::size_t trims_before = trims_so_far().size();
    std::thread passes([&] {
        emitter_thread = std::this_thread::get_id();
        while (!stop.load()) {
            emitter.run_pass();
            std::this_thread::sleep_for(16ms);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < 20 && !HasFatalFailure(); ++n) {
        registration("clip", 3);
        unregistration("clip");
        serve();
    }
    EXPECT_EQ(trims_so_far().size(), trims_before) << "a trim while the client registered and unregistered";
    const std::size_t trims_before_release = trims_so_far().size();
    grown.store(true);
    const auto deadline = std::chrono::steady_clock::now() + free_memory::GIVE_BACK_INTERVAL * 5;
    while (trims_so_far().size() == trims_before_release && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(16ms);
    stop.store(true);
    passes.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const auto trims_now = trims_so_far();
    ASSERT_GT(trims_now.size(), trims_before_release) << "the emitter gave nothing back";
    for (std::size_t i = trims_before; i < trims_now.size(); ++i)
        EXPECT_EQ(trims_now[i], emitter_thread) << "trim " << i - trims_before << " on another thread";
    EXPECT_EQ(emitter.pages.give_backs(), trims_now.size() - trims_before);
    EXPECT_LE(static_cast<double>(emitter.pages.give_backs()), seconds + 1.0) << "at most one a second";
    h.host.audio->shut_down_output();
}

}  // namespace

}  // namespace free_memory_test
