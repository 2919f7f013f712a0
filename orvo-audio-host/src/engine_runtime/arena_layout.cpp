#include "engine_runtime/arena_layout.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "effect_slot.h"
#include "numeric.h"

namespace arena_layout {

namespace {

bool usable_rate(float sample_rate) noexcept {
    return std::isfinite(sample_rate) && sample_rate > 0.0f;
}

std::uint64_t trunc_frames(float value) noexcept {
    return numeric::saturating_cast<std::uint64_t>(value);
}

constexpr std::array<std::size_t, 8> KIND_STATE_FLOATS = {24, 19, 18, 276, 24, 20, 26, 75};
constexpr std::size_t OTHER_KIND_STATE_FLOATS = 16;

}  // namespace

std::uint64_t lookahead_frames(float sample_rate) noexcept {
    if (!usable_rate(sample_rate)) return 0;
    return numeric::saturating_add<std::uint64_t>(trunc_frames(0.005f * sample_rate), 8);
}

std::uint64_t delay_frames(float sample_rate) noexcept {
    if (!usable_rate(sample_rate)) return 0;
    return std::max<std::uint64_t>(512, trunc_frames(sample_rate + sample_rate));
}

std::uint64_t chorus_frames(float sample_rate) noexcept {
    if (!usable_rate(sample_rate)) return 0;
    return std::max<std::uint64_t>(
        512, numeric::saturating_add<std::uint64_t>(trunc_frames(0.05f * sample_rate), 256));
}

std::uint64_t reverb_frames(float sample_rate) noexcept {
    if (!usable_rate(sample_rate)) return 0;
    return trunc_frames(sample_rate);
}

std::uint64_t kind_line_frames(std::uint32_t kind, float sample_rate) noexcept {
    using effect_slot::EffectKind;
    switch (static_cast<EffectKind>(kind)) {
        case EffectKind::Limiter: return lookahead_frames(sample_rate);
        case EffectKind::Delay: return delay_frames(sample_rate);
        case EffectKind::Chorus: return chorus_frames(sample_rate);
        case EffectKind::Reverb: return reverb_frames(sample_rate);
        default: return 0;
    }
}

std::size_t kind_state_floats(std::uint32_t kind) noexcept {
    if (kind >= 1 && kind <= KIND_STATE_FLOATS.size()) return KIND_STATE_FLOATS[kind - 1];
    return OTHER_KIND_STATE_FLOATS;
}

}  // namespace arena_layout
