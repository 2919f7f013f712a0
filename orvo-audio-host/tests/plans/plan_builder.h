/*
 * Assembles playback plans in memory from a few arguments per record. The note and region builders
 * each return one lane event, track wraps a list of them in a single lane beside an instrument,
 * and plan joins the tracks to a tempo map under the current schema and engine ABI versions.
 * Arguments are taken by value and moved or copied into the records, and calls share no state.
 * Ids, ranges and order are not checked here, so the caller must choose values that suit the test.
 */
#pragma once
// Plans built in code, record by record, for the scheduler and preparation
// tests (each track holds one lane at beat 0 without content offset).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "plans/playback_plan.h"

namespace plan_builder {

using plan_tempo::PlaybackTempoMapSegment;
using playback_plan::PlaybackInstrumentProgram;
using playback_plan::PlaybackLaneEvent;
using playback_plan::PlaybackPlan;
using playback_plan::PlaybackPlanTrack;

inline PlaybackTempoMapSegment tempo(double start_beat, double bpm) { return {start_beat, bpm, 4, 4}; }

// The default map is one 120 bpm segment from beat 0, so a beat lasts 0.5 seconds unless the
// caller passes another map.
inline PlaybackPlan plan(std::vector<PlaybackPlanTrack> tracks,
                         std::vector<PlaybackTempoMapSegment> tempo_map = {tempo(0.0, 120.0)}) {
    PlaybackPlan p;
    p.schema_version = playback_plan::SCHEMA_VERSION;
    p.engine_abi_version = playback_plan::ENGINE_ABI_VERSION;
    p.revision_id = "rev";
    p.tempo_map = std::move(tempo_map);
    p.tracks = std::move(tracks);
    return p;
}

inline PlaybackPlanTrack track(std::uint32_t engine_track_id, PlaybackInstrumentProgram instrument,
                               std::vector<PlaybackLaneEvent> events) {
    PlaybackPlanTrack t;
    // Engine id 3 gives track id "t3", so distinct engine ids give distinct track ids, while the
    // clip id is the same in each track.
    t.track_id = "t" + std::to_string(engine_track_id);
    t.engine_track_id = engine_track_id;
    t.instrument = std::move(instrument);
    playback_plan::PlaybackEventLane lane;
    lane.clip_id = "clip";
    lane.length_beats = 65536.0;
    lane.events = std::move(events);
    t.event_lanes.push_back(std::move(lane));
    return t;
}

inline PlaybackInstrumentProgram sampler_program(std::string preset = "kit") {
    return {PlaybackInstrumentProgram::Sampler{std::move(preset), {}}};
}
inline PlaybackInstrumentProgram synth_program(nlohmann::json patch = nullptr, std::string preset = "pad") {
    return {PlaybackInstrumentProgram::Synth{std::move(preset), std::move(patch)}};
}
inline PlaybackInstrumentProgram audio_program() { return {PlaybackInstrumentProgram::Audio{}}; }

inline PlaybackLaneEvent sampler_note(std::string id, std::uint32_t voice, double start_beats, double duration_beats,
                                      std::uint8_t velocity = 100, std::uint32_t buffer = 1) {
    PlaybackLaneEvent::Sampler e;
    // The id is copied here and moved in the next statement. In the other order event_id would
    // read a moved-from string.
    e.event_id = id;
    e.key = std::move(id);
    e.pitch = 60;
    e.start_beats = start_beats;
    e.duration_beats = duration_beats;
    e.velocity = velocity;
    e.buffer_id = buffer;
    e.voice_id = voice;
    return {e};
}

inline PlaybackLaneEvent release_sample(std::string id, std::uint32_t voice, std::string parent, double start_beats,
                                        double duration_beats) {
    PlaybackLaneEvent event = sampler_note(std::move(id), voice, start_beats, duration_beats);
    // std::get throws on any other alternative, which cannot happen here because sampler_note
    // returns a Sampler.
    std::get<PlaybackLaneEvent::Sampler>(event.value).release_of = std::move(parent);
    return event;
}

inline PlaybackLaneEvent synth_note(std::string id, std::uint32_t voice, double start_beats, double duration_beats,
                                    std::uint8_t pitch = 60, std::uint8_t velocity = 100,
                                    double frequency_hz = 261.625) {
    PlaybackLaneEvent::Synth e;
    e.event_id = id;
    e.key = std::move(id);
    e.pitch = pitch;
    e.start_beats = start_beats;
    e.duration_beats = duration_beats;
    e.velocity = velocity;
    e.voice_id = voice;
    e.frequency_hz = frequency_hz;
    return {e};
}

// Placed in seconds, unlike the notes, which use beats: at 120 bpm a start of 1.0 falls on beat 2.
inline PlaybackLaneEvent region(std::string id, std::uint32_t voice, double start_seconds, double duration_seconds,
                                double source_start_seconds = 0.0, bool reverse = false, std::uint32_t buffer = 7) {
    PlaybackLaneEvent::AudioRegion e;
    e.event_id = id;
    e.key = std::move(id);
    e.buffer_id = buffer;
    e.voice_id = voice;
    e.timeline_start_seconds = start_seconds;
    e.source_start_seconds = source_start_seconds;
    e.duration_seconds = duration_seconds;
    e.reverse = reverse;
    return {e};
}

}  // namespace plan_builder
