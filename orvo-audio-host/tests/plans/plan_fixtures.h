/*
 * Supplies one complete plan as text and builds altered copies of it as JSON values. The text is
 * the single source: each helper parses it afresh and then edits its own copy, so a test can
 * change what it gets without affecting another. Replacement values go through the same parser as
 * the plan itself, which keeps number types consistent between edited and unedited parts. Text
 * that does not parse ends in an exception, so a mistake in a fixture surfaces as such and not as
 * a refused plan.
 */
#pragma once
// A full plan in the writer's own compact form (every record kind, present
// and absent optional values), and helpers to vary it.
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plans/plan_json.h"

namespace plan_fixtures {

// Adjacent raw literals are joined without any separator, so the commas and brackets at the ends
// of the pieces matter. Tests refer to this content by position and value: "rev-1" is the revision
// they expect back, and pointers such as /tracks/0 depend on the order of the tracks. Event e1
// fills the optional sampler fields that e2 sets to null, and some automation points leave out
// curveToNext altogether, so null and absent are both covered.
inline const std::string FULL_PLAN =
    R"({"schemaVersion":3,"engineAbiVersion":4,"revisionId":"rev-1","tempoMap":[)"
    R"({"startBeat":0.0,"bpm":120.0,"timeSignatureNumerator":4,"timeSignatureDenominator":4},)"
    R"({"startBeat":16.0,"bpm":97.5,"timeSignatureNumerator":3,"timeSignatureDenominator":8}],)"
    R"("tracks":[)"
    R"({"trackId":"drums","engineTrackId":1,"gain":0.8,"pan":-0.25,"mute":false,"solo":true,)"
    R"("effects":[null,{"kind":"delay","wet":0.3},{"kind":"filter","mode":"lowpass"}],)"
    R"("latencySamples":128,"pdcDelaySeconds":0.01,)"
    R"("instrument":{"kind":"sampler","presetId":"kit","sampleHandles":[{"assetId":"kick","bufferId":5},{"assetId":"snare","bufferId":6}]},)"
    R"("eventLanes":[{"clipId":"clip-1","contentOffsetBeats":0.0,"startBeat":4.0,"lengthBeats":8.0,"events":[)"
    R"({"kind":"sampler","eventId":"e1","key":"k1","pitch":60,"startBeats":0.5,"durationBeats":1.0,"velocity":100,)"
    R"("bufferId":5,"voiceId":1,"playbackRate":1.0,"gain":0.8,"startFrame":12.0,"pan":0.1,"leftPan":-1.0,"rightPan":1.0,)"
    R"("loopStartFrame":100,"loopEndFrame":2000,"envelope":{"attackMs":5,"releaseMs":120.5},)"
    R"("filter":{"enabled":true,"frequencyHz":800,"q":0.7},"releaseOf":"e0"},)"
    R"({"kind":"sampler","eventId":"e2","key":"k2","pitch":62,"startBeats":2.0,"durationBeats":0.25,"velocity":90,)"
    R"("bufferId":6,"voiceId":2,"playbackRate":0.5,"gain":null,"startFrame":0.0,"pan":0.0,)"
    R"("loopStartFrame":null,"loopEndFrame":null,"envelope":null,"filter":null}]}]},)"
    R"({"trackId":"lead","engineTrackId":2,"gain":1.0,"pan":0.0,"mute":false,"solo":false,)"
    R"("effects":[{"kind":"reverb","wet":0.25}],"latencySamples":null,"pdcDelaySeconds":null,)"
    R"("instrument":{"kind":"synth","presetId":"saw","patch":{"oscA":{"level":0.5,"source":{"bufferId":9,"mode":"sample"}},"patchVersion":2}},)"
    R"("eventLanes":[{"clipId":"c2","contentOffsetBeats":1.0,"startBeat":0.0,"lengthBeats":4.0,"events":[)"
    R"({"kind":"synth","eventId":"n1-L1","key":"n1","pitch":69,"startBeats":1.0,"durationBeats":0.5,"velocity":127,)"
    R"("voiceId":1,"frequencyHz":440.0}]}]},)"
    R"({"trackId":"vox","engineTrackId":3,"gain":1.5,"pan":0.0,"mute":true,"solo":false,"effects":[],)"
    R"("latencySamples":null,"pdcDelaySeconds":null,"instrument":{"kind":"audio"},)"
    R"("eventLanes":[{"clipId":"c3","contentOffsetBeats":0.0,"startBeat":0.0,"lengthBeats":16.0,"events":[)"
    R"({"kind":"audioRegion","eventId":"r1","key":"take1","bufferId":7,"voiceId":1,"timelineStartSeconds":1.5,)"
    R"("sourceStartSeconds":0.0,"durationSeconds":3.25,"gain":0.8,"reverse":false,"fadeInSeconds":0.01,)"
    R"("fadeOutSeconds":0.02,"crossfadeInSeconds":0.0,"crossfadeOutSeconds":0.0,"allowDeclickIn":true,"allowDeclickOut":false}]}]}],)"
    R"("automationLanes":[)"
    R"({"laneId":"m","trackId":null,"target":{"kind":"master","param":"gain"},)"
    R"("points":[{"timeBeats":0.0,"value":-6.0},{"timeBeats":4.0,"value":0.0,"curveToNext":"step"}]},)"
    R"({"laneId":"v","trackId":"drums","target":{"kind":"track","trackId":"drums","param":"volume"},)"
    R"("points":[{"timeBeats":0.0,"value":-3.5,"curveToNext":"linear"}],"enabled":false},)"
    R"({"laneId":"d","trackId":"drums","target":{"kind":"effect","trackId":"drums","slot":1,"param":"wet"},"points":[],"enabled":true},)"
    R"({"laneId":"i","trackId":"lead","target":{"kind":"instrument","trackId":"lead","param":"filter.cutoffHz"},)"
    R"("points":[{"timeBeats":1.0,"value":1000.0}]},)"
    R"({"laneId":"cc","trackId":"lead","target":{"kind":"midi","trackId":"lead","controller":7},)"
    R"("points":[{"timeBeats":2.0,"value":100.0}]}]})";

// Parses JSON text with the plan text rules (so numbers keep their plan typing).
inline nlohmann::json parse(std::string_view text) {
    auto v = plan_json::parse_text(text);
    // GoogleTest reports the exception as a failure of the running test, with the offending text
    // in the message.
    if (!v) throw std::runtime_error("fixture text does not parse: " + std::string(text));
    return *v;
}

inline nlohmann::json full_plan() { return parse(FULL_PLAN); }

// The full plan with the value at a JSON pointer replaced by the given JSON
// text, or removed when the text is empty.
inline nlohmann::json with(const std::string& pointer, std::string_view replacement) {
    nlohmann::json plan = full_plan();
    const nlohmann::json::json_pointer ptr(pointer);
    // Empty text means removal, so an empty string as a value has to be passed with its JSON
    // quotes.
    if (replacement.empty()) {
        // Erasing by key needs an object as the parent; the JSON library throws for an array, so
        // array elements can't be removed this way. A key that isn't there is left alone.
        plan[ptr.parent_pointer()].erase(ptr.back());
    } else {
        // The replacement may be any JSON value, objects and arrays included, and a member missing
        // from an existing object is added. For example, "/schemaVersion" with "2" turns the 3
        // into a 2.
        plan[ptr] = parse(replacement);
    }
    return plan;
}

// The full plan with several values replaced (pointer, JSON text).
inline nlohmann::json with_edits(std::initializer_list<std::pair<const char*, const char*>> edits) {
    nlohmann::json plan = full_plan();
    // Edits apply in the order given, so a later pointer may reach into a value that an earlier
    // one put in place. Empty text does not remove anything here; it goes to the parser like any
    // other.
    for (const auto& [pointer, replacement] : edits) plan[nlohmann::json::json_pointer(pointer)] = parse(replacement);
    return plan;
}

}  // namespace plan_fixtures
