// Frozen copy of the region stage as it was before its plain runs, kept for
// the equivalence tests (reads through the frozen reader).
#include "region_reference.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "numeric.h"
#include "sampler/sample_interpolation.h"
#include "sampler_reference.h"
#include "track_lookup.h"

namespace reference::region_player {

using ::region_player::RegionBuffer;
using ::region_player::RegionEngine;
using ::region_player::RegionRenderContext;
using ::region_player::RegionVoice;

namespace {

constexpr double HALF_PI = std::numbers::pi / 2.0;

bool envelope_glide_running(const RegionVoice& v) noexcept {
    return v.envelope_glide_remaining != 0 && v.envelope_glide_length != 0;
}

bool inside_source(const RegionVoice& v, double p) noexcept { return v.source_start <= p && p < v.source_end; }

// Level of a running start declick (1 when none runs).
float start_declick_level(const RegionVoice& v) noexcept {
    if (v.declick_remaining == 0 || v.declick_length == 0) return 1.0f;
    const double len = v.declick_length;
    return static_cast<float>(std::sin(std::min((len - v.declick_remaining) / len, 1.0) * HALF_PI));
}

// A region that has run to its end with nothing to fade: it stops without a declick.
bool ends_without_declick(const RegionVoice& v) noexcept {
    return !v.allow_declick_out || v.fade_out > 0.0 || v.crossfade_out > 0.0;
}

// Starts the release declick of a voice from its current start-declick level.
// keep_playing: a position inside the source keeps playing through the declick.
void begin_release(RegionVoice& v, bool keep_playing, std::uint32_t declick) noexcept {
    v.release_level = start_declick_level(v);
    if (keep_playing && inside_source(v, v.position)) {
        v.playing_through_release = true;
    } else {
        v.playing_through_release = false;
        const double back = v.position - v.direction;
        if (inside_source(v, back)) {
            v.position = back;
        } else if (!inside_source(v, v.position)) {
            v.position = v.source_start;
        }
    }
    v.released = true;
    v.declick_remaining = declick;
    v.declick_length = declick;
}

float release_declick_gain(const RegionVoice& v) noexcept {
    if (v.declick_length == 0) return 0.0f;
    const double len = v.declick_length;
    const double x = std::min((len - v.declick_remaining + 1.0) / len, 1.0);
    return static_cast<float>(1.0 - std::sin(x * HALF_PI)) * v.release_level;
}

float envelope_multiplier(const RegionVoice& v) noexcept {
    double g = 1.0;
    const double fi = v.crossfade_in > 0.0 ? v.crossfade_in : v.fade_in;
    if (fi > 0.0 && v.elapsed < fi) {
        g = std::sin(std::clamp(v.elapsed / std::max(fi - 1.0, 1.0), 0.0, 1.0) * HALF_PI);
    }
    const double fo = v.crossfade_out > 0.0 ? v.crossfade_out : v.fade_out;
    if (fo > 0.0) {
        const double from = std::max(v.length - fo, 0.0);
        if (v.elapsed >= from)
            g *= std::cos(std::clamp((v.elapsed - from) / std::max(fo - 1.0, 1.0), 0.0, 1.0) * HALF_PI);
    }
    if (envelope_glide_running(v)) {
        const double t = 1.0 - static_cast<double>(v.envelope_glide_remaining) / v.envelope_glide_length;
        g = v.envelope_glide_level + (g - v.envelope_glide_level) * t;
    }
    return static_cast<float>(g);
}

// The readable window [lo, hi] of a voice's source in its buffer and a reader
// over it (no levels, no loop); constant while the voice plays.
struct SourceWindow {
    ::sample_interpolation::SampleReader reader;
    double lo = 0.0;
    double hi = -1.0;
    bool readable = false;
};

SourceWindow source_window(const RegionVoice& v, const RegionBuffer& buf) noexcept {
    SourceWindow w;
    const std::int64_t lo = numeric::saturating_cast<std::int64_t>(std::ceil(std::max(v.source_start, 0.0)));
    const std::int64_t hi = std::min(numeric::saturating_cast<std::int64_t>(std::ceil(v.source_end)) - 1,
                                     numeric::saturating_cast<std::int64_t>(static_cast<double>(buf.frames)) - 1);
    w.readable = lo <= hi;
    w.lo = static_cast<double>(lo);
    w.hi = static_cast<double>(hi);
    w.reader.left = buf.left;
    w.reader.right = buf.right;
    w.reader.start = lo;
    w.reader.end = hi + 1;
    return w;
}

// One frame of a voice whose track index and source window are already resolved.
void render_resolved_frame(RegionVoice& v, const RegionRenderContext& ctx, std::uint64_t frame, std::size_t track,
                           const SourceWindow& window) noexcept {
    float d = 1.0f;
    if (v.released) {
        if (v.declick_remaining == 0) {
            v = RegionVoice{};
            return;
        }
        d = release_declick_gain(v);
    } else if (!inside_source(v, v.position)) {
        if (!envelope_glide_running(v) && ends_without_declick(v)) {
            v = RegionVoice{};
            return;
        }
        begin_release(v, false, ctx.declick_frames);
        d = release_declick_gain(v);
    } else if (v.declick_remaining != 0 && v.declick_length != 0) {
        const double len = v.declick_length;
        d = static_cast<float>(std::sin(std::min((len - v.declick_remaining + 1.0) / len, 1.0) * HALF_PI));
    }

    const float e = envelope_multiplier(v);
    float g = v.gain;
    if (v.gain_glide_remaining != 0 && v.gain_glide_length != 0) {
        const float t = 1.0f - static_cast<float>(v.gain_glide_remaining) / static_cast<float>(v.gain_glide_length);
        g = v.gain_glide_start + (v.gain - v.gain_glide_start) * t;
    }

    ::sample_interpolation::Frame s{};
    if (window.readable) {
        const double at = std::clamp(v.position, window.lo, window.hi);
        s = reference::sample_interpolation::read(window.reader, at, v.direction);
    }
    if (frame < ctx.plane_stride && ctx.planes_left != nullptr && ctx.planes_right != nullptr) {
        const float k = d * g * e;
        const std::uint64_t at = track * ctx.plane_stride + frame;
        ctx.planes_left[at] += s.left * k;
        ctx.planes_right[at] += s.right * k;
    }

    if (v.gain_glide_remaining != 0) --v.gain_glide_remaining;
    if (v.envelope_glide_remaining != 0) --v.envelope_glide_remaining;
    if (v.declick_remaining != 0) --v.declick_remaining;

    const double p = v.position + v.direction;
    if (!v.released || (v.playing_through_release && inside_source(v, p))) {
        v.position = p;
        v.elapsed += 1.0;
    }
}

}  // namespace

void render_regions(voice_engines::VoiceEngines& engine, const RegionRenderContext& ctx,
                    std::uint64_t frames) noexcept {
    // Voice by voice rather than frame by frame: each voice's state is its own
    // and every plane sample still receives the slots in order, then the twins,
    // so the sums are the same; lookups are done once per voice and segment.
    RegionEngine& r = engine.regions;
    auto render = [&](RegionVoice& v) {
        const auto track = track_lookup::find_track(ctx.track_records, ctx.track_count, ctx.record_stride, v.track_id);
        const auto buffer_index = r.find_voice_buffer(v);
        if (!track || !buffer_index) {
            v = RegionVoice{};
            return;
        }
        const SourceWindow window = source_window(v, r.buffers[*buffer_index]);
        for (std::uint64_t f = 0; f < frames && v.active; ++f) render_resolved_frame(v, ctx, f, *track, window);
    };
    const std::uint64_t limit = std::min<std::uint64_t>(r.slot_limit, ::region_player::REGION_SLOT_CAPACITY);
    for (std::size_t i = 0; i < limit; ++i) {
        if (r.slots[i].active && frames > 0) render(r.slots[i]);
    }
    if (r.outgoing_active_count != 0) {
        for (auto& twin : r.outgoing) {
            if (twin.active && frames > 0) render(twin);
        }
    }
    r.recount_outgoing();
    r.recount_active();
}

}  // namespace reference::region_player
