#pragma once
// The host side of previews: the preview library, the parsing of the batch
// commands "preview_start" and "preview_stop", and the push of a preview
// command onto the audio thread's queue under the admission rule that keeps
// the retired queue from ever overflowing.
//
// Host loop thread only.
#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/preview_control.h"
#include "audio/preview_library.h"

namespace audio_side {
struct AudioSide;
}

namespace preview_host {

inline constexpr std::size_t MAX_NOTES = 2048;
inline constexpr double MAX_BEATS = 4096.0;

// A refused command: code and message (the batch only counts it as dropped).
struct PreviewError {
    std::string code;
    std::string message;
    friend bool operator==(const PreviewError&, const PreviewError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const PreviewError& e) {
        return out << e.code << ": " << e.message;
    }
};

struct ParsedNotes {
    std::vector<preview_control::PreviewNote> notes;  // sorted by start, stable
    double loop_length_beats = 0.0;                   // whole bars, at least one
};

// "notes" with the command's optional "lengthBeats" (null pointers: absent).
std::expected<ParsedNotes, PreviewError> parse_notes(const nlohmann::json* notes, const nlohmann::json* length_beats,
                                                     double beats_per_bar);

class PreviewHost {
public:
    explicit PreviewHost(std::shared_ptr<preview_control::PreviewShared> shared);

    // One "preview_start" command object.
    std::expected<preview_control::PreviewStart, PreviewError> parse_start(const nlohmann::json& command);
    // Frees retired sources, then queues the command; a refusal hands it back.
    std::expected<void, std::pair<preview_control::PreviewCommand, PreviewError>> push(
        preview_control::PreviewCommand command);
    // A batch's "preview_start" / "preview_stop": true when queued.
    bool run_batch_command(const nlohmann::json& command);

    const std::shared_ptr<preview_control::PreviewShared> shared;
    preview_library::PreviewLibrary library;
};

// Makes the host's previews the batch's preview player and preview gain.
void attach_to_batch(audio_side::AudioSide& side, std::shared_ptr<PreviewHost> host);

}  // namespace preview_host
