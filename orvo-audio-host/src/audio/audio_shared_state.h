#pragma once
// What the output stream's render callback shares with the rest of the
// sidecar, apart from the host's handle and the diagnostics reports
// (audio.h) so that the callback's includes reach no JSON header:
// - SharedAudioState: atomics and a few small mutex-guarded values. The render
//   callback writes meters, counters, timing figures and device flags; request
//   handlers write device identity, calibration settings and flags; diagnostics
//   read everything. It also holds the last error any subsystem reports.
// - AudioCallbackState: what the render callback owns while it holds its
//   try-lock: the live render workspace, the parked voice engines, the
//   preview bus and the safety limiter.
// - TransportClock: the transport clock the callback publishes for input
//   capture.
// Threads: as each member says; the render callback writes the atomics and
// publishes the clock, control threads call the functions.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "audio/diagnostics_host_error.h"
#include "audio/preview_bus.h"
#include "audio/preview_control.h"
#include "engine_runtime/workspace_commands.h"

namespace diagnostics {
struct DiagnosticsSnapshot;
}

namespace audio {

struct TransportClockSample {
    std::uint64_t generation = 0;
    std::int64_t callback_instant_ns = 0;
    double transport_seconds = 0.0;
    double transport_beats = 0.0;
};

// A sequence lock with one writer (the render callback) over two samples.
// The version is even when stable; at a stable version V >= 4, slot
// (V >> 1) & 1 holds the older and the other slot the newer sample.
class TransportClock {
public:
    // Render thread: one sample stamped with the current capture generation.
    void publish(std::int64_t instant_ns, double seconds, double beats) noexcept;
    // Any thread: (older, newer), or none while fewer than two samples exist
    // or when a write overlapped the read.
    std::optional<std::pair<TransportClockSample, TransportClockSample>> read() const noexcept;

    std::atomic<std::uint64_t> generation{0};  // raised by input capture when a take starts

private:
    struct Slot {
        std::atomic<std::uint64_t> generation{0};
        std::atomic<std::int64_t> callback_instant_ns{0};
        std::atomic<double> transport_seconds{0.0};
        std::atomic<double> transport_beats{0.0};
    };
    std::array<Slot, 2> slots_;
    std::atomic<std::uint64_t> version_{0};
};

// Shared by reference count between the host, the stream callbacks, the
// diagnostics and input capture. Scalars are single-field atomics (only each
// field's own atomicity is relied on), written by the render callback unless
// noted; counters grow by atomic add.
struct SharedAudioState {
    SharedAudioState();

    std::shared_ptr<std::atomic<std::uint64_t>> input_dropped_frames;  // input callbacks
    std::shared_ptr<TransportClock> transport_clock;
    // Preview queues, gain and status, shared with the preview bus.
    std::shared_ptr<preview_control::PreviewShared> preview;
    // Transport seconds played forward while capture_clock_publish is set:
    // the render callback adds each buffer's advance, a take start zeroes it.
    std::atomic<double> capture_played_seconds{0.0};

    std::atomic<std::uint64_t> process_count{0};
    std::atomic<std::uint64_t> underrun_count{0};
    std::atomic<std::uint64_t> callback_lock_miss_count{0};
    std::atomic<std::uint64_t> overload_count{0};
    std::atomic<std::uint64_t> non_finite_output_count{0};
    std::atomic<std::uint64_t> emergency_clamp_count{0};
    std::atomic<double> transport_seconds{0.0};
    std::atomic<double> transport_beats{0.0};

    // Calibration: settings written by the host loop, phase by the callback.
    std::atomic<float> calibration_frequency_hz{440.0f};
    std::atomic<float> calibration_gain{0.15f};
    std::atomic<float> calibration_phase{0.0f};
    std::atomic<std::uint32_t> render_stall_micros{0};  // start-up only

    std::atomic<float> peak_output{0.0f};
    std::atomic<float> rms_output{0.0f};
    std::atomic<std::uint32_t> active_sampler_voices{0};
    std::atomic<std::uint32_t> active_synth_voices{0};
    std::atomic<std::uint32_t> active_playback_sampler_voice_count{0};
    std::atomic<std::uint32_t> active_playback_synth_voice_count{0};
    std::atomic<std::uint32_t> sample_buffer_count{0};
    std::atomic<std::uint32_t> effective_effect_count{0};
    std::atomic<std::uint32_t> routed_effect_count{0};
    std::atomic<std::uint32_t> tail_active_count{0};

    // Sequentially consistent on both sides with offline_render_fence: the
    // callback raises this before it reads the fence, the offline render
    // raises the fence before it reads this, so the two renders never overlap.
    std::atomic<std::uint32_t> callbacks_in_render{0};
    // A calibration stop's wait: each callback counts itself, before it reads
    // the tone's switch, under the parity of the stop phase current once it
    // is counted. A stop clears the switch, moves the phase on and waits for
    // the count of the phase it closed to drain: those callbacks alone can
    // have read the switch still on, however the callbacks of one or two
    // streams follow each other. Stops come one at a time (the host loop).
    std::atomic<std::uint64_t> tone_stop_phase{0};
    std::array<std::atomic<std::uint32_t>, 2> callbacks_in_stop_phase{};

    std::atomic<float> current_process_ms{0.0f};
    std::atomic<float> peak_process_ms{0.0f};
    std::atomic<float> p95_process_ms{0.0f};
    std::atomic<float> p99_process_ms{0.0f};
    std::atomic<float> render_budget_ms{0.0f};
    std::atomic<float> process_utilization{0.0f};

    // Written by output stream start (and the callback for buffer_frames).
    std::atomic<float> sample_rate{0.0f};
    std::atomic<std::uint32_t> requested_sample_rate{0};  // 0: none
    std::atomic<std::uint32_t> buffer_frames{0};
    std::atomic<std::uint32_t> channels{0};

    std::atomic<bool> device_open{false};
    std::atomic<bool> calibration_active{false};
    std::atomic<bool> playing{false};
    std::atomic<bool> capture_clock_publish{false};  // input capture
    std::atomic<bool> offline_render_fence{false};   // offline render
    std::atomic<bool> callback_seen{false};
    std::atomic<bool> device_lost{false};
    // Set by the stream's error sink when the platform moved the output
    // stream to another device, or an output device came or went; the host
    // loop names the device again.
    std::atomic<bool> output_moved{false};

    // Raised by every output stream start and drop; a stream's error callback
    // acts only while the generation it was built under is current.
    std::atomic<std::uint64_t> output_stream_generation{0};

    // ---- mutex-guarded values (control threads) ----
    void set_last_error(diagnostics::HostError error);
    void clear_last_error();
    // Clears the last error only while it is still `error`.
    void clear_last_error_if(const diagnostics::HostError& error);
    std::optional<diagnostics::HostError> last_error() const;
    void set_device_identity(std::optional<std::string> name, std::optional<std::string> id);
    std::optional<std::string> device_name() const;
    std::optional<std::string> device_id() const;
    // The device side of a diagnostics report: the three guarded values one
    // lock at a time, then every scalar on its own (no consistency between
    // fields); the engine's and the caller's fields keep their fresh values.
    // Defined with the reports in audio.cpp (the snapshot's header brings
    // JSON); callers include audio/diagnostics.h.
    diagnostics::DiagnosticsSnapshot snapshot() const;

    // ---- host-side writers ----
    // The batch's diagnostics reset: process counters, meters and timing
    // figures to 0, and the last error cleared.
    void reset_diagnostics();
    // Tone frequency and gain (a non-finite value is stored as 0).
    void set_calibration_settings(float frequency_hz, float gain);
    // Tone on: callback_seen cleared, calibration and playing set.
    void calibration_on();
    // Tone off: calibration and playing cleared; phase and meters zeroed
    // once the callbacks that may have sounded the tone are done (250 ms at
    // most).
    void stop_calibration();

private:
    mutable std::mutex last_error_lock_;
    std::optional<diagnostics::HostError> last_error_;
    mutable std::mutex device_name_lock_;
    std::optional<std::string> device_name_;
    mutable std::mutex device_id_lock_;
    std::optional<std::string> device_id_;
};

// The render callback's peak safety limiter (run by the preview stage).
using SafetyLimiter = preview_bus::SafetyLimiter;

// Guarded by `lock`: only the render callback takes it while a stream runs,
// and only with a try-lock; the host takes it at stream start, before the
// stream exists.
struct AudioCallbackState {
    explicit AudioCallbackState(std::shared_ptr<preview_control::PreviewShared> preview)
        : preview_bus(std::move(preview)) {}

    std::mutex lock;
    engine_runtime::workspace_commands::WorkspaceSlot workspace;
    engine_runtime::workspace_commands::VoiceSlot parked_voice_engines;
    // Taken while no workspace is installed, it waits here until the retired
    // queue has room for what it hands back.
    std::optional<engine_runtime::runtime_commands::RuntimeCommand> waiting_command;
    std::uint64_t waiting_generation = 0;  // the install generation it was taken under
    preview_bus::PreviewBus preview_bus;
    SafetyLimiter safety_limiter;
};

}  // namespace audio
