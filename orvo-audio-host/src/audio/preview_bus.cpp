/*
 * Adds one preview at a time on top of audio already in the output buffer. Each process call
 * drains commands into a single pending slot, then walks the buffer in chunks while the bus moves
 * from idle through waiting and playing, with fading when a command interrupts. Render functions
 * fill the scratch buffers and mix adds them to the output, so every chunk must be cleared,
 * rendered and mixed in that order. Positions, countdowns and the smoothed gain live in members,
 * so a preview carries on across callbacks. A running `done` offset lets one preview end and the
 * next begin inside the same buffer.
 */
#include "audio/preview_bus.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "dsp/wavetable_osc.h"
#include "mixer/mixer.h"
#include "numeric.h"
#include "synth/render.h"

namespace preview_bus {

namespace pc = preview_control;

namespace {

constexpr double FADE_SECONDS = 0.005;
constexpr double GAIN_SMOOTHING_SECONDS = 0.01;
constexpr double LIMITER_RELEASE_SECONDS = 0.05;
// Exponential release never reaches zero by itself. Below this value the reduction snaps to 0,
// which also lets process stop running the limiter on buffers without a preview.
constexpr float LIMITER_FLOOR = 0.000001f;
constexpr double BAR_TOLERANCE = 0.000001;

// Note envelope: 5 ms attack, full sustain, 60 ms release, sine, filter off.
constexpr float NOTE_ATTACK_MS = 5.0f;
constexpr float NOTE_RELEASE_MS = 60.0f;
constexpr float NOTE_LEVEL = 0.25f;

// The one track record handed to the synth renderer; only its id is read.
constexpr std::array<float, track_record::RECORD_FLOATS> PREVIEW_TRACK = track_record::neutral_record(PREVIEW_TRACK_ID);

// Converts beats to the nearest output frame. At 120 beats per minute and 48000 Hz a beat is 24000
// frames, so beat 1.5 lands on frame 36000.
std::uint64_t frame_at(double beats, double frames_per_beat) noexcept {
    return numeric::round_half_away<std::uint64_t>(beats * frames_per_beat);
}

bool positive_finite(double v) noexcept { return std::isfinite(v) && v > 0.0; }

}  // namespace

void run_safety_limiter(SafetyLimiter& limiter, float* out, std::size_t samples, std::size_t channels, float rate,
                        bool peak_detection) noexcept {
    // The release coefficient depends on the rate, so it is recomputed only when the rate differs.
    // The initial rate of 0 forces this on the first call.
    if (limiter.sample_rate != rate) {
        limiter.sample_rate = rate;
        limiter.release_coefficient = static_cast<float>(std::exp(-1.0 / (LIMITER_RELEASE_SECONDS * rate)));
        limiter.gain_reduction = 0.0f;
    }
    if (channels == 0) return;
    const std::size_t frames = samples / channels;
    float reduction = limiter.gain_reduction;
    const float release = limiter.release_coefficient;
    const float ceiling = limiter.ceiling;
    for (std::size_t f = 0; f < frames; ++f) {
        float* frame = out + f * channels;
        // The old reduction decays first and the new peak is compared with the decayed value, so
        // attack is immediate while release stays gradual. With a ceiling of about 0.966, a peak
        // of 1.932 gives a target of 0.5 and the frame is halved. One gain serves all channels of
        // the frame, which keeps their balance.
        float r = reduction * release;
        if (peak_detection) {
            float peak = 0.0f;
            for (std::size_t c = 0; c < channels; ++c) peak = std::max(peak, std::abs(frame[c]));
            const float target = peak > ceiling ? 1.0f - ceiling / peak : 0.0f;
            r = std::max(target, r);
        }
        if (r < LIMITER_FLOOR) {
            reduction = 0.0f;
            continue;
        }
        const float g = 1.0f - r;
        for (std::size_t c = 0; c < channels; ++c) frame[c] *= g;
        reduction = r;
    }
    limiter.gain_reduction = reduction;
}

std::uint64_t quantised_wait_frames(bool quantize_next_bar, const TransportView& transport, double beats_per_bar,
                                    std::uint64_t offset, double rate) noexcept {
    if (!quantize_next_bar || !transport.running) return 0;
    // The transport's beat is taken as the beat at the start of the buffer, so the time up to
    // `offset` is added before looking for the bar line.
    const double beat = transport.beat + (static_cast<double>(offset) / rate) * transport.tempo / 60.0;
    if (!std::isfinite(beat) || !positive_finite(transport.tempo) || !positive_finite(beats_per_bar)) return 0;
    // At beat 5.5 with 4 beats per bar, the next line is beat 8, so d is 2.5 beats; at tempo 120
    // and 48000 Hz that is 60000 frames. Beats before zero count as beat 0 and therefore start at
    // once.
    const double b = std::max(beat, 0.0);
    const double d = std::ceil(b / beats_per_bar) * beats_per_bar - b;
    // Written as a negated comparison so that a NaN distance also yields no wait.
    if (!(d >= BAR_TOLERANCE)) return 0;
    return numeric::round_half_away<std::uint64_t>(d * 60.0 / transport.tempo * rate);
}

// The gain is read through the member, because the parameter has been moved from by then. This
// relies on `shared_` being declared before `current_gain_`, since members are initialised in
// declaration order.
PreviewBus::PreviewBus(std::shared_ptr<pc::PreviewShared> shared)
    : shared_(std::move(shared)),
      engines_(voice_engines::VoiceEngines::boxed()),
      scratch_left_(SCRATCH_FRAMES, 0.0f),
      scratch_right_(SCRATCH_FRAMES, 0.0f),
      preview_track_(PREVIEW_TRACK),
      current_gain_(shared_->preview_gain.load()) {
    // Nothing ever resets this block, so the limit holds for good.
    engines_->synth.configure(SYNTH_VOICES);
    // Note-ons read the shared wavetable; it must exist before the audio thread needs it.
    (void)dsp::wavetable_osc::classic_table();
}

std::uint32_t PreviewBus::sounding_voices() const noexcept {
    std::uint32_t n = 0;
    for (const auto& v : engines_->synth.voices)
        if (v.active && v.scope == PREVIEW_SCOPE) ++n;
    return n;
}

// Ids run from 1 to 0xFFFFFFFF and wrap to 1, so 0 is never issued.
std::uint32_t PreviewBus::take_voice_id() noexcept {
    const std::uint32_t id = next_voice_id_;
    next_voice_id_ = id == 0xFFFFFFFFu ? 1 : id + 1;
    return id;
}

// The fixed list takes over when the queue refuses a source, and retry_deferred offers it again at
// the start of the next process call.
void PreviewBus::retire(pc::PreviewSource& source) noexcept {
    if (shared_->retire(source)) return;
    if (deferred_count_ < deferred_.size()) {
        deferred_[deferred_count_++] = std::move(source);
        return;
    }
    // Unreachable while the host's admission rule holds (at most 64 sources
    // are ever out); the source must not be freed here, so keep offering it.
    while (!shared_->retire(source)) {}
}

// Compacts the list in place: refused sources slide down over the slots of accepted ones and keep
// their order. The `kept != i` test avoids moving a source onto itself.
void PreviewBus::retry_deferred() noexcept {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < deferred_count_; ++i) {
        if (shared_->retire(deferred_[i])) continue;
        if (kept != i) deferred_[kept] = std::move(deferred_[i]);
        ++kept;
    }
    deferred_count_ = kept;
}

// Voices are killed outright, with no release, so nothing from this preview sounds into the next.
// The pending start is left alone, which lets process activate it in the same buffer.
void PreviewBus::end_active() noexcept {
    voice_engines::synth_kill_voices_by_scope(*engines_, PREVIEW_SCOPE);
    if (active_) retire(active_->source);
    active_.reset();
    state_ = BusState::Idle;
}

// The newest command wins: each one displaces the pending start, whose source is retired rather
// than dropped. A waiting preview has made no sound and ends at once, while a playing one fades. A
// fade already under way keeps its countdown, so a burst of commands cannot prolong it. The loop
// bound limits the work done in one callback.
void PreviewBus::take_commands(std::uint64_t fade_frames) noexcept {
    for (std::size_t i = 0; i < pc::COMMAND_CAPACITY; ++i) {
        auto command = shared_->take_command();
        if (!command) return;
        if (state_ == BusState::Waiting) {
            end_active();
        } else if (state_ == BusState::Playing) {
            state_ = BusState::Fading;
            // At 48000 Hz this is 240 frames. The caller passes at least 1, which keeps the
            // division by the total in mix valid.
            fade_remaining_ = fade_total_ = static_cast<std::uint32_t>(fade_frames);
        }
        if (pending_) retire(pending_->source);
        if (auto* start = std::get_if<pc::PreviewStart>(&*command)) {
            pending_ = std::move(*start);
            // Only a start changes the id, so after a stop the published id is still that of the
            // last start taken.
            start_id_ = pending_->start_id;
        } else {
            pending_.reset();
        }
    }
}

// Needs a pending start and no active preview: emplace would destroy an active source here instead
// of retiring it. Building a fresh record also resets the positions, the fade-in and the sounding
// notes.
void PreviewBus::activate(double rate, const TransportView& transport, std::uint64_t offset) noexcept {
    pc::PreviewStart& start = *pending_;
    ActivePreview& a = active_.emplace();
    a.source = std::move(start.source);
    a.tempo = start.tempo;
    a.beats_per_bar = start.beats_per_bar;
    a.start_id = start.start_id;
    a.quantize_next_bar = start.quantize_next_bar;
    a.loop = start.loop;
    if (const auto* notes = std::get_if<pc::NoteSequence>(&a.source); notes != nullptr && *notes) {
        a.frames_per_beat = 60.0 * rate / a.tempo;
        // A length of at least one frame keeps the loop moving even when the sequence rounds to
        // zero. Four beats at tempo 120 and 48000 Hz give 96000 frames.
        a.loop_frames = std::max<std::uint64_t>(frame_at((*notes)->loop_length_beats, a.frames_per_beat), 1);
    }
    pending_.reset();
    wait_frames_ = quantised_wait_frames(a.quantize_next_bar, transport, a.beats_per_bar, offset, rate);
    wait_tempo_ = transport.tempo;
    // Even an immediate start enters Waiting; with a wait of 0, process turns it into Playing
    // without skipping a frame.
    state_ = BusState::Waiting;
}

bool PreviewBus::render_sample(const sample_decode::DecodedSamplePcm& pcm, std::size_t frames, double rate) noexcept {
    ActivePreview& a = *active_;
    const std::vector<float>& left = *pcm.left();
    const std::vector<float>& right = *pcm.right();
    const std::size_t len = std::min(left.size(), right.size());
    if (len == 0 || pcm.source_sample_rate() == 0) return true;
    const double step = static_cast<double>(pcm.source_sample_rate()) / rate;
    const double length = static_cast<double>(len);
    double position = a.sample_position;
    for (std::size_t f = 0; f < frames; ++f) {
        if (position >= length) {
            if (!a.loop) break;
            // Keeps the fractional overshoot so the loop does not drift: with a length of 100,
            // position 100.4 becomes 0.4. It also copes with a step longer than the whole sample.
            position = std::fmod(position, length);
        }
        const auto i = static_cast<std::size_t>(position);
        // The last frame blends towards the first when looping, and towards itself otherwise, so
        // the read never passes the end.
        const std::size_t j = i + 1 < len ? i + 1 : (a.loop ? 0 : i);
        const float frac = static_cast<float>(position - static_cast<double>(i));
        float g = 1.0f;
        // The gain climbs from 0 to 63/64 over 64 frames and is then 1. The counter is not
        // reloaded, so later loop passes have no fade-in.
        if (a.fade_in_remaining > 0) {
            g = 1.0f - static_cast<float>(a.fade_in_remaining) / static_cast<float>(SAMPLE_FADE_IN_FRAMES);
            --a.fade_in_remaining;
        }
        scratch_left_[f] = (left[i] + (left[j] - left[i]) * frac) * g;
        scratch_right_[f] = (right[i] + (right[j] - right[i]) * frac) * g;
        position += step;
    }
    a.sample_position = position;
    return !a.loop && position >= length;
}

// Cuts the chunk into segments at note starts, note ends and the loop end, so events fall on exact
// frames whatever the buffer size. Notes must be ordered by start: the scan stops at the first one
// that is not due, and an earlier note behind it would start late.
bool PreviewBus::render_notes(const pc::PreviewNotes& sequence, std::size_t frames, float rate) noexcept {
    ActivePreview& a = *active_;
    voice_engines::VoiceEngines& engine = *engines_;
    const std::vector<pc::PreviewNote>& notes = sequence.notes;
    const auto start_frame = [&](std::uint64_t index) { return frame_at(notes[index].start_beats, a.frames_per_beat); };
    const auto release_all = [&] {
        for (std::uint32_t i = 0; i < a.sounding_count; ++i)
            voice_engines::synth_note_off(engine, PREVIEW_TRACK_ID, a.sounding[i].voice_id, PREVIEW_SCOPE);
        a.sounding_count = 0;
    };
    std::size_t rendered = 0;
    while (rendered < frames) {
        // Ends are handled before starts, which frees slots for notes beginning on the same frame.
        // Removal copies the last entry into the gap, so the index stays put to examine that
        // entry.
        for (std::uint32_t i = 0; i < a.sounding_count;) {
            if (a.sounding[i].end_frame <= a.note_position) {
                voice_engines::synth_note_off(engine, PREVIEW_TRACK_ID, a.sounding[i].voice_id, PREVIEW_SCOPE);
                a.sounding[i] = a.sounding[--a.sounding_count];
            } else {
                ++i;
            }
        }
        if (a.note_position >= a.loop_frames && !a.finished) {
            release_all();
            if (a.loop) {
                a.note_position = 0;
                a.next_note = 0;
            } else {
                // A one-shot sequence stops triggering notes here but keeps rendering, so the
                // releases can ring out.
                a.finished = true;
            }
        }
        if (!a.finished) {
            while (a.next_note < notes.size()) {
                const std::uint64_t start = start_frame(a.next_note);
                if (start > a.note_position || start >= a.loop_frames) break;
                const pc::PreviewNote& note = notes[a.next_note++];
                // Beyond 64 sounding notes the rest are skipped, not stolen.
                if (a.sounding_count >= MAX_SOUNDING_NOTES) continue;
                const std::uint32_t voice = take_voice_id();
                // Equal temperament around pitch 69 at 440 Hz, so pitch 81 gives 880 Hz.
                const float frequency = 440.0f * std::exp2((static_cast<float>(note.pitch) - 69.0f) / 12.0f);
                const float amplitude = static_cast<float>(note.velocity) * NOTE_LEVEL / 127.0f;
                (void)voice_engines::synth_note_on_scoped(engine, PREVIEW_TRACK_ID, voice, PREVIEW_SCOPE, 0, 0,
                                                          frequency, amplitude, 0.0f, 0.0f, NOTE_ATTACK_MS, 0.0f, 1.0f,
                                                          NOTE_RELEASE_MS, 0, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f,
                                                          NOTE_RELEASE_MS, 0.0f, 0.0f, 1.0f, NOTE_RELEASE_MS, rate);
                // A note lasts at least one frame and never outlives the loop. Without the lower
                // bound, a note whose end rounds to its start would have no length.
                const std::uint64_t end =
                    std::min(std::max(frame_at(note.end_beats, a.frames_per_beat), start + 1), a.loop_frames);
                a.sounding[a.sounding_count++] = {end, voice};
            }
        }
        const std::uint64_t remaining = frames - rendered;
        std::uint64_t segment = remaining;
        if (!a.finished) {
            // Finds the nearest event. At position 1000 with a note ending at 1100 and another
            // starting at 1050, the segment is 50 frames. The fallback of 1 guarantees progress.
            std::uint64_t end = a.loop_frames;
            for (std::uint32_t i = 0; i < a.sounding_count; ++i) end = std::min(end, a.sounding[i].end_frame);
            if (a.next_note < notes.size()) end = std::min(end, start_frame(a.next_note));
            // Segments also end with the chunk: the scratch holds no more.
            segment = std::min(end > a.note_position ? end - a.note_position : 1, remaining);
        }
        synth::render_into_inputs(engine.synth, synth::voice_build::BufferTable(engine.sampler_buffers),
                                  scratch_left_.data() + rendered, scratch_right_.data() + rendered, segment, segment,
                                  rate, preview_track_.data(), 1);
        a.note_position += segment;
        rendered += segment;
    }
    // Reports the end only after the last release has faded, because process answers by killing
    // the remaining voices.
    return a.finished && sounding_voices() == 0;
}

// A null source counts as ended, so process retires it after one silent chunk.
bool PreviewBus::render_source(std::size_t frames, double rate) noexcept {
    const pc::PreviewSource& source = active_->source;
    if (const auto* pcm = std::get_if<pc::SamplePcm>(&source))
        return *pcm == nullptr || render_sample(**pcm, frames, rate);
    const auto& notes = std::get<pc::NoteSequence>(source);
    return notes == nullptr || render_notes(*notes, frames, static_cast<float>(rate));
}

// The gain closes a fixed fraction of the distance to its target every frame, which avoids clicks
// when the setting changes. The fade is a linear factor on top: with 240 frames left of 240 it
// starts at 1 and ends at 1/240. process must subtract the chunk from the countdown only after
// this call. Mono output receives the left scratch channel alone.
void PreviewBus::mix(float* out, std::size_t channels, std::size_t offset, std::size_t frames,
                     float coefficient) noexcept {
    const float target = shared_->preview_gain.load(std::memory_order_relaxed);
    const bool fading = state_ == BusState::Fading;
    const float fade_total = static_cast<float>(fade_total_);
    const float fade_remaining = static_cast<float>(fade_remaining_);
    float gain = current_gain_;
    for (std::size_t j = 0; j < frames; ++j) {
        gain += (target - gain) * coefficient;
        float g = gain;
        if (fading) g *= std::max((fade_remaining - static_cast<float>(j)) / fade_total, 0.0f);
        float* frame = out + (offset + j) * channels;
        frame[0] += scratch_left_[j] * g;
        if (channels >= 2) frame[1] += scratch_right_[j] * g;
    }
    current_gain_ = gain;
}

void PreviewBus::process(float* out, std::size_t samples, std::size_t channels, double rate,
                         const TransportView& transport, SafetyLimiter& limiter) noexcept {
    // Returning here leaves commands queued and the published status as it was.
    if (!positive_finite(rate) || channels == 0) return;
    retry_deferred();
    const std::size_t frames = samples / channels;
    const auto fade_frames = std::max<std::uint64_t>(numeric::saturating_cast<std::uint64_t>(rate * FADE_SECONDS), 1);

    take_commands(fade_frames);
    if (state_ == BusState::Waiting && active_) {
        const std::uint64_t f =
            quantised_wait_frames(active_->quantize_next_bar, transport, active_->beats_per_bar, 0, rate);
        // While the tempo holds the wait only shrinks; a stopped transport starts at once.
        wait_frames_ = transport.tempo == wait_tempo_ ? std::min(wait_frames_, f) : f;
        wait_tempo_ = transport.tempo;
    }
    // With nothing sounding, the gain jumps to its setting, so a new preview does not glide in
    // from an old value.
    if (state_ == BusState::Idle || state_ == BusState::Waiting)
        current_gain_ = shared_->preview_gain.load(std::memory_order_relaxed);
    const auto smoothing = static_cast<float>(1.0 - std::exp(-1.0 / (rate * GAIN_SMOOTHING_SECONDS)));

    bool previewed = false;
    std::size_t done = 0;
    while (done < frames) {
        if (state_ == BusState::Idle) {
            if (!pending_) break;
            activate(rate, transport, done);
        }
        if (state_ == BusState::Waiting) {
            // Waiting frames are skipped, not written, so the audio already in the buffer stays.
            // Any wait left over means the buffer is used up.
            const std::uint64_t silent = std::min<std::uint64_t>(frames - done, wait_frames_);
            done += static_cast<std::size_t>(silent);
            wait_frames_ -= silent;
            if (wait_frames_ != 0) break;
            state_ = BusState::Playing;
            continue;
        }
        std::size_t m = std::min(frames - done, SCRATCH_FRAMES);
        // Ending the chunk with the fade lets a pending preview start on the very next frame.
        if (state_ == BusState::Fading) m = std::min<std::size_t>(m, fade_remaining_);
        // Needed because a sample that ends mid-chunk leaves the remaining frames unwritten; old
        // audio would be mixed again.
        std::fill_n(scratch_left_.begin(), m, 0.0f);
        std::fill_n(scratch_right_.begin(), m, 0.0f);
        const bool ended = render_source(m, rate);
        mix(out, channels, done, m, smoothing);
        previewed = true;
        done += m;
        // During a fade the countdown alone decides the end; a sample that runs out earlier
        // contributes silence until then.
        if (state_ == BusState::Fading) {
            fade_remaining_ -= static_cast<std::uint32_t>(m);
            if (fade_remaining_ == 0) end_active();
        } else if (ended) {
            end_active();
        }
    }

    shared_->preview_start_id.store(start_id_, std::memory_order_relaxed);
    // A fade is reported by what follows it: Waiting if another start is pending, Idle otherwise.
    pc::PreviewState published = pc::PreviewState::Idle;
    if (state_ == BusState::Waiting) published = pc::PreviewState::Waiting;
    else if (state_ == BusState::Playing) published = pc::PreviewState::Playing;
    else if (pending_) published = pc::PreviewState::Waiting;
    shared_->preview_state.store(static_cast<std::uint32_t>(published), std::memory_order_relaxed);

    const auto frame_samples = frames * channels;
    // Non-finite values are zeroed before the limiter because it cannot repair them: an infinite
    // peak gives a gain of 0, and infinity times 0 is NaN.
    if (previewed) {
        for (std::size_t i = 0; i < frame_samples; ++i) {
            const float s = out[i];
            out[i] = std::isfinite(s) ? std::clamp(s, -mixer::OUTPUT_LIMIT, mixer::OUTPUT_LIMIT) : 0.0f;
        }
        run_safety_limiter(limiter, out, frame_samples, channels, static_cast<float>(rate), true);
    } else if (limiter.gain_reduction > 0.0f) {
        run_safety_limiter(limiter, out, frame_samples, channels, static_cast<float>(rate), false);
    }
}

}  // namespace preview_bus
