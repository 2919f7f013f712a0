/*
 * Decodes a sample file into float lists for a left and a right side, within a frame limit, and
 * can reduce the result to waveform peaks. decode_bounded opens and checks the file, decode_source
 * picks a path by the format word, and decode_bounded then asks whether the file changed
 * meanwhile. FLAC goes to libFLAC, WAV to wav_reader with libsndfile as its fallback, and the
 * remaining known formats to libsndfile. The paths gather audio in a StereoFrames, which
 * finished() turns into the shared, read-only lists of a DecodedSamplePcm. Failures travel as
 * SampleDecodeError values.
 */
#include "samples/sample_decode.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control/json_text.h"
#include "support/file_io.h"
#include "support/logging.h"
#include "support/utf8_text.h"
#include "offline/output_claims.h"
#include "sampler/sample_levels.h"
#include "samples/wav_reader.h"

namespace sample_decode {
namespace {

using sample_source::BufferedReader;
using sample_source::ByteSource;

constexpr std::size_t WAV_BUFFER_BYTES = 8 * 1024;
constexpr std::size_t FLAC_BUFFER_BYTES = 8 * 1024;
constexpr std::size_t PROBE_BUFFER_BYTES = 64 * 1024;
// Cancellation is polled once per this many frames (WAV and FLAC).
constexpr std::uint64_t CANCEL_POLL_FRAMES = 16384;
// A truncating decode of a file that declares no length stops counting here.
constexpr std::uint64_t COUNT_LIMIT_FRAMES = 115200000;
// Frames decoded per read on the general path.
constexpr std::size_t PACKET_FRAMES = 4096;
// Largest WAV read, in samples over all channels.
constexpr std::uint64_t READ_BLOCK_SAMPLES = 65536;

// The frames hold two sides at most, while channels is the count the source had, so a 6-channel
// file is still reported as 6. source_frames is the length of the source, which can exceed the
// decoded length when a truncating decode stopped at its limit.
DecodeResult finished(StereoFrames&& frames, std::uint32_t channels, std::uint32_t sample_rate,
                      std::uint64_t source_frames) {
    return BoundedDecode{std::move(frames).into_pcm(channels, sample_rate), source_frames};
}

// ---------------------------------------------------------------- WAV pre-scan

struct WavScan {
    bool data_found = false;
    std::uint32_t data_size = 0;
    bool odd_chunk_before_data = false;
};

// Walks the RIFF chunks up to "data" without reading sample bytes. A file that is not RIFF/WAVE, a
// short read or a failed seek ends the walk with data_found still false; no error is reported
// here, because the decoder that runs next meets the same file and gives its own message. The
// source is left moved, so the caller must rewind it.
WavScan prescan_wav(ByteSource& source) {
    WavScan scan;
    BufferedReader reader(source, WAV_BUFFER_BYTES);
    unsigned char head[12];
    auto got = reader.read(head, 12);
    if (!got || *got != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
        return scan;
    }
    for (;;) {
        unsigned char chunk[8];
        auto n = reader.read(chunk, 8);
        if (!n || *n != 8) return scan;
        // Chunk sizes are little-endian, and building them byte by byte gives the same value on
        // any host: bytes 10 27 00 00 (hex) give 0x2710, which is 10000.
        const std::uint32_t size = static_cast<std::uint32_t>(chunk[4]) | (static_cast<std::uint32_t>(chunk[5]) << 8) |
                                   (static_cast<std::uint32_t>(chunk[6]) << 16) |
                                   (static_cast<std::uint32_t>(chunk[7]) << 24);
        if (std::memcmp(chunk, "data", 4) == 0) {
            scan.data_found = true;
            scan.data_size = size;
            return scan;
        }
        // RIFF pads a chunk of odd size with one byte that its size does not count, so a 5-byte
        // chunk is skipped by moving 6. Without the pad the next header would be read one byte
        // early and "data" would be missed.
        if (size & 1u) scan.odd_chunk_before_data = true;
        if (!reader.seek(reader.position() + size + (size & 1u))) return scan;
    }
}

// ---------------------------------------------------------------- general path (libsndfile)

struct GeneralOptions {
    // When set, no length is declared at all: the up-front limit check is skipped, nothing is
    // reserved, and the source length is found by counting decoded frames.
    bool unknown_length = false;
    // For "wav": the data chunk's byte size as the file declares it.
    std::optional<std::uint32_t> wav_data_bytes;
};

// libsndfile reads through this; I/O errors are kept so that a failing read
// is never taken for the end of the file.
struct VirtualFile {
    VirtualFile(ByteSource& source, std::uint64_t file_length)
        : reader(source, PROBE_BUFFER_BYTES), length(file_length) {}

    BufferedReader reader;
    std::uint64_t length;
    // Where libsndfile believes it is. vio_seek changes only this number; the real seek waits
    // until read() finds that the reader stands elsewhere, so a run of seeks without reads costs
    // no I/O.
    std::uint64_t position = 0;
    std::optional<std::string> io_error;

    sf_count_t read(void* out, sf_count_t count) {
        // Once an I/O error is stored, later reads return 0 without touching the source, so the
        // first error is the one reported. A position at or past the end also yields 0, which
        // makes a seek beyond the end harmless until something is read.
        if (io_error || count <= 0 || position >= length) return 0;
        if (reader.position() != position) {
            if (auto s = reader.seek(position); !s) {
                io_error = s.error();
                return 0;
            }
        }
        auto n = reader.read(out, static_cast<std::size_t>(count));
        if (!n) {
            io_error = n.error();
            return 0;
        }
        // Advances by what was really read, which keeps position equal to the reader's own after a
        // short read too, so the next sequential read needs no seek.
        position += *n;
        return static_cast<sf_count_t>(*n);
    }
};

sf_count_t vio_length(void* user) { return static_cast<sf_count_t>(static_cast<VirtualFile*>(user)->length); }
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
    auto* file = static_cast<VirtualFile*>(user);
    sf_count_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<sf_count_t>(file->position);
    else if (whence == SEEK_END) base = static_cast<sf_count_t>(file->length);
    const sf_count_t target = base + offset;
    // Only a target before the start is refused, and the position then stays as it was. A target
    // past the end is accepted and the next read returns 0.
    if (target < 0) return -1;
    file->position = static_cast<std::uint64_t>(target);
    return target;
}
sf_count_t vio_read(void* out, sf_count_t count, void* user) {
    return static_cast<VirtualFile*>(user)->read(out, count);
}
// The callback table has a slot for writing, but the file is opened with SFM_READ, so this just
// answers that nothing was written.
sf_count_t vio_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t vio_tell(void* user) { return static_cast<sf_count_t>(static_cast<VirtualFile*>(user)->position); }

struct SndfileCloser {
    void operator()(SNDFILE* f) const noexcept { sf_close(f); }
};

// The libsndfile call used for a subtype, and with it the scaling that decode_probed_source
// applies. Unsupported is still read, through the float call, and refused once the first audio
// arrives.
enum class ReadKind { Short, Int, Float, Unsupported };

// How the general path reads each encoding, so that integer sources keep the
// scaling their bit depth calls for.
ReadKind read_kind(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32: return ReadKind::Int;
        // These codecs are read as 16-bit values and share scale16 with plain 16-bit PCM, so they
        // follow the same full-scale rule for their container.
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
        case SF_FORMAT_IMA_ADPCM:
        case SF_FORMAT_MS_ADPCM:
        case SF_FORMAT_GSM610: return ReadKind::Short;
        case SF_FORMAT_DOUBLE: return ReadKind::Unsupported;
        // Subtypes not named above, such as 32-bit float and Vorbis, are read as floats and stored
        // as they come, with no scaling here.
        default: return ReadKind::Float;
    }
}

// Width of one stored sample for the encodings whose declared length is a
// plain byte count.
std::optional<std::uint32_t> plain_sample_bytes(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return 1;
        case SF_FORMAT_PCM_16: return 2;
        case SF_FORMAT_PCM_24: return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: return 4;
        case SF_FORMAT_DOUBLE: return 8;
        // Without a fixed width, bytes cannot be turned into frames, so the caller falls back to
        // libsndfile's frame count and to the file's byte length as its bound for reserving.
        default: return std::nullopt;
    }
}

// The stored I/O error is looked at first: a failed read reaches libsndfile as a read of 0 bytes,
// so its own code would describe a damaged or unknown format instead of the real cause.
SampleDecodeError map_decoder_error(const VirtualFile& file, int sf_code) {
    if (file.io_error) return SampleDecodeError::failed(*file.io_error);
    if (sf_code == SF_ERR_UNRECOGNISED_FORMAT) {
        return SampleDecodeError::failed("unsupported feature: core (probe): no suitable format reader found");
    }
    return SampleDecodeError::failed(fmt::format("malformed stream: {}", sf_error_number(sf_code)));
}

// Decodes through libsndfile in packets of PACKET_FRAMES. The hint decides WAV-specific scaling
// and length checks; libsndfile itself finds the format from the content. With bounds.truncate the
// result is cut at the limit, otherwise passing the limit is an error, either up front from the
// declared length or while decoding.
DecodeResult decode_probed_source(ByteSource& source, std::string_view hint, const DecodeBounds& bounds,
                                  const GeneralOptions& options) {
    const bool is_wav = hint == "wav";
    auto length = source.length();
    if (!length) return std::unexpected(SampleDecodeError::failed(length.error()));
    // libsndfile decodes only the first logical stream of a chained or
    // multiplexed Ogg file, which is the default stream.
    VirtualFile file(source, *length);
    SF_VIRTUAL_IO io{vio_length, vio_seek, vio_read, vio_write, vio_tell};
    SF_INFO info{};
    // Declared after file so that it is destroyed first: the handle keeps a pointer to file and
    // may use the callbacks until sf_close returns.
    std::unique_ptr<SNDFILE, SndfileCloser> sf;
    int open_error = SF_ERR_NO_ERROR;
    {
        // libsndfile reports a failed open through one process-wide value, so
        // opens are serialised: each failure reads its own code.
        static std::mutex open_lock;
        std::lock_guard guard(open_lock);
        sf.reset(sf_open_virtual(&io, SFM_READ, &info, &file));
        if (!sf) open_error = sf_error(nullptr);
    }
    if (!sf) return std::unexpected(map_decoder_error(file, open_error));
    if (info.samplerate <= 0) return std::unexpected(SampleDecodeError::failed("missing sample rate"));
    const auto sample_rate = static_cast<std::uint32_t>(info.samplerate);
    const std::uint32_t channels = info.channels > 0 ? static_cast<std::uint32_t>(info.channels) : 1u;
    // info.format also carries the container and byte-order bits; the mask leaves just the
    // encoding, which the two subtype switches compare against.
    const int subtype = info.format & SF_FORMAT_SUBMASK;

    const auto plain = plain_sample_bytes(subtype);
    std::optional<std::uint64_t> declared;
    if (!options.unknown_length) {
        // For plain encodings the header's own byte size gives the length: 4000 bytes of 16-bit
        // stereo are 4000 / (2 * 2) = 1000 frames. The check after the loop can then notice that
        // fewer frames came than the header promised.
        if (is_wav && options.wav_data_bytes && plain) {
            declared = *options.wav_data_bytes / (std::uint64_t{*plain} * channels);
        } else if (info.frames > 0 && info.frames != SF_COUNT_MAX) {
            declared = static_cast<std::uint64_t>(info.frames);
        }
    }
    const std::uint64_t limit = bounds.limit_for(sample_rate);
    // Refused before any audio is decoded or any list reserved. A truncating decode goes on, since
    // it will stop at the limit anyway.
    if (declared && *declared > limit && !bounds.truncate) {
        return std::unexpected(frame_limit_error(*declared, limit));
    }
    const ReadKind kind = read_kind(subtype);
    // 16-bit scale: WAV takes the WAV reader's 1/32768, so both paths read a
    // file alike; other formats 1/32767, so full scale 32767 reads exactly 1.0
    // (-32768 then reads a little below -1; nothing is clamped).
    const float scale16 = is_wav ? 1.0f / 32768.0f : static_cast<float>(1.0 / 32767.0);
    const float scale_s8 = static_cast<float>(1.0 / 127.0);

    // Reserve what the file can hold at most, never just what a header claims.
    const std::uint64_t holdable = plain ? *length / (std::uint64_t{*plain} * channels) : *length;
    const std::uint64_t capacity = declared ? std::min({*declared, limit, holdable}) : 0;
    StereoFrames frames(channels, static_cast<std::size_t>(capacity));
    std::vector<std::int16_t> shorts;
    std::vector<std::int32_t> ints;
    std::vector<float> floats(PACKET_FRAMES * channels);
    if (kind == ReadKind::Short) shorts.resize(PACKET_FRAMES * channels);
    if (kind == ReadKind::Int) ints.resize(PACKET_FRAMES * channels);
    std::uint64_t seen = 0;
    bool truncated = false;

    for (;;) {
        if (auto c = bounds.check_canceled(); !c) return std::unexpected(c.error());
        // From here a truncating decode has all the audio it will keep. With a declared length it
        // stops at once; without one it goes on reading packets purely to count the source's
        // frames, until the end of the file or until seen reaches COUNT_LIMIT_FRAMES. The last
        // packet may carry the count a little past that.
        const bool counting_only = bounds.truncate && frames.frames() >= limit;
        if (counting_only) {
            truncated = true;
            if (declared || seen > COUNT_LIMIT_FRAMES - 1) break;
        }
        sf_count_t got = 0;
        switch (kind) {
            case ReadKind::Short: got = sf_readf_short(sf.get(), shorts.data(), PACKET_FRAMES); break;
            case ReadKind::Int: got = sf_readf_int(sf.get(), ints.data(), PACKET_FRAMES); break;
            default: got = sf_readf_float(sf.get(), floats.data(), PACKET_FRAMES); break;
        }
        // Only a clean end of the file ends the stream.
        if (file.io_error) return std::unexpected(SampleDecodeError::failed(*file.io_error));
        // libsndfile returns 0 both at the end and on a decoding error, so the handle's error code
        // tells the two apart. The I/O error was checked before this because it would not
        // necessarily appear in that code.
        if (got <= 0) {
            const int code = sf_error(sf.get());
            if (code != SF_ERR_NO_ERROR) {
                return std::unexpected(
                    SampleDecodeError::failed(fmt::format("malformed stream: {}", sf_strerror(sf.get()))));
            }
            break;
        }
        const auto n = static_cast<std::size_t>(got) * channels;
        // Counted before the skip below, so that seen covers frames that are read but not kept. It
        // is the source length returned when none was declared.
        seen += static_cast<std::uint64_t>(got);
        if (counting_only) continue;
        // The format is judged on decoded audio, after the cancel poll and
        // only when there is something to convert.
        if (kind == ReadKind::Unsupported) {
            return std::unexpected(SampleDecodeError::failed("decoded sample format 64-bit float is unsupported"));
        }
        if (kind == ReadKind::Short) {
            for (std::size_t i = 0; i < n; ++i) floats[i] = static_cast<float>(shorts[i]) * scale16;
        } else if (kind == ReadKind::Int) {
            // libsndfile places 8-bit samples in the top byte of the int, with unsigned data
            // already centred on zero. The shift brings back -128 to 127: an unsigned byte of 192
            // becomes 64, and 64 / 128 gives 0.5.
            if (subtype == SF_FORMAT_PCM_U8) {
                for (std::size_t i = 0; i < n; ++i) floats[i] = static_cast<float>(ints[i] >> 24) * (1.0f / 128.0f);
            } else if (subtype == SF_FORMAT_PCM_S8) {
                for (std::size_t i = 0; i < n; ++i) floats[i] = static_cast<float>(ints[i] >> 24) * scale_s8;
            } else {
                // 24-bit data arrives left-justified, so one scale serves 24 and 32 bits.
                for (std::size_t i = 0; i < n; ++i) floats[i] = static_cast<float>(ints[i]) * (1.0f / 2147483648.0f);
            }
        }
        frames.push_interleaved(floats.data(), n);
        // The packet is stored whole and then cut back. With a limit of 10000 the third packet
        // brings 12288 frames: a truncating decode keeps 10000, any other fails and names 12288,
        // the count so far, not the file's full length.
        if (frames.frames() > limit) {
            if (!bounds.truncate) return std::unexpected(frame_limit_error(frames.frames(), limit));
            frames.truncate(static_cast<std::size_t>(limit));
        }
    }
    if (frames.frames() == 0) return std::unexpected(SampleDecodeError::failed("audio contains zero frames"));
    truncated = truncated || (bounds.truncate && frames.frames() >= limit);
    // A WAV that yields another number of frames than declared is an error, for example 900 where
    // the header promises 1000. A truncated decode is exempt because it stopped on purpose, and so
    // is an undeclared length, which leaves nothing to compare.
    if (is_wav && declared && !truncated && seen != *declared) {
        return std::unexpected(
            SampleDecodeError::failed(fmt::format("wav data ends after {} of {} frames", seen, *declared)));
    }
    return finished(std::move(frames), channels, sample_rate, declared ? *declared : seen);
}

// ---------------------------------------------------------------- WAV path

DecodeResult decode_wav_file(ByteSource& source, const DecodeBounds& bounds) {
    auto file_length = source.length();
    if (!file_length) return std::unexpected(SampleDecodeError::failed(file_length.error()));
    const WavScan scan = prescan_wav(source);
    // The scan has moved the source, and the readers built below start at the beginning of the
    // file.
    if (auto r = rewind(source); !r) return std::unexpected(r.error());
    if (scan.data_found && (scan.data_size == 0xFFFFFFFFu || scan.odd_chunk_before_data)) {
        // The first value marks the length as unknown when the size field is all ones; that size
        // is then ignored. In the odd-chunk case the length stays declared and is taken from the
        // scanned size.
        GeneralOptions options{scan.data_size == 0xFFFFFFFFu, scan.data_size};
        return decode_probed_source(source, "wav", bounds, options);
    }

    BufferedReader reader(source, WAV_BUFFER_BYTES);
    auto opened = wav_reader::WavReader::open(reader);
    if (!opened) {
        // A read failure says nothing about the format, so it is returned as it is and no second
        // decoder is tried.
        if (opened.error().io_error) return std::unexpected(SampleDecodeError::failed(opened.error().text));
        if (auto r = rewind(source); !r) return std::unexpected(r.error());
        GeneralOptions options;
        if (scan.data_found) options.wav_data_bytes = scan.data_size;
        auto general = decode_probed_source(source, "wav", bounds, options);
        // A limit or cancel result keeps its own kind, which callers tell apart by code. Only when
        // both decoders failed to decode are their two messages joined into one.
        if (general || general.error().kind() != SampleDecodeErrorCode::DecodeFailed) return general;
        return std::unexpected(
            SampleDecodeError::failed(fmt::format("{}; {}", opened.error().text, general.error().message())));
    }
    wav_reader::WavReader& wav = *opened;
    const wav_reader::WavSpec spec = wav.spec();
    const std::uint32_t channels = spec.channels == 0 ? 1u : spec.channels;
    const std::uint64_t samples = wav.total_samples();
    // Fewer samples than channels means not even one whole frame. Above that the division drops an
    // incomplete last frame: 5 samples in 2 channels count as 2 frames.
    if (samples < channels) return std::unexpected(SampleDecodeError::failed("wav contains zero frames"));
    const std::uint64_t frames = samples / channels;
    const std::uint64_t limit = bounds.limit_for(spec.sample_rate);
    if (limit < frames && !bounds.truncate) return std::unexpected(frame_limit_error(frames, limit));

    const std::uint64_t to_decode = std::min(limit, frames);
    const std::uint64_t bytes_per_frame = std::uint64_t{spec.bytes_per_sample()} * channels;
    // The header may promise far more than the file has bytes for, so the reservation is bounded
    // by the file's length as well. Should the data really end early, read_frames reports it
    // below.
    const std::uint64_t capacity = std::min(*file_length / bytes_per_frame, to_decode);
    StereoFrames out(channels, static_cast<std::size_t>(capacity));
    // Reads go in blocks of at most READ_BLOCK_SAMPLES samples (at least one
    // frame), so a header with thousands of channels cannot inflate the buffer.
    const std::uint64_t block_frames = std::clamp<std::uint64_t>(READ_BLOCK_SAMPLES / channels, 1, CANCEL_POLL_FRAMES);
    for (std::uint64_t done = 0; done < to_decode;) {
        if (auto c = bounds.check_canceled(); !c) return std::unexpected(c.error());
        // The outer loop polls for cancellation once per stretch, the inner one reads the stretch
        // in blocks. With 8 channels a full stretch takes two blocks of 8192 frames.
        const std::uint64_t poll_end = std::min(done + CANCEL_POLL_FRAMES, to_decode);
        while (done < poll_end) {
            const auto n = static_cast<std::size_t>(std::min(block_frames, poll_end - done));
            // The lists grow first and the reader writes straight into the new space. The pointers
            // are good only for this round, as the next extend() may move the lists; right is null
            // for a mono source.
            const auto [left, right] = out.extend(n);
            if (auto r = wav.read_frames(n, left, right); !r) {
                return std::unexpected(SampleDecodeError::failed(r.error()));
            }
            done += n;
        }
    }
    out.finish_partial();
    // frames is the full length in the file, not to_decode, so a caller can see that a truncating
    // decode left audio behind.
    return finished(std::move(out), channels, spec.sample_rate, frames);
}

// ---------------------------------------------------------------- FLAC path

struct FlacState {
    explicit FlacState(ByteSource& source, const DecodeBounds& decode_bounds)
        : reader(source, FLAC_BUFFER_BYTES), bounds(decode_bounds) {}

    BufferedReader reader;
    const DecodeBounds& bounds;
    std::optional<FLAC__StreamMetadata_StreamInfo> info;
    std::optional<std::string> io_error;
    std::optional<std::string> stream_error;
    // Set when this code ends the decode itself, on a limit, a cancel or lack of memory. It is
    // returned unchanged, so the error kind survives.
    std::optional<SampleDecodeError> stop_error;
    bool stopped = false;  // a truncating decode has all it needs

    // Empty until STREAMINFO has given the channel count. It must be filled before the first audio
    // frame is processed, because flac_write uses it without a check.
    std::optional<StereoFrames> frames;
    std::optional<std::uint64_t> declared;
    std::uint64_t limit = 0;
    // Source frames delivered so far, including those past the limit that are counted but not
    // stored, so it can exceed the number of stored frames.
    std::uint64_t completed = 0;
    float scale = 1.0f;
};

FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* user) {
    auto* st = static_cast<FlacState*>(user);
    auto n = st->reader.read(buffer, *bytes);
    if (!n) {
        st->io_error = n.error();
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    *bytes = *n;
    // libFLAC needs the end named explicitly: a read of 0 bytes is the end of the stream, while a
    // short read with data in it just continues.
    return *n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

void flac_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* user) {
    if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO) {
        // Copied, because libFLAC's metadata object is valid only during the callback.
        static_cast<FlacState*>(user)->info = metadata->data.stream_info;
    }
}

void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* user) {
    auto* st = static_cast<FlacState*>(user);
    // One fault often sets off more while libFLAC searches for the next frame, so the first
    // message is kept as the likely cause. This callback cannot stop the decoder, which is why the
    // decode loop checks stream_error after each step.
    if (st->stream_error) return;
    switch (status) {
        case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC: st->stream_error = "Ill-formed FLAC stream: lost sync"; break;
        case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
            st->stream_error = "Ill-formed FLAC stream: bad frame header";
            break;
        case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
            st->stream_error = "Ill-formed FLAC stream: frame CRC mismatch";
            break;
        case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:
            st->stream_error = "A currently unsupported feature of the FLAC format was encountered: unparseable stream";
            break;
        default: st->stream_error = "Ill-formed FLAC stream: bad metadata block"; break;
    }
}

// Takes one decoded FLAC block and handles it frame by frame, so that the limit, the cancel poll
// and the early stop act on an exact frame and not on a block boundary. Channels after the second
// are dropped; a mono block passes its one channel for both sides.
FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* user) {
    auto* st = static_cast<FlacState*>(user);
    const std::uint32_t block = frame->header.blocksize;
    const std::uint32_t frame_channels = frame->header.channels;
    const FLAC__int32* ch0 = buffer[0];
    const FLAC__int32* ch1 = frame_channels > 1 ? buffer[1] : buffer[0];
    for (std::uint32_t i = 0; i < block; ++i) {
        if (st->completed < st->limit) {
            // No exception may cross libFLAC's C frames.
            try {
                st->frames->push_frame(static_cast<float>(ch0[i]) * st->scale, static_cast<float>(ch1[i]) * st->scale);
            } catch (const std::bad_alloc&) {
                st->stop_error = SampleDecodeError::failed(host::OUT_OF_MEMORY);
                return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
            }
        }
        st->completed += 1;
        if (st->completed % CANCEL_POLL_FRAMES == 0) {
            if (auto c = st->bounds.check_canceled(); !c) {
                st->stop_error = c.error();
                return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
            }
        }
        // The count already includes this frame. With a limit of 100 the 101st frame is not
        // stored, and the error names 101.
        if (st->completed > st->limit && !st->bounds.truncate) {
            st->stop_error = frame_limit_error(st->completed, st->limit);
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        // With a declared total the decode ends as soon as the limit is filled. Without one it
        // keeps decoding just to count, until the stream ends or COUNT_LIMIT_FRAMES is reached.
        // The abort is how the callback leaves libFLAC; stopped marks it as a success.
        if (st->bounds.truncate && st->completed >= st->limit &&
            (st->declared || st->completed >= COUNT_LIMIT_FRAMES)) {
            st->stopped = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

struct FlacDecoderDeleter {
    void operator()(FLAC__StreamDecoder* d) const noexcept { FLAC__stream_decoder_delete(d); }
};

// Reads the metadata first, checks limit and bit depth and sets up the output, then decodes one
// block at a time. The seek, tell, length and end-of-file callbacks are left null, which libFLAC
// accepts for a stream that is read straight through.
DecodeResult decode_flac_file(ByteSource& source, const DecodeBounds& bounds) {
    FlacState st(source, bounds);
    // Declared after st so that it is deleted first, while the state its callbacks point to still
    // exists.
    std::unique_ptr<FLAC__StreamDecoder, FlacDecoderDeleter> decoder(FLAC__stream_decoder_new());
    if (!decoder) return std::unexpected(SampleDecodeError::failed("FLAC decoder could not be created"));
    FLAC__stream_decoder_set_md5_checking(decoder.get(), false);
    const auto init = FLAC__stream_decoder_init_stream(decoder.get(), flac_read, nullptr, nullptr, nullptr, nullptr,
                                                       flac_write, flac_metadata, flac_error, &st);
    if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        return std::unexpected(SampleDecodeError::failed(FLAC__StreamDecoderInitStatusString[init]));
    }
    // Picks the most telling cause: an I/O error lies behind whatever the decoder says afterwards,
    // a stream error is more exact than the state name, and the state name is the last resort.
    auto failure = [&]() -> SampleDecodeError {
        if (st.io_error) return SampleDecodeError::failed(*st.io_error);
        if (st.stream_error) return SampleDecodeError::failed(*st.stream_error);
        return SampleDecodeError::failed(FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(decoder.get())]);
    };
    const bool meta_ok = FLAC__stream_decoder_process_until_end_of_metadata(decoder.get());
    if (!meta_ok || st.io_error || st.stream_error) return std::unexpected(failure());
    if (!st.info) {
        return std::unexpected(SampleDecodeError::failed("Ill-formed FLAC stream: no STREAMINFO block found"));
    }
    const FLAC__StreamMetadata_StreamInfo info = *st.info;
    const std::uint32_t channels = info.channels == 0 ? 1u : info.channels;
    // A total of 0 means the encoder did not know the length (streamed encodes).
    if (info.total_samples > 0) st.declared = info.total_samples;
    st.limit = bounds.limit_for(info.sample_rate);
    if (st.declared && *st.declared > st.limit && !bounds.truncate) {
        return std::unexpected(frame_limit_error(*st.declared, st.limit));
    }
    if (info.bits_per_sample < 1 || info.bits_per_sample > 32) {
        return std::unexpected(
            SampleDecodeError::failed(fmt::format("flac bits per sample {} is unsupported", info.bits_per_sample)));
    }
    // Maps integer samples to -1 up to just below 1 by their bit depth: 16 bits give 2^-15, so
    // 16384 becomes 0.5. The range check above keeps the exponent between 0 and -31.
    st.scale = std::ldexp(1.0f, -static_cast<int>(info.bits_per_sample - 1));
    auto file_length = source.length();
    if (!file_length) return std::unexpected(SampleDecodeError::failed(file_length.error()));
    // A header may claim more than the file can hold; reserve no more than its byte count.
    const std::uint64_t capacity = st.declared ? std::min({*st.declared, st.limit, *file_length}) : 0;
    st.frames.emplace(channels, static_cast<std::size_t>(capacity));

    for (;;) {
        const bool ok = FLAC__stream_decoder_process_single(decoder.get());
        // The order matters. An abort from flac_write makes the step itself fail, so the stored
        // reason and the intended stop must be looked at before ok; otherwise a cancel or a
        // finished truncation would be reported as an aborted decoder. A step can also succeed
        // with stream_error set, hence the test beside ok.
        if (st.stop_error) return std::unexpected(*st.stop_error);
        if (st.stopped) break;
        if (!ok || st.io_error || st.stream_error) return std::unexpected(failure());
        const auto state = FLAC__stream_decoder_get_state(decoder.get());
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM) break;
        if (state == FLAC__STREAM_DECODER_ABORTED || state == FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR) {
            return std::unexpected(failure());
        }
    }
    if (st.frames->frames() == 0) return std::unexpected(SampleDecodeError::failed("flac contains zero frames"));
    // libFLAC drops a final frame cut short by the end of the file without a
    // word; a stream that stops short of its declared total lost audio.
    if (!st.stopped && st.declared && st.completed < *st.declared) {
        return std::unexpected(SampleDecodeError::failed(
            fmt::format("Ill-formed FLAC stream: stream ends after {} of {} frames", st.completed, *st.declared)));
    }
    const std::uint64_t source_frames = st.declared ? *st.declared : st.completed;
    return finished(std::move(*st.frames), channels, info.sample_rate, source_frames);
}

}  // namespace

// ---------------------------------------------------------------- DecodedSamplePcm

DecodedSamplePcm DecodedSamplePcm::create(SharedSamples left, SharedSamples right, std::uint32_t channels,
                                          std::uint32_t sample_rate, std::uint32_t source_sample_rate) {
    DecodedSamplePcm pcm;
    pcm.left_ = left ? std::move(left) : std::make_shared<const std::vector<float>>();
    pcm.right_ = right ? std::move(right) : pcm.left_;
    pcm.level_cache_ = std::make_shared<LevelCache>();
    pcm.channels_ = channels;
    pcm.sample_rate_ = sample_rate;
    pcm.source_sample_rate_ = source_sample_rate;
    return pcm;
}

DecodedSamplePcm DecodedSamplePcm::from_vecs(std::vector<float> left, std::vector<float> right, std::uint32_t channels,
                                             std::uint32_t sample_rate) {
    // An empty right vector stays empty, because create() falls back to the left list only for a
    // null pointer. Pass equal lengths when channels is above 1: waveform_peaks indexes both sides
    // with the same frame number.
    auto l = std::make_shared<const std::vector<float>>(std::move(left));
    auto r = std::make_shared<const std::vector<float>>(std::move(right));
    return create(std::move(l), std::move(r), channels, sample_rate, sample_rate);
}

// Changes the stated rate without resampling. The copy shares the sample lists and the level
// cache, which is sound because levels are built from the samples alone; source_sample_rate_ keeps
// its value.
DecodedSamplePcm DecodedSamplePcm::relabelled(std::uint32_t sample_rate) const {
    DecodedSamplePcm copy = *this;
    copy.sample_rate_ = sample_rate;
    return copy;
}

SharedLevels DecodedSamplePcm::levels_for(const LevelsBuilder& build) const {
    LevelCache& cache = *level_cache_;
    // Copies share this cache, so the first caller builds for all of them and concurrent callers
    // wait for it. A later call gets the stored levels even if it passes another builder. If the
    // builder throws, the flag stays unset and the next call tries again.
    std::call_once(cache.once,
                   [&] { cache.levels = build(std::span<const float>(*left_), std::span<const float>(*right_)); });
    return cache.levels;
}

SharedLevels DecodedSamplePcm::levels_for() const {
    return levels_for([](std::span<const float> left, std::span<const float> right) -> SharedLevels {
        return std::make_shared<const sample_levels::SampleLevels>(
            sample_levels::SampleLevels::build(left.data(), left.size(), right.data(), right.size()));
    });
}

// ---------------------------------------------------------------- errors and bounds

std::string_view SampleDecodeError::code() const noexcept {
    switch (code_) {
        case SampleDecodeErrorCode::UnsupportedFormat: return "unsupported_format";
        case SampleDecodeErrorCode::TooLarge: return "too_large";
        case SampleDecodeErrorCode::Canceled: return "canceled";
        case SampleDecodeErrorCode::DecodeFailed:
        // Changed has no word of its own here and is reported as "decode_failed"; code that must
        // tell it apart has to look at kind().
        case SampleDecodeErrorCode::Changed: break;
    }
    return "decode_failed";
}

SampleDecodeError SampleDecodeError::changed(const std::string& path) {
    return {SampleDecodeErrorCode::Changed,
            fmt::format("sample file {} changed while it was read", utf8_text::to_lossy(path))};
}

std::expected<void, SampleDecodeError> DecodeBounds::check_canceled() const {
    // With no cancel function set, a decode cannot be canceled.
    if (cancel && cancel())
        return std::unexpected(SampleDecodeError(SampleDecodeErrorCode::Canceled, "sample decode canceled"));
    return {};
}

std::uint64_t DecodeBounds::limit_for(std::uint32_t sample_rate) const {
    return max_frames ? max_frames(sample_rate) : DEFAULT_MAX_FRAMES;
}

SampleDecodeError frame_limit_error(std::uint64_t frames, std::uint64_t limit) {
    return {SampleDecodeErrorCode::TooLarge, fmt::format("frame count {} exceeds decode limit {}", frames, limit)};
}

// ---------------------------------------------------------------- StereoFrames

void reserve_samples(std::vector<float>& list, std::size_t frames) {
    list.reserve(frames);
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t HUGE_PAGE = 2u << 20;
    // Below 8 MiB, which is 2097152 floats, the hint is skipped.
    if (frames * sizeof(float) < 4 * HUGE_PAGE) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(list.data());
    // The start is rounded up and the end down to 2 MiB, so the hint stays inside this list's
    // memory. A buffer from 3 MiB to 13 MiB, for instance, is advised from 4 to 12 MiB.
    const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = (begin + frames * sizeof(float)) & ~(HUGE_PAGE - 1);
    // Only a hint: a refusal leaves ordinary pages.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

StereoFrames::StereoFrames(std::uint32_t channels, std::size_t capacity_frames)
    : channels_(channels == 0 ? 1 : channels) {
    reserve_samples(left_, capacity_frames);
    if (channels_ >= 2) reserve_samples(right_, capacity_frames);
}

// Lengthens the lists and returns where the new part begins, for the caller to fill. The pointers
// last until the lists grow again. Samples left open by push() are not considered, so this must
// not be called in the middle of a frame.
std::pair<float*, float*> StereoFrames::extend(std::size_t frames) {
    const std::size_t base = left_.size();
    left_.resize(base + frames);
    if (channels_ < 2) return {left_.data() + base, nullptr};
    right_.resize(base + frames);
    return {left_.data() + base, right_.data() + base};
}

void StereoFrames::push(float sample) {
    // Only the first two channels of a frame are stored, the others are merely counted. In a
    // 6-channel source samples 3 to 6 fall away, and the sixth completes the frame.
    if (pending_count_ < 2) pending_[pending_count_] = sample;
    pending_count_ += 1;
    if (pending_count_ == channels_) {
        push_frame(pending_[0], pending_[1]);
        pending_count_ = 0;
    }
}

void StereoFrames::push_interleaved(const float* samples, std::size_t count) {
    std::size_t i = 0;
    // Finish a frame left open by push().
    while (pending_count_ != 0 && i < count) push(samples[i++]);
    // Example with 3 channels, one sample pending and 7 arriving: two finish the open frame, (7 -
    // 2) / 3 = 1 whole frame is copied directly, and the last two go through push() and wait for
    // the next call.
    const std::size_t whole = (count - i) / channels_;
    const float* p = samples + i;
    if (channels_ == 1) {
        left_.insert(left_.end(), p, p + whole);
    } else if (channels_ == 2) {
        const auto [l, r] = extend(whole);
        for (std::size_t f = 0; f < whole; ++f) {
            l[f] = p[2 * f];
            r[f] = p[2 * f + 1];
        }
    } else {
        for (std::size_t f = 0; f < whole; ++f) push_frame(p[f * channels_], p[f * channels_ + 1]);
    }
    for (i += whole * channels_; i < count; ++i) push(samples[i]);
}

void StereoFrames::finish_partial() {
    if (pending_count_ == 0) return;
    left_.push_back(pending_[0]);
    // A frame cut off after its first sample uses that sample on both sides, which keeps left and
    // right the same length.
    if (channels_ >= 2) right_.push_back(pending_count_ >= 2 ? pending_[1] : pending_[0]);
    pending_count_ = 0;
}

void StereoFrames::truncate(std::size_t frames) {
    if (left_.size() > frames) left_.resize(frames);
    if (right_.size() > frames) right_.resize(frames);
}

// Consumes the object: the lists are moved out, not copied, so it must not be used for more audio
// afterwards.
DecodedSamplePcm StereoFrames::into_pcm(std::uint32_t reported_channels, std::uint32_t sample_rate) && {
    auto left = std::make_shared<const std::vector<float>>(std::move(left_));
    // A mono source shares one list for both sides.
    SharedSamples right = channels_ >= 2 ? std::make_shared<const std::vector<float>>(std::move(right_)) : left;
    return DecodedSamplePcm::create(std::move(left), std::move(right), reported_channels, sample_rate, sample_rate);
}

// ---------------------------------------------------------------- file checks

std::expected<std::unique_ptr<sample_source::FdSource>, SampleDecodeError> open_verified_file(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::unexpected(SampleDecodeError::failed(sample_source::os_error_text(errno)));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(SampleDecodeError::failed("sample path may not be a symlink"));
    // No link is followed even if one is swapped in after the check, and a
    // FIFO or device opens without waiting so that it can be refused.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) return std::unexpected(SampleDecodeError::failed("sample path may not be a symlink"));
        return std::unexpected(SampleDecodeError::failed(sample_source::os_error_text(errno)));
    }
    return std::make_unique<sample_source::FdSource>(fd);
}

// Works on the open descriptor, so type, size and stamp belong to the file that will be read,
// whatever the path names by now. A file of exactly MAX_FILE_BYTES is accepted. The stamp must be
// taken before decoding, as check_unchanged compares against it.
std::expected<file_io::FileStamp, SampleDecodeError> assert_file_size(const sample_source::FdSource& file) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) {
        return std::unexpected(SampleDecodeError::failed(sample_source::os_error_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(SampleDecodeError::failed("sample path is not a regular file"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > MAX_FILE_BYTES) {
        return std::unexpected(
            SampleDecodeError(SampleDecodeErrorCode::TooLarge,
                              fmt::format("file {} bytes exceeds decode limit {}", size, MAX_FILE_BYTES)));
    }
    auto stamp = file_io::stamp_of(file.fd());
    if (!stamp) return std::unexpected(SampleDecodeError::failed(sample_source::os_error_text(stamp.error())));
    return *stamp;
}

std::expected<void, SampleDecodeError> check_unchanged(const sample_source::FdSource& file,
                                                       const file_io::FileStamp& opened, const std::string& path) {
    if (file_io::changed_since(file.fd(), opened, path)) return std::unexpected(SampleDecodeError::changed(path));
    return {};
}

std::expected<void, SampleDecodeError> rewind(sample_source::ByteSource& file) {
    if (auto r = file.seek(0); !r) return std::unexpected(SampleDecodeError::failed(r.error()));
    return {};
}

// ---------------------------------------------------------------- entry points

namespace {
bool known_format(std::string_view format) {
    return format == "flac" || format == "wav" || format == "aiff" || format == "aif" || format == "mp3" ||
           format == "ogg";
}
SampleDecodeError unsupported_format(std::string_view format) {
    return {SampleDecodeErrorCode::UnsupportedFormat,
            fmt::format("sample decode is not implemented for format '{}'", format)};
}
}  // namespace

// Decodes from a source that is already open, without the file checks of decode_bounded. The
// format word is matched exactly and in lower case, and the source is expected to stand at its
// start.
DecodeResult decode_source(sample_source::ByteSource& source, std::string_view format, const DecodeBounds& bounds) {
    // The sample lists are the largest allocations of a decode: a failed one
    // is this decode's failure, never the process's.
    try {
        if (format == "flac") return decode_flac_file(source, bounds);
        if (format == "wav") return decode_wav_file(source, bounds);
        if (known_format(format)) return decode_probed_source(source, format, bounds, GeneralOptions{});
    } catch (const std::bad_alloc&) {
        return std::unexpected(SampleDecodeError::failed(host::OUT_OF_MEMORY));
    }
    return std::unexpected(unsupported_format(format));
}

DecodeResult decode_bounded(const std::string& path, std::string_view format, const DecodeBounds& bounds) {
    if (!known_format(format)) return std::unexpected(unsupported_format(format));
    auto file = open_verified_file(path);
    if (!file) return std::unexpected(file.error());
    const auto opened = assert_file_size(**file);
    if (!opened) return std::unexpected(opened.error());
    auto decoded = decode_source(**file, format, bounds);
    // A failure may come from the change itself (a file cut short), so the
    // change is the answer either way.
    if (!decoded && decoded.error().kind() == SampleDecodeErrorCode::Canceled) return decoded;
    if (auto unchanged = check_unchanged(**file, *opened, path); !unchanged) return std::unexpected(unchanged.error());
    return decoded;
}

DecodeResult decode_sample_file_limited(const std::string& path, std::string_view format,
                                        std::function<std::uint64_t(std::uint32_t)> max_frames) {
    // No cancel function and no truncation: a file longer than the limit is an error, not a
    // shortened result.
    DecodeBounds bounds{std::move(max_frames), {}, false};
    return decode_bounded(path, format, bounds);
}

DecodeResult decode_sample_file(const std::string& path, std::string_view format) {
    return decode_sample_file_limited(path, format, [](std::uint32_t) { return DEFAULT_MAX_FRAMES; });
}

std::optional<SampleUsage> parse_sample_usage(std::string_view word) {
    if (word == "clip") return SampleUsage::Clip;
    if (word == "instrument") return SampleUsage::Instrument;
    return std::nullopt;
}

// ---------------------------------------------------------------- probe and peak files

std::vector<WaveformPeakBucket> waveform_peaks(const DecodedSamplePcm& pcm) {
    const std::uint64_t frames = pcm.frames();
    if (frames == 0) return {WaveformPeakBucket{}};
    // Both divisions round up. If the maximum were 1000, 2500 frames would give a size of 3 and
    // 834 buckets, the last holding a single frame. Since frames is not 0 here, size is at least 1
    // and the next division is sound.
    const std::uint64_t size = (frames + MAX_PEAK_BUCKETS - 1) / MAX_PEAK_BUCKETS;
    const std::uint64_t count = (frames + size - 1) / size;
    std::vector<WaveformPeakBucket> buckets(static_cast<std::size_t>(count));
    const float* left = pcm.left()->data();
    const float* right = pcm.right()->data();
    const bool mix = pcm.channels() > 1;
    for (std::uint64_t k = 0; k < count; ++k) {
        WaveformPeakBucket& bucket = buckets[static_cast<std::size_t>(k)];
        const std::uint64_t end = std::min(k * size + size, frames);
        for (std::uint64_t i = k * size; i < end; ++i) {
            const float mono = mix ? (left[i] + right[i]) * 0.5f : left[i];
            // A NaN compares false both ways and changes neither bound.
            if (mono > bucket.max) bucket.max = mono;
            if (mono < bucket.min) bucket.min = mono;
        }
    }
    return buckets;
}

std::expected<SampleProbe, SampleDecodeError> probe_sample_file(const std::string& path, std::string_view format) {
    auto decoded = decode_sample_file(path, format);
    if (!decoded) return std::unexpected(decoded.error());
    const DecodedSamplePcm& pcm = decoded->pcm;
    SampleProbe probe;
    // decode_source catches failed allocations only for the decode itself, so the bucket list
    // needs its own guard.
    try {
        probe.buckets = waveform_peaks(pcm);
    } catch (const std::bad_alloc&) {
        return std::unexpected(SampleDecodeError::failed(host::OUT_OF_MEMORY));
    }
    probe.frame_count = pcm.frames();
    probe.sample_rate = pcm.sample_rate();
    probe.channels = pcm.channels();
    // A rate of 0 gives a duration of 0 instead of a division by zero; otherwise 66150 frames at
    // 44100 Hz give 1.5 seconds.
    probe.duration_seconds =
        pcm.sample_rate() == 0 ? 0.0 : static_cast<double>(pcm.frames()) / static_cast<double>(pcm.sample_rate());
    return probe;
}

std::string waveform_peak_json(const std::vector<WaveformPeakBucket>& buckets) {
    std::string out;
    // A guess at the final size that saves regrowth; longer numbers still fit because the string
    // grows.
    out.reserve(buckets.size() * 40 + 16);
    // Writes one field of the buckets as a JSON array. The key text brings the opening bracket and
    // this adds the closing one, so an empty list still gives two valid empty arrays.
    const auto append = [&](const char* key, float WaveformPeakBucket::*field) {
        out += key;
        for (std::size_t i = 0; i < buckets.size(); ++i) {
            if (i > 0) out += ',';
            json_text::append_f64(out, static_cast<double>(buckets[i].*field));
        }
        out += ']';
    };
    append("{\"max\":[", &WaveformPeakBucket::max);
    append(",\"min\":[", &WaveformPeakBucket::min);
    out += '}';
    return out;
}

// Replaces the peaks file in one step: path checks, then a temporary file in the same folder, then
// a move onto the final name. Each failure before the move returns with the old file under that
// name untouched by this call.
std::expected<void, SampleDecodeError> write_waveform_peak_file(const std::string& peaks_path,
                                                                const std::vector<WaveformPeakBucket>& buckets) {
    if (peaks_path.empty() || peaks_path.front() != '/') {
        return std::unexpected(SampleDecodeError::failed("peaks path must be absolute"));
    }
    // The system calls take C strings and would stop at the NUL, so they would act on a shorter
    // path than the one checked.
    if (peaks_path.find('\0') != std::string::npos) {
        return std::unexpected(SampleDecodeError::failed("peaks path contains invalid characters"));
    }
    if (file_io::is_symlink(peaks_path)) {
        return std::unexpected(SampleDecodeError::failed("peaks path may not be a symlink"));
    }
    const std::string json = waveform_peak_json(buckets);
    const auto failed = [](int error) {
        return std::unexpected(SampleDecodeError::failed(file_io::io_error_text(error)));
    };
    const std::string parent = file_io::parent(peaks_path).value_or("/");
    const auto name = file_io::file_name(peaks_path);
    if (!name) return failed(EISDIR);
    // Written beside the target, within the folder as opened, and moved over
    // it there, so a failed write never leaves half a file under the peaks
    // path and the file lands in the folder it was written in.
    auto opened = file_io::Directory::open(parent);
    if (!opened) return failed(opened.error());
    const auto folder = std::make_shared<const file_io::Directory>(std::move(*opened));
    static std::atomic<std::uint64_t> serial{0};
    // The process id keeps processes apart and the counter keeps calls within this process apart,
    // so two writers of the same peaks file do not share a temporary name.
    const std::string temporary =
        file_io::temporary_name(*name, fmt::format(".{}-{}.tmp", ::getpid(), serial.fetch_add(1)));
    auto file = file_io::TemporaryFile::create_exclusive_in(folder, temporary, file_io::join(parent, temporary));
    if (!file) return failed(file.error());
    if (auto written = file->write_all(std::as_bytes(std::span(json.data(), json.size()))); !written) {
        return failed(written.error());
    }
    // Closed before the move, because an error that shows up only on closing must stop the file
    // from replacing the old one.
    if (auto closed = file->close(); !closed) return failed(closed.error());
    struct stat st {};
    // Looked at again just before the move, this time through the open folder, as the name may
    // have become a link during the write. A failed lookup is no obstacle: the target usually does
    // not exist on the first write.
    if (::fstatat(folder->fd(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(SampleDecodeError::failed("peaks path may not be a symlink"));
    // Answered at once, so the move counts as the latest request for the name.
    if (auto moved = output_claims::move_into_place(folder->fd(), temporary, *name, 0); !moved)
        return failed(moved.error());
    // Released only after the move has succeeded; until then the TemporaryFile stays in charge of
    // the file on each failure return.
    file->release();
    return {};
}

}  // namespace sample_decode
