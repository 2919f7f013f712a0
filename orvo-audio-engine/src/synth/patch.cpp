/*
 * Resolves names against the patch by exact comparison: destination names to matrix ids, and track
 * parameter names to the values stored in a snapshot.
 */
#include "synth/patch.h"

#include <type_traits>

namespace synth::patch {

static_assert(std::is_trivially_copyable_v<SynthPatchSnapshot>, "the patch crosses the command queue by plain copy");

std::optional<std::uint8_t> mod_destination_id(std::string_view name) noexcept {
    for (std::size_t i = 0; i < MOD_DESTINATION_NAMES.size(); ++i) {
        // "filterCutoff" sits at index 6 and gives id 7.
        if (MOD_DESTINATION_NAMES[i] == name) return static_cast<std::uint8_t>(i + 1);
    }
    return std::nullopt;
}

std::optional<float> SynthPatchSnapshot::track_param_value(std::string_view name) const noexcept {
    if (name == "filter.cutoffHz") return cutoff_hz;
    if (name == "lfo1.rateHz") return lfo1.rate_hz;
    if (name == "oscA.level") return osc_a.level;
    if (name == "lfo1.depth") {
        // The stored cell is a 16-bit number, so it is checked against the 369 cells before
        // indexing.
        if (lfo1_route && *lfo1_route < MOD_MATRIX_CELLS) return mod_matrix[*lfo1_route];
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace synth::patch
