// What the mix segment puts out, frame by frame: the synthetic source, an
// insert's enable and disable crossfade from wherever its fade stands, the
// fading passes of removed inserts, the send-level glide, the dynamics
// meters and the slot counts of the audible tracks.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "mixer/mixer.h"
#include "render_fixture.h"

namespace mix_segment_output_test {

namespace {

using namespace render_test;

constexpr float PI = std::numbers::pi_v<float>;
const float CENTRE = std::cos(PI / 4.0f);  // equal-power pan at centre

std::string effect(std::uint32_t track, std::uint32_t slot, const std::string& body) {
    return R"({"type":"set_effect","trackId":)" + std::to_string(track) + R"(,"slot":)" + std::to_string(slot) +
           R"(,"effect":)" + body + "}";
}

std::string source(bool on, float hz, float gain, float phase = 0.0f) {
    return R"({"type":"set_synthetic_source","trackId":1,"enabled":)" + std::string(on ? "true" : "false") +
           R"(,"frequencyHz":)" + num(hz) + R"(,"gain":)" + num(gain) + R"(,"phaseOffset":)" + num(phase) + "}";
}

// The mixer's own 10 ms crossfade step, as a float recursion.
float c10(float rate) { return std::exp(-1.0f / (0.01f * rate)); }
float step_towards(float fade, float target, float c) {
    const float next = target + (fade - target) * c;
    return std::fabs(next - target) < 1e-6f ? target : next;
}

// ---- the synthetic source ----

// The source is a sine at its clamped frequency and level whose phase runs
// on across blocks and chunks, whatever the block size.
TEST(MixSegmentOutput, TheSyntheticSourceIsOneContinuousSine) {
    struct Case {
        double rate;
        std::uint32_t block;
        float hz, gain, phase;
        float expected_hz, expected_gain;
    };
    const Case cases[] = {
        {48000.0, 128, 1000.0f, 0.5f, 0.0f, 1000.0f, 0.5f},
        {44100.0, 37, 440.0f, 0.25f, 1.0f, 440.0f, 0.25f},    // odd block, phase offset
        {48000.0, 1000, 3000.0f, 0.8f, 0.0f, 3000.0f, 0.8f},  // blocks of several chunks
        {96000.0, 333, 5.0f, 3.0f, 0.0f, 20.0f, 1.0f},        // both clamped
        {48000.0, 64, 20000.0f, 0.1f, 0.0f, 12000.0f, 0.1f},
    };
    for (const Case& c : cases) {
        Engine e(config_at(c.rate, c.block));
        e.send({R"({"type":"upsert_track","track":{"id":1,"gain":1}})", source(true, c.hz, c.gain, c.phase).c_str()});
        const std::size_t frames = 4 * c.block + 300;
        const auto out = e.render_frames(frames);
        const auto left = channel(out, 2, 0), right = channel(out, 2, 1);
        const double omega = 2.0 * std::numbers::pi * c.expected_hz / c.rate;
        double worst = 0.0;
        for (std::size_t i = 0; i < frames; ++i) {
            const double expected = c.expected_gain * CENTRE * std::sin(c.phase + omega * static_cast<double>(i));
            worst = std::max({worst, std::fabs(left[i] - expected), std::fabs(right[i] - expected)});
        }
        EXPECT_LT(worst, 2e-4) << c.rate << " Hz, block " << c.block << ", source " << c.hz;
    }
}

// ---- an insert's crossfade ----

// A compressor far below its threshold is a pure makeup gain: its wet
// signal is the dry one times 2, so the output shows the crossfade exactly.
const std::string DOUBLER = R"({"kind":"compressor","thresholdDb":0,"ratio":4,"kneeDb":0,"makeupDb":6.0206,"enabled":)";

// Enabling and disabling an insert moves its fade by the mixer's 10 ms step
// from where it stands: from 0 for a new slot, from mid-way when the other
// direction is cut short; once faded out the output is the dry signal.
TEST(MixSegmentOutput, AnInsertCrossfadesFromWhereItsFadeStands) {
    struct Step {
        std::uint32_t blocks;
        bool enabled;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"fresh enable", {{12, true}}},
        {"disable mid-way in", {{1, true}, {12, false}}},
        {"re-enable mid-way out", {{6, true}, {1, false}, {8, true}}},
        {"disable to silence", {{8, true}, {30, false}}},
    };
    const std::uint32_t block = 64;
    for (const Case& c : cases) {
        Engine dry(config_at(48000.0, block)), wet(config_at(48000.0, block));
        for (Engine* e : {&dry, &wet})
            e->send({R"({"type":"upsert_track","track":{"id":1,"gain":1}})", source(true, 200.0f, 0.1f).c_str()});
        float fade = 0.0f;
        const float k = c10(48000.0f);
        std::size_t frame = 0;
        double worst = 0.0;
        for (const Step& s : c.steps) {
            wet.send(js(effect(1, 0, DOUBLER + (s.enabled ? "true}" : "false}"))));
            for (std::uint32_t b = 0; b < s.blocks; ++b) {
                const auto d = channel(dry.render_frames(block), 2, 0);
                const auto w = channel(wet.render_frames(block), 2, 0);
                for (std::size_t i = 0; i < block; ++i, ++frame) {
                    fade = step_towards(fade, s.enabled ? 1.0f : 0.0f, k);
                    worst = std::max(worst, static_cast<double>(std::fabs(w[i] - d[i] * (1.0f + fade))));
                }
            }
        }
        EXPECT_LT(worst, 1e-5) << c.name;
        if (!c.steps.back().enabled && fade == 0.0f) {
            // Faded out: the dry signal, exactly.
            EXPECT_EQ(channel(wet.render_frames(block), 2, 0), channel(dry.render_frames(block), 2, 0)) << c.name;
        }
    }
}

// ---- removed inserts: the fading passes ----

// A removed compressor (an in-line kind) keeps crossfading its wet signal
// out from the fade it had, falling by the 10 ms step to nothing.
TEST(MixSegmentOutput, ARemovedInlineInsertFadesOutFromItsCurrentFade) {
    const std::uint32_t block = 64;
    for (const std::uint32_t blocks_in : {2u, 20u}) {
        Engine dry(config_at(48000.0, block)), wet(config_at(48000.0, block));
        for (Engine* e : {&dry, &wet})
            e->send({R"({"type":"upsert_track","track":{"id":1,"gain":1}})", source(true, 200.0f, 0.1f).c_str()});
        wet.send(js(effect(1, 0, DOUBLER + "true}")));
        const float c = c10(48000.0f);
        float fade = 0.0f;
        for (std::uint32_t b = 0; b < blocks_in * block; ++b) fade = step_towards(fade, 1.0f, c);
        dry.render_frames(blocks_in * block);
        wet.render_frames(blocks_in * block);
        wet.send(js(effect(1, 0, "null")));
        double worst = 0.0;
        for (int b = 0; b < 120; ++b) {
            const auto d = channel(dry.render_frames(block), 2, 0);
            const auto w = channel(wet.render_frames(block), 2, 0);
            for (std::size_t i = 0; i < block; ++i) {
                fade *= c;
                if (fade < 1e-6f) fade = 0.0f;
                worst = std::max(worst, static_cast<double>(std::fabs(w[i] - d[i] * (1.0f + fade))));
            }
        }
        EXPECT_LT(worst, 1e-5) << blocks_in << " blocks faded in";
        EXPECT_EQ(fade, 0.0f);
        EXPECT_EQ(channel(wet.render_frames(block), 2, 0), channel(dry.render_frames(block), 2, 0));
    }
}

// A removed delay rings out on silence: its echo of what it held still
// comes, scaled by the fade falling from the moment of removal, and the
// track's own signal passes dry.
TEST(MixSegmentOutput, ARemovedDelayRingsOutItsEchoUnderTheFallingFade) {
    const std::uint32_t block = 128;
    const std::string delay = R"({"kind":"delay","enabled":true,"timeSeconds":0.02,"feedback":0,"wet":1})";
    Engine kept(config_at(48000.0, block)), removed(config_at(48000.0, block));
    for (Engine* e : {&kept, &removed}) {
        e->send({R"({"type":"upsert_track","track":{"id":1,"gain":1}})", source(true, 300.0f, 0.5f).c_str(),
                 effect(1, 0, delay).c_str()});
        e->render_frames(20 * block);  // the insert fully in, its line full
        e->send(js(source(false, 300.0f, 0.5f)));
    }
    removed.send(js(effect(1, 0, "null")));
    const float c = c10(48000.0f);
    // The enable crossfade stands a little short of 1; the kept insert's
    // goes on rising, the removed one's falls from there.
    float kept_fade = 0.0f;
    for (std::uint32_t i = 0; i < 20 * block; ++i) kept_fade = step_towards(kept_fade, 1.0f, c);
    float fade = kept_fade;
    double worst = 0.0, echo = 0.0;
    for (int b = 0; b < 12; ++b) {
        const auto k = channel(kept.render_frames(block), 2, 0);
        const auto r = channel(removed.render_frames(block), 2, 0);
        for (std::size_t i = 0; i < block; ++i) {
            fade *= c;
            kept_fade = step_towards(kept_fade, 1.0f, c);
            worst = std::max(worst, static_cast<double>(std::fabs(r[i] - k[i] / kept_fade * fade)));
            echo = std::max(echo, static_cast<double>(std::fabs(r[i])));
        }
    }
    EXPECT_LT(worst, 1e-5);
    EXPECT_GT(echo, 0.02) << "the tail is heard, not cut";
    // A tail while its fade is above 0.001 (about 3.3 k frames), then none.
    EXPECT_EQ(removed.ws().segment_stats.tail_count, 1u);
    removed.render_frames(30 * block);
    EXPECT_EQ(removed.ws().segment_stats.tail_count, 0u);
    EXPECT_EQ(kept.ws().segment_stats.tail_count, 1u) << "an enabled delay insert counts as a tail";
}

// ---- sends ----

// A send level glides to its new target by the slot's ramp, frame by frame,
// and the return bus follows it down without a step.
TEST(MixSegmentOutput, TheSendLevelGlidesByTheSlotRamp) {
    struct Case {
        float from, to, ramp_ms;
    };
    for (const Case c : {Case{0.5f, 0.0f, 20.0f}, Case{0.1f, 0.9f, 5.0f}, Case{0.8f, 0.4f, 50.0f}}) {
        const std::uint32_t block = 128;
        Engine e(config_at(48000.0, block));
        auto send = [&](float level) {
            return effect(
                1, 0,
                R"({"kind":"delay","enabled":true,"route":"send","busId":2,"timeSeconds":0.01,"feedback":0,"rampMs":)" +
                    num(c.ramp_ms) + R"(,"sendLevel":)" + num(level) + "}");
        };
        e.send({R"({"type":"upsert_track","track":{"id":1,"gain":1}})", source(true, 250.0f, 0.5f).c_str(),
                send(c.from).c_str()});
        e.render_frames(4 * block);
        EXPECT_EQ(e.ws().track_records[track_record::R_SEND_LEVEL + 2], c.from);
        e.send(js(send(c.to)));
        const float k = std::exp(-1.0f / (c.ramp_ms * 0.001f * 48000.0f));
        float level = c.from;
        for (int b = 0; b < 6; ++b) {
            e.render_frames(block);
            for (std::uint32_t i = 0; i < block; ++i) level = step_towards(level, c.to, k);
            EXPECT_NEAR(e.ws().track_records[track_record::R_SEND_LEVEL + 2], level, 1e-5f)
                << c.from << " -> " << c.to << " block " << b;
        }
    }
}

// ---- meters and counts of the audible tracks ----

// Meters 5 to 8 come from the first enabled compressor and limiter of the
// chain, whatever comes before them; a sine at half scale is -6 dB.
TEST(MixSegmentOutput, DynamicsMetersReadTheFirstEnabledCompressorAndLimiter) {
    const std::string comp30 =
        R"({"kind":"compressor","enabled":true,"thresholdDb":-30,"ratio":4,"kneeDb":0,"attackMs":1,"releaseMs":50})";
    const std::string comp12 =
        R"({"kind":"compressor","enabled":true,"thresholdDb":-12,"ratio":2,"kneeDb":0,"attackMs":1,"releaseMs":50})";
    const std::string off30 = R"({"kind":"compressor","enabled":false,"thresholdDb":-30,"ratio":4})";
    const std::string lim20 =
        R"({"kind":"limiter","enabled":true,"thresholdDb":-20,"ceilingDb":-20,"releaseMs":50,"lookaheadMs":0})";
    const std::string eq = R"({"kind":"eq","enabled":true})";
    struct Case {
        const char* name;
        std::vector<std::string> chain;
        float reduction, compressor_in, limiter_in, limiter_reduction;  // dB; NAN: the empty value
    };
    const float none = std::nanf("");
    const Case cases[] = {
        {"compressor", {comp30}, 18.0f, -6.0f, none, none},
        {"after an eq", {eq, comp12}, 3.0f, -6.0f, none, none},
        {"a disabled compressor reads nothing", {off30, lim20}, none, none, -6.0f, 14.0f},
        {"limiter after an eq", {eq, lim20}, none, none, -6.0f, 14.0f},
        {"both", {lim20, comp30}, 7.5f, -20.0f, -6.0f, 14.0f},
        {"neither", {eq}, none, none, none, none},
    };
    for (const Case& c : cases) {
        Engine e(config_at(48000.0, 256, 4, 3));
        e.send({R"({"type":"upsert_track","track":{"id":1,"gain":1}})", source(true, 1000.0f, 0.5f).c_str()});
        for (std::size_t j = 0; j < c.chain.size(); ++j)
            e.send(js(effect(1, static_cast<std::uint32_t>(j), c.chain[j])));
        e.render_frames(48000);
        const float* m = e.ws().meters.data();
        ASSERT_EQ(m[track_record::M_TRACK_ID], 1.0f);
        auto check = [&](std::size_t index, float expected, float empty, float tolerance) {
            if (std::isnan(expected)) EXPECT_EQ(m[index], empty) << c.name << " meter " << index;
            else EXPECT_NEAR(m[index], expected, tolerance) << c.name << " meter " << index;
        };
        check(track_record::M_GAIN_REDUCTION_DB, c.reduction, 0.0f, 1.5f);
        check(track_record::M_COMPRESSOR_INPUT_DB, c.compressor_in, -120.0f, 1.5f);
        check(track_record::M_LIMITER_INPUT_DB, c.limiter_in, -120.0f, 1.5f);
        check(track_record::M_LIMITER_REDUCTION_DB, c.limiter_reduction, 0.0f, 1.5f);
    }
}

// Enabled slots, cost units, heavy slots and tails per audible track and
// for the block; a muted track counts nothing and meters silence.
TEST(MixSegmentOutput, SlotCountsAndCostsOfTheAudibleTracks) {
    struct Case {
        const char* name;
        std::vector<std::string> chain;
        bool muted;
        float enabled, cost;
        std::uint32_t tails;
    };
    const std::string eq = R"({"kind":"eq","enabled":true})";
    const std::string eq_off = R"({"kind":"eq","enabled":false})";
    const std::string delay = R"({"kind":"delay","enabled":true,"timeSeconds":0.1})";
    const std::string spectrum = R"({"kind":"spectrum","enabled":true})";
    const std::string reverb_send = R"({"kind":"reverb","enabled":true,"route":"send","sendLevel":0.5})";
    const std::string limiter = R"({"kind":"limiter","enabled":true})";
    const Case cases[] = {
        {"eq and delay", {eq, delay}, false, 2, 3, 1},
        {"a send costs nothing", {reverb_send, limiter}, false, 2, 1, 0},
        {"a spectrum is heavy", {spectrum, eq_off, eq}, false, 2, 3, 1},
        {"disabled", {eq_off}, false, 0, 0, 0},
        {"muted", {eq, delay, spectrum}, true, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Engine e(config_at(48000.0, 256, 4, 3));
        e.send({R"({"type":"upsert_track","track":{"id":1,"gain":1}})", source(true, 500.0f, 0.2f).c_str()});
        for (std::size_t j = 0; j < c.chain.size(); ++j)
            e.send(js(effect(1, static_cast<std::uint32_t>(j), c.chain[j])));
        if (c.muted) e.send(js(R"({"type":"set_track_params","trackId":1,"mute":true})"));
        e.render_frames(256);
        e.render_frames(256);
        // The three counts the block keeps and publishes.
        const auto& block = e.ws().segment_stats;
        EXPECT_EQ(block.effective_effects, static_cast<std::uint32_t>(c.enabled)) << c.name;
        EXPECT_EQ(block.routed_effects, static_cast<std::uint32_t>(c.enabled)) << c.name;
        EXPECT_EQ(block.tail_count, c.tails) << c.name;
        const float* m = e.ws().meters.data();
        EXPECT_EQ(m[track_record::M_ENABLED], c.enabled) << c.name;
        EXPECT_EQ(m[track_record::M_COST], c.cost) << c.name;
        if (c.muted) {
            EXPECT_EQ(m[track_record::M_PEAK], 0.0f);
            EXPECT_EQ(m[track_record::M_LIMITER_INPUT_DB], -120.0f);
        } else {
            EXPECT_NEAR(m[track_record::M_PEAK], 0.2f * CENTRE, 0.05f) << c.name;
        }
    }
}

}  // namespace

}  // namespace mix_segment_output_test
