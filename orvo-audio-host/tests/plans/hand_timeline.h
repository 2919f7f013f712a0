#pragma once
// Timelines built by hand for the order, continuity and live-voice tests:
// the records and the payload tables they point into. Pure, any thread.
#include <string>
#include <utility>
#include <vector>

#include "engine_runtime/playback_plan_scheduler.h"

namespace hand_timeline {

using playback_plan_scheduler::NotePayload;
using playback_plan_scheduler::NotePayloads;
using playback_plan_scheduler::PlanTimelineEvent;
using playback_plan_scheduler::TimelineKind;

struct HandTimeline {
    std::vector<PlanTimelineEvent> events;
    NotePayloads payloads;

    // Appends an event with a payload entry of its own (and a sampler or
    // region entry for those kinds), so every payload read stays in range.
    PlanTimelineEvent& add(TimelineKind kind, std::string event_id, NotePayload note = {}) {
        PlanTimelineEvent& e = events.emplace_back();
        e.kind = kind;
        e.event_id = std::move(event_id);
        e.note = static_cast<std::uint32_t>(payloads.notes.size());
        payloads.notes.push_back(std::move(note));
        const auto covering = playback_plan_scheduler::covering_kind_of(kind);
        if (covering == playback_plan_scheduler::CoveringVoiceKind::Sampler) {
            e.detail = static_cast<std::uint32_t>(payloads.samplers.size());
            payloads.samplers.emplace_back();
        } else if (covering == playback_plan_scheduler::CoveringVoiceKind::Region) {
            e.detail = static_cast<std::uint32_t>(payloads.regions.size());
            payloads.regions.emplace_back();
        }
        return e;
    }
};

}  // namespace hand_timeline
