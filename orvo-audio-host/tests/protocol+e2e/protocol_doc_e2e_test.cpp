// The examples of docs/protocol.md, run in order against the sidecar on the
// null device, one sidecar per session: each request line is sent and its
// reply compared with the documented one, byte for byte where the document
// shows the reply exactly, by its keys and "ok" where its numbers vary, by
// the keys shown where it shows part of it; a request whose reply is shown
// further down is sent without waiting, and its reply awaited there; a
// request shown without a reply gets none, and the sidecar exits with
// status 0 instead; one whose reply shows what the audio thread has applied is
// sent again until it does (up to 500 times, 10 ms apart). Every session ends with the sidecar's exit, status 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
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

// True when `got` holds every key of `part` with its value, objects compared
// the same way down.
bool holds(const json& got, const json& part) {
    if (!part.is_object()) return got == part;
    if (!got.is_object()) return false;
    for (const auto& [key, value] : part.items())
        if (!got.contains(key) || !holds(got[key], value)) return false;
    return true;
}

// The reply line against the documented one, as its mark says.
void check_reply(const protocol_doc::Example& example, const std::string& line, const std::string& documented) {
    const json expected = json::parse(documented);
    const json got = json::parse(line);
    switch (example.kind) {
        case protocol_doc::Reply::Exact: EXPECT_EQ(line, documented); return;
        case protocol_doc::Reply::Part:
        case protocol_doc::Reply::Polled: EXPECT_TRUE(holds(got, expected)) << line; return;
        case protocol_doc::Reply::Keys:
        case protocol_doc::Reply::None: break;
    }
    EXPECT_EQ(got.value("ok", json()), expected.value("ok", json())) << line;
    EXPECT_EQ(got.value("type", json()), expected.value("type", json())) << line;
    EXPECT_EQ(keys_of(got), keys_of(expected)) << line;
    EXPECT_EQ(keys_of(got.value("payload", json())), keys_of(expected.value("payload", json()))) << line;
}

constexpr const char* NOT_READY = "command_batch requires configure before playback commands";

// The session names in order of their first example.
std::vector<std::string> sessions_of(const std::vector<protocol_doc::Example>& examples) {
    std::vector<std::string> out;
    for (const auto& example : examples)
        if (std::find(out.begin(), out.end(), example.session) == out.end()) out.push_back(example.session);
    return out;
}

void run_session(const std::vector<protocol_doc::Example>& examples, const std::string& session,
                 const test_support::TempDir& tmp) {
    test_support::SpawnOptions options = test_support::null_device_sidecar(
        {"ORVO_AUDIO_HOST_ALLOWED_SAMPLE_ROOTS", "ORVO_AUDIO_HOST_ALLOWED_PLAYBACK_PLAN_INPUT_ROOTS",
         "ORVO_AUDIO_HOST_ALLOWED_OFFLINE_OUTPUT_ROOTS"});
    options.env["ORVO_AUDIO_HOST_DEBUG_LATCH"] = "1";  // serves the "debug_latch" example
    test_support::SidecarDriver host(ORVO_AUDIO_HOST_BIN, options);

    for (std::size_t i = 0; i < examples.size(); ++i) {
        const auto& example = examples[i];
        if (example.session != session) continue;
        const std::string request = with_dir(protocol_doc::request_bytes(example.request), tmp.path());
        SCOPED_TRACE(example.request.substr(0, 160));
        if (example.kind == protocol_doc::Reply::None) {
            // The sidecar may be gone already, so the line need not get in.
            (void)host.send(request);
            EXPECT_EQ(host.child().wait(20s), 0) << "the sidecar ends the session";
            EXPECT_TRUE(host.no_reply_yet(protocol_doc::request_id(example.request)));
            continue;
        }
        if (example.answered_after != i) {
            // Held (by the debug latch): its reply is awaited further down.
            ASSERT_TRUE(host.send(request));
            continue;
        }
        const std::string documented = with_dir(example.reply, tmp.path());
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
            // What a batch did shows once the audio thread has applied it.
            const bool not_applied = example.kind == protocol_doc::Reply::Polled && !holds(got, expected);
            if (!(expected.value("ok", false) && not_yet) && !not_applied) break;
            std::this_thread::sleep_for(10ms);
        }
        check_reply(example, *line, documented);
        // The replies shown here to requests held until now.
        for (std::size_t held = 0; held < i; ++held) {
            const auto& earlier = examples[held];
            if (earlier.session != session || earlier.answered_after != i) continue;
            SCOPED_TRACE("held: " + earlier.request.substr(0, 160));
            const std::string shown = with_dir(earlier.reply, tmp.path());
            const auto reply = host.reply(json::parse(shown).at("id").get<std::string>(), 60s);
            ASSERT_TRUE(reply.has_value()) << "no reply";
            check_reply(earlier, *reply, shown);
        }
    }
    EXPECT_EQ(host.child().wait(20s), 0) << "a session ends the sidecar (\"shutdown\", or a line that ends it)";
}

TEST(ProtocolDocExamples, EveryExampleAnswersAsDocumented) {
    const auto examples = protocol_doc::examples(protocol_doc::text());
    ASSERT_GT(examples.size(), 30u);
    test_support::TempDir tmp;
    write_tone(tmp.file("tone.wav"));
    std::filesystem::create_symlink(tmp.file("tone.wav"), tmp.file("tone-link.wav"));

    const std::vector<std::string> sessions = sessions_of(examples);
    EXPECT_GT(sessions.size(), 1u) << "the examples that end a session run in sessions of their own";
    for (const std::string& session : sessions) {
        SCOPED_TRACE("session \"" + session + "\"");
        run_session(examples, session, tmp);
    }
}

}  // namespace

}  // namespace protocol_doc_e2e_test
