#pragma once
// The stored synth patch of one track id (0..63). The engine block keeps one
// per track; the patch values themselves are filled by the track patch code.
#include <cstdint>

namespace synth::track_patch {

struct StoredTrackPatch {
    bool enabled = false;  // the slot holds a patch; false at the default patch
};

// The default patch every slot holds after construction and after a synth reset.
StoredTrackPatch default_patch() noexcept;

}  // namespace synth::track_patch
