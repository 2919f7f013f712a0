/*
 * Opens, replaces, restores and closes the host's one output stream, and reports what that stream
 * and the engine are doing. A request passes from open_device to start_output_stream, which picks
 * a rate, brings the engine to it, opens the stream through the device layer, fills the stream
 * slot and then publishes the figures in the shared state. The shared and callback states are held
 * by shared pointers and outlive each stream; the old stream must be dropped before a new one
 * starts. Restoring a lost stream and following a moved one are separate steps, meant to be called
 * between requests. The reporting half copies the shared figures into snapshots, for answers to
 * requests and for the emitter's periodic pass, which also does the engine's housekeeping.
 */
#include "audio/audio.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "audio/output_callback.h"
#include "audio/audio_side.h"
#include "engine_runtime/engine_diagnostics.h"
#include "engine_runtime/engine_state.h"
#include "engine_runtime/seqlock.h"
#include "engine_runtime/synth_patch_table.h"
#include "plans/plan_fence.h"
#include "numeric.h"
#include "plans/plan_reply.h"
#include "support/free_memory.h"
#include "voice_engines.h"

namespace audio {

namespace dl = device_layer;

namespace {

// The range and rate a stream opens with: the requested rate (clamped into
// 8000..192000) in the first range that holds it, else the default rate in
// the first range that holds it, else the highest maximum. Ranges wholly
// outside 8000..192000 are skipped and the others clamped into it.
struct Choice {
    dl::ConfigRange range;
    std::uint32_t rate = 0;
};

constexpr std::uint32_t MIN_RATE = numeric::MIN_SAMPLE_RATE_HZ;
constexpr std::uint32_t MAX_RATE = numeric::MAX_SAMPLE_RATE_HZ;
constexpr std::uint32_t DEFAULT_BUFFER_FRAMES = 512;

// Works on its own copy of the ranges: filter, clamp, sort by maximum, then try the requested
// rate, the default and the highest maximum in that order. With 8000..16000 and 22050..32000, a
// request for 48000 and a default of 44100 fit neither range, so the result is 32000 in the
// second. No range left gives nullopt, which the caller reports as a config error.
std::optional<Choice> choose_rate(std::vector<dl::ConfigRange> ranges, std::optional<float> requested,
                                  std::optional<std::uint32_t> default_rate) {
    std::erase_if(ranges, [](const dl::ConfigRange& r) {
        return r.max_rate < MIN_RATE || r.min_rate > MAX_RATE || r.min_rate > r.max_rate;
    });
    for (auto& r : ranges) {
        r.min_rate = std::max(r.min_rate, MIN_RATE);
        r.max_rate = std::min(r.max_rate, MAX_RATE);
    }
    // Ascending by maximum, so that the first range holding a rate is the one with the lowest
    // maximum and the last range has the highest. The stable sort keeps the device's own order
    // between ranges with equal maxima.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const dl::ConfigRange& a, const dl::ConfigRange& b) { return a.max_rate < b.max_rate; });
    const auto first_holding = [&](std::uint32_t rate) -> std::optional<Choice> {
        for (const auto& r : ranges)
            if (r.min_rate <= rate && rate <= r.max_rate) return Choice{r, rate};
        return std::nullopt;
    };
    if (requested) {
        // A request outside the limits moves to the nearer one, so 4000 is looked up as 8000. If
        // no range holds the result, the request is given up for the default rate, not moved to
        // the nearest range.
        const auto r = std::clamp(numeric::round_half_away<std::uint32_t>(*requested), MIN_RATE, MAX_RATE);
        if (auto c = first_holding(r)) return c;
    }
    if (default_rate) {
        // The default is not clamped, and need not be: the ranges already are, so a default
        // outside the limits is found in none of them and the highest maximum is used.
        if (auto c = first_holding(*default_rate)) return c;
    }
    if (ranges.empty()) return std::nullopt;
    return Choice{ranges.back(), ranges.back().max_rate};
}

// The rate as it is reported back, before any clamping. 0 stands for no usable request (absent,
// not finite, zero or negative), and the readers of requested_sample_rate leave the field out when
// they find 0.
std::uint32_t requested_rate_field(const devices::OpenDeviceRequest& request) {
    if (!request.sample_rate || !std::isfinite(*request.sample_rate) || !(*request.sample_rate > 0.0f)) return 0;
    return numeric::round_half_away<std::uint32_t>(*request.sample_rate);
}

}  // namespace

// ---- AudioError ----

std::string AudioError::message() const {
    // Most kinds put a fixed sentence before the layer's detail. EffectMemory passes its detail on
    // unchanged, because it is built from an error's finished message.
    switch (kind) {
        case Kind::NoDefault: return "no default audio device available";
        case Kind::DefaultQuery: return "failed to query default output device: " + detail;
        case Kind::Enumerate: return "failed to enumerate audio devices: " + detail;
        case Kind::ConfigQuery: return "failed to query supported output configs: " + detail;
        case Kind::OpenStream: return "failed to open output stream: " + detail;
        case Kind::EffectMemory: return detail;
    }
    return detail;
}

// ---- AudioRuntime ----

AudioRuntime::AudioRuntime(std::shared_ptr<dl::DeviceLayer> device_layer,
                           std::shared_ptr<engine_runtime::runtime_hub::EngineRuntime> engine_runtime,
                           AudioSettings settings)
    : shared(std::make_shared<SharedAudioState>()),
      callback_state(std::make_shared<AudioCallbackState>(shared->preview)),
      engine(std::move(engine_runtime)),
      layer(std::move(device_layer)),
      output_muted(settings.output_muted) {
    // The initializer of callback_state reads shared->preview, so shared has to stay declared
    // before callback_state in the class: members are initialized in declaration order, whatever
    // order the list has.
    shared->render_stall_micros.store(settings.render_stall_micros);
    // Belongs to the callback state, which is handed to the RenderCallback of each stream, so it
    // is made once here and not per open.
    callback_state->parked_voice_engines = engine_runtime::runtime_commands::Owned<voice_engines::VoiceEngines>::adopt(
        voice_engines::VoiceEngines::boxed());
}

// Closes the stream while the members are still whole, since dropping it takes stream_lock_ and
// writes to the shared state.
AudioRuntime::~AudioRuntime() { drop_output_stream(); }

// Expects an empty slot: callers drop the old stream first, or check that there is none. A failure
// leaves the slot, the last request and the published figures as they were, but the engine may
// already have moved to the new rate and the stream generation may have advanced. Success clears
// the last error, so a caller that wants to keep it must copy it beforehand.
std::expected<devices::OpenDeviceInfo, AudioError> AudioRuntime::start_output_stream(
    const devices::OpenDeviceRequest& request) {
    auto device = devices::find_host_device(*layer, dl::Direction::Output, request.device_id);
    if (!device) return std::unexpected(device.error());
    auto ranges = layer->output_ranges(device->device);
    if (!ranges) return std::unexpected(AudioError::config_query(ranges.error().text));
    if (ranges->empty())
        return std::unexpected(AudioError::config_query("device reported no supported output configs"));
    std::optional<std::uint32_t> default_rate;
    // A failed query is no reason to fail the open; choose_rate then just has no default to try.
    if (auto rate = layer->default_output_rate(device->device)) default_rate = *rate;
    const auto choice = choose_rate(*ranges, request.sample_rate, default_rate);
    if (!choice)
        return std::unexpected(
            AudioError::config_query("device reported no output configs between 8000 and 192000 Hz"));
    // The channel count comes from the chosen range, not from the request; a range that states 0
    // channels opens with 1.
    const std::uint16_t channels = std::max<std::uint16_t>(choice->range.channels, 1);
    // The engine renders at the stream's rate: its effect memory and, through
    // the listener, its stored samples follow before the first buffer. Effect
    // memory that cannot follow fails the open.
    if (auto followed = engine_state::follow_render_rate(*engine, choice->rate); !followed)
        return std::unexpected(AudioError::effect_memory(followed.error().message()));
    // A listener failure does not fail the open. It is held back until the last error has been
    // cleared further down, which would otherwise wipe it.
    std::optional<diagnostics::HostError> listener_failure;
    if (render_rate_listener) listener_failure = render_rate_listener(choice->rate);
    {
        // The limiter lives in the callback state, which outlasts streams, so gain reduction left
        // by the previous stream would otherwise carry over into the first buffer of this one.
        std::lock_guard lock(callback_state->lock);
        callback_state->safety_limiter.gain_reduction = 0.0f;
    }

    // fetch_add returns the old value, so from 4 this stores 5 and binds the error handler to 5.
    // drop_output_stream raises it again, to 6, and the handler's number is then out of date.
    const std::uint64_t generation = shared->output_stream_generation.fetch_add(1) + 1;
    auto renderer = std::make_shared<output_callback::RenderCallback>(
        shared, callback_state, engine, output_callback::StreamFormat{channels, choice->rate, output_muted});
    auto errors = std::make_shared<output_callback::StreamErrorHandler>(shared, device->name, generation);
    auto stream =
        layer->open_output(device->device, {channels, choice->rate, request.fixed_buffer_frames}, renderer, errors);
    if (!stream) return std::unexpected(AudioError::open_stream(stream.error().text));
    // A fixed size the layer changed is not what was asked for.
    if (request.fixed_buffer_frames && (*stream)->buffer_frames() != *request.fixed_buffer_frames) {
        // The arrow reaches the unique_ptr inside the expected, so this destroys the stream itself
        // before the error goes back. A request for 128 frames that came out as 256 ends here, and
        // the slot has not been touched.
        stream->reset();
        return std::unexpected(AudioError::open_stream(std::string(dl::CONFIG_NOT_SUPPORTED_TEXT)));
    }

    // Without a fixed size the nominal 512 is stored and reported; the stream is not asked for its
    // size.
    const std::uint32_t frames = request.fixed_buffer_frames.value_or(DEFAULT_BUFFER_FRAMES);
    {
        // Stream and description go in under one lock, so whoever takes stream_lock_ sees a stream
        // together with its own name, request and format.
        std::lock_guard lock(stream_lock_);
        slot_.stream = std::move(*stream);
        slot_.device_name = device->name;
        slot_.device_id = device->id;
        slot_.request = request;
        slot_.fixed_buffer = request.fixed_buffer_frames.has_value();
        slot_.buffer_frames = frames;
        slot_.sample_rate = choice->rate;
        slot_.channels = channels;
    }
    shared->set_device_identity(device->name, device->id);
    {
        std::lock_guard lock(last_request_lock_);
        // Recorded once the open has succeeded, so a failed request never replaces the one
        // open_device falls back to. It also survives drop_output_stream; shut_down_output is what
        // forgets it.
        last_request_ = request;
    }
    const std::uint32_t requested = requested_rate_field(request);
    shared->sample_rate.store(static_cast<float>(choice->rate));
    shared->requested_sample_rate.store(requested);
    shared->channels.store(channels);
    shared->buffer_frames.store(frames);
    shared->device_open.store(true);
    shared->device_lost.store(false);
    shared->callback_seen.store(false);
    // The order matters: clear the old error first, then set the listener's failure, then let a
    // loss that happened meanwhile have the last word.
    shared->clear_last_error();
    if (listener_failure) shared->set_last_error(std::move(*listener_failure));
    // A stream that failed while the lines above ran keeps its loss.
    if (errors->failed()) errors->apply_loss();

    devices::OpenDeviceInfo info;
    info.device_name = device->name;
    info.device_id = device->id;
    if (requested != 0) info.requested_sample_rate = requested;
    info.sample_rate = choice->rate;
    info.buffer_frames = frames;
    info.channels = channels;
    return info;
}

// Harmless on an empty slot. The device identity and the last request are kept, so the same device
// can be opened again; shut_down_output clears those too.
void AudioRuntime::drop_output_stream() {
    std::unique_ptr<dl::OutputStream> stream;
    {
        std::lock_guard lock(stream_lock_);
        // Errors the stream reports while it is stopped are stale.
        shared->output_stream_generation.fetch_add(1);
        stream = std::move(slot_.stream);
        // Destroyed with stream_lock_ held, so others that need the slot wait until the stream is
        // gone. A thread that this teardown waits for must therefore not take stream_lock_ itself.
        stream.reset();
        slot_ = StreamSlot{};
    }
    // Reset after the stream is destroyed, so that nothing it did while closing is left in the
    // flags and meters.
    shared->requested_sample_rate.store(0);
    shared->device_open.store(false);
    shared->callback_seen.store(false);
    shared->peak_output.store(0.0f);
    shared->rms_output.store(0.0f);
}

// An equal request on an open device answers from the shared state and leaves the stream running.
// Anything else drops the stream, starts the new one and, if that fails, starts the previous
// request again. The result is that of the request even when the fallback plays: with 48000
// running and 44100 refused, 48000 comes back and the caller still gets the error.
std::expected<devices::OpenDeviceInfo, AudioError> AudioRuntime::open_device(
    const devices::OpenDeviceRequest& request) {
    // A new request takes the place of a restore still pending from an earlier failure.
    restore_request_.reset();
    // One bound for everything below, the fallback included.
    const dl::RequestDeadline bound(*layer, dl::REQUEST_LIMIT);
    // While device_open is false, an equal request also goes through the full reopen below.
    if (shared->device_open.load()) {
        bool same = false;
        std::optional<std::string> playing_on;
        {
            std::lock_guard lock(stream_lock_);
            // playing_on stays empty when the layer gives no key for the stream; equality of the
            // requests then decides alone.
            same = slot_.request && slot_.request->same_as(request);
            if (same && slot_.stream) playing_on = slot_.stream->device_key();
        }
        // Where the layer tells where the stream plays, the same request
        // changes nothing only while it plays on the device the request names
        // (the default without an id): a stream the server moved reopens there.
        if (same && playing_on) {
            // Say the request names no device, the default is A and the server moved the stream to
            // B: the keys differ, same becomes false and the stream reopens on A. If the device
            // cannot be looked up or has no key, the stream is left running.
            if (auto named = devices::find_host_device(*layer, dl::Direction::Output, request.device_id)) {
                const auto key = layer->device_key(named->device);
                same = !key || *key == *playing_on;
            }
        }
        if (same) {
            devices::OpenDeviceInfo info;
            info.device_name = shared->device_name().value_or(std::string());
            info.device_id = shared->device_id().value_or(info.device_name);
            if (const auto requested = shared->requested_sample_rate.load(); requested != 0)
                info.requested_sample_rate = requested;
            const float rate = shared->sample_rate.load();
            // A rate that is not finite or not positive is reported as 0, which also skips the
            // effect memory step below.
            info.sample_rate = std::isfinite(rate) && rate > 0.0f ? numeric::round_half_away<std::uint32_t>(rate) : 0;
            info.buffer_frames = shared->buffer_frames.load();
            info.channels = static_cast<std::uint16_t>(shared->channels.load());
            // Effect memory the render thread refused lays out again here;
            // otherwise this sends nothing.
            if (info.sample_rate > 0) {
                if (auto followed = engine_state::follow_render_rate(*engine, info.sample_rate); !followed)
                    return std::unexpected(AudioError::effect_memory(followed.error().message()));
            }
            return info;
        }
    }
    std::optional<devices::OpenDeviceRequest> previous;
    {
        // Copied so that the lock is free again before start_output_stream, which takes it to
        // record its request.
        std::lock_guard lock(last_request_lock_);
        previous = last_request_;
    }
    // Whatever the slot holds goes first, a lost stream included: two streams
    // must never run side by side.
    drop_output_stream();
    auto opened = start_output_stream(request);
    if (opened) return opened;
    // A previous request equal to the failed one is not tried a second time at once; it can only
    // come back through restore_request_.
    if (previous && !previous->same_as(request) && start_output_stream(*previous)) return opened;
    // A server that did not answer may answer later: the previous stream is
    // then opened again between requests, also when it is the one asked for.
    if (previous && layer->awaiting_server()) restore_request_ = previous;
    return opened;
}

// Does nothing without a pending request, before the retry time, or while the layer still awaits
// the server. restore_request_ and next_restore_ have no lock, so calls to this, open_device and
// shut_down_output must not overlap.
void AudioRuntime::restore_previous_stream() {
    const auto now = std::chrono::steady_clock::now();
    if (!restore_request_ || now < next_restore_ || layer->awaiting_server()) return;
    {
        std::lock_guard lock(stream_lock_);
        // A stream in the slot means the restore is no longer needed, and starting another would
        // put two side by side.
        if (slot_.stream) return restore_request_.reset();
    }
    // The failed open's error stays the last error: this is its fallback.
    const auto kept = shared->last_error();
    const dl::RequestDeadline bound(*layer, RESTORE_LIMIT);
    if (start_output_stream(*restore_request_)) {
        restore_request_.reset();
        if (kept) shared->set_last_error(*kept);
        return;
    }
    // Another try is worthwhile only while the server is the obstacle; any other failure ends the
    // restore. The pause counts from before the attempt, so time spent in the attempt is part of
    // it.
    if (layer->awaiting_server()) next_restore_ = now + RESTORE_RETRY;
    else restore_request_.reset();
}

// Opens the last successful request again if there is one; the system default is asked for only
// when none is remembered. The request is copied because open_device takes the same lock.
std::expected<void, AudioError> AudioRuntime::open_default_device() {
    devices::OpenDeviceRequest request;
    {
        std::lock_guard lock(last_request_lock_);
        if (last_request_) request = *last_request_;
    }
    auto opened = open_device(request);
    if (!opened) return std::unexpected(opened.error());
    return {};
}

bool AudioRuntime::follow_due(std::chrono::steady_clock::time_point now) const {
    return now >= next_move_follow_ && shared->output_moved.load();
}

// Shortens the caller's wait while a move is due, so that it comes round soon enough to call
// follow_moved_stream in a quiet moment. A wait already shorter than MOVE_FOLLOW_QUIET stays as it
// is.
std::chrono::milliseconds AudioRuntime::follow_wait(std::chrono::milliseconds longest) const {
    return follow_due(std::chrono::steady_clock::now()) ? std::min(longest, MOVE_FOLLOW_QUIET) : longest;
}

// Brings the stored name and id in line with the device the stream now plays on; the stream itself
// is not reopened. When the caller is not quiet, the work is put off, but no longer than
// MOVE_FOLLOW_LATEST after the move was first found due, so steady traffic cannot postpone it for
// ever.
void AudioRuntime::follow_moved_stream(bool quiet) {
    const auto now = std::chrono::steady_clock::now();
    if (!follow_due(now)) {
        follow_due_since_.reset();
        return;
    }
    if (!follow_due_since_) follow_due_since_ = now;
    if (!quiet && now - *follow_due_since_ < MOVE_FOLLOW_LATEST) return;
    follow_due_since_.reset();
    // Lowered before the lookup, not after: a move signalled while the devices are being listed
    // raises it again and is followed on a later call.
    shared->output_moved.store(false);
    // Between requests, and briefly: a server that does not answer now is
    // asked again a second later, so that no request behind this waits
    // beyond its own bound.
    const auto retry_later = [&] {
        next_move_follow_ = now + MOVE_FOLLOW_RETRY;
        shared->output_moved.store(true);
    };
    const dl::OutputStream* stream = nullptr;
    {
        std::lock_guard lock(stream_lock_);
        // Outside the lock this pointer serves only to tell whether the slot still holds the same
        // stream. It is dereferenced under the lock, after that check, because the stream may be
        // dropped during the enumeration.
        stream = slot_.stream.get();
        // Without a stream or a key there is nothing to match, so no retry is arranged.
        if (!stream || !stream->device_key()) return;
    }
    const dl::RequestDeadline bound(*layer, MOVE_FOLLOW_LIMIT);
    auto named = devices::collect_named_devices(*layer, dl::Direction::Output);
    if (!named) return retry_later();
    // Read after the enumeration, in which the layer may look the device up.
    std::optional<std::string> key;
    {
        std::lock_guard lock(stream_lock_);
        if (slot_.stream.get() != stream) return;
        key = stream->device_key();
    }
    // names, ids and the enumeration share one order, so index i means the same device in all
    // three.
    std::vector<std::string> names;
    for (const auto& d : *named) names.push_back(d.name);
    const auto ids = devices::assign_stable_device_ids(names);
    for (std::size_t i = 0; i < named->size(); ++i) {
        if (layer->device_key((*named)[i].device) != key) continue;
        std::lock_guard lock(stream_lock_);
        // A stream opened meanwhile has its own name.
        if (slot_.stream.get() != stream) return;
        slot_.device_name = (*named)[i].name;
        slot_.device_id = ids[i];
        // Still under stream_lock_, so this cannot overwrite the identity of a stream that takes
        // the slot afterwards and publishes its own.
        shared->set_device_identity(slot_.device_name, slot_.device_id);
        return;
    }
    // Not listed yet (an empty list while the server does not answer).
    retry_later();
}

// An empty result means either no stream or a layer that cannot tell where the stream plays.
std::optional<std::string> AudioRuntime::output_device_key() {
    std::lock_guard lock(stream_lock_);
    if (!slot_.stream) return std::nullopt;
    return slot_.stream->device_key();
}

// A full stop rather than a pause: the pending restore, the last request and the identity go as
// well, so a later open_default_device starts from an empty request and not from the old device.
void AudioRuntime::shut_down_output() {
    restore_request_.reset();
    shared->stop_calibration();
    drop_output_stream();
    {
        std::lock_guard lock(last_request_lock_);
        last_request_.reset();
    }
    shared->set_device_identity(std::nullopt, std::nullopt);
}

// The callbacks capture the shared state by value as a shared pointer, so they remain usable even
// if they outlive this runtime.
audio_side::AudioSide AudioRuntime::batch_audio_side() const {
    audio_side::AudioSide side;
    side.set_last_error = [state = shared](const std::string& code, const std::string& message, bool recoverable) {
        state->set_last_error({code, message, recoverable});
    };
    side.clear_last_error = [state = shared] { state->clear_last_error(); };
    side.reset_audio_diagnostics = [state = shared] { state->reset_diagnostics(); };
    side.calibrate = [state = shared](const audio_side::CalibrationAction& action) {
        // A missing field keeps its current value: at 440 Hz, an action carrying only a gain of
        // 0.2 sets 440 and 0.2. The settings go in before the tone is switched on, so it starts
        // with them.
        state->set_calibration_settings(action.frequency_hz.value_or(state->calibration_frequency_hz.load()),
                                        action.gain.value_or(state->calibration_gain.load()));
        if (action.enabled) state->calibration_on();
        else state->stop_calibration();
    };
    return side;
}

// ---- diagnostics reports ----

diagnostics::DiagnosticsSnapshot SharedAudioState::snapshot() const {
    // The figures are loaded one by one without stopping the audio side, so a snapshot taken
    // during a buffer can mix values from before and after it. Do not rely on two of them matching
    // exactly.
    constexpr auto RELAXED = std::memory_order_relaxed;
    diagnostics::DiagnosticsSnapshot s;
    s.lastError = last_error();
    s.deviceName = device_name();
    s.deviceId = device_id();
    s.deviceOpen = device_open.load(RELAXED);
    s.calibrationActive = calibration_active.load(RELAXED);
    s.playing = playing.load(RELAXED);
    s.sampleRate = sample_rate.load(RELAXED);
    if (const std::uint32_t requested = requested_sample_rate.load(RELAXED); requested != 0)
        s.requestedSampleRate = requested;
    s.bufferFrames = buffer_frames.load(RELAXED);
    // Limited before the narrowing cast, which would otherwise turn 65536 into 0.
    s.channels = static_cast<std::uint16_t>(
        std::min<std::uint32_t>(channels.load(RELAXED), std::numeric_limits<std::uint16_t>::max()));
    s.processCount = process_count.load(RELAXED);
    s.peakOutput = peak_output.load(std::memory_order_acquire);
    s.rmsOutput = rms_output.load(RELAXED);
    s.activeSamplerVoices = active_sampler_voices.load(RELAXED);
    s.activeSynthVoices = active_synth_voices.load(RELAXED);
    s.activePlaybackSamplerVoiceCount = active_playback_sampler_voice_count.load(RELAXED);
    s.activePlaybackSynthVoiceCount = active_playback_synth_voice_count.load(RELAXED);
    s.sampleBufferCount = sample_buffer_count.load(RELAXED);
    s.effectiveEffectCount = effective_effect_count.load(RELAXED);
    s.routedEffectCount = routed_effect_count.load(RELAXED);
    s.tailActiveCount = tail_active_count.load(RELAXED);
    s.transportSeconds = transport_seconds.load(RELAXED);
    s.transportBeats = transport_beats.load(RELAXED);
    s.underrunCount = underrun_count.load(RELAXED);
    s.callbackLockMissCount = callback_lock_miss_count.load(RELAXED);
    s.inputDroppedFrames = input_dropped_frames->load(RELAXED);
    s.overloadCount = overload_count.load(RELAXED);
    s.nonFiniteOutputCount = non_finite_output_count.load(RELAXED);
    s.emergencyClampCount = emergency_clamp_count.load(RELAXED);
    s.currentProcessMs = current_process_ms.load(RELAXED);
    s.peakProcessMs = peak_process_ms.load(RELAXED);
    s.p95ProcessMs = p95_process_ms.load(RELAXED);
    s.p99ProcessMs = p99_process_ms.load(RELAXED);
    s.renderBudgetMs = render_budget_ms.load(RELAXED);
    s.processUtilization = process_utilization.load(RELAXED);
    // Without a preview both fields keep their defaults.
    if (preview) {
        s.previewState = diagnostics::preview_state_from_code(preview->preview_state.load(RELAXED));
        s.previewStartId = preview->preview_start_id.load(RELAXED);
    }
    return s;
}

// Lays the engine's voice figures over the shared snapshot. A focus track of 0 means none and
// leaves the field unset.
diagnostics::DiagnosticsSnapshot engine_report(const SharedAudioState& shared, EngineRuntime& engine) {
    diagnostics::DiagnosticsSnapshot snapshot = shared.snapshot();
    diagnostics::apply_engine_figures(engine.voice_diagnostics(), snapshot);
    if (const std::uint32_t focus = engine.diagnostics_focus_track.load(); focus != 0)
        snapshot.diagnosticsFocusTrackId = focus;
    return snapshot;
}

namespace {

// Adds what the request side knows, which the periodic report goes without: configured state,
// engine rate and command totals.
diagnostics::DiagnosticsSnapshot request_report(const SharedAudioState& shared, EngineRuntime& engine,
                                                const EngineControlFigures& control) {
    diagnostics::DiagnosticsSnapshot snapshot = engine_report(shared, engine);
    // With no device open, the accepted configuration is enough. With one open, the workspace must
    // also be live and not in the middle of a reconfigure, so configured can read false for a
    // moment after an open although the configuration was accepted.
    snapshot.configured =
        control.configured && (!snapshot.deviceOpen || (engine.workspace_live.load() && !engine.reconfiguring.load()));
    snapshot.engineSampleRate = control.engine_sample_rate;
    snapshot.lastCommandBatchSequence = control.last_sequence;
    snapshot.acceptedCommandTotal = control.accepted_total;
    snapshot.droppedCommandTotal = control.dropped_total;
    // The same total goes out under both names.
    snapshot.droppedCommandCount = control.dropped_total;
    return snapshot;
}

}  // namespace

nlohmann::json request_diagnostics_payload(const SharedAudioState& shared, EngineRuntime& engine,
                                           const EngineControlFigures& control, std::size_t payload_limit) {
    return request_report(shared, engine, control)
        .to_json_with_playback_plan(engine.playback_plan_diagnostics(), payload_limit);
}

// The same report as request_diagnostics_payload, but appended as text to what out already holds
// instead of built as a JSON value.
void append_request_diagnostics_payload(std::string& out, const SharedAudioState& shared, EngineRuntime& engine,
                                        const EngineControlFigures& control, std::size_t payload_limit) {
    request_report(shared, engine, control).append_payload(out, engine.playback_plan_diagnostics(), payload_limit);
}

// Changes the fence's ledger, so the caller must hold the fence's lock, as run_pass does. The
// epoch is found in the history by serial, where the last match wins.
AppliedPlanIdentity applied_plan_identity(plan_fence::PlanFence& fence,
                                          const engine_runtime::runtime_hub::PlanPair& applied) {
    AppliedPlanIdentity identity;
    for (const plan_fence::HistoryEntry& entry : fence.history())
        if (entry.sequence == applied.epoch_serial) identity.renderer_epoch = entry.renderer_epoch;
    fence.drop_ledger_before(applied);
    const auto& ledger = fence.ledger();
    // With the entries before the applied pair dropped, it can only be at the front. If another
    // pair is there, or none, the revision and session stay empty rather than being taken from a
    // different plan.
    if (!ledger.empty() && ledger.front().pair == applied) {
        identity.revision_id = ledger.front().revision;
        identity.session_id = ledger.front().session_id;
    }
    return identity;
}

std::optional<nlohmann::json> plan_applied_event(
    const seqlock::SeqLock<engine_runtime::runtime_hub::AppliedPlanRecord>& record, plan_fence::PlanFence& fence,
    std::uint64_t& publications_seen) {
    const auto read = record.read();
    // A seqlock's sequence rises by two per write, one step before and one after, so a sequence of
    // 6 means 3 publications. If 3 were seen and 5 are found, one event is made, for the newest
    // record; those between are not reported singly.
    const std::uint64_t publications = read.sequence / 2;
    if (publications == publications_seen) return std::nullopt;
    publications_seen = publications;
    const engine_runtime::runtime_hub::PlanPair applied{read.value.audio_generation, read.value.epoch_serial};
    return playback_plan_applied_payload(read.value, applied_plan_identity(fence, applied));
}

// Unknown ids are written as null, so the receiver finds the same five keys each time. Continuity
// counts are passed on only when the record marks them as present.
nlohmann::json playback_plan_applied_payload(const engine_runtime::runtime_hub::AppliedPlanRecord& applied,
                                             const AppliedPlanIdentity& identity) {
    const auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
    };
    std::optional<plan_fence::ContinuityCounts> continuity;
    if (applied.continuity_present != 0)
        continuity =
            plan_fence::ContinuityCounts{applied.continued, applied.retriggered, applied.released, applied.started};
    nlohmann::json out = nlohmann::json::object();
    out["audioGeneration"] = applied.audio_generation;
    out["continuity"] = plan_reply::continuity_json(continuity);
    out["rendererEpoch"] = text_or_null(identity.renderer_epoch);
    out["revisionId"] = text_or_null(identity.revision_id);
    out["sessionId"] = text_or_null(identity.session_id);
    return out;
}

namespace {

// Whether a counter rose since the pass before; `seen` follows it, down too
// (a diagnostics reset lowers it).
bool rose(std::uint64_t count, std::uint64_t& seen) noexcept {
    const bool risen = count > seen;
    seen = count;
    return risen;
}

}  // namespace

// One round of upkeep and reporting. The counters are checked before the snapshot is taken, so an
// error raised in this pass is already in the diagnostics event it sends, and a newly applied plan
// is announced ahead of that event.
void DiagnosticsEmitter::run_pass() {
    engine->pump_command_backlog();
    engine->drain_retired();
    if (shared->preview) shared->preview->drain_retired();
    synth_patch_table::tend();
    pages.give_back_if_due(std::chrono::steady_clock::now());

    // A reset and a drop between two passes can leave the counter where it
    // was seen: after a reset it counts from 0.
    if (const std::uint64_t resets = engine->diagnostics_resets.load(); resets != diagnostics_resets_seen) {
        diagnostics_resets_seen = resets;
        play_intents_dropped_seen = 0;
    }
    if (rose(engine->play_intents_dropped.load(), play_intents_dropped_seen)) {
        shared->set_last_error({"play_intent_dropped",
                                "Play was dropped because its playback plan failed to prepare or was never accepted, "
                                "so the transport stayed stopped",
                                true});
    }
    // Effects keep memory laid out for another rate until the next open
    // lays it out again.
    if (rose(engine->refused_relayouts.load(), refused_relayouts_seen)) {
        // A copy is kept so that the error can be withdrawn later without removing a different one
        // set in the meantime.
        refusal_error = diagnostics::HostError{
            "device_open_failed",
            engine_runtime::runtime_hub::refused_relayout_message(engine->refused_relayout_rate.load()), true};
        shared->set_last_error(*refusal_error);
    }
    // Only a relayout applied after the refusal settles it: with a refusal at serial 7, an applied
    // 6 leaves the error standing and an applied 8 clears it.
    if (refusal_error && engine->applied_relayout_serial.load() > engine->refused_relayout_serial.load()) {
        shared->clear_last_error_if(*refusal_error);
        refusal_error.reset();
    }

    const diagnostics::DiagnosticsSnapshot snapshot = engine_report(*shared, *engine);

    std::optional<nlohmann::json> applied;
    {
        // Held just while the identity is looked up and released before the event is written, so a
        // slow writer does not keep others from the fence.
        std::lock_guard fence(engine->plan_fence_lock);
        applied = plan_applied_event(engine->applied_plan, engine->plan_fence, plan_publications_seen);
    }
    if (applied) host::emit_event(writer, "playback_plan_applied", std::move(*applied));

    const auto plan = engine->playback_plan_diagnostics();
    // The lambda refers to the local snapshot and plan, so it must be called before this pass
    // returns.
    host::emit_event_text(
        writer, "diagnostics", line_buffer, [&](std::string& out) { snapshot.append_payload(out, plan); },
        host::Delivery::NewestOnly);
}

// Starts no thread: it loops on the calling thread until stop is set, and the caller has to
// provide a thread for it. The flag is read between passes, so stopping can take one pass plus one
// DIAGNOSTICS_PERIOD.
void spawn_diagnostics_emitter(DiagnosticsEmitter emitter) {
    while (!emitter.stop->load()) {
        emitter.run_pass();
        // sleep_for resumes after an interrupted sleep for the time left.
        std::this_thread::sleep_for(DIAGNOSTICS_PERIOD);
    }
}

}  // namespace audio
