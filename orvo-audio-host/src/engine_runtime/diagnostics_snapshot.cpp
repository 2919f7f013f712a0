#include "engine_runtime/diagnostics_snapshot.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "numeric.h"

namespace engine_runtime::diagnostics_snapshot {

TrackDiagnosticsSnapshot TrackDiagnosticsSnapshot::silent() noexcept {
    TrackDiagnosticsSnapshot s;
    s.compressorInputDb = numeric::METER_FLOOR_DB;
    s.limiterInputDb = numeric::METER_FLOOR_DB;
    for (auto& spectrum : s.effectSpectrumDb) spectrum.fill(NO_SPECTRUM_VALUE);
    return s;
}

// The spectra lead the record, so everything after them is one run of bytes
// (a field added later is copied too).
static_assert(std::is_trivially_copyable_v<TrackDiagnosticsSnapshot> &&
              std::is_standard_layout_v<TrackDiagnosticsSnapshot>);
static_assert(offsetof(TrackDiagnosticsSnapshot, effectSpectrumDb) == 0);
constexpr std::size_t FIGURES_AT = sizeof(TrackDiagnosticsSnapshot::effectSpectrumDb);

void copy_without_spectra(const TrackDiagnosticsSnapshot& from, TrackDiagnosticsSnapshot& to) noexcept {
    std::memcpy(reinterpret_cast<unsigned char*>(&to) + FIGURES_AT,
                reinterpret_cast<const unsigned char*>(&from) + FIGURES_AT,
                sizeof(TrackDiagnosticsSnapshot) - FIGURES_AT);
}

}  // namespace engine_runtime::diagnostics_snapshot
