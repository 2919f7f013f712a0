#include "synth/track_patch.h"

namespace synth::track_patch {

StoredTrackPatch default_patch() noexcept { return StoredTrackPatch{}; }

}  // namespace synth::track_patch
