// Seeded random mutations of valid WAV files: the decoder must never crash,
// never hand back inconsistent PCM, and fail only with its own errors.
#include <array>
#include <random>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "process_harness.h"

namespace wav_fuzz_test {

namespace {

using namespace fixtures;

// Builds six valid WAV files, damages copies of them at random and checks how the decoder copes.
// Three seeds are assembled in memory and three are written by libsndfile into the given directory
// and read back. Each iteration copies one seed, passes it through one to three mutations that may
// build on each other, and decodes it from memory. A success must yield PCM that agrees with
// itself, a failure an expected code and message.
std::vector<std::vector<unsigned char>> seed_files(const std::string& dir) {
    std::vector<std::vector<unsigned char>> files;
    std::vector<std::int32_t> ramp;
    for (int i = 0; i < 600; ++i) ramp.push_back((i * 97) % 65536 - 32768);
    WavBytes plain;
    plain.data = pcm16(ramp);
    files.push_back(plain.build());
    WavBytes odd = plain;
    // RIFF aligns chunks to even offsets, so a three-byte chunk ahead of the samples exercises the
    // odd-length case.
    odd.has_extra_chunk = true;
    odd.chunk_before_data = {'a', 'b', 'c'};
    files.push_back(odd.build());
    WavBytes eight;
    eight.channels = 1;
    eight.bits = 8;
    // The cast wraps modulo 256: i = 37 gives 259, stored as 3.
    for (int i = 0; i < 300; ++i) eight.data.push_back(static_cast<unsigned char>(i * 7));
    files.push_back(eight.build());
    // Written by libsndfile: 24-bit, 32-bit float, extensible 6-channel.
    const std::array<std::pair<int, int>, 3> written = {{{SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2},
                                                         {SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1},
                                                         {SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 6}}};
    int n = 0;
    for (const auto& [format, channels] : written) {
        const std::string path = dir + "/seed" + std::to_string(n++) + ".wav";
        write_sndfile_floats(path, format, 44100, channels, sine(200, channels, 1000, 44100, 0.7));
        files.push_back(read_bytes(path));
    }
    return files;
}

void mutate(std::vector<unsigned char>& b, std::mt19937& rng) {
    // Yields 0 to n - 1. n must be at least 1, because n - 1 would wrap round at zero.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    // An earlier round may have truncated or erased everything; one byte keeps the pick(b.size())
    // calls below valid.
    if (b.empty()) b.push_back(0);
    const std::size_t kind = pick(6);
    switch (kind) {
        case 0: {  // flip a few bytes, mostly in the header
            const std::size_t flips = 1 + pick(6);
            for (std::size_t i = 0; i < flips && !b.empty(); ++i) {
                // Three times in four the position falls within the first 80 bytes, otherwise
                // anywhere in the file.
                const std::size_t at = pick(4) ? pick(std::min<std::size_t>(b.size(), 80)) : pick(b.size());
                // The XOR mask is 1 to 255, never 0, so each flip really changes its byte.
                b[at] ^= static_cast<unsigned char>(1 + pick(255));
            }
            break;
        }
        case 1:  // truncate
            // The new length runs from 0 to the full size, so the file may end up empty or
            // unchanged.
            b.resize(pick(b.size() + 1));
            break;
        case 2: {  // an extreme 16 or 32-bit field in the header
            static const std::uint32_t values[] = {0, 1, 2, 3, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE};
            const std::uint32_t v = values[pick(std::size(values))];
            const std::size_t at = pick(std::min<std::size_t>(b.size(), 60));
            const std::size_t width = pick(2) ? 4 : 2;
            // Low byte first, as WAV stores its fields. At width 2 only the low half lands:
            // 0x7FFFFFFF writes FF FF, 0x80000000 writes 00 00.
            for (std::size_t i = 0; i < width && at + i < b.size(); ++i)
                b[at + i] = static_cast<unsigned char>(v >> (8 * i));
            break;
        }
        case 3: {  // insert junk
            // The extra position allows junk to be appended after the last byte.
            const std::size_t at = pick(b.size() + 1);
            std::vector<unsigned char> junk(1 + pick(9));
            for (auto& j : junk) j = static_cast<unsigned char>(pick(256));
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), junk.begin(), junk.end());
            break;
        }
        case 4: {  // erase a span
            const std::size_t at = pick(b.size());
            // Clipped to what is left: with 10 bytes and at = 7, no more than 3 go.
            const std::size_t len = std::min(b.size() - at, 1 + pick(16));
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
            break;
        }
        default: {  // rename a chunk
            static const char* tags[] = {"data", "fmt ", "LIST", "RIFF", "WAVE", "JUNK"};
            const char* tag = tags[pick(std::size(tags))];
            // The position is not aligned to a real chunk header, so the tag can also overwrite
            // sizes or format fields.
            const std::size_t at = pick(std::min<std::size_t>(b.size(), 60));
            for (std::size_t i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = static_cast<unsigned char>(tag[i]);
            break;
        }
    }
}

// Every part of a message (parts joined by "; ") must be one of the decoder's own texts.
bool known_message(const std::string& message) {
    static const char* prefixes[] = {
        "Ill-formed WAVE file: ",
        "The wave format of the file is not supported.",
        "wav contains zero frames",
        "wav data ends after ",
        "frame count ",
        "audio contains zero frames",
        "unsupported feature: ",
        "malformed stream: ",
        "decoded sample format ",
        "missing sample rate",
    };
    std::size_t start = 0;
    while (start <= message.size()) {
        // Without a further separator find gives npos, which min turns into the end of the
        // message.
        const std::size_t end = std::min(message.find("; ", start), message.size());
        const std::string part = message.substr(start, end - start);
        bool ok = false;
        for (const char* p : prefixes) ok = ok || part.starts_with(p);
        // An empty part matches no prefix, so an empty message or a trailing "; " is rejected.
        if (!ok) return false;
        if (end == message.size()) break;
        start = end + 2;
    }
    return true;
}

TEST(WavReaderFuzz, MutatedFilesDecodeConsistentlyOrFailWithOwnErrors) {
    test_support::TempDir dir;
    const auto seeds = seed_files(dir.path());
    // The fixed seed repeats the same run with a given standard library; uniform_int_distribution
    // may map the numbers differently in another.
    std::mt19937 rng(20240611);
    int successes = 0, failures = 0;
    for (int iteration = 0; iteration < 1500; ++iteration) {
        // A copy, so mutations never pile up across iterations; each of the six seeds gets 250 of
        // the 1500.
        auto bytes = seeds[static_cast<std::size_t>(iteration) % seeds.size()];
        const int rounds = 1 + static_cast<int>(rng() % 3);
        for (int r = 0; r < rounds; ++r) mutate(bytes, rng);
        MemorySource source(bytes);
        const bool truncate = rng() % 2 == 0;
        const auto result = sample_decode::decode_source(source, "wav", bounds(100000, truncate));
        SCOPED_TRACE(iteration);
        if (result) {
            ++successes;
            const auto& pcm = result->pcm;
            ASSERT_GT(pcm.frames(), 0u);
            ASSERT_LE(pcm.frames(), 100000u);
            ASSERT_EQ(pcm.left()->size(), pcm.frames());
            ASSERT_EQ(pcm.right()->size(), pcm.frames());
            ASSERT_GE(pcm.channels(), 1u);
            // Only a truncating decode is held to this: the source then has at least as many
            // frames as were kept.
            ASSERT_GE(result->source_frames, truncate ? pcm.frames() : 0u);
        } else {
            ++failures;
            const auto code = result.error().code();
            ASSERT_TRUE(code == "decode_failed" || code == "too_large") << code;
            ASSERT_TRUE(known_message(result.error().message())) << result.error().message();
        }
    }
    // The mutations must reach both outcomes, or the test shows nothing.
    EXPECT_GT(successes, 100);
    // EXPECT rather than ASSERT, so both counts are checked even when the first falls short.
    EXPECT_GT(failures, 100);
}

}  // namespace

}  // namespace wav_fuzz_test
