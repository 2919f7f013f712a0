// The raw float input: checks on unusable files, chunked reads, a file that
// shrinks, and the statistics pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "../fixtures.h"
#include "pcm_input.h"
#include "process_harness.h"

namespace pcm_input_test {

namespace {

using encode_failure::EncodeFailure;
using encode_failure::ErrorCode;
using pcm_input::PcmInput;

// Opens small raw files written for each test and checks how float samples are read from them.
// Opening checks the file and fixes the frame count; after that, reads move forward through one
// stream, whether into a vector, into a caller's buffer or through the chunk loop that also
// gathers statistics. Failures come back as values with a code and text, so tests assert success
// before using a result.
TEST(PcmInputChecks, RefuseUnusableFilesInOrder) {
    test_support::TempDir dir;
    auto missing = PcmInput::open(dir.file("missing.raw"), 2);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(missing.error().message, "cannot open input: " + std::string(std::strerror(ENOENT)));

    // A length of 0 is a multiple of any frame size, so it needs a check and a text of its own.
    fixtures::write_file(dir.file("empty.raw"), "", 0);
    auto empty = PcmInput::open(dir.file("empty.raw"), 2);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "input is empty");

    // Ten bytes leave a remainder of 2 both for stereo frames of 8 bytes and for mono frames of 4,
    // so one file serves both cases.
    fixtures::write_file(dir.file("ten.raw"), "0123456789", 10);
    auto ten = PcmInput::open(dir.file("ten.raw"), 2);
    ASSERT_FALSE(ten);
    EXPECT_EQ(ten.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(ten.error().message, "input length 10 is not a multiple of 8 bytes per frame");

    auto mono = PcmInput::open(dir.file("ten.raw"), 1);
    ASSERT_FALSE(mono);
    EXPECT_EQ(mono.error().message, "input length 10 is not a multiple of 4 bytes per frame");
}

TEST(PcmInputReading, DeliversFramesInChunksThenZero) {
    test_support::TempDir dir;
    // Large enough that one request bypasses the 256 KiB read buffer.
    const auto samples = fixtures::signal(50000, 2);
    fixtures::write_raw(dir.file("in.raw"), samples);
    auto input = PcmInput::open(dir.file("in.raw"), 2);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->total_frames(), 50000u);
    std::vector<float> got, chunk;
    // The requests add up to more than the file holds: after 3, 40000 and 8192 frames only 1805
    // are left for the last one, which returns fewer than asked. The 40000 frames are 320000
    // bytes.
    for (std::size_t max : {3u, 40000u, 8192u, 8192u}) {
        auto n = input->read_frames(max, chunk);
        ASSERT_TRUE(n);
        EXPECT_EQ(chunk.size(), *n * 2);
        got.insert(got.end(), chunk.begin(), chunk.end());
    }
    auto end = input->read_frames(8192, chunk);
    ASSERT_TRUE(end);
    // The end of the input is a successful read of zero frames, not an error, and it empties the
    // vector.
    EXPECT_EQ(*end, 0u);
    EXPECT_TRUE(chunk.empty());
    ASSERT_EQ(got.size(), samples.size());
    EXPECT_EQ(std::memcmp(got.data(), samples.data(), got.size() * sizeof(float)), 0);
}

// Reads into a reused buffer continue the same stream as read_frames, fill
// only the front of the buffer and leave the rest as it was.
TEST(PcmInputReading, ReadsIntoAReusedBufferTouchOnlyTheFramesRead) {
    test_support::TempDir dir;
    const auto samples = fixtures::signal(50000, 2, 3);
    fixtures::write_raw(dir.file("in.raw"), samples);
    auto input = PcmInput::open(dir.file("in.raw"), 2);
    ASSERT_TRUE(input);
    struct Step {
        std::size_t max;
        std::size_t room;  // frames the buffer holds; 0: read_frames into a vector
    };
    // Of the 50000 frames the steps read 5, 40000, 6000 (limited by the room), 3995 (all that is
    // left) and 0 at the end.
    const Step steps[] = {{5, 7}, {40000, 0}, {9000, 6000}, {30000, 40000}, {8, 8}};
    constexpr float UNTOUCHED = -123.0f;
    std::vector<float> got, chunk;
    for (const Step& step : steps) {
        if (step.room == 0) {
            auto n = input->read_frames(step.max, chunk);
            ASSERT_TRUE(n);
            got.insert(got.end(), chunk.begin(), chunk.end());
            continue;
        }
        std::vector<float> buffer(2 * step.room, UNTOUCHED);
        // Has to be taken before the read, while got still holds only the earlier steps.
        const std::size_t left = samples.size() / 2 - got.size() / 2;
        auto n = input->read_frames_into(step.max, buffer);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, std::min({step.max, step.room, left})) << "max " << step.max << " room " << step.room;
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(2 * *n));
        // Everything behind the frames read must still hold the marker value.
        for (std::size_t i = 2 * *n; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], UNTOUCHED) << "index " << i;
    }
    ASSERT_EQ(got.size(), samples.size());
    EXPECT_EQ(std::memcmp(got.data(), samples.data(), got.size() * sizeof(float)), 0);
}

// The file drops from 4000 to 400 bytes after opening has fixed the count at 1000 frames. The
// missing data must be reported as an error and not taken for a normal end.
TEST(PcmInputReading, FileThatShrankAfterOpeningFails) {
    test_support::TempDir dir;
    fixtures::write_raw(dir.file("in.raw"), fixtures::signal(1000, 1));
    auto input = PcmInput::open(dir.file("in.raw"), 1);
    ASSERT_TRUE(input);
    ASSERT_EQ(::truncate(dir.file("in.raw").c_str(), 400), 0);
    auto stats = input->for_each_chunk(
        4096, [](std::span<const float>, std::size_t) -> std::expected<void, EncodeFailure> { return {}; });
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(stats.error().message, "cannot read input: failed to fill whole buffer");
}

// The eight samples are four stereo frames, so chunks of at most 3 frames arrive as 3 and 1. NaN
// and both infinities count neither for the peak nor as clipped, and the peak is the magnitude of
// -1.5.
TEST(PcmInputStatistics, SkipNonFiniteAndCountAboveOne) {
    test_support::TempDir dir;
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> samples = {0.5f, -1.5f, std::nanf(""), inf, 1.0f, -0.25f, -inf, -1.0000001f};
    fixtures::write_raw(dir.file("in.raw"), samples);
    auto input = PcmInput::open(dir.file("in.raw"), 2);
    ASSERT_TRUE(input);
    std::vector<std::size_t> chunk_frames;
    auto stats = input->for_each_chunk(
        3, [&](std::span<const float> s, std::size_t frames) -> std::expected<void, EncodeFailure> {
            EXPECT_EQ(s.size(), frames * 2);
            chunk_frames.push_back(frames);
            return {};
        });
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->frames, 4u);
    EXPECT_EQ(stats->peak, 1.5f);
    EXPECT_EQ(stats->clipped, 2u);  // -1.5 and -1.0000001; exactly 1.0 is not clipped
    EXPECT_EQ(chunk_frames, (std::vector<std::size_t>{3, 1}));
}

// Ten frames in chunks of 2 would take five calls. The first failure has to stop the loop and come
// back with its text unchanged.
TEST(PcmInputStatistics, ActionFailureEndsTheLoop) {
    test_support::TempDir dir;
    fixtures::write_raw(dir.file("in.raw"), fixtures::signal(10, 1));
    auto input = PcmInput::open(dir.file("in.raw"), 1);
    ASSERT_TRUE(input);
    int calls = 0;
    auto stats =
        input->for_each_chunk(2, [&](std::span<const float>, std::size_t) -> std::expected<void, EncodeFailure> {
            ++calls;
            return std::unexpected(EncodeFailure::encode_failed("stop"));
        });
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().message, "stop");
    EXPECT_EQ(calls, 1);
}

}  // namespace

}  // namespace pcm_input_test
