#include "flac.h"

#include <FLAC/stream_encoder.h>
#include <sched.h>

// Exported by libFLAC but declared only in its non-installed protected header.
extern "C" {
FLAC__bool FLAC__stream_encoder_set_do_md5(FLAC__StreamEncoder* encoder, FLAC__bool value);
FLAC__bool FLAC__stream_encoder_disable_fixed_subframes(FLAC__StreamEncoder* encoder, FLAC__bool value);
}

#include <algorithm>
#include <array>
#include <condition_variable>
#include <fmt/format.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "md5.h"
#include "tpdf_dither.h"

namespace flac {

using encode_failure::os_error_text;

namespace {

struct EncoderDeleter {
    void operator()(FLAC__StreamEncoder* encoder) const { FLAC__stream_encoder_delete(encoder); }
};
using EncoderHandle = std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter>;

// What the write callback sees: frames go to the file, metadata is dropped.
struct FrameSink {
    output_file::BufferedFile* file = nullptr;
    StreamInfo* info = nullptr;
    std::uint64_t bytes_produced = 0;
    std::uint64_t bound = 0;
    std::uint64_t frames_written = 0;
    std::optional<EncodeFailure> failure;
};

FLAC__StreamEncoderWriteStatus write_frame(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                           uint32_t samples, uint32_t current_frame, void* client_data) {
    auto& sink = *static_cast<FrameSink*>(client_data);
    // libFLAC's own marker and metadata come with no samples; our header replaces them.
    if (samples == 0) return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    if (sink.failure || sink.file == nullptr) return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    if (current_frame != sink.frames_written) {
        sink.failure = EncodeFailure::encode_failed(
            fmt::format("FLAC frame failed: frame {} arrived as number {}", sink.frames_written, current_frame));
        return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    StreamInfo& info = *sink.info;
    const auto size = static_cast<std::uint32_t>(bytes);
    info.min_frame_size = std::min(info.min_frame_size, size);
    info.max_frame_size = std::max(info.max_frame_size, size);
    info.total_samples += samples;
    sink.bytes_produced += bytes;
    if (sink.bytes_produced > sink.bound) {
        sink.failure =
            EncodeFailure::encode_failed(fmt::format("FLAC output exceeded {} bytes while encoding", sink.bound));
        return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    if (auto written = write_bytes(*sink.file, std::span(buffer, bytes)); !written) {
        sink.failure = written.error();
        return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    ++sink.frames_written;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// The configuration every run uses, as far as libFLAC reaches: it cannot
// switch verbatim subframes off (its fallback), nor hold the Rice parameter
// at 14 for 24-bit blocks (it may use 5-bit parameters there). Either stays
// within the FLAC format and decodes to the same samples. The signature is
// ours (made while converting), so libFLAC's own MD5 pass is switched off.
bool configure(FLAC__StreamEncoder* encoder, const request::EncodeRequest& request, unsigned bits) {
    const bool stereo = request.channels == 2;
    return FLAC__stream_encoder_set_verify(encoder, false) && FLAC__stream_encoder_set_do_md5(encoder, false) &&
           FLAC__stream_encoder_set_streamable_subset(encoder, true) &&
           FLAC__stream_encoder_set_channels(encoder, request.channels) &&
           FLAC__stream_encoder_set_bits_per_sample(encoder, bits) &&
           FLAC__stream_encoder_set_sample_rate(encoder, request.sample_rate) &&
           FLAC__stream_encoder_set_blocksize(encoder, BLOCK_SIZE) &&
           // Mid-side on and loose off: every stereo assignment is tried per block.
           FLAC__stream_encoder_set_do_mid_side_stereo(encoder, stereo) &&
           FLAC__stream_encoder_set_loose_mid_side_stereo(encoder, false) &&
           FLAC__stream_encoder_set_apodization(encoder, APODIZATION) &&
           FLAC__stream_encoder_set_max_lpc_order(encoder, LPC_ORDER) &&
           FLAC__stream_encoder_set_qlp_coeff_precision(encoder, QLP_COEFF_PRECISION) &&
           FLAC__stream_encoder_set_do_qlp_coeff_prec_search(encoder, false) &&
           FLAC__stream_encoder_set_do_escape_coding(encoder, false) &&
           FLAC__stream_encoder_set_do_exhaustive_model_search(encoder, false) &&
           FLAC__stream_encoder_disable_fixed_subframes(encoder, true) &&
           FLAC__stream_encoder_set_min_residual_partition_order(encoder, 0) &&
           FLAC__stream_encoder_set_max_residual_partition_order(encoder, MAX_RESIDUAL_PARTITION_ORDER);
}

EncodeFailure init_failure(FLAC__StreamEncoderInitStatus status) {
    const std::string text = FLAC__StreamEncoderInitStatusString[status];
    switch (status) {
        case FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_NUMBER_OF_CHANNELS:
        case FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_BITS_PER_SAMPLE:
        case FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_SAMPLE_RATE:
            return EncodeFailure::encode_failed("invalid FLAC stream: " + text);
        case FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_BLOCK_SIZE:
            return EncodeFailure::encode_failed("invalid FLAC block size: " + text);
        default: return EncodeFailure::encode_failed("invalid FLAC config: " + text);
    }
}

EncodeFailure frame_failure(const FrameSink& sink, const FLAC__StreamEncoder* encoder) {
    if (sink.failure) return *sink.failure;
    return EncodeFailure::encode_failed(std::string("FLAC frame failed: ") +
                                        FLAC__stream_encoder_get_resolved_state_string(encoder));
}

void put_be(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8) out[i] = static_cast<std::uint8_t>(value);
}

// CPUs this thread may run on (and threads it starts, which inherit the set).
int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;  // unknown: assume more than one
    return CPU_COUNT(&set);
}

// Reads the input and turns it into dithered integers (with the statistics)
// one block ahead of the encoder, on a thread of its own: two blocks, one
// being encoded while the other fills. Blocks come out in input order, so the
// dither sequence is the one a single pass gives. A block here spans several
// FLAC blocks (libFLAC cuts its own 4096-frame frames from what it is given):
// each hand-over between the threads costs a wake-up, so they are made rare.
class BlockPipeline {
public:
    struct Block {
        const FLAC__int32* samples = nullptr;
        std::size_t frames = 0;  // 0: the input has ended
    };

    BlockPipeline(pcm_input::PcmInput& input, unsigned bits) : input_(input), dither_(bits), sample_bytes_(bits / 8) {
        // Left uninitialised and no larger than the input: on a virtual
        // machine each page touched for the first time costs tens of
        // microseconds, so a short input keeps small buffers.
        const std::uint64_t frames = std::max<std::uint64_t>(input.total_frames(), 1);
        const std::size_t channels = input.channels();
        floats_capacity_ = channels * std::min<std::uint64_t>(READ_FRAMES, frames);
        floats_ = std::make_unique_for_overwrite<float[]>(floats_capacity_);
        signature_bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(floats_capacity_ * sample_bytes_);
        for (auto& slot : slots_) {
            slot.capacity = channels * std::min<std::uint64_t>(PIPELINE_FRAMES, frames);
            slot.integers = std::make_unique_for_overwrite<FLAC__int32[]>(slot.capacity);
        }
        // With one CPU to run on, a second thread would only add switches
        // between the two: each block is then made when asked for, as when
        // no thread is to be had.
        inline_ = usable_cpus() < 2;
        if (!inline_) {
            try {
                worker_ = std::thread([this] { fill(); });
            } catch (const std::system_error&) {
                inline_ = true;
            }
        }
    }

    ~BlockPipeline() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    // The next block (frames 0 at the end), or the input's failure.
    std::expected<Block, EncodeFailure> next() {
        Slot& slot = slots_[consumer_];
        if (inline_) {
            make(slot);
        } else {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return slot.full; });
        }
        if (slot.failure) return std::unexpected(*slot.failure);
        return Block{slot.integers.get(), slot.frames};
    }

    // The block last returned by next() has been used.
    void release() {
        Slot& slot = slots_[consumer_];
        consumer_ ^= 1;
        if (inline_) return;
        {
            std::lock_guard lock(mutex_);
            slot.full = false;
        }
        changed_.notify_all();
    }

    // Statistics of everything read (once next() has reported the end).
    pcm_input::InputStats stats() const {
        std::lock_guard lock(mutex_);
        return stats_;
    }

    // The stream's MD5 signature, once next() has reported the end (the
    // worker has then stopped; the hand-over of the last slot orders its
    // writes before this read).
    std::array<std::uint8_t, 16> signature() { return signature_.finish(); }

private:
    struct Slot {
        std::unique_ptr<FLAC__int32[]> integers;
        std::size_t capacity = 0;  // samples it holds
        std::size_t frames = 0;
        std::optional<EncodeFailure> failure;
        bool full = false;  // made and not yet released (guarded by mutex_)
    };

    // Reads and converts one block into the slot, a few thousand frames at a
    // time (their floats stay in cache for the conversion); false once the
    // input has ended or failed.
    bool make(Slot& slot) {
        const std::size_t channels = input_.channels();
        const std::size_t room = slot.capacity / channels;
        float peak = 0.0f;
        std::uint64_t clipped = 0;
        slot.frames = 0;
        while (slot.frames < room) {
            auto read = input_.read_frames_into(room - slot.frames, std::span(floats_.get(), floats_capacity_));
            if (!read) {
                slot.failure = read.error();
                slot.frames = 0;
                return false;
            }
            if (*read == 0) break;
            const std::size_t count = *read * channels;
            FLAC__int32* integers = slot.integers.get() + slot.frames * channels;
            dither_.quantise_measuring(std::span<const float>(floats_.get(), count), integers, peak, clipped);
            sign(std::span<const FLAC__int32>(integers, count));
            slot.frames += *read;
        }
        if (slot.frames == 0) return false;
        std::lock_guard lock(mutex_);
        stats_.peak = std::max(stats_.peak, peak);
        stats_.clipped += clipped;
        stats_.frames += slot.frames;
        return true;
    }

    // Feeds samples to the signature in stream order, in their WAV byte form.
    void sign(std::span<const FLAC__int32> integers) {
        tpdf_dither::pack_little_endian(integers, sample_bytes_, signature_bytes_.get());
        signature_.update(std::span<const std::uint8_t>(signature_bytes_.get(), integers.size() * sample_bytes_));
    }

    void fill() {
        for (std::size_t producer = 0;; producer ^= 1) {
            Slot& slot = slots_[producer];
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !slot.full || stopping_; });
                if (stopping_) return;
            }
            const bool more = make(slot);
            {
                std::lock_guard lock(mutex_);
                slot.full = true;
            }
            changed_.notify_all();
            if (!more) return;
        }
    }

    pcm_input::PcmInput& input_;
    tpdf_dither::TpdfDither dither_;  // worker thread only (or the caller's, inline), as the five below
    std::size_t sample_bytes_;
    md5::Md5 signature_;
    std::unique_ptr<std::uint8_t[]> signature_bytes_;  // one read's samples as signature bytes
    std::unique_ptr<float[]> floats_;
    std::size_t floats_capacity_ = 0;  // samples
    std::array<Slot, 2> slots_;
    std::size_t consumer_ = 0;  // caller only
    bool inline_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    pcm_input::InputStats stats_;  // guarded by mutex_
    bool stopping_ = false;        // guarded by mutex_
    std::thread worker_;
};

}  // namespace

std::array<std::uint8_t, HEADER_BYTES> stream_header_bytes(const StreamInfo& info) {
    std::array<std::uint8_t, HEADER_BYTES> out{};
    out[0] = 'f', out[1] = 'L', out[2] = 'a', out[3] = 'C';
    out[4] = 0x80;  // last metadata block, type STREAMINFO
    put_be(&out[5], 34, 3);
    put_be(&out[8], info.min_block_size, 2);
    put_be(&out[10], info.max_block_size, 2);
    put_be(&out[12], info.min_frame_size & 0xFFFFFFu, 3);
    put_be(&out[15], info.max_frame_size & 0xFFFFFFu, 3);
    const std::uint64_t packed =
        (std::uint64_t{info.sample_rate & 0xFFFFFu} << 44) | (std::uint64_t{(info.channels - 1u) & 0x7u} << 41) |
        (std::uint64_t{(info.bits_per_sample - 1u) & 0x1Fu} << 36) | (info.total_samples & 0xFFFFFFFFFull);
    put_be(&out[18], packed, 8);
    std::copy(info.md5.begin(), info.md5.end(), out.begin() + 26);
    return out;
}

std::uint64_t size_bound(std::uint64_t frames, unsigned channels, unsigned bits_per_sample) {
    const std::uint64_t raw = frames * channels * (bits_per_sample / 8);
    return raw + raw / 2 + 65536;
}

std::expected<void, EncodeFailure> write_bytes(output_file::BufferedFile& file, std::span<const std::uint8_t> bytes) {
    if (auto ok = file.write(bytes); !ok)
        return std::unexpected(EncodeFailure::output_failed("cannot write FLAC: " + os_error_text(ok.error())));
    return {};
}

std::expected<pcm_input::InputStats, EncodeFailure> encode_flac_bounded(const request::EncodeRequest& request,
                                                                        pcm_input::PcmInput& input,
                                                                        const std::filesystem::path& temporary) {
    const unsigned bits = request::bits_of(std::get<request::Flac>(request.format).bit_depth);
    return encode_flac_with_bound(request, input, temporary, size_bound(input.total_frames(), request.channels, bits));
}

std::expected<pcm_input::InputStats, EncodeFailure> encode_flac_with_bound(const request::EncodeRequest& request,
                                                                           pcm_input::PcmInput& input,
                                                                           const std::filesystem::path& temporary,
                                                                           std::uint64_t bound) {
    const unsigned bits = request::bits_of(std::get<request::Flac>(request.format).bit_depth);
    StreamInfo info;
    info.sample_rate = request.sample_rate;
    info.channels = static_cast<std::uint8_t>(request.channels);
    info.bits_per_sample = static_cast<std::uint8_t>(bits);
    FrameSink sink;
    sink.info = &info;
    sink.bound = bound;

    EncoderHandle encoder(FLAC__stream_encoder_new());
    if (!encoder) return std::unexpected(EncodeFailure::encode_failed("invalid FLAC config: cannot allocate encoder"));
    // Deleting an unfinished encoder (after a failure) flushes its last block
    // through the callback; by then the file is gone, so cut the sink off first.
    struct Detach {
        FrameSink& sink;
        ~Detach() { sink.file = nullptr; }
    } detach{sink};
    if (!configure(encoder.get(), request, bits)) {
        return std::unexpected(EncodeFailure::encode_failed(
            std::string("invalid FLAC config: ") + FLAC__stream_encoder_get_resolved_state_string(encoder.get())));
    }
    const auto status = FLAC__stream_encoder_init_stream(encoder.get(), write_frame, nullptr, nullptr, nullptr, &sink);
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) return std::unexpected(init_failure(status));

    auto created = output_file::BufferedFile::create(temporary);
    if (!created)
        return std::unexpected(EncodeFailure::output_failed("cannot create FLAC: " + os_error_text(created.error())));
    output_file::BufferedFile& file = *created;
    const auto placeholder = stream_header_bytes(info);
    if (auto ok = write_bytes(file, placeholder); !ok) return std::unexpected(ok.error());
    sink.bytes_produced = placeholder.size();
    sink.file = &file;

    // The next block is read and converted while libFLAC encodes this one.
    BlockPipeline blocks(input, bits);
    for (;;) {
        auto block = blocks.next();
        if (!block) return std::unexpected(block.error());
        if (block->frames == 0) break;
        const bool ok = FLAC__stream_encoder_process_interleaved(encoder.get(), block->samples,
                                                                 static_cast<uint32_t>(block->frames));
        blocks.release();
        if (!ok) return std::unexpected(frame_failure(sink, encoder.get()));
    }
    const pcm_input::InputStats stats = blocks.stats();
    // libFLAC holds the last block back until the stream is finished.
    if (!FLAC__stream_encoder_finish(encoder.get())) return std::unexpected(frame_failure(sink, encoder.get()));
    if (sink.failure) return std::unexpected(*sink.failure);

    info.md5 = blocks.signature();
    // The header states 4096 even when the last block was shorter.
    info.min_block_size = BLOCK_SIZE;
    info.max_block_size = BLOCK_SIZE;
    const auto header = stream_header_bytes(info);
    if (auto ok = file.seek(0); !ok) {
        return std::unexpected(
            EncodeFailure::output_failed("cannot rewrite FLAC header: " + os_error_text(ok.error())));
    }
    if (auto ok = write_bytes(file, header); !ok) return std::unexpected(ok.error());
    if (auto ok = file.flush(); !ok)
        return std::unexpected(EncodeFailure::output_failed("cannot flush FLAC: " + os_error_text(ok.error())));
    return stats;
}

}  // namespace flac
