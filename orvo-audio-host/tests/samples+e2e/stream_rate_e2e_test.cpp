// A registered clip played as an audio region through the real sidecar on
// the null device, whose stream runs at 48000 Hz while the engine is
// configured at 44100 Hz: the region sounds at the clip's pitch. The live
// spectrum (128 bands of about 5 %) tells it apart from the 8.8 % sharp
// region of a buffer left at the configured rate: the region's loudest band
// is the one a 441 Hz sine of the engine's own lands in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "../samples/fixtures.h"
#include "engine_setup.h"
#include "process_harness.h"
#include "sidecar_driver.h"
#include "stdio_sidecar.h"

namespace stream_rate_e2e_test {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr double CLIP_HZ = 441.0;
constexpr int CLIP_RATE = 44100;

// The loudest band of a track's spectra in a diagnostics payload; none while
// the track reports none.
std::optional<std::size_t> loudest_band(const json& payload, std::uint32_t track_id) {
    for (const json& track : payload.value("tracks", json::array())) {
        if (track["trackId"] != track_id || !track.contains("effectSpectrumDb")) continue;
        std::optional<std::size_t> best;
        double level = -1e9;
        for (const json& row : track["effectSpectrumDb"]) {
            if (!row.is_array()) continue;
            for (std::size_t band = 0; band < row.size(); ++band) {
                if (row[band].is_number() && row[band].get<double>() > level) {
                    level = row[band].get<double>();
                    best = band;
                }
            }
        }
        return best;
    }
    return std::nullopt;
}

class Sidecar : public test_support::SidecarDriver {
public:
    Sidecar() : SidecarDriver(ORVO_AUDIO_HOST_BIN, options()) {}

    json ask(const json& request) {
        const auto line = SidecarDriver::request(request, 20s);
        if (!line) {
            ADD_FAILURE() << "no reply to " << request.dump();
            return json();
        }
        return json::parse(*line);
    }
    // A command batch, sent again while the stream's first buffers have not
    // installed the engine yet.
    json batch(const json& commands) {
        json reply;
        for (int attempt = 0; attempt < 1000; ++attempt) {
            reply = ask({{"id", next_id("b")},
                         {"type", "command_batch"},
                         {"batch", {{"version", 4}, {"sequence", ++sequence_}, {"commands", commands}}}});
            if (reply["ok"] == true) break;
            std::this_thread::sleep_for(10ms);
        }
        return reply;
    }

    // The loudest band of a track's spectrum once it is the diagnostics
    // focus (the one track whose spectrum is analysed), read in three
    // reports in a row; none when the spectrum does not come.
    std::optional<std::size_t> loudest_band_of(std::uint32_t track_id) {
        const json focused = batch(json::array({{{"type", "set_diagnostics_focus"}, {"trackId", track_id}}}));
        EXPECT_EQ(focused["ok"], true) << focused.dump();
        std::optional<std::size_t> band;
        int in_a_row = 0;
        for (int attempt = 0; attempt < 400 && in_a_row < 3; ++attempt) {
            const json payload = ask({{"id", next_id("d")}, {"type", "request_diagnostics"}})["payload"];
            band = loudest_band(payload, track_id);
            in_a_row = band ? in_a_row + 1 : 0;
            std::this_thread::sleep_for(20ms);
        }
        return in_a_row == 3 ? band : std::nullopt;
    }

private:
    static test_support::SpawnOptions options() {
        test_support::SpawnOptions o =
            test_support::null_device_sidecar({"ORVO_AUDIO_HOST_DEBUG_LATCH", "ORVO_AUDIO_HOST_ALLOWED_SAMPLE_ROOTS",
                                               "ORVO_AUDIO_HOST_ALLOWED_PLAYBACK_PLAN_INPUT_ROOTS"});
        o.skip_lines_starting_with.clear();  // the driver reads the events
        return o;
    }
    int sequence_ = 0;
};

// One audio track (engine track 1) playing buffer 7 from 0 s for `seconds`.
json region_plan(double seconds) {
    json region = {{"kind", "audioRegion"},
                   {"eventId", "r"},
                   {"key", "r"},
                   {"bufferId", 7},
                   {"voiceId", 1},
                   {"timelineStartSeconds", 0.0},
                   {"sourceStartSeconds", 0.0},
                   {"durationSeconds", seconds},
                   {"gain", 1.0},
                   {"reverse", false},
                   {"fadeInSeconds", 0.0},
                   {"fadeOutSeconds", 0.0},
                   {"crossfadeInSeconds", 0.0},
                   {"crossfadeOutSeconds", 0.0},
                   {"allowDeclickIn", true},
                   {"allowDeclickOut", true}};
    json lane = {{"clipId", "c"},
                 {"contentOffsetBeats", 0.0},
                 {"startBeat", 0.0},
                 {"lengthBeats", 64.0},
                 {"events", json::array({region})}};
    json track = {{"trackId", "clip"},
                  {"engineTrackId", 1},
                  {"gain", 1.0},
                  {"pan", 0.0},
                  {"mute", false},
                  {"solo", false},
                  {"effects", json::array()},
                  {"latencySamples", nullptr},
                  {"pdcDelaySeconds", nullptr},
                  {"instrument", {{"kind", "audio"}}},
                  {"eventLanes", json::array({lane})}};
    return {
        {"schemaVersion", 3},
        {"engineAbiVersion", 4},
        {"revisionId", "rate"},
        {"tempoMap",
         json::array(
             {{{"startBeat", 0.0}, {"bpm", 120.0}, {"timeSignatureNumerator", 4}, {"timeSignatureDenominator", 4}}})},
        {"tracks", json::array({track})},
        {"automationLanes", json::array()}};
}

TEST(RegionsOnAFasterDevice, ARegionPlaysTheClipAtItsPitch) {
    test_support::TempDir tmp;
    const std::string path = tmp.file("tone.wav");
    fixtures::write_sndfile_floats(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, CLIP_RATE, 1,
                                   fixtures::sine(10 * CLIP_RATE, 1, CLIP_HZ, CLIP_RATE, 0.5));
    Sidecar host;
    const json configured = host.ask(
        {{"id", "cfg"},
         {"type", "configure"},
         {"config",
          test_support::EngineSetup{.sample_rate = 44100, .max_tracks = 4, .max_effects_per_track = 2}.json()}});
    ASSERT_EQ(configured["ok"], true) << configured.dump();
    const json registered = host.ask({{"id", "reg"},
                                      {"type", "register_sample_asset"},
                                      {"assetId", "tone"},
                                      {"absolutePath", path},
                                      {"format", "wav"},
                                      {"bufferId", 7},
                                      {"usage", "clip"}});
    ASSERT_EQ(registered["payload"]["decoded"], true) << registered.dump();
    const json opened = host.ask({{"id", "open"}, {"type", "open_device"}});
    ASSERT_EQ(opened["payload"]["sampleRate"], 48000) << opened.dump();

    // A spectrum effect on the region's track 1, and the reference: a 441 Hz
    // sine of the engine's own on track 3.
    const json spectrum = {{"kind", "spectrum"}, {"enabled", true}};
    const json tracks =
        host.batch(json::array({{{"type", "upsert_track"}, {"track", {{"id", 1}}}},
                                {{"type", "set_effect"}, {"trackId", 1}, {"slot", 0}, {"effect", spectrum}},
                                {{"type", "upsert_track"}, {"track", {{"id", 3}}}},
                                {{"type", "set_effect"}, {"trackId", 3}, {"slot", 0}, {"effect", spectrum}},
                                {{"type", "set_synthetic_source"},
                                 {"trackId", 3},
                                 {"enabled", true},
                                 {"gain", 0.5},
                                 {"frequencyHz", CLIP_HZ}}}));
    ASSERT_EQ(tracks["ok"], true) << tracks.dump();
    const json installed = host.ask({{"id", "plan"},
                                     {"type", "install_playback_plan"},
                                     {"rendererEpoch", "E"},
                                     {"sessionId", "s"},
                                     {"audioGeneration", 1},
                                     {"plan", region_plan(9.0)}});
    ASSERT_EQ(installed["payload"]["outcome"], "prepared") << installed.dump();
    const json played = host.batch(json::array({{{"type", "set_transport"},
                                                 {"playing", true},
                                                 {"positionSeconds", 0.0},
                                                 {"planFence", {{"rendererEpoch", "E"}, {"audioGeneration", 1}}}}}));
    ASSERT_EQ(played["ok"], true) << played.dump();

    const std::optional<std::size_t> sine_band = host.loudest_band_of(3);
    const std::optional<std::size_t> region_band = host.loudest_band_of(1);
    ASSERT_TRUE(sine_band && region_band) << "the spectra never came";
    EXPECT_EQ(region_band, sine_band) << "the region sounds off the clip's pitch";
    host.ask({{"id", "bye"}, {"type", "shutdown"}});
}

// VmRSS of a process, MB.
double resident_mb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    ADD_FAILURE() << "no VmRSS for " << pid;
    return 0.0;
}

// A sidecar configured at 48000 Hz holding a 60 s stereo clip at 96000 Hz
// whose device opened at each of `rates` in turn: its resident memory once
// the last stream has run a while, and for at most 10 s more until it is
// `at_most` MB (the allocator gives freed pages back after about a second).
double resident_after_opens(const std::string& clip, std::initializer_list<int> rates,
                            double at_most = std::numeric_limits<double>::max()) {
    Sidecar host;
    EXPECT_EQ(host.ask({{"id", "cfg"}, {"type", "configure"}, {"config", test_support::EngineSetup{}.json()}})["ok"],
              true);
    const json registered = host.ask({{"id", "reg"},
                                      {"type", "register_sample_asset"},
                                      {"assetId", "long"},
                                      {"absolutePath", clip},
                                      {"format", "wav"},
                                      {"bufferId", 7},
                                      {"usage", "clip"}});
    EXPECT_EQ(registered["payload"]["decoded"], true) << registered.dump();
    // Asked while it waits, so that its events keep flowing and the buffers
    // each stream start replaced are freed.
    const auto run_for = [&](std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            (void)host.ask({{"id", host.next_id("d")}, {"type", "request_diagnostics"}});
            std::this_thread::sleep_for(20ms);
        }
    };
    for (const int rate : rates) {
        const json opened = host.ask({{"id", host.next_id("open")}, {"type", "open_device"}, {"sampleRate", rate}});
        EXPECT_EQ(opened["payload"]["sampleRate"], rate) << opened.dump();
        run_for(300ms);
    }
    run_for(700ms);
    double mb = resident_mb(host.child().pid());
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         mb > at_most && std::chrono::steady_clock::now() < end; mb = resident_mb(host.child().pid()))
        run_for(100ms);
    host.ask({{"id", "bye"}, {"type", "shutdown"}});
    return mb;
}

// The conversions for rates the device has left go (each is 21 to 23 MB
// here): a sidecar whose device opened at 44100, 48000 and then 96000 Hz
// holds about what one that opened at 96000 Hz directly holds.
TEST(SampleMemoryAcrossRates, ConversionsForRatesTheDeviceLeftAreGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer holds freed memory back";
#endif
    test_support::TempDir tmp;
    const std::string clip = tmp.file("long.wav");
    fixtures::write_sndfile_floats(clip, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 96000, 2,
                                   fixtures::sine(60 * 96000, 2, 440.0, 96000, 0.5));
    const double direct = resident_after_opens(clip, {96000});
    const double moved = resident_after_opens(clip, {44100, 48000, 96000}, direct + 12.0);
    EXPECT_LE(moved, direct + 12.0) << "opened at 96000 Hz directly: " << direct << " MB";
}

}  // namespace

}  // namespace stream_rate_e2e_test
