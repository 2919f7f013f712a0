// Replies within the line limit, through the sidecar binary: a request line
// of at most 65,536 bytes that fills itself with a text the reply quotes
// gets a reply line of at most 65,536 bytes, under a short id and under the
// longest id served; a longer id is refused, echoed whole while that fits.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/protocol.h"
#include "e2e_support.h"
#include "engine_setup.h"

namespace line_limit_e2e_test {

namespace {

using Json = nlohmann::json;
using test_support::ChildProcess;

// The bound in bytes that both tests hold a request line built by maximal_line and its reply to.
constexpr std::size_t LINE = 65536;
// '@' and letters need no JSON escape, so dump() writes the marker unchanged and a plain text
// search finds it.
constexpr std::string_view FILL = "@FILL@";
// One character but three bytes in UTF-8; the size() used below counts bytes.
constexpr std::string_view CUT_MARK = "\u2026";

// The request's text with the FILL value grown (by `prefix` and then 'x's) so
// that the whole line is exactly LINE bytes.
std::string maximal_line(const Json& request, const std::string& prefix = "") {
    // Serialized before filling, so the length already includes the id, quotes and escapes. Only
    // the first marker is replaced, so a request should hold it once.
    std::string line = request.dump();
    const std::size_t at = line.find(FILL);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void.
    EXPECT_NE(at, std::string::npos);
    // {"id":"q","type":"@FILL@"} is 26 bytes, 20 without the marker, so room is 65,516. The
    // subtraction is unsigned: the rest of the request must stay below LINE, and the prefix must
    // fit in room.
    const std::size_t room = LINE - (line.size() - FILL.size());
    // This goes into finished JSON and is not escaped, so a prefix may not hold a quotation mark,
    // backslash or control character.
    line.replace(at, FILL.size(), prefix + std::string(room - prefix.size(), 'x'));
    EXPECT_EQ(line.size(), LINE);
    return line;
}

Json config() { return test_support::EngineSetup{.block_size = 256}.json(); }

Json render(const Json& more) {
    Json request{{"type", "render_offline"}, {"config", config()}, {"durationSeconds", 0.1}};
    // update() is shallow: a key in `more` replaces the whole value of the same key, and new keys
    // are added.
    request.update(more);
    return request;
}

// Declared ahead of its definition because analysis() calls it.
Json plan_with(const std::function<void(Json& track)>& edit);

// The base carries an unedited plan and a range of 0 to 1 s, inside the clip's 2 s (4 beats at 120
// bpm), so that the text under test comes from `more`.
Json analysis(const Json& more) {
    Json request{{"type", "analyze_offline"},   {"config", config()},     {"playbackPlan", plan_with([](Json&) {})},
                 {"target", {{"kind", "mix"}}}, {"rangeStartSeconds", 0}, {"rangeEndSeconds", 1}};
    request.update(more);
    return request;
}

Json setup_command(const Json& command) {
    // Returns an object with the single key "setupBatch", ready to merge through render() or
    // analysis(). Json::array keeps the command in a list; bare braces around one value can
    // collapse to the value itself.
    return {{"setupBatch", {{"version", 4}, {"sequence", 1}, {"commands", Json::array({command})}}}};
}

// One synth track "t1" with clip "c1" holding one note; `edit` changes it.
Json plan_with(const std::function<void(Json& track)>& edit) {
    Json event{{"kind", "synth"},      {"eventId", "e1"}, {"key", "e1"},  {"pitch", 69},         {"startBeats", 0.0},
               {"durationBeats", 1.0}, {"velocity", 100}, {"voiceId", 1}, {"frequencyHz", 440.0}};
    Json track{{"trackId", "t1"},
               {"engineTrackId", 1},
               {"gain", 1.0},
               {"pan", 0.0},
               {"mute", false},
               {"solo", false},
               {"effects", Json::array()},
               {"latencySamples", nullptr},
               {"pdcDelaySeconds", nullptr},
               {"instrument", {{"kind", "synth"}, {"presetId", "p"}, {"patch", nullptr}}},
               {"eventLanes", Json::array({Json{{"clipId", "c1"},
                                                {"contentOffsetBeats", 0.0},
                                                {"startBeat", 0.0},
                                                {"lengthBeats", 4.0},
                                                {"events", Json::array({event})}}})}};
    // Has to run before the plan is built: the plan takes a copy of the track, so a later edit
    // would not reach it.
    edit(track);
    return {{"schemaVersion", 3},
            {"engineAbiVersion", 4},
            {"revisionId", "r"},
            {"tempoMap",
             Json::array({Json{
                 {"startBeat", 0.0}, {"bpm", 120.0}, {"timeSignatureNumerator", 4}, {"timeSignatureDenominator", 4}}})},
            {"tracks", Json::array({track})},
            {"automationLanes", Json::array()}};
}

// One refused request and the error expected for it; the test adds the id and fills the line.
struct Case {
    std::string name;
    Json request;  // without "id"; FILL marks the text the reply quotes
    // Put before the 'x's; "/" turns the filling into an absolute path.
    std::string prefix;
    // The "code" expected in the reply's error object.
    std::string code;
};

// A new case needs one FILL as a string value and no "id". Its error message must also contain the
// cut mark, unless the test exempts the case by name as it does cancel_request_id.
std::vector<Case> quoting_cases() {
    return {
        {"unknown_type", {{"type", FILL}}, "", "unknown_command"},
        {"setup_command_type", render(setup_command({{"type", FILL}})), "", "invalid_request"},
        {"setup_effect_kind",
         render(setup_command({{"type", "set_effect"}, {"trackId", 1}, {"slot", 0}, {"effect", {{"kind", FILL}}}})), "",
         "invalid_request"},
        {"setup_voice_scope",
         render(setup_command({{"type", "note_off"}, {"trackId", 1}, {"voiceId", 1}, {"voiceScope", FILL}})), "",
         "invalid_request"},
        {"unsafe_asset_id",
         {{"type", "register_sample_asset"},
          {"assetId", FILL},
          {"bufferId", 1},
          {"absolutePath", "/a.wav"},
          {"format", "wav"}},
         "",
         "invalid_request"},
        {"sample_path_outside_roots",
         {{"type", "register_sample_asset"},
          {"assetId", "a"},
          {"bufferId", 1},
          {"absolutePath", FILL},
          {"format", "wav"}},
         "/",
         "invalid_request"},
        {"sample_format",
         {{"type", "register_sample_asset"},
          {"assetId", "a"},
          {"bufferId", 1},
          {"absolutePath", "/roots/a.wav"},
          {"format", FILL}},
         "",
         "invalid_request"},
        {"listening_format",
         {{"type", "decode_listening_pcm"},
          {"requestId", "l"},
          {"inputFilePath", "/a.wav"},
          {"format", FILL},
          {"outputFilePath", "/roots/a.f32"}},
         "",
         "invalid_request"},
        {"output_path_outside_roots", render({{"outputFilePath", FILL}}), "/", "invalid_request"},
        {"plan_clip_id", render({{"playbackPlan", plan_with([](Json& t) { t["eventLanes"][0]["clipId"] = FILL; })}}),
         "", "invalid_request"},
        {"plan_event_id",
         render({{"playbackPlan", plan_with([](Json& t) { t["eventLanes"][0]["events"][0]["eventId"] = FILL; })}}), "",
         "invalid_request"},
        {"plan_track_id", render({{"playbackPlan", plan_with([](Json& t) {
                                       t["trackId"] = FILL;
                                       // Gives the clip two events with the id "e1". The filled
                                       // text is the track id, so the expected refusal is one that
                                       // quotes the track holding the duplicate.
                                       t["eventLanes"][0]["events"].push_back(t["eventLanes"][0]["events"][0]);
                                   })}}),
         "", "invalid_request"},
        {"analysis_setup_command_type", analysis(setup_command({{"type", FILL}})), "", "invalid_request"},
        {"cancel_request_id", {{"type", "cancel_analyze_offline"}, {"requestId", FILL}}, "", "invalid_request"},
    };
}

// Both root lists are "/roots": a path of "/" and 'x's falls outside them, while the sample_format
// case's "/roots/a.wav" lies beneath, leaving its format as the text at fault.
ChildProcess sidecar() {
    // Roots that hold none of the paths above.
    return ChildProcess(ORVO_AUDIO_HOST_BIN,
                        e2e::host_options({"--stdio"}, {{"ORVO_AUDIO_HOST_ALLOWED_SAMPLE_ROOTS", "/roots"},
                                                        {"ORVO_AUDIO_HOST_ALLOWED_OFFLINE_OUTPUT_ROOTS", "/roots"}}));
}

// One process serves the whole loop, each reply read before the next request is written, so a
// refusal must also leave the sidecar able to answer what follows.
TEST(LineLimit, ARequestThatFillsTheLineWithQuotedTextGetsAReplyWithinIt) {
    ChildProcess host = sidecar();
    const std::string longest_id(protocol::MAX_ID_BYTES, 'i');
    for (const Case& c : quoting_cases()) {
        for (const std::string& id : {std::string("q"), longest_id}) {
            Json request = c.request;
            // Set before the line is filled, so the id counts towards LINE. For unknown_type, a
            // 32,000-byte id leaves 33,517 bytes of filling instead of 65,516.
            request["id"] = id;
            const std::string line = maximal_line(request, c.prefix);
            ASSERT_TRUE(host.write_line(line)) << c.name;
            const auto reply = host.read_line(std::chrono::seconds(30));
            ASSERT_TRUE(reply) << c.name;
            EXPECT_LE(reply->size(), LINE) << c.name << " under an id of " << id.size() << " bytes";
            const Json parsed = Json::parse(*reply);
            EXPECT_EQ(parsed["id"], id) << c.name << ": the id is echoed whole";
            // The defaults turn a reply without an error into an empty code, which fails the
            // comparison below instead of throwing.
            const Json error = parsed.value("error", Json::object());
            EXPECT_EQ(error.value("code", ""), c.code) << c.name << ": " << reply->substr(0, 300);
            const std::string message = error.value("message", "");
            // This case is held to the size, id and code checks only.
            if (c.name != "cancel_request_id") {
                EXPECT_NE(message.find(CUT_MARK), std::string::npos) << c.name << ": " << message.substr(0, 300);
            }
        }
    }
}

TEST(LineLimit, IdsUpToTheLongestServedAreAnsweredAndLongerOnesRefusedUndone) {
    ChildProcess host = sidecar();
    // Sends one line and waits for its reply. When none comes, the failure is recorded and "null"
    // is parsed in its place, so the lambda still returns a Json.
    const auto send = [&](const std::string& line) {
        EXPECT_TRUE(host.write_line(line));
        const auto reply = host.read_line(std::chrono::seconds(30));
        EXPECT_TRUE(reply);
        EXPECT_LE(reply.value_or("").size(), LINE);
        return Json::parse(reply.value_or("null"));
    };
    const std::string longest(protocol::MAX_ID_BYTES, 'i');
    EXPECT_EQ(send(Json{{"id", longest}, {"type", "version"}}.dump())["ok"], true);

    // One byte more: refused whole, the request not carried out.
    const std::string over = longest + "i";
    // The request also lacks its buffer, path and format, yet the message expected is about the
    // id: the length of the id is judged first.
    const Json refused = send(Json{{"id", over}, {"type", "register_sample_asset"}, {"assetId", "a"}}.dump());
    EXPECT_EQ(refused["id"], over);
    EXPECT_EQ(refused["error"]["code"], "invalid_request");
    // The literal ties the test to a limit of 32,000; a change to MAX_ID_BYTES needs this text and
    // the counts below changed too.
    EXPECT_EQ(refused["error"]["message"], "request id exceeds 32000 bytes");
    // Escapes count as the reply writes them: 16,001 quotation marks take 32,002 bytes.
    EXPECT_EQ(send(Json{{"id", std::string(16001, '"')}, {"type", "version"}}.dump())["ok"], false);
    // 16,000 quotation marks take two bytes each when escaped, 32,000 in all: exactly the limit,
    // so still served.
    EXPECT_EQ(send(Json{{"id", std::string(16000, '"')}, {"type", "version"}}.dump())["ok"], true);

    // An id that fills the line: even the refusal would pass it, so the id is cut.
    Json filling{{"id", FILL}, {"type", "version"}};
    // Here the marker is the id itself: 26 bytes surround it, so the id sent is 65,510 bytes long.
    const Json cut = send(maximal_line(filling));
    const std::string cut_id = cut["id"];
    EXPECT_EQ(cut["error"]["message"], "request id exceeds 32000 bytes");
    // Leaves at least 100 bytes of the line for the error written around the shortened id.
    EXPECT_LT(cut_id.size(), LINE - 100);
    EXPECT_EQ(cut_id.substr(cut_id.size() - CUT_MARK.size()), CUT_MARK);

    // A cancel under the longest id naming another as long is answered whole.
    const Json cancel =
        send(Json{{"id", longest}, {"type", "cancel_analyze_offline"}, {"requestId", std::string(32000, 'r')}}.dump());
    // The two texts take 64,000 bytes, leaving 1,536 for the rest of the reply. The whole payload
    // is compared, so an extra field fails too. The outer parentheses keep the macro from
    // splitting its argument at the commas inside the braces.
    EXPECT_EQ(cancel["payload"], (Json{{"canceled", false}, {"requestId", std::string(32000, 'r')}}));
}

}  // namespace

}  // namespace line_limit_e2e_test
