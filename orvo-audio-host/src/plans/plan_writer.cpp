/*
 * Turns a playback plan into compact JSON text, or computes the length of that text without
 * holding it whole. Both jobs run the same walk over tempo map, tracks, lanes, events and
 * automation, so the length cannot drift from the text when a key is added. The walk appends to a
 * buffer and hands it to a flush callback at intervals: writing leaves the buffer alone, measuring
 * adds up its size and empties it. Event values already held as text skip the buffer when
 * measuring, and their sizes go straight to the total.
 */
#include "plans/plan_writer.h"

#include "control/json_text.h"
#include "plans/plan_json.h"

namespace plan_writer {

using plan_json::json;
using playback_plan::PlaybackInstrumentProgram;
using playback_plan::PlaybackLaneEvent;
using playback_plan::PlaybackPlan;

namespace {

using plan_json::append_bool;
using plan_json::append_key;
using plan_json::append_u32;

// An absent value becomes null, because the caller has already written the key and a value must
// follow it.
void append_opt_f64(std::string& out, const std::optional<double>& v) {
    if (v) json_text::append_f64(out, *v);
    else out += "null";
}

void append_opt_u32(std::string& out, const std::optional<std::uint32_t>& v) {
    if (v) append_u32(out, *v);
    else out += "null";
}

// Event values are kept written: one that is only measured adds its size to
// `measured` instead of being copied.
void append_opt_value(std::string& out, const std::optional<plan_value::PlanValue>& v, std::size_t* measured) {
    if (!v) out += "null";
    else if (measured != nullptr) *measured += v->text().size();
    else out += v->text();
}

// Appends one complete event object without any separator before it; the caller places the comma.
// The kind is written by hand together with the opening brace, so every append_key call below
// follows an earlier member and needs no first-key flag.
void append_event(std::string& out, const PlaybackLaneEvent& event, std::size_t* measured) {
    out += "{\"kind\":";
    json_text::append_string(out, event.kind());
    if (const auto* s = std::get_if<PlaybackLaneEvent::Sampler>(&event.value)) {
        append_key(out, "eventId");
        json_text::append_string(out, s->event_id);
        append_key(out, "key");
        json_text::append_string(out, s->key);
        append_key(out, "pitch");
        append_u32(out, s->pitch);
        append_key(out, "startBeats");
        json_text::append_f64(out, s->start_beats);
        append_key(out, "durationBeats");
        json_text::append_f64(out, s->duration_beats);
        append_key(out, "velocity");
        append_u32(out, s->velocity);
        append_key(out, "bufferId");
        append_u32(out, s->buffer_id);
        append_key(out, "voiceId");
        append_u32(out, s->voice_id);
        append_key(out, "playbackRate");
        json_text::append_f64(out, s->playback_rate);
        append_key(out, "gain");
        if (s->gain) json_text::append_f32(out, *s->gain);
        else out += "null";
        append_key(out, "startFrame");
        json_text::append_f64(out, s->start_frame);
        append_key(out, "pan");
        json_text::append_f64(out, s->pan);
        // An absent pan side drops the whole member, key included, whereas an absent gain above
        // keeps its key with null. releaseOf below is dropped in the same way, so the set of keys
        // differs from one sampler event to the next.
        if (s->left_pan) {
            append_key(out, "leftPan");
            json_text::append_f64(out, *s->left_pan);
        }
        if (s->right_pan) {
            append_key(out, "rightPan");
            json_text::append_f64(out, *s->right_pan);
        }
        append_key(out, "loopStartFrame");
        append_opt_u32(out, s->loop_start_frame);
        append_key(out, "loopEndFrame");
        append_opt_u32(out, s->loop_end_frame);
        // When measuring, the key still goes into the buffer but the value's bytes are only
        // counted, so the buffer is not valid JSON at this point. An envelope held as {"a":1} adds
        // 7 to the count directly; an absent one puts null into the buffer, and its 4 bytes are
        // counted at the next flush.
        append_key(out, "envelope");
        append_opt_value(out, s->envelope, measured);
        append_key(out, "filter");
        append_opt_value(out, s->filter, measured);
        if (s->release_of) {
            append_key(out, "releaseOf");
            json_text::append_string(out, *s->release_of);
        }
    } else if (const auto* y = std::get_if<PlaybackLaneEvent::Synth>(&event.value)) {
        append_key(out, "eventId");
        json_text::append_string(out, y->event_id);
        append_key(out, "key");
        json_text::append_string(out, y->key);
        append_key(out, "pitch");
        append_u32(out, y->pitch);
        append_key(out, "startBeats");
        json_text::append_f64(out, y->start_beats);
        append_key(out, "durationBeats");
        json_text::append_f64(out, y->duration_beats);
        append_key(out, "velocity");
        append_u32(out, y->velocity);
        append_key(out, "voiceId");
        append_u32(out, y->voice_id);
        append_key(out, "frequencyHz");
        json_text::append_f64(out, y->frequency_hz);
    } else {
        // This branch takes whatever is neither sampler nor synth, and std::get throws
        // std::bad_variant_access unless that is an audio region. A new event kind therefore needs
        // a branch of its own above.
        const auto& r = std::get<PlaybackLaneEvent::AudioRegion>(event.value);
        append_key(out, "eventId");
        json_text::append_string(out, r.event_id);
        append_key(out, "key");
        json_text::append_string(out, r.key);
        append_key(out, "bufferId");
        append_u32(out, r.buffer_id);
        append_key(out, "voiceId");
        append_u32(out, r.voice_id);
        append_key(out, "timelineStartSeconds");
        json_text::append_f64(out, r.timeline_start_seconds);
        append_key(out, "sourceStartSeconds");
        json_text::append_f64(out, r.source_start_seconds);
        append_key(out, "durationSeconds");
        json_text::append_f64(out, r.duration_seconds);
        append_key(out, "gain");
        json_text::append_f32(out, r.gain);
        append_key(out, "reverse");
        append_bool(out, r.reverse);
        append_key(out, "fadeInSeconds");
        json_text::append_f64(out, r.fade_in_seconds);
        append_key(out, "fadeOutSeconds");
        json_text::append_f64(out, r.fade_out_seconds);
        append_key(out, "crossfadeInSeconds");
        json_text::append_f64(out, r.crossfade_in_seconds);
        append_key(out, "crossfadeOutSeconds");
        json_text::append_f64(out, r.crossfade_out_seconds);
        append_key(out, "allowDeclickIn");
        append_bool(out, r.allow_declick_in);
        append_key(out, "allowDeclickOut");
        append_bool(out, r.allow_declick_out);
    }
    out.push_back('}');
}

// A kind that is neither sampler nor synth gets an object holding only its kind. Unlike an event,
// it does not throw here.
void append_instrument(std::string& out, const PlaybackInstrumentProgram& instrument) {
    out += "{\"kind\":";
    json_text::append_string(out, instrument.kind());
    if (const auto* s = std::get_if<PlaybackInstrumentProgram::Sampler>(&instrument.value)) {
        append_key(out, "presetId");
        json_text::append_string(out, s->preset_id);
        append_key(out, "sampleHandles");
        out.push_back('[');
        for (std::size_t i = 0; i < s->sample_handles.size(); ++i) {
            if (i > 0) out.push_back(',');
            out.push_back('{');
            // The true marks the first member of an object, which has no comma before it; the same
            // flag is passed after each opening brace that is written on its own.
            append_key(out, "assetId", true);
            json_text::append_string(out, s->sample_handles[i].asset_id);
            append_key(out, "bufferId");
            append_u32(out, s->sample_handles[i].buffer_id);
            out.push_back('}');
        }
        out.push_back(']');
    } else if (const auto* y = std::get_if<PlaybackInstrumentProgram::Synth>(&instrument.value)) {
        append_key(out, "presetId");
        json_text::append_string(out, y->preset_id);
        append_key(out, "patch");
        // The patch is a JSON tree, not stored text, so it is spelled out into the buffer even
        // when the plan is only measured.
        json_text::append_value(out, y->patch);
    }
    out.push_back('}');
}

// Writes the plan in declaration order. flush(out) is called after each
// complete event and lane so that a caller that only measures can empty the
// buffer as it goes; with `measured`, event values are counted there instead
// of written.
template <class Flush>
void write_plan(const PlaybackPlan& plan, std::string& out, Flush&& flush, std::size_t* measured) {
    // Each byte of the document has to reach the buffer before a flush or be added to measured,
    // and never both; otherwise the measured length departs from the written text.
    out.push_back('{');
    append_key(out, "schemaVersion", true);
    append_u32(out, plan.schema_version);
    append_key(out, "engineAbiVersion");
    append_u32(out, plan.engine_abi_version);
    append_key(out, "revisionId");
    json_text::append_string(out, plan.revision_id);
    append_key(out, "tempoMap");
    out.push_back('[');
    for (std::size_t i = 0; i < plan.tempo_map.size(); ++i) {
        const auto& seg = plan.tempo_map[i];
        if (i > 0) out.push_back(',');
        out.push_back('{');
        append_key(out, "startBeat", true);
        json_text::append_f64(out, seg.start_beat);
        append_key(out, "bpm");
        json_text::append_f64(out, seg.bpm);
        append_key(out, "timeSignatureNumerator");
        append_u32(out, seg.time_signature_numerator);
        append_key(out, "timeSignatureDenominator");
        append_u32(out, seg.time_signature_denominator);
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
        json_text::append_string(out, track.track_id);
        append_key(out, "engineTrackId");
        append_u32(out, track.engine_track_id);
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
        // The effects are free-form JSON values and are written from their trees. An empty list
        // gives [].
        for (std::size_t i = 0; i < track.effects.size(); ++i) {
            if (i > 0) out.push_back(',');
            json_text::append_value(out, track.effects[i]);
        }
        out.push_back(']');
        append_key(out, "latencySamples");
        append_opt_u32(out, track.latency_samples);
        append_key(out, "pdcDelaySeconds");
        append_opt_f64(out, track.pdc_delay_seconds);
        append_key(out, "instrument");
        append_instrument(out, track.instrument);
        append_key(out, "eventLanes");
        out.push_back('[');
        for (std::size_t l = 0; l < track.event_lanes.size(); ++l) {
            const auto& lane = track.event_lanes[l];
            if (l > 0) out.push_back(',');
            out.push_back('{');
            append_key(out, "clipId", true);
            json_text::append_string(out, lane.clip_id);
            append_key(out, "contentOffsetBeats");
            json_text::append_f64(out, lane.content_offset_beats);
            append_key(out, "startBeat");
            json_text::append_f64(out, lane.start_beat);
            append_key(out, "lengthBeats");
            json_text::append_f64(out, lane.length_beats);
            append_key(out, "events");
            out.push_back('[');
            for (std::size_t e = 0; e < lane.events.size(); ++e) {
                // The separator depends on the index, not on whether the buffer is empty: when
                // measuring, the buffer has just been emptied by the previous event's flush, yet
                // the comma is still due. It is then counted together with the event that follows
                // it.
                if (e > 0) out.push_back(',');
                append_event(out, lane.events[e], measured);
                // Flushing per event keeps the measuring buffer down to about one event, however
                // long the lane is. The first event of a track also carries the track and lane
                // members written before it.
                flush(out);
            }
            out += "]}";
        }
        out += "]}";
        // This picks up the brackets written since the last event. A track without events has its
        // whole text counted here, together with whatever preceded it in the buffer.
        flush(out);
    }
    out.push_back(']');
    append_key(out, "automationLanes");
    out.push_back('[');
    for (std::size_t i = 0; i < plan.automation_lanes.size(); ++i) {
        if (i > 0) out.push_back(',');
        automation::append_json(out, plan.automation_lanes[i]);
        flush(out);
    }
    out += "]}";
    // Without this last call the tail would be missing from the measured length: 2 bytes after an
    // automation lane, or the 23 bytes of ],"automationLanes":[]} when tracks exist but no
    // automation does. A plan with neither is counted entirely here.
    flush(out);
}

}  // namespace

// The empty flush lets the text pile up in one string, and the null pointer makes event values be
// copied into it.
std::string write_plan(const PlaybackPlan& plan) {
    std::string out;
    write_plan(
        plan, out, [](std::string&) {}, nullptr);
    return out;
}

// Gives the same number as write_plan(plan).size(). The total grows from two sides: the callback
// adds what passed through the buffer, and append_opt_value adds event values directly. An event
// with a 900-byte envelope adds those 900 without copying them.
std::size_t written_length(const PlaybackPlan& plan) {
    std::string piece;
    piece.reserve(4096);
    std::size_t total = 0;
    write_plan(
        plan, piece,
        [&total](std::string& out) {
            total += out.size();
            // Emptying the buffer keeps bytes from being counted twice: pieces of 100 and 50 bytes
            // would otherwise add up to 250 instead of 150.
            out.clear();
        },
        &total);
    return total;
}

}  // namespace plan_writer
