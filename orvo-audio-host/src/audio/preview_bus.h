#pragma once
// The preview bus: one stage of every render callback that holds the
// callback state. It takes preview commands, waits for a start quantised to
// the next bar, renders a decoded sample or a note sequence (on a private
// voice engines block with 64 synth voices, scope 3) into two 256-frame
// scratch buffers, mixes them into channels 0 and 1 with a smoothed gain and
// a 5 ms fade-out, publishes the preview status and protects the output with
// a peak safety limiter.
//
// Audio thread only, after construction: nothing here allocates or frees.
// Sources leave the bus only through the retired queue; a source that finds
// the queue busy waits in a fixed deferral list until the next callback.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/preview_control.h"
#include "mixer/track_record.h"
#include "voice_engines.h"

namespace preview_bus {

inline constexpr std::size_t SCRATCH_FRAMES = 256;
inline constexpr std::size_t MAX_SOUNDING_NOTES = 64;
inline constexpr std::uint32_t SYNTH_VOICES = 64;
inline constexpr std::uint32_t PREVIEW_TRACK_ID = 1;
inline constexpr std::int32_t PREVIEW_SCOPE = voice_engines::scope_code(voice_engines::VoiceScope::PreviewSequencer);
inline constexpr std::uint32_t SAMPLE_FADE_IN_FRAMES = 64;

// The render callback's peak safety limiter.
struct SafetyLimiter {
    float ceiling = 0.96605086f;  // -0.3 dBFS
    float gain_reduction = 0.0f;
    float sample_rate = 0.0f;
    float release_coefficient = 0.0f;  // per frame, 50 ms time constant
};

// The limiter over whole frames: with peak detection it pulls each frame's
// peak down to the ceiling at once; in both modes the reduction then decays
// with the release coefficient. A new rate resets the reduction.
void run_safety_limiter(SafetyLimiter& limiter, float* out, std::size_t samples, std::size_t channels, float rate,
                        bool peak_detection) noexcept;

// The engine transport as the stage sees it (beat 0, tempo 0, stopped when
// no workspace rendered).
struct TransportView {
    double beat = 0.0;
    double tempo = 0.0;
    bool running = false;
};

// Frames from buffer offset `offset` to the next bar line, when the start
// asks for the next bar and the transport runs; 0 otherwise, and 0 on a bar
// line (within a millionth of a beat).
std::uint64_t quantised_wait_frames(bool quantize_next_bar, const TransportView& transport, double beats_per_bar,
                                    std::uint64_t offset, double rate) noexcept;

// Bus states.
enum class BusState : std::uint32_t { Idle = 0, Waiting = 1, Playing = 2, Fading = 3 };

struct SoundingNote {
    std::uint64_t end_frame = 0;
    std::uint32_t voice_id = 0;
};

// The preview that is waiting, playing or fading.
struct ActivePreview {
    preview_control::PreviewSource source;
    double tempo = 120.0;
    double beats_per_bar = 4.0;
    std::uint32_t start_id = 0;
    bool quantize_next_bar = false;
    bool loop = false;
    // Sample previews.
    double sample_position = 0.0;  // source frames
    std::uint32_t fade_in_remaining = SAMPLE_FADE_IN_FRAMES;
    // Note previews.
    std::uint64_t note_position = 0;  // output frames since the sequence start
    std::uint64_t next_note = 0;
    double frames_per_beat = 0.0;
    std::uint64_t loop_frames = 1;
    std::array<SoundingNote, MAX_SOUNDING_NOTES> sounding{};
    std::uint32_t sounding_count = 0;
    bool finished = false;
};

class PreviewBus {
public:
    // Control side: scratch buffers and a voice engines block with 64 synth voices.
    explicit PreviewBus(std::shared_ptr<preview_control::PreviewShared> shared);

    // One callback's stage over `samples` interleaved values.
    void process(float* out, std::size_t samples, std::size_t channels, double rate, const TransportView& transport,
                 SafetyLimiter& limiter) noexcept;

    // ---- read-only views (tests, benchmarks) ----
    BusState state() const noexcept { return state_; }
    std::uint64_t wait_frames() const noexcept { return wait_frames_; }
    const std::optional<ActivePreview>& active() const noexcept { return active_; }
    bool has_pending() const noexcept { return pending_.has_value(); }
    float current_gain() const noexcept { return current_gain_; }
    const voice_engines::VoiceEngines& engines() const noexcept { return *engines_; }
    // Synth voices of the preview scope still sounding.
    std::uint32_t sounding_voices() const noexcept;

private:
    void take_commands(std::uint64_t fade_frames) noexcept;
    void activate(double rate, const TransportView& transport, std::uint64_t offset) noexcept;
    // Renders `frames` into the scratch buffers; true when the source has ended.
    bool render_source(std::size_t frames, double rate) noexcept;
    bool render_sample(const sample_decode::DecodedSamplePcm& pcm, std::size_t frames, double rate) noexcept;
    bool render_notes(const preview_control::PreviewNotes& notes, std::size_t frames, float rate) noexcept;
    void mix(float* out, std::size_t channels, std::size_t offset, std::size_t frames, float coefficient) noexcept;
    // Silences the preview scope and hands the active source back.
    void end_active() noexcept;
    void retire(preview_control::PreviewSource& source) noexcept;
    void retry_deferred() noexcept;
    std::uint32_t take_voice_id() noexcept;

    std::shared_ptr<preview_control::PreviewShared> shared_;
    std::unique_ptr<voice_engines::VoiceEngines> engines_;
    std::vector<float> scratch_left_;
    std::vector<float> scratch_right_;
    std::array<float, track_record::RECORD_FLOATS> preview_track_;

    std::optional<ActivePreview> active_;
    std::optional<preview_control::PreviewStart> pending_;
    BusState state_ = BusState::Idle;
    std::uint64_t wait_frames_ = 0;
    double wait_tempo_ = 0.0;
    std::uint32_t fade_remaining_ = 0;
    std::uint32_t fade_total_ = 0;
    float current_gain_;
    std::uint32_t next_voice_id_ = 1;
    std::uint32_t start_id_ = 0;

    // Sources the retired queue did not take yet (a control thread was
    // mid-pop on the cell); sent on the next callback.
    std::array<preview_control::PreviewSource, preview_control::RETIRED_CAPACITY> deferred_{};
    std::size_t deferred_count_ = 0;
};

}  // namespace preview_bus
