// The examples of docs/protocol.md, run in order as one session against the
// sidecar on the null device: each request line is sent and its reply
// compared with the documented one, byte for byte where the document shows
// the reply exactly, by its keys and "ok" where its numbers vary.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../protocol/protocol_doc.h"
#include "sidecar_driver.h"
#include "stdio_sidecar.h"

namespace protocol_doc_e2e_test {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string with_dir(std::string text, const std::string& dir) {
    for (std::size_t at = text.find("$DIR"); at != std::string::npos; at = text.find("$DIR", at + dir.size()))
        text.replace(at, 4, dir);
    return text;
}

void put_u32(std::ofstream& out, std::uint32_t v) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    out.write(reinterpret_cast<const char*>(bytes), 4);
}
void put_u16(std::ofstream& out, std::uint16_t v) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    out.write(reinterpret_cast<const char*>(bytes), 2);
}

// The document's tone.wav: one second of a 440 Hz sine at half scale, mono,
// 48000 Hz, 32-bit float.
void write_tone(const std::string& path) {
    constexpr std::uint32_t RATE = 48000;
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    put_u32(out, 36 + RATE * 4);
    out.write("WAVEfmt ", 8);
    put_u32(out, 16);
    put_u16(out, 3);  // IEEE float
    put_u16(out, 1);
    put_u32(out, RATE);
    put_u32(out, RATE * 4);
    put_u16(out, 4);
    put_u16(out, 32);
    out.write("data", 4);
    put_u32(out, RATE * 4);
    for (std::uint32_t i = 0; i < RATE; ++i) {
        const auto v = static_cast<float>(0.5 * std::sin(2.0 * 3.141592653589793 * 440.0 * i / RATE));
        out.write(reinterpret_cast<const char*>(&v), 4);
    }
}

std::set<std::string> keys_of(const json& object) {
    std::set<std::string> out;
    if (object.is_object())
        for (const auto& [key, value] : object.items()) out.insert(key);
    return out;
}

constexpr const char* NOT_READY = "command_batch requires configure before playback commands";

TEST(ProtocolDocExamples, EveryExampleAnswersAsDocumented) {
    const auto examples = protocol_doc::examples(protocol_doc::text());
    ASSERT_GT(examples.size(), 30u);
    test_support::TempDir tmp;
    write_tone(tmp.file("tone.wav"));

    test_support::SpawnOptions options = test_support::null_device_sidecar(
        {"ORVO_AUDIO_HOST_ALLOWED_SAMPLE_ROOTS", "ORVO_AUDIO_HOST_ALLOWED_PLAYBACK_PLAN_INPUT_ROOTS",
         "ORVO_AUDIO_HOST_ALLOWED_OFFLINE_OUTPUT_ROOTS"});
    options.env["ORVO_AUDIO_HOST_DEBUG_LATCH"] = "1";  // serves the "debug_latch" example
    test_support::SidecarDriver host(ORVO_AUDIO_HOST_BIN, options);

    for (const auto& example : examples) {
        const std::string request = with_dir(example.request, tmp.path());
        const std::string documented = with_dir(example.reply, tmp.path());
        SCOPED_TRACE(request.substr(0, 160));
        const json expected = json::parse(documented);
        const std::string id = expected.at("id").get<std::string>();
        std::optional<std::string> line;
        // A batch that arrives before the stream's first buffer installed the
        // engine, or a render before a stop has reached the audio thread, is
        // sent again, as the document tells clients to.
        for (int attempt = 0; attempt < 500; ++attempt) {
            ASSERT_TRUE(host.send(request));
            line = host.reply(id, 60s);
            ASSERT_TRUE(line.has_value()) << "no reply";
            const json got = json::parse(*line);
            const json error = got.value("error", json::object());
            const bool not_yet =
                error.value("message", "") == NOT_READY || error.value("code", "") == "live_playback_active";
            if (!(expected.value("ok", false) && not_yet)) break;
            std::this_thread::sleep_for(10ms);
        }
        if (example.exact) {
            EXPECT_EQ(*line, documented);
            continue;
        }
        const json got = json::parse(*line);
        EXPECT_EQ(got.value("ok", json()), expected.value("ok", json())) << *line;
        EXPECT_EQ(got.value("type", json()), expected.value("type", json())) << *line;
        EXPECT_EQ(keys_of(got), keys_of(expected)) << *line;
        EXPECT_EQ(keys_of(got.value("payload", json())), keys_of(expected.value("payload", json()))) << *line;
    }
    EXPECT_EQ(host.child().wait(20s), 0) << "the session ends with \"shutdown\"";
}

}  // namespace

}  // namespace protocol_doc_e2e_test
