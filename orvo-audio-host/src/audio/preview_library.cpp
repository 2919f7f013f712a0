/*
 * Checks preview load requests and keeps the decoded results in a deque whose order decides
 * eviction. A request passes parse_preview_load_request, then find_cached; on a miss begin_load
 * hands out a ticket, and complete_load must later get that ticket back, for failed loads too, or
 * its in-flight slot stays taken. Cache hits and new loads mark older loads of the same id as
 * superseded, and complete_load reads that mark to decide whether a result enters the library.
 */
#include "audio/preview_library.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "engine_runtime/command_json_parse.h"

namespace preview_library {

namespace {

using Json = nlohmann::json;
using command_json_parse::member;

constexpr std::uint64_t MAX_PREVIEW_FRAMES = 33554432;  // 2^25
constexpr std::uint64_t PREVIEW_SECONDS = 600;
constexpr std::array<std::string_view, 6> FORMATS = {"wav", "aif", "aiff", "mp3", "ogg", "flac"};

std::unexpected<LoadError> invalid(std::string message) {
    return std::unexpected(LoadError{"invalid_request", std::move(message)});
}

bool id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool same_fields(const LoadFields& a, const LoadFields& b) {
    return a.size_bytes == b.size_bytes && a.modified_ms == b.modified_ms && a.preview_id == b.preview_id &&
           a.absolute_path == b.absolute_path && a.format == b.format;
}

}  // namespace

std::optional<std::uint64_t> unsigned_integer(const Json* value) {
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    // A non-negative value stored as signed still passes. The sign is tested before the
    // conversion, which would turn -1 into 18446744073709551615.
    if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0) return std::nullopt;
    return value->get<std::uint64_t>();
}

std::expected<std::string, LoadError> parse_preview_id(const Json* value) {
    if (value == nullptr || !value->is_string()) return invalid("previewId must be a string");
    const std::string& id = value->get_ref<const std::string&>();
    if (id.empty() || id.size() > MAX_PREVIEW_ID_BYTES || !std::all_of(id.begin(), id.end(), id_byte))
        return invalid("previewId is malformed");
    return id;
}

std::expected<LoadFields, LoadError> parse_preview_load_request(const Json& params) {
    LoadFields fields;
    auto id = parse_preview_id(member(params, "previewId"));
    if (!id) return std::unexpected(id.error());
    fields.preview_id = std::move(*id);

    const Json* path = member(params, "absolutePath");
    if (path == nullptr || !path->is_string()) return invalid("absolutePath must be an absolute path");
    const std::string& path_text = path->get_ref<const std::string&>();
    // front() needs a non-empty string, so that test comes first. JSON can carry a NUL inside a
    // string, and a C file call would stop there and open a shorter path.
    if (path_text.empty() || path_text.front() != '/' || path_text.find('\0') != std::string::npos)
        return invalid("absolutePath must be an absolute path");
    fields.absolute_path = path_text;

    const Json* format = member(params, "format");
    if (format == nullptr || !format->is_string()) return invalid("format must be a string");
    std::string lower = format->get<std::string>();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (std::find(FORMATS.begin(), FORMATS.end(), lower) == FORMATS.end())
        return std::unexpected(LoadError{"unsupported_format", "preview format is not supported"});
    fields.format = std::move(lower);

    const auto size = unsigned_integer(member(params, "sizeBytes"));
    if (!size) return invalid("sizeBytes must be a non-negative integer");
    fields.size_bytes = *size;

    const auto modified = command_json_parse::finite_number(member(params, "modifiedMs"));
    if (!modified) return invalid("modifiedMs must be a finite number");
    fields.modified_ms = *modified;
    return fields;
}

// At 48000 Hz the time limit rules (28800000 frames); at 96000 Hz the 57600000 frames are cut to
// 33554432. The cast widens the rate before the product, which could overflow 32 bits.
std::uint64_t preview_max_frames(std::uint32_t sample_rate) noexcept {
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(sample_rate) * PREVIEW_SECONDS, MAX_PREVIEW_FRAMES);
}

LoadError map_decode_error(const sample_decode::SampleDecodeError& error) {
    switch (error.kind()) {
        case sample_decode::SampleDecodeErrorCode::TooLarge:
            return {"too_large", "preview file exceeds the decode limit"};
        case sample_decode::SampleDecodeErrorCode::UnsupportedFormat:
            return {"unsupported_format", "preview format is not supported"};
        // Unlike the other cases, this one passes the decoder's own message on.
        case sample_decode::SampleDecodeErrorCode::Changed: return {"undecodable", error.message()};
        default: return {"undecodable", "preview file could not be decoded"};
    }
}

Json preview_loaded_payload(const std::string& preview_id, const sample_decode::DecodedSamplePcm& pcm, bool cached) {
    Json payload = Json::object();
    payload["cached"] = cached;
    payload["channels"] = pcm.channels();
    // A zero rate would divide by zero, and the JSON library writes NaN and infinity as null.
    payload["durationSeconds"] =
        pcm.sample_rate() == 0 ? 0.0 : static_cast<double>(pcm.frames()) / static_cast<double>(pcm.sample_rate());
    payload["frameCount"] = pcm.frames();
    payload["previewId"] = preview_id;
    payload["sampleRate"] = pcm.sample_rate();
    return payload;
}

std::uint64_t decoded_bytes(const sample_decode::DecodedSamplePcm& pcm) noexcept {
    return (static_cast<std::uint64_t>(pcm.left()->size()) + pcm.right()->size()) * sizeof(float);
}

// The pointer refers to the front slot, so use it before the next call that reorders or trims the
// entries. A miss changes nothing; begin_load does the superseding then.
const PreviewEntry* PreviewLibrary::find_cached(const LoadFields& fields) {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const PreviewEntry& e) { return same_fields(e.fields, fields); });
    if (it == entries_.end()) return nullptr;
    supersede_loads_of(fields.preview_id);
    // Moves the hit to the front and keeps the rest in order: A B C with a hit on C becomes C A B.
    std::rotate(entries_.begin(), it, it + 1);
    return &entries_.front();
}

// Matches on the id alone, which is enough because complete_load keeps at most one entry per id.
// Loads in flight are not marked, unlike in find_cached.
SharedPcm PreviewLibrary::get(const std::string& preview_id) {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const PreviewEntry& e) { return e.fields.preview_id == preview_id; });
    if (it == entries_.end()) return nullptr;
    std::rotate(entries_.begin(), it, it + 1);
    return entries_.front().pcm;
}

void PreviewLibrary::supersede_loads_of(const std::string& preview_id) {
    for (LoadInFlight& load : in_flight_)
        if (load.preview_id == preview_id) load.superseded = true;
}

// The limit is tested first, so a refused request doesn't supersede a running load of its id.
// Superseded loads still count until they complete.
std::optional<std::uint64_t> PreviewLibrary::begin_load(const std::string& preview_id) {
    if (in_flight_.size() >= MAX_LOADS_IN_FLIGHT) return std::nullopt;
    supersede_loads_of(preview_id);
    in_flight_.push_back(LoadInFlight{next_ticket_, preview_id, false});
    return next_ticket_++;
}

std::uint64_t PreviewLibrary::total_decoded_bytes() const noexcept {
    std::uint64_t total = 0;
    for (const PreviewEntry& e : entries_) total += decoded_bytes(*e.pcm);
    return total;
}

std::expected<Json, LoadError> PreviewLibrary::complete_load(PreviewLoaded loaded) {
    bool superseded = false;
    // The slot is freed before the result is looked at, so a failed load gives it back as well. A
    // failure leaves the id's existing entry in place.
    const auto load = std::find_if(in_flight_.begin(), in_flight_.end(),
                                   [&](const LoadInFlight& l) { return l.ticket == loaded.job.ticket; });
    if (load != in_flight_.end()) {
        superseded = load->superseded;
        in_flight_.erase(load);
    }
    if (!loaded.result) return std::unexpected(std::move(loaded.result.error()));
    SharedPcm pcm = std::move(*loaded.result);
    const LoadFields& fields = loaded.job.fields;
    // Built now because pcm is moved into the entry further down.
    Json payload = preview_loaded_payload(fields.preview_id, *pcm, false);
    // The id holds what was asked for last: a decode that ends after a later
    // request for its id is answered but not kept.
    if (superseded) return payload;
    // The old entry goes before the size test, so an oversized result leaves its id with no entry.
    std::erase_if(entries_, [&](const PreviewEntry& e) { return e.fields.preview_id == fields.preview_id; });
    if (decoded_bytes(*pcm) > MAX_DECODED_BYTES)
        return std::unexpected(LoadError{"too_large", "preview file exceeds the decode limit"});
    entries_.push_front(PreviewEntry{fields, std::move(pcm)});
    // With three entries of 200 MiB the total of 600 exceeds 512, so the least recently used one
    // goes and 400 remain. The size test above ensures that the newest fits the byte limit alone.
    std::uint64_t total = total_decoded_bytes();
    // The newest entry is never evicted.
    while (entries_.size() >= 2 && (entries_.size() > MAX_ENTRIES || total > MAX_DECODED_BYTES)) {
        total -= decoded_bytes(*entries_.back().pcm);
        entries_.pop_back();
    }
    return payload;
}

}  // namespace preview_library
