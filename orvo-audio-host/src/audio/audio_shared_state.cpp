/*
 * Carries the transport position from the render callback to other threads without a lock, and
 * holds the slower values, the last error and the device identity, behind small mutexes. The clock
 * is a sequence lock: its one writer overwrites the older of two samples, and a reader throws away
 * what it copied if the version moved meanwhile. The remaining functions are the control side's
 * writes to the shared atomics. Stopping the calibration tone is the one that waits for callbacks,
 * for a bounded time, before it zeroes what they may still be writing.
 */
#include "audio/audio_shared_state.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "engine_runtime/seqlock.h"

namespace audio {

// ---- TransportClock ----

void TransportClock::publish(std::int64_t instant_ns, double seconds, double beats) noexcept {
    using seqlock::FIELD_STORE;
    // A relaxed load is enough because this thread alone writes the version.
    const std::uint64_t v = version_.load(std::memory_order_relaxed);
    version_.store(v + 1, std::memory_order_relaxed);
    // Keeps the odd version ahead of the field stores, so a reader that picked up a new field also
    // finds the version changed.
    if constexpr (seqlock::FENCES) std::atomic_thread_fence(std::memory_order_release);
    // Picks the older sample's slot: v = 0 writes slot 0, v = 2 slot 1, v = 4 slot 0 again, so the
    // newest complete sample stays untouched during a write.
    Slot& slot = slots_[(v >> 1) & 1];
    slot.generation.store(generation.load(std::memory_order_relaxed), FIELD_STORE);
    slot.callback_instant_ns.store(instant_ns, FIELD_STORE);
    slot.transport_seconds.store(seconds, FIELD_STORE);
    slot.transport_beats.store(beats, FIELD_STORE);
    version_.store(v + 2, std::memory_order_release);
}

std::optional<std::pair<TransportClockSample, TransportClockSample>> TransportClock::read() const noexcept {
    using seqlock::FIELD_LOAD;
    const std::uint64_t before = version_.load(std::memory_order_acquire);
    // Odd means a write is under way; version 2 means that slot 0 alone has been filled. There is
    // no retry here, so the caller decides whether to ask again.
    if ((before & 1) != 0 || before < 4) return std::nullopt;
    const auto take = [](const Slot& slot) {
        return TransportClockSample{slot.generation.load(FIELD_LOAD), slot.callback_instant_ns.load(FIELD_LOAD),
                                    slot.transport_seconds.load(FIELD_LOAD), slot.transport_beats.load(FIELD_LOAD)};
    };
    // At version 6, (6 >> 1) & 1 gives slot 1, written second, as the older; slot 0, written
    // third, is the newer.
    const TransportClockSample older = take(slots_[(before >> 1) & 1]);
    const TransportClockSample newer = take(slots_[((before >> 1) + 1) & 1]);
    if constexpr (seqlock::FENCES) std::atomic_thread_fence(std::memory_order_acquire);
    // The fence above keeps the field loads before this second look; without that order a torn
    // pair could pass as stable.
    if (version_.load(std::memory_order_relaxed) != before) return std::nullopt;
    return std::pair{older, newer};
}

// ---- SharedAudioState ----

SharedAudioState::SharedAudioState()
    : input_dropped_frames(std::make_shared<std::atomic<std::uint64_t>>(0)),
      transport_clock(std::make_shared<TransportClock>()),
      preview(std::make_shared<preview_control::PreviewShared>()) {}

void SharedAudioState::set_last_error(diagnostics::HostError error) {
    std::lock_guard lock(last_error_lock_);
    last_error_ = std::move(error);
}

void SharedAudioState::clear_last_error() {
    std::lock_guard lock(last_error_lock_);
    last_error_.reset();
}

void SharedAudioState::clear_last_error_if(const diagnostics::HostError& error) {
    std::lock_guard lock(last_error_lock_);
    // Compared and cleared under one lock, so a different error stored in between is not lost.
    // With no error held the comparison is false and nothing changes.
    if (last_error_ == error) last_error_.reset();
}

std::optional<diagnostics::HostError> SharedAudioState::last_error() const {
    std::lock_guard lock(last_error_lock_);
    return last_error_;
}

void SharedAudioState::set_device_identity(std::optional<std::string> name, std::optional<std::string> id) {
    {
        // The inner block releases this lock before the id's is taken; the two are never held
        // together, and a reader in between can pair the new name with the old id.
        std::lock_guard lock(device_name_lock_);
        device_name_ = std::move(name);
    }
    std::lock_guard lock(device_id_lock_);
    device_id_ = std::move(id);
}

std::optional<std::string> SharedAudioState::device_name() const {
    std::lock_guard lock(device_name_lock_);
    return device_name_;
}

std::optional<std::string> SharedAudioState::device_id() const {
    std::lock_guard lock(device_id_lock_);
    return device_id_;
}

// Each field is zeroed on its own, so a callback running meanwhile may leave some figures already
// counting again.
void SharedAudioState::reset_diagnostics() {
    for (auto* counter : {&process_count, &underrun_count, &callback_lock_miss_count, &overload_count,
                          &non_finite_output_count, &emergency_clamp_count})
        counter->store(0);
    for (auto* figure : {&peak_output, &rms_output, &current_process_ms, &peak_process_ms, &p95_process_ms,
                         &p99_process_ms, &render_budget_ms, &process_utilization})
        figure->store(0.0f);
    clear_last_error();
}

void SharedAudioState::set_calibration_settings(float frequency_hz, float gain) {
    calibration_frequency_hz.store(std::isfinite(frequency_hz) ? frequency_hz : 0.0f);
    calibration_gain.store(std::isfinite(gain) ? gain : 0.0f);
}

void SharedAudioState::calibration_on() {
    // Cleared before the switch goes on; the other way round, a mark left by a callback that
    // already saw the tone on could be wiped.
    callback_seen.store(false);
    calibration_active.store(true);
    playing.store(true);
}

void SharedAudioState::stop_calibration() {
    calibration_active.store(false);
    playing.store(false);
    // A callback that read the switch before it went off still stores its
    // phase and meters: zeroing them under it would leave a sounding phase
    // for the next start and a stale peak. The switch may have gone off
    // before this stop (a lost stream clears it), so the wait does not ask
    // whether it was on. A callback stuck longer than the bound is not
    // waited for.
    const std::size_t closed = tone_stop_phase.fetch_add(1, std::memory_order_seq_cst) & 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (callbacks_in_stop_phase[closed].load(std::memory_order_seq_cst) != 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    calibration_phase.store(0.0f);
    peak_output.store(0.0f);
    rms_output.store(0.0f);
}

}  // namespace audio
