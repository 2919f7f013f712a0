// A registration refused, whatever refuses it, leaves what was there before
// it: the asset registered earlier stays registered under its buffer id, the
// engine is sent nothing for that buffer, the next configure installs it
// there again, and its unregistration finds it and releases the buffer.
#include <fcntl.h>
#include <unistd.h>

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "alloc_guard.h"
#include "change_on_read.h"
#include "engine_runtime/engine_state.h"
#include "fixtures.h"
#include "host_harness.h"
#include "process_harness.h"

namespace refused_registration_test {

namespace {

namespace RC = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;
using host_harness::error_code;
using host_harness::HostHarness;
using nlohmann::json;

constexpr std::uint32_t BUFFER = 7;
constexpr std::size_t KEPT_FRAMES = 4800;  // at 48 kHz

// A command sent to the engine about a sample buffer.
struct Sent {
    bool release = false;
    std::uint32_t buffer = 0;
    std::size_t frames = 0;  // of a registration
};

// What was sent about sample buffers since the last call: the queue is
// emptied (each registration's audio let go as the render thread would),
// the backlog only read.
std::vector<Sent> sent_to_engine(hub::EngineRuntime& runtime) {
    std::vector<Sent> out;
    const auto note = [&](RC::RuntimeCommand& command) {
        if (const auto* release = command.get_if<RC::RuntimeCommand::ReleaseSampleBuffer>())
            out.push_back({true, release->buffer_id, 0});
        if (auto* reg = std::get_if<RC::RuntimeCommand::RegisterSampleBuffer>(&command.value)) {
            std::size_t frames = reg->left ? reg->left->size() : 0;
            if (reg->waiting != nullptr && reg->waiting->left) frames = reg->waiting->left->size();
            out.push_back({false, reg->buffer_id, frames});
        }
    };
    while (auto command = runtime.command_queue.try_pop()) {
        note(*command);
        if (auto* reg = std::get_if<RC::RuntimeCommand::RegisterSampleBuffer>(&command->value))
            if (auto* box = std::exchange(reg->waiting, nullptr)) box->done();
    }
    std::lock_guard backlog(runtime.backlog_lock);
    for (RC::RuntimeCommand& command : runtime.backlog) note(command);
    return out;
}

class RefusedRegistration : public ::testing::Test {
protected:
    std::string wav(const std::string& name, std::size_t frames) {
        const std::string path = tmp.file(name);
        fixtures::write_sndfile_floats(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1,
                                       fixtures::sine(frames, 1, 440, 48000, 0.5));
        return path;
    }
    static json registration(const std::string& id, const std::string& asset, const std::string& path,
                             std::uint32_t buffer) {
        return {{"id", id},         {"type", "register_sample_asset"},
                {"assetId", asset}, {"absolutePath", path},
                {"format", "wav"},  {"bufferId", buffer},
                {"usage", "clip"}};
    }
    void configure(double rate) {
        const json reply = h.answer(host_harness::configure_line("cfg", rate));
        ASSERT_EQ(reply["ok"], true) << h.last_line;
    }
    // The frames of each registration sent for the buffer since the last look.
    std::vector<std::size_t> installed_at(std::uint32_t buffer) {
        std::vector<std::size_t> frames;
        for (const Sent& sent : sent_to_engine(*h.host.engine_runtime))
            if (!sent.release && sent.buffer == buffer) frames.push_back(sent.frames);
        return frames;
    }
    // Its unregistration finds the asset and releases the buffer.
    void expect_unregistration_releases(const std::string& asset, std::uint32_t buffer) {
        const json gone = h.answer({{"id", "u"}, {"type", "unregister_sample_asset"}, {"assetId", asset}});
        EXPECT_EQ(gone["ok"], true) << gone.dump();
        bool released = false;
        for (const Sent& sent : sent_to_engine(*h.host.engine_runtime))
            released |= sent.release && sent.buffer == buffer;
        EXPECT_TRUE(released);
    }

    // The engine refuses the next registration: its command backlog is full.
    void fill_backlog() {
        auto& runtime = *h.host.engine_runtime;
        while (runtime.command_queue.try_push(RC::RuntimeCommand::ReleaseAll{})) {}
        std::lock_guard backlog(runtime.backlog_lock);
        for (std::size_t i = 0; i < hub::BACKLOG_CAPACITY; ++i)
            runtime.backlog.push_back(RC::RuntimeCommand::ReleaseAll{});
    }
    // The engine refuses the next registration of an id it does not hold.
    void hold_buffer_limit() {
        auto& runtime = *h.host.engine_runtime;
        std::lock_guard control(runtime.control_lock);
        for (std::uint32_t id = 100; id < 100 + hub::SAMPLE_BUFFER_LIMIT; ++id)
            runtime.control.buffers[id] = runtime.buffer_install_sequence.fetch_add(1) + 1;
    }
    // What an output stream opening at `rate` does before its first buffers;
    // the replay's result.
    std::expected<void, std::string> stream_rate(std::uint32_t rate) {
        EXPECT_TRUE(engine_state::follow_render_rate(*h.host.engine_runtime, rate).has_value());
        return sample_requests::follow_render_rate(h.host.sample_host());
    }
    // The job results of the registrations `ids`, taken in whatever order
    // their decodes end, for the test to apply in its own.
    std::map<std::string, host::HostCommand> results_of(const std::vector<std::string>& ids) {
        std::map<std::string, host::HostCommand> out;
        while (out.size() < ids.size()) {
            auto next = h.receive();
            if (!next) {
                ADD_FAILURE() << "no job result arrived";
                break;
            }
            std::string id = std::get<host::HostCommand::SampleRegistrationFinished>(next->value).job.request_id;
            out.emplace(std::move(id), std::move(*next));
        }
        return out;
    }

    test_support::TempDir tmp;
    HostHarness h;
};

TEST_F(RefusedRegistration, LeavesTheAssetRegisteredBeforeItPlayingAndFindable) {
    auto& runtime = *h.host.engine_runtime;
    const std::string kept = wav("kept.wav", KEPT_FRAMES);
    const std::string decodable = wav("decodable.wav", 2 * KEPT_FRAMES);
    fixtures::write_bytes(tmp.file("junk.wav"), {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
    fixtures::write_one_hertz_wav(tmp.file("slow.wav"));
    const auto fill = [&] { fill_backlog(); };
    const auto hold = [&] { hold_buffer_limit(); };

    struct Refusal {
        std::string name;
        std::string path;  // empty: a file that changes while it is read
        std::string code;
        std::function<void()> engine_refuses;
        bool new_buffer_only = false;  // the engine refuses only an id it does not hold yet
    };
    const std::vector<Refusal> refusals = {
        {"a missing file", tmp.file("missing.wav"), "decode_failed", nullptr},
        {"a file that does not decode", tmp.file("junk.wav"), "decode_failed", nullptr},
        {"a file over the decode bounds", tmp.file("slow.wav"), "too_large", nullptr},
        {"a file changed while it was read", "", "decode_failed", nullptr},
        {"a full command backlog", decodable, "engine_busy", fill},
        {"4096 buffers held", decodable, "sample_buffer_capacity", hold, true},
    };
    struct Shape {
        std::string name;
        std::string asset;
        std::uint32_t buffer = 0;
        // A decodable registration of the asset under this id sent first,
        // superseded by the refused one while it decodes.
        std::optional<std::uint32_t> superseded_under;
    };
    const std::vector<Shape> shapes = {
        {"the asset again", "kept", BUFFER, std::nullopt},
        {"the asset under another id", "kept", 8, std::nullopt},
        {"another asset under its id", "other", BUFFER, std::nullopt},
        {"the asset twice, the first superseded", "kept", 8, 9},
        {"the asset again, then another asset under its id", "other", BUFFER, BUFFER},
    };
    int n = 0;
    for (const Refusal& refusal : refusals) {
        for (const Shape& shape : shapes) {
            if (refusal.new_buffer_only && shape.buffer == BUFFER) continue;
            SCOPED_TRACE(refusal.name + ", " + shape.name);
            configure(48000);
            h.send(registration("k", "kept", kept, BUFFER));
            ASSERT_EQ(h.completion()["ok"], true) << h.last_line;
            const std::uint64_t generation = h.host.sample_assets.find("kept")->generation;
            const auto install = runtime.asset_buffer_install(BUFFER);
            ASSERT_TRUE(install.has_value());
            sent_to_engine(runtime);

            std::string path = refusal.path;
            std::optional<change_on_read::ChangeOnRead> change;
            if (path.empty()) {
                path = wav("changing" + std::to_string(++n) + ".wav", KEPT_FRAMES);
                change.emplace(path, [path] {
                    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
                    ASSERT_GE(fd, 0);
                    const std::vector<char> tail(4096, 0);
                    ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
                    ::close(fd);
                });
            }
            if (refusal.engine_refuses) refusal.engine_refuses();
            if (shape.superseded_under) h.send(registration("s", "kept", decodable, *shape.superseded_under));
            h.send(registration("r", shape.asset, path, shape.buffer));
            std::map<std::string, json> replies;
            for (int i = 0; i < (shape.superseded_under ? 2 : 1); ++i) {
                const json reply = h.completion();
                replies[reply.value("id", "")] = reply;
            }
            change.reset();
            EXPECT_EQ(error_code(replies["r"]), refusal.code) << replies["r"].dump();
            if (shape.superseded_under) {
                EXPECT_EQ(error_code(replies["s"]), "sample_registration_stale");
            }

            // The registry keeps the earlier registration, owning its buffer id.
            const auto* asset = h.host.sample_assets.find("kept");
            EXPECT_NE(asset, nullptr) << "the earlier registration is forgotten";
            if (asset != nullptr) {
                EXPECT_EQ(asset->generation, generation);
                EXPECT_EQ(asset->buffer_id, BUFFER);
                EXPECT_TRUE(asset->decoded.has_value());
                EXPECT_TRUE(h.host.sample_assets.owns_buffer(
                    *asset, [&](std::uint32_t id) { return runtime.asset_buffer_install(id); }));
            }
            EXPECT_EQ(h.host.sample_assets.find("other"), nullptr);
            // The engine keeps playing it: nothing was sent for its buffer.
            EXPECT_EQ(runtime.asset_buffer_install(BUFFER), install);
            for (const Sent& sent : sent_to_engine(runtime))
                EXPECT_NE(sent.buffer, BUFFER) << (sent.release ? "released" : "replaced");

            // A configure installs it there again, at the new rate.
            configure(44100);
            EXPECT_EQ(installed_at(BUFFER), std::vector<std::size_t>{KEPT_FRAMES * 44100 / 48000});

            expect_unregistration_releases("kept", BUFFER);
            h.host.sample_assets.remove("kept");
        }
    }
}

// A configure while the asset's newer registration decodes installs the
// registration that one would replace: it plays on in the new engine, and
// once the newer one is answered stale (the configure came after it) the
// registry and the engine still agree on what the buffer holds.
TEST_F(RefusedRegistration, AConfigureWhileANewerOneDecodesKeepsTheEarlierOnePlaying) {
    auto& runtime = *h.host.engine_runtime;
    const std::string kept = wav("kept.wav", KEPT_FRAMES);
    const std::string decodable = wav("decodable.wav", 2 * KEPT_FRAMES);
    struct Case {
        std::string name;
        std::string path;
        std::uint32_t buffer;
    };
    const std::vector<Case> cases = {
        {"the asset again, its file missing", tmp.file("missing.wav"), BUFFER},
        {"the asset under another id, its file missing", tmp.file("missing.wav"), 8},
        {"the asset under another id", decodable, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(48000);
        h.send(registration("k", "kept", kept, BUFFER));
        ASSERT_EQ(h.completion()["ok"], true) << h.last_line;
        const std::uint64_t generation = h.host.sample_assets.find("kept")->generation;
        sent_to_engine(runtime);

        h.send(registration("r", "kept", c.path, c.buffer));
        configure(44100);
        EXPECT_EQ(installed_at(BUFFER), std::vector<std::size_t>{KEPT_FRAMES * 44100 / 48000})
            << "the new engine does not play the asset meanwhile";
        const auto install = runtime.asset_buffer_install(BUFFER);

        const json reply = h.completion();
        EXPECT_EQ(error_code(reply), "sample_registration_stale") << reply.dump();
        const auto* asset = h.host.sample_assets.find("kept");
        ASSERT_NE(asset, nullptr) << "the earlier registration is forgotten";
        EXPECT_EQ(asset->generation, generation);
        EXPECT_EQ(asset->buffer_id, BUFFER);
        EXPECT_TRUE(h.host.sample_assets.owns_buffer(
            *asset, [&](std::uint32_t id) { return runtime.asset_buffer_install(id); }));
        EXPECT_EQ(runtime.asset_buffer_install(BUFFER), install);
        EXPECT_TRUE(installed_at(BUFFER).empty());

        expect_unregistration_releases("kept", BUFFER);
        h.host.sample_assets.remove("kept");
    }
}

// The buffer a registration held goes once the asset's registration under
// another id is kept, or when the asset is unregistered while that one
// decodes: the engine does not keep playing an asset the registry forgot.
TEST_F(RefusedRegistration, TheBufferItHeldGoesOnceTheAssetMovesOrGoes) {
    auto& runtime = *h.host.engine_runtime;
    const std::string kept = wav("kept.wav", KEPT_FRAMES);
    struct Case {
        std::string name;
        bool unregistered;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"the move is kept", false, ""},
        {"unregistered while it moves", true, "sample_registration_cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(48000);
        h.send(registration("k", "kept", kept, BUFFER));
        ASSERT_EQ(h.completion()["ok"], true) << h.last_line;
        sent_to_engine(runtime);

        h.send(registration("m", "kept", kept, 8));
        if (c.unregistered) {
            EXPECT_EQ(h.answer({{"id", "u"}, {"type", "unregister_sample_asset"}, {"assetId", "kept"}})["ok"], true);
        }
        const json moved = h.completion();
        EXPECT_EQ(error_code(moved), c.code) << moved.dump();
        bool released = false;
        for (const Sent& sent : sent_to_engine(runtime)) released |= sent.release && sent.buffer == BUFFER;
        EXPECT_TRUE(released) << "buffer 7 still plays the asset";
        EXPECT_EQ(runtime.asset_buffer_install(BUFFER), std::nullopt);

        configure(44100);
        for (const Sent& sent : sent_to_engine(runtime)) EXPECT_NE(sent.buffer, BUFFER);
        h.host.sample_assets.remove("kept");
    }
}

// Each refusal puts the earlier registration back itself, also where the
// engine no longer holds it (a stale answer leaves it only while the engine
// does): "kept" under 7, moved to 8 and refused after "other", sent later
// under 7, was kept there. "kept" stays registered under 7 without the
// buffer, as an asset a later request took the id from: "other" plays on,
// nothing is sent for 7 or 8, and the unregistration of "kept" finds it and
// leaves 7 as it is.
TEST_F(RefusedRegistration, PutsTheEarlierOneBackWhereALaterRequestTookItsBuffer) {
    auto& runtime = *h.host.engine_runtime;
    const std::string kept = wav("kept.wav", KEPT_FRAMES);
    const std::string decodable = wav("decodable.wav", 2 * KEPT_FRAMES);
    const std::string other = wav("other.wav", 3 * KEPT_FRAMES);
    struct Refusal {
        std::string name;
        std::string path;
        std::string code;
        std::function<void()> before_answer;
        std::size_t fail_allocations_from = 0;  // while the answer is applied; 0: none fail
    };
    const std::vector<Refusal> refusals = {
        {"its file is missing", tmp.file("missing.wav"), "decode_failed", nullptr},
        // 9,600 frames at 96 kHz are 76.8 KB a channel.
        {"its conversion to the rate the stream moved to fails", decodable, "sample_resample_failed",
         [&] {
             ASSERT_TRUE(stream_rate(96000).has_value());
             sent_to_engine(runtime);
         },
         32 << 10},
        {"4096 buffers held", decodable, "sample_buffer_capacity", [&] { hold_buffer_limit(); }},
        {"a full command backlog", decodable, "engine_busy", [&] { fill_backlog(); }},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        ASSERT_TRUE(engine_state::follow_render_rate(runtime, 48000).has_value());
        configure(48000);
        h.send(registration("k", "kept", kept, BUFFER));
        ASSERT_EQ(h.completion()["ok"], true) << h.last_line;
        const std::uint64_t generation = h.host.sample_assets.find("kept")->generation;

        h.send(registration("r", "kept", refusal.path, 8));
        h.send(registration("o", "other", other, BUFFER));
        auto results = results_of({"r", "o"});
        ASSERT_EQ(results.size(), 2u);
        ASSERT_EQ(h.completion(std::move(results.at("o")))["ok"], true) << h.last_line;
        sent_to_engine(runtime);
        if (refusal.before_answer) refusal.before_answer();
        const auto install = runtime.asset_buffer_install(BUFFER);
        ASSERT_TRUE(install.has_value());
        json reply;
        {
            std::optional<test_support::FailAllocations> fail;
            if (refusal.fail_allocations_from != 0) fail.emplace(refusal.fail_allocations_from);
            reply = h.completion(std::move(results.at("r")));
        }
        EXPECT_EQ(error_code(reply), refusal.code) << reply.dump();

        const auto* asset = h.host.sample_assets.find("kept");
        EXPECT_NE(asset, nullptr) << "the refusal forgot the earlier registration";
        if (asset != nullptr) {
            EXPECT_EQ(asset->generation, generation);
            EXPECT_EQ(asset->buffer_id, BUFFER);
            EXPECT_FALSE(h.host.sample_assets.owns_buffer(
                *asset, [&](std::uint32_t id) { return runtime.asset_buffer_install(id); }));
        }
        EXPECT_EQ(runtime.asset_buffer_install(BUFFER), install) << "buffer 7 no longer plays the later request";
        for (const Sent& sent : sent_to_engine(runtime)) {
            EXPECT_NE(sent.buffer, BUFFER) << (sent.release ? "released" : "replaced");
            EXPECT_NE(sent.buffer, 8u) << (sent.release ? "released" : "installed");
        }
        if (asset != nullptr) {
            EXPECT_EQ(h.answer({{"id", "u"}, {"type", "unregister_sample_asset"}, {"assetId", "kept"}})["ok"], true)
                << h.last_line;
            for (const Sent& sent : sent_to_engine(runtime)) EXPECT_NE(sent.buffer, BUFFER) << "released";
        }
        h.host.sample_assets.remove("kept");
        h.host.sample_assets.remove("other");
    }
}

// A refusal that puts the earlier registration back sends it again at the
// rate in force when the stream's rate moved while the newer one decoded and
// the earlier could not follow then (no memory for its conversion).
TEST_F(RefusedRegistration, PutBackAfterTheStreamMovedItPlaysAtTheStreamsRate) {
    auto& runtime = *h.host.engine_runtime;
    const std::string kept = wav("kept.wav", KEPT_FRAMES);
    configure(48000);
    h.send(registration("k", "kept", kept, BUFFER));
    ASSERT_EQ(h.completion()["ok"], true) << h.last_line;
    sent_to_engine(runtime);

    h.send(registration("r", "kept", tmp.file("missing.wav"), BUFFER));
    auto results = results_of({"r"});
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(engine_state::follow_render_rate(runtime, 96000).has_value());
    {
        // 9,600 frames at 96 kHz are 38.4 KB a channel.
        test_support::FailAllocations fail(16 << 10);
        EXPECT_FALSE(sample_requests::follow_render_rate(h.host.sample_host()).has_value());
    }
    EXPECT_TRUE(installed_at(BUFFER).empty()) << "the stream's start converted it after all";

    EXPECT_EQ(error_code(h.completion(std::move(results.at("r")))), "decode_failed") << h.last_line;
    EXPECT_EQ(installed_at(BUFFER), std::vector<std::size_t>{2 * KEPT_FRAMES})
        << "buffer 7 plays the asset at the rate the stream left";
    const auto* record = h.host.sample_assets.installed_buffer(BUFFER);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->target_rate, 96000u);
}

}  // namespace

}  // namespace refused_registration_test
