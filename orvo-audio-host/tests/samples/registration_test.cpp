// Registration requests served by an in-process Host: replies, the registry,
// and the commands the engine receives.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "alloc_guard.h"
#include "control/json_text.h"
#include "fixtures.h"
#include "host_harness.h"
#include "process_harness.h"

namespace registration_test {

namespace {

namespace fs = std::filesystem;
namespace RC = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;
using host_harness::error_code;
using host_harness::error_message;
using host_harness::HostHarness;
using nlohmann::json;

// What the engine was sent, in order, taken off its queue, with the audio
// that waits beside each registration (no render thread takes it here).
std::vector<RC::RuntimeCommand::RegisterSampleBuffer> queued_buffers(hub::EngineRuntime& runtime) {
    // Popping empties the queue, so a second call returns just what was sent since the first.
    // Several tests call this and ignore the result to throw away earlier commands before they
    // count new ones. Commands of other kinds are dropped on the way.
    std::vector<RC::RuntimeCommand::RegisterSampleBuffer> out;
    while (auto command = runtime.command_queue.try_pop()) {
        const auto* r = command->get_if<RC::RuntimeCommand::RegisterSampleBuffer>();
        if (r == nullptr) continue;
        out.push_back(*r);
        // The exchange clears the pointer in the copy, so no caller sees the box again after
        // done(). The audio is taken out first for the same reason. A registration whose audio was
        // given up while it waited comes out with a null left, which later tests check for.
        if (auto* box = std::exchange(out.back().waiting, nullptr)) {
            out.back().left = box->left;
            out.back().right = box->right;
            out.back().levels = box->levels;
            box->done();  // as the render thread would, once past it
        }
    }
    return out;
}

// GoogleTest builds a fresh fixture for each test, so no test sees another's registry or engine.
// The directory is declared before the host and so outlives it: members are destroyed in reverse
// order.
class Registration : public ::testing::Test {
protected:
    // A mono float WAV of `frames` frames at `rate` holding a ramp, so that
    // copies and conversions can be told apart.
    std::string wav(const std::string& name, std::size_t frames, int rate, int channels = 1) {
        std::vector<float> samples(frames * static_cast<std::size_t>(channels));
        // The ramp restarts after 1000 samples: sample 999 is 0.4995 and sample 1000 is 0 again.
        // It runs over the samples in sequence, so in a stereo file the two channels differ.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 1000) / 2000.0f;
        const std::string path = tmp.file(name);
        fixtures::write_sndfile_floats(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, channels, samples);
        return path;
    }
    json registration(const std::string& id, const std::string& asset, const std::string& path, std::uint32_t buffer,
                      json extra = json::object()) {
        json line = {{"id", id},         {"type", "register_sample_asset"},
                     {"assetId", asset}, {"absolutePath", path},
                     {"format", "wav"},  {"bufferId", buffer},
                     {"usage", "clip"}};
        // Applied last, so a key in extra replaces the default: passing usage "instrument"
        // overrides "clip", and a new key such as loopEndFrame is added.
        for (auto& [k, v] : extra.items()) line[k] = v;
        return line;
    }
    json configure(double rate) {
        h.send(host_harness::configure_line("cfg", rate));
        // Taking the reply here keeps it from being read as the answer to the test's next request.
        // The check is EXPECT and not ASSERT because an ASSERT can't leave a function that returns
        // a value; a missing reply becomes a null json. Tests that want a configure to fail send
        // the line themselves.
        auto reply = h.reply();
        EXPECT_TRUE(reply && (*reply)["ok"] == true) << h.last_line;
        return reply.value_or(json());
    }

    test_support::TempDir tmp;
    HostHarness h;
};

// With no engine rate yet, the registration is accepted but not decoded, and the reply says
// pendingInstall. The configure then decodes and converts it: 48000 frames at 48 kHz become 96000
// at 96 kHz, and the loop end moves by the same factor, from 48000 to 96000.
TEST_F(Registration, BeforeConfigureItWaitsAndTheNextConfigureInstallsItAtTheNewRate) {
    const std::string path = wav("kick.wav", 48000, 48000);
    h.send(
        registration("r1", "kick", path, 3, {{"loopStartFrame", 0}, {"loopEndFrame", 48000}, {"sampleRate", 48000}}));
    const json reply = h.completion();
    // The raw line is compared, not the parsed json, so the order of the keys is pinned too: type
    // comes before payload, and the payload's keys are in alphabetical order. The path is spliced
    // in unescaped, so it must hold no character that JSON escapes.
    EXPECT_EQ(
        h.last_line,
        R"({"id":"r1","ok":true,"type":"register_sample_asset","payload":{"absolutePath":")" + path +
            R"(","assetId":"kick","bufferId":3,"channels":1,"decoded":false,"format":"wav","frameCount":48000,)"
            R"("loopEndFrame":48000,"loopStartFrame":0,"pendingInstall":true,"registered":true,"sampleRate":48000}})");
    EXPECT_TRUE(queued_buffers(*h.host.engine_runtime).empty()) << "nothing reaches an unconfigured engine";

    configure(96000);
    const auto sent = queued_buffers(*h.host.engine_runtime);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].buffer_id, 3u);
    EXPECT_EQ(sent[0].left->size(), 96000u);
    EXPECT_EQ(sent[0].sample_rate, 96000.0f);
    EXPECT_EQ(sent[0].source_sample_rate, 48000.0f);
    EXPECT_EQ(sent[0].loop_start_frame, 0.0f);
    EXPECT_EQ(sent[0].loop_end_frame, 96000.0f);
    EXPECT_FALSE(sent[0].levels) << "a clip carries no level summary";
    const auto* record = h.host.sample_assets.installed_buffer(3);
    ASSERT_NE(record, nullptr);
    // The install record must match the rate and the configure generation now in force, which ties
    // it to this configuration and not merely to the buffer id.
    EXPECT_EQ(record->target_rate, 96000u);
    EXPECT_EQ(record->configure_epoch, h.host.engine_runtime->configure_generation.load());
}

// One second of 44.1 kHz stereo becomes 48000 frames. The loop points scale by 48000/44100, so a
// start at 441 becomes 480 and an end at 44100 becomes 48000.
TEST_F(Registration, ConfiguredItInstallsAtTheEngineRateAndInstrumentsCarryLevels) {
    configure(48000);
    // Throws away whatever the configure itself queued, so that the count below covers the
    // registration alone.
    queued_buffers(*h.host.engine_runtime);
    const std::string path = wav("pad.wav", 44100, 44100, 2);
    h.send(registration("r1", "pad", path, 9,
                        {{"usage", "instrument"}, {"loopStartFrame", 441}, {"loopEndFrame", 44100}}));
    const json reply = h.completion();
    EXPECT_EQ(reply["payload"]["decoded"], true);
    EXPECT_EQ(reply["payload"]["pendingInstall"], false);
    // The reply describes the file while the engine gets the converted audio, so 44100 here and
    // 48000 frames below are both right.
    EXPECT_EQ(reply["payload"]["sampleRate"], 44100) << "the file's rate";
    EXPECT_EQ(reply["payload"]["channels"], 2);
    const auto sent = queued_buffers(*h.host.engine_runtime);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].left->size(), 48000u);
    EXPECT_EQ(sent[0].loop_start_frame, 480.0f);
    EXPECT_EQ(sent[0].loop_end_frame, 48000.0f);
    EXPECT_TRUE(sent[0].levels) << "built on the registration thread";
    // The conversion is kept for the engine rate: a reconfiguration to it converts nothing.
    const auto& kept = h.host.sample_assets.find("pad")->resampled;
    ASSERT_TRUE(kept.contains(48000));
    // These compare as pointers, so the engine must have been handed the kept conversion itself
    // and not an equal copy of it.
    EXPECT_EQ(kept.at(48000).left(), sent[0].left);
}

// One frame at 96 kHz rounds to none at 44.1 kHz; it keeps a frame, so the
// engine holds the buffer, and a render that never plays it is not refused
// for it.
TEST_F(Registration, AOneFrameClipKeepsAFrameAtALowerRate) {
    // Registered before any configure, so the conversion to the lower rate happens later, first
    // for the render and then for the live engine: 1 × 44100 / 96000 is about 0.46 frames, which
    // would round to 0.
    h.send(registration("r1", "tick", wav("tick.wav", 1, 96000), 7));
    ASSERT_EQ(h.completion()["ok"], true) << h.last_line;
    const json render = {{"id", "render"},
                         {"type", "render_offline"},
                         {"config", host_harness::configure_line("cfg", 44100)["config"]},
                         {"durationSeconds", 0.01},
                         {"sampleRate", 44100},
                         {"outputFilePath", tmp.file("render.wav")},
                         {"setupBatch",
                          {{"version", 4},
                           {"sequence", 1},
                           {"commands",
                            {{{"type", "upsert_track"}, {"track", {{"id", 1}}}},
                             {{"type", "set_synthetic_source"}, {"trackId", 1}, {"enabled", true}, {"gain", 0.5}}}}}}};
    // The handler is called directly and not through send, and its answer is then read like any
    // other reply. The render brings its own configuration at 44.1 kHz, as the live engine has
    // none until the configure further down. Its one track plays a synthetic source, so buffer 7
    // is registered but unused.
    h.host.handle_render_offline(*protocol::parse_request(render.dump()));
    const auto rendered = h.reply();
    ASSERT_TRUE(rendered);
    EXPECT_EQ((*rendered)["ok"], true) << h.last_line;

    configure(44100);
    const auto sent = queued_buffers(*h.host.engine_runtime);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].buffer_id, 7u);
    // The buffer holds one frame where plain rounding would give an empty one.
    EXPECT_EQ(sent[0].left->size(), 1u);
    EXPECT_EQ(h.host.sample_assets.installed_buffer(7)->target_rate, 44100u) << "held by the engine";
}

TEST_F(Registration, AnIdenticalRegistrationWithItsHashIsAnsweredAtOnce) {
    configure(48000);
    const std::string path = wav("hat.wav", 4800, 48000);
    const json line = registration("r1", "hat", path, 1, {{"contentHash", "ABCDEF"}});
    h.send(line);
    const json first = h.completion();
    ASSERT_EQ(first["ok"], true) << h.last_line;
    const std::string first_payload = json_text::to_compact(first["payload"]);

    json again = line;
    again["id"] = "r2";
    h.send(again);
    // A wait of zero finds a reply only if send has already produced it, so this shows that no
    // decode was waited for. The job counts below confirm that none was started.
    auto fast = h.reply(std::chrono::milliseconds(0));
    ASSERT_TRUE(fast.has_value()) << "answered without a job";
    EXPECT_EQ(json_text::to_compact((*fast)["payload"]), first_payload);
    EXPECT_EQ(h.host.sample_registrations.queued() + h.host.sample_registrations.running(), 0u);

    struct Case {
        std::string name;
        json change;
    };
    // Each case must lead to a new decode: a request without a hash can't be matched by content,
    // another hash means other content, and other loop points change what the engine has to be
    // sent.
    const std::vector<Case> decode_again = {
        {"no_hash", {{"contentHash", nullptr}}},
        {"other_hash", {{"contentHash", "abcdee"}}},
        {"other_loop", {{"contentHash", "abcdef"}, {"loopEndFrame", 10}}},
    };
    for (const auto& c : decode_again) {
        json changed = line;
        changed["id"] = c.name;
        for (auto& [k, v] : c.change.items()) {
            // A null in a case stands for a field left out of the request, which is not the same
            // as sending the field with a null value.
            if (v.is_null()) changed.erase(k);
            else changed[k] = v;
        }
        h.send(changed);
        EXPECT_FALSE(h.reply(std::chrono::milliseconds(0)).has_value()) << c.name << " is decoded again";
        // The reply is taken before the next case, so the zero wait there can't pick up this
        // case's answer.
        const json done = h.completion();
        EXPECT_EQ(done["id"], c.name);
        EXPECT_EQ(done["ok"], true) << h.last_line;
    }
}

TEST_F(Registration, UnregisterReleasesTheBufferAndUnknownIdsAreRefused) {
    configure(48000);
    h.send(registration("r1", "snare", wav("snare.wav", 480, 48000), 4));
    ASSERT_EQ(h.completion()["ok"], true);
    // Removes the registration's own command, so the loop below looks at what the unregistration
    // sent.
    queued_buffers(*h.host.engine_runtime);
    // This text comes from dumping parsed json, which sorts the keys, so payload stands before
    // type here. In the raw line the host sends, type comes first.
    EXPECT_EQ(
        h.answer({{"id", "u1"}, {"type", "unregister_sample_asset"}, {"assetId", "snare"}}).dump(),
        R"({"id":"u1","ok":true,"payload":{"assetId":"snare","unregistered":true},"type":"unregister_sample_asset"})");
    bool released = false;
    while (auto command = h.host.engine_runtime->command_queue.try_pop()) {
        // The flag is overwritten by each release command, so it ends true only if the last one
        // released was for buffer 4.
        if (const auto* r = command->get_if<RC::RuntimeCommand::ReleaseSampleBuffer>()) released = r->buffer_id == 4;
    }
    EXPECT_TRUE(released);
    // Sending the release command is not enough: the control side must also forget that the engine
    // owns the buffer, or the id would still count as held.
    EXPECT_EQ(h.host.engine_runtime->owned_buffer_install(4), std::nullopt);
    // Unregistering twice is an error and not a silent success, but a recoverable one, so a client
    // can carry on after it.
    const json again = h.answer({{"id", "u2"}, {"type", "unregister_sample_asset"}, {"assetId", "snare"}});
    EXPECT_EQ(error_code(again), "unknown_asset");
    EXPECT_EQ(error_message(again), "sample asset not registered: snare");
    EXPECT_EQ(again["error"]["recoverable"], true);
    // An id with a space is refused for its form. The message differs from the one for a
    // well-formed id that isn't registered.
    EXPECT_EQ(error_message(h.answer({{"id", "u3"}, {"type", "unregister_sample_asset"}, {"assetId", "a b"}})),
              "unsafe assetId: a b");
}

// Each case sends a registration, changes the host's state, and then lets completion() apply the
// decode's result. The result is applied only there, so the outcome is the same even if the decode
// itself ended before the change was made.
TEST_F(Registration, ChangesWhileDecodingMakeTheJobStale) {
    configure(48000);
    const std::string path = wav("tom.wav", 4800, 48000);
    struct Case {
        std::string name;
        std::function<void()> meanwhile;
        std::string code;
        std::string message;
        bool registered_after;
    };
    const std::vector<Case> cases = {
        {"unregistered",
         [&] {
             h.answer({{"id", "u"}, {"type", "unregister_sample_asset"}, {"assetId", "tom"}});
         },
         "sample_registration_cancelled", "sample asset tom was unregistered before its decode finished", false},
        {"reconfigured", [&] { configure(44100); }, "sample_registration_stale",
         "the engine was reset or reconfigured before sample asset tom decoded", false},
    };
    for (const auto& c : cases) {
        h.send(registration(c.name, "tom", path, 2));
        // Both actions take their own reply, so the next completion is the registration's.
        c.meanwhile();
        const json reply = h.completion();
        EXPECT_EQ(reply["id"], c.name);
        EXPECT_EQ(error_code(reply), c.code) << c.name;
        EXPECT_EQ(error_message(reply), c.message) << c.name;
        EXPECT_EQ(reply["error"]["recoverable"], true);
        EXPECT_EQ(h.host.sample_assets.find("tom") != nullptr, c.registered_after) << c.name;
    }
}

// The second request raises the asset's generation to 2. The first job still carries 1, so its
// result is refused as stale. That refusal must leave the registry entry alone, because the entry
// now belongs to the second request.
TEST_F(Registration, RegisteringTwiceAnswersTheFirstStale) {
    const std::string path = wav("ride.wav", 4800, 48000);
    h.send(registration("first", "ride", path, 2));
    h.send(registration("second", "ride", path, 2));
    // The replies are gathered by request id, as the two decodes may end in either order.
    std::map<std::string, json> replies;
    for (int i = 0; i < 2; ++i) {
        const json r = h.completion();
        replies[r["id"].get<std::string>()] = r;
    }
    EXPECT_EQ(error_code(replies["first"]), "sample_registration_stale");
    EXPECT_EQ(error_message(replies["first"]), "sample asset ride was registered again before its decode finished");
    EXPECT_EQ(replies["second"]["ok"], true);
    EXPECT_EQ(h.host.sample_assets.find("ride")->generation, 2u);
}

TEST_F(Registration, EngineRefusalsRemoveTheRegistration) {
    configure(48000);
    const std::string path = wav("crash.wav", 480, 48000);
    {
        // The engine holds its 4096 buffers already, each numbered as an install is.
        auto& runtime = *h.host.engine_runtime;
        std::lock_guard control(runtime.control_lock);
        // The ids filled are 100 to 4195, so buffer 1 below would be the 4097th and is refused.
        // The lock is given up at the end of this block, before the host is asked to install
        // anything.
        for (std::uint32_t id = 100; id < 100 + hub::SAMPLE_BUFFER_LIMIT; ++id)
            runtime.control.buffers[id] = runtime.buffer_install_sequence.fetch_add(1) + 1;
    }
    h.send(registration("cap", "crash", path, 1));
    json reply = h.completion();
    EXPECT_EQ(error_code(reply), "sample_buffer_capacity");
    EXPECT_EQ(error_message(reply), "the audio engine already holds 4096 sample buffers");
    // A refused install also takes the asset out of the registry, so a client has to send the
    // registration again and can't wait for a later install.
    EXPECT_EQ(h.host.sample_assets.find("crash"), nullptr);
    // A buffer id the engine holds already is replaced, not counted again.
    h.send(registration("same-id", "crash", path, 100));
    EXPECT_EQ(h.completion()["ok"], true) << h.last_line;

    // The queue and the whole backlog are full.
    auto& runtime = *h.host.engine_runtime;
    // Both have to be full, since commands that find no room in the queue can wait in the backlog.
    // Nothing takes commands off here, so they stay full while the request is served.
    while (runtime.command_queue.try_push(RC::RuntimeCommand::ReleaseAll{})) {}
    {
        std::lock_guard backlog(runtime.backlog_lock);
        for (std::size_t i = 0; i < hub::BACKLOG_CAPACITY; ++i)
            runtime.backlog.push_back(RC::RuntimeCommand::ReleaseAll{});
    }
    // Buffer 101 is among those the engine holds already, so the limit on buffers can't be the
    // cause of this refusal.
    h.send(registration("busy", "crash2", path, 101));
    reply = h.completion();
    EXPECT_EQ(error_code(reply), "engine_busy");
    EXPECT_EQ(error_message(reply), "engine command backlog is full (16384 units)");
    EXPECT_EQ(h.host.sample_assets.find("crash2"), nullptr);
}

TEST_F(Registration, DecodeFailuresAndBoundsAreAnsweredWithTheirCodes) {
    configure(48000);
    // The limit applies to the frame count after conversion to the engine's rate. At 1 Hz each
    // frame of the file becomes 48000, so 100,000 frames count as 4,800,000,000. The limit of
    // 115,200,000 is 40 minutes at 48 kHz.
    fixtures::write_one_hertz_wav(tmp.file("slow.wav"));
    fixtures::write_bytes(tmp.file("junk.wav"), {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
    // The link points to a valid WAV, so the refusal can come only from its being a link.
    fs::create_symlink(wav("real.wav", 10, 48000), tmp.file("link.wav"));
    struct Case {
        std::string file;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"slow.wav", "too_large", "frame count 4800000000 exceeds decode limit 115200000"},
        {"link.wav", "decode_failed", "sample path may not be a symlink"},
        {"missing.wav", "decode_failed", "No such file or directory"},
    };
    for (const auto& c : cases) {
        // The cases share one asset id and one buffer, so an entry left behind by one would be
        // there when the next begins.
        h.send(registration(c.file, "x", tmp.file(c.file), 1));
        const json reply = h.completion();
        EXPECT_EQ(error_code(reply), c.code) << c.file;
        EXPECT_EQ(error_message(reply), c.message) << c.file;
        EXPECT_EQ(h.host.sample_assets.find("x"), nullptr) << c.file << ": a failed registration is removed";
    }
    h.send(registration("junk", "x", tmp.file("junk.wav"), 1));
    EXPECT_EQ(error_code(h.completion()), "decode_failed");
}

// Without a command loop there is no way for a decode's result to come back, so the request is
// answered directly. Unlike a failed decode, this leaves the asset registered. The in-flight count
// must be zero, or something waiting for the jobs to drain would wait for one that never ran.
TEST_F(Registration, WithoutACommandChannelTheEntryStaysUndecoded) {
    h.host.command_sender.reset();
    const json reply = h.answer(registration("r1", "kick", wav("k.wav", 10, 48000), 1));
    EXPECT_EQ(error_code(reply), "channel_unavailable");
    EXPECT_EQ(error_message(reply), "sample registration needs the host command loop");
    ASSERT_NE(h.host.sample_assets.find("kick"), nullptr);
    EXPECT_FALSE(h.host.sample_assets.find("kick")->decoded.has_value());
    EXPECT_EQ(h.host.sample_registrations.watermark()->in_flight(), 0u);
}

// The same missing channel is reported under a different code for each request type, and both are
// marked as not recoverable. The job lists must stay empty, so a refusal leaves no job behind.
TEST_F(Registration, WithoutACommandChannelJobRequestsAreRefusedFirst) {
    h.host.command_sender.reset();
    struct Case {
        json request;
        const char* code;
        const char* message;
    };
    // Refused before the parameters are read, so even an empty request gets it.
    const Case cases[] = {
        {{{"id", "l"}, {"type", "decode_listening_pcm"}}, "output_failed", "listening worker channel is unavailable"},
        {{{"id", "n"}, {"type", "normalize_sound_candidate"}},
         "runtime_error",
         "normalize worker channel is unavailable"},
    };
    for (const auto& c : cases) {
        const json reply = h.answer(c.request);
        EXPECT_EQ(error_code(reply), c.code) << c.message;
        EXPECT_EQ(error_message(reply), c.message);
        EXPECT_EQ(reply["error"]["recoverable"], false) << c.message;
    }
    EXPECT_EQ(h.host.listening_jobs.size(), 0u);
    EXPECT_EQ(h.host.normalize_jobs.size(), 0u);
}

TEST_F(Registration, AConversionThatCannotBeAllocatedRefusesTheConfigureOnly) {
    // 5,000,000 frames at 48 kHz: 40 MB once converted to 96 kHz, more than
    // any single block the engine's own configuration takes.
    h.send(registration("r1", "long", wav("long.wav", 5000000, 48000), 1));
    ASSERT_EQ(h.completion()["ok"], true) << h.last_line;
    {
        // The guard refuses large blocks, from about 32 MiB (33,554,432 bytes). The decoded mono
        // file takes 20,000,000 bytes and passes, while its conversion to 10,000,000 frames needs
        // 40,000,000 and fails. The guard ends with this block, so the configure after it can
        // allocate again.
        test_support::FailAllocations fail(32 << 20);
        h.send(host_harness::configure_line("cfg", 96000));
        const json reply = *h.reply();
        // Shows that the error came from a refused allocation and not from some other failure.
        EXPECT_GT(fail.refused(), 0u);
        EXPECT_EQ(error_code(reply), "sample_resample_failed");
        EXPECT_EQ(error_message(reply), "sample asset long could not be resampled to 96000 Hz: out of memory");
    }
    // The next configure converts it.
    configure(96000);
    EXPECT_EQ(queued_buffers(*h.host.engine_runtime).size(), 1u);
}

// With no engine rate there is no converted length to check, so the slow file is accepted and
// fails only when the configure replays it. The configure answers with an error although the new
// configuration stands. The other asset would convert without trouble, yet it isn't sent either.
TEST_F(Registration, AFailedReplayLeavesTheNewConfigurationWithoutBuffers) {
    fixtures::write_one_hertz_wav(tmp.file("slow.wav"));
    h.send(registration("r1", "slow", tmp.file("slow.wav"), 1));
    ASSERT_EQ(h.completion()["payload"]["pendingInstall"], true);
    h.send(registration("r2", "fine", wav("fine.wav", 10, 48000), 2));
    ASSERT_EQ(h.completion()["ok"], true);
    h.send(host_harness::configure_line("cfg", 48000));
    const json reply = *h.reply();
    EXPECT_EQ(error_code(reply), "sample_resample_failed");
    EXPECT_EQ(
        error_message(reply),
        "sample asset slow could not be resampled to 48000 Hz: frame count 4800000000 exceeds decode limit 115200000");
    EXPECT_TRUE(h.host.engine_control.configured());
    EXPECT_TRUE(queued_buffers(*h.host.engine_runtime).empty());
}

// Two assets registered under one buffer id: the buffer ends holding the one
// asked for last, whichever decode ends first, and the earlier registration
// is answered as superseded and forgotten. Decodes are held
// on the latch, so the order they end in is the test's.
class OneBufferTwoAssets : public Registration {
protected:
    void hold(const std::string& id) {
        // Waits for about ten seconds at least before giving up. A failed ASSERT leaves only this
        // helper, so the calling test goes on and reports further failures.
        for (int i = 0; i < 10000 && !is_held(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(is_held(id)) << id << " never reached the latch";
    }
    bool is_held(const std::string& id) {
        // The keys are request ids and not asset ids: the tests hold "a", whose asset is "first".
        const auto keys = latched.host.debug_latch->held_keys(debug_latch::LatchPoint::SampleDecode);
        return std::find(keys.begin(), keys.end(), id) != keys.end();
    }
    // Lets the decode of `id` end and applies its result; its reply.
    json finish(const std::string& id) {
        // The release has to come first, as completion() would otherwise wait for a decode that is
        // still held.
        latched.host.debug_latch->release(debug_latch::LatchPoint::SampleDecode, id);
        return latched.completion();
    }
    // The frame count of the last audio the engine was sent for the buffer.
    std::optional<std::size_t> engine_frames(std::uint32_t buffer) {
        // Later registrations overwrite earlier ones, and those without audio are skipped. An
        // empty result therefore means that no audio was sent for the buffer. The call also
        // empties the queue.
        std::optional<std::size_t> frames;
        for (const auto& r : queued_buffers(*latched.host.engine_runtime))
            if (r.buffer_id == buffer && r.left) frames = r.left->size();
        return frames;
    }

    // A second harness beside the inherited one, made with true so that its host has the debug
    // latch the helpers use. The tests of this class talk to this one.
    HostHarness latched{true};
};

TEST_F(OneBufferTwoAssets, TheLaterRequestWinsWhicheverDecodeEndsFirst) {
    latched.send(host_harness::configure_line("cfg", 48000));
    ASSERT_EQ((*latched.reply())["ok"], true);
    const std::string first_path = wav("first.wav", 9600, 48000);
    const std::string second_path = wav("second.wav", 4800, 48000);
    const std::string superseded = "sample buffer 3 was registered again before sample asset first decoded";
    struct Case {
        std::string name;
        bool later_ends_first;
    };
    for (const Case& c : {Case{"later_ends_first", true}, Case{"earlier_ends_first", false}}) {
        SCOPED_TRACE(c.name);
        latched.host.debug_latch->arm(debug_latch::LatchPoint::SampleDecode);
        latched.send(registration("a", "first", first_path, 3));
        hold("a");
        // Sent only once the first request is held in its decode, so there is no doubt which of
        // the two was asked for first.
        latched.send(registration("b", "second", second_path, 3));
        hold("b");
        // Disarmed while both are held. The two stay where they are until finish() releases them
        // by id, one at a time and in the order the case asks for.
        latched.host.debug_latch->disarm(debug_latch::LatchPoint::SampleDecode);
        std::map<std::string, json> replies;
        for (const char* id : c.later_ends_first ? std::vector{"b", "a"} : std::vector{"a", "b"})
            replies[id] = finish(id);
        EXPECT_EQ(replies["b"]["ok"], true) << replies["b"].dump();
        // As for one asset registered twice, the earlier is superseded even
        // when it ends first: the later one is already on its way.
        EXPECT_EQ(error_code(replies["a"]), "sample_registration_stale") << replies["a"].dump();
        EXPECT_EQ(error_message(replies["a"]), superseded);
        EXPECT_EQ(replies["a"]["error"]["recoverable"], true);
        EXPECT_EQ(latched.host.sample_assets.find("first"), nullptr) << "the superseded registration is removed";
        // The files differ in length, so the frame count tells which asset arrived: 9600 for the
        // first and 4800 for the second. Both are at the engine's rate, so no conversion changes
        // the counts.
        EXPECT_EQ(engine_frames(3), 4800u) << "the engine holds the later asset";
        ASSERT_NE(latched.host.sample_assets.installed_buffer(3), nullptr);
        EXPECT_EQ(latched.host.sample_assets.installed_buffer(3)->asset_id, "second");
        // A new round starts from an empty registry.
        for (const char* asset : {"first", "second"}) latched.host.sample_assets.remove(asset);
        queued_buffers(*latched.host.engine_runtime);
    }
}

// A registration answered at once (the same file, hash and buffer as the one
// the engine holds) would leave the buffer to another asset registered before
// it and still decoding; it is decoded again instead, and so is the later one.
TEST_F(OneBufferTwoAssets, AnIdenticalResendAfterAnotherAssetIsDecodedAgain) {
    latched.send(host_harness::configure_line("cfg", 48000));
    ASSERT_EQ((*latched.reply())["ok"], true);
    const json kept = registration("k1", "kept", wav("kept.wav", 9600, 48000), 3, {{"contentHash", "ab"}});
    // Completed before the latch is armed, so the engine holds this asset and the resend below
    // would otherwise qualify for an answer at once.
    latched.send(kept);
    ASSERT_EQ(latched.completion()["ok"], true);
    latched.host.debug_latch->arm(debug_latch::LatchPoint::SampleDecode);
    latched.send(registration("o", "other", wav("other.wav", 4800, 48000), 3));
    hold("o");
    json again = kept;
    again["id"] = "k2";
    latched.send(again);
    EXPECT_FALSE(latched.reply(std::chrono::milliseconds(0)).has_value()) << "not answered at once";
    // Reaching the latch shows that the resend really went to a decode and wasn't just slow to be
    // answered.
    hold("k2");
    latched.host.debug_latch->disarm(debug_latch::LatchPoint::SampleDecode);
    // The other asset's decode ends first, yet it is already stale, because the resend was made
    // after it. The engine ends with the 9600 frames of the resent asset and not the 4800 of the
    // other.
    const json other = finish("o");
    EXPECT_EQ(error_message(other), "sample buffer 3 was registered again before sample asset other decoded");
    EXPECT_EQ(finish("k2")["ok"], true);
    EXPECT_EQ(engine_frames(3), 9600u);
    EXPECT_EQ(latched.host.sample_assets.installed_buffer(3)->asset_id, "kept");
}

// Once another asset is registered under the buffer, the earlier registration
// is stale whatever becomes of the later one: unregistered, or its file does
// not decode, whichever decode ends first. The buffer is then left as the
// later request left it (here: holding nothing), not given the earlier asset.
TEST_F(OneBufferTwoAssets, TheEarlierIsStaleWhateverBecomesOfTheLater) {
    latched.send(host_harness::configure_line("cfg", 48000));
    ASSERT_EQ((*latched.reply())["ok"], true);
    const std::string first_path = wav("first.wav", 9600, 48000);
    const std::string second_path = wav("second.wav", 4800, 48000);
    struct Case {
        std::string name;
        bool unregistered;  // otherwise the later file does not decode
        bool later_ends_first;
        std::string later_code;
    };
    // Crosses the two ways the later request can come to nothing with the two orders in which the
    // decodes can end. The earlier request gets the same answer in all four.
    const Case cases[] = {
        {"unregistered, later ends first", true, true, "sample_registration_cancelled"},
        {"unregistered, earlier ends first", true, false, "sample_registration_cancelled"},
        {"undecodable, later ends first", false, true, "decode_failed"},
        {"undecodable, earlier ends first", false, false, "decode_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        latched.host.debug_latch->arm(debug_latch::LatchPoint::SampleDecode);
        latched.send(registration("a", "first", first_path, 3));
        hold("a");
        // The missing file still gets as far as the latch, so its decode can be held like a good
        // one and fails only once released.
        latched.send(registration("b", "second", c.unregistered ? second_path : tmp.file("missing.wav"), 3));
        hold("b");
        latched.host.debug_latch->disarm(debug_latch::LatchPoint::SampleDecode);
        // Unregistered while its decode is held, so the job later finds its asset gone and is
        // answered as cancelled.
        if (c.unregistered) {
            EXPECT_EQ(latched.answer({{"id", "u"}, {"type", "unregister_sample_asset"}, {"assetId", "second"}})["ok"],
                      true);
        }
        std::map<std::string, json> replies;
        for (const char* id : c.later_ends_first ? std::vector{"b", "a"} : std::vector{"a", "b"})
            replies[id] = finish(id);
        EXPECT_EQ(error_code(replies["a"]), "sample_registration_stale") << replies["a"].dump();
        EXPECT_EQ(error_message(replies["a"]),
                  "sample buffer 3 was registered again before sample asset first decoded");
        EXPECT_EQ(error_code(replies["b"]), c.later_code) << replies["b"].dump();
        EXPECT_EQ(latched.host.sample_assets.find("first"), nullptr);
        EXPECT_EQ(latched.host.sample_assets.find("second"), nullptr);
        // Three places have to agree that the buffer is empty: the engine's queue, the registry's
        // install record and the engine's own list of buffers. As a round leaves nothing behind,
        // no clean-up is needed before the next.
        EXPECT_EQ(engine_frames(3), std::nullopt) << "the engine was sent no audio for the buffer";
        EXPECT_EQ(latched.host.sample_assets.installed_buffer(3), nullptr);
        EXPECT_EQ(latched.host.engine_runtime->owned_buffer_install(3), std::nullopt);
    }
}

// Calls the completion step directly, with no host and no decode, by handing it a job that has
// already failed.
TEST(RegistrationCompletion, AnUnsupportedFormatNamesThePath) {
    sample_assets::SampleAssetRegistry registry;
    sample_assets::RegisteredSampleAsset asset;
    asset.asset_id = "a";
    asset.absolute_path = "/s/a.wav";
    // The finished job below carries a copy of this same asset, so it matches the registered entry
    // and isn't turned away as stale before its error is looked at.
    asset.generation = 1;
    registry.insert(asset);
    auto runtime = hub::EngineRuntime::create();
    sample_registration_jobs::SampleRegistrationFinished finished{
        {asset, asset.absolute_path, "r", std::nullopt, 1, 0, 1, std::nullopt},
        std::unexpected(sample_registration_jobs::RegistrationError{"sample decode is not implemented for format 'x'",
                                                                    "unsupported_format", true})};
    auto reply =
        sample_registration_jobs::complete_registration({std::nullopt, 0}, std::move(finished), registry, *runtime);
    ASSERT_FALSE(reply);
    // The job's error doesn't name the file; the completion step adds the path to the message. It
    // also drops the registration, as it does for other decode failures.
    EXPECT_EQ(reply.error().message, "sample decode is not implemented for format 'x' for /s/a.wav");
    EXPECT_EQ(registry.find("a"), nullptr);
}

// While no stream runs, nothing takes the engine's queue: a client that loads
// and unloads the same clip again and again must not leave each load's audio
// waiting there. The unregistration frees the audio the registration had
// queued, and the render thread, once one runs, registers nothing.
TEST_F(Registration, AClipUnregisteredBeforeAnyStreamTookItHoldsNoAudio) {
    if (!test_support::live_heap_bytes()) GTEST_SKIP() << "the sanitizer's allocator keeps no glibc count";
    configure(48000);
    const std::size_t frames = 10 * 48000;  // 3.7 MB as stereo floats
    const std::string path = wav("take.wav", frames, 48000, 2);
    auto& runtime = *h.host.engine_runtime;
    const auto cycle = [&](int n) {
        h.send(registration("r" + std::to_string(n), "take", path, 5));
        const json reply = h.completion();
        // A failed ASSERT returns from the lambda only, so the later cycles would still run.
        ASSERT_EQ(reply["ok"], true) << h.last_line;
        ASSERT_EQ(h.answer({{"id", "u"}, {"type", "unregister_sample_asset"}, {"assetId", "take"}})["ok"], true);
    };
    cycle(0);  // the decoder's and the registry's own first allocations
    // Measured after one full cycle, so that memory allocated once and then kept isn't counted as
    // growth.
    const std::size_t before = *test_support::live_heap_bytes();
    for (int n = 1; n <= 20; ++n) cycle(n);
    // The bound leaves room for about two loads of audio at 3,840,000 bytes each. Twenty loads
    // left waiting would come to about 77 MB, far beyond it.
    EXPECT_LT(*test_support::live_heap_bytes(), before + (std::size_t{8} << 20)) << "20 loads of 3.7 MB each";
    {
        std::lock_guard backlog(runtime.backlog_lock);
        // Withdrawing returns how many registrations still had audio waiting. Zero means that the
        // unregistrations had already given up every one.
        EXPECT_EQ(runtime.queue_ledger.withdraw(std::nullopt), 0u) << "every load's audio was already given up";
    }
    const auto sent = queued_buffers(runtime);
    // The commands themselves stay in the queue, one for the first cycle and twenty for the rest.
    // It is their audio that is gone.
    ASSERT_EQ(sent.size(), 21u);
    for (const auto& registration : sent) EXPECT_FALSE(registration.left) << "no audio reaches the render thread";
}

// A client that registers one asset again and again with new content while
// no stream runs must not leave each registration's audio waiting: the
// registry lets go of the earlier audio, and a newer registration of the
// buffer withdraws the one before it that still waits. None is refused.
TEST_F(Registration, AnAssetRegisteredAgainWhileNoStreamRunsLeavesOneRegistrationsAudioWaiting) {
    configure(48000);
    const std::size_t frames = 5 * 48000;  // 1.8 MB as stereo floats
    // Two files under one asset id and buffer, taken in turn, so each registration brings another
    // path than the one before and can't be treated as a repeat of it.
    const std::vector<std::string> paths = {wav("one.wav", frames, 48000, 2), wav("two.wav", frames, 48000, 2)};
    const auto again = [&](int n) {
        h.send(registration("r" + std::to_string(n), "take", paths[n % 2], 5));
        const json reply = h.completion();
        ASSERT_EQ(reply["ok"], true) << h.last_line;
        // False means that the audio went to the engine and wasn't put off to a later configure,
        // so it is really queued each time.
        EXPECT_EQ(reply["payload"]["pendingInstall"], false);
    };
    again(0);  // the decoder's and the registry's own first allocations
    // The second file is loaded once as well before the measurement, so both have been through the
    // decoder by then.
    again(1);
    const auto before = test_support::live_heap_bytes();
    for (int n = 2; n < 14; ++n) again(n);
    // Without a heap count only this check is left out. The replies and the ledger below are still
    // tested, so the test isn't skipped as the one before it is.
    if (before) {
        // Twelve registrations of 1,920,000 bytes come to about 23 MB, while the bound allows for
        // roughly two.
        EXPECT_LT(*test_support::live_heap_bytes(), *before + (std::size_t{4} << 20))
            << "12 registrations of 1.8 MB each";
    }
    auto& runtime = *h.host.engine_runtime;
    std::lock_guard backlog(runtime.backlog_lock);
    // One and not zero: the asset is still registered, so its newest audio must go on waiting for
    // a render thread, while the thirteen before it have been withdrawn.
    EXPECT_EQ(runtime.queue_ledger.withdraw(std::nullopt), 1u) << "only the newest registration's audio waits";
}

}  // namespace

}  // namespace registration_test
