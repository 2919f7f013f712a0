// Two jobs writing one file: the later request wins. Whichever moves its file
// into place first, the file ends holding the later request's output, and the
// earlier request is answered "output_superseded" (its output was replaced or
// never put in place), for every pair of jobs that write a client's path.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "change_on_read.h"
#include "engine_setup.h"
#include "fixtures.h"
#include "host_harness.h"
#include "offline/output_claims.h"
#include "process_harness.h"
#include "support/float_wav.h"

namespace later_request_test {

namespace {

namespace fs = std::filesystem;
using host_harness::HostHarness;
using nlohmann::json;
using namespace std::chrono_literals;

// A mono float WAV of `seconds` at 48 kHz, a sine at half scale.
void write_input(const std::string& path, double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 48000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    fixtures::write_sndfile_floats(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, samples);
}

std::uintmax_t size_of(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

enum class Kind { Listening, Normalise, Render, Peaks };

bool answered_at_once(Kind kind) { return kind == Kind::Render || kind == Kind::Peaks; }

json request(Kind kind, const std::string& id, const std::string& input, const std::string& output) {
    switch (kind) {
        case Kind::Listening:
            return {{"id", id},        {"type", "decode_listening_pcm"}, {"inputFilePath", input},
                    {"format", "wav"}, {"outputFilePath", output},       {"maxSeconds", 5}};
        case Kind::Normalise:
            return {{"id", id},
                    {"type", "normalize_sound_candidate"},
                    {"inputFilePath", input},
                    {"outputFilePath", output},
                    {"profileId", "orvo.generated-sample.v1"},
                    {"profileVersion", "1"}};
        case Kind::Render:
            return {{"id", id},
                    {"type", "render_offline"},
                    {"config", test_support::EngineSetup{}.json()},
                    {"durationSeconds", 0.2},
                    {"tailPolicy", {{"mode", "hard_cut"}}},
                    {"setupBatch", test_support::sounding_setup_batch()},
                    {"outputFilePath", output}};
        case Kind::Peaks:
            return {{"id", id},
                    {"type", "probe_sample_file"},
                    {"absolutePath", input},
                    {"format", "wav"},
                    {"peaksPath", output}};
    }
    return {};
}

// The size of what each job writes; the earlier request reads a 1 s input,
// the later one 0.5 s, so that the two outputs differ.
std::uintmax_t output_size(Kind kind, double seconds) {
    const auto samples = static_cast<std::uintmax_t>(seconds * 48000);
    switch (kind) {
        case Kind::Listening: return samples * 4;
        case Kind::Normalise: return samples * 4 + float_wav::HEADER_BYTES;
        case Kind::Render: return 9600 * 2 * 4 + float_wav::HEADER_BYTES;  // 0.2 s of stereo
        case Kind::Peaks: return 0;                                        // told apart by its text
    }
    return 0;
}

bool holds(Kind kind, double seconds, const std::string& path) {
    if (kind == Kind::Peaks) {
        const auto bytes = fixtures::read_bytes(path);
        return !bytes.empty() && bytes.front() == '{';
    }
    return size_of(path) == output_size(kind, seconds);
}

struct Case {
    std::string name;
    Kind earlier;
    Kind later;
    bool later_moves_first;  // else the earlier has moved, and is answered only after the later
};

TEST(LaterRequestWins, TheFileHoldsTheLaterRequestsOutputAndTheEarlierIsToldSo) {
    fixtures::ScopedEnv no_roots("ORVO_AUDIO_HOST_ALLOWED_OFFLINE_OUTPUT_ROOTS", std::nullopt);
    const std::vector<Case> cases = {
        {"listening_then_render_which_moves_first", Kind::Listening, Kind::Render, true},
        {"listening_then_render_after_the_listening_moved", Kind::Listening, Kind::Render, false},
        {"listening_then_listening_which_moves_first", Kind::Listening, Kind::Listening, true},
        {"listening_then_listening_after_the_first_moved", Kind::Listening, Kind::Listening, false},
        {"normalisation_then_normalisation_which_moves_first", Kind::Normalise, Kind::Normalise, true},
        {"normalisation_then_normalisation_after_the_first_moved", Kind::Normalise, Kind::Normalise, false},
        {"listening_then_normalisation_after_the_listening_moved", Kind::Listening, Kind::Normalise, false},
        {"normalisation_then_render_which_moves_first", Kind::Normalise, Kind::Render, true},
        {"listening_then_peaks_which_move_first", Kind::Listening, Kind::Peaks, true},
    };
    test_support::TempDir tmp;
    const std::string first_input = tmp.file("first.wav");
    const std::string second_input = tmp.file("second.wav");
    write_input(first_input, 1.0);
    write_input(second_input, 0.5);
    HostHarness h;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = tmp.file("out" + std::to_string(++n));
        fs::create_directory(folder);
        const std::string output = folder + "/file";
        const std::string earlier_id = "e" + std::to_string(n);
        const std::string later_id = "l" + std::to_string(n);
        std::promise<void> go_on;
        std::shared_future<void> held = go_on.get_future().share();
        std::optional<change_on_read::ChangeOnRead> hold;
        if (c.later_moves_first) hold.emplace(first_input, [held] { held.wait(); });

        h.send(request(c.earlier, earlier_id, first_input, output));
        // The earlier job's result once it has moved, taken off the channel
        // so that it is answered after the later request, as a loop still
        // busy would, and before the later job's result, however late the
        // job thread posts it.
        std::optional<host::HostCommand> earlier_result;
        if (c.later_moves_first) {
            ASSERT_TRUE(wait_for([&] { return hold->fired(); })) << "the earlier job reads";
        } else {
            earlier_result = h.receive();
            ASSERT_TRUE(earlier_result.has_value()) << "the earlier job ends";
            ASSERT_TRUE(holds(c.earlier, 1.0, output)) << "the earlier job moves";
        }

        h.send(request(c.later, later_id, second_input, output));
        if (answered_at_once(c.later)) {
            const auto reply = h.reply(20s);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ((*reply)["ok"], true) << reply->dump();
        } else {
            ASSERT_TRUE(wait_for([&] { return holds(c.later, 0.5, output); })) << "the later job moves";
        }
        if (c.later_moves_first) {
            if (!answered_at_once(c.later)) {
                EXPECT_EQ(h.completion()["ok"], true) << h.last_line;
            }
            go_on.set_value();
        }
        const json earlier = h.completion(std::move(earlier_result));
        EXPECT_EQ(earlier["id"], earlier_id);
        EXPECT_EQ(h.last_line,
                  R"({"id":")" + earlier_id +
                      R"(","ok":false,"type":"error","error":{"code":"output_superseded","message":"output file )" +
                      output + R"( was replaced by a later request","recoverable":true}})");
        if (!c.later_moves_first && !answered_at_once(c.later)) {
            EXPECT_EQ(h.completion()["ok"], true) << h.last_line;
        }
        EXPECT_TRUE(holds(c.later, 0.5, output)) << "the later request's output, " << size_of(output) << " bytes";
        EXPECT_EQ(fixtures::names_in(folder), std::vector<std::string>{"file"}) << "no temporary file stays";
        hold.reset();
    }
    EXPECT_EQ(output_claims::remembered(), 0u) << "nothing is kept once every job is answered";
}

// A request sent once the earlier one is answered is no race: its output
// replaces a finished file as every request would, and a normalisation, which
// never replaces a file, is refused.
TEST(LaterRequestWins, AnAnsweredJobsFileIsNoLongerInTheRace) {
    fixtures::ScopedEnv no_roots("ORVO_AUDIO_HOST_ALLOWED_OFFLINE_OUTPUT_ROOTS", std::nullopt);
    test_support::TempDir tmp;
    const std::string input = tmp.file("in.wav");
    write_input(input, 1.0);
    HostHarness h;
    const std::string output = tmp.file("out.wav");
    h.send(request(Kind::Normalise, "1", input, output));
    EXPECT_EQ(h.completion()["ok"], true) << h.last_line;
    h.send(request(Kind::Normalise, "2", input, output));
    EXPECT_EQ(host_harness::error_message(h.completion()), "candidate output already exists");
    h.send(request(Kind::Listening, "3", input, output));
    EXPECT_EQ(h.completion()["ok"], true) << h.last_line;
    EXPECT_TRUE(holds(Kind::Listening, 1.0, output));
    EXPECT_EQ(output_claims::remembered(), 0u);
}

}  // namespace

}  // namespace later_request_test
