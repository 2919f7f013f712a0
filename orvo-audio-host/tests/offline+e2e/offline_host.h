// The sidecar as the offline end-to-end tests start it: stdio mode, none of
// the variables that would change what it allows, and the periodic
// diagnostics events passed over.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "engine_setup.h"
#include "process_harness.h"
#include "stdio_sidecar.h"

namespace offline_host {

inline constexpr std::initializer_list<const char*> OFFLINE_HOST_VARIABLES = {
    "ORVO_AUDIO_HOST_DEBUG_LATCH", "ORVO_AUDIO_HOST_ALLOWED_OFFLINE_OUTPUT_ROOTS",
    "ORVO_AUDIO_HOST_ALLOWED_PLAYBACK_PLAN_INPUT_ROOTS"};

inline test_support::SpawnOptions stdio_host() { return test_support::stdio_sidecar(OFFLINE_HOST_VARIABLES); }

// The same on the null device.
inline test_support::SpawnOptions null_host() { return test_support::null_device_sidecar(OFFLINE_HOST_VARIABLES); }

// The sound tests' engine: 48 kHz, 256-frame blocks, four tracks with two
// effects each, three buses, eight voices.
inline constexpr int RATE = 48000;

// A plan track with a synth instrument ("p", no patch), unity gain, and one
// 16-beat clip holding `events`.
inline nlohmann::json synth_track(const std::string& id, int engine_id, nlohmann::json events, nlohmann::json effects) {
    using Json = nlohmann::json;
    return Json{{"trackId", id},
                {"engineTrackId", engine_id},
                {"gain", 1.0},
                {"pan", 0.0},
                {"mute", false},
                {"solo", false},
                {"effects", effects},
                {"latencySamples", nullptr},
                {"pdcDelaySeconds", nullptr},
                {"instrument", {{"kind", "synth"}, {"presetId", "p"}, {"patch", nullptr}}},
                {"eventLanes", Json::array({Json{{"clipId", "c" + id},
                                                 {"contentOffsetBeats", 0.0},
                                                 {"startBeat", 0.0},
                                                 {"lengthBeats", 16.0},
                                                 {"events", events}}})}};
}

// A plan at 120 BPM in 4/4 ("rev-1") of these tracks and automation lanes.
inline nlohmann::json plan_of(nlohmann::json tracks, nlohmann::json lanes) {
    using Json = nlohmann::json;
    return Json{
        {"schemaVersion", 3},
        {"engineAbiVersion", 4},
        {"revisionId", "rev-1"},
        {"tempoMap",
         Json::array({Json{
             {"startBeat", 0.0}, {"bpm", 120.0}, {"timeSignatureNumerator", 4}, {"timeSignatureDenominator", 4}}})},
        {"tracks", std::move(tracks)},
        {"automationLanes", std::move(lanes)}};
}

// Renders to a float WAV through "render_offline" (hard cut, the given setup
// commands and plan) and returns the successful reply; a null value, with a
// failure recorded, when the sidecar does not answer or fails.
inline nlohmann::json render_to_wav(test_support::ChildProcess& host, const std::string& path, double seconds,
                                    nlohmann::json commands, std::optional<nlohmann::json> plan = std::nullopt) {
    using Json = nlohmann::json;
    const Json config = test_support::EngineSetup{.block_size = 256, .max_buses = 3, .max_voices = 8}.json();
    Json params{{"id", "r"},
                {"type", "render_offline"},
                {"config", config},
                {"durationSeconds", seconds},
                {"tailPolicy", {{"mode", "hard_cut"}}},
                {"outputFormat", "wav_f32"},
                {"outputFilePath", path},
                {"setupBatch", {{"version", 4}, {"sequence", 1}, {"commands", std::move(commands)}}}};
    if (plan) params["playbackPlan"] = std::move(*plan);
    EXPECT_TRUE(host.write_line(params.dump()));
    const auto line = host.read_line(std::chrono::seconds(60));
    if (!line) {
        ADD_FAILURE() << "no reply";
        return Json();
    }
    const Json reply = Json::parse(*line);
    if (reply["ok"] != true) {
        ADD_FAILURE() << reply.dump();
        return Json();
    }
    return reply;
}

// The same render read back with libsndfile, interleaved stereo; empty, with
// a failure recorded, when the render fails or the file cannot be read.
inline std::vector<float> render_wav(test_support::ChildProcess& host, const std::string& path, double seconds,
                                     nlohmann::json commands, std::optional<nlohmann::json> plan = std::nullopt) {
    if (render_to_wav(host, path, seconds, std::move(commands), std::move(plan)).is_null()) return {};
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        ADD_FAILURE() << "libsndfile cannot open " << path;
        return {};
    }
    std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_float(file, samples.data(), info.frames), info.frames);
    sf_close(file);
    return samples;
}

}  // namespace offline_host
