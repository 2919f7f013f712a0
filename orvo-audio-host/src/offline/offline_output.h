#pragma once
// Output files written at a path the client chooses (offline render, listening
// decodes; input capture uses the path check only): the checks on
// "outputFilePath", the optional allowed output roots, and the prepared target
// whose data goes to a temporary file in the destination folder and is moved
// onto the final name only when complete.
//
// Nothing is cached: the roots are read from the environment on every call.
// The functions run on their caller's thread and share nothing but the file
// system.
#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/file_io.h"
#include "offline/offline_render.h"
#include "offline/output_claims.h"

namespace offline_output {

using offline_render::OfflineRenderError;
using Roots = std::optional<std::vector<std::string>>;
using file_io::TemporaryFile;

inline constexpr const char* ROOTS_VARIABLE = "ORVO_AUDIO_HOST_ALLOWED_OFFLINE_OUTPUT_ROOTS";

// None when the variable is unset, not valid UTF-8 or empty: every path is
// allowed. A value of separators only gives an empty list, which allows
// every path too.
Roots allowed_offline_output_roots();

// "outputFilePath" of the request parameters: none when absent, the path as
// given when it passes, else the malformed variant (not a string) or an
// output error.
std::expected<std::optional<std::string>, OfflineRenderError> parse_output_file_path(const nlohmann::json& params);

std::expected<std::string, OfflineRenderError> resolve_path_for_containment_check(const std::string& path);
std::expected<void, OfflineRenderError> validate_canonical_path_within_roots(const std::string& path,
                                                                             const Roots& roots);

struct OutputTarget {
    std::string parent_directory;  // canonical
    std::string final_path;        // canonical parent joined with the file name
    Roots allowed_roots;           // as read when the target was prepared
    // The parent folder as opened and checked: the temporary file is made and
    // moved in it, so a folder swapped for a link after the check leads
    // nowhere else.
    std::shared_ptr<const file_io::Directory> folder;
    // The parent as the request names it: the file is moved into place only
    // while this path still leads to `folder`, so that the reply's path is
    // where the file is.
    std::string requested_parent;
    // The path as the request gives it.
    std::string requested_path;
    // The job's place in request order (0: a job answered at once, which
    // counts as the latest request); see output_claims.
    output_claims::Serial claim = 0;

    // ".orvo-audio-host-{pid}-{nanos since the epoch}.tmp" in the parent folder.
    std::string temp_path() const;
    // A new temporary file in the parent folder, created exclusively.
    std::expected<TemporaryFile, int> create_temp_file() const;
    // Moves the temporary file onto the final name within the opened folder,
    // then syncs the folder. The move is made only while the requested parent
    // still leads to that folder, inside the roots, and the final name is no
    // link ("outputFilePath must not be a symlink"); otherwise the temporary
    // file is removed. A folder moved, renamed or replaced meanwhile answers
    // "failed to finalize offline output file: the output folder {parent}
    // was moved or replaced while the file was written". Once moved, nothing
    // is removed: a folder moved during the move itself keeps the file, and
    // the answer is that error all the same. A later request that already
    // moved its file onto the name leaves this one unmoved: "output file
    // {path} was replaced by a later request" ("output_superseded").
    std::expected<void, OfflineRenderError> finalize(const std::string& temporary) const;
    // Whether the requested parent still leads to the opened folder and that
    // folder lies in the roots.
    std::expected<void, OfflineRenderError> judge_folder() const;
    // Writes the whole file through a new temporary file, synced before the
    // move. "failed to write offline output file: {error}" when the
    // temporary file cannot be created or written. A set `stop` (the host's
    // shutdown) ends the write between chunks with ShuttingDown, the
    // temporary file removed.
    std::expected<void, OfflineRenderError> write_file(std::span<const std::byte> bytes,
                                                       const std::atomic<bool>* stop = nullptr) const;
};

std::expected<OutputTarget, OfflineRenderError> prepare_output_target(const std::string& path);

// Opens the canonical parent folder of a target and, with roots, checks where
// the open folder is. `shown_parent` names the folder in the error texts.
std::expected<std::shared_ptr<const file_io::Directory>, OfflineRenderError> open_checked_folder(
    const std::string& canonical_parent, const std::string& shown_parent, const Roots& roots);

}  // namespace offline_output
