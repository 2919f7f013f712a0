/*
 * Walks an Ogg file page by page and builds a map from positions in its first logical stream to
 * file offsets. scan feeds the kept pages to PageMap::keep, which joins neighbours into segments;
 * locate then turns a virtual position into a file offset. When nothing has to be hidden, scan
 * returns an empty map, which acts as the identity.
 */
#include "samples/ogg_default_stream.h"

#include <algorithm>
#include <cstring>

namespace ogg_default_stream {
namespace {
constexpr std::size_t SCAN_BUFFER_BYTES = 64 * 1024;
constexpr unsigned char END_OF_STREAM_FLAG = 0x04;
}  // namespace

std::uint64_t PageMap::virtual_length() const noexcept {
    if (segments_.empty()) return 0;
    return segments_.back().virtual_start + segments_.back().bytes;
}

// Finds the last segment that starts at or before the position. With bytes 0-99 and 150-249 kept,
// position 120 falls in the second segment, 20 bytes in, and gives offset 170 with 80 bytes left.
// Past the end the span has zero bytes.
PageMap::Span PageMap::locate(std::uint64_t position, std::uint64_t length) const {
    if (!filtered_) return {position, position < length ? length - position : 0};
    auto it = std::upper_bound(segments_.begin(), segments_.end(), position,
                               [](std::uint64_t pos, const Segment& s) { return pos < s.virtual_start; });
    if (it == segments_.begin()) return {0, 0};
    --it;
    const std::uint64_t into = position - it->virtual_start;
    if (into >= it->bytes) return {it->physical_start + it->bytes, 0};
    return {it->physical_start + into, it->bytes - into};
}

void PageMap::keep(std::uint64_t physical, std::uint64_t bytes) {
    if (bytes == 0) return;
    if (!segments_.empty()) {
        Segment& last = segments_.back();
        // Pages that touch in the file share one segment, so the list grows with the gaps and not
        // with the pages.
        if (last.physical_start + last.bytes == physical) {
            last.bytes += bytes;
            return;
        }
    }
    segments_.push_back({virtual_length(), physical, bytes});
}

std::expected<PageMap, std::string> scan(sample_source::ByteSource& source, std::uint64_t length) {
    PageMap map;
    sample_source::BufferedReader reader(source, SCAN_BUFFER_BYTES);
    std::uint64_t pos = 0;
    bool have_serial = false;
    std::uint32_t serial = 0;
    bool hidden = false;
    while (pos < length) {
        if (auto s = reader.seek(pos); !s) return std::unexpected(s.error());
        // Room for the 27 fixed bytes and at most 255 lacing values, whose sum is the body size.
        unsigned char header[27 + 255];
        auto got = reader.read(header, 27);
        if (!got) return std::unexpected(got.error());
        bool page = *got == 27 && std::memcmp(header, "OggS", 4) == 0;
        std::uint64_t page_bytes = 0;
        if (page) {
            const unsigned segments = header[26];
            auto lacing = reader.read(header + 27, segments);
            if (!lacing) return std::unexpected(lacing.error());
            page = *lacing == segments;
            std::uint64_t body = 0;
            for (unsigned i = 0; i < segments; ++i) body += header[27 + i];
            page_bytes = 27 + segments + body;
        }
        if (!page) {
            if (pos == 0) return PageMap{};
            // Not a page: leave the rest to the decoder's own resync.
            map.keep(pos, length - pos);
            break;
        }
        const std::uint32_t page_serial = static_cast<std::uint32_t>(header[14]) |
                                          (static_cast<std::uint32_t>(header[15]) << 8) |
                                          (static_cast<std::uint32_t>(header[16]) << 16) |
                                          (static_cast<std::uint32_t>(header[17]) << 24);
        if (!have_serial) {
            have_serial = true;
            serial = page_serial;
        }
        // A last page cut off by the end of the file counts up to that end.
        const std::uint64_t bytes = std::min(page_bytes, length - pos);
        if (page_serial == serial) {
            map.keep(pos, bytes);
            if (header[5] & END_OF_STREAM_FLAG) {
                // An end-of-stream page hides something only if bytes follow it.
                hidden = hidden || pos + bytes < length;
                break;
            }
        } else {
            hidden = true;
        }
        pos += bytes;
    }
    if (!hidden) return PageMap{};
    map.filtered_ = true;
    return map;
}

}  // namespace ogg_default_stream
