/*
 * Plays stretches of registered sample buffers as voices and adds them into per-track left and
 * right planes. region_start turns a request in seconds into a voice in frames and picks its slot;
 * when that slot is still sounding, the old voice moves to the outgoing twins and fades out there.
 * Stopping a voice that still sounds starts a release declick, and the voice is cleared on the
 * frame after that declick has run out. render_regions looks up track and buffer once per voice,
 * then mixes plain stretches as runs and the rest through render_resolved_frame; both paths must
 * move a voice identically. The stored counts go stale when a voice is started or cleared, so
 * callers recount afterwards.
 */
#include "sampler/region_player.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "numeric.h"
#include "sampler/sample_interpolation.h"
#include "track_lookup.h"
#include "voice_engines.h"

namespace region_player {

// A time of 0.005 s at 48000 Hz gives 240 frames. The result is at least 1, so a declick started
// with it never has a length of zero, which the gain code treats as no declick.
std::uint32_t declick_frames_for(float declick_seconds, float sample_rate) noexcept {
    const float seconds =
        (std::isfinite(declick_seconds) && declick_seconds > 0.0f) ? declick_seconds : DEFAULT_DECLICK_SECONDS;
    const auto frames = numeric::round_half_away<std::uint32_t>(static_cast<double>(sample_rate) * seconds);
    return std::max<std::uint32_t>(frames, 1);
}

// Voices stop at once, without a declick, and the buffer table is emptied too, so buffers have to
// be registered again before region_start can find them.
void RegionEngine::reset() noexcept {
    for (auto& b : buffers) b = RegionBuffer{};
    for (auto& v : slots) v = RegionVoice{};
    for (auto& v : outgoing) v = RegionVoice{};
    slot_limit = REGION_SLOT_CAPACITY;
    outgoing_active_count = 0;
    registered_buffer_count = 0;
    active_slot_count = 0;
    declick_seconds = DEFAULT_DECLICK_SECONDS;
    region_start_counter = 0;
}

std::uint32_t RegionEngine::declick_frames(float sample_rate) const noexcept {
    return declick_frames_for(declick_seconds, sample_rate);
}

// Counts released voices that are still fading as well, since they hold their slot until the
// declick ends.
void RegionEngine::recount_active() noexcept {
    const std::uint64_t limit = std::min<std::uint64_t>(slot_limit, REGION_SLOT_CAPACITY);
    std::uint32_t n = 0;
    for (std::uint64_t i = 0; i < limit; ++i) n += slots[i].active ? 1u : 0u;
    active_slot_count = n;
}

// render_regions skips the twins while this count is zero, so it must be refreshed once a twin is
// added or the twin stays unheard.
void RegionEngine::recount_outgoing() noexcept {
    std::uint64_t n = 0;
    for (const auto& v : outgoing) n += v.active ? 1u : 0u;
    outgoing_active_count = n;
}

// The slot stored in the voice is only a hint. The id is checked again because the buffer may have
// been removed and its entry reused, or registered anew elsewhere; then the full scan decides.
std::optional<std::size_t> RegionEngine::find_voice_buffer(const RegionVoice& voice) const noexcept {
    if (voice.buffer_slot < REGION_BUFFER_CAPACITY) {
        const RegionBuffer& hinted = buffers[voice.buffer_slot];
        if (hinted.registered && hinted.id == voice.buffer_id && voice.buffer_id != 0) return voice.buffer_slot;
    }
    return find_buffer(voice.buffer_id);
}

std::optional<std::size_t> RegionEngine::find_buffer(std::uint32_t id) const noexcept {
    if (id == 0) return std::nullopt;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        if (buffers[i].registered && buffers[i].id == id) return i;
    }
    return std::nullopt;
}

namespace {

constexpr double HALF_PI = std::numbers::pi / 2.0;

// The length is a divisor in envelope_multiplier, so a glide counts as running only when both
// numbers are nonzero.
bool envelope_glide_running(const RegionVoice& v) noexcept {
    return v.envelope_glide_remaining != 0 && v.envelope_glide_length != 0;
}

// The end is exclusive: a forward voice is done on reaching source_end, a reverse one on falling
// below source_start.
bool inside_source(const RegionVoice& v, double p) noexcept { return v.source_start <= p && p < v.source_end; }

// Level of a running start declick (1 when none runs).
float start_declick_level(const RegionVoice& v) noexcept {
    if (v.declick_remaining == 0 || v.declick_length == 0) return 1.0f;
    const double len = v.declick_length;
    // This is the level of the frame rendered last, because the counter has already gone down by
    // one since. With 120 of 240 frames left it gives sin(45 degrees), about 0.707.
    return static_cast<float>(std::sin(std::min((len - v.declick_remaining) / len, 1.0) * HALF_PI));
}

// A region that has run to its end with nothing to fade: it stops without a declick.
bool ends_without_declick(const RegionVoice& v) noexcept {
    // With a fade-out or crossfade-out the envelope has already brought the level down, so a
    // declick would only hold the slot longer.
    return !v.allow_declick_out || v.fade_out > 0.0 || v.crossfade_out > 0.0;
}

// Starts the release declick of a voice from its current start-declick level.
// keep_playing: a position inside the source keeps playing through the declick.
void begin_release(RegionVoice& v, bool keep_playing, std::uint32_t declick) noexcept {
    // Must be read before the declick fields are overwritten below. A voice stopped halfway
    // through its start declick then fades from that level instead of jumping to full.
    v.release_level = start_declick_level(v);
    if (keep_playing && inside_source(v, v.position)) {
        v.playing_through_release = true;
    } else {
        v.playing_through_release = false;
        // The position has already moved on after the last frame, so one step back is the frame
        // last heard. A forward voice that ran to 100 in a source of 0 to 100 holds frame 99 while
        // it fades. A voice that has not played yet has nothing behind it and stays where it is.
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

bool same_identity(const RegionVoice& v, std::uint32_t track_id, std::uint32_t voice_id) noexcept {
    return v.track_id == track_id && v.voice_id == voice_id;
}

std::uint64_t limit_of(const RegionEngine& r) noexcept {
    return std::min<std::uint64_t>(r.slot_limit, REGION_SLOT_CAPACITY);
}

// Released voices are passed over, so a second stop does not restart a declick, and after a
// retrigger the newer voice is found rather than the one fading out.
std::optional<std::size_t> find_sounding(const RegionEngine& r, std::uint32_t track_id,
                                         std::uint32_t voice_id) noexcept {
    const std::uint64_t limit = limit_of(r);
    for (std::size_t i = 0; i < limit; ++i) {
        const RegionVoice& v = r.slots[i];
        if (v.active && !v.released && same_identity(v, track_id, voice_id)) return i;
    }
    return std::nullopt;
}

// Negative times give 0 as well, but infinity passes through, which is why region_start tests its
// source, duration and entry values for being finite.
double seconds_to_frames(double seconds, double sample_rate) noexcept {
    return std::max(0.0, seconds) * sample_rate;  // NaN seconds give 0
}

void stop_identity(voice_engines::VoiceEngines& engine, std::uint32_t track_id, std::uint32_t voice_id, bool hand_over,
                   float sample_rate) noexcept {
    RegionEngine& r = engine.regions;
    if (const auto slot = find_sounding(r, track_id, voice_id)) r.release_slot(*slot, hand_over, sample_rate);
    r.recount_active();
}

}  // namespace

// Frees the slot at once when the envelope is over and no declick is due; otherwise the voice
// keeps the slot until its declick has run. The active count is left to the caller.
void RegionEngine::release_slot(std::size_t slot, bool hand_over, float sample_rate) noexcept {
    RegionVoice& v = slots[slot];
    if (v.elapsed >= v.length && !envelope_glide_running(v) && ends_without_declick(v)) {
        v = RegionVoice{};
        return;
    }
    release_with_declick(slot, hand_over, sample_rate);
}

void RegionEngine::release_with_declick(std::size_t slot, bool keep_playing, float sample_rate) noexcept {
    begin_release(slots[slot], keep_playing, declick_frames(sample_rate));
}

// Empties the slot for a new voice while the old one fades on as a twin. A voice already released
// keeps the declick it has, since starting it again would raise its level.
void RegionEngine::hand_to_outgoing(std::size_t slot, float sample_rate) noexcept {
    RegionVoice copy = slots[slot];
    slots[slot] = RegionVoice{};
    if (!copy.active) return;
    if (!copy.released) {
        if (copy.elapsed >= copy.length && !envelope_glide_running(copy) && ends_without_declick(copy)) return;
        begin_release(copy, true, declick_frames(sample_rate));
    }
    std::size_t target = 0;
    bool found_free = false;
    for (std::size_t i = 0; i < outgoing.size(); ++i) {
        if (!outgoing[i].active) {
            target = i;
            found_free = true;
            break;
        }
    }
    if (!found_free) {
        // With all twins busy, the one with the fewest declick frames left is overwritten, being
        // nearest to its end; on a tie the lower index goes.
        for (std::size_t i = 1; i < outgoing.size(); ++i) {
            if (outgoing[i].declick_remaining < outgoing[target].declick_remaining) target = i;
        }
    }
    outgoing[target] = copy;
    recount_outgoing();
}

// Prefers a released voice to a held one, and within the same kind the one started longest ago.
// Returns nothing when no slot below the limit is active.
std::optional<std::size_t> RegionEngine::steal_slot() const noexcept {
    std::optional<std::size_t> best;
    bool best_released = false;
    std::uint32_t best_age = 0;
    const std::uint64_t limit = limit_of(*this);
    for (std::size_t i = 0; i < limit; ++i) {
        const RegionVoice& v = slots[i];
        if (!v.active) continue;
        // Unsigned subtraction keeps ages right when the counter wraps: counter 2 and stamp
        // 4294967295 give an age of 3.
        const std::uint32_t age = region_start_counter - v.start_stamp;
        const bool better = !best || (v.released && !best_released) || (v.released == best_released && age > best_age);
        if (better) {
            best = i;
            best_released = v.released;
            best_age = age;
        }
    }
    return best;
}

float RegionEngine::envelope_multiplier(const RegionVoice& v) noexcept {
    double g = 1.0;
    // A crossfade replaces the plain fade on its side; the two are not multiplied.
    const double fi = v.crossfade_in > 0.0 ? v.crossfade_in : v.fade_in;
    if (fi > 0.0 && v.elapsed < fi) {
        // Dividing by one less than the length puts full level on the fade's last frame: a fade of
        // 5 frames gives 0 at elapsed 0, about 0.707 at 2 and 1 at 4. The inner maximum avoids
        // dividing by zero for a fade of one frame.
        g = std::sin(std::clamp(v.elapsed / std::max(fi - 1.0, 1.0), 0.0, 1.0) * HALF_PI);
    }
    const double fo = v.crossfade_out > 0.0 ? v.crossfade_out : v.fade_out;
    if (fo > 0.0) {
        // A fade longer than the region starts at its beginning. For a length of 100 and a fade of
        // 5 it starts at 95 and reaches zero at 99; past that the clamp holds it at zero.
        const double from = std::max(v.length - fo, 0.0);
        if (v.elapsed >= from)
            g *= std::cos(std::clamp((v.elapsed - from) / std::max(fo - 1.0, 1.0), 0.0, 1.0) * HALF_PI);
    }
    if (envelope_glide_running(v)) {
        // Blends from the stored level towards the fade shape as it moves, so when the glide ends
        // the envelope carries on without a step.
        const double t = 1.0 - static_cast<double>(v.envelope_glide_remaining) / v.envelope_glide_length;
        g = v.envelope_glide_level + (g - v.envelope_glide_level) * t;
    }
    return static_cast<float>(g);
}

namespace {

// The readable window [lo, hi] of a voice's source in its buffer and a reader
// over it (no levels, no loop); constant while the voice plays.
struct SourceWindow {
    sample_interpolation::SampleReader reader;
    double lo = 0.0;
    double hi = -1.0;
    bool readable = false;
};

SourceWindow source_window(const RegionVoice& v, const RegionBuffer& buf) noexcept {
    SourceWindow w;
    // Only whole frames inside the source and the buffer are readable: a source from 10.5 to 20.25
    // gives 11 to 20. A source holding no whole frame, such as 10.2 to 10.8, gives lo above hi and
    // renders as silence.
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
        // Tested before rendering, so a declick of n frames sounds for n calls and the next call
        // clears the voice.
        if (v.declick_remaining == 0) {
            v = RegionVoice{};
            return;
        }
        d = release_declick_gain(v);
    } else if (!inside_source(v, v.position)) {
        // The end is decided by the position, not by elapsed, which only shapes the envelope. A
        // voice with a glide still running, or with no fade-out and a declick allowed, holds its
        // last frame under a declick.
        if (!envelope_glide_running(v) && ends_without_declick(v)) {
            v = RegionVoice{};
            return;
        }
        begin_release(v, false, ctx.declick_frames);
        d = release_declick_gain(v);
    } else if (v.declick_remaining != 0 && v.declick_length != 0) {
        const double len = v.declick_length;
        // The added 1 makes the first frame sound at one step above silence and the last one at
        // full level, so no jump follows when the declick is over.
        d = static_cast<float>(std::sin(std::min((len - v.declick_remaining + 1.0) / len, 1.0) * HALF_PI));
    }

    const float e = RegionEngine::envelope_multiplier(v);
    float g = v.gain;
    if (v.gain_glide_remaining != 0 && v.gain_glide_length != 0) {
        const float t = 1.0f - static_cast<float>(v.gain_glide_remaining) / static_cast<float>(v.gain_glide_length);
        g = v.gain_glide_start + (v.gain - v.gain_glide_start) * t;
    }

    sample_interpolation::Frame s{};
    // A fractional position can lie inside the source but outside the whole frames, so it is
    // clamped: 10.5 in a window starting at 11 reads frame 11.
    if (window.readable) s = window.reader.read(std::clamp(v.position, window.lo, window.hi), v.direction);
    // A frame at or past the stride would land in the next track's row. It is not written, yet the
    // voice still moves on below.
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
    // A released voice moves only while it plays through its release and the next position is
    // inside the source. Otherwise it repeats the same frame until the declick ends.
    if (!v.released || (v.playing_through_release && inside_source(v, p))) {
        v.position = p;
        v.elapsed += 1.0;
    }
}

}  // namespace

// Does both lookups on every call. A voice whose track or buffer is gone is cleared without a
// declick, and the counts are not updated here.
void RegionEngine::render_voice_frame(RegionVoice& v, const RegionRenderContext& ctx,
                                      std::uint64_t frame) const noexcept {
    const auto track = track_lookup::find_track(ctx.track_records, ctx.track_count, ctx.record_stride, v.track_id);
    const auto buffer_index = find_voice_buffer(v);
    if (!track || !buffer_index) {
        v = RegionVoice{};
        return;
    }
    render_resolved_frame(v, ctx, frame, *track, source_window(v, buffers[*buffer_index]));
}

// Keeps the pointers without copying samples, so they must stay valid until the id is removed or
// registered again. A known id is updated in place, and voices on it read the new samples from the
// next render call. With no entry free nothing changes.
void region_register_buffer(voice_engines::VoiceEngines& engine, std::uint32_t id, const float* left,
                            const float* right, std::uint64_t frames, float sample_rate) noexcept {
    if (id == 0 || frames == 0) return;
    RegionEngine& r = engine.regions;
    if (const auto index = r.find_buffer(id)) {
        RegionBuffer& b = r.buffers[*index];
        b.left = left;
        b.right = right;
        b.frames = frames;
        b.sample_rate = sample_rate;
        return;
    }
    for (auto& b : r.buffers) {
        if (!b.registered) {
            b = RegionBuffer{left, right, frames, id, sample_rate, true};
            r.registered_buffer_count = numeric::saturating_add(r.registered_buffer_count, 1u);
            return;
        }
    }
}

// Voices playing the buffer are not touched here; the next render finds no buffer for them and
// clears them, unless the id has been registered again by then.
bool region_remove_buffer(voice_engines::VoiceEngines& engine, std::uint32_t id) noexcept {
    RegionEngine& r = engine.regions;
    const auto index = r.find_buffer(id);
    if (!index) return false;
    r.buffers[*index] = RegionBuffer{};
    if (r.registered_buffer_count > 0) --r.registered_buffer_count;
    return true;
}

void region_start(voice_engines::VoiceEngines& engine, const RegionStart& start, float sample_rate) noexcept {
    if (start.track_id == 0 || start.voice_id == 0 || start.buffer_id == 0) return;
    const double sr = sample_rate;
    const double source_frames = seconds_to_frames(start.source_start_seconds, sr);
    const double duration_frames = seconds_to_frames(start.duration_seconds, sr);
    const double region_frames = std::max(start.length_seconds, start.duration_seconds) * sr;
    const double entry_frames = seconds_to_frames(start.entry_offset_seconds, sr);
    if (!std::isfinite(source_frames) || !std::isfinite(entry_frames)) return;
    // Written as a negated comparison so that NaN is refused together with zero and negative
    // values.
    if (!(duration_frames > 0.0) || !std::isfinite(duration_frames)) return;
    if (!(region_frames > 0.0) || !std::isfinite(region_frames)) return;

    RegionEngine& r = engine.regions;
    const auto buffer_index = r.find_buffer(start.buffer_id);
    if (!buffer_index) return;
    const auto buffer_frames = static_cast<double>(r.buffers[*buffer_index].frames);
    const double s0 = std::min(source_frames, buffer_frames);
    const double s1 = std::min(source_frames + duration_frames, buffer_frames);
    const double n = s1 - s0;

    // Nothing of the source lies inside the buffer. A sounding voice of the same identity is still
    // cut, at once, and no new one starts.
    if (n <= 0.0) {
        if (const auto slot = find_sounding(r, start.track_id, start.voice_id)) r.slots[*slot] = RegionVoice{};
        r.recount_active();
        return;
    }

    const std::uint64_t limit = limit_of(r);
    if (limit == 0) return;
    const auto retrigger = find_sounding(r, start.track_id, start.voice_id);
    std::optional<std::size_t> free_slot;
    for (std::size_t i = 0; i < limit; ++i) {
        if (!r.slots[i].active) {
            free_slot = i;
            break;
        }
    }
    std::size_t slot = 0;
    // With a free slot, the old voice stays in its own slot and plays on under its declick while
    // the new one starts beside it. Without one, the old voice moves to the twins and the new one
    // takes its place.
    if (retrigger && free_slot) {
        r.release_with_declick(*retrigger, true, sample_rate);
        slot = *free_slot;
    } else if (retrigger) {
        r.hand_to_outgoing(*retrigger, sample_rate);
        slot = *retrigger;
    } else if (free_slot) {
        slot = *free_slot;
    } else {
        const auto victim = r.steal_slot();
        if (!victim) return;
        r.hand_to_outgoing(*victim, sample_rate);
        slot = *victim;
    }

    r.region_start_counter += 1;  // wraps
    RegionVoice v{};
    v.start_stamp = r.region_start_counter;
    v.source_start = s0;
    v.source_end = s1;
    if (start.reverse) {
        // Reverse starts a whole number of frames above s0, so it comes down exactly onto s0: s0 =
        // 10 and n = 4.5 start at 14 and end on 10.
        v.position = s0 + std::ceil(n) - 1.0;
        v.direction = -1.0;
    } else {
        v.position = s0;
        v.direction = 1.0;
    }
    // The entry offset moves only the envelope; reading still begins at the requested source
    // start.
    v.elapsed = entry_frames;
    v.length = region_frames;
    // A source cut short by the buffer shortens the region, so that a fade-out falls on what is
    // heard. At 48000 Hz, 2 s from second 1 of a 96000-frame buffer leave 48000 frames, and with
    // no entry offset the length becomes 48000.
    if (n < duration_frames) v.length = std::min(region_frames, entry_frames + n);
    v.fade_in = seconds_to_frames(start.fade_in_seconds, sr);
    v.fade_out = seconds_to_frames(start.fade_out_seconds, sr);
    v.crossfade_in = seconds_to_frames(start.crossfade_in_seconds, sr);
    v.crossfade_out = seconds_to_frames(start.crossfade_out_seconds, sr);
    // NaN is caught first because clamp would pass it through into the mix.
    v.gain = std::isnan(start.gain) ? 0.0f : std::clamp(start.gain, 0.0f, MAX_REGION_GAIN);
    v.allow_declick_in = start.allow_declick_in;
    v.allow_declick_out = start.allow_declick_out;
    v.track_id = start.track_id;
    v.voice_id = start.voice_id;
    v.buffer_id = start.buffer_id;
    v.buffer_slot = static_cast<std::uint32_t>(*buffer_index);
    v.active = true;
    // Entering partway can begin at a high envelope level, so it gets a declick whatever the flags
    // and fades say. From the beginning, a declick is used only when allowed and when no fade-in
    // or crossfade-in does its work.
    if (entry_frames > 0.0 || (!(v.crossfade_in > 0.0) && v.allow_declick_in && !(v.fade_in > 0.0))) {
        const std::uint32_t declick = r.declick_frames(sample_rate);
        v.declick_remaining = declick;
        v.declick_length = declick;
    }
    r.slots[slot] = v;
    r.recount_active();
}

// The voice holds its last frame under the declick, whereas region_hand_over lets the source play
// on during it.
void region_stop(voice_engines::VoiceEngines& engine, std::uint32_t track_id, std::uint32_t voice_id,
                 float sample_rate) noexcept {
    stop_identity(engine, track_id, voice_id, false, sample_rate);
}

void region_hand_over(voice_engines::VoiceEngines& engine, std::uint32_t track_id, std::uint32_t voice_id,
                      float sample_rate) noexcept {
    stop_identity(engine, track_id, voice_id, true, sample_rate);
}

void region_release_all(voice_engines::VoiceEngines& engine, float sample_rate) noexcept {
    RegionEngine& r = engine.regions;
    const std::uint64_t limit = limit_of(r);
    for (std::size_t i = 0; i < limit; ++i) {
        // Voices already released are skipped, as a second release would restart their declick;
        // the twins are all fading already.
        if (r.slots[i].active && !r.slots[i].released) r.release_slot(i, false, sample_rate);
    }
    r.recount_active();
}

namespace {

// Runs shorter than this go frame by frame: setting one up costs about that.
constexpr std::uint64_t MIN_RUN = 4;

// Whether adding `step` (+1 or -1) to x n times gives x + k * step exactly
// at every k <= n: whole values always do (below 2^52); a fraction keeps its
// bits while the value keeps its binary exponent (rising), or while it stays
// at 1 or more before each step (falling).
std::uint64_t exact_run(double x, double step, std::uint64_t n) noexcept {
    if (x == std::floor(x)) return x + static_cast<double>(n) < 4503599627370496.0 ? n : 0;
    if (step > 0.0) {
        if (!(x >= 1.0)) return 0;
        const double next_power = std::ldexp(1.0, std::ilogb(x) + 1);
        // Sums up to x + n must stay below the next power of two.
        const double room = std::ceil(next_power - x) - 1.0;
        // Rising from 5.25 the next power is 8, so two steps are allowed, to 7.25. Falling from
        // 5.25 allows five, down to 0.25.
        return std::min<std::uint64_t>(n, room > 0.0 ? static_cast<std::uint64_t>(room) : 0);
    }
    // Falling: x - k stays exact while the value stepped from is at least 1.
    return std::min<std::uint64_t>(n, x >= 1.0 ? static_cast<std::uint64_t>(std::floor(x)) : 0);
}

// Frames from here that render as a plain read times the gain: a held voice
// inside its source, away from the source's edges (its taps read straight
// from memory, the read position needs no clamp), with no start declick, no
// fade, no envelope or gain glide running, and positions and elapsed counts
// that step exactly. At most `n`.
std::uint64_t plain_run_length(const RegionVoice& v, const SourceWindow& w, std::uint64_t n) noexcept {
    if (n < MIN_RUN || !v.active || v.released || !w.readable || w.reader.left == nullptr || w.reader.right == nullptr)
        return 0;
    if (v.direction != 1.0 && v.direction != -1.0) return 0;
    if (v.declick_remaining != 0 && v.declick_length != 0) return 0;
    if (envelope_glide_running(v) || (v.gain_glide_remaining != 0 && v.gain_glide_length != 0)) return 0;
    const double fi = v.crossfade_in > 0.0 ? v.crossfade_in : v.fade_in;
    if (fi > 0.0 && v.elapsed < fi) return 0;
    const double p0 = v.position;
    const double dir = v.direction;
    // Both counts are capped, so that render_plain_run can add the whole run at once and end on
    // the same values as single steps would.
    n = exact_run(p0, dir, n);
    n = exact_run(v.elapsed, 1.0, n);
    if (n < MIN_RUN) return 0;
    const double fo = v.crossfade_out > 0.0 ? v.crossfade_out : v.fade_out;
    const double from = std::max(v.length - fo, 0.0);
    const bool whole = p0 == std::floor(p0);
    // Positions the read and the source allow: [lo, hi] for whole frames,
    // floor within [lo + 1, hi - 2] for Hermite's four taps.
    const double lo = whole ? w.lo : w.lo + 1.0;
    // A fractional read uses the frames from one before its floor to two after it. In a window of
    // 0 to 99 the floor must therefore lie within 1 to 97.
    const double hi_floor = whole ? w.hi : w.hi - 2.0;
    auto fits = [&](std::uint64_t k) {
        const double p = p0 + static_cast<double>(k) * dir;
        const double e = v.elapsed + static_cast<double>(k);
        const double i = std::floor(p);
        return inside_source(v, p) && p >= w.lo && p <= w.hi && i >= lo && i <= hi_floor && !(fo > 0.0 && e >= from);
    };
    if (!fits(0)) return 0;
    // Every condition bounds the position or the elapsed count on one side, and
    // both move one way: the first frame that fails ends the run.
    double room = static_cast<double>(n);
    room = std::min(room, dir > 0.0 ? std::min(v.source_end, std::min(w.hi, hi_floor + 1.0)) - p0
                                    : p0 - std::max(v.source_start, lo));
    if (fo > 0.0) room = std::min(room, from - v.elapsed);
    // The estimate may be one frame too long, and the loop below trims it. At 95 with the last
    // frame at 99 the room is 4 and the run 5 frames; with a fade-out 10 frames ahead it gives 11,
    // trimmed to 10.
    std::uint64_t len = room >= static_cast<double>(n) ? n : static_cast<std::uint64_t>(std::max(room, 0.0)) + 1;
    len = std::min(len, n);
    while (len > 0 && !fits(len - 1)) --len;
    return len >= MIN_RUN ? len : 0;
}

// The plain run's reads and mix, kept free of calls and branches so that
// the compiler vectorises them: whole positions copy the frames, others
// interpolate (the same Hermite as the reader, at one fraction for the run).
void mix_plain_run(const float* x, std::int64_t first, std::int64_t step, bool whole, float fraction, float gain,
                   float* out, std::uint64_t n) noexcept {
    using sample_interpolation::kernels::hermite;
    const auto count = static_cast<std::int64_t>(n);
    if (step > 0) {
        const float* s = x + first;
        if (whole) {
            for (std::int64_t k = 0; k < count; ++k) out[k] += s[k] * gain;
        } else {
            for (std::int64_t k = 0; k < count; ++k)
                out[k] += hermite(fraction, s[k - 1], s[k], s[k + 1], s[k + 2]) * gain;
        }
    } else {
        const float* s = x + first;
        if (whole) {
            for (std::int64_t k = 0; k < count; ++k) out[k] += s[-k] * gain;
        } else {
            for (std::int64_t k = 0; k < count; ++k) {
                // Moving back by whole frames keeps the fraction, and the taps stay in rising
                // memory order, so the same kernel serves both directions.
                out[k] += hermite(fraction, s[-k - 1], s[-k], s[-k + 1], s[-k + 2]) * gain;
            }
        }
    }
}

// n frames of a plain run from frame f: the planes gain the reads times the
// gain (the declick, envelope and glide factors are all 1 here), and the
// voice moves on as n frames of render_resolved_frame move it.
void render_plain_run(RegionVoice& v, const RegionRenderContext& ctx, std::uint64_t f, std::size_t track,
                      const SourceWindow& w, std::uint64_t n) noexcept {
    const double p0 = v.position;
    const auto first = static_cast<std::int64_t>(std::floor(p0));
    const bool whole = p0 == std::floor(p0);
    const auto fraction = static_cast<float>(p0 - std::floor(p0));
    const auto step = static_cast<std::int64_t>(v.direction);
    const std::uint64_t at = track * ctx.plane_stride + f;
    mix_plain_run(w.reader.left, first, step, whole, fraction, v.gain, ctx.planes_left + at, n);
    mix_plain_run(w.reader.right, first, step, whole, fraction, v.gain, ctx.planes_right + at, n);
    // Counters stop at zero instead of wrapping. One may be nonzero here while its length is zero,
    // and it still has to run down as it does frame by frame.
    const auto down = [n](std::uint32_t& c) { c -= static_cast<std::uint32_t>(std::min<std::uint64_t>(c, n)); };
    down(v.gain_glide_remaining);
    down(v.envelope_glide_remaining);
    down(v.declick_remaining);
    v.position = p0 + static_cast<double>(n) * v.direction;
    v.elapsed += static_cast<double>(n);
}

}  // namespace

void render_regions(voice_engines::VoiceEngines& engine, const RegionRenderContext& ctx,
                    std::uint64_t frames) noexcept {
    // Voice by voice rather than frame by frame: each voice's state is its own
    // and every plane sample still receives the slots in order, then the twins,
    // so the sums are the same; lookups are done once per voice and segment.
    // Plain stretches of a voice go as runs; everything else frame by frame.
    RegionEngine& r = engine.regions;
    const bool planes = ctx.planes_left != nullptr && ctx.planes_right != nullptr;
    // Runs write without a bounds test, so they are offered only the frames that fit in the
    // planes. Later frames take the single-frame path, which moves the voice without writing.
    const std::uint64_t writable = planes ? std::min(frames, ctx.plane_stride) : 0;
    auto render = [&](RegionVoice& v) {
        const auto track = track_lookup::find_track(ctx.track_records, ctx.track_count, ctx.record_stride, v.track_id);
        const auto buffer_index = r.find_voice_buffer(v);
        if (!track || !buffer_index) {
            v = RegionVoice{};
            return;
        }
        const SourceWindow window = source_window(v, r.buffers[*buffer_index]);
        for (std::uint64_t f = 0; f < frames && v.active;) {
            // Asked again after each single frame, so a voice changes over to runs as soon as its
            // declick, fade-in or glide is finished.
            const std::uint64_t n = f < writable ? plain_run_length(v, window, writable - f) : 0;
            if (n > 0) {
                render_plain_run(v, ctx, f, *track, window, n);
                f += n;
                continue;
            }
            render_resolved_frame(v, ctx, f, *track, window);
            ++f;
        }
    };
    const std::uint64_t limit = limit_of(r);
    for (std::size_t i = 0; i < limit; ++i) {
        if (r.slots[i].active && frames > 0) render(r.slots[i]);
    }
    if (r.outgoing_active_count != 0) {
        for (auto& twin : r.outgoing) {
            if (twin.active && frames > 0) render(twin);
        }
    }
    // Voices may have cleared themselves while rendering, so both counts are refreshed last.
    r.recount_outgoing();
    r.recount_active();
}

}  // namespace region_player
