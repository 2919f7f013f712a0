#pragma once
// The engine command model: every change the control side makes to the render
// engine travels as one RuntimeCommand, a fixed-size value built on a control
// thread, moved through the command queue and applied on the render thread.
// Also the parser that turns one engine command of a "command_batch" (a JSON
// object with a "type") into a RuntimeCommand; batch requests, command units
// and offline setup batches all parse through it.
//
// Heap payloads (sample arrays, level summaries, workspaces, arena segments,
// reset payloads, batch arrays) are complete before a command is queued; the
// render thread hands them back through the retired queue and never frees them.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_runtime/diagnostics_snapshot.h"
#include "engine_runtime/bounded_queue.h"
#include "engine_runtime/engine_config.h"
#include "engine_runtime/effect_encode.h"
#include "engine_runtime/plan_mailbox.h"
#include "engine_runtime/synth_command_parse.h"
#include "plans/plan_fence.h"
#include "plans/schedule_keys.h"
#include "engine_runtime/seqlock.h"
#include "synth/patch.h"
#include "synth/telemetry.h"

namespace sample_levels {
struct SampleLevels;
}
namespace engine_runtime::render_workspace {
struct RenderWorkspace;
struct ArenaSegment;
struct ResetPayload;
}  // namespace engine_runtime::render_workspace

namespace engine_runtime::command_unit {
class CommandUnit;
}
namespace playback_plan {
struct PlaybackPlan;
}
namespace engine_runtime::engine_diagnostics {
struct EngineVoiceDiagnostics;
}

namespace engine_runtime::runtime_commands {

using Json = nlohmann::json;

// Voice scope code: "playback" 0, "monitor" 1, "utility" 2.
using VoiceScope = std::int32_t;

// Sole owner of one heap object whose type may be incomplete where the owner is
// held or dropped: the deleter is fixed when the object is adopted, at a place
// that knows the type. Commands carry the render side's objects this way.
template <class T>
class Owned {
public:
    Owned() noexcept = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept
        : ptr_(std::exchange(other.ptr_, nullptr)), destroy_(std::exchange(other.destroy_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            ptr_ = std::exchange(other.ptr_, nullptr);
            destroy_ = std::exchange(other.destroy_, nullptr);
        }
        return *this;
    }
    ~Owned() { reset(); }

    // Takes the object over; needs the complete type.
    static Owned adopt(std::unique_ptr<T> object) noexcept {
        Owned owned;
        owned.ptr_ = object.release();
        owned.destroy_ = &destroy_object;
        return owned;
    }
    // Gives the object back as a unique_ptr (none when empty); needs the complete type.
    std::unique_ptr<T> take() noexcept {
        destroy_ = nullptr;
        return std::unique_ptr<T>(std::exchange(ptr_, nullptr));
    }

    T* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    void reset() noexcept {
        if (ptr_ != nullptr) destroy_(std::exchange(ptr_, nullptr));
        destroy_ = nullptr;
    }

private:
    static void destroy_object(T* object) noexcept { delete object; }

    T* ptr_ = nullptr;
    void (*destroy_)(T*) noexcept = nullptr;
};

// Immutable sample channel shared by reference count with the engine.
using SharedSamples = std::shared_ptr<const std::vector<float>>;
using SharedLevels = std::shared_ptr<const sample_levels::SampleLevels>;

enum class RuntimeCommandErrorKind : std::uint8_t {
    Invalid,   // the command itself is wrong
    Busy,      // the engine cannot take commands now
    Capacity,  // the sample-buffer limit is reached
};

struct RuntimeCommandError {
    RuntimeCommandErrorKind kind = RuntimeCommandErrorKind::Invalid;
    std::string text;

    const std::string& message() const noexcept { return text; }
    static RuntimeCommandError invalid(std::string message) {
        return {RuntimeCommandErrorKind::Invalid, std::move(message)};
    }
};

// A transport or loop position, in seconds or in beats.
struct TimePosition {
    enum class Unit : std::uint8_t { Seconds, Beats };
    Unit unit = Unit::Seconds;
    double value = 0.0;

    static constexpr TimePosition seconds(double s) noexcept { return {Unit::Seconds, s}; }
    static constexpr TimePosition beats(double b) noexcept { return {Unit::Beats, b}; }
    friend bool operator==(const TimePosition&, const TimePosition&) = default;
};

// What a "set_param" addresses.
struct ParamTarget {
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    struct MasterGain {
        friend bool operator==(const MasterGain&, const MasterGain&) = default;
    };
    enum class TrackParam : std::uint8_t { Gain, Pan, Mute, Solo };
    struct Track {
        std::uint32_t track_id = 0;
        TrackParam param = TrackParam::Gain;
        friend bool operator==(const Track&, const Track&) = default;
    };
    struct Effect {
        std::uint32_t track_id = 0;
        std::uint32_t slot = 0;
        effect_encode::EffectParamRef param;
        friend bool operator==(const Effect&, const Effect&) = default;
    };
    struct Instrument {
        std::uint32_t track_id = 0;
        std::string_view name;  // static, from instrument_param_name
        friend bool operator==(const Instrument&, const Instrument&) = default;
    };
    std::variant<None, MasterGain, Track, Effect, Instrument> value;
    friend bool operator==(const ParamTarget&, const ParamTarget&) = default;
};

// "scheduleGroupId" and "scheduleId": texts of at most 64 bytes.
struct ScheduleMetadata {
    std::optional<std::string> group_id;
    std::optional<std::string> schedule_id;
};
inline constexpr std::size_t SCHEDULE_ID_MAX_BYTES = 64;

// One parsed sampler note-on.
struct SamplerNoteOnCommand {
    std::optional<std::uint32_t> release_of;  // set only by plan actions
    std::uint32_t track_id = 0;
    std::uint32_t voice_id = 0;
    VoiceScope scope = 0;
    std::uint32_t buffer_id = 0;
    float start_frame = 0.0f;
    float playback_rate = 1.0f;
    float gain = 1.0f;
    float pan = 0.0f;
    float left_pan = 0.0f;
    float right_pan = 0.0f;
    std::uint32_t separate_pans = 0;  // 1 when both "leftPan" and "rightPan" were given
    float loop_start_frame = -1.0f;
    float loop_end_frame = -1.0f;
    float delay_ms = 0.0f;
    float attack_ms = 2.0f;
    float hold_ms = 0.0f;
    float decay_ms = 0.0f;
    float sustain = 1.0f;
    float release_ms = 80.0f;
    float hold_duration_ms = 0.0f;
    std::uint32_t filter_enabled = 0;
    float filter_cutoff_hz = 0.0f;
    float filter_q = 1.0f;
    // Track, voice and buffer id all given; an invalid note-on is queued and
    // counted as a failed sampler note-on when applied.
    bool ids_valid = false;
    friend bool operator==(const SamplerNoteOnCommand&, const SamplerNoteOnCommand&) = default;
};

using synth_command_parse::SynthNoteOnCommand;

struct RuntimeCommand {
    struct Reset {
        // Fresh containers the old ones are swapped into; none when the
        // unit's earlier reset already emptied them (see CommandUnit).
        Owned<render_workspace::ResetPayload> payload;
        std::uint64_t generation = 0;  // the command unit stores the new configure generation
        bool reset_diagnostics = false;
    };
    struct PlanRequirement {
        std::uint64_t generation = 0;
        std::uint32_t serial = 0;
        friend bool operator==(const PlanRequirement&, const PlanRequirement&) = default;
    };
    struct SetTransport {
        TimePosition position;
        std::optional<PlanRequirement> required_plan;  // filled by the command unit from a plan fence
        bool tempo_given = false;
        float tempo_bpm = 0.0f;
        bool playing = false;
        bool reset_tails = true;
        bool clear_scheduled_commands = true;
        // Set by the command unit when it advanced the schedule epoch for this
        // relocation: applying it clears the store without advancing it again,
        // which would drop the scheduled commands sent after it.
        bool epoch_advanced = false;
    };
    struct SetLoopRegion {
        TimePosition start;
        TimePosition end;
        bool enabled = false;
    };
    struct UpsertTrack {
        std::uint32_t track_id = 0;
        float gain = 1.0f;
        float pan = 0.0f;
        bool mute = false;
        bool solo = false;
    };
    struct SetTrackParams {
        std::optional<float> gain;
        std::optional<float> pan;
        std::optional<float> ramp_ms;
        std::uint32_t track_id = 0;
        std::optional<bool> mute;
        std::optional<bool> solo;
    };
    struct SetMaster {
        std::optional<float> ramp_ms;
        float gain = 1.0f;
    };
    struct SetEffect {
        std::uint32_t track_id = 0;
        std::uint32_t slot_index = 0;
        effect_encode::EffectSlot slot;
    };
    struct SetOutputEffect {
        std::uint32_t slot_index = 0;
        effect_encode::EffectSlot slot;
    };
    struct SetParam {
        std::optional<float> ramp_ms;
        ParamTarget target;
        float value = 0.0f;
    };
    struct SetEffectParam {
        effect_encode::EffectParamRef param;
        std::optional<float> ramp_ms;
        std::uint32_t track_id = 0;
        std::uint32_t slot_index = 0;
        float value = 0.0f;
    };
    struct SetInstrumentParam {
        std::optional<float> ramp_ms;
        std::string_view name;  // static, from instrument_param_name
        std::uint32_t track_id = 0;
        float value = 0.0f;
    };
    struct RemoveTrack {
        std::uint32_t track_id = 0;
    };
    struct SetSyntheticSource {
        std::optional<float> frequency_hz;
        std::optional<float> gain;
        std::optional<float> phase_offset;
        std::optional<std::uint32_t> waveform;
        std::uint32_t track_id = 0;
        bool enabled = false;
    };
    struct RegisterSampleBuffer {
        SharedSamples left;
        SharedSamples right;
        SharedLevels levels;  // may be empty
        std::uint32_t buffer_id = 0;
        float sample_rate = 48000.0f;
        float source_sample_rate = 48000.0f;
        float loop_start_frame = -1.0f;
        float loop_end_frame = -1.0f;
    };
    struct NoteOn {
        SamplerNoteOnCommand note;
    };
    struct NoteOff {
        std::uint32_t track_id = 0;
        std::uint32_t voice_id = 0;
        VoiceScope scope = 0;
    };
    struct SynthNoteOn {
        SynthNoteOnCommand note;
    };
    struct SynthNoteOff {
        std::uint32_t track_id = 0;
        std::uint32_t voice_id = 0;
        VoiceScope scope = 0;
    };
    // A region the plan scheduler resolved; times in seconds.
    struct RegionStart {
        double window_start = 0.0;
        double window_length = 0.0;
        double elapsed_at_start = 0.0;
        double total_length = 0.0;
        double fade_in = 0.0;
        double fade_out = 0.0;
        double crossfade_in = 0.0;
        double crossfade_out = 0.0;
        std::uint32_t track_id = 0;
        std::uint32_t voice_id = 0;
        std::uint32_t buffer_id = 0;
        float gain = 1.0f;
        bool reverse = false;
        bool declick_in_allowed = false;
        bool declick_out_allowed = false;
    };
    struct RegionStop {
        std::uint32_t track_id = 0;
        std::uint32_t voice_id = 0;
        bool hand_over = false;  // true: hand the region to its outgoing twin
    };
    struct SamplerAllNotesOff {
        bool reset_tails = true;
    };
    struct SynthAllNotesOff {
        bool reset_tails = true;
    };
    struct KillSamplerVoices {
        std::optional<VoiceScope> scope;
        bool reset_tails = true;
    };
    struct KillSynthVoices {
        std::optional<VoiceScope> scope;
        bool reset_tails = true;
    };
    struct SetSynthModWheel {
        std::uint32_t channel = 0;  // the track id
        float value = 0.0f;
    };
    struct SetSynthExpression {
        std::uint32_t channel = 0;
        float value = 0.0f;
    };
    struct SetSynthChannelVolume {
        std::uint32_t channel = 0;
        float value = 0.0f;
    };
    struct SetSynthPitchBend {
        std::uint32_t channel = 0;
        float value = 0.0f;
    };
    struct SetSynthPatch {
        synth_patch_table::SharedPatch patch;  // never null once parsed
        std::uint32_t track_id = 0;
        float ramp_ms = 0.0f;
    };
    struct AllNotesOff {
        bool reset_tails = true;
    };
    struct InstallWorkspace {
        Owned<render_workspace::RenderWorkspace> workspace;
    };
    struct ParkWorkspace {};
    struct SpareArenaSegment {
        Owned<render_workspace::ArenaSegment> segment;
    };
    struct ReleaseSampleBuffer {
        std::uint32_t buffer_id = 0;
    };
    // The scheduled form of the six schedulable commands.
    using ScheduledAction = std::variant<NoteOn, NoteOff, SynthNoteOn, SynthNoteOff, SetSyntheticSource, SetTransport>;
    struct Scheduled {
        std::optional<std::uint64_t> group_handle;  // schedule-key handle of "scheduleGroupId"
        std::optional<std::uint64_t> id_handle;     // schedule-key handle of "scheduleId"
        ScheduledAction action;
        double due_seconds = 0.0;  // engine clock
        std::uint64_t schedule_epoch = 0;
    };
    struct ClearScheduledCommands {
        std::optional<std::uint64_t> group_handle;
        std::optional<std::uint64_t> id_handle;
    };
    struct ReleaseAll {};
    struct Batch {
        std::vector<RuntimeCommand> commands;
        std::uint64_t retire_count = 0;  // the retired-queue room the batch needs
    };

    using Variant =
        std::variant<Reset, SetTransport, SetLoopRegion, UpsertTrack, SetTrackParams, SetMaster, SetEffect,
                     SetOutputEffect, SetParam, SetEffectParam, SetInstrumentParam, RemoveTrack, SetSyntheticSource,
                     RegisterSampleBuffer, NoteOn, NoteOff, SynthNoteOn, SynthNoteOff, RegionStart, RegionStop,
                     SamplerAllNotesOff, SynthAllNotesOff, KillSamplerVoices, KillSynthVoices, SetSynthModWheel,
                     SetSynthExpression, SetSynthChannelVolume, SetSynthPitchBend, SetSynthPatch, AllNotesOff,
                     InstallWorkspace, ParkWorkspace, SpareArenaSegment, ReleaseSampleBuffer, Scheduled,
                     ClearScheduledCommands, ReleaseAll, Batch>;
    Variant value;

    template <class Alternative>
    requires(!std::is_same_v<std::remove_cvref_t<Alternative>, RuntimeCommand> &&
             std::is_constructible_v<Variant, Alternative&&>) RuntimeCommand(Alternative&& alternative)
        : value(std::forward<Alternative>(alternative)) {}

    template <class Alternative>
    bool is() const noexcept {
        return std::holds_alternative<Alternative>(value);
    }
    template <class Alternative>
    const Alternative* get_if() const noexcept {
        return std::get_if<Alternative>(&value);
    }

    // Retired-queue room the command needs once applied: 1 for a Reset with
    // its payload, RegisterSampleBuffer, InstallWorkspace, SpareArenaSegment
    // and ReleaseSampleBuffer; a Batch its stored count; 0 for the rest.
    std::uint64_t retire_payload_count() const noexcept;

    // Builds RegisterSampleBuffer from inline PCM. With build_levels the
    // buffer's level summary is built here, on the calling (control) thread.
    static RuntimeCommand register_owned_buffer(std::uint32_t buffer_id, SharedSamples left, SharedSamples right,
                                                float sample_rate, float source_sample_rate, float loop_start,
                                                float loop_end, bool build_levels);
};

// The scheduled form of a schedulable command; none for any other command.
std::optional<RuntimeCommand::ScheduledAction> scheduled_action_of(const RuntimeCommand& command);

// ---- Parsing (control threads) ----

std::expected<RuntimeCommand, RuntimeCommandError> parse_runtime_command_at(const Json& command,
                                                                            double default_position_seconds);

// Due time of a schedulable command ("note_on", "note_off", "set_transport",
// "synth_note_on", "synth_note_off", "set_synthetic_source") with a finite "timeSeconds".
std::optional<double> scheduled_time_seconds(const Json& command);

std::expected<ScheduleMetadata, RuntimeCommandError> parse_schedule_metadata(const Json& command);
std::expected<std::optional<std::string>, RuntimeCommandError> parse_schedule_metadata_field(const Json& command,
                                                                                             std::string_view key);

std::expected<SamplerNoteOnCommand, RuntimeCommandError> parse_sampler_note_on_command(const Json& layer);

// Field readers.
std::expected<std::uint32_t, RuntimeCommandError> parse_u32_field(const Json& object, std::string_view key);
std::optional<float> parse_optional_f32_field(const Json& object, std::string_view key);  // finite only
float parse_loop_frame(const Json& object, std::string_view key);
std::expected<std::optional<VoiceScope>, RuntimeCommandError> parse_voice_scope(const Json& object);
ParamTarget parse_param_target(const Json& target);
std::expected<std::pair<SharedSamples, SharedSamples>, RuntimeCommandError> parse_pcm_channels(const Json& buffer);
std::expected<std::vector<float>, RuntimeCommandError> parse_f32_array(const Json& array);
std::expected<effect_encode::EffectSlot, RuntimeCommandError> encode_effect_payload(const Json& command,
                                                                                    std::uint32_t slot_index);
// The static name of a sampler or synth instrument parameter; empty for any other name.
std::string_view instrument_param_name(std::string_view name) noexcept;

// ---- The engine runtime hub ----

// What the render thread hands back for freeing on a control thread.
struct Retired {
    struct Plan {
        std::unique_ptr<plan_mailbox::MailboxPlan> entry;
    };
    struct Commands {
        std::vector<RuntimeCommand> commands;
    };
    struct SampleBuffer {
        SharedSamples left;
        SharedSamples right;
        SharedLevels levels;
    };
    struct Workspace {
        Owned<render_workspace::RenderWorkspace> workspace;
    };
    struct ArenaSegment {
        Owned<render_workspace::ArenaSegment> segment;
    };
    struct ResetPayload {
        Owned<render_workspace::ResetPayload> payload;
    };
    using Variant = std::variant<Plan, Commands, SampleBuffer, Workspace, ArenaSegment, ResetPayload>;
    Variant value;
};

// What the engine holds, as the control side has committed it.
struct ControlState {
    std::optional<engine_config::EngineConfig> config;
    std::unordered_set<std::uint32_t> track_ids;
    std::unordered_map<std::uint32_t, std::uint64_t> buffers;  // buffer id -> install sequence
    std::uint64_t arena_segments_provisioned = 0;
};

// (audio generation, epoch serial) of a plan fence; ordered on the serial first.
using PlanPair = plan_fence::PlanPair;

struct AppliedPlanRecord {
    std::uint64_t audio_generation = 0;
    std::uint32_t epoch_serial = 0;
    std::uint32_t continuity_present = 0;
    std::uint32_t continued = 0;
    std::uint32_t retriggered = 0;
    std::uint32_t released = 0;
    std::uint32_t started = 0;
};

struct AppliedPlan {
    std::uint64_t publications = 0;
    AppliedPlanRecord record;
};

struct ScheduledGroupCount {
    std::uint64_t group_handle = 0;
    std::uint32_t count = 0;
};

// ---- plan publication (control threads) ----

// What a plan request is prepared against: the configure generation at the
// time and the sampler, synth and region voice capacities.
struct PlanAdmission {
    std::uint64_t configure_generation = 0;
    std::array<std::uint64_t, 3> voice_capacities{256, 128, 256};
};

enum class PlanKind : std::uint8_t { Install = 0, Replace = 1, Clear = 2 };

// A plan request to prepare: an install or replace with its validated plan
// (read only, not kept), or a clear.
struct FencedPlan {
    PlanKind kind = PlanKind::Clear;
    const playback_plan::PlaybackPlan* plan = nullptr;
};

struct PreparedFencedPlan {
    std::vector<std::uint32_t> track_ids;          // the plan's engine track ids, in plan order
    std::optional<std::string> revision;           // none for a clear
    plan_mailbox::PlanBox plan{nullptr, nullptr};  // an empty prepared plan for a clear
    PlanKind kind = PlanKind::Clear;

    // Never on the host control thread for an install or replace: the process
    // stops there (see set_control_thread_check).
    static PreparedFencedPlan prepare(FencedPlan fenced, const PlanAdmission& admission);
};

// The host registers the check of its control thread (the debug latch's mark)
// that plan preparation runs before doing any work.
void set_control_thread_check(void (*check)(std::string_view work)) noexcept;

// The fence's decision at publication.
struct PublishOutcome {
    enum class Kind : std::uint8_t {
        Published,   // admitted with (generation, serial); the plan is in the mailbox
        Superseded,  // the fence refused it; generation = the verdict's accepted one
        Stale,       // a configure ran since admission; generation as plan requests report it
    };
    Kind kind = Kind::Published;
    std::uint64_t audio_generation = 0;
    std::uint32_t epoch_serial = 0;  // Published only
};

struct PlanDiagnostics {
    std::optional<std::string> revision_id;  // of the applied plan
    std::uint64_t prepared_generation = 0;   // the fence watermark
    std::uint32_t prepared_epoch_serial = 0;
    std::uint64_t applied_generation = 0;
    std::uint32_t applied_epoch_serial = 0;
    std::uint32_t pending_events = 0;
    std::uint32_t event_cursor = 0;
    std::uint32_t rejected_events = 0;
    std::uint32_t active_voices = 0;
    std::optional<plan_fence::ContinuityCounts> last_replace;
};

inline constexpr std::size_t COMMAND_QUEUE_CAPACITY = 4096;
inline constexpr std::size_t BACKLOG_CAPACITY = 16384;
inline constexpr std::size_t RETIRED_QUEUE_CAPACITY = 8192;
// The largest batch storage kept for reuse: a full batch grown by doubling.
inline constexpr std::size_t MAX_SPARE_COMMANDS = 4096;
inline constexpr std::uint32_t SCHEDULED_COMMAND_LIMIT = 16384;
inline constexpr std::size_t SCHEDULE_SLOT_COUNT = schedule_keys::SLOT_CAPACITY;
inline constexpr std::size_t SCHEDULED_GROUP_SLOTS = 256;
inline constexpr std::uint32_t SAMPLE_BUFFER_LIMIT = 4096;

// Lowers an unsigned counter by n without passing zero (compare-and-swap):
// a "configure" may zero a counter while the render thread still subtracts
// from the old workspace's work.
void saturating_decrement(std::atomic<std::uint32_t>& counter, std::uint32_t n = 1) noexcept;

// The hub between the control side and the render thread. Created once with
// every container at its final capacity; shared by reference count.
//
// Threads: the queues, the mailbox, the atomics and the sequence-locked
// records are shared with the render thread, which never locks (try-lock on
// the diagnostics lists only). Everything behind a mutex is control side.
// Lock order: backlog, then one of schedule_keys / control / plan_fence.
class alignas(128) EngineRuntime {
public:
    EngineRuntime();
    // Frees the most recently abandoned retired value, if any (control side).
    ~EngineRuntime();
    EngineRuntime(const EngineRuntime&) = delete;
    EngineRuntime& operator=(const EngineRuntime&) = delete;
    static std::shared_ptr<EngineRuntime> create();

    // ---- queues and mailbox ----
    bounded_queue::BoundedQueue<RuntimeCommand> command_queue{COMMAND_QUEUE_CAPACITY};
    std::mutex backlog_lock;             // also serialises command units
    std::deque<RuntimeCommand> backlog;  // guarded by backlog_lock
    bounded_queue::BoundedQueue<Retired> retired_queue{RETIRED_QUEUE_CAPACITY};
    // One retired batch's storage, reused by the next unit: a large batch
    // then costs no fresh pages, and returns none to the system while the
    // render thread runs.
    std::mutex spare_commands_lock;
    std::vector<RuntimeCommand> spare_commands;  // guarded by spare_commands_lock
    plan_mailbox::PlanMailbox plan_mailbox;
    std::atomic<std::uint64_t> commands_enqueued{0};
    std::atomic<std::uint64_t> commands_consumed{0};

    // ---- control-side state, each behind its own mutex ----
    std::mutex control_lock;
    ControlState control;
    std::mutex schedule_keys_lock;
    schedule_keys::ScheduleKeyTable schedule_keys;
    std::unique_ptr<std::atomic<std::uint64_t>[]> schedule_slot_words;  // shared with the render thread
    std::mutex plan_fence_lock;
    plan_fence::PlanFence plan_fence;
    std::mutex scheduled_group_counts_lock;  // render thread: try-lock only
    std::vector<ScheduledGroupCount> scheduled_group_counts;
    std::mutex synth_mod_telemetry_lock;  // render thread: try-lock only
    std::optional<synth::telemetry::SynthModTelemetry> synth_mod_telemetry;
    std::mutex track_diagnostics_lock;                                              // render thread: try-lock only
    std::vector<diagnostics_snapshot::TrackDiagnosticsSnapshot> track_diagnostics;  // grown by configure
    std::size_t track_diagnostics_rows = 0;  // leading entries that may not be silent

    // ---- values shared with the render thread (written there unless noted) ----
    std::atomic<double> transport_seconds{0.0};
    std::atomic<double> transport_beats{0.0};
    std::atomic<double> schedule_clock_seconds{0.0};
    std::atomic<bool> playing{false};
    std::atomic<std::uint32_t> active_sampler_voices{0};
    std::atomic<std::uint32_t> active_synth_voices{0};
    std::atomic<std::uint32_t> active_playback_sampler_voices{0};
    std::atomic<std::uint32_t> active_playback_synth_voices{0};
    std::atomic<std::uint32_t> sample_buffer_count{0};
    std::atomic<std::uint32_t> effective_effect_count{0};
    std::atomic<std::uint32_t> routed_effect_count{0};
    std::atomic<std::uint32_t> tail_active_count{0};
    std::atomic<std::uint32_t> late_scheduled_commands{0};
    std::atomic<std::uint32_t> rejected_note_ons{0};
    std::atomic<std::uint32_t> stolen_voices{0};
    std::atomic<std::uint32_t> failed_note_on_commands{0};
    std::atomic<std::uint32_t> pending_scheduled_commands{0};
    std::atomic<std::uint32_t> queued_scheduled_commands{0};    // raised by units, lowered by the render thread
    std::atomic<std::uint32_t> reserved_scheduled_commands{0};  // raised by units (CAS, <= 16384), lowered on release
    std::atomic<float> voice_render_ms{0.0f};
    std::atomic<float> effect_render_ms{0.0f};
    std::atomic<float> spectrum_render_ms{0.0f};
    std::atomic<float> bus_render_ms{0.0f};
    std::atomic<float> command_drain_ms{0.0f};
    std::atomic<std::uint32_t> mix_segment_count{0};
    std::atomic<std::uint32_t> peak_mix_segment_count{0};
    std::atomic<float> plan_install_last_ms{0.0f};
    std::atomic<float> plan_install_peak_ms{0.0f};
    std::atomic<std::uint32_t> plan_pending_events{0};
    std::atomic<std::uint32_t> plan_event_cursor{0};
    std::atomic<std::uint32_t> plan_rejected_events{0};
    std::atomic<std::uint32_t> plan_active_voices{0};
    std::array<std::atomic<std::uint32_t>, 4> last_replace_continuity{};
    std::atomic<bool> last_replace_present{false};
    std::atomic<std::uint32_t> diagnostics_focus_track{0};  // written by command units

    // ---- event counters ----
    std::atomic<std::uint64_t> plan_install_count{0};
    std::atomic<std::uint64_t> retire_deferrals{0};
    std::atomic<std::uint64_t> backlog_overflows{0};
    std::atomic<std::uint64_t> fenced_play_deferrals{0};
    std::atomic<std::uint64_t> mailbox_supersedes{0};
    std::atomic<std::uint64_t> play_intents_dropped{0};

    // ---- generations and sequence numbers ----
    std::atomic<std::uint64_t> configure_generation{0};
    std::atomic<std::uint64_t> committed_generation{0};
    // The generation the newest configure stamps on its workspace: only that
    // workspace's install makes the runtime live again.
    std::atomic<std::uint64_t> install_generation{0};
    std::atomic<std::uint64_t> schedule_epoch{0};
    std::atomic<std::uint64_t> buffer_install_sequence{0};

    // ---- flags ----
    std::atomic<bool> reconfiguring{false};
    std::atomic<bool> workspace_live{false};

    // ---- sequence-locked records (one writer each) ----
    seqlock::SeqLock<AppliedPlanRecord> applied_plan;  // render loop
    seqlock::SeqLock<PlanPair> audio_discarded_plan;   // render loop
    seqlock::SeqLock<PlanPair> published_clear;        // plan publication
    seqlock::SeqLock<PlanPair> worker_discarded_plan;  // plan-prepare worker

    // ---- operations ----

    // Opens a command unit: holds the backlog lock until the unit ends.
    command_unit::CommandUnit begin_unit();
    // Sends one host-built command as a unit of its own.
    std::expected<void, RuntimeCommandError> push_runtime_command(RuntimeCommand command);

    // Render thread. Hands a value back without blocking or freeing; when the
    // queue is full the value is abandoned (its memory is never reclaimed).
    void retire(Retired&& value) noexcept;
    // Control threads. Frees every retired value present; the storage of a
    // retired batch is kept (empty) for the next command unit.
    void drain_retired();
    // Control threads. The kept batch storage, empty, or an empty vector.
    std::vector<RuntimeCommand> take_spare_commands();
    // Control threads. Empties `storage` and keeps it when it is the largest
    // yet (up to MAX_SPARE_COMMANDS).
    void keep_spare_commands(std::vector<RuntimeCommand> storage);
    // Control threads. Moves backlog commands onto the queue while it has
    // room; returns at once when the backlog lock is busy (a unit is open).
    void pump_command_backlog();
    // Caller holds backlog_lock and passes the backlog. Drops every queued
    // and backlogged command, resets the schedule keys and the scheduled
    // counters, advances the epoch and the generations, trims the plan fence,
    // and returns the untaken mailbox entry for the caller to free.
    std::unique_ptr<plan_mailbox::MailboxPlan> begin_configure(std::deque<RuntimeCommand>& held_backlog);

    std::optional<std::uint64_t> owned_buffer_install(std::uint32_t buffer_id);
    AppliedPlan plan_applied() const noexcept;
    std::expected<RuntimeCommand, RuntimeCommandError> parse_command_at(const Json& command, double position_seconds);

    // Releases what a command that will not be sent reserved, then frees it.
    void release_unit_command(RuntimeCommand command);
    // Either side: gives a schedule-key reference back (generation-checked CAS).
    void release_schedule_handle(std::uint64_t handle) noexcept;
    // Either side: one scheduled command is gone (queued and reserved lowered, saturating).
    void release_scheduled_command() noexcept;

    // ---- plans (control threads; lock order backlog, then control, then fence) ----

    // The configure generation and voice capacities a plan request is prepared against.
    PlanAdmission plan_admission();
    // The fence's verdict on an envelope, under the backlog and fence locks.
    plan_fence::Verdict plan_fence_verdict(const plan_fence::PlanEnvelope& envelope);
    // The verdict on `second` once `first` were admitted; the fence is unchanged.
    plan_fence::Verdict plan_fence_verdict_after(const plan_fence::PlanEnvelope& first,
                                                 const plan_fence::PlanEnvelope& second);
    // The accepted audio generation a plan admitted at `configure_generation`
    // is superseded with now (fence refusal, or a configure since), or none
    // while it may still take effect.
    std::optional<std::uint64_t> plan_superseded_with(const plan_fence::PlanEnvelope& envelope,
                                                      std::uint64_t configure_generation);
    // Admits the envelope, tops up spare arena segments for the plan's tracks
    // and puts the plan in the mailbox, displacing an untaken entry. An error
    // (the unit's refusal) undoes the admission.
    std::expected<PublishOutcome, RuntimeCommandError> publish_prepared_plan(const plan_fence::PlanEnvelope& envelope,
                                                                             PreparedFencedPlan prepared,
                                                                             std::uint64_t configure_generation);
    // Plan-prepare worker: a plan given up without publishing raises the
    // unpublished-plan mark to (newest serial, its generation) while its epoch
    // is the newest in the fence history and the pair is above the mark.
    void note_plan_given_up(const plan_fence::PlanEnvelope& envelope);
    // The applied plan's revision and identities, the watermark and the plan
    // counters; lets the fence forget discarded plans on the way.
    PlanDiagnostics playback_plan_diagnostics();

    // ---- diagnostics (control threads; one lock at a time) ----

    // Everything the render loop publishes for a diagnostics report.
    engine_diagnostics::EngineVoiceDiagnostics voice_diagnostics();
    // Schedule groups by id: (slot handle, count) pairs whose handle still
    // names a live key, sorted by that key; pairs with a zero count are left out.
    std::vector<diagnostics_snapshot::ScheduledCommandGroupDiagnosticsSnapshot> schedule_group_names(
        const std::vector<ScheduledGroupCount>& counts);

private:
    // Filled by retire() when the retired queue is full. A later abandonment
    // overwrites it without destroying (that value is lost for good); the
    // last one is freed with the hub.
    alignas(Retired) unsigned char abandoned_[sizeof(Retired)];
    std::atomic<bool> abandoned_present_{false};
};

}  // namespace engine_runtime::runtime_commands
