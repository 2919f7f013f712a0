// A client's file changed while a request reads it: every request that reads
// one (registration, with and without sample roots, probe, preview load,
// listening decode, normalisation) answers a recoverable error naming the
// file, whatever the change (written in place, extended, cut short, replaced
// or removed under its name), and answers as before when nothing changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "audio/preview_host.h"
#include "audio/preview_requests.h"
#include "change_on_read.h"
#include "fixtures.h"
#include "host_command.h"
#include "host_harness.h"
#include "process_harness.h"
#include "samples/sample_assets.h"

namespace input_change_test {

namespace {

using host_harness::HostHarness;
using nlohmann::json;

// What a request answered, whichever way it answers.
struct Answer {
    bool ok = false;
    std::string code;
    std::string message;
    bool recoverable = false;
};

// An object without "ok" counts as a failure. The error fields are read with get, which throws on
// a wrong type, so a malformed error fails the test instead of passing as an empty code.
Answer from_reply(const json& reply) {
    if (reply.value("ok", false)) return {true, "", "", false};
    const json& error = reply["error"];
    return {false, error["code"].get<std::string>(), error["message"].get<std::string>(),
            error["recoverable"].get<bool>()};
}

// One second of a mono float WAV whose modification time lies in the past,
// so that any write to it shows in its time.
void write_input(const std::string& path, double amplitude) {
    // 48000 samples at 48 kHz make one second, and their 4 bytes each make 192000 bytes of audio,
    // so cutting the file to 1000 bytes later removes nearly all of it.
    std::vector<float> samples(48000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(amplitude * std::sin(0.05 * static_cast<double>(i)));
    fixtures::write_sndfile_floats(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, samples);
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
    // modification time, in seconds since the epoch. It has to be set after the samples are
    // written, since writing them would move it to the present again.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// One way of reading a client's file. The run function sends the request, waits for its final
// answer and reduces it to an Answer, so that the test can treat immediate replies, job results
// and preview loads alike.
struct Request {
    std::string name;
    // Runs the request on the input at `path`; `n` makes names unique.
    std::function<Answer(HostHarness&, const std::string& path, const std::string& dir, int n)> run;
    std::string code;  // answered when the file changed
};

// Goes round the harness, whose apply() knows no preview results: a channel and a PreviewHost are
// made for this one call, the loader thread posts PreviewLoaded to the channel, and finish_load
// turns that into the reply, as the event loop would.
Answer preview_load(const std::string& path) {
    auto channel = host::command_channel();
    preview_host::PreviewHost previews{std::make_shared<preview_control::PreviewShared>()};
    // The size and time given here do not describe the file at `path`. The case where nothing
    // changes still expects success, so an error in the other cases has to come from a change
    // during the read.
    const json params = {
        {"previewId", "p"}, {"absolutePath", path}, {"format", "wav"}, {"sizeBytes", 10}, {"modifiedMs", 1.0}};
    auto at_once = preview_requests::load_file(previews, "req", params,
                                               host::send_to_loop<preview_library::PreviewLoaded>(channel.first));
    EXPECT_FALSE(at_once.has_value()) << "the reply comes from the loader thread";
    auto next = channel.second.recv_timeout(std::chrono::seconds(20));
    // A load that never reports back becomes a failure whose code matches none of the expected
    // ones, so the test fails with a readable message instead of reading an empty command.
    if (next.status != host::CommandReceiver::Status::Received) return {false, "no reply", "", false};
    auto& loaded = std::get<host::HostCommand::PreviewLoaded>(next.command->value);
    const auto reply = preview_requests::finish_load(previews, std::move(loaded));
    if (reply) return {true, "", "", false};
    // Every preview error is recoverable.
    return {false, reply.error().code, reply.error().message, true};
}

std::vector<Request> requests() {
    // Registration is answered through a job result, hence send and then completion(). One harness
    // serves the whole test, so the asset and the buffer take their ids from `n` to stay distinct
    // from earlier ones.
    const auto registration = [](HostHarness& h, const std::string& path, const std::string&, int n) {
        h.send({{"id", "r"},
                {"type", "register_sample_asset"},
                {"assetId", "a" + std::to_string(n)},
                {"absolutePath", path},
                {"format", "wav"},
                {"bufferId", n},
                {"usage", "clip"}});
        return from_reply(h.completion());
    };
    return {
        {"registration", registration, "decode_failed"},
        {"registration_under_roots",
         [registration](HostHarness& h, const std::string& path, const std::string& dir, int n) {
             // The variable has to stay set until the job has ended, which holds because
             // registration() returns only after completion() has read the reply.
             fixtures::ScopedEnv roots(sample_assets::SAMPLE_ROOTS_VARIABLE, dir);
             return registration(h, path, dir, n);
         },
         "decode_failed"},
        {"probe",
         [](HostHarness& h, const std::string& path, const std::string& dir, int n) {
             // A probe replies at once, without a job result, so answer() is used; completion()
             // would wait for a command that never comes.
             return from_reply(h.answer({{"id", "p"},
                                         {"type", "probe_sample_file"},
                                         {"absolutePath", path},
                                         {"format", "wav"},
                                         {"peaksPath", dir + "/peaks" + std::to_string(n) + ".json"}}));
         },
         "decode_failed"},
        {"preview_load",
         [](HostHarness&, const std::string& path, const std::string&, int) { return preview_load(path); },
         "undecodable"},
        {"listening_decode",
         [](HostHarness& h, const std::string& path, const std::string& dir, int n) {
             h.send({{"id", "l"},
                     {"type", "decode_listening_pcm"},
                     {"inputFilePath", path},
                     {"format", "wav"},
                     {"outputFilePath", dir + "/out" + std::to_string(n) + ".f32"},
                     {"maxSeconds", 5}});
             return from_reply(h.completion());
         },
         "decode_failed"},
        {"normalisation",
         [](HostHarness& h, const std::string& path, const std::string& dir, int n) {
             // The output name has to be new for each run, since a normalisation refuses a path
             // that already holds a file.
             h.send({{"id", "n"},
                     {"type", "normalize_sound_candidate"},
                     {"inputFilePath", path},
                     {"outputFilePath", dir + "/norm" + std::to_string(n) + ".wav"},
                     {"profileId", "orvo.generated-sample.v1"},
                     {"profileVersion", "1"}});
             return from_reply(h.completion());
         },
         "normalization_failed"},
    };
}

// One thing done to the file during the read. An empty `make` marks the control case, in which the
// request must succeed.
struct Change {
    std::string name;
    std::function<void(const std::string& path)> make;  // "": nothing changes
};

// `other` is a second valid WAV with the same format and sample count as the input but another
// amplitude. The functions keep their own copy of its path, as they are called after this one has
// returned.
std::vector<Change> changes(const std::string& other) {
    return {
        {"nothing", nullptr},
        {"written_in_place",
         [other](const std::string& path) {
             const auto bytes = fixtures::read_bytes(other);
             // Opened without O_TRUNC, so the file keeps its identity and, as both files are
             // equally long, its size; only its content and times differ.
             const int fd = ::open(path.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
             ::close(fd);
         }},
        {"extended",
         [](const std::string& path) {
             // The bytes already there stay as they were; the file only grows by 4096 zero bytes
             // behind its end.
             const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
             ASSERT_GE(fd, 0);
             const std::vector<char> tail(4096, 0);
             ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
             ::close(fd);
         }},
        {"cut_short", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 1000), 0); }},
        {"replaced_under_its_name",
         [other](const std::string& path) {
             // The new content is completed under another name and then renamed over the input.
             // The path then leads to a different file, while a descriptor opened before still
             // reads the old one, unchanged in content.
             fixtures::write_bytes(path + ".new", fixtures::read_bytes(other));
             ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
         }},
        {"removed", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
    };
}

TEST(InputChangedWhileRead, EveryRequestThatReadsAFileAnswersARecoverableErrorNamingIt) {
    fixtures::ScopedEnv no_output_roots("ORVO_AUDIO_HOST_ALLOWED_OFFLINE_OUTPUT_ROOTS", std::nullopt);
    test_support::TempDir tmp;
    const std::string& dir = tmp.path();
    const std::string other = tmp.file("other.wav");
    write_input(other, 0.25);
    HostHarness h;
    // Counts through both loops, so 6 requests with 6 changes each give 1 to 36, and no pair meets
    // a file or an id left by another.
    int n = 0;
    for (const Request& request : requests()) {
        for (const Change& change : changes(other)) {
            SCOPED_TRACE(request.name + " / " + change.name);
            ++n;
            const std::string path = tmp.file("in" + std::to_string(n) + ".wav");
            write_input(path, 0.5);
            // Installed once the input is complete, so that writing it cannot set the hook off.
            // The control case gets a function that does nothing, which lets fired() be checked
            // there too. The hook goes at the end of each round, before the `change` and `path` it
            // refers to.
            change_on_read::ChangeOnRead hook(
                path, change.make ? std::function<void()>([&] { change.make(path); }) : std::function<void()>([] {}));
            const Answer answer = request.run(h, path, dir, n);
            // Without this check, a request that failed before reading the file would look like
            // one that had noticed the change.
            EXPECT_TRUE(hook.fired()) << "the file was read";
            if (!change.make) {
                EXPECT_TRUE(answer.ok) << answer.code << ": " << answer.message;
                continue;
            }
            EXPECT_FALSE(answer.ok) << "a reply made from a file that changed under the read";
            EXPECT_EQ(answer.code, request.code);
            EXPECT_EQ(answer.message, "sample file " + path + " changed while it was read");
            EXPECT_TRUE(answer.recoverable);
        }
    }
}

}  // namespace

}  // namespace input_change_test
