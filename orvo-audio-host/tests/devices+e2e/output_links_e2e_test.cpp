// One rule for every file the sidecar writes at a client's path: a path that
// is a symbolic link, to a file or dangling, is refused and left as it was, by
// every request that writes one, with or without allowed output roots.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "engine_setup.h"
#include "stdio_sidecar.h"

namespace output_links_e2e_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string read_text(const std::string& path) {
    // A file that cannot be opened reads as an empty string, so a deleted victim fails the
    // comparison with "keep" just as an overwritten one does.
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 0.5 s mono float WAV of a sine at half scale.
void write_wav(const std::string& path) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // A fatal assertion leaves this helper only; the calling test goes on unless it checks for the
    // failure itself.
    ASSERT_NE(file, nullptr);
    // 24000 samples at 48000 Hz make the 0.5 s. The step of 0.05 radians a sample gives a tone of
    // about 382 Hz.
    std::vector<float> samples(24000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    // The count is in frames, which equals the number of samples only because the file has one
    // channel.
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    // Closing completes the file, which has to happen before the sidecar is asked to read it.
    sf_close(file);
}

// One row of the table: how to build a request that writes to a given path, and the exact error
// expected when that path is a link.
struct Writer {
    // Used in the failure trace only. The request type comes from the json that `line` builds, so
    // two rows can share "render_offline".
    std::string name;
    // The request line writing to `out`; `in` is a readable WAV file.
    std::function<json(const std::string& out, const std::string& in)> line;
    std::string code;
    std::string message;
    bool recoverable;
};

std::vector<Writer> writers() {
    // The render rows capture this by value, since their lambdas are called after this function
    // has returned.
    const json setup = test_support::sounding_setup_batch();
    const std::string link_text = "outputFilePath must not be a symlink";
    return {
        {"render_offline",
         [setup](const std::string& out, const std::string&) {
             return json{
                 {"type", "render_offline"}, {"config", test_support::EngineSetup{}.json()}, {"durationSeconds", 0.1},
                 {"setupBatch", setup},      {"tailPolicy", {{"mode", "hard_cut"}}},         {"outputFilePath", out}};
         },
         "invalid_request", link_text, true},
        {"render_offline_raw",
         [setup](const std::string& out, const std::string&) {
             // The same request type as the row before, but with an outputFormat, so that the raw
             // output is held to the link rule as well.
             return json{{"type", "render_offline"}, {"config", test_support::EngineSetup{}.json()},
                         {"durationSeconds", 0.1},   {"outputFormat", "pcm_f32le"},
                         {"setupBatch", setup},      {"tailPolicy", {{"mode", "hard_cut"}}},
                         {"outputFilePath", out}};
         },
         "invalid_request", link_text, true},
        {"decode_listening_pcm",
         [](const std::string& out, const std::string& in) {
             return json{{"type", "decode_listening_pcm"},
                         {"inputFilePath", in},
                         {"format", "wav"},
                         {"outputFilePath", out},
                         {"maxSeconds", 5}};
         },
         "invalid_request", link_text, false},
        {"normalize_sound_candidate",
         [](const std::string& out, const std::string& in) {
             return json{{"type", "normalize_sound_candidate"},
                         {"inputFilePath", in},
                         {"outputFilePath", out},
                         {"profileId", "orvo.generated-sample.v1"},
                         {"profileVersion", "1"}};
         },
         "invalid_request", link_text, false},
        {"stop_input_capture",
         [](const std::string& out, const std::string&) {
             // Needs a take in progress, which the test starts before it goes through the table.
             return json{{"type", "stop_input_capture"}, {"outputFilePath", out}};
         },
         "invalid_request", link_text, true},
        {"probe_sample_file_peaks",
         [](const std::string& out, const std::string& in) {
             // Here the link is the peaks path, while the sample itself is the readable WAV. The
             // expected code and message differ from those of the other rows.
             return json{{"type", "probe_sample_file"}, {"absolutePath", in}, {"format", "wav"}, {"peaksPath", out}};
         },
         "decode_failed", "peaks path may not be a symlink", true},
    };
}

TEST(OutputLinks, EveryRequestThatWritesAFileRefusesALinkAndLeavesIt) {
    test_support::TempDir dir;
    const std::string in = dir.file("in.wav");
    write_wav(in);
    // The temporary stream closes at the end of this statement, so "keep" is on disk before a
    // sidecar starts.
    std::ofstream(dir.file("victim")) << "keep";
    for (const bool roots : {false, true}) {
        auto options =
            test_support::null_device_sidecar({"ORVO_AUDIO_HOST_DEBUG_LATCH", "ORVO_AUDIO_HOST_ALLOWED_SAMPLE_ROOTS"});
        // With roots, the allowed root is the directory that holds the links and both targets, so
        // the location gives no ground for refusal and the link itself must be the cause.
        options.env["ORVO_AUDIO_HOST_ALLOWED_OFFLINE_OUTPUT_ROOTS"] =
            roots ? std::optional<std::string>(dir.path()) : std::nullopt;
        // The environment is fixed when the process starts, so each setting of the roots needs a
        // sidecar of its own.
        test_support::ChildProcess host{ORVO_AUDIO_HOST_BIN, options};
        int n = 0;
        int links = 0;
        const auto ask = [&](json line) {
            line["id"] = std::to_string(++n);
            EXPECT_TRUE(host.write_line(line.dump()));
            auto reply = host.read_line(30s);
            EXPECT_TRUE(reply.has_value()) << line.dump();
            return reply ? json::parse(*reply) : json();
        };
        // A take runs all along: a refused stop leaves it running.
        ASSERT_EQ(ask({{"type", "start_input_capture"}, {"deviceId", "Null Input"}})["ok"], true);
        for (const Writer& writer : writers()) {
            for (const std::string& target : {dir.file("victim"), dir.file("nowhere")}) {
                SCOPED_TRACE(writer.name + " to " + target + (roots ? " with roots" : " without roots"));
                // Six writers times two targets give the numbers 1 to 12 in each pass. The prefix
                // keeps the passes apart, because create_symlink throws if the name is taken.
                const std::string link = dir.file(std::string(roots ? "rooted-" : "link-") + std::to_string(++links));
                // The target need not exist: "nowhere" makes the dangling link.
                fs::create_symlink(target, link);
                const json reply = ask(json(writer.line(link, in)));
                EXPECT_EQ(reply["ok"], false) << reply.dump();
                EXPECT_EQ(reply["error"]["code"], writer.code);
                EXPECT_EQ(reply["error"]["message"], writer.message);
                EXPECT_EQ(reply["error"]["recoverable"], writer.recoverable);
                // is_symlink looks at the link itself, so a link replaced by a regular file fails
                // here, and the next check catches one pointed elsewhere.
                EXPECT_TRUE(fs::is_symlink(link));
                EXPECT_EQ(fs::read_symlink(link), target);
                EXPECT_EQ(read_text(dir.file("victim")), "keep");
                // Catches a write that went through the dangling link and created its target.
                EXPECT_FALSE(fs::exists(dir.file("nowhere")));
            }
        }
        std::this_thread::sleep_for(100ms);
        // An ordinary path this time. Success shows that the two refused stops of this pass did
        // not end the take.
        const json stopped = ask({{"type", "stop_input_capture"}, {"outputFilePath", dir.file("take.wav")}});
        EXPECT_EQ(stopped["ok"], true) << "the take went on: " << stopped.dump();
        // Removed so that the second pass also stops onto a path that does not exist yet.
        fs::remove(dir.file("take.wav"));
    }
}

}  // namespace

}  // namespace output_links_e2e_test
