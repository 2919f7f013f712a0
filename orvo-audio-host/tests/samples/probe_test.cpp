// Sample probes: the waveform overview and the peak file.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "process_harness.h"
#include "samples/sample_decode.h"

namespace probe_test {

namespace {

namespace fs = std::filesystem;
using sample_decode::DecodedSamplePcm;
using sample_decode::WaveformPeakBucket;

// The bucket size is the frame count divided by 65536, rounded up, so the number of buckets stays
// within the maximum and the last bucket takes what is left.
TEST(WaveformPeaks, BucketSizesFollowTheFrameCount) {
    struct Case {
        std::size_t frames;
        std::size_t buckets;
        std::size_t last_bucket_frames;
    };
    // One frame past 65536 doubles the size to 2 and halves the count: 32768 full buckets and one
    // with a single frame. For 196609 the size is 4, giving 49152 full buckets and again one frame
    // over.
    const std::vector<Case> cases = {
        {1, 1, 1},          {48000, 48000, 1},  {65536, 65536, 1},  {65537, 32769, 1},
        {100000, 50000, 2}, {131072, 65536, 2}, {196609, 49153, 1},
    };
    for (const auto& c : cases) {
        // Frame i holds i + 1, so each bucket's max is its last frame.
        std::vector<float> ramp(c.frames);
        // Floats hold whole numbers exactly up to 2^24, well above the largest count here, so the
        // comparisons below can be exact.
        for (std::size_t i = 0; i < c.frames; ++i) ramp[i] = static_cast<float>(i + 1);
        const auto peaks = sample_decode::waveform_peaks(DecodedSamplePcm::from_vecs(ramp, ramp, 1, 48000));
        ASSERT_EQ(peaks.size(), c.buckets) << c.frames;
        EXPECT_LE(peaks.size(), sample_decode::MAX_PEAK_BUCKETS);
        // The rounding up is worked out here on its own: (65537 + 65535) / 65536 = 2.
        const std::size_t size = (c.frames + 65535) / 65536;
        EXPECT_EQ(peaks.back().max, static_cast<float>(c.frames)) << c.frames;
        EXPECT_EQ(peaks.front().max, static_cast<float>(std::min(size, c.frames))) << c.frames;
        EXPECT_EQ(c.frames - (peaks.size() - 1) * size, c.last_bucket_frames) << c.frames;
        // No sample is below 1, yet the minimum is 0: the bounds start from zero and not from the
        // first sample.
        EXPECT_EQ(peaks.front().min, 0.0f);
    }
    // No frames still give one bucket with default bounds, so the overview is not empty.
    EXPECT_EQ(sample_decode::waveform_peaks(DecodedSamplePcm::from_vecs({}, {}, 1, 48000)),
              std::vector<WaveformPeakBucket>{WaveformPeakBucket{}});
}

TEST(WaveformPeaks, MonoMixOfTheFirstTwoChannels) {
    // Opposite channels cancel in the mean, so each of the three frames gives a flat bucket.
    const auto opposite = DecodedSamplePcm::from_vecs({0.5f, -0.25f, 1.0f}, {-0.5f, 0.25f, -1.0f}, 2, 48000);
    EXPECT_EQ(sample_decode::waveform_peaks(opposite), std::vector<WaveformPeakBucket>(3));
    // The channel count is 6, but just the two given channels are averaged: (0.5 + 0.25) / 2 =
    // 0.375 and (-0.5 + 0) / 2 = -0.25.
    const auto stereo = DecodedSamplePcm::from_vecs({0.5f, -0.5f}, {0.25f, 0.0f}, 6, 48000);
    EXPECT_EQ(sample_decode::waveform_peaks(stereo), (std::vector<WaveformPeakBucket>{{0.0f, 0.375f}, {-0.25f, 0.0f}}));
    // A NaN changes neither bound.
    const auto with_nan = DecodedSamplePcm::from_vecs({std::nanf(""), -0.5f}, {0.0f, 0.0f}, 1, 48000);
    // With one channel the second vector is left out of the mix; otherwise -0.5 would be halved to
    // -0.25.
    EXPECT_EQ(sample_decode::waveform_peaks(with_nan), (std::vector<WaveformPeakBucket>{{0.0f, 0.0f}, {-0.5f, 0.0f}}));
}

TEST(PeakFile, CompactJsonOfWidenedFloats) {
    // A bucket lists its minimum first, while the JSON puts "max" first and splits the pairs into
    // two arrays.
    EXPECT_EQ(sample_decode::waveform_peak_json({{-0.5f, 0.5f}, {0.0f, 0.25f}}),
              R"({"max":[0.5,0.25],"min":[-0.5,0.0]})");
    // The float nearest to -0.1 shows its extra digits once widened to double. JSON has no
    // infinity, so it becomes null.
    EXPECT_EQ(sample_decode::waveform_peak_json({{-0.1f, std::numeric_limits<float>::infinity()}}),
              R"({"max":[null],"min":[-0.10000000149011612]})");
}

// A fresh folder for each test, so a full listing reveals leftover temporary files.
class PeakFileWrite : public ::testing::Test {
protected:
    test_support::TempDir tmp;
};

TEST_F(PeakFileWrite, ReplacesAFileButNeverALink) {
    const std::vector<WaveformPeakBucket> buckets = {{-0.5f, 0.5f}};
    // The old text is longer than the new JSON, so writing over it without cutting the rest would
    // show in the comparison.
    std::ofstream(tmp.file("peaks.json")) << "an older and much longer overview";
    ASSERT_TRUE(sample_decode::write_waveform_peak_file(tmp.file("peaks.json"), buckets));
    const auto bytes = fixtures::read_bytes(tmp.file("peaks.json"));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), R"({"max":[0.5],"min":[-0.5]})");

    std::ofstream(tmp.file("target")) << "keep";
    // A write through the link would change the file it points to; its four bytes are checked at
    // the end.
    fs::create_symlink(tmp.file("target"), tmp.file("link.json"));
    struct Case {
        std::string path;
        std::string message;
    };
    // The relative path and the NUL are refused before any file is touched. With the NUL, a C call
    // would see just "/tmp/p"; the length 12 keeps it in the string.
    const std::vector<Case> cases = {
        {tmp.file("link.json"), "peaks path may not be a symlink"},
        {"peaks.json", "peaks path must be absolute"},
        {std::string("/tmp/p\0.json", 12), "peaks path contains invalid characters"},
        {tmp.file("missing/peaks.json"), "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto written = sample_decode::write_waveform_peak_file(c.path, buckets);
        ASSERT_FALSE(written) << c.path;
        EXPECT_EQ(written.error().code(), "decode_failed");
        EXPECT_EQ(written.error().message(), c.message);
    }
    EXPECT_EQ(fixtures::read_bytes(tmp.file("target")).size(), 4u);
    EXPECT_EQ(fixtures::names_in(tmp.path()), (std::vector<std::string>{"link.json", "peaks.json", "target"}))
        << "no temporary file stays";
}

// The temporary file is named after the peaks file; it must fit wherever the
// peaks file's own name does (255 bytes), also for names of wide characters.
TEST_F(PeakFileWrite, TheLongestLegalNamesAreWritten) {
    // Grows to 250 bytes but only 125 characters, so a length counted in characters would wrongly
    // seem to leave room for a suffix.
    std::string accented;
    while (accented.size() + 2 <= 250) accented += "\xC3\xA9";  // é
    // 245, 255 and again 255 bytes with the extension.
    const std::vector<std::string> names = {std::string(240, 'p') + ".json", std::string(250, 'p') + ".json",
                                            accented + ".json"};
    for (const auto& name : names) {
        ASSERT_LE(name.size(), 255u);
        ASSERT_TRUE(sample_decode::write_waveform_peak_file(tmp.file(name), {{-0.5f, 0.5f}})) << name.size();
        const auto bytes = fixtures::read_bytes(tmp.file(name));
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), R"({"max":[0.5],"min":[-0.5]})");
        EXPECT_EQ(fixtures::names_in(tmp.path()), std::vector<std::string>{name}) << "no temporary file stays";
        // Leaves the folder empty for the next name, as the listing expects a single entry.
        fs::remove(tmp.file(name));
    }
    // One byte more is the file system's refusal, not ours.
    auto refused = sample_decode::write_waveform_peak_file(tmp.file(std::string(251, 'p') + ".json"), {{0.0f, 0.0f}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "File name too long (os error 36)");
}

TEST_F(PeakFileWrite, AFailedWriteLeavesTheOldFileWhole) {
    std::ofstream(tmp.file("peaks.json")) << "old";
    // A folder in the way of the move: the new file cannot replace it, and
    // the temporary file goes.
    fs::create_directory(tmp.file("dir.json"));
    // An entry inside keeps the folder from being empty, so it cannot be swapped for the new file.
    std::ofstream(tmp.file("dir.json/inside")) << "x";
    auto written = sample_decode::write_waveform_peak_file(tmp.file("dir.json"), {{0.0f, 0.0f}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "Is a directory (os error 21)");
    // The move is the last step that can fail here, after the temporary file was made, so the
    // listing shows that it was cleaned up.
    EXPECT_EQ(fixtures::names_in(tmp.path()), (std::vector<std::string>{"dir.json", "peaks.json"}));
}

}  // namespace

}  // namespace probe_test
