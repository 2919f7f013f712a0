// Device enumeration, stable ids, default resolution, lookup by id, the two
// list requests and the latency arithmetic, on null-device setups.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/device_latency.h"
#include "audio/device_requests.h"
#include "audio/devices.h"
#include "audio/null_device.h"

namespace device_listing_test {

namespace {

namespace dl = device_layer;
using null_device::NullDevice;
using null_device::NullDeviceLayer;
using null_device::NullSetup;

// Builds an output device that supports stereo at 48000 Hz only, unless other ranges are given as
// channels, lowest rate and highest rate. A name of nullopt stands for a device whose name cannot
// be read, which is different from an empty name.
NullDevice output_named(std::optional<std::string> name, std::vector<dl::ConfigRange> ranges = {{2, 48000, 48000}}) {
    NullDevice d;
    d.name = std::move(name);
    d.ranges = std::move(ranges);
    d.default_rate = 48000;
    return d;
}

// The default is a position in the list, the first device if not stated. Pass nullopt for a system
// without a default; an empty device list needs that too, as position 0 would not exist.
NullSetup outputs(std::vector<NullDevice> devices, std::optional<std::size_t> default_output = 0) {
    NullSetup setup;
    setup.devices = std::move(devices);
    setup.default_output = default_output;
    return setup;
}

// Keeps the listing's order, which the tests compare as well. If the enumeration fails, value()
// throws and the running test fails there.
std::vector<std::string> listed_ids(NullDeviceLayer& layer) {
    std::vector<std::string> ids;
    const auto listed = devices::list_host_devices(layer, dl::Direction::Output).value();
    for (const auto& d : listed) ids.push_back(d.id);
    return ids;
}

TEST(StableIds, RepeatedNamesAreNumberedInOrder) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> ids;
    };
    // The first device of a name keeps it bare and later ones count from #2, each name on its own.
    // Names are compared with their case, so "a" and "A" do not collide. No names give no ids.
    const std::vector<Case> cases = {
        {{"A", "B", "A"}, {"A", "B", "A #2"}},
        {{"X", "X", "X", "Y"}, {"X", "X #2", "X #3", "Y"}},
        {{"a", "A"}, {"a", "A"}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(devices::assign_stable_device_ids(c.names), c.ids);
}

// A device named like a number another device would get ("USB Audio #2"
// beside two "USB Audio") keeps its name; the numbered one goes on past
// every taken id, so each id opens its own device.
TEST(StableIds, EveryDeviceHasAnIdNoOtherHas) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> ids;
    };
    // In the first row the second "X" would become "X #2", but the third device really has that
    // name, so it goes on to "X #3". In the third row the second "X" takes the free #2 and the
    // third must skip #3 for #4. Real names count as taken even when they come later in the list,
    // so the ids cannot be given out in a single pass without looking ahead.
    const std::vector<Case> cases = {
        {{"X", "X", "X #2"}, {"X", "X #3", "X #2"}},
        {{"X #2", "X", "X"}, {"X #2", "X", "X #3"}},
        {{"X", "X", "X", "X #3"}, {"X", "X #2", "X #4", "X #3"}},
        {{"X", "X", "X #2", "X #3", "X"}, {"X", "X #4", "X #2", "X #3", "X #5"}},
        // A repeated name that is itself a number: its own numbers go on likewise.
        {{"X", "X", "X #2", "X #2", "X #2 #2"}, {"X", "X #3", "X #2", "X #2 #3", "X #2 #2"}},
        {{"X #2", "X #2", "X"}, {"X #2", "X #2 #2", "X"}},
    };
    for (const auto& c : cases) {
        const auto ids = devices::assign_stable_device_ids(c.names);
        EXPECT_EQ(ids, c.ids);
        // The set drops duplicates, so equal sizes mean that the ids are distinct. This checks the
        // rule itself, apart from the expected table.
        const std::set<std::string> distinct(ids.begin(), ids.end());
        EXPECT_EQ(distinct.size(), ids.size()) << "two devices share an id";
    }
}

TEST(DeviceListing, SkipsDevicesWithoutAUsableNameAndKeepsWhiteSpaceInIds) {
    // The blank, unreadable and empty names lie between the two "A" devices. They are left out of
    // the list, and the second "A" is still numbered as a repeat.
    NullDeviceLayer layer(outputs({output_named("A"), output_named("   "), output_named(std::nullopt), output_named(""),
                                   output_named(" B "), output_named("A")}));
    EXPECT_EQ(listed_ids(layer), (std::vector<std::string>{"A", " B ", "A #2"}));
    // A requested id is trimmed, so " B " can never be addressed: the default (A) opens.
    auto found = devices::find_host_device(layer, dl::Direction::Output, std::string(" B "));
    // The lookup falls back to the default instead of failing, so the result must be checked by
    // its id and not only for success.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "A");
    EXPECT_TRUE(found->device.is_default);
}

TEST(DeviceListing, ListsOnlyStandardRatesTheRangesHold) {
    // Only rates inside a range count: "wide" reaches from 44100 to 48000 and holds both, while
    // the ranges of "none" stop at 22050 and begin again at 100000, which leaves it empty. "split"
    // names its rates in falling order across several channel counts and must still come out
    // ascending.
    NullDeviceLayer layer(outputs({
        output_named("wide", {{2, 44100, 48000}}),
        output_named("one", {{2, 48000, 48000}}),
        output_named("none", {{2, 8000, 22050}, {2, 100000, 192000}}),
        output_named("split", {{1, 96000, 96000}, {8, 88200, 88200}, {2, 44100, 44100}}),
    }));
    std::map<std::string, std::vector<std::uint32_t>> rates;
    const auto listed = devices::list_host_devices(layer, dl::Direction::Output).value();
    for (const auto& d : listed) rates[d.id] = d.supported_sample_rates;
    EXPECT_EQ(rates["wide"], (std::vector<std::uint32_t>{44100, 48000}));
    EXPECT_EQ(rates["one"], (std::vector<std::uint32_t>{48000}));
    EXPECT_EQ(rates["none"], (std::vector<std::uint32_t>{}));
    EXPECT_EQ(rates["split"], (std::vector<std::uint32_t>{44100, 88200, 96000}));
}

TEST(DeviceListing, FailingConfigurationQueriesEmptyTheDeviceNotTheList) {
    NullDevice broken = output_named("broken");
    // Both queries fail on this device: its ranges give an error and its default rate is absent.
    // It must stay in the list with no rates, so one bad device cannot hide the others.
    broken.ranges_failure = "busy";
    broken.default_rate.reset();
    NullDeviceLayer layer(outputs({output_named("ok"), broken}));
    const auto listed = devices::list_host_devices(layer, dl::Direction::Output).value();
    // Fatal, because the lines after it index the list.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].current_sample_rate, 48000u);
    EXPECT_TRUE(listed[1].supported_sample_rates.empty());
    EXPECT_FALSE(listed[1].current_sample_rate.has_value());
}

TEST(DeviceListing, OfTwoDevicesOfOneNameTheDefaultIsTheOneTheLayerNames) {
    // The real default is the second "A": it is the one marked, and resolving
    // the default gives its own id and handle.
    NullDeviceLayer layer(outputs({output_named("A"), output_named("B"), output_named("A")}, 2));
    const auto listed = devices::list_host_devices(layer, dl::Direction::Output).value();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_FALSE(listed[0].is_default);
    EXPECT_FALSE(listed[1].is_default);
    EXPECT_TRUE(listed[2].is_default);
    // The default mark and the number are independent: the device keeps the id that its place
    // among equal names gives it, even though it is the default.
    EXPECT_EQ(listed[2].id, "A #2");
    // Resolving must agree with the listing. Going by name alone would find the first "A" at index
    // 0 and open the wrong device; the handle's index 2 shows that the right one was taken.
    const auto resolved = devices::default_resolved_device(layer, dl::Direction::Output).value();
    EXPECT_EQ(resolved.id, "A #2");
    EXPECT_EQ(resolved.device.index, 2u);
    EXPECT_TRUE(resolved.device.is_default);
}

TEST(DeviceListing, NoReadableDefaultMarksNothing) {
    NullDeviceLayer no_default(outputs({output_named("A")}, std::nullopt));
    EXPECT_FALSE(devices::list_host_devices(no_default, dl::Direction::Output).value()[0].is_default);
    // Here a default exists, at position 1, but its name cannot be read. It is missing from the
    // list, and the mark must not move to the readable "A" instead.
    NullDeviceLayer unnamed_default(outputs({output_named("A"), output_named(std::nullopt)}, 1));
    EXPECT_FALSE(devices::list_host_devices(unnamed_default, dl::Direction::Output).value()[0].is_default);
}

TEST(DeviceLookup, UnknownStaleOrBlankIdsMeanTheDefault) {
    NullDeviceLayer layer(outputs({output_named("A"), output_named("B"), output_named("A")}, 1));
    // index is the position in the setup, which shows the device that would really be opened,
    // where an id alone could mislead.
    struct Case {
        std::optional<std::string> requested;
        std::string id;
        std::uint32_t index;
        bool is_default;
    };
    // " A " is trimmed and finds index 0, while blanks alone trim to nothing and mean the default.
    // Asking for "B" by its id gives is_default false although B is the default device: the flag
    // tells that the default was resolved, not that the two happen to be the same.
    const std::vector<Case> cases = {
        {std::nullopt, "B", 1, true},        {std::string("   "), "B", 1, true},
        {std::string("gone"), "B", 1, true}, {std::string("A #2"), "A #2", 2, false},
        {std::string(" A "), "A", 0, false}, {std::string("B"), "B", 1, false},
    };
    for (const auto& c : cases) {
        const auto found = devices::find_host_device(layer, dl::Direction::Output, c.requested).value();
        EXPECT_EQ(found.id, c.id) << c.requested.value_or("<none>");
        EXPECT_EQ(found.device.index, c.index) << c.requested.value_or("<none>");
        EXPECT_EQ(found.device.is_default, c.is_default) << c.requested.value_or("<none>");
    }
}

TEST(DeviceLookup, FailuresCarryTheirVariantText) {
    NullDeviceLayer failing(outputs({output_named("A")}));
    // The failure is set on the finished layer. Unlike an unknown id, a failed enumeration is not
    // answered with the default but returned as an error.
    failing.change_setup([](NullSetup& s) { s.enumeration_failure = "server gone"; });
    auto lookup = devices::find_host_device(failing, dl::Direction::Output, std::string("A"));
    ASSERT_FALSE(lookup);
    EXPECT_EQ(lookup.error().message(),
              "failed to enumerate audio devices: A backend-specific error has occurred: server gone");

    // With no id requested and no default there is nothing left to fall back to, so the lookup has
    // to fail.
    NullDeviceLayer no_default(outputs({output_named("A")}, std::nullopt));
    EXPECT_EQ(devices::find_host_device(no_default, dl::Direction::Output, std::nullopt).error().message(),
              "no default audio device available");

    NullDeviceLayer unnamed_default(outputs({output_named(std::nullopt)}, 0));
    // The default can be found but not named. Without a name no id can be formed, so resolving it
    // is an error, whereas a listing just leaves the device out.
    EXPECT_EQ(devices::default_resolved_device(unnamed_default, dl::Direction::Output).error().message(),
              "failed to query default output device: A backend-specific error has occurred: the device name cannot "
              "be read");
}

class ListRequests : public ::testing::Test {
protected:
    // The test keeps its own pointer to the layer so that it can change the devices after the
    // runtime was built. It is declared first because the runtime's initialiser uses it.
    std::shared_ptr<NullDeviceLayer> layer = std::make_shared<NullDeviceLayer>();
    audio::AudioRuntime runtime{layer, engine_runtime::runtime_hub::EngineRuntime::create(), {}};
};

TEST_F(ListRequests, PayloadsKeepKeyOrderAndInputDevicesHaveNoRates) {
    // true asks for outputs and false for inputs. The payloads are compared as text, which fixes
    // the sorted key order along with the values.
    const auto out = device_requests::list_devices(runtime, true).value();
    EXPECT_EQ(out.dump(),
              R"({"devices":[{"currentSampleRate":48000,"id":"Null Output","isDefault":true,"name":"Null Output",)"
              R"("supportedSampleRates":[44100,48000,96000]}]})");
    // The input device keeps the same keys as an output, with null for the current rate and an
    // empty list of rates, so a reader of the payload needs no second shape.
    const auto in = device_requests::list_devices(runtime, false).value();
    EXPECT_EQ(in.dump(),
              R"({"devices":[{"currentSampleRate":null,"id":"Null Input","isDefault":true,"name":"Null Input",)"
              R"("supportedSampleRates":[]}]})");
}

TEST_F(ListRequests, NoDevicesIsAnEmptyListAndEnumerationFailureAnError) {
    // Having no devices is a valid answer and not a failure.
    layer->change_setup([](NullSetup& s) { s.devices.clear(); });
    EXPECT_EQ(device_requests::list_devices(runtime, true).value().dump(), R"({"devices":[]})");

    // An error is planted first, so that the last check can tell a kept error from one that was
    // overwritten or cleared.
    runtime.shared->set_last_error({"earlier", "kept", true});
    layer->change_setup([](NullSetup& s) { s.enumeration_failure = "no server"; });
    const auto failed = device_requests::list_devices(runtime, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "device_open_failed");
    EXPECT_EQ(failed.error().message,
              "failed to enumerate audio devices: A backend-specific error has occurred: no server");
    EXPECT_TRUE(failed.error().recoverable);
    // The failure itself says that the last error is to be kept, which is what the code that
    // answers the request goes by.
    EXPECT_EQ(failed.error().last_error, request_failure::LastError::Keep);
    EXPECT_EQ(runtime.shared->last_error()->code, "earlier") << "a listing never touches the last error";
}

TEST_F(ListRequests, AnUnpluggedDeviceLeavesTheNextList) {
    // Added without a new runtime or layer: a listing reads the devices anew each time, so changes
    // show in the next one.
    layer->change_setup([](NullSetup& s) { s.devices.push_back(output_named("USB")); });
    EXPECT_EQ(listed_ids(*layer), (std::vector<std::string>{"Null Output", "USB"}));
    layer->unplug("USB");
    EXPECT_EQ(listed_ids(*layer), (std::vector<std::string>{"Null Output"}));
    // The device returns at its old place in the list and with its old id.
    layer->replug("USB");
    EXPECT_EQ(listed_ids(*layer), (std::vector<std::string>{"Null Output", "USB"}));
}

// ---- latency ----

struct FakeDevice {
    std::optional<std::string> name;
    // false makes the device one without channels in the direction asked for, which the search has
    // to pass over even when the name matches.
    bool channels = true;
    std::optional<double> rate;
    // Without a value here no latency can be given at all, whereas a missing stream_frames just
    // counts as 0.
    std::optional<std::uint32_t> device_frames;
    std::optional<std::uint32_t> stream_frames;
    // Last and with a default, so that the tables that match by name alone can leave it out.
    std::optional<std::string> key{};
};

// A device's id is its position in the vector, so every query can index directly with an id that
// devices() gave out. Other ids are out of range and must not be passed.
class FakeLatency final : public device_latency::LatencyProvider {
public:
    explicit FakeLatency(std::vector<FakeDevice> devices) : devices_(std::move(devices)) {}
    std::optional<std::vector<std::uint32_t>> devices() override {
        std::vector<std::uint32_t> ids;
        for (std::uint32_t i = 0; i < devices_.size(); ++i) ids.push_back(i);
        return ids;
    }
    std::optional<std::string> device_name(std::uint32_t d) override { return devices_[d].name; }
    std::optional<std::string> device_key(std::uint32_t d) override { return devices_[d].key; }
    // The direction is ignored here and in the latency queries, so one set of numbers serves both;
    // a separate test below covers the two directions.
    bool has_channels(std::uint32_t d, bool) override { return devices_[d].channels; }
    std::optional<double> nominal_rate(std::uint32_t d) override { return devices_[d].rate; }
    std::optional<std::uint32_t> device_latency_frames(std::uint32_t d, bool) override {
        return devices_[d].device_frames;
    }
    std::optional<std::uint32_t> stream_latency_frames(std::uint32_t d, bool) override {
        return devices_[d].stream_frames;
    }

private:
    std::vector<FakeDevice> devices_;
};

TEST(DeviceLatency, SumsDeviceAndStreamFramesOverTheNominalRate) {
    struct Case {
        const char* what;
        std::vector<FakeDevice> devices;
        std::optional<double> seconds;
    };
    // The basic sum is (32 + 16) / 48000 = 0.001 s. The first device that matches decides, so its
    // zero rate gives no latency rather than a search for a better one, and a NaN rate gives none
    // either. In the last row 4294967295 + 1 would be 0 in 32 bits, so the sum has to be made in a
    // wider type.
    const std::vector<Case> cases = {
        {"32 + 16 frames at 48 kHz", {{"mic", true, 48000.0, 32, 16}}, 0.001},
        {"no stream latency counts 0", {{"mic", true, 48000.0, 32, std::nullopt}}, 32.0 / 48000.0},
        {"no device latency", {{"mic", true, 48000.0, std::nullopt, 16}}, std::nullopt},
        {"first match decides even with a zero rate",
         {{"mic", true, 0.0, 32, 0}, {"mic", true, 48000.0, 32, 0}},
         std::nullopt},
        {"devices without channels are passed over",
         {{"mic", false, 44100.0, 1, 0}, {"mic", true, 48000.0, 48, 0}},
         0.001},
        {"other names and unreadable names are passed over",
         {{std::nullopt, true, 8000.0, 8, 0}, {"other", true, 8000.0, 8, 0}, {"mic", true, 96000.0, 96, 0}},
         0.001},
        {"no such device", {{"other", true, 48000.0, 32, 0}}, std::nullopt},
        {"NaN rate", {{"mic", true, std::nan(""), 32, 0}}, std::nullopt},
        {"frame sums do not wrap", {{"mic", true, 1.0, 0xffffffffu, 1}}, 4294967296.0},
    };
    for (const auto& c : cases) {
        FakeLatency provider(c.devices);
        EXPECT_EQ(device_latency::reported_latency_seconds(provider, {"mic"}, true), c.seconds) << c.what;
    }
}

// Two devices of one name ("USB Audio", "USB Audio #2"): the key asked for
// picks the device, and the name only where either side has no key.
TEST(DeviceLatency, AKeyPicksTheDeviceAmongDevicesOfOneName) {
    // The two devices differ only in key and latency, so the result tells which was picked: 48
    // frames give 0.001 s and 96 frames give 0.002 s.
    const std::vector<FakeDevice> keyed = {{"USB Audio", true, 48000.0, 48, 0, "usb_a"},
                                           {"USB Audio", true, 48000.0, 96, 0, "usb_b"}};
    const std::vector<FakeDevice> unkeyed = {{"USB Audio", true, 48000.0, 48, 0, std::nullopt},
                                             {"USB Audio", true, 48000.0, 96, 0, std::nullopt}};
    struct Case {
        const char* what;
        // A reference to one of the two lists above, which therefore have to outlive the cases.
        const std::vector<FakeDevice>& devices;
        device_latency::DeviceMatch match;
        std::optional<double> seconds;
    };
    // Once both sides have keys, the name no longer counts: an unknown key finds nothing rather
    // than the first device of that name, and a known key wins even under another name. If either
    // side lacks a key, the first device of the name is taken, so the second of two equal devices
    // then reports the first one's value.
    const std::vector<Case> cases = {
        {"the first key", keyed, {"USB Audio", "usb_a"}, 0.001},
        {"the second key", keyed, {"USB Audio", "usb_b"}, 0.002},
        {"a key no device has", keyed, {"USB Audio", "usb_c"}, std::nullopt},
        {"the key decides over the name", keyed, {"Other", "usb_b"}, 0.002},
        {"no key asked: the first of the name", keyed, {"USB Audio", std::nullopt}, 0.001},
        {"a layer without keys: the first of the name", unkeyed, {"USB Audio", "usb_b"}, 0.001},
    };
    for (const auto& c : cases) {
        FakeLatency provider(c.devices);
        EXPECT_EQ(device_latency::reported_latency_seconds(provider, c.match, false), c.seconds) << c.what;
    }
}

TEST(DeviceLatency, TheLayerReportsAnOpenStreamsBufferAsLatency) {
    auto layer = std::make_shared<NullDeviceLayer>();
    audio::AudioRuntime runtime(layer, engine_runtime::runtime_hub::EngineRuntime::create(), {});
    device_latency::LayerLatency provider(*layer);
    // Before a stream is open there is no buffer to measure, so the answer is nothing and not 0
    // seconds.
    EXPECT_EQ(device_latency::reported_latency_seconds(provider, {"Null Output"}, false), std::nullopt);
    devices::OpenDeviceRequest request;
    // A fixed size makes the result predictable: 256 frames at 48000 Hz are about 5.33 ms.
    request.fixed_buffer_frames = 256;
    ASSERT_TRUE(runtime.open_device(request));
    EXPECT_EQ(device_latency::reported_latency_seconds(provider, {"Null Output"}, false), 256.0 / 48000.0);
}

// Stream parts that do nothing: only the streams' existence matters here.
struct Quiet final : dl::OutputRenderer, dl::InputReceiver, dl::StreamErrorSink {
    // The output buffer is filled with zeros, not left as it was, so that the stream plays silence
    // and not whatever the memory held.
    void render(float* out, std::size_t samples, std::int64_t) noexcept override { std::fill_n(out, samples, 0.0f); }
    void receive(const void*, std::size_t, std::int64_t) noexcept override {}
    void stream_error(std::string_view) noexcept override {}
};

TEST(DeviceLatency, AnInputAndAnOutputDeviceSharingANameEachReportTheirOwnStream) {
    NullDevice speakers = output_named("USB Audio");
    NullDevice mic;
    mic.name = "USB Audio";
    // The device is turned into an input only. With the same name as the speakers, it can be told
    // from them by direction alone.
    mic.output = false;
    mic.input = true;
    mic.default_rate = 48000;
    mic.input_ranges = {{1, 48000, 48000, dl::SampleFormat::F32}};
    NullSetup setup = outputs({speakers, mic});
    setup.default_input = 1;
    // The input is opened below without a buffer size and gets this default of 128, while the
    // output asks for 256. The sizes differ so that a mix-up of the streams shows in the result.
    setup.default_buffer_frames = 128;
    auto layer = std::make_shared<NullDeviceLayer>(setup);
    device_latency::LayerLatency provider(*layer);
    auto quiet = std::make_shared<Quiet>();

    // Only the output stream is open: the input device has none to report.
    auto output = layer->open_output({0, false}, {2, 48000, 256}, quiet, quiet);
    ASSERT_TRUE(output) << output.error().text;
    EXPECT_EQ(device_latency::reported_latency_seconds(provider, {"USB Audio"}, false), 256.0 / 48000.0);
    // The name matches an open stream, but one of the other direction, and that must not count as
    // the input's latency.
    EXPECT_EQ(device_latency::reported_latency_seconds(provider, {"USB Audio"}, true), std::nullopt);

    // With both open each direction reports its own buffer.
    auto input = layer->open_input({1, false}, {1, 48000, dl::SampleFormat::F32}, quiet, quiet);
    ASSERT_TRUE(input) << input.error().text;
    // 128 frames give about 2.67 ms for the input and 256 give about 5.33 ms for the output;
    // opening the second stream must not change what the first reports.
    EXPECT_EQ(device_latency::reported_latency_seconds(provider, {"USB Audio"}, true), 128.0 / 48000.0);
    EXPECT_EQ(device_latency::reported_latency_seconds(provider, {"USB Audio"}, false), 256.0 / 48000.0);
}

// A layer whose every enumeration finds one more device plugged in at the
// front, so positions shift between enumerations as a real layer's do. A
// handle is a position in the latest enumeration.
class ShiftingLayer final : public dl::DeviceLayer {
public:
    std::expected<std::vector<dl::DeviceHandle>, dl::LayerError> devices() override {
        // Inserting at the front moves every known device up by one. "Speakers" starts at 0, is at
        // 1 after the first enumeration and at 2 after the second, where index 1 has become
        // "Plugged 1". A handle kept across two enumerations thus names another device.
        listed_.insert(listed_.begin(), "Plugged " + std::to_string(++enumerations_));
        std::vector<dl::DeviceHandle> out;
        for (std::uint32_t i = 0; i < listed_.size(); ++i) out.push_back({i, false});
        return out;
    }
    // Direction does not matter here; a handle is valid as long as its position exists in the
    // latest list.
    bool supports(dl::DeviceHandle device, dl::Direction) override { return device.index < listed_.size(); }
    std::expected<std::string, dl::LayerError> device_name(dl::DeviceHandle device) override {
        if (device.index >= listed_.size()) return std::unexpected(dl::layer_error(dl::DEVICE_GONE_TEXT));
        return listed_[device.index];
    }
    // Looks through the list as it stands and does not enumerate, so the position it returns fits
    // the latest enumeration and goes stale with the next.
    std::expected<dl::DeviceHandle, dl::LayerError> default_device(dl::Direction) override {
        for (std::uint32_t i = 0; i < listed_.size(); ++i)
            if (listed_[i] == "Speakers") return dl::DeviceHandle{i, true};
        return std::unexpected(dl::platform_failure("no default device"));
    }
    // The tests resolve devices without opening them, so empty ranges are enough, and opening a
    // stream below is an error on purpose.
    std::expected<std::vector<dl::ConfigRange>, dl::LayerError> output_ranges(dl::DeviceHandle) override {
        return std::vector<dl::ConfigRange>{};
    }
    std::expected<std::uint32_t, dl::LayerError> default_output_rate(dl::DeviceHandle) override { return 48000u; }
    std::expected<std::unique_ptr<dl::OutputStream>, dl::LayerError> open_output(
        dl::DeviceHandle, const dl::StreamSettings&, std::shared_ptr<dl::OutputRenderer>,
        std::shared_ptr<dl::StreamErrorSink>) override {
        return std::unexpected(dl::platform_failure("not in this test"));
    }
    std::expected<std::vector<dl::InputConfigRange>, dl::LayerError> input_ranges(dl::DeviceHandle) override {
        return std::vector<dl::InputConfigRange>{};
    }
    std::expected<std::unique_ptr<dl::InputStream>, dl::LayerError> open_input(
        dl::DeviceHandle, const dl::InputSettings&, std::shared_ptr<dl::InputReceiver>,
        std::shared_ptr<dl::StreamErrorSink>) override {
        return std::unexpected(dl::platform_failure("not in this test"));
    }
    std::optional<double> nominal_rate(dl::DeviceHandle) override { return std::nullopt; }
    std::optional<std::uint32_t> stream_latency_frames(dl::DeviceHandle, dl::Direction) override {
        return std::nullopt;
    }

private:
    // The only device before the first enumeration, and the one that default_device looks for by
    // name.
    std::vector<std::string> listed_{"Speakers"};
    int enumerations_ = 0;
};

TEST(DeviceLookup, TheDefaultIsResolvedFromOneEnumeration) {
    // Whatever path resolves the default, its handle must still name it in
    // the layer's latest enumeration, the one a stream is then opened on.
    struct Case {
        // Names the way the default is reached, so that a failure in the loop tells which path
        // enumerated again after taking the handle.
        const char* what;
        std::function<std::expected<devices::ResolvedDevice, audio::AudioError>(dl::DeviceLayer&)> resolve;
    };
    const Case cases[] = {
        {"default", [](dl::DeviceLayer& l) { return devices::default_resolved_device(l, dl::Direction::Output); }},
        {"no id", [](dl::DeviceLayer& l) { return devices::find_host_device(l, dl::Direction::Output, std::nullopt); }},
        {"unknown id",
         [](dl::DeviceLayer& l) { return devices::find_host_device(l, dl::Direction::Output, std::string("gone")); }},
    };
    for (const auto& c : cases) {
        // A new layer for each case, so that every path starts from the same list and no shift
        // carries over.
        ShiftingLayer layer;
        const auto resolved = c.resolve(layer);
        ASSERT_TRUE(resolved) << c.what << ": " << resolved.error().message();
        EXPECT_EQ(resolved->name, "Speakers") << c.what;
        EXPECT_EQ(resolved->id, "Speakers") << c.what;
        EXPECT_TRUE(resolved->device.is_default) << c.what;
        // Asks the layer itself what the handle now points at. The name and id stored in the
        // result would still read "Speakers" even if one more enumeration had moved the device
        // away from the handle's index.
        EXPECT_EQ(layer.device_name(resolved->device), "Speakers") << c.what << ": the handle names another device";
    }
}

}  // namespace

}  // namespace device_listing_test
