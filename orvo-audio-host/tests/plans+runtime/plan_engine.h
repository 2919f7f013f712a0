#pragma once
// A configured engine that plays plans: plans are prepared and published into
// the mailbox as the plan-prepare worker does it, and the test's own thread
// plays the render thread through the workspace's render entry (every render
// call under the allocation guard). Plans come from the plan builder; sampler
// notes play registered buffers of a constant level.
#include <cmath>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "../plans/plan_builder.h"
#include "../runtime/render_fixture.h"
#include "engine_runtime/engine_playback_plan.h"
#include "plans/plan_fence.h"

namespace plan_play {

using namespace render_test;
using namespace plan_builder;
namespace epp = engine_runtime::engine_playback_plan;
namespace pps = playback_plan_scheduler;

struct PlanEngine : Engine {
    std::string epoch = "epoch-A";
    std::uint64_t generation = 0;

    explicit PlanEngine(engine_config::EngineConfig c = small_config()) : Engine(c) {}

    // Prepares and publishes a plan request (a clear without a plan); returns
    // its fence. The plan reaches the workspace in a later render call.
    hub::PlanPair publish(hub::PlanKind kind, const PlaybackPlan* plan = nullptr) {
        const hub::PlanAdmission admission = runtime->plan_admission();
        auto prepared = hub::PreparedFencedPlan::prepare(hub::FencedPlan{kind, plan}, admission);
        const plan_fence::PlanEnvelope envelope{epoch, "session", ++generation};
        const auto outcome =
            runtime->publish_prepared_plan(envelope, std::move(prepared), admission.configure_generation);
        EXPECT_TRUE(outcome.has_value());
        if (!outcome) return {};
        EXPECT_EQ(outcome->kind, hub::PublishOutcome::Kind::Published);
        return {outcome->audio_generation, outcome->epoch_serial};
    }
    hub::PlanPair install(const PlaybackPlan& plan) { return publish(hub::PlanKind::Install, &plan); }
    hub::PlanPair replace(const PlaybackPlan& plan) { return publish(hub::PlanKind::Replace, &plan); }
    hub::PlanPair clear() { return publish(hub::PlanKind::Clear); }

    // A sampler buffer holding `level` in every frame, at the engine rate.
    void register_level(std::uint32_t id, std::size_t frames, float level = 0.5f) {
        auto samples = std::make_shared<const std::vector<float>>(frames, level);
        ASSERT_TRUE(runtime->push_runtime_command(
            RC::register_owned_buffer(id, samples, samples, rate(), rate(), -1.0f, -1.0f, false)));
    }

    void transport(double seconds, bool playing) {
        send(Json{{"type", "set_transport"}, {"positionSeconds", seconds}, {"playing", playing}});
    }
    void loop(double start, double end) {
        send(Json{{"type", "set_loop_region"}, {"enabled", true}, {"startSeconds", start}, {"endSeconds", end}});
    }

    // Renders `seconds` of audio in calls of the configured block size;
    // returns the left channel.
    std::vector<float> play_for(double seconds) {
        const auto frames = static_cast<std::size_t>(std::llround(seconds * rate()));
        return channel(render_frames(frames, 2), 2, 0);
    }

    const pps::PlaybackPlanScheduler* scheduler() {
        return ws().installed_plan.scheduler ? &*ws().installed_plan.scheduler : nullptr;
    }
    hub::AppliedPlanRecord applied() const { return runtime->applied_plan.load(); }
    std::uint32_t playback_voices() const {
        return runtime->active_playback_sampler_voices.load() + runtime->active_playback_synth_voices.load();
    }
};

// A sampler note that starts at full level and stops within a millisecond.
inline PlaybackLaneEvent sharp_note(std::string id, std::uint32_t voice, double start_beats, double duration_beats,
                                    std::uint32_t buffer = 1) {
    PlaybackLaneEvent event = sampler_note(std::move(id), voice, start_beats, duration_beats, 100, buffer);
    auto& sampler = std::get<PlaybackLaneEvent::Sampler>(event.value);
    sampler.envelope = nlohmann::json{{"attackMs", 0.0}, {"releaseMs", 1.0}};
    sampler.gain = 1.0f;
    return event;
}

// The same note under another grouping key (notes of one key form a group).
inline PlaybackLaneEvent keyed(PlaybackLaneEvent event, std::string key) {
    std::visit([&](auto& e) { e.key = key; }, event.value);
    return event;
}

inline PlaybackLaneEvent with_velocity(PlaybackLaneEvent event, std::uint8_t velocity) {
    std::visit(
        [&](auto& e) {
            if constexpr (requires { e.velocity; }) e.velocity = velocity;
        },
        event.value);
    return event;
}

// Frames where the output turns from silence to sound (left channel).
inline std::vector<std::size_t> onsets(const std::vector<float>& left) {
    std::vector<std::size_t> out;
    bool sounding = false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const bool now = left[i] != 0.0f;
        if (now && !sounding) out.push_back(i);
        sounding = now;
    }
    return out;
}

}  // namespace plan_play
