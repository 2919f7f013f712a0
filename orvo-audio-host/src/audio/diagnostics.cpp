#include "audio/diagnostics.h"

namespace diagnostics {

TrackDiagnosticsSnapshot TrackDiagnosticsSnapshot::silent() noexcept {
    TrackDiagnosticsSnapshot s;
    s.peak = -120.0f;
    s.rms = -120.0f;
    s.gainReductionDb = 0.0f;
    s.compressorInputDb = -120.0f;
    s.limiterInputDb = -120.0f;
    s.limiterGainReductionDb = 0.0f;
    for (auto& spectrum : s.effectSpectrumDb) spectrum.fill(NO_SPECTRUM_VALUE);
    return s;
}

}  // namespace diagnostics
