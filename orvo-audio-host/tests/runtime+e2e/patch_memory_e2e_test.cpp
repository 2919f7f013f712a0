// Patches given back through the real sidecar: its resident memory after many note-ons of patches of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "engine_setup.h"
#include "null_device_sidecar.h"

namespace patch_memory_e2e_test {

namespace {

using namespace std::chrono_literals;

// VmRSS of a process, MB.
double resident_mb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    ADD_FAILURE() << "no VmRSS for " << pid;
    return 0.0;
}

// Synth note-ons first..last-1, each with a patch of its own (the gain is
// the note's number); `extra` is put before the layer of each.
std::string note_ons(int first, int last, const std::string& extra = "") {
    std::string out;
    for (int i = first; i < last; ++i) {
        char gain[32];
        std::snprintf(gain, sizeof gain, "%.7f", 0.25 + i * 1e-6);
        if (!out.empty()) out += ',';
        out += R"({"type":"synth_note_on",)" + extra + R"("layer":{"trackId":1,"voiceId":)" + std::to_string(i) +
               R"(,"patchVersion":2,"pitchMidi":60,"velocity":0.5,"gain":)" + gain + "}}";
    }
    return out;
}

// 50,000 note-ons of as many patches, then 16,000 scheduled ones cleared
// before they fall due: once idle, the sidecar holds about what it held
// before them. Kept, the patches come to about 90 MB.
TEST(PatchMemory, AnIdleSidecarGivesBackThePatchesOfPlayedAndClearedNotes) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#endif
    null_device_sidecar::NullDeviceSidecar live;
    ASSERT_EQ(live.ask(test_support::configure_line("c", {.block_size = 256}))["ok"], true);
    ASSERT_EQ(live.ask(R"({"id":"o","type":"open_device","bufferFrames":256})")["ok"], true);
    live.batch(R"({"type":"upsert_track","track":{"id":1}})");
    (void)live.peaks_for(1s);
    const int pid = live.host.pid();
    const double before = resident_mb(pid);

    // Batches of 250 keep each request line within its 64 KiB.
    for (int first = 0; first < 50'000; first += 250) live.batch(note_ons(first, first + 250));
    for (int first = 100'000; first < 116'000; first += 250)
        live.batch(note_ons(first, first + 250, R"("timeSeconds":100000,"scheduleGroupId":"g",)"));
    const double loaded = resident_mb(pid);
    live.batch(R"({"type":"clear_scheduled_commands"})");

    // The emitter sweeps the table while the events are read.
    double after = resident_mb(pid);
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         after - before > 12.0 && std::chrono::steady_clock::now() < end;) {
        (void)live.peaks_for(250ms);
        after = resident_mb(pid);
    }
    EXPECT_GT(loaded - before, 20.0) << "the scheduled notes' patches alone are about 28 MB";
    EXPECT_LE(after - before, 12.0) << "before " << before << " MB, loaded " << loaded << " MB, idle " << after
                                    << " MB";

    EXPECT_EQ(live.ask(R"({"id":"end","type":"shutdown"})")["ok"], true);
    EXPECT_EQ(live.host.wait(10s), 0);
}

}  // namespace

}  // namespace patch_memory_e2e_test
