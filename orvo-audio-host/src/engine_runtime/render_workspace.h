#pragma once
// The complete render state of one engine configuration, built whole on a
// control thread by RenderWorkspace::prebuilt and then owned by exactly one
// rendering thread (the audio callback or an offline job). Every array and
// table is allocated here at its final capacity; the render thread only reuses
// it, and hands the whole workspace back through the retired queue when it is
// replaced or parked.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine_runtime/diagnostics_snapshot.h"
#include "dsp/spectrum_analyzer.h"
#include "effects/effect_slot.h"
#include "engine_runtime/engine_config.h"
#include "engine_runtime/arena_layout.h"
#include "engine_runtime/effect_slot_record.h"
#include "engine_runtime/effect_kind_banks.h"
#include "engine_runtime/engine_playback_plan.h"
#include "engine_runtime/fixed_map.h"
#include "engine_runtime/plan_mailbox.h"
#include "engine_runtime/offline_analysis_report.h"
#include "engine_runtime/runtime_commands.h"
#include "mixer/mixer.h"
#include "mixer/render_profile.h"
#include "mixer/track_record.h"
#include "support/zero_pages.h"
#include "voice_engines.h"

namespace engine_runtime::runtime_hub {
class EngineRuntime;
}

namespace engine_runtime::render_workspace {

using arena_layout::ArenaGeometry;
using effect_slot_record::EffectSlot;
using offline_analysis_report::OfflineAnalysisReport;
using offline_analysis_report::OfflineAnalysisWarning;

inline constexpr std::uint32_t TRACKS_PER_SEGMENT = 8;
inline constexpr std::uint32_t SEGMENT_STATE_FLOATS = TRACKS_PER_SEGMENT * arena_layout::TRACK_STATE_FLOATS;  // 3984
// The mixer's crossfade (tail level) of each effect kind of a track position.
inline constexpr std::uint32_t SEGMENT_FADE_FLOATS = TRACKS_PER_SEGMENT * arena_layout::KIND_COUNT;
inline constexpr std::uint32_t NO_POSITION = 0xFFFFFFFFu;
inline constexpr std::uint32_t CELL_EXTRA = 12;  // effect cells of a track row beyond its chain slots
inline constexpr std::uint32_t MAX_VOICE_LIMIT = 768;
inline constexpr std::uint32_t DEFAULT_SYNTH_VOICES = 128;
inline constexpr std::size_t OWNED_BUFFER_ROOM = 14336;
inline constexpr std::size_t GROUP_TALLY_CAPACITY = 256;
inline constexpr std::size_t GROUP_TALLY_CELLS = 512;  // the tallies' lookup cells, a power of two
inline constexpr std::size_t SUBDIVISION_CAPACITY = 1024;
inline constexpr std::size_t GENERATED_COMMAND_CAPACITY = 256;
inline constexpr std::size_t LIMITER_STATE_FLOATS = 276;
inline constexpr std::size_t TRACK_RECORD_FLOATS = track_record::RECORD_FLOATS;
inline constexpr std::size_t METER_FLOATS = track_record::METER_FLOATS;
inline constexpr std::size_t SPECTRUM_BANDS_PER_TRACK = track_record::SPECTRUM_FLOATS;
inline constexpr float SPECTRUM_FLOOR = track_record::NO_SPECTRUM;

// When an arena's line pages are made: as it is built (the live engine: its
// render thread must never fault one in), or at their first touch (an offline
// job, which uses the lines of its own tracks' effects only; at 192 kHz a
// segment's lines are tens of megabytes).
enum class ArenaPages : std::uint8_t { Resident, OnFirstTouch };

// Zero-filled f32 arrays: effect state, the two delay-line channels and the
// mixer's crossfades, which the effect state does not hold.
struct ArenaSegment {
    using Line = std::vector<float, zero_pages::UnwrittenAllocator<float>>;
    std::vector<float> state;
    Line left;
    Line right;
    std::vector<float> fades;

    static std::unique_ptr<ArenaSegment> zeroed(std::size_t state_len, std::size_t line_len, std::size_t fade_len = 0,
                                                ArenaPages pages = ArenaPages::Resident);
    // A track segment (eight track positions) for the geometry; lines of at least 1 frame.
    static std::unique_ptr<ArenaSegment> for_tracks(const ArenaGeometry& geometry,
                                                    ArenaPages pages = ArenaPages::Resident);
    // The return buses' segment for the geometry; lines of at least 1 frame.
    static std::unique_ptr<ArenaSegment> for_buses(const ArenaGeometry& geometry,
                                                   ArenaPages pages = ArenaPages::Resident);
    // Whether a track segment's lines are as long as the geometry lays them out.
    bool fits_tracks(const ArenaGeometry& geometry) const noexcept;
};

// A whole effect arena laid out for another rate, built on a control thread
// for a workspace of `tracks` tracks: its track segments, the return buses'
// segment and the output limiter's look-ahead lines. The render thread
// exchanges the workspace's arena for it without allocating, and the old
// arena leaves in it through the retired queue.
struct ArenaRelayout {
    float sample_rate = 0.0f;  // Hz, the rate the arena is laid out for
    // Room for every segment the workspace may hold, so the exchange can
    // take back more segments than it brings.
    std::vector<std::unique_ptr<ArenaSegment>> segments;
    std::unique_ptr<ArenaSegment> bus_segment;
    std::vector<float> output_limiter_left;
    std::vector<float> output_limiter_right;
    // The relayout it was sent with: its token carries the same serial.
    std::uint64_t serial = 0;
    // Set by the render thread when the workspace refused this arena, with
    // the rate (Hz) of the arena the workspace kept.
    bool refused = false;
    float kept_rate = 0.0f;

    // `segments` zeroed track segments (at least 1, at most one per eight tracks).
    static std::unique_ptr<ArenaRelayout> for_rate(float sample_rate, std::uint64_t tracks, std::uint64_t segments);
};

// A smoothed mix value: current, target, step per frame, frames left.
struct LinearRamp {
    float current = 0.0f;
    float target = 0.0f;
    float step = 0.0f;
    std::uint32_t remaining = 0;

    static constexpr LinearRamp at(float value) noexcept { return {value, value, 0.0f, 0}; }
    // Towards `to` over `frames` frames from the current value; 0 frames jump there.
    void ramp_to(float to, std::uint32_t frames) noexcept {
        target = to;
        if (frames == 0) {
            current = to;
            step = 0.0f;
            remaining = 0;
            return;
        }
        step = (to - current) / static_cast<float>(frames);
        remaining = frames;
    }
};

struct TrackState {
    std::vector<EffectSlot> effect_slots;  // the insert chain, sized once by prebuilt
    std::array<EffectSlot, effect_slot::KIND_COUNT> kind_slots{};
    std::uint64_t instrument_identity = 0;
    LinearRamp gain = LinearRamp::at(1.0f);
    LinearRamp pan = LinearRamp::at(0.0f);
    LinearRamp instrument_level = LinearRamp::at(1.0f);
    LinearRamp instrument_tone = LinearRamp::at(0.5f);
    LinearRamp instrument_attack = LinearRamp::at(0.5f);
    LinearRamp instrument_release = LinearRamp::at(0.5f);
    std::uint32_t track_id = 0;
    float synth_source_hz = 440.0f;
    float synth_source_level = 0.15f;
    float synth_source_phase = 0.0f;
    std::uint32_t synth_source_waveform = 0;
    std::array<float, 3> mix_state{-1.0f, -1.0f, -1.0f};
    bool mute = false;
    bool solo = false;
    bool active = true;
    bool synth_source_on = false;
    // Set by a plan install for each track of the plan; the pooled state
    // carries it, so nothing is allocated for it.
    bool in_installed_plan = false;
    std::uint8_t live_marks = 0;
    // Where the track's effect memory lives in the arena, for the track's
    // whole life: segment position / 8, block position % 8.
    std::uint32_t arena_position = NO_POSITION;

    // Back to the values of a new track (chain cleared, kind copies none),
    // keeping the chain's storage.
    void renew(std::uint32_t id) noexcept;
    effect_kind_banks::TrackSlotsView slots_view() noexcept {
        return {std::span<EffectSlot>(effect_slots), std::span<EffectSlot, effect_slot::KIND_COUNT>(kind_slots)};
    }
};

// The workspace's hold on a registered sample buffer.
struct OwnedSampleBuffer {
    runtime_commands::SharedSamples left;
    runtime_commands::SharedSamples right;
    runtime_commands::SharedLevels levels;
};
using OwnedBufferMap = fixed_map::FixedMap<OwnedSampleBuffer>;

// Fresh containers a "reset" swaps in, built on the control side so the render
// thread exchanges them without allocating; the old ones (the sample buffers
// and the installed plan) leave in it through the retired queue.
struct ResetPayload {
    OwnedBufferMap owned_buffers{OWNED_BUFFER_ROOM};
    engine_playback_plan::InstalledPlanBlock installed_plan;  // empty

    static std::unique_ptr<ResetPayload> fresh() { return std::make_unique<ResetPayload>(); }
};

struct ScheduledEntry {
    std::uint8_t group_present = 0;
    std::uint64_t group_handle = 0;
    std::uint8_t id_present = 0;
    std::uint64_t id_handle = 0;
    double due_seconds = 0.0;
    std::uint64_t sequence = 0;
    std::uint32_t action_slot = 0;
};

struct DueGroup {
    std::uint64_t frame_offset = 0;
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

struct GroupTally {
    std::uint64_t group_handle = 0;
    std::uint32_t count = 0;
};

// A play request that waits for the plan it is fenced to.
struct DeferredTransport {
    bool tempo_given = false;
    float tempo_bpm = 0.0f;
    runtime_commands::RuntimeCommand::PlanRequirement required_plan;
    std::uint64_t configure_generation = 0;
    double position_beats = 0.0;
    bool reset_tails = true;
    bool clear_scheduled_commands = true;
    bool position_given = true;  // false: starts where the transport stands when released
};

struct RenderWorkspace {
    // ---- tracks and configuration ----
    std::vector<TrackState> track_pool;  // capacity track_count; acquire_track takes from the end
    fixed_map::FixedMap<TrackState> track_map;
    std::uint64_t block_frames = 1;
    std::uint64_t track_count = 1;
    std::uint64_t effect_count = 1;
    std::uint64_t cell_stride = 1 + CELL_EXTRA;
    // The rate the effect arena and the output limiter's lines are laid out
    // for: the configured rate, or the rate the workspace renders at when
    // that is known (a device's). Effects keep within their rings whatever
    // the rate they render at.
    float sample_rate = 48000.0f;
    std::uint32_t config_max_voices = 1;
    std::uint32_t config_max_synth_voices = DEFAULT_SYNTH_VOICES;
    std::array<std::uint64_t, 3> admission_capacities{};
    runtime_commands::Owned<voice_engines::VoiceEngines> voices;
    OwnedBufferMap owned_buffers{OWNED_BUFFER_ROOM};
    // Arena positions not held by a track (lowest handed out first), and per
    // position the effect kinds whose memory the mixer may have written since
    // it was last zeroed (bit kind - 1).
    std::vector<std::uint32_t> free_positions;
    std::vector<std::uint16_t> position_dirty;

    // ---- effects and arena ----
    std::vector<std::unique_ptr<ArenaSegment>> arena_segments;  // capacity ceil(track_count / 8)
    std::uint64_t arena_track_capacity = 0;
    std::unique_ptr<ArenaSegment> bus_segment;
    ArenaGeometry geometry{0.0f};
    std::vector<float> bank_headers;
    std::vector<float> bank_params;
    // Per track row, the leading cells the current chunk laid out (the mix
    // reads no further); every other cell is zero in both banks and points
    // at the first segment. The next chunk clears only these.
    std::vector<std::uint32_t> row_cell_ends;
    std::uint64_t laid_rows = 0;  // rows that may have cells laid out
    // The chunk's mixed rows' track states, found once per chunk (no command
    // runs while a chunk is prepared, so they stay put).
    std::vector<TrackState*> row_tracks;
    // Per cell and, in the last three entries, per return bus: state, left
    // line, right line and the mixer's crossfade.
    std::array<std::vector<float*>, 4> cell_pointer_tables;
    EffectSlot output_slot{};
    std::array<EffectSlot, 3> bus_slots{EffectSlot::none(), EffectSlot::none(), EffectSlot::none()};
    std::vector<float> output_limiter_state;
    std::vector<float> output_limiter_left;
    std::vector<float> output_limiter_right;

    // ---- scheduled-command store ----
    std::vector<ScheduledEntry> scheduled_index;  // sorted by (due time, sequence); room for SCHEDULED_COMMAND_LIMIT
    std::vector<runtime_commands::RuntimeCommand::ScheduledAction> scheduled_actions;
    std::vector<std::uint32_t> free_action_slots;
    std::uint64_t scheduled_sequence = 0;
    std::vector<std::uint32_t> due_action_slots;
    std::uint64_t due_count = 0;
    std::vector<DueGroup> due_groups;
    std::uint64_t due_group_count = 0;
    // Per-group counts of the stored commands, kept as commands are stored
    // and leave the store, so publishing them costs the same however many
    // are pending. `group_tally_cells` finds a handle's pair (open
    // addressing, pair index + 1, 0 empty); entries of groups that found no
    // free pair go uncounted, and the tallies are counted again from the
    // store once a pair frees up for them.
    std::vector<GroupTally> group_tallies;
    std::uint64_t group_tally_count = 0;
    std::vector<std::uint16_t> group_tally_cells;
    std::uint32_t group_tally_uncounted = 0;
    bool group_tallies_stale = false;
    // Every clear of the whole store counts here, so a chunk can tell that an
    // action it applied cleared the actions due after it.
    std::uint64_t schedule_clears = 0;

    // ---- plans, automation and generated commands ----
    std::optional<runtime_commands::RuntimeCommand> pending_command;
    // A plan taken from the mailbox that waits for the commands published
    // before it.
    std::unique_ptr<plan_mailbox::MailboxPlan> pending_plan;
    // The installed plan's scheduler, automation and working lists (all
    // absent or without room while no plan is installed); exchanged whole
    // with a prepared plan on install.
    engine_playback_plan::InstalledPlanBlock installed_plan;
    std::optional<DeferredTransport> deferred_transport;
    std::uint64_t generation = 0;
    std::uint64_t clear_generation = 0;
    std::uint32_t clear_serial = 0;
    std::vector<std::uint64_t> subdivision_offsets;
    std::vector<runtime_commands::RuntimeCommand> generated_commands;
    bool plan_install_pending = false;
    bool relocation_deferred = false;

    // ---- mix buffers ----
    std::vector<std::uint32_t> track_order;
    std::vector<float> track_records;
    std::vector<float> track_input_left;
    std::vector<float> track_input_right;
    std::vector<float> output_left;
    std::vector<float> output_right;
    std::vector<float> meters;
    render_profile::RenderProfile profile;
    mixer::MixSegmentStats segment_stats;  // the block statistics
    // A tail reset asked for and not done yet (see reset_tails).
    bool tail_reset_pending = false;
    LinearRamp master_gain = LinearRamp::at(1.0f);
    float reported_master_gain = 1.0f;
    float tone_phase = 0.0f;

    // ---- spectrum and diagnostics ----
    std::vector<dsp::spectrum_analyzer::TrackSpectrumTap> track_spectrum_taps;
    dsp::spectrum_analyzer::TrackSpectrumTap master_spectrum_tap;
    std::optional<std::uint64_t> master_tap_lent_row;
    std::vector<float> spectrum_peaks;
    // Per row, nonzero while the mix may have written its spectrum peaks;
    // unmarked rows hold no data.
    std::vector<std::uint8_t> spectrum_marks;
    std::vector<diagnostics_snapshot::TrackDiagnosticsSnapshot> diagnostics_tracks;
    // Per entry, whether its spectra (in diagnostics_tracks, and in the hub's
    // entry as this workspace last published it) hold no data, so
    // publication copies spectra only where they changed. The hub's are
    // unknown until this workspace has published the entry once.
    std::vector<std::uint8_t> diagnostics_spectra_clear;
    std::vector<std::uint8_t> hub_spectra_clear;
    std::uint32_t late_scheduled_count = 0;
    std::uint32_t failed_note_on_count = 0;
    std::uint64_t command_phase_ns = 0;
    std::uint64_t plan_install_ns = 0;
    // An offline analysis's taps (never on a live workspace): lent to the mix
    // for each segment; the cursor counts the frames rendered since
    // begin_offline_analysis and places each segment in the render.
    std::unique_ptr<analysis::OfflineAnalysisTapCollector> tap_collector;
    std::uint64_t tap_collector_cursor = 0;

    // ---- transport ----
    double transport_position = 0.0;
    bool loop_enabled = false;
    double loop_start = 0.0;
    double loop_end = 0.0;
    bool playing = false;
    float tempo_bpm = 120.0f;
    double engine_clock_seconds = 0.0;
    double snapshot_beats = 0.0;
    double snapshot_tempo = 0.0;
    bool snapshot_playing = false;

    explicit RenderWorkspace(std::uint64_t tracks);

    // Control side. initial_tracks (at least 1) decides how many arena
    // segments come with the workspace; further ones arrive as spare segments.
    // The arena is laid out for `layout_rate` (Hz), by default the configured rate.
    static std::unique_ptr<RenderWorkspace> prebuilt(const engine_config::EngineConfig& config,
                                                     std::uint64_t initial_tracks);
    static std::unique_ptr<RenderWorkspace> prebuilt(const engine_config::EngineConfig& config,
                                                     std::uint64_t initial_tracks, float layout_rate,
                                                     ArenaPages pages = ArenaPages::Resident);

    // Resets the block, then applies the configured sampler and synth voice
    // limits (in that order, so the reset cannot undo the configured synth
    // limit), and keeps it. A block already held is handed back.
    runtime_commands::Owned<voice_engines::VoiceEngines> install_voices(
        runtime_commands::Owned<voice_engines::VoiceEngines> block) noexcept;

    // The track's state, a pooled state made new for an unknown id (with an
    // arena position of its own, its memory zeroed), or null when the id is
    // new and the pool is empty.
    TrackState* acquire_track(std::uint32_t track_id) noexcept;
    // Gives a track's state and arena position back; false when the id is unknown.
    bool release_track(std::uint32_t track_id) noexcept;
    // Every track back to the pool and every arena position free.
    void release_all_tracks() noexcept;

    // The arena segment covering a position, or null while none covers it.
    ArenaSegment* segment_of(std::uint32_t position) const noexcept;
    // Appends a spare track segment; false (nothing taken) when the arena
    // covers every track already or the segment is not laid out for its geometry.
    bool add_arena_segment(std::unique_ptr<ArenaSegment>& segment) noexcept;
    // Exchanges the arena (track segments, buses, output limiter lines) for
    // one laid out for another rate; the old arena is left in `incoming`.
    // Every effect's memory starts from silence. False, and nothing
    // exchanged, when `incoming` is not a whole arena.
    bool exchange_arena(ArenaRelayout& incoming) noexcept;
    // Zeroes one effect kind's state, lines and crossfade at a position (or,
    // with bus, of a return bus) in its segment.
    void clear_kind(std::uint32_t position, std::uint32_t kind) noexcept;
    void clear_bus(std::size_t bus) noexcept;
    // Clears every return bus whose source slot is remembered: only those can
    // hold sound, since the mixer feeds a bus only from a send or a tail
    // cell, each of which remembers its slot. Whoever forgets a slot by other
    // means than the bus-tail step clears its bus first.
    void clear_remembered_buses() noexcept;

    // Asks for every effect tail to go (the tracks' effect memory and the
    // return buses). Only marks the request: however many commands of a block
    // ask, the work is done once, by settle_tail_reset, before the arena is
    // next read or written, which sounds the same as clearing at each command.
    void reset_tails() noexcept;
    // Does an asked-for tail reset: zeroes only what may hold sound (the
    // effect kinds the mixer may have written at each arena position, the
    // return buses whose source slot is remembered) and the block statistics.
    // At a chunk's start (`cells_laid` false) the positions' dirty marks and
    // the remembered bus slots go too; inside a chunk they stay, since the
    // chunk's cells, already laid out, write there again.
    void settle_tail_reset(bool cells_laid) noexcept;

    // Mix segment: frames [start, start + frames) of the current chunk
    // through the engine mix, with the output limiter, master gain and clamp
    // when the output slot holds an enabled limiter; merges the segment's
    // statistics into `block`.
    void render_mix_segment(std::uint64_t start, std::uint64_t frames, std::uint64_t chunk_frames,
                            std::uint64_t track_count, bool playing, float sample_rate, float tone_hz, float tone_level,
                            bool tone_on, mixer::MixSegmentStats& block) noexcept;

    // Transport segment: frames [start, start + frames) of the chunk, rendered
    // piece by piece with the plan's actions and automation applied at their
    // frames and the transport advanced after each piece. Returns the frames mixed.
    std::uint64_t render_transport_segment(std::uint64_t start, std::uint64_t frames, std::uint64_t chunk_frames,
                                           std::uint64_t track_count, bool tone_on, float sample_rate, float tone_hz,
                                           float tone_level, runtime_hub::EngineRuntime& runtime,
                                           mixer::MixSegmentStats& block) noexcept;

    // Timeline conversions with the installed plan's tempo map, else the
    // workspace tempo.
    double seconds_at(runtime_commands::TimePosition position) const noexcept;
    double beats_at(runtime_commands::TimePosition position) const noexcept;

    // Renders one block into the interleaved output (output.size() samples of
    // `channels` interleaved channels) on the thread that owns the workspace:
    // the device callback or an offline loop. The tone arguments are handed
    // to the mix unchanged.
    void render_into_with_command_applier(std::span<float> output, std::size_t channels,
                                          runtime_hub::EngineRuntime& runtime, bool tone_on, float sample_rate,
                                          float tone_hz, float tone_level) noexcept;

    std::optional<std::uint32_t> store_scheduled_action(
        runtime_commands::RuntimeCommand::ScheduledAction&& action) noexcept;
    bool insert_scheduled_command(const ScheduledEntry& entry) noexcept;
    // Puts an action slot on the free list (when the list has room), its
    // synth note-on's patch reference handed back to the patch table for a
    // control thread to drop: kept, the patch would live on until the slot
    // is reused.
    void give_back_action_slot(std::uint32_t slot) noexcept;
    std::uint32_t clear_all_scheduled_commands(runtime_hub::EngineRuntime& runtime) noexcept;
    // Takes a command that leaves the store off its group's tally.
    void untally_scheduled(const ScheduledEntry& entry) noexcept;
    // The group tallies as the store holds them now (counted again from the
    // store only when entries went uncounted and a pair has freed up).
    void refresh_group_tallies() noexcept;
    std::uint32_t clear_scheduled_commands_matching(bool group_present, std::uint64_t group_handle, bool id_present,
                                                    std::uint64_t id_handle,
                                                    runtime_hub::EngineRuntime& runtime) noexcept;

    // Sizes the output limiter arrays for the workspace's rate (never grows
    // on the render thread: the sizes depend only on the rate).
    void ensure_output_limiter_arena();

    std::uint64_t arena_segment_capacity() const noexcept { return arena_segments.capacity(); }

    // Offline analysis thread, on its private workspace: arms the taps of a
    // target kind (clip 0, track 1, anything else mix) over the frames
    // [first_frame, end_frame), replacing any earlier collector; an invalid
    // rate arms nothing. Then, after the last block, finishes every analyser
    // (the flag only enables the tail-cut warning); none without a collector.
    std::expected<void, analysis::AnalysisInputError> begin_offline_analysis(std::uint32_t kind,
                                                                             std::uint32_t target_track_id,
                                                                             std::uint64_t first_frame,
                                                                             std::uint64_t end_frame,
                                                                             float sample_rate);
    std::optional<OfflineAnalysisReport> finish_offline_analysis(bool tail_was_cut);

private:
    void release_entry(const ScheduledEntry& entry, runtime_hub::EngineRuntime& runtime) noexcept;
    void zero_position(std::uint32_t position) noexcept;
};

// The transport's path through one transport segment of `frames` frames
// while it plays: the pieces between loop wraps and the position at any
// frame. A position at or past the loop end (within 1e-9 s) wraps at frame 0
// first; after a wrap the segment ends at loop start + (frames left) / rate,
// so positions follow from the frames rendered since the wrap. A loop
// shorter than 0.001 s does not loop.
class TransportPath {
public:
    struct Piece {
        double start = 0.0;  // seconds
        double end = 0.0;
        std::uint64_t base = 0;  // first frame in the segment
        std::uint64_t frames = 0;
        bool wraps = false;         // ends on the loop end: a wrap at base + frames
        bool segment_ends = false;  // the segment ends on the loop end too
    };

    TransportPath(const RenderWorkspace& ws, std::uint64_t frames, float rate) noexcept;

    // Wraps at frame 0, before the first piece.
    bool wraps_first() const noexcept { return wraps_first_; }
    // The next piece; false once the path is done.
    bool next(Piece& piece) noexcept;
    // The position after `frame` frames (frame never lower than in a previous call).
    double position_at(std::uint64_t frame) noexcept;

private:
    double t_ = 0.0;
    double segment_end_ = 0.0;
    std::uint64_t base_ = 0;
    std::uint64_t frames_ = 0;
    double rate_ = 1.0;
    double loop_start_ = 0.0;
    double loop_end_ = 0.0;
    bool looping_ = false;
    bool wraps_first_ = false;
    bool done_ = false;
    bool after_wrap_ = false;
    // position_at: the latest wrap at or before the frame asked for, and the
    // next wrap ahead.
    std::uint64_t anchor_frame_ = 0;
    double anchor_position_ = 0.0;
    std::optional<std::uint64_t> next_wrap_;
    bool wraps_scanned_ = false;
};

// After the output limiter: the master gain (clamped to 0..4), then a frame
// with a non-finite sample silenced on both channels, else samples beyond
// +-8 clamped.
void master_gain_and_clamp(std::span<float> left, std::span<float> right, float gain) noexcept;

// Frames of the output limiter's look-ahead at a rate: trunc(0.005 x r) + 8, or 2.
std::uint64_t output_limiter_frames(float sample_rate) noexcept;

}  // namespace engine_runtime::render_workspace
