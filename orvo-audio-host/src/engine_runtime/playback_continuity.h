#pragma once
// Whether the notes sounding under the old plan and the notes the new plan
// has at the swap position form the same groups, so that they can go on
// sounding instead of being retriggered. Runs on the audio thread during a
// plan swap: nothing here allocates, locks or throws.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine_runtime/playback_plan_scheduler.h"

namespace playback_continuity {

using playback_plan_scheduler::LiveVoice;
using playback_plan_scheduler::NotePayloads;
using playback_plan_scheduler::PlanTimelineEvent;

// The base id of an instance id: the id without a final "-L" followed only by
// one or more ASCII digits (the last "-L" counts), else the id itself.
std::string_view event_instance_id(std::string_view event_id) noexcept;

// A covering note instance of the new plan: the plan install's carry entry,
// its starting_now flag being the mark.
using CoveringInstance = playback_plan_scheduler::CarryEntry;

// One run: consecutive instances with one base id.
struct InstanceRun {
    const PlanTimelineEvent* first = nullptr;
    std::size_t length = 0;
};

// Iterates the runs of an ordered sequence of note instances, each resolved
// to its start event. Entries whose index lies outside the timeline are
// skipped.
class NoteInstances {
public:
    // The old plan's live voices, already in live-voice order.
    static NoteInstances over_live_voices(std::span<const LiveVoice> voices,
                                          std::span<const PlanTimelineEvent> timeline,
                                          const NotePayloads& payloads) noexcept;
    // The new plan's covering instances. With a position, an entry marked 0
    // is skipped when its end event is at or before the position (entries
    // marked 1, and entries without an end event, are kept); without one,
    // every entry marked 1 is skipped.
    static NoteInstances over_covering(std::span<const CoveringInstance> entries,
                                       std::span<const PlanTimelineEvent> timeline, const NotePayloads& payloads,
                                       std::optional<double> position) noexcept;

    std::optional<InstanceRun> next() noexcept;
    // The payloads the timeline's records point into.
    const NotePayloads& payloads() const noexcept { return *payloads_; }

private:
    std::size_t size() const noexcept;
    // The start event of entry i, or nullptr when the entry is skipped.
    const PlanTimelineEvent* resolve(std::size_t i) const noexcept;

    std::span<const LiveVoice> voices_{};
    std::span<const CoveringInstance> covering_{};
    std::span<const PlanTimelineEvent> timeline_{};
    const NotePayloads* payloads_ = nullptr;
    bool over_voices_ = true;
    std::optional<double> position_{};
    std::size_t cursor_ = 0;
};

// True when both groupings have the same runs: the same number of runs; with
// one run each, equal lengths; otherwise equal lengths and equal velocity and
// duration_beats of each pair's first events. No run at all on the old side:
// false.
bool interchangeable_groups(NoteInstances old_voices, NoteInstances new_instances) noexcept;

}  // namespace playback_continuity
