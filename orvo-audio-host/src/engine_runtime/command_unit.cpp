/*
 * Gathers engine commands into a unit that submit() sends as one item or refuses as a whole. A
 * CommandUnit holds the backlog lock from begin_unit() until end(), so units enter the command
 * stream one after another. collect() parses JSON and push() takes a parsed command; both update
 * the runtime's control state at once, after saving a snapshot, so later commands of the unit are
 * judged against it. submit() then runs admit, commit and enqueue, or rollback on refusal. The
 * schedule epoch is counted in the unit and moves in commit; a unit destroyed while still holding
 * the lock rolls back.
 */
#include "engine_runtime/command_unit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine_runtime/runtime_command_parse.h"
#include "engine_runtime/arena_layout.h"
#include "engine_runtime/command_json_parse.h"
#include "engine_runtime/render_workspace.h"
#include "numeric.h"

namespace engine_runtime::command_unit {

namespace rc = runtime_commands;
namespace rcp = runtime_command_parse;
namespace hub = runtime_hub;
namespace cjp = command_json_parse;
using RC = RuntimeCommand;
using rc::RuntimeCommandErrorKind;

namespace {

std::unexpected<RuntimeCommandError> busy(std::string text) {
    return std::unexpected(RuntimeCommandError{RuntimeCommandErrorKind::Busy, std::move(text)});
}

// A command that would do nothing where it stands: not sent, so the batch
// counts it as dropped.
std::unexpected<RuntimeCommandError> dropped(std::string text) {
    return std::unexpected(RuntimeCommandError::invalid(std::move(text)));
}

constexpr double POSITION_TOLERANCE = 1e-9;

// The sample buffer the command may start a voice on once applied, if any.
std::optional<std::uint32_t> played_buffer(const RuntimeCommand& command) {
    if (const auto* note = command.get_if<RC::NoteOn>()) return note->note.buffer_id;
    if (const auto* region = command.get_if<RC::RegionStart>()) return region->buffer_id;
    if (const auto* scheduled = command.get_if<RC::Scheduled>()) {
        if (const auto* note = std::get_if<RC::NoteOn>(&scheduled->action)) return note->note.buffer_id;
    }
    return std::nullopt;
}

// A synth voice plays the buffers its patch's oscillators name in sample
// mode, which the note itself does not say.
bool may_play_any_buffer(const RuntimeCommand& command) {
    if (command.is<RC::SynthNoteOn>() || command.is<RC::SetSynthPatch>()) return true;
    const auto* scheduled = command.get_if<RC::Scheduled>();
    return scheduled != nullptr && std::holds_alternative<RC::SynthNoteOn>(scheduled->action);
}

// Finds the transport in a direct or a scheduled command and gives null for a stop. The pointer is
// into the command, so that fails_plan_fence() can write to it; it holds until the command is
// moved.
RC::SetTransport* playing_transport(RuntimeCommand& command) {
    RC::SetTransport* transport = nullptr;
    if (auto* direct = std::get_if<RC::SetTransport>(&command.value)) transport = direct;
    if (auto* scheduled = std::get_if<RC::Scheduled>(&command.value))
        transport = std::get_if<RC::SetTransport>(&scheduled->action);
    return transport != nullptr && transport->playing ? transport : nullptr;
}

// A synth patch, and an instrument parameter not kept on the track (the
// synth's, kept in the patch), act without the track.
bool acts_without_track(const RuntimeCommand& command) {
    if (command.is<RC::SetSynthPatch>()) return true;
    const auto* param = command.get_if<RC::SetParam>();
    const auto* target = param != nullptr ? std::get_if<rc::ParamTarget::Instrument>(&param->target.value) : nullptr;
    return target != nullptr && rc::instrument_param_home(target->name) != rc::InstrumentParamHome::Track;
}

}  // namespace

std::optional<std::uint32_t> registered_track(const RuntimeCommand& command) {
    return std::visit(
        [](const auto& c) -> std::optional<std::uint32_t> {
            // Each command type states in CommandFacts how it names its track. The branches must
            // be if constexpr, since a type without a track_id member would not compile in the
            // first one. A scheduled command names a track only when its action is
            // SetSyntheticSource.
            constexpr rc::TrackSet RULE = rc::CommandFacts<std::decay_t<decltype(c)>>::TRACK;
            if constexpr (RULE == rc::TrackSet::TrackId) {
                return c.track_id;
            } else if constexpr (RULE == rc::TrackSet::InstrumentParam) {
                if (const auto* target = std::get_if<rc::ParamTarget::Instrument>(&c.target.value))
                    return target->track_id;
                return std::nullopt;
            } else if constexpr (RULE == rc::TrackSet::ScheduledSource) {
                if (const auto* source = std::get_if<RC::SetSyntheticSource>(&c.action)) return source->track_id;
                return std::nullopt;
            } else {
                return std::nullopt;
            }
        },
        command.value);
}

std::optional<std::string> beyond_configuration(const engine_config::EngineConfig& config,
                                                const RuntimeCommand& command) {
    if (const auto* effect = command.get_if<RC::SetEffect>()) {
        const std::uint64_t slots = std::max<std::uint64_t>(config.max_effects_per_track, 1);
        if (effect->slot_index >= slots)
            return fmt::format("effect slot {} is beyond the {} a track has", effect->slot_index, slots);
    }
    if (const auto* output = command.get_if<RC::SetOutputEffect>(); output && output->slot_index != 0)
        return fmt::format("the output has no effect slot {}", output->slot_index);
    return std::nullopt;
}

std::uint64_t retire_payloads(const std::vector<RuntimeCommand>& commands) noexcept {
    std::uint64_t n = 0;
    for (const RuntimeCommand& command : commands) n = numeric::saturating_add(n, command.retire_payload_count());
    return n;
}

CommandUnit::CommandUnit(EngineRuntime& runtime, std::unique_lock<std::mutex> backlog_guard)
    : runtime_(&runtime), backlog_guard_(std::move(backlog_guard)), commands_(runtime.take_spare_commands()) {
    commands_.reserve(3);
}

// The lock guard moves with the unit, and a guard moved from owns no lock, so the old unit's
// destructor does not roll back what now belongs to the new one. The counters and played_any_ go
// through exchange because a plain move would leave their old values in the source.
CommandUnit::CommandUnit(CommandUnit&& other) noexcept
    : runtime_(other.runtime_),
      backlog_guard_(std::move(other.backlog_guard_)),
      commands_(std::move(other.commands_)),
      saved_control_(std::move(other.saved_control_)),
      saved_fence_(std::move(other.saved_fence_)),
      epoch_bumps_(std::exchange(other.epoch_bumps_, 0)),
      generation_bumps_(std::exchange(other.generation_bumps_, 0)),
      dropped_play_intents_(std::exchange(other.dropped_play_intents_, 0)),
      reset_payload_sent_(std::exchange(other.reset_payload_sent_, false)),
      waiting_audio_(std::move(other.waiting_audio_)),
      withdrawals_(std::move(other.withdrawals_)),
      played_(std::move(other.played_)),
      played_any_(std::exchange(other.played_any_, std::nullopt)),
      superseded_(std::move(other.superseded_)) {}

// A finished unit has given the lock up in end(), so a lock still held here means the unit was
// abandoned.
CommandUnit::~CommandUnit() {
    if (backlog_guard_.owns_lock()) rollback();
}

// Keeps the first snapshot of the unit, the state rollback must return to; later calls do nothing.
// Call it under control_lock and before the change it covers.
void CommandUnit::save_control() {
    if (!saved_control_) saved_control_ = runtime_->control;
}

void CommandUnit::save_fence(const plan_fence::PlanFence& fence) {
    if (!saved_fence_) saved_fence_ = fence.save();
}

// Adds one command to the unit and keeps the control side's buffer tables in step with it. Audio
// that a release, reset or registration makes needless is only noted in withdrawals_; commit()
// acts on it, so a refused unit frees nothing that earlier units left waiting. A registration
// refused for capacity is released at once and the rest of the unit stays.
UnitResult CommandUnit::push(RuntimeCommand command) {
    if (auto* reset = std::get_if<RC::Reset>(&command.value)) {
        // One set of fresh containers per unit: a later reset of the same
        // unit finds the map holding at most the buffers registered since,
        // and hands those back one by one on the room their registrations
        // reserved. A batch of resets therefore takes one payload, not one each.
        reset->takes_payload = !reset_payload_sent_;
        reset_payload_sent_ = true;
        // The range from 0 to the present count covers the unit's own earlier registrations: with
        // 2 boxes gathered, boxes 0 and 1 are covered and a third registered after the reset is
        // not.
        withdrawals_.push_back({std::nullopt, 0, waiting_audio_.size()});
    } else if (const auto* release = command.get_if<RC::ReleaseSampleBuffer>()) {
        withdrawals_.push_back({release->buffer_id, 0, waiting_audio_.size()});
        std::lock_guard control(runtime_->control_lock);
        save_control();
        runtime_->control.buffers.erase(release->buffer_id);
        runtime_->control.asset_buffers.erase(release->buffer_id);
    } else if (auto* reg = std::get_if<RC::RegisterSampleBuffer>(&command.value);
               reg != nullptr && reg->left && !reg->left->empty() && reg->right && !reg->right->empty()) {
        {
            std::lock_guard control(runtime_->control_lock);
            const auto& buffers = runtime_->control.buffers;
            if (!buffers.contains(reg->buffer_id) && buffers.size() >= hub::SAMPLE_BUFFER_LIMIT) {
                runtime_->release_unit_command(std::move(command));
                return std::unexpected(RuntimeCommandError{
                    RuntimeCommandErrorKind::Capacity,
                    fmt::format("the audio engine already holds {} sample buffers", hub::SAMPLE_BUFFER_LIMIT)});
            }
        }
        // Rollback restores the tables but not this counter, so a refused unit leaves a gap and
        // its numbers are not handed out again.
        const std::uint64_t sequence = runtime_->buffer_install_sequence.fetch_add(1) + 1;
        {
            std::lock_guard control(runtime_->control_lock);
            save_control();
            runtime_->control.buffers[reg->buffer_id] = sequence;
            if (reg->registered_asset) runtime_->control.asset_buffers[reg->buffer_id] = sequence;
            else runtime_->control.asset_buffers.erase(reg->buffer_id);
        }
        // An earlier registration of the buffer whose audio still waits, and
        // which nothing sent since may play, would only be replaced by this
        // one: it gives its audio up as a release does, and the buffer keeps
        // what it held until this one.
        using Sent = queue_ledger::Withdrawal::Sent;
        const auto played = std::find_if(played_.begin(), played_.end(),
                                         [&](const auto& entry) { return entry.first == reg->buffer_id; });
        if (played == played_.end() && !played_any_) {
            withdrawals_.push_back({reg->buffer_id, 0, waiting_audio_.size(), Sent::Unplayed});
        } else {
            // Audio gathered before the last possible play must stay, so the range starts at the
            // later of the two marks. If this buffer was last played at count 1 and a command that
            // may play any buffer came at count 3, boxes 0 to 2 are kept and box 3 onward may be
            // withdrawn.
            const std::size_t from = std::max(played == played_.end() ? 0 : played->second, played_any_.value_or(0));
            withdrawals_.push_back({reg->buffer_id, from, waiting_audio_.size(), Sent::None});
        }
        // The audio waits on the control side until the render thread takes it.
        auto box = std::make_unique<rc::WaitingAudio>();
        box->buffer_id = reg->buffer_id;
        box->left = std::move(reg->left);
        box->right = std::move(reg->right);
        box->levels = std::move(reg->levels);
        // The command holds a plain pointer to the box. waiting_audio_ stores owning pointers, so
        // growing the vector does not move the box itself.
        reg->waiting = box.get();
        waiting_audio_.push_back(std::move(box));
    }
    if (may_play_any_buffer(command)) played_any_ = waiting_audio_.size();
    if (const auto buffer = played_buffer(command)) {
        const auto played =
            std::find_if(played_.begin(), played_.end(), [&](const auto& entry) { return entry.first == *buffer; });
        if (played == played_.end()) {
            played_.emplace_back(*buffer, waiting_audio_.size());
        } else {
            played->second = waiting_audio_.size();
        }
    }
    commands_.push_back(std::move(command));
    return {};
}

// Returns true when a fenced play must be dropped: the fence is malformed, no plan is known yet,
// or the newest plan has another rendererEpoch. Otherwise it writes the wanted generation and the
// newest plan's sequence into the transport. A stop, and a play with an absent or null fence, pass
// untouched.
bool CommandUnit::fails_plan_fence(RuntimeCommand& command, const Json& json) {
    RC::SetTransport* transport = playing_transport(command);
    if (transport == nullptr) return false;
    const Json* fence = cjp::member(json, "planFence");
    if (fence == nullptr || fence->is_null()) return false;
    const auto epoch = cjp::text_member(*fence, "rendererEpoch");
    const Json* generation = cjp::member(*fence, "audioGeneration");
    if (!epoch || generation == nullptr || !generation->is_number_integer() ||
        (!generation->is_number_unsigned() && generation->get<std::int64_t>() < 0))
        return true;
    std::lock_guard lock(runtime_->plan_fence_lock);
    const auto* newest = runtime_->plan_fence.newest();
    if (newest == nullptr || newest->renderer_epoch != *epoch) return true;
    transport->required_plan = RC::PlanRequirement{generation->get<std::uint64_t>(), newest->sequence};
    return false;
}

// Gives the reason a command would have no effect, or none when it may go. Without a configuration
// there is nothing to judge it by, so it passes.
std::optional<std::string> CommandUnit::claims_nothing(const RuntimeCommand& command) {
    std::lock_guard control(runtime_->control_lock);
    ControlState& state = runtime_->control;
    if (!state.config) return std::nullopt;
    const engine_config::EngineConfig& config = *state.config;
    if (auto beyond = beyond_configuration(config, command)) return beyond;
    // The track leaves the set as the command is collected, not when the engine plays it, so later
    // commands of the unit are judged without it.
    if (const auto* remove = command.get_if<RC::RemoveTrack>(); remove && state.track_ids.contains(remove->track_id)) {
        save_control();
        state.track_ids.erase(remove->track_id);
    }
    // A track the workspace has no room for is never acquired. A synth patch
    // or a synth parameter still acts without one (a sampler parameter, kept
    // on the track, does not); a scheduled source may find room by the time
    // it plays.
    const auto track = registered_track(command);
    if (!track || state.has_room_for(*track) || acts_without_track(command) || command.is<RC::Scheduled>())
        return std::nullopt;
    return fmt::format("track {} would be one beyond the {} the engine mixes", *track,
                       std::max<std::uint32_t>(config.max_tracks, 1));
}

bool CommandUnit::moves_from_stream(const rc::TimePosition& to) {
    std::optional<rc::TimePosition> sent;
    {
        std::lock_guard control(runtime_->control_lock);
        const auto& stream = runtime_->control.stream_position;
        // The noted position counts until the render thread has published through its item. Noted
        // for item 12, it is used while 11 is published; from 12 on the published transport is
        // read instead.
        if (stream && runtime_->transport_published_through.load(std::memory_order_acquire) < stream->item)
            sent = stream->position;
    }
    const bool beats = to.unit == rc::TimePosition::Unit::Beats;
    double from = 0.0;
    if (sent) {
        // Seconds and beats meet only under the tempo map: the render
        // thread's jump test is left to decide.
        if (sent->unit != to.unit) return false;
        from = sent->value;
    } else {
        from = beats ? runtime_->transport_beats.load() : runtime_->transport_seconds.load();
    }
    return std::abs(to.value - from) > POSITION_TOLERANCE;
}

// enqueue() will give the unit's item this same number, which is how moves_from_stream() learns
// that the position has been published.
void CommandUnit::note_stream_position(rc::TimePosition position) {
    std::lock_guard control(runtime_->control_lock);
    save_control();
    // The unit holds the backlog lock: its one item is the next enqueued.
    runtime_->control.stream_position =
        hub::ControlState::StreamPosition{position, runtime_->commands_enqueued.load() + 1};
}

// Runs before the transport itself is pushed, so a clear added here comes ahead of it in the unit.
// The comparison must precede note_stream_position(), which overwrites what it compares with. The
// epoch is raised once at most: a stop that also clears after a move takes the first branch only.
void CommandUnit::place_transport(RC::SetTransport& transport) {
    if (transport.clear_scheduled_commands && transport.position_given && moves_from_stream(transport.position)) {
        ++epoch_bumps_;
        commands_.push_back(RC::ClearScheduledCommands{});
    } else if (!transport.playing) {
        // A stop empties the schedule whatever its flag says.
        ++epoch_bumps_;
    }
    // Naming no position, it leaves the transport where the stream has it.
    if (transport.position_given) note_stream_position(transport.position);
}

void CommandUnit::provision_track(std::uint32_t track_id, bool may_add) {
    lay_out_track(track_id, may_add);
    build_segments();
}

// With may_add false the track is claimed now, if there is room. With may_add true, as for a
// scheduled command, it is not claimed; the state only notes that the room is no longer known,
// since the claim depends on when the command plays.
void CommandUnit::lay_out_track(std::uint32_t track_id, bool may_add) {
    std::lock_guard control(runtime_->control_lock);
    ControlState& state = runtime_->control;
    if (!state.config) return;
    const std::uint64_t tracks = std::max<std::uint64_t>(state.config->max_tracks, 1);
    const bool known = state.track_ids.contains(track_id);
    const bool adds = !may_add && !known && state.track_ids.size() < tracks;
    const bool unknown = may_add && !known && !state.room_unknown;
    const bool lays_out = !state.laid_out.contains(track_id) && state.laid_out.size() < tracks;
    if (adds || unknown || lays_out) save_control();
    if (adds) state.track_ids.insert(track_id);
    if (unknown) state.room_unknown = true;
    state.lay_out(track_id);
}

std::uint64_t CommandUnit::segments_wanted() const {
    std::lock_guard control(runtime_->control_lock);
    const ControlState& state = runtime_->control;
    if (!state.config) return 0;
    const std::uint64_t needed = state.segments_needed();
    return needed > state.arena_segments_provisioned ? needed - state.arena_segments_provisioned : 0;
}

void CommandUnit::build_segments() {
    std::lock_guard control(runtime_->control_lock);
    if (!runtime_->control.config) return;
    const std::uint64_t needed = runtime_->control.segments_needed();
    // Each missing segment is built here, on the control side, and becomes a command of its own: 3
    // needed with 1 provisioned adds two. In collect() this runs before push(), so the segments
    // precede the command that needs them.
    while (runtime_->control.arena_segments_provisioned < needed) {
        save_control();
        const arena_layout::ArenaGeometry geometry(runtime_->control.arena_rate);
        commands_.push_back(RC::SpareArenaSegment{
            rc::Owned<render_workspace::ArenaSegment>::adopt(render_workspace::ArenaSegment::for_tracks(geometry))});
        ++runtime_->control.arena_segments_provisioned;
    }
}

// Parses one JSON command and adds it to the unit, after any clear or spare segments that must
// come before it. An error does not roll the unit back: the caller may still submit what it holds
// or abandon it.
UnitResult CommandUnit::collect(const Json& json) {
    // The focus is stored at once and is no part of the unit: it works while the engine
    // reconfigures, and rollback does not undo it. A trackId that is absent or not an unsigned
    // integer gives 0.
    if (cjp::text_member(json, "type") == std::optional<std::string_view>("set_diagnostics_focus")) {
        const Json* track = cjp::member(json, "trackId");
        std::uint32_t focus = 0;
        if (track != nullptr && track->is_number_unsigned())
            focus = static_cast<std::uint32_t>(track->get<std::uint64_t>());
        runtime_->diagnostics_focus_track.store(focus);
        return {};
    }
    if (runtime_->reconfiguring.load()) return busy("engine runtime is reconfiguring");
    if (!runtime_->workspace_live.load()) return busy("engine runtime is not configured");

    const double now = runtime_->transport_seconds.load();
    std::optional<RuntimeCommand> parsed;
    if (const auto due = rcp::scheduled_time_seconds(json)) {
        auto inner = rcp::parse_runtime_command_at(json, now);
        if (!inner) return std::unexpected(std::move(inner.error()));
        auto metadata = rcp::parse_schedule_metadata(json);
        if (!metadata) return std::unexpected(std::move(metadata.error()));
        auto action = rc::scheduled_action_of(*inner);
        if (!action) return std::unexpected(RuntimeCommandError::invalid("command cannot be scheduled"));

        // Reserves a place without a lock. A failed exchange reloads reserved and the limit is
        // tested again, so two threads cannot both take the last place.
        std::uint32_t reserved = runtime_->reserved_scheduled_commands.load();
        do {
            if (reserved >= hub::SCHEDULED_COMMAND_LIMIT) return busy("scheduled command queue overflow");
        } while (!runtime_->reserved_scheduled_commands.compare_exchange_weak(reserved, reserved + 1));

        std::optional<std::uint64_t> group;
        std::optional<std::uint64_t> id;
        {
            // Each failure gives back what was taken before it: the reserved place, and for a
            // failing schedule id the group handle too.
            std::lock_guard keys(runtime_->schedule_keys_lock);
            auto* words = runtime_->schedule_slot_words.get();
            if (metadata->group_id) {
                group = runtime_->schedule_keys.acquire(std::move(*metadata->group_id), words);
                if (!group) {
                    hub::saturating_decrement(runtime_->reserved_scheduled_commands);
                    return busy("schedule ID table is full");
                }
            }
            if (metadata->schedule_id) {
                id = runtime_->schedule_keys.acquire(std::move(*metadata->schedule_id), words);
                if (!id) {
                    if (group) runtime_->release_schedule_handle(*group);
                    hub::saturating_decrement(runtime_->reserved_scheduled_commands);
                    return busy("schedule ID table is full");
                }
            }
        }
        // From here the claims travel with the command, and a later refusal hands it to
        // release_unit_command() instead of undoing them one by one.
        runtime_->queued_scheduled_commands.fetch_add(1);
        // The epoch this unit's commit will make current.
        parsed = RC::Scheduled{group, id, std::move(*action), *due, runtime_->schedule_epoch.load() + epoch_bumps_};
    } else {
        auto direct = runtime_command_parse::parse_command_at(*runtime_, json, now);
        if (!direct) return std::unexpected(std::move(direct.error()));
        parsed = std::move(*direct);
    }
    RuntimeCommand& command = *parsed;

    // Both drop tests come before place_transport() and the reset work, so a dropped command
    // neither raises the epoch nor moves the noted position.
    if (fails_plan_fence(command, json)) {
        runtime_->release_unit_command(std::move(command));
        ++dropped_play_intents_;
        return dropped("a play fenced to a plan it cannot wait for");
    }
    if (auto nothing = claims_nothing(command)) {
        runtime_->release_unit_command(std::move(command));
        return dropped(std::move(*nothing));
    }

    if (auto* transport = std::get_if<RC::SetTransport>(&command.value)) place_transport(*transport);
    // Every sampler voice killed empties the schedule too.
    if (const auto* kill = command.get_if<RC::KillSamplerVoices>(); kill && !kill->scope) ++epoch_bumps_;

    if (auto* reset = std::get_if<RC::Reset>(&command.value)) {
        {
            std::lock_guard control(runtime_->control_lock);
            save_control();
            runtime_->control.track_ids.clear();
            runtime_->control.laid_out.clear();
            runtime_->control.room_unknown = false;
            runtime_->control.buffers.clear();
        }
        note_stream_position(rc::TimePosition::seconds(0.0));
        // The generation moves now because the command carries it: from 6, the reset gets 7, and
        // rollback subtracts the bump. committed_generation follows in commit().
        reset->generation = runtime_->configure_generation.fetch_add(1) + 1;
        ++generation_bumps_;
    }

    if (const auto track = registered_track(command)) {
        bool room = false;
        {
            std::lock_guard control(runtime_->control_lock);
            room = runtime_->control.has_room_for(*track);
        }
        if (room || command.is<RC::Scheduled>()) provision_track(*track, command.is<RC::Scheduled>());
    }

    return push(std::move(command));
}

// Tests whether the unit fits the retire limit, the backlog and the byte limit, for the number of
// queue items it will use. It reserves nothing and leaves rollback to the caller.
UnitResult CommandUnit::admit(std::uint64_t items) {
    // A plan whose tracks the engine holds effect memory for sends nothing.
    if (items == 0) return {};
    const std::uint64_t payloads = retire_payloads(commands_);
    if (payloads + 1 > hub::RETIRED_QUEUE_CAPACITY) {
        return std::unexpected(RuntimeCommandError::invalid(fmt::format(
            "command batch would retire {} payloads; the limit is {}", payloads + 1, hub::RETIRED_QUEUE_CAPACITY)));
    }
    auto& backlog = runtime_->backlog;
    move_backlog_forward();
    const std::uint64_t free = hub::COMMAND_QUEUE_CAPACITY - runtime_->command_queue.size();
    // With anything in the backlog, all items must queue behind it to keep their order. Otherwise
    // only the excess does: 5 items with 3 places free leave 2.
    const std::uint64_t overflow = !backlog.empty() ? items : (items > free ? items - free : 0);
    if (overflow > 0 && overflow + backlog.size() > hub::BACKLOG_CAPACITY) {
        runtime_->backlog_overflows.fetch_add(1);
        return busy(fmt::format("engine command backlog is full ({} units)", hub::BACKLOG_CAPACITY));
    }
    // A unit larger than the bound alone still goes when nothing waits.
    auto& ledger = runtime_->queue_ledger;
    ledger.prune(runtime_->commands_consumed.load());
    // One command goes alone, several as a batch holding their storage, or
    // (a plan's) one by one.
    std::size_t bytes = commands_.size() > 1 && items == 1 ? sizeof(RC) + commands_.capacity() * sizeof(RC)
                                                           : std::max<std::uint64_t>(items, 1) * sizeof(RC);
    bytes += queue_ledger::audio_bytes(waiting_audio_);
    // What its releases, resets and registrations withdraw stops waiting as
    // it commits: a unit that leaves no more waiting than it found always goes.
    const std::size_t freed = ledger.withdrawable(withdrawals_);
    const std::size_t staying = ledger.bytes() - std::min(freed, ledger.bytes());
    // Suppose a limit of 100, 90 waiting and 30 of it withdrawable, so 60 stay. A unit of 20 goes
    // because it frees more than it adds; a unit of 50 would make 110 and is refused. With nothing
    // staying, any size goes.
    if (staying > 0 && bytes > freed && staying + bytes > hub::QUEUED_BYTES_LIMIT) {
        runtime_->backlog_overflows.fetch_add(1);
        return busy(fmt::format("engine command backlog is full ({} MiB waiting)", hub::QUEUED_BYTES_LIMIT >> 20));
    }
    return {};
}

UnitResult CommandUnit::submit() && {
    // A unit whose commands were all dropped still commits, so that its dropped plays are counted.
    if (commands_.empty()) {
        commit();
        end();
        return {};
    }
    if (auto admitted = admit(1); !admitted) {
        rollback();
        return admitted;
    }
    std::vector<RuntimeCommand> commands = std::move(commands_);
    commands_.clear();
    std::optional<RuntimeCommand> item;
    if (commands.size() == 1) {
        item.emplace(std::move(commands.front()));
        runtime_->keep_spare_commands(std::move(commands));
    } else {
        const std::uint64_t retire_count = 1 + retire_payloads(commands);
        item.emplace(RC::Batch{std::move(commands), retire_count, reset_payload_sent_});
    }
    // Commit must come first: scheduled commands carry the epoch it makes current, and enqueue()
    // hands over the audio boxes that the withdrawals have to trim before.
    commit();
    enqueue(std::move(*item));
    if (reset_payload_sent_) runtime_->reset_payloads.ensure();
    end();
    return {};
}

// Sends a new arena through the mailbox and a small token through the queue. The arena is put
// first, so that it is there when the token is consumed.
void CommandUnit::send_relayout(std::unique_ptr<render_workspace::ArenaRelayout> arena) && {
    const float rate = arena->sample_rate;
    const std::uint64_t serial = ++runtime_->relayout_serial;
    arena->serial = serial;
    {
        // Spare segments sent from now are laid out for its rate.
        std::lock_guard control(runtime_->control_lock);
        runtime_->control.arena_rate = rate;
        runtime_->control.relayout_sent = serial;
    }
    superseded_ = runtime_->arena_mailbox.put(std::move(arena));
    move_backlog_forward();
    auto& backlog = runtime_->backlog;
    if (!backlog.empty()) {
        // Nothing was sent between the two tokens: the one already waiting
        // takes the place, and only the render thread counts what it consumes.
        if (auto* waiting = std::get_if<RC::RelayoutArena>(&backlog.back().value)) {
            waiting->serial = serial;
            end();
            return;
        }
    }
    enqueue(RC::RelayoutArena{serial});
    end();
}

void CommandUnit::move_backlog_forward() { runtime_->move_backlog_forward(); }

void CommandUnit::commit() {
    if (generation_bumps_ > 0) runtime_->committed_generation.store(runtime_->configure_generation.load());
    runtime_->play_intents_dropped.fetch_add(dropped_play_intents_);
    // The epoch moves only now, so a refused unit never makes queued
    // scheduled commands stale.
    if (epoch_bumps_ > 0) runtime_->schedule_epoch.fetch_add(epoch_bumps_);
    dropped_play_intents_ = 0;
    saved_control_.reset();
    saved_fence_.reset();
    epoch_bumps_ = 0;
    generation_bumps_ = 0;
    // Audio waiting for the render thread that a release, reset or newer
    // registration of the unit lets go: freed now, not when the render thread
    // reaches it.
    for (const queue_ledger::Withdrawal& withdrawal : withdrawals_) {
        (void)runtime_->queue_ledger.withdraw(withdrawal);
        // The range is clamped to the boxes held, as subspan requires it to lie inside. An
        // own_from of 1 and an own_before of 3 cover boxes 1 and 2.
        const std::size_t before = std::min(withdrawal.own_before, waiting_audio_.size());
        const std::size_t from = std::min(withdrawal.own_from, before);
        (void)queue_ledger::withdraw_from(std::span(waiting_audio_).subspan(from, before - from), withdrawal.buffer_id);
    }
    withdrawals_.clear();
}

void CommandUnit::enqueue(RuntimeCommand item) {
    const std::uint64_t index = runtime_->commands_enqueued.fetch_add(1) + 1;
    // Recorded before the push, so the ledger already has the entry and its audio when the render
    // thread takes the item.
    runtime_->queue_ledger.record(index, queue_ledger::item_bytes(item), std::exchange(waiting_audio_, {}));
    for (const auto& played : std::exchange(played_, {})) runtime_->queue_ledger.note_played(played.first);
    if (std::exchange(played_any_, std::nullopt)) runtime_->queue_ledger.note_played_after(index);
    auto& backlog = runtime_->backlog;
    // A waiting backlog must go first, so the queue is tried only when it is empty. try_push
    // leaves the item untouched on failure, which is why it can be moved again here.
    if (!backlog.empty() || !runtime_->command_queue.try_push(std::move(item))) backlog.push_back(std::move(item));
}

// Undoes the unit and ends it. Commands are released first, because they may point at the audio
// boxes cleared further down.
void CommandUnit::rollback() {
    for (RuntimeCommand& command : commands_) runtime_->release_unit_command(std::move(command));
    commands_.clear();
    if (saved_control_) {
        std::lock_guard control(runtime_->control_lock);
        runtime_->control = std::move(*saved_control_);
        saved_control_.reset();
    }
    if (saved_fence_) {
        // History, accepted generation and watermark: a retry of the refused
        // plan must not find its own generation already accepted.
        std::lock_guard fence(runtime_->plan_fence_lock);
        runtime_->plan_fence.restore(std::move(*saved_fence_));
        saved_fence_.reset();
    }
    runtime_->configure_generation.fetch_sub(generation_bumps_);
    generation_bumps_ = 0;
    epoch_bumps_ = 0;
    dropped_play_intents_ = 0;
    waiting_audio_.clear();
    withdrawals_.clear();
    played_.clear();
    played_any_.reset();
    end();
}

// Storage goes back while the lock is still held, and a superseded arena is destroyed after
// unlocking, so that other control threads do not wait for it. A second call finds nothing left to
// do.
void CommandUnit::end() {
    // A unit that sent no batch leaves its storage for the next one.
    if (commands_.capacity() > 0) runtime_->keep_spare_commands(std::exchange(commands_, {}));
    if (backlog_guard_.owns_lock()) backlog_guard_.unlock();
    superseded_.reset();
}

}  // namespace engine_runtime::command_unit

namespace engine_runtime::runtime_hub {

// Waits until no other unit is open. A thread that holds one must not begin another, as the mutex
// is not recursive.
command_unit::CommandUnit EngineRuntime::begin_unit() {
    return command_unit::CommandUnit(*this, std::unique_lock(backlog_lock));
}

// For a command already in parsed form: it skips the fence, room and schedule steps of collect().
// When push fails, the unit's destructor rolls back on return.
std::expected<void, RuntimeCommandError> EngineRuntime::push_runtime_command(RuntimeCommand command) {
    auto unit = begin_unit();
    if (auto pushed = unit.push(std::move(command)); !pushed) return pushed;
    return std::move(unit).submit();
}

}  // namespace engine_runtime::runtime_hub
