#include "engine_runtime/render_workspace.h"

#include <algorithm>
#include <cmath>

#include "numeric.h"

namespace engine_runtime::render_workspace {

namespace rc = runtime_commands;

std::unique_ptr<ArenaSegment> ArenaSegment::zeroed(std::size_t state_len, std::size_t line_len) {
    auto segment = std::make_unique<ArenaSegment>();
    segment->state.assign(state_len, 0.0f);
    segment->left.assign(line_len, 0.0f);
    segment->right.assign(line_len, 0.0f);
    return segment;
}

std::unique_ptr<ArenaSegment> ArenaSegment::for_tracks(const ArenaGeometry& geometry) {
    return zeroed(SEGMENT_STATE_FLOATS, std::max<std::uint64_t>(TRACKS_PER_SEGMENT * geometry.line_frames, 1));
}

void TrackState::renew(std::uint32_t id) noexcept {
    std::vector<EffectSlot> chain = std::move(effect_slots);
    std::fill(chain.begin(), chain.end(), EffectSlot{});
    *this = TrackState{};
    effect_slots = std::move(chain);
    kind_slots.fill(EffectSlot::none());
    track_id = id;
}

std::uint64_t output_limiter_frames(float sample_rate) noexcept {
    if (!(std::isfinite(sample_rate) && sample_rate > 0.0f)) return 2;
    return numeric::saturating_cast<std::uint64_t>(0.005f * sample_rate) + 8;
}

RenderWorkspace::RenderWorkspace(std::uint64_t tracks) : track_map(2 * tracks) {}

std::unique_ptr<RenderWorkspace> RenderWorkspace::prebuilt(const engine_config::EngineConfig& config,
                                                           std::uint64_t initial_tracks) {
    const std::uint64_t tracks = std::max<std::uint64_t>(config.max_tracks, 1);
    auto ws = std::make_unique<RenderWorkspace>(tracks);
    ws->track_count = tracks;
    ws->effect_count = std::max<std::uint64_t>(config.max_effects_per_track, 1);
    ws->block_frames = std::max<std::uint64_t>(config.block_size, 1);
    ws->cell_stride = ws->effect_count + CELL_EXTRA;
    const std::uint64_t cells = ws->track_count * ws->cell_stride;
    ws->sample_rate = numeric::to_f32(config.sample_rate);
    ws->config_max_voices = config.max_voices;
    ws->config_max_synth_voices = config.max_synth_voices.value_or(DEFAULT_SYNTH_VOICES);
    const std::uint64_t voice_limit = std::clamp<std::uint64_t>(config.max_voices, 1, MAX_VOICE_LIMIT);
    ws->admission_capacities = {voice_limit, 128, 256};
    ws->geometry = ArenaGeometry(ws->sample_rate);

    // Arena: one segment per eight tracks of the initial count; room for all.
    const std::uint64_t segments = (std::min(std::max<std::uint64_t>(initial_tracks, 1), tracks) + 7) / 8;
    ws->arena_segments.reserve((tracks + 7) / 8);
    for (std::uint64_t i = 0; i < segments; ++i) ws->arena_segments.push_back(ArenaSegment::for_tracks(ws->geometry));
    ws->arena_track_capacity = std::min(tracks, TRACKS_PER_SEGMENT * segments);
    ws->bus_segment = ArenaSegment::zeroed(arena_layout::BUS_STATE_FLOATS,
                                           std::max<std::uint64_t>(ws->geometry.bus_line_frames, 1));

    // Track pool.
    ws->track_pool.resize(tracks);
    for (TrackState& track : ws->track_pool) {
        track.effect_slots.assign(ws->effect_count, EffectSlot{});
        track.renew(0);
    }

    ws->bank_headers.assign(9 * cells, 0.0f);
    ws->bank_params.assign(9 * cells, 0.0f);
    for (auto& table : ws->cell_pointer_tables) table.assign(cells + 3, nullptr);
    ws->output_limiter_state.reserve(LIMITER_STATE_FLOATS);

    ws->scheduled_index.reserve(SCHEDULED_CAPACITY);
    ws->scheduled_actions.reserve(SCHEDULED_CAPACITY);
    ws->free_action_slots.reserve(SCHEDULED_CAPACITY);
    ws->due_action_slots.assign(SCHEDULED_CAPACITY, 0);
    ws->due_groups.assign(ws->block_frames + 1, DueGroup{});
    ws->group_tallies.assign(GROUP_TALLY_CAPACITY, GroupTally{});

    ws->subdivision_offsets.reserve(SUBDIVISION_CAPACITY);
    ws->generated_commands.reserve(GENERATED_COMMAND_CAPACITY);

    ws->track_order.reserve(tracks);
    ws->track_records.assign(TRACK_RECORD_FLOATS * tracks, 0.0f);
    ws->track_input_left.assign(ws->block_frames * tracks, 0.0f);
    ws->track_input_right.assign(ws->block_frames * tracks, 0.0f);
    ws->output_left.reserve(ws->block_frames);
    ws->output_right.reserve(ws->block_frames);
    ws->meters.assign(METER_FLOATS * tracks, 0.0f);

    ws->track_spectrum_taps.resize(tracks);
    for (auto& analyzer : ws->master_spectrum_tap.analyzers) analyzer.emplace(ws->sample_rate);
    ws->master_spectrum_tap.sample_rate = ws->sample_rate;
    ws->spectrum_peaks.assign(SPECTRUM_BANDS_PER_TRACK * tracks, SPECTRUM_FLOOR);

    ws->ensure_output_limiter_arena();
    return ws;
}

rc::Owned<voice_engines::VoiceEngines> RenderWorkspace::install_voices(
    rc::Owned<voice_engines::VoiceEngines> block) noexcept {
    if (block) {
        voice_engines::VoiceEngines& engines = *block.get();
        // Reset first: the synth reset sets its default voice limit, which the
        // configured limit then replaces.
        voice_engines::engine_reset(engines);
        engines.set_sampler_voice_limit(std::clamp<std::uint64_t>(config_max_voices, 1, MAX_VOICE_LIMIT));
        engines.synth.configure(config_max_synth_voices);
    }
    std::swap(voices, block);
    return block;
}

TrackState* RenderWorkspace::acquire_track(std::uint32_t track_id) noexcept {
    if (TrackState* known = track_map.find(track_id)) return known;
    if (track_pool.empty() || track_map.full()) return nullptr;
    TrackState fresh = std::move(track_pool.back());
    track_pool.pop_back();
    fresh.renew(track_id);
    return track_map.insert(track_id, std::move(fresh));
}

bool RenderWorkspace::release_track(std::uint32_t track_id) noexcept {
    auto state = track_map.erase(track_id);
    if (!state) return false;
    // The pool's capacity holds every track state, so this never grows it.
    if (track_pool.size() < track_pool.capacity()) track_pool.push_back(std::move(*state));
    return true;
}

void RenderWorkspace::reset_tails() noexcept {
    const auto zero = [](ArenaSegment& s) {
        std::fill(s.state.begin(), s.state.end(), 0.0f);
        std::fill(s.left.begin(), s.left.end(), 0.0f);
        std::fill(s.right.begin(), s.right.end(), 0.0f);
    };
    for (auto& segment : arena_segments) zero(*segment);
    if (bus_segment) zero(*bus_segment);
    segment_stats.fill(0);
}

std::optional<std::uint32_t> RenderWorkspace::store_scheduled_action(
    rc::RuntimeCommand::ScheduledAction&& action) noexcept {
    if (!free_action_slots.empty()) {
        const std::uint32_t slot = free_action_slots.back();
        free_action_slots.pop_back();
        scheduled_actions[slot] = std::move(action);
        return slot;
    }
    if (scheduled_actions.size() >= SCHEDULED_CAPACITY) return std::nullopt;
    scheduled_actions.push_back(std::move(action));
    return static_cast<std::uint32_t>(scheduled_actions.size() - 1);
}

bool RenderWorkspace::insert_scheduled_command(const ScheduledEntry& entry) noexcept {
    if (scheduled_index.size() >= SCHEDULED_CAPACITY) return false;
    const auto later = std::upper_bound(scheduled_index.begin(), scheduled_index.end(), entry,
                                        [](const ScheduledEntry& a, const ScheduledEntry& b) {
                                            if (a.due_seconds != b.due_seconds) return a.due_seconds < b.due_seconds;
                                            return a.sequence < b.sequence;
                                        });
    scheduled_index.insert(later, entry);
    return true;
}

void RenderWorkspace::release_entry(const ScheduledEntry& entry, rc::EngineRuntime& runtime) noexcept {
    if (entry.group_present) runtime.release_schedule_handle(entry.group_handle);
    if (entry.id_present) runtime.release_schedule_handle(entry.id_handle);
    if (free_action_slots.size() < free_action_slots.capacity()) free_action_slots.push_back(entry.action_slot);
}

std::uint32_t RenderWorkspace::clear_all_scheduled_commands(rc::EngineRuntime& runtime) noexcept {
    for (const ScheduledEntry& entry : scheduled_index) release_entry(entry, runtime);
    const auto removed = static_cast<std::uint32_t>(scheduled_index.size());
    scheduled_index.clear();
    return removed;
}

std::uint32_t RenderWorkspace::clear_scheduled_commands_matching(bool group_present, std::uint64_t group_handle,
                                                                 bool id_present, std::uint64_t id_handle,
                                                                 rc::EngineRuntime& runtime) noexcept {
    std::uint32_t removed = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < scheduled_index.size(); ++i) {
        const ScheduledEntry entry = scheduled_index[i];
        const bool match = (id_present && entry.id_present && entry.id_handle == id_handle) ||
                           (group_present && entry.group_present && entry.group_handle == group_handle);
        if (match) {
            release_entry(entry, runtime);
            ++removed;
        } else {
            scheduled_index[kept++] = entry;
        }
    }
    scheduled_index.resize(kept);
    return removed;
}

void RenderWorkspace::ensure_output_limiter_arena() {
    const std::uint64_t frames = output_limiter_frames(sample_rate);
    output_limiter_state.resize(LIMITER_STATE_FLOATS, 0.0f);
    output_limiter_left.resize(frames, 0.0f);
    output_limiter_right.resize(frames, 0.0f);
}

// The command drain and the mix are not built yet: the block is silent.
void RenderWorkspace::render_into_with_command_applier(std::span<float> output, std::size_t /*channels*/,
                                                       runtime_commands::EngineRuntime& /*runtime*/,
                                                       bool /*tone_on*/, float /*sample_rate*/, float /*tone_hz*/,
                                                       float /*tone_level*/) noexcept {
    std::fill(output.begin(), output.end(), 0.0f);
}

}  // namespace engine_runtime::render_workspace
