#pragma once
// The output stream's two callbacks. RenderCallback runs once per hardware
// buffer on the layer's audio thread: it publishes the transport clock for
// input capture, counts underruns, installs or parks the render workspace,
// renders the engine (or the standalone calibration tone), meters and
// sanitises channels 0 and 1, runs the preview stage, records
// processing-time figures and silences the output when muting is on. While
// input capture publishes the clock it also sums the transport's forward
// advance, which trims the take. It never allocates, waits or takes a lock
// other than the try-lock of the callback state. StreamErrorHandler turns
// the first error a stream reports into the device-loss state.
//
// Each stream gets its own RenderCallback; it renders with the stream's own
// channel count and rate, never the shared ones, which belong to whichever
// stream started last.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/audio_shared_state.h"
#include "audio/device_layer.h"

namespace output_callback {

struct StreamFormat {
    std::uint16_t channels = 1;  // at least 1
    std::uint32_t sample_rate = 0;
    bool output_muted = false;
};

class RenderCallback final : public device_layer::OutputRenderer {
public:
    RenderCallback(std::shared_ptr<audio::SharedAudioState> shared,
                   std::shared_ptr<audio::AudioCallbackState> callback_state,
                   std::shared_ptr<engine_runtime::runtime_hub::EngineRuntime> engine, StreamFormat format);

    void render(float* out, std::size_t samples, std::int64_t instant_ns) noexcept override;

private:
    void count_underruns(std::size_t frames, std::int64_t instant_ns) noexcept;
    // Step with the callback state held: writes the buffer and returns the
    // transport the preview stage sees.
    preview_bus::TransportView render_locked(audio::AudioCallbackState& state, float* out,
                                             std::size_t samples) noexcept;
    // While capture publishes the clock: adds this buffer's forward advance.
    void count_played(double before, double after, bool playing, std::size_t frames) noexcept;
    void standalone_tone(float* out, std::size_t samples) noexcept;
    void record_timing(std::int64_t start_ns, std::size_t frames) noexcept;

    std::shared_ptr<audio::SharedAudioState> shared_;
    std::shared_ptr<audio::AudioCallbackState> callback_state_;
    std::shared_ptr<engine_runtime::runtime_hub::EngineRuntime> engine_;
    StreamFormat format_;
    // Audio thread only.
    std::optional<std::int64_t> last_callback_instant_ns_;
    std::uint64_t largest_buffer_frames_ = 0;
};

class StreamErrorHandler final : public device_layer::StreamErrorSink {
public:
    StreamErrorHandler(std::shared_ptr<audio::SharedAudioState> shared, std::string device_name,
                       std::uint64_t generation);

    // Once per stream, and only while the stream is the current one:
    // device closed and lost, tone and playing off, last error "device_lost".
    void stream_error(std::string_view text) noexcept override;
    // While the stream is the current one: raises output_moved.
    void stream_moved() noexcept override;
    // The same: the device the stream plays on may have another id now.
    void devices_changed() noexcept override;
    // True once the stream reported a failure.
    bool failed() const noexcept { return failed_.load(); }
    // Writes the loss state again (a stream that failed while its start was
    // still being recorded).
    void apply_loss() noexcept;

private:
    std::shared_ptr<audio::SharedAudioState> shared_;
    const std::string device_name_;
    const std::uint64_t generation_;
    std::atomic<bool> failed_{false};
    std::mutex text_lock_;
    std::string text_;
};

// What metering one buffer found.
struct OutputMeter {
    float peak = 0.0f;
    float rms = 0.0f;  // over channels 0 and 1 of every frame
    std::uint64_t non_finite_frames = 0;
    std::uint64_t clamped_frames = 0;
};

// Channels 0 and 1 of each frame (channel 0 twice for mono): a frame with a
// non-finite sample becomes silent, one beyond +-8 is clamped to +-8; other
// channels are left alone. The buffer holds `samples` interleaved values.
OutputMeter sanitise_and_meter(float* out, std::size_t samples, std::size_t channels) noexcept;

// The transport seconds a buffer played: its forward advance, at most the
// buffer's length; a wrap or jump back while playing counts the whole buffer.
double forward_advance(double before, double after, bool playing, double buffer_seconds) noexcept;

}  // namespace output_callback
