// In whatever order registrations, unregisters, refusals, stale answers,
// configures and rate changes come, a buffer id plays an asset exactly while
// that asset is registered under it: what the engine was sent for the id is
// what the registry would install there again, and an asset the engine plays
// is one "unregister_sample_asset" finds. An unregister is the latest word
// about its asset: nothing it left brings the asset back.
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "engine_runtime/engine_state.h"
#include "fixtures.h"
#include "host_harness.h"
#include "process_harness.h"
#include "samples/sample_resample.h"

namespace registration_order_test {

namespace {

namespace RC = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;
using host_harness::error_code;
using host_harness::HostHarness;
using nlohmann::json;

constexpr std::uint32_t FILE_RATE = 48000;
// Each asset's frames at the file's rate: no two agree at any rate used here,
// so the frames the engine was sent name the asset.
const std::map<std::string, std::uint64_t> FRAMES = {{"A", 4800}, {"B", 7200}};
constexpr std::uint32_t RATES[] = {44100, 48000, 88200, 96000};

struct Step {
    enum class Kind { Register, Answer, Unregister, Configure, RateChange };
    Kind kind = Kind::Register;
    std::string label;  // the registration's request id
    std::string asset;
    std::uint32_t buffer = 0;
    bool refused = false;             // its file is missing
    std::optional<std::string> code;  // of the answer: "" for success, none for any
};

Step reg(const std::string& label, const std::string& asset, std::uint32_t buffer, bool refused = false) {
    return {Step::Kind::Register, label, asset, buffer, refused, std::nullopt};
}
Step answer(const std::string& label, std::optional<std::string> code = "") {
    return {Step::Kind::Answer, label, "", 0, false, std::move(code)};
}
Step unreg(const std::string& asset) { return {Step::Kind::Unregister, "", asset, 0, false, std::nullopt}; }
Step configure() { return {Step::Kind::Configure, "", "", 0, false, std::nullopt}; }
Step rate_change() { return {Step::Kind::RateChange, "", "", 0, false, std::nullopt}; }

std::string describe(const Step& step) {
    switch (step.kind) {
        case Step::Kind::Register:
            return step.label + ": " + step.asset + "@" + std::to_string(step.buffer) +
                   (step.refused ? " (refused)" : "");
        case Step::Kind::Answer: return "answer " + step.label;
        case Step::Kind::Unregister: return "unregister " + step.asset;
        case Step::Kind::Configure: return "configure";
        case Step::Kind::RateChange: return "stream rate change";
    }
    return "";
}

// A Host driven step by step. Job results are held until a step answers
// them, so the order they are applied in is the test's; the engine's sample
// buffers are followed from the commands it is sent.
class Session {
public:
    Session() {
        for (const auto& [asset, frames] : FRAMES) {
            const std::string path = tmp.file(asset + ".wav");
            fixtures::write_sndfile_floats(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, FILE_RATE, 1,
                                           fixtures::sine(frames, 1, 440, FILE_RATE, 0.5));
            paths[asset] = path;
        }
        do_configure();
    }

    void run(const Step& step) {
        SCOPED_TRACE(describe(step));
        switch (step.kind) {
            case Step::Kind::Register: {
                const json line = {{"id", step.label},
                                   {"type", "register_sample_asset"},
                                   {"assetId", step.asset},
                                   {"absolutePath", step.refused ? tmp.file("missing.wav") : paths.at(step.asset)},
                                   {"format", "wav"},
                                   {"bufferId", step.buffer},
                                   {"usage", "clip"}};
                h.send(line);
                in_flight.insert(step.label);
                break;
            }
            case Step::Kind::Answer: {
                ASSERT_TRUE(in_flight.contains(step.label)) << step.label << " is not in flight";
                while (!results.contains(step.label)) {
                    auto next = h.receive();
                    ASSERT_TRUE(next.has_value()) << "no job result arrived";
                    auto* finished = std::get_if<host::HostCommand::SampleRegistrationFinished>(&next->value);
                    ASSERT_NE(finished, nullptr);
                    const std::string label = finished->job.request_id;
                    results.emplace(label, std::move(*next));
                }
                auto node = results.extract(step.label);
                h.apply(std::move(node.mapped()));
                break;
            }
            case Step::Kind::Unregister:
                h.send({{"id", "u"}, {"type", "unregister_sample_asset"}, {"assetId", step.asset}});
                break;
            case Step::Kind::Configure: do_configure(); break;
            case Step::Kind::RateChange: {
                // What an output stream opening at another rate does before its first buffers.
                render_rate = render_rate == 96000 ? 88200 : 96000;
                ASSERT_TRUE(engine_state::follow_render_rate(*h.host.engine_runtime, render_rate).has_value());
                ASSERT_TRUE(sample_requests::follow_render_rate(h.host.sample_host()).has_value());
                break;
            }
        }
        read_replies();
        follow_engine();
        if (step.kind == Step::Kind::Answer) {
            ASSERT_TRUE(replies.contains(step.label)) << "no reply";
            if (step.code) {
                EXPECT_EQ(error_code(replies.at(step.label)), *step.code) << replies.at(step.label).dump();
            }
        }
    }

    // Every job still in flight answered, one by one.
    void answer_the_rest() {
        while (!in_flight.empty() && !::testing::Test::HasFatalFailure()) run(answer(*in_flight.begin(), std::nullopt));
    }

    // The asset the engine plays under a buffer id; "" for none.
    std::string plays(std::uint32_t buffer) const {
        const auto it = engine.find(buffer);
        return it == engine.end() ? std::string() : it->second;
    }
    // The asset the registry would install under the buffer id again (as a
    // configure does); "" for none.
    std::string registry_installs(std::uint32_t buffer) {
        const auto rate = engine_state::buffer_rate(h.host.engine_control, *h.host.engine_runtime);
        if (!rate) return "not configured";
        auto& runtime = *h.host.engine_runtime;
        auto replayed = h.host.sample_assets.replay_owned_buffers_for_rate(
            *rate, std::set<std::uint32_t>{buffer}, std::nullopt,
            [&](std::uint32_t id) { return runtime.asset_buffer_install(id); });
        if (!replayed) return "replay failed: " + replayed.error();
        return replayed->empty() ? std::string() : replayed->front().asset_id;
    }
    // The assets "unregister_sample_asset" would find.
    std::set<std::string> registered() const {
        std::set<std::string> out;
        for (const auto& [asset, frames] : FRAMES)
            if (h.host.sample_assets.find(asset) != nullptr) out.insert(asset);
        return out;
    }

    // The engine and the registry agree on the buffer id.
    void expect_agreement(std::uint32_t buffer) {
        SCOPED_TRACE("buffer " + std::to_string(buffer));
        const std::string playing = plays(buffer);
        EXPECT_EQ(h.host.engine_runtime->owned_buffer_install(buffer).has_value(), !playing.empty());
        EXPECT_EQ(registry_installs(buffer), playing) << "a configure would change what the buffer plays";
        if (!playing.empty()) {
            EXPECT_TRUE(registered().contains(playing)) << "the engine plays an asset nothing registers";
        }
    }

    test_support::TempDir tmp;
    HostHarness h;
    std::map<std::string, std::string> paths;
    std::set<std::string> in_flight;
    std::map<std::string, host::HostCommand> results;
    std::map<std::string, json> replies;
    std::map<std::uint32_t, std::string> engine;  // buffer id -> asset
    std::uint32_t configured_rate = 44100;
    std::uint32_t render_rate = 0;

private:
    void do_configure() {
        configured_rate = configured_rate == 48000 ? 44100 : 48000;
        h.send(host_harness::configure_line("cfg", configured_rate));
        const auto reply = h.reply();
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ((*reply)["ok"], true) << reply->dump();
        // A new engine holds only what the configure sends it.
        engine.clear();
        follow_engine();
    }
    void read_replies() {
        while (auto reply = h.reply(std::chrono::milliseconds(0))) {
            const std::string id = reply->value("id", "");
            if (in_flight.erase(id) > 0) replies[id] = *reply;
        }
    }
    // Takes what was sent off the queue, as the render thread would.
    std::vector<RC::RuntimeCommand> drain() {
        std::vector<RC::RuntimeCommand> out;
        while (auto command = h.host.engine_runtime->command_queue.try_pop()) out.push_back(std::move(*command));
        return out;
    }
    void follow_engine() {
        for (RC::RuntimeCommand& command : drain()) {
            if (const auto* release = command.get_if<RC::RuntimeCommand::ReleaseSampleBuffer>())
                engine.erase(release->buffer_id);
            if (auto* r = std::get_if<RC::RuntimeCommand::RegisterSampleBuffer>(&command.value)) {
                std::size_t frames = r->left ? r->left->size() : 0;
                if (r->waiting != nullptr && r->waiting->left) frames = r->waiting->left->size();
                if (auto* box = std::exchange(r->waiting, nullptr)) box->done();
                engine[r->buffer_id] = asset_of(frames);
            }
        }
    }
    static std::string asset_of(std::uint64_t frames) {
        for (const auto& [asset, base] : FRAMES)
            for (const std::uint32_t rate : RATES)
                if (sample_resample::converted_frame_count(base, FILE_RATE, rate) == frames) return asset;
        return "unknown (" + std::to_string(frames) + " frames)";
    }
};

struct Order {
    std::string name;
    std::vector<Step> steps;
    std::string plays;                 // under buffer 7 at the end ("" for nothing)
    std::set<std::string> registered;  // what an unregister finds
};

const std::string STALE = "sample_registration_stale";
const std::string CANCELLED = "sample_registration_cancelled";
const std::string FAILED = "decode_failed";

TEST(RegistrationOrders, EachOrderLeavesBuffer7PlayingWhatIsRegisteredThere) {
    // A is registered under 7 and answered before each order.
    const std::vector<Order> orders = {
        {"A again, B refused sent while it decodes, A unregistered",
         {reg("a2", "A", 7), reg("b", "B", 7, true), unreg("A"), answer("b", FAILED), answer("a2", CANCELLED)},
         "",
         {}},
        {"A again, B refused sent while it decodes, A unregistered, A's answer first",
         {reg("a2", "A", 7), reg("b", "B", 7, true), unreg("A"), answer("a2", CANCELLED), answer("b", FAILED)},
         "",
         {}},
        {"A again, B kept sent while it decodes, A unregistered",
         {reg("a2", "A", 7), reg("b", "B", 7), unreg("A"), answer("a2", CANCELLED), answer("b")},
         "B",
         {"B"}},
        {"A again, A unregistered, then B refused",
         {reg("a2", "A", 7), unreg("A"), reg("b", "B", 7, true), answer("b", FAILED), answer("a2", CANCELLED)},
         "",
         {}},
        {"A again, A unregistered, then B refused after A's answer",
         {reg("a2", "A", 7), unreg("A"), reg("b", "B", 7, true), answer("a2", CANCELLED), answer("b", FAILED)},
         "",
         {}},
        {"A again answered stale for B, A unregistered, then B refused",
         {reg("a2", "A", 7), reg("b", "B", 7, true), answer("a2", STALE), unreg("A"), answer("b", FAILED)},
         "",
         {}},
        {"A again answered stale for B, then B refused",
         {reg("a2", "A", 7), reg("b", "B", 7, true), answer("a2", STALE), answer("b", FAILED)},
         "A",
         {"A"}},
        {"A again refused", {reg("a2", "A", 7, true), answer("a2", FAILED)}, "A", {"A"}},
        {"A again, A unregistered", {reg("a2", "A", 7), unreg("A"), answer("a2", CANCELLED)}, "", {}},
        {"B refused", {reg("b", "B", 7, true), answer("b", FAILED)}, "A", {"A"}},
        {"B refused, A unregistered while B decodes",
         {reg("b", "B", 7, true), unreg("A"), answer("b", FAILED)},
         "",
         {}},
        {"B kept", {reg("b", "B", 7), answer("b")}, "B", {"A", "B"}},
        {"B kept, A unregistered while B decodes", {reg("b", "B", 7), unreg("A"), answer("b")}, "B", {"B"}},
        {"B kept, then unregistered", {reg("b", "B", 7), answer("b"), unreg("B")}, "", {"A"}},
        {"A again answered stale for B, B kept",
         {reg("a2", "A", 7), reg("b", "B", 7), answer("a2", STALE), answer("b")},
         "B",
         {"A", "B"}},
        {"A moved to 8, A unregistered, then B refused under 7",
         {reg("a2", "A", 8), unreg("A"), reg("b", "B", 7, true), answer("b", FAILED), answer("a2", CANCELLED)},
         "",
         {}},
        {"A moved to 8 and refused, A unregistered",
         {reg("a2", "A", 8, true), answer("a2", FAILED), unreg("A")},
         "",
         {}},
        {"A again, a configure, A unregistered, then B refused",
         {reg("a2", "A", 7), configure(), unreg("A"), reg("b", "B", 7, true), answer("b", FAILED),
          answer("a2", CANCELLED)},
         "",
         {}},
        {"A again refused across a configure", {reg("a2", "A", 7, true), configure(), answer("a2", STALE)}, "A", {"A"}},
        {"A again, a rate change, A unregistered, then B refused",
         {reg("a2", "A", 7), rate_change(), unreg("A"), reg("b", "B", 7, true), answer("b", FAILED),
          answer("a2", CANCELLED)},
         "",
         {}},
        {"A again refused across a rate change",
         {reg("a2", "A", 7, true), rate_change(), answer("a2", FAILED)},
         "A",
         {"A"}},
        {"A again answered stale for B, a rate change, A unregistered, then B refused",
         {reg("a2", "A", 7), reg("b", "B", 7, true), answer("a2", STALE), rate_change(), unreg("A"),
          answer("b", FAILED)},
         "",
         {}},
    };
    for (const Order& order : orders) {
        SCOPED_TRACE(order.name);
        Session s;
        s.run(reg("a1", "A", 7));
        s.run(answer("a1"));
        ASSERT_EQ(s.plays(7), "A");
        for (const Step& step : order.steps) {
            s.run(step);
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_EQ(s.plays(7), order.plays);
        EXPECT_EQ(s.registered(), order.registered);
        s.expect_agreement(7);
        s.expect_agreement(8);
        // A configure installs what the registry holds: the buffer plays on.
        s.run(configure());
        EXPECT_EQ(s.plays(7), order.plays) << "after a configure";
        // Unregistering what is registered leaves nothing playing.
        for (const std::string& asset : order.registered) s.run(unreg(asset));
        EXPECT_EQ(s.plays(7), "") << "after unregistering every asset";
    }
}

// Random short sequences of every kind of step, each from A registered under
// 7: after each step the engine and the registry agree on buffers 7 and 8.
TEST(RegistrationOrders, AnySequenceKeepsTheEngineAndTheRegistryAgreed) {
    std::mt19937 random(71);
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    constexpr int SEQUENCES = 150;
    constexpr int STEPS = 6;
    for (int n = 0; n < SEQUENCES; ++n) {
        Session s;
        s.run(reg("a", "A", 7));
        s.run(answer("a"));
        std::vector<std::string> trace;
        int sent = 0;
        for (int i = 0; i < STEPS; ++i) {
            Step step;
            // At most two decode at once, so every job starts when it is sent.
            const std::size_t roll = pick(20);
            if (roll < 6 && !s.in_flight.empty()) {
                auto it = s.in_flight.begin();
                std::advance(it, static_cast<long>(pick(s.in_flight.size())));
                step = answer(*it, std::nullopt);
            } else if (roll < 14 && s.in_flight.size() < 2) {
                const std::string asset = pick(2) == 0 ? "A" : "B";
                const std::uint32_t buffer = pick(3) == 0 ? 8 : 7;
                step = reg("r" + std::to_string(++sent), asset, buffer, pick(3) == 0);
            } else if (roll < 18) {
                step = unreg(pick(2) == 0 ? "A" : "B");
            } else {
                step = pick(2) == 0 ? configure() : rate_change();
            }
            trace.push_back(describe(step));
            std::string steps;
            for (const std::string& t : trace) steps += t + "; ";
            SCOPED_TRACE("sequence " + std::to_string(n) + ": " + steps);
            s.run(step);
            if (::testing::Test::HasFatalFailure()) return;
            s.expect_agreement(7);
            s.expect_agreement(8);
            if (::testing::Test::HasFailure()) return;
        }
        s.answer_the_rest();
        SCOPED_TRACE("sequence " + std::to_string(n) + ", every job answered");
        s.expect_agreement(7);
        s.expect_agreement(8);
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace

}  // namespace registration_order_test
