// Offline render and analysis through the sidecar binary: refusals as they
// appear on the wire, no file left by a failed render, an analysis answered
// after its job, and cancellation replies.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "offline_host.h"
#include "engine_setup.h"
#include "process_harness.h"

namespace offline_e2e_test {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::ChildProcess;

using offline_host::stdio_host;

const Json CONFIG = Json::parse(
    R"({"version":4,"sampleRate":48000,"blockSize":256,"maxTracks":4,"maxBuses":2,"maxEffectsPerTrack":2,"maxVoices":8})");

const Json PLAN =
    Json::parse(R"({"schemaVersion":3,"engineAbiVersion":4,"revisionId":"r","tempoMap":[{"startBeat":0.0,"bpm":120.0,)"
                R"("timeSignatureNumerator":4,"timeSignatureDenominator":4}],"tracks":[],"automationLanes":[]})");

std::string request(const std::string& id, const std::string& type, Json params) {
    params["id"] = id;
    params["type"] = type;
    return params.dump();
}

std::string error_line(const std::string& id, const std::string& code, const std::string& message, bool recoverable) {
    // The envelope keeps its own key order.
    return R"({"id":")" + id + R"(","ok":false,"type":"error","error":{"code":")" + code + R"(","message":")" +
           message + R"(","recoverable":)" + (recoverable ? "true" : "false") + "}}";
}

// Sends an analysis under `id` and checks that its reply is a mix whose
// band arrays had to be trimmed, on a line of at most 65536 bytes.
::testing::AssertionResult host_line_fits(const std::string& id, const Json& params) {
    ChildProcess host(ORVO_AUDIO_HOST_BIN, stdio_host());
    if (!host.write_line(request(id, "analyze_offline", params))) return ::testing::AssertionFailure() << "not sent";
    const auto reply = host.read_line(std::chrono::seconds(120));
    if (!reply) return ::testing::AssertionFailure() << "no reply";
    const Json parsed = Json::parse(*reply);
    if (parsed["ok"] != true) return ::testing::AssertionFailure() << parsed["error"].dump();
    if (parsed["payload"]["truncated"] != true) return ::testing::AssertionFailure() << "nothing had to be trimmed";
    if (reply->size() > 65536) return ::testing::AssertionFailure() << "a line of " << reply->size() << " bytes";
    return ::testing::AssertionSuccess() << reply->size();
}

TEST(OfflineE2e, RenderRefusalsOnTheWire) {
    ChildProcess host(ORVO_AUDIO_HOST_BIN, stdio_host());
    Json version3 = CONFIG;
    version3["version"] = 3;
    Json batch = {
        {"version", 4}, {"sequence", 1}, {"commands", Json(std::vector<Json>(2049, Json{{"type", "all_notes_off"}}))}};
    struct Case {
        Json params;
        std::string code;
        std::string message;
        bool recoverable;
    };
    const std::vector<Case> cases = {
        {Json{{"durationSeconds", 1}}, "invalid_request", "render_offline requires a config object", true},
        {Json{{"config", version3}, {"durationSeconds", 1}}, "unsupported_version",
         "config.version 3 does not match engine ABI 4", false},
        {Json{{"config", CONFIG}, {"durationSeconds", 1}, {"outputFormat", "PCM_F32LE"}}, "invalid_request",
         "render_offline request is malformed", true},
        {Json{{"config", CONFIG}, {"durationSeconds", 1}, {"setupBatch", batch}}, "invalid_request",
         "setupBatch.commands length 2049 exceeds maximum 2048", true},
        {Json{{"config", CONFIG}, {"durationSeconds", 1}, {"outputFormat", "pcm_f32le"}, {"outputFilePath", "/"}},
         "invalid_request", "outputFilePath must include a parent directory", true},
        {Json{{"config", CONFIG},
              {"durationSeconds", 600},
              {"sampleRate", 192000},
              {"tailPolicy", {{"mode", "hard_cut"}}}},
         "output_too_large", "offline output 921600000 bytes exceeds limit 268435456", false},
        // maxTracks 4: the fifth track's commands do nothing, as in a live batch.
        {Json{{"config", CONFIG},
              {"durationSeconds", 0.01},
              {"tailPolicy", {{"mode", "hard_cut"}}},
              {"setupBatch",
               {{"version", 4},
                {"sequence", 1},
                {"commands",
                 {{{"type", "set_transport"}, {"playing", true}},
                  {{"type", "upsert_track"}, {"track", {{"id", 1}}}},
                  {{"type", "set_synthetic_source"}, {"trackId", 1}, {"enabled", true}},
                  {{"type", "upsert_track"}, {"track", {{"id", 2}}}},
                  {{"type", "upsert_track"}, {"track", {{"id", 3}}}},
                  {{"type", "upsert_track"}, {"track", {{"id", 4}}}},
                  {{"type", "set_synthetic_source"}, {"trackId", 5}, {"enabled", true}},
                  {{"type", "set_param"},
                   {"target", {{"kind", "instrument"}, {"trackId", 5}, {"param", "levelDb"}}},
                   {"value", -24}}}}}}},
         "invalid_request", "setupBatch dropped 2 command(s)", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "r" + std::to_string(++n);
        ASSERT_TRUE(host.write_line(request(id, "render_offline", c.params)));
        EXPECT_EQ(host.read_line(), error_line(id, c.code, c.message, c.recoverable));
    }
}

// The same commands on the same configuration: a render's setup batch is
// refused for as many commands as a live batch drops (an effect slot at
// maxEffectsPerTrack, the output's slot 1).
TEST(OfflineE2e, ASetupBatchDropsWhatALiveBatchDrops) {
    const Json commands = Json::parse(R"([
        {"type":"upsert_track","track":{"id":1}},
        {"type":"set_synthetic_source","trackId":1,"enabled":true,"gain":0.5,"frequencyHz":440},
        {"type":"set_transport","playing":true},
        {"type":"set_effect","trackId":1,"slot":2,"effect":{"kind":"filter","enabled":true}},
        {"type":"set_output_effect","slot":1,"effect":{"kind":"limiter","enabled":true}}])");
    const auto ask = [](ChildProcess& host, const std::string& id, const std::string& type, Json params) {
        EXPECT_TRUE(host.write_line(request(id, type, std::move(params))));
        const auto line = host.read_line(std::chrono::seconds(60));
        return line ? Json::parse(*line) : Json();
    };

    ChildProcess live(ORVO_AUDIO_HOST_BIN, offline_host::null_host());
    ASSERT_EQ(ask(live, "c", "configure", Json{{"config", CONFIG}})["ok"], true);
    ASSERT_EQ(ask(live, "o", "open_device", Json::object())["ok"], true);
    // Refused until the first callbacks have installed the engine.
    Json batch;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int sequence = 1; batch["ok"] != true && std::chrono::steady_clock::now() < deadline; ++sequence) {
        if (sequence > 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        batch = ask(live, "b", "command_batch",
                    Json{{"batch", {{"version", 4}, {"sequence", sequence}, {"commands", commands}}}});
    }
    ASSERT_EQ(batch["ok"], true) << batch.dump();
    const auto dropped = batch["payload"]["droppedCommands"].get<std::uint32_t>();
    ASSERT_GT(dropped, 0U);

    ChildProcess host(ORVO_AUDIO_HOST_BIN, stdio_host());
    const Json render = Json{{"config", CONFIG},
                             {"durationSeconds", 0.01},
                             {"tailPolicy", {{"mode", "hard_cut"}}},
                             {"setupBatch", {{"version", 4}, {"sequence", 1}, {"commands", commands}}}};
    ASSERT_TRUE(host.write_line(request("r", "render_offline", render)));
    EXPECT_EQ(
        host.read_line(std::chrono::seconds(60)),
        error_line("r", "invalid_request", "setupBatch dropped " + std::to_string(dropped) + " command(s)", true));
}

TEST(OfflineE2e, AMixAnalysisOfManyTracksFitsItsWholeReplyLineIdIncluded) {
    // Enough sounding tracks that band arrays must go; a long id takes more
    // of the line than one band array does.
    constexpr int TRACKS = 200;
    test_support::TempDir tmp;
    Json tracks = Json::array();
    for (int i = 1; i <= TRACKS; ++i) {
        const Json note{{"kind", "synth"},          {"eventId", "n"},    {"key", "n"},
                        {"pitch", 40 + i % 48},     {"startBeats", 0.0}, {"durationBeats", 1.0},
                        {"velocity", 20 + i % 100}, {"voiceId", 1},      {"frequencyHz", 55.0 * (1 + i % 24)}};
        tracks.push_back(
            offline_host::synth_track("track-" + std::to_string(i), i, Json::array({note}), Json::array()));
    }
    const std::string plan_path = tmp.file("plan.json");
    std::ofstream(plan_path) << offline_host::plan_of(tracks, Json::array()).dump();
    Json config = CONFIG;
    config["maxTracks"] = 256;
    config["sampleRate"] = 16000;
    const std::string id(300, 'a');
    ASSERT_TRUE(host_line_fits(id, {{"config", config},
                                    {"playbackPlanFilePath", plan_path},
                                    {"target", {{"kind", "mix"}}},
                                    {"rangeStartSeconds", 0},
                                    {"rangeEndSeconds", 0.5},
                                    {"tailPolicy", {{"mode", "hard_cut"}}}}));
}

TEST(OfflineE2e, ASilentRenderLeavesNoFile) {
    test_support::TempDir tmp;
    ChildProcess host(ORVO_AUDIO_HOST_BIN, stdio_host());
    for (const std::string format : {"pcm_f32le", "wav_f32"}) {
        const std::string path = tmp.file("renders/" + format + ".out");
        ASSERT_TRUE(host.write_line(request(
            format, "render_offline",
            {{"config", CONFIG}, {"durationSeconds", 0.5}, {"outputFormat", format}, {"outputFilePath", path}})));
        EXPECT_EQ(host.read_line(), error_line(format, "silent_output", "silent_output", true));
        EXPECT_FALSE(fs::exists(path));
        if (fs::exists(tmp.file("renders"))) {
            EXPECT_TRUE(fs::is_empty(tmp.file("renders")));
        }
    }
}

TEST(OfflineE2e, AnalysisIsAnsweredAfterItsJobAndCancelsAreAnswered) {
    ChildProcess host(ORVO_AUDIO_HOST_BIN, stdio_host());
    ASSERT_TRUE(host.write_line(request("c0", "cancel_analyze_offline", {{"requestId", "nobody"}})));
    EXPECT_EQ(
        host.read_line(),
        R"({"id":"c0","ok":true,"type":"cancel_analyze_offline","payload":{"canceled":false,"requestId":"nobody"}})");
    ASSERT_TRUE(host.write_line(request("c1", "cancel_analyze_offline", {{"requestId", ""}})));
    EXPECT_EQ(host.read_line(),
              error_line("c1", "invalid_request", "cancel_analyze_offline requires requestId", false));

    ASSERT_TRUE(host.write_line(request("a1", "analyze_offline",
                                        {{"config", CONFIG},
                                         {"playbackPlan", PLAN},
                                         {"target", {{"kind", "mix"}}},
                                         {"rangeStartSeconds", 0.5},
                                         {"rangeEndSeconds", 1.5}})));
    const auto reply = host.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(reply);
    const Json parsed = Json::parse(*reply);
    EXPECT_EQ(parsed["id"], "a1");
    EXPECT_EQ(parsed["type"], "analyze_offline");
    EXPECT_EQ(parsed["payload"]["kind"], "mix");
    EXPECT_EQ(parsed["payload"]["warmupFrameCount"], 24000);
    EXPECT_EQ(parsed["payload"]["measuredFrameCount"], 48000);
    EXPECT_EQ(parsed["payload"]["tailFrameCount"], 84000) << "the default 1.75 s fixed tail";
    EXPECT_LE(reply->size(), 65536U);

    ASSERT_TRUE(host.write_line(request("a2", "analyze_offline",
                                        {{"config", CONFIG},
                                         {"playbackPlan", PLAN},
                                         {"target", {{"kind", "track"}, {"trackId", "x"}}},
                                         {"rangeStartSeconds", 0},
                                         {"rangeEndSeconds", 1}})));
    EXPECT_EQ(host.read_line(),
              error_line("a2", "AUDIO_TARGET_NOT_FOUND", "analysis target is not present in playbackPlan", false));
    ASSERT_TRUE(host.write_line(request("c2", "cancel_analyze_offline", {{"requestId", "a1"}})));
    EXPECT_EQ(host.read_line(),
              R"({"id":"c2","ok":true,"type":"cancel_analyze_offline","payload":{"canceled":false,"requestId":"a1"}})")
        << "a finished analysis has no entry any more";
}

// A second "analyze_offline" under the id of the running one is refused as
// busy and leaves the running one's cancel entry as it was: a cancel of the id
// then stops the running analysis.
TEST(OfflineE2e, ARefusedSecondAnalysisUnderTheSameIdLeavesTheFirstCancellable) {
    ChildProcess host(ORVO_AUDIO_HOST_BIN, stdio_host());
    Json config = CONFIG;
    config["sampleRate"] = 96000;  // ten minutes at this rate take seconds to measure
    const Json params = {{"config", config},
                         {"playbackPlan", PLAN},
                         {"target", {{"kind", "mix"}}},
                         {"rangeStartSeconds", 0},
                         {"rangeEndSeconds", 600}};
    ASSERT_TRUE(host.write_line(request("a1", "analyze_offline", params)));
    ASSERT_TRUE(host.write_line(request("a1", "analyze_offline", params)));
    EXPECT_EQ(host.read_line(std::chrono::seconds(20)),
              error_line("a1", "AUDIO_ENGINE_BUSY", "another offline analysis is already running", true));
    ASSERT_TRUE(host.write_line(request("c", "cancel_analyze_offline", {{"requestId", "a1"}})));
    // The reader sets the flag as it reads the cancel, so the analysis may
    // answer before the cancel's own reply: no order between the two.
    std::vector<std::string> lines;
    for (int i = 0; i < 2; ++i) lines.push_back(host.read_line(std::chrono::seconds(60)).value_or(""));
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected = {
        R"({"id":"c","ok":true,"type":"cancel_analyze_offline","payload":{"canceled":true,"requestId":"a1"}})",
        error_line("a1", "AUDIO_ANALYSIS_CANCELED", "offline audio analysis was canceled", false)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

// An analysis and its cancel written at once: the cancel is answered
// canceled:true, as the analysis is answered canceled. A render ahead of them
// holds the loop until the reader has read both lines, so the loop finds the
// analysis canceled before it starts and nothing is left under its id when
// the cancel is answered: only what the reader found can tell that reply.
// Several rounds, in case the reader was late once.
TEST(OfflineE2e, ACancelWrittenWithItsAnalysisAnswersWhatBecameOfIt) {
    ChildProcess host(ORVO_AUDIO_HOST_BIN, stdio_host());
    Json config = CONFIG;
    config["sampleRate"] = 96000;  // ten minutes at this rate take seconds to measure
    const std::string render = request("r", "render_offline",
                                       {{"config", config},
                                        {"durationSeconds", 5},
                                        {"playbackPlan", PLAN},
                                        {"tailPolicy", {{"mode", "hard_cut"}}},
                                        {"outputFormat", "pcm_f32le"}});
    const std::string analysis = request("a", "analyze_offline",
                                         {{"config", config},
                                          {"playbackPlan", PLAN},
                                          {"target", {{"kind", "mix"}}},
                                          {"rangeStartSeconds", 0},
                                          {"rangeEndSeconds", 600}});
    const std::string cancel = request("c", "cancel_analyze_offline", {{"requestId", "a"}});
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(host.write(render + "\n" + analysis + "\n" + cancel + "\n"));
        std::map<std::string, std::string> replies;
        while (replies.size() < 3) {
            const auto line = host.read_line(std::chrono::seconds(60));
            ASSERT_TRUE(line) << "round " << round << ": " << replies.size() << " replies";
            replies[Json::parse(*line)["id"].get<std::string>()] = *line;
        }
        EXPECT_EQ(replies["r"], error_line("r", "silent_output", "silent_output", true)) << "round " << round;
        EXPECT_EQ(replies["a"],
                  error_line("a", "AUDIO_ANALYSIS_CANCELED", "offline audio analysis was canceled", false))
            << "round " << round;
        EXPECT_EQ(replies["c"],
                  R"({"id":"c","ok":true,"type":"cancel_analyze_offline","payload":{"canceled":true,"requestId":"a"}})")
            << "round " << round;
    }
}

// Names of the temporary files the sidecar writes in a folder.
std::vector<std::string> temporary_files(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".orvo-audio-host-") && name.ends_with(".tmp")) names.push_back(name);
    }
    return names;
}

// The output folder of a streamed raw render renamed while the render writes
// into it: the render is refused, and no file is left under the requested
// name or in the renamed folder. The rename must come before the render ends
// to test anything; a render that ended first is done again, longer.
TEST(OfflineE2e, AnOutputFolderRenamedWhileARenderStreamsIntoItFailsTheRender) {
    test_support::TempDir tmp;
    ChildProcess host(ORVO_AUDIO_HOST_BIN, stdio_host());
    const Json setup = test_support::sounding_setup_batch();
    bool tested = false;
    int attempt = 0;
    for (const double seconds : {60.0, 200.0, 600.0}) {
        const std::string folder = tmp.file("renders" + std::to_string(++attempt));
        const std::string renamed = folder + "-renamed";
        const std::string path = folder + "/mix.raw";
        fs::create_directory(folder);
        const std::string id = "r" + std::to_string(attempt);
        ASSERT_TRUE(host.write_line(request(id, "render_offline",
                                            {{"config", CONFIG},
                                             {"durationSeconds", seconds},
                                             {"channels", 1},
                                             {"outputFormat", "pcm_f32le"},
                                             {"outputFilePath", path},
                                             {"setupBatch", setup},
                                             {"tailPolicy", {{"mode", "hard_cut"}}}})));
        // The temporary file is made before the first block is rendered.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (temporary_files(folder).empty() && !fs::exists(path) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        fs::rename(folder, renamed);
        // Still there after the rename: the render had not moved its file into place.
        const bool renamed_while_writing = !temporary_files(renamed).empty();
        const auto reply = host.read_line(std::chrono::seconds(120));
        ASSERT_TRUE(reply.has_value());
        if (!renamed_while_writing) continue;
        tested = true;
        EXPECT_EQ(*reply, error_line(id, "invalid_request",
                                     "failed to finalize offline output file: the output folder " + folder +
                                         " was moved or replaced while the file was written",
                                     true));
        EXPECT_FALSE(fs::exists(path));
        EXPECT_TRUE(fs::is_empty(renamed)) << "neither the output nor its temporary file stays";
        break;
    }
    EXPECT_TRUE(tested) << "every render ended before its folder was renamed";
}

}  // namespace

}  // namespace offline_e2e_test
