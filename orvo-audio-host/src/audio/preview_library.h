#pragma once
// The preview library: decoded preview files kept on the host side, most
// recently used first, bounded by count (8) and by decoded bytes (512 MiB),
// keyed by the client's previewId; and the pieces of "preview_load_file"
// that need no thread: its parameter checks, the decode bound, the reply
// payload, the load jobs and what a finished load does to the library.
//
// Host loop thread only (the library and its in-flight count need no lock);
// a load job travels to a loader thread and back by value.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "samples/sample_decode.h"

namespace preview_library {

inline constexpr std::size_t MAX_ENTRIES = 8;
inline constexpr std::uint64_t MAX_DECODED_BYTES = 536870912;
inline constexpr std::uint32_t MAX_LOADS_IN_FLIGHT = 2;
inline constexpr std::size_t MAX_PREVIEW_ID_BYTES = 128;

using SharedPcm = std::shared_ptr<const sample_decode::DecodedSamplePcm>;

// An error reply: code and message (always recoverable).
struct LoadError {
    std::string code;
    std::string message;
    friend bool operator==(const LoadError&, const LoadError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const LoadError& e) {
        return out << e.code << ": " << e.message;
    }
};

// The five checked fields of a load request.
struct LoadFields {
    std::string preview_id;
    std::string absolute_path;
    std::string format;  // lower-case
    std::uint64_t size_bytes = 0;
    double modified_ms = 0.0;
};

struct PreviewLoadJob {
    std::string request_id;
    LoadFields fields;
    std::uint64_t ticket = 0;  // order in which loads were started
};

// What a loader thread sends back to the host loop.
struct PreviewLoaded {
    PreviewLoadJob job;
    std::expected<SharedPcm, LoadError> result;
};

struct PreviewEntry {
    LoadFields fields;
    SharedPcm pcm;
};

// A JSON integer of 0 or more (a fractional or negative number is none).
std::optional<std::uint64_t> unsigned_integer(const nlohmann::json* value);
// 1 to 128 ASCII letters, digits, "-" or "_".
std::expected<std::string, LoadError> parse_preview_id(const nlohmann::json* value);
// The request parameters' checks, in order; the first failure is the error.
std::expected<LoadFields, LoadError> parse_preview_load_request(const nlohmann::json& params);
// Ten minutes of frames at the rate, at most 2^25.
std::uint64_t preview_max_frames(std::uint32_t sample_rate) noexcept;
// The decoder's failure as the load reports it (its own text is not passed on).
LoadError map_decode_error(const sample_decode::SampleDecodeError& error);
// {"cached","channels","durationSeconds","frameCount","previewId","sampleRate"}.
nlohmann::json preview_loaded_payload(const std::string& preview_id, const sample_decode::DecodedSamplePcm& pcm,
                                      bool cached);
// Bytes an entry counts: both channel buffers, a mono file's shared one twice.
std::uint64_t decoded_bytes(const sample_decode::DecodedSamplePcm& pcm) noexcept;

class PreviewLibrary {
public:
    // A cache hit: the entry whose five fields all equal the request's moves
    // to the front. A hit is a later request for its id than every load of
    // the id still in flight.
    const PreviewEntry* find_cached(const LoadFields& fields);
    // "preview_start"'s lookup by id; a hit counts as use.
    SharedPcm get(const std::string& preview_id);
    // A new load of `preview_id` may start (fewer than 2 in flight); counts
    // it and hands out its ticket.
    std::optional<std::uint64_t> begin_load(const std::string& preview_id);
    // A finished load: the in-flight count drops, and a decoded file replaces
    // the entries of its id, unless another request for the id came after
    // it (a load, whatever its outcome, or a cache hit); the library is
    // trimmed to its bounds.
    std::expected<nlohmann::json, LoadError> complete_load(PreviewLoaded loaded);

    const std::deque<PreviewEntry>& entries() const noexcept { return entries_; }
    std::uint32_t loads_in_flight() const noexcept { return static_cast<std::uint32_t>(in_flight_.size()); }
    std::uint64_t total_decoded_bytes() const noexcept;

private:
    struct LoadInFlight {
        std::uint64_t ticket = 0;
        std::string preview_id;
        bool superseded = false;  // a later request named its id
    };
    void supersede_loads_of(const std::string& preview_id);

    std::deque<PreviewEntry> entries_;     // most recently used first
    std::vector<LoadInFlight> in_flight_;  // at most MAX_LOADS_IN_FLIGHT
    std::uint64_t next_ticket_ = 1;
};

}  // namespace preview_library
