/*
 * Simulates audio devices in software: the device list is plain data, and a timer thread on the
 * monotonic clock drives each stream's callbacks. The layer answers queries from setup_ and opens
 * streams; a stream's PacedThread wakes once per period and either asks the renderer for samples
 * or hands generated ones to the receiver. Layer and stream meet in a shared StreamControl: the
 * layer stores faults in its atomics, and the thread acts on them and publishes its callback count
 * and id. The layer holds controls weakly, so a destroyed stream drops out without unregistering.
 * lock_ guards the setup and the stream list.
 */
#include "audio/null_device.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include "numeric.h"

namespace null_device {

namespace dl = device_layer;

using device_layer::monotonic_ns;

namespace {

constexpr std::int64_t NS_PER_S = 1'000'000'000;
// The thread sleeps at most this long at a time, so a drop never waits for a long period.
constexpr std::int64_t SLEEP_SLICE_NS = 5'000'000;

// Sleeps until the absolute instant or until quit is set, whichever comes first.
void sleep_until(std::int64_t deadline_ns, const std::atomic<bool>& quit) noexcept {
    // Quit is polled between slices, so a destructor waiting in join is held up by about one slice
    // of 5 ms, even when the deadline is seconds away.
    for (;;) {
        if (quit.load(std::memory_order_relaxed)) return;
        const std::int64_t now = monotonic_ns();
        if (now >= deadline_ns) return;
        const std::int64_t until = std::min(deadline_ns, now + SLEEP_SLICE_NS);
        timespec ts{static_cast<time_t>(until / NS_PER_S), static_cast<long>(until % NS_PER_S)};
        // The wake-up time is absolute, so a sleep interrupted by a signal is simply repeated with
        // the same ts and adds no drift.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
    }
}

// The timer loop shared by output and input streams: `tick` runs once per
// period on absolute CLOCK_MONOTONIC deadlines, with the instant it was
// called at, while the stream's hooks allow it.
class PacedThread {
public:
    using Tick = std::function<void(std::int64_t instant_ns)>;

    // The period is the buffer's duration in whole nanoseconds, rounded down: 512 frames at 48000
    // Hz give 10,666,666 ns. The 64-bit cast comes before the multiplication, which would overflow
    // 32 bits. A rate of 0 counts as 1, and the period is at least 1 ns because run() divides by
    // it.
    PacedThread(std::shared_ptr<StreamControl> control, Tick tick, std::uint32_t frames, std::uint32_t rate)
        : control_(std::move(control)),
          tick_(std::move(tick)),
          period_ns_(std::max<std::int64_t>(
              static_cast<std::int64_t>(frames) * NS_PER_S / std::max<std::uint32_t>(rate, 1), 1)) {}

    // Joins before any member is destroyed, so tick_ and what it captured outlive the last
    // callback. A thread that was never started is not joinable and is skipped.
    ~PacedThread() {
        quit_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    // Call at most once per object: assigning to a std::thread that is still joinable terminates
    // the process.
    void start() {
        thread_ = std::thread([this] { run(); });
    }

private:
    // The thread's body. It is noexcept, so an exception escaping tick_ terminates the process.
    void run() noexcept {
        control_->thread_id.store(static_cast<int>(::gettid()));
        std::int64_t deadline = monotonic_ns() + period_ns_;
        while (!quit_.load(std::memory_order_relaxed)) {
            sleep_until(deadline, quit_);
            if (quit_.load(std::memory_order_relaxed)) return;
            // A failed or stalled stream keeps its thread, which looks at the flags again once per
            // period without calling tick_. Restarting the deadline from now means the time spent
            // stalled is not made up with a burst of callbacks afterwards.
            if (control_->failed.load() || control_->stalled.load()) {
                deadline = monotonic_ns() + period_ns_;
                continue;
            }
            // exchange takes the gap and clears it in one step, so each request delays a single
            // callback. The deadline itself is not moved; the skipping step after the callback
            // absorbs the lost time.
            if (const std::int64_t gap = control_->gap_ns.exchange(0); gap > 0) {
                sleep_until(deadline + gap, quit_);
                if (quit_.load(std::memory_order_relaxed)) return;
            }
            // The callback gets the time it really runs at, not the planned deadline. The counter
            // goes up after it returns, so it counts completed callbacks.
            tick_(monotonic_ns());
            control_->callbacks.fetch_add(1);
            // The next period after this callback; periods already past are skipped.
            deadline += period_ns_;
            const std::int64_t now = monotonic_ns();
            // Moves to the first deadline after now while staying on the original grid. With a 10
            // ms period, a callback due at 100 ms and finished at 135 ms first gives 110; 25 / 10
            // + 1 = 3 more periods make it 140.
            if (now > deadline) deadline += ((now - deadline) / period_ns_ + 1) * period_ns_;
        }
    }

    std::shared_ptr<StreamControl> control_;
    Tick tick_;
    std::int64_t period_ns_;
    // Set only by the destructor; the loop and its sleeps poll it.
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// An output stream that plays from construction until destruction. Its float buffer lives inside
// the tick and is reused, so the renderer finds the previous period's samples in it and must
// overwrite them all.
class NullStream final : public dl::OutputStream {
public:
    NullStream(std::shared_ptr<StreamControl> control, std::shared_ptr<dl::OutputRenderer> renderer,
               std::size_t samples, std::uint32_t frames, std::uint32_t rate)
        : frames_(frames),
          thread_(
              std::move(control),
              [renderer = std::move(renderer), buffer = std::vector<float>(samples, 0.0f)](
                  std::int64_t instant) mutable { renderer->render(buffer.data(), buffer.size(), instant); },
              frames, rate) {
        // Started last, once everything the thread uses exists. The renderer may therefore be
        // called before the constructor returns.
        thread_.start();
    }
    std::uint32_t buffer_frames() const noexcept override { return frames_; }

private:
    std::uint32_t frames_;
    PacedThread thread_;
};

// One period of the input signal in the stream's sample format.
class SignalBuffer {
public:
    // Sizes the buffer for one period of interleaved samples: 480 frames of 2 channels in I16 take
    // 480 * 2 * 2 = 1920 bytes. deliver() writes exactly that much, so sample_bytes and its switch
    // must agree on each format's width.
    SignalBuffer(InputSignal signal, const dl::InputSettings& settings, std::uint32_t frames)
        : signal_(std::move(signal)),
          settings_(settings),
          frames_(frames),
          bytes_(static_cast<std::size_t>(frames) * settings.channels * sample_bytes(settings.format)) {}

    // Generates the next period and passes it on, counted in samples, not in bytes or frames.
    // frame_ runs on across calls, so the signal continues without a jump from one period to the
    // next.
    void deliver(dl::InputReceiver& receiver, std::int64_t instant) {
        const std::uint16_t channels = settings_.channels;
        std::byte* out = bytes_.data();
        for (std::uint32_t f = 0; f < frames_; ++f, ++frame_) {
            for (std::uint16_t c = 0; c < channels; ++c) {
                // Clamping first keeps the signed conversion within -32767 to 32767, which fits an
                // int16_t.
                const float x = std::clamp(signal_(c, frame_, settings_.sample_rate), -1.0f, 1.0f);
                // The inverse of the capture's scales: 32767 for signed
                // samples, 32768 about the midpoint for unsigned ones.
                switch (settings_.format) {
                    case dl::SampleFormat::I16: put(out, static_cast<std::int16_t>(std::lround(x * 32767.0f))); break;
                    case dl::SampleFormat::U16:
                        // The upper clamp is needed at full scale: 1.0 gives 32768 + 32768 =
                        // 65536, one more than 16 bits hold, and becomes 65535. Silence gives
                        // 32768 and -1.0 gives 0.
                        put(out,
                            static_cast<std::uint16_t>(std::clamp(std::lround(x * 32768.0f) + 32768L, 0L, 65535L)));
                        break;
                    default: put(out, x); break;
                }
            }
        }
        receiver.receive(bytes_.data(), static_cast<std::size_t>(frames_) * channels, instant);
    }

    static std::size_t sample_bytes(dl::SampleFormat format) {
        return format == dl::SampleFormat::I16 || format == dl::SampleFormat::U16 ? 2 : 4;
    }

private:
    // Appends the value's bytes and advances the caller's pointer. memcpy is used because the byte
    // buffer holds no typed objects to assign to.
    template <class T>
    static void put(std::byte*& out, T value) {
        std::memcpy(out, &value, sizeof value);
        out += sizeof value;
    }

    InputSignal signal_;
    dl::InputSettings settings_;
    std::uint32_t frames_;
    std::uint64_t frame_ = 0;
    std::vector<std::byte> bytes_;
};

// An input stream that stays idle until start(). A configured play failure is kept here and
// returned by start(), so opening succeeds and starting fails.
class NullInputStream final : public dl::InputStream {
public:
    NullInputStream(std::shared_ptr<StreamControl> control, std::shared_ptr<dl::InputReceiver> receiver,
                    InputSignal signal, const dl::InputSettings& settings, std::uint32_t frames,
                    std::optional<std::string> play_failure)
        : play_failure_(std::move(play_failure)),
          thread_(
              std::move(control),
              [receiver = std::move(receiver), buffer = SignalBuffer(std::move(signal), settings, frames)](
                  std::int64_t instant) mutable { buffer.deliver(*receiver, instant); },
              frames, settings.sample_rate) {}

    std::expected<void, dl::LayerError> start() override {
        if (play_failure_) return std::unexpected(dl::platform_failure(*play_failure_));
        thread_.start();
        return {};
    }

private:
    std::optional<std::string> play_failure_;
    PacedThread thread_;
};

}  // namespace

// A 440 Hz sine that halves in amplitude with each channel: 0.25 on channel 0, 0.125 on channel 1.
// It depends only on its arguments, so the same frame gives the same value in every stream. The
// phase is reduced to one turn before the sine is taken.
float standard_input_signal(std::uint16_t channel, std::uint64_t frame, std::uint32_t sample_rate) {
    const double phase =
        numeric::TWO_PI_D * 440.0 * static_cast<double>(frame) / std::max<std::uint32_t>(sample_rate, 1);
    return static_cast<float>(0.25 / std::pow(2.0, channel) * std::sin(std::fmod(phase, numeric::TWO_PI_D)));
}

// One stereo output and one stereo float input. The default indices refer to positions in devices,
// so they must change along with its order.
NullSetup standard_setup() {
    NullSetup setup;
    NullDevice output;
    output.name = "Null Output";
    output.ranges = {{2, 44100, 44100}, {2, 48000, 48000}, {2, 96000, 96000}};
    output.default_rate = 48000;
    NullDevice input;
    input.name = "Null Input";
    input.output = false;
    input.input = true;
    input.input_ranges = {{2, 48000, 48000, device_layer::SampleFormat::F32}};
    setup.devices = {output, input};
    setup.default_output = 0;
    setup.default_input = 1;
    return setup;
}

NullDeviceLayer::NullDeviceLayer(NullSetup setup) : setup_(std::move(setup)) {}

// Call with lock_ held, and use the pointer only while holding it, since change_setup may alter
// the vector. Returns null for an index out of range and for an unplugged device.
const NullDevice* NullDeviceLayer::find(dl::DeviceHandle device) const {
    if (device.index >= setup_.devices.size()) return nullptr;
    const NullDevice& d = setup_.devices[device.index];
    return d.unplugged ? nullptr : &d;
}

// Queries see the setup before or after the whole edit, never halfway. Open streams keep the
// buffer size and signal they were built with.
void NullDeviceLayer::change_setup(const std::function<void(NullSetup&)>& edit) {
    std::lock_guard lock(lock_);
    edit(setup_);
}

// Call with lock_ held. Removes entries whose stream is gone and returns owning pointers to the
// rest. A stream can be destroyed on another thread without lock_, so each lock() result is still
// checked after the purge.
std::vector<std::shared_ptr<StreamControl>> NullDeviceLayer::live_controls() {
    std::vector<std::shared_ptr<StreamControl>> out;
    std::erase_if(streams_, [](const Live& s) { return s.control.expired(); });
    for (const Live& s : streams_)
        if (auto c = s.control.lock()) out.push_back(std::move(c));
    return out;
}

// Reaches only streams open now. A second call before a stream has used its gap replaces the first
// value rather than adding to it.
void NullDeviceLayer::gap(std::chrono::nanoseconds pause) {
    std::lock_guard lock(lock_);
    for (auto& c : live_controls()) c->gap_ns.store(pause.count());
}

// Holds until switched off again, for the streams open at the time of the call.
void NullDeviceLayer::stall(bool on) {
    std::lock_guard lock(lock_);
    for (auto& c : live_controls()) c->stalled.store(on);
}

void NullDeviceLayer::silence(bool on) { silent_.store(on); }

bool NullDeviceLayer::awaiting_server() { return silent_.load(); }

// Delivers the text to every open stream on a device of this name. The sinks are copied under the
// lock and called after it is released, so a sink may call back into the layer without blocking on
// lock_.
void NullDeviceLayer::report_error(const std::string& device_name, const std::string& text) {
    std::vector<std::shared_ptr<dl::StreamErrorSink>> sinks;
    {
        std::lock_guard lock(lock_);
        live_controls();
        for (const Live& s : streams_)
            if (auto c = s.control.lock(); c && c->device_name == device_name) sinks.push_back(s.errors);
    }
    for (auto& sink : sinks) sink->stream_error(text);
}

// The streams are marked failed before their sinks hear of it, so no new callback starts after the
// mark is seen. The lock is released first because report_error takes it itself.
void NullDeviceLayer::unplug(const std::string& device_name) {
    {
        std::lock_guard lock(lock_);
        for (NullDevice& d : setup_.devices)
            if (d.name == device_name) d.unplugged = true;
        for (auto& c : live_controls())
            if (c->device_name == device_name) c->failed.store(true);
    }
    report_error(device_name, std::string(dl::DEVICE_GONE_TEXT));
}

// Makes the device visible again under its old index. Streams that failed at the unplug stay
// failed; a new one has to be opened.
void NullDeviceLayer::replug(const std::string& device_name) {
    std::lock_guard lock(lock_);
    for (NullDevice& d : setup_.devices)
        if (d.name == device_name) d.unplugged = false;
}

// Counts streams that exist, including inputs not yet started and stalled or failed streams.
std::size_t NullDeviceLayer::running_streams() {
    std::lock_guard lock(lock_);
    return live_controls().size();
}

// Sums over open streams only, so the total drops when a stream is destroyed.
std::uint64_t NullDeviceLayer::callbacks() {
    std::lock_guard lock(lock_);
    std::uint64_t total = 0;
    for (auto& c : live_controls()) total += c->callbacks.load();
    return total;
}

std::uint64_t NullDeviceLayer::callbacks(const std::string& device_name) {
    std::lock_guard lock(lock_);
    std::uint64_t total = 0;
    for (auto& c : live_controls())
        if (c->device_name == device_name) total += c->callbacks.load();
    return total;
}

std::vector<int> NullDeviceLayer::stream_threads(const std::string& device_name) {
    std::lock_guard lock(lock_);
    std::vector<int> ids;
    // An id of 0 means the stream's thread has not reported itself yet, and is left out.
    for (auto& c : live_controls())
        if (c->device_name == device_name && c->thread_id.load() != 0) ids.push_back(c->thread_id.load());
    return ids;
}

std::expected<std::vector<dl::DeviceHandle>, dl::LayerError> NullDeviceLayer::devices() {
    std::lock_guard lock(lock_);
    if (setup_.enumeration_failure) return std::unexpected(dl::platform_failure(*setup_.enumeration_failure));
    std::vector<dl::DeviceHandle> out;
    // A handle is the position in setup_.devices. Unplugged devices are left out without
    // renumbering: with device 0 of two unplugged, the list holds just index 1.
    for (std::uint32_t i = 0; i < setup_.devices.size(); ++i)
        if (!setup_.devices[i].unplugged) out.push_back({i, false});
    return out;
}

bool NullDeviceLayer::supports(dl::DeviceHandle device, dl::Direction direction) {
    std::lock_guard lock(lock_);
    const NullDevice* d = find(device);
    return d != nullptr && (direction == dl::Direction::Output ? d->output : d->input);
}

std::expected<std::string, dl::LayerError> NullDeviceLayer::device_name(dl::DeviceHandle device) {
    std::lock_guard lock(lock_);
    const NullDevice* d = find(device);
    if (d == nullptr) return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
    if (!d->name) return std::unexpected(dl::platform_failure("the device name cannot be read"));
    return *d->name;
}

// No default set, an index out of range and an unplugged default all give the same error; no other
// device is chosen instead.
std::expected<dl::DeviceHandle, dl::LayerError> NullDeviceLayer::default_device(dl::Direction direction) {
    std::lock_guard lock(lock_);
    const auto index = direction == dl::Direction::Output ? setup_.default_output : setup_.default_input;
    if (!index || *index >= setup_.devices.size() || setup_.devices[*index].unplugged)
        return std::unexpected(dl::platform_failure("no default device"));
    return dl::DeviceHandle{static_cast<std::uint32_t>(*index), true};
}

std::expected<std::vector<ConfigRange>, dl::LayerError> NullDeviceLayer::output_ranges(dl::DeviceHandle device) {
    std::lock_guard lock(lock_);
    const NullDevice* d = find(device);
    if (d == nullptr) return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
    if (d->ranges_failure) return std::unexpected(dl::platform_failure(*d->ranges_failure));
    if (!d->output) return std::unexpected(dl::layer_error(dl::INVALID_QUERY_TEXT));
    return d->ranges;
}

std::expected<std::uint32_t, dl::LayerError> NullDeviceLayer::default_output_rate(dl::DeviceHandle device) {
    std::lock_guard lock(lock_);
    const NullDevice* d = find(device);
    if (d == nullptr) return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
    if (!d->output || !d->default_rate) return std::unexpected(dl::layer_error(dl::INVALID_QUERY_TEXT));
    return *d->default_rate;
}

// Checks run from device to settings, and a failure returns before track(), leaving no entry
// behind. The stream is already playing when this returns, which is why a play failure is reported
// here rather than by a later call.
std::expected<std::unique_ptr<dl::OutputStream>, dl::LayerError> NullDeviceLayer::open_output(
    dl::DeviceHandle device, const dl::StreamSettings& settings, std::shared_ptr<dl::OutputRenderer> renderer,
    std::shared_ptr<dl::StreamErrorSink> errors) {
    std::lock_guard lock(lock_);
    const NullDevice* d = find(device);
    if (d == nullptr) return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
    if (setup_.build_failure) return std::unexpected(dl::platform_failure(*setup_.build_failure));
    if (!d->output || settings.channels == 0) return std::unexpected(dl::layer_error(dl::INVALID_BUILD_TEXT));
    const bool rate_ok = std::any_of(d->ranges.begin(), d->ranges.end(), [&](const ConfigRange& r) {
        return r.min_rate <= settings.sample_rate && settings.sample_rate <= r.max_rate;
    });
    if (!rate_ok) return std::unexpected(dl::layer_error(dl::CONFIG_NOT_SUPPORTED_TEXT));
    std::uint32_t frames = setup_.default_buffer_frames;
    if (settings.fixed_buffer_frames) {
        frames = *settings.fixed_buffer_frames;
        if (frames < d->min_buffer_frames || frames > d->max_buffer_frames)
            return std::unexpected(dl::layer_error(dl::CONFIG_NOT_SUPPORTED_TEXT));
        // Stands in for a device that picks its own size: a request for 256 with a replacement of
        // 512 runs at 512, and buffer_frames() reports 512. Applies only to fixed requests, after
        // their range check.
        if (setup_.replaced_buffer_frames) frames = *setup_.replaced_buffer_frames;
    }
    if (setup_.play_failure) return std::unexpected(dl::platform_failure(*setup_.play_failure));
    auto control = track(*d, dl::Direction::Output, std::move(errors), frames);
    return std::make_unique<NullStream>(std::move(control), std::move(renderer),
                                        static_cast<std::size_t>(frames) * settings.channels, frames,
                                        settings.sample_rate);
}

// Call with lock_ held. The caller must pass the returned control to the stream, whose ownership
// keeps the list entry alive. A device without a name is recorded under an empty one.
std::shared_ptr<StreamControl> NullDeviceLayer::track(const NullDevice& device, dl::Direction direction,
                                                      std::shared_ptr<dl::StreamErrorSink> errors,
                                                      std::uint32_t buffer_frames) {
    auto control = std::make_shared<StreamControl>();
    control->device_name = device.name.value_or(std::string());
    control->direction = direction;
    streams_.push_back({control, std::move(errors), buffer_frames});
    return control;
}

std::expected<std::vector<InputConfigRange>, dl::LayerError> NullDeviceLayer::input_ranges(dl::DeviceHandle device) {
    std::lock_guard lock(lock_);
    const NullDevice* d = find(device);
    if (d == nullptr) return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
    if (d->ranges_failure) return std::unexpected(dl::platform_failure(*d->ranges_failure));
    if (!d->input) return std::unexpected(dl::layer_error(dl::INVALID_QUERY_TEXT));
    return d->input_ranges;
}

std::expected<std::unique_ptr<dl::InputStream>, dl::LayerError> NullDeviceLayer::open_input(
    dl::DeviceHandle device, const dl::InputSettings& settings, std::shared_ptr<dl::InputReceiver> receiver,
    std::shared_ptr<dl::StreamErrorSink> errors) {
    std::lock_guard lock(lock_);
    const NullDevice* d = find(device);
    if (d == nullptr) return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
    if (setup_.build_failure) return std::unexpected(dl::platform_failure(*setup_.build_failure));
    const bool typed = settings.format == dl::SampleFormat::F32 || settings.format == dl::SampleFormat::I16 ||
                       settings.format == dl::SampleFormat::U16;
    if (!d->input || settings.channels == 0 || !typed) return std::unexpected(dl::layer_error(dl::INVALID_BUILD_TEXT));
    // One single range must match channels, format and rate together; a mix of two ranges is
    // refused.
    const bool offered = std::any_of(d->input_ranges.begin(), d->input_ranges.end(), [&](const InputConfigRange& r) {
        return r.channels == settings.channels && r.format == settings.format && r.min_rate <= settings.sample_rate &&
               settings.sample_rate <= r.max_rate;
    });
    if (!offered) return std::unexpected(dl::layer_error(dl::CONFIG_NOT_SUPPORTED_TEXT));
    const std::uint32_t frames = setup_.default_buffer_frames;
    auto control = track(*d, dl::Direction::Input, std::move(errors), frames);
    // The signal is copied into the stream, and the play failure goes along for start() to return.
    return std::make_unique<NullInputStream>(std::move(control), std::move(receiver), setup_.input_signal, settings,
                                             frames, setup_.play_failure);
}

std::optional<double> NullDeviceLayer::nominal_rate(dl::DeviceHandle device) {
    std::lock_guard lock(lock_);
    const NullDevice* d = find(device);
    if (d == nullptr || !d->default_rate) return std::nullopt;
    return static_cast<double>(*d->default_rate);
}

// Returns the buffer size of the earliest opened stream that matches, or none when the device has
// no open stream in that direction.
std::optional<std::uint32_t> NullDeviceLayer::stream_latency_frames(dl::DeviceHandle device, dl::Direction direction) {
    std::lock_guard lock(lock_);
    const NullDevice* d = find(device);
    if (d == nullptr) return std::nullopt;
    std::erase_if(streams_, [](const Live& s) { return s.control.expired(); });
    // A null stream delays its output by one buffer. An input and an output
    // device may share a name: only a stream of the asked direction counts.
    for (const Live& s : streams_) {
        const auto c = s.control.lock();
        if (c && d->name && c->device_name == *d->name && c->direction == direction) return s.buffer_frames;
    }
    return std::nullopt;
}

}  // namespace null_device
