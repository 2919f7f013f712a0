// The analysis taps on a private engine's mix: what each tap hears of a
// setup of sine sources, checked against levels worked out from the sources
// and against libebur128 measuring the very blocks the render produced; and
// the live render path without taps stays free of allocation.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_guard.h"
#include "analysis/levels.h"
#include "engine_runtime/engine_config_json.h"
#include "engine_runtime/offline_runtime.h"
#include "libebur128_reference.h"
#include "offline/offline_render.h"
#include "offline_fixtures.h"

namespace offline_taps_test {

namespace {

namespace rt = engine_runtime::offline_runtime;
using offline_fixtures::Json;

constexpr float RATE = 48000.0F;
constexpr std::uint64_t BLOCK = 256;
constexpr std::uint32_t MIX = 2;
constexpr std::uint32_t TRACK = 1;

double db(double linear) { return 20.0 * std::log10(linear); }

// Track 1: a 1 kHz sine at 0.5, fader 0.5, centred. Track 2: a 220 Hz sine
// at 0.25, full fader, hard left.
std::vector<Json> two_sources() {
    return {Json{{"type", "set_synthetic_source"},
                 {"trackId", 1},
                 {"enabled", true},
                 {"gain", 0.5},
                 {"frequencyHz", 1000.0}},
            Json{{"type", "set_track_params"}, {"trackId", 1}, {"gain", 0.5}},
            Json{{"type", "set_synthetic_source"},
                 {"trackId", 2},
                 {"enabled", true},
                 {"gain", 0.25},
                 {"frequencyHz", 220.0}},
            Json{{"type", "set_track_params"}, {"trackId", 2}, {"pan", -1.0}}};
}

struct Analysed {
    engine_runtime::offline_analysis_report::OfflineAnalysisReport report;
    std::vector<float> interleaved;  // every rendered frame
};

// Renders `seconds` of the setup in blocks, the taps armed over
// [first, end) frames.
std::optional<Analysed> analyse(std::uint32_t kind, std::uint32_t track, double seconds, std::uint64_t first = 0,
                                std::optional<std::uint64_t> end = std::nullopt) {
    const auto config = engine_config_json::deserialize(offline_fixtures::good_config(BLOCK));
    if (!config) return std::nullopt;
    rt::OfflineWorkspace engine = rt::install_offline_workspace(*config, nullptr);
    const std::vector<Json> commands = two_sources();
    EXPECT_EQ(rt::apply_offline_commands(*engine.workspace, *engine.runtime, commands, RATE).applied, commands.size());
    const std::uint64_t frames = offline_render::frames_for(seconds, RATE);
    if (!engine.workspace->begin_offline_analysis(kind, track, first, end.value_or(frames), RATE)) return std::nullopt;
    Analysed out;
    offline_render::WorkspaceEngine blocks(engine, RATE);
    offline_render::render_blocks(blocks, frames, BLOCK, 2, [&](std::span<const float> samples, std::uint64_t) {
        out.interleaved.insert(out.interleaved.end(), samples.begin(), samples.end());
        return true;
    });
    auto report = engine.workspace->finish_offline_analysis(false);
    if (!report) return std::nullopt;
    out.report = std::move(*report);
    return out;
}

TEST(OfflineTaps, ATrackTargetHearsItsOwnSourceBeforeAndAfterTheFader) {
    const auto analysed = analyse(TRACK, 1, 1.0);
    ASSERT_TRUE(analysed);
    const auto& r = analysed->report;
    ASSERT_TRUE(r.pre_fx && r.post_fx && r.post_fader);
    ASSERT_TRUE(r.pre_fx->levels.sample_peak && r.post_fx->levels.sample_peak && r.post_fader->sample_peak);
    // Before the fader both sides carry the whole source; the other track never reaches these taps.
    EXPECT_NEAR(*r.pre_fx->levels.sample_peak, db(0.5), 0.01);
    EXPECT_NEAR(*r.post_fx->levels.sample_peak, db(0.5), 0.01) << "no effects: the post-effects tap hears the same";
    EXPECT_NEAR(*r.post_fader->sample_peak, db(0.5 * 0.5 * std::cos(std::numbers::pi / 4)), 0.01);
    ASSERT_TRUE(r.pre_fx->levels.rms);
    EXPECT_NEAR(*r.pre_fx->levels.rms, db(0.5 / std::sqrt(2.0)), 0.02);
    EXPECT_FALSE(r.master) << "a track target has no master analysis";
}

TEST(OfflineTaps, AMixTargetsMasterAgreesWithLibebur128OnTheRenderedBlocks) {
    const auto analysed = analyse(MIX, 0, 3.0);
    ASSERT_TRUE(analysed);
    const auto& r = analysed->report;
    ASSERT_TRUE(r.master && r.master->levels.integrated_loudness && r.master->levels.true_peak);

    const auto reference =
        libebur128_reference::measure_stereo(analysed->interleaved, static_cast<unsigned long>(RATE));
    ASSERT_TRUE(reference);
    // Tolerances as the analysers' own cross-check.
    EXPECT_NEAR(*r.master->levels.integrated_loudness, reference->integrated_lufs, 0.05);
    EXPECT_NEAR(*r.master->levels.true_peak, reference->true_peak_dbtp, 0.2);

    // Each track's share, after its fader and pan.
    ASSERT_EQ(r.contributors.size(), 2U);
    EXPECT_EQ(r.contributors[0].first, 1U);
    EXPECT_EQ(r.contributors[1].first, 2U);
    ASSERT_TRUE(r.contributors[0].second.level.sample_peak && r.contributors[1].second.level.sample_peak);
    EXPECT_NEAR(*r.contributors[0].second.level.sample_peak, db(0.5 * 0.5 * std::cos(std::numbers::pi / 4)), 0.01);
    EXPECT_NEAR(*r.contributors[1].second.level.sample_peak, db(0.25), 0.01) << "hard left keeps the whole source";
    ASSERT_TRUE(r.contributors[1].second.balance);
    EXPECT_LT(*r.contributors[1].second.balance, -40.0F) << "the hard-left track sounds on the left only";
}

TEST(OfflineTaps, OnlyFramesInsideTheRangeAreMeasured) {
    // The source is loud before the range and after it, quiet inside; both
    // ends fall inside blocks. A tap that placed blocks wrongly would let a
    // loud frame in.
    const std::uint64_t first = BLOCK * 10 + 17;
    const std::uint64_t end = BLOCK * 100 + 131;
    const auto config = engine_config_json::deserialize(offline_fixtures::good_config(BLOCK));
    ASSERT_TRUE(config);
    rt::OfflineWorkspace engine = rt::install_offline_workspace(*config, nullptr);
    const auto source = [&](double gain) {
        const std::vector<Json> command = {Json{{"type", "set_synthetic_source"},
                                                {"trackId", 1},
                                                {"enabled", true},
                                                {"gain", gain},
                                                {"frequencyHz", 1000.0}}};
        EXPECT_EQ(rt::apply_offline_commands(*engine.workspace, *engine.runtime, command, RATE).applied, 1U);
    };
    ASSERT_TRUE(engine.workspace->begin_offline_analysis(TRACK, 1, first, end, RATE));
    offline_render::WorkspaceEngine blocks(engine, RATE);
    const offline_render::BlockSink keep = [](std::span<const float>, std::uint64_t) { return true; };
    source(1.0);
    offline_render::render_blocks(blocks, first, BLOCK, 2, keep);
    source(0.2);
    offline_render::render_blocks(blocks, end - first, BLOCK, 2, keep);
    source(1.0);
    offline_render::render_blocks(blocks, BLOCK * 20, BLOCK, 2, keep);
    const auto report = engine.workspace->finish_offline_analysis(false);
    ASSERT_TRUE(report && report->pre_fx && report->pre_fx->levels.sample_peak);
    EXPECT_NEAR(*report->pre_fx->levels.sample_peak, db(0.2), 0.01);

    // An empty range measures nothing at all.
    const auto nothing = analyse(TRACK, 1, 0.25, 4000, 4000);
    ASSERT_TRUE(nothing);
    ASSERT_TRUE(nothing->report.pre_fx);
    EXPECT_FALSE(nothing->report.pre_fx->levels.sample_peak);
}

TEST(OfflineTaps, AnAnalyserThatCannotBeBuiltFailsTheAnalysisNotTheProcess) {
    // A mix target builds its per-track analysers on the first block that
    // reaches them, inside the mixer's noexcept code.
    const auto config = engine_config_json::deserialize(offline_fixtures::good_config(BLOCK));
    ASSERT_TRUE(config);
    rt::OfflineWorkspace engine = rt::install_offline_workspace(*config, nullptr);
    const std::vector<Json> commands = two_sources();
    ASSERT_EQ(rt::apply_offline_commands(*engine.workspace, *engine.runtime, commands, RATE).applied, commands.size());
    ASSERT_TRUE(engine.workspace->begin_offline_analysis(MIX, 0, 0, BLOCK * 8, RATE));
    ASSERT_TRUE(engine.workspace->tap_collector);
    EXPECT_FALSE(engine.workspace->tap_collector->allocation_failed);
    offline_render::WorkspaceEngine blocks(engine, RATE);
    {
        // Above a block's own buffers, below an analyser's windows.
        test_support::FailAllocations fail(8192);
        offline_render::render_blocks(blocks, BLOCK * 4, BLOCK, 2,
                                      [](std::span<const float>, std::uint64_t) { return true; });
        EXPECT_GT(fail.refused(), 0U);
    }
    EXPECT_TRUE(engine.workspace->tap_collector->allocation_failed);
    EXPECT_TRUE(engine.workspace->tap_collector->contributors.empty());
    // Later blocks are not measured by a half-built set of analysers.
    offline_render::render_blocks(blocks, BLOCK * 4, BLOCK, 2,
                                  [](std::span<const float>, std::uint64_t) { return true; });
    EXPECT_TRUE(engine.workspace->tap_collector->contributors.empty());
}

TEST(OfflineTaps, TheRenderWithoutTapsAllocatesNothing) {
    const auto config = engine_config_json::deserialize(offline_fixtures::good_config(BLOCK));
    ASSERT_TRUE(config);
    rt::OfflineWorkspace engine = rt::install_offline_workspace(*config, nullptr);
    const std::vector<Json> commands = two_sources();
    rt::apply_offline_commands(*engine.workspace, *engine.runtime, commands, RATE);
    ASSERT_FALSE(engine.workspace->tap_collector);
    std::vector<float> block(BLOCK * 2, 0.0F);
    engine.workspace->render_into_with_command_applier(block, 2, *engine.runtime, false, RATE, 440.0F, 0.0F);
    float peak = 0.0F;
    {
        test_support::AllocGuard guard;
        for (int i = 0; i < 8; ++i) {
            std::fill(block.begin(), block.end(), 0.0F);
            engine.workspace->render_into_with_command_applier(block, 2, *engine.runtime, false, RATE, 440.0F, 0.0F);
        }
        EXPECT_EQ(guard.allocations(), 0U);
        EXPECT_EQ(guard.frees(), 0U);
    }
    for (const float s : block) peak = std::max(peak, std::fabs(s));
    EXPECT_GT(peak, 0.2F) << "the render did sound";
}

}  // namespace

}  // namespace offline_taps_test
