// Audio regions when the engine renders at another rate than the configured
// one (an engine configured at 44100 Hz on a 48000 Hz device): a region voice
// reads one buffer frame per output frame, so a clip plays at its pitch and
// length only from a buffer made for the rate the engine renders at, which is
// the rate the samples are installed at (engine_state::buffer_rate).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "render_fixture.h"
#include "samples/sample_assets.h"

namespace region_rate_test {

namespace {

using namespace render_test;

constexpr double CLIP_HZ = 441.0;
constexpr std::uint32_t CLIP_RATE = 44100;
constexpr double CLIP_SECONDS = 0.25;
constexpr std::uint32_t BUFFER_ID = 3;

// A registry holding one decoded clip: a sine at CLIP_HZ, CLIP_SECONDS long
// at CLIP_RATE.
sample_assets::SampleAssetRegistry registry_with_clip() {
    const auto frames = static_cast<std::size_t>(CLIP_SECONDS * CLIP_RATE);
    std::vector<float> tone(frames);
    for (std::size_t i = 0; i < frames; ++i)
        tone[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * CLIP_HZ * static_cast<double>(i) / CLIP_RATE));
    const auto decoded = sample_decode::DecodedSamplePcm::from_vecs(tone, tone, 1, CLIP_RATE);
    sample_assets::SampleAssetRegistry registry;
    sample_assets::RegisteredSampleAsset asset;
    asset.asset_id = "clip";
    asset.buffer_id = BUFFER_ID;
    asset.generation = 1;
    registry.insert(asset);
    registry.store_decoded("clip", decoded, decoded);
    return registry;
}

struct Sounding {
    double hz = 0.0;         // from the rising zero crossings
    std::size_t frames = 0;  // up to the last sample above a small threshold
};

// Plays the clip as a region on an engine configured at `configured` Hz
// whose blocks render at `rendered` Hz (the stream's), its buffer installed
// as the host installs it (at the engine's buffer rate) or, to show the
// fault, left at the configured rate.
Sounding play_region(double configured, std::uint32_t rendered, bool at_buffer_rate) {
    Engine e(config_at(configured, 256, 2));
    e.render_rate = static_cast<float>(rendered);
    EXPECT_TRUE(engine_state::follow_render_rate(*e.runtime, rendered));
    engine_state::EngineControlState control;
    control.store_config(e.config);
    const std::uint32_t rate = at_buffer_rate ? engine_state::buffer_rate(control, *e.runtime).value_or(0)
                                              : engine_config::engine_rate(configured);
    e.send(js(R"({"type":"upsert_track","track":{"id":1}})"));
    auto registry = registry_with_clip();
    auto replayed = registry.replay_owned_buffers_for_rate(rate, std::nullopt, rate);
    if (!replayed || replayed->size() != 1) {
        ADD_FAILURE() << "no buffer at " << rate << " Hz";
        return {};
    }
    EXPECT_TRUE(e.runtime->push_runtime_command(sample_assets::register_command(replayed->front().buffer)));
    // A window twice the clip's length: the voice ends where the buffer does.
    EXPECT_TRUE(e.runtime->command_queue.try_push(
        RC::RegionStart{0.0, 2 * CLIP_SECONDS, 0.0, 2 * CLIP_SECONDS, 0.0, 0.0, 0.0, 0.0, 1, 7, BUFFER_ID, 1.0f}));

    const auto left = channel(e.render_frames(static_cast<std::size_t>(3 * CLIP_SECONDS * rendered)), 2, 0);
    EXPECT_EQ(e.render_allocations, 0u);
    Sounding out;
    std::vector<double> crossings;  // sub-sample positions of rising zero crossings
    for (std::size_t i = 1; i < left.size(); ++i) {
        if (left[i - 1] < 0.0f && left[i] >= 0.0f)
            crossings.push_back(static_cast<double>(i - 1) + left[i - 1] / (left[i - 1] - left[i]));
        if (std::fabs(left[i]) > 1e-3f) out.frames = i + 1;
    }
    if (crossings.size() < 2) return out;
    out.hz = static_cast<double>(crossings.size() - 1) * rendered / (crossings.back() - crossings.front());
    return out;
}

TEST(RegionsAtTheRenderRate, AClipPlaysAtItsPitchAndLengthFromABufferMadeForTheRateTheEngineRendersAt) {
    struct Case {
        double configured;
        std::uint32_t rendered;
    };
    const Case cases[] = {{44100.0, 48000}, {48000.0, 44100}, {44100.0, 44100}, {22050.0, 96000}, {96000.0, 8000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.configured) + " Hz configured, " + std::to_string(c.rendered) + " Hz rendered");
        const Sounding heard = play_region(c.configured, c.rendered, true);
        EXPECT_NEAR(heard.hz, CLIP_HZ, CLIP_HZ * 0.002);
        EXPECT_NEAR(static_cast<double>(heard.frames), CLIP_SECONDS * c.rendered, 2.0);
    }
}

// The fault the buffer rate mends: a buffer made for the configured rate is
// played one frame per output frame at the device's rate, sharp and fast by
// their ratio.
TEST(RegionsAtTheRenderRate, ABufferLeftAtTheConfiguredRatePlaysOffPitchByTheRatioOfTheRates) {
    const Sounding heard = play_region(44100.0, 48000, false);
    const double ratio = 48000.0 / 44100.0;
    EXPECT_NEAR(heard.hz, CLIP_HZ * ratio, CLIP_HZ * 0.002);
    EXPECT_NEAR(static_cast<double>(heard.frames), CLIP_SECONDS * 48000 / ratio, 2.0);
}

}  // namespace

}  // namespace region_rate_test
