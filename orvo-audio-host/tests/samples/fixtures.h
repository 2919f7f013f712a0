/*
 * Builds the audio files and byte sources that sample tests feed to a decoder. WAV bytes are put
 * together field by field in memory and written to disk as they are, so a header may disagree with
 * its data, while well-formed files go through libsndfile. The in-memory sources stand in for a
 * file behind the ByteSource interface; the failing one wraps the plain one and cuts its reads
 * short at a chosen offset. Small helpers cover request parameters, folders and environment
 * variables.
 */
#pragma once
// Sample-file fixtures written by the tests themselves: hand-built WAV bytes,
// files written with libsndfile, and byte sources that fail on demand.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "samples/sample_decode.h"
#include "samples/sample_source.h"

namespace fixtures {

inline void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state, so this one check covers opening as well
    // as writing.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Request parameters with one key replaced, or removed when the value is
// the discarded marker (`GONE`).
inline const nlohmann::json GONE = nlohmann::json(nlohmann::json::value_t::discarded);
// Takes the parameters by value, so the caller's object stays as it was. A JSON null is not the
// marker: it is stored under the key like other values.
inline nlohmann::json with_param(nlohmann::json params, const std::string& key, const nlohmann::json& value) {
    if (value.is_discarded()) params.erase(key);
    else params[key] = value;
    return params;
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives names in no specified order, so tests could not compare the list
    // without this.
    std::sort(names.begin(), names.end());
    return names;
}

// Sets (or with none, unsets) an environment variable for one test; unset afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (value) ::setenv(name_, value->c_str(), 1);
        else ::unsetenv(name_);
    }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive this object; a string literal does.
    const char* name_;
};

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<unsigned char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Low byte first, as RIFF wants: 0x1234 becomes 34 12. Bits above the lowest sixteen are dropped.
inline void put16(std::vector<unsigned char>& b, std::uint32_t v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}
// Low half first, so 48000 (0x0000BB80) becomes 80 BB 00 00.
inline void put32(std::vector<unsigned char>& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
inline void put_tag(std::vector<unsigned char>& b, const char* tag) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(tag[i]));
}

// A RIFF/WAVE file built by hand, so headers can say what the tests need.
struct WavBytes {
    std::uint16_t format_tag = 1;
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    std::uint16_t bits = 16;
    std::vector<unsigned char> data;               // sample bytes
    std::vector<unsigned char> chunk_before_data;  // an extra "LIST" chunk body, if any
    bool has_extra_chunk = false;
    // Changes only the size written in the data chunk's header. The bytes that follow and the RIFF
    // size still come from the real data, so a test can claim more or less than is there.
    std::optional<std::uint32_t> declared_data_size;  // default: data.size()

    std::vector<unsigned char> build() const {
        std::vector<unsigned char> b;
        put_tag(b, "RIFF");
        put32(b, 0);  // patched below
        put_tag(b, "WAVE");
        put_tag(b, "fmt ");
        put32(b, 16);
        put16(b, format_tag);
        put16(b, channels);
        put32(b, sample_rate);
        // Bytes in one frame, each sample rounded up to whole bytes: 16-bit stereo gives 2 * 2 =
        // 4, so 192000 bytes a second at 48 kHz, and 12 bits also take 2 bytes.
        const std::uint32_t block = channels * ((bits + 7u) / 8u);
        put32(b, sample_rate * block);
        put16(b, block);
        put16(b, bits);
        if (has_extra_chunk) {
            put_tag(b, "LIST");
            put32(b, static_cast<std::uint32_t>(chunk_before_data.size()));
            b.insert(b.end(), chunk_before_data.begin(), chunk_before_data.end());
            // RIFF chunks start at even offsets. The pad byte is not counted in the chunk's size:
            // a body of 3 bytes says 3 and takes up 4.
            if (chunk_before_data.size() & 1u) b.push_back(0);
        }
        put_tag(b, "data");
        put32(b, declared_data_size.value_or(static_cast<std::uint32_t>(data.size())));
        b.insert(b.end(), data.begin(), data.end());
        // The RIFF size leaves out its own tag and size field, 8 bytes. With 4 data bytes and no
        // extra chunk the file has 48 bytes and this says 40. The copy below uses the host's byte
        // order, which must be little-endian.
        const auto riff = static_cast<std::uint32_t>(b.size() - 8);
        std::memcpy(b.data() + 4, &riff, 4);
        return b;
    }
};

// 100000 frames of 8-bit mono claiming 1 Hz: 4.8e9 frames once converted to 48 kHz.
inline void write_one_hertz_wav(const std::string& path) {
    WavBytes slow;
    slow.channels = 1;
    slow.sample_rate = 1;
    slow.bits = 8;
    slow.data.assign(100000, 128);
    write_bytes(path, slow.build());
}

// 16-bit little-endian sample bytes.
inline std::vector<unsigned char> pcm16(const std::vector<std::int32_t>& samples) {
    std::vector<unsigned char> b;
    // Values outside 16 bits wrap instead of clipping: 70000 becomes 4464, while -1 becomes FF FF.
    for (auto s : samples) put16(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(s)));
    return b;
}

// Writes integer samples (interleaved, in the range of `bits`) with libsndfile.
inline void write_sndfile_ints(const std::string& path, int format, int rate, int channels,
                               const std::vector<std::int32_t>& samples, int bits) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) throw std::runtime_error(std::string("sf_open: ") + sf_strerror(nullptr));
    std::vector<int> shifted(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // libsndfile takes ints at full 32-bit scale, so a sample moves to the top bits: with 16
        // bits, 1 becomes 65536. The shift is done unsigned to keep negative samples well defined;
        // `bits` must be from 1 to 32.
        shifted[i] = static_cast<int>(static_cast<std::uint32_t>(samples[i]) << (32 - bits));
    }
    // The count is in frames, not samples: 6 stereo samples are 3 frames. Samples that do not fill
    // a last frame are left out.
    sf_writef_int(f, shifted.data(), static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels)));
    sf_close(f);
}

inline void write_sndfile_floats(const std::string& path, int format, int rate, int channels,
                                 const std::vector<float>& samples) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) throw std::runtime_error(std::string("sf_open: ") + sf_strerror(nullptr));
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels)));
    sf_close(f);
}

inline std::vector<float> sine(std::size_t frames, int channels, double freq_hz, double rate_hz, double amplitude) {
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Each channel starts half a radian after the one before, so channels differ and a
            // swap or a mixdown shows: at frame 0 the first is 0 and the second about 0.48 of the
            // amplitude.
            const double phase = 2.0 * M_PI * freq_hz * static_cast<double>(i) / rate_hz + c * 0.5;
            out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                static_cast<float>(amplitude * std::sin(phase));
        }
    }
    return out;
}

// A whole file held in memory.
class MemorySource final : public sample_source::ByteSource {
public:
    explicit MemorySource(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
    std::expected<std::size_t, std::string> read(void* out, std::size_t size) override {
        // At or past the end this reads 0 bytes, and the test comes first because the unsigned
        // subtraction would wrap. With 10 bytes, position 8 and size 4, it reads 2.
        const std::size_t n = pos_ < bytes_.size() ? std::min(size, bytes_.size() - pos_) : 0;
        if (n > 0) std::memcpy(out, bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    // Offsets past the end are accepted; the next read then returns 0.
    std::expected<void, std::string> seek(std::uint64_t offset) override {
        pos_ = static_cast<std::size_t>(offset);
        return {};
    }
    std::expected<std::uint64_t, std::string> length() override { return bytes_.size(); }

private:
    std::vector<unsigned char> bytes_;
    std::size_t pos_ = 0;
};

// Reads like MemorySource until `fail_at` bytes, then every read fails as a
// disk error would.
class FailingSource final : public sample_source::ByteSource {
public:
    FailingSource(std::vector<unsigned char> bytes, std::size_t fail_at)
        : inner_(std::move(bytes)), fail_at_(fail_at) {}
    std::expected<std::size_t, std::string> read(void* out, std::size_t size) override {
        if (pos_ >= fail_at_) return std::unexpected(sample_source::os_error_text(EIO));
        // Bytes before the limit are still delivered: with `fail_at` 10, position 8 and size 4,
        // this read gives 2 and the next one fails. A limit of 0 fails the first read.
        const std::size_t n = std::min(size, fail_at_ - pos_);
        auto got = inner_.read(out, n);
        if (got) pos_ += *got;
        return got;
    }
    // Both positions move together, since the limit is checked against this one and the bytes come
    // from the inner one. Seeking back below the limit makes reads work again.
    std::expected<void, std::string> seek(std::uint64_t offset) override {
        pos_ = static_cast<std::size_t>(offset);
        return inner_.seek(offset);
    }
    std::expected<std::uint64_t, std::string> length() override { return inner_.length(); }

private:
    MemorySource inner_;
    std::size_t fail_at_;
    std::size_t pos_ = 0;
};

// The frame limit is the same whatever argument the callback gets. With no `cancel` given, the
// std::function passed on is empty.
inline sample_decode::DecodeBounds bounds(std::uint64_t max_frames, bool truncate = false,
                                          std::function<bool()> cancel = {}) {
    return {[max_frames](std::uint32_t) { return max_frames; }, std::move(cancel), truncate};
}

}  // namespace fixtures
