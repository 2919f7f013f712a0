/*
 * Serialises a playback plan as JSON text by appending directly to a string, without building a
 * JSON tree for the whole plan. One template walks the plan, and the two public functions differ
 * only in the flush they pass: one lets the text grow, the other counts each piece and empties the
 * buffer. Because both take the same walk, the measured length equals the size of the written
 * text. This holds only while the walk appends and never looks back at the buffer, whose earlier
 * contents may already be gone.
 */
#include "playback/plan_writer.h"

#include "control/json_text.h"
#include "playback/plan_json.h"

namespace plan_writer {

using playback_plan::PlaybackInstrumentProgram;
using playback_plan::PlaybackLaneEvent;
using playback_plan::PlaybackPlan;
using plan_json::json;

namespace {

using plan_json::append_bool;
using plan_json::append_key;
using plan_json::append_u32;

// An absent value is written as null, so the key its caller has just appended still has a value.
void append_opt_f64(std::string& out, const std::optional<double>& v) {
    if (v) json_text::append_f64(out, *v);
    else out += "null";
}

void append_opt_u32(std::string& out, const std::optional<std::uint32_t>& v) {
    if (v) append_u32(out, *v);
    else out += "null";
}

void append_opt_value(std::string& out, const std::optional<json>& v) {
    if (v) json_text::append_value(out, *v);
    else out += "null";
}

// The kind member is written by hand as the first one, so each later append_key call is for a
// following member and leaves out the first-key flag. The branches then test the variant's
// alternatives in turn, and the brace at the end closes whichever was written.
void append_event(std::string& out, const PlaybackLaneEvent& event) {
    out += "{\"kind\":";
    json_text::append_string(out, event.kind());
    if (const auto* s = std::get_if<PlaybackLaneEvent::Sampler>(&event.value)) {
        append_key(out, "eventId");
        json_text::append_string(out, s->eventId);
        append_key(out, "key");
        json_text::append_string(out, s->key);
        append_key(out, "pitch");
        append_u32(out, s->pitch);
        append_key(out, "startBeats");
        json_text::append_f64(out, s->startBeats);
        append_key(out, "durationBeats");
        json_text::append_f64(out, s->durationBeats);
        append_key(out, "velocity");
        append_u32(out, s->velocity);
        append_key(out, "bufferId");
        append_u32(out, s->bufferId);
        append_key(out, "voiceId");
        append_u32(out, s->voiceId);
        append_key(out, "playbackRate");
        json_text::append_f64(out, s->playbackRate);
        append_key(out, "gain");
        // Uses the float writer rather than append_opt_f64, which would widen the value first:
        // 0.1f as a double is 0.10000000149011612.
        if (s->gain) json_text::append_f32(out, *s->gain);
        else out += "null";
        append_key(out, "startFrame");
        json_text::append_f64(out, s->startFrame);
        append_key(out, "pan");
        json_text::append_f64(out, s->pan);
        // Unlike gain or the loop frames, an absent side pan leaves out the key altogether instead
        // of writing null. The same goes for rightPan and releaseOf, so a reader must tell a
        // missing key from a null one.
        if (s->leftPan) {
            append_key(out, "leftPan");
            json_text::append_f64(out, *s->leftPan);
        }
        if (s->rightPan) {
            append_key(out, "rightPan");
            json_text::append_f64(out, *s->rightPan);
        }
        append_key(out, "loopStartFrame");
        // Loop bounds are independent optionals: with only a start set, the start is a number and
        // the end is null.
        append_opt_u32(out, s->loopStartFrame);
        append_key(out, "loopEndFrame");
        append_opt_u32(out, s->loopEndFrame);
        append_key(out, "envelope");
        append_opt_value(out, s->envelope);
        append_key(out, "filter");
        append_opt_value(out, s->filter);
        if (s->releaseOf) {
            append_key(out, "releaseOf");
            json_text::append_string(out, *s->releaseOf);
        }
    } else if (const auto* y = std::get_if<PlaybackLaneEvent::Synth>(&event.value)) {
        append_key(out, "eventId");
        json_text::append_string(out, y->eventId);
        append_key(out, "key");
        json_text::append_string(out, y->key);
        append_key(out, "pitch");
        append_u32(out, y->pitch);
        append_key(out, "startBeats");
        json_text::append_f64(out, y->startBeats);
        append_key(out, "durationBeats");
        json_text::append_f64(out, y->durationBeats);
        append_key(out, "velocity");
        append_u32(out, y->velocity);
        append_key(out, "voiceId");
        append_u32(out, y->voiceId);
        append_key(out, "frequencyHz");
        json_text::append_f64(out, y->frequencyHz);
    } else {
        // std::get throws std::bad_variant_access if the event holds anything but an audio region
        // here, so a new event alternative needs its own branch above.
        const auto& r = std::get<PlaybackLaneEvent::AudioRegion>(event.value);
        append_key(out, "eventId");
        json_text::append_string(out, r.eventId);
        append_key(out, "key");
        json_text::append_string(out, r.key);
        append_key(out, "bufferId");
        append_u32(out, r.bufferId);
        append_key(out, "voiceId");
        append_u32(out, r.voiceId);
        append_key(out, "timelineStartSeconds");
        json_text::append_f64(out, r.timelineStartSeconds);
        append_key(out, "sourceStartSeconds");
        json_text::append_f64(out, r.sourceStartSeconds);
        append_key(out, "durationSeconds");
        json_text::append_f64(out, r.durationSeconds);
        append_key(out, "gain");
        // A region's gain is a plain value, so it has no null form, unlike the sampler event's
        // gain.
        json_text::append_f32(out, r.gain);
        append_key(out, "reverse");
        append_bool(out, r.reverse);
        append_key(out, "fadeInSeconds");
        json_text::append_f64(out, r.fadeInSeconds);
        append_key(out, "fadeOutSeconds");
        json_text::append_f64(out, r.fadeOutSeconds);
        append_key(out, "crossfadeInSeconds");
        json_text::append_f64(out, r.crossfadeInSeconds);
        append_key(out, "crossfadeOutSeconds");
        json_text::append_f64(out, r.crossfadeOutSeconds);
        append_key(out, "allowDeclickIn");
        append_bool(out, r.allowDeclickIn);
        append_key(out, "allowDeclickOut");
        append_bool(out, r.allowDeclickOut);
    }
    out.push_back('}');
}

// Writes the kind for whichever alternative is held, then the members of a sampler or synth. Any
// other alternative becomes an object with the kind alone.
void append_instrument(std::string& out, const PlaybackInstrumentProgram& instrument) {
    out += "{\"kind\":";
    json_text::append_string(out, instrument.kind());
    if (const auto* s = std::get_if<PlaybackInstrumentProgram::Sampler>(&instrument.value)) {
        append_key(out, "presetId");
        json_text::append_string(out, s->presetId);
        append_key(out, "sampleHandles");
        out.push_back('[');
        // The comma goes before each element except the first, so no trailing comma ever has to be
        // removed. Handles (a, 1) and (b, 2) give
        // [{"assetId":"a","bufferId":1},{"assetId":"b","bufferId":2}], and an empty list gives [].
        for (std::size_t i = 0; i < s->sampleHandles.size(); ++i) {
            if (i > 0) out.push_back(',');
            out.push_back('{');
            append_key(out, "assetId", true);
            json_text::append_string(out, s->sampleHandles[i].assetId);
            append_key(out, "bufferId");
            append_u32(out, s->sampleHandles[i].bufferId);
            out.push_back('}');
        }
        out.push_back(']');
    } else if (const auto* y = std::get_if<PlaybackInstrumentProgram::Synth>(&instrument.value)) {
        append_key(out, "presetId");
        json_text::append_string(out, y->presetId);
        append_key(out, "patch");
        json_text::append_value(out, y->patch);
    }
    out.push_back('}');
}


// Writes the plan in declaration order. flush(out) is called after each
// complete event and lane so that a caller that only measures can empty the
// buffer as it goes.
template <class Flush>
void write_plan(const PlaybackPlan& plan, std::string& out, Flush&& flush) {
    out.push_back('{');
    // The true flag marks the first key of an object, which takes no leading comma. When members
    // are reordered, the flag has to stay with whichever comes first.
    append_key(out, "schemaVersion", true);
    append_u32(out, plan.schemaVersion);
    append_key(out, "engineAbiVersion");
    append_u32(out, plan.engineAbiVersion);
    append_key(out, "revisionId");
    json_text::append_string(out, plan.revisionId);
    append_key(out, "tempoMap");
    out.push_back('[');
    for (std::size_t i = 0; i < plan.tempoMap.size(); ++i) {
        const auto& seg = plan.tempoMap[i];
        if (i > 0) out.push_back(',');
        out.push_back('{');
        append_key(out, "startBeat", true);
        json_text::append_f64(out, seg.startBeat);
        append_key(out, "bpm");
        json_text::append_f64(out, seg.bpm);
        append_key(out, "timeSignatureNumerator");
        append_u32(out, seg.timeSignatureNumerator);
        append_key(out, "timeSignatureDenominator");
        append_u32(out, seg.timeSignatureDenominator);
        out.push_back('}');
    }
    out.push_back(']');
    append_key(out, "tracks");
    out.push_back('[');
    for (std::size_t t = 0; t < plan.tracks.size(); ++t) {
        const auto& track = plan.tracks[t];
        if (t > 0) out.push_back(',');
        out.push_back('{');
        append_key(out, "trackId", true);
        json_text::append_string(out, track.trackId);
        append_key(out, "engineTrackId");
        append_u32(out, track.engineTrackId);
        append_key(out, "gain");
        json_text::append_f64(out, track.gain);
        append_key(out, "pan");
        json_text::append_f64(out, track.pan);
        append_key(out, "mute");
        append_bool(out, track.mute);
        append_key(out, "solo");
        append_bool(out, track.solo);
        append_key(out, "effects");
        out.push_back('[');
        for (std::size_t i = 0; i < track.effects.size(); ++i) {
            if (i > 0) out.push_back(',');
            // Effects are held as JSON values and are written whole, without a look at their
            // members.
            json_text::append_value(out, track.effects[i]);
        }
        out.push_back(']');
        append_key(out, "latencySamples");
        append_opt_u32(out, track.latencySamples);
        append_key(out, "pdcDelaySeconds");
        append_opt_f64(out, track.pdcDelaySeconds);
        append_key(out, "instrument");
        append_instrument(out, track.instrument);
        append_key(out, "eventLanes");
        out.push_back('[');
        for (std::size_t l = 0; l < track.eventLanes.size(); ++l) {
            const auto& lane = track.eventLanes[l];
            if (l > 0) out.push_back(',');
            out.push_back('{');
            append_key(out, "clipId", true);
            json_text::append_string(out, lane.clipId);
            append_key(out, "contentOffsetBeats");
            json_text::append_f64(out, lane.contentOffsetBeats);
            append_key(out, "startBeat");
            json_text::append_f64(out, lane.startBeat);
            append_key(out, "lengthBeats");
            json_text::append_f64(out, lane.lengthBeats);
            append_key(out, "events");
            out.push_back('[');
            for (std::size_t e = 0; e < lane.events.size(); ++e) {
                if (e > 0) out.push_back(',');
                append_event(out, lane.events[e]);
                // Flushing per event keeps a measuring caller's buffer near the size of one event,
                // however long the lane is. The first flush also takes the plan and track members
                // written before it, and the comma for the next event goes into the emptied
                // buffer.
                flush(out);
            }
            // Closes the events array, then the lane object.
            out += "]}";
        }
        out += "]}";
        // Takes the closing text after the track's last event. For a track without events, this is
        // the first flush to see any of its members.
        flush(out);
    }
    out.push_back(']');
    append_key(out, "automationLanes");
    out.push_back('[');
    for (std::size_t i = 0; i < plan.automationLanes.size(); ++i) {
        if (i > 0) out.push_back(',');
        automation::append_json(out, plan.automationLanes[i]);
        flush(out);
    }
    out += "]}";
    // Takes what follows the last flush. With automation lanes present that is the final two
    // bytes, "]}"; with neither tracks nor automation lanes it is the entire text, and a measuring
    // caller would otherwise count 0.
    flush(out);
}

}  // namespace

std::string write_plan(const PlaybackPlan& plan) {
    std::string out;
    // The empty flush leaves every piece in place, so the string holds the full text when the walk
    // ends.
    write_plan(plan, out, [](std::string&) {});
    return out;
}

// Gives the length in bytes, not characters, without holding the whole text at once. Each flush
// adds the buffer's size and then clears it, so pieces of 300, 120 and 2 bytes total 422.
std::size_t written_length(const PlaybackPlan& plan) {
    std::string piece;
    piece.reserve(4096);
    std::size_t total = 0;
    write_plan(plan, piece, [&total](std::string& out) {
        total += out.size();
        // Has to follow the addition. Without the clear, text already counted would be added again
        // at the next flush.
        out.clear();
    });
    return total;
}

}  // namespace plan_writer
