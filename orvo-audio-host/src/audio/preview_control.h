#pragma once
// What crosses between the host loop and the preview bus on the audio
// thread: preview commands (start or stop) through a 16-entry lock-free
// queue, finished preview sources back through a 64-entry retired queue, the
// target preview gain and the published preview status. Everything here is
// created on a control thread; the audio thread only pops commands, pushes
// retired sources and stores the status, so it never allocates or frees a
// source.
//
// Threads: the host loop pushes commands, writes the gain and drains the
// retired queue; the diagnostics emitter drains it too and reads the status;
// the audio thread is the only consumer of commands and producer of retired
// sources.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "engine_runtime/bounded_queue.h"
#include "samples/sample_decode.h"

namespace preview_control {

inline constexpr std::size_t COMMAND_CAPACITY = 16;
inline constexpr std::size_t RETIRED_CAPACITY = 64;
inline constexpr float INITIAL_GAIN = 0.5f;

struct PreviewNote {
    double start_beats = 0.0;
    double end_beats = 0.0;     // start + duration
    std::uint8_t pitch = 0;     // 0..127
    std::uint8_t velocity = 1;  // 1..127
};

// A note sequence: notes sorted by start, and the loop length in whole bars.
struct PreviewNotes {
    std::vector<PreviewNote> notes;
    double loop_length_beats = 0.0;
};

using SamplePcm = std::shared_ptr<const sample_decode::DecodedSamplePcm>;
using NoteSequence = std::unique_ptr<PreviewNotes>;

// What a preview plays; owned by exactly one place at a time: a command, the
// bus or the retired queue.
using PreviewSource = std::variant<SamplePcm, NoteSequence>;

struct PreviewStart {
    PreviewSource source;
    double tempo = 120.0;  // BPM
    double beats_per_bar = 4.0;
    std::uint32_t start_id = 0;
    bool quantize_next_bar = false;
    bool loop = false;
};

struct PreviewStop {};

using PreviewCommand = std::variant<PreviewStop, PreviewStart>;

// Published status codes.
enum class PreviewState : std::uint32_t { Idle = 0, Waiting = 1, Playing = 2 };

class PreviewShared {
public:
    PreviewShared();
    ~PreviewShared();
    PreviewShared(const PreviewShared&) = delete;
    PreviewShared& operator=(const PreviewShared&) = delete;

    // Audio thread: hands a finished source over, with a short back-off while
    // a control thread is mid-pop on the cell. False only when the queue
    // stayed full, which the admission rule of the host's push prevents; the
    // source is then left with the caller.
    bool retire(PreviewSource& source) noexcept;
    // Control threads: frees every retired source; returns how many.
    std::size_t drain_retired();
    // Audio thread: the oldest queued command, if any.
    std::optional<PreviewCommand> take_command() noexcept;

    bounded_queue::BoundedQueue<PreviewCommand> commands{COMMAND_CAPACITY};
    bounded_queue::BoundedQueue<PreviewSource> retired{RETIRED_CAPACITY};
    std::atomic<float> preview_gain{INITIAL_GAIN};   // written by "set_preview_gain"
    std::atomic<std::uint32_t> preview_state{0};     // written by the bus
    std::atomic<std::uint32_t> preview_start_id{0};  // written by the bus
};

}  // namespace preview_control
