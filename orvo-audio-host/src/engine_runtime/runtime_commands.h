#pragma once
// The engine command model: every change the control side makes to the render
// engine travels as one RuntimeCommand, a fixed-size value built on a control
// thread, moved through the command queue and applied on the render thread.
// Parsing commands from JSON is runtime_command_parse's; the queues they
// travel through are the hub's (runtime_hub).
//
// Heap payloads (sample arrays, level summaries, workspaces, arena segments,
// reset payloads, batch arrays) are complete before a command is queued; the
// render thread hands them back through the retired queue and never frees them.
//
// Threads: values. Built and dropped on control threads (and the plan
// worker); the render thread reads, moves and applies them, and hands them
// back without freeing.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine_runtime/effect_slot_record.h"
#include "engine_runtime/synth_note_on.h"
#include "engine_runtime/synth_patch_table.h"

namespace sample_levels {
struct SampleLevels;
}
namespace engine_runtime::render_workspace {
struct RenderWorkspace;
struct ArenaSegment;
struct ArenaRelayout;
struct ResetPayload;
}  // namespace engine_runtime::render_workspace

namespace engine_runtime::runtime_commands {

// Voice scope code: "playback" 0, "monitor" 1, "utility" 2.
using VoiceScope = std::int32_t;

// The most scheduled commands the engine holds at once: the control side
// accepts no more (queued and stored together), the workspace's store is
// built with room for exactly this many, and diagnostics report it.
inline constexpr std::uint32_t SCHEDULED_COMMAND_LIMIT = 16384;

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
        effect_slot_record::EffectParamRef param;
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

using synth_note_on::SynthNoteOnCommand;

// A registration's audio while the registration waits for the render thread,
// held by the control side (a command unit, then the runtime's queue ledger)
// so that a release sent before the render thread takes it frees it at once.
// Exactly one side wins the audio: the render thread takes it (Waiting ->
// Taken, the fields moved out), or the control side withdraws it (Waiting ->
// Withdrawn, the fields freed there). Whoever reaches the registration
// itself, the render thread or a configure that drops it, then marks the box
// Done: only then does no one look at it, and the control side frees it.
struct WaitingAudio {
    enum State : std::uint8_t { Waiting, Taken, Withdrawn, Done };
    std::atomic<std::uint8_t> state{Waiting};
    std::uint32_t buffer_id = 0;
    SharedSamples left;
    SharedSamples right;
    SharedLevels levels;
    // Bytes of its audio the queue's ledger counts as waiting (control side).
    std::size_t counted_bytes = 0;

    // The registration's side: true when it may move the fields out.
    bool take() noexcept {
        std::uint8_t expected = Waiting;
        return state.compare_exchange_strong(expected, Taken, std::memory_order_acq_rel);
    }
    // The registration's side, last: the box is no longer looked at.
    void done() noexcept { state.store(Done, std::memory_order_release); }
    // Control side: true when the audio was still waiting; the caller then
    // owns the three fields and frees them.
    bool withdraw() noexcept {
        std::uint8_t expected = Waiting;
        return state.compare_exchange_strong(expected, Withdrawn, std::memory_order_acq_rel);
    }
    bool settled() const noexcept { return state.load(std::memory_order_acquire) == Done; }
};

struct RuntimeCommand {
    struct Reset {
        // Whether it takes fresh containers (the reset payload slot's) to swap
        // the old ones into; not when the unit's earlier reset already
        // emptied them (see CommandUnit).
        bool takes_payload = false;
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
        // A fenced play the render loop releases once its plan is in: what it
        // empties it emptied where it stood in the stream, when it was first
        // applied; the commands filed since were sent after it and stay.
        bool released_late = false;
        // False when the command names no position: the transport stays where
        // it is when the render thread applies it, wherever that is by then.
        bool position_given = true;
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
        effect_slot_record::EffectSlot slot;
    };
    struct SetOutputEffect {
        std::uint32_t slot_index = 0;
        effect_slot_record::EffectSlot slot;
    };
    struct SetParam {
        std::optional<float> ramp_ms;
        ParamTarget target;
        float value = 0.0f;
    };
    struct SetEffectParam {
        effect_slot_record::EffectParamRef param;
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
        // Sent through a command unit: the audio waits here instead (the
        // three above empty); the control side owns the box.
        WaitingAudio* waiting = nullptr;
        // A registered asset's audio, sent by the sample registry (not a
        // batch's buffer): see ControlState::asset_buffers.
        bool registered_asset = false;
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
    // The whole effect arena laid out again for the rate the engine renders
    // at: the token of the arena that waits in the arena mailbox under the
    // same serial.
    struct RelayoutArena {
        std::uint64_t serial = 0;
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
        std::uint64_t retire_count = 0;    // the retired-queue room the batch needs
        bool takes_reset_payload = false;  // one of its resets takes the payload slot's
    };

    using Variant =
        std::variant<Reset, SetTransport, SetLoopRegion, UpsertTrack, SetTrackParams, SetMaster, SetEffect,
                     SetOutputEffect, SetParam, SetEffectParam, SetInstrumentParam, RemoveTrack, SetSyntheticSource,
                     RegisterSampleBuffer, NoteOn, NoteOff, SynthNoteOn, SynthNoteOff, RegionStart, RegionStop,
                     SamplerAllNotesOff, SynthAllNotesOff, KillSamplerVoices, KillSynthVoices, SetSynthModWheel,
                     SetSynthExpression, SetSynthChannelVolume, SetSynthPitchBend, SetSynthPatch, AllNotesOff,
                     InstallWorkspace, ParkWorkspace, SpareArenaSegment, RelayoutArena, ReleaseSampleBuffer, Scheduled,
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
    // its payload, RegisterSampleBuffer, InstallWorkspace, SpareArenaSegment,
    // RelayoutArena and ReleaseSampleBuffer; a Batch its stored count; 0 for the rest.
    std::uint64_t retire_payload_count() const noexcept;

    // Builds RegisterSampleBuffer from inline PCM. With build_levels the
    // buffer's level summary is built here, on the calling (control) thread.
    static RuntimeCommand register_owned_buffer(std::uint32_t buffer_id, SharedSamples left, SharedSamples right,
                                                float sample_rate, float source_sample_rate, float loop_start,
                                                float loop_end, bool build_levels);
};

// ---- The decisions every command kind makes ----
// Each kind states here what the control side and the render thread must
// know of it. There is no CommandFacts for a kind until one is written, and
// the code that acts on a decision visits every kind, so a new kind does not
// compile until each decision is made. How to add a command: CONTRIBUTING.md.

// Retired-queue room a command needs once applied.
enum class RetireRoom : std::uint8_t {
    None,         // nothing leaves through the retired queue
    One,          // one payload: a buffer, a workspace, a segment, an arena
    WhenCarried,  // one when it takes a payload (a reset)
    Counted,      // the room a batch counted for its commands
};

// The track a command adds to the engine's track set on the control side
// (and provisions arena memory for).
enum class TrackSet : std::uint8_t {
    None,
    TrackId,          // its track_id
    InstrumentParam,  // its target's track when the target is an instrument
    ScheduledSource,  // the track of a scheduled synthetic source
};

// The live mark a command leaves on its track once applied (TrackState::live_marks):
// its track's parameters, effects or instrument, or as its parameter target says.
enum class LiveMarkRule : std::uint8_t { None, TrackParams, Effects, Instrument, ByTarget };

template <RetireRoom RETIRE_ROOM, TrackSet TRACK_SET, LiveMarkRule LIVE_MARK>
struct Facts {
    static constexpr RetireRoom RETIRE = RETIRE_ROOM;
    static constexpr TrackSet TRACK = TRACK_SET;
    static constexpr LiveMarkRule MARK = LIVE_MARK;
};

// No definition: a kind has facts only where they are written below.
template <class Command>
struct CommandFacts;

template <>
struct CommandFacts<RuntimeCommand::Reset> : Facts<RetireRoom::WhenCarried, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::SetTransport> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::SetLoopRegion> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::UpsertTrack>
    : Facts<RetireRoom::None, TrackSet::TrackId, LiveMarkRule::TrackParams> {};
template <>
struct CommandFacts<RuntimeCommand::SetTrackParams>
    : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::TrackParams> {};
template <>
struct CommandFacts<RuntimeCommand::SetMaster> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::SetEffect> : Facts<RetireRoom::None, TrackSet::TrackId, LiveMarkRule::Effects> {};
template <>
struct CommandFacts<RuntimeCommand::SetOutputEffect> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::SetParam>
    : Facts<RetireRoom::None, TrackSet::InstrumentParam, LiveMarkRule::ByTarget> {};
template <>
struct CommandFacts<RuntimeCommand::SetEffectParam> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::Effects> {};
template <>
struct CommandFacts<RuntimeCommand::SetInstrumentParam>
    : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::Instrument> {};
template <>
struct CommandFacts<RuntimeCommand::RemoveTrack> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::SetSyntheticSource>
    : Facts<RetireRoom::None, TrackSet::TrackId, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::RegisterSampleBuffer> : Facts<RetireRoom::One, TrackSet::None, LiveMarkRule::None> {
};
template <>
struct CommandFacts<RuntimeCommand::NoteOn> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::NoteOff> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::SynthNoteOn> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::SynthNoteOff> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::RegionStart> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::RegionStop> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::SamplerAllNotesOff> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {
};
template <>
struct CommandFacts<RuntimeCommand::SynthAllNotesOff> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::KillSamplerVoices> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::KillSynthVoices> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::SetSynthModWheel> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::SetSynthExpression> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {
};
template <>
struct CommandFacts<RuntimeCommand::SetSynthChannelVolume>
    : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::SetSynthPitchBend> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::SetSynthPatch>
    : Facts<RetireRoom::None, TrackSet::TrackId, LiveMarkRule::Instrument> {};
template <>
struct CommandFacts<RuntimeCommand::AllNotesOff> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::InstallWorkspace> : Facts<RetireRoom::One, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::ParkWorkspace> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::SpareArenaSegment> : Facts<RetireRoom::One, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::RelayoutArena> : Facts<RetireRoom::One, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::ReleaseSampleBuffer> : Facts<RetireRoom::One, TrackSet::None, LiveMarkRule::None> {
};
template <>
struct CommandFacts<RuntimeCommand::Scheduled>
    : Facts<RetireRoom::None, TrackSet::ScheduledSource, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::ClearScheduledCommands>
    : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::ReleaseAll> : Facts<RetireRoom::None, TrackSet::None, LiveMarkRule::None> {};
template <>
struct CommandFacts<RuntimeCommand::Batch> : Facts<RetireRoom::Counted, TrackSet::None, LiveMarkRule::None> {};

// What a scheduled action keeps in its store slot that the render thread must
// not drop when the action leaves the store unplayed: the slot is kept until
// it is reused, and a drop on the render thread could free (or touch, a note
// at a time) memory out of the cache. Every schedulable kind states it.
enum class SlotHold : std::uint8_t {
    Nothing,  // nothing to let go of: the kind is trivially destructible
    Patch,    // a synth patch reference, handed back to the patch table
};

// No definition: a schedulable kind has its hold only where it is written below.
template <class Action>
struct ActionHold;
template <>
struct ActionHold<RuntimeCommand::NoteOn> : std::integral_constant<SlotHold, SlotHold::Nothing> {};
template <>
struct ActionHold<RuntimeCommand::NoteOff> : std::integral_constant<SlotHold, SlotHold::Nothing> {};
template <>
struct ActionHold<RuntimeCommand::SynthNoteOn> : std::integral_constant<SlotHold, SlotHold::Patch> {};
template <>
struct ActionHold<RuntimeCommand::SynthNoteOff> : std::integral_constant<SlotHold, SlotHold::Nothing> {};
template <>
struct ActionHold<RuntimeCommand::SetSyntheticSource> : std::integral_constant<SlotHold, SlotHold::Nothing> {};
template <>
struct ActionHold<RuntimeCommand::SetTransport> : std::integral_constant<SlotHold, SlotHold::Nothing> {};

// Every schedulable kind states its hold, and one whose destruction does
// anything (a reference, a container) cannot state Nothing.
static_assert([]<class... Action>(std::variant<Action...>*) {
    return ((ActionHold<Action>::value != SlotHold::Nothing || std::is_trivially_destructible_v<Action>)&&...);
}(static_cast<RuntimeCommand::ScheduledAction*>(nullptr)));

// Whether a kind can be scheduled: the kinds ScheduledAction holds, and no others.
template <class Command, class Actions = RuntimeCommand::ScheduledAction>
inline constexpr bool SCHEDULABLE = false;
template <class Command, class... Action>
inline constexpr bool SCHEDULABLE<Command, std::variant<Action...>> = (std::is_same_v<Command, Action> || ...);

// Every kind has its facts (a kind without them stops the build here too).
static_assert([]<class... Kind>(std::variant<Kind...>*) {
    return ((sizeof(CommandFacts<Kind>) > 0) && ...);
}(static_cast<RuntimeCommand::Variant*>(nullptr)));

// The scheduled form of a schedulable command; none for any other command.
std::optional<RuntimeCommand::ScheduledAction> scheduled_action_of(const RuntimeCommand& command);

// The static name of a sampler or synth instrument parameter; empty for any other name.
std::string_view instrument_param_name(std::string_view name) noexcept;

// Where an instrument parameter is kept: on the track ("tone", "attack",
// "release", "levelDb", the sampler's), so that without the track it does
// nothing; in the track's synth patch, which acts without the track; or
// nowhere (an unknown name).
enum class InstrumentParamHome : std::uint8_t { None, Track, Patch };
InstrumentParamHome instrument_param_home(std::string_view name) noexcept;

}  // namespace engine_runtime::runtime_commands
