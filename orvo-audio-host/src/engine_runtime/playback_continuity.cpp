/*
 * Decides whether the notes sounding under an old plan and those a new plan has at the swap
 * position fall into the same groups. A NoteInstances is made over live voices or over covering
 * entries; next() resolves entries to their start events and joins neighbours with one base id
 * into runs, which interchangeable_groups compares pair by pair. Nothing here sorts, so the input
 * must already have the instances of one base id side by side. The spans and payloads are borrowed
 * and must outlive the object.
 */
#include "engine_runtime/playback_continuity.h"

namespace playback_continuity {

std::string_view event_instance_id(std::string_view event_id) noexcept {
    // "n1-L12" gives "n1" and "a-L1-L2" gives "a-L1", while "n1-L" and "n1-L2x" come back whole.
    // The result is a view into the argument and lives no longer than that text.
    const auto marker = event_id.rfind("-L");
    if (marker == std::string_view::npos) return event_id;
    const std::string_view suffix = event_id.substr(marker + 2);
    if (suffix.empty()) return event_id;
    for (char c : suffix)
        if (c < '0' || c > '9') return event_id;
    return event_id.substr(0, marker);
}

NoteInstances NoteInstances::over_live_voices(std::span<const LiveVoice> voices,
                                              std::span<const PlanTimelineEvent> timeline,
                                              const NotePayloads& payloads) noexcept {
    NoteInstances it;
    it.voices_ = voices;
    it.timeline_ = timeline;
    it.payloads_ = &payloads;
    it.over_voices_ = true;
    return it;
}

NoteInstances NoteInstances::over_covering(std::span<const CoveringInstance> entries,
                                           std::span<const PlanTimelineEvent> timeline, const NotePayloads& payloads,
                                           std::optional<double> position) noexcept {
    NoteInstances it;
    it.covering_ = entries;
    it.timeline_ = timeline;
    it.payloads_ = &payloads;
    it.over_voices_ = false;
    it.position_ = position;
    return it;
}

std::size_t NoteInstances::size() const noexcept { return over_voices_ ? voices_.size() : covering_.size(); }

const PlanTimelineEvent* NoteInstances::resolve(std::size_t i) const noexcept {
    if (over_voices_) {
        const std::size_t start = voices_[i].start_index;
        return start < timeline_.size() ? &timeline_[start] : nullptr;
    }
    const CoveringInstance& entry = covering_[i];
    if (entry.start_index >= timeline_.size()) return nullptr;
    if (position_) {
        if (!entry.starting_now && entry.end_index != playback_plan_scheduler::NO_EVENT) {
            if (entry.end_index >= timeline_.size()) return nullptr;
            if (timeline_[entry.end_index].time <= *position_) return nullptr;
        }
    } else if (entry.starting_now) {
        return nullptr;
    }
    return &timeline_[entry.start_index];
}

std::optional<InstanceRun> NoteInstances::next() noexcept {
    const std::size_t n = size();
    const PlanTimelineEvent* first = nullptr;
    while (cursor_ < n && first == nullptr) first = resolve(cursor_++);
    if (first == nullptr) return std::nullopt;
    const std::string_view base = event_instance_id(first->event_id);
    std::size_t length = 1;
    while (cursor_ < n) {
        // A skipped entry neither ends the run nor adds to its length. An entry with another base
        // id leaves cursor_ where it is, so the next call begins its run there.
        const PlanTimelineEvent* e = resolve(cursor_);
        if (e != nullptr) {
            if (event_instance_id(e->event_id) != base) break;
            ++length;
        }
        ++cursor_;
    }
    return InstanceRun{first, length};
}

namespace {

// Taken by value: counting uses up the copy's cursor, and the caller can still iterate its own
// object from the start.
std::size_t count_runs(NoteInstances runs) noexcept {
    std::size_t count = 0;
    while (runs.next()) ++count;
    return count;
}

}  // namespace

bool interchangeable_groups(NoteInstances old_voices, NoteInstances new_instances) noexcept {
    const std::size_t old_runs = count_runs(old_voices);
    if (old_runs == 0) return false;
    if (count_runs(new_instances) != old_runs) return false;
    // Both sides are known to have one run here, so neither next() can come back empty.
    if (old_runs == 1) return old_voices.next()->length == new_instances.next()->length;
    while (auto a = old_voices.next()) {
        auto b = new_instances.next();
        if (!b || a->length != b->length || a->first->velocity != b->first->velocity ||
            !(old_voices.payloads().note(*a->first).duration_beats ==
              new_instances.payloads().note(*b->first).duration_beats))
            return false;
    }
    return true;
}

}  // namespace playback_continuity
