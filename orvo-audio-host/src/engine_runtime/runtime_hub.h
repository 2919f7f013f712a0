#pragma once
// The engine runtime hub between the control side and the render thread: the
// command queue and its backlog, the retired queue, the plan mailbox, the
// control-side state behind its mutexes, the values the render loop publishes,
// and the plan publication and diagnostics reads built on them.
//
// EngineRuntime's methods are defined in four files: runtime_hub.cpp (queues,
// retiring, configure, schedule handles), command_unit.cpp (begin_unit,
// push_runtime_command, which need the unit), runtime_hub_plans.cpp (plan
// admission, fence verdicts, publication, plans given up, plan diagnostics;
// also PreparedFencedPlan) and runtime_hub_diagnostics.cpp (voice_diagnostics,
// schedule_group_names). The plan and diagnostics parts read plan documents
// and gather reports on control threads, and stay out of runtime_hub.cpp,
// which the render thread runs.
//
// Threads: each member and method names its side below. The render thread
// (device callback or offline loop) touches only the queues (pop commands,
// push retired values), the mailbox, the atomics and the sequence-locked
// records it writes, and try-locks the diagnostics lists; it never blocks or
// frees. Every method not marked otherwise is for control threads (the event
// loop, request handlers, the emitter thread, the plan-prepare worker).
// Lock order: backlog, then one of schedule_keys / control / plan_fence;
// retired_drain before spare_commands and control.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "engine_runtime/arena_mailbox.h"
#include "engine_runtime/bounded_queue.h"
#include "engine_runtime/diagnostics_snapshot.h"
#include "engine_runtime/engine_config.h"
#include "engine_runtime/plan_mailbox.h"
#include "engine_runtime/queue_ledger.h"
#include "engine_runtime/reset_payload_slot.h"
#include "engine_runtime/runtime_commands.h"
#include "engine_runtime/seqlock.h"
#include "plans/plan_fence.h"
#include "plans/schedule_keys.h"
#include "synth/telemetry.h"

namespace engine_runtime::command_unit {
class CommandUnit;
}
namespace playback_plan {
struct PlaybackPlan;
}
namespace engine_runtime::engine_diagnostics {
struct EngineVoiceDiagnostics;
}

namespace engine_runtime::runtime_hub {

using runtime_commands::Owned;
using runtime_commands::RuntimeCommand;
using runtime_commands::RuntimeCommandError;
using runtime_commands::SharedLevels;
using runtime_commands::SharedSamples;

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
    struct ArenaRelayout {
        Owned<render_workspace::ArenaRelayout> arena;
    };
    struct ResetPayload {
        Owned<render_workspace::ResetPayload> payload;
    };
    using Variant = std::variant<Plan, Commands, SampleBuffer, Workspace, ArenaSegment, ArenaRelayout, ResetPayload>;
    Variant value;
};

// What the engine holds, as the control side has committed it.
struct ControlState {
    std::optional<engine_config::EngineConfig> config;
    std::unordered_set<std::uint32_t> track_ids;
    // A scheduled source adds its track when it plays, if it plays at all,
    // and a plan its tracks when it is installed, if it is: once either
    // named a track outside the track set (until a reset), which tracks the
    // engine holds is the render thread's to know, and a track command it
    // finds no room for is counted there.
    bool room_unknown = false;
    // Every track named since the reset, up to maxTracks: the arena is laid
    // out for them (a removed track keeps its memory, as a scheduled source
    // may bring it back).
    std::unordered_set<std::uint32_t> laid_out;
    std::unordered_map<std::uint32_t, std::uint64_t> buffers;  // buffer id -> install sequence
    // The buffer ids whose newest request is the sample registry's, with the
    // install sequence of that registration. A batch's buffer or a release of
    // the id takes it out: the registry then has no claim on what the id
    // holds, and neither a replay at another rate nor a configure sends its
    // asset there again. Kept across resets and configures (they take the
    // audio, not the request; the registry installs its assets again).
    std::unordered_map<std::uint32_t, std::uint64_t> asset_buffers;
    std::uint64_t arena_segments_provisioned = 0;
    // The rate (Hz) the effect arena is laid out for once the commands sent
    // so far are applied; spare segments are built for it.
    float arena_rate = 0.0f;
    // The serial of the newest relayout sent since the configure (0: none):
    // a refusal of that one, and of no other, sets arena_rate back.
    std::uint64_t relayout_sent = 0;
    // Where the last transport command or reset sent leaves the transport,
    // and the queue item that carries it (numbered as commands_enqueued):
    // until the render thread has published the position of every item up
    // to it, a move is judged against this one instead of the published.
    struct StreamPosition {
        runtime_commands::TimePosition position;
        std::uint64_t item = 0;
    };
    std::optional<StreamPosition> stream_position;

    // Track segments the arena needs for the track set: one per eight
    // tracks, at least one, and none past the configuration's maxTracks.
    std::uint64_t segments_needed() const noexcept;
    // Whether the track is in the track set or fits beside it (maxTracks,
    // 0 counting as 1): the track set is what the workspace will hold once
    // the commands sent so far are applied. Always while the room is
    // unknown.
    bool has_room_for(std::uint32_t track_id) const noexcept;
    // Adds the track to those the arena is laid out for, while they are
    // fewer than maxTracks.
    void lay_out(std::uint32_t track_id);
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
// The most that waits for the render thread, queue and backlog together
// (command storage, and audio sent inline): a client that outpaces it is
// refused before passing it.
inline constexpr std::size_t QUEUED_BYTES_LIMIT = std::size_t{32} << 20;
inline constexpr std::size_t RETIRED_QUEUE_CAPACITY = 8192;
// The largest batch storage kept for reuse: a full batch grown by doubling.
inline constexpr std::size_t MAX_SPARE_COMMANDS = 4096;
using runtime_commands::SCHEDULED_COMMAND_LIMIT;
inline constexpr std::size_t SCHEDULE_SLOT_COUNT = schedule_keys::SLOT_CAPACITY;
inline constexpr std::size_t SCHEDULED_GROUP_SLOTS = 256;
inline constexpr std::uint32_t SAMPLE_BUFFER_LIMIT = 4096;

// "the render thread refused an effect arena laid out for {rate} Hz; effects
// keep the memory they had"
std::string refused_relayout_message(float rate);

// Lowers an unsigned counter by n without passing zero (compare-and-swap):
// a "configure" may zero a counter while the render thread still subtracts
// from the old workspace's work.
void saturating_decrement(std::atomic<std::uint32_t>& counter, std::uint32_t n = 1,
                          std::memory_order order = std::memory_order_relaxed) noexcept;

// The hub between the control side and the render thread. Created once with
// every container at its final capacity; shared by reference count.
//
// Threads: the queues, the mailbox, the atomics and the sequence-locked
// records are shared with the render thread, which never locks (try-lock on
// the diagnostics lists only). Everything behind a mutex is control side.
// Lock order: backlog, then one of schedule_keys / control / plan_fence;
// retired_drain before spare_commands and control.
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
    std::mutex backlog_lock;                 // also serialises command units
    std::deque<RuntimeCommand> backlog;      // guarded by backlog_lock
    queue_ledger::QueueLedger queue_ledger;  // guarded by backlog_lock
    bounded_queue::BoundedQueue<Retired> retired_queue{RETIRED_QUEUE_CAPACITY};
    // One drain at a time, so the room the render thread counts on is exact.
    std::mutex retired_drain_lock;
    // One retired batch's storage, reused by the next unit: a large batch
    // then costs no fresh pages, and returns none to the system while the
    // render thread runs.
    std::mutex spare_commands_lock;
    std::vector<RuntimeCommand> spare_commands;  // guarded by spare_commands_lock
    plan_mailbox::PlanMailbox plan_mailbox;
    arena_mailbox::ArenaMailbox arena_mailbox;
    reset_payload_slot::ResetPayloadSlot reset_payloads;
    std::uint64_t relayout_serial = 0;  // the newest relayout's serial; guarded by backlog_lock
    std::atomic<std::uint64_t> commands_enqueued{0};
    std::atomic<std::uint64_t> commands_consumed{0};

    // ---- control-side state, each behind its own mutex ----
    std::mutex control_lock;
    ControlState control;
    // The rate (Hz) the live engine renders at, as the output side last
    // opened its stream; 0 before. Guarded by control_lock; survives configures.
    float render_rate = 0.0f;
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
    // The queue items applied when the transport position above was
    // published (commands_consumed then): a command unit reads it first.
    std::atomic<std::uint64_t> transport_published_through{0};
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
    // Track commands the render thread found no room for, sent while the
    // control side could not judge the room (ControlState::room_unknown):
    // dropped commands all the same. Never reset, as the batch totals.
    std::atomic<std::uint64_t> commands_without_room{0};
    std::atomic<std::uint64_t> plan_install_count{0};
    std::atomic<std::uint64_t> retire_deferrals{0};
    std::atomic<std::uint64_t> backlog_overflows{0};
    std::atomic<std::uint64_t> fenced_play_deferrals{0};
    std::atomic<std::uint64_t> mailbox_supersedes{0};
    std::atomic<std::uint64_t> play_intents_dropped{0};
    // Diagnostics resets so far (raised after the counters above are
    // zeroed): a watcher of a counter that went back to 0 counts from there.
    std::atomic<std::uint64_t> diagnostics_resets{0};
    // Arena relayouts the render thread refused (counted where they are
    // freed), the rate the newest of them was laid out for (Hz) and its
    // serial; the serial of the newest relayout it applied (render thread).
    std::atomic<std::uint64_t> refused_relayouts{0};
    std::atomic<float> refused_relayout_rate{0.0f};
    std::atomic<std::uint64_t> refused_relayout_serial{0};
    std::atomic<std::uint64_t> applied_relayout_serial{0};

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
    // retired batch is kept (empty) for the next command unit. Puts a reset
    // payload in when the render thread asked for one.
    void drain_retired();
    // Control threads, where a refused relayout is freed: logs it, counts
    // it, and, when it is still the newest relayout sent, records the rate of
    // the arena the workspace kept.
    void note_refused_relayout(const render_workspace::ArenaRelayout& arena);
    // Control threads. The kept batch storage, empty, or an empty vector.
    std::vector<RuntimeCommand> take_spare_commands();
    // Control threads. Empties `storage` and keeps it when it is the largest
    // yet (up to MAX_SPARE_COMMANDS).
    void keep_spare_commands(std::vector<RuntimeCommand> storage);
    // Control threads. Moves backlog commands onto the queue while it has
    // room; returns at once when the backlog lock is busy (a unit is open).
    void pump_command_backlog();
    // Control threads, holding backlog_lock: the same, waiting for nothing.
    void move_backlog_forward();
    // Caller holds backlog_lock and passes the backlog. Drops every queued
    // and backlogged command, resets the schedule keys and the scheduled
    // counters, advances the epoch and the generations, trims the plan fence,
    // and returns the untaken mailbox entry for the caller to free.
    std::unique_ptr<plan_mailbox::MailboxPlan> begin_configure(std::deque<RuntimeCommand>& held_backlog);

    std::optional<std::uint64_t> owned_buffer_install(std::uint32_t buffer_id);
    // The install sequence of the registry's registration of the id while it
    // is the id's newest request (ControlState::asset_buffers); none else.
    std::optional<std::uint64_t> asset_buffer_install(std::uint32_t buffer_id);
    AppliedPlan plan_applied() const noexcept;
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

}  // namespace engine_runtime::runtime_hub
