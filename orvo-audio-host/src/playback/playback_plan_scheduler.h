#pragma once
// Timeline records of the plan scheduler and the fixed order in which the
// audio thread acts on them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace playback_plan_scheduler {

// One start or end of a note or audio region of the plan.
struct PlanTimelineEvent {
    // 0 sampler start, 1 sampler end, 2 synth start, 3 synth end, 4 region
    // start, 5 region end: even kinds are starts.
    std::uint8_t kind = 0;
    double time = 0.0;           // seconds on the plan timeline
    double duration_beats = 0.0;  // 0 for regions
    double frequency_hz = 0.0;    // synth notes only
    std::uint32_t engine_track_id = 0;
    std::uint32_t voice_id = 0;
    std::uint32_t buffer_id = 0;  // 0 for synth notes
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
    std::string event_id;
    std::string key;
    std::optional<std::string> release_of;  // sampler notes only

    struct SamplerPayload {
        std::optional<float> gain;
        double start_frame = 0.0;
        double pan = 0.0;
        std::optional<double> left_pan;
        std::optional<double> right_pan;
        std::optional<std::uint32_t> loop_start_frame;
        std::optional<std::uint32_t> loop_end_frame;
        double playback_rate = 1.0;
        // Envelope, milliseconds except sustain.
        float delay_ms = 0.0f;
        float attack_ms = 2.0f;
        float hold_ms = 0.0f;
        float decay_ms = 0.0f;
        float sustain = 1.0f;
        float release_ms = 80.0f;
        float hold_duration_ms = 0.0f;  // release samples only
        bool filter_enabled = false;
        float filter_frequency_hz = 0.0f;
        float filter_q = 1.0f;
    } sampler;

    struct RegionPayload {
        double source_start_seconds = 0.0;
        double duration_seconds = 0.0;
        double fade_in_seconds = 0.0;
        double fade_out_seconds = 0.0;
        double crossfade_in_seconds = 0.0;
        double crossfade_out_seconds = 0.0;
        float gain = 1.0f;
        bool reverse = false;
        bool allow_declick_in = true;
        bool allow_declick_out = true;
    } region;

    bool is_start() const { return (kind & 1u) == 0; }
};

// sampler 0, synth 1, region 2: an event's kind divided by two.
enum class CoveringVoiceKind : std::uint8_t { Sampler = 0, Synth = 1, Region = 2 };

struct LiveVoice {
    std::size_t start_index = 0;  // start event in the timeline
    std::uint32_t engine_track_id = 0;
    std::uint32_t voice_id = 0;
    CoveringVoiceKind kind = CoveringVoiceKind::Sampler;
};

// Ordering class at equal times: a start that releases a parent 0, any end 1,
// any other start 2.
std::uint8_t ordering_class(const PlanTimelineEvent& event) noexcept;

// True when a is ordered before b: by time (unordered times count as equal),
// then class, then event_id bytewise (a proper prefix first).
bool timeline_event_before(const PlanTimelineEvent& a, const PlanTimelineEvent& b) noexcept;

// Stable sort by timeline_event_before. scratch must hold at least
// events.size() records; records are only moved, so nothing is allocated.
// Safe for any input, NaN times included: the merge never reads outside the
// ranges whatever the comparisons answer.
void sort_timeline_events(std::span<PlanTimelineEvent> events,
                          std::span<PlanTimelineEvent> scratch) noexcept;
// The same with a scratch list of its own (worker thread).
void sort_timeline_events(std::vector<PlanTimelineEvent>& events);

}  // namespace playback_plan_scheduler
