#include "engine_runtime/workspace_commands.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "engine_runtime/effect_kind_banks.h"
#include "effects/effect_params.h"
#include "engine_runtime/effect_slot_record.h"
#include "engine_runtime/engine_playback_plan.h"
#include "engine_runtime/plan_steps.h"
#include "engine_runtime/queue_ledger.h"
#include "engine_runtime/synth_note_on.h"
#include "numeric.h"
#include "plans/plan_tempo.h"
#include "sampler/region_player.h"
#include "sampler/sampler_voices.h"
#include "synth/track_patch.h"

namespace engine_runtime::workspace_commands {

namespace {

namespace rc = runtime_commands;
namespace hub = runtime_hub;
namespace rw = render_workspace;
namespace es = effect_slot;
using RC = RuntimeCommand;
using effect_slot_record::EffectSlot;
using rw::LinearRamp;
using rw::RenderWorkspace;
using rw::TrackState;

constexpr double JUMP_SECONDS = 0.000001;
using voice_engines::PLAYBACK_SCOPE;
constexpr std::uint32_t CONTROLLER_CHANNELS = synth::engine::CONTROLLER_CHANNELS;

// A broken invariant on the render thread: no logger may run here, so the
// message goes straight to standard error before the process stops.
[[noreturn]] void stop_process(std::string_view message) noexcept {
    constexpr std::string_view PREFIX = "[orvo-audio-host][error] ";
    (void)!::write(2, PREFIX.data(), PREFIX.size());
    (void)!::write(2, message.data(), message.size());
    (void)!::write(2, "\n", 1);
    std::abort();
}

// A clamp where NaN takes the fallback (and an infinity the nearer end).
using effect_params::clamp_nan_or;

// Ramp frames = floor(ms / 1000 x rate), 0 when the ramp is absent or not finite.
std::uint32_t ramp_frames(std::optional<float> ramp_ms, float sample_rate) noexcept {
    if (!ramp_ms || !std::isfinite(*ramp_ms)) return 0;
    const double frames = std::floor(static_cast<double>(*ramp_ms) / 1000.0 * sample_rate);
    return frames > 0.0 ? numeric::saturating_cast<std::uint32_t>(frames) : 0;
}

void set_ramp(LinearRamp& ramp, float target, std::optional<float> ramp_ms, float sample_rate) noexcept {
    ramp.ramp_to(target, ramp_frames(ramp_ms, sample_rate));
}

bool positive_finite(std::optional<float> v) noexcept { return v && std::isfinite(*v) && *v > 0.0f; }

using effect_kind_banks::holds_enabled_limiter;
using effect_kind_banks::kind_code_of;
using effect_kind_banks::return_bus_of;
using effect_kind_banks::routed_as_insert;
using effect_kind_banks::routed_as_send;

void retire_buffer(EngineRuntime& runtime, rc::SharedSamples left, rc::SharedSamples right,
                   rc::SharedLevels levels) noexcept {
    runtime.retire(hub::Retired{hub::Retired::SampleBuffer{std::move(left), std::move(right), std::move(levels)}});
}

// Moves the audio of a registration sent through a command unit out of its
// box; false when a release sent after it already took the audio back.
bool take_waiting_audio(RC::RegisterSampleBuffer& c) noexcept {
    if (c.waiting == nullptr) return true;
    rc::WaitingAudio& box = *std::exchange(c.waiting, nullptr);
    const bool taken = box.take();
    if (taken) {
        c.left = std::move(box.left);
        c.right = std::move(box.right);
        c.levels = std::move(box.levels);
    }
    box.done();
    return taken;
}

// ---- scheduled commands ----

// Empties the store: what it holds was filed before the command clearing it.
// The epoch stays: the command unit moved it where the command stands in the
// stream, and moving it here would make stale what was sent after it.
void clear_all_scheduled(RenderWorkspace& ws, EngineRuntime& runtime) noexcept {
    const std::uint32_t removed = ws.clear_all_scheduled_commands(runtime);
    hub::saturating_decrement(runtime.reserved_scheduled_commands, removed);
    runtime.pending_scheduled_commands.store(0, std::memory_order_relaxed);
}

// A command of an older epoch has a stop, a move or a kill sent after it,
// which empties the schedule anyway. The store has room for every command
// reserved, so the other two drops below never happen.
void drop_scheduled(EngineRuntime& runtime, const RC::Scheduled& scheduled) noexcept {
    hub::saturating_decrement(runtime.reserved_scheduled_commands);
    if (scheduled.group_handle) runtime.release_schedule_handle(*scheduled.group_handle);
    if (scheduled.id_handle) runtime.release_schedule_handle(*scheduled.id_handle);
}

void file_into_store(RenderWorkspace& ws, RC::Scheduled& scheduled, EngineRuntime& runtime) noexcept {
    if (scheduled.schedule_epoch != runtime.schedule_epoch.load()) return drop_scheduled(runtime, scheduled);
    const auto slot = ws.store_scheduled_action(std::move(scheduled.action));
    if (!slot) return drop_scheduled(runtime, scheduled);
    ws.scheduled_sequence += 1;
    rw::ScheduledEntry entry;
    entry.group_present = scheduled.group_handle ? 1 : 0;
    entry.group_handle = scheduled.group_handle.value_or(0);
    entry.id_present = scheduled.id_handle ? 1 : 0;
    entry.id_handle = scheduled.id_handle.value_or(0);
    entry.due_seconds = scheduled.due_seconds;
    entry.sequence = ws.scheduled_sequence;
    entry.action_slot = *slot;
    if (!ws.insert_scheduled_command(entry)) {
        ws.give_back_action_slot(*slot);
        return drop_scheduled(runtime, scheduled);
    }
    runtime.pending_scheduled_commands.store(static_cast<std::uint32_t>(ws.scheduled_index.size()),
                                             std::memory_order_relaxed);
}

void file_scheduled(RenderWorkspace& ws, RC::Scheduled& scheduled, EngineRuntime& runtime) noexcept {
    file_into_store(ws, scheduled, runtime);
    // Lowered once the store's count is published: a reader that finds
    // nothing queued finds this command among the pending.
    hub::saturating_decrement(runtime.queued_scheduled_commands, 1, std::memory_order_release);
}

void clear_scheduled(RenderWorkspace& ws, const RC::ClearScheduledCommands& clear, EngineRuntime& runtime) noexcept {
    if (!clear.group_handle && !clear.id_handle) return clear_all_scheduled(ws, runtime);
    const std::uint32_t removed =
        ws.clear_scheduled_commands_matching(clear.group_handle.has_value(), clear.group_handle.value_or(0),
                                             clear.id_handle.has_value(), clear.id_handle.value_or(0), runtime);
    hub::saturating_decrement(runtime.reserved_scheduled_commands, removed);
    runtime.pending_scheduled_commands.store(static_cast<std::uint32_t>(ws.scheduled_index.size()),
                                             std::memory_order_relaxed);
}

// ---- transport ----

// The transport's seconds at a position (also a loop's ends), held to the
// beats a plan may name (0 to MAX_BEAT) under the tempo in force: a position
// beyond would leave the transport, or the beats published from it, infinite.
double transport_seconds_at(const RenderWorkspace& ws, rc::TimePosition position) noexcept {
    const double last = ws.seconds_at(rc::TimePosition::beats(plan_tempo::MAX_BEAT));
    const double seconds = ws.seconds_at(position);
    return seconds > 0.0 ? std::min(seconds, last) : 0.0;
}

void apply_transport(RenderWorkspace& ws, const RC::SetTransport& given, EngineRuntime& runtime,
                     float sample_rate) noexcept {
    // No position named: where the transport stands now, not where the
    // control side last saw it published (a move sent before it may not be).
    RC::SetTransport t = given;
    if (!t.position_given) t.position = rc::TimePosition::seconds(ws.transport_position);
    // A play fenced to a plan the render thread has not applied yet waits.
    if (t.required_plan && t.playing) {
        const hub::AppliedPlanRecord applied = runtime.plan_applied().record;
        const auto& need = *t.required_plan;
        if (applied.epoch_serial < need.serial ||
            (applied.epoch_serial == need.serial && applied.audio_generation < need.generation)) {
            // Its place in the stream is here: a move empties what was
            // scheduled before it now, and nothing when it is released.
            const double to = transport_seconds_at(ws, t.position);
            if (t.clear_scheduled_commands && std::fabs(to - ws.transport_position) > JUMP_SECONDS)
                clear_all_scheduled(ws, runtime);
            ws.deferred_transport = rw::DeferredTransport{t.tempo_given,
                                                          t.tempo_bpm,
                                                          need,
                                                          ws.generation,
                                                          ws.beats_at(t.position),
                                                          t.reset_tails,
                                                          t.clear_scheduled_commands,
                                                          t.position_given};
            runtime.fenced_play_deferrals.fetch_add(1);
            return;
        }
    }
    ws.deferred_transport.reset();
    if (t.tempo_given && !plan_steps::plan_installed(ws)) {
        const plan_tempo::PlaybackTempoMapSegment segment{
            0.0, std::clamp(static_cast<double>(t.tempo_bpm), 20.0, 999.0), 4, 4};
        engine_playback_plan::rebase_transport_to_tempo(ws, {&segment, 1});
        // The rebase keeps the beat and moves the seconds.
        if (!t.position_given) t.position = rc::TimePosition::seconds(ws.transport_position);
    }
    const double old_position = ws.transport_position;
    const bool was_playing = ws.playing;
    const double position = transport_seconds_at(ws, t.position);
    const bool jumped = std::fabs(position - old_position) > JUMP_SECONDS;
    if (jumped && t.clear_scheduled_commands && !t.released_late) clear_all_scheduled(ws, runtime);
    ws.playing = t.playing;
    ws.transport_position = position;
    sync_synth_command_clock(ws);
    engine_playback_plan::apply_transport_playback_plan_coupling(
        ws, t.playing, t.reset_tails, t.clear_scheduled_commands, jumped, t.playing && !was_playing, position,
        sample_rate, runtime);
    if (!t.playing) {
        clear_all_scheduled(ws, runtime);
        if (t.reset_tails) ws.reset_tails();
    }
}

// ---- effects ----

// False when the track would be one beyond the workspace's room.
bool apply_set_effect(RenderWorkspace& ws, const RC::SetEffect& c) noexcept {
    if (c.slot_index >= ws.effect_count) return true;
    const bool send = c.slot.state == es::SlotState::Holds && routed_as_send(c.slot);
    TrackState* track = ws.acquire_track(c.track_id);
    if (track == nullptr) return false;
    effect_kind_banks::install_encoded_slot(track->slots_view(), c.slot_index, c.slot);
    if (send) ws.bus_slots[return_bus_of(c.slot)] = c.slot;
    return true;
}

void apply_set_output_effect(RenderWorkspace& ws, const RC::SetOutputEffect& c) noexcept {
    if (c.slot_index != 0) return;
    // A running limiter keeps its state across a change of its settings.
    const bool was_limiting = holds_enabled_limiter(ws.output_slot);
    ws.output_slot = c.slot;
    ws.ensure_output_limiter_arena();
    if (!was_limiting) {
        for (auto* buffer : {&ws.output_limiter_state, &ws.output_limiter_left, &ws.output_limiter_right})
            std::fill(buffer->begin(), buffer->end(), 0.0f);
    }
}

void apply_effect_param(RenderWorkspace& ws, const RC::SetEffectParam& c) noexcept {
    TrackState* track = ws.track_map.find(c.track_id);
    if (track == nullptr || c.slot_index >= track->effect_slots.size()) return;
    EffectSlot& slot = track->effect_slots[c.slot_index];
    if (slot.state != es::SlotState::Holds) return;
    const std::int64_t kind = kind_code_of(slot);
    if (!c.param.accepts_kind(static_cast<std::uint32_t>(std::max<std::int64_t>(kind, 0)))) return;
    if (c.param.send_level) {
        slot.values[es::H_SEND_LEVEL] = clamp_nan_or(c.value, 0.0f, 1.0f, 0.0f);
    } else {
        const auto index = kind >= 1 ? c.param.param_index(static_cast<std::uint32_t>(kind)) : std::nullopt;
        if (!index) return;
        slot.values[es::HEADER_VALUES + *index] = c.value;
    }
    if (positive_finite(c.ramp_ms)) slot.values[es::H_RAMP_MS] = *c.ramp_ms;
    if (routed_as_insert(slot) && kind >= 1 && kind <= static_cast<std::int64_t>(es::KIND_COUNT))
        track->kind_slots[static_cast<std::size_t>(kind - 1)] = slot;
    if (routed_as_send(slot)) ws.bus_slots[return_bus_of(slot)] = slot;
}

// ---- tracks and instruments ----

void apply_track_param(RenderWorkspace& ws, const rc::ParamTarget::Track& target, float value,
                       std::optional<float> ramp_ms, float sample_rate) noexcept {
    TrackState* track = ws.track_map.find(target.track_id);
    if (track == nullptr) return;
    using P = rc::ParamTarget::TrackParam;
    switch (target.param) {
        case P::Gain: set_ramp(track->gain, clamp_nan_or(value, 0.0f, 4.0f, 0.0f), ramp_ms, sample_rate); break;
        case P::Pan: set_ramp(track->pan, clamp_nan_or(value, -1.0f, 1.0f, 0.0f), ramp_ms, sample_rate); break;
        case P::Mute: track->mute = value > 0.5f; break;
        case P::Solo: track->solo = value > 0.5f; break;
    }
}

// False when a parameter kept on the track (the sampler's) finds no room for
// its track.
bool apply_instrument_param(RenderWorkspace& ws, const RC::SetInstrumentParam& c, float sample_rate) noexcept {
    if (TrackState* track = ws.acquire_track(c.track_id)) {
        LinearRamp* ramp = nullptr;
        float target = 0.0f;
        if (c.name == "tone" || c.name == "attack" || c.name == "release") {
            ramp = c.name == "tone"     ? &track->instrument_tone
                   : c.name == "attack" ? &track->instrument_attack
                                        : &track->instrument_release;
            target = clamp_nan_or(c.value, 0.0f, 1.0f, 0.0f);
        } else if (c.name == "levelDb") {
            ramp = &track->instrument_level;
            target = std::isfinite(c.value) ? std::pow(10.0f, std::clamp(c.value, -24.0f, 24.0f) / 20.0f) : 1.0f;
        }
        if (ramp != nullptr) {
            set_ramp(*ramp, target, c.ramp_ms, sample_rate);
            return true;
        }
    }
    const rc::InstrumentParamHome home = rc::instrument_param_home(c.name);
    if (home == rc::InstrumentParamHome::Track) return false;
    voice_engines::VoiceEngines& engines = workspace_engines(ws);
    if (home != rc::InstrumentParamHome::Patch || c.track_id >= synth::engine::TRACK_PATCH_COUNT ||
        !std::isfinite(sample_rate) || sample_rate <= 0.0f || !engines.synth.track_patches[c.track_id].enabled)
        return true;
    synth::set_track_param(engines, c.track_id, c.name, c.value, sample_rate,
                           positive_finite(c.ramp_ms) ? *c.ramp_ms : 0.0f);
    return true;
}

// False when an instrument parameter kept on the track finds no room for it.
bool apply_param(RenderWorkspace& ws, const RC::SetParam& c, float sample_rate) noexcept {
    using PT = rc::ParamTarget;
    return std::visit(
        [&](const auto& target) {
            using T = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<T, PT::MasterGain>) {
                const float gain = clamp_nan_or(c.value, 0.0f, 4.0f, 0.0f);
                set_ramp(ws.master_gain, gain, c.ramp_ms, sample_rate);
                ws.reported_master_gain = gain;
            } else if constexpr (std::is_same_v<T, PT::Track>) {
                apply_track_param(ws, target, c.value, c.ramp_ms, sample_rate);
            } else if constexpr (std::is_same_v<T, PT::Effect>) {
                apply_effect_param(ws,
                                   RC::SetEffectParam{target.param, c.ramp_ms, target.track_id, target.slot, c.value});
            } else if constexpr (std::is_same_v<T, PT::Instrument>) {
                return apply_instrument_param(
                    ws, RC::SetInstrumentParam{c.ramp_ms, target.name, target.track_id, c.value}, sample_rate);
            }
            return true;
        },
        c.target.value);
}

bool apply_synthetic_source(RenderWorkspace& ws, const RC::SetSyntheticSource& c) noexcept {
    TrackState* track = ws.acquire_track(c.track_id);
    if (track == nullptr) return false;
    track->synth_source_on = c.enabled;
    if (c.frequency_hz) track->synth_source_hz = clamp_nan_or(*c.frequency_hz, 20.0f, 12000.0f, 440.0f);
    if (c.gain) track->synth_source_level = clamp_nan_or(*c.gain, 0.0f, 1.0f, 0.0f);
    if (c.phase_offset) track->synth_source_phase = *c.phase_offset;
    if (c.waveform) track->synth_source_waveform = *c.waveform;
    track->active = true;
    return true;
}

// ---- sample buffers and voices ----

void register_buffer(RenderWorkspace& ws, RC::RegisterSampleBuffer& c, EngineRuntime& runtime) noexcept {
    if (!take_waiting_audio(c)) return;
    const std::size_t frames = c.left && c.right ? std::min(c.left->size(), c.right->size()) : 0;
    rw::OwnedSampleBuffer* held = ws.owned_buffers.find(c.buffer_id);
    if (frames == 0 || (held == nullptr && ws.owned_buffers.size() >= hub::SAMPLE_BUFFER_LIMIT)) {
        return retire_buffer(runtime, std::move(c.left), std::move(c.right), std::move(c.levels));
    }
    voice_engines::VoiceEngines& engines = workspace_engines(ws);
    (void)sampler_voices::sampler_register_buffer(engines, c.buffer_id, c.left->data(), c.right->data(), frames,
                                                  c.levels.get(), c.sample_rate, c.source_sample_rate,
                                                  c.loop_start_frame, c.loop_end_frame);
    region_player::region_register_buffer(engines, c.buffer_id, c.left->data(), c.right->data(), frames, c.sample_rate);
    rw::OwnedSampleBuffer incoming{std::move(c.left), std::move(c.right), std::move(c.levels)};
    if (held != nullptr) {
        std::swap(*held, incoming);
        return retire_buffer(runtime, std::move(incoming.left), std::move(incoming.right), std::move(incoming.levels));
    }
    (void)ws.owned_buffers.insert(c.buffer_id, std::move(incoming));
}

void release_buffer(RenderWorkspace& ws, std::uint32_t id, EngineRuntime& runtime) noexcept {
    if (id != 0) (void)voice_engines::remove_sample_buffer(workspace_engines(ws), id);
    if (auto owned = ws.owned_buffers.erase(id))
        retire_buffer(runtime, std::move(owned->left), std::move(owned->right), std::move(owned->levels));
}

void count_failed_note_on(RenderWorkspace& ws) noexcept {
    ws.failed_note_on_count = numeric::saturating_add(ws.failed_note_on_count, 1u);
}

void sampler_note_on(RenderWorkspace& ws, const rc::SamplerNoteOnCommand& n, float sample_rate) noexcept {
    if (!n.ids_valid) return count_failed_note_on(ws);
    voice_engines::VoiceEngines& engines = workspace_engines(ws);
    // A note that continues a voice taken away meanwhile is skipped silently.
    if (n.release_of && sampler_voices::sampler_voice_stolen_or_evicted(engines, n.track_id, *n.release_of, n.scope))
        return;
    const std::int32_t status = sampler_voices::sampler_note_on_scoped(
        engines, n.track_id, n.voice_id, n.scope, n.buffer_id, n.separate_pans, n.start_frame, n.playback_rate, n.gain,
        n.pan, n.left_pan, n.right_pan, n.loop_start_frame, n.loop_end_frame, n.delay_ms, n.attack_ms, n.hold_ms,
        n.decay_ms, n.sustain, n.release_ms, n.hold_duration_ms, n.filter_enabled, n.filter_cutoff_hz, n.filter_q,
        sample_rate);
    if (status != 0) count_failed_note_on(ws);
}

void region_start(RenderWorkspace& ws, const RC::RegionStart& c, float sample_rate) noexcept {
    region_player::RegionStart start;
    start.track_id = c.track_id;
    start.voice_id = c.voice_id;
    start.buffer_id = c.buffer_id;
    start.source_start_seconds = c.window_start;
    start.duration_seconds = c.window_length;
    start.entry_offset_seconds = c.elapsed_at_start;
    start.length_seconds = c.total_length;
    start.fade_in_seconds = c.fade_in;
    start.fade_out_seconds = c.fade_out;
    start.crossfade_in_seconds = c.crossfade_in;
    start.crossfade_out_seconds = c.crossfade_out;
    start.gain = c.gain;
    start.reverse = c.reverse;
    start.allow_declick_in = c.declick_in_allowed;
    start.allow_declick_out = c.declick_out_allowed;
    region_player::region_start(workspace_engines(ws), start, sample_rate);
}

// Every active sampler voice not yet releasing releases, whatever its scope.
void sampler_release_all(voice_engines::VoiceEngines& engines) noexcept {
    if (engines.sampler_counters.active_voices == 0) return;
    for (auto& v : engines.sampler_voices)
        if (v.active && !v.released()) sampler_voices::release_voice(v);
}

// Playback-scope voices only: sampler, synth and region voices release.
void release_playback_scope(voice_engines::VoiceEngines& engines, float sample_rate) noexcept {
    (void)sampler_voices::sampler_release_all_by_scope(engines, PLAYBACK_SCOPE);
    for (auto& v : engines.synth.voices)
        if (v.active && v.scope == PLAYBACK_SCOPE && !v.amp_env.released()) v.release_all_envelopes();
    region_player::region_release_all(engines, sample_rate);
}

template <class Command>
void set_controller(voice_engines::VoiceEngines& engines, const Command& c) noexcept {
    if (c.channel >= CONTROLLER_CHANNELS) return;
    auto& s = engines.synth;
    const bool bend = std::is_same_v<Command, RC::SetSynthPitchBend>;
    const float value = clamp_nan_or(c.value, bend ? -1.0f : 0.0f, 1.0f, 0.0f);
    auto [values, smoothing] = [&]() {
        if constexpr (std::is_same_v<Command, RC::SetSynthModWheel>)
            return std::pair{&s.mod_wheel, &s.mod_wheel_smoothing};
        else if constexpr (std::is_same_v<Command, RC::SetSynthPitchBend>)
            return std::pair{&s.pitch_bend, &s.pitch_bend_smoothing};
        else if constexpr (std::is_same_v<Command, RC::SetSynthExpression>)
            return std::pair{&s.cc10_level, &s.cc10_smoothing};
        else return std::pair{&s.cc7_level, &s.cc7_smoothing};
    }();
    (*values)[c.channel] = value;
    (*smoothing)[c.channel].target = value;
}

// The engine reset shared by "reset" and park: buffers, voices and counters of
// the sampler, the synthesiser and the region player back to their start.
void reset_engines(RenderWorkspace& ws) noexcept { voice_engines::engine_reset(workspace_engines(ws)); }

// ---- workspace install and park ----

// The runtime is live again only for the workspace its newest configure
// expects: an older configure's install applied late changes no flag.
void finish_install(EngineRuntime& runtime, std::uint64_t generation) noexcept {
    if (generation == runtime.install_generation.load()) {
        runtime.reconfiguring.store(false);
        runtime.workspace_live.store(true);
    }
    runtime.playing.store(false);
}

// A track command the workspace has no room for: dropped, and counted so.
void count_without_room(EngineRuntime& runtime) noexcept {
    runtime.commands_without_room.fetch_add(1, std::memory_order_relaxed);
}

// The command that waited in a workspace leaving the render thread goes with
// it unapplied: counted as taken, its registration boxes settled.
void drop_pending(RenderWorkspace& leaving, EngineRuntime& runtime) noexcept {
    queue_ledger::settle_unapplied(*leaving.pending_command);
    runtime.commands_consumed.fetch_add(1);
}

void install_in_place(RenderWorkspace& ws, RC::InstallWorkspace& c, EngineRuntime& runtime) noexcept {
    if (!c.workspace) return;
    std::unique_ptr<RenderWorkspace> incoming = c.workspace.take();
    // Exchange the contents: the old ones leave in the incoming box.
    std::swap(ws, *incoming);
    (void)ws.install_voices(std::move(incoming->voices));
    if (incoming->pending_command) drop_pending(*incoming, runtime);
    runtime.retire(hub::Retired{hub::Retired::Workspace{rc::Owned<RenderWorkspace>::adopt(std::move(incoming))}});
    finish_install(runtime, ws.generation);
}

void park_in_place(RenderWorkspace& ws, EngineRuntime& runtime) noexcept {
    clear_all_scheduled(ws, runtime);
    reset_engines(ws);
    runtime.reconfiguring.store(false);
    runtime.workspace_live.store(false);
    runtime.playing.store(false);
}

}  // namespace

bool reset_hands_back(const RenderWorkspace& ws) noexcept {
    return ws.owned_buffers.size() > 0 || plan_steps::plan_installed(ws);
}

namespace {

void apply_reset(RenderWorkspace& ws, RC::Reset& c, EngineRuntime& runtime) noexcept {
    clear_all_scheduled(ws, runtime);
    // The render loop holds a reset that hands something back until the slot
    // has a payload for it; one with nothing to hand back leaves the payload
    // for the next.
    std::unique_ptr<rw::ResetPayload> payload =
        c.takes_payload && reset_hands_back(ws) ? runtime.reset_payloads.take() : nullptr;
    if (payload) {
        // The old buffers (and plan) leave with the payload.
        std::swap(ws.owned_buffers, payload->owned_buffers);
        plan_steps::hand_plan_to_reset(ws, *payload);
    } else {
        // A later reset of the same unit: the map holds only what the unit
        // registered since its first reset, each with retire room reserved.
        ws.owned_buffers.drain([&](std::uint32_t, rw::OwnedSampleBuffer&& held) {
            retire_buffer(runtime, std::move(held.left), std::move(held.right), std::move(held.levels));
        });
    }
    ws.release_all_tracks();
    // The configured voice limits come back: the engine reset sets its own.
    reset_engines(ws);
    voice_engines::VoiceEngines& engines = workspace_engines(ws);
    engines.set_sampler_voice_limit(std::clamp<std::uint64_t>(ws.config_max_voices, 1, rw::MAX_VOICE_LIMIT));
    engines.synth.configure(ws.config_max_synth_voices);

    ws.playing = false;
    ws.transport_position = 0.0;
    ws.master_gain = LinearRamp::at(1.0f);
    ws.reported_master_gain = 1.0f;
    ws.late_scheduled_count = 0;
    ws.failed_note_on_count = 0;
    // The engine clock runs on: commands already sent are timed on it.
    ws.scheduled_sequence = 0;
    ws.generated_commands.clear();
    // The buses go silent with their slots: once forgotten, nothing would clear them.
    ws.clear_remembered_buses();
    ws.bus_slots.fill(EffectSlot::none());
    ws.output_slot = EffectSlot{};
    for (auto* buffer : {&ws.output_limiter_state, &ws.output_limiter_left, &ws.output_limiter_right})
        std::fill(buffer->begin(), buffer->end(), 0.0f);
    for (auto& tap : ws.track_spectrum_taps) tap.clear();
    std::fill(ws.spectrum_peaks.begin(), ws.spectrum_peaks.end(), rw::SPECTRUM_FLOOR);
    ws.deferred_transport.reset();
    ws.generation = c.generation;
    if (payload)
        runtime.retire(
            hub::Retired{hub::Retired::ResetPayload{rc::Owned<rw::ResetPayload>::adopt(std::move(payload))}});
}

void add_arena_segment(RenderWorkspace& ws, RC::SpareArenaSegment& c, EngineRuntime& runtime) noexcept {
    if (!c.segment) return;
    std::unique_ptr<rw::ArenaSegment> segment = c.segment.take();
    if (ws.add_arena_segment(segment)) return;
    runtime.retire(hub::Retired{hub::Retired::ArenaSegment{rc::Owned<rw::ArenaSegment>::adopt(std::move(segment))}});
}

void retire_arena(EngineRuntime& runtime, rw::ArenaRelayout* arena) noexcept {
    if (arena != nullptr)
        runtime.retire(hub::Retired{hub::Retired::ArenaRelayout{
            rc::Owned<rw::ArenaRelayout>::adopt(std::unique_ptr<rw::ArenaRelayout>(arena))}});
}

// The token's arena, if it still waits: an earlier token leaves a newer one
// for its own. The old arena (or, refused, the new one) leaves through the
// retired queue. A refusal cannot happen with the sizes the control side
// builds; should it, effects would keep memory laid out for another rate, so
// the control thread that frees the arena reports it and lets the next open
// lay out again.
void relayout_arena(RenderWorkspace& ws, const RC::RelayoutArena& c, EngineRuntime& runtime) noexcept {
    const auto taken = runtime.arena_mailbox.take_for(c.serial);
    retire_arena(runtime, taken.stale);
    if (taken.arena == nullptr) return;
    if (ws.exchange_arena(*taken.arena)) {
        runtime.applied_relayout_serial.store(c.serial);
    } else {
        taken.arena->refused = true;
        taken.arena->kept_rate = ws.sample_rate;
    }
    retire_arena(runtime, taken.arena);
}

const synth_note_on::SynthNoteOnCommand* patch_note_on(const RC& command) noexcept {
    const auto* c = command.get_if<RC::SynthNoteOn>();
    return c != nullptr && c->note.has_patch() ? &c->note : nullptr;
}

// A release or kill of every voice straight after the same command finds
// nothing left to do (between two commands of a batch only the synth command
// clock is set again, to the same time), so a batch of them does the work
// once. A kill of every sampler voice, which also empties the schedule,
// always runs.
bool repeats_without_effect(const RC& previous, const RC& next) noexcept {
    if (previous.value.index() != next.value.index()) return false;
    return std::visit(
        [&](const auto& b) {
            using T = std::decay_t<decltype(b)>;
            const T& a = std::get<T>(previous.value);
            if constexpr (std::is_same_v<T, RC::AllNotesOff> || std::is_same_v<T, RC::SamplerAllNotesOff> ||
                          std::is_same_v<T, RC::SynthAllNotesOff>)
                return a.reset_tails == b.reset_tails;
            else if constexpr (std::is_same_v<T, RC::KillSynthVoices> || std::is_same_v<T, RC::KillSamplerVoices>)
                return (std::is_same_v<T, RC::KillSynthVoices> || b.scope.has_value()) && a.scope == b.scope &&
                       a.reset_tails == b.reset_tails;
            else return false;
        },
        next.value);
}

// Consecutive patch note-ons of a batch go in as one burst: nothing runs
// between them that could change what they read (the command clock, track
// patches, controllers and buffers stay as they are), and the result is the
// one-by-one result without building the notes that later ones replace.
void apply_batch(RenderWorkspace& ws, RC::Batch& batch, EngineRuntime& runtime, float sample_rate) noexcept {
    auto& commands = batch.commands;
    const RC* previous = nullptr;
    for (std::size_t i = 0; i < commands.size();) {
        std::size_t run = i;
        while (run < commands.size() && patch_note_on(commands[run]) != nullptr) ++run;
        if (run - i >= 2) {
            sync_synth_command_clock(ws);
            synth_note_on::PatchNoteOnBurst burst(workspace_engines(ws), sample_rate);
            for (; i < run; ++i) burst.add(*patch_note_on(commands[i]));
            burst.finish();
            previous = &commands[run - 1];
            continue;
        }
        RC& inner = commands[i++];
        // What these commands hold is plain values, which applying leaves in place.
        const bool repeat = previous != nullptr && repeats_without_effect(*previous, inner);
        previous = &inner;
        if (repeat) continue;
        const auto mark = live_mark_of(inner);
        apply_runtime_command(ws, std::move(inner), runtime, sample_rate);
        apply_live_mark(ws, mark);
    }
    runtime.retire(hub::Retired{hub::Retired::Commands{std::move(batch.commands)}});
}

}  // namespace

voice_engines::VoiceEngines& workspace_engines(RenderWorkspace& ws) noexcept {
    if (!ws.voices) stop_process("workspace voice engines");
    return *ws.voices.get();
}

void sync_synth_command_clock(RenderWorkspace& ws) noexcept {
    voice_engines::VoiceEngines& engines = workspace_engines(ws);
    const double seconds = ws.playing ? ws.transport_position : ws.engine_clock_seconds;
    engines.synth.command_transport = {seconds > 0.0 ? seconds : 0.0, std::min(std::max(ws.tempo_bpm, 20.0f), 999.0f)};
}

std::optional<LiveMark> live_mark_of(const RuntimeCommand& command) noexcept {
    using PT = rc::ParamTarget;
    using Rule = rc::LiveMarkRule;
    return std::visit(
        [](const auto& c) -> std::optional<LiveMark> {
            constexpr Rule RULE = rc::CommandFacts<std::decay_t<decltype(c)>>::MARK;
            if constexpr (RULE == Rule::TrackParams) {
                return LiveMark{c.track_id, 1};
            } else if constexpr (RULE == Rule::Effects) {
                return LiveMark{c.track_id, 2};
            } else if constexpr (RULE == Rule::Instrument) {
                return LiveMark{c.track_id, 4};
            } else if constexpr (RULE == Rule::ByTarget) {
                if (const auto* t = std::get_if<PT::Track>(&c.target.value)) return LiveMark{t->track_id, 1};
                if (const auto* t = std::get_if<PT::Effect>(&c.target.value)) return LiveMark{t->track_id, 2};
                if (const auto* t = std::get_if<PT::Instrument>(&c.target.value)) return LiveMark{t->track_id, 4};
                return std::nullopt;
            } else {
                return std::nullopt;
            }
        },
        command.value);
}

void apply_live_mark(RenderWorkspace& ws, const std::optional<LiveMark>& mark) noexcept {
    if (!mark) return;
    if (TrackState* track = ws.track_map.find(mark->track_id)) track->live_marks |= mark->bit;
}

void apply_runtime_command(RenderWorkspace& ws, RuntimeCommand&& command, EngineRuntime& runtime,
                           float sample_rate) noexcept {
    sync_synth_command_clock(ws);
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, RC::Scheduled>) {
                file_scheduled(ws, c, runtime);
            } else if constexpr (std::is_same_v<T, RC::Reset>) {
                apply_reset(ws, c, runtime);
            } else if constexpr (std::is_same_v<T, RC::SetTransport>) {
                apply_transport(ws, c, runtime, sample_rate);
            } else if constexpr (std::is_same_v<T, RC::SetLoopRegion>) {
                // Held to the transport's range: a wrap lands the transport on the start.
                ws.loop_enabled = c.enabled;
                ws.loop_start = transport_seconds_at(ws, c.start);
                ws.loop_end = std::max(transport_seconds_at(ws, c.end), ws.loop_start);
            } else if constexpr (std::is_same_v<T, RC::UpsertTrack>) {
                if (TrackState* track = ws.acquire_track(c.track_id)) {
                    track->gain = LinearRamp::at(clamp_nan_or(c.gain, 0.0f, 4.0f, 0.0f));
                    track->pan = LinearRamp::at(clamp_nan_or(c.pan, -1.0f, 1.0f, 0.0f));
                    track->mute = c.mute;
                    track->solo = c.solo;
                    track->active = true;
                } else {
                    count_without_room(runtime);
                }
            } else if constexpr (std::is_same_v<T, RC::SetTrackParams>) {
                if (TrackState* track = ws.track_map.find(c.track_id)) {
                    if (c.gain) set_ramp(track->gain, clamp_nan_or(*c.gain, 0.0f, 4.0f, 0.0f), c.ramp_ms, sample_rate);
                    if (c.pan) set_ramp(track->pan, clamp_nan_or(*c.pan, -1.0f, 1.0f, 0.0f), c.ramp_ms, sample_rate);
                    if (c.mute) track->mute = *c.mute;
                    if (c.solo) track->solo = *c.solo;
                }
            } else if constexpr (std::is_same_v<T, RC::SetMaster>) {
                const float gain = clamp_nan_or(c.gain, 0.0f, 4.0f, 0.0f);
                set_ramp(ws.master_gain, gain, c.ramp_ms, sample_rate);
                ws.reported_master_gain = gain;
            } else if constexpr (std::is_same_v<T, RC::SetEffect>) {
                if (!apply_set_effect(ws, c)) count_without_room(runtime);
            } else if constexpr (std::is_same_v<T, RC::SetOutputEffect>) {
                apply_set_output_effect(ws, c);
            } else if constexpr (std::is_same_v<T, RC::SetParam>) {
                if (!apply_param(ws, c, sample_rate)) count_without_room(runtime);
            } else if constexpr (std::is_same_v<T, RC::SetEffectParam>) {
                apply_effect_param(ws, c);
            } else if constexpr (std::is_same_v<T, RC::SetInstrumentParam>) {
                // A plan's automation: its tracks beyond the room are no client's commands.
                (void)apply_instrument_param(ws, c, sample_rate);
            } else if constexpr (std::is_same_v<T, RC::RemoveTrack>) {
                (void)ws.release_track(c.track_id);
            } else if constexpr (std::is_same_v<T, RC::SetSyntheticSource>) {
                if (!apply_synthetic_source(ws, c)) count_without_room(runtime);
            } else if constexpr (std::is_same_v<T, RC::RegisterSampleBuffer>) {
                register_buffer(ws, c, runtime);
            } else if constexpr (std::is_same_v<T, RC::NoteOn>) {
                sampler_note_on(ws, c.note, sample_rate);
            } else if constexpr (std::is_same_v<T, RC::NoteOff>) {
                (void)sampler_voices::sampler_note_off(workspace_engines(ws), c.track_id, c.voice_id, c.scope);
            } else if constexpr (std::is_same_v<T, RC::SynthNoteOn>) {
                synth_note_on::apply_typed_synth_note_on(workspace_engines(ws), c.note, sample_rate);
            } else if constexpr (std::is_same_v<T, RC::SynthNoteOff>) {
                voice_engines::synth_note_off(workspace_engines(ws), c.track_id, c.voice_id, c.scope);
            } else if constexpr (std::is_same_v<T, RC::RegionStart>) {
                region_start(ws, c, sample_rate);
            } else if constexpr (std::is_same_v<T, RC::RegionStop>) {
                if (c.hand_over)
                    region_player::region_hand_over(workspace_engines(ws), c.track_id, c.voice_id, sample_rate);
                else region_player::region_stop(workspace_engines(ws), c.track_id, c.voice_id, sample_rate);
            } else if constexpr (std::is_same_v<T, RC::SamplerAllNotesOff>) {
                sampler_release_all(workspace_engines(ws));
                if (c.reset_tails) ws.reset_tails();
            } else if constexpr (std::is_same_v<T, RC::SynthAllNotesOff>) {
                voice_engines::synth_all_notes_off(workspace_engines(ws));
                if (c.reset_tails) ws.reset_tails();
            } else if constexpr (std::is_same_v<T, RC::AllNotesOff>) {
                sampler_release_all(workspace_engines(ws));
                voice_engines::synth_all_notes_off(workspace_engines(ws));
                if (c.reset_tails) ws.reset_tails();
            } else if constexpr (std::is_same_v<T, RC::KillSamplerVoices>) {
                if (c.scope) {
                    sampler_voices::sampler_kill_voices_by_scope(workspace_engines(ws), *c.scope);
                } else {
                    clear_all_scheduled(ws, runtime);
                    sampler_voices::sampler_kill_voices(workspace_engines(ws));
                }
                if (c.reset_tails) ws.reset_tails();
            } else if constexpr (std::is_same_v<T, RC::KillSynthVoices>) {
                if (c.scope) voice_engines::synth_kill_voices_by_scope(workspace_engines(ws), *c.scope);
                else voice_engines::synth_kill_voices(workspace_engines(ws));
                if (c.reset_tails) ws.reset_tails();
            } else if constexpr (std::is_same_v<T, RC::SetSynthModWheel> || std::is_same_v<T, RC::SetSynthExpression> ||
                                 std::is_same_v<T, RC::SetSynthChannelVolume> ||
                                 std::is_same_v<T, RC::SetSynthPitchBend>) {
                set_controller(workspace_engines(ws), c);
            } else if constexpr (std::is_same_v<T, RC::SetSynthPatch>) {
                // The patch goes to the engine even when no spare track was left.
                (void)ws.acquire_track(c.track_id);
                if (c.patch)
                    voice_engines::synth_set_track_patch(workspace_engines(ws), c.track_id, *c.patch, sample_rate,
                                                         c.ramp_ms);
            } else if constexpr (std::is_same_v<T, RC::InstallWorkspace>) {
                install_in_place(ws, c, runtime);
            } else if constexpr (std::is_same_v<T, RC::ParkWorkspace>) {
                park_in_place(ws, runtime);
            } else if constexpr (std::is_same_v<T, RC::SpareArenaSegment>) {
                add_arena_segment(ws, c, runtime);
            } else if constexpr (std::is_same_v<T, RC::RelayoutArena>) {
                relayout_arena(ws, c, runtime);
            } else if constexpr (std::is_same_v<T, RC::ReleaseSampleBuffer>) {
                release_buffer(ws, c.buffer_id, runtime);
            } else if constexpr (std::is_same_v<T, RC::ClearScheduledCommands>) {
                clear_scheduled(ws, c, runtime);
            } else if constexpr (std::is_same_v<T, RC::ReleaseAll>) {
                release_playback_scope(workspace_engines(ws), sample_rate);
            } else if constexpr (std::is_same_v<T, RC::Batch>) {
                apply_batch(ws, c, runtime, sample_rate);
            } else {
                static_assert(sizeof(T) == 0, "every command variant is applied");
            }
        },
        command.value);
}

bool install_workspace(EngineRuntime& runtime, WorkspaceSlot& live, VoiceSlot& parked,
                       RC::InstallWorkspace& command) noexcept {
    VoiceSlot& voices = live && live->voices ? live->voices : parked;
    if (!command.workspace || !voices || runtime.retired_queue.free_space() == 0) {
        runtime.retire_deferrals.fetch_add(1);
        return false;
    }
    WorkspaceSlot incoming = command.workspace.take();
    // The incoming workspace never holds voices, so nothing comes back here.
    (void)incoming->install_voices(std::move(voices));
    if (live && live->pending_command) drop_pending(*live, runtime);
    WorkspaceSlot previous = std::exchange(live, std::move(incoming));
    if (previous)
        runtime.retire(hub::Retired{hub::Retired::Workspace{rc::Owned<RenderWorkspace>::adopt(std::move(previous))}});
    finish_install(runtime, live->generation);
    return true;
}

bool park_workspace(EngineRuntime& runtime, WorkspaceSlot& live, VoiceSlot& parked) noexcept {
    if (!live) return true;
    if (runtime.retired_queue.free_space() == 0) {
        runtime.retire_deferrals.fetch_add(1);
        return false;
    }
    if (!live->voices) stop_process("workspace voice engines");
    // The block parked before is freed here: the one free the render thread makes.
    parked = std::move(live->voices);
    if (live->pending_command) drop_pending(*live, runtime);
    runtime.retire(hub::Retired{hub::Retired::Workspace{rc::Owned<RenderWorkspace>::adopt(std::move(live))}});
    return true;
}

namespace {

void hand_back_unapplied(EngineRuntime& runtime, RC&& command, bool release_reservations) noexcept {
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, RC::Reset>) {
                // Its payload stays in the slot for the next reset.
            } else if constexpr (std::is_same_v<T, RC::RegisterSampleBuffer>) {
                if (take_waiting_audio(c))
                    retire_buffer(runtime, std::move(c.left), std::move(c.right), std::move(c.levels));
            } else if constexpr (std::is_same_v<T, RC::InstallWorkspace>) {
                if (c.workspace) runtime.retire(hub::Retired{hub::Retired::Workspace{std::move(c.workspace)}});
            } else if constexpr (std::is_same_v<T, RC::SpareArenaSegment>) {
                if (c.segment) runtime.retire(hub::Retired{hub::Retired::ArenaSegment{std::move(c.segment)}});
            } else if constexpr (std::is_same_v<T, RC::RelayoutArena>) {
                // Its arena is freed here, not left waiting for a token that never comes.
                const auto taken = runtime.arena_mailbox.take_for(c.serial);
                retire_arena(runtime, taken.arena != nullptr ? taken.arena : taken.stale);
            } else if constexpr (std::is_same_v<T, RC::Scheduled>) {
                if (!release_reservations) return;
                runtime.release_scheduled_command();
                if (c.group_handle) runtime.release_schedule_handle(*c.group_handle);
                if (c.id_handle) runtime.release_schedule_handle(*c.id_handle);
            } else if constexpr (std::is_same_v<T, RC::Batch>) {
                for (RC& inner : c.commands) hand_back_unapplied(runtime, std::move(inner), release_reservations);
                runtime.retire(hub::Retired{hub::Retired::Commands{std::move(c.commands)}});
            } else if constexpr (std::is_same_v<T, RC::ReleaseSampleBuffer>) {
                // Its room is for the buffer it takes out of the workspace once applied.
            } else {
                static_assert(rc::CommandFacts<T>::RETIRE == rc::RetireRoom::None,
                              "a command with a payload says here how it leaves unapplied");
            }
        },
        command.value);
}

}  // namespace

void retire_unapplied(EngineRuntime& runtime, RC&& command) noexcept {
    hand_back_unapplied(runtime, std::move(command), true);
}

void retire_superseded(EngineRuntime& runtime, RC&& command) noexcept {
    hand_back_unapplied(runtime, std::move(command), false);
}

}  // namespace engine_runtime::workspace_commands
