// The MD5 digest against the md5sum tool, over lengths around the padding
// boundaries, fed whole or split across blocks.
#include <gtest/gtest.h>

#include <sstream>

#include "../fixtures.h"
#include "md5.h"
#include "process_harness.h"

namespace md5_test {

namespace {

std::string hex(const std::array<std::uint8_t, 16>& digest) {
    std::ostringstream out;
    for (auto b : digest) out << std::hex << (b >> 4) << (b & 15);
    return out.str();
}

struct DigestCase {
    std::size_t bytes;
    std::size_t piece;  // bytes given per update (0: all at once)
};

class Md5Digest : public testing::TestWithParam<DigestCase> {};

// Lengths around the padding boundaries (55, 56, 64), fed whole or in pieces
// that split blocks, against the md5sum tool over the same bytes.
TEST_P(Md5Digest, MatchesTheMd5sumTool) {
    const auto c = GetParam();
    std::vector<std::uint8_t> data(c.bytes);
    std::uint64_t s = 0x9E3779B97F4A7C15ull + c.bytes;
    for (auto& b : data) b = static_cast<std::uint8_t>((s = fixtures::xorshift(s)) >> 24);
    md5::Md5 md5;
    const std::size_t piece = c.piece == 0 ? std::max<std::size_t>(data.size(), 1) : c.piece;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        md5.update(std::span(data.data() + at, std::min(piece, data.size() - at)));
    }
    test_support::TempDir dir;
    fixtures::write_file(dir.file("data.bin"), data.data(), data.size());
    const auto tool = fixtures::run("/usr/bin/md5sum", {dir.file("data.bin")});
    ASSERT_EQ(tool.status, 0);
    EXPECT_EQ(hex(md5.finish()), tool.out.substr(0, 32));
}

INSTANTIATE_TEST_SUITE_P(Lengths, Md5Digest,
                         testing::Values(DigestCase{0, 0}, DigestCase{1, 0}, DigestCase{55, 0}, DigestCase{56, 0},
                                         DigestCase{63, 0}, DigestCase{64, 0}, DigestCase{65, 0}, DigestCase{119, 7},
                                         DigestCase{120, 64}, DigestCase{100000, 3}, DigestCase{100000, 8193}),
                         [](const testing::TestParamInfo<DigestCase>& p) {
                             return std::to_string(p.param.bytes) + "_bytes_by_" +
                                    (p.param.piece == 0 ? std::string("all") : std::to_string(p.param.piece));
                         });

}  // namespace

}  // namespace md5_test
