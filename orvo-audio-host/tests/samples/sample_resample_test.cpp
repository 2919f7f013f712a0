// Resampling decoded samples: output shapes and shared data, refusals and
// cancellation, and the sound against DC, sines, aliasing and a round trip.
#include "samples/sample_resample.h"

#include <cmath>
#include <numbers>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "samples/sinc_resampler.h"

namespace sample_resample_test {

namespace {

using sample_decode::DecodedSamplePcm;
using sample_resample::resample_pcm_to_rate_cancellable;
using sample_resample::ResampleError;

// Nothing here compares the two lengths, which the refusal test relies on to hand over 3 left
// frames and 1 right.
DecodedSamplePcm stereo(std::vector<float> left, std::vector<float> right, std::uint32_t rate) {
    return DecodedSamplePcm::from_vecs(std::move(left), std::move(right), 2, rate);
}

DecodedSamplePcm mono(std::vector<float> samples, std::uint32_t rate) {
    // Both channels get the same pointer, so a mono sample has left() equal to right() by identity
    // and not just by content.
    auto shared = std::make_shared<const std::vector<float>>(std::move(samples));
    return DecodedSamplePcm::create(shared, shared, 1, rate, rate);
}

// The angle is computed from the index each time instead of being accumulated, so no rounding
// error builds up over a long tone. The phase is in radians.
std::vector<float> tone(std::size_t frames, double freq_hz, double rate_hz, double amplitude, double phase = 0.0) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        out[i] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / rate_hz + phase));
    }
    return out;
}

// Converts with an empty cancel test. ASSERT cannot be used in a function that returns a value, so
// a refusal is recorded and the input is handed back; the caller's own checks then run on
// unconverted data.
DecodedSamplePcm convert(const DecodedSamplePcm& in, std::uint32_t rate) {
    auto r = resample_pcm_to_rate_cancellable(in, rate, {});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : in;
}

// Covers frames from up to but not including to. The range must not be empty, since its length is
// the divisor.
double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

// ---------------------------------------------------------------- shapes and sharing

TEST(SampleResample, SameRateSharesTheChannelDataAndLevelCache) {
    const auto in = stereo({1, 2, 3}, {4, 5, 6}, 48000);
    const auto out = convert(in, 48000);
    // These compare pointers, so a copy with equal samples would fail.
    EXPECT_EQ(out.left(), in.left());
    EXPECT_EQ(out.right(), in.right());
    EXPECT_EQ(out.frames(), 3u);
    EXPECT_EQ(out.sample_rate(), 48000u);
    int builds = 0;
    // Counts how often levels are built. The holder's address merely stands for a result that can
    // be told apart from another: the test compares it and reads no levels through it.
    sample_decode::LevelsBuilder build = [&](std::span<const float>, std::span<const float>) {
        ++builds;
        auto holder = std::make_shared<int>(0);
        return sample_decode::SharedLevels(holder, reinterpret_cast<const sample_levels::SampleLevels*>(holder.get()));
    };
    // Whichever call runs first builds the levels; the other must find them in the cache shared by
    // input and output, hence one build for two calls.
    EXPECT_EQ(in.levels_for(build), out.levels_for(build));
    EXPECT_EQ(builds, 1);
}

TEST(SampleResample, OutputLengthsFollowTheRatio) {
    struct Case {
        std::uint64_t frames;
        std::uint32_t from, to;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {44100, 44100, 48000, 48000},
        {1, 44100, 48000, 1},  // 1.088 rounds to 1
        {3, 48000, 32000, 2},
        {1023, 48000, 96000, 2046},
        {1025, 96000, 44100, 471},        // 470.86
        {100000, 22050, 192000, 870748},  // 870748.3
        {1, 96000, 44100, 1},             // 0.46: audio keeps a frame
        {2, 192000, 8000, 1},             // 0.083
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} frames {} -> {}", c.frames, c.from, c.to));
        const auto out =
            convert(stereo(std::vector<float>(c.frames, 0.25f), std::vector<float>(c.frames, -0.25f), c.from), c.to);
        EXPECT_EQ(out.frames(), c.expected);
        // Checked on the list itself, because frames() is a single figure for both channels and
        // would not show a right channel of another length.
        EXPECT_EQ(out.right()->size(), c.expected);
        EXPECT_EQ(out.sample_rate(), c.to);
        // The source rate survives the conversion, so a converted sample still tells what rate it
        // came from.
        EXPECT_EQ(out.source_sample_rate(), c.from);
        EXPECT_EQ(out.channels(), 2u);
    }
}

TEST(SampleResample, MonoKeepsOneSharedListAndStereoTwo) {
    const auto m = convert(mono(tone(44100, 440, 44100, 0.5), 44100), 48000);
    EXPECT_EQ(m.frames(), 48000u);
    EXPECT_EQ(m.left(), m.right());
    EXPECT_EQ(m.channels(), 1u);
    // The right channel is the same tone shifted by one radian. With equal tones, the content
    // check below could not tell a copied left channel from a converted right one.
    const auto s = convert(stereo(tone(44100, 440, 44100, 0.5), tone(44100, 440, 44100, 0.5, 1.0), 44100), 48000);
    EXPECT_EQ(s.frames(), 48000u);
    EXPECT_NE(s.left(), s.right());
    EXPECT_NE(*s.left(), *s.right());
}

TEST(SampleResample, EmptyInputComesBackAsItIs) {
    const auto in = stereo({}, {}, 44100);
    const auto out = convert(in, 48000);
    EXPECT_EQ(out.frames(), 0u);
    // The rate stays 44100 as well, so a caller cannot take the requested rate for granted when
    // the sample has no frames.
    EXPECT_EQ(out.sample_rate(), 44100u);
    EXPECT_EQ(out.left(), in.left());
}

TEST(SampleResample, RefusesBadRatesAndOversizedOutput) {
    const auto in = stereo({1, 2}, {1, 2}, 44100);
    auto zero = resample_pcm_to_rate_cancellable(in, 0, {});
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "target sample rate must be positive");

    auto no_rate = resample_pcm_to_rate_cancellable(stereo({1}, {1}, 0), 48000, {});
    ASSERT_FALSE(no_rate);
    EXPECT_EQ(no_rate.error().message(), "source sample rate must be positive");

    auto uneven = resample_pcm_to_rate_cancellable(stereo({1, 2, 3}, {1}, 44100), 48000, {});
    ASSERT_FALSE(uneven);
    EXPECT_EQ(uneven.error().message(), "left and right channels differ in length");

    // 1000 frames at 1 Hz to 4294967295 Hz would need about 4.3e12 frames.
    auto huge = resample_pcm_to_rate_cancellable(stereo(std::vector<float>(1000), std::vector<float>(1000), 1),
                                                 4294967295u, {});
    // The product 4294967295 * 1000 does not fit in 32 bits, so the exact figure in the message
    // also shows that the length is not wrapped before it is compared with the limit.
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind(), ResampleError::Kind::Failed);
    EXPECT_EQ(huge.error().message(), "resampled length 4294967295000 frames exceeds the limit of 460800000 frames");
}

TEST(SampleResample, CancelTestRunsBeforeEachFullChunk) {
    // One frame short of a chunk, exactly one chunk, and four chunks with 904 frames left over: 0,
    // 1 and 4 polls. The leftover frames are converted without a poll.
    for (const std::size_t frames : {1023u, 1024u, 5000u}) {
        SCOPED_TRACE(frames);
        int polls = 0;
        auto never = resample_pcm_to_rate_cancellable(mono(std::vector<float>(frames, 0.1f), 44100), 48000, [&] {
            ++polls;
            return false;
        });
        ASSERT_TRUE(never);
        EXPECT_EQ(polls, static_cast<int>(frames / 1024));

        auto always =
            resample_pcm_to_rate_cancellable(mono(std::vector<float>(frames, 0.1f), 44100), 48000, [] { return true; });
        // With less than a full chunk the cancel test is not reached, so even one that says yes at
        // once leaves a finished result: 1023 frames become 1113 (1113.47 rounded).
        if (frames < 1024) {
            ASSERT_TRUE(always);
            EXPECT_EQ(always->frames(), static_cast<std::uint64_t>(std::llround(frames * 48000.0 / 44100.0)));
        } else {
            ASSERT_FALSE(always);
            EXPECT_EQ(always.error().kind(), ResampleError::Kind::Canceled);
            EXPECT_EQ(always.error().message(), "resample canceled");
        }
    }
}

// ---------------------------------------------------------------- signal quality

// 44100 -> 47999 has too many distinct kernel positions to precompute, so it
// runs the per-output interpolation.
const std::uint32_t RATE_PAIRS[][2] = {
    {44100, 48000}, {48000, 44100}, {22050, 48000}, {96000, 44100}, {48000, 32000}, {8000, 44100}, {44100, 47999},
};

TEST(SampleResample, DcGainIsOne) {
    for (const auto& [from, to] : RATE_PAIRS) {
        SCOPED_TRACE(fmt::format("{} -> {}", from, to));
        const auto out = convert(stereo(std::vector<float>(20000, 0.5f), std::vector<float>(20000, -0.25f), from), to);
        // Away from the edges, where the kernel reads the silence around the sample.
        const std::size_t margin = static_cast<std::size_t>(std::ceil(130.0 * to / from)) + 2;
        // The margin is 130 source frames expressed in output frames, plus 2: for 44100 -> 48000
        // that is 142 + 2 = 144. Adding it to i avoids the unsigned wrap that subtracting it from
        // a shorter output would cause.
        for (std::size_t i = margin; i + margin < out.frames(); ++i) {
            // Both tolerances are 0.1 % of the channel's level. ASSERT stops at the first bad
            // frame instead of reporting thousands.
            ASSERT_NEAR((*out.left())[i], 0.5f, 0.5e-3) << i;
            ASSERT_NEAR((*out.right())[i], -0.25f, 0.25e-3) << i;
        }
    }
}

TEST(SampleResample, SineBelowCutoffKeepsItsAmplitude) {
    for (const auto& [from, to] : RATE_PAIRS) {
        // The lower of the two rates sets the limit in both directions: 48000 -> 44100 gives 22050
        // Hz, so the highest tone tried is 17640 Hz.
        const double lower_nyquist = std::min(from, to) / 2.0;
        for (const double fraction : {0.05, 0.5, 0.8}) {
            const double freq = fraction * lower_nyquist;
            SCOPED_TRACE(fmt::format("{} -> {} at {} Hz", from, to, freq));
            const std::size_t frames = from;  // one second
            const auto out = convert(mono(tone(frames, freq, from, 0.5), from), to);
            // Drops an eighth of the output at each end, which keeps the edges, where the tone
            // meets silence, out of the measurement.
            const std::size_t margin = out.frames() / 8;
            const double gain_db =
                20 * std::log10(rms(*out.left(), margin, out.frames() - margin) * std::sqrt(2.0) / 0.5);
            // A sine's RMS times the square root of 2 is its amplitude, so an unchanged 0.5 gives
            // 0 dB. The 0.1 dB allowed is about 1.2 % in amplitude.
            EXPECT_NEAR(gain_db, 0.0, 0.1);
        }
    }
}

TEST(SampleResample, DownsamplingRejectsWhatWouldAlias) {
    struct Case {
        std::uint32_t from, to;
        double freq;
    };
    // Each tone lies below the source's Nyquist frequency but above the target's. Unfiltered,
    // 16000 Hz at 24000 Hz would fold down to 8000 Hz and be heard at full level.
    const Case cases[] = {{48000, 24000, 16000}, {96000, 44100, 30000}, {44100, 22050, 14000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} -> {} at {} Hz", c.from, c.to, c.freq));
        const auto out = convert(mono(tone(c.from, c.freq, c.from, 0.5), c.from), c.to);
        const std::size_t margin = out.frames() / 8;
        const double level = rms(*out.left(), margin, out.frames() - margin);
        // Relative to the RMS of the input tone. Complete silence gives minus infinity, which
        // passes too.
        const double attenuation_db = 20 * std::log10(level / (0.5 / std::sqrt(2.0)));
        EXPECT_LT(attenuation_db, -90.0);
    }
}

TEST(SampleResample, UpThenDownRoundTripStaysClose) {
    // Band-limited noise-like signal: a sum of sines below 0.4 of Nyquist, faded in and out.
    const std::uint32_t from = 44100;
    const std::size_t frames = 30000;
    // The fixed seed gives the same signal on every run with a given standard library.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> freq(50.0, 0.4 * from / 2), phase(0, 6.28);
    std::vector<float> signal(frames, 0.0f);
    // Twelve tones of 0.05 add up to 0.6 at most, so the signal stays within full scale.
    for (int k = 0; k < 12; ++k) {
        const auto part = tone(frames, freq(rng), from, 0.05, phase(rng));
        for (std::size_t i = 0; i < frames; ++i) signal[i] += part[i];
    }
    // Frame 0 and the last frame are both scaled to zero, so the signal meets the silence around
    // it without a step that the filter would smear.
    for (std::size_t i = 0; i < 2000; ++i) {
        const float fade = static_cast<float>(i) / 2000.0f;
        signal[i] *= fade;
        signal[frames - 1 - i] *= fade;
    }
    for (const std::uint32_t via : {48000u, 96000u, 88200u}) {
        SCOPED_TRACE(via);
        const auto up = convert(mono(signal, from), via);
        const auto back = convert(up, from);
        // The loop below indexes the result by the original length, so a mismatch must stop here.
        // Rounding twice still returns it: 30000 frames become 32653 at 48000 Hz, and 29999.94
        // rounds back to 30000.
        ASSERT_EQ(back.frames(), frames);
        double worst = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            // Frames are compared at the same index with no alignment, so a delay left in by
            // either conversion would show up as error too.
            worst = std::max(worst, static_cast<double>(std::fabs((*back.left())[i] - signal[i])));
        }
        EXPECT_LT(worst, 1e-3);
    }
}

TEST(SampleResample, StartAndLoopPointsStayInPlace) {
    // A click at frame m must land at m * ratio in the output, within one frame.
    for (const auto& [from, to] : RATE_PAIRS) {
        SCOPED_TRACE(fmt::format("{} -> {}", from, to));
        const std::size_t frames = 9000;
        // The first and last frames are included because there the kernel reaches past the sample.
        const std::size_t marks[] = {0, 1, 500, 4444, 8999};
        for (std::size_t m : marks) {
            std::vector<float> click(frames, 0.0f);
            click[m] = 1.0f;
            const auto out = convert(mono(click, from), to);
            const auto& v = *out.left();
            const auto peak = static_cast<std::size_t>(std::max_element(v.begin(), v.end()) - v.begin());
            const double expected = static_cast<double>(m) * to / from;
            // Subtracted as doubles, since the peak may come before the expected place. Frame 8999
            // at 96000 -> 44100 is expected at 4133.92, while the last of the 4134 output frames
            // is 4133, so the tolerance is nearly used up.
            EXPECT_LE(std::fabs(static_cast<double>(peak) - expected), 1.0) << "click at " << m;
        }
    }
}

TEST(SincResampler, RefusesSettingsItCannotRun) {
    EXPECT_FALSE(sinc_resampler::SincResampler::create(0, 48000, 1));
    EXPECT_FALSE(sinc_resampler::SincResampler::create(48000, 44100, 3));
    auto r = sinc_resampler::SincResampler::create(48000, 44100, 1);
    ASSERT_TRUE(r);
    // The buffer really holds the 2048 frames the call names, so the call would stay inside it
    // even if it were accepted.
    std::vector<float> big(2048), out;
    const float* in[1] = {big.data()};
    std::vector<float>* outs[1] = {&out};
    EXPECT_FALSE(r->process_chunk(in, 2048, outs, 100000));
}

}  // namespace

}  // namespace sample_resample_test
