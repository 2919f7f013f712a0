// The tap collector: which analysers a kind arms, the frame range cut, which
// track, clip and mix blocks reach which taps, and mismatched slices.
#include "analysis/tap_collector.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tap_collector_test {

namespace {

using analysis::OfflineAnalysisTapCollector;
using analysis::TargetKind;

// Builds a collector at 48000 Hz for arguments that create accepts. A failed EXPECT does not stop
// the helper, so the tests of rejected rates call create directly.
std::unique_ptr<OfflineAnalysisTapCollector> arm(std::uint32_t kind, std::uint32_t track, std::uint64_t start,
                                                 std::uint64_t end) {
    auto c = OfflineAnalysisTapCollector::create(kind, track, start, end, 48000.0F);
    EXPECT_TRUE(c);
    return std::move(*c);
}

// One block of 256 finite frames, passed as both channels, so each accepted block raises a tap's
// count by 256.
const std::vector<float> BLOCK(256, 0.25F);

// Kind 0 arms a clip, 1 a track, and any other tested code, even 99, falls back to a mix. Bus
// returns and contributors start out empty because they are made only when a block arrives.
TEST(TapCollectorArming, KindDecidesWhichAnalysersExist) {
    const auto clip = arm(0, 4, 0, 1000);
    EXPECT_TRUE(clip->content);
    EXPECT_FALSE(clip->pre_effects || clip->post_effects || clip->master || clip->post_fader);

    const auto track = arm(1, 4, 0, 1000);
    EXPECT_TRUE(track->pre_effects && track->post_effects && track->post_fader);
    EXPECT_FALSE(track->content || track->master);

    for (std::uint32_t code : {2U, 3U, 99U}) {
        const auto mix = arm(code, 4, 0, 1000);
        EXPECT_EQ(mix->target_kind, TargetKind::Mix) << code;
        EXPECT_TRUE(mix->master);
        EXPECT_FALSE(mix->content || mix->pre_effects || mix->post_effects || mix->post_fader);
        EXPECT_TRUE(mix->contributors.empty());
        for (const auto& bus : mix->bus_returns) EXPECT_FALSE(bus);
    }

    // An end before the start is raised to the start, leaving the empty range 500..500.
    const auto reversed = arm(2, 0, 500, 100);
    EXPECT_EQ(reversed->range_start, 500U);
    EXPECT_EQ(reversed->range_end, 500U);

    // Values just outside both limits, plus NaN, which fails every ordered comparison and so needs
    // a check that does not let it through.
    for (float bad : {7999.0F, 192001.0F, std::numeric_limits<float>::quiet_NaN()}) {
        const auto c = OfflineAnalysisTapCollector::create(2, 0, 0, 10, bad);
        ASSERT_FALSE(c) << bad;
        EXPECT_EQ(c.error().message(), "InvalidSampleRate");
    }
}

TEST(TapCollectorRange, CutKeepsOnlyFramesInsideTheRange) {
    auto c = arm(2, 0, 1000, 2000);
    // The offset is added to each block start before cutting. A block at 0 with 150 frames covers
    // 900..1050, and the range 1000..2000 keeps its frames 100..150. A block at 1050 with 100
    // frames covers 1950..2050 and keeps 0..50.
    c->frame_offset = 900;
    struct Case {
        std::uint64_t start;
        std::size_t frames;
        std::size_t begin, end;
    };
    const Case cases[] = {
        {0, 100, 0, 0},                                               // ends exactly at the range start
        {0, 150, 100, 150},                                           // straddles the start
        {500, 256, 0, 256},                                           // inside
        {1050, 100, 0, 50},                                           // straddles the end
        {1100, 10, 0, 0},                                             // after the end
        {std::numeric_limits<std::uint64_t>::max() - 10, 100, 0, 0},  // saturates, no wrap
    };
    for (const Case& k : cases) {
        const auto r = c->cut(k.start, k.frames);
        // For an empty cut only emptiness is checked; where begin and end then lie is left open.
        if (k.begin == k.end) {
            EXPECT_TRUE(r.empty()) << k.start;
        } else {
            EXPECT_EQ(r.begin, k.begin) << k.start;
            EXPECT_EQ(r.end, k.end) << k.start;
        }
    }
    // The master tap uses the same cut.
    c->push_master(0, std::span(BLOCK).first(150), std::span(BLOCK).first(150));
    // 50 of the 150 frames lie inside the range. The next block ends exactly at the range start,
    // so the count must stay at 50.
    EXPECT_EQ(c->master->frame_count(), 50U);
    c->push_master(0, std::span(BLOCK).first(100), std::span(BLOCK).first(100));
    EXPECT_EQ(c->master->frame_count(), 50U);
}

// Each tap is offered a block from track 3 as well as from the target, track 7. The counts are
// read again at the end to show that a block for one tap does not leak into another.
TEST(TapCollectorTrack, OnlyTheTargetTrackReachesItsTaps) {
    auto c = arm(1, 7, 0, 100000);
    c->observe_pre_fx(3, 0, BLOCK, BLOCK);
    EXPECT_EQ(c->pre_effects->frame_count(), 0U);
    c->observe_pre_fx(7, 0, BLOCK, BLOCK);
    EXPECT_EQ(c->pre_effects->frame_count(), 256U);

    c->push_post_effects(3, 0, BLOCK, BLOCK);
    EXPECT_EQ(c->post_effects->frame_count(), 0U);
    c->push_post_effects(7, 256, BLOCK, BLOCK);
    EXPECT_EQ(c->post_effects->frame_count(), 256U);

    c->observe_post_fader(7, 512, BLOCK, BLOCK);
    c->observe_post_fader(3, 512, BLOCK, BLOCK);
    EXPECT_EQ(c->post_fader->frames(), 256U);
    EXPECT_EQ(c->pre_effects->frame_count(), 256U);
    EXPECT_EQ(c->post_effects->frame_count(), 256U);
    // With a track as target, a bus block must not create a bus analyser, nor may the post-fader
    // blocks create contributors.
    c->observe_bus_return(0, 0, BLOCK, BLOCK);
    EXPECT_FALSE(c->bus_returns[0]);
    EXPECT_TRUE(c->contributors.empty());
}

TEST(TapCollectorClip, PreEffectsBlocksFeedTheContentSlot) {
    auto c = arm(0, 2, 0, 100000);
    c->observe_pre_fx(2, 0, BLOCK, BLOCK);
    EXPECT_EQ(c->content->frame_count(), 256U);
    // These three calls aim at taps that a clip does not arm, so they must do nothing, even though
    // the track number matches and the frames are in range.
    c->observe_post_fader(2, 0, BLOCK, BLOCK);
    c->push_post_effects(2, 0, BLOCK, BLOCK);
    c->push_master(0, BLOCK, BLOCK);
    EXPECT_EQ(c->content->frame_count(), 256U);
    EXPECT_TRUE(c->contributors.empty());
}

TEST(TapCollectorMix, ContributorsAndBusesAppearOnFirstBlockInRange) {
    auto c = arm(2, 0, 256, 100000);
    // Tracks arrive as 9, 2, 5 but must be listed as 2, 5, 9: the order follows the track id and
    // not the first arrival.
    for (std::uint32_t track : {9U, 2U, 5U}) c->observe_post_fader(track, 256, BLOCK, BLOCK);
    // Outside the range: no contributor is made.
    c->observe_post_fader(11, 0, BLOCK, BLOCK);
    std::vector<std::uint32_t> keys;
    for (const auto& [id, contributor] : c->contributors) keys.push_back(id);
    EXPECT_EQ(keys, (std::vector<std::uint32_t>{2, 5, 9}));
    EXPECT_EQ(c->contributors.at(5).level.frames(), 256U);

    c->observe_bus_return(1, 0, BLOCK, BLOCK);  // before the range
    EXPECT_FALSE(c->bus_returns[1]);
    c->observe_bus_return(1, 256, BLOCK, BLOCK);
    c->observe_bus_return(3, 256, BLOCK, BLOCK);  // no such bus
    EXPECT_FALSE(c->bus_returns[0]);
    ASSERT_TRUE(c->bus_returns[1]);
    EXPECT_EQ(c->bus_returns[1]->frames(), 256U);
    // The block for bus 3 must be dropped and not redirected to the last slot.
    EXPECT_FALSE(c->bus_returns[2]);
    // Track 0 equals the track number this collector was armed with, so it is the mix kind, not a
    // differing id, that keeps the block out.
    c->observe_pre_fx(0, 256, BLOCK, BLOCK);  // pre-effects means nothing to a mix
    EXPECT_EQ(c->master->frame_count(), 0U);
}

TEST(TapCollectorMix, ContributorWindowsDoNotOverlapAndNonFiniteSamplesAreZero) {
    auto c = arm(2, 0, 0, 100000);
    std::vector<float> block(4096, 0.5F);
    block[10] = std::numeric_limits<float>::quiet_NaN();
    block[11] = -std::numeric_limits<float>::infinity();
    c->observe_post_fader(1, 0, block, block);
    auto& contributor = c->contributors.at(1);
    // A full 4096-frame window leaves the position back at 0. Overlapping windows would keep part
    // of the old frames and show a larger value here and after the next 100 frames.
    EXPECT_EQ(contributor.spectrum.window_position(), 0U);
    c->observe_post_fader(1, 4096, std::span(block).first(100), std::span(block).first(100));
    EXPECT_EQ(contributor.spectrum.window_position(), 100U);
    // Closing the meter consumes it, so this comes after all blocks. The peak is that of the 0.5
    // samples, 20 * log10(0.5) = -6.02 dB; an infinity let through would have replaced it.
    const auto details = std::move(contributor.level).finish_details();
    ASSERT_TRUE(details.sample_peak);
    EXPECT_NEAR(*details.sample_peak, 20.0 * std::log10(0.5), 1e-5);
    EXPECT_FALSE(details.momentary_max);  // contributors have no program windows
}

// Channels of 256 and 100 frames are refused as a whole, not cut to the shorter one. A refused
// block must also leave no trace: no contributor, no bus analyser and no counted frames.
TEST(TapCollectorInput, MismatchedSlicesAreIgnored) {
    auto c = arm(2, 0, 0, 100000);
    const std::vector<float> shorter(100, 0.1F);
    c->observe_post_fader(1, 0, BLOCK, shorter);
    c->observe_bus_return(0, 0, BLOCK, shorter);
    c->push_master(0, BLOCK, shorter);
    EXPECT_TRUE(c->contributors.empty());
    EXPECT_FALSE(c->bus_returns[0]);
    EXPECT_EQ(c->master->frame_count(), 0U);
}

}  // namespace

}  // namespace tap_collector_test
