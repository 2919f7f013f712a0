// The effect arena when the engine renders at another rate than the one its
// memory was laid out for (an engine configured at 44100 Hz on a 48000 Hz
// device): every effect kind, as an insert and on a return bus, keeps within
// its rings at any pair of rates, and once the arena follows the rate the
// engine renders at, effects work at that rate (a long delay repeats at its
// time).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "alloc_guard.h"
#include "render_fixture.h"

namespace arena_rate_test {

namespace {

using namespace render_test;

constexpr float RATES[] = {8000.0f, 22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};

// Every kind with memory and the rest, in one chain.
const std::vector<std::string> INSERTS = {
    R"({"kind":"delay","enabled":true,"timeSeconds":2,"feedback":0.5,"wet":0.5,"stereoOffsetMs":30})",
    R"({"kind":"chorus","enabled":true,"delayTimeMs":40,"depth":1,"wet":0.5,"feedback":0.5})",
    R"({"kind":"reverb","enabled":true,"decaySeconds":3,"wet":0.5,"preDelayMs":200,"size":1})",
    R"({"kind":"limiter","enabled":true,"thresholdDb":-12,"lookaheadMs":5,"mode":1})",
    R"({"kind":"filter","enabled":true,"frequencyHz":3000})",
    R"({"kind":"eq","enabled":true})",
    R"({"kind":"compressor","enabled":true})",
    R"({"kind":"distortion","enabled":true,"amount":0.3})",
};

// Sends to the reverb, chorus and delay buses.
const std::vector<std::string> SENDS = {
    R"({"kind":"reverb","enabled":true,"route":"send","sendLevel":1,"busId":0,"decaySeconds":3,"preDelayMs":200,"size":1})",
    R"({"kind":"chorus","enabled":true,"route":"send","sendLevel":1,"busId":1,"delayTimeMs":40,"depth":1})",
    R"({"kind":"delay","enabled":true,"route":"send","sendLevel":1,"busId":2,"timeSeconds":2,"feedback":0.5})",
};

std::string effect_line(std::uint32_t track, std::size_t slot, const std::string& effect) {
    return R"({"type":"set_effect","trackId":)" + std::to_string(track) + R"(,"slot":)" + std::to_string(slot) +
           R"(,"effect":)" + effect + "}";
}

std::string source_line(std::uint32_t track, bool on, float hz) {
    return R"({"type":"set_synthetic_source","trackId":)" + std::to_string(track) + R"(,"enabled":)" +
           (on ? "true" : "false") + R"(,"gain":0.5,"frequencyHz":)" + num(hz) + "}";
}

// Tracks 1 and 2 run the whole insert chain, track 3 feeds the three buses,
// and the output slot holds a look-ahead limiter.
void play_everything(Engine& e) {
    for (std::uint32_t track = 1; track <= 3; ++track) {
        e.send(js(R"({"type":"upsert_track","track":{"id":)" + std::to_string(track) + "}}"));
        e.send(js(source_line(track, true, 220.0f * static_cast<float>(track))));
    }
    for (std::uint32_t track = 1; track <= 2; ++track)
        for (std::size_t slot = 0; slot < INSERTS.size(); ++slot) e.send(js(effect_line(track, slot, INSERTS[slot])));
    for (std::size_t slot = 0; slot < SENDS.size(); ++slot) e.send(js(effect_line(3, slot, SENDS[slot])));
    e.send(js(
        R"({"type":"set_output_effect","slot":0,"effect":{"kind":"limiter","enabled":true,"thresholdDb":-6,"lookaheadMs":5,"mode":1}})"));
}

// Whether the delay lines of every arena position from `first` on hold only zeros.
bool lines_zero_from(const rw::RenderWorkspace& ws, std::uint32_t first) {
    const std::uint64_t frames = ws.geometry.line_frames;
    for (std::uint32_t position = first; position < rw::TRACKS_PER_SEGMENT; ++position) {
        const rw::ArenaSegment* segment = ws.segment_of(position);
        if (segment == nullptr) continue;
        const std::uint64_t start = (position % rw::TRACKS_PER_SEGMENT) * frames;
        for (std::uint64_t i = start; i < start + frames; ++i)
            if (segment->left[i] != 0.0f || segment->right[i] != 0.0f) return false;
    }
    return true;
}

TEST(EffectMemoryAtAnotherRate, EveryKindKeepsWithinItsRingsAtEveryPairOfRates) {
    for (const float laid_out : RATES) {
        for (const float rendered : RATES) {
            if (laid_out == rendered) continue;
            SCOPED_TRACE(std::to_string(laid_out) + " Hz arena rendered at " + std::to_string(rendered) + " Hz");
            Engine e(config_at(laid_out, 256, 4, static_cast<std::uint32_t>(INSERTS.size())));
            e.render_rate = rendered;
            play_everything(e);
            // Blocks of an odd length, so chunks end anywhere in the rings.
            const auto out = e.render_frames(static_cast<std::size_t>(0.25f * rendered), 2, 331);
            EXPECT_EQ(e.render_allocations, 0u);
            bool finite = true;
            for (float v : out) finite = finite && std::isfinite(v);
            EXPECT_TRUE(finite);
            EXPECT_GT(peak(out), 0.01f);
            // Tracks 1 and 2 hold positions 0 and 1, and track 3 only sends:
            // a ring run past its end would have written into position 2 on.
            EXPECT_TRUE(lines_zero_from(e.ws(), 2));
        }
    }
}

// The onset of the first echo of a 10 ms burst through a delay of `seconds`
// (fully wet, one repeat), in seconds after the burst's start.
double echo_after(Engine& e, double seconds) {
    e.send(js(R"({"type":"upsert_track","track":{"id":1}})"));
    e.send(js(effect_line(
        1, 0, R"({"kind":"delay","enabled":true,"feedback":0,"wet":1,"timeSeconds":)" + num(seconds) + "}")));
    const auto rate = static_cast<std::size_t>(e.rate());
    (void)e.render_frames(rate / 4, 2, 256);  // the delay time settles
    e.send(js(source_line(1, true, 1000.0f)));
    const auto burst = e.render_frames(rate / 100, 2, rate / 100);
    e.send(js(source_line(1, false, 1000.0f)));
    const auto rest = e.render_frames(static_cast<std::size_t>(2.2 * static_cast<double>(rate)), 2, 512);
    const auto left = channel(rest, 2, 0);
    const std::size_t onset = first_above(left, 1e-3f);
    if (onset == left.size()) return -1.0;
    return static_cast<double>(burst.size() / 2 + onset) / static_cast<double>(rate);
}

TEST(EffectMemoryAtAnotherRate, ALongDelayRepeatsAtItsTimeOnceTheArenaFollowsTheRenderRate) {
    struct Case {
        float configured;
        std::uint32_t device;
    };
    const Case cases[] = {
        {44100.0f, 48000}, {8000.0f, 48000}, {48000.0f, 96000}, {22050.0f, 192000}, {96000.0f, 44100}};
    constexpr double TIME = 1.95;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.configured) + " Hz configured, " + std::to_string(c.device) + " Hz device");
        Engine e(config_at(c.configured, 256, 2, 2));
        e.render_rate = static_cast<float>(c.device);
        ASSERT_TRUE(engine_state::follow_render_rate(*e.runtime, c.device));
        EXPECT_EQ(e.ws().sample_rate, c.configured);  // not before the render thread takes it
        const double echo = echo_after(e, TIME);
        EXPECT_EQ(e.ws().sample_rate, static_cast<float>(c.device));
        EXPECT_NEAR(echo, TIME, 0.002);
        EXPECT_EQ(e.render_allocations, 0u);
    }
}

void add_tracks(Engine& e, std::uint32_t count) {
    for (std::uint32_t id = 1; id <= count; ++id)
        e.send(js(R"({"type":"upsert_track","track":{"id":)" + std::to_string(id) + "}}"));
}

TEST(EffectMemoryAtAnotherRate, ConfiguresAndSpareSegmentsFollowTheRateTheEngineRendersAt) {
    Engine e(config_at(44100.0, 256, 20, 1));
    e.render_rate = 48000.0f;
    ASSERT_TRUE(engine_state::follow_render_rate(*e.runtime, 48000));
    // The 9th and 17th track bring spare segments, laid out for the render rate.
    add_tracks(e, 17);
    (void)e.render_frames(256);
    EXPECT_EQ(e.ws().sample_rate, 48000.0f);
    ASSERT_EQ(e.ws().arena_segments.size(), 3u);
    for (const auto& segment : e.ws().arena_segments) EXPECT_TRUE(segment->fits_tracks(rw::ArenaGeometry(48000.0f)));

    // A later configure lays its arena out for the render rate at once, and the
    // same rate again sends nothing.
    engine_state::install_configuration(*e.runtime, config_at(22050.0, 256, 4, 1));
    e.render.drain(*e.runtime);
    EXPECT_EQ(e.ws().sample_rate, 48000.0f);
    const auto queued = e.runtime->commands_enqueued.load();
    EXPECT_TRUE(engine_state::follow_render_rate(*e.runtime, 48000));
    EXPECT_EQ(e.runtime->commands_enqueued.load(), queued);
}

// Units of one command each until the backlog refuses one: what a client
// flooding an engine whose stream is stopped leaves.
std::size_t fill_backlog(hub::EngineRuntime& runtime) {
    std::size_t sent = 0;
    while (runtime.push_runtime_command(RC::ReleaseSampleBuffer{0})) ++sent;
    return sent;
}

float render_rate_of(hub::EngineRuntime& runtime) {
    std::lock_guard guard(runtime.control_lock);
    return runtime.render_rate;
}

float arena_rate_of(hub::EngineRuntime& runtime) {
    std::lock_guard guard(runtime.control_lock);
    return runtime.control.arena_rate;
}

// Renders until every command sent has been applied.
void play_out(Engine& e) {
    for (int i = 0; i < 10000 && e.runtime->commands_consumed.load() < e.runtime->commands_enqueued.load(); ++i)
        (void)e.render_frames(256);
    EXPECT_EQ(e.runtime->commands_consumed.load(), e.runtime->commands_enqueued.load());
}

// An arena that cannot be built (no memory) is no success: the caller learns
// why, nothing is sent, and the engine keeps the rate it rendered at and the
// arena it had. Once the cause has gone, the same rate follows.
TEST(EffectMemoryAtAnotherRate, ARelayoutThatCannotBeBuiltFailsAndChangesNothing) {
    Engine e(config_at(44100.0, 256, 16, 2));
    add_tracks(e, 9);
    (void)e.render_frames(256);
    ASSERT_TRUE(engine_state::follow_render_rate(*e.runtime, 44100)) << "its own rate needs nothing";
    ASSERT_EQ(render_rate_of(*e.runtime), 44100.0f);
    const auto queued = e.runtime->commands_enqueued.load();
    std::expected<void, engine_state::RelayoutError> followed;
    {
        // Above the unit's bookkeeping, below a segment's lines (8 tracks' rings).
        test_support::FailAllocations fail(std::size_t{1} << 20);
        followed = engine_state::follow_render_rate(*e.runtime, 48000);
        EXPECT_GT(fail.refused(), 0u);
    }
    ASSERT_FALSE(followed);
    EXPECT_EQ(followed.error().message(), "effect memory could not be laid out for 48000 Hz: out of memory");
    EXPECT_EQ(e.runtime->commands_enqueued.load(), queued) << "nothing sent";
    EXPECT_EQ(render_rate_of(*e.runtime), 44100.0f);
    EXPECT_EQ(arena_rate_of(*e.runtime), 44100.0f);
    play_out(e);
    EXPECT_EQ(e.ws().sample_rate, 44100.0f);

    ASSERT_TRUE(engine_state::follow_render_rate(*e.runtime, 48000));
    e.render_rate = 48000.0f;
    play_out(e);
    EXPECT_EQ(e.ws().sample_rate, 48000.0f);
    for (const auto& segment : e.ws().arena_segments) EXPECT_TRUE(segment->fits_tracks(rw::ArenaGeometry(48000.0f)));
    EXPECT_EQ(e.render_allocations, 0u);
}

// Only a running stream drains the backlog, and the open that starts one
// must not be refused for what a client sent meanwhile: the relayout goes
// behind everything queued, the full backlog notwithstanding, and is applied
// after it. A second relayout while the first still waits there takes its
// place, so the backlog holds at most one item beyond its bound.
TEST(EffectMemoryAtAnotherRate, ARelayoutGoesBehindAFullBacklog) {
    Engine e(config_at(44100.0, 256, 16, 2));
    add_tracks(e, 9);
    (void)e.render_frames(256);
    ASSERT_GT(fill_backlog(*e.runtime), hub::BACKLOG_CAPACITY);
    const auto backlog_size = [&] {
        std::lock_guard guard(e.runtime->backlog_lock);
        return e.runtime->backlog.size();
    };
    ASSERT_EQ(backlog_size(), hub::BACKLOG_CAPACITY);
    const auto queued = e.runtime->commands_enqueued.load();

    ASSERT_TRUE(engine_state::follow_render_rate(*e.runtime, 96000));
    EXPECT_EQ(backlog_size(), hub::BACKLOG_CAPACITY + 1);
    EXPECT_EQ(e.runtime->commands_enqueued.load(), queued + 1);
    EXPECT_EQ(arena_rate_of(*e.runtime), 96000.0f);
    // The open at 96000 Hz did not start; the fallback opens at 48000 Hz.
    ASSERT_TRUE(engine_state::follow_render_rate(*e.runtime, 48000));
    EXPECT_EQ(backlog_size(), hub::BACKLOG_CAPACITY + 1) << "the waiting relayout was replaced";
    EXPECT_EQ(e.runtime->commands_enqueued.load() - e.runtime->commands_consumed.load(),
              hub::COMMAND_QUEUE_CAPACITY + hub::BACKLOG_CAPACITY + 1);
    EXPECT_EQ(arena_rate_of(*e.runtime), 48000.0f);
    EXPECT_EQ(fill_backlog(*e.runtime), 0u) << "other units still meet the bound";

    // In order: the arena changes only once everything sent before it is applied.
    e.render_rate = 48000.0f;
    for (int i = 0; i < 10000 && e.runtime->commands_consumed.load() < e.runtime->commands_enqueued.load(); ++i) {
        (void)e.render_frames(256);
        if (e.ws().sample_rate != 44100.0f) {
            EXPECT_EQ(e.runtime->commands_consumed.load(), e.runtime->commands_enqueued.load());
        }
    }
    EXPECT_EQ(e.runtime->commands_consumed.load(), e.runtime->commands_enqueued.load());
    EXPECT_EQ(e.ws().sample_rate, 48000.0f);
    ASSERT_EQ(e.ws().arena_segments.size(), 2u);
    for (const auto& segment : e.ws().arena_segments) EXPECT_TRUE(segment->fits_tracks(rw::ArenaGeometry(48000.0f)));
    EXPECT_EQ(e.render_allocations, 0u);
}

// The exchange of a whole arena on the render thread gives every segment it
// held back, allocating nothing, and refuses an arena that is not whole.
TEST(EffectMemoryAtAnotherRate, TheArenaExchangeHandsTheOldArenaBackWhole) {
    Engine e(config_at(48000.0, 128, 24, 1));
    add_tracks(e, 17);
    (void)e.render_frames(128);
    ASSERT_EQ(e.ws().arena_segments.size(), 3u);

    // Fewer segments than held: the extra ones leave too, and the rows they
    // covered are no longer mixed.
    auto fewer = rw::ArenaRelayout::for_rate(96000.0f, 24, 2);
    {
        test_support::AllocGuard guard;
        EXPECT_TRUE(e.ws().exchange_arena(*fewer));
        EXPECT_EQ(guard.allocations() + guard.frees(), 0u);
    }
    EXPECT_EQ(e.ws().arena_segments.size(), 2u);
    EXPECT_EQ(e.ws().arena_track_capacity, 16u);
    EXPECT_EQ(fewer->segments.size(), 3u);
    EXPECT_EQ(fewer->sample_rate, 48000.0f);
    for (const auto& segment : fewer->segments) EXPECT_TRUE(segment->fits_tracks(rw::ArenaGeometry(48000.0f)));
    EXPECT_EQ(e.ws().output_limiter_left.size(), rw::output_limiter_frames(96000.0f));

    auto broken = rw::ArenaRelayout::for_rate(44100.0f, 24, 1);
    broken->bus_segment.reset();
    EXPECT_FALSE(e.ws().exchange_arena(*broken));
    EXPECT_EQ(e.ws().sample_rate, 96000.0f);

    // A spare segment laid out for another rate than the arena's is refused.
    auto stray = rw::ArenaSegment::for_tracks(rw::ArenaGeometry(44100.0f));
    EXPECT_FALSE(e.ws().add_arena_segment(stray));
    EXPECT_NE(stray, nullptr);
}

// The arena waiting in the mailbox made one the render thread refuses (not
// whole, which the control side never builds): the render thread itself
// finds it wanting at its token.
void break_waiting_arena(hub::EngineRuntime& runtime) {
    std::lock_guard backlog(runtime.backlog_lock);
    auto arena = runtime.arena_mailbox.take_any();
    ASSERT_NE(arena, nullptr);
    arena->bus_segment.reset();
    ASSERT_EQ(runtime.arena_mailbox.put(std::move(arena)), nullptr);
}

// One render call with no control-side drain after it: what the render
// thread hands back waits in the retired queue.
void render_without_drain(Engine& e) {
    std::vector<float> out(2 * 128);
    e.ws().render_into_with_command_applier(out, 2, *e.runtime, false, e.rate(), 440.0f, 0.15f);
}

// A relayout to 96 kHz that the render thread refuses, what it hands back
// still waiting in the retired queue.
void refuse_a_relayout_undrained(Engine& e) {
    e.render_rate = 96000.0f;
    ASSERT_TRUE(engine_state::follow_render_rate(*e.runtime, 96000));
    break_waiting_arena(*e.runtime);
    render_without_drain(e);
    ASSERT_EQ(e.ws().sample_rate, 48000.0f) << "refused";
}

// The render thread refuses an arena that is not whole: it keeps its own,
// and where the refused one is freed the control side logs it, counts it
// (the diagnostics emitter makes it the last error), and records that the
// workspace kept its arena: spare segments fit that one, and the next open,
// even at the refused rate, lays the arena out again.
TEST(EffectMemoryAtAnotherRate, ARefusedArenaIsReportedAndTheNextOpenLaysOutAgain) {
    Engine e(config_at(48000.0, 128, 16, 1));
    e.render_rate = 96000.0f;
    ASSERT_TRUE(engine_state::follow_render_rate(*e.runtime, 96000));
    ASSERT_EQ(arena_rate_of(*e.runtime), 96000.0f);
    break_waiting_arena(*e.runtime);
    testing::internal::CaptureStderr();
    (void)e.render_frames(128);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[orvo-audio-host][error] the render thread refused an effect arena laid out for 96000 Hz; effects keep "
              "the memory they had\n");
    EXPECT_EQ(e.ws().sample_rate, 48000.0f) << "the workspace kept its arena";
    EXPECT_EQ(e.runtime->refused_relayouts.load(), 1u);
    EXPECT_EQ(e.runtime->refused_relayout_rate.load(), 96000.0f);
    EXPECT_EQ(arena_rate_of(*e.runtime), 48000.0f);
    EXPECT_EQ(e.render_allocations, 0u);

    // A 9th track's spare segment fits the arena the workspace kept.
    add_tracks(e, 9);
    (void)e.render_frames(128);
    ASSERT_EQ(e.ws().arena_segments.size(), 2u);
    EXPECT_EQ(e.ws().arena_track_capacity, 16u);

    const auto queued = e.runtime->commands_enqueued.load();
    ASSERT_TRUE(engine_state::follow_render_rate(*e.runtime, 96000));
    EXPECT_EQ(e.runtime->commands_enqueued.load(), queued + 1) << "laid out again";
    play_out(e);
    EXPECT_EQ(e.ws().sample_rate, 96000.0f);
    for (const auto& segment : e.ws().arena_segments) EXPECT_TRUE(segment->fits_tracks(rw::ArenaGeometry(96000.0f)));
    EXPECT_GT(e.runtime->applied_relayout_serial.load(), e.runtime->refused_relayout_serial.load());
}

// With no memory left to log it, a refusal is still counted and recorded,
// and the drain hands back what follows it.
TEST(EffectMemoryAtAnotherRate, ARefusalFoundWithoutMemoryToLogItIsStillCounted) {
    Engine e(config_at(48000.0, 128, 16, 1));
    ASSERT_NO_FATAL_FAILURE(refuse_a_relayout_undrained(e));
    const auto samples = std::make_shared<const std::vector<float>>(8, 1.0f);
    ASSERT_TRUE(e.runtime->retired_queue.try_push(hub::Retired{hub::Retired::SampleBuffer{samples, samples, {}}}));
    bool threw = false;
    std::size_t refused = 0;
    {
        // The log line's text is the smallest allocation the drain makes.
        test_support::FailAllocations no_memory(32);
        try {
            e.runtime->drain_retired();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        refused = no_memory.refused();
    }
    EXPECT_GE(refused, 1u) << "the log line found no memory";
    EXPECT_FALSE(threw);
    EXPECT_EQ(e.runtime->refused_relayouts.load(), 1u);
    EXPECT_EQ(e.runtime->refused_relayout_rate.load(), 96000.0f);
    EXPECT_EQ(arena_rate_of(*e.runtime), 48000.0f) << "spare segments fit the arena kept";
    EXPECT_EQ(samples.use_count(), 1) << "what came after it was handed back too";
}

// A refusal sets the rate spare segments are laid out for back only while
// the refused relayout is still the newest sent: a later relayout at the
// same rate, or a configure, sent before the control side learns of the
// refusal, keeps the rate it set, and tracks added later get effect memory.
TEST(EffectMemoryAtAnotherRate, ARefusalIsKnownByItsRelayoutNotByItsRate) {
    struct Case {
        const char* name;
        std::function<void(Engine&)> after_refusal;
    };
    const std::vector<Case> cases = {
        {"a later relayout at the same rate",
         [](Engine& e) {
             ASSERT_TRUE(engine_state::follow_render_rate(*e.runtime, 44100));
             ASSERT_TRUE(engine_state::follow_render_rate(*e.runtime, 96000));
         }},
        {"a configure", [](Engine& e) { engine_state::install_configuration(*e.runtime, e.config); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e(config_at(48000.0, 128, 16, 1));
        ASSERT_NO_FATAL_FAILURE(refuse_a_relayout_undrained(e));
        c.after_refusal(e);
        e.runtime->drain_retired();
        ASSERT_EQ(e.runtime->refused_relayouts.load(), 1u);
        EXPECT_EQ(arena_rate_of(*e.runtime), 96000.0f);

        (void)e.render_frames(128);  // a configure's workspace installs
        add_tracks(e, 9);
        play_out(e);
        EXPECT_EQ(e.ws().sample_rate, 96000.0f);
        ASSERT_EQ(e.ws().arena_segments.size(), 2u) << "the 9th track has its segment";
        for (const auto& segment : e.ws().arena_segments)
            EXPECT_TRUE(segment->fits_tracks(rw::ArenaGeometry(96000.0f)));
        EXPECT_EQ(e.render_allocations, 0u);
    }
}

// However many opens fail while nothing renders, one arena waits: each
// relayout takes the place of the one still waiting, whose arena is freed on
// the control thread, and the earlier tokens leave the newest arena for its
// own, so it is applied in its place in the queue.
TEST(EffectMemoryAtAnotherRate, OneArenaWaitsHoweverManyRelayoutsAreSent) {
    Engine e(config_at(48000.0, 128, 16, 1));
    add_tracks(e, 9);
    (void)e.render_frames(128);
    const auto queued = e.runtime->commands_enqueued.load();
    for (int open = 0; open < 6; ++open) {
        ASSERT_TRUE(engine_state::follow_render_rate(*e.runtime, 96000));
        ASSERT_TRUE(engine_state::follow_render_rate(*e.runtime, 44100));
    }
    EXPECT_EQ(e.runtime->commands_enqueued.load(), queued + 12) << "a token each, the ring having room";
    EXPECT_EQ(e.runtime->relayout_serial, 12u);
    {
        std::lock_guard backlog(e.runtime->backlog_lock);
        auto waiting = e.runtime->arena_mailbox.take_any();
        ASSERT_NE(waiting, nullptr);
        EXPECT_EQ(waiting->serial, 12u);
        EXPECT_EQ(waiting->sample_rate, 44100.0f);
        EXPECT_EQ(e.runtime->arena_mailbox.put(std::move(waiting)), nullptr);
    }
    e.render_rate = 44100.0f;
    play_out(e);
    EXPECT_FALSE(e.runtime->arena_mailbox.occupied());
    EXPECT_EQ(e.runtime->applied_relayout_serial.load(), 12u);
    EXPECT_EQ(e.ws().sample_rate, 44100.0f);
    ASSERT_EQ(e.ws().arena_segments.size(), 2u);
    for (const auto& segment : e.ws().arena_segments) EXPECT_TRUE(segment->fits_tracks(rw::ArenaGeometry(44100.0f)));
    EXPECT_EQ(e.render_allocations, 0u);
}

// A configure drops the commands that wait, the relayout's token among them,
// so the arena that waited for that token is freed with them: nothing could
// ever apply it, and it would hold its memory until the next relayout.
TEST(EffectMemoryAtAnotherRate, AConfigureFreesTheArenaThatWaitedForItsToken) {
    Engine e(config_at(48000.0, 128, 16, 1));
    add_tracks(e, 9);
    (void)e.render_frames(128);
    ASSERT_TRUE(engine_state::follow_render_rate(*e.runtime, 96000));
    ASSERT_TRUE(e.runtime->arena_mailbox.occupied());
    engine_state::install_configuration(*e.runtime, config_at(48000.0, 128, 16, 1));
    EXPECT_FALSE(e.runtime->arena_mailbox.occupied()) << "the arena of a dropped token still waits";
    play_out(e);
    EXPECT_EQ(e.runtime->applied_relayout_serial.load(), 0u);
}

}  // namespace

}  // namespace arena_rate_test
