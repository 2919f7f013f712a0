#include "engine_runtime/mix_preparation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "engine_runtime/effect_kind_banks.h"
#include "engine_runtime/effect_slot_record.h"
#include "engine_runtime/render_workspace.h"
#include "engine_runtime/runtime_hub.h"
#include "numeric.h"

namespace engine_runtime::mix_preparation {

namespace {

using effect_slot::SlotState;
using effect_slot_record::EffectSlot;
using render_workspace::RenderWorkspace;
using render_workspace::TrackState;
namespace es = effect_slot;
namespace al = arena_layout;

constexpr float TAIL_SILENT = 1e-6f;
constexpr float RATE_TOLERANCE = 1.1920929e-07f;

std::int64_t kind_of(float value) noexcept { return numeric::saturating_cast<std::int32_t>(value); }
bool is_kind(std::int64_t kind) noexcept { return kind >= 1 && kind <= static_cast<std::int64_t>(al::KIND_COUNT); }
bool insert_route(float route) noexcept { return std::fabs(route) < 0.5f; }
bool send_route(float route) noexcept { return std::fabs(route - 1.0f) < 0.5f; }

// The bus a send goes to: negative and NaN bus ids give 0, large ones 2.
std::size_t bus_of(float bus_id) noexcept {
    return std::min<std::uint32_t>(numeric::saturating_cast<std::uint32_t>(bus_id), 2);
}

// Encodes a slot into cell (row, cell) and notes the row's laid-out end.
void write_cell(RenderWorkspace& ws, std::uint64_t row, std::uint64_t cell, const es::EncodedSlot& values) noexcept {
    if (!effect_kind_banks::write_encoded_slot(ws.bank_headers, ws.bank_params, row, cell, ws.cell_stride, values))
        return;
    std::uint32_t& end = ws.row_cell_ends[row];
    end = std::max(end, static_cast<std::uint32_t>(cell + 1));
}

float header(const RenderWorkspace& ws, std::uint64_t cell, std::size_t value) noexcept {
    const std::uint64_t at = cell * es::HEADER_VALUES + value;
    return at < ws.bank_headers.size() ? ws.bank_headers[at] : 0.0f;
}

// Step 3: the cells the last chunk laid out go back to zero and to the first
// segment; every other cell is so already, so idle rows cost nothing here.
void clear_laid_cells(RenderWorkspace& ws) noexcept {
    auto& [state, left, right, fade] = ws.cell_pointer_tables;
    render_workspace::ArenaSegment& first = *ws.arena_segments.front();
    const std::uint64_t rows = std::min<std::uint64_t>(ws.laid_rows, ws.row_cell_ends.size());
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint64_t end = std::exchange(ws.row_cell_ends[r], 0u);
        if (end == 0) continue;
        const std::uint64_t c0 = r * ws.cell_stride;
        const std::uint64_t c1 = std::min(c0 + end, static_cast<std::uint64_t>(state.size() - al::BUS_COUNT));
        const std::size_t v0 = static_cast<std::size_t>(c0 * es::HEADER_VALUES);
        const std::size_t v1 = std::min(static_cast<std::size_t>(c1 * es::HEADER_VALUES), ws.bank_headers.size());
        if (v1 > v0) {
            std::fill(ws.bank_headers.begin() + static_cast<std::ptrdiff_t>(v0),
                      ws.bank_headers.begin() + static_cast<std::ptrdiff_t>(v1), 0.0f);
            std::fill(ws.bank_params.begin() + static_cast<std::ptrdiff_t>(v0),
                      ws.bank_params.begin() + static_cast<std::ptrdiff_t>(std::min(v1, ws.bank_params.size())), 0.0f);
        }
        for (std::uint64_t c = c0; c < c1; ++c) {
            state[c] = first.state.data();
            left[c] = first.left.data();
            right[c] = first.right.data();
            fade[c] = nullptr;
        }
    }
    ws.laid_rows = 0;
}

// Steps 4 and 5 for one row (rows do not depend on each other, the return
// buses' remembered sources aside, which only step 4 writes).
// Step 4: the chain's cells, the per-kind copies and the return-bus sources.
// Step 5: an insert that left the chain stays as a tail cell while its
// crossfade rings; once silent its memory is cleared, so an effect of the
// same kind added later starts from silence.
void lay_out_row(RenderWorkspace& ws, std::uint64_t r, TrackState& track,
                 std::array<bool, al::BUS_COUNT>& bus_used) noexcept {
    std::uint32_t seen = 0;  // kinds of the chain's inserts
    for (std::size_t j = 0; j < track.effect_slots.size(); ++j) {
        const EffectSlot& slot = track.effect_slots[j];
        if (slot.state != SlotState::Holds) continue;
        write_cell(ws, r, j, slot.values);
        const float route = slot.values[es::H_ROUTE];
        const std::int64_t kind = kind_of(slot.values[es::H_KIND]);
        if (insert_route(route) && is_kind(kind)) {
            track.kind_slots[static_cast<std::size_t>(kind - 1)] = slot;
            seen |= 1u << (kind - 1);
        } else if (send_route(route)) {
            const std::size_t b = bus_of(slot.values[es::H_BUS_ID]);
            bus_used[b] = true;
            ws.bus_slots[b] = slot;
        }
    }

    const render_workspace::ArenaSegment* segment = ws.segment_of(track.arena_position);
    const std::uint64_t block = track.arena_position % render_workspace::TRACKS_PER_SEGMENT;
    for (std::uint32_t k = 1; k <= al::KIND_COUNT; ++k) {
        EffectSlot& remembered = track.kind_slots[k - 1];
        if ((seen & (1u << (k - 1))) != 0 || remembered.state == SlotState::NeverSet ||
            !insert_route(remembered.values[es::H_ROUTE]))
            continue;
        if (segment != nullptr) {
            const std::size_t at = block * al::KIND_COUNT + (k - 1);
            const float level = at < segment->fades.size() ? segment->fades[at] : 0.0f;
            if (std::isfinite(level) && std::max(level, 0.0f) > TAIL_SILENT) {
                es::EncodedSlot tail = remembered.values;
                tail[es::H_ENABLED] = 0.0f;
                tail[es::H_ROUTE] = 2.0f;
                write_cell(ws, r, ws.effect_count + k - 1, tail);
                continue;
            }
            ws.clear_kind(track.arena_position, k);
        }
        remembered = EffectSlot::none();
    }
}

// Step 6: a bus nobody sends to rings out from row 0, then is cleared.
void bus_tails(RenderWorkspace& ws, const std::array<bool, al::BUS_COUNT>& bus_used) noexcept {
    for (std::size_t b = 0; b < al::BUS_COUNT; ++b) {
        EffectSlot& remembered = ws.bus_slots[b];
        if (bus_used[b] || remembered.state == SlotState::NeverSet) continue;
        const auto& fades = ws.bus_segment->fades;
        const float level = b < fades.size() ? fades[b] : 0.0f;
        if (std::isfinite(level) && std::max(level, 0.0f) > TAIL_SILENT) {
            es::EncodedSlot tail = remembered.values;
            tail[es::H_ENABLED] = 0.0f;
            tail[es::H_ROUTE] = 1.0f;
            tail[es::H_BUS_ID] = static_cast<float>(b);
            write_cell(ws, 0, ws.effect_count + 9 + b, tail);
            continue;
        }
        ws.clear_bus(b);
        remembered = EffectSlot::none();
    }
}

// Step 7: each laid-out cell's memory at its track's own arena position
// (cells without an effect keep pointing at the first segment); the last
// three entries are the return buses.
void point_cells(RenderWorkspace& ws, std::uint64_t n) noexcept {
    auto& [state, left, right, fade] = ws.cell_pointer_tables;
    for (std::uint64_t r = 0; r < n; ++r) {
        TrackState* track = ws.row_tracks[r];
        render_workspace::ArenaSegment* segment = track != nullptr ? ws.segment_of(track->arena_position) : nullptr;
        if (segment == nullptr) continue;
        const std::uint32_t position = track->arena_position;
        const std::uint64_t block = position % render_workspace::TRACKS_PER_SEGMENT;
        const std::uint64_t c0 = r * ws.cell_stride;
        const std::uint64_t c1 =
            std::min(c0 + ws.row_cell_ends[r], static_cast<std::uint64_t>(state.size() - al::BUS_COUNT));
        for (std::uint64_t c = c0; c < c1; ++c) {
            const std::int64_t kind = kind_of(header(ws, c, es::H_KIND));
            if (!is_kind(kind)) continue;
            const auto k = static_cast<std::size_t>(kind - 1);
            state[c] = segment->state.data() + block * al::TRACK_STATE_FLOATS + al::KIND_STATE_OFFSETS[k];
            left[c] = segment->left.data() + block * ws.geometry.line_frames + ws.geometry.line_offsets[k];
            right[c] = segment->right.data() + block * ws.geometry.line_frames + ws.geometry.line_offsets[k];
            fade[c] = segment->fades.data() + block * al::KIND_COUNT + k;
            // A send feeds its return bus and leaves the track's memory alone.
            if (!send_route(header(ws, c, es::H_ROUTE)))
                ws.position_dirty[position] |= static_cast<std::uint16_t>(1u << k);
        }
    }
    render_workspace::ArenaSegment& bus = *ws.bus_segment;
    const std::size_t base = state.size() - al::BUS_COUNT;
    for (std::size_t b = 0; b < al::BUS_COUNT; ++b) {
        state[base + b] = bus.state.data() + al::BUS_STATE_OFFSETS[b];
        left[base + b] = bus.left.data() + ws.geometry.bus_line_offsets[b];
        right[base + b] = bus.right.data() + ws.geometry.bus_line_offsets[b];
        fade[base + b] = bus.fades.data() + b;
    }
}

// Step 8: the created analysers follow the diagnostics focus track's row.
void lend_focus_tap(RenderWorkspace& ws, std::uint64_t n, std::uint32_t focus) noexcept {
    std::optional<std::uint64_t> focus_row;
    if (focus != 0) {
        for (std::uint64_t r = 0; r < n; ++r) {
            if (ws.track_order[r] == focus) {
                focus_row = r;
                break;
            }
        }
    }
    if (ws.master_tap_lent_row && ws.master_tap_lent_row != focus_row) {
        std::swap(ws.master_spectrum_tap, ws.track_spectrum_taps[*ws.master_tap_lent_row]);
        ws.master_tap_lent_row.reset();
    }
    if (focus_row && !ws.master_tap_lent_row && *focus_row < ws.track_spectrum_taps.size()) {
        std::swap(ws.master_spectrum_tap, ws.track_spectrum_taps[*focus_row]);
        ws.master_tap_lent_row = focus_row;
    }
}

// Step 10: a tap whose track, chain or rate changed, or that just became
// the focus, starts over.
void keep_taps(RenderWorkspace& ws, std::uint64_t n, std::uint32_t focus, float sample_rate) noexcept {
    const float rate = std::max(sample_rate, 1.0f);
    for (std::uint64_t r = 0; r < n && r < ws.track_spectrum_taps.size(); ++r) {
        auto& tap = ws.track_spectrum_taps[r];
        const std::uint32_t id = ws.track_order[r];
        const TrackState* track = ws.row_tracks[r];
        const std::uint64_t signature = chain_signature(ws, r, id, track != nullptr && track->active);
        const bool focused = focus != 0 && id == focus;
        const bool changed = tap.identity_set == 0 || tap.owner_track_id != id || tap.owner_signature != signature ||
                             std::fabs(tap.sample_rate - rate) > RATE_TOLERANCE || (focused && !tap.enabled);
        if (changed) {
            for (auto& analyzer : tap.analyzers)
                if (analyzer) analyzer->reset(rate);
        }
        tap.identity_set = 1;
        tap.owner_track_id = id;
        tap.owner_signature = signature;
        tap.slot_bound = ws.effect_count;
        tap.sample_rate = rate;
        tap.enabled = focused;
    }
    for (std::uint64_t r = n; r < ws.track_spectrum_taps.size(); ++r) {
        auto& tap = ws.track_spectrum_taps[r];
        if (tap.identity_set != 0 || tap.sample_rate > 0.0f) tap.clear();
    }
}

}  // namespace

std::uint64_t chain_signature(const RenderWorkspace& ws, std::uint64_t row, std::uint32_t track_id,
                              bool active) noexcept {
    // One multiply-xorshift step per value. A chain cell without a kind and
    // with a +0 route (every cell past the row's laid-out end) adds nothing,
    // so the empty rest of a chain costs nothing to sign.
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    const auto mix = [&h](std::uint64_t value) {
        h = (h ^ value) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    };
    mix(track_id);
    mix(active ? 1 : 0);
    mix(ws.effect_count);
    const std::uint64_t laid = row < ws.row_cell_ends.size() ? ws.row_cell_ends[row] : ws.effect_count;
    for (std::uint64_t j = 0; j < std::min(ws.effect_count, laid); ++j) {
        const std::uint64_t cell = row * ws.cell_stride + j;
        const auto kind = static_cast<std::uint64_t>(kind_of(header(ws, cell, es::H_KIND)));
        const std::uint32_t route = std::bit_cast<std::uint32_t>(header(ws, cell, es::H_ROUTE));
        if (kind == 0 && route == 0) continue;
        mix(j);
        mix(kind);
        mix(route);
    }
    return h;
}

std::uint64_t prepare_chunk(RenderWorkspace& ws, const runtime_hub::EngineRuntime& runtime, std::uint64_t chunk_frames,
                            float sample_rate) noexcept {
    // The tails the block's commands asked to reset go before anything below reads them.
    ws.settle_tail_reset(false);
    // 1. Track input planes.
    const std::size_t plane_values =
        static_cast<std::size_t>(std::min<std::uint64_t>(ws.track_count * chunk_frames, ws.track_input_left.size()));
    std::fill_n(ws.track_input_left.begin(), plane_values, 0.0f);
    std::fill_n(ws.track_input_right.begin(), plane_values, 0.0f);

    // 2. Track order: the ids whose arena position a segment covers, ascending.
    ws.track_order.clear();
    ws.track_map.for_each([&](std::uint32_t id, TrackState& track) {
        if (ws.segment_of(track.arena_position) != nullptr && ws.track_order.size() < ws.track_order.capacity())
            ws.track_order.push_back(id);
    });
    std::sort(ws.track_order.begin(), ws.track_order.end());
    const std::uint64_t n = std::min<std::uint64_t>(ws.track_order.size(), ws.track_count);

    ws.row_tracks.clear();
    for (std::uint64_t r = 0; r < n; ++r) ws.row_tracks.push_back(ws.track_map.find(ws.track_order[r]));

    // 3. Banks.
    clear_laid_cells(ws);
    ws.laid_rows = std::max<std::uint64_t>(n, 1);
    std::array<bool, al::BUS_COUNT> bus_used{};

    for (std::uint64_t r = 0; r < n; ++r)
        if (TrackState* track = ws.row_tracks[r]) lay_out_row(ws, r, *track, bus_used);
    bus_tails(ws, bus_used);
    point_cells(ws, n);

    const std::uint32_t focus = runtime.diagnostics_focus_track.load(std::memory_order_relaxed);
    lend_focus_tap(ws, n, focus);
    // 9. Spectrum outputs start without values: only rows the mix wrote hold any.
    for (std::size_t r = 0; r < ws.spectrum_marks.size(); ++r) {
        if (ws.spectrum_marks[r] == 0) continue;
        const std::size_t at = std::min(r * track_record::SPECTRUM_FLOATS, ws.spectrum_peaks.size());
        std::fill_n(ws.spectrum_peaks.begin() + static_cast<std::ptrdiff_t>(at),
                    std::min(track_record::SPECTRUM_FLOATS, ws.spectrum_peaks.size() - at),
                    render_workspace::SPECTRUM_FLOOR);
        ws.spectrum_marks[r] = 0;
    }
    keep_taps(ws, n, focus, sample_rate);

    // 11. Output planes for the chunk (within the capacity prebuilt gave them).
    const std::size_t frames =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk_frames, ws.output_left.capacity()));
    ws.output_left.resize(frames, 0.0f);
    ws.output_right.resize(frames, 0.0f);
    return n;
}

}  // namespace engine_runtime::mix_preparation
