#include "engine_runtime/diagnostics_snapshot.h"

#include "numeric.h"

namespace engine_runtime::diagnostics_snapshot {

TrackDiagnosticsSnapshot TrackDiagnosticsSnapshot::silent() noexcept {
    TrackDiagnosticsSnapshot s;
    s.compressorInputDb = numeric::METER_FLOOR_DB;
    s.limiterInputDb = numeric::METER_FLOOR_DB;
    for (auto& spectrum : s.effectSpectrumDb) spectrum.fill(NO_SPECTRUM_VALUE);
    return s;
}

}  // namespace engine_runtime::diagnostics_snapshot
