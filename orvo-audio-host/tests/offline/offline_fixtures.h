#pragma once
// Requests and plans for the offline tests, and a block engine that plays a
// scripted signal instead of the engine's mix.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "offline/offline_render.h"

namespace offline_fixtures {

using Json = nlohmann::json;

// A discarded value as an edit removes the key.
inline Json removed() { return Json(Json::value_t::discarded); }

// The request with some top-level keys replaced, added or removed.
inline Json with_edits(Json request, std::initializer_list<std::pair<const char*, Json>> edits) {
    for (const auto& [key, value] : edits) {
        if (value.is_discarded()) request.erase(key);
        else request[key] = value;
    }
    return request;
}

inline Json good_config(std::uint32_t block_size = 512, double rate = 48000.0) {
    return Json{{"version", 4},  {"sampleRate", rate},      {"blockSize", block_size}, {"maxTracks", 4},
                {"maxBuses", 2}, {"maxEffectsPerTrack", 2}, {"maxVoices", 32}};
}

// A synth note event.
inline Json synth_event(const std::string& id, double start_beats, double duration_beats) {
    return Json{{"kind", "synth"},
                {"eventId", id},
                {"key", id},
                {"pitch", 69},
                {"startBeats", start_beats},
                {"durationBeats", duration_beats},
                {"velocity", 100},
                {"voiceId", 1},
                {"frequencyHz", 440.0}};
}

inline Json lane(const std::string& clip, double start_beat, std::vector<Json> events, double content_offset = 0.0) {
    return Json{{"clipId", clip},
                {"contentOffsetBeats", content_offset},
                {"startBeat", start_beat},
                {"lengthBeats", 16.0},
                {"events", std::move(events)}};
}

inline Json track(const std::string& id, std::uint32_t engine_id, std::vector<Json> lanes, bool mute = false,
                  bool solo = false) {
    return Json{{"trackId", id},
                {"engineTrackId", engine_id},
                {"gain", 1.0},
                {"pan", 0.0},
                {"mute", mute},
                {"solo", solo},
                {"effects", Json::array()},
                {"latencySamples", nullptr},
                {"pdcDelaySeconds", nullptr},
                {"instrument", Json{{"kind", "synth"}, {"presetId", "p"}, {"patch", nullptr}}},
                {"eventLanes", std::move(lanes)}};
}

inline Json plan(std::vector<Json> tracks, Json tempo_map = Json::array({Json{{"startBeat", 0.0},
                                                                              {"bpm", 120.0},
                                                                              {"timeSignatureNumerator", 4},
                                                                              {"timeSignatureDenominator", 4}}})) {
    return Json{{"schemaVersion", 3},          {"engineAbiVersion", 4},
                {"revisionId", "rev-1"},       {"tempoMap", std::move(tempo_map)},
                {"tracks", std::move(tracks)}, {"automationLanes", Json::array()}};
}

// One track "t1" (engine id 1) with clip "c1" holding one note at beat 0.
inline Json one_track_plan() { return plan({track("t1", 1, {lane("c1", 0.0, {synth_event("e1", 0.0, 1.0)})})}); }

// A block engine whose blocks come from a function of the absolute frame
// (same value on every channel), counting what it is asked to do.
class ScriptedEngine final : public offline_render::BlockEngine {
public:
    explicit ScriptedEngine(std::function<float(std::uint64_t frame)> signal, std::uint32_t tail_active = 0)
        : signal_(std::move(signal)), tail_active_(tail_active) {}

    void render_block(std::span<float> interleaved, std::size_t channels) override {
        const std::size_t frames = interleaved.size() / channels;
        block_frames.push_back(frames);
        for (std::size_t i = 0; i < frames; ++i)
            for (std::size_t c = 0; c < channels; ++c) interleaved[i * channels + c] = signal_(frame_ + i);
        frame_ += frames;
        if (on_block) on_block();
    }
    void stop() override {
        ++stops;
        stopped_at = frame_;
    }
    std::uint32_t tail_active_count() const override { return tail_active_; }

    std::vector<std::uint64_t> block_frames;  // every rendered block, in order
    std::size_t stops = 0;
    std::uint64_t stopped_at = 0;
    std::function<void()> on_block;

private:
    std::function<float(std::uint64_t)> signal_;
    std::uint32_t tail_active_;
    std::uint64_t frame_ = 0;
};

}  // namespace offline_fixtures
