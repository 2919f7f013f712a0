// Takes on the null devices through the request handlers: recorded files in
// each input sample format, the start and stop refusals and what they leave
// running, output paths that cannot be written, takes held when their file
// cannot be written, empty takes, device
// failures, a lost input device, and an anchored take trimmed to the
// transport time played.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "audio/audio_side.h"
#include "audio/capture_requests.h"
#include "audio/input_capture.h"
#include "audio/null_device.h"
#include "engine_runtime/runtime_hub.h"
#include "process_harness.h"

namespace capture_take_test {

namespace {

namespace ic = input_capture;
namespace dl = device_layer;
using Json = nlohmann::json;
using capture_requests::Reply;
using namespace std::chrono_literals;

// Members are built in declaration order and destroyed in reverse. The layer must stay ahead of
// audio, which is handed it, and audio ahead of capture, which takes audio's shared state. Capture
// is therefore gone before the audio runtime it works with.
struct Rig {
    std::shared_ptr<null_device::NullDeviceLayer> layer;
    audio::AudioRuntime audio;
    ic::InputCaptureRuntime capture;
    test_support::TempDir dir;

    // The setup comes by value and is moved into the layer, so a test can edit its own copy first.
    // Audio and capture get the same layer, which lets one running_streams() count cover output
    // and input together.
    explicit Rig(null_device::NullSetup setup = null_device::standard_setup())
        : layer(std::make_shared<null_device::NullDeviceLayer>(std::move(setup))),
          audio(layer, engine_runtime::runtime_hub::EngineRuntime::create(), {}),
          capture(audio.shared, layer) {}

    // Failures are answered as the host answers them, which stores the last
    // error when the failure says so.
    Reply answered(Reply reply) const {
        // Only the effect on the last error is wanted here, so the built answer is dropped. The
        // caller still gets the original reply with its error to check.
        if (!reply) (void)request_failure::failure_reply(audio.batch_audio_side().set_last_error, "r", reply.error());
        return reply;
    }
    Reply start(const Json& params = Json::object()) {
        return answered(capture_requests::start_input_capture(capture, audio, params));
    }
    Reply stop_with(const Json& params) { return answered(capture_requests::stop_input_capture(capture, params)); }
    Reply stop(const std::string& path) { return stop_with(Json{{"outputFilePath", path}}); }
    // Waits until the input stream has delivered `buffers` more buffers.
    void wait_input(std::uint64_t buffers) {
        // The target is relative to the count at the call, so buffers delivered before it do not
        // satisfy the wait. The loop polls every millisecond for at most 5000 rounds, so a stream
        // that has stopped fails the test after some seconds instead of hanging it.
        const std::uint64_t target = layer->callbacks("Null Input") + buffers;
        for (int i = 0; i < 5000 && layer->callbacks("Null Input") < target; ++i) std::this_thread::sleep_for(1ms);
        // A fatal assertion in a helper leaves only the helper. The calling test runs on, so its
        // own later checks must cope with a take that is too short.
        ASSERT_GE(layer->callbacks("Null Input"), target);
    }
    std::optional<diagnostics::HostError> last_error() const { return audio.shared->last_error(); }
};

// Samples are interleaved: channel ch of stereo frame f is samples[f * 2 + ch]. The zero defaults
// double as the mark of a file that could not be opened.
struct Wav {
    int channels = 0;
    int rate = 0;
    std::vector<float> samples;
};

// A file that cannot be opened gives a Wav with 0 channels and no samples rather than a failure
// here, which is why callers assert the channel count before they look at the audio.
Wav read_wav(const std::string& path) {
    SF_INFO info{};
    SNDFILE* snd = sf_open(path.c_str(), SFM_READ, &info);
    if (snd == nullptr) return {};
    // A frame holds one sample for each channel, so 1024 stereo frames need 2048 floats. The read
    // call that follows counts in frames, not in floats, and therefore gets info.frames without
    // the factor.
    Wav wav{info.channels, info.samplerate, std::vector<float>(static_cast<std::size_t>(info.frames * info.channels))};
    sf_readf_float(snd, wav.samples.data(), info.frames);
    sf_close(snd);
    return wav;
}

// The exact refusal of a start while a take is kept. It has to tell the user how to get the
// recording out, so the tests compare the whole text.
const std::string HELD =
    "input capture holds a take whose file could not be written; stop_input_capture with another outputFilePath "
    "writes it";

// The first check is fatal because error() may be read only on a reply that failed. On a success
// the helper returns before it touches it.
void expect_failure(const Reply& reply, const char* code, const std::string& message, bool recoverable) {
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().code, code);
    EXPECT_EQ(reply.error().message, message);
    EXPECT_EQ(reply.error().recoverable, recoverable);
}

// ---- recorded takes ----

TEST(CaptureTakes, EachInputFormatIsRecordedAsFloat) {
    using F = dl::SampleFormat;
    // One sample format, with the function that says which float the file must hold for a given
    // input signal value.
    struct Case {
        F format;
        // A plain function pointer is enough because the lambdas below capture nothing.
        float (*quantise)(float);
    };
    // Each function makes the round trip a sample makes: to the device's format, then back through
    // the capture's own conversion. For I16, 0.5 becomes 16383.5 and rounds to 16384; for U16,
    // where silence sits at 32768, it becomes 16384 + 32768 = 49152. Sharing the conversion back
    // is what lets the samples be compared for exact equality below.
    const std::vector<Case> cases = {
        {F::F32, [](float x) { return x; }},
        {F::I16, [](float x) { return ic::i16_sample_to_f32(static_cast<std::int16_t>(std::lround(x * 32767.0f))); }},
        {F::U16,
         [](float x) { return ic::u16_sample_to_f32(static_cast<std::uint16_t>(std::lround(x * 32768.0f) + 32768)); }},
    };
    for (const auto& c : cases) {
        auto setup = null_device::standard_setup();
        // Device 1 is the input of the standard setup. A single range with one rate and one format
        // leaves the capture nothing else to choose, so each case really records in its own
        // format.
        setup.devices[1].input_ranges = {{2, 44100, 44100, c.format}};
        Rig rig(setup);
        const auto started = rig.start();
        ASSERT_TRUE(started.has_value()) << started.error().message;
        // nlohmann::json sorts object keys, so the dumped text is stable and can be compared as a
        // string. With no position requested and no transport moved, the start is reported as 0.0.
        EXPECT_EQ(started->dump(), R"({"active":true,"transportStartSeconds":0.0})");
        rig.wait_input(6);
        const std::string path = rig.dir.file("take.wav");
        const auto stopped = rig.stop(path);
        ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
        const Wav wav = read_wav(path);
        ASSERT_EQ(wav.channels, 2);
        ASSERT_EQ(wav.rate, 44100);
        const std::uint64_t frames = wav.samples.size() / 2;
        // How many buffers arrive before the stop depends on timing, so the length only has a
        // lower bound, 1024 frames. The exact check is that the reply and the file agree on the
        // count.
        EXPECT_GE(frames, 512u * 2);
        EXPECT_EQ((*stopped)["frameCount"], frames);
        EXPECT_EQ((*stopped)["sampleRate"], 44100);
        EXPECT_EQ((*stopped)["channels"], 2);
        // This test publishes no transport clock samples, so the take cannot be placed: timing is
        // reported as unavailable and the beat is null, not 0. The anchored take below shows the
        // other outcome.
        EXPECT_EQ((*stopped)["timingAvailable"], false);
        EXPECT_EQ((*stopped)["placementBeat"], nullptr);
        EXPECT_EQ((*stopped)["outputFilePath"], path);
        // The duration follows from the written frames and the device's rate: 3072 frames at 44100
        // Hz would be about 0.0697 s.
        EXPECT_DOUBLE_EQ((*stopped)["durationSeconds"].get<double>(), static_cast<double>(frames) / 44100.0);
        // Checking every 97th frame keeps the loop short. Because 97 shares no factor with 512,
        // the checks fall on different places within successive buffers: 485 is near the end of
        // the first, and 582 is 70 frames into the second. A dropped or repeated stretch would
        // shift the signal and show up.
        for (std::uint64_t f = 0; f < frames; f += 97)
            for (std::uint16_t ch = 0; ch < 2; ++ch)
                ASSERT_EQ(wav.samples[f * 2 + ch], c.quantise(null_device::standard_input_signal(ch, f, 44100)))
                    << "format " << static_cast<int>(c.format) << " frame " << f << " channel " << ch;
        EXPECT_FALSE(rig.capture.active());
    }
}

TEST(CaptureTakes, AnAnchoredTakeIsTrimmedToTheTransportTimePlayed) {
    Rig rig;
    // The offset is given in milliseconds and turns up as 0.005 seconds in the placement checked
    // at the end.
    const auto started = rig.start(Json{{"transportStartSeconds", 10.0}, {"recordingOffsetMs", 5}});
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ((*started)["transportStartSeconds"], 10.0);
    // The transport plays while the input runs: two clock samples of this
    // take, a quarter second apart, at 120 BPM.
    auto& clock = *rig.audio.shared->transport_clock;
    // Both samples are stamped from one reading of the monotonic clock, so their distance is
    // exact. The second lies 250 ms ahead and nothing has to wait for it. Half a beat in a quarter
    // second is 2 beats a second, which is the 120 BPM.
    const std::int64_t now = device_layer::monotonic_ns();
    clock.publish(now, 10.0, 20.0);
    clock.publish(now + 250'000'000, 10.25, 20.5);
    rig.wait_input(8);
    // This must be stored before the stop, which trims the take to it. 0.02 s at 48000 Hz is 960
    // frames, well below the 4096 frames of the eight buffers waited for, so a take that was not
    // trimmed would be too long.
    rig.audio.shared->capture_played_seconds.store(0.02);
    const auto stopped = rig.stop(rig.dir.file("t.wav"));
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
    EXPECT_EQ((*stopped)["timingAvailable"], true);
    ASSERT_TRUE(rig.capture.timing->anchored());
    const double offset = rig.capture.timing->offset_seconds.load();
    // Only a negative offset lengthens the take. With an offset of -0.01 s the expected length is
    // 0.03 s, or 1440 frames; with +0.01 s it stays at 0.02 s, or 960 frames.
    const double expected_seconds = 0.02 + std::max(-offset, 0.0);
    EXPECT_EQ((*stopped)["frameCount"], std::llround(expected_seconds * 48000));
    EXPECT_TRUE((*stopped)["placementBeat"].is_number());
    // The placement subtracts the devices' latency and adds the 5 ms offset.
    const double latency = std::isfinite(rig.capture.latency_seconds) ? rig.capture.latency_seconds : 0.0;
    // With an offset of 0.010 s and a latency of 0.002 s the placement would be 0.010 - 0.002 +
    // 0.005 = 0.013 s. A latency that is not finite counts as 0, since NaN would make the
    // comparison fail whatever the reply says.
    EXPECT_NEAR((*stopped)["placementOffsetSeconds"].get<double>(), offset - latency + 0.005, 1e-9);
}

// ---- refusals ----

TEST(CaptureTakes, ASecondStartOrStopIsRefusedAndTheTakeGoesOn) {
    Rig rig;
    ASSERT_TRUE(rig.start().has_value());
    expect_failure(rig.start(), "input_capture_failed", "input capture is already active", true);
    // The refusal is also stored as the last error, although the running take is unharmed by it.
    EXPECT_EQ(rig.last_error(),
              (diagnostics::HostError{"input_capture_failed", "input capture is already active", true}));
    EXPECT_TRUE(rig.capture.active());
    // Two further buffers after the refusal show that the input stream still delivers; active()
    // alone would not prove that.
    rig.wait_input(2);
    ASSERT_TRUE(rig.stop(rig.dir.file("a.wav")).has_value());
    // The first stop wrote its file, so nothing is kept and the second stop has no take to write,
    // even with a new path.
    expect_failure(rig.stop(rig.dir.file("b.wav")), "input_capture_failed", "input capture is not active", true);
    EXPECT_EQ(rig.last_error()->message, "input capture is not active");
}

TEST(CaptureTakes, AMissingOrRefusedPathLeavesTheTakeAndTheLastErrorAlone) {
    Rig rig;
    ASSERT_TRUE(rig.start().has_value());
    // Cleared here so that the check after the three refusals can only see an error that one of
    // them stored.
    rig.audio.shared->clear_last_error();
    expect_failure(rig.stop_with(Json::object()), "invalid_request", "stop_input_capture requires outputFilePath",
                   true);
    expect_failure(rig.stop("relative.wav"), "invalid_request", "outputFilePath must be absolute", true);
    expect_failure(rig.stop_with(Json{{"outputFilePath", 3}}), "invalid_request", "render_offline request is malformed",
                   true);
    // Malformed requests differ from failed captures in this: invalid_request goes back to the
    // caller alone, while input_capture_failed also becomes the last error.
    EXPECT_FALSE(rig.last_error().has_value());
    EXPECT_TRUE(rig.capture.active());
    rig.wait_input(2);
    EXPECT_TRUE(rig.stop(rig.dir.file("later.wav")).has_value()) << "a following correct stop writes the take";
}

// The path is prepared while the input is still running. A bad path can then be answered with the
// recording intact, and the user can stop again with another one.
TEST(CaptureTakes, AnUnwritablePathFailsBeforeTheTakeEnds) {
    Rig rig;
    ASSERT_TRUE(rig.start().has_value());
    ASSERT_EQ(::mkdir(rig.dir.file("folder").c_str(), 0700), 0);
    { std::ofstream(rig.dir.file("plain")) << "x"; }
    // The path itself is an existing directory, which is EISDIR, number 21.
    expect_failure(rig.stop(rig.dir.file("folder")), "input_capture_failed",
                   "failed to write WAV file: Is a directory (os error 21)", true);
    // Here the parent is a regular file, so the failure comes from making the folder and the
    // message carries that extra step. ENOTDIR is number 20.
    expect_failure(rig.stop(rig.dir.file("plain/take.wav")), "input_capture_failed",
                   "failed to write WAV file: failed to create parent directory: Not a directory (os error 20)", true);
    EXPECT_TRUE(rig.capture.active()) << "the take runs on";
    rig.wait_input(2);
    // Neither "new" nor "new/deeper" exists yet, so the stop has to create both levels.
    const auto written = rig.stop(rig.dir.file("new/deeper/take.wav"));
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_GT(read_wav(rig.dir.file("new/deeper/take.wav")).samples.size(), 0u) << "missing folders are made";
}

// A full disk, as the process sees it: writes past `bytes` fail with EFBIG
// (SIGXFSZ ignored). The limit is the whole process's, so it is lifted again
// before anything else writes.
class FileSizeLimit {
public:
    // The signal is ignored before the limit is set. By default SIGXFSZ ends the process, so in
    // the other order a write in between could kill the test run instead of failing with EFBIG.
    explicit FileSizeLimit(rlim_t bytes) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
        previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard limit keeps its old value, because an ordinary
        // process could not raise it again when the destructor restores the rest.
        const rlimit limited{bytes, saved_.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    // Undone in reverse order: the limit goes first, so no write can exceed it once the signal has
    // its old effect back.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_signal_);
    }

private:
    rlimit saved_{};
    // The handler found by the constructor, put back by the destructor so that later tests see the
    // process as it was.
    void (*previous_signal_)(int) = SIG_DFL;
};

// Counts direct entries of whatever kind, so a temporary file left beside the take is noticed
// whatever its name.
std::size_t entries_in(const std::string& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

// Runs a stereo take of at least 80 buffers (over 300000 bytes of samples)
// and stops it while files may not grow past 200000 bytes.
Reply stop_on_a_full_disk(Rig& rig, const std::string& path) {
    // Not a fatal assertion, because those can only be used in functions returning void.
    EXPECT_TRUE(rig.start().has_value());
    // 80 buffers of 512 stereo frames with 4-byte floats make 80 * 512 * 2 * 4 = 327680 bytes,
    // safely past the limit of 200000, so the write has to fail partway.
    rig.wait_input(80);
    // Set only after recording, and lifted when the function returns. The stop runs under it,
    // while the caller's checks and later writes do not.
    FileSizeLimit limit(200000);
    return rig.stop(path);
}

// The take's whole audio, as the null input delivered it.
void expect_whole_take(const Reply& written, const std::string& path, std::uint64_t at_least) {
    // Fatal, since the lines below read the reply's value, which a failed reply does not have.
    ASSERT_TRUE(written.has_value()) << written.error().message;
    const Wav wav = read_wav(path);
    ASSERT_EQ(wav.channels, 2);
    const std::uint64_t frames = wav.samples.size() / 2;
    EXPECT_EQ((*written)["frameCount"], frames);
    EXPECT_EQ((*written)["outputFilePath"], path);
    EXPECT_GE(frames, at_least);
    // The first frame checked is frame 0 of the signal, so a take that lost its beginning fails at
    // once. A gap later on shifts the values and fails further along.
    for (std::uint64_t f = 0; f < frames; f += 89)
        for (std::uint16_t ch = 0; ch < 2; ++ch)
            ASSERT_EQ(wav.samples[f * 2 + ch], null_device::standard_input_signal(ch, f, 48000)) << "frame " << f;
}

TEST(CaptureTakes, ATakeWhoseFileCannotBeWrittenIsKeptForTheNextStop) {
    Rig rig;
    // The take gets a folder of its own, so that counting its entries finds only what the stop
    // left there.
    ASSERT_EQ(::mkdir(rig.dir.file("full").c_str(), 0700), 0);
    const std::string message = "failed to write WAV file: File too large (os error 27)";
    expect_failure(stop_on_a_full_disk(rig, rig.dir.file("full/take.wav")), "input_capture_failed", message, true);
    EXPECT_EQ(rig.last_error(), (diagnostics::HostError{"input_capture_failed", message, true}));
    // A kept take does not count as active. The input has ended, and only the recorded audio waits
    // for a path.
    EXPECT_FALSE(rig.capture.active()) << "the take is stopped";
    EXPECT_EQ(entries_in(rig.dir.file("full")), 0u) << "no partial or temporary file stays";

    // Neither a path that cannot be prepared nor a start drops the kept take.
    ASSERT_EQ(::mkdir(rig.dir.file("folder").c_str(), 0700), 0);
    // While a take is kept, a path is prepared before anything else happens to the audio, so this
    // failure costs nothing and can be repeated.
    expect_failure(rig.stop(rig.dir.file("folder")), "input_capture_failed",
                   "failed to write WAV file: Is a directory (os error 21)", true);
    expect_failure(rig.start(), "input_capture_failed", HELD, true);

    // The next stop writes the same take at its own path, whole; then it is over.
    const std::string path = rig.dir.file("elsewhere/take.wav");
    // The folder is new as well, so the retry creates it like any other stop. At least 80 * 512 =
    // 40960 frames must come back, which shows that the failed write used up none of the audio.
    expect_whole_take(rig.stop(path), path, 80u * 512);
    expect_failure(rig.stop(rig.dir.file("third.wav")), "input_capture_failed", "input capture is not active", true);
}

// The kept take may be the only copy of a recording: a start is refused while
// it is kept, saying how to write it, and starts again once a stop wrote it.
// Only an abort (shutdown) drops it.
TEST(CaptureTakes, AKeptTakeRefusesANewTakeUntilAStopWritesIt) {
    Rig rig;
    const std::string message = "failed to write WAV file: File too large (os error 27)";
    expect_failure(stop_on_a_full_disk(rig, rig.dir.file("full.wav")), "input_capture_failed", message, true);
    // Taken after the failed stop, when no input stream runs, so any increase would come from a
    // stream opened by the refused start.
    const std::uint64_t callbacks = rig.layer->callbacks("Null Input");
    expect_failure(rig.start(), "input_capture_failed", HELD, true);
    EXPECT_EQ(rig.last_error(), (diagnostics::HostError{"input_capture_failed", HELD, true}));
    EXPECT_FALSE(rig.capture.active()) << "no new take runs";
    EXPECT_EQ(rig.layer->running_streams(), 1u) << "only the output stream: no input stream was opened";
    EXPECT_EQ(rig.layer->callbacks("Null Input"), callbacks);

    expect_whole_take(rig.stop(rig.dir.file("kept.wav")), rig.dir.file("kept.wav"), 80u * 512);
    ASSERT_TRUE(rig.start().has_value()) << "written, the take no longer holds a start back";
    rig.wait_input(2);
    const auto written = rig.stop(rig.dir.file("new.wav"));
    expect_whole_take(written, rig.dir.file("new.wav"), 2u * 512);
    // The two takes are told apart by length: the kept one has at least 40960 frames, while the
    // new one, stopped after two buffers, must stay under 20480.
    EXPECT_LT((*written)["frameCount"].get<std::uint64_t>(), 40u * 512) << "the new take, not the kept one";

    // A second take is kept on purpose, to show what an abort does to it.
    expect_failure(stop_on_a_full_disk(rig, rig.dir.file("full2.wav")), "input_capture_failed", message, true);
    // Afterwards a stop finds nothing to write and a start is accepted, so the recording is gone
    // for good. Code that aborts must not expect to recover it.
    rig.capture.abort();
    expect_failure(rig.stop(rig.dir.file("after.wav")), "input_capture_failed", "input capture is not active", true);
    ASSERT_TRUE(rig.start().has_value()) << "nothing kept after an abort";
}

// A device layer that runs a hook when an input stream is released: the stop
// releases the stream after it has prepared the take's file and before it
// writes it.
class ReleaseHookLayer final : public dl::DeviceLayer {
public:
    // Everything is forwarded to the inner layer with unchanged handles, so the capture behaves as
    // on the null devices. Only input streams are wrapped, to learn when they are released.
    ReleaseHookLayer(std::shared_ptr<dl::DeviceLayer> inner, std::function<void()> on_release)
        : inner_(std::move(inner)), on_release_(std::move(on_release)) {}

    std::expected<std::vector<dl::DeviceHandle>, dl::LayerError> devices() override { return inner_->devices(); }
    bool supports(dl::DeviceHandle device, dl::Direction direction) override {
        return inner_->supports(device, direction);
    }
    std::expected<std::string, dl::LayerError> device_name(dl::DeviceHandle device) override {
        return inner_->device_name(device);
    }
    std::expected<dl::DeviceHandle, dl::LayerError> default_device(dl::Direction direction) override {
        return inner_->default_device(direction);
    }
    std::expected<std::vector<dl::ConfigRange>, dl::LayerError> output_ranges(dl::DeviceHandle device) override {
        return inner_->output_ranges(device);
    }
    std::expected<std::uint32_t, dl::LayerError> default_output_rate(dl::DeviceHandle device) override {
        return inner_->default_output_rate(device);
    }
    std::expected<std::unique_ptr<dl::OutputStream>, dl::LayerError> open_output(
        dl::DeviceHandle device, const dl::StreamSettings& settings, std::shared_ptr<dl::OutputRenderer> renderer,
        std::shared_ptr<dl::StreamErrorSink> errors) override {
        return inner_->open_output(device, settings, std::move(renderer), std::move(errors));
    }
    std::expected<std::vector<dl::InputConfigRange>, dl::LayerError> input_ranges(dl::DeviceHandle device) override {
        return inner_->input_ranges(device);
    }
    std::expected<std::unique_ptr<dl::InputStream>, dl::LayerError> open_input(
        dl::DeviceHandle device, const dl::InputSettings& settings, std::shared_ptr<dl::InputReceiver> receiver,
        std::shared_ptr<dl::StreamErrorSink> errors) override {
        auto stream = inner_->open_input(device, settings, std::move(receiver), std::move(errors));
        // A failed open is passed on as it is. The hook belongs to a stream that exists, so it
        // does not run for one that never opened.
        if (!stream) return stream;
        return std::make_unique<Hooked>(std::move(*stream), on_release_);
    }
    std::optional<double> nominal_rate(dl::DeviceHandle device) override { return inner_->nominal_rate(device); }
    std::optional<std::uint32_t> stream_latency_frames(dl::DeviceHandle device, dl::Direction direction) override {
        return inner_->stream_latency_frames(device, direction);
    }

private:
    class Hooked final : public dl::InputStream {
    public:
        Hooked(std::unique_ptr<dl::InputStream> inner, std::function<void()> on_release)
            : inner_(std::move(inner)), on_release_(std::move(on_release)) {}
        // The inner stream is destroyed explicitly before the hook is called. Left to member
        // destruction, it would go after the destructor's body, and the hook would run with the
        // stream still there.
        ~Hooked() override {
            inner_.reset();
            on_release_();
        }
        std::expected<void, dl::LayerError> start() override { return inner_->start(); }

    private:
        std::unique_ptr<dl::InputStream> inner_;
        std::function<void()> on_release_;
    };

    std::shared_ptr<dl::DeviceLayer> inner_;
    std::function<void()> on_release_;
};

// The take's folder renamed while the stop writes the take: no file under the
// requested name, nothing left in the renamed folder, and the take is kept
// for a stop that writes it.
TEST(CaptureTakes, AFolderRenamedWhileTheTakeIsWrittenKeepsTheTake) {
    // The folder and the flag are captured by reference in the hook below, which runs from a
    // stream's destructor. Both are declared before the layer and the capture so that they outlive
    // them.
    test_support::TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("takes").c_str(), 0700), 0);
    // The hook does nothing until the test arms it, and it disarms itself after one run. A second
    // rename would find no "takes" folder and throw, and an exception leaving a destructor ends
    // the process.
    bool armed = false;
    auto inner = std::make_shared<null_device::NullDeviceLayer>();
    auto layer = std::make_shared<ReleaseHookLayer>(inner, [&] {
        if (armed) std::filesystem::rename(dir.file("takes"), dir.file("renamed"));
        armed = false;
    });
    // Built by hand because Rig makes its own plain null layer. The inner layer stays at hand for
    // its callback count.
    audio::AudioRuntime audio(layer, engine_runtime::runtime_hub::EngineRuntime::create(), {});
    ic::InputCaptureRuntime capture(audio.shared, layer);
    ASSERT_TRUE(capture_requests::start_input_capture(capture, audio, Json::object()).has_value());
    for (int i = 0; i < 5000 && inner->callbacks("Null Input") < 4; ++i) std::this_thread::sleep_for(1ms);
    // Armed only once the take has audio, so the rename falls into the next release of the input
    // stream, which is the one in the stop.
    armed = true;
    const std::string path = dir.file("takes/take.wav");
    const Reply stopped = capture_requests::stop_input_capture(capture, Json{{"outputFilePath", path}});
    // A guard for the test itself: if the hook had not run, the failure checked next would have
    // some other cause.
    EXPECT_FALSE(armed) << "the folder was renamed during the stop";
    expect_failure(stopped, "input_capture_failed",
                   "failed to write WAV file: failed to finalize offline output file: the output folder " +
                       dir.file("takes") + " was moved or replaced while the file was written",
                   true);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(entries_in(dir.file("renamed")), 0u) << "neither the take nor its temporary file stays";

    // The renamed folder is not used again. The kept take goes to a fresh path, and at least 4 *
    // 512 = 2048 frames show that it is the recording from before the rename.
    const std::string elsewhere = dir.file("elsewhere/take.wav");
    const Reply written = capture_requests::stop_input_capture(capture, Json{{"outputFilePath", elsewhere}});
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(read_wav(elsewhere).samples.size() / 2, (*written)["frameCount"].get<std::uint64_t>());
    EXPECT_GE((*written)["frameCount"].get<std::uint64_t>(), 4u * 512);
}

TEST(CaptureTakes, AnExistingFileIsReplacedWholeAndNoTemporaryFileStays) {
    Rig rig;
    // The old content is 1 MiB, while two buffers of stereo floats take only 2 * 512 * 2 * 4 =
    // 8192 bytes. Writing over the old file without replacing it would leave a long tail of its
    // bytes.
    const std::string path = rig.dir.file("take.wav");
    { std::ofstream(path) << std::string(1 << 20, 'z'); }
    ASSERT_TRUE(rig.start().has_value());
    rig.wait_input(2);
    const auto stopped = rig.stop(path);
    ASSERT_TRUE(stopped.has_value());
    const Wav wav = read_wav(path);
    EXPECT_EQ(wav.samples.size() / 2, (*stopped)["frameCount"].get<std::uint64_t>());
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(rig.dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(CaptureTakes, ATakeWithoutInputIsEmptyAndOver) {
    // Buffers of ten seconds: the take ends long before the first one.
    auto setup = null_device::standard_setup();
    // 480000 frames at 48000 Hz are ten seconds, so the stop comes before the first callback and
    // the take has no frames.
    setup.default_buffer_frames = 480000;
    Rig rig(setup);
    ASSERT_TRUE(rig.start().has_value());
    const std::string path = rig.dir.file("empty.wav");
    // An empty take is not kept as an unwritable one is: there is nothing to save, so the next
    // stop finds no take. No file appears at the path either.
    expect_failure(rig.stop(path), "input_capture_failed", "captured audio is empty", true);
    EXPECT_FALSE(rig.capture.active());
    EXPECT_FALSE(std::filesystem::exists(path));
    expect_failure(rig.stop(path), "input_capture_failed", "input capture is not active", true);
}

// ---- devices ----

TEST(CaptureTakes, DeviceFailuresAreReportedWithTheirVariant) {
    // The edit breaks one thing in a working setup; message is the text the failed start must
    // give.
    struct Case {
        const char* what;
        std::function<void(null_device::NullSetup&)> edit;
        const char* message;
    };
    // The cases cover the stages of opening an input: finding the default, reading its name,
    // listing the devices, querying configurations, building the stream and starting it. Each
    // stage has its own prefix or text, so a message tells where the start failed.
    const std::vector<Case> cases = {
        {"no default input", [](auto& s) { s.default_input.reset(); }, "no default input device available"},
        {"a default input without a name", [](auto& s) { s.devices[1].name.reset(); },
         "failed to query default input device: A backend-specific error has occurred: the device name cannot be read"},
        {"enumeration fails", [](auto& s) { s.enumeration_failure = "bus error"; },
         "failed to enumerate input devices: A backend-specific error has occurred: bus error"},
        {"no input configurations", [](auto& s) { s.devices[1].input_ranges.clear(); },
         "failed to query supported input configs: device reported no supported input configs"},
        {"the stream cannot be built", [](auto& s) { s.build_failure = "no memory"; },
         "failed to open input stream: A backend-specific error has occurred: no memory"},
        {"the stream cannot start", [](auto& s) { s.play_failure = "busy"; },
         "failed to open input stream: A backend-specific error has occurred: busy"},
    };
    for (const auto& c : cases) {
        Rig rig;
        // The output is opened while the setup still works. A start opens a closed output first,
        // so a failure to enumerate, build or play would otherwise be reported by the output and
        // not by the input step under test.
        ASSERT_TRUE(rig.audio.open_default_device().has_value());
        rig.layer->change_setup(c.edit);
        expect_failure(rig.start(), "input_capture_failed", c.message, true);
        EXPECT_EQ(rig.last_error()->message, c.message) << c.what;
        EXPECT_FALSE(rig.capture.active()) << c.what;
        // A failed start must leave this flag down too, or it would go on claiming that a take
        // wants the clock.
        EXPECT_FALSE(rig.audio.shared->capture_clock_publish.load()) << c.what;
    }
}

TEST(CaptureTakes, AClosedOutputDeviceIsReopenedFirst) {
    Rig rig;
    // Building the runtime opens no device, so it is the start that does so below.
    ASSERT_FALSE(rig.audio.shared->device_open.load());
    ASSERT_TRUE(rig.start().has_value());
    EXPECT_TRUE(rig.audio.shared->device_open.load());
    rig.capture.abort();

    auto setup = null_device::standard_setup();
    setup.default_output.reset();
    Rig no_output(setup);
    // Without an output the start ends before the input is tried. The code is then
    // device_open_failed and the failure is not recoverable, unlike the input failures above.
    expect_failure(no_output.start(), "device_open_failed", "no default audio device available", false);
    EXPECT_EQ(no_output.last_error(),
              (diagnostics::HostError{"device_open_failed", "no default audio device available", false}));
    EXPECT_FALSE(no_output.capture.active());
}

// Collects what the process writes to standard error while it lives.
class StderrCapture {
public:
    // Descriptor 2 is duplicated before it is pointed at the pipe, since the copy is the only way
    // back to the real standard error. Nothing reads the pipe until text() is called, so the
    // captured output has to fit in its buffer.
    StderrCapture() : saved_(::dup(2)) {
        EXPECT_EQ(::pipe(pipe_), 0);
        ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
        ::dup2(pipe_[1], 2);
    }
    ~StderrCapture() { restore(); }
    // Standard error is restored first. That closes the pipe's write ends held here, so the loop
    // reads what is buffered and then meets the end. The non-blocking read end also ends the loop
    // should another copy of the write end still be open.
    std::string text() {
        restore();
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipe_[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

private:
    // May be called twice, by text() and then by the destructor. The saved descriptor set to -1
    // marks the work as done, so no descriptor is closed a second time.
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(pipe_[1]);
        saved_ = -1;
    }
    int saved_;
    int pipe_[2]{-1, -1};
};

TEST(CaptureTakes, ALostInputDeviceIsLoggedOnceAndTheTakeKeepsWhatItHad) {
    Rig rig;
    ASSERT_TRUE(rig.start().has_value());
    rig.wait_input(3);
    std::string logged;
    {
        // Confined to a block so that standard error is back before the checks below run, and
        // their messages are not swallowed.
        StderrCapture err;
        // The text is read as soon as unplug returns, so the test relies on the loss being
        // reported within that call.
        rig.layer->unplug("Null Input");
        logged = err.text();
    }
    // Comparing the whole text also proves that it was logged once: a second line would make it
    // longer.
    EXPECT_EQ(logged,
              "[orvo-audio-host][error] input stream error on Null Input: The requested device is no longer available. "
              "For example, it has been unplugged.\n");
    // Losing the device does not end the take. It stays active without new audio until a stop
    // writes what had arrived.
    EXPECT_TRUE(rig.capture.active());
    const auto stopped = rig.stop(rig.dir.file("lost.wav"));
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
    EXPECT_GE((*stopped)["frameCount"].get<std::uint64_t>(), 512u) << "what came before the loss";
}

TEST(CaptureTakes, TheStartReplyReadsTheTransportAgainWithoutARequestedPosition) {
    Rig rig;
    rig.audio.shared->transport_seconds.store(3.25);
    // Neither value is a number, and both are passed over without an error: the position falls
    // back to the transport's 3.25 s and the offset to 0.
    const auto started = rig.start(Json{{"transportStartSeconds", "soon"}, {"recordingOffsetMs", "x"}});
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ((*started)["transportStartSeconds"], 3.25);
    EXPECT_EQ(rig.capture.transport_start_seconds, 3.25);
    EXPECT_EQ(rig.capture.recording_offset_seconds, 0.0);
    // An abort has to lower both the active state and the clock flag, just as a failed start
    // leaves them down.
    rig.capture.abort();
    EXPECT_FALSE(rig.capture.active());
    EXPECT_FALSE(rig.audio.shared->capture_clock_publish.load());
}

}  // namespace

}  // namespace capture_take_test
