#include "engine_runtime/diagnostics_snapshot.h"

namespace engine_runtime::diagnostics_snapshot {

TrackDiagnosticsSnapshot TrackDiagnosticsSnapshot::silent() noexcept {
    TrackDiagnosticsSnapshot s;
    s.compressorInputDb = -120.0f;
    s.limiterInputDb = -120.0f;
    for (auto& spectrum : s.effectSpectrumDb) spectrum.fill(NO_SPECTRUM_VALUE);
    return s;
}

}  // namespace engine_runtime::diagnostics_snapshot
