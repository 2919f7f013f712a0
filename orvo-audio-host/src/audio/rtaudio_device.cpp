#include "audio/rtaudio_device.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <rtaudio/RtAudio.h>

#include "audio/pulse_server.h"
#include "audio/stream_clock.h"

namespace rtaudio_device {

namespace dl = device_layer;

struct RtAudioLayer::Probe {
    bool probed = false;
    std::string name;
    RtAudio::DeviceInfo info;
};

// What the latency query needs of a running stream.
struct RtAudioLayer::StreamEntry {
    std::string device_name;
    dl::Direction direction = dl::Direction::Output;
    RtAudio* audio = nullptr;
};

using device_layer::monotonic_ns;

namespace {

RtAudio::Api preferred_api() {
    std::vector<RtAudio::Api> apis;
    RtAudio::getCompiledApi(apis);
    for (RtAudio::Api api : apis)
        if (api == RtAudio::LINUX_PULSE) return api;
    return RtAudio::UNSPECIFIED;
}

// Without a buffer count PulseAudio picks its default buffer (about 125 ms
// on a null sink) and asks for about 20 buffers at once, then nothing for
// about 105 ms, so the callback sees one long gap per burst. A bounded count
// makes it ask for a buffer or two at a time; `stream_clock::server_buffers`
// picks one that still covers the stalls a callback thread meets.
// Round-robin priority of the stream callback threads.
constexpr int CALLBACK_PRIORITY = 70;

// At normal priority any busy process can hold a callback thread past what
// the server has buffered, so the thread asks for real-time scheduling on its
// first buffer, as audio servers do for their own threads; where that is
// refused it stays as it is. (RtAudio's own flag prints a line on standard
// error, which is the host's log.)
void raise_callback_priority() noexcept {
    sched_param param{};
    param.sched_priority = CALLBACK_PRIORITY;
    pthread_setschedparam(pthread_self(), SCHED_RR, &param);
}

// The PulseAudio client library hands every buffer to the server through
// its own main-loop thread ("threaded-ml"), which the callback thread waits
// for; left at normal priority it brings the delays back. Raised from the
// control thread once a stream runs; a thread that is gone or a refusal is
// left alone.
void raise_server_client_threads() {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "threaded-ml") continue;
        const auto tid = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
        if (tid <= 0 || sched_getscheduler(tid) == SCHED_RR) continue;
        sched_param param{};
        param.sched_priority = CALLBACK_PRIORITY;
        sched_setscheduler(tid, SCHED_RR, &param);
    }
}

// How long a server may take to answer before it counts as none.
constexpr std::chrono::milliseconds SERVER_QUERY_LIMIT{3000};

// The library keeps the devices of its last enumeration when it reaches no
// server, and waits without bound on one that does not answer: with no
// server answering there is no device (pulse_server.h).
bool no_server() {
    return preferred_api() == RtAudio::LINUX_PULSE && !pulse_server::server_answers(SERVER_QUERY_LIMIT);
}

std::unique_ptr<RtAudio> make_audio() {
    auto audio = std::make_unique<RtAudio>(preferred_api());
    audio->showWarnings(false);
    return audio;
}

// ---- error callback entry points ----

// A sink that keeps the first error text reported while a stream is being built.
class BuildErrors final : public dl::StreamErrorSink {
public:
    void stream_error(std::string_view text) noexcept override {
        std::lock_guard lock(lock_);
        if (!text_) text_ = std::string(text);
    }
    std::optional<std::string> text() {
        std::lock_guard lock(lock_);
        return text_;
    }

private:
    std::mutex lock_;
    std::optional<std::string> text_;
};

class RtStreamBase;

constexpr std::size_t ERROR_SLOTS = 8;
std::array<std::atomic<bool>, ERROR_SLOTS> slot_taken{};
// While a stream is built its errors go to a sink; once it runs, to the stream.
std::array<std::atomic<dl::StreamErrorSink*>, ERROR_SLOTS> slot_sink{};
std::array<std::atomic<RtStreamBase*>, ERROR_SLOTS> slot_stream{};

void stream_failed(RtStreamBase& stream, std::string_view text) noexcept;

template <std::size_t Slot>
void error_entry(RtAudioError::Type type, const std::string& text) {
    // Debug warnings are chatter; every other report is a stream failure.
    if (type == RtAudioError::DEBUG_WARNING) return;
    if (RtStreamBase* stream = slot_stream[Slot].load()) stream_failed(*stream, dl::platform_failure(text).text);
    else if (dl::StreamErrorSink* sink = slot_sink[Slot].load()) sink->stream_error(dl::platform_failure(text).text);
}

template <std::size_t... I>
constexpr std::array<RtAudioErrorCallback, ERROR_SLOTS> make_entries(std::index_sequence<I...>) {
    return {&error_entry<I>...};
}
constexpr std::array<RtAudioErrorCallback, ERROR_SLOTS> ERROR_ENTRIES =
    make_entries(std::make_index_sequence<ERROR_SLOTS>{});

std::optional<std::size_t> take_slot() {
    for (std::size_t i = 0; i < ERROR_SLOTS; ++i) {
        bool expected = false;
        if (slot_taken[i].compare_exchange_strong(expected, true)) return i;
    }
    return std::nullopt;
}

// ---- streams ----

// What every RtAudio stream holds: its own RtAudio instance, an error entry
// point and the sink behind it. Destroying it aborts and closes the stream.
class RtStreamBase {
public:
    RtStreamBase(std::unique_ptr<RtAudio> audio, std::size_t slot, std::shared_ptr<dl::StreamErrorSink> errors)
        : audio_(std::move(audio)), slot_(slot), errors_(std::move(errors)) {}

    ~RtStreamBase() { close(); }

    RtAudio& audio() { return *audio_; }
    // From now on errors go to the stream itself.
    void route_errors() {
        slot_sink[slot_].store(nullptr);
        slot_stream[slot_].store(this);
    }

    // A failed stream reports once and calls nothing more: a server that is
    // gone fails every write at once, so its callback thread would otherwise
    // spin through buffers (and an input stream fill a take with them).
    void fail(std::string_view text) noexcept {
        if (failed_.exchange(true)) return;
        errors_->stream_error(text);
    }

    std::shared_ptr<RtAudioLayer::StreamEntry> entry;

protected:
    // Aborts and closes the stream, once. A stream's destructor calls it
    // first: the callback thread uses the stream's own members, which are
    // gone before this base's destructor runs.
    void close() noexcept {
        if (!audio_) return;
        slot_sink[slot_].store(nullptr);
        slot_stream[slot_].store(nullptr);
        try {
            if (audio_->isStreamRunning()) audio_->abortStream();
            if (audio_->isStreamOpen()) audio_->closeStream();
        } catch (const RtAudioError&) {}
        audio_.reset();
        slot_taken[slot_].store(false);
    }

    // On the callback thread, at its first buffer.
    void prioritise_once() noexcept {
        if (!std::exchange(prioritised_, true)) raise_callback_priority();
    }

    // On the callback thread: true once the stream has failed. The callback
    // then asks the library to abort the stream, which parks the callback
    // thread until the stream is closed.
    bool has_failed() const noexcept { return failed_.load(std::memory_order_acquire); }
    static constexpr int ABORT_STREAM = 2;

private:
    std::atomic<bool> failed_{false};
    bool prioritised_ = false;
    std::unique_ptr<RtAudio> audio_;
    std::size_t slot_;
    std::shared_ptr<dl::StreamErrorSink> errors_;
};

void stream_failed(RtStreamBase& stream, std::string_view text) noexcept { stream.fail(text); }

class RtOutputStream final : public dl::OutputStream, public RtStreamBase {
public:
    RtOutputStream(std::unique_ptr<RtAudio> audio, std::size_t slot, std::shared_ptr<dl::OutputRenderer> renderer,
                   std::shared_ptr<dl::StreamErrorSink> errors, std::uint16_t channels, std::uint32_t rate,
                   std::uint32_t server_buffers)
        : RtStreamBase(std::move(audio), slot, std::move(errors)),
          renderer_(std::move(renderer)),
          channels_(channels),
          clock_(rate, server_buffers) {}
    ~RtOutputStream() override { close(); }

    std::uint32_t buffer_frames() const noexcept override { return frames_; }

    static int on_buffer(void* output, void*, unsigned int frames, double, RtAudioStreamStatus, void* user) {
        auto* self = static_cast<RtOutputStream*>(user);
        if (self->has_failed()) return ABORT_STREAM;
        self->prioritise_once();
        const std::int64_t instant = self->clock_.instant(monotonic_ns(), frames);
        self->renderer_->render(static_cast<float*>(output), static_cast<std::size_t>(frames) * self->channels_,
                                instant);
        return 0;
    }

    std::uint32_t frames_ = 0;

private:
    std::shared_ptr<dl::OutputRenderer> renderer_;
    std::uint16_t channels_;
    stream_clock::StreamClock clock_;
};

class RtInputStream final : public dl::InputStream, public RtStreamBase {
public:
    RtInputStream(std::unique_ptr<RtAudio> audio, std::size_t slot, std::shared_ptr<dl::InputReceiver> receiver,
                  std::shared_ptr<dl::StreamErrorSink> errors, std::uint16_t channels)
        : RtStreamBase(std::move(audio), slot, std::move(errors)),
          receiver_(std::move(receiver)),
          channels_(channels) {}
    ~RtInputStream() override { close(); }

    std::expected<void, dl::LayerError> start() override {
        try {
            audio().startStream();
        } catch (const RtAudioError& e) {
            return std::unexpected(dl::platform_failure(e.getMessage()));
        }
        if (!audio().isStreamRunning()) return std::unexpected(dl::layer_error(dl::DEVICE_GONE_AT_START_TEXT));
        raise_server_client_threads();
        return {};
    }

    static int on_buffer(void*, void* input, unsigned int frames, double, RtAudioStreamStatus, void* user) {
        const std::int64_t instant = monotonic_ns();
        auto* self = static_cast<RtInputStream*>(user);
        if (self->has_failed()) return ABORT_STREAM;
        self->prioritise_once();
        if (input != nullptr)
            self->receiver_->receive(input, static_cast<std::size_t>(frames) * self->channels_, instant);
        return 0;
    }

private:
    std::shared_ptr<dl::InputReceiver> receiver_;
    std::uint16_t channels_;
};

// RtAudio's formats as the layer names them.
std::vector<dl::SampleFormat> native_formats(RtAudioFormat mask) {
    std::vector<dl::SampleFormat> out;
    const std::pair<RtAudioFormat, dl::SampleFormat> known[] = {
        {RTAUDIO_SINT8, dl::SampleFormat::I8},    {RTAUDIO_SINT16, dl::SampleFormat::I16},
        {RTAUDIO_SINT24, dl::SampleFormat::I24},  {RTAUDIO_SINT32, dl::SampleFormat::I32},
        {RTAUDIO_FLOAT32, dl::SampleFormat::F32}, {RTAUDIO_FLOAT64, dl::SampleFormat::F64},
    };
    for (const auto& [bit, format] : known)
        if ((mask & bit) != 0) out.push_back(format);
    return out;
}

std::optional<RtAudioFormat> rtaudio_format(dl::SampleFormat format) {
    switch (format) {
        case dl::SampleFormat::F32: return RTAUDIO_FLOAT32;
        case dl::SampleFormat::I16: return RTAUDIO_SINT16;
        default: return std::nullopt;  // RtAudio has no unsigned formats
    }
}

}  // namespace

RtAudioLayer::RtAudioLayer() = default;
RtAudioLayer::~RtAudioLayer() = default;

std::expected<std::vector<dl::DeviceHandle>, dl::LayerError> RtAudioLayer::devices() {
    std::lock_guard lock(lock_);
    if (no_server()) {
        probes_.clear();
        return std::vector<dl::DeviceHandle>{};
    }
    try {
        // A fresh instance: one RtAudio object keeps the device list it first saw.
        query_ = make_audio();
        const unsigned int count = query_->getDeviceCount();
        std::vector<Probe> probes(count);
        std::vector<dl::DeviceHandle> out;
        for (unsigned int i = 0; i < count; ++i) {
            probes[i].info = query_->getDeviceInfo(i);
            probes[i].probed = probes[i].info.probed;
            probes[i].name = probes[i].info.name;
            out.push_back({i, false});
        }
        probes_ = std::move(probes);
        return out;
    } catch (const RtAudioError& e) {
        probes_.clear();
        return std::unexpected(dl::platform_failure(e.getMessage()));
    } catch (const std::exception& e) {
        probes_.clear();
        return std::unexpected(dl::platform_failure(e.what()));
    }
}

bool RtAudioLayer::supports(dl::DeviceHandle device, dl::Direction direction) {
    std::lock_guard lock(lock_);
    if (device.index >= probes_.size() || !probes_[device.index].probed) return false;
    const auto& info = probes_[device.index].info;
    return (direction == dl::Direction::Output ? info.outputChannels : info.inputChannels) > 0;
}

std::expected<std::string, dl::LayerError> RtAudioLayer::device_name(dl::DeviceHandle device) {
    std::lock_guard lock(lock_);
    if (device.index >= probes_.size()) return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
    if (!probes_[device.index].probed) return std::unexpected(dl::platform_failure("the device could not be probed"));
    return probes_[device.index].name;
}

std::expected<dl::DeviceHandle, dl::LayerError> RtAudioLayer::default_device(dl::Direction direction) {
    // From the latest enumeration: probing again here would hand out an
    // index into a list the caller has not seen.
    std::lock_guard lock(lock_);
    for (std::uint32_t i = 0; i < probes_.size(); ++i) {
        const auto& info = probes_[i].info;
        if (!probes_[i].probed) continue;
        if (direction == dl::Direction::Output ? info.isDefaultOutput : info.isDefaultInput)
            return dl::DeviceHandle{i, true};
    }
    return std::unexpected(dl::platform_failure("no default device"));
}

std::expected<std::vector<dl::ConfigRange>, dl::LayerError> RtAudioLayer::output_ranges(dl::DeviceHandle device) {
    std::lock_guard lock(lock_);
    if (device.index >= probes_.size()) return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
    const auto& info = probes_[device.index].info;
    if (!probes_[device.index].probed || info.outputChannels == 0)
        return std::unexpected(dl::layer_error(dl::INVALID_QUERY_TEXT));
    const auto channels = static_cast<std::uint16_t>(std::min<unsigned int>(info.outputChannels, 65535));
    std::vector<dl::ConfigRange> out;
    for (unsigned int rate : info.sampleRates) out.push_back({channels, rate, rate});
    return out;
}

std::expected<std::uint32_t, dl::LayerError> RtAudioLayer::default_output_rate(dl::DeviceHandle device) {
    std::lock_guard lock(lock_);
    if (device.index >= probes_.size()) return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
    const auto& info = probes_[device.index].info;
    if (!probes_[device.index].probed || info.outputChannels == 0 || info.preferredSampleRate == 0)
        return std::unexpected(dl::layer_error(dl::INVALID_QUERY_TEXT));
    return info.preferredSampleRate;
}

namespace {

// Builds one stream of a direction on its own RtAudio instance with an error
// entry point of its own. `make` creates the stream object around the
// instance; `open` opens (and for output starts) it and reports failures,
// whose text is the first error RtAudio reported while building, if any.
template <class Stream, class Make, class Open>
std::expected<std::unique_ptr<Stream>, dl::LayerError> build_stream(const std::string& name, dl::Direction direction,
                                                                    Make make, Open open) {
    const auto slot = take_slot();
    if (!slot) return std::unexpected(dl::layer_error(dl::STREAM_ID_OVERFLOW_TEXT));
    auto build_errors = std::make_shared<BuildErrors>();
    slot_sink[*slot].store(build_errors.get());
    const auto release_slot = [&] {
        slot_sink[*slot].store(nullptr);
        slot_taken[*slot].store(false);
    };
    const auto failure = [&](const char* fallback) {
        return std::unexpected(dl::platform_failure(build_errors->text().value_or(fallback)));
    };
    if (no_server()) {
        release_slot();
        return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
    }
    try {
        auto audio = make_audio();
        // The stream's own enumeration: find the device by name, at the same
        // position when the list did not change.
        const unsigned int count = audio->getDeviceCount();
        std::optional<unsigned int> id;
        for (unsigned int i = 0; i < count && !id; ++i) {
            const auto info = audio->getDeviceInfo(i);
            const unsigned int channels = direction == dl::Direction::Output ? info.outputChannels : info.inputChannels;
            if (info.probed && info.name == name && channels > 0) id = i;
        }
        if (!id) {
            release_slot();
            return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
        }
        std::unique_ptr<Stream> stream = make(std::move(audio), *slot);
        if (const char* failed = open(*stream, *id, ERROR_ENTRIES[*slot])) return failure(failed);
        stream->route_errors();
        return stream;
    } catch (const RtAudioError& e) {
        // A stream object built above has released the slot in its destructor.
        if (slot_taken[*slot].load() && slot_sink[*slot].load() == build_errors.get()) release_slot();
        return std::unexpected(dl::platform_failure(e.getMessage()));
    }
}

RtAudio::StreamOptions stream_options() {
    RtAudio::StreamOptions options;
    options.streamName = "orvo-audio-host";
    return options;
}

}  // namespace

std::optional<std::string> RtAudioLayer::probed_name(dl::DeviceHandle device) {
    std::lock_guard lock(lock_);
    if (device.index >= probes_.size()) return std::nullopt;
    return probes_[device.index].name;
}

void RtAudioLayer::remember(const std::shared_ptr<StreamEntry>& entry) {
    std::lock_guard lock(lock_);
    std::erase_if(streams_, [](const auto& s) { return s.expired(); });
    streams_.push_back(entry);
}

std::expected<std::unique_ptr<dl::OutputStream>, dl::LayerError> RtAudioLayer::open_output(
    dl::DeviceHandle device, const dl::StreamSettings& settings, std::shared_ptr<dl::OutputRenderer> renderer,
    std::shared_ptr<dl::StreamErrorSink> errors) {
    const auto name = probed_name(device);
    if (!name) return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
    const unsigned int requested_frames = settings.fixed_buffer_frames.value_or(512);
    const std::uint32_t server_buffers = stream_clock::server_buffers(requested_frames, settings.sample_rate);
    auto built = build_stream<RtOutputStream>(
        *name, dl::Direction::Output,
        [&](std::unique_ptr<RtAudio> audio, std::size_t slot) {
            return std::make_unique<RtOutputStream>(std::move(audio), slot, std::move(renderer), std::move(errors),
                                                    settings.channels, settings.sample_rate, server_buffers);
        },
        [&](RtOutputStream& stream, unsigned int id, RtAudioErrorCallback on_error) -> const char* {
            RtAudio::StreamParameters params;
            params.deviceId = id;
            params.nChannels = settings.channels;
            RtAudio::StreamOptions options = stream_options();
            options.numberOfBuffers = server_buffers;
            unsigned int frames = requested_frames;
            stream.audio().openStream(&params, nullptr, RTAUDIO_FLOAT32, settings.sample_rate, &frames,
                                      &RtOutputStream::on_buffer, &stream, &options, on_error);
            if (!stream.audio().isStreamOpen()) return "the stream did not open";
            stream.frames_ = frames;
            stream.audio().startStream();
            if (!stream.audio().isStreamRunning()) return "the stream did not start";
            raise_server_client_threads();
            return nullptr;
        });
    if (!built) return std::unexpected(built.error());
    (*built)->entry = std::make_shared<StreamEntry>(StreamEntry{*name, dl::Direction::Output, &(*built)->audio()});
    remember((*built)->entry);
    return std::move(*built);
}

std::expected<std::vector<dl::InputConfigRange>, dl::LayerError> RtAudioLayer::input_ranges(dl::DeviceHandle device) {
    std::lock_guard lock(lock_);
    if (device.index >= probes_.size()) return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
    const auto& info = probes_[device.index].info;
    if (!probes_[device.index].probed || info.inputChannels == 0)
        return std::unexpected(dl::layer_error(dl::INVALID_QUERY_TEXT));
    const auto channels = static_cast<std::uint16_t>(std::min<unsigned int>(info.inputChannels, 65535));
    std::vector<dl::InputConfigRange> out;
    for (const dl::SampleFormat format : native_formats(info.nativeFormats))
        for (unsigned int rate : info.sampleRates) out.push_back({channels, rate, rate, format});
    return out;
}

std::expected<std::unique_ptr<dl::InputStream>, dl::LayerError> RtAudioLayer::open_input(
    dl::DeviceHandle device, const dl::InputSettings& settings, std::shared_ptr<dl::InputReceiver> receiver,
    std::shared_ptr<dl::StreamErrorSink> errors) {
    const auto format = rtaudio_format(settings.format);
    if (!format) return std::unexpected(dl::layer_error(dl::CONFIG_NOT_SUPPORTED_TEXT));
    const auto name = probed_name(device);
    if (!name) return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
    auto built = build_stream<RtInputStream>(
        *name, dl::Direction::Input,
        [&](std::unique_ptr<RtAudio> audio, std::size_t slot) {
            return std::make_unique<RtInputStream>(std::move(audio), slot, std::move(receiver), std::move(errors),
                                                   settings.channels);
        },
        [&](RtInputStream& stream, unsigned int id, RtAudioErrorCallback on_error) -> const char* {
            RtAudio::StreamParameters params;
            params.deviceId = id;
            params.nChannels = settings.channels;
            RtAudio::StreamOptions options = stream_options();
            unsigned int frames = 512;
            stream.audio().openStream(nullptr, &params, *format, settings.sample_rate, &frames,
                                      &RtInputStream::on_buffer, &stream, &options, on_error);
            return stream.audio().isStreamOpen() ? nullptr : "the stream did not open";
        });
    if (!built) return std::unexpected(built.error());
    (*built)->entry = std::make_shared<StreamEntry>(StreamEntry{*name, dl::Direction::Input, &(*built)->audio()});
    remember((*built)->entry);
    return std::move(*built);
}

std::optional<double> RtAudioLayer::nominal_rate(dl::DeviceHandle device) {
    std::lock_guard lock(lock_);
    if (device.index >= probes_.size() || !probes_[device.index].probed) return std::nullopt;
    return static_cast<double>(probes_[device.index].info.preferredSampleRate);
}

std::optional<std::uint32_t> RtAudioLayer::stream_latency_frames(dl::DeviceHandle device, dl::Direction direction) {
    std::lock_guard lock(lock_);
    if (device.index >= probes_.size()) return std::nullopt;
    // An input and an output device may share a name: only a stream of the
    // asked direction counts.
    for (const auto& weak : streams_) {
        const auto entry = weak.lock();
        if (!entry || entry->device_name != probes_[device.index].name || entry->direction != direction) continue;
        try {
            const long frames = entry->audio->getStreamLatency();
            if (frames >= 0 && frames <= 0xffffffffL) return static_cast<std::uint32_t>(frames);
        } catch (const RtAudioError&) {}
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace rtaudio_device
