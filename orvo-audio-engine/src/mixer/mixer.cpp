#include "mixer/mixer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "analysis/tap_collector.h"
#include "dsp/oscillator.h"
#include "effects/effect_block.h"
#include "effects/effect_params.h"
#include "effects/effect_slot.h"
#include "effects/effects_compressor.h"
#include "effects/effects_limiter.h"
#include "numeric.h"
#include "sampler/region_player.h"
#include "sampler/sampler_render.h"
#include "synth/render.h"
#include "voice_engines.h"

namespace mixer {
namespace {

using namespace track_record;  // the track's records and their fields
using dsp::spectrum_analyzer::SpectrumAnalyzer;
using dsp::spectrum_analyzer::TrackSpectrumTap;
using render_profile::now_ns;
using render_profile::span_ns;
namespace es = effect_slot;
using es::EffectKind;

using numeric::TWO_PI;
constexpr float QUARTER_PI = 0.25f * std::numbers::pi_v<float>;
constexpr float SILENT = 1e-6f;         // a crossfade or send level at or below this is off
constexpr float AUDIBLE_TAIL = 0.001f;  // a fading effect above this counts as a tail
// A bus ringing out on silence has rung out once a whole chunk of its output
// and all its delay memory lie below this: -200 dBFS, 56 dB under half a
// 24-bit step (2^-24, -144 dBFS), so that stopping there changes no sample of
// a 24-bit output even at the largest master gain (+12 dB). The reverb never
// reaches zeros: every value it stores carries a 1e-25 offset against
// denormals (its output settles near 2e-26) and what falls under 1e-20 is
// snapped to that offset, both far below the floor. Delay and chorus feedback
// tails cross the floor minutes before they would decay to zeros.
constexpr float TAIL_FLOOR = 1e-10f;
constexpr std::size_t HEADER = es::HEADER_VALUES;

// A slot's kind as the code its header carries.
constexpr std::int32_t code(EffectKind kind) noexcept { return static_cast<std::int32_t>(kind); }

// Code 0 (or below) is an empty slot; a code above the known kinds still
// counts as held and is run as the effect block runs it (not at all).
constexpr bool holds_effect(std::int32_t kind) noexcept { return kind >= code(EffectKind::Filter); }
constexpr bool known_kind(std::int32_t kind) noexcept {
    return kind >= code(EffectKind::Filter) && kind <= code(EffectKind::Spectrum);
}
// Delay to spectrum: the kinds counted as heavy, costing two units.
constexpr bool heavy_kind(std::int32_t kind) noexcept {
    return kind >= code(EffectKind::Delay) && kind <= code(EffectKind::Spectrum);
}
// Delay, chorus and reverb: a fading slot of these rings out on silence.
constexpr bool rings_out_kind(std::int32_t kind) noexcept {
    return kind >= code(EffectKind::Delay) && kind <= code(EffectKind::Reverb);
}

// Return bus b serves one kind: reverb, chorus, delay.
constexpr std::array<std::int32_t, BUS_COUNT> BUS_KIND = {code(EffectKind::Reverb), code(EffectKind::Chorus),
                                                          code(EffectKind::Delay)};
// Parameters a return bus copies from its source slot, by kind 1..9.
constexpr std::array<std::uint32_t, 9> BUS_PARAM_COUNT = {5, 3, 9, 5, 7, 7, 7, 6, 1};
// The wet parameter a return bus forces to 1.0, by bus.
constexpr std::array<std::size_t, BUS_COUNT> BUS_WET_PARAM = {1, 3, 2};

enum class Route { Insert, Send, Fading };

Route route_of(float v) noexcept {
    if (std::fabs(v - 1.0f) < 0.5f) return Route::Send;
    if (std::fabs(v - 2.0f) < 0.5f) return Route::Fading;
    return Route::Insert;
}

bool flag(float v) noexcept { return v > 0.5f; }

// A float's magnitude as its bits: non-negative floats order as their bits
// do and NaN ranks above every number, so a peak taken this way (integer
// maxima, which vectorise) is never hidden by a NaN.
std::uint32_t magnitude_bits(float v) noexcept { return std::bit_cast<std::uint32_t>(v) & 0x7FFFFFFFu; }
constexpr std::uint32_t TAIL_FLOOR_BITS = std::bit_cast<std::uint32_t>(TAIL_FLOOR);

// A clamp where NaN takes the fallback (and an infinity the nearer end).
using effect_params::clamp_nan_or;

// Wraps a phase into [0, 2 pi): an increment above 2 pi would otherwise let
// a single subtraction fall behind and the phase grow without end.
float wrap_phase(float phase) noexcept {
    if (phase < TWO_PI) return phase;
    phase = std::fmod(phase, TWO_PI);
    return phase < TWO_PI ? phase : 0.0f;
}

// One step of a crossfade toward a target, landing on it within 1e-6.
float step_towards(float value, float target, float c) noexcept {
    const float next = target + (value - target) * c;
    return std::fabs(next - target) < SILENT ? target : next;
}

// A crossfade that only falls (fading slots): 0 once at or below 1e-6.
float step_down(float value, float c) noexcept {
    const float next = value * c;
    return next < SILENT ? 0.0f : next;
}

using Block = std::array<float, CHUNK_FRAMES>;

struct Slot {
    const float* header = nullptr;
    std::size_t row = 0;
    std::int32_t kind = 0;
    Route route = Route::Insert;
    bool enabled = false;
};

// Everything one call shares between its steps.
struct Mix {
    voice_engines::VoiceEngines& engine;
    const MixSegment& seg;
    MixSegmentStats& stats;
    render_profile::RenderProfile& profile;
    float c10 = 0.0f;           // the mixer's own crossfade coefficient (10 ms)
    std::size_t bus_entry = 0;  // first return-bus entry of the memory tables
    // Per track, the slot rows worth reading: the rows after them are empty.
    std::array<std::uint32_t, MAX_TRACK_ROWS> slot_ends{};

    std::size_t slot_end(std::size_t t) const noexcept { return slot_ends[t]; }

    float* record(std::size_t t) const noexcept { return seg.track_records.data() + t * RECORD_FLOATS; }
    float* meter(std::size_t t) const noexcept { return seg.meters.data() + t * METER_FLOATS; }

    Slot slot(std::size_t t, std::size_t j) const noexcept {
        Slot s;
        s.row = t * seg.slots_per_track + j;
        s.header = seg.slot_records.data() + s.row * HEADER;
        s.kind = numeric::saturating_cast<std::int32_t>(s.header[es::H_KIND]);
        s.route = route_of(s.header[es::H_ROUTE]);
        s.enabled = flag(s.header[es::H_ENABLED]);
        return s;
    }

    std::span<float> state_of(std::size_t entry, std::int32_t kind) const noexcept {
        float* p = seg.memory.state[entry];
        if (p == nullptr) return {};
        return {p, effect_block::state_floats(static_cast<std::uint32_t>(kind))};
    }

    // Runs an effect over the block in place with the memory of a table entry.
    void run_effect(std::int32_t kind, std::span<const float> header, std::span<const float> bank, std::size_t entry,
                    float smoothing, std::span<float> left, std::span<float> right) const noexcept {
        const std::uint64_t frames = ring_frames(static_cast<std::uint32_t>(kind), seg.memory.ring_rate);
        float* ring_l = seg.memory.left[entry];
        float* ring_r = seg.memory.right[entry];
        std::span<float> rl, rr;
        if (frames > 0 && ring_l != nullptr && ring_r != nullptr) {
            rl = {ring_l, static_cast<std::size_t>(frames)};
            rr = {ring_r, static_cast<std::size_t>(frames)};
        }
        effect_block::process_effect_block(static_cast<std::uint32_t>(kind), header, bank, state_of(entry, kind), rl,
                                           rr, seg.sample_rate, smoothing, left, right);
    }

    // A track slot's effect, timed into the effect totals.
    void run_slot(const Slot& s, std::size_t track, std::span<float> left, std::span<float> right) const noexcept {
        const std::uint64_t t0 = now_ns();
        run_effect(s.kind, {s.header, HEADER}, seg.param_bank, s.row,
                   effect_block::slot_smoothing_coefficient(s.header[es::H_RAMP_MS], seg.sample_rate), left, right);
        const std::uint64_t ns = span_ns(t0, now_ns());
        profile.effect_ns += ns;
        if (track < profile.track_effect_ns.size()) profile.track_effect_ns[track] += ns;
        if (s.row < profile.slot_ns.size()) profile.slot_ns[s.row] += ns;
    }

    bool has_memory(const Slot& s) const noexcept {
        return seg.memory.state[s.row] != nullptr && seg.memory.fade[s.row] != nullptr;
    }

    std::span<float> ring_of(const std::span<float* const> table, std::size_t entry, std::int32_t kind) const noexcept {
        float* p = table[entry];
        const std::uint64_t frames = ring_frames(static_cast<std::uint32_t>(kind), seg.memory.ring_rate);
        if (p == nullptr || frames == 0) return {};
        return {p, static_cast<std::size_t>(frames)};
    }

    // Zeroes an entry's effect state and, with rings, its delay memory: an
    // effect that stops being processed must not bring old audio back when
    // it runs again.
    void clear_memory(std::size_t entry, std::int32_t kind, bool rings) const noexcept {
        const std::span<float> state = state_of(entry, kind);
        std::fill(state.begin(), state.end(), 0.0f);
        if (!rings) return;
        for (const std::span<float> ring :
             {ring_of(seg.memory.left, entry, kind), ring_of(seg.memory.right, entry, kind)})
            std::fill(ring.begin(), ring.end(), 0.0f);
    }

    // Whether both delay rings of an entry lie below the tail floor: no echo
    // is still on its way out.
    bool rings_rung_out(std::size_t entry, std::int32_t kind) const noexcept {
        for (const std::span<const float> ring :
             {ring_of(seg.memory.left, entry, kind), ring_of(seg.memory.right, entry, kind)}) {
            constexpr std::size_t STRETCH = 4096;
            for (std::size_t at = 0; at < ring.size(); at += STRETCH) {
                const std::size_t end = std::min(ring.size(), at + STRETCH);
                std::uint32_t loudest = 0;
                for (std::size_t i = at; i < end; ++i) loudest = std::max(loudest, magnitude_bits(ring[i]));
                if (loudest >= TAIL_FLOOR_BITS) return false;
            }
        }
        return true;
    }

    bool state_silent(std::size_t entry, std::int32_t kind) const noexcept {
        const std::span<const float> state = state_of(entry, kind);
        return std::all_of(state.begin(), state.end(), [](float v) { return v == 0.0f; });
    }
};

// Whether a track's input planes hold only zeros (of either sign) over n frames.
bool plane_silent(const float* left, const float* right, std::size_t n) noexcept {
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < n; ++i)
        bits |= std::bit_cast<std::uint32_t>(left[i]) | std::bit_cast<std::uint32_t>(right[i]);
    return (bits & 0x7FFFFFFFu) == 0;
}

bool view_complete(const MixSegment& seg) noexcept {
    const auto& m = seg.memory;
    const std::size_t entries = m.state.size();
    if (entries < BUS_COUNT || m.left.size() != entries || m.right.size() != entries || m.fade.size() != entries)
        return false;
    const std::uint64_t rows = seg.track_count * seg.slots_per_track;
    if (seg.track_count != 0 && (seg.slots_per_track == 0 || rows / seg.slots_per_track != seg.track_count))
        return false;
    return rows <= entries - BUS_COUNT;
}

bool arrays_fit(const MixSegment& seg) noexcept {
    const std::uint64_t n = seg.track_count;
    const std::uint64_t rows = n * seg.slots_per_track;
    return n <= MAX_TRACK_ROWS && seg.out_left != nullptr && seg.out_right != nullptr &&
           seg.track_records.size() / RECORD_FLOATS >= n && seg.meters.size() / METER_FLOATS >= n &&
           seg.spectrum_rows.size() / SPECTRUM_FLOATS >= n && seg.taps.size() >= n &&
           seg.slot_records.size() / HEADER >= rows &&
           (n == 0 || (seg.planes_left != nullptr && seg.planes_right != nullptr));
}

// Step 3 and 4: per-track voice counts, then the three voice stages.
void render_voices(Mix& mix) noexcept {
    auto& engine = mix.engine;
    const MixSegment& seg = mix.seg;
    auto& p = mix.profile;
    const std::size_t n = std::min<std::size_t>(seg.track_count, p.track_sampler_voices.size());
    std::fill_n(p.track_sampler_voices.begin(), n, 0u);
    std::fill_n(p.track_region_voices.begin(), n, 0u);
    std::fill_n(p.track_synth_voices.begin(), n, 0u);
    const float* records = seg.track_records.data();
    const auto count = [&](std::vector<std::uint32_t>& counts, std::uint32_t track) {
        const auto row = track_lookup::find_track(records, seg.track_count, RECORD_FLOATS, track);
        if (row && *row < n) counts[*row] += 1;
    };
    const std::size_t sampler_limit = std::min<std::size_t>(engine.sampler_voice_limit, engine.sampler_voices.size());
    for (std::size_t i = 0; i < sampler_limit; ++i)
        if (engine.sampler_voices[i].active) count(p.track_sampler_voices, engine.sampler_voices[i].track_id);
    const std::size_t region_limit = std::min<std::size_t>(engine.regions.slot_limit, engine.regions.slots.size());
    for (std::size_t i = 0; i < region_limit; ++i)
        if (engine.regions.slots[i].active) count(p.track_region_voices, engine.regions.slots[i].track_id);
    const std::size_t synth_limit = std::min<std::size_t>(engine.synth.voice_limit, engine.synth.voices.size());
    for (std::size_t i = 0; i < synth_limit; ++i)
        if (engine.synth.voices[i].active) count(p.track_synth_voices, engine.synth.voices[i].track_id);

    // Each stage's time is shared out by that stage's voice counts.
    const auto share = [&](std::uint64_t ns, const std::vector<std::uint32_t>& counts) {
        std::uint64_t total = 0;
        for (std::size_t t = 0; t < n; ++t) total += counts[t];
        if (ns == 0 || total == 0) return;
        for (std::size_t t = 0; t < n && t < p.track_voice_ns.size(); ++t)
            p.track_voice_ns[t] += ns * counts[t] / total;
    };

    std::uint64_t t0 = now_ns();
    sampler_render::SamplerRenderContext sctx{seg.planes_left, seg.planes_right, seg.plane_stride,
                                              records,         seg.track_count,  RECORD_FLOATS};
    sampler_render::render_sampler_voices(engine, sctx, seg.frames, seg.sample_rate);
    std::uint64_t t1 = now_ns();
    p.sampler_ns += span_ns(t0, t1);
    share(span_ns(t0, t1), p.track_sampler_voices);

    region_player::RegionRenderContext rctx{seg.planes_left,
                                            seg.planes_right,
                                            seg.plane_stride,
                                            records,
                                            seg.track_count,
                                            RECORD_FLOATS,
                                            engine.regions.declick_frames(seg.sample_rate)};
    region_player::render_regions(engine, rctx, seg.frames);
    t0 = now_ns();
    p.region_ns += span_ns(t1, t0);
    share(span_ns(t1, t0), p.track_region_voices);

    synth::render_into_inputs(engine.synth, engine.sampler_buffers, seg.planes_left, seg.planes_right, seg.plane_stride,
                              seg.frames, seg.sample_rate, records, seg.track_count);
    t1 = now_ns();
    p.synth_ns += span_ns(t0, t1);
    share(span_ns(t0, t1), p.track_synth_voices);
}

using numeric::METER_FLOOR_DB;
constexpr float SILENT_METER[METER_FLOATS] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, METER_FLOOR_DB, 0.0f, METER_FLOOR_DB};

// Meters 5 to 8 from the first enabled compressor and limiter slots.
void dynamics_meters(const Mix& mix, std::size_t t, bool limiter_too) noexcept {
    float* meter = mix.meter(t);
    bool compressor_seen = false;
    bool limiter_seen = !limiter_too;
    meter[M_GAIN_REDUCTION_DB] = 0.0f;
    meter[M_COMPRESSOR_INPUT_DB] = METER_FLOOR_DB;
    if (limiter_too) {
        meter[M_LIMITER_INPUT_DB] = METER_FLOOR_DB;
        meter[M_LIMITER_REDUCTION_DB] = 0.0f;
    }
    for (std::size_t j = 0; j < mix.slot_end(t) && !(compressor_seen && limiter_seen); ++j) {
        const Slot s = mix.slot(t, j);
        if (!s.enabled) continue;
        if (s.kind == code(EffectKind::Compressor) && !compressor_seen) {
            compressor_seen = true;
            const auto state = mix.state_of(s.row, s.kind);
            using effects_compressor::S_GAIN_REDUCTION_DB, effects_compressor::S_LEVEL_DB;
            if (state.size() > std::max(S_GAIN_REDUCTION_DB, S_LEVEL_DB)) {
                const float reduction = state[S_GAIN_REDUCTION_DB], level = state[S_LEVEL_DB];
                meter[M_GAIN_REDUCTION_DB] = std::isfinite(reduction) ? std::max(reduction, 0.0f) : 0.0f;
                meter[M_COMPRESSOR_INPUT_DB] = std::isfinite(level) ? level : METER_FLOOR_DB;
            }
        } else if (s.kind == code(EffectKind::Limiter) && !limiter_seen) {
            limiter_seen = true;
            const auto state = mix.state_of(s.row, s.kind);
            using effects_limiter::S_GAIN_REDUCTION_DB, effects_limiter::S_LEVEL_DB;
            if (state.size() > std::max(S_GAIN_REDUCTION_DB, S_LEVEL_DB)) {
                const float level = state[S_LEVEL_DB], reduction = state[S_GAIN_REDUCTION_DB];
                meter[M_LIMITER_INPUT_DB] = std::isfinite(level) ? level : METER_FLOOR_DB;
                meter[M_LIMITER_REDUCTION_DB] = std::isfinite(reduction) ? std::max(reduction, 0.0f) : 0.0f;
            }
        }
    }
}

// Step 6: silent meters for inaudible tracks, slot counts for audible ones.
void pre_pass(Mix& mix, std::span<const bool> audible) noexcept {
    for (std::size_t t = 0; t < mix.seg.track_count; ++t) {
        float* meter = mix.meter(t);
        std::copy(std::begin(SILENT_METER), std::end(SILENT_METER), meter);
        meter[M_TRACK_ID] = mix.record(t)[R_TRACK_ID];
        if (!audible[t]) continue;
        std::uint32_t enabled = 0;
        std::uint32_t cost = 0;
        for (std::size_t j = 0; j < mix.slot_end(t); ++j) {
            const Slot s = mix.slot(t, j);
            if (!holds_effect(s.kind) || !s.enabled) continue;
            ++enabled;
            if (heavy_kind(s.kind)) mix.stats.heavy_slots += 1;
            if (s.route == Route::Send) continue;
            if (s.kind < code(EffectKind::Delay)) cost += 1;
            else if (heavy_kind(s.kind)) {
                cost += 2;
                mix.stats.tail_count += 1;
            }
        }
        meter[M_ENABLED] = static_cast<float>(enabled);
        meter[M_COST] = static_cast<float>(cost);
        mix.stats.effective_effects += enabled;
        mix.stats.routed_effects += enabled;
        mix.stats.cost_units += cost;
        mix.stats.audible_tracks += 1;
        dynamics_meters(mix, t, false);
    }
}

// The source slot of a return bus in this segment.
struct BusSource {
    bool present = false;
    std::size_t row = 0;
    std::int32_t kind = 0;
    bool enabled = false;
};

// Negative and NaN bus ids give bus 0, larger ones bus 2.
std::size_t bus_of(const Slot& s) noexcept {
    return std::min<std::uint32_t>(numeric::saturating_cast<std::uint32_t>(s.header[es::H_BUS_ID]), 2);
}

// Each bus's source slot: the last enabled send of an audible track, else
// the last disabled one (the bus then fades out). Only when no audible track
// sends to a bus do the inaudible tracks' sends stand in, by the same rule,
// so that the bus rings out (or fades out) with their settings.
std::array<BusSource, BUS_COUNT> pick_bus_sources(const Mix& mix, std::span<const bool> audible) noexcept {
    std::array<BusSource, BUS_COUNT> sources{};
    std::array<bool, BUS_COUNT> from_audible{};
    for (const bool heard : {true, false}) {
        for (std::size_t t = 0; t < audible.size(); ++t) {
            if (audible[t] != heard) continue;
            for (std::size_t j = 0; j < mix.slot_end(t); ++j) {
                const Slot s = mix.slot(t, j);
                if (!holds_effect(s.kind) || s.route != Route::Send) continue;
                const std::size_t b = bus_of(s);
                BusSource& src = sources[b];
                if (!heard && from_audible[b]) continue;
                if (src.present && src.enabled && !s.enabled) continue;
                src = BusSource{true, s.row, s.kind, s.enabled};
                from_audible[b] = heard;
            }
        }
    }
    return sources;
}

// Floats one segment may zero for tracks that stopped being heard: soloing
// one track of a full session would otherwise zero every other track's
// delay lines (48 MB for 63 delays) in one block. Later segments do the rest.
constexpr std::size_t CLEAR_BUDGET_FLOATS = std::size_t{1} << 19;

// A track that is not heard is not processed: the memory of its inserts and
// fading slots is cleared, so that nothing of it replays when the track is
// heard again. Its tails would not be heard meanwhile anyway. A slot whose
// state is all zero is clear already; the first slot of a segment is cleared
// whatever its size, the others while the budget lasts.
void stop_inaudible(const Mix& mix, std::size_t t, std::size_t& budget) noexcept {
    for (std::size_t j = 0; j < mix.slot_end(t); ++j) {
        const Slot s = mix.slot(t, j);
        if (!holds_effect(s.kind) || s.route == Route::Send || !mix.has_memory(s)) continue;
        float& fade = *mix.seg.memory.fade[s.row];
        const bool fading = s.route == Route::Fading;
        if (fading ? fade <= SILENT : mix.state_silent(s.row, s.kind)) continue;
        const std::size_t cost =
            mix.state_of(s.row, s.kind).size() +
            2 * static_cast<std::size_t>(ring_frames(static_cast<std::uint32_t>(s.kind), mix.seg.memory.ring_rate));
        if (cost > budget && budget < CLEAR_BUDGET_FLOATS) continue;
        budget -= std::min(cost, budget);
        mix.clear_memory(s.row, s.kind, true);
        // An insert keeps its crossfade: enabled, it comes back at full level.
        if (fading) fade = 0.0f;
    }
}

struct ChunkState {
    std::size_t start = 0;  // first frame of the chunk in the segment
    std::size_t frames = 0;
    std::array<Block, BUS_COUNT> bus_left{};
    std::array<Block, BUS_COUNT> bus_right{};
    std::array<bool, BUS_COUNT> bus_active{};
    std::array<BusSource, BUS_COUNT> bus_source{};  // the segment's sources
};

// Spectrum tap of one slot (step 10): feeds the analyser of the slot's kind.
void feed_tap(Mix& mix, std::size_t t, std::size_t j, std::int32_t kind, const float* header,
              std::span<const float> left, std::span<const float> right, std::uint16_t& fed_kinds) noexcept {
    if (!known_kind(kind)) return;
    TrackSpectrumTap& tap = mix.seg.taps[t];
    if (!tap.enabled || j >= tap.slot_bound) return;
    SpectrumAnalyzer* analyzer = tap.analyzer_for_kind(kind);
    if (analyzer == nullptr) return;
    const std::uint64_t t0 = now_ns();
    if (kind == code(EffectKind::Spectrum)) {
        const std::uint64_t offset = numeric::saturating_cast<std::uint64_t>(header[es::H_BANK_OFFSET]);
        const float decay = offset < mix.seg.param_bank.size() ? mix.seg.param_bank[offset] : 0.0f;
        analyzer->set_smoothing(clamp_nan_or(decay, 0.0f, 1.0f, decay));
    }
    analyzer->push_block(left, right);
    fed_kinds |= static_cast<std::uint16_t>(1u << (kind - code(EffectKind::Filter)));
    const std::uint64_t ns = span_ns(t0, now_ns());
    mix.profile.spectrum_ns += ns;
    if (t < mix.profile.track_spectrum_ns.size()) mix.profile.track_spectrum_ns[t] += ns;
}

// Step 9: the three passes over a track's slots.
void run_slots(Mix& mix, std::size_t t, std::span<float> left, std::span<float> right) noexcept {
    const std::size_t frames = left.size();
    Block dry_l, dry_r, wet_l, wet_r;
    std::uint16_t fed_kinds = 0;
    const float c10 = mix.c10;

    // Pass A: fading slots other than delay, chorus and reverb crossfade out in line.
    for (std::size_t j = 0; j < mix.slot_end(t); ++j) {
        const Slot s = mix.slot(t, j);
        if (!holds_effect(s.kind) || s.route != Route::Fading || rings_out_kind(s.kind) || !mix.has_memory(s)) continue;
        float& fade_ref = *mix.seg.memory.fade[s.row];
        float fade = fade_ref;
        if (!(std::isfinite(fade) && fade > SILENT)) continue;
        if (fade > AUDIBLE_TAIL) mix.stats.tail_count += 1;
        std::copy_n(left.begin(), frames, dry_l.begin());
        std::copy_n(right.begin(), frames, dry_r.begin());
        mix.run_slot(s, t, left, right);
        for (std::size_t i = 0; i < frames; ++i) {
            fade = step_down(fade, c10);
            left[i] = dry_l[i] + (left[i] - dry_l[i]) * fade;
            right[i] = dry_r[i] + (right[i] - dry_r[i]) * fade;
        }
        fade_ref = fade;
    }

    // Pass B: inserts (sends only feed their tap here).
    for (std::size_t j = 0; j < mix.slot_end(t); ++j) {
        const Slot s = mix.slot(t, j);
        if (!holds_effect(s.kind) || s.route == Route::Fading) continue;
        if (s.route == Route::Send) {
            feed_tap(mix, t, j, s.kind, s.header, left, right, fed_kinds);
            continue;
        }
        const float target = s.enabled ? 1.0f : 0.0f;
        float* fade_ptr = mix.has_memory(s) ? mix.seg.memory.fade[s.row] : nullptr;
        float fade = fade_ptr != nullptr && std::isfinite(*fade_ptr) ? *fade_ptr : 0.0f;
        if (fade_ptr == nullptr || (target == 0.0f && fade <= SILENT)) {
            feed_tap(mix, t, j, s.kind, s.header, left, right, fed_kinds);
            continue;
        }
        if (!s.enabled && fade > AUDIBLE_TAIL) mix.stats.tail_count += 1;
        std::copy_n(left.begin(), frames, dry_l.begin());
        std::copy_n(right.begin(), frames, dry_r.begin());
        mix.run_slot(s, t, left, right);
        if (step_towards(fade, target, c10) == fade) {
            // A crossfade whose step rounds back to itself (at its target, or
            // stalled a few units short of it) stays there: one gain for the chunk.
            for (std::size_t i = 0; i < frames; ++i) {
                left[i] = dry_l[i] + (left[i] - dry_l[i]) * fade;
                right[i] = dry_r[i] + (right[i] - dry_r[i]) * fade;
            }
        } else {
            for (std::size_t i = 0; i < frames; ++i) {
                fade = step_towards(fade, target, c10);
                left[i] = dry_l[i] + (left[i] - dry_l[i]) * fade;
                right[i] = dry_r[i] + (right[i] - dry_r[i]) * fade;
            }
        }
        *fade_ptr = fade;
        // Faded out: the slot stops here, so its memory must not wait for the
        // next enable to replay.
        if (target == 0.0f && fade <= SILENT) mix.clear_memory(s.row, s.kind, true);
        if (s.enabled) {
            feed_tap(mix, t, j, s.kind, s.header, left, right, fed_kinds);
        } else {
            feed_tap(mix, t, j, s.kind, s.header, std::span<const float>(dry_l.data(), frames),
                     std::span<const float>(dry_r.data(), frames), fed_kinds);
        }
    }

    // Pass C: fading delay, chorus and reverb ring out on silence.
    for (std::size_t j = 0; j < mix.slot_end(t); ++j) {
        const Slot s = mix.slot(t, j);
        if (s.route != Route::Fading || !rings_out_kind(s.kind) || !mix.has_memory(s)) continue;
        float& fade_ref = *mix.seg.memory.fade[s.row];
        float fade = fade_ref;
        if (!(std::isfinite(fade) && fade > SILENT)) continue;
        if (fade > AUDIBLE_TAIL) mix.stats.tail_count += 1;
        std::fill_n(wet_l.begin(), frames, 0.0f);
        std::fill_n(wet_r.begin(), frames, 0.0f);
        mix.run_slot(s, t, {wet_l.data(), frames}, {wet_r.data(), frames});
        for (std::size_t i = 0; i < frames; ++i) {
            fade = step_down(fade, c10);
            left[i] += wet_l[i] * fade;
            right[i] += wet_r[i] * fade;
        }
        fade_ref = fade;
    }

    // The spectrum rows of the kinds fed in this chunk.
    if (fed_kinds != 0) {
        if (t < mix.seg.spectrum_marks.size()) mix.seg.spectrum_marks[t] = 1;
        TrackSpectrumTap& tap = mix.seg.taps[t];
        float* rows = mix.seg.spectrum_rows.data() + t * SPECTRUM_FLOATS;
        for (std::int32_t kind = code(EffectKind::Filter); kind <= code(EffectKind::Spectrum); ++kind) {
            const auto row = static_cast<std::size_t>(kind - code(EffectKind::Filter));
            if ((fed_kinds & (1u << row)) == 0) continue;
            if (const SpectrumAnalyzer* analyzer = tap.analyzer_for_kind(kind)) {
                analyzer->write_db_row(std::span<float, dsp::spectrum_analyzer::BAND_COUNT>(
                    rows + row * dsp::spectrum_analyzer::BAND_COUNT, dsp::spectrum_analyzer::BAND_COUNT));
            }
        }
    }
}

// A gain or pan ramp of the track record as the mix reads it.
struct RecordRamp {
    float start = 0.0f;
    float target = 0.0f;
    float remaining = 0.0f;
    bool running = false;

    float at(std::uint64_t u) const noexcept {
        if (!running) return start;
        const float fu = static_cast<float>(u);
        return fu < remaining ? start + (fu / remaining) * (target - start) : target;
    }
};

RecordRamp record_ramp(const float* rec, std::size_t current, std::size_t target, std::size_t remaining, float lo,
                       float hi, float fallback) noexcept {
    RecordRamp r;
    r.start = clamp_nan_or(rec[current], lo, hi, fallback);
    r.running = std::isfinite(rec[target]) && rec[remaining] >= 1.0f;
    r.target = clamp_nan_or(rec[target], lo, hi, fallback);
    r.remaining = rec[remaining];
    return r;
}

// Steps 8 to 13 for one audible track and chunk.
void mix_track(Mix& mix, std::size_t t, ChunkState& chunk, std::span<double> sum_squares) noexcept {
    const MixSegment& seg = mix.seg;
    const std::size_t frames = chunk.frames;
    float* rec = mix.record(t);
    Block left{}, right{};

    // Step 8: track input, then the synthetic source.
    const std::size_t plane = t * seg.plane_stride;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t f = chunk.start + i;
        if (f >= seg.plane_stride) break;
        left[i] = seg.planes_left[plane + f];
        right[i] = seg.planes_right[plane + f];
    }
    const bool source_on = flag(rec[R_SOURCE_ON]);
    if (source_on) {
        const float hz = clamp_nan_or(rec[R_SOURCE_HZ], 20.0f, 12000.0f, 440.0f);
        const float level = clamp_nan_or(rec[R_SOURCE_LEVEL], 0.0f, 1.0f, 0.0f);
        const auto code = numeric::round_half_away<std::int32_t>(rec[R_SOURCE_WAVEFORM]);
        const auto waveform = static_cast<std::uint8_t>(code >= 0 && code <= 3 ? code : 0);
        const float omega = TWO_PI * hz / seg.sample_rate;
        float phase = std::isfinite(rec[R_SOURCE_PHASE]) ? rec[R_SOURCE_PHASE] : 0.0f;
        for (std::size_t i = 0; i < frames; ++i) {
            const float v = dsp::oscillator::render_waveform(waveform, phase, omega) * level;
            left[i] += v;
            right[i] += v;
            phase = wrap_phase(phase + omega);
        }
        rec[R_SOURCE_PHASE] = phase;
    }

    analysis::OfflineAnalysisTapCollector* const taps = seg.collector;
    const std::uint32_t track_id = taps != nullptr ? numeric::saturating_cast<std::uint32_t>(rec[R_TRACK_ID]) : 0;
    const std::span<const float> tap_left(left.data(), frames), tap_right(right.data(), frames);
    if (taps != nullptr) taps->observe_pre_fx(track_id, chunk.start, tap_left, tap_right);

    // Step 9 and 10: effect slots and their spectrum taps.
    run_slots(mix, t, {left.data(), frames}, {right.data(), frames});

    // Step 11: the post-effects analysis tap.
    if (taps != nullptr) taps->push_post_effects(track_id, chunk.start, tap_left, tap_right);

    // Step 12: fader and equal-power pan, ramped per frame of the segment.
    const RecordRamp gain = record_ramp(rec, R_GAIN, R_GAIN_TARGET, R_GAIN_REMAINING, 0.0f, 4.0f, 0.0f);
    const RecordRamp pan = record_ramp(rec, R_PAN, R_PAN_TARGET, R_PAN_REMAINING, -1.0f, 1.0f, 0.0f);
    if (!gain.running && !pan.running) {
        const float angle = (pan.start + 1.0f) * QUARTER_PI;
        const float gl = gain.start * std::cos(angle);
        const float gr = gain.start * std::sin(angle);
        for (std::size_t i = 0; i < frames; ++i) {
            left[i] *= gl;
            right[i] *= gr;
        }
    } else {
        for (std::size_t i = 0; i < frames; ++i) {
            const std::uint64_t u = chunk.start + i + 1;
            const float g = gain.at(u);
            const float angle = (pan.at(u) + 1.0f) * QUARTER_PI;
            left[i] *= g * std::cos(angle);
            right[i] *= g * std::sin(angle);
        }
    }
    if (taps != nullptr) taps->observe_post_fader(track_id, chunk.start, tap_left, tap_right);

    // Step 13: sends, then the track into the outputs and its meters.
    for (std::size_t j = 0; j < mix.slot_end(t); ++j) {
        const Slot s = mix.slot(t, j);
        if (!holds_effect(s.kind) || s.route != Route::Send || !s.enabled) continue;
        const std::size_t b = bus_of(s);
        const float target = clamp_nan_or(s.header[es::H_SEND_LEVEL], 0.0f, 1.0f, 0.0f);
        float current = rec[R_SEND_LEVEL + b];
        if (!(current >= 0.0f)) current = target;
        if (current > SILENT || target > SILENT) {
            chunk.bus_active[b] = true;
            const float c = effect_block::slot_smoothing_coefficient(s.header[es::H_RAMP_MS], seg.sample_rate);
            float* bus_l = chunk.bus_left[b].data();
            float* bus_r = chunk.bus_right[b].data();
            if (step_towards(current, target, c) == current) {
                // A send level whose step rounds back to itself stays there:
                // one gain for the chunk.
                for (std::size_t i = 0; i < frames; ++i) {
                    bus_l[i] += left[i] * current;
                    bus_r[i] += right[i] * current;
                }
            } else {
                for (std::size_t i = 0; i < frames; ++i) {
                    current = step_towards(current, target, c);
                    bus_l[i] += left[i] * current;
                    bus_r[i] += right[i] * current;
                }
            }
        }
        rec[R_SEND_LEVEL + b] = current;
    }
    float* meter = mix.meter(t);
    float peak = meter[M_PEAK];
    double squares = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        seg.out_left[chunk.start + i] += left[i];
        seg.out_right[chunk.start + i] += right[i];
        peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
        squares += static_cast<double>(left[i]) * left[i] + static_cast<double>(right[i]) * right[i];
    }
    meter[M_PEAK] = peak;
    sum_squares[t] += squares;
}

// Step 14: the return buses.
void mix_buses(Mix& mix, ChunkState& chunk) noexcept {
    const MixSegment& seg = mix.seg;
    const std::size_t frames = chunk.frames;
    const float c_bus = effect_block::slot_smoothing_coefficient(10.0f, seg.sample_rate);
    for (std::size_t b = 0; b < BUS_COUNT; ++b) {
        const BusSource& src = chunk.bus_source[b];
        const std::size_t entry = mix.bus_entry + b;
        float* fade_ptr = seg.memory.fade[entry];
        if (fade_ptr == nullptr || seg.memory.state[entry] == nullptr) continue;
        // A crossfade above 1e-6 means the bus's memory is live; at or below
        // it the memory is clear.
        float fade = std::isfinite(*fade_ptr) ? *fade_ptr : 0.0f;
        if (!src.present || src.kind != BUS_KIND[b]) {
            // Nothing can run this bus any more: drop what it held.
            if (fade > SILENT) {
                mix.clear_memory(entry, BUS_KIND[b], true);
                *fade_ptr = 0.0f;
            }
            continue;
        }
        float target = 1.0f;
        // Senders fell silent (level 0, muted, soloed away): the bus keeps
        // running on silence until its tail has died out.
        bool ringing_out = false;
        if (src.enabled && !chunk.bus_active[b]) {
            if (fade <= SILENT) continue;
            ringing_out = true;
            if (fade > AUDIBLE_TAIL) mix.stats.tail_count += 1;
        }
        if (!src.enabled) {
            if (fade <= SILENT) continue;
            target = 0.0f;
            if (fade > AUDIBLE_TAIL) mix.stats.tail_count += 1;
        }
        Block left = chunk.bus_left[b];
        Block right = chunk.bus_right[b];
        // The source slot's parameters with the wet level at full: the bus
        // returns only the effect.
        std::array<float, HEADER> header{};
        header[es::H_KIND] = static_cast<float>(src.kind);
        header[es::H_ENABLED] = 1.0f;
        header[es::H_BANK_OFFSET] = 0.0f;
        header[es::H_PARAM_COUNT] =
            static_cast<float>(BUS_PARAM_COUNT[static_cast<std::size_t>(src.kind - code(EffectKind::Filter))]);
        header[es::H_RAMP_MS] = 10.0f;
        std::array<float, es::PARAM_VALUES> params{};
        const std::size_t from = src.row * es::PARAM_VALUES;
        if (from + es::PARAM_VALUES <= seg.param_bank.size())
            std::copy_n(seg.param_bank.begin() + static_cast<std::ptrdiff_t>(from), es::PARAM_VALUES, params.begin());
        params[BUS_WET_PARAM[b]] = 1.0f;
        mix.run_effect(src.kind, header, params, entry, c_bus, {left.data(), frames}, {right.data(), frames});
        std::uint32_t loudest = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            fade = step_towards(fade, target, mix.c10);
            left[i] *= fade;
            right[i] *= fade;
            loudest = std::max({loudest, magnitude_bits(left[i]), magnitude_bits(right[i])});
        }
        *fade_ptr = fade;
        if (!src.enabled) {
            if (fade <= SILENT) mix.clear_memory(entry, src.kind, true);
            if (loudest == 0) continue;
        } else if (ringing_out && loudest < TAIL_FLOOR_BITS && mix.rings_rung_out(entry, src.kind)) {
            // The tail is gone: stop, with the state and what is left in the
            // rings under the floor cleared for the next start.
            mix.clear_memory(entry, src.kind, true);
            *fade_ptr = 0.0f;
            continue;
        }
        if (seg.collector != nullptr) {
            seg.collector->observe_bus_return(static_cast<std::uint8_t>(b), chunk.start, {left.data(), frames},
                                              {right.data(), frames});
        }
        for (std::size_t i = 0; i < frames; ++i) {
            seg.out_left[chunk.start + i] += left[i];
            seg.out_right[chunk.start + i] += right[i];
        }
    }
}

}  // namespace

std::uint64_t ring_frames(std::uint32_t kind, float sample_rate) noexcept {
    using numeric::saturating_cast;
    const float r = sample_rate;
    if (!(std::isfinite(r) && r > 0.0f)) return 0;
    switch (kind) {
        case code(EffectKind::Limiter):
            return numeric::saturating_add(saturating_cast<std::uint64_t>(0.005f * r), std::uint64_t{8});
        case code(EffectKind::Delay): return std::max<std::uint64_t>(512, saturating_cast<std::uint64_t>(r + r));
        case code(EffectKind::Chorus):
            return std::max<std::uint64_t>(
                512, numeric::saturating_add(saturating_cast<std::uint64_t>(0.05f * r), std::uint64_t{256}));
        case code(EffectKind::Reverb): return saturating_cast<std::uint64_t>(r);
        default: return 0;
    }
}

float process_synthetic_mix_observed(voice_engines::VoiceEngines& engine, const MixSegment& seg, MixSegmentStats& stats,
                                     render_profile::RenderProfile& profile) noexcept {
    // Step 1: checks, silence, count.
    if (!(seg.sample_rate > 0.0f) || !view_complete(seg) || !arrays_fit(seg)) return seg.tone_phase;
    const std::size_t frames = static_cast<std::size_t>(seg.frames);
    std::fill_n(seg.out_left, frames, 0.0f);
    std::fill_n(seg.out_right, frames, 0.0f);
    profile.segment_count = numeric::saturating_add(profile.segment_count, 1u);

    Mix mix{engine, seg, stats, profile};
    mix.c10 = std::exp(-1.0f / (0.01f * seg.sample_rate));
    mix.bus_entry = seg.memory.state.size() - BUS_COUNT;
    const std::size_t n = static_cast<std::size_t>(seg.track_count);
    // Each track's rows end after its last slot with a kind: every step
    // passes over rows without one, so none needs the rows after it.
    const bool hinted = seg.slot_ends.size() >= n;
    for (std::size_t t = 0; t < n; ++t) {
        std::uint64_t end =
            hinted ? std::min<std::uint64_t>(seg.slot_ends[t], seg.slots_per_track) : seg.slots_per_track;
        while (end > 0 && mix.slot(t, end - 1).kind < 1) --end;
        mix.slot_ends[t] = static_cast<std::uint32_t>(end);
    }

    // Steps 2 to 4: voices, unless nothing can sound.
    const bool voices_idle = engine.sampler_counters.active_voices == 0 && engine.synth.active_voice_count == 0 &&
                             engine.regions.active_slot_count == 0 && engine.regions.outgoing_active_count == 0;
    if (seg.playing || !voices_idle) render_voices(mix);

    // Step 5: solo rule. A track is audible when active, not muted and
    // soloed or no active track is soloed.
    bool any_solo = false;
    for (std::size_t t = 0; t < n; ++t) {
        const float* rec = mix.record(t);
        any_solo = any_solo || (flag(rec[R_ACTIVE]) && flag(rec[R_SOLO]));
    }
    std::array<bool, MAX_TRACK_ROWS> audible{};
    std::array<double, MAX_TRACK_ROWS> sum_squares{};
    const std::size_t rows = n;
    for (std::size_t t = 0; t < rows; ++t) {
        const float* rec = mix.record(t);
        audible[t] = flag(rec[R_ACTIVE]) && !flag(rec[R_MUTE]) && (flag(rec[R_SOLO]) || !any_solo);
    }

    // Step 6.
    pre_pass(mix, {audible.data(), rows});
    std::size_t clear_budget = CLEAR_BUDGET_FLOATS;
    for (std::size_t t = 0; t < rows; ++t)
        if (!audible[t]) stop_inaudible(mix, t, clear_budget);
    // An audible track without slots, source or input adds exactly nothing
    // and writes nothing back: it is left out of steps 8 to 13, which would
    // only mix its silence. Its meters are the silent ones pre_pass wrote.
    // An offline analysis hears every track's silence too.
    std::array<bool, MAX_TRACK_ROWS> mixed{};
    const std::size_t plane_frames = static_cast<std::size_t>(std::min<std::uint64_t>(seg.frames, seg.plane_stride));
    for (std::size_t t = 0; t < rows; ++t) {
        const bool idle =
            mix.slot_end(t) == 0 && !flag(mix.record(t)[R_SOURCE_ON]) &&
            plane_silent(seg.planes_left + t * seg.plane_stride, seg.planes_right + t * seg.plane_stride, plane_frames);
        mixed[t] = audible[t] && (!idle || seg.collector != nullptr);
    }

    // Steps 7 to 14, chunk by chunk.
    if (seg.spectrum_marks.size() >= n) {
        // Only rows an earlier call wrote hold values.
        for (std::size_t t = 0; t < n; ++t) {
            if (seg.spectrum_marks[t] == 0) continue;
            std::fill_n(seg.spectrum_rows.begin() + static_cast<std::ptrdiff_t>(t * SPECTRUM_FLOATS), SPECTRUM_FLOATS,
                        NO_SPECTRUM);
            seg.spectrum_marks[t] = 0;
        }
    } else {
        std::fill(seg.spectrum_rows.begin(),
                  seg.spectrum_rows.begin() + static_cast<std::ptrdiff_t>(n * SPECTRUM_FLOATS), NO_SPECTRUM);
    }
    ChunkState chunk;
    chunk.bus_source = pick_bus_sources(mix, {audible.data(), rows});
    for (std::size_t start = 0; start < frames; start += CHUNK_FRAMES) {
        chunk.start = start;
        chunk.frames = std::min(CHUNK_FRAMES, frames - start);
        for (std::size_t b = 0; b < BUS_COUNT; ++b) {
            chunk.bus_left[b].fill(0.0f);
            chunk.bus_right[b].fill(0.0f);
        }
        chunk.bus_active.fill(false);
        for (std::size_t t = 0; t < rows; ++t)
            if (mixed[t]) mix_track(mix, t, chunk, {sum_squares.data(), rows});
        const std::uint64_t t0 = now_ns();
        mix_buses(mix, chunk);
        profile.bus_ns += span_ns(t0, now_ns());
    }

    // Step 15: meters of the audible tracks.
    for (std::size_t t = 0; t < rows; ++t) {
        if (!audible[t]) continue;
        mix.meter(t)[M_RMS] = frames > 0 ? static_cast<float>(std::sqrt(sum_squares[t] / (2.0 * frames))) : 0.0f;
        dynamics_meters(mix, t, true);
    }

    // Step 16: calibration tone, only while the transport plays.
    float phase = seg.tone_phase;
    if (seg.playing && seg.tone_on) {
        const float level = clamp_nan_or(seg.tone_level, 0.0f, 1.0f, 0.0f);
        const float hz = clamp_nan_or(seg.tone_hz, 20.0f, 12000.0f, 440.0f);
        const float omega = TWO_PI * hz / seg.sample_rate;
        if (!std::isfinite(phase)) phase = 0.0f;
        for (std::size_t i = 0; i < frames; ++i) {
            const float v = std::sin(phase) * level;
            seg.out_left[i] += v;
            seg.out_right[i] += v;
            phase = wrap_phase(phase + omega);
        }
    }

    // Step 17: output gain and the safety clamp.
    const float g = clamp_nan_or(seg.output_gain, 0.0f, 4.0f, 0.0f);
    float peak = 0.0f;
    double squares = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        float l = seg.out_left[i] * g;
        float r = seg.out_right[i] * g;
        if (!std::isfinite(l) || !std::isfinite(r)) {
            l = r = 0.0f;
            stats.non_finite_frames += 1;
        } else if (std::fabs(l) > 8.0f || std::fabs(r) > 8.0f) {
            l = std::clamp(l, -8.0f, 8.0f);
            r = std::clamp(r, -8.0f, 8.0f);
            stats.clamped_frames += 1;
        }
        seg.out_left[i] = l;
        seg.out_right[i] = r;
        peak = std::max({peak, std::fabs(l), std::fabs(r)});
        squares += static_cast<double>(l) * l + static_cast<double>(r) * r;
    }
    stats.peak = peak;
    stats.rms = frames > 0 ? static_cast<float>(std::sqrt(squares / (2.0 * frames))) : 0.0f;
    return phase;
}

}  // namespace mixer
