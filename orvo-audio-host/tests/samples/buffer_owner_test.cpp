// A buffer id plays an asset exactly while a registration of that asset owns
// the id: the registration sent last under it, answered, not unregistered
// since, and not moved to another id. One small model of that rule answers
// what each buffer id plays after any sequence of registrations (kept or
// refused), unregisters and configures; the live engine and an offline
// render of the same ids must both give its answer.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "fixtures.h"
#include "host_harness.h"
#include "process_harness.h"
#include "samples/sample_resample.h"

namespace buffer_owner_test {

namespace {

namespace RC = engine_runtime::runtime_commands;
using host_harness::error_code;
using host_harness::HostHarness;
using nlohmann::json;

constexpr std::uint32_t FILE_RATE = 48000;
// Low enough that a render comes inline in its reply (no file to sync).
constexpr std::uint32_t RENDER_RATE = 8000;
constexpr std::uint32_t BUFFERS[] = {7, 8};
// Each asset's length at the file's rate: the frames the engine is sent, and
// the stretch an offline render sounds for, name the asset.
const std::map<std::string, std::uint64_t> FRAMES = {{"A", 2400}, {"B", 4800}, {"C", 7200}, {"D", 9600}};
constexpr std::uint32_t ENGINE_RATES[] = {48000, 44100};
// The offline render plays buffer BUFFERS[i] from i * SLOT_SECONDS, each slot
// longer than the longest asset.
constexpr double SLOT_SECONDS = 0.25;

// The rule itself, for assets and buffer ids alone. A refused registration
// leaves everything as it was, so it has no step here.
class OwnerModel {
public:
    void register_kept(const std::string& asset, std::uint32_t buffer) {
        unregister(asset);
        registered_[asset] = buffer;
        owner_[buffer] = asset;
    }
    void unregister(const std::string& asset) {
        const auto it = registered_.find(asset);
        if (it == registered_.end()) return;
        if (plays(it->second) == asset) owner_.erase(it->second);
        registered_.erase(it);
    }
    // "" for nothing.
    std::string plays(std::uint32_t buffer) const {
        const auto it = owner_.find(buffer);
        return it == owner_.end() ? std::string() : it->second;
    }

private:
    std::map<std::string, std::uint32_t> registered_;
    std::map<std::uint32_t, std::string> owner_;
};

// A Host served in process. The live engine's buffers are followed from the
// commands it is sent, taken off its queue as its render thread would.
class Session {
public:
    explicit Session(bool configured) {
        for (const auto& [asset, frames] : FRAMES) {
            const std::string path = tmp.file(asset + ".wav");
            fixtures::write_sndfile_floats(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, FILE_RATE, 1,
                                           fixtures::sine(frames, 1, 440, FILE_RATE, 0.5));
            paths_[asset] = path;
        }
        if (configured) configure();
    }

    // Sent and answered before anything else happens; false when the
    // registration was refused.
    bool register_asset(const std::string& asset, std::uint32_t buffer, bool refused) {
        h.send({{"id", "r"},
                {"type", "register_sample_asset"},
                {"assetId", asset},
                {"absolutePath", refused ? tmp.file("missing.wav") : paths_.at(asset)},
                {"format", "wav"},
                {"bufferId", buffer},
                {"usage", "clip"}});
        const json reply = h.completion();
        EXPECT_EQ(error_code(reply), refused ? "decode_failed" : "") << reply.dump();
        follow_engine();
        return !refused;
    }
    void unregister(const std::string& asset) {
        h.answer({{"id", "u"}, {"type", "unregister_sample_asset"}, {"assetId", asset}});
        follow_engine();
    }
    void configure() {
        engine_rate_ = engine_rate_ == ENGINE_RATES[0] ? ENGINE_RATES[1] : ENGINE_RATES[0];
        const json reply = h.answer(host_harness::configure_line("cfg", engine_rate_));
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        // A new engine holds only what the configure sends it.
        live_.clear();
        follow_engine();
    }
    bool configured() const { return engine_rate_ != 0; }

    // What the live engine holds under the id; "" for nothing.
    std::string live_plays(std::uint32_t buffer) const {
        const auto it = live_.find(buffer);
        return it == live_.end() ? std::string() : it->second;
    }

    // What an offline render of a plan that plays every id in BUFFERS sounds
    // under each; "" for silence.
    std::map<std::uint32_t, std::string> offline_plays() {
        std::map<std::uint32_t, std::string> out;
        const json reply = h.answer(render_request());
        if (error_code(reply) == "silent_output") {
            for (const std::uint32_t buffer : BUFFERS) out[buffer] = "";
            return out;
        }
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        const std::vector<float> samples = floats_of(reply["payload"].value("outputBytes", ""));
        const auto slot_frames = static_cast<std::size_t>(SLOT_SECONDS * RENDER_RATE);
        EXPECT_EQ(samples.size(), slot_frames * std::size(BUFFERS));
        for (std::size_t slot = 0; slot < std::size(BUFFERS); ++slot) {
            // The last audible frame of the slot ends its buffer's asset.
            std::size_t sounding = 0;
            for (std::size_t i = 0; i < slot_frames && slot * slot_frames + i < samples.size(); ++i)
                if (std::abs(samples[slot * slot_frames + i]) > 1e-3f) sounding = i + 1;
            out[BUFFERS[slot]] = asset_sounding_for(sounding);
        }
        return out;
    }

    test_support::TempDir tmp;
    HostHarness h;

private:
    json render_request() const {
        json tracks = json::array();
        for (std::size_t slot = 0; slot < std::size(BUFFERS); ++slot) {
            const json region = {{"kind", "audioRegion"},
                                 {"eventId", "e" + std::to_string(slot)},
                                 {"key", "e" + std::to_string(slot)},
                                 {"bufferId", BUFFERS[slot]},
                                 {"voiceId", 1},
                                 {"timelineStartSeconds", SLOT_SECONDS * static_cast<double>(slot)},
                                 {"sourceStartSeconds", 0},
                                 {"durationSeconds", SLOT_SECONDS},
                                 {"gain", 1},
                                 {"reverse", false},
                                 {"fadeInSeconds", 0},
                                 {"fadeOutSeconds", 0},
                                 {"crossfadeInSeconds", 0},
                                 {"crossfadeOutSeconds", 0},
                                 {"allowDeclickIn", false},
                                 {"allowDeclickOut", false}};
            tracks.push_back({{"trackId", "t" + std::to_string(slot)},
                              {"engineTrackId", slot + 1},
                              {"gain", 1},
                              {"pan", 0},
                              {"mute", false},
                              {"solo", false},
                              {"effects", json::array()},
                              {"instrument", {{"kind", "audio"}}},
                              {"eventLanes",
                               {{{"clipId", "c" + std::to_string(slot)},
                                 {"contentOffsetBeats", 0},
                                 {"startBeat", 0},
                                 {"lengthBeats", 4},
                                 {"events", json::array({region})}}}}});
        }
        const json plan = {
            {"schemaVersion", 3},
            {"engineAbiVersion", 4},
            {"revisionId", "owners"},
            {"tempoMap",
             {{{"startBeat", 0}, {"bpm", 120}, {"timeSignatureNumerator", 4}, {"timeSignatureDenominator", 4}}}},
            {"tracks", tracks}};
        return {{"id", "render"},
                {"type", "render_offline"},
                {"config", test_support::EngineSetup{.sample_rate = RENDER_RATE}.json()},
                {"durationSeconds", SLOT_SECONDS * static_cast<double>(std::size(BUFFERS))},
                {"channels", 1},
                {"workspacePolicy", "allow_configured_workspace"},
                {"playbackPlan", plan},
                {"setupBatch",
                 {{"version", 4},
                  {"sequence", 1},
                  {"commands", {{{"type", "set_transport"}, {"playing", true}, {"positionSeconds", 0}}}}}},
                {"tailPolicy", {{"mode", "hard_cut"}}},
                {"outputFormat", "pcm_f32le"}};
    }
    // Raw little-endian floats from their Base64 text.
    static std::vector<float> floats_of(const std::string& base64) {
        static constexpr std::string_view DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::vector<unsigned char> bytes;
        std::uint32_t bits = 0;
        int held = 0;
        for (const char c : base64) {
            const std::size_t digit = DIGITS.find(c);
            if (digit == std::string_view::npos) break;  // the padding
            bits = (bits << 6) | static_cast<std::uint32_t>(digit);
            held += 6;
            if (held >= 8) {
                held -= 8;
                bytes.push_back(static_cast<unsigned char>(bits >> held));
            }
        }
        std::vector<float> out(bytes.size() / sizeof(float));
        std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
        return out;
    }
    // Within 10 ms of an asset's length (the assets' lengths are 50 ms apart).
    static std::string asset_sounding_for(std::size_t frames) {
        if (frames == 0) return "";
        for (const auto& [asset, length] : FRAMES) {
            const double expected = static_cast<double>(length) * RENDER_RATE / FILE_RATE;
            if (std::abs(static_cast<double>(frames) - expected) <= 0.01 * RENDER_RATE) return asset;
        }
        return "unknown (" + std::to_string(frames) + " frames)";
    }
    void follow_engine() {
        while (auto command = h.host.engine_runtime->command_queue.try_pop()) {
            if (const auto* release = command->get_if<RC::RuntimeCommand::ReleaseSampleBuffer>())
                live_.erase(release->buffer_id);
            if (auto* r = std::get_if<RC::RuntimeCommand::RegisterSampleBuffer>(&command->value)) {
                std::size_t frames = r->left ? r->left->size() : 0;
                if (r->waiting != nullptr && r->waiting->left) frames = r->waiting->left->size();
                if (auto* box = std::exchange(r->waiting, nullptr)) box->done();
                live_[r->buffer_id] = asset_of(frames);
            }
        }
    }
    static std::string asset_of(std::uint64_t frames) {
        for (const auto& [asset, length] : FRAMES)
            for (const std::uint32_t rate : ENGINE_RATES)
                if (sample_resample::converted_frame_count(length, FILE_RATE, rate) == frames) return asset;
        return "unknown (" + std::to_string(frames) + " frames)";
    }

    std::map<std::string, std::string> paths_;
    std::map<std::uint32_t, std::string> live_;  // buffer id -> asset
    std::uint32_t engine_rate_ = 0;              // 0: not configured
};

// After every step the live engine (while one is configured) plays what the
// model says under each buffer id, and at the end of each sequence an offline
// render does too: a render builds a whole private engine, so one a sequence
// keeps the test short, and the sequences' lengths vary so that their ends
// fall after short and long histories alike. The assets share two ids, so
// registrations keep taking ids from one another.
TEST(BufferOwners, TheLiveEngineAndAnOfflineRenderPlayWhatTheModelSays) {
    std::mt19937 random(2026);
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    const std::string ASSETS[] = {"A", "B", "C", "D"};
    constexpr int SEQUENCES = 40;
    constexpr std::size_t MAX_STEPS = 16;
    for (int n = 0; n < SEQUENCES; ++n) {
        // Half start before any configure, as a render on an idle sidecar does.
        Session s(n % 2 == 0);
        OwnerModel model;
        std::string steps;
        const auto check_live = [&] {
            if (!s.configured()) return;
            for (const std::uint32_t buffer : BUFFERS)
                EXPECT_EQ(s.live_plays(buffer), model.plays(buffer)) << "the live engine, buffer " << buffer;
        };
        const std::size_t length = 1 + pick(MAX_STEPS);
        for (std::size_t i = 0; i < length; ++i) {
            const std::size_t roll = pick(20);
            const std::string asset = ASSETS[pick(std::size(ASSETS))];
            if (roll < 13) {
                const std::uint32_t buffer = BUFFERS[pick(std::size(BUFFERS))];
                const bool refused = pick(5) == 0;
                steps += asset + "@" + std::to_string(buffer) + (refused ? " refused; " : "; ");
                if (s.register_asset(asset, buffer, refused)) model.register_kept(asset, buffer);
            } else if (roll < 19) {
                steps += "unregister " + asset + "; ";
                s.unregister(asset);
                model.unregister(asset);
            } else {
                steps += "configure; ";
                s.configure();
            }
            if (::testing::Test::HasFatalFailure()) return;
            SCOPED_TRACE("sequence " + std::to_string(n) + ": " + steps);
            check_live();
            if (::testing::Test::HasFailure()) return;
        }
        SCOPED_TRACE("sequence " + std::to_string(n) + ": " + steps);
        const auto offline = s.offline_plays();
        for (const std::uint32_t buffer : BUFFERS)
            EXPECT_EQ(offline.at(buffer), model.plays(buffer)) << "the offline render, buffer " << buffer;
        // The first configure installs what the registry holds, whatever came before.
        if (!s.configured()) {
            s.configure();
            SCOPED_TRACE("then a configure");
            check_live();
        }
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace

}  // namespace buffer_owner_test
