#include "audio/null_device.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace null_device {

namespace dl = device_layer;

using device_layer::monotonic_ns;

namespace {

constexpr std::int64_t NS_PER_S = 1'000'000'000;
// The thread sleeps at most this long at a time, so a drop never waits for a long period.
constexpr std::int64_t SLEEP_SLICE_NS = 5'000'000;

// Sleeps until the absolute instant or until quit is set, whichever comes first.
void sleep_until(std::int64_t deadline_ns, const std::atomic<bool>& quit) noexcept {
    for (;;) {
        if (quit.load(std::memory_order_relaxed)) return;
        const std::int64_t now = monotonic_ns();
        if (now >= deadline_ns) return;
        const std::int64_t until = std::min(deadline_ns, now + SLEEP_SLICE_NS);
        timespec ts{static_cast<time_t>(until / NS_PER_S), static_cast<long>(until % NS_PER_S)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
}

class NullStream final : public dl::OutputStream {
public:
    NullStream(std::shared_ptr<StreamControl> control, std::shared_ptr<dl::OutputRenderer> renderer,
               std::size_t samples, std::uint32_t frames, std::uint32_t rate)
        : control_(std::move(control)),
          renderer_(std::move(renderer)),
          buffer_(samples, 0.0f),
          frames_(frames),
          period_ns_(std::max<std::int64_t>(static_cast<std::int64_t>(frames) * NS_PER_S / std::max<std::uint32_t>(rate, 1), 1)) {}

    ~NullStream() override {
        quit_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    void start() { thread_ = std::thread([this] { run(); }); }
    std::uint32_t buffer_frames() const noexcept override { return frames_; }

private:
    void run() noexcept {
        std::int64_t deadline = monotonic_ns() + period_ns_;
        while (!quit_.load(std::memory_order_relaxed)) {
            sleep_until(deadline, quit_);
            if (quit_.load(std::memory_order_relaxed)) return;
            if (control_->failed.load() || control_->stalled.load()) {
                deadline = monotonic_ns() + period_ns_;
                continue;
            }
            if (const std::int64_t gap = control_->gap_ns.exchange(0); gap > 0) {
                sleep_until(deadline + gap, quit_);
                if (quit_.load(std::memory_order_relaxed)) return;
            }
            const std::int64_t instant = monotonic_ns();
            renderer_->render(buffer_.data(), buffer_.size(), instant);
            control_->callbacks.fetch_add(1);
            // The next period after this callback; periods already past are skipped.
            deadline += period_ns_;
            const std::int64_t now = monotonic_ns();
            if (now > deadline) deadline += ((now - deadline) / period_ns_ + 1) * period_ns_;
        }
    }

    std::shared_ptr<StreamControl> control_;
    std::shared_ptr<dl::OutputRenderer> renderer_;
    std::vector<float> buffer_;
    std::uint32_t frames_;
    std::int64_t period_ns_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

}  // namespace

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
    setup.devices = {output, input};
    setup.default_output = 0;
    setup.default_input = 1;
    return setup;
}

NullDeviceLayer::NullDeviceLayer(NullSetup setup) : setup_(std::move(setup)) {}

const NullDevice* NullDeviceLayer::find(dl::DeviceHandle device) const {
    if (device.index >= setup_.devices.size()) return nullptr;
    const NullDevice& d = setup_.devices[device.index];
    return d.unplugged ? nullptr : &d;
}

void NullDeviceLayer::change_setup(const std::function<void(NullSetup&)>& edit) {
    std::lock_guard lock(lock_);
    edit(setup_);
}

std::vector<std::shared_ptr<StreamControl>> NullDeviceLayer::live_controls() {
    std::vector<std::shared_ptr<StreamControl>> out;
    std::erase_if(streams_, [](const Live& s) { return s.control.expired(); });
    for (const Live& s : streams_)
        if (auto c = s.control.lock()) out.push_back(std::move(c));
    return out;
}

void NullDeviceLayer::gap(std::chrono::nanoseconds pause) {
    std::lock_guard lock(lock_);
    for (auto& c : live_controls()) c->gap_ns.store(pause.count());
}

void NullDeviceLayer::stall(bool on) {
    std::lock_guard lock(lock_);
    for (auto& c : live_controls()) c->stalled.store(on);
}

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

void NullDeviceLayer::replug(const std::string& device_name) {
    std::lock_guard lock(lock_);
    for (NullDevice& d : setup_.devices)
        if (d.name == device_name) d.unplugged = false;
}

std::size_t NullDeviceLayer::running_streams() {
    std::lock_guard lock(lock_);
    return live_controls().size();
}

std::uint64_t NullDeviceLayer::callbacks() {
    std::lock_guard lock(lock_);
    std::uint64_t total = 0;
    for (auto& c : live_controls()) total += c->callbacks.load();
    return total;
}

std::expected<std::vector<dl::DeviceHandle>, dl::LayerError> NullDeviceLayer::devices() {
    std::lock_guard lock(lock_);
    if (setup_.enumeration_failure) return std::unexpected(dl::platform_failure(*setup_.enumeration_failure));
    std::vector<dl::DeviceHandle> out;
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
        if (setup_.replaced_buffer_frames) frames = *setup_.replaced_buffer_frames;
    }
    if (setup_.play_failure) return std::unexpected(dl::platform_failure(*setup_.play_failure));
    auto control = std::make_shared<StreamControl>();
    control->device_name = d->name.value_or(std::string());
    auto stream = std::make_unique<NullStream>(control, std::move(renderer),
                                               static_cast<std::size_t>(frames) * settings.channels, frames,
                                               settings.sample_rate);
    streams_.push_back({control, std::move(errors), frames});
    stream->start();
    return stream;
}

std::optional<double> NullDeviceLayer::nominal_rate(dl::DeviceHandle device) {
    std::lock_guard lock(lock_);
    const NullDevice* d = find(device);
    if (d == nullptr || !d->default_rate) return std::nullopt;
    return static_cast<double>(*d->default_rate);
}

std::optional<std::uint32_t> NullDeviceLayer::stream_latency_frames(dl::DeviceHandle device, dl::Direction) {
    std::lock_guard lock(lock_);
    const NullDevice* d = find(device);
    if (d == nullptr) return std::nullopt;
    std::erase_if(streams_, [](const Live& s) { return s.control.expired(); });
    // A null stream delays its output by one buffer.
    for (const Live& s : streams_)
        if (auto c = s.control.lock(); c && d->name && c->device_name == *d->name) return s.buffer_frames;
    return std::nullopt;
}

}  // namespace null_device
