/*
 * Builds and keeps the memory one render thread works in, and mixes audio segments with it. The
 * prebuilt factory sizes the containers up front; later calls on the render thread move tracks,
 * arena segments and scheduled actions between these containers instead of allocating. A track
 * takes a state from the pool and a position number, and that number selects its block of effect
 * memory in an arena segment. For sound, render_transport_segment cuts a stretch at the frames of
 * plan actions and automation, has render_mix_segment mix each part, and moves the transport in
 * between. Scheduled commands sit in a sorted index whose entries refer to action slots, with a
 * small hash table counting entries per group.
 */
#include "engine_runtime/render_workspace.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>
#include <variant>

#include "effects/effects_limiter.h"
#include "engine_runtime/plan_steps.h"
#include "engine_runtime/render_loop.h"
#include "engine_runtime/runtime_hub.h"
#include "engine_runtime/synth_note_on.h"
#include "engine_runtime/synth_patch_table.h"
#include "plans/plan_tempo.h"
#include "numeric.h"
#include "support/resident_pages.h"

namespace engine_runtime::render_workspace {

namespace rc = runtime_commands;
namespace hub = runtime_hub;

// Sizes the buffers first and zeroes the two lines in a second step, so that the page mode can
// decide how. With OnFirstTouch the zeroing is left to the page helper; otherwise each float is
// written here, which also touches the pages before the render thread uses them.
std::unique_ptr<ArenaSegment> ArenaSegment::zeroed(std::size_t state_len, std::size_t line_len, std::size_t fade_len,
                                                   ArenaPages pages) {
    auto segment = std::make_unique<ArenaSegment>();
    segment->state.assign(state_len, 0.0f);
    segment->fades.assign(fade_len, 0.0f);
    for (Line* line : {&segment->left, &segment->right}) {
        line->resize(line_len);
        if (pages == ArenaPages::OnFirstTouch) {
            zero_pages::zero_on_first_touch(line->data(), line->size() * sizeof(float));
        } else {
            std::fill(line->begin(), line->end(), 0.0f);
        }
    }
    return segment;
}

// Tracks of one segment share the left and right lines, each track owning a run of line_frames
// floats. A geometry without line frames still gets a line of one float, so the lines are not
// empty.
std::unique_ptr<ArenaSegment> ArenaSegment::for_tracks(const ArenaGeometry& geometry, ArenaPages pages) {
    return zeroed(SEGMENT_STATE_FLOATS, std::max<std::uint64_t>(TRACKS_PER_SEGMENT * geometry.line_frames, 1),
                  SEGMENT_FADE_FLOATS, pages);
}

std::unique_ptr<ArenaSegment> ArenaSegment::for_buses(const ArenaGeometry& geometry, ArenaPages pages) {
    return zeroed(arena_layout::BUS_STATE_FLOATS, std::max<std::uint64_t>(geometry.bus_line_frames, 1),
                  arena_layout::BUS_COUNT, pages);
}

// Must use the same size formulas as for_tracks, including the minimum of one float. If the two
// drift apart, add_arena_segment and exchange_arena refuse segments that were built correctly.
bool ArenaSegment::fits_tracks(const ArenaGeometry& geometry) const noexcept {
    const std::uint64_t lines = std::max<std::uint64_t>(TRACKS_PER_SEGMENT * geometry.line_frames, 1);
    return state.size() == SEGMENT_STATE_FLOATS && fades.size() == SEGMENT_FADE_FLOATS && left.size() == lines &&
           right.size() == lines;
}

// Builds a complete replacement arena away from the render thread, for exchange_arena to swap in.
// All of its buffers are laid out for the one rate given here, and that rate is stored with them
// because the exchange checks the segments against it.
std::unique_ptr<ArenaRelayout> ArenaRelayout::for_rate(float sample_rate, std::uint64_t tracks,
                                                       std::uint64_t segments) {
    const ArenaGeometry geometry(sample_rate);
    // Rounds up to whole segments, and zero tracks count as one. With eight tracks to a segment,
    // 20 tracks give (20 + 7) / 8 = 3.
    const std::uint64_t capacity = (std::max<std::uint64_t>(tracks, 1) + TRACKS_PER_SEGMENT - 1) / TRACKS_PER_SEGMENT;
    auto arena = std::make_unique<ArenaRelayout>();
    arena->sample_rate = sample_rate;
    // The render thread puts the segments it gives back here.
    resident_pages::reserve(arena->segments, capacity);
    // A request for zero segments still builds one, since exchange_arena refuses an arena without
    // segments. A request above the capacity is cut to it: 5 asked for with a capacity of 3 builds
    // 3.
    for (std::uint64_t i = 0; i < std::clamp<std::uint64_t>(segments, 1, capacity); ++i)
        arena->segments.push_back(ArenaSegment::for_tracks(geometry));
    arena->bus_segment = ArenaSegment::for_buses(geometry);
    const std::uint64_t lookahead = output_limiter_frames(sample_rate);
    arena->output_limiter_left.assign(lookahead, 0.0f);
    arena->output_limiter_right.assign(lookahead, 0.0f);
    return arena;
}

// Resets a state for a new track while keeping the effect slot buffer it already owns. The vector
// is moved out before the whole-object assignment and moved back after it, so its length stays as
// prebuilt set it and no new buffer is needed. The arena position returns to its default, so a
// caller sets the position after this call.
void TrackState::renew(std::uint32_t id) noexcept {
    std::vector<EffectSlot> chain = std::move(effect_slots);
    std::fill(chain.begin(), chain.end(), EffectSlot{});
    *this = TrackState{};
    effect_slots = std::move(chain);
    kind_slots.fill(EffectSlot::none());
    track_id = id;
}

// Gives the length of the output limiter's lines: five milliseconds of frames plus eight. At 48000
// Hz that is 240 + 8 = 248. A rate that is NaN, infinite, zero or negative gives 2, so the cast
// never sees such a value.
std::uint64_t output_limiter_frames(float sample_rate) noexcept {
    if (!(std::isfinite(sample_rate) && sample_rate > 0.0f)) return 2;
    return numeric::saturating_cast<std::uint64_t>(0.005f * sample_rate) + 8;
}

RenderWorkspace::RenderWorkspace(std::uint64_t tracks) : track_map(2 * tracks) {}

std::unique_ptr<RenderWorkspace> RenderWorkspace::prebuilt(const engine_config::EngineConfig& config,
                                                           std::uint64_t initial_tracks) {
    return prebuilt(config, initial_tracks, numeric::to_f32(config.sample_rate));
}

// Allocates what the render thread later fills. Vectors that grow during rendering are only
// reserved here, and their capacity then acts as a hard limit in the methods below; the others get
// their final size at once. The layout rate is a separate argument, so the arena can be laid out
// for another rate than the configured one.
std::unique_ptr<RenderWorkspace> RenderWorkspace::prebuilt(const engine_config::EngineConfig& config,
                                                           std::uint64_t initial_tracks, float layout_rate,
                                                           ArenaPages pages) {
    // Zero in the configuration becomes one for tracks, effects and block frames. The code further
    // down relies on it, for example when it takes the front arena segment.
    const std::uint64_t tracks = std::max<std::uint64_t>(config.max_tracks, 1);
    auto ws = std::make_unique<RenderWorkspace>(tracks);
    ws->track_count = tracks;
    ws->effect_count = std::max<std::uint64_t>(config.max_effects_per_track, 1);
    ws->block_frames = std::max<std::uint64_t>(config.block_size, 1);
    // Each track owns this many consecutive cells in the banks and pointer tables, so the arrays
    // sized by cells must all be indexed with the same stride.
    ws->cell_stride = ws->effect_count + CELL_EXTRA;
    const std::uint64_t cells = ws->track_count * ws->cell_stride;
    ws->sample_rate = layout_rate;
    ws->config_max_voices = config.max_voices;
    ws->config_max_synth_voices = config.max_synth_voices.value_or(DEFAULT_SYNTH_VOICES);
    const std::uint64_t voice_limit = std::clamp<std::uint64_t>(config.max_voices, 1, MAX_VOICE_LIMIT);
    ws->admission_capacities = {voice_limit, 128, 256};
    ws->geometry = ArenaGeometry(ws->sample_rate);
    // Room the render thread fills later: the live engine's is made resident
    // here, so the render thread meets no first touch in it.
    const auto reserve = [pages](auto& vector, std::size_t count) {
        if (pages == ArenaPages::Resident) resident_pages::reserve(vector, count);
        else vector.reserve(count);
    };

    // Arena: one segment per eight tracks of the initial count; room for all.
    const std::uint64_t segments = (std::min(std::max<std::uint64_t>(initial_tracks, 1), tracks) + 7) / 8;
    // Reserves places for the segments of every track, though only those for the initial tracks
    // are built. With 20 tracks and 10 initial ones, there is room for 3 segments, 2 are built and
    // the track capacity is 16. add_arena_segment fills the remaining place without reallocating.
    reserve(ws->arena_segments, (tracks + 7) / 8);
    for (std::uint64_t i = 0; i < segments; ++i)
        ws->arena_segments.push_back(ArenaSegment::for_tracks(ws->geometry, pages));
    ws->arena_track_capacity = std::min(tracks, TRACKS_PER_SEGMENT * segments);
    ws->bus_segment = ArenaSegment::for_buses(ws->geometry, pages);
    // Positions are handed out lowest first (taken from the back).
    reserve(ws->free_positions, tracks);
    for (std::uint64_t p = tracks; p > 0; --p) ws->free_positions.push_back(static_cast<std::uint32_t>(p - 1));
    ws->position_dirty.assign(tracks, 0);

    // Track pool.
    ws->track_pool.resize(tracks);
    for (TrackState& track : ws->track_pool) {
        // The slot vector gets its full length before renew runs, because renew keeps the length
        // it finds. From here on, the states that circulate between pool and map carry
        // effect_count slots.
        track.effect_slots.assign(ws->effect_count, EffectSlot{});
        track.renew(0);
    }

    ws->bank_headers.assign(9 * cells, 0.0f);
    ws->bank_params.assign(9 * cells, 0.0f);
    for (auto& table : ws->cell_pointer_tables) table.assign(cells + 3, nullptr);
    // A cell without an effect points at the first segment (it has no crossfade).
    ArenaSegment& first = *ws->arena_segments.front();
    for (std::uint64_t c = 0; c < cells; ++c) {
        ws->cell_pointer_tables[0][c] = first.state.data();
        ws->cell_pointer_tables[1][c] = first.left.data();
        ws->cell_pointer_tables[2][c] = first.right.data();
    }
    ws->row_cell_ends.assign(tracks, 0);
    reserve(ws->row_tracks, tracks);
    reserve(ws->output_limiter_state, LIMITER_STATE_FLOATS);

    reserve(ws->scheduled_index, rc::SCHEDULED_COMMAND_LIMIT);
    reserve(ws->scheduled_actions, rc::SCHEDULED_COMMAND_LIMIT);
    reserve(ws->free_action_slots, rc::SCHEDULED_COMMAND_LIMIT);
    ws->due_action_slots.assign(rc::SCHEDULED_COMMAND_LIMIT, 0);
    ws->due_groups.assign(ws->block_frames + 1, DueGroup{});
    ws->group_tallies.assign(GROUP_TALLY_CAPACITY, GroupTally{});
    ws->group_tally_cells.assign(GROUP_TALLY_CELLS, 0);

    reserve(ws->subdivision_offsets, SUBDIVISION_CAPACITY);
    reserve(ws->generated_commands, GENERATED_COMMAND_CAPACITY);

    reserve(ws->track_order, tracks);
    ws->track_records.assign(TRACK_RECORD_FLOATS * tracks, 0.0f);
    ws->track_input_left.assign(ws->block_frames * tracks, 0.0f);
    ws->track_input_right.assign(ws->block_frames * tracks, 0.0f);
    reserve(ws->output_left, ws->block_frames);
    reserve(ws->output_right, ws->block_frames);
    ws->meters.assign(METER_FLOATS * tracks, 0.0f);
    ws->profile = render_profile::RenderProfile::sized(tracks, ws->cell_stride);

    ws->track_spectrum_taps.resize(tracks);
    for (auto& analyzer : ws->master_spectrum_tap.analyzers) analyzer.emplace(ws->sample_rate);
    ws->master_spectrum_tap.sample_rate = ws->sample_rate;
    ws->spectrum_peaks.assign(SPECTRUM_BANDS_PER_TRACK * tracks, SPECTRUM_FLOOR);
    ws->spectrum_marks.assign(tracks, 0);
    ws->diagnostics_tracks.assign(tracks, diagnostics_snapshot::TrackDiagnosticsSnapshot::silent());
    ws->diagnostics_spectra_clear.assign(tracks, 1);
    ws->hub_spectra_clear.assign(tracks, 0);

    // Needs sample_rate to be set already, because the line length is derived from it.
    ws->ensure_output_limiter_arena();
    return ws;
}

// Swaps the voice engines and returns the ones held before, so the caller decides where they are
// freed. New engines are reset and given the configured limits before they become visible in the
// workspace. A null block takes the engines out, and render_mix_segment then returns without
// mixing.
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

// Returns the existing state if the id is known, unchanged. Otherwise it takes a state from the
// pool and a position from the free list. All three shortages are tested before anything is taken,
// so a null result leaves pool, map and positions as they were.
TrackState* RenderWorkspace::acquire_track(std::uint32_t track_id) noexcept {
    if (TrackState* known = track_map.find(track_id)) return known;
    if (track_pool.empty() || track_map.full() || free_positions.empty()) return nullptr;
    TrackState fresh = std::move(track_pool.back());
    track_pool.pop_back();
    fresh.renew(track_id);
    fresh.arena_position = free_positions.back();
    free_positions.pop_back();
    // release_track leaves the effect memory as it is, so the former owner's remains are cleared
    // here, before the new track can sound through them. The position's dirty bits limit the work
    // to kinds that were written.
    zero_position(fresh.arena_position);
    return track_map.insert(track_id, std::move(fresh));
}

// Returns the state to the pool and its position to the back of the free list, where acquire_track
// takes from. A position just released is therefore the next one given out. An unknown id returns
// false and changes nothing.
bool RenderWorkspace::release_track(std::uint32_t track_id) noexcept {
    auto state = track_map.erase(track_id);
    if (!state) return false;
    // Both lists were sized for every track, so neither grows here.
    if (state->arena_position != NO_POSITION && free_positions.size() < free_positions.capacity())
        free_positions.push_back(state->arena_position);
    state->arena_position = NO_POSITION;
    // The pool was built holding every track state there is.
    assert(track_pool.size() < track_pool.capacity());
    if (track_pool.size() < track_pool.capacity()) track_pool.push_back(std::move(*state));
    return true;
}

// Empties the map into the pool and rebuilds the free list from scratch, so that positions are
// again handed out from zero upward. The dirty bits are left alone: acquire_track still needs them
// to clear what the old tracks wrote.
void RenderWorkspace::release_all_tracks() noexcept {
    track_map.drain([&](std::uint32_t, TrackState&& state) {
        state.arena_position = NO_POSITION;
        if (track_pool.size() < track_pool.capacity()) track_pool.push_back(std::move(state));
    });
    free_positions.clear();
    for (std::uint64_t p = track_count; p > 0; --p) free_positions.push_back(static_cast<std::uint32_t>(p - 1));
}

// Position 17 with eight tracks to a segment lies in segment 2. The result is null for NO_POSITION
// and for a position whose segment has not been added yet, which can happen because positions
// exist for all tracks from the start. Callers have to test for it.
ArenaSegment* RenderWorkspace::segment_of(std::uint32_t position) const noexcept {
    const std::size_t index = position / TRACKS_PER_SEGMENT;
    return position != NO_POSITION && index < arena_segments.size() ? arena_segments[index].get() : nullptr;
}

// Takes ownership only on success; after a false result the caller still holds the segment. The
// capacity test keeps push_back from reallocating on the render thread. With 20 tracks a third
// segment raises the capacity to min(20, 24) = 20, and a fourth is refused.
bool RenderWorkspace::add_arena_segment(std::unique_ptr<ArenaSegment>& segment) noexcept {
    // A segment laid out for another rate than the arena's would let the
    // effects run past its lines.
    if (!segment || !segment->fits_tracks(geometry) || arena_track_capacity >= track_count ||
        arena_segments.size() >= arena_segments.capacity())
        return false;
    arena_segments.push_back(std::move(segment));
    arena_track_capacity = std::min<std::uint64_t>(track_count, TRACKS_PER_SEGMENT * arena_segments.size());
    return true;
}

// Replaces the whole arena, its limiter lines and its rate in one step, and leaves the old parts
// in `incoming` for the caller to free elsewhere. Every check comes before the first swap, so a
// refusal leaves both sides untouched.
bool RenderWorkspace::exchange_arena(ArenaRelayout& incoming) noexcept {
    const ArenaGeometry laid_out(incoming.sample_rate);
    const std::size_t held = arena_segments.size();
    const std::size_t brought = incoming.segments.size();
    // The old segments all leave in `incoming`: it must have room for them.
    if (brought == 0 || !incoming.bus_segment || incoming.segments.capacity() < held ||
        arena_segments.capacity() < brought)
        return false;
    for (const auto& segment : incoming.segments)
        if (!segment || !segment->fits_tracks(laid_out)) return false;

    // Shared places are swapped and the surplus of either side is moved over. Holding 3 and
    // receiving 1 swaps one segment, pushes two old ones into `incoming` and shrinks the list to
    // 1. Holding 1 and receiving 3 swaps one and appends two. Both lists had their capacity
    // checked, so neither reallocates.
    const std::size_t common = std::min(held, brought);
    for (std::size_t i = 0; i < common; ++i) std::swap(arena_segments[i], incoming.segments[i]);
    for (std::size_t i = common; i < brought; ++i) arena_segments.push_back(std::move(incoming.segments[i]));
    for (std::size_t i = common; i < held; ++i) incoming.segments.push_back(std::move(arena_segments[i]));
    arena_segments.resize(brought);  // only emptied places go
    arena_track_capacity = std::min<std::uint64_t>(track_count, TRACKS_PER_SEGMENT * arena_segments.size());
    std::swap(bus_segment, incoming.bus_segment);
    std::swap(output_limiter_left, incoming.output_limiter_left);
    std::swap(output_limiter_right, incoming.output_limiter_right);
    // The limiter's running state belongs to the lines that were just swapped out, so it starts
    // again from zero with the new ones.
    std::fill(output_limiter_state.begin(), output_limiter_state.end(), 0.0f);
    std::swap(sample_rate, incoming.sample_rate);
    geometry = laid_out;

    // Nothing points into the old arena any more, and nothing of the new one
    // is dirty. The next chunk lays its cells out again.
    std::fill(position_dirty.begin(), position_dirty.end(), 0);
    // The tables hold raw pointers into segments that the caller may free after this call, so each
    // entry has to be redirected, the entries past the last cell included.
    auto& [state, left, right, fade] = cell_pointer_tables;
    ArenaSegment& first = *arena_segments.front();
    for (std::size_t c = 0; c < state.size(); ++c) {
        state[c] = first.state.data();
        left[c] = first.left.data();
        right[c] = first.right.data();
        fade[c] = nullptr;
    }
    return true;
}

// Kinds count from 1, while bits and offset tables count from 0, hence the kind - 1 throughout.
// Position 10 with eight tracks to a segment is block 2 of segment 1, and its state, line and fade
// offsets all start from that block. The dirty bit is dropped even when the position has no
// segment, since there is nothing to zero then.
void RenderWorkspace::clear_kind(std::uint32_t position, std::uint32_t kind) noexcept {
    if (kind < 1 || kind > arena_layout::KIND_COUNT) return;
    if (position < position_dirty.size()) position_dirty[position] &= static_cast<std::uint16_t>(~(1u << (kind - 1)));
    ArenaSegment* segment = segment_of(position);
    if (segment == nullptr) return;
    const std::uint64_t block = position % TRACKS_PER_SEGMENT;
    effect_kind_banks::zero_bank(segment->state, segment->left, segment->right,
                                 block * arena_layout::TRACK_STATE_FLOATS + arena_layout::KIND_STATE_OFFSETS[kind - 1],
                                 block * geometry.line_frames + geometry.line_offsets[kind - 1], kind, sample_rate);
    const std::size_t fade = block * arena_layout::KIND_COUNT + (kind - 1);
    if (fade < segment->fades.size()) segment->fades[fade] = 0.0f;
}

void RenderWorkspace::clear_bus(std::size_t bus) noexcept {
    // The bus number selects the memory offsets, while this table tells zero_bank which kind of
    // bank lies there. Bus 0 is cleared as kind 7, for instance. The order must match the bus
    // offsets of the arena layout.
    constexpr std::array<std::uint32_t, arena_layout::BUS_COUNT> BUS_KINDS = {7, 6, 5};
    if (bus >= arena_layout::BUS_COUNT || !bus_segment) return;
    effect_kind_banks::zero_bank(bus_segment->state, bus_segment->left, bus_segment->right,
                                 arena_layout::BUS_STATE_OFFSETS[bus], geometry.bus_line_offsets[bus], BUS_KINDS[bus],
                                 sample_rate);
    if (bus < bus_segment->fades.size()) bus_segment->fades[bus] = 0.0f;
}

void RenderWorkspace::clear_remembered_buses() noexcept {
    for (std::size_t bus = 0; bus < bus_slots.size(); ++bus)
        if (bus_slots[bus].state != effect_slot::SlotState::NeverSet) clear_bus(bus);
}

void RenderWorkspace::zero_position(std::uint32_t position) noexcept {
    if (position >= position_dirty.size()) return;
    // Only kinds the mixer may have touched hold anything: the rest were
    // zeroed when their tail died, by a tail reset, or never written.
    const std::uint16_t dirty = position_dirty[position];
    for (std::uint32_t kind = 1; kind <= arena_layout::KIND_COUNT; ++kind)
        if ((dirty & (1u << (kind - 1))) != 0) clear_kind(position, kind);
    position_dirty[position] = 0;
}

// Only leaves a request, so several resets before the next segment cost one clearing.
// settle_tail_reset carries it out, at the latest when render_mix_segment next gets past its
// argument checks.
void RenderWorkspace::reset_tails() noexcept { tail_reset_pending = true; }

// Carries out a pending reset once; the exchange takes the flag down as it reads it. `cells_laid`
// says whether the current chunk already has its cells pointing into this memory, and that decides
// what is remembered about the cleared positions and buses.
void RenderWorkspace::settle_tail_reset(bool cells_laid) noexcept {
    if (!std::exchange(tail_reset_pending, false)) return;
    for (std::uint32_t position = 0; position < position_dirty.size(); ++position) {
        const std::uint16_t dirty = position_dirty[position];
        if (dirty == 0) continue;
        zero_position(position);
        // With cells laid out, the mix that follows can write into the same kinds again. Their
        // dirty bits are therefore put back after the zeroing; without that, a later zero_position
        // would skip memory that holds sound.
        if (cells_laid) position_dirty[position] = dirty;
    }
    clear_remembered_buses();
    if (!cells_laid) bus_slots.fill(EffectSlot::none());
    segment_stats = {};
}

// Prefers a slot given back earlier and grows the store only when there is none, up to the fixed
// limit. Actions never move once stored, so the returned index stays good until
// give_back_action_slot. When the store is full the result is empty and the action has not been
// moved from.
std::optional<std::uint32_t> RenderWorkspace::store_scheduled_action(
    rc::RuntimeCommand::ScheduledAction&& action) noexcept {
    if (!free_action_slots.empty()) {
        const std::uint32_t slot = free_action_slots.back();
        free_action_slots.pop_back();
        scheduled_actions[slot] = std::move(action);
        return slot;
    }
    if (scheduled_actions.size() >= rc::SCHEDULED_COMMAND_LIMIT) return std::nullopt;
    scheduled_actions.push_back(std::move(action));
    return static_cast<std::uint32_t>(scheduled_actions.size() - 1);
}

namespace {

std::size_t tally_home(std::uint64_t handle) noexcept {
    // The shift leaves the top nine bits of the product, 0 to 511, and the mask brings them into
    // the table. Masking replaces a modulo here and in the probes, which works only while
    // GROUP_TALLY_CELLS is a power of two.
    return static_cast<std::size_t>((handle * 0x9E3779B97F4A7C15ull) >> 55) & (GROUP_TALLY_CELLS - 1);
}

// The cell that holds a handle's pair, or the empty cell where it would go.
std::size_t tally_cell(const RenderWorkspace& ws, std::uint64_t handle) noexcept {
    // A cell stores the tally index plus one, so that 0 can mean empty: a 3 refers to
    // group_tallies[2]. The loop stops only at the handle or at an empty cell, so the table must
    // have more cells than there can be tallies.
    for (std::size_t i = tally_home(handle);; i = (i + 1) & (GROUP_TALLY_CELLS - 1)) {
        const std::uint16_t at = ws.group_tally_cells[i];
        if (at == 0 || ws.group_tallies[at - 1u].group_handle == handle) return i;
    }
}

// Empties a cell, moving later cells of the same probe run back into the
// gap (no tombstones, so probes stay short).
void erase_tally_cell(RenderWorkspace& ws, std::size_t gap) noexcept {
    constexpr std::size_t MASK = GROUP_TALLY_CELLS - 1;
    ws.group_tally_cells[gap] = 0;
    for (std::size_t i = (gap + 1) & MASK; ws.group_tally_cells[i] != 0; i = (i + 1) & MASK) {
        // Distances are taken modulo the table, so runs that wrap past its end work too. With the
        // gap at 6 and an entry at 7, a home of 5 gives 2 >= 1 and the entry moves. A home of 7
        // gives 0 and it stays, because a probe starting at 7 would never look at 6.
        const std::size_t home = tally_home(ws.group_tallies[ws.group_tally_cells[i] - 1u].group_handle);
        // The entry may move to the gap when its home is not between the gap and it.
        if (((i - home) & MASK) >= ((i - gap) & MASK)) {
            ws.group_tally_cells[gap] = ws.group_tally_cells[i];
            ws.group_tally_cells[i] = 0;
            gap = i;
        }
    }
}

// Adds one entry to its group's count, opening a new pair for a group seen first. Once the pairs
// run out, entries of further groups only raise the uncounted total, which later tells
// untally_scheduled that a recount is worthwhile.
void tally_entry(RenderWorkspace& ws, const ScheduledEntry& entry) noexcept {
    if (entry.group_present == 0) return;
    const std::size_t cell = tally_cell(ws, entry.group_handle);
    if (const std::uint16_t at = ws.group_tally_cells[cell]; at != 0) {
        GroupTally& tally = ws.group_tallies[at - 1u];
        tally.count = numeric::saturating_add(tally.count, 1u);
    } else if (ws.group_tally_count < ws.group_tallies.size()) {
        ws.group_tallies[ws.group_tally_count] = {entry.group_handle, 1};
        ws.group_tally_cells[cell] = static_cast<std::uint16_t>(++ws.group_tally_count);
    } else {
        ws.group_tally_uncounted += 1;
    }
}

}  // namespace

// Takes one entry out of its group's count. The pairs stay packed at the front of the array, so a
// group that ends has its place filled by the last pair. Entries without a group are ignored.
void RenderWorkspace::untally_scheduled(const ScheduledEntry& entry) noexcept {
    RenderWorkspace& ws = *this;
    if (entry.group_present == 0) return;
    const std::size_t cell = tally_cell(ws, entry.group_handle);
    const std::uint16_t at = ws.group_tally_cells[cell];
    if (at == 0) {
        // One of the uncounted entries.
        if (ws.group_tally_uncounted > 0) ws.group_tally_uncounted -= 1;
        return;
    }
    GroupTally& tally = ws.group_tallies[at - 1u];
    if (tally.count > 1) {
        tally.count -= 1;
        return;
    }
    // The group's last entry: its pair goes, the last pair takes its place.
    erase_tally_cell(ws, cell);
    // With three pairs and the first one ending, pair 2 is copied to place 0 and the cell that
    // held 3 now holds 1. The probe for that cell compares handles through the old index, so the
    // last pair may be cleared only afterwards.
    const std::size_t last = ws.group_tally_count - 1;
    if (at - 1u != last) {
        ws.group_tallies[at - 1u] = ws.group_tallies[last];
        ws.group_tally_cells[tally_cell(ws, ws.group_tallies[last].group_handle)] = at;
    }
    ws.group_tallies[last] = GroupTally{};
    ws.group_tally_count = last;
    // A place has become free while some group went uncounted. Finding that group's entries needs
    // a walk over the whole index, so it is only marked here and left to refresh_group_tallies.
    if (ws.group_tally_uncounted > 0) ws.group_tallies_stale = true;
}

// Recounts from the scheduled index, and returns at once unless a recount was asked for. It counts
// whatever the index holds at that moment, so entries that were already untallied must have left
// the index before it runs.
void RenderWorkspace::refresh_group_tallies() noexcept {
    if (!group_tallies_stale) return;
    group_tallies_stale = false;
    std::fill(group_tally_cells.begin(), group_tally_cells.end(), std::uint16_t{0});
    std::fill(group_tallies.begin(), group_tallies.end(), GroupTally{});
    group_tally_count = 0;
    group_tally_uncounted = 0;
    for (const ScheduledEntry& entry : scheduled_index) tally_entry(*this, entry);
}

// Keeps the index sorted by due time and, within one time, by sequence, so commands due together
// keep their order. A new entry at 1.0 s with sequence 5 lands between sequences 4 and 6 of that
// time. When the index is full the result is false, and the entry's action slot and handles remain
// the caller's to give back.
bool RenderWorkspace::insert_scheduled_command(const ScheduledEntry& entry) noexcept {
    if (scheduled_index.size() >= rc::SCHEDULED_COMMAND_LIMIT) return false;
    const auto later = std::upper_bound(scheduled_index.begin(), scheduled_index.end(), entry,
                                        [](const ScheduledEntry& a, const ScheduledEntry& b) {
                                            if (a.due_seconds != b.due_seconds) return a.due_seconds < b.due_seconds;
                                            return a.sequence < b.sequence;
                                        });
    scheduled_index.insert(later, entry);
    tally_entry(*this, entry);
    return true;
}

void RenderWorkspace::give_back_action_slot(std::uint32_t slot) noexcept {
    // What an action holds (its kind's SlotHold) goes to a control thread:
    // a patch reference is handed back with the others, since dropping it
    // here would touch a patch long out of the cache, one note at a time.
    // The rest of the action stays until the slot is reused.
    if (slot < scheduled_actions.size()) {
        std::visit(
            [](auto& action) {
                using Action = std::decay_t<decltype(action)>;
                // The hold is known at compile time for each action type, so visiting an action
                // that holds nothing compiles to no work, and a type with a new kind of hold stops
                // the build.
                constexpr rc::SlotHold HOLD = rc::ActionHold<Action>::value;
                if constexpr (HOLD == rc::SlotHold::Patch) {
                    if (auto* note = std::get_if<synth_note_on::PatchNote>(&action.note.body))
                        synth_patch_table::hand_back(std::move(note->patch));
                } else {
                    static_assert(HOLD == rc::SlotHold::Nothing, "a new hold needs its hand-back here");
                }
            },
            scheduled_actions[slot]);
    }
    // A slot must come back exactly once per stored action. Given back twice, it would be handed
    // to two entries, and the second action would overwrite the first.
    if (free_action_slots.size() < free_action_slots.capacity()) free_action_slots.push_back(slot);
}

// Gives back what an entry holds outside the index: its group handle, its id handle and its action
// slot. The entry itself and its group tally stay, so the caller has to remove both.
void RenderWorkspace::release_entry(const ScheduledEntry& entry, hub::EngineRuntime& runtime) noexcept {
    if (entry.group_present) runtime.release_schedule_handle(entry.group_handle);
    if (entry.id_present) runtime.release_schedule_handle(entry.id_handle);
    give_back_action_slot(entry.action_slot);
}

std::uint32_t RenderWorkspace::clear_all_scheduled_commands(hub::EngineRuntime& runtime) noexcept {
    // Counts every call, also one that finds nothing to remove.
    ++schedule_clears;
    for (const ScheduledEntry& entry : scheduled_index) release_entry(entry, runtime);
    const auto removed = static_cast<std::uint32_t>(scheduled_index.size());
    scheduled_index.clear();
    // Tallies hold something only while some group was counted: a clear of
    // an empty store (every stop of a batch of them) costs nothing here.
    if (group_tally_count != 0 || group_tally_uncounted != 0 || group_tallies_stale) {
        std::fill(group_tally_cells.begin(), group_tally_cells.end(), std::uint16_t{0});
        std::fill(group_tallies.begin(), group_tallies.end(), GroupTally{});
    }
    group_tally_count = 0;
    group_tally_uncounted = 0;
    group_tallies_stale = false;
    return removed;
}

// An entry goes if either its id or its group matches, and one that matches both is still released
// once. Survivors are moved forward in place, which keeps the sorted order: of five entries with
// the second and fourth matching, the first, third and fifth remain. With neither selector present
// nothing is removed.
std::uint32_t RenderWorkspace::clear_scheduled_commands_matching(bool group_present, std::uint64_t group_handle,
                                                                 bool id_present, std::uint64_t id_handle,
                                                                 hub::EngineRuntime& runtime) noexcept {
    std::uint32_t removed = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < scheduled_index.size(); ++i) {
        const ScheduledEntry entry = scheduled_index[i];
        const bool match = (id_present && entry.id_present && entry.id_handle == id_handle) ||
                           (group_present && entry.group_present && entry.group_handle == group_handle);
        if (match) {
            release_entry(entry, runtime);
            untally_scheduled(entry);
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

namespace {

// Advances a ramp by up to `frames` steps; the last step lands on the target.
void advance(LinearRamp& ramp, std::uint64_t frames) noexcept {
    // A ramp from 0 to 1 in four steps of 0.25 stands at 0.75 with one step left after three
    // frames, and the fourth sets it to exactly 1, so rounding errors in the sum do not remain. A
    // ramp with nothing remaining is left as it is.
    const std::uint64_t steps = std::min<std::uint64_t>(ramp.remaining, frames);
    for (std::uint64_t i = 0; i < steps; ++i) {
        ramp.remaining -= 1;
        ramp.current = ramp.remaining == 0 ? ramp.target : ramp.current + ramp.step;
    }
}

using effect_kind_banks::holds_enabled_limiter;

// A loop shorter than this is treated as no loop by TransportPath, which bounds how often a
// segment can wrap.
constexpr double LOOP_MIN_SECONDS = 0.001;
// Positions come from sums and divisions in floating point, so a position this close to the loop
// end counts as having reached it.
constexpr double TIME_TOLERANCE = 1e-9;

}  // namespace

// Applies the gain and bounds each frame. A frame with a non-finite sample in either channel is
// silenced in both, so the channels stay together. A NaN gain is tested apart because clamp would
// let it through; it gives silence.
void master_gain_and_clamp(std::span<float> left, std::span<float> right, float gain) noexcept {
    const float g = std::isnan(gain) ? 0.0f : std::clamp(gain, 0.0f, 4.0f);
    const std::size_t frames = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < frames; ++i) {
        float a = left[i] * g;
        float b = right[i] * g;
        if (!std::isfinite(a) || !std::isfinite(b)) {
            a = b = 0.0f;
        } else if (std::fabs(a) > mixer::OUTPUT_LIMIT || std::fabs(b) > mixer::OUTPUT_LIMIT) {
            a = std::clamp(a, -mixer::OUTPUT_LIMIT, mixer::OUTPUT_LIMIT);
            b = std::clamp(b, -mixer::OUTPUT_LIMIT, mixer::OUTPUT_LIMIT);
        }
        left[i] = a;
        right[i] = b;
    }
}

// Mixes one run of frames during which no command or action applies. Track values are written into
// flat records, the mixer works on those, and what it carries onward is read back into the tracks
// at the end. Consecutive calls therefore continue phases and ramps without a break, provided each
// call covers the frames right after the last.
void RenderWorkspace::render_mix_segment(std::uint64_t start, std::uint64_t frames, std::uint64_t chunk_frames,
                                         std::uint64_t track_count_now, bool playing_now, float rate, float tone_hz,
                                         float tone_level, bool tone_on, mixer::MixSegmentStats& block) noexcept {
    // Written as a subtraction so that a huge frame count cannot overflow start + frames and pass
    // the test.
    if (start > chunk_frames || frames > chunk_frames - start || !voices) return;
    // A command applied inside the chunk asked for the tails to go.
    settle_tail_reset(true);
    voice_engines::VoiceEngines& engines = *voices.get();

    // The master gain moves to its value at the end of the segment, and that single value is used
    // for all frames of it.
    advance(master_gain, frames);
    const float g = master_gain.current;
    const bool limiter = holds_enabled_limiter(output_slot);

    // Track records, in the chunk's track order: gain and pan as they stand
    // before the segment (the mix ramps them per frame itself), the
    // instrument values as they stand after it.
    const std::uint64_t rows = std::min<std::uint64_t>(track_count_now, track_order.size());
    for (std::uint64_t i = 0; i < rows; ++i) {
        TrackState* t = track_map.find(track_order[i]);
        if (t == nullptr || (i + 1) * TRACK_RECORD_FLOATS > track_records.size()) continue;
        for (LinearRamp* r : {&t->instrument_level, &t->instrument_tone, &t->instrument_attack, &t->instrument_release})
            advance(*r, frames);
        float* rec = track_records.data() + i * TRACK_RECORD_FLOATS;
        rec[track_record::R_TRACK_ID] = static_cast<float>(t->track_id);
        rec[track_record::R_GAIN] = t->gain.current;
        rec[track_record::R_PAN] = t->pan.current;
        rec[track_record::R_MUTE] = t->mute ? 1.0f : 0.0f;
        rec[track_record::R_SOLO] = t->solo ? 1.0f : 0.0f;
        rec[track_record::R_SOURCE_ON] = t->synth_source_on ? 1.0f : 0.0f;
        rec[track_record::R_SOURCE_HZ] = t->synth_source_hz;
        rec[track_record::R_SOURCE_LEVEL] = t->synth_source_level;
        rec[track_record::R_SOURCE_PHASE] = t->synth_source_phase;
        rec[track_record::R_ACTIVE] = t->active ? 1.0f : 0.0f;
        rec[track_record::R_SOURCE_WAVEFORM] = static_cast<float>(t->synth_source_waveform);
        rec[track_record::R_INSTRUMENT_LEVEL] = t->instrument_level.current;
        rec[track_record::R_INSTRUMENT_LEVEL + 1] = t->instrument_tone.current;
        rec[track_record::R_INSTRUMENT_LEVEL + 2] = t->instrument_attack.current;
        rec[track_record::R_INSTRUMENT_LEVEL + 3] = t->instrument_release.current;
        rec[track_record::R_GAIN_TARGET] = t->gain.target;
        rec[track_record::R_GAIN_REMAINING] = static_cast<float>(t->gain.remaining);
        rec[track_record::R_PAN_TARGET] = t->pan.target;
        rec[track_record::R_PAN_REMAINING] = static_cast<float>(t->pan.remaining);
        std::copy(t->mix_state.begin(), t->mix_state.end(), rec + track_record::R_SEND_LEVEL);
        // Gain and pan move only after the record has taken their starting values, which the mix
        // ramps from itself. Advancing them here brings the track to where the mix ends, so the
        // next segment's record continues from there.
        advance(t->gain, frames);
        advance(t->pan, frames);
    }

    // The transport pair the voices read while mixing.
    const double clock =
        playing_now ? transport_position : engine_clock_seconds + static_cast<double>(start) / std::max(rate, 1.0f);
    engines.synth.mix_transport = {std::max(clock, 0.0), std::clamp(tempo_bpm, 20.0f, 999.0f)};

    float* left = output_left.data() + start;
    float* right = output_right.data() + start;
    mixer::MixSegment seg;
    seg.out_left = left;
    seg.out_right = right;
    seg.frames = frames;
    seg.playing = playing_now;
    seg.tone_on = tone_on;
    seg.sample_rate = rate;
    // With a limiter on the output, the mix runs at unity and the master gain follows after the
    // limiter. Passing the gain here as well would apply it twice.
    seg.output_gain = limiter ? 1.0f : g;
    seg.tone_hz = tone_hz;
    seg.tone_level = tone_level;
    seg.tone_phase = tone_phase;
    seg.planes_left = track_input_left.data() + start;
    seg.planes_right = track_input_right.data() + start;
    // The planes of successive tracks lie a whole chunk apart, however short this segment is.
    // Using the segment's own length would read another track's input whenever a chunk is split.
    seg.plane_stride = chunk_frames;
    seg.track_records = track_records;
    seg.track_count = rows;
    seg.slot_records = bank_headers;
    seg.slots_per_track = cell_stride;
    seg.param_bank = bank_params;
    // The rate passed along with the memory is the one the arena was laid out for, not the `rate`
    // argument of this render.
    seg.memory = {cell_pointer_tables[0], cell_pointer_tables[1], cell_pointer_tables[2], cell_pointer_tables[3],
                  sample_rate};
    seg.meters = meters;
    seg.taps = track_spectrum_taps;
    seg.spectrum_rows = spectrum_peaks;
    seg.slot_ends = row_cell_ends;
    seg.spectrum_marks = spectrum_marks;
    if (tap_collector) {
        tap_collector->frame_offset = numeric::saturating_add(tap_collector_cursor, start);
        seg.collector = tap_collector.get();
    }
    mixer::MixSegmentStats stats;
    tone_phase = mixer::process_synthetic_mix_observed(engines, seg, stats, profile);

    if (limiter) {
        const auto& v = output_slot.values;
        constexpr std::size_t P = effect_slot::HEADER_VALUES;
        const std::span<float> l(left, frames), r(right, frames);
        effects_limiter::process_limiter_block(output_limiter_state, output_limiter_left, output_limiter_right, rate,
                                               v[P], v[P + 1], v[P + 2], v[P + 3], v[P + 4], l, r);
        master_gain_and_clamp(l, r, g);
    }
    // The offline master tap sees the segment as it leaves the workspace.
    if (tap_collector) tap_collector->push_master(0, {left, frames}, {right, frames});

    // What the mix carries from one segment to the next.
    for (std::uint64_t i = 0; i < rows; ++i) {
        TrackState* t = track_map.find(track_order[i]);
        if (t == nullptr || (i + 1) * TRACK_RECORD_FLOATS > track_records.size()) continue;
        const float* rec = track_records.data() + i * TRACK_RECORD_FLOATS;
        t->synth_source_phase = rec[track_record::R_SOURCE_PHASE];
        std::copy_n(rec + track_record::R_SEND_LEVEL, t->mix_state.size(), t->mix_state.begin());
    }

    // Takes the maximum over the segments of a block and not the sum, because the same effects run
    // in each of them and would otherwise be counted repeatedly.
    block.effective_effects = std::max(block.effective_effects, stats.effective_effects);
    block.routed_effects = std::max(block.routed_effects, stats.routed_effects);
    block.tail_count = std::max(block.tail_count, stats.tail_count);
}

// Prepares a walk over the transport positions that the coming frames cover, cut wherever the loop
// wraps. It starts from the transport as it stands in the workspace, so it has to be built before
// transport_position moves.
TransportPath::TransportPath(const RenderWorkspace& ws, std::uint64_t frames, float rate) noexcept
    : t_(ws.transport_position),
      frames_(frames),
      rate_(std::max(static_cast<double>(rate), 1.0)),
      loop_start_(ws.loop_start),
      loop_end_(ws.loop_end),
      looping_(ws.loop_enabled && ws.loop_end - ws.loop_start >= LOOP_MIN_SECONDS) {
    // At or past the loop end the transport wraps before it plays anything:
    // collecting from there would skip a whole pass of the loop.
    if (looping_ && t_ >= loop_end_ - TIME_TOLERANCE) {
        wraps_first_ = true;
        after_wrap_ = true;
        t_ = loop_start_;
    }
    segment_end_ = t_ + static_cast<double>(frames_) / rate_;
    anchor_position_ = t_;
}

// Yields the next stretch without a wrap inside. With a loop from 0 to 1 s, 100 frames a second
// and 30 frames from 0.9 s, the first piece has 10 frames and wraps. The second starts at 0 s with
// base 10 and has 20 frames, and then the path is done.
bool TransportPath::next(Piece& piece) noexcept {
    if (done_) return false;
    const double piece_end = looping_ && t_ < loop_end_ ? std::min(segment_end_, loop_end_) : segment_end_;
    if (!(t_ < piece_end)) {
        done_ = true;
        return false;
    }
    const std::uint64_t available = frames_ - base_;
    // Rounding could give one frame more than the segment has left, so the count is capped and the
    // pieces never add up to more than the segment.
    const std::uint64_t k = std::min(numeric::round_half_away<std::uint64_t>((piece_end - t_) * rate_), available);
    const bool wraps = looping_ && std::fabs(piece_end - loop_end_) <= TIME_TOLERANCE;
    // A piece of no frames ends the path, unless it reaches the loop end for
    // the first time since the last wrap (a loop too short for one frame
    // would otherwise wrap for ever).
    if (k == 0 && (!wraps || after_wrap_)) {
        done_ = true;
        return false;
    }
    piece = Piece{t_, piece_end, base_, k, wraps, wraps && std::fabs(segment_end_ - loop_end_) <= TIME_TOLERANCE};
    base_ += k;
    after_wrap_ = wraps;
    if (wraps) {
        t_ = loop_start_;
        segment_end_ = loop_start_ + static_cast<double>(frames_ - base_) / rate_;
    } else {
        done_ = true;
    }
    return true;
}

// Gives the transport position at a frame by counting from the latest wrap at or before it. In the
// example at next, frame 9 is at 0.99 s, frame 10 already at 0 s and frame 25 at 0.15 s. The path
// is consumed on the way, so frames must be asked for in rising order and next must not be called
// on the same object.
double TransportPath::position_at(std::uint64_t frame) noexcept {
    for (;;) {
        if (!wraps_scanned_) {
            next_wrap_.reset();
            Piece piece;
            while (next(piece)) {
                if (piece.wraps) {
                    next_wrap_ = piece.base + piece.frames;
                    break;
                }
            }
            wraps_scanned_ = true;
        }
        if (!next_wrap_ || *next_wrap_ > frame) break;
        anchor_frame_ = *next_wrap_;
        anchor_position_ = loop_start_;
        wraps_scanned_ = false;
    }
    return anchor_position_ + static_cast<double>(frame - anchor_frame_) / rate_;
}

// Mixes the frames in parts that end where an automation step or a plan action falls due, so each
// takes effect on its own frame. With 256 frames, an action at 100 and automation at 180, the
// parts are 0 to 100, 100 to 180 and 180 to 256. Returns the number of frames covered.
std::uint64_t RenderWorkspace::render_transport_segment(std::uint64_t start, std::uint64_t frames,
                                                        std::uint64_t chunk_frames, std::uint64_t track_count_now,
                                                        bool tone_on, float rate, float tone_hz, float tone_level,
                                                        hub::EngineRuntime& runtime,
                                                        mixer::MixSegmentStats& block) noexcept {
    const std::uint64_t n = frames;
    const std::size_t actions = plan_steps::collect_segment_actions(*this, n, rate);
    const std::size_t offsets = plan_steps::collect_automation_offsets(*this, n, rate);
    TransportPath path(*this, n, rate);
    const bool moving = rate > 0.0f && playing;

    std::uint64_t mixed = 0;
    std::uint64_t cursor = 0;
    std::size_t next_action = 0;
    std::size_t next_offset = 0;
    const auto action_at = [&](std::size_t i) {
        // An offset past the end is pulled back to the last boundary, so its action still runs in
        // this segment instead of being left behind when the loop ends.
        return std::min<std::uint64_t>(installed_plan.actions[i].frame_offset, n);
    };
    const auto offset_at = [&](std::size_t i) { return std::min<std::uint64_t>(subdivision_offsets[i], n); };
    for (;;) {
        std::uint64_t next = n;
        if (next_action < actions) next = std::min(next, action_at(next_action));
        if (next_offset < offsets) next = std::min(next, offset_at(next_offset));
        if (next > cursor) {
            const std::uint64_t k = next - cursor;
            render_mix_segment(start + cursor, k, chunk_frames, track_count_now, playing, rate, tone_hz, tone_level,
                               tone_on, block);
            mixed += k;
            // Moved before the automation and the actions below, so they find the transport at the
            // frame they belong to.
            if (moving) transport_position = path.position_at(next);
        }
        // Automation first, then the plan's actions of this frame.
        for (; next_offset < offsets && offset_at(next_offset) <= next; ++next_offset)
            engine_playback_plan::apply_automation_at_position(*this, runtime, path.position_at(next), rate);
        // Takes everything at or before this boundary. Several actions on one frame are thus
        // applied in list order in a single pass, and an action at frame 0 runs before anything is
        // mixed.
        for (; next_action < actions && action_at(next_action) <= next; ++next_action)
            engine_playback_plan::apply_plan_action(*this, runtime, installed_plan.actions[next_action], rate);
        cursor = next;
        if (cursor >= n && next_action >= actions && next_offset >= offsets) break;
    }
    return mixed;
}

void RenderWorkspace::render_into_with_command_applier(std::span<float> output, std::size_t channels,
                                                       runtime_hub::EngineRuntime& runtime, bool tone_on, float rate,
                                                       float tone_hz, float tone_level) noexcept {
    render_loop::render_block(*this, output, channels, runtime, tone_on, rate, tone_hz, tone_level);
}

namespace {

// The installed plan's tempo map, else the workspace tempo as a map of one segment.
template <class Convert>
double over_tempo_map(const RenderWorkspace& ws, double value, Convert convert) noexcept {
    const auto map = plan_steps::tempo_map(ws);
    if (!map.empty()) return convert(map, value);
    // Stands in when the plan has no tempo map. The span refers to this local, so the conversion
    // must not keep it beyond the call.
    const plan_tempo::PlaybackTempoMapSegment constant{0.0, static_cast<double>(ws.tempo_bpm), 4, 4};
    return convert(std::span(&constant, 1), value);
}

}  // namespace
// If the collector cannot be created, the error is returned and a collector already in place stays
// as it was. On success the new one replaces it, and the cursor returns to zero so that its frame
// range counts from here.
std::expected<void, analysis::AnalysisInputError> RenderWorkspace::begin_offline_analysis(
    std::uint32_t kind, std::uint32_t target_track_id, std::uint64_t first_frame, std::uint64_t end_frame, float rate) {
    auto collector = analysis::OfflineAnalysisTapCollector::create(kind, target_track_id, first_frame, end_frame, rate);
    if (!collector) return std::unexpected(collector.error());
    tap_collector = std::move(*collector);
    tap_collector_cursor = 0;
    return {};
}

std::optional<OfflineAnalysisReport> RenderWorkspace::finish_offline_analysis(bool tail_was_cut) {
    return offline_analysis_report::finish_collector(std::move(tap_collector), tail_was_cut);
}

// Positions already in seconds pass through unchanged, without a look at the tempo map; only beats
// are converted. beats_at does the reverse.
double RenderWorkspace::seconds_at(rc::TimePosition position) const noexcept {
    if (position.unit == rc::TimePosition::Unit::Seconds) return position.value;
    return over_tempo_map(*this, position.value, plan_tempo::seconds_at_beat);
}

double RenderWorkspace::beats_at(rc::TimePosition position) const noexcept {
    if (position.unit == rc::TimePosition::Unit::Beats) return position.value;
    return over_tempo_map(*this, position.value, plan_tempo::beat_at_seconds);
}

}  // namespace engine_runtime::render_workspace
