/*
 * Renders one block of audio on the render thread: it applies waiting commands, takes in a waiting
 * plan, fills the output chunk by chunk and publishes the results for other threads. Each chunk
 * picks the scheduled commands due within it, groups them by frame offset and renders the
 * stretches between the groups, so a command takes effect at its own frame. Commands that cannot
 * run yet are parked in the workspace, which carries state from block to block. Where publishing
 * needs a lock, it is only tried, so a busy reader costs a skipped update and not a wait.
 */
#include "engine_runtime/render_loop.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "dsp/denormals.h"
#include "engine_runtime/mix_preparation.h"
#include "engine_runtime/plan_steps.h"
#include "engine_runtime/render_workspace.h"
#include "engine_runtime/runtime_hub.h"
#include "engine_runtime/workspace_commands.h"
#include "numeric.h"

namespace engine_runtime::render_loop {

namespace {

namespace rc = runtime_commands;
namespace hub = runtime_hub;
namespace rw = render_workspace;
namespace wc = workspace_commands;
using RC = rc::RuntimeCommand;
using render_profile::now_ns;
using render_profile::span_ns;
using rw::RenderWorkspace;

// Factor applied to a held peak at each publication: a 10 ms peak followed by a 4 ms block shows
// 9.95 ms.
constexpr float STAGE_DECAY = 0.995f;
using voice_engines::PLAYBACK_SCOPE;

// ---- command drain ----

std::uint64_t item_count(const RC& command) noexcept {
    // An empty batch counts as 0 items here, though drain_commands still counts it as one consumed
    // command.
    if (const auto* batch = command.get_if<RC::Batch>()) return batch->commands.size();
    return 1;
}

// A reset (alone or in a batch) that swaps the workspace's containers for the
// fresh ones waiting in the reset payload slot.
bool takes_reset_payload(const RC& command) noexcept {
    if (const auto* reset = command.get_if<RC::Reset>()) return reset->takes_payload;
    if (const auto* batch = command.get_if<RC::Batch>()) return batch->takes_reset_payload;
    return false;
}

// Applies queued commands until the queue is empty, the item limit is reached or a command has to
// wait. A command that waits is parked in pending_command and ends the drain, so nothing behind it
// can overtake it. The slot is emptied before the next command is fetched, so one place is enough.
void drain_commands(RenderWorkspace& ws, hub::EngineRuntime& runtime, float sample_rate) noexcept {
    std::uint64_t items = 0;
    std::uint64_t applied = 0;
    std::uint64_t registrations = 0;
    for (;;) {
        // A command that waited keeps its place ahead of the queue.
        std::optional<RC> next;
        if (ws.pending_command) {
            next.emplace(std::move(*ws.pending_command));
            ws.pending_command.reset();
        } else {
            next = runtime.command_queue.try_pop();
        }
        if (!next) break;
        RC& command = *next;
        // Checked before applying, while the command can still be put back whole: the retired
        // queue needs room for all the payloads the command reports it will retire.
        if (runtime.retired_queue.free_space() < command.retire_payload_count()) {
            runtime.retire_deferrals.fetch_add(1);
            ws.pending_command.emplace(std::move(command));
            break;
        }
        if (takes_reset_payload(command) && wc::reset_hands_back(ws) && !runtime.reset_payloads.occupied()) {
            // An earlier reset took the one waiting; a control thread puts
            // the next one in.
            runtime.reset_payloads.want();
            ws.pending_command.emplace(std::move(command));
            break;
        }
        const std::uint64_t count = item_count(command);
        const bool registration = command.is<RC::RegisterSampleBuffer>();
        // A batch is not split, so one that would pass the limit waits for the next block. The
        // test for items already done lets an oversized batch through when it comes first; without
        // it, such a batch would wait forever. Separate registrations are held to one per block,
        // while those inside a batch are not counted here.
        if ((items > 0 && command.is<RC::Batch>() && items + count > DRAIN_ITEM_LIMIT) ||
            (registration && registrations > 0)) {
            ws.pending_command.emplace(std::move(command));
            break;
        }
        // Read before the command is moved from in the call below, and applied after it.
        const auto mark = wc::live_mark_of(command);
        // An install exchanges the workspace's contents: `ws` names the new
        // workspace from here on.
        wc::apply_runtime_command(ws, std::move(command), runtime, sample_rate);
        wc::apply_live_mark(ws, mark);
        // Two tallies: a batch of 5 adds 1 to applied and 5 to items. The first feeds the consumed
        // count, which goes by queue items, and the second limits the work of a block.
        applied += 1;
        items += count;
        if (registration) registrations += 1;
        if (items >= DRAIN_ITEM_LIMIT) break;
    }
    // Published once, after the commands took effect. A parked command is not included until the
    // block that applies it.
    if (applied > 0) runtime.commands_consumed.fetch_add(applied);
}

// ---- scheduled commands of a chunk ----

void release_handle(hub::EngineRuntime& runtime, std::uint8_t present, std::uint64_t handle) noexcept {
    if (present != 0 && handle != 0) runtime.release_schedule_handle(handle);
}

// Moves the entries due in the chunk out of the store into the chunk's
// groups of equal frame offsets.
void select_due(RenderWorkspace& ws, hub::EngineRuntime& runtime, std::uint64_t chunk, float sample_rate) noexcept {
    // Cleared even when nothing can be due, so render_chunk does not replay the groups of the
    // chunk before.
    ws.due_count = 0;
    ws.due_group_count = 0;
    if (chunk > 0 && sample_rate > 0.0f && !ws.scheduled_index.empty()) {
        const double c0 = ws.engine_clock_seconds;
        const double chunk_end = c0 + static_cast<double>(chunk) / std::max(static_cast<double>(sample_rate), 1.0);
        // The store is sorted by due time and the test below only grows
        // stricter with it: the due entries are a prefix, and the walk ends
        // at the first entry that is not due.
        std::uint32_t due = 0;
        for (std::size_t i = 0; i < ws.scheduled_index.size(); ++i) {
            const rw::ScheduledEntry entry = ws.scheduled_index[i];
            // Rounds to the nearest frame, so an entry just before the chunk's end can belong to
            // the next chunk. At 48000 Hz with the clock at 1.0 and 64 frames, an entry due at
            // 1.00133 lands on 63.84, rounds to 64 and waits. In the next chunk it comes out at
            // -0.16, rounds to frame 0 and is not counted as late.
            std::int64_t frame = numeric::round_half_away<std::int64_t>((entry.due_seconds - c0) * sample_rate);
            if (!(entry.due_seconds < chunk_end && frame < static_cast<std::int64_t>(chunk))) break;
            ++due;
            // An entry whose time has passed still runs, at the first frame of the chunk, and is
            // counted as late.
            if (frame < 0) {
                ws.late_scheduled_count = numeric::saturating_add(ws.late_scheduled_count, 1u);
                frame = 0;
            }
            // The handles and the tally are given up before the check for room, because the entry
            // leaves the store whether or not its action finds a place in the chunk.
            release_handle(runtime, entry.group_present, entry.group_handle);
            release_handle(runtime, entry.id_present, entry.id_handle);
            ws.untally_scheduled(entry);
            const auto offset = static_cast<std::uint64_t>(frame);
            // Comparing with the last group is enough: entries come in order of due time, so
            // offsets never go down.
            const bool joins = ws.due_group_count > 0 && ws.due_groups[ws.due_group_count - 1].frame_offset == offset;
            // Without room for the action or for a new group, the action is discarded. Its slot is
            // returned here because render_chunk will not see it.
            if (ws.due_count >= ws.due_action_slots.size() || (!joins && ws.due_group_count >= ws.due_groups.size())) {
                ws.give_back_action_slot(entry.action_slot);
                continue;
            }
            if (!joins) ws.due_groups[ws.due_group_count++] = {offset, ws.due_count, ws.due_count};
            ws.due_action_slots[ws.due_count++] = entry.action_slot;
            // Each group covers the half-open range from first to end in due_action_slots, so end
            // moves with each action added.
            ws.due_groups[ws.due_group_count - 1].end = ws.due_count;
        }
        // Removes the whole prefix at once, so the remaining entries shift a single time. The
        // count includes discarded entries, whose reservations must be returned as well.
        ws.scheduled_index.erase(ws.scheduled_index.begin(), ws.scheduled_index.begin() + due);
        if (due > 0) hub::saturating_decrement(runtime.reserved_scheduled_commands, due);
    }
    runtime.pending_scheduled_commands.store(static_cast<std::uint32_t>(ws.scheduled_index.size()),
                                             std::memory_order_relaxed);
}

// Scheduled actions are a variant type of their own, so the alternative in use is moved out and
// wrapped as a command that the ordinary apply path accepts.
RC command_of(RC::ScheduledAction&& action) noexcept {
    return std::visit([](auto&& a) { return RC(std::move(a)); }, std::move(action));
}

// The settings that stay the same for all chunks of a block, passed on to each segment.
struct BlockArgs {
    hub::EngineRuntime& runtime;
    bool tone_on;
    float sample_rate;
    float tone_hz;
    float tone_level;
};

// Renders one chunk: segments between the groups of due commands, each group
// applied between two segments. An action that clears the store (a stop or
// a clearing jump) also drops the actions due after it in the chunk.
void render_chunk(RenderWorkspace& ws, std::uint64_t chunk, std::uint64_t n, const BlockArgs& a,
                  mixer::MixSegmentStats& block) noexcept {
    // The cursor is the first frame not yet rendered. With a chunk of 256 and groups at 0 and 100,
    // the first group runs before any rendering, then come frames 0 to 100, the second group, and
    // frames 100 to 256.
    std::uint64_t cursor = 0;
    bool dropping = false;
    const auto segment = [&](std::uint64_t to) {
        ws.render_transport_segment(cursor, to - cursor, chunk, n, a.tone_on, a.sample_rate, a.tone_hz, a.tone_level,
                                    a.runtime, block);
        cursor = to;
    };
    for (std::uint64_t g = 0; g < ws.due_group_count; ++g) {
        const rw::DueGroup group = ws.due_groups[g];
        const std::uint64_t end = std::min(group.frame_offset, chunk);
        if (end > cursor) segment(end);
        for (std::uint64_t i = group.first; i < group.end; ++i) {
            const std::uint32_t slot = ws.due_action_slots[i];
            if (slot >= ws.scheduled_actions.size()) continue;
            // Moved out before the slot is given back, since a returned slot can be used again.
            RC::ScheduledAction action = std::move(ws.scheduled_actions[slot]);
            ws.give_back_action_slot(slot);
            // Comes after the slot is returned, so dropped actions do not leak their slots.
            if (dropping) continue;
            const std::uint64_t clears = ws.schedule_clears;
            wc::apply_runtime_command(ws, command_of(std::move(action)), a.runtime, a.sample_rate);
            // A changed counter shows that this action cleared the store. Once set, the flag holds
            // for the rest of the chunk, later groups included, because no further action gets
            // this far.
            dropping = ws.schedule_clears != clears;
        }
    }
    if (cursor < chunk) segment(chunk);
}

// ---- block end ----

float decayed_peak(float fresh, float previous) noexcept {
    // An infinite previous value would never decay, so a value that is not finite counts as 0. If
    // the fresh value is NaN it is returned as it is, and the next call discards it here.
    const float prev = std::isfinite(previous) ? previous : 0.0f;
    const float v = std::max(fresh, prev * STAGE_DECAY);
    return std::isnan(v) ? fresh : v;
}

float ms_of(std::uint64_t ns) noexcept { return static_cast<float>(static_cast<double>(ns) / 1'000'000.0); }

void publish_peak(std::atomic<float>& target, std::uint64_t ns) noexcept {
    target.store(decayed_peak(ms_of(ns), target.load(std::memory_order_relaxed)), std::memory_order_relaxed);
}

void publish_telemetry(RenderWorkspace& ws, hub::EngineRuntime& runtime) noexcept {
    // When the lock is taken, the last published telemetry stays until a later block gets through.
    std::unique_lock lock(runtime.synth_mod_telemetry_lock, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const auto& synth = wc::workspace_engines(ws).synth;
    const auto& telemetry = synth.telemetry;
    // Telemetry counts only while the voice it describes is still active. Otherwise the published
    // value is cleared, so readers do not see a finished voice as sounding.
    bool sounding = false;
    if (telemetry) {
        for (const auto& v : synth.voices) {
            if (v.active && v.track_id == telemetry->track_id && v.voice_id == telemetry->voice_id) {
                sounding = true;
                break;
            }
        }
    }
    if (sounding) runtime.synth_mod_telemetry = *telemetry;
    else runtime.synth_mod_telemetry.reset();
}

// The tallies are kept as commands come and go (not counted from the store
// here), so this costs the same however many commands are pending.
void publish_groups(RenderWorkspace& ws, hub::EngineRuntime& runtime) noexcept {
    // Done before the lock is tried, so the workspace's tallies are refreshed even when publishing
    // is skipped.
    ws.refresh_group_tallies();
    std::unique_lock lock(runtime.scheduled_group_counts_lock, std::try_to_lock);
    if (!lock.owns_lock()) return;
    auto& published = runtime.scheduled_group_counts;
    const std::size_t m =
        std::min({static_cast<std::size_t>(ws.group_tally_count), published.size(), hub::SCHEDULED_GROUP_SLOTS});
    for (std::size_t i = 0; i < m; ++i) published[i] = {ws.group_tallies[i].group_handle, ws.group_tallies[i].count};
    // Slots beyond the current groups keep their old handle but get a count of 0, so a group that
    // has gone does not show its last count.
    for (std::size_t i = m; i < published.size(); ++i) published[i].count = 0;
}

void publish_tracks(RenderWorkspace& ws, hub::EngineRuntime& runtime, std::uint64_t n) noexcept {
    const std::size_t rows = std::min<std::size_t>(n, ws.diagnostics_tracks.size());
    const auto& p = ws.profile;
    for (std::size_t r = 0; r < rows; ++r) {
        diagnostics_snapshot::TrackDiagnosticsSnapshot& d = ws.diagnostics_tracks[r];
        const float* meter = ws.meters.data() + r * track_record::METER_FLOATS;
        const std::uint32_t id = numeric::saturating_cast<std::uint32_t>(meter[track_record::M_TRACK_ID]);
        // The row now belongs to another track, so the held peaks are wiped; otherwise the new
        // track would inherit the decaying times of the old one.
        if (d.trackId != id) {
            d.renderMs = d.voiceRenderMs = d.effectRenderMs = d.spectrumRenderMs = 0.0f;
            d.effectSlotRenderMs.fill(0.0f);
        }
        d.trackId = id;
        // Rows without a profile entry count as 0 time, here and in the two lines below.
        const std::uint64_t voice = r < p.track_voice_ns.size() ? p.track_voice_ns[r] : 0;
        const std::uint64_t effect = r < p.track_effect_ns.size() ? p.track_effect_ns[r] : 0;
        const std::uint64_t spectrum = r < p.track_spectrum_ns.size() ? p.track_spectrum_ns[r] : 0;
        d.renderMs = decayed_peak(ms_of(voice + effect + spectrum), d.renderMs);
        d.voiceRenderMs = decayed_peak(ms_of(voice), d.voiceRenderMs);
        d.effectRenderMs = decayed_peak(ms_of(effect), d.effectRenderMs);
        d.spectrumRenderMs = decayed_peak(ms_of(spectrum), d.spectrumRenderMs);
        // Cells past the row's laid-out end hold no kind.
        const std::size_t laid = r < ws.row_cell_ends.size() ? ws.row_cell_ends[r] : ws.effect_count;
        for (std::size_t i = 0; i < diagnostics_snapshot::TRACK_SLOT_ENTRIES; ++i) {
            std::int32_t kind = 0;
            std::uint64_t ns = 0;
            if (i < ws.effect_count) {
                // Cells are laid out row by row: with a stride of 8, slot 3 of row 2 is cell 19.
                // The kind is the first value of that cell's header.
                const std::size_t cell = r * ws.cell_stride + i;
                if (i < laid && cell * effect_slot::HEADER_VALUES < ws.bank_headers.size())
                    kind = numeric::saturating_cast<std::int32_t>(ws.bank_headers[cell * effect_slot::HEADER_VALUES]);
                if (cell < p.slot_ns.size()) ns = p.slot_ns[cell];
            }
            d.effectSlotKinds[i] = kind;
            // A slot that took no time and shows none stays at 0.
            float& ms = d.effectSlotRenderMs[i];
            if (ns != 0 || ms != 0.0f) ms = decayed_peak(ms_of(ns), ms);
        }
        d.peak = meter[track_record::M_PEAK];
        d.rms = meter[track_record::M_RMS];
        d.enabledEffectCount = numeric::saturating_cast<std::uint32_t>(std::max(meter[track_record::M_ENABLED], 0.0f));
        d.effectiveRenderCost = meter[track_record::M_COST];
        d.gainReductionDb = meter[track_record::M_GAIN_REDUCTION_DB];
        d.limiterInputDb = meter[track_record::M_LIMITER_INPUT_DB];
        d.limiterGainReductionDb = meter[track_record::M_LIMITER_REDUCTION_DB];
        d.compressorInputDb = meter[track_record::M_COMPRESSOR_INPUT_DB];
        const rw::TrackState* track = ws.track_map.find(id);
        d.active = track != nullptr && track->active;
        // An unmarked row holds no data: an entry without data already stays as it is.
        const bool row_clear = r >= ws.spectrum_marks.size() || ws.spectrum_marks[r] == 0;
        // A row that has just lost its mark is copied once more; the flag set below then lets
        // later blocks skip it until it is marked again.
        if (!(row_clear && ws.diagnostics_spectra_clear[r] != 0)) {
            const float* peaks = ws.spectrum_peaks.data() + r * track_record::SPECTRUM_FLOATS;
            for (std::size_t k = 0; k < diagnostics_snapshot::SPECTRUM_KINDS; ++k)
                std::copy_n(peaks + k * diagnostics_snapshot::SPECTRUM_BANDS, diagnostics_snapshot::SPECTRUM_BANDS,
                            d.effectSpectrumDb[k].begin());
            ws.diagnostics_spectra_clear[r] = row_clear ? 1 : 0;
        }
    }
    // The rows are built in the workspace first, so the lock is held just for copying. If it is
    // not free, the peaks in the workspace carry on and the next successful block publishes them.
    std::unique_lock lock(runtime.track_diagnostics_lock, std::try_to_lock);
    if (!lock.owns_lock()) return;
    auto& published = runtime.track_diagnostics;
    const std::size_t copied = std::min(rows, published.size());
    for (std::size_t i = 0; i < copied; ++i) {
        // Spectra without data on both sides need no copy.
        const bool clear = ws.diagnostics_spectra_clear[i] != 0;
        if (clear && ws.hub_spectra_clear[i] != 0) {
            diagnostics_snapshot::copy_without_spectra(ws.diagnostics_tracks[i], published[i]);
        } else {
            published[i] = ws.diagnostics_tracks[i];
            // Records what the published entry holds now, not what the workspace holds. The two
            // can differ after a block that did not get the lock.
            ws.hub_spectra_clear[i] = clear ? 1 : 0;
        }
    }
    // Only entries some block wrote since they were last silent need resetting.
    for (std::size_t i = copied; i < std::min(runtime.track_diagnostics_rows, published.size()); ++i) {
        published[i] = diagnostics_snapshot::TrackDiagnosticsSnapshot::silent();
        if (i < ws.hub_spectra_clear.size()) ws.hub_spectra_clear[i] = 1;
    }
    // Tells the next block how far the published rows reach, so that if fewer are in use then, the
    // surplus is silenced.
    runtime.track_diagnostics_rows = copied;
}

void publish_block(RenderWorkspace& ws, hub::EngineRuntime& runtime, const mixer::MixSegmentStats& block,
                   std::uint64_t n) noexcept {
    constexpr auto RELAXED = std::memory_order_relaxed;
    ws.segment_stats = block;
    plan_steps::publish_plan_values(ws, runtime);

    const voice_engines::VoiceEngines& engines = wc::workspace_engines(ws);
    // Counted from the voices themselves, because the engine totals stored below do not separate
    // playback voices from the others.
    std::uint32_t playback_sampler = 0;
    for (const auto& v : engines.sampler_voices) playback_sampler += v.active && v.scope == PLAYBACK_SCOPE ? 1 : 0;
    std::uint32_t playback_synth = 0;
    for (const auto& v : engines.synth.voices) playback_synth += v.active && v.scope == PLAYBACK_SCOPE ? 1 : 0;
    runtime.active_sampler_voices.store(engines.sampler_counters.active_voices, RELAXED);
    runtime.active_synth_voices.store(engines.synth.active_voice_count, RELAXED);
    runtime.active_playback_sampler_voices.store(playback_sampler, RELAXED);
    runtime.active_playback_synth_voices.store(playback_synth, RELAXED);
    runtime.sample_buffer_count.store(engines.sampler_counters.registered_buffers, RELAXED);
    runtime.transport_seconds.store(ws.transport_position, RELAXED);
    runtime.transport_beats.store(ws.beats_at(rc::TimePosition::seconds(ws.transport_position)), RELAXED);
    // After the position: a unit that reads this first reads the position of
    // every item it counts, or a later one.
    runtime.transport_published_through.store(runtime.commands_consumed.load(RELAXED), std::memory_order_release);
    runtime.schedule_clock_seconds.store(ws.engine_clock_seconds, RELAXED);
    runtime.effective_effect_count.store(block.effective_effects, RELAXED);
    runtime.routed_effect_count.store(block.routed_effects, RELAXED);
    runtime.tail_active_count.store(block.tail_count, RELAXED);
    runtime.late_scheduled_commands.store(ws.late_scheduled_count, RELAXED);
    runtime.rejected_note_ons.store(engines.sampler_counters.failed_note_ons, RELAXED);
    runtime.stolen_voices.store(numeric::saturating_add(engines.synth.steal_count, engines.sampler_counters.steals),
                                RELAXED);
    runtime.failed_note_on_commands.store(ws.failed_note_on_count, RELAXED);

    publish_telemetry(ws, runtime);
    runtime.pending_scheduled_commands.store(static_cast<std::uint32_t>(ws.scheduled_index.size()), RELAXED);
    publish_groups(ws, runtime);

    const auto& p = ws.profile;
    publish_peak(runtime.voice_render_ms, p.sampler_ns + p.region_ns + p.synth_ns);
    publish_peak(runtime.effect_render_ms, p.effect_ns);
    publish_peak(runtime.spectrum_render_ms, p.spectrum_ns);
    publish_peak(runtime.bus_render_ms, p.bus_ns);
    // Covers more than the drain: render_block measures this span from its start until the plan
    // steps and the transport snapshot are done.
    publish_peak(runtime.command_drain_ms, ws.command_phase_ns);
    runtime.mix_segment_count.store(p.segment_count, RELAXED);
    std::uint32_t peak = runtime.peak_mix_segment_count.load(RELAXED);
    // A failed exchange reloads peak, so the loop ends when the value is stored or the peak
    // already there is at least as high.
    while (p.segment_count > peak && !runtime.peak_mix_segment_count.compare_exchange_weak(peak, p.segment_count)) {}
    // Zero means that no plan install was timed in this block, so the last and peak install times
    // stay as they were.
    if (ws.plan_install_ns != 0) {
        const float ms = ms_of(ws.plan_install_ns);
        runtime.plan_install_count.fetch_add(1);
        runtime.plan_install_last_ms.store(ms, RELAXED);
        runtime.plan_install_peak_ms.store(std::max(runtime.plan_install_peak_ms.load(RELAXED), ms), RELAXED);
    }
    publish_tracks(ws, runtime, n);
    runtime.playing.store(ws.playing, RELAXED);
}

void take_transport_snapshot(RenderWorkspace& ws) noexcept {
    const auto map = plan_steps::tempo_map(ws);
    const double beats = ws.beats_at(rc::TimePosition::seconds(ws.transport_position));
    ws.snapshot_beats = beats;
    // The tempo of the last segment starting at or before the beats (the
    // first before the map starts), or the workspace tempo without a map.
    double tempo = map.empty() ? static_cast<double>(ws.tempo_bpm) : map.front().bpm;
    // The loop runs to the end and the last match wins, which needs segments in order of
    // start_beat. With 120 from beat 0 and 90 from beat 16, beat 10 gives 120 and beat 20 gives
    // 90.
    for (const auto& segment : map)
        if (segment.start_beat <= beats) tempo = segment.bpm;
    ws.snapshot_tempo = tempo;
    ws.snapshot_playing = ws.playing;
}

}  // namespace

void render_block(RenderWorkspace& ws, std::span<float> output, std::size_t channels, hub::EngineRuntime& runtime,
                  bool tone_on, float sample_rate, float tone_hz, float tone_level) noexcept {
    // Named so that it lasts until the function returns; a temporary would end on this line,
    // before any audio is rendered.
    const dsp::denormals::FlushToZero flush_to_zero;
    const std::uint64_t t0 = now_ns();

    // Commands, then the plan steps: a relocation asked for while a plan
    // waited runs after the plan is in.
    ws.plan_install_pending = plan_steps::plan_waiting(ws, runtime);
    drain_commands(ws, runtime, sample_rate);
    ws.plan_install_pending = false;
    const std::uint64_t t1 = now_ns();
    std::uint64_t install_ns = 0;
    // Asked again after the drain and not taken from the earlier flag, because a command may have
    // exchanged the workspace's contents in between.
    if (plan_steps::plan_waiting(ws, runtime)) install_ns = plan_steps::take_mailbox_plan(ws, runtime, sample_rate, t1);
    if (ws.deferred_transport) plan_steps::release_deferred_play(ws, runtime, sample_rate);
    // The exchange clears the request even if the transport is stopped or no plan is installed, so
    // an old relocation does not fire in a later block.
    if (std::exchange(ws.relocation_deferred, false) && ws.playing && plan_steps::plan_installed(ws))
        plan_steps::run_deferred_relocation(ws, runtime, sample_rate);

    ws.plan_install_ns = install_ns;
    take_transport_snapshot(ws);
    ws.command_phase_ns = span_ns(t0, now_ns());

    ws.profile.reset_block();
    // With no channels or less than one full frame, the block ends here: commands and plan steps
    // have run, but the clock does not advance and nothing is published.
    if (channels == 0 || output.size() < channels) return;
    // Whole frames only: 1025 samples in 2 channels give 512 frames, and the last sample is left
    // as it was.
    const std::size_t frames = output.size() / channels;
    voice_engines::VoiceEngines& engines = wc::workspace_engines(ws);
    const std::uint32_t focus = runtime.diagnostics_focus_track.load(std::memory_order_relaxed);
    if (engines.synth.telemetry_focus_track != focus) engines.synth.set_telemetry_focus(focus);
    mixer::MixSegmentStats block;

    const BlockArgs args{runtime, tone_on, sample_rate, tone_hz, tone_level};
    // The floor of 1 Hz keeps a sample rate of 0 from causing a division by zero.
    const double frame_seconds = 1.0 / std::max(static_cast<double>(sample_rate), 1.0);
    // Declared outside the loop because publish_block needs the row count of the last chunk.
    std::uint64_t n = 0;
    for (std::size_t done = 0; done < frames;) {
        // The workspace buffers limit a chunk to block_frames: 1000 frames with a limit of 256
        // become 256, 256, 256 and 232.
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(frames - done, ws.block_frames));
        n = mix_preparation::prepare_chunk(ws, runtime, chunk, sample_rate);
        // Must run before the clock advances below, since due times are measured from the clock at
        // the start of the chunk.
        select_due(ws, runtime, chunk, sample_rate);
        for (std::size_t i = 0; i < chunk; ++i) {
            // Rendering starts from what the output already holds. A single channel is copied to
            // both sides, and channels after the second are neither read nor written.
            ws.output_left[i] = output[(done + i) * channels];
            ws.output_right[i] = channels == 1 ? ws.output_left[i] : output[(done + i) * channels + 1];
        }
        render_chunk(ws, chunk, n, args, block);
        // Moves the clock to this chunk's end, which is where the next chunk's due window begins.
        ws.engine_clock_seconds += static_cast<double>(chunk) * frame_seconds;
        for (std::size_t i = 0; i < chunk; ++i) {
            // With one channel, just the left side is written back.
            output[(done + i) * channels] = ws.output_left[i];
            if (channels != 1) output[(done + i) * channels + 1] = ws.output_right[i];
        }
        if (ws.tap_collector)
            ws.tap_collector_cursor = numeric::saturating_add(ws.tap_collector_cursor, std::uint64_t{chunk});
        done += chunk;
    }
    // Runs once per block, with the segment statistics gathered over all its chunks.
    publish_block(ws, runtime, block, n);
}

}  // namespace engine_runtime::render_loop
