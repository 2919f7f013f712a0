/*
 * Turns modulation amounts into parameter values with pure functions, after a compile-time check
 * that the destination table can be indexed by id.
 */
#include "synth/synth_mod.h"

#include <algorithm>
#include <cmath>

namespace synth_mod {

static_assert(
    [] {
        for (std::size_t i = 0; i < MOD_DESTINATIONS.size(); ++i) {
            if (MOD_DESTINATIONS[i].id != i + 1) return false;
            if ((MOD_DESTINATIONS[i].note_on_only != 0) != (i + 1 >= FIRST_NOTE_ON_DESTINATION)) return false;
        }
        return true;
    }(),
    "destination rows are indexed by id");

float amp_level_factor(float amount, float source_value, bool bipolar) noexcept {
    const float u =
        bipolar ? (std::clamp(source_value, -1.0f, 1.0f) + 1.0f) * 0.5f : std::clamp(source_value, 0.0f, 1.0f);
    // Amount 0.5 with a unipolar source gives 0.5 at source 0 and 1 at source 1; amount -0.5 swaps
    // the two.
    return std::clamp(1.0f - std::fabs(amount) * (amount >= 0.0f ? 1.0f - u : u), 0.0f, 1.0f);
}

float modulate_note_on_value(std::uint8_t id, float base, float amount) noexcept {
    if (amount == 0.0f) return base;
    const ModDestination& r = destination(id);
    if (r.curve == CURVE_MILLISECONDS) {
        // Position on a log(1.1 + t) scale between 0 ms and the row's maximum.
        const double m = r.max;
        const double ln11 = std::log(1.1);
        const double span = std::log(1.0 + m) - ln11;
        double p0 = 0.0;
        if (std::log(1.0 + m) > ln11) {
            p0 = std::clamp((std::log(1.1 + std::clamp(static_cast<double>(base), 0.0, m)) - ln11) / span, 0.0, 1.0);
        }
        // Base 0 starts at p0 = 0, so amount 0.5 on a 5000 ms row gives p = 0.5 and sqrt(1.1 *
        // 5001) - 1.1, about 73 ms.
        const double p = p0 + static_cast<double>(amount) * r.scale;
        if (p <= 0.0) return 0.0f;
        if (p >= 1.0) return r.max;
        return static_cast<float>(std::clamp(std::exp(ln11 + p * span) - 1.1, 0.0, m));
    }
    return std::clamp(base + amount * r.scale, r.min, r.max);
}

}  // namespace synth_mod
