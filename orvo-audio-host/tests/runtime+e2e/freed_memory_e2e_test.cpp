// Memory the sidecar lets go comes back to the system by itself. Each
// sequence of ordinary traffic below takes tens of MB and frees them on
// control threads or job threads; with no request after it, the process's
// resident memory falls back near where it was before, within 3 s. An
// allocator that keeps freed pages for the next request (glibc's, with no
// trim, or with a heap for each thread) holds on to them.
#include <sndfile.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../samples/fixtures.h"
#include "engine_setup.h"
#include "sidecar_driver.h"
#include "stdio_sidecar.h"

namespace freed_memory_e2e_test {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int RATE = 44100;

// A "/proc/<pid>/status" figure in kB ("VmRSS", "VmHWM"), as MB.
double status_mb(int pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
    ADD_FAILURE() << "no " << key << " for " << pid;
    return 0.0;
}

// With `render_stall_ms`, each render block stalls that long while anything
// sounds (the calibration tone, say): the render thread drains slower than
// any client sends.
test_support::SpawnOptions sidecar(const char* render_stall_ms) {
    auto options = test_support::null_device_sidecar(
        {"ORVO_AUDIO_HOST_DEBUG_LATCH", "ORVO_AUDIO_HOST_ALLOWED_SAMPLE_ROOTS", "MALLOC_ARENA_MAX", "GLIBC_TUNABLES"});
    if (render_stall_ms != nullptr) options.env["ORVO_AUDIO_HOST_DEBUG_RENDER_STALL_MS"] = render_stall_ms;
    return options;
}

// The sidecar on the null device, and the requests the sequences send. The
// allocator's settings are the program's own: none come from the environment.
struct Client {
    explicit Client(const char* render_stall_ms = nullptr) : host(ORVO_AUDIO_HOST_BIN, sidecar(render_stall_ms)) {}

    test_support::SidecarDriver host;
    test_support::TempDir tmp;
    std::uint64_t sequence = 0;  // of the last command batch

    int pid() { return host.child().pid(); }
    double resident_mb() { return status_mb(pid(), "VmRSS"); }
    // The most resident from here on ("VmHWM" starts again from "VmRSS").
    void mark_peak() { std::ofstream(fmt::format("/proc/{}/clear_refs", pid())) << "5"; }
    // Waits, reading the events meanwhile: the emitter, which frees what the
    // render thread hands back, would stop at a full pipe.
    void idle_for(std::chrono::milliseconds span) {
        for (const auto end = Clock::now() + span; Clock::now() < end;)
            (void)host.child().read_line(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    }

    json ask(json request, std::chrono::milliseconds patience = 30s) {
        request["id"] = host.next_id("r");
        const auto line = host.request(request, patience);
        if (!line) {
            ADD_FAILURE() << "no reply to " << request.dump().substr(0, 200);
            return json();
        }
        return json::parse(*line);
    }
    json batch_request(json commands) {
        return {{"type", "command_batch"},
                {"batch", {{"version", 4}, {"sequence", ++sequence}, {"commands", commands}}}};
    }
    // A batch sent again while the stream's first buffers have not installed
    // the engine yet.
    void batch(const json& commands) {
        json reply;
        for (const auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
            reply = ask(batch_request(commands));
            if (reply["ok"] == true) return;
        }
        ADD_FAILURE() << reply.dump();
    }
    // Requests sent back to back, a few dozen before their replies are read
    // (the replies must not fill the pipe while the sidecar's input does).
    void back_to_back(const std::vector<json>& requests) {
        constexpr std::size_t AT_ONCE = 64;
        for (std::size_t first = 0; first < requests.size(); first += AT_ONCE) {
            std::vector<std::string> ids;
            for (std::size_t i = first; i < std::min(first + AT_ONCE, requests.size()); ++i) {
                json request = requests[i];
                request["id"] = host.next_id("r");
                ids.push_back(request["id"]);
                ASSERT_TRUE(host.send(request));
            }
            for (const auto& id : ids) {
                const auto line = host.reply(id, 60s);
                ASSERT_TRUE(line) << "no reply to " << id;
                ASSERT_EQ(json::parse(*line)["ok"], true) << *line;
            }
        }
    }
    void start(const test_support::EngineSetup& setup) {
        ASSERT_EQ(ask(test_support::configure_request("", setup))["ok"], true);
        ASSERT_EQ(ask({{"type", "open_device"}, {"sampleRate", RATE}, {"bufferFrames", 256}})["ok"], true);
    }
    // Until the render thread has applied everything sent so far: a play
    // sent last shows in the diagnostics once applied. A storm of batches is
    // answered seconds before (two batches a block).
    void until_applied() {
        batch(json::array({{{"type", "set_transport"}, {"playing", true}}}));
        for (const auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
            if (ask({{"type", "diagnostics"}})["payload"]["playing"] == true) return;
        }
        ADD_FAILURE() << "the play sent last was never applied";
    }
};

json register_request(const std::string& asset, std::uint32_t buffer, const std::string& path) {
    return {{"type", "register_sample_asset"},
            {"assetId", asset},
            {"absolutePath", path},
            {"format", "wav"},
            {"bufferId", buffer},
            {"usage", "clip"}};
}
json unregister_request(const std::string& asset) { return {{"type", "unregister_sample_asset"}, {"assetId", asset}}; }

struct Sequence {
    const char* name;
    std::function<void(Client&)> set_up;  // before "where it was"
    std::function<void(Client&)> run;
    double least_peak_mb;       // what the sequence takes at its peak, above where it was
    double bound_mb;            // what it may leave once idle
    double most_peak_mb = 0.0;  // what it may take at its peak (0: no bound)
    const char* render_stall_ms = nullptr;
};

// 20 s of stereo audio at the stream's rate: 7 MB as floats.
constexpr std::size_t CLIP_FRAMES = 20 * RATE;

void one_track(Client& c) {
    c.start({.sample_rate = RATE, .block_size = 256});
    c.batch(json::array({{{"type", "upsert_track"}, {"track", {{"id", 1}}}}}));
}

// Registrations and unregistrations of one clip, a pause, then 40 clips
// registered one after another and all 40 unregistered. Without the cycles
// first, the allocator hands the 40 clips fresh mappings, which go back as
// they are freed whatever it keeps.
void samples(Client& c) {
    const std::string clip = c.tmp.file("clip.wav");
    fixtures::write_sndfile_floats(clip, SF_FORMAT_WAV | SF_FORMAT_PCM_16, RATE, 2,
                                   fixtures::sine(CLIP_FRAMES, 2, 440.0, RATE, 0.5));
    for (int cycle = 0; cycle < 20; ++cycle) {
        ASSERT_EQ(c.ask(register_request("cycled", 1, clip))["ok"], true);
        ASSERT_EQ(c.ask(unregister_request("cycled"))["ok"], true);
    }
    c.idle_for(1500ms);
    std::vector<json> registrations, unregistrations;
    for (std::uint32_t i = 0; i < 40; ++i) {
        registrations.push_back(register_request("clip" + std::to_string(i), 10 + i, clip));
        unregistrations.push_back(unregister_request("clip" + std::to_string(i)));
    }
    for (const json& request : registrations) ASSERT_EQ(c.ask(request)["ok"], true);
    c.back_to_back(unregistrations);
}

constexpr int EFFECT_TRACKS = 8;

void tracks_with_four_effects(Client& c) {
    c.start({.sample_rate = RATE, .block_size = 256, .max_tracks = EFFECT_TRACKS, .max_effects_per_track = 4});
    json commands = json::array();
    for (int track = 1; track <= EFFECT_TRACKS; ++track) {
        commands.push_back({{"type", "upsert_track"}, {"track", {{"id", track}}}});
        int slot = 0;
        for (const char* kind : {"delay", "chorus", "reverb", "limiter"})
            commands.push_back({{"type", "set_effect"},
                                {"trackId", track},
                                {"slot", slot++},
                                {"effect", {{"kind", kind}, {"enabled", true}}}});
    }
    c.batch(commands);
    // Where it was: once the effects are in place.
    for (const auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
        if (c.ask({{"type", "diagnostics"}})["payload"]["effectiveEffectCount"] == 4 * EFFECT_TRACKS) return;
    }
    ADD_FAILURE() << "the effects never took effect";
}

// Every open at the other rate lays the effects' memory out again.
void rate_changes(Client& c) {
    for (int i = 0; i < 40; ++i) {
        const json reply =
            c.ask({{"type", "open_device"}, {"sampleRate", i % 2 == 0 ? 48000 : RATE}, {"bufferFrames", 256}});
        ASSERT_EQ(reply["ok"], true) << reply.dump();
    }
}

// Each reset's engine is fresh; each batch before it brings reverbs and
// patches of its own. The render thread is held back meanwhile (the tone
// sounds, each block stalls), so that the batches pile up however slowly
// they are sent: what the sequence takes does not hang on a race between the
// client and the render thread.
void resets(Client& c) {
    ASSERT_EQ(c.ask({{"type", "start_calibration"}})["ok"], true);
    std::vector<json> requests;
    int patch = 0;
    for (int cycle = 0; cycle < 600; ++cycle) {
        json commands = json::array();
        for (int track = 1; track <= 8; ++track) {
            commands.push_back({{"type", "upsert_track"}, {"track", {{"id", track}}}});
            commands.push_back({{"type", "set_effect"},
                                {"trackId", track},
                                {"slot", 0},
                                {"effect", {{"kind", "reverb"}, {"enabled", true}}}});
            commands.push_back({{"type", "set_synth_patch"},
                                {"trackId", track},
                                {"patch", {{"gain", 0.5 + 1e-6 * ++patch}, {"oscA", {{"enabled", true}}}}}});
        }
        requests.push_back(c.batch_request(commands));
        requests.push_back(c.batch_request(json::array({{{"type", "reset"}}})));
    }
    ASSERT_NO_FATAL_FAILURE(c.back_to_back(requests));
    ASSERT_EQ(c.ask({{"type", "stop_calibration"}})["ok"], true);
}

// `count` set_param commands of track 1's gain.
json track_gains(int count) {
    json commands = json::array();
    for (int i = 0; i < count; ++i)
        commands.push_back({{"type", "set_param"},
                            {"target", {{"kind", "track"}, {"trackId", 1}, {"param", "gain"}}},
                            {"value", 0.5 + 0.01 * (i % 7)}});
    return commands;
}

// A client that outpaces the render thread with resets: what waits for it
// (one reset payload, and command storage under the bound in bytes) stays in
// tens of MB, not one payload of 0.9 MB a reset.
void reset_storm(Client& c) {
    json commands = track_gains(24);
    commands.push_back({{"type", "reset"}});
    std::vector<json> requests;
    for (int cycle = 0; cycle < 2700; ++cycle) requests.push_back(c.batch_request(commands));
    c.back_to_back(requests);
}

// The batches wait, read and parsed, behind an offline render that holds the
// loop which handles requests for a second or two (the render alone takes
// some 7 MB): they are freed once handled.
void set_params(Client& c) {
    const json commands = track_gains(500);
    json setup = json::array();
    for (int track = 1; track <= 4; ++track) {
        setup.push_back({{"type", "upsert_track"}, {"track", {{"id", track}}}});
        setup.push_back({{"type", "set_effect"},
                         {"trackId", track},
                         {"slot", 0},
                         {"effect", {{"kind", "reverb"}, {"enabled", true}}}});
        setup.push_back(
            {{"type", "synth_note_on"}, {"layer", {{"trackId", track}, {"voiceId", 1}, {"frequencyHz", 220 * track}}}});
    }
    setup.push_back({{"type", "set_transport"}, {"playing", true}, {"positionSeconds", 0}});
    const json config = {{"version", 4},  {"sampleRate", RATE},      {"blockSize", 256}, {"maxTracks", 4},
                         {"maxBuses", 2}, {"maxEffectsPerTrack", 2}, {"maxVoices", 8}};
    std::vector<json> requests{{{"type", "render_offline"},
                                {"config", config},
                                {"durationSeconds", 60},
                                {"channels", 1},
                                {"workspacePolicy", "allow_configured_workspace"},
                                {"outputFormat", "pcm_f32le"},
                                {"outputFilePath", c.tmp.file("held.raw")},
                                {"tailPolicy", {{"mode", "hard_cut"}}},
                                {"setupBatch", {{"version", 4}, {"sequence", 1}, {"commands", setup}}}}};
    for (int b = 0; b < 400; ++b) requests.push_back(c.batch_request(commands));
    c.back_to_back(requests);
}

// A clip registered and let go whose channels (17.6 MB each) are larger than
// anything the decodes below take: once they are freed, the allocator serves
// blocks up to their size from its heaps instead of mapping them apart, as in
// any session that has held a long clip, and trims a heap's free top only
// past twice that size. Where it was: once the clip's memory is back.
void long_clip_let_go(Client& c) {
    one_track(c);
    const std::string clip = c.tmp.file("long.wav");
    fixtures::write_sndfile_floats(clip, SF_FORMAT_WAV | SF_FORMAT_PCM_16, RATE, 2,
                                   fixtures::sine(100 * RATE, 2, 220.0, RATE, 0.5));
    const double held = c.resident_mb();
    ASSERT_EQ(c.ask(register_request("long", 1, clip))["ok"], true);
    ASSERT_EQ(c.ask(unregister_request("long"))["ok"], true);
    for (const auto end = Clock::now() + 20s; Clock::now() < end && c.resident_mb() > held + 8.0;) c.idle_for(50ms);
    ASSERT_LE(c.resident_mb(), held + 8.0) << "the long clip was never freed";
}

// Two registrations (converted to the stream's rate) and two listening
// decodes at once, each on a job thread of its own, then the registrations
// let go. Each thread takes and frees its buffers in a heap of its own unless
// every thread shares one; the free top of a worker's heap stays with the
// process whatever the give-back does.
void decodes_on_job_threads(Client& c) {
    const std::string clip = c.tmp.file("clip32k.wav");
    fixtures::write_sndfile_floats(clip, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000, 2,
                                   fixtures::sine(30 * 32000, 2, 440.0, 32000, 0.5));
    std::vector<json> decodes;
    for (std::uint32_t i = 0; i < 2; ++i) {
        decodes.push_back(register_request("decoded" + std::to_string(i), 10 + i, clip));
        decodes.push_back({{"type", "decode_listening_pcm"},
                           {"inputFilePath", clip},
                           {"format", "wav"},
                           {"outputFilePath", c.tmp.file("listening" + std::to_string(i) + ".f32")},
                           {"maxSeconds", 60}});
    }
    ASSERT_NO_FATAL_FAILURE(c.back_to_back(decodes));
    c.back_to_back({unregister_request("decoded0"), unregister_request("decoded1")});
}

class FreedMemory : public ::testing::TestWithParam<Sequence> {};

TEST_P(FreedMemory, ComesBackWithNoRequestAfterTheSequence) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocator keeps freed memory in quarantine";
#endif
    const Sequence& s = GetParam();
    Client c(s.render_stall_ms);
    ASSERT_NO_FATAL_FAILURE(s.set_up(c));
    const double before = c.resident_mb();
    c.mark_peak();
    ASSERT_NO_FATAL_FAILURE(s.run(c));
    ASSERT_NO_FATAL_FAILURE(c.until_applied());
    const double peak = status_mb(c.pid(), "VmHWM");
    const auto applied = Clock::now();
    double now = c.resident_mb();
    // The emitter reads the allocator once a second and gives the pages
    // back at the reading after the frees; on a busy machine the render
    // thread may hand back what it held much later.
    while (now - before > s.bound_mb && Clock::now() < applied + 30s) {
        c.idle_for(100ms);
        now = c.resident_mb();
    }
    const double waited = std::chrono::duration<double>(Clock::now() - applied).count();
    EXPECT_GE(peak - before, s.least_peak_mb) << "the sequence took less than it should: nothing to give back";
    if (s.most_peak_mb > 0.0) {
        EXPECT_LE(peak - before, s.most_peak_mb) << "what waited for the render thread";
    }
    EXPECT_LE(now - before, s.bound_mb) << "before " << before << " MB, peak " << peak << " MB, " << now << " MB after "
                                        << waited << " s";
    EXPECT_EQ(c.ask({{"type", "shutdown"}})["ok"], true);
}

INSTANTIATE_TEST_SUITE_P(Sequences, FreedMemory,
                         ::testing::Values(Sequence{"Samples", one_track, samples, 200.0, 8.0},
                                           Sequence{"RateChanges", tracks_with_four_effects, rate_changes, 8.0, 16.0},
                                           Sequence{"Resets", one_track, resets, 4.0, 16.0, 0.0, "50"},
                                           Sequence{"ResetStorm", one_track, reset_storm, 4.0, 16.0, 48.0},
                                           Sequence{"SetParams", one_track, set_params, 15.0, 8.0},
                                           Sequence{"DecodesOnJobThreads", long_clip_let_go, decodes_on_job_threads,
                                                    40.0, 8.0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

}  // namespace freed_memory_e2e_test
