#pragma once
// The automation lanes of an installed plan, evaluated on the render thread:
// where a segment must be split so that automation follows its curves (every
// 64 frames and at every lane point), and the ordinary runtime commands that
// set each automated parameter at a transport position. Built by plan
// preparation on a control thread; immutable on the render thread, which
// writes only into output lists the workspace preallocated.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine_runtime/effect_slot_record.h"
#include "engine_runtime/runtime_commands.h"
#include "plans/automation.h"
#include "plans/plan_tempo.h"

namespace engine_runtime::automation_evaluator {

// Automation is re-evaluated at least every this many frames.
inline constexpr std::uint64_t SUBDIVISION_FRAMES = 64;

struct InstalledPoint {
    double time_beats = 0.0;
    double time_seconds = 0.0;
    double value = 0.0;
    std::optional<automation::AutomationCurve> curve_to_next;  // absent: linear
};

struct InstalledLane {
    std::vector<InstalledPoint> points;
    automation::AutomationTarget target;
    bool has_track = false;  // the target names a track of the plan
    std::uint32_t engine_track_id = 0;
    std::uint32_t effect_slot = 0;
    bool effect_reference_present = false;  // effect targets whose slot holds a known kind
    std::uint32_t effect_kind_code = 0;
    effect_slot_record::EffectParamRef effect_param;
    const automation::ParamSpec* param_spec = nullptr;  // never null in an installed lane
    std::string_view instrument_param_name;             // static; empty for other targets
    bool enabled = true;
};

struct AutomationEvaluator {
    std::vector<InstalledLane> lanes;
    std::vector<plan_tempo::PlaybackTempoMapSegment> tempo_map;

    // ---- render thread: nothing below allocates ----

    // Frame offsets inside a segment of frame_count frames starting at
    // segment_start seconds where automation must be evaluated: 0, every
    // multiple of 64, and every point of an enabled lane, ascending without
    // duplicates. The list is refilled within its capacity (lane points are
    // the first to be left out).
    void collect_subdivision_offsets_into(double segment_start, float sample_rate, std::uint64_t frame_count,
                                          std::vector<std::uint64_t>& offsets) const noexcept;
    // One command per enabled lane that can produce one, for the transport
    // position in seconds, in lane order; the list is refilled within its
    // capacity (later lanes are the first to be left out).
    void runtime_commands_at_seconds_into(double seconds,
                                          std::vector<runtime_commands::RuntimeCommand>& commands) const noexcept;
};

}  // namespace engine_runtime::automation_evaluator
