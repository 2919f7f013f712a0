// The region player: starts, retriggers and steals, source ends, reverse play,
// buffer changes, fades over rates and block sizes, and no allocation.
#include "sampler/region_player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "alloc_guard.h"
#include "voice_engines.h"
#include "voice_test_util.h"

namespace region_player_test {

namespace {

using region_player::RegionStart;
using region_player::RegionVoice;
using voice_engines::VoiceEngines;
using voice_test::Stage;

// At this rate the default 3 ms declick is 144 frames, the number used throughout these tests, and
// a 48000-frame buffer lasts one second.
constexpr float RATE = 48000.0f;

// Plays from the buffer's start at unity gain unless a test changes it, so output levels can be
// compared directly with the source samples.
RegionStart region(std::uint32_t track, std::uint32_t voice, double seconds) {
    RegionStart s;
    s.track_id = track;
    s.voice_id = voice;
    s.buffer_id = 7;
    s.duration_seconds = seconds;
    s.gain = 1.0f;
    return s;
}

class RegionPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        e = VoiceEngines::boxed();
        data.resize(48000);
        // A ramp makes each sample tell its own frame number: frame 150 holds 150/48000 =
        // 0.003125. A read from the wrong position or direction therefore gives a wrong value.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i) / 48000.0f;
        region_player::region_register_buffer(*e, 7, data.data(), data.data(), data.size(), RATE);
    }
    std::unique_ptr<VoiceEngines> e;
    std::vector<float> data;
};

// NaN, infinite, zero and negative lengths fall back to 3 ms, and a valid length never gives fewer
// than one frame. The last two cases lie on either side of half a frame, 0.4992 and 0.504, and
// both must give 1.
TEST(RegionDeclick, FramesTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float seconds, rate;
        std::uint32_t frames;
    };
    const Case cases[] = {{0.003f, 48000, 144}, {0.003f, 44100, 132}, {0.003f, 8000, 24},     {0.003f, 192000, 576},
                          {nan, 48000, 144},    {0.0f, 48000, 144},   {-1.0f, 48000, 144},    {inf, 48000, 144},
                          {1e-9f, 48000, 1},    {0.01f, 48000, 480},  {0.0000104f, 48000, 1}, {0.0000105f, 48000, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(region_player::declick_frames_for(c.seconds, c.rate), c.frames) << c.seconds << " " << c.rate;
    }
}

// An N-frame fade runs over N - 1 steps, so its last frame lands exactly on the end value. With
// 100 frames, elapsed 49.5 is 49.5/99, half way, giving sin 45° = 0.707, and elapsed 99 gives 1. A
// fade-out is the cosine counterpart, counted from length minus fade: (949.5 - 900)/99 is again
// half way.
TEST(RegionEnvelope, MultiplierTable) {
    struct Case {
        double fade_in, fade_out, xin, xout, length, elapsed;
        float glide_level;
        std::uint32_t glide_remaining, glide_length;
        double expected;
    };
    const double s45 = std::sin(0.25 * std::numbers::pi);
    // In the crossfade-in row 9/9 gives 1, where the 100-frame fade-in would still be near 0.14.
    // In the crossfade-out row the 200-frame fade begins at 800, so elapsed 900 is 100/199 of the
    // way. The half-way glide is 0.2 + 0.8 * 50/100 = 0.6.
    const Case cases[] = {
        {100, 0, 0, 0, 1000, 0, 1, 0, 0, 0.0},
        {100, 0, 0, 0, 1000, 49.5, 1, 0, 0, s45},
        {100, 0, 0, 0, 1000, 99, 1, 0, 0, 1.0},
        {100, 0, 0, 0, 1000, 100, 1, 0, 0, 1.0},
        {100, 0, 10, 0, 1000, 9, 1, 0, 0, 1.0},  // the crossfade-in replaces the fade-in
        {0, 100, 0, 0, 1000, 900, 1, 0, 0, 1.0},
        {0, 100, 0, 0, 1000, 999, 1, 0, 0, 0.0},
        {0, 100, 0, 0, 1000, 949.5, 1, 0, 0, s45},
        {0, 100, 0, 200, 1000, 900, 1, 0, 0, std::cos(100.0 / 199.0 * std::numbers::pi / 2)},
        {0, 0, 0, 0, 1000, 500, 0.2f, 50, 100, 0.6},  // glide halfway from 0.2 to 1
        {0, 0, 0, 0, 1000, 500, 0.2f, 0, 100, 1.0},   // glide finished
        {0, 2000, 0, 0, 1000, 0, 1, 0, 0, 1.0},       // fade longer than the region starts at once
    };
    for (const auto& c : cases) {
        RegionVoice v;
        v.fade_in = c.fade_in;
        v.fade_out = c.fade_out;
        v.crossfade_in = c.xin;
        v.crossfade_out = c.xout;
        v.length = c.length;
        v.elapsed = c.elapsed;
        v.envelope_glide_level = c.glide_level;
        v.envelope_glide_remaining = c.glide_remaining;
        v.envelope_glide_length = c.glide_length;
        // The multiplier is a static function of the voice's fields alone, so a bare voice is
        // enough and no engine or buffer is needed.
        EXPECT_NEAR(region_player::RegionEngine::envelope_multiplier(v), c.expected, 1e-6) << c.elapsed;
    }
}

TEST_F(RegionPlayerTest, StartFillsTheVoice) {
    RegionStart s = region(1, 1, 0.5);
    s.source_start_seconds = 0.25;
    s.entry_offset_seconds = 0.1;
    s.length_seconds = 2.0;
    s.fade_in_seconds = 0.01;
    // Far above the allowed gain, to show the clamp: the voice ends up with 15.848932, which is
    // 10^(24/20) or +24 dB.
    s.gain = 99.0f;
    region_player::region_start(*e, s, RATE);
    const RegionVoice& v = e->regions.slots[0];
    ASSERT_TRUE(v.active);
    EXPECT_EQ(v.source_start, 12000.0);
    EXPECT_EQ(v.source_end, 36000.0);
    // The entry offset of 0.1 s does not move the source position. It only advances elapsed, to
    // 4800 frames, so fades and the end of the region are counted from the right point in time.
    EXPECT_EQ(v.position, 12000.0);
    EXPECT_EQ(v.elapsed, 4800.0);
    // The full 2 s are kept although the source window is only 24000 frames long, because that
    // window fits in the buffer.
    EXPECT_EQ(v.length, 96000.0);
    EXPECT_EQ(v.fade_in, 480.0);
    EXPECT_FLOAT_EQ(v.gain, 15.848932f);
    EXPECT_EQ(v.declick_length, 144u);  // positive entry offset declicks even with a fade-in
    EXPECT_EQ(v.start_stamp, 1u);
    EXPECT_EQ(e->regions.active_slot_count, 1u);
    // The source runs out before the duration: length ends with the material.
    RegionStart late = region(1, 2, 1.0);
    late.source_start_seconds = 0.75;
    late.length_seconds = 3.0;
    region_player::region_start(*e, late, RATE);
    // From frame 36000 only 12000 frames are left of the 48000 asked for, so the 3 s timeline
    // length is cut to the material.
    EXPECT_EQ(e->regions.slots[1].length, 12000.0);
    EXPECT_EQ(e->regions.slots[1].declick_length, 144u);
}

// Each entry is a valid region with one field spoiled: a zero id, an unregistered buffer, or a
// time that is zero, negative, infinite or NaN where that is not allowed.
TEST_F(RegionPlayerTest, InvalidStartsAreIgnored) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<RegionStart> bad;
    bad.push_back(region(0, 1, 0.5));
    bad.push_back(region(1, 0, 0.5));
    RegionStart no_buffer = region(1, 1, 0.5);
    no_buffer.buffer_id = 0;
    bad.push_back(no_buffer);
    RegionStart unknown = region(1, 1, 0.5);
    unknown.buffer_id = 99;
    bad.push_back(unknown);
    bad.push_back(region(1, 1, 0.0));
    bad.push_back(region(1, 1, -1.0));
    bad.push_back(region(1, 1, inf));
    bad.push_back(region(1, 1, nan));
    RegionStart inf_start = region(1, 1, 0.5);
    inf_start.source_start_seconds = inf;
    bad.push_back(inf_start);
    RegionStart inf_entry = region(1, 1, 0.5);
    inf_entry.entry_offset_seconds = inf;
    bad.push_back(inf_entry);
    RegionStart nan_length = region(1, 1, 0.5);
    nan_length.length_seconds = nan;
    bad.push_back(nan_length);
    for (const auto& s : bad) region_player::region_start(*e, s, RATE);
    EXPECT_EQ(e->regions.active_slot_count, 0u);
    // The start counter must not move either, since it supplies the stamps that decide which
    // region is oldest.
    EXPECT_EQ(e->regions.region_start_counter, 0u);
}

TEST_F(RegionPlayerTest, RetriggerWithFreeSlotKeepsTheOldOnePlayingThroughItsDeclick) {
    region_player::region_start(*e, region(1, 1, 0.5), RATE);
    // Set by hand so that the checks below can tell a voice that plays on from 500 from one that
    // was restarted or, as a stop does, stepped back by a frame.
    e->regions.slots[0].position = 500.0;
    region_player::region_start(*e, region(1, 1, 0.5), RATE);
    const RegionVoice& old = e->regions.slots[0];
    EXPECT_TRUE(old.active);
    EXPECT_TRUE(old.released);
    EXPECT_TRUE(old.playing_through_release);
    EXPECT_EQ(old.position, 500.0);
    EXPECT_EQ(old.declick_remaining, 144u);
    EXPECT_TRUE(e->regions.slots[1].active);
    EXPECT_FALSE(e->regions.slots[1].released);
    // A released region keeps its slot and stays in the count until its declick has run out.
    EXPECT_EQ(e->regions.active_slot_count, 2u);
    // The old one fades out over the declick while playing on; then it is gone.
    const auto out = voice_test::render_blocks(*e, Stage::Region, voice_test::track_records({1}), 0, 300, 100, RATE);
    EXPECT_FALSE(e->regions.slots[0].active);
    EXPECT_EQ(e->regions.slots[0].position, 0.0);  // idle
    EXPECT_EQ(e->regions.active_slot_count, 1u);
    // The new region has only reached the quiet foot of the ramp, so most of the level here comes
    // from the old one, near 510/48000 before its declick gain.
    EXPECT_GT(out.left[10], 0.0f);
}

TEST_F(RegionPlayerTest, FullTableStealsReleasedThenOldestIntoOutgoingTwin) {
    // Voice ids 100 to 355 fill slots 0 to 255, so a voice's slot is its id minus 100.
    for (std::uint32_t i = 0; i < 256; ++i) region_player::region_start(*e, region(1, 100 + i, 0.5), RATE);
    ASSERT_EQ(e->regions.active_slot_count, 256u);
    // Oldest: slot 0.
    region_player::region_start(*e, region(1, 1, 0.5), RATE);
    EXPECT_EQ(e->regions.slots[0].voice_id, 1u);
    EXPECT_EQ(e->regions.outgoing_active_count, 1u);
    // The stolen region moves to the outgoing table with a declick, so the new one can take its
    // slot at once without a click from the old.
    EXPECT_EQ(e->regions.outgoing[0].voice_id, 100u);
    EXPECT_TRUE(e->regions.outgoing[0].released);
    EXPECT_EQ(e->regions.outgoing[0].declick_remaining, 144u);
    // A released slot goes before an older one.
    region_player::region_stop(*e, 1, 200, RATE);  // slot 100
    region_player::region_start(*e, region(1, 2, 0.5), RATE);
    // Slot 1 holds an older region, but slot 100 was released and is therefore taken first.
    EXPECT_EQ(e->regions.slots[100].voice_id, 2u);
    EXPECT_EQ(e->regions.outgoing[1].voice_id, 200u);
    // A retrigger with no free slot hands the old region over and reuses its slot.
    region_player::region_start(*e, region(1, 150, 0.5), RATE);
    EXPECT_EQ(e->regions.slots[50].voice_id, 150u);
    EXPECT_FALSE(e->regions.slots[50].released);
    // Outgoing entries are filled in order of use and do not match the slot numbers: slots 0, 100
    // and 50 went to entries 0, 1 and 2.
    EXPECT_EQ(e->regions.outgoing[2].voice_id, 150u);
    EXPECT_EQ(e->regions.outgoing_active_count, 3u);
    EXPECT_EQ(e->regions.active_slot_count, 256u);
    // The twins fade out while rendering and the count follows.
    voice_test::render_blocks(*e, Stage::Region, voice_test::track_records({1}), 0, 200, 200, RATE);
    EXPECT_EQ(e->regions.outgoing_active_count, 0u);
}

// The source is a constant 1.0, so the output is the envelope itself. Without a fade-out the last
// sample is held and faded over 144 more frames. A fade-out has already reached zero at the end of
// the source, and with declick-out not allowed the sound is cut at frame 480.
TEST_F(RegionPlayerTest, EndOfSourceWithAndWithoutFadeOut) {
    std::vector<float> dc(48000, 1.0f);
    region_player::region_register_buffer(*e, 8, dc.data(), dc.data(), dc.size(), RATE);
    struct Case {
        double fade_out;
        bool allow_declick_out;
        std::size_t silent_from;  // frames after the 480-frame source
    };
    const Case cases[] = {{0.0, true, 480 + 144}, {0.001, true, 480}, {0.0, false, 480}};
    for (const auto& c : cases) {
        // Gives each case an empty voice table. The reset drops the registered buffers too, so
        // buffer 8 has to be registered again before the start.
        voice_engines::region_reset(*e);
        region_player::region_register_buffer(*e, 8, dc.data(), dc.data(), dc.size(), RATE);
        RegionStart s = region(1, 1, 0.01);  // 480 frames of source
        s.buffer_id = 8;
        s.source_start_seconds = 1.0 - 0.01;  // the last 480 frames of the buffer
        s.fade_out_seconds = c.fade_out;
        s.allow_declick_out = c.allow_declick_out;
        // Without a start declick the level is at full height before the end, so the tail values
        // depend on the end declick alone.
        s.allow_declick_in = false;
        region_player::region_start(*e, s, RATE);
        const auto out =
            voice_test::render_blocks(*e, Stage::Region, voice_test::track_records({1}), 0, 1000, 64, RATE);
        EXPECT_EQ(voice_test::peak(out.left, c.silent_from, 1000), 0.0f) << c.fade_out;
        EXPECT_FALSE(e->regions.slots[0].active);
        if (c.silent_from > 480) {
            // The held last sample fades: half way down after about half the declick.
            EXPECT_NEAR(out.left[480], 1.0f - std::sin(1.0 / 144.0 * std::numbers::pi / 2), 1e-5);
            // Declick frame k has the gain 1 - sin((k + 1)/144 * 90°). The first is about 0.989,
            // frame 71 is 1 - sin 45° = 0.293, and frame 143 reaches 0, so silence is certain from
            // 480 + 144.
            EXPECT_NEAR(out.left[480 + 71], 1.0 - std::sin(72.0 / 144.0 * std::numbers::pi / 2), 1e-5);
            EXPECT_GT(out.left[480 + 140], 0.0f);
        }
    }
}

// The window covers frames 100 to 199, and reverse play starts at the last of them. Position
// always names the next frame to read: after 50 frames, 199 down to 150, it is 149.
TEST_F(RegionPlayerTest, ReversePlaysBackwardsAndStopStepsForward) {
    RegionStart s = region(1, 1, 100.0 / 48000.0);
    s.source_start_seconds = 100.0 / 48000.0;
    s.reverse = true;
    s.allow_declick_in = false;
    region_player::region_start(*e, s, RATE);
    ASSERT_EQ(e->regions.slots[0].position, 199.0);
    // Blocks of 7 do not divide 50, so the last one is short and the position has to carry over
    // uneven steps.
    const auto out = voice_test::render_blocks(*e, Stage::Region, voice_test::track_records({1}), 0, 50, 7, RATE);
    for (std::size_t k = 0; k < 50; ++k) EXPECT_FLOAT_EQ(out.left[k], data[199 - k]) << k;
    EXPECT_EQ(e->regions.slots[0].position, 149.0);
    region_player::region_stop(*e, 1, 1, RATE);
    // Frame 150 was the last one heard. Holding it, and not the unheard 149, lets the declick
    // start from the current output level without a jump.
    EXPECT_EQ(e->regions.slots[0].position, 150.0);  // one frame back along the direction
    EXPECT_TRUE(e->regions.slots[0].released);
    EXPECT_FALSE(e->regions.slots[0].playing_through_release);
    // The declick fades the held sample: position stays.
    const auto tail = voice_test::render_blocks(*e, Stage::Region, voice_test::track_records({1}), 0, 200, 64, RATE);
    EXPECT_NEAR(tail.left[0], data[150] * (1.0 - std::sin(1.0 / 144.0 * std::numbers::pi / 2)), 1e-6);
    EXPECT_EQ(voice_test::peak(tail.left, 144, 200), 0.0f);
}

// The start is well formed, so it is not ignored like the invalid ones: it still replaces the
// sounding region with the same track and voice. With no material to play, nothing new begins, and
// the old region ends at once, without a declick or a render.
TEST_F(RegionPlayerTest, StartBeyondTheBufferStopsTheSoundingRegion) {
    region_player::region_start(*e, region(1, 1, 0.5), RATE);
    RegionStart beyond = region(1, 1, 0.5);
    beyond.source_start_seconds = 2.0;  // past the 1-second buffer
    region_player::region_start(*e, beyond, RATE);
    EXPECT_FALSE(e->regions.slots[0].active);
    EXPECT_EQ(e->regions.active_slot_count, 0u);
}

TEST_F(RegionPlayerTest, BufferRegistrationAndRemoval) {
    std::vector<float> other(100, 0.5f);
    // The same id is updated in place, so the count stays at 1 and entry 0 takes the new length
    // and rate.
    region_player::region_register_buffer(*e, 7, other.data(), other.data(), 100, 44100.0f);
    EXPECT_EQ(e->regions.registered_buffer_count, 1u);
    EXPECT_EQ(e->regions.buffers[0].frames, 100u);
    EXPECT_EQ(e->regions.buffers[0].sample_rate, 44100.0f);
    // Id 0 and a length of zero frames are both refused without changing the table.
    region_player::region_register_buffer(*e, 0, other.data(), other.data(), 100, RATE);
    region_player::region_register_buffer(*e, 9, other.data(), other.data(), 0, RATE);
    EXPECT_EQ(e->regions.registered_buffer_count, 1u);
    region_player::region_start(*e, region(1, 1, 0.001), RATE);
    ASSERT_TRUE(e->regions.slots[0].active);
    EXPECT_TRUE(region_player::region_remove_buffer(*e, 7));
    EXPECT_FALSE(region_player::region_remove_buffer(*e, 7));
    EXPECT_EQ(e->regions.registered_buffer_count, 0u);
    // Removing the buffer does not by itself end the voice for this check; one rendered frame is
    // enough for it to find its buffer gone.
    voice_test::render_blocks(*e, Stage::Region, voice_test::track_records({1}), 0, 1, 1, RATE);
    EXPECT_FALSE(e->regions.slots[0].active);  // hard-stopped at its next frame
    // The table holds 4096 buffers, so the last of these distinct ids is refused and cannot be
    // found afterwards.
    for (std::uint32_t id = 1; id <= 4097; ++id) {
        region_player::region_register_buffer(*e, id, other.data(), other.data(), 100, RATE);
    }
    EXPECT_EQ(e->regions.registered_buffer_count, 4096u);
    EXPECT_FALSE(e->regions.find_buffer(4097).has_value());
}

// A voice has to find its buffer by id and not rely on the table entry it used at the start.
// Nothing is rendered between removal and the new registration, since a render in that gap would
// end the region.
TEST_F(RegionPlayerTest, BufferMovedToAnotherSlotKeepsPlaying) {
    std::vector<float> ones(48000, 1.0f), other(100, 0.25f);
    region_player::region_start(*e, region(1, 1, 0.5), RATE);
    ASSERT_TRUE(region_player::region_remove_buffer(*e, 7));
    region_player::region_register_buffer(*e, 9, other.data(), other.data(), other.size(), RATE);  // takes slot 0
    region_player::region_register_buffer(*e, 7, ones.data(), ones.data(), ones.size(), RATE);     // now slot 1
    const auto out = voice_test::render_blocks(*e, Stage::Region, voice_test::track_records({1}), 0, 400, 64, RATE);
    EXPECT_TRUE(e->regions.slots[0].active);
    // Frame 300 is past the 144-frame start declick, so the level is full. Reading buffer 9 would
    // give 0.25 at most, and its 100 frames would already have run out.
    EXPECT_FLOAT_EQ(out.left[300], 1.0f);  // reads the re-registered data, not buffer 9
}

TEST_F(RegionPlayerTest, ResetMakesEverySlotUsableAgain) {
    for (std::uint32_t i = 0; i < 256; ++i) region_player::region_start(*e, region(1, 100 + i, 0.5), RATE);
    // A value other than the default, 960 frames at this rate, so the check for 144 below proves
    // that the reset restores the setting.
    e->regions.declick_seconds = 0.02f;
    voice_engines::region_reset(*e);
    EXPECT_EQ(e->regions.active_slot_count, 0u);
    EXPECT_EQ(e->regions.declick_frames(RATE), 144u);
    EXPECT_FALSE(e->regions.find_buffer(7).has_value());  // buffers are cleared too
    region_player::region_register_buffer(*e, 7, data.data(), data.data(), data.size(), RATE);
    // If the reset had left any slot in use, one of these 256 starts would have to steal and the
    // outgoing count would rise. The start counter also begins again from zero, giving 256 and not
    // 512.
    for (std::uint32_t i = 0; i < 256; ++i) region_player::region_start(*e, region(2, 1 + i, 0.5), RATE);
    EXPECT_EQ(e->regions.active_slot_count, 256u);
    EXPECT_EQ(e->regions.outgoing_active_count, 0u);  // nothing had to be stolen
    EXPECT_EQ(e->regions.region_start_counter, 256u);
}

// Both calls release a region, but only a hand-over marks it to play on during its declick; a
// general release holds the last sample.
TEST_F(RegionPlayerTest, ReleaseAllAndHandOver) {
    region_player::region_start(*e, region(1, 1, 0.5), RATE);
    region_player::region_start(*e, region(1, 2, 0.5), RATE);
    region_player::region_hand_over(*e, 1, 1, RATE);
    EXPECT_TRUE(e->regions.slots[0].playing_through_release);
    region_player::region_release_all(*e, RATE);
    EXPECT_TRUE(e->regions.slots[1].released);
    EXPECT_FALSE(e->regions.slots[1].playing_through_release);
    region_player::region_stop(*e, 1, 3, RATE);  // no match: nothing happens
    // Nothing has been rendered, so both declicks are still pending and both slots are still
    // counted.
    EXPECT_EQ(e->regions.active_slot_count, 2u);
}

// Each window looks at one part of the envelope: the first half of the 20 ms fade-in, the flat
// middle before the fade-out begins at 0.15 s, the last 20 ms of the fade-out, and the silence
// after it.
TEST(RegionRenderMatrix, FadesAndGainOverRatesAndBlockSizes) {
    const float rates[] = {8000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};
    const std::uint64_t blocks[] = {1, 7, 64, 127, 256, 1000};
    for (float rate : rates) {
        const auto tone = voice_test::sine(static_cast<std::size_t>(rate), 0.01);
        const auto at = [rate](double seconds) { return static_cast<std::size_t>(seconds * rate); };
        std::vector<float> reference;
        for (std::uint64_t block : blocks) {
            auto e = VoiceEngines::boxed();
            region_player::region_register_buffer(*e, 7, tone.data(), tone.data(), tone.size(), rate);
            RegionStart s = region(5, 1, 0.2);
            s.fade_in_seconds = 0.02;
            s.fade_out_seconds = 0.05;
            s.gain = 0.5f;
            region_player::region_start(*e, s, rate);
            // The region plays on track 5, the second record, so its sound is read from plane 1.
            const auto out = voice_test::render_blocks(*e, Stage::Region, voice_test::track_records({2, 5}), 1, at(0.3),
                                                       block, rate);
            const std::string where = "rate " + std::to_string(rate) + " block " + std::to_string(block);
            // The RMS level of a full-scale sine at gain 0.5, about 0.354.
            const double full = 0.5 / std::sqrt(2.0);
            EXPECT_LT(voice_test::rms(out.left, 0, at(0.01)), full * 0.75) << where;
            EXPECT_NEAR(voice_test::rms(out.left, at(0.03), at(0.14)), full, 0.01) << where;
            EXPECT_LT(voice_test::rms(out.left, at(0.18), at(0.2)), full * 0.4) << where;
            EXPECT_EQ(voice_test::peak(out.left, at(0.2) + 1, at(0.3)), 0.0f) << where;
            EXPECT_EQ(out.left, out.right) << where;
            EXPECT_EQ(e->regions.active_slot_count, 0u) << where;
            // For each rate the render with block size 1 becomes the reference, and the larger
            // blocks must match it bit for bit, so splitting the work into blocks may not change a
            // single sample.
            if (reference.empty()) {
                reference = out.left;
            } else {
                EXPECT_EQ(out.left, reference) << where;
            }
        }
    }
}

// Track 2 owns the last plane, so a write beyond its 32 frames lands in the sentinel area behind
// it. The render asks for 300 frames to force that situation.
TEST(RegionRender, NeverWritesPastThePlaneWhateverTheSegmentLength) {
    auto e = VoiceEngines::boxed();
    std::vector<float> dc(48000, 1.0f);
    region_player::region_register_buffer(*e, 7, dc.data(), dc.data(), dc.size(), RATE);
    region_player::region_start(*e, region(2, 1, 0.5), RATE);
    const std::uint64_t stride = 32;
    const float sentinel = -777.0f;
    std::vector<float> left(3 * stride, sentinel), right(3 * stride, sentinel);
    std::fill(left.begin(), left.begin() + 2 * stride, 0.0f);
    std::fill(right.begin(), right.begin() + 2 * stride, 0.0f);
    const auto records = voice_test::track_records({1, 2});
    region_player::RegionRenderContext ctx{
        left.data(), right.data(), stride, records.data(), 2, track_lookup::TRACK_RECORD_STRIDE, 144};
    region_player::render_regions(*e, ctx, 300);
    for (std::size_t i = 2 * stride; i < 3 * stride; ++i) ASSERT_EQ(left[i], sentinel) << i;
    for (std::size_t i = 2 * stride; i < 3 * stride; ++i) ASSERT_EQ(right[i], sentinel) << i;
    // The plane must still be filled up to its last frame, so stopping early would also fail.
    EXPECT_GT(left[2 * stride - 1], 0.0f);
    // Time moves on by the full 300 frames although only 32 fit into the plane.
    EXPECT_EQ(e->regions.slots[0].elapsed, 300.0);
}

TEST(RegionRenderAlloc, TwoHundredFiftySixRegionsAndTwinsAllocateNothing) {
    auto e = VoiceEngines::boxed();
    const auto tone = voice_test::sine(48000, 0.01);
    std::vector<std::uint32_t> ids;
    for (std::uint32_t t = 1; t <= 16; ++t) ids.push_back(t);
    const auto records = voice_test::track_records(ids);
    std::vector<float> pl(16 * 256), pr(16 * 256);
    {
        // The engine, the records and the output planes are created before the guard, so it counts
        // only registering, starting, rendering and releasing.
        test_support::AllocGuard guard;
        for (std::uint32_t b = 1; b <= 64; ++b) {
            region_player::region_register_buffer(*e, b, tone.data(), tone.data(), tone.size(), RATE);
        }
        // All 320 voice ids are distinct, so after the first 256 starts the other 64 have to
        // steal, which brings the outgoing table into use. Odd i plays reversed and the fade-in
        // cycles through 0, 1 and 2 ms, so several render paths run under the guard.
        for (std::uint32_t i = 0; i < 256 + 64; ++i) {
            RegionStart s = region(1 + i % 16, 1 + i, 0.5);
            s.buffer_id = 1 + i % 64;
            s.reverse = i % 2 == 1;
            s.fade_in_seconds = 0.001 * (i % 3);
            region_player::region_start(*e, s, RATE);
        }
        for (int block = 0; block < 4; ++block) {
            std::fill(pl.begin(), pl.end(), 0.0f);
            std::fill(pr.begin(), pr.end(), 0.0f);
            region_player::RegionRenderContext ctx{
                pl.data(), pr.data(), 256, records.data(), 16, track_lookup::TRACK_RECORD_STRIDE, 144};
            region_player::render_regions(*e, ctx, 256);
        }
        region_player::region_release_all(*e, RATE);
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.frees(), 0u);
    }
    // The four blocks cover 1024 of each region's 24000 frames, and the release only starts the
    // declicks, so the whole table is still active.
    EXPECT_EQ(e->regions.active_slot_count, 256u);
    EXPECT_GT(voice_test::peak(pl, 0, pl.size()), 0.0f);
}

}  // namespace

}  // namespace region_player_test
