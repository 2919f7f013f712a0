/*
 * Fills each output buffer on the device's callback and keeps the figures the rest of the host
 * reads about it. RenderCallback::render is the entry: it zeroes the buffer, lets the calibration
 * tone or the engine's workspace write into it, then limits and meters it, adds the preview bus
 * and records the timing. Results go out through atomics in SharedAudioState, while the workspace,
 * a waiting command and the preview bus belong to AudioCallbackState and are touched only under
 * its lock, which the callback tries once and never waits for. StreamErrorHandler turns stream
 * failures into a lost device, but only while its stream's generation is the current one.
 */
#include "audio/output_callback.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <span>

#include "audio/calibration.h"
#include "dsp/denormals.h"
#include "mixer/mixer.h"
#include "engine_runtime/render_workspace.h"
#include "support/logging.h"
#include "numeric.h"

namespace output_callback {

namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;
namespace wc = engine_runtime::workspace_commands;
using RC = rc::RuntimeCommand;

using device_layer::monotonic_ns;

namespace {

// Sleeps the whole time, resuming after interruptions.
void sleep_micros(std::uint32_t micros) noexcept {
    // Split because tv_nsec must stay below one second: 2,500,000 µs becomes 2 s and 500,000,000
    // ns. When a signal interrupts it, nanosleep writes the remaining time back into the same
    // struct, so the loop sleeps only the rest.
    timespec left{static_cast<time_t>(micros / 1'000'000), static_cast<long>(micros % 1'000'000) * 1000};
    while (::nanosleep(&left, &left) == -1 && errno == EINTR) {}
}

// Something is audible: playback, the tone or sounding voices.
bool audible(const audio::SharedAudioState& s) noexcept {
    return s.playing.load() || s.calibration_active.load() || s.active_sampler_voices.load() != 0 ||
           s.active_synth_voices.load() != 0;
}

// One percentile figure's running estimate: it falls slowly and rises at once.
float smoothed_peak(float previous, float process_ms, float keep, float take) noexcept {
    // A previous value of zero or less means no history, so the first measurement is taken whole.
    const float prev = std::max(previous, 0.0f);
    float next = process_ms;
    // With 10 ms before, 2 ms now and weights 0.95 and 0.05, the estimate falls to 9.6 ms. The
    // outer max keeps rounding from taking it below the newest value.
    if (prev > 0.0f && process_ms < prev) next = std::max(keep * prev + take * process_ms, process_ms);
    return std::isinf(next) ? 0.0f : next;
}

}  // namespace

RenderCallback::RenderCallback(std::shared_ptr<audio::SharedAudioState> shared,
                               std::shared_ptr<audio::AudioCallbackState> callback_state,
                               std::shared_ptr<hub::EngineRuntime> engine, StreamFormat format)
    : shared_(std::move(shared)),
      callback_state_(std::move(callback_state)),
      engine_(std::move(engine)),
      format_(format) {
    // Frame counts are samples divided by channels throughout, so zero channels must not get past
    // here.
    format_.channels = std::max<std::uint16_t>(format_.channels, 1);
}

// Compares the time since the last callback with the period of the largest buffer seen. At 48000
// Hz and 512 frames the period is about 10.7 ms, so nothing counts up to 16 ms. A 32 ms gap is
// three periods, of which two were missed.
void RenderCallback::count_underruns(std::size_t frames, std::int64_t instant_ns) noexcept {
    // The size never shrinks here, so a short buffer following a long one does not make an
    // ordinary gap look like a miss.
    largest_buffer_frames_ = std::max<std::uint64_t>(largest_buffer_frames_, frames);
    if (last_callback_instant_ns_ && instant_ns >= *last_callback_instant_ns_ && largest_buffer_frames_ > 0 &&
        format_.sample_rate != 0) {
        const double gap = static_cast<double>(instant_ns - *last_callback_instant_ns_) / 1e9;
        const double period = static_cast<double>(largest_buffer_frames_) / format_.sample_rate;
        if (std::isfinite(gap) && gap > 1.5 * period) {
            // At most one second's worth of periods counts.
            const auto cap =
                std::max<std::uint64_t>(numeric::saturating_cast<std::uint64_t>(std::ceil(1.0 / period)), 1);
            // The gap includes the one period that was due anyway, hence the subtraction below.
            // With a period of a second or more the cap is 1 and leaves nothing missed, but a gap
            // past the threshold still counts as one.
            const auto count = std::min(numeric::round_half_away<std::uint64_t>(gap / period), cap);
            const std::uint64_t missed = count == 0 ? 0 : count - 1;
            if (audible(*shared_)) shared_->underrun_count.fetch_add(std::max<std::uint64_t>(missed, 1));
        }
    }
    // Stored on each call, counted or not, so a gap is measured once, and an instant that went
    // backwards becomes the new starting point.
    last_callback_instant_ns_ = instant_ns;
}

void RenderCallback::standalone_tone(float* out, std::size_t samples) noexcept {
    audio::SharedAudioState& s = *shared_;
    const float phase = calibration::render_calibration_interleaved(
        out, samples, format_.channels, static_cast<float>(format_.sample_rate), s.calibration_frequency_hz.load(),
        s.calibration_gain.load(), s.calibration_phase.load());
    // The phase carries over to the next buffer so the sine continues without a click; a
    // non-finite one would spoil each later buffer, so it restarts at zero.
    s.calibration_phase.store(std::isfinite(phase) ? phase : 0.0f);
}

// Seconds of transport played in one buffer, from zero to buffer_seconds. With a 0.01 s buffer,
// moving from 10 to 20 by a forward locate yields 0.01, and wrapping from 7.995 to 0.005 yields
// 0.01 while playing and 0 when stopped.
double forward_advance(double before, double after, bool playing, double buffer_seconds) noexcept {
    const double moved = after - before;
    if (!std::isfinite(moved) || !std::isfinite(buffer_seconds)) return 0.0;
    if (moved >= 0.0) return std::min(moved, buffer_seconds);
    // A loop wrap (or a locate back) inside the buffer: the transport still played it.
    return playing ? buffer_seconds : 0.0;
}

void RenderCallback::count_played(double before, double after, bool playing, std::size_t frames) noexcept {
    audio::SharedAudioState& s = *shared_;
    if (!s.capture_clock_publish.load()) return;
    // render returns early on a zero sample rate, so this division is reached only with a real
    // one.
    const double seconds = static_cast<double>(frames) / format_.sample_rate;
    // The render callback is the only writer while a take runs.
    s.capture_played_seconds.store(
        s.capture_played_seconds.load(std::memory_order_relaxed) + forward_advance(before, after, playing, seconds),
        std::memory_order_relaxed);
}

// The caller holds the lock of state and has zeroed the buffer, so returning without writing means
// silence. The returned view tells the preview bus where the transport stood; it is empty when
// there is no workspace.
preview_bus::TransportView RenderCallback::render_locked(audio::AudioCallbackState& state, float* out,
                                                         std::size_t samples) noexcept {
    audio::SharedAudioState& s = *shared_;
    hub::EngineRuntime& runtime = *engine_;
    if (!state.workspace) {
        // No workspace: take commands one at a time until an install arrives.
        // One whose leftovers (an install's included) find no room waits,
        // ahead of the queue, for the next buffer.
        while (!state.workspace) {
            // Room is checked before a command is taken, because whatever it leaves behind goes to
            // the retired queue rather than being freed on the audio thread.
            const std::size_t room = runtime.retired_queue.free_space();
            if (room == 0) {
                runtime.retire_deferrals.fetch_add(1);
                break;
            }
            // Read before the pop: a configure that drains the queue after
            // this pop raises the generation after it too.
            std::uint64_t sent_under = runtime.install_generation.load();
            // The waiting command goes before the queue, which keeps the order of sending, and it
            // brings the generation read when it was first popped.
            std::optional<RC> command = std::exchange(state.waiting_command, std::nullopt);
            if (command) sent_under = state.waiting_generation;
            else command = runtime.command_queue.try_pop();
            if (!command) break;
            // Even a command without payload needs one free slot. One with three payloads and room
            // for two is set aside and not yet counted as consumed, so it is counted once, when it
            // is handled.
            if (room < std::max<std::uint64_t>(command->retire_payload_count(), 1)) {
                runtime.retire_deferrals.fetch_add(1);
                state.waiting_command = std::move(command);
                state.waiting_generation = sent_under;
                break;
            }
            runtime.commands_consumed.fetch_add(1);
            if (auto* install = std::get_if<RC::InstallWorkspace>(&command->value)) {
                if (!wc::install_workspace(runtime, state.workspace, state.parked_voice_engines, *install))
                    host::fatal("live voice engines");
            } else if (command->is<RC::ParkWorkspace>()) {
                // Nothing to reset or park yet.
                runtime.workspace_live.store(false);
                // With this and workspace_live both cleared, render can play the calibration tone
                // without taking the lock.
                runtime.reconfiguring.store(false);
                runtime.playing.store(false);
            } else if (sent_under != runtime.install_generation.load()) {
                // A configure replaced what it was sent to, and reset what it reserved.
                wc::retire_superseded(runtime, std::move(*command));
            } else {
                wc::retire_unapplied(runtime, std::move(*command));
            }
        }
        if (!state.workspace) {
            // The tone gets here when render could not use its lock-free branch, for example while
            // reconfiguring is set.
            if (s.calibration_active.load() && s.playing.load()) standalone_tone(out, samples);
            return {};
        }
    }
    engine_runtime::render_workspace::RenderWorkspace& workspace = *state.workspace;
    workspace.render_into_with_command_applier(
        std::span<float>(out, samples), format_.channels, runtime, s.calibration_active.load() && s.playing.load(),
        static_cast<float>(format_.sample_rate), s.calibration_frequency_hz.load(), s.calibration_gain.load());
    // The playing flag and the transport view are copied out before the park below, which may take
    // the workspace away; the reference must not be used after it.
    const bool workspace_playing = workspace.playing;
    const preview_bus::TransportView transport{workspace.snapshot_beats, workspace.snapshot_tempo,
                                               workspace.snapshot_playing};
    // A park applied inside the render, or a configure begun: hand the
    // workspace back; a full retired queue retries after the next render.
    if (!runtime.workspace_live.load()) (void)wc::park_workspace(runtime, state.workspace, state.parked_voice_engines);
    s.active_sampler_voices.store(runtime.active_sampler_voices.load());
    s.active_synth_voices.store(runtime.active_synth_voices.load());
    s.active_playback_sampler_voice_count.store(runtime.active_playback_sampler_voices.load());
    s.active_playback_synth_voice_count.store(runtime.active_playback_synth_voices.load());
    s.sample_buffer_count.store(runtime.sample_buffer_count.load());
    s.effective_effect_count.store(runtime.effective_effect_count.load());
    s.routed_effect_count.store(runtime.routed_effect_count.load());
    s.tail_active_count.store(runtime.tail_active_count.load());
    // Until the store below, the shared position is still where the previous buffer ended, so it
    // has to be read first.
    const double before = s.transport_seconds.load();
    const double after = runtime.transport_seconds.load();
    count_played(before, after, workspace_playing, samples / format_.channels);
    s.transport_seconds.store(after);
    s.transport_beats.store(runtime.transport_beats.load());
    s.playing.store(workspace_playing);
    return transport;
}

// Expects at least one channel. A mono sample stands in for both sides, so dividing by twice the
// frames still gives its true RMS: a steady 0.5 sums to 0.5 per frame and yields 0.5.
OutputMeter sanitise_and_meter(float* out, std::size_t samples, std::size_t channels) noexcept {
    OutputMeter meter;
    const std::size_t frames = samples / channels;
    double sum = 0.0;
    for (std::size_t f = 0; f < frames; ++f) {
        float* frame = out + f * channels;
        float left = frame[0];
        float right = channels >= 2 ? frame[1] : left;
        if (!std::isfinite(left) || !std::isfinite(right)) {
            // One bad side silences both, so the pair stays balanced and no NaN enters the sums.
            left = right = 0.0f;
            ++meter.non_finite_frames;
        } else if (std::abs(left) > mixer::OUTPUT_LIMIT || std::abs(right) > mixer::OUTPUT_LIMIT) {
            left = std::clamp(left, -mixer::OUTPUT_LIMIT, mixer::OUTPUT_LIMIT);
            right = std::clamp(right, -mixer::OUTPUT_LIMIT, mixer::OUTPUT_LIMIT);
            ++meter.clamped_frames;
        }
        frame[0] = left;
        if (channels >= 2) frame[1] = right;
        // Metered after the clamp, so the peak cannot exceed OUTPUT_LIMIT; the counters are what
        // reveal that the limit was reached.
        meter.peak = std::max({meter.peak, std::abs(left), std::abs(right)});
        sum += static_cast<double>(left) * left + static_cast<double>(right) * right;
    }
    const auto rms = frames == 0 ? 0.0f : static_cast<float>(std::sqrt(sum / (2.0 * static_cast<double>(frames))));
    meter.rms = std::isfinite(rms) ? rms : 0.0f;
    if (!std::isfinite(meter.peak)) meter.peak = 0.0f;
    return meter;
}

// Compares the time spent since start_ns with the time the buffer lasts: 512 frames at 48000 Hz
// allow about 10.7 ms, so 12 ms while playing is an overload. Zero frames give a zero budget,
// which neither counts an overload nor yields a utilization.
void RenderCallback::record_timing(std::int64_t start_ns, std::size_t frames) noexcept {
    audio::SharedAudioState& s = *shared_;
    float process_ms = static_cast<float>(std::max<std::int64_t>(monotonic_ns() - start_ns, 0)) / 1e6f;
    float budget_ms =
        frames > 0 ? static_cast<float>(frames) / static_cast<float>(format_.sample_rate) * 1000.0f : 0.0f;
    if (!std::isfinite(budget_ms) || std::isinf(process_ms)) return;
    process_ms = std::max(process_ms, 0.0f);
    budget_ms = std::max(budget_ms, 0.0f);
    s.current_process_ms.store(process_ms);
    s.peak_process_ms.store(std::max(s.peak_process_ms.load(), process_ms));
    s.render_budget_ms.store(budget_ms);
    if (budget_ms > 0.0f && budget_ms < process_ms && s.playing.load()) s.overload_count.fetch_add(1);
    // The newest value's weight is what the kept share leaves, worked out in f32.
    s.p95_process_ms.store(smoothed_peak(s.p95_process_ms.load(), process_ms, 0.95f, 1.0f - 0.95f));
    s.p99_process_ms.store(smoothed_peak(s.p99_process_ms.load(), process_ms, 0.99f, 1.0f - 0.99f));
    const float u = budget_ms > 0.0f ? process_ms / budget_ms : 0.0f;
    const float prev = std::max(s.process_utilization.load(), 0.0f);
    // Unlike the percentile figures, this average rises as slowly as it falls: from 0.5, one
    // buffer at 1.0 moves it to 0.525.
    float next = prev > 0.0f ? 0.95f * prev + 0.05f * u : u;
    if (next < 0.0f || std::isinf(next)) next = 0.0f;
    s.process_utilization.store(next);
}

namespace {

// Counts the callback under the stop phase that is current once it is
// counted: a phase read before a stop moved it on, and counted after that
// stop looked, would let the next stop miss this callback.
std::size_t count_in_stop_phase(audio::SharedAudioState& s) noexcept {
    for (;;) {
        const std::uint64_t phase = s.tone_stop_phase.load(std::memory_order_seq_cst);
        // The low bit picks one of two counters. If phase 4 was read and has become 5 after the
        // add, the count is taken back from slot 0 and tried again in slot 1. The caller must
        // decrement the returned slot on each way out.
        s.callbacks_in_stop_phase[phase & 1].fetch_add(1, std::memory_order_seq_cst);
        if (s.tone_stop_phase.load(std::memory_order_seq_cst) == phase) return phase & 1;
        s.callbacks_in_stop_phase[phase & 1].fetch_sub(1, std::memory_order_seq_cst);
    }
}

}  // namespace

void RenderCallback::render(float* out, std::size_t samples, std::int64_t instant_ns) noexcept {
    const dsp::denormals::FlushToZero flush_to_zero;
    audio::SharedAudioState& s = *shared_;
    // Published before rendering, while the shared position is still the end of the previous
    // buffer and so the start of this one.
    if (s.capture_clock_publish.load() && s.playing.load())
        s.transport_clock->publish(instant_ns, s.transport_seconds.load(), s.transport_beats.load());
    const std::size_t frames = samples / format_.channels;
    count_underruns(frames, instant_ns);

    const std::int64_t start_ns = monotonic_ns();
    s.callbacks_in_render.fetch_add(1, std::memory_order_seq_cst);
    const std::size_t stop_phase = count_in_stop_phase(s);
    s.process_count.fetch_add(1);
    s.callback_seen.store(true);
    // Each path below that writes nothing, such as a missed lock or a raised fence, relies on this
    // for silence.
    std::fill(out, out + samples, 0.0f);
    if (format_.sample_rate == 0) {
        s.callbacks_in_stop_phase[stop_phase].fetch_sub(1, std::memory_order_seq_cst);
        s.callbacks_in_render.fetch_sub(1, std::memory_order_seq_cst);
        return;
    }

    hub::EngineRuntime& runtime = *engine_;
    std::unique_lock<std::mutex> held;
    preview_bus::TransportView transport;
    if (s.calibration_active.load() && s.playing.load() && !runtime.workspace_live.load() &&
        !runtime.reconfiguring.load()) {
        // With no workspace live and none being configured, the tone needs nothing from the
        // callback state, so no lock is taken.
        standalone_tone(out, samples);
    } else if (!s.offline_render_fence.load(std::memory_order_seq_cst)) {
        // Trying instead of waiting keeps the audio thread from blocking behind a control thread;
        // a miss costs one silent buffer and is counted.
        held = std::unique_lock<std::mutex>(callback_state_->lock, std::try_to_lock);
        if (held.owns_lock()) transport = render_locked(*callback_state_, out, samples);
        else s.callback_lock_miss_count.fetch_add(1);
    }

    // The sleep falls inside the timed span, so it shows up in the process time, and it keeps the
    // lock if this buffer took it.
    if (const std::uint32_t stall = s.render_stall_micros.load(); stall != 0 && audible(s)) sleep_micros(stall);
    if (samples >= format_.channels) {
        shared_->buffer_frames.store(static_cast<std::uint32_t>(std::min<std::size_t>(frames, UINT32_MAX)));
        const OutputMeter meter = sanitise_and_meter(out, samples, format_.channels);
        // The RMS before the peak: a reader that sees this buffer's peak sees
        // its RMS too.
        s.rms_output.store(meter.rms);
        s.peak_output.store(meter.peak);
        if (meter.non_finite_frames != 0) s.non_finite_output_count.fetch_add(meter.non_finite_frames);
        if (meter.clamped_frames != 0) s.emergency_clamp_count.fetch_add(meter.clamped_frames);
    }
    // The preview bus belongs to the locked state, so it runs only when the lock was taken. It
    // comes after the metering, which leaves previews out of the peak and RMS.
    if (held.owns_lock()) {
        audio::AudioCallbackState& state = *callback_state_;
        state.preview_bus.process(out, samples, format_.channels, static_cast<double>(format_.sample_rate), transport,
                                  state.safety_limiter);
        held.unlock();
    }
    record_timing(start_ns, samples >= format_.channels ? frames : 0);
    // Muting comes last, so the transport, meters and timing behave as they would for an audible
    // stream.
    if (format_.output_muted) std::fill(out, out + samples, 0.0f);
    s.callbacks_in_stop_phase[stop_phase].fetch_sub(1, std::memory_order_seq_cst);
    s.callbacks_in_render.fetch_sub(1, std::memory_order_seq_cst);
}

StreamErrorHandler::StreamErrorHandler(std::shared_ptr<audio::SharedAudioState> shared, std::string device_name,
                                       std::uint64_t generation)
    : shared_(std::move(shared)), device_name_(std::move(device_name)), generation_(generation) {}

void StreamErrorHandler::stream_error(std::string_view text) noexcept {
    // A late error from a stream that has since been replaced must not mark the new one as lost.
    if (shared_->output_stream_generation.load() != generation_) return;
    // Only the first error of a stream is applied; later ones keep neither their text nor their
    // effect.
    if (failed_.exchange(true)) return;
    // Copying the text may throw, which would end the process in a noexcept function. The loss is
    // applied even if the copy fails.
    try {
        std::lock_guard lock(text_lock_);
        text_ = std::string(text);
    } catch (...) {}
    apply_loss();
}

void StreamErrorHandler::stream_moved() noexcept {
    if (shared_->output_stream_generation.load() != generation_) return;
    shared_->output_moved.store(true);
}

void StreamErrorHandler::devices_changed() noexcept { stream_moved(); }

// Checks the generation again, since a new stream may have taken over after the caller's check.
// The flags are set before the message is built, so they hold even if building it throws.
void StreamErrorHandler::apply_loss() noexcept {
    if (shared_->output_stream_generation.load() != generation_) return;
    audio::SharedAudioState& s = *shared_;
    s.device_open.store(false);
    s.device_lost.store(true);
    s.calibration_active.store(false);
    s.playing.store(false);
    try {
        std::lock_guard lock(text_lock_);
        s.set_last_error({"device_lost", "output stream error on " + device_name_ + ": " + text_, false});
    } catch (...) {}
}

}  // namespace output_callback
