// The real-time half of input capture and the take arithmetic: sample
// conversion, the choice of the input configuration, the data callback
// (whole frames, drops, the cap), anchoring on the transport clock, the
// take's length and placement, the WAV layout read back with libsndfile,
// the error texts, and the allocation guard around the callback.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include <sndfile.h>

#include "alloc_guard.h"
#include "audio/input_capture.h"
#include "audio/null_device.h"
#include "process_harness.h"

namespace input_capture_test {

namespace {

namespace ic = input_capture;
namespace dl = device_layer;
using Kind = ic::InputCaptureError::Kind;

// Fills the anchor fields of cases where no anchor exists. The placement test shows that a NaN
// offset yields no beat, and a NaN latency counts as zero.
constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();
// One second in nanoseconds, the unit of the instants handed to the callback and to the transport
// clock.
constexpr std::int64_t S = 1'000'000'000;

// ---- samples and the cap ----

TEST(CaptureSamples, IntegerSamplesConvertToFloat) {
    struct Case {
        float got;
        double expected;
    };
    // The two formats scale differently. Signed samples are divided by 32767, so the lowest one
    // lands just below -1. Unsigned samples are centred on 32768 and divided by 32768, so 0 gives
    // exactly -1 and 65535 stays just under 1.
    const std::vector<Case> cases = {
        {ic::i16_sample_to_f32(-32768), -32768.0 / 32767.0},
        {ic::i16_sample_to_f32(32767), 1.0},
        {ic::i16_sample_to_f32(0), 0.0},
        {ic::u16_sample_to_f32(0), -1.0},
        {ic::u16_sample_to_f32(32768), 0.0},
        {ic::u16_sample_to_f32(65535), 32767.0 / 32768.0},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(c.got, static_cast<float>(c.expected));
    // The decimals pin the divisor independently of the table's arithmetic: dividing by 32768
    // would give exactly -1.0, which is about 3e-5 away and far outside the tolerance.
    EXPECT_NEAR(ic::i16_sample_to_f32(-32768), -1.0000305, 1e-7);
    EXPECT_NEAR(ic::u16_sample_to_f32(65535), 0.9999695, 1e-7);
}

// The cap counts interleaved samples, not frames. The loop checks three properties for each
// configuration: whole frames, at most ten minutes and a WAV that fits. A fourth check then proves
// that the cap is not smaller than it needs to be.
TEST(CaptureSamples, TheCapIsTenMinutesOrWhatAWavFileCanHold) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
    };
    // The RIFF size field has 32 bits and also counts the 60 header bytes that follow it. That
    // leaves (4294967295 - 60) / 4 = 1073741808 four-byte samples.
    const std::uint64_t wav_samples = (0xFFFFFFFFull - 60) / 4;  // data bytes plus the header after RIFF
    // At 48000 Hz, 37 channels need 1,065,600,000 samples for ten minutes and still fit, while 38
    // need 1,094,400,000 and do not. The last entry has no channels at all.
    for (const Case c : std::vector<Case>{{48000, 2}, {48000, 37}, {48000, 38}, {192000, 64}, {8000, 0}}) {
        // Zero channels count as one here, which also keeps the remainder below from dividing by
        // zero.
        const std::uint64_t ch = std::max<std::uint16_t>(c.channels, 1);
        const std::uint64_t cap = ic::sample_cap(c.rate, c.channels);
        EXPECT_EQ(cap % ch, 0u) << "whole frames";
        EXPECT_LE(cap, 600ull * c.rate * ch);
        EXPECT_LE(cap, wav_samples) << c.rate << "x" << c.channels;
        // Either the full ten minutes are allowed, or one more frame would pass the file limit.
        // Without this check a cap of zero would satisfy the three expectations above.
        EXPECT_TRUE(cap == 600ull * c.rate * ch || cap + ch > wav_samples) << "the largest that fits";
    }
    EXPECT_EQ(ic::sample_cap(48000, 37), 600ull * 48000 * 37) << "up to 1,789,569 samples a second take ten minutes";
    EXPECT_LT(ic::sample_cap(48000, 38), 600ull * 48000 * 38);
}

// ---- configuration ----

TEST(CaptureConfig, PicksThePreferredFormatAtItsHighestRate) {
    using F = dl::SampleFormat;
    // A range reads as channels, lowest rate, highest rate and format. Only the channels, the
    // highest rate and the format of the picked range are compared.
    struct Case {
        const char* what;
        std::vector<ic::InputConfigRange> ranges;
        ic::InputConfigRange picked;
    };
    // Format is weighed before rate: f32 at 48000 wins over i16 at 96000, and u16 at 8000 wins
    // over i24 at 192000. The highest rate decides only within one format, and list order only
    // when both are equal.
    const std::vector<Case> cases = {
        {"f32 beats a faster i16", {{2, 44100, 96000, F::I16}, {2, 44100, 48000, F::F32}}, {2, 44100, 48000, F::F32}},
        {"only i16", {{2, 44100, 192000, F::I16}}, {2, 44100, 192000, F::I16}},
        {"equal pairs: the later in the device's order",
         {{1, 48000, 48000, F::F32}, {2, 44100, 48000, F::F32}},
         {2, 44100, 48000, F::F32}},
        {"u16 beats i24", {{2, 8000, 192000, F::I24}, {1, 8000, 8000, F::U16}}, {1, 8000, 8000, F::U16}},
        {"the highest rate of the format",
         {{2, 8000, 48000, F::F32}, {2, 8000, 192000, F::F32}, {2, 8000, 96000, F::F32}},
         {2, 8000, 192000, F::F32}},
    };
    for (const auto& c : cases) {
        const auto picked = ic::pick_input_range(c.ranges);
        ASSERT_TRUE(picked.has_value()) << c.what;
        EXPECT_EQ(picked->channels, c.picked.channels) << c.what;
        EXPECT_EQ(picked->max_rate, c.picked.max_rate) << c.what;
        EXPECT_EQ(picked->format, c.picked.format) << c.what;
    }
    // An empty list gives no value instead of an invented default, and choose_input_config turns
    // that into the "no supported input configs" error checked below.
    EXPECT_FALSE(ic::pick_input_range({}).has_value());
}

// A null layer whose only input device offers `ranges`.
null_device::NullSetup input_setup(std::vector<ic::InputConfigRange> ranges) {
    auto setup = null_device::standard_setup();
    // Entry 1 of the standard setup is the input device, so this index has to change if the order
    // of the standard devices does.
    setup.devices[1].input_ranges = std::move(ranges);
    return setup;
}

// Covers three stages of failure: a device with no ranges, a query that itself fails, and a format
// that can be chosen but not captured. All three are reported with the same leading words, so only
// the tail tells them apart.
TEST(CaptureConfig, FailuresNameTheQueryOrTheFormat) {
    using F = dl::SampleFormat;
    null_device::NullDeviceLayer empty(input_setup({}));
    const auto none = ic::choose_input_config(empty, {1, false});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(),
              "failed to query supported input configs: device reported no supported input configs");

    auto failing_setup = input_setup({{2, 48000, 48000, F::F32}});
    // The ranges stay valid here, so the error can only come from the failing query. The layer
    // puts its own backend wording in front of this text.
    failing_setup.devices[1].ranges_failure = "no configs today";
    null_device::NullDeviceLayer failing(failing_setup);
    const auto failed = ic::choose_input_config(failing, {1, false});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(),
              "failed to query supported input configs: A backend-specific error has occurred: no configs today");

    null_device::NullDeviceLayer i24(input_setup({{2, 48000, 48000, F::I24}}));
    // Choosing succeeds because I24 is the only format on offer. The refusal comes when the stream
    // is built, since there is no conversion to float for it.
    const auto settings = ic::choose_input_config(i24, {1, false});
    ASSERT_TRUE(settings.has_value());
    const auto stream = ic::build_capture_input_stream(i24, {1, false}, *settings, ic::CaptureInput{}, "Null Input");
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().message(),
              "failed to query supported input configs: unsupported input sample format: I24");
}

TEST(CaptureErrors, EveryVariantHasItsText) {
    const std::vector<std::pair<ic::InputCaptureError, const char*>> cases = {
        {{Kind::NoDefault}, "no default input device available"},
        {{Kind::DefaultQuery, "x"}, "failed to query default input device: x"},
        {{Kind::Enumerate, "x"}, "failed to enumerate input devices: x"},
        {{Kind::ConfigQuery, "x"}, "failed to query supported input configs: x"},
        {{Kind::OpenStream, "x"}, "failed to open input stream: x"},
        {{Kind::AlreadyActive}, "input capture is already active"},
        {{Kind::NotActive}, "input capture is not active"},
        {{Kind::Empty}, "captured audio is empty"},
        {{Kind::WriteWav, "x"}, "failed to write WAV file: x"},
        {{Kind::Held},
         "input capture holds a take whose file could not be written; stop_input_capture with another outputFilePath "
         "writes it"},
    };
    // Variants with a detail append it after a colon, and the others have fixed texts. The strings
    // are compared whole, so any rewording has to be made here too.
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
    // The device lookup's output wording becomes the input wording.
    EXPECT_EQ(ic::InputCaptureError::from_device_lookup(audio::AudioError::default_query("t")).message(),
              "failed to query default input device: t");
    EXPECT_EQ(ic::InputCaptureError::from_device_lookup(audio::AudioError::no_default()).message(),
              "no default input device available");
}

// ---- the data callback ----

struct Input {
    // Shared with the capture input below, so a test can publish clock samples here and the
    // callback sees them.
    std::shared_ptr<audio::TransportClock> clock = std::make_shared<audio::TransportClock>();
    ic::CaptureInput input;

    // Builds an input that is already capturing, with every shared part in place, because the
    // callback is called directly without a device. The ring size and the cap are both in samples,
    // not frames. The default cap is larger than any ring used here, so the ring is the limit
    // unless a test passes its own cap.
    explicit Input(std::uint16_t channels, std::size_t ring_samples, std::uint64_t cap = 1'000'000) {
        input.capture_active = std::make_shared<std::atomic<bool>>(true);
        input.input_dropped_frames = std::make_shared<std::atomic<std::uint64_t>>(0);
        input.transport_clock = clock;
        input.timing = std::make_shared<ic::CaptureTiming>();
        input.sample_cap = cap;
        // Clock samples must be published under this same generation to count for the take. The
        // anchor tests store 1 in the clock for that reason.
        input.generation = 1;
        input.channels = channels;
        input.ring = std::make_shared<ic::CaptureRing>(ring_samples);
    }
    std::uint64_t dropped() const { return input.input_dropped_frames->load(); }
    std::uint64_t written() const { return input.ring->write_position(); }
    // Returns what is still unread, oldest first. Samples already released with release_to are not
    // included.
    std::vector<float> ring_contents() const {
        // The ring hands out its readable part as two pieces, because the data may run past the
        // end and go on at the start. Joining them in this order restores the order of writing.
        const auto [a, b] = input.ring->readable(input.ring->write_position());
        std::vector<float> out(a.begin(), a.end());
        out.insert(out.end(), b.begin(), b.end());
        return out;
    }
};

// Seven samples of two channels are three frames and one stray sample. The stray one is neither
// stored nor counted as a dropped frame; storing it would swap the channels of everything that
// follows.
TEST(CaptureCallback, CopiesWholeFramesAndDropsATrailingPartialOne) {
    Input in(2, 64);
    const std::vector<float> seven = {1, 2, 3, 4, 5, 6, 7};
    ic::input_data_callback(in.input, seven.data(), seven.size(), 0);
    EXPECT_EQ(in.ring_contents(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(in.input.accepted_samples, 6u);
    EXPECT_EQ(in.dropped(), 0u);
}

TEST(CaptureCallback, FramesThatDoNotFitAreCountedAsDropped) {
    // The ring holds 1024 samples. The filler takes 824 of them, which leaves 200 samples, or 100
    // stereo frames.
    Input in(2, 200 + 2 * 412);
    const std::vector<float> filler(2 * 412, 0.0f);
    ic::input_data_callback(in.input, filler.data(), filler.size(), 0);
    const std::vector<float> buffer(2 * 512, 0.5f);
    // Only 100 frames are free now.
    ic::input_data_callback(in.input, buffer.data(), buffer.size(), 0);
    // Of the 512 frames offered, the first 100 are kept and the remaining 412 are counted. The
    // drop counter is in frames, while the write position is in samples.
    EXPECT_EQ(in.written(), 2u * 412 + 200);
    EXPECT_EQ(in.dropped(), 412u);
}

TEST(CaptureCallback, ATakeAtItsCapStopsGrowingWithoutCountingDrops) {
    // The ring has room for 1000 samples, so only the cap of 10 can stop the writing. The first
    // buffer of 16 is cut at 10, and the second adds nothing.
    Input in(2, 1000, 10);
    const std::vector<float> buffer(16, 0.25f);
    ic::input_data_callback(in.input, buffer.data(), buffer.size(), 0);
    EXPECT_EQ(in.written(), 10u);
    ic::input_data_callback(in.input, buffer.data(), buffer.size(), 0);
    EXPECT_EQ(in.written(), 10u);
    // Drops stand for input lost because the ring was full. Reaching the cap is the intended end
    // of a take and must not look like a loss.
    EXPECT_EQ(in.dropped(), 0u);
}

TEST(CaptureCallback, NothingHappensWhileCaptureIsInactive) {
    // Besides writing no samples, an inactive capture must not remember the buffer's instant. A
    // kept instant would later anchor the take to input that is not part of it.
    Input in(1, 16);
    in.input.capture_active->store(false);
    const std::vector<float> buffer(8, 0.25f);
    ic::input_data_callback(in.input, buffer.data(), buffer.size(), 5);
    EXPECT_EQ(in.written(), 0u);
    EXPECT_FALSE(in.input.first_input_instant_ns.has_value());
}

TEST(CaptureCallback, IntegerBuffersAreConvertedInOrderAcrossTheRingsEnd) {
    // Five slots with three used: the next four samples fill slots 3 and 4 and then go on at 0 and
    // 1, so the converting copy has to split in the middle of the buffer.
    Input in(1, 5);
    const std::vector<std::int16_t> first = {0, 0, 0};
    ic::input_data_callback(in.input, first.data(), first.size(), 0);
    // Frees the three old samples. Without this only two slots would be free and half of the next
    // buffer would be dropped.
    in.input.ring->release_to(3);
    const std::vector<std::uint16_t> wrapped = {0, 32768, 65535, 16384};
    ic::input_data_callback(in.input, wrapped.data(), wrapped.size(), 0);
    std::vector<float> expected;
    // The expected values come from the same conversion function, so this test covers the order
    // across the wrap. The values themselves are pinned in the sample test above.
    for (auto s : wrapped) expected.push_back(ic::u16_sample_to_f32(s));
    EXPECT_EQ(in.ring_contents(), expected);
}

TEST(CaptureCallback, NeitherAllocatesNorFrees) {
    Input in(2, 4096);
    // Two clock samples so that anchoring runs its whole course.
    in.clock->generation.store(1);
    // The samples are 0.01 s apart on both clocks and advance by 0.02 beats, so they form a usable
    // pair at 2 beats a second.
    in.clock->publish(1 * S, 10.0, 20.0);
    in.clock->publish(1 * S + S / 100, 10.01, 20.02);
    const std::vector<float> f(512, 0.1f);
    const std::vector<std::int16_t> i(512, 100);
    const std::vector<std::uint16_t> u(512, 30000);
    // Created after the vectors, the ring and the clock samples, so that their allocations are not
    // counted. Keep new setup above this line.
    test_support::AllocGuard guard;
    ic::input_data_callback(in.input, f.data(), f.size(), 1 * S);
    ic::input_data_callback(in.input, i.data(), i.size(), 1 * S);
    ic::input_data_callback(in.input, u.data(), u.size(), 1 * S);
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.frees(), 0u);
    // Shows that the anchoring path really ran inside the guarded calls. Without it the zero
    // counts could come from an early return.
    EXPECT_TRUE(in.input.timing->anchored());
}

// ---- anchoring ----

TEST(CaptureAnchor, NeedsTwoUsableClockSamplesOfTheTakesGeneration) {
    // Each case publishes its samples in order and then offers one input instant. An anchor needs
    // two samples of the take's generation whose seconds and beats both advance, by no more than a
    // second of transport time, and an input instant close enough to the newer one.
    struct Sample {
        std::uint64_t generation;
        std::int64_t instant;
        double seconds;
        double beats;
    };
    struct Case {
        const char* what;
        std::vector<Sample> samples;
        std::int64_t input_instant;
        bool anchored;
    };
    // In the last two cases the distance is measured from the newer sample: 1.5 s against 4 s is
    // 2.5 s early and refused, while 3.9 s against 2 s is 1.9 s late and accepted.
    const std::vector<Case> cases = {
        {"no samples", {}, S, false},
        {"one sample", {{1, S, 10.0, 20.0}}, S, false},
        {"two samples", {{1, S, 10.0, 20.0}, {1, 2 * S, 10.5, 21.0}}, 2 * S, true},
        {"equal seconds", {{1, S, 10.0, 20.0}, {1, 2 * S, 10.0, 21.0}}, 2 * S, false},
        {"more than a second apart", {{1, S, 10.0, 20.0}, {1, 2 * S, 11.5, 23.0}}, 2 * S, false},
        {"beats that do not advance", {{1, S, 10.0, 20.0}, {1, 2 * S, 10.5, 20.0}}, 2 * S, false},
        {"an older take's samples", {{0, S, 10.0, 20.0}, {1, 2 * S, 10.5, 21.0}}, 2 * S, false},
        {"input 2.5 s before the newer sample", {{1, S, 10.0, 20.0}, {1, 4 * S, 10.5, 21.0}}, 1 * S + S / 2, false},
        {"input 1.9 s after it", {{1, S, 10.0, 20.0}, {1, 2 * S, 10.5, 21.0}}, 3 * S + S * 9 / 10, true},
    };
    for (const auto& c : cases) {
        Input in(1, 16);
        for (const auto& s : c.samples) {
            // The generation is stored before publishing, so that the sample belongs to it. This
            // is how the older-take case gets one sample from generation 0 and one from 1.
            in.clock->generation.store(s.generation);
            in.clock->publish(s.instant, s.seconds, s.beats);
        }
        ic::observe_capture_clock(in.input, c.input_instant);
        EXPECT_EQ(in.input.timing->anchored(), c.anchored) << c.what;
    }
}

TEST(CaptureAnchor, PlacesTheFirstInputBufferOnTheTransport) {
    Input in(1, 16);
    // The stored offset is relative to this start, not to the zero of the transport.
    in.input.transport_start_seconds = 10.0;
    in.clock->generation.store(1);
    in.clock->publish(5 * S, 10.0, 20.0);
    // The first frames came 0.25 s before the second clock sample, which
    // is not published yet: no anchor, but the instant is kept.
    const std::vector<float> buffer(4, 0.5f);
    ic::input_data_callback(in.input, buffer.data(), buffer.size(), 5 * S + S / 4);
    EXPECT_FALSE(in.input.timing->anchored());
    // Completes the pair: 0.5 s of transport and 1 beat since the first sample give 2 beats a
    // second.
    in.clock->publish(5 * S + S / 2, 10.5, 21.0);
    // This buffer arrives at 5.51 s, but the anchor must use the kept instant of 5.25 s. Using the
    // later one would give an offset of 0.51 s instead of 0.25 s.
    ic::input_data_callback(in.input, buffer.data(), buffer.size(), 5 * S + S / 2 + S / 100);
    ASSERT_TRUE(in.input.timing->anchored());
    // delta = 5.25 - 5.5 = -0.25 s; 2 beats a second.
    EXPECT_DOUBLE_EQ(in.input.timing->offset_seconds.load(), 10.5 - 0.25 - 10.0);
    EXPECT_DOUBLE_EQ(in.input.timing->beat.load(), 21.0 - 0.25 * 2.0);
    EXPECT_DOUBLE_EQ(in.input.timing->beats_per_second.load(), 2.0);
}

// ---- length and placement ----

TEST(CaptureTake, KeepsTheTransportTimePlayedDuringTheTake) {
    struct Case {
        const char* what;
        std::uint64_t all;
        bool anchored;
        double played;
        double offset;
        std::uint64_t frames;
    };
    // At 48000 Hz an anchored take keeps the seconds played plus any pre-roll, which is a negative
    // offset: 4 s played at offset -1 keeps 5 s, or 240000 frames. A positive offset takes nothing
    // away, as the first case shows. The result never exceeds what was collected, and with nothing
    // played or no anchor everything is kept.
    const std::vector<Case> cases = {
        {"forward 10.0 to 14.0 with 4.2 s collected", 201600, true, 4.0, 0.01, 192000},
        {"a stopped transport keeps every frame", 201600, false, 0.0, QUIET_NAN, 201600},
        {"a loop of 10-14 s played three times, stopped at 11", 48000 * 13 + 4800, true, 13.0, 0.0, 48000 * 13},
        {"a second of pre-roll before the transport moved", 48000 * 6, true, 4.0, -1.0, 48000 * 5},
        {"anchored but nothing played", 1000, true, 0.0, 0.0, 1000},
        {"more played than collected", 1000, true, 60.0, 0.0, 1000},
        {"unanchored takes are written whole", 5000, false, 0.001, QUIET_NAN, 5000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ic::take_frames(c.all, 48000, c.anchored, c.played, c.offset), c.frames) << c.what;
}

TEST(CaptureTake, PlacementFollowsTheAnchorLatencyAndUserOffset) {
    struct Case {
        const char* what;
        double offset, beat, bps, latency, recording;
        double placement_offset;
        std::optional<double> placement_beat;
        double trim;
    };
    // Latency moves a take earlier and the user's offset moves it later, in beats as well as
    // seconds. In the first case 0.05 - 0.01 + 0.005 = 0.045 s, and 8 - 0.005 * 2 = 7.99 beats. In
    // the second, 0.25 - 0.25 * 2 = -0.25 beats, so 0.25 / 2 = 0.125 s must be trimmed to begin at
    // beat 0.
    const std::vector<Case> cases = {
        {"anchored", 0.05, 8.0, 2.0, 0.01, 0.005, 0.045, 7.99, 0.0},
        {"anchored before beat 0", 0.0, 0.25, 2.0, 0.25, 0.0, -0.25, -0.25, 0.125},
        {"unanchored", QUIET_NAN, QUIET_NAN, QUIET_NAN, QUIET_NAN, 0.02, 0.02, std::nullopt, 0.0},
        {"no latency counts as 0", 0.5, 4.0, 2.0, QUIET_NAN, 0.0, 0.5, 4.0, 0.0},
    };
    for (const auto& c : cases) {
        const auto p = ic::placement(c.offset, c.beat, c.bps, c.latency, c.recording);
        EXPECT_NEAR(p.offset_seconds, c.placement_offset, 1e-12) << c.what;
        EXPECT_EQ(p.beat.has_value(), c.placement_beat.has_value()) << c.what;
        // A mismatch in presence is already reported above; this test only avoids reading an empty
        // optional.
        if (p.beat && c.placement_beat) {
            EXPECT_NEAR(*p.beat, *c.placement_beat, 1e-12) << c.what;
        }
        EXPECT_NEAR(p.leading_trim_seconds, c.trim, 1e-12) << c.what;
        EXPECT_EQ(p.anchored, c.placement_beat.has_value()) << c.what;
    }
}

// ---- the file ----

ic::CaptureBuffer take_of(std::uint32_t rate, std::uint16_t channels, std::uint64_t frames, std::uint64_t chunk) {
    // Builds a take the way the collector would hold it: interleaved samples in chunks of a fixed
    // size, the last one possibly short. The chunk size is in samples and need not be a multiple
    // of the channels.
    ic::CaptureBuffer b;
    b.sample_rate = rate;
    b.channels = channels;
    b.chunk_samples = chunk;
    for (std::uint64_t i = 0; i < frames * channels; ++i) {
        // A new chunk starts only when a sample is waiting for it, so there is never an empty one
        // at the end. Ten mono frames in chunks of 7 give chunks of 7 and 3.
        if (b.chunks.empty() || b.chunks.back().size() == chunk) b.chunks.emplace_back();
        // Neighbouring samples differ, so a sample that is skipped, repeated or moved shows up
        // when the file is compared.
        b.chunks.back().push_back(std::sin(0.001f * static_cast<float>(i)) * 0.5f);
        ++b.total_samples;
    }
    return b;
}

// Gives an empty vector when the file cannot be opened. Callers must check the size before reading
// at fixed positions.
std::vector<unsigned char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t u32_at(const std::vector<unsigned char>& b, std::size_t at) {
    // Little-endian, as WAV stores its numbers. The top byte is widened to unsigned before the
    // shift, because a byte of 128 or more shifted by 24 does not fit a signed int.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16_at(const std::vector<unsigned char>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

TEST(CaptureFile, TheHeaderDescribesAFloatExtensibleWave) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        std::uint32_t mask;
    };
    // The mask has one bit for each channel but stops at 18 bits, so 20 channels get the same mask
    // as 18 would.
    for (const Case c : std::vector<Case>{{44100, 1, 1}, {48000, 2, 3}, {96000, 20, (1u << 18) - 1}}) {
        test_support::TempDir dir;
        const auto take = take_of(c.rate, c.channels, 10, 7);
        auto file = file_io::TemporaryFile::create_exclusive(dir.file("t.wav"));
        ASSERT_TRUE(file.has_value());
        ASSERT_TRUE(ic::write_take_wav(*file, take, 10).has_value());
        // The file is closed before it is read back, so nothing can still be waiting in a buffer.
        ASSERT_TRUE(file->close().has_value());
        const auto b = file_bytes(dir.file("t.wav"));
        // The header takes 68 bytes and each sample 4, so ten stereo frames make 148 bytes and a
        // RIFF size of 140. This has to be an assertion, since the reads below use fixed positions
        // without bounds checks.
        ASSERT_EQ(b.size(), 68u + 10u * c.channels * 4);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
        EXPECT_EQ(u32_at(b, 4), b.size() - 8);
        // The format tag of an extensible WAVE header; the plain float tag would have no channel
        // mask.
        EXPECT_EQ(u16_at(b, 20), 0xFFFE);
        EXPECT_EQ(u16_at(b, 22), c.channels);
        EXPECT_EQ(u32_at(b, 24), c.rate);
        EXPECT_EQ(u32_at(b, 28), c.rate * c.channels * 4u) << "byte rate";
        EXPECT_EQ(u16_at(b, 32), c.channels * 4u) << "block align";
        EXPECT_EQ(u32_at(b, 40), c.mask);
        EXPECT_EQ(u32_at(b, 64), 10u * c.channels * 4);
    }
}

TEST(CaptureFile, LibsndfileReadsBackTheRetainedFrames) {
    // The write buffer holds 2048 floats. The first case has 8194 samples, two more than four
    // buffers. The second keeps exactly one buffer and stops inside the third chunk. The third is
    // a single frame, and the last drops one frame from the end of its only chunk.
    struct Case {
        std::uint16_t channels;
        std::uint64_t frames;
        std::uint64_t keep;
        std::uint64_t chunk;
    };
    // Lengths around the 8192-byte write buffer and the chunk edges.
    for (const Case c :
         std::vector<Case>{{2, 4097, 4097, 512}, {1, 3000, 2048, 1000}, {3, 1, 1, 3}, {2, 20000, 19999, 96000}}) {
        test_support::TempDir dir;
        const auto take = take_of(48000, c.channels, c.frames, c.chunk);
        auto file = file_io::TemporaryFile::create_exclusive(dir.file("t.wav"));
        ASSERT_TRUE(ic::write_take_wav(*file, take, c.keep).has_value());
        ASSERT_TRUE(file->close().has_value());
        // Zeroed because libsndfile expects an empty format field when it opens a file for
        // reading.
        SF_INFO info{};
        SNDFILE* snd = sf_open(dir.file("t.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(snd, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.samplerate, 48000);
        EXPECT_EQ(static_cast<std::uint64_t>(info.frames), c.keep);
        // Checks the extensible form too, since libsndfile reports a plain header as
        // SF_FORMAT_WAV.
        EXPECT_EQ(info.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
        std::vector<float> read(c.keep * c.channels);
        // Counts in frames, so the vector must hold frames times channels floats.
        EXPECT_EQ(sf_readf_float(snd, read.data(), static_cast<sf_count_t>(c.keep)), static_cast<sf_count_t>(c.keep));
        sf_close(snd);
        std::vector<float> expected;
        for (const auto& chunk : take.chunks) expected.insert(expected.end(), chunk.begin(), chunk.end());
        expected.resize(read.size());
        // Exact equality is right here, because the samples are floats in memory and in the file
        // and pass through no conversion.
        EXPECT_EQ(read, expected);
    }
}

}  // namespace

}  // namespace input_capture_test
