// Frozen copy of the sampler stage as it was before its rework, kept for the
// equivalence tests.
#include "sampler/sampler_render.h"
#include "sampler_reference.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "numeric.h"
#include "sampler/sample_interpolation.h"
#include "sampler/sampler_voices.h"
#include "voice_engines.h"

namespace reference::sampler_render {
using ::sampler_render::SamplerRenderContext;
namespace {

using sampler_voices::SamplerBufferSlot;
using sampler_voices::SamplerVoice;

// Mixes the active sampler voices into per-track stereo planes. For each voice the stage finds its
// track and buffer, derives the step, envelope times and filter coefficients from the track
// record, and then runs the frame loop. That loop applies envelope, loop crossfade, filter, end
// fade and gains in turn, and stores position, filter history and envelope clock back in the voice
// so the next call continues from there. The envelope times must be set before the loop, since its
// levels and self-release point depend on them.
constexpr float SILENT_LEVEL = 1e-5f;
constexpr float MAX_INSTRUMENT_LEVEL = 15.848932f;

// Copies of the envelope helpers the renderer used.
float ref_held_envelope_level(const SamplerVoice& v, std::uint32_t a) noexcept {
    if (a < v.delay_samples) return 0.0f;
    // d counts down through the stages. With delay 100, attack 50, hold 20, decay 100 and sustain
    // 0.5, elapsed 125 gives 0.5, 160 gives 1 and 220 gives 0.75.
    std::uint64_t d = a - v.delay_samples;
    // A zero attack counts as one sample, which avoids dividing by zero.
    const std::uint32_t attack = v.attack_samples > 0 ? v.attack_samples : 1;
    if (d < attack) return static_cast<float>(d) / static_cast<float>(attack);
    d -= attack;
    if (d < v.hold_samples) return 1.0f;
    d -= v.hold_samples;
    if (d < v.decay_samples) {
        return 1.0f + (v.sustain - 1.0f) * static_cast<float>(d) / static_cast<float>(v.decay_samples);
    }
    return v.sustain;
}

// Freezes the level reached so far, so a release during the attack fades from there and does not
// jump to full level.
void ref_release_voice(SamplerVoice& v) noexcept {
    v.release_level = ref_held_envelope_level(v, v.elapsed);
    // The cap keeps the stored start different from the NOT_RELEASED value itself.
    v.release_start = std::min(v.elapsed, sampler_voices::NOT_RELEASED - 1);
}

// A value that is not finite becomes neutral, while a finite one is clamped to 0..hi.
float record_param(const float* record, std::uint64_t index, float neutral, float hi) noexcept {
    const float v = record[index];
    return std::isfinite(v) ? std::clamp(v, 0.0f, hi) : neutral;
}

// 10 ms at 48000 Hz gives 480 samples. The minimum of 1 keeps the result usable as a divisor in
// the envelope ramps.
std::uint32_t ms_to_min1_samples(float ms, float sample_rate) noexcept {
    const double samples = static_cast<double>(ms) / 1000.0 * static_cast<double>(sample_rate);
    return std::max<std::uint32_t>(numeric::round_half_away<std::uint32_t>(samples), 1);
}

// Release level at elapsed count `elapsed` of a released voice (0 once it has run out).
float released_level(const SamplerVoice& v) noexcept {
    const std::uint64_t r = v.elapsed >= v.release_start ? std::uint64_t{v.elapsed} - v.release_start : 0;
    // Also returns before the division when release_samples is 0.
    if (r >= v.release_samples) return 0.0f;
    return (1.0f - static_cast<float>(r) / static_cast<float>(v.release_samples)) * v.release_level;
}

// Elapsed count at which a held voice releases itself; summed in 64 bits so
// long holds at high rates cannot wrap to an early release.
std::uint64_t self_release_threshold(const SamplerVoice& v) noexcept {
    return std::uint64_t{v.hold_duration_samples} + v.delay_samples + v.attack_samples + v.hold_samples;
}

// The voice's loop as played against the buffer it reads now: the end is capped
// by the buffer's frame count (the id may have been registered again with fewer
// frames), and a loop whose start is not below that end does not loop.
struct LoopBounds {
    bool valid = false;
    double start = 0.0;
    double end = 0.0;
};

LoopBounds loop_bounds(const SamplerVoice& v, std::uint64_t frames) noexcept {
    LoopBounds b;
    // Written as a negated test so that NaN bounds also mean no loop.
    if (!(v.loop_start >= 0.0 && v.loop_end > v.loop_start)) return b;
    // A loop 1000..5000 over 3000 frames plays as 1000..3000; over 800 frames it does not loop.
    const double end = std::min(v.loop_end, static_cast<double>(frames));
    if (!(v.loop_start < end)) return b;
    b.valid = true;
    b.start = v.loop_start;
    b.end = end;
    return b;
}

void render_voice(SamplerVoice& v, const SamplerBufferSlot& buf, float* out_l, float* out_r, std::uint64_t frames,
                  std::uint64_t writable, float level_param, float sample_rate, double step) noexcept {
    const LoopBounds loop = loop_bounds(v, buf.frames);
    const auto buffer_frames = static_cast<double>(buf.frames);

    ::sample_interpolation::SampleReader reader;
    reader.left = buf.left;
    reader.right = buf.right;
    reader.start = 0;
    // The reader's end is exclusive, so a loop end of 99.5 rounds up to 100 and frame 99 stays
    // readable.
    reader.end = loop.valid ? numeric::saturating_cast<std::int64_t>(std::ceil(loop.end))
                            : numeric::saturating_cast<std::int64_t>(buffer_frames);
    reader.loop_start = loop.valid ? numeric::saturating_cast<std::int64_t>(std::ceil(std::max(loop.start, 0.0))) : 0;
    reader.looping = loop.valid;
    reader.level_offsets = buf.level_offsets;
    reader.level_left = buf.level_left;
    reader.level_right = buf.level_right;
    reader.level_frames = buf.level_frames;

    const double crossfade = loop.valid ? v.loop_crossfade : 0.0;
    const double loop_len = loop.end - loop.start;
    // The fade lasts 3 ms of output, measured in source frames: 48000 Hz at step 2 gives 288.
    const double declick_span = std::max(1.0, 0.003 * static_cast<double>(sample_rate) * step);
    const std::uint64_t threshold = self_release_threshold(v);
    const float gain = v.gain * level_param;

    // Filter state in locals for the loop.
    const bool filter = v.filter_enabled;
    const float b0 = v.b0, b1 = v.b1, b2 = v.b2, a1 = v.a1, a2 = v.a2;
    // Order of the history: two inputs then two outputs for left, then the same for right. The
    // store after the loop must match.
    float lx1 = v.filter_history[0], lx2 = v.filter_history[1], ly1 = v.filter_history[2], ly2 = v.filter_history[3];
    float rx1 = v.filter_history[4], rx2 = v.filter_history[5], ry1 = v.filter_history[6], ry2 = v.filter_history[7];
    double pos = v.play_position;

    for (std::uint64_t f = 0; f < frames && v.active; ++f) {
        float level = 0.0f;
        bool audible = false;
        if (v.released()) {
            level = released_level(v);
            // A released voice ends at this level, whereas a held one is only skipped and keeps
            // advancing, since its envelope may rise again.
            if (level <= SILENT_LEVEL) {
                v.active = false;
                break;
            }
            audible = true;
        } else if (v.elapsed >= v.delay_samples) {
            level = ref_held_envelope_level(v, v.elapsed);
            audible = level > SILENT_LEVEL;
        }

        if (audible) {
            // Before the first wrap, frames ahead of the loop start are the real lead-in.
            // Afterwards the neighbours there are the loop's last frames, unless a crossfade has
            // already blended toward the lead-in.
            reader.wrap_before_loop_start = loop.valid && crossfade == 0.0 && v.wrapped;
            auto s = reference::sample_interpolation::read(reader, pos, step);
            if (crossfade > 0.0 && pos >= loop.end - crossfade) {
                // For loop 1000..5000 with crossfade 400, position 4800 gives t = 0.5 and an equal
                // blend with position 800. At the end only the earlier copy remains, which runs on
                // into the loop start.
                const double t = std::min(1.0, (pos - (loop.end - crossfade)) / crossfade);
                const auto sm = static_cast<float>((3.0 - 2.0 * t) * t * t);
                const auto s2 = reference::sample_interpolation::read(reader, pos - loop_len, step);
                s.left += (s2.left - s.left) * sm;
                s.right += (s2.right - s.right) * sm;
            }
            if (filter) {
                // The output must be computed before the history shifts, and each older value is
                // moved before the newer one overwrites it.
                const float yl = b0 * s.left + b1 * lx1 + b2 * lx2 - a1 * ly1 - a2 * ly2;
                lx2 = lx1;
                lx1 = s.left;
                ly2 = ly1;
                ly1 = yl;
                const float yr = b0 * s.right + b1 * rx1 + b2 * rx2 - a1 * ry1 - a2 * ry2;
                rx2 = rx1;
                rx1 = s.right;
                ry2 = ry1;
                ry1 = yr;
                s = {yl, yr};
            }
            float fade = 1.0f;
            // Only the last declick span before the end can fade (the ratio is 1 before it).
            if (!loop.valid && buffer_frames - 1.0 - pos < declick_span) {
                // Falls to 0 at the last frame: with 1001 frames and a span of 200, position 900
                // gives 0.5.
                fade = static_cast<float>(std::clamp((buffer_frames - 1.0 - pos) / declick_span, 0.0, 1.0));
            }
            const float g = level * gain * fade;
            // Frames past the plane are not written, but the voice's state still advances through
            // them.
            if (f < writable) {
                out_l[f] += s.left * g * v.left_gain;
                out_r[f] += s.right * g * v.right_gain;
            }
        }

        // Checked after the frame is mixed, so the release ramp first applies to the next frame. A
        // duration of 0 means no self-release.
        if (v.hold_duration_samples != 0 && !v.released() && std::uint64_t{v.elapsed} >= threshold) {
            ref_release_voice(v);
        }

        pos += step;
        if (loop.valid) {
            if (pos >= loop.end) {
                pos -= loop_len;
                v.wrapped = true;
                // Handles a step longer than the loop: in loop 100..110, position 134 first drops
                // to 124 and then lands on 104.
                if (pos >= loop.end) pos = loop.start + std::fmod(pos - loop.start, loop_len);
            }
        } else if (pos >= buffer_frames) {
            v.active = false;
            pos = buffer_frames;
        }
        if (v.elapsed < sampler_voices::NOT_RELEASED - 1) {
            ++v.elapsed;
        } else if (v.released() && v.release_start > 0) {
            --v.release_start;  // clock full: keep the release moving so it still runs out
        }
    }

    v.play_position = pos;
    v.filter_history = {lx1, lx2, ly1, ly2, rx1, rx2, ry1, ry2};
    // Ends a finished release now, so the count taken after all voices leaves it out.
    if (v.active && v.released() && released_level(v) <= SILENT_LEVEL) v.active = false;
}

}  // namespace

// Maps 0..1 geometrically from 1 ms through the voice's own time at 0.5 to longest_ms. With 100 ms
// and a longest of 10000, 0.25 gives 10 and 0.75 gives 1000.
float map_instrument_time_ref(float own_ms, float param, float longest_ms) noexcept {
    const float a = std::isfinite(own_ms) ? std::max(own_ms, 1.0f) : 1.0f;
    // The negated test also sends NaN to 1 ms.
    if (!(param > 0.0f)) return 1.0f;
    if (param == 0.5f) return a;
    if (param >= 1.0f) return longest_ms;
    if (param < 0.5f) return std::pow(a, 2.0f * param);
    return a * std::pow(longest_ms / a, 2.0f * param - 1.0f);
}

void render_sampler_voices(voice_engines::VoiceEngines& engine, const SamplerRenderContext& ctx, std::uint64_t frames,
                           float sample_rate) noexcept {
    if (!(sample_rate > 0.0f)) return;
    // Limits writes to one plane's length, so a long block cannot spill into the next track's
    // plane.
    const std::uint64_t writable = std::min(frames, ctx.plane_stride);
    const std::size_t limit = static_cast<std::size_t>(
        std::min<std::uint64_t>(engine.sampler_voice_limit, sampler_voices::SAMPLER_VOICE_CAPACITY));
    for (std::size_t i = 0; i < limit; ++i) {
        SamplerVoice& v = engine.sampler_voices[i];
        if (!v.active) continue;
        const auto track = track_lookup::find_track(ctx.track_records, ctx.track_count, ctx.record_stride, v.track_id);
        const SamplerBufferSlot* buf = sampler_voices::find_voice_buffer(engine, v);
        if (!track || buf == nullptr || ctx.planes_left == nullptr || ctx.planes_right == nullptr) {
            // A voice whose track, buffer or output planes are missing is ended, not paused.
            v.active = false;
            continue;
        }
        const float* record = ctx.track_records + *track * ctx.record_stride;
        const float level = record_param(record, track_lookup::RECORD_INSTRUMENT_LEVEL, 1.0f, MAX_INSTRUMENT_LEVEL);
        const float tone = record_param(record, track_lookup::RECORD_INSTRUMENT_TONE, 0.5f, 1.0f);
        const float attack = record_param(record, track_lookup::RECORD_INSTRUMENT_ATTACK, 0.5f, 1.0f);
        const float release = record_param(record, track_lookup::RECORD_INSTRUMENT_RELEASE, 0.5f, 1.0f);

        // Source frames per output frame: a 44100 Hz buffer at 48000 Hz output and playback rate 2
        // gives 1.8375.
        const double step = static_cast<double>(buf->sample_rate) / static_cast<double>(sample_rate) *
                            static_cast<double>(v.playback_rate);
        // The attack time is fixed on the first call, so later parameter changes do not bend a
        // running envelope.
        if (v.elapsed == 0) {
            v.attack_samples =
                ms_to_min1_samples(map_instrument_time_ref(v.own_attack_ms, attack, 5000.0f), sample_rate);
        }
        // The release time follows the parameter until the release begins; changing it afterwards
        // would make the ramp jump.
        if (!v.released()) {
            v.release_samples =
                ms_to_min1_samples(map_instrument_time_ref(v.own_release_ms, release, 10000.0f), sample_rate);
        }
        if (v.filter_enabled && v.cutoff_hz > 0.0f) {
            // Tone shifts the cutoff by up to an octave: 0 halves it, 0.5 leaves it and 1 doubles
            // it.
            const float m = std::exp2(2.0f * (tone - 0.5f));
            const auto c = sampler_voices::lowpass_coefficients(v.cutoff_hz * m, v.q, sample_rate);
            v.b0 = c.b0;
            v.b1 = c.b1;
            v.b2 = c.b2;
            v.a1 = c.a1;
            v.a2 = c.a2;
        }
        const std::uint64_t offset = *track * ctx.plane_stride;
        render_voice(v, *buf, ctx.planes_left + offset, ctx.planes_right + offset, frames, writable, level, sample_rate,
                     step);
    }
    engine.sampler_counters.active_voices = sampler_voices::count_active_voices(engine);
}

}  // namespace reference::sampler_render
