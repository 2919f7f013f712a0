#include "engine_runtime/arena_layout.h"

#include <algorithm>
#include <cmath>

#include "effects/effect_block.h"
#include "mixer/mixer.h"
#include "numeric.h"

namespace engine_runtime::arena_layout {
namespace {

// The effect units own their state layouts; the arena must reserve exactly
// what they use.
constexpr bool state_sizes_match_units() {
    for (std::uint32_t kind = 1; kind <= KIND_COUNT; ++kind) {
        if (KIND_STATE_SIZES[kind - 1] != effect_block::state_floats(kind)) return false;
    }
    std::uint32_t offset = 0;
    for (std::size_t k = 0; k < KIND_COUNT; ++k) {
        if (KIND_STATE_OFFSETS[k] != offset) return false;
        offset += KIND_STATE_SIZES[k];
    }
    return offset == TRACK_STATE_FLOATS && KIND_STATE_SIZES[KIND_COUNT - 1] == effect_block::state_floats(0);
}
static_assert(state_sizes_match_units(), "arena state sizes differ from the effect units'");

}  // namespace

// The mixer sizes the rings it reads by the same rule.
std::uint64_t limiter_line_frames(double sample_rate) { return mixer::ring_frames(4, numeric::to_f32(sample_rate)); }
std::uint64_t delay_line_frames(double sample_rate) { return mixer::ring_frames(5, numeric::to_f32(sample_rate)); }
std::uint64_t chorus_line_frames(double sample_rate) { return mixer::ring_frames(6, numeric::to_f32(sample_rate)); }
std::uint64_t reverb_line_frames(double sample_rate) { return mixer::ring_frames(7, numeric::to_f32(sample_rate)); }

std::uint64_t kind_line_frames(std::uint32_t kind, double sample_rate) {
    return mixer::ring_frames(kind, numeric::to_f32(sample_rate));
}

std::size_t kind_state_floats(std::uint32_t kind) {
    // Spectrum (9) and any unknown kind keep the 16-float default.
    if (kind >= 1 && kind <= 8) return KIND_STATE_SIZES[kind - 1];
    return KIND_STATE_SIZES[8];
}

ArenaGeometry::ArenaGeometry(float sample_rate)
    : lookahead_frames(limiter_line_frames(sample_rate)),
      delay_frames(delay_line_frames(sample_rate)),
      chorus_frames(chorus_line_frames(sample_rate)),
      reverb_frames(reverb_line_frames(sample_rate)) {
    using numeric::saturating_add;
    constexpr std::size_t limiter = 3, delay = 4, chorus = 5, reverb = 6;
    line_lengths[limiter] = lookahead_frames;
    line_lengths[delay] = delay_frames;
    line_lengths[chorus] = chorus_frames;
    line_lengths[reverb] = reverb_frames;
    line_offsets[delay] = lookahead_frames;
    line_offsets[chorus] = saturating_add(lookahead_frames, delay_frames);
    line_offsets[reverb] = saturating_add(line_offsets[chorus], chorus_frames);
    line_frames = saturating_add(line_offsets[reverb], reverb_frames);
    // Distortion and spectrum keep no line; they point at the end.
    line_offsets[7] = line_frames;
    line_offsets[8] = line_frames;

    bus_line_lengths = {reverb_frames, chorus_frames, delay_frames};
    bus_line_offsets = {0, reverb_frames, saturating_add(reverb_frames, chorus_frames)};
    bus_line_frames = saturating_add(bus_line_offsets[2], delay_frames);
}

}  // namespace engine_runtime::arena_layout
