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
    double durationBeats = 0.0;  // 0 for regions
    double frequencyHz = 0.0;    // synth notes only
    std::uint32_t engineTrackId = 0;
    std::uint32_t voiceId = 0;
    std::uint32_t bufferId = 0;  // 0 for synth notes
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
    std::string eventId;
    std::string key;
    std::optional<std::string> releaseOf;  // sampler notes only

    struct SamplerPayload {
        std::optional<float> gain;
        double startFrame = 0.0;
        double pan = 0.0;
        std::optional<double> leftPan;
        std::optional<double> rightPan;
        std::optional<std::uint32_t> loopStartFrame;
        std::optional<std::uint32_t> loopEndFrame;
        double playbackRate = 1.0;
        // Envelope, milliseconds except sustain.
        float delayMs = 0.0f;
        float attackMs = 2.0f;
        float holdMs = 0.0f;
        float decayMs = 0.0f;
        float sustain = 1.0f;
        float releaseMs = 80.0f;
        float holdDurationMs = 0.0f;  // release samples only
        bool filterEnabled = false;
        float filterFrequencyHz = 0.0f;
        float filterQ = 1.0f;
    } sampler;

    struct RegionPayload {
        double sourceStartSeconds = 0.0;
        double durationSeconds = 0.0;
        double fadeInSeconds = 0.0;
        double fadeOutSeconds = 0.0;
        double crossfadeInSeconds = 0.0;
        double crossfadeOutSeconds = 0.0;
        float gain = 1.0f;
        bool reverse = false;
        bool allowDeclickIn = true;
        bool allowDeclickOut = true;
    } region;

    bool is_start() const { return (kind & 1u) == 0; }
};

// sampler 0, synth 1, region 2: an event's kind divided by two.
enum class CoveringVoiceKind : std::uint8_t { Sampler = 0, Synth = 1, Region = 2 };

struct LiveVoice {
    std::size_t startIndex = 0;  // start event in the timeline
    std::uint32_t engineTrackId = 0;
    std::uint32_t voiceId = 0;
    CoveringVoiceKind kind = CoveringVoiceKind::Sampler;
};

// Ordering class at equal times: a start that releases a parent 0, any end 1,
// any other start 2.
std::uint8_t ordering_class(const PlanTimelineEvent& event) noexcept;

// True when a is ordered before b: by time (unordered times count as equal),
// then class, then eventId bytewise (a proper prefix first).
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
