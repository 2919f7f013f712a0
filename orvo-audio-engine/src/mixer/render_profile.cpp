/*
 * Allocates the profile's arrays up front and later clears timings in place, so a reset never
 * changes an array's length.
 */
#include "mixer/render_profile.h"

#include <algorithm>

namespace render_profile {

RenderProfile RenderProfile::sized(std::size_t tracks, std::size_t slot_stride) {
    RenderProfile p;
    p.track_voice_ns.assign(tracks, 0);
    p.track_effect_ns.assign(tracks, 0);
    p.track_spectrum_ns.assign(tracks, 0);
    // With 4 tracks and a stride of 8 this holds 32 entries; track 2, slot 3 is entry 19.
    p.slot_ns.assign(tracks * slot_stride, 0);
    p.track_sampler_voices.assign(tracks, 0);
    p.track_region_voices.assign(tracks, 0);
    p.track_synth_voices.assign(tracks, 0);
    p.slot_stride = slot_stride;
    return p;
}

void RenderProfile::reset_block() noexcept {
    sampler_ns = region_ns = synth_ns = effect_ns = spectrum_ns = bus_ns = 0;
    segment_count = 0;
    // The voice counts are not in this list, so they keep their last values across a reset.
    for (auto* times : {&track_voice_ns, &track_effect_ns, &track_spectrum_ns, &slot_ns})
        std::fill(times->begin(), times->end(), 0);
}

}  // namespace render_profile
