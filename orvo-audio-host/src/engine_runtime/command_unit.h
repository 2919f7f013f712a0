#pragma once
// A command unit: the transaction through which a control thread hands one
// request's engine commands to the render thread. It holds the engine
// runtime's backlog lock for its whole life (so units never interleave and
// nobody pumps the backlog meanwhile), makes the bookkeeping changes its
// commands imply on the spot, and either submits everything as one queue item
// or, when dropped unsent, undoes every change and releases every reservation.
//
// The schedule epoch moves here alone, at a command's place in the stream: a
// stop, a move (judged against where the commands sent before it leave the
// transport) and an unscoped sampler kill each advance it, so the scheduled
// commands collected before them (queued or not) arrive stale and the ones
// after them carry the new epoch. It moves only when the unit commits:
// scheduled commands already queued are never made stale by a unit that is
// then refused.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_runtime/engine_config.h"
#include "engine_runtime/runtime_hub.h"
#include "engine_runtime/runtime_command_parse.h"

namespace engine_runtime::render_workspace {
struct ArenaRelayout;
}

namespace engine_runtime::command_unit {

using runtime_command_parse::Json;
using runtime_commands::RuntimeCommand;
using runtime_commands::RuntimeCommandError;
using runtime_hub::ControlState;
using runtime_hub::EngineRuntime;

using UnitResult = std::expected<void, RuntimeCommandError>;

// The track a command adds to the engine's track set, if any (its facts'
// TrackSet rule).
std::optional<std::uint32_t> registered_track(const RuntimeCommand& command);

// Why the command would do nothing on an engine of this configuration,
// whatever the engine holds (an effect slot beyond the configured ones, an
// output effect slot beyond the output's one); none when it may act. A live
// batch and an offline job's setup commands both count such a command as
// dropped.
std::optional<std::string> beyond_configuration(const engine_config::EngineConfig& config,
                                                const RuntimeCommand& command);

class CommandUnit {
public:
    CommandUnit(EngineRuntime& runtime, std::unique_lock<std::mutex> backlog_guard);
    CommandUnit(CommandUnit&& other) noexcept;
    CommandUnit& operator=(CommandUnit&&) = delete;
    CommandUnit(const CommandUnit&) = delete;
    // Dropping an open unit rolls it back.
    ~CommandUnit();

    // Appends a built command after its admission (sample-buffer bookkeeping).
    UnitResult push(RuntimeCommand command);
    // Parses one engine command of a batch and appends what it becomes. A
    // refusal leaves the unit usable with its earlier commands.
    UnitResult collect(const Json& command);
    // Whether `items` queue items may be sent now (retire budget, backlog
    // room); none always may.
    UnitResult admit(std::uint64_t items);
    // Sends everything as one queue item; on refusal the unit is rolled back.
    UnitResult submit() &&;
    // Sends an open's relayout, alone in its unit: the arena waits in the
    // arena mailbox, taking the place of one still waiting there (freed once
    // the lock is released), and its token goes behind everything queued.
    // Only a running stream drains the backlog, so the open that starts one
    // is never refused for what waits there; a token still last in the
    // backlog takes the new serial instead of a second one, so the backlog
    // holds at most one item beyond its bound.
    void send_relayout(std::unique_ptr<render_workspace::ArenaRelayout> arena) &&;
    // Makes the unit's changes final (used by submit and by plan publication).
    void commit();
    // Places one queue item: onto the queue, or behind a non-empty backlog;
    // the queue ledger records its bytes and the unit's waiting audio.
    void enqueue(RuntimeCommand item);

    std::size_t command_count() const noexcept { return commands_.size(); }
    // A diagnostics reset between this unit's commands: the plays it dropped
    // so far, which the commit would count, came before it.
    void forget_dropped_plays() noexcept { dropped_play_intents_ = 0; }
    // Schedule-epoch advances that wait for commit.
    std::uint64_t epoch_bumps() const noexcept { return epoch_bumps_; }
    // Plan publication, holding the fence lock, keeps the fence's state
    // before its first change so a drop undoes the admission.
    void save_fence(const plan_fence::PlanFence& fence);
    // Adds the track to the engine's track set (with a configuration in
    // force) and spare arena segments up to one per eight tracks laid out.
    // A scheduled source or a plan may never add its track: it only has the
    // track laid out, and leaves the room to the render thread to judge.
    void provision_track(std::uint32_t track_id, bool may_add = false);
    // Its two halves, for plan publication, which judges the backlog's room
    // for the segments before it builds them: the track's bookkeeping, the
    // segments the tracks laid out so far want beyond those built, building them.
    void lay_out_track(std::uint32_t track_id, bool may_add);
    std::uint64_t segments_wanted() const;
    void build_segments();
    // Plan publication enqueues the collected commands one by one itself.
    std::vector<RuntimeCommand> take_commands() noexcept { return std::exchange(commands_, {}); }

private:
    // Moves backlog items onto the queue while it has room.
    void move_backlog_forward();
    void save_control();
    void rollback();
    void end();
    // True when a playing transport command names a plan fence it cannot meet (dropped).
    bool fails_plan_fence(RuntimeCommand& command, const Json& json);
    // Why the command would do nothing where it stands in the stream (what
    // beyond_configuration refuses, a new track beyond maxTracks); none when
    // it acts. A track removed leaves the track set here.
    std::optional<std::string> claims_nothing(const RuntimeCommand& command);
    // The epoch advances and the stream position a transport command leaves.
    void place_transport(RuntimeCommand::SetTransport& transport);
    // Whether `to` is another position than the one the stream reaches here.
    bool moves_from_stream(const runtime_commands::TimePosition& to);
    // Records where the transport stands once this unit's item is applied.
    void note_stream_position(runtime_commands::TimePosition position);

    EngineRuntime* runtime_;
    std::unique_lock<std::mutex> backlog_guard_;
    std::vector<RuntimeCommand> commands_;
    std::optional<ControlState> saved_control_;
    std::optional<plan_fence::PlanFence::Saved> saved_fence_;
    std::uint64_t epoch_bumps_ = 0;
    std::uint64_t generation_bumps_ = 0;
    std::uint64_t dropped_play_intents_ = 0;
    bool reset_payload_sent_ = false;  // a reset of this unit takes the fresh containers
    // The audio of the unit's registrations, for the queue ledger once sent.
    std::vector<std::unique_ptr<runtime_commands::WaitingAudio>> waiting_audio_;
    // Releases, resets and registrations of the unit, applied to the waiting
    // audio once it commits.
    std::vector<queue_ledger::Withdrawal> withdrawals_;
    // The buffers a command of the unit may play, each with how many of the
    // unit's registrations came before the last such command.
    std::vector<std::pair<std::uint32_t, std::size_t>> played_;
    // A synth note or patch may play any buffer (its oscillators name them):
    // how many of the unit's registrations came before the last one.
    std::optional<std::size_t> played_any_;
    // The arena a relayout displaced from the mailbox, freed once the lock is released.
    std::unique_ptr<render_workspace::ArenaRelayout> superseded_;
};

// Retire payloads of the commands: what the render thread will hand back.
std::uint64_t retire_payloads(const std::vector<RuntimeCommand>& commands) noexcept;

}  // namespace engine_runtime::command_unit
