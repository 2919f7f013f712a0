#pragma once
// The plan scheduler: a validated plan turned, on the plan-prepare worker, into
// an ordered timeline of note and region starts and ends in seconds, with the
// indexes that tell what sounds at any position and every list the audio
// thread needs, allocated at its final capacity. Once built, the render thread
// walks it segment by segment (frame-exact actions, live voices, voice
// stealing, reconstruction after a seek or a plan install) and nothing in it
// allocates, locks or throws.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine_runtime/runtime_commands.h"
#include "engine_runtime/synth_note_on.h"
#include "plans/plan_tempo.h"

namespace playback_plan {
struct PlaybackPlan;
}

namespace playback_plan_scheduler {

// What a timeline event is. Starts are even and each end is its start plus
// one; the code divided by two is the covering voice kind.
enum class TimelineKind : std::uint8_t {
    SamplerStart = 0,
    SamplerEnd = 1,
    SynthStart = 2,
    SynthEnd = 3,
    RegionStart = 4,
    RegionEnd = 5,
};

inline constexpr std::uint8_t timeline_code(TimelineKind kind) noexcept { return static_cast<std::uint8_t>(kind); }
inline constexpr bool is_start_kind(TimelineKind kind) noexcept { return (timeline_code(kind) & 1u) == 0; }
// The end that goes with a start (an end stays itself).
inline constexpr TimelineKind end_kind_of(TimelineKind kind) noexcept {
    return static_cast<TimelineKind>(timeline_code(kind) | 1u);
}

// sampler 0, synth 1, region 2: an event's kind divided by two.
enum class CoveringVoiceKind : std::uint8_t { Sampler = 0, Synth = 1, Region = 2 };

inline constexpr CoveringVoiceKind covering_kind_of(TimelineKind kind) noexcept {
    return static_cast<CoveringVoiceKind>(timeline_code(kind) / 2u);
}

// What a sampler note plays with.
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
};

// What an audio region plays with.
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
};

// What a note or region carries beyond its place on the timeline.
struct NotePayload {
    double duration_beats = 0.0;  // 0 for regions
    double frequency_hz = 0.0;    // synth notes only
    std::string key;
    std::optional<std::string> release_of;  // sampler notes only
};

// One start or end of a note or audio region of the plan. A note's start
// and end point to one payload entry: the records stay small, so sorting
// and walking the timeline touch little memory.
struct PlanTimelineEvent {
    double time = 0.0;  // seconds on the plan timeline
    std::string event_id;
    std::uint32_t engine_track_id = 0;
    std::uint32_t voice_id = 0;
    std::uint32_t buffer_id = 0;  // 0 for synth notes
    std::uint32_t note = 0;       // entry in NotePayloads::notes
    std::uint32_t detail = 0;     // entry in NotePayloads::samplers or ::regions, by kind; unused for synth notes
    TimelineKind kind = TimelineKind::SamplerStart;
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
    bool release_sample = false;  // a sampler note with release_of

    bool is_start() const { return is_start_kind(kind); }
};

// The payload tables a timeline's records point into.
struct NotePayloads {
    std::vector<NotePayload> notes;
    std::vector<SamplerPayload> samplers;
    std::vector<RegionPayload> regions;

    const NotePayload& note(const PlanTimelineEvent& e) const noexcept { return notes[e.note]; }
    // Sampler notes only.
    const SamplerPayload& sampler(const PlanTimelineEvent& e) const noexcept { return samplers[e.detail]; }
    // Regions only.
    const RegionPayload& region(const PlanTimelineEvent& e) const noexcept { return regions[e.detail]; }
};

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
void sort_timeline_events(std::span<PlanTimelineEvent> events, std::span<PlanTimelineEvent> scratch) noexcept;
// The same sort on the worker thread, with lists of its own: the records'
// positions are sorted and each record moved once.
void sort_timeline_events(std::vector<PlanTimelineEvent>& events);

// ---------------------------------------------------------------------------
// Fixed-capacity lists

// A list whose storage is allocated once, at construction; adding to a full
// list fails instead of growing, so the render thread can use it freely.
template <class T>
class FixedList {
public:
    FixedList() = default;
    explicit FixedList(std::size_t capacity) : items_(capacity) {}

    std::size_t capacity() const noexcept { return items_.size(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    bool full() const noexcept { return size_ == items_.size(); }
    void clear() noexcept { size_ = 0; }
    // False, leaving the list unchanged, when it is full.
    bool push(const T& item) noexcept {
        if (full()) return false;
        items_[size_++] = item;
        return true;
    }
    // Removes entry i; the last entry takes its place.
    void remove_swap(std::size_t i) noexcept {
        items_[i] = items_[size_ - 1];
        --size_;
    }
    void truncate(std::size_t n) noexcept {
        if (n < size_) size_ = n;
    }

    T& operator[](std::size_t i) noexcept { return items_[i]; }
    const T& operator[](std::size_t i) const noexcept { return items_[i]; }
    T& back() noexcept { return items_[size_ - 1]; }
    std::span<T> items() noexcept { return {items_.data(), size_}; }
    std::span<const T> items() const noexcept { return {items_.data(), size_}; }
    T* begin() noexcept { return items_.data(); }
    T* end() noexcept { return items_.data() + size_; }
    const T* begin() const noexcept { return items_.data(); }
    const T* end() const noexcept { return items_.data() + size_; }

private:
    std::vector<T> items_;
    std::size_t size_ = 0;
};

// Stable insertion sort in place: the render thread's sort (nothing allocated,
// quick on the short or nearly sorted lists it sorts).
template <class T, class Less>
void insertion_sort(std::span<T> items, Less less) noexcept {
    for (std::size_t i = 1; i < items.size(); ++i) {
        if (!less(items[i], items[i - 1])) continue;
        T moving = std::move(items[i]);
        std::size_t j = i;
        do {
            items[j] = std::move(items[j - 1]);
            --j;
        } while (j > 0 && less(moving, items[j - 1]));
        items[j] = std::move(moving);
    }
}

// ---------------------------------------------------------------------------
// Spans

// Index value meaning "no event".
inline constexpr std::size_t NO_EVENT = std::numeric_limits<std::size_t>::max();

// A note or region from its start event to its end event.
struct Span {
    std::size_t start_index = 0;
    std::size_t end_index = 0;
    double start_time = 0.0;
    double end_time = 0.0;
    friend bool operator==(const Span&, const Span&) = default;
};

// Spans in timeline order of their start events (start indices and start
// times non-decreasing), with the few very long ones set apart as outliers so
// that a search back from a position needs to reach only as far as the
// longest ordinary span.
class SpanIndex {
public:
    SpanIndex() = default;
    explicit SpanIndex(std::vector<Span> spans);

    std::span<const Span> spans() const noexcept { return spans_; }
    // Positions in the span list, ascending.
    std::span<const std::size_t> outliers() const noexcept { return outliers_; }
    double lookback() const noexcept { return lookback_; }
    bool is_outlier(std::size_t position) const noexcept;

    // The candidates that may still sound at the time of the cursor's event:
    // spans that start before the cursor within the lookback, then every
    // outlier (each span once). The caller filters them.
    class LiveSpans {
    public:
        class Iterator {
        public:
            const Span& operator*() const noexcept;
            Iterator& operator++() noexcept;
            bool operator==(const Iterator&) const noexcept = default;

        private:
            friend class LiveSpans;
            void skip_outliers() noexcept;
            const SpanIndex* index_ = nullptr;
            std::size_t position_ = 0;  // in the range while below range_end_
            std::size_t range_end_ = 0;
            std::size_t outlier_ = 0;
        };
        Iterator begin() const noexcept;
        Iterator end() const noexcept;

    private:
        friend class SpanIndex;
        const SpanIndex* index_ = nullptr;
        std::size_t first_ = 0;
        std::size_t last_ = 0;
        std::size_t outlier_count_ = 0;
    };
    LiveSpans live(std::span<const PlanTimelineEvent> timeline, std::size_t cursor) const noexcept;

    // Positions [first, last) of the spans whose start time lies in [from, to).
    std::pair<std::size_t, std::size_t> starting_between(double from, double to) const noexcept;

private:
    std::vector<Span> spans_;
    std::vector<std::size_t> outliers_;
    double lookback_ = 0.0;
};

// ---------------------------------------------------------------------------
// Actions

enum class PlanActionKind : std::uint8_t {
    PlayEvent = 0,  // play the timeline event
    StopVoice = 1,  // stop the live voice whose start event is the index (stealing)
    ReleaseAll = 2,
};

// One entry of the action buffer the render thread plays a plan with.
struct PlanAction {
    std::uint64_t frame_offset = 0;  // frame inside the block
    std::uint64_t event_index = 0;
    // Region entry point, set only by reconstruction: seconds into the
    // source, remaining duration and elapsed time inside the region.
    std::optional<double> source_position;
    std::optional<double> remaining;
    std::optional<double> elapsed;
    PlanActionKind kind = PlanActionKind::PlayEvent;
};

using PlanActionBuffer = FixedList<PlanAction>;

// Capacity of the action buffer for an engine voice limit (1..768).
constexpr std::size_t plan_action_capacity(std::uint64_t voice_limit) noexcept {
    return 9 * static_cast<std::size_t>(voice_limit) + 3458;
}

// Appends a release-all at the frame; with a full buffer the last action
// becomes it and the counter grows by 1 (saturating). A buffer of capacity 0
// is left alone.
void install_release_all_failsafe(PlanActionBuffer& actions, std::uint32_t& late_and_dropped,
                                  std::uint64_t frame_offset) noexcept;

// The engine operation an action resolves to.
namespace resolved {
struct Unresolved {};
struct ReleaseAll {};
struct SamplerNoteOn {
    engine_runtime::runtime_commands::SamplerNoteOnCommand note;
};
struct SynthNoteOn {
    synth_note_on::SynthNoteOnCommand note;
};
struct RegionStart {
    engine_runtime::runtime_commands::RuntimeCommand::RegionStart region;
};
struct VoiceOff {
    std::uint32_t engine_track_id = 0;
    std::uint32_t voice_id = 0;
};
struct SamplerNoteOff : VoiceOff {};
struct SynthNoteOff : VoiceOff {};
struct RegionStop : VoiceOff {};
}  // namespace resolved

using ResolvedPlanAction =
    std::variant<resolved::Unresolved, resolved::ReleaseAll, resolved::SamplerNoteOn, resolved::SamplerNoteOff,
                 resolved::SynthNoteOn, resolved::SynthNoteOff, resolved::RegionStart, resolved::RegionStop>;

// ---------------------------------------------------------------------------
// The scheduler

// Start capacities indexed by CoveringVoiceKind: sampler, synth, region.
using StartCapacities = std::array<std::uint64_t, 3>;
inline constexpr StartCapacities DEFAULT_START_CAPACITIES{256, 128, 256};
inline constexpr std::size_t LIVE_NOTE_LIMIT = 1536;
inline constexpr std::size_t LIVE_REGION_LIMIT = 256;
// Starts closer together than this (one nanosecond less than 128 frames at
// 48 kHz) count towards a burst.
inline constexpr double BURST_SECONDS = 0.0026666656666666667;

// One plan track's instrument program: engine track id, kind and preset id.
struct TrackSignature {
    std::uint32_t engine_track_id = 0;
    CoveringVoiceKind kind = CoveringVoiceKind::Sampler;
    std::string preset_id;  // empty for audio tracks
    friend auto operator<=>(const TrackSignature&, const TrackSignature&) = default;
};

// A release sample and the start event of the note it releases (NO_EVENT
// when that note is not in the plan).
struct ReleasePair {
    std::size_t child = 0;
    std::size_t parent = NO_EVENT;
};

struct VoiceOrderEntry {
    std::uint32_t engine_track_id = 0;
    std::uint32_t voice_id = 0;
    std::size_t event_index = 0;
};

// A region sounding at a position and how to enter it there.
struct RegionEntry {
    std::size_t start_index = 0;
    double source_position = 0.0;
    double remaining = 0.0;
    double elapsed = 0.0;
};

// Scratch entries of the continuing plan install: a voice of the old plan
// (its start event, no end) or a note or region of the new plan covering the
// install position (its start and end events; starting_now when it starts
// exactly there).
struct CarryEntry {
    std::size_t start_index = 0;
    std::size_t end_index = NO_EVENT;
    bool starting_now = false;
    bool matched = false;
};
// What the continuing install matches voices by: engine track id, the start
// event's key, covering kind.
struct VoiceGroup {
    std::uint32_t engine_track_id = 0;
    std::string_view key;
    CoveringVoiceKind kind = CoveringVoiceKind::Sampler;
};
struct VoicePair {
    std::uint32_t engine_track_id = 0;
    std::uint32_t voice_id = 0;
};

// What the last plan swap did with the voices it found.
struct ContinuityCounts {
    std::uint32_t continued = 0;
    std::uint32_t retriggered = 0;
    std::uint32_t released = 0;
    std::uint32_t started = 0;
    friend bool operator==(const ContinuityCounts&, const ContinuityCounts&) = default;
};

struct SynthTemplate {
    std::uint32_t engine_track_id = 0;
    synth_note_on::SynthNoteOnCommand note;
};

// Built by from_plan on the plan-prepare worker; afterwards owned by the
// prepared plan and then by the render workspace, and used only on the
// thread that owns the workspace. Fields are public: the plan install reads
// and writes them directly.
struct PlaybackPlanScheduler {
    std::string revision_id;
    std::vector<plan_tempo::PlaybackTempoMapSegment> tempo_map;
    std::vector<PlanTimelineEvent> timeline;  // sorted
    NotePayloads payloads;                    // what the timeline's records point to
    SpanIndex note_spans;                     // sampler and synth notes, release samples excluded
    SpanIndex region_spans;
    std::vector<TrackSignature> track_signatures;  // sorted
    FixedList<LiveVoice> live_notes;
    FixedList<LiveVoice> live_regions;
    FixedList<std::size_t> note_scratch;  // start indices of the notes sounding at a position
    FixedList<RegionEntry> region_scratch;
    std::vector<std::size_t> id_order;         // event indices by (engine track id, event id)
    std::vector<VoiceOrderEntry> voice_order;  // by (engine track id, voice id, event index)
    FixedList<CarryEntry> carry;
    FixedList<std::size_t> continued_events;
    FixedList<VoicePair> old_voice_pairs;
    FixedList<VoicePair> new_voice_pairs;
    // Events the segment collection passes over (set by the plan install;
    // sorted ascending whenever it is read).
    FixedList<std::size_t> consumed_starts;
    std::vector<ReleasePair> release_pairs;  // ascending by child
    FixedList<ReleasePair> release_scratch;
    std::vector<SynthTemplate> synth_templates;            // ascending by engine track id
    synth_note_on::SynthNoteOnCommand default_synth_note;  // for synth tracks without a template
    StartCapacities start_capacities = DEFAULT_START_CAPACITIES;
    std::size_t cursor = 0;  // next timeline event to play
    std::optional<ContinuityCounts> continuity;
    // Late, dropped, overflowing and unresolved actions; saturates.
    std::uint32_t late_and_dropped = 0;

    // Worker thread. The plan must have passed validation. Defined in
    // playback_plan_scheduler_build.cpp, which reads the plan document.
    static PlaybackPlanScheduler from_plan(const playback_plan::PlaybackPlan& plan);

    // ---- render thread: nothing below allocates ----

    // Appends the actions of the events due in a segment of frame_count frames
    // ([segment_start, segment_end) seconds) at base_frame + their offset, and
    // moves the cursor past them. True when the buffer overflowed (its last
    // action is then a release-all).
    bool collect_segment_actions(std::uint64_t frame_count, std::uint64_t base_frame, PlanActionBuffer& actions,
                                 double segment_start, double segment_end, float sample_rate) noexcept;
    ResolvedPlanAction resolve_action(const PlanAction& action) const noexcept;
    // Adds a start event's voice to its live list unless the (track, voice)
    // is listed or the list is full; returns that list's length (for an end
    // event its kind).
    std::size_t activate_voice(std::size_t index) noexcept;
    // Both live lists rebuilt from what sounds at the position; the cursor stays.
    void repopulate_active_voices_at(double position) noexcept;
    // Empties the buffer and fills it with frame-0 starts of what sounds at the position.
    void collect_reconstruction_actions_into(PlanActionBuffer& actions, double position) noexcept;
    void reconstruct_active_note_indices_scratch(double position) noexcept;
    void reconstruct_active_region_actions_scratch(double position) noexcept;
    // Number of timeline events whose time is below the position.
    std::size_t count_events_before(double position) const noexcept;

    // Live-voice order: engine track id, the start event's key, covering
    // kind, event id, then start index.
    static bool live_voice_before(std::span<const PlanTimelineEvent> timeline, const NotePayloads& payloads,
                                  std::size_t a, std::size_t b) noexcept;
    static void sort_live_voices(std::span<LiveVoice> voices, std::span<const PlanTimelineEvent> timeline,
                                 const NotePayloads& payloads) noexcept;

    // The matching of a continuing plan install, this scheduler being the new
    // plan's: the old plan's live voices (sounding at old_position) against
    // what this plan sounds or starts at `position`, group by group (engine
    // track, event key, covering kind). Sets the cursor to `position`, empties
    // the live lists, and fills the carry lists of both plans (matched entries
    // marked), the continued-event list, the voice pairs and the skip list
    // (sorted); continued events take the voice ids of the voices they
    // continue, and this plan's events that had those ids take the ones
    // given up. The continuity record ends up present.
    void continue_live_voices(PlaybackPlanScheduler& old_plan, double old_position, double position) noexcept;

    // The parent of a release sample (NO_EVENT when unknown); none for other events.
    std::optional<std::size_t> release_parent(std::size_t index) const noexcept;

private:
    // Worker thread, the rest of from_plan: from the plan's events in plan
    // order (their payloads in place), the timeline with its release pairs,
    // spans and orders, and every list the render thread uses at its capacity.
    static void build_timeline(PlaybackPlanScheduler& s, std::vector<PlanTimelineEvent> events);

    bool is_consumed(std::size_t index) const noexcept;
    FixedList<LiveVoice>& live_list_of(const PlanTimelineEvent& event) noexcept;
    void count_late_or_dropped(std::uint32_t n) noexcept;

    VoiceGroup group_of(std::size_t start_index) const noexcept;

    // The phases of continue_live_voices, in their order.
    enum class GroupOutcome : std::uint8_t { Nothing, Starts, Releases, Retriggers, Continues };
    void carry_live_voices() noexcept;
    void carry_voices_at(double position) noexcept;
    ContinuityCounts match_groups(PlaybackPlanScheduler& old_plan, double old_position, double position) noexcept;
    GroupOutcome match_group(const PlaybackPlanScheduler& old_plan, const VoiceGroup& group, std::span<CarryEntry> olds,
                             std::span<CarryEntry> news, double old_position, double position,
                             bool tempo_changed) noexcept;
    void give_continued_events_old_voice_ids() noexcept;
    void move_events_off_taken_over_voices() noexcept;
    // Whether a start of the group is still owed at `position`: due, not yet
    // collected, not passed over.
    bool owes_start_of(const VoiceGroup& group, double position) const noexcept;
    bool end_due(const CarryEntry& entry, double position) const noexcept;
};

}  // namespace playback_plan_scheduler
