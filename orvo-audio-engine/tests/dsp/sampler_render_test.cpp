// Sampler rendering: envelopes over rates and block sizes, track parameters,
// one-shot ends, loops, releases, faults, plane bounds and no allocation.
#include "sampler/sampler_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "alloc_guard.h"
#include "sampler/sample_levels.h"
#include "sampler/sampler_voices.h"
#include "voice_engines.h"
#include "voice_test_util.h"

namespace sampler_render_test {

namespace {

using sampler_voices::sampler_note_on_scoped;
using sampler_voices::sampler_register_buffer;
using voice_engines::VoiceEngines;
using voice_test::Stage;

// The defaults describe a plain one-shot: buffer 7 from its start at its own rate, centred,
// unfiltered, 1 ms attack, full sustain, 10 ms release. Times are in milliseconds. A loop of -1
// asks for none, and a hold_duration of 0 means that the note does not release itself. Tests set
// only what they are about.
struct Note {
    std::uint32_t track = 1;
    std::uint32_t voice = 1;
    std::int32_t scope = 0;
    std::uint32_t buffer = 7;
    float start = 0.0f;
    float rate = 1.0f;
    float gain = 1.0f;
    float pan = 0.0f;
    float loop_start = -1.0f;
    float loop_end = -1.0f;
    float delay = 0.0f, attack = 1.0f, hold = 0.0f, decay = 0.0f, sustain = 1.0f, release = 10.0f, hold_duration = 0.0f;
    std::uint32_t filter = 0;
    float cutoff = 0.0f;
    float q = 0.707f;
};

// Passes the fields on in the order the engine call wants and returns its status, where 0 means
// the note started. Track records are not an argument, so track parameters can reach a voice only
// when it is rendered.
std::int32_t play(VoiceEngines& e, const Note& n, float sample_rate) {
    return sampler_note_on_scoped(e, n.track, n.voice, n.scope, n.buffer, 0, n.start, n.rate, n.gain, n.pan, 0.0f, 0.0f,
                                  n.loop_start, n.loop_end, n.delay, n.attack, n.hold, n.decay, n.sustain, n.release,
                                  n.hold_duration, n.filter, n.cutoff, n.q, sample_rate);
}

// Cuts the fraction off: 136 ms at 44100 is 5997.6 and gives 5997. The checks below keep a
// millisecond or more from most envelope corners, so a lost frame does not matter.
std::size_t ms(double milliseconds, double rate) { return static_cast<std::size_t>(milliseconds / 1000.0 * rate); }

// One over the square root of two, the gain of each channel at pan 0 under an equal-power pan law.
constexpr float PAN_CENTRE = 0.70710677f;

TEST(SamplerRenderMatrix, EnvelopeRegionsOverRatesAndBlockSizes) {
    const float rates[] = {8000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};
    const std::uint64_t blocks[] = {1, 7, 64, 127, 256, 1000};
    // Track 1 is listed second, so its sound belongs in plane 1, the index given to render_blocks.
    // A lookup that took the track id for the plane's position would fail here.
    const auto records = voice_test::track_records({3, 1});
    for (float rate : rates) {
        const std::size_t total = ms(200, rate);
        // The buffer lasts 300 ms and only 200 ms are rendered, so the end of the sample plays no
        // part and the envelope alone ends the voice.
        const auto buffer = voice_test::sine(ms(300, rate), 0.01);
        std::vector<float> reference;
        for (std::uint64_t block : blocks) {
            auto e = VoiceEngines::boxed();
            e->set_sampler_voice_limit(8);
            ASSERT_EQ(sampler_register_buffer(*e, 7, buffer.data(), buffer.data(), buffer.size(), nullptr, rate, rate,
                                              -1, -1),
                      0);
            // The timeline is silence to 20 ms, attack to 25, sustain to 125 and release to 135.
            // The windows checked below, 30 to 120, 126 to 134 and from 136, lie inside those
            // regions.
            Note n;
            n.gain = 0.5f;
            n.delay = 20.0f;
            n.attack = 5.0f;
            n.release = 10.0f;
            n.hold_duration = 100.0f;  // releases itself at 20 + 5 + 100 ms
            ASSERT_EQ(play(*e, n, rate), 0);
            const auto out = voice_test::render_blocks(*e, Stage::Sampler, records, 1, total, block, rate);
            const std::string where = "rate " + std::to_string(rate) + " block " + std::to_string(block);
            EXPECT_EQ(voice_test::peak(out.left, 0, ms(20, rate)), 0.0f) << where;
            // A sine's RMS is its peak over the square root of two, so this is 0.5 x 0.7071 /
            // 1.4142 = 0.25.
            const double sustain_rms = 0.5 * PAN_CENTRE / std::sqrt(2.0);
            EXPECT_NEAR(voice_test::rms(out.left, ms(30, rate), ms(120, rate)), sustain_rms, 0.01) << where;
            EXPECT_NEAR(voice_test::rms(out.right, ms(30, rate), ms(120, rate)), sustain_rms, 0.01) << where;
            // A straight ramp from 0.9 to 0.1 has an RMS of about 0.55 of the sustain level. The
            // limit is looser because at 8 kHz the window holds 64 samples of a sine whose period
            // is 100, less than one cycle.
            EXPECT_LT(voice_test::rms(out.left, ms(126, rate), ms(134, rate)), sustain_rms * 0.8) << where;
            EXPECT_EQ(voice_test::peak(out.left, ms(136, rate), total), 0.0f) << where;
            EXPECT_FALSE(e->sampler_voices[0].active) << where;
            EXPECT_EQ(e->sampler_counters.active_voices, 0u) << where;
            // Block boundaries do not change the sound.
            if (reference.empty()) {
                // Block size 1 comes first and becomes the reference. The others must equal it bit
                // for bit, so any state that is rounded or restarted at a block boundary fails,
                // however small the difference.
                reference = out.left;
            } else {
                EXPECT_EQ(out.left, reference) << where;
            }
        }
    }
}

TEST(SamplerRender, DelayAdvancesThePlayPosition) {
    const float rate = 48000.0f;
    std::vector<float> ramp(10000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 10000.0f;
    auto e = VoiceEngines::boxed();
    ASSERT_EQ(sampler_register_buffer(*e, 7, ramp.data(), ramp.data(), ramp.size(), nullptr, rate, rate, -1, -1), 0);
    Note n;
    n.delay = 50.0f;  // 2400 samples
    n.attack = 1.0f;  // 48 samples
    n.rate = 1.5f;
    ASSERT_EQ(play(*e, n, rate), 0);
    const auto out = voice_test::render_blocks(*e, Stage::Sampler, voice_test::track_records({1}), 0, 3000, 256, rate);
    // Frame 2400 is the first of the attack and still has gain 0, which is why the silence covers
    // 2401 frames and not 2400.
    EXPECT_EQ(voice_test::peak(out.left, 0, 2401), 0.0f);
    // After the attack the output is the buffer at 1.5 x the elapsed frames.
    for (std::size_t t : {2460u, 2700u, 2999u}) {
        // An odd t lands between samples: 2999 x 1.5 is 4498.5 but the index is cut to 4498. Half
        // a ramp step is 0.00005, well inside the tolerance.
        EXPECT_NEAR(out.left[t], ramp[t * 3 / 2] * PAN_CENTRE, 2e-4f) << t;
    }
}

TEST(SamplerRender, InstrumentTimeMapping) {
    struct Case {
        float own, param, longest, ms;
    };
    // A parameter of 0.5 keeps the note's own time, 0 gives 1 ms and 1 gives the longest. Between
    // them the scale is geometric: 0.25 is the root of 1 x 80, or 8.94, and 0.75 the root of 80 x
    // 10000, or 894.4. Values below 0 act as 0, and an own time that is under 1 ms or not a number
    // counts as 1 ms.
    const Case cases[] = {
        {80.0f, 0.5f, 10000.0f, 80.0f},      {80.0f, 1.0f, 10000.0f, 10000.0f}, {80.0f, 0.0f, 10000.0f, 1.0f},
        {80.0f, -2.0f, 10000.0f, 1.0f},      {2.0f, 1.0f, 5000.0f, 5000.0f},    {80.0f, 0.25f, 10000.0f, 8.944272f},
        {80.0f, 0.75f, 10000.0f, 894.4272f}, {0.2f, 0.5f, 5000.0f, 1.0f},       {NAN, 0.5f, 5000.0f, 1.0f},
    };
    for (const auto& c : cases) {
        // The tolerance grows with the result, since 10 s and 1 ms cannot share one absolute
        // limit.
        EXPECT_NEAR(sampler_render::map_instrument_time(c.own, c.param, c.longest), c.ms, c.ms * 1e-5f)
            << c.own << " " << c.param;
    }
}

TEST(SamplerRender, TrackParametersSetTimesToneAndLevel) {
    const float rate = 48000.0f;
    std::vector<float> dc(48000, 1.0f);
    struct Case {
        float attack_p, release_p, tone, level;
        std::uint32_t attack_samples, release_samples;
        float cutoff_used;
    };
    const Case cases[] = {
        {0.5f, 0.5f, 0.5f, 1.0f, 96, 3840, 1000.0f},        // own times 2 ms and 80 ms, cutoff unchanged
        {1.0f, 1.0f, 1.0f, 2.0f, 240000, 480000, 2000.0f},  // 5 s attack, 10 s release, cutoff doubled
        {0.0f, 0.0f, 0.0f, NAN, 48, 48, 500.0f},            // 1 ms each, cutoff halved, NaN level neutral
        {0.5f, 0.5f, 1.0f, 20.0f, 96, 3840, 2000.0f},       // level clamped to +24 dB
    };
    for (const auto& c : cases) {
        auto e = VoiceEngines::boxed();
        ASSERT_EQ(sampler_register_buffer(*e, 7, dc.data(), dc.data(), dc.size(), nullptr, rate, rate, -1, -1), 0);
        Note n;
        n.attack = 2.0f;
        n.release = 80.0f;
        n.filter = 1;
        n.cutoff = 1000.0f;
        ASSERT_EQ(play(*e, n, rate), 0);
        auto records = voice_test::track_records({1});
        // Records 11 to 14 are level, tone, attack and release of the first track. They are set
        // after the note has started, so the sample counts checked below must come from the
        // render.
        records[11] = c.level;
        records[12] = c.tone;
        records[13] = c.attack_p;
        records[14] = c.release_p;
        // One block is enough for the voice to take up the parameters; the sound itself is not
        // examined.
        voice_test::render_blocks(*e, Stage::Sampler, records, 0, 64, 64, rate);
        const auto& v = e->sampler_voices[0];
        EXPECT_EQ(v.attack_samples, c.attack_samples) << c.attack_p;
        EXPECT_EQ(v.release_samples, c.release_samples) << c.release_p;
        // The expected values come from the engine's own coefficient function, so this checks
        // which cutoff was chosen, not the filter formula.
        const auto expect = sampler_voices::lowpass_coefficients(c.cutoff_used, 0.707f, rate);
        EXPECT_FLOAT_EQ(v.b0, expect.b0) << c.tone;
        EXPECT_FLOAT_EQ(v.a1, expect.a1) << c.tone;
    }
    // The filtered cutoff stays within 20 Hz .. 0.45 x rate.
    const auto top = sampler_voices::lowpass_coefficients(15000.0f * 2.0f, 0.707f, rate);
    const auto capped = sampler_voices::lowpass_coefficients(21600.0f, 0.707f, rate);
    EXPECT_EQ(top.b0, capped.b0);
}

TEST(SamplerRender, LevelParameterScalesOutput) {
    const float rate = 48000.0f;
    std::vector<float> dc(4800, 1.0f);
    auto render_with_level = [&](float level) {
        auto e = VoiceEngines::boxed();
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // lambda that returns a float.
        EXPECT_EQ(sampler_register_buffer(*e, 7, dc.data(), dc.data(), dc.size(), nullptr, rate, rate, -1, -1), 0);
        EXPECT_EQ(play(*e, Note{}, rate), 0);
        auto records = voice_test::track_records({1});
        records[11] = level;
        // Frame 500 lies past the 48-sample attack and far from the end of the 4800-frame buffer.
        // With a constant input of 1 the output there is simply the gain.
        return voice_test::render_blocks(*e, Stage::Sampler, records, 0, 1000, 256, rate).left[500];
    };
    EXPECT_NEAR(render_with_level(1.0f), PAN_CENTRE, 1e-6f);
    EXPECT_NEAR(render_with_level(2.0f), 2.0f * PAN_CENTRE, 1e-6f);
    // 100 is held at 15.848932, which is 10^(24/20) or +24 dB. A negative level counts as 0 and
    // does not invert the signal.
    EXPECT_NEAR(render_with_level(100.0f), 15.848932f * PAN_CENTRE, 1e-4f);
    EXPECT_NEAR(render_with_level(-1.0f), 0.0f, 1e-6f);
}

TEST(SamplerRender, OneShotEndsWithThreeMillisecondFade) {
    const float rates[] = {44100.0f, 48000.0f};
    for (float rate : rates) {
        const std::size_t frames = 4800;
        std::vector<float> dc(frames, 1.0f);
        auto e = VoiceEngines::boxed();
        ASSERT_EQ(sampler_register_buffer(*e, 7, dc.data(), dc.data(), frames, nullptr, rate, rate, -1, -1), 0);
        ASSERT_EQ(play(*e, Note{}, rate), 0);
        const auto out =
            voice_test::render_blocks(*e, Stage::Sampler, voice_test::track_records({1}), 0, 6000, 100, rate);
        // 144 frames at 48000 and 132.3 at 44100. The span is kept as a fraction because the fade
        // is not rounded to whole frames.
        const double span = 0.003 * rate;
        EXPECT_NEAR(out.left[frames - 1 - static_cast<std::size_t>(2 * span)], PAN_CENTRE, 1e-5f);
        const auto half = frames - 1 - static_cast<std::size_t>(span / 2);
        // At 48000 this is frame 4799 - 72 = 4727 with gain 72 / 144 = 0.5. At 44100 the 66.15 is
        // cut to 66 and the gain is 66 / 132.3 = 0.4989, hence the formula in place of a plain
        // half.
        EXPECT_NEAR(out.left[half], PAN_CENTRE * static_cast<float>((frames - 1 - half) / span), 1e-4f);
        EXPECT_EQ(out.left[frames - 1], 0.0f);
        EXPECT_EQ(voice_test::peak(out.left, frames, out.left.size()), 0.0f);
        EXPECT_FALSE(e->sampler_voices[0].active);
        // The voice stops exactly at the buffer length, although rendering goes on to frame 6000.
        EXPECT_EQ(e->sampler_voices[0].play_position, static_cast<double>(frames));
    }
}

TEST(SamplerRender, LoopWrapsAndCrossfadesWithSmoothstep) {
    const float rate = 48000.0f;
    std::vector<float> ramp(3000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 1000.0f;
    auto e = VoiceEngines::boxed();
    ASSERT_EQ(sampler_register_buffer(*e, 7, ramp.data(), ramp.data(), ramp.size(), nullptr, rate, rate, -1, -1), 0);
    Note n;
    n.loop_start = 1000.0f;
    n.loop_end = 2000.0f;  // crossfade min(480, 250, 1000) = 250 frames
    n.start = 1500.0f;
    ASSERT_EQ(play(*e, n, rate), 0);
    ASSERT_EQ(e->sampler_voices[0].loop_crossfade, 250.0);
    const auto out = voice_test::render_blocks(*e, Stage::Sampler, voice_test::track_records({1}), 0, 1700, 128, rate);
    // Output frame t reads position 1500 + t (level 1 after the 2 ms attack).
    auto expected = [&](double pos) {
        double l = ramp[static_cast<std::size_t>(pos)];
        if (pos >= 1750.0) {
            const double t = std::min(1.0, (pos - 1750.0) / 250.0);
            const double s = (3.0 - 2.0 * t) * t * t;
            l += (ramp[static_cast<std::size_t>(pos - 1000.0)] - l) * s;
        }
        return l * PAN_CENTRE;
    };
    for (std::size_t t : {200u, 250u, 300u, 375u, 450u, 499u})
        EXPECT_NEAR(out.left[t], expected(1500.0 + t), 1e-5) << t;
    // Across the wrap the signal is continuous: frame 499 reads ~0.999, frame 500 reads 1.0.
    EXPECT_NEAR(out.left[500], ramp[1000] * PAN_CENTRE, 1e-5);
    // The steepest part of the crossfade moves about 0.0035 a frame, while a bare jump from 2.0 to
    // 1.0 would be about 0.7. The check starts after the attack, whose own steps of about 0.022
    // would exceed the limit.
    for (std::size_t t = 101; t < 1700; ++t) EXPECT_LT(std::fabs(out.left[t] - out.left[t - 1]), 0.01f) << t;
    EXPECT_TRUE(e->sampler_voices[0].wrapped);
    EXPECT_TRUE(e->sampler_voices[0].active);
}

TEST(SamplerRender, ReleaseRampsFromTheCurrentLevel) {
    const float rate = 48000.0f;
    std::vector<float> dc(96000, 1.0f);
    // Self-release from sustain 0.5: decay 1 ms to 0.5, released 50 ms in.
    {
        auto e = VoiceEngines::boxed();
        ASSERT_EQ(sampler_register_buffer(*e, 7, dc.data(), dc.data(), dc.size(), nullptr, rate, rate, -1, -1), 0);
        Note n;
        n.attack = 1.0f;
        n.decay = 1.0f;
        n.sustain = 0.5f;
        n.release = 10.0f;  // 480 samples
        n.hold_duration = 50.0f;
        ASSERT_EQ(play(*e, n, rate), 0);
        const auto out =
            voice_test::render_blocks(*e, Stage::Sampler, voice_test::track_records({1}), 0, 4000, 333, rate);
        // The hold duration counts from the end of the attack and hold stages, so the 1 ms decay
        // runs inside it and is not added.
        const std::size_t at = 2400 + 48;  // hold duration + delay + attack + hold
        EXPECT_NEAR(out.left[at - 10], 0.5f * PAN_CENTRE, 1e-5f);
        // The first release step is already one 480th down. Halfway, at 240, the level is 0.25, so
        // the ramp is linear and starts from the sustain level, not from full scale.
        EXPECT_NEAR(out.left[at + 1], 0.5f * PAN_CENTRE * (1.0f - 1.0f / 480.0f), 1e-5f);
        EXPECT_NEAR(out.left[at + 240], 0.25f * PAN_CENTRE, 1e-5f);
        EXPECT_EQ(voice_test::peak(out.left, at + 480, out.left.size()), 0.0f);
        EXPECT_FALSE(e->sampler_voices[0].active);
    }
    // Note-off in the middle of the attack: no jump.
    {
        auto e = VoiceEngines::boxed();
        ASSERT_EQ(sampler_register_buffer(*e, 7, dc.data(), dc.data(), dc.size(), nullptr, rate, rate, -1, -1), 0);
        Note n;
        n.attack = 20.0f;  // 960 samples
        n.release = 20.0f;
        ASSERT_EQ(play(*e, n, rate), 0);
        const auto records = voice_test::track_records({1});
        // Stops halfway through the 960-sample attack, where the gain is near 0.5. The engine is
        // kept, so the next render carries on with the same voice and its frame 0 is the first
        // after the note-off.
        auto a = voice_test::render_blocks(*e, Stage::Sampler, records, 0, 480, 480, rate);
        EXPECT_EQ(sampler_voices::sampler_note_off(*e, 1, 1, 0), 1u);
        auto b = voice_test::render_blocks(*e, Stage::Sampler, records, 0, 2000, 480, rate);
        // Allows two attack steps. A release that began at full level would jump by about 0.35
        // here.
        EXPECT_NEAR(b.left[0], a.left[479], 2.0f / 960.0f);
        EXPECT_LT(b.left[0], 0.5f * PAN_CENTRE + 1e-3f);
        EXPECT_LT(b.left[100], b.left[0]);
        EXPECT_EQ(voice_test::peak(b.left, 961, 2000), 0.0f);
    }
}

// A buffer id registered again with fewer frames while a looping voice plays it:
// the voice must not read past the new buffer.
TEST(SamplerRenderFaults, LoopEndCappedByReRegisteredBuffer) {
    const float rate = 48000.0f;
    std::vector<float> first(2000, 0.5f);
    // The new, shorter buffer sits at the front of memory that holds huge values after it.
    std::vector<float> memory(20000, 1000.0f);
    for (std::size_t i = 0; i < 500; ++i) memory[i] = 0.25f;
    struct Case {
        std::uint64_t new_frames;
        bool still_loops;
    };
    // With 500 frames the loop start at 100 is still inside the buffer and the loop is cut short
    // at the new end. With 50 it lies outside, nothing is left to loop and the voice ends.
    const Case cases[] = {{500, true}, {50, false}};
    for (const auto& c : cases) {
        auto e = VoiceEngines::boxed();
        ASSERT_EQ(sampler_register_buffer(*e, 7, first.data(), first.data(), first.size(), nullptr, rate, rate, -1, -1),
                  0);
        Note n;
        n.loop_start = 100.0f;
        n.loop_end = 1900.0f;
        ASSERT_EQ(play(*e, n, rate), 0);
        const auto records = voice_test::track_records({1});
        // Puts the voice at frame 256 before the id is registered again: inside the buffer of 500
        // frames, past the end of the one of 50.
        voice_test::render_blocks(*e, Stage::Sampler, records, 0, 256, 256, rate);
        ASSERT_EQ(
            sampler_register_buffer(*e, 7, memory.data(), memory.data(), c.new_frames, nullptr, rate, rate, -1, -1), 0);
        const auto out = voice_test::render_blocks(*e, Stage::Sampler, records, 0, 6000, 256, rate);
        // Both buffers stay at or below 0.5, so a single read among the values of 1000 would break
        // this bound.
        EXPECT_LE(voice_test::peak(out.left, 0, out.left.size()), 0.5f * PAN_CENTRE + 1e-4f) << c.new_frames;
        EXPECT_EQ(e->sampler_voices[0].active, c.still_loops) << c.new_frames;
        if (c.still_loops) {
            EXPECT_NEAR(out.left[5000], 0.25f * PAN_CENTRE, 1e-5f);
            EXPECT_LT(e->sampler_voices[0].play_position, 500.0);
        }
    }
}

// A very long hold at a high rate must not wrap the self-release threshold.
TEST(SamplerRenderFaults, LongHoldDoesNotReleaseAtOnce) {
    const float rate = 192000.0f;
    std::vector<float> dc(192000, 1.0f);
    auto e = VoiceEngines::boxed();
    ASSERT_EQ(sampler_register_buffer(*e, 7, dc.data(), dc.data(), dc.size(), nullptr, rate, rate, 0, 192000), 0);
    Note n;
    n.attack = 1.0f;
    n.delay = 2.0f;
    // 32,768,000 ms at 192 samples each is 6,291,456,000 samples, more than the 4,294,967,295 a
    // u32 can hold.
    n.hold_duration = 65536.0f * 500.0f;  // 65,536 beats at 120 BPM, in ms
    ASSERT_EQ(play(*e, n, rate), 0);
    ASSERT_EQ(e->sampler_voices[0].hold_duration_samples, 0xFFFFFFFFu);  // saturated, not wrapped
    // The delay and attack add 576 samples to a hold that is already at the maximum. A 32-bit sum
    // would wrap to 575 and release the note well inside these 4000 frames.
    const auto out = voice_test::render_blocks(*e, Stage::Sampler, voice_test::track_records({1}), 0, 4000, 512, rate);
    EXPECT_FALSE(e->sampler_voices[0].released());
    EXPECT_TRUE(e->sampler_voices[0].active);
    EXPECT_NEAR(out.left[3999], PAN_CENTRE, 1e-6f);
}

TEST(SamplerRenderFaults, ReleaseRunsOutWhenTheEnvelopeClockIsFull) {
    // A note held for ~25 hours at 48 kHz fills the u32 envelope clock; its
    // release must still run out instead of holding one level for ever.
    const float rate = 48000.0f;
    std::vector<float> dc(4800, 1.0f);
    auto e = VoiceEngines::boxed();
    ASSERT_EQ(sampler_register_buffer(*e, 7, dc.data(), dc.data(), dc.size(), nullptr, rate, rate, 0, 4800), 0);
    ASSERT_EQ(play(*e, Note{}, rate), 0);  // looping, 10 ms release
    // Sets the clock by hand to 21 ticks below its maximum, while the release needs 480 samples.
    // It has to happen before the note-off, so that the release begins with the clock almost full.
    e->sampler_voices[0].elapsed = 0xFFFFFFFEu - 20;
    ASSERT_EQ(sampler_voices::sampler_note_off(*e, 1, 1, 0), 1u);
    const auto out = voice_test::render_blocks(*e, Stage::Sampler, voice_test::track_records({1}), 0, 2000, 256, rate);
    EXPECT_FALSE(e->sampler_voices[0].active);
    EXPECT_EQ(voice_test::peak(out.left, 480, 2000), 0.0f);
}

TEST(SamplerRender, NeverWritesPastThePlaneWhateverTheSegmentLength) {
    const float rate = 48000.0f;
    std::vector<float> dc(48000, 1.0f);
    auto e = VoiceEngines::boxed();
    ASSERT_EQ(sampler_register_buffer(*e, 7, dc.data(), dc.data(), dc.size(), nullptr, rate, rate, -1, -1), 0);
    Note n;
    n.track = 2;  // the last of two planes
    ASSERT_EQ(play(*e, n, rate), 0);
    const std::uint64_t stride = 64;
    const float sentinel = 12345.0f;
    // Three planes are allocated but the context is told of two, so the third shows any write past
    // the end. The first two start at zero so that silence on track 1 can be checked.
    std::vector<float> left(3 * stride, sentinel), right(3 * stride, sentinel);
    std::fill(left.begin(), left.begin() + 2 * stride, 0.0f);
    std::fill(right.begin(), right.begin() + 2 * stride, 0.0f);
    const auto records = voice_test::track_records({1, 2});
    sampler_render::SamplerRenderContext ctx{
        left.data(), right.data(), stride, records.data(), 2, track_lookup::TRACK_RECORD_STRIDE};
    // Asks for 500 frames although a plane holds 64. Only the 64 that fit may be written, while
    // the voice must still move on by the full 500 to stay in time.
    sampler_render::render_sampler_voices(*e, ctx, 500, rate);
    for (std::size_t i = 2 * stride; i < 3 * stride; ++i) {
        ASSERT_EQ(left[i], sentinel) << i;
        ASSERT_EQ(right[i], sentinel) << i;
    }
    EXPECT_GT(left[2 * stride - 1], 0.5f);                 // the plane itself was written
    EXPECT_EQ(voice_test::peak(left, 0, stride), 0.0f);    // track 1 untouched
    EXPECT_EQ(e->sampler_voices[0].play_position, 500.0);  // the voice still advanced
}

TEST(SamplerRender, VoiceWithoutTrackOrBufferRetires) {
    const float rate = 48000.0f;
    std::vector<float> dc(4800, 1.0f);
    auto e = VoiceEngines::boxed();
    ASSERT_EQ(sampler_register_buffer(*e, 7, dc.data(), dc.data(), dc.size(), nullptr, rate, rate, -1, -1), 0);
    Note a;
    a.track = 9;  // no such track
    Note b;
    b.voice = 2;
    ASSERT_EQ(play(*e, a, rate), 0);
    ASSERT_EQ(play(*e, b, rate), 0);
    voice_test::render_blocks(*e, Stage::Sampler, voice_test::track_records({1}), 0, 64, 64, rate);
    EXPECT_FALSE(e->sampler_voices[0].active);
    EXPECT_TRUE(e->sampler_voices[1].active);
    // Clears the flag directly while the second voice is playing. The next render has to notice
    // and retire it, as it did the voice without a track.
    e->sampler_buffers[0].registered = false;
    voice_test::render_blocks(*e, Stage::Sampler, voice_test::track_records({1}), 0, 64, 64, rate);
    EXPECT_FALSE(e->sampler_voices[1].active);
    EXPECT_EQ(e->sampler_counters.active_voices, 0u);
}

TEST(SamplerRenderAlloc, SevenHundredSixtyEightVoicesAllocateNothing) {
    const float rate = 48000.0f;
    const auto mono = voice_test::sine(96000, 0.003);
    const auto levels = sample_levels::SampleLevels::build(mono.data(), mono.size(), mono.data(), mono.size());
    auto e = VoiceEngines::boxed();
    ASSERT_EQ(sampler_register_buffer(*e, 7, mono.data(), mono.data(), mono.size(), &levels, rate, rate, -1, -1), 0);
    ASSERT_EQ(sampler_register_buffer(*e, 8, mono.data(), mono.data(), mono.size(), nullptr, rate, rate, 1000, 40000),
              0);
    std::vector<std::uint32_t> ids;
    for (std::uint32_t t = 1; t <= 16; ++t) ids.push_back(t);
    const auto records = voice_test::track_records(ids);
    std::vector<float> pl(16 * 256), pr(16 * 256);
    const float rates_used[] = {1.0f, 0.5f, 1.37f, 2.3f, 5.0f, 0.9f};
    std::size_t started = 0;
    {
        // Whatever allocates on purpose, such as the sine, the summaries, the records and the
        // planes, is made above, so the guard counts only the engine's own work from note-on to
        // release.
        test_support::AllocGuard guard;
        for (std::uint32_t i = 0; i < 768; ++i) {
            Note n;
            n.track = 1 + i % 16;
            n.voice = i + 1;
            // Every third voice takes the looping buffer without summaries. As the rates repeat
            // every six, that buffer meets 1.0 and 2.3, and the one with summaries meets 0.5,
            // 1.37, 5.0 and 0.9.
            n.buffer = (i % 3 == 0) ? 8 : 7;
            n.rate = rates_used[i % 6];
            n.filter = i % 2;
            n.cutoff = 2000.0f;
            n.hold_duration = (i % 5 == 0) ? 20.0f : 0.0f;
            started += play(*e, n, rate) == 0 ? 1 : 0;
        }
        for (int block = 0; block < 8; ++block) {
            std::fill(pl.begin(), pl.end(), 0.0f);
            std::fill(pr.begin(), pr.end(), 0.0f);
            sampler_render::SamplerRenderContext ctx{pl.data(),      pr.data(), 256,
                                                     records.data(), 16,        track_lookup::TRACK_RECORD_STRIDE};
            sampler_render::render_sampler_voices(*e, ctx, 256, rate);
        }
        sampler_voices::sampler_release_all_by_scope(*e, 0);
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.frees(), 0u);
    }
    EXPECT_EQ(started, 768u);
    // Voices with i divisible by 5, 154 of them, finish after 1 + 20 + 10 = 31 ms, within the 42.7
    // ms rendered. That leaves 614; the release by scope does not lower it, because no block is
    // rendered afterwards.
    EXPECT_GT(e->sampler_counters.active_voices, 600u);
    EXPECT_GT(voice_test::peak(pl, 0, pl.size()), 0.0f);
}

// The run loops work a run's positions out as pos + k * step where that is
// exact; wherever it is claimed, adding the step k times must give the same.
struct StepCase {
    const char* name;
    double pos;
    double step;
    std::uint64_t frames;
    bool exact;
};

// Worked out in float and then widened, so the step has at most 24 significant bits. That leaves a
// double enough spare bits to add it hundreds of times without rounding.
double float_rate(int semitones) { return static_cast<double>(std::exp2(static_cast<float>(semitones) / 12.0f)); }

// A position reached by adding a step many times (as a voice's position is).
double walked(double step, int times, double wrap) {
    double p = 0.0;
    for (int i = 0; i < times; ++i) {
        // One subtraction per step is enough because the steps used here are below 1 and the wrap
        // is 4800.
        p += step;
        if (p >= wrap) p -= wrap;
    }
    return p;
}

// GoogleTest finds this by argument lookup, so it must stay in the same namespace as StepCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class ExactSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(ExactSteps, ClaimedOnlyWhereAddingGivesTheSame) {
    const StepCase& c = GetParam();
    const bool claimed = sampler_render::exact_steps(c.pos, c.step, c.frames);
    EXPECT_EQ(claimed, c.exact);
    // Where exactness is not claimed there is nothing more to hold, as the two ways of reaching a
    // position may then differ.
    if (!claimed) return;
    double p = c.pos;
    // Runs to frames inclusive, since the position after the last frame is the one a voice goes on
    // from.
    for (std::uint64_t k = 0; k <= c.frames; ++k) {
        const double product = static_cast<double>(k) * c.step;
        ASSERT_EQ(p, c.pos + product) << "after " << k << " steps";
        p += c.step;
    }
}

const double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// A false entry means that the claim must be withheld, not that the sums differ: 2^52 + 1 is still
// an exact double. The ratio 0.91875 and the position 0.1 have no finite binary form, and adding
// 4.0 to the tiny position loses it altogether.
INSTANTIATE_TEST_SUITE_P(
    Positions, ExactSteps,
    ::testing::Values(StepCase{"FloatRateFromZero", 0.0, float_rate(5), 256, true},
                      StepCase{"FloatRateAfterLoopWraps", walked(float_rate(-7), 100000, 4800.0), float_rate(-7), 256,
                               true},
                      StepCase{"SlowestRate", walked(1.0 / 64.0, 999, 4800.0), 1.0 / 64.0, 256, true},
                      StepCase{"UnitStep", 3.0, 1.0, 256, true},
                      StepCase{"FallingStep", 100.0, -float_rate(3), 256, true},
                      StepCase{"RateRatioOfTwoSampleRates", 0.5, 44100.0 / 48000.0, 256, false},
                      StepCase{"PositionOffTheGrid", 0.1, 0.5, 256, false},
                      StepCase{"SumsBeyondFiftyTwoBits", 4503599627370496.0, 1.0, 8, false},
                      StepCase{"TinyPositionAgainstCoarseStep", 4.9e-324, 4.0, 8, false},
                      StepCase{"PositionNotANumber", NOT_A_NUMBER, 1.0, 8, false},
                      StepCase{"StepNotFinite", 0.0, std::numeric_limits<double>::infinity(), 8, false},
                      StepCase{"ZeroStep", 0.0, 0.0, 8, false}),
    [](const ::testing::TestParamInfo<StepCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace

}  // namespace sampler_render_test
