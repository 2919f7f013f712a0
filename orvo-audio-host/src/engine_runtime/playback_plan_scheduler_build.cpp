// Building the scheduler from a plan document, playback_plan_scheduler's
// worker side that reads the plan's JSON, kept out of
// playback_plan_scheduler.cpp, whose functions run on the render thread and
// whose includes reach no JSON header.
#include "engine_runtime/playback_plan_scheduler.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "engine_runtime/synth_command_parse.h"
#include "numeric.h"
#include "plans/plan_value.h"
#include "plans/playback_plan.h"
#include "support/huge_pages.h"

namespace playback_plan_scheduler {

namespace {

using playback_plan::PlaybackInstrumentProgram;
using playback_plan::PlaybackLaneEvent;
using playback_plan::PlaybackPlan;
using playback_plan::PlaybackPlanTrack;

using enum TimelineKind;

// Any program that is neither a sampler nor a synth counts as Region, so an alternative added to
// the variant would land there without an error.
CoveringVoiceKind program_kind(const PlaybackInstrumentProgram& program) {
    if (std::holds_alternative<PlaybackInstrumentProgram::Sampler>(program.value)) return CoveringVoiceKind::Sampler;
    if (std::holds_alternative<PlaybackInstrumentProgram::Synth>(program.value)) return CoveringVoiceKind::Synth;
    return CoveringVoiceKind::Region;
}

// Fills the per-track lists in two passes: a signature for each plan track, duplicates included,
// then at most one synth template per engine track id. Both lists end up sorted.
void build_track_tables(const PlaybackPlan& plan, PlaybackPlanScheduler& s) {
    s.track_signatures.reserve(plan.tracks.size());
    for (const PlaybackPlanTrack& track : plan.tracks) {
        TrackSignature signature{track.engine_track_id, program_kind(track.instrument), {}};
        if (const auto* sampler = std::get_if<PlaybackInstrumentProgram::Sampler>(&track.instrument.value))
            signature.preset_id = sampler->preset_id;
        else if (const auto* synth = std::get_if<PlaybackInstrumentProgram::Synth>(&track.instrument.value))
            signature.preset_id = synth->preset_id;
        s.track_signatures.push_back(std::move(signature));
    }
    // Orders by engine track id, then kind, then preset id, the member order the defaulted
    // comparison uses. Two plans with the same programs therefore give equal lists whatever order
    // their tracks come in.
    std::sort(s.track_signatures.begin(), s.track_signatures.end());

    for (const PlaybackPlanTrack& track : plan.tracks) {
        const auto* synth = std::get_if<PlaybackInstrumentProgram::Synth>(&track.instrument.value);
        if (synth == nullptr) continue;
        // Works on a copy because the ids are written into it next. A patch that is not an object
        // is treated as one with no keys.
        nlohmann::json layer = synth->patch.is_object() ? synth->patch : nlohmann::json::object();
        // Set after the patch is copied, so ids the patch itself carries under these keys are
        // overwritten.
        layer["trackId"] = track.engine_track_id;
        layer["voiceId"] = 0;
        auto parsed = synth_command_parse::parse_synth_note_on_command(layer);
        // A patch the parser turns down leaves the track without a template of its own, and
        // default_synth_note stands in for it.
        if (!parsed) continue;
        auto same = std::find_if(s.synth_templates.begin(), s.synth_templates.end(),
                                 [&](const SynthTemplate& t) { return t.engine_track_id == track.engine_track_id; });
        // When tracks share an engine track id, the last one that parses wins. Replacing in place
        // keeps the ids unique, so the sort below leaves no ties.
        if (same != s.synth_templates.end()) same->note = std::move(*parsed);
        else s.synth_templates.push_back({track.engine_track_id, std::move(*parsed)});
    }
    std::sort(s.synth_templates.begin(), s.synth_templates.end(),
              [](const SynthTemplate& a, const SynthTemplate& b) { return a.engine_track_id < b.engine_track_id; });

    // What a layer with no patch keys gives: the note of a synth track that has no template.
    nlohmann::json plain = {{"trackId", 0}, {"voiceId", 0}};
    // Dereferenced without a check: the parser has to accept a layer that holds nothing but the
    // two ids.
    s.default_synth_note = *synth_command_parse::parse_synth_note_on_command(plain);
}

// Expects p freshly constructed, since envelope and filter members that are missing or not numbers
// leave the defaults already in it.
void read_sampler_payload(const PlaybackLaneEvent::Sampler& e, SamplerPayload& p) {
    p.gain = e.gain;
    p.start_frame = e.start_frame;
    p.pan = e.pan;
    p.left_pan = e.left_pan;
    p.right_pan = e.right_pan;
    p.loop_start_frame = e.loop_start_frame;
    p.loop_end_frame = e.loop_end_frame;
    p.playback_rate = e.playback_rate;
    // One pass over each object's members (held in their written form); a
    // member that is not a number keeps the default.
    const auto set_f32 = [](float& slot, std::string_view value) {
        if (const auto n = plan_value::number(value)) slot = numeric::to_f32(*n);
    };
    if (e.envelope) {
        e.envelope->for_each_member([&](std::string_view key, std::string_view value) {
            if (key == "attackMs") set_f32(p.attack_ms, value);
            else if (key == "decayMs") set_f32(p.decay_ms, value);
            else if (key == "delayMs") set_f32(p.delay_ms, value);
            else if (key == "holdMs") set_f32(p.hold_ms, value);
            else if (key == "releaseMs") set_f32(p.release_ms, value);
            else if (key == "sustain") set_f32(p.sustain, value);
            return true;
        });
    }
    if (e.filter && e.filter->is_object()) {
        // The filter stays off unless the object holds a true "enabled"; a frequency or q alone is
        // stored but does not switch it on.
        p.filter_enabled = false;
        e.filter->for_each_member([&](std::string_view key, std::string_view value) {
            if (key == "enabled") p.filter_enabled = plan_value::boolean(value).value_or(false);
            else if (key == "frequencyHz") set_f32(p.filter_frequency_hz, value);
            else if (key == "q") set_f32(p.filter_q, value);
            return true;
        });
    }
}

// Every note and region of the plan as a start and an end, in plan order,
// and the payload both share.
std::vector<PlanTimelineEvent> build_events(const PlaybackPlan& plan, NotePayloads& payloads) {
    // Counted first so that each reserve below is exact. One sampler note, one synth note and one
    // region give total 3: six timeline records, three note payloads, one sampler payload and one
    // region payload.
    std::size_t total = 0;
    std::size_t samplers = 0;
    std::size_t regions = 0;
    for (const auto& track : plan.tracks)
        for (const auto& lane : track.event_lanes) {
            total += lane.events.size();
            for (const PlaybackLaneEvent& e : lane.events) {
                samplers += std::holds_alternative<PlaybackLaneEvent::Sampler>(e.value) ? 1 : 0;
                regions += std::holds_alternative<PlaybackLaneEvent::AudioRegion>(e.value) ? 1 : 0;
            }
        }
    std::vector<PlanTimelineEvent> events;
    // Two records per event, a start and an end. This must come before the huge-page advice, which
    // applies to this very buffer; growing later would move the records to memory that never got
    // it.
    events.reserve(2 * total);
    // The records of a large plan fill megabytes of fresh memory.
    huge_pages::advise(events.data(), events.capacity() * sizeof(PlanTimelineEvent));
    payloads.notes.reserve(total);
    payloads.samplers.reserve(samplers);
    payloads.regions.reserve(regions);
    const std::span<const plan_tempo::PlaybackTempoMapSegment> tempo_map = plan.tempo_map;

    // Takes the record by value, pushes a copy as the start, then reuses it as the end. The two
    // differ only in kind and time, so both point to the same note and detail entries.
    auto push_pair = [&events](PlanTimelineEvent e, TimelineKind start_kind, double start, double end) {
        e.kind = start_kind;
        e.time = start;
        events.push_back(e);
        e.kind = end_kind_of(start_kind);
        e.time = end;
        events.push_back(std::move(e));
    };

    for (const PlaybackPlanTrack& track : plan.tracks) {
        // A delay that is missing, not finite, zero or negative counts as 0. Only note times are
        // shifted by it; region times are used as the plan gives them.
        const double pdc =
            track.pdc_delay_seconds && std::isfinite(*track.pdc_delay_seconds) && *track.pdc_delay_seconds > 0.0
                ? *track.pdc_delay_seconds
                : 0.0;
        for (const auto& lane : track.event_lanes) {
            // Seconds of a note from its beats inside the lane.
            auto note_times = [&](double start_beats, double duration_beats) {
                // With a content offset of 4 and a lane starting at beat 16, a note at lane beat 5
                // falls on plan beat 17; if it lasts 2 beats it ends at 19.
                const double beat = (start_beats - lane.content_offset_beats) + lane.start_beat;
                // Start and end go through the tempo map separately, so a tempo change inside the
                // note is reflected in its length in seconds.
                return std::pair{plan_tempo::seconds_at_beat(tempo_map, beat) + pdc,
                                 plan_tempo::seconds_at_beat(tempo_map, beat + duration_beats) + pdc};
            };
            for (const PlaybackLaneEvent& lane_event : lane.events) {
                PlanTimelineEvent e;
                e.engine_track_id = track.engine_track_id;
                e.voice_id = lane_event.voice_id();
                e.event_id = lane_event.event_id();
                // The size before the append is the index of the entry about to be added, so this
                // has to stay ahead of emplace_back. The detail indexes below depend on the same
                // order.
                e.note = static_cast<std::uint32_t>(payloads.notes.size());
                NotePayload& note = payloads.notes.emplace_back();
                note.key = lane_event.key();
                if (const auto* sampler = std::get_if<PlaybackLaneEvent::Sampler>(&lane_event.value)) {
                    note.duration_beats = sampler->duration_beats;
                    note.release_of = sampler->release_of;
                    e.buffer_id = sampler->buffer_id;
                    e.pitch = sampler->pitch;
                    e.velocity = sampler->velocity;
                    // Repeats on the record whether the payload has release_of, so code walking
                    // the timeline can tell without a payload lookup.
                    e.release_sample = sampler->release_of.has_value();
                    e.detail = static_cast<std::uint32_t>(payloads.samplers.size());
                    read_sampler_payload(*sampler, payloads.samplers.emplace_back());
                    const auto [start, end] = note_times(sampler->start_beats, sampler->duration_beats);
                    push_pair(std::move(e), SamplerStart, start, end);
                } else if (const auto* synth = std::get_if<PlaybackLaneEvent::Synth>(&lane_event.value)) {
                    note.duration_beats = synth->duration_beats;
                    note.frequency_hz = synth->frequency_hz;
                    e.pitch = synth->pitch;
                    e.velocity = synth->velocity;
                    const auto [start, end] = note_times(synth->start_beats, synth->duration_beats);
                    // Synth notes add no detail payload: detail and buffer_id keep their 0, and
                    // detail must not be used as an index for them.
                    push_pair(std::move(e), SynthStart, start, end);
                } else {
                    // Reached by whatever is neither sampler nor synth; std::get throws if that is
                    // not an audio region, so a new alternative needs its own branch above.
                    const auto& region = std::get<PlaybackLaneEvent::AudioRegion>(lane_event.value);
                    e.buffer_id = region.buffer_id;
                    e.detail = static_cast<std::uint32_t>(payloads.regions.size());
                    auto& r = payloads.regions.emplace_back();
                    r.source_start_seconds = region.source_start_seconds;
                    r.duration_seconds = region.duration_seconds;
                    r.fade_in_seconds = region.fade_in_seconds;
                    r.fade_out_seconds = region.fade_out_seconds;
                    r.crossfade_in_seconds = region.crossfade_in_seconds;
                    r.crossfade_out_seconds = region.crossfade_out_seconds;
                    r.gain = region.gain;
                    r.reverse = region.reverse;
                    r.allow_declick_in = region.allow_declick_in;
                    r.allow_declick_out = region.allow_declick_out;
                    // Regions are already in seconds and bypass the tempo map: a start of 12.5
                    // with a duration of 3 ends at 15.5.
                    push_pair(std::move(e), RegionStart, region.timeline_start_seconds,
                              region.timeline_start_seconds + region.duration_seconds);
                }
            }
        }
    }
    // Still in plan order, each start directly followed by its end; build_timeline makes the
    // sorted timeline from it.
    return events;
}

}  // namespace

// The scheduler takes its own copies of the revision id and tempo map. build_events runs as an
// argument of build_timeline, so s.payloads is complete before the timeline and its indexes are
// built from the records that point into it.
PlaybackPlanScheduler PlaybackPlanScheduler::from_plan(const PlaybackPlan& plan) {
    PlaybackPlanScheduler s;
    s.revision_id = plan.revision_id;
    s.tempo_map = plan.tempo_map;
    build_track_tables(plan, s);
    build_timeline(s, build_events(plan, s.payloads));
    return s;
}

}  // namespace playback_plan_scheduler
