// The mix segment around the engine mix: ramps, track records, the output
// limiter with the master gain after it, the mix clock; and the timeline
// conversions between seconds and beats.
#include <cmath>
#include <limits>

#include "engine_runtime/mix_preparation.h"
#include "render_fixture.h"

namespace mix_segment_test {

namespace {

using namespace render_test;

// Lets a test set workspace state by hand, mix one segment directly and read the state back,
// instead of going through a whole rendered block. It is still an Engine, so commands and
// render_frames() work on the same workspace.
struct Segmenter : Engine {
    mixer::MixSegmentStats block;
    Segmenter() : Engine(config_at(48000.0, 128)) {}
    // Prepares a chunk of `chunk` frames with the given output and mixes [start, start + frames).
    void mix(std::uint64_t start, std::uint64_t frames, std::uint64_t chunk = 128) {
        // Preparation runs before the guard is built: only the mix itself is held to doing no heap
        // work.
        const auto n = engine_runtime::mix_preparation::prepare_chunk(ws(), *runtime, chunk, rate());
        test_support::AllocGuard guard;
        ws().render_mix_segment(start, frames, chunk, n, ws().playing, rate(), 440.0f, 0.15f, false, block);
        // Frees count as well as allocations, so the mix may not release memory either.
        EXPECT_EQ(guard.allocations() + guard.frees(), 0u);
    }
};

TEST(MixSegmentRamps, AMasterRampAdvancesOneStepPerFrameAndLandsOnTarget) {
    Segmenter s;
    auto& ramp = s.ws().master_gain;
    // From 0 towards 1 in 100 steps of 0.01.
    ramp = {0.0f, 1.0f, 0.01f, 100};
    float expected = 0.0f;
    // Added up step by step, not as 64 * 0.01f: the comparison below is exact, and repeated float
    // additions round differently from one product.
    for (int i = 0; i < 64; ++i) expected += 0.01f;
    s.mix(0, 64, 64);
    EXPECT_EQ(ramp.remaining, 36u);
    EXPECT_EQ(ramp.current, expected);
    // Only 36 steps were left for these 64 frames, so the ramp ends inside the segment and must
    // stop there.
    s.mix(0, 64, 64);
    EXPECT_EQ(ramp.remaining, 0u);
    EXPECT_EQ(ramp.current, 1.0f) << "the last step sets the target exactly";
    s.mix(0, 64, 64);
    EXPECT_EQ(ramp.current, 1.0f) << "a settled ramp stays";
}

TEST(MixSegmentRamps, ASegmentBeyondTheChunkMixesNothing) {
    Segmenter s;
    s.ws().master_gain = {0.0f, 1.0f, 0.01f, 100};
    // Frames 100 to 140 pass the chunk's end at 128. The segment is dropped whole, not cut to the
    // 28 frames that would fit, so the ramp keeps all its 100 steps.
    s.mix(100, 40, 128);
    EXPECT_EQ(s.ws().master_gain.remaining, 100u);
    EXPECT_EQ(s.ws().profile.segment_count, 0u);
}

TEST(MixSegmentRecords, ANewTrackWritesItsDefaults) {
    Segmenter s;
    s.send({R"({"type":"upsert_track","track":{"id":3,"gain":0.5}})"});
    s.render_frames(1);
    s.mix(0, 32);
    const float* rec = s.ws().track_records.data();
    EXPECT_EQ(rec[track_record::R_TRACK_ID], 3.0f);
    EXPECT_EQ(rec[track_record::R_GAIN], 0.5f);
    EXPECT_EQ(rec[track_record::R_PAN], 0.0f);
    // The track has no source settings of its own, so its record takes the 440 Hz and 0.15 that
    // mix() hands to the segment.
    EXPECT_EQ(rec[track_record::R_SOURCE_HZ], 440.0f);
    EXPECT_EQ(rec[track_record::R_SOURCE_LEVEL], 0.15f);
    EXPECT_EQ(rec[track_record::R_SOURCE_PHASE], 0.0f);
    EXPECT_EQ(rec[track_record::R_ACTIVE], 1.0f);
    // A bus the track does not send to reads -1, which keeps it apart from a send whose level is
    // 0.
    EXPECT_EQ(rec[track_record::R_SEND_LEVEL], -1.0f);
}

TEST(MixSegmentRecords, SourcePhaseAndSendLevelsCarryOverThroughTheTrack) {
    Segmenter s;
    s.send(
        {R"({"type":"upsert_track","track":{"id":1}})",
         R"({"type":"set_synthetic_source","trackId":1,"enabled":true,"frequencyHz":1000})",
         R"({"type":"set_effect","trackId":1,"slot":0,"effect":{"kind":"delay","enabled":true,"route":"send","sendLevel":0.5,"busId":2}})"});
    s.render_frames(100);
    const rw::TrackState* t = s.ws().track_map.find(1);
    ASSERT_NE(t, nullptr);
    const float omega = 2.0f * std::numbers::pi_v<float> * 1000.0f / 48000.0f;
    // 100 frames at 1000 Hz are 2.083 cycles; the whole turns drop out and about 0.524 radians
    // stay on the track for the next block.
    EXPECT_NEAR(t->synth_source_phase, std::fmod(100.0f * omega, 2.0f * std::numbers::pi_v<float>), 1e-3f);
    // The levels are indexed by bus id: the send to bus 2 sits at index 2, while index 0, without
    // a send, stays at -1.
    EXPECT_NEAR(t->mix_state[2], 0.5f, 1e-6f);
    EXPECT_EQ(t->mix_state[0], -1.0f);
}

TEST(MixSegmentLimiter, TheMasterGainFollowsAnEnabledOutputLimiter) {
    struct Case {
        const char* output;
        float master;
        float expected;  // the 0.4 first sample of a full-left source
    };
    // A limiter with a 0.5 ceiling: 0.4 passes it, and the gain comes after;
    // gain before it would have limited 0.8 to 0.5.
    const char* limiter =
        R"({"kind":"limiter","enabled":true,"thresholdDb":-6.0206,"ceilingDb":-6.0206,"releaseMs":50,"lookaheadMs":0,"mode":0})";
    const Case cases[] = {
        {limiter, 2.0f, 0.8f},
        {limiter, 8.0f, 1.6f},  // the gain after the limiter is clamped to 4
        {R"({"kind":"limiter","enabled":false,"thresholdDb":-6.0206,"ceilingDb":-6.0206})", 2.0f, 0.8f},
        {R"({"kind":"eq","enabled":true})", 8.0f, 1.6f},
    };
    for (const Case& c : cases) {
        Segmenter s;
        // A phase offset of a quarter turn starts the sine at its peak and pan -1 puts all of it
        // on the left, so the first left sample is 0.4 before the master gain.
        s.send(
            {R"({"type":"upsert_track","track":{"id":1,"pan":-1}})",
             R"({"type":"set_synthetic_source","trackId":1,"enabled":true,"gain":0.4,"phaseOffset":1.5707964,"frequencyHz":20})",
             (std::string(R"({"type":"set_output_effect","slot":0,"effect":)") + c.output + "}").c_str(),
             (std::string(R"({"type":"set_master","gain":)") + std::to_string(c.master) + "}").c_str()});
        const auto out = channel(s.render_frames(8), 2, 0);
        EXPECT_NEAR(out[0], c.expected, 2e-3f) << c.output << " gain " << c.master;
    }
}

TEST(MixSegmentLimiter, AfterTheLimiterNonFiniteFramesAreSilencedAndLargeOnesClamped) {
    struct Case {
        float l, r, gain, out_l, out_r;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each channel is clamped to 8 either way, but a NaN in one silences both. The gain is held
    // between 0 and 4, so 9 acts as 4 and -1 as 0, and a NaN gain gives silence.
    const Case cases[] = {
        {9.0f, 1.0f, 1.0f, 8.0f, 1.0f}, {nan, 0.5f, 1.0f, 0.0f, 0.0f},   {1.0f, -9.0f, 1.0f, 1.0f, -8.0f},
        {1.0f, 1.0f, 9.0f, 4.0f, 4.0f}, {1.0f, 1.0f, -1.0f, 0.0f, 0.0f}, {3.0f, 0.0f, nan, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        float l = c.l, r = c.r;
        rw::master_gain_and_clamp({&l, 1}, {&r, 1}, c.gain);
        EXPECT_EQ(l, c.out_l) << c.l << "," << c.r << " x " << c.gain;
        EXPECT_EQ(r, c.out_r) << c.l << "," << c.r << " x " << c.gain;
    }
}

TEST(MixSegmentClock, TheMixClockRunsWithTheEngineClockWhileStopped) {
    struct Case {
        bool playing;
        double expected;
    };
    // Stopped, the clock is the engine's 0.5 s plus the segment's start, 32 frames in. Playing, it
    // is the transport position as it stands, with no such offset.
    for (const Case c : {Case{false, 0.5 + 32.0 / 48000.0}, Case{true, 2.0}}) {
        Segmenter s;
        s.ws().engine_clock_seconds = 0.5;
        s.ws().transport_position = 2.0;
        s.ws().playing = c.playing;
        s.ws().tempo_bpm = 1500.0f;
        s.mix(32, 16);
        const auto& pair = s.ws().voices.get()->synth.mix_transport;
        EXPECT_DOUBLE_EQ(pair.seconds, c.expected);
        // The tempo handed to the synth is capped: 1500 becomes 999.
        EXPECT_EQ(pair.tempo_bpm, 999.0f);
    }
}

TEST(TimelineConversions, SecondsAndBeatsOverTheInstalledTempoMap) {
    Segmenter s;
    s.ws().tempo_bpm = 90.0f;  // not used while a plan's map rules
    s.ws().installed_plan.scheduler.emplace();
    // 120 bpm from beat 0 and 60 bpm from beat 4. Beat 5 is thus 4 * 0.5 + 1 * 1 = 3 s, and beat
    // -2 is -1 s because the first tempo also holds before beat 0.
    s.ws().installed_plan.scheduler->tempo_map = {{0.0, 120.0, 4, 4}, {4.0, 60.0, 4, 4}};
    struct Case {
        double beats;
        double seconds;
    };
    for (const Case c : {Case{4.0, 2.0}, Case{5.0, 3.0}, Case{2.0, 1.0}, Case{0.0, 0.0}, Case{-2.0, -1.0}}) {
        EXPECT_DOUBLE_EQ(s.ws().seconds_at(rc::TimePosition::beats(c.beats)), c.seconds) << c.beats;
        EXPECT_DOUBLE_EQ(s.ws().beats_at(rc::TimePosition::seconds(c.seconds)), c.beats) << c.seconds;
    }
}

TEST(TimelineConversions, WithoutAPlanTheWorkspaceTempoRules) {
    Segmenter s;
    s.ws().tempo_bpm = 90.0f;
    // At 90 bpm a beat lasts 2/3 s, so three beats take 2 s. A position already in seconds comes
    // back unchanged, whatever the tempo.
    EXPECT_DOUBLE_EQ(s.ws().seconds_at(rc::TimePosition::beats(3.0)), 2.0);
    EXPECT_DOUBLE_EQ(s.ws().beats_at(rc::TimePosition::seconds(2.0)), 3.0);
    EXPECT_DOUBLE_EQ(s.ws().seconds_at(rc::TimePosition::seconds(1.25)), 1.25);
}

}  // namespace

}  // namespace mix_segment_test
