#include "engine_runtime/offline_runtime.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "engine_runtime/runtime_command_parse.h"
#include "dsp/wavetable_osc.h"
#include "engine_runtime/command_json_parse.h"
#include "engine_runtime/command_unit.h"
#include "engine_runtime/engine_playback_plan.h"
#include "engine_runtime/workspace_commands.h"
#include "numeric.h"
#include "sampler/region_player.h"
#include "sampler/sampler_voices.h"
#include "voice_engines.h"

namespace engine_runtime::offline_runtime {
namespace {

namespace rc = runtime_commands;
namespace rcp = runtime_command_parse;
namespace hub = runtime_hub;
namespace rw = render_workspace;
namespace cjp = command_json_parse;
using RC = rc::RuntimeCommand;

constexpr double TRANSPORT_TOLERANCE_SECONDS = 0.000001;

bool host_level(std::string_view type) {
    return type == "reset_diagnostics" || type == "negotiate_version" || type == "set_calibration";
}

// Effect memory for a track a directly applied command adds, laid out at
// once: a unit would send it ahead of its command, and the track mixes from
// the first block. Scheduled commands go through units, which provision alike.
void provision_track(rw::RenderWorkspace& workspace, hub::EngineRuntime& runtime, std::uint32_t track) {
    std::lock_guard guard(runtime.control_lock);
    hub::ControlState& control = runtime.control;
    if (!control.config || !control.track_ids.insert(track).second) return;
    control.lay_out(track);
    while (control.arena_segments_provisioned < control.segments_needed()) {
        auto segment = rw::ArenaSegment::for_tracks(workspace.geometry, rw::ArenaPages::OnFirstTouch);
        if (!workspace.add_arena_segment(segment)) return;
        ++control.arena_segments_provisioned;
    }
}

}  // namespace

OfflineWorkspace install_offline_workspace(const engine_config::EngineConfig& config,
                                           const playback_plan::PlaybackPlan* plan) {
    (void)dsp::wavetable_osc::classic_table();
    auto runtime = hub::EngineRuntime::create();
    engine_config::EngineConfig sized = config;
    if (plan != nullptr) {
        const auto plan_tracks = static_cast<std::uint32_t>(std::min<std::size_t>(plan->tracks.size(), UINT32_MAX));
        sized.max_tracks = std::max(sized.max_tracks, plan_tracks);
    }
    // Effect memory for the plan's tracks from the start, and for each track
    // a setup command adds as it comes (a track's memory is as large as its
    // longest delay, reverb and chorus at the render rate: room for tracks no
    // command adds would cost the render its whole zeroing). Its pages are
    // made as the effects first touch them.
    hub::ControlState control;
    control.config = sized;
    control.arena_rate = numeric::to_f32(sized.sample_rate);
    if (plan != nullptr)
        for (const auto& track : plan->tracks) {
            control.track_ids.insert(track.engine_track_id);
            control.lay_out(track.engine_track_id);
        }
    control.arena_segments_provisioned = control.segments_needed();
    auto workspace = rw::RenderWorkspace::prebuilt(sized, std::max<std::size_t>(control.track_ids.size(), 1),
                                                   control.arena_rate, rw::ArenaPages::OnFirstTouch);
    (void)workspace->install_voices(
        rc::Owned<voice_engines::VoiceEngines>::adopt(voice_engines::VoiceEngines::boxed()));
    {
        // A configured hub has these slots; nothing configures a private one.
        std::lock_guard counts(runtime->scheduled_group_counts_lock);
        runtime->scheduled_group_counts.resize(hub::SCHEDULED_GROUP_SLOTS);
    }
    {
        std::lock_guard guard(runtime->control_lock);
        runtime->control = std::move(control);
    }
    runtime->reconfiguring.store(false);
    runtime->workspace_live.store(true);
    return {std::move(workspace), std::move(runtime)};
}

std::expected<void, std::uint32_t> install_offline_decoded_sample_buffers(
    rw::RenderWorkspace& workspace, std::span<const OfflineSampleBuffer> buffers) {
    voice_engines::VoiceEngines* engines = workspace.voices.get();
    for (const OfflineSampleBuffer& buffer : buffers) {
        if (engines == nullptr || !buffer.left || !buffer.right) return std::unexpected(buffer.buffer_id);
        const std::uint64_t frames = std::min(buffer.left->size(), buffer.right->size());
        if (frames == 0) return std::unexpected(buffer.buffer_id);
        const std::int32_t registered = sampler_voices::sampler_register_buffer(
            *engines, buffer.buffer_id, buffer.left->data(), buffer.right->data(), frames, buffer.levels.get(),
            buffer.sample_rate, buffer.source_sample_rate, buffer.loop_start_frame, buffer.loop_end_frame);
        if (registered < 0) return std::unexpected(buffer.buffer_id);
        region_player::region_register_buffer(*engines, buffer.buffer_id, buffer.left->data(), buffer.right->data(),
                                              frames, buffer.sample_rate);
        // A replaced entry is released here, on the job's thread.
        (void)workspace.owned_buffers.insert(buffer.buffer_id,
                                             rw::OwnedSampleBuffer{buffer.left, buffer.right, buffer.levels});
    }
    return {};
}

void install_offline_playback_plan(rw::RenderWorkspace& workspace, const playback_plan::PlaybackPlan& plan,
                                   float sample_rate) {
    // The workspace's admission, as live: sampler starts up to the voice limit (at most 768).
    auto prepared = engine_playback_plan::PreparedPlaybackPlan::prepare(plan, workspace.admission_capacities);
    // A private workspace has nothing sounding: a fresh install, no runtime.
    engine_playback_plan::install_playback_plan_on_workspace(workspace, prepared, false, nullptr, sample_rate);
}

void apply_offline_automation(rw::RenderWorkspace& workspace, hub::EngineRuntime& runtime, double position_seconds,
                              float sample_rate) {
    engine_playback_plan::apply_automation_at_position(workspace, runtime, position_seconds, sample_rate);
}

AppliedCounts apply_offline_commands(rw::RenderWorkspace& workspace, hub::EngineRuntime& runtime,
                                     std::span<const nlohmann::json> commands, float sample_rate) {
    AppliedCounts counts;
    const auto count = [](std::uint32_t& n) { n = numeric::saturating_add(n, 1u); };
    // As a command unit does: the first reset carries fresh containers, so the
    // installed plan and the sample buffers leave with them as live.
    bool reset_payload_sent = false;
    std::optional<engine_config::EngineConfig> config;
    {
        std::lock_guard guard(runtime.control_lock);
        config = runtime.control.config;
    }
    for (const nlohmann::json& command : commands) {
        const std::string_view type = cjp::text_member(command, "type").value_or(std::string_view{});
        if (host_level(type)) {
            count(counts.applied);
            continue;
        }
        const bool reset = type == "reset";
        if (!reset && rcp::scheduled_time_seconds(command)) {
            auto unit = runtime.begin_unit();
            if (auto collected = unit.collect(command); collected && std::move(unit).submit()) {
                count(counts.applied);
            } else {
                count(counts.dropped);
            }
            continue;
        }
        auto parsed = runtime_command_parse::parse_command_at(runtime, command, workspace.transport_position);
        // Dropped as live: a live batch does not send what would do nothing
        // on this configuration.
        if (!parsed || (config && command_unit::beyond_configuration(*config, *parsed))) {
            count(counts.dropped);
            continue;
        }
        // What a unit would send: a stop, a move or a kill of every sampler
        // voice makes the scheduled commands queued before it stale (the
        // render thread files them only at the first block).
        if (const auto* transport = parsed->get_if<RC::SetTransport>()) {
            const double target = workspace.seconds_at(transport->position);
            const bool moves = transport->clear_scheduled_commands &&
                               !(std::abs(target - workspace.transport_position) <= TRANSPORT_TOLERANCE_SECONDS);
            if (moves) workspace.clear_all_scheduled_commands(runtime);
            if (moves || !transport->playing) runtime.schedule_epoch.fetch_add(1);
        }
        if (const auto* kill = parsed->get_if<RC::KillSamplerVoices>(); kill && !kill->scope)
            runtime.schedule_epoch.fetch_add(1);
        if (auto* r = std::get_if<RC::Reset>(&parsed->value);
            r != nullptr && !std::exchange(reset_payload_sent, true)) {
            r->takes_payload = true;
            runtime.reset_payloads.ensure();
        }
        if (const auto track = command_unit::registered_track(*parsed)) provision_track(workspace, runtime, *track);
        // A track command the workspace has no room for did nothing: dropped,
        // as the live batch counts it.
        const std::uint64_t without_room = runtime.commands_without_room.load(std::memory_order_relaxed);
        workspace_commands::apply_runtime_command(workspace, std::move(*parsed), runtime, sample_rate);
        if (runtime.commands_without_room.load(std::memory_order_relaxed) != without_room) {
            count(counts.dropped);
            continue;
        }
        count(counts.applied);
        if (reset) {
            const auto* flag = cjp::member(command, "resetDiagnostics");
            if (flag != nullptr && flag->is_boolean() && flag->get<bool>()) count(counts.applied);
        }
    }
    runtime.drain_retired();
    return counts;
}

}  // namespace engine_runtime::offline_runtime
