#pragma once
// One export: check the input, write the chosen format under the output's
// name + ".partial", move it into place, report what was encoded. A failed
// export leaves no ".partial" file and never touches an existing output.
// Threads: encode runs on the caller's thread, start to end (the program's
// main thread); a FLAC export also runs a reading thread of its own for the
// length of the call (flac.h). temporary_path: pure, any thread.
#include <cstdint>
#include <expected>
#include <filesystem>

#include "encode_failure.h"
#include "request.h"

namespace encode {

using encode_failure::EncodeFailure;

struct EncodeSummary {
    std::uint64_t frames = 0;
    float peak = 0.0f;
    std::uint64_t bytes = 0;  // size of the finished output file
    std::uint64_t clipped_samples = 0;
};

// Where the writer works before the rename: /music/a.flac -> /music/a.flac.partial.
std::filesystem::path temporary_path(const std::filesystem::path& output);

std::expected<EncodeSummary, EncodeFailure> encode(const request::EncodeRequest& request);

}  // namespace encode
