/*
 * Works out how many floats of effect state and how many frames of delay line the arena needs, and
 * proves at compile time that the state tables match the effect units. The per-effect line
 * functions all go through kind_line_frames, which asks the mixer for the ring size. ArenaGeometry
 * calls them for one rate and packs the lengths end to end, once for a track and once for the
 * return buses.
 */
#include "engine_runtime/arena_layout.h"

#include <algorithm>
#include <cmath>

#include "effects/effect_block.h"
#include "mixer/mixer.h"
#include "numeric.h"

namespace engine_runtime::arena_layout {
namespace {

using effect_slot::EffectKind;
using effect_slot::kind_at;
using effect_slot::kind_code;
using effect_slot::kind_index;

// The effect units own their state layouts; the arena must reserve exactly
// what they use.
constexpr bool state_sizes_match_units() {
    for (std::size_t i = 0; i < KIND_COUNT; ++i) {
        if (KIND_STATE_SIZES[i] != effect_block::state_floats(kind_code(kind_at(i)))) return false;
    }
    // Each block must start where the one before it ends: sizes 24, 19 and 18 give offsets 0, 24
    // and 43, and the last block, 16 floats at 482, ends at the total of 498.
    std::uint32_t offset = 0;
    for (std::size_t i = 0; i < KIND_COUNT; ++i) {
        if (KIND_STATE_OFFSETS[i] != offset) return false;
        offset += KIND_STATE_SIZES[i];
    }
    // kind_state_floats falls back to the spectrum entry, so that entry has to equal the units'
    // default size.
    return offset == TRACK_STATE_FLOATS &&
           KIND_STATE_SIZES[kind_index(EffectKind::Spectrum)] == effect_block::OTHER_KIND_STATE_FLOATS;
}
static_assert(state_sizes_match_units(), "arena state sizes differ from the effect units'");

}  // namespace

// The mixer sizes the rings it reads by the same rule.
std::uint64_t limiter_line_frames(double sample_rate) {
    return kind_line_frames(kind_code(EffectKind::Limiter), sample_rate);
}
std::uint64_t delay_line_frames(double sample_rate) {
    return kind_line_frames(kind_code(EffectKind::Delay), sample_rate);
}
std::uint64_t chorus_line_frames(double sample_rate) {
    return kind_line_frames(kind_code(EffectKind::Chorus), sample_rate);
}
std::uint64_t reverb_line_frames(double sample_rate) {
    return kind_line_frames(kind_code(EffectKind::Reverb), sample_rate);
}

std::uint64_t kind_line_frames(std::uint32_t kind, double sample_rate) {
    return mixer::ring_frames(kind, numeric::to_f32(sample_rate));
}

std::size_t kind_state_floats(std::uint32_t kind) {
    // Spectrum and any unknown kind keep the default size.
    return KIND_STATE_SIZES[kind_index(effect_block::has_unit(kind) ? EffectKind{kind} : EffectKind::Spectrum)];
}

ArenaGeometry::ArenaGeometry(float sample_rate)
    : lookahead_frames(limiter_line_frames(sample_rate)),
      delay_frames(delay_line_frames(sample_rate)),
      chorus_frames(chorus_line_frames(sample_rate)),
      reverb_frames(reverb_line_frames(sample_rate)) {
    using numeric::saturating_add;
    constexpr std::size_t LIMITER = kind_index(EffectKind::Limiter), DELAY = kind_index(EffectKind::Delay),
                          CHORUS = kind_index(EffectKind::Chorus), REVERB = kind_index(EffectKind::Reverb);
    line_lengths[LIMITER] = lookahead_frames;
    line_lengths[DELAY] = delay_frames;
    line_lengths[CHORUS] = chorus_frames;
    line_lengths[REVERB] = reverb_frames;
    // Each line starts where the previous one ends. At 48000 Hz the lengths 248, 96000, 2656 and
    // 48000 put delay at 248, chorus at 96248 and reverb at 98904, 146904 frames in all. The sums
    // saturate, since a wrapped offset would land inside another line.
    line_offsets[DELAY] = lookahead_frames;
    line_offsets[CHORUS] = saturating_add(lookahead_frames, delay_frames);
    line_offsets[REVERB] = saturating_add(line_offsets[CHORUS], chorus_frames);
    line_frames = saturating_add(line_offsets[REVERB], reverb_frames);
    // Distortion and spectrum keep no line; they point at the end.
    line_offsets[kind_index(EffectKind::Distortion)] = line_frames;
    line_offsets[kind_index(EffectKind::Spectrum)] = line_frames;

    bus_line_lengths = {reverb_frames, chorus_frames, delay_frames};
    bus_line_offsets = {0, reverb_frames, saturating_add(reverb_frames, chorus_frames)};
    bus_line_frames = saturating_add(bus_line_offsets[2], delay_frames);
}

}  // namespace engine_runtime::arena_layout
