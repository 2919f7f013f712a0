// The sidecar with the null device layer: device requests, calibration and a
// command batch through a live stream, and the backend variable's start-up check.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine_setup.h"
#include "stdio_sidecar.h"

namespace devices_e2e_test {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Starts from the shared null-device options and then sets the backend variable to the argument.
// The fixture takes the default "null", while the start-up test passes values of its own, the
// empty string among them.
test_support::SpawnOptions null_backend(std::optional<std::string> backend = "null") {
    test_support::SpawnOptions options = test_support::null_device_sidecar({"ORVO_AUDIO_HOST_DEBUG_LATCH"});
    options.env["ORVO_AUDIO_HOST_AUDIO_BACKEND"] = backend;
    return options;
}

// GoogleTest builds a new fixture for each test, so each starts its own sidecar: configuration,
// the open device and the last accepted batch sequence do not carry over, and several tests can
// use sequence 1.
class NullHost : public ::testing::Test {
protected:
    test_support::ChildProcess host{ORVO_AUDIO_HOST_BIN, null_backend()};

    // Pairs a reply with its request by order alone: one line out, the next line in, with no look
    // at the id. On a timeout the expectation fails and a null json comes back, so the empty
    // optional is not dereferenced.
    json ask(const std::string& line) {
        EXPECT_TRUE(host.write_line(line));
        auto reply = host.read_line(10s);
        EXPECT_TRUE(reply.has_value()) << line;
        return reply ? json::parse(*reply) : json();
    }
};

TEST(AudioBackend, AnUnknownValueIsAStartUpErrorNamingTheTwoAllowed) {
    // "pulse" is an unknown name, "" shows that a variable set to nothing is not taken as unset,
    // and "NULL" shows that the match is case-sensitive.
    for (const char* value : {"pulse", "", "NULL"}) {
        const auto result = test_support::run_process(ORVO_AUDIO_HOST_BIN, null_backend(std::string(value)));
        EXPECT_EQ(result.status, 1) << value;
        EXPECT_NE(result.err.find("ORVO_AUDIO_HOST_AUDIO_BACKEND must be \"system\" or \"null\""), std::string::npos)
            << result.err;
    }
}

TEST_F(NullHost, ListsOpensCalibratesAndShutsDown) {
    const json outputs = ask(R"({"id":"1","type":"list_output_devices"})");
    // The reply is parsed and dumped again, and nlohmann::json keeps object keys sorted, so the
    // expected text is alphabetical whatever order the sidecar wrote.
    EXPECT_EQ(outputs.dump(),
              R"({"id":"1","ok":true,"payload":{"devices":[{"currentSampleRate":48000,"id":"Null Output",)"
              R"("isDefault":true,"name":"Null Output","supportedSampleRates":[44100,48000,96000]}]},)"
              R"("type":"list_output_devices"})");
    EXPECT_EQ(ask(R"({"id":"2","type":"list_input_devices"})")["payload"]["devices"][0]["id"], "Null Input");

    const json opened = ask(R"({"id":"3","type":"open_device","sampleRate":96000,"bufferFrames":256})");
    EXPECT_EQ(opened["payload"]["sampleRate"], 96000);
    EXPECT_EQ(opened["payload"]["requestedSampleRate"], 96000);
    EXPECT_EQ(opened["payload"]["bufferFrames"], 256);
    // The same request with the frame count written as 256.0. A whole number in floating-point
    // form must count as 256, and opening again with equal settings must give an equal payload.
    EXPECT_EQ(ask(R"({"id":"4","type":"open_device","sampleRate":96000,"bufferFrames":256.0})")["payload"],
              opened["payload"]);

    EXPECT_EQ(ask(R"({"id":"5","type":"start_calibration","frequencyHz":1000})").dump(),
              R"({"id":"5","ok":true,"payload":{},"type":"start_calibration"})");
    EXPECT_EQ(ask(R"({"id":"6","type":"stop_calibration"})").dump(),
              R"({"id":"6","ok":true,"payload":{},"type":"stop_calibration"})");
    EXPECT_EQ(ask(R"({"id":"7","type":"shutdown"})")["ok"], true);
    // The shutdown reply is read first, then the process must end by itself with status 0 within
    // ten seconds.
    EXPECT_EQ(host.wait(10s), 0);
}

TEST_F(NullHost, ACommandBatchRunsThroughTheLiveStream) {
    ASSERT_EQ(ask(test_support::configure_line("c"))["ok"], true);
    EXPECT_EQ(
        ask(R"({"id":"early","type":"command_batch","batch":{"version":4,"sequence":1,"commands":[]}})")["error"]
                                                                                                        ["message"],
        "command_batch requires configure before playback commands")
        << "no stream yet: nothing has installed the workspace";
    ASSERT_EQ(ask(R"({"id":"o","type":"open_device"})")["ok"], true);
    // The first callbacks install the workspace.
    json reply;
    // Retries one batch with a 10 ms pause, so up to 200 tries allow at least two seconds for the
    // stream to start. Sequence 1 can be sent each time because a refused batch does not use its
    // number up.
    for (int attempt = 0; attempt < 200; ++attempt) {
        reply =
            ask(R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":1,"commands":[)"
                R"({"type":"set_calibration","enabled":false,"frequencyHz":5},{"type":"set_master","gain":0.5}]}})");
        if (reply["ok"] == true) break;
        std::this_thread::sleep_for(10ms);
    }
    // Both commands count, the disabled calibration at 5 Hz included: two accepted, two executed,
    // none dropped.
    EXPECT_EQ(reply["payload"].dump(),
              R"({"acceptedCommands":2,"droppedCommands":0,"executedCommands":2,"sequence":1})");
    ask(R"({"id":"s","type":"shutdown"})");
    EXPECT_EQ(host.wait(10s), 0);
}

// A batch sent before the stream has installed the engine is refused and sent
// again: that refusal is no failure the session keeps. Other refusals are kept.
TEST_F(NullHost, TheRefusalToSendAgainIsNotKeptAsTheLastError) {
    // Asks the sidecar afresh on each call. Indexing a non-const json gives null for an absent key
    // too, so the comparisons with json() hold whether lastError is null or left out.
    const auto last_error = [&] { return ask(R"({"id":"d","type":"diagnostics"})")["payload"]["lastError"]; };
    const std::string batch = R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":1,"commands":[]}})";
    const std::string not_ready = "command_batch requires configure before playback commands";
    EXPECT_EQ(ask(batch)["error"]["message"], not_ready);
    EXPECT_EQ(last_error(), json()) << "not configured";
    ASSERT_EQ(ask(test_support::configure_line("c"))["ok"], true);
    EXPECT_EQ(ask(batch)["error"]["message"], not_ready);
    EXPECT_EQ(last_error(), json()) << "configured, with no stream to install the engine";
    ASSERT_EQ(ask(R"({"id":"o","type":"open_device"})")["ok"], true);
    json reply;
    // Counts the refusals for the message further down. It may stay 0 if the stream installs the
    // engine before the first try.
    int refused = 0;
    for (; refused < 200; ++refused) {
        reply = ask(batch);
        if (reply["ok"] == true) break;
        EXPECT_EQ(reply["error"]["message"], not_ready);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(last_error(), json()) << "after " << refused << " refusals";
    // The identical line now fails for another reason: 1 was accepted, and the next sequence must
    // be strictly greater. This is the refusal that lastError has to keep.
    EXPECT_EQ(ask(batch)["ok"], false) << "its sequence is used up";
    EXPECT_EQ(
        last_error(),
        json::parse(R"({"code":"invalid_request","message":"batch.sequence 1 must be greater than last accepted 1",)"
                    R"("recoverable":true})"));
    ask(R"({"id":"s","type":"shutdown"})");
    EXPECT_EQ(host.wait(10s), 0);
}

TEST_F(NullHost, RatesAndIdsTheDeviceLacksFallBackToItsDefaults) {
    // The null output offers 44100, 48000 and 96000 Hz only; a rate it lacks
    // falls back to its default rate, so the reply still succeeds.
    EXPECT_EQ(ask(R"({"id":"1","type":"open_device","sampleRate":22050})")["payload"]["sampleRate"], 48000);
    // The id is a real one from the input list, so the case shows that outputs are looked up apart
    // from inputs. The reply names the device that was opened, not the one asked for.
    EXPECT_EQ(ask(R"({"id":"2","type":"open_device","deviceId":"Null Input"})")["payload"]["deviceId"], "Null Output")
        << "an input device is no output id: the default opens";
}

}  // namespace

}  // namespace devices_e2e_test
