/*
 * Builds a synthetic plan as a JSON tree and returns it as text through json_text::to_compact. One
 * loop over the tracks fills two arrays side by side, the tracks with their events and the
 * automation lanes, and both move into the plan once the loop ends. A lane is tied to its track by
 * the trackId string, which it repeats in its target. Nothing is random or kept between calls, so
 * equal arguments give equal plans, and plan_index changes nothing but the revisionId.
 */
#pragma once
// The dense plan the plan benchmarks share: 64 tracks (sampler, synth and
// audio in turn) holding the given number of events spread over them, with
// two automation lanes per track.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control/json_text.h"

namespace dense_plan {

using nlohmann::json;

constexpr int TRACKS = 64;

inline std::string make_plan_text(int plan_index, int events) {
    json plan;
    plan["schemaVersion"] = 3u;
    plan["engineAbiVersion"] = 4u;
    plan["revisionId"] = fmt::format("bench-{}", plan_index);
    plan["tempoMap"] = json::array(
        {json{{"startBeat", 0.0}, {"bpm", 128.0}, {"timeSignatureNumerator", 4u}, {"timeSignatureDenominator", 4u}}});
    json tracks = json::array();
    json lanes = json::array();
    for (int t = 0; t < TRACKS; ++t) {
        const std::string track_id = fmt::format("track-{}", t);
        // The remainder picks both the instrument and the event type: 0 is sampler, 1 synth, 2
        // audio. Over 64 tracks that makes 22, 21 and 21 of them.
        const int kind = t % 3;
        // engineTrackId counts from 1 while the trackId string counts from 0. The filter has to
        // stay first in effects, because the fx lane below addresses slot 0 and its cutoffHz.
        json track{{"trackId", track_id},
                   {"engineTrackId", static_cast<unsigned>(t + 1)},
                   {"gain", 0.8},
                   {"pan", 0.0},
                   {"mute", false},
                   {"solo", false},
                   {"effects", json::array({json{{"kind", "filter"}, {"cutoffHz", 1200.0}},
                                            json{{"kind", "delay"}, {"wet", 0.2}}})},
                   {"latencySamples", nullptr},
                   {"pdcDelaySeconds", 0.002}};
        if (kind == 0)
            track["instrument"] = json{{"kind", "sampler"},
                                       {"presetId", "kit"},
                                       {"sampleHandles", json::array({json{{"assetId", "a1"}, {"bufferId", 1u}}})}};
        else if (kind == 1)
            track["instrument"] = json{{"kind", "synth"},
                                       {"presetId", "lead"},
                                       {"patch", json{{"patchVersion", 2u}, {"oscA", json{{"level", 0.5}}}}}};
        else track["instrument"] = json{{"kind", "audio"}};
        // The first events % TRACKS tracks take one event more, so the counts add up to events.
        // With 1000 events, 1000 / 64 is 15 and 40 are left over: tracks 0 to 39 hold 16 and
        // tracks 40 to 63 hold 15.
        const int count = events / TRACKS + (t < events % TRACKS ? 1 : 0);
        // An explicit array, since a default json value is null: a track without events then still
        // writes [].
        json list = json::array();
        for (int e = 0; e < count; ++e) {
            // Event and voice ids restart on each track, so they are unique only within their
            // track.
            const std::string id = fmt::format("e{}", e);
            const double beat = 0.25 * e;
            // Sampler notes last exactly one quarter-beat step and sit end to end; synth notes
            // last two steps, so neighbours overlap. Audio regions are placed in seconds instead
            // of beats: region e starts at 0.1 * e and ends where the next begins.
            if (kind == 0)
                list.push_back(json{{"kind", "sampler"},
                                    {"eventId", id},
                                    {"key", "k"},
                                    {"pitch", 36u + e % 24},
                                    {"startBeats", beat},
                                    {"durationBeats", 0.25},
                                    {"velocity", 100u},
                                    {"bufferId", 1u},
                                    {"voiceId", static_cast<unsigned>(e + 1)},
                                    {"playbackRate", 1.0},
                                    {"gain", 0.8},
                                    {"envelope", json{{"attackMs", 2.0}, {"releaseMs", 80.0}}}});
            else if (kind == 1)
                list.push_back(json{{"kind", "synth"},
                                    {"eventId", id},
                                    {"key", "n"},
                                    {"pitch", 60u},
                                    {"startBeats", beat},
                                    {"durationBeats", 0.5},
                                    {"velocity", 90u},
                                    {"voiceId", static_cast<unsigned>(e + 1)},
                                    {"frequencyHz", 261.6255653005986}});
            else
                list.push_back(json{{"kind", "audioRegion"},
                                    {"eventId", id},
                                    {"key", "take"},
                                    {"bufferId", 2u},
                                    {"voiceId", static_cast<unsigned>(e + 1)},
                                    {"timelineStartSeconds", 0.1 * e},
                                    {"sourceStartSeconds", 0.0},
                                    {"durationSeconds", 0.1},
                                    {"gain", 1.0},
                                    {"reverse", false},
                                    {"fadeInSeconds", 0.005},
                                    {"fadeOutSeconds", 0.005},
                                    {"crossfadeInSeconds", 0.0},
                                    {"crossfadeOutSeconds", 0.0},
                                    {"allowDeclickIn", true},
                                    {"allowDeclickOut", true}});
        }
        // At a quarter beat per event, the clip's 65536 beats have room for 262144 note starts.
        track["eventLanes"] = json::array({json{{"clipId", fmt::format("clip-{}", t)},
                                                {"contentOffsetBeats", 0.0},
                                                {"startBeat", 0.0},
                                                {"lengthBeats", 65536.0},
                                                {"events", std::move(list)}}});
        tracks.push_back(std::move(track));

        json points = json::array();
        // A sawtooth: the value climbs from -12 to -1 over twelve points and drops back at p = 12,
        // beat 48. The last point lies at beat 252.
        for (int p = 0; p < 64; ++p) points.push_back(json{{"timeBeats", 4.0 * p}, {"value", -12.0 + (p % 12)}});
        lanes.push_back(json{{"laneId", fmt::format("vol-{}", t)},
                             {"trackId", track_id},
                             {"target", json{{"kind", "track"}, {"trackId", track_id}, {"param", "volume"}}},
                             {"points", points}});
        lanes.push_back(json{
            {"laneId", fmt::format("fx-{}", t)},
            {"trackId", track_id},
            {"target", json{{"kind", "effect"}, {"trackId", track_id}, {"slot", 0u}, {"param", "cutoffHz"}}},
            {"points",
             json::array({json{{"timeBeats", 0.0}, {"value", 200.0}}, json{{"timeBeats", 64.0}, {"value", 8000.0}}})}});
    }
    plan["tracks"] = std::move(tracks);
    plan["automationLanes"] = std::move(lanes);
    return json_text::to_compact(plan);
}

}  // namespace dense_plan
