#pragma once
// Restricts an Ogg file to its default logical stream: the stream of the first
// page, up to its end-of-stream page. Chained streams after it and pages of
// other streams multiplexed with it are hidden from the decoder, which would
// otherwise read them as part of the first stream's audio.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "samples/sample_source.h"

namespace ogg_default_stream {

class PageMap {
public:
    struct Span {
        std::uint64_t physical = 0;  // file offset of the byte at the virtual position
        std::uint64_t bytes = 0;     // contiguous bytes from there
    };

    // True when some bytes of the file are hidden.
    bool filtered() const noexcept { return filtered_; }
    std::uint64_t virtual_length() const noexcept;
    // Where the virtual offset `position` lies; an unfiltered map is the
    // identity over a file of `length` bytes.
    Span locate(std::uint64_t position, std::uint64_t length) const;

private:
    friend std::expected<PageMap, std::string> scan(sample_source::ByteSource& source, std::uint64_t length);
    struct Segment {
        std::uint64_t virtual_start;
        std::uint64_t physical_start;
        std::uint64_t bytes;
    };
    void keep(std::uint64_t physical, std::uint64_t bytes);

    std::vector<Segment> segments_;
    bool filtered_ = false;
};

// Walks the page headers. A file that does not start with an Ogg page gives
// an unfiltered map; a read error is returned as its text.
std::expected<PageMap, std::string> scan(sample_source::ByteSource& source, std::uint64_t length);

}  // namespace ogg_default_stream
