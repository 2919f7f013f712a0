// Sampler voices: buffer registration, note fields, loop choice, retriggers,
// the envelope level, the steal order, note-offs, releases and kills.
#include "sampler/sampler_voices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sampler/sample_levels.h"
#include "voice_engines.h"

namespace sampler_voices_test {

namespace {

using sampler_voices::sampler_note_on_scoped;
using sampler_voices::sampler_register_buffer;
using voice_engines::VoiceEngines;

// At this rate one millisecond is 48 samples, so 10 ms is 480 and 3 ms is 144. The expected sample
// counts below rest on that.
constexpr float RATE = 48000.0f;

// Arguments for a note that sounds as it stands: buffer 7 is the one the fixture registers, the
// rate and gain are 1, and the loop ends of -1 ask for no loop. A test sets just the fields it is
// about, so a changed default here alters the meaning of many tests.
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
    float delay = 0.0f, attack = 0.0f, hold = 0.0f, decay = 0.0f, sustain = 1.0f, release = 10.0f, hold_duration = 0.0f;
    std::uint32_t filter = 0;
    float cutoff = 0.0f;
    float q = 0.707f;
};

// Spreads the fields into the long positional call, whose order has to match exactly because
// neighbouring floats convert without complaint. The 0 after the buffer and the two 0.0f after the
// pan select the single pan value; the separate-pan form is called directly in
// NoteFieldsFromArguments.
std::int32_t play(VoiceEngines& e, const Note& n, float sample_rate = RATE) {
    return sampler_note_on_scoped(e, n.track, n.voice, n.scope, n.buffer, 0, n.start, n.rate, n.gain, n.pan, 0.0f, 0.0f,
                                  n.loop_start, n.loop_end, n.delay, n.attack, n.hold, n.decay, n.sustain, n.release,
                                  n.hold_duration, n.filter, n.cutoff, n.q, sample_rate);
}

// Gives each test a fresh engine with buffer 7 in slot 0: 1000 frames of 0.5, with both channels
// on the same memory and no loop. Tests index sampler_buffers and sampler_voices by slot and rely
// on that clean start.
class SamplerVoicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        e = VoiceEngines::boxed();
        // Filled before registration because the buffer table keeps the raw pointer; resizing the
        // vector afterwards could leave the table pointing at freed memory.
        data.assign(1000, 0.5f);
        ASSERT_EQ(sampler_register_buffer(*e, 7, data.data(), data.data(), data.size(), nullptr, RATE, RATE, -1, -1),
                  0);
    }
    // Matches on voice id and release state and ignores track and scope, so it suits tests where
    // ids are unique. The release state matters because a retriggered id can have a releasing
    // voice and a held one at once. Returns the first match in slot order, or null.
    const sampler_voices::SamplerVoice* find(std::uint32_t voice, bool released) const {
        for (const auto& v : e->sampler_voices) {
            if (v.active && v.voice_id == voice && v.released() == released) return &v;
        }
        return nullptr;
    }
    std::unique_ptr<VoiceEngines> e;
    std::vector<float> data;
};

TEST_F(SamplerVoicesTest, RegistrationStatusTable) {
    struct Case {
        std::uint32_t id;
        std::uint64_t frames;
        float rate;
        std::int32_t status;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each refused row breaks one argument: id 0, no frames, then a zero, negative or NaN rate.
    // NaN has its own row because a plain "rate <= 0" test is false for it. The last row is valid
    // and shows that id 3 itself is not the reason for the refusals.
    const Case cases[] = {{0, 10, RATE, -1},  {3, 0, RATE, -1}, {3, 10, 0.0f, -1},
                          {3, 10, -1.0f, -1}, {3, 10, nan, -1}, {3, 10, RATE, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(
            sampler_register_buffer(*e, c.id, data.data(), data.data(), c.frames, nullptr, c.rate, c.rate, -1, -1),
            c.status)
            << c.id << " " << c.frames << " " << c.rate;
    }
    // Buffer 7 from SetUp plus the one accepted registration of id 3; the refused rows leave the
    // count alone.
    EXPECT_EQ(e->sampler_counters.registered_buffers, 2u);
}

TEST_F(SamplerVoicesTest, RegistrationRepointsAndFillsTheTable) {
    std::vector<float> other(1000, 0.25f);
    // Same id, same frames: re-pointed, count unchanged, loop and source rate replaced.
    ASSERT_EQ(sampler_register_buffer(*e, 7, other.data(), other.data(), 1000, nullptr, RATE, 0.0f, 10, 500), 0);
    EXPECT_EQ(e->sampler_counters.registered_buffers, 1u);
    EXPECT_EQ(e->sampler_buffers[0].left, other.data());
    EXPECT_EQ(e->sampler_buffers[0].source_rate, RATE);  // non-positive source rate falls back
    EXPECT_EQ(e->sampler_buffers[0].loop_start, 10.0f);
    EXPECT_EQ(e->sampler_buffers[0].loop_end, 500.0f);
    // Same id, other frame count: the same slot, count unchanged.
    ASSERT_EQ(sampler_register_buffer(*e, 7, other.data(), other.data(), 400, nullptr, RATE, RATE, -5, 3), 0);
    EXPECT_EQ(e->sampler_buffers[0].frames, 400u);
    // The given start of -5 is stored as -1, the value for no start, while the end of 3 is kept on
    // its own.
    EXPECT_EQ(e->sampler_buffers[0].loop_start, -1.0f);
    EXPECT_EQ(e->sampler_buffers[0].loop_end, 3.0f);  // end above 0 and above the given start
    EXPECT_EQ(e->sampler_counters.registered_buffers, 1u);
    // Ids 100 to 4194 are 4095 new buffers, which with id 7 fill all 4096 slots.
    for (std::uint32_t id = 100; id < 100 + 4095; ++id) {
        ASSERT_EQ(sampler_register_buffer(*e, id, data.data(), data.data(), 10, nullptr, RATE, RATE, -1, -1), 0);
    }
    EXPECT_EQ(e->sampler_counters.registered_buffers, 4096u);
    // A new id in a full table gives -2, which a caller can tell from the -1 for bad arguments.
    EXPECT_EQ(sampler_register_buffer(*e, 99, data.data(), data.data(), 10, nullptr, RATE, RATE, -1, -1), -2);
    // Id 150 is already in the table, so pointing it at other memory needs no free slot and
    // succeeds even when the table is full.
    EXPECT_EQ(sampler_register_buffer(*e, 150, other.data(), other.data(), 10, nullptr, RATE, RATE, -1, -1), 0);
    // After a reset the id takes a fresh slot and counts again.
    voice_engines::sampler_reset(*e);
    EXPECT_EQ(sampler_register_buffer(*e, 7, data.data(), data.data(), 1000, nullptr, RATE, RATE, -1, -1), 0);
    EXPECT_EQ(e->sampler_counters.registered_buffers, 1u);
}

TEST_F(SamplerVoicesTest, LevelsAttachOnlyWhenFramesMatch) {
    // Both channels are given the same memory, so the right channel is expected to use the left
    // channel's levels. The table stores pointers into this object, so it has to stay alive while
    // the buffer is in use.
    const auto levels = sample_levels::SampleLevels::build(data.data(), 1000, data.data(), 1000);
    ASSERT_EQ(sampler_register_buffer(*e, 7, data.data(), data.data(), 1000, &levels, RATE, RATE, -1, -1), 0);
    EXPECT_EQ(e->sampler_buffers[0].level_left, levels.left.data());
    EXPECT_EQ(e->sampler_buffers[0].level_right, levels.left.data());  // shared set
    EXPECT_EQ(e->sampler_buffers[0].level_offsets, sample_levels::level_offsets(1000));
    // The levels were built for 1000 frames and the buffer has 999. Registration still succeeds,
    // but the level pointer is null and the level frame count 0, so offsets computed for another
    // length are not used.
    ASSERT_EQ(sampler_register_buffer(*e, 8, data.data(), data.data(), 999, &levels, RATE, RATE, -1, -1), 0);
    EXPECT_EQ(e->sampler_buffers[1].level_left, nullptr);
    EXPECT_EQ(e->sampler_buffers[1].level_frames, 0u);
}

TEST_F(SamplerVoicesTest, RateBoundsAndMissingBuffer) {
    struct Case {
        float rate;
        std::uint32_t buffer;
        std::int32_t status;
    };
    // The accepted range is 1/64 (0.015625) to 64 with both ends included, and the rows sit on and
    // just outside each end. The last row has a good rate but names buffer 8, which is not
    // registered.
    const Case cases[] = {{0.0156f, 7, -1},
                          {0.015625f, 7, 0},
                          {64.0f, 7, 0},
                          {64.01f, 7, -1},
                          {std::numeric_limits<float>::quiet_NaN(), 7, -1},
                          {1.0f, 8, -1}};
    std::uint32_t failed = 0;
    std::uint32_t voice = 1;
    for (const auto& c : cases) {
        Note n;
        n.rate = c.rate;
        n.buffer = c.buffer;
        // A new id for each row keeps an accepted note from retriggering the one before it.
        n.voice = voice++;
        EXPECT_EQ(play(*e, n), c.status) << c.rate;
        failed += c.status != 0 ? 1 : 0;
        // Checked after each row rather than once at the end, so an accepted note is also shown to
        // leave the failure count unchanged.
        EXPECT_EQ(e->sampler_counters.failed_note_ons, failed);
    }
    EXPECT_EQ(e->sampler_counters.active_voices, 2u);
}

TEST_F(SamplerVoicesTest, NoteFieldsFromArguments) {
    // Buffer at 48 kHz resampled from 44.1 kHz: start frame 44100 -> 48000, clamped to frames - 1.
    ASSERT_EQ(sampler_register_buffer(*e, 9, data.data(), data.data(), 1000, nullptr, 48000.0f, 44100.0f, -1, -1), 0);
    Note n;
    n.buffer = 9;
    n.start = 44100.0f;
    // Gain and sustain are given above their ranges and are expected back as 4 and 1.
    n.gain = 9.0f;
    n.sustain = 1.5f;
    n.pan = 1.0f;
    // A negative attack is treated as 0 ms, yet the stage still gets 1 sample, as does the zero
    // release below. A length of at least 1 keeps a ramp that divides by it from dividing by zero.
    n.attack = -5.0f;
    n.release = 0.0f;
    n.delay = 10.0f;
    n.hold = 0.0104f;   // 0.4992 samples: rounds to 0
    n.decay = 0.0105f;  // 0.504 samples: rounds half away to 1
    n.filter = 1;
    n.cutoff = 1000.0f;
    n.q = 0.0f;
    ASSERT_EQ(play(*e, n), 0);
    const auto* v = find(1, false);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->play_position, 999.0);
    EXPECT_EQ(v->gain, 4.0f);
    EXPECT_EQ(v->sustain, 1.0f);
    // At hard right the left gain should be 0 and the right 1; the tolerance allows for rounding
    // in the pan calculation.
    EXPECT_NEAR(v->left_gain, 0.0f, 1e-7f);
    EXPECT_NEAR(v->right_gain, 1.0f, 1e-7f);
    EXPECT_EQ(v->attack_samples, 1u);
    EXPECT_EQ(v->release_samples, 1u);
    EXPECT_EQ(v->delay_samples, 480u);
    EXPECT_EQ(v->hold_samples, 0u);
    EXPECT_EQ(v->decay_samples, 1u);
    EXPECT_EQ(v->own_attack_ms, 0.0f);
    EXPECT_TRUE(v->filter_enabled);
    // A Q of 0 is raised to 0.001, since the filter formula below divides by twice the Q.
    EXPECT_EQ(v->q, 0.001f);
    // Low-pass biquad from the RBJ cookbook at 1 kHz, Q 0.001.
    const double w = 2.0 * 3.14159265358979323846 * 1000.0 / 48000.0;
    // The sine is about 0.1305, so alpha is about 65.3. Dividing by 1 + alpha then gives a b1 near
    // 0.000129 and an a2 near -0.970.
    const double alpha = std::sin(w) / (2.0 * 0.001);
    EXPECT_NEAR(v->b1, (1.0 - std::cos(w)) / (1.0 + alpha), 1e-6);
    EXPECT_NEAR(v->a2, (1.0 - alpha) / (1.0 + alpha), 1e-6);
    // Separate pans: left from left_pan, right from right_pan.
    ASSERT_EQ(sampler_note_on_scoped(*e, 1, 2, 0, 7, 1, 0, 1, 1, 0, -1.0f, -1.0f, -1, -1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1,
                                     RATE),
              0);
    const auto* s = find(2, false);
    ASSERT_NE(s, nullptr);
    EXPECT_NEAR(s->left_gain, 1.0f, 1e-7f);
    EXPECT_NEAR(s->right_gain, 0.0f, 1e-7f);
}

TEST_F(SamplerVoicesTest, LoopChoiceAndCrossfade) {
    struct Case {
        float buf_start, buf_end, note_start, note_end;
        double loop_start, loop_end, crossfade;
    };
    // A valid buffer loop wins over the note's loop, and a loop may end at frame 1000 but not at
    // 1001. The crossfade is the smallest of a quarter of the loop, the frames before the loop
    // start, and 10 ms. For 5..900 these are 223.75, 5 and 480, so it is 5; for 100..200 they are
    // 25, 100 and 480, so it is 25.
    const Case cases[] = {
        {0, 1000, 100, 200, 0, 1000, 0},     // buffer loop 0..frames wins; no material before it
        {-1, -1, 100, 200, 100, 200, 25},    // note loop; crossfade a quarter of the loop
        {-1, -1, 100, 1001, -1, -1, 0},      // note loop beyond the buffer: none
        {-1, -1, 800, 1000, 800, 1000, 50},  // quarter of 200
        {-1, -1, 900, 1000, 900, 1000, 25},  {-1, -1, 5, 900, 5, 900, 5},  // material before the loop start
        {300, 1200, 100, 200, 100, 200, 25},                               // buffer loop past its end: the note's
    };
    std::vector<float> big(100000, 0.1f);
    for (const auto& c : cases) {
        // A new engine for each row puts the note in voice slot 0, where the checks look for it.
        auto eng = VoiceEngines::boxed();
        ASSERT_EQ(sampler_register_buffer(*eng, 7, data.data(), data.data(), 1000, nullptr, RATE, RATE, c.buf_start,
                                          c.buf_end),
                  0);
        Note n;
        n.loop_start = c.note_start;
        n.loop_end = c.note_end;
        ASSERT_EQ(play(*eng, n), 0);
        const auto& v = eng->sampler_voices[0];
        EXPECT_EQ(v.loop_start, c.loop_start) << c.note_start << ".." << c.note_end;
        EXPECT_EQ(v.loop_end, c.loop_end);
        EXPECT_EQ(v.loop_crossfade, c.crossfade);
    }
    // The crossfade is at most 10 ms of the buffer rate.
    auto eng = VoiceEngines::boxed();
    // The loop is 70000 frames long, so a quarter is 17500 and there are 20000 frames before it.
    // Both exceed 480 frames, which leaves the 10 ms limit to decide.
    ASSERT_EQ(sampler_register_buffer(*eng, 7, big.data(), big.data(), big.size(), nullptr, RATE, RATE, 20000, 90000),
              0);
    ASSERT_EQ(play(*eng, Note{}), 0);
    EXPECT_EQ(eng->sampler_voices[0].loop_crossfade, 480.0);
}

TEST_F(SamplerVoicesTest, RetriggerReleasesOverThreeMillisecondsFromCurrentLevel) {
    Note n;
    n.attack = 10.0f;  // 480 samples
    ASSERT_EQ(play(*e, n), 0);
    // Elapsed time is set by hand because no audio is rendered here; 120 of 480 attack samples
    // gives the level of 0.25 expected below.
    e->sampler_voices[0].elapsed = 120;  // a quarter into the attack
    // The same track, voice and scope again: the old voice stays in slot 0 and fades out while the
    // new one starts in slot 1. The fade starts from the current level, so the sound does not
    // jump. It takes 144 samples, not the 480 of the note's own 10 ms release.
    ASSERT_EQ(play(*e, n), 0);
    const auto& first = e->sampler_voices[0];
    EXPECT_TRUE(first.active);
    EXPECT_TRUE(first.released());
    EXPECT_EQ(first.release_start, 120u);
    EXPECT_FLOAT_EQ(first.release_level, 0.25f);
    EXPECT_EQ(first.release_samples, 144u);  // 3 ms at 48 kHz
    EXPECT_TRUE(e->sampler_voices[1].active);
    EXPECT_FALSE(e->sampler_voices[1].released());
    // A releasing voice still sounds and still holds its slot, so it counts as active.
    EXPECT_EQ(e->sampler_counters.active_voices, 2u);
    // A voice of another scope with the same ids is another identity.
    Note other = n;
    other.scope = 1;
    ASSERT_EQ(play(*e, other), 0);
    EXPECT_FALSE(e->sampler_voices[1].released());
}

TEST_F(SamplerVoicesTest, EnvelopeLevelAtElapsed) {
    // The stages follow one another: delay up to 10, attack to 30, hold to 35, decay to 45, then
    // sustain. At 20 the attack is 10/20 done, giving 0.5; at 40 the decay is halfway from 1 to
    // 0.5, giving 0.75. The rows at 10, 30, 35 and 45 check the joins between stages.
    sampler_voices::SamplerVoice v;
    v.delay_samples = 10;
    v.attack_samples = 20;
    v.hold_samples = 5;
    v.decay_samples = 10;
    v.sustain = 0.5f;
    const std::pair<std::uint32_t, float> cases[] = {{0, 0.0f},  {9, 0.0f},  {10, 0.0f},  {20, 0.5f}, {30, 1.0f},
                                                     {34, 1.0f}, {35, 1.0f}, {40, 0.75f}, {45, 0.5f}, {1000, 0.5f}};
    for (auto [a, level] : cases) EXPECT_FLOAT_EQ(sampler_voices::held_envelope_level(v, a), level) << a;
}

// One full set of four voices and the scope of a fifth note. The three vectors are indexed by
// voice slot, and victim is the slot the new note should take over.
struct StealCase {
    const char* name;
    std::vector<std::int32_t> scopes;    // scope of each busy voice (slot order)
    std::vector<std::uint32_t> elapsed;  // elapsed of each busy voice
    std::vector<bool> released;
    std::int32_t new_scope;
    int victim;  // -1: the note fails
};

TEST(SamplerStealing, OrderTable) {
    // As the row names show, scope 0 is playback, 1 is monitor and 2 is utility. Voices of the new
    // note's own scope are considered first: in "same scope only" slot 1 goes at age 10 although
    // slot 0 has age 90. Among candidates a released voice goes first, then the longest playing,
    // then the older note, so slots 1 and 3 tied at 50 give slot 1.
    const std::vector<StealCase> cases = {
        {"longest playing", {0, 0, 0, 0}, {10, 50, 30, 50}, {false, false, false, false}, 0, 1},
        {"released first even if younger", {0, 0, 0, 0}, {900, 5, 800, 700}, {false, true, false, false}, 0, 1},
        {"equal keys: the older note", {0, 0, 0, 0}, {10, 10, 10, 10}, {false, false, false, false}, 0, 0},
        {"same scope only", {1, 0, 1, 1}, {90, 10, 80, 70}, {false, false, false, false}, 0, 1},
        {"playback never steals monitor", {1, 1, 1, 1}, {1, 2, 3, 4}, {false, false, false, false}, 0, -1},
        {"monitor steals playback when no monitor", {0, 0, 2, 0}, {1, 2, 3, 4}, {false, false, false, false}, 1, 3},
        {"utility takes a non-monitor voice", {1, 0, 1, 3}, {9, 2, 9, 4}, {false, false, false, false}, 2, 3},
    };
    std::vector<float> data(100, 0.5f);
    for (const auto& c : cases) {
        auto e = VoiceEngines::boxed();
        // With the limit equal to the number of busy voices, the fifth note can start only by
        // stealing.
        e->set_sampler_voice_limit(4);
        ASSERT_EQ(sampler_register_buffer(*e, 7, data.data(), data.data(), 100, nullptr, RATE, RATE, -1, -1), 0);
        for (std::uint32_t i = 0; i < 4; ++i) {
            Note n;
            // Distinct ids avoid retriggers and fill slots 0 to 3 in order, so the voice in slot i
            // has id 10 + i. The stolen identity is worked out from that below.
            n.voice = 10 + i;
            n.scope = c.scopes[i];
            ASSERT_EQ(play(*e, n), 0);
        }
        for (std::size_t i = 0; i < 4; ++i) {
            // Set before the release, because a release records its start and level from the
            // elapsed time at that moment.
            e->sampler_voices[i].elapsed = c.elapsed[i];
            if (c.released[i]) sampler_voices::release_voice(e->sampler_voices[i]);
        }
        Note n;
        n.voice = 99;
        n.scope = c.new_scope;
        const std::int32_t status = play(*e, n);
        if (c.victim < 0) {
            // When no voice may be taken, the note is refused and counted as failed. The remaining
            // checks need a victim, so the row ends here.
            EXPECT_EQ(status, -1) << c.name;
            EXPECT_EQ(e->sampler_counters.failed_note_ons, 1u) << c.name;
            continue;
        }
        ASSERT_EQ(status, 0) << c.name;
        EXPECT_EQ(e->sampler_voices[static_cast<std::size_t>(c.victim)].voice_id, 99u) << c.name;
        EXPECT_EQ(e->sampler_counters.steals, 1u);
        EXPECT_EQ(e->sampler_counters.active_voices, 4u);  // a steal does not add a voice
        // The stolen voice is looked up by track, voice and scope, which is how a caller can learn
        // that a note it started was cut off.
        EXPECT_TRUE(sampler_voices::sampler_voice_stolen_or_evicted(*e, 1, 10 + static_cast<std::uint32_t>(c.victim),
                                                                    c.scopes[static_cast<std::size_t>(c.victim)]))
            << c.name;
    }
}

TEST_F(SamplerVoicesTest, StolenIdentityClearsOnRestartAndAges) {
    // With a single voice, each note with a new identity has to steal the one before it.
    e->set_sampler_voice_limit(1);
    Note a;
    a.voice = 1;
    ASSERT_EQ(play(*e, a), 0);
    Note b;
    b.voice = 2;
    ASSERT_EQ(play(*e, b), 0);  // steals voice 1
    EXPECT_TRUE(sampler_voices::sampler_voice_stolen_or_evicted(*e, 1, 1, 0));
    EXPECT_FALSE(sampler_voices::sampler_voice_stolen_or_evicted(*e, 1, 2, 0));
    ASSERT_EQ(play(*e, a), 0);  // voice 1 again: no longer reported; voice 2 is now stolen
    EXPECT_FALSE(sampler_voices::sampler_voice_stolen_or_evicted(*e, 1, 1, 0));
    EXPECT_TRUE(sampler_voices::sampler_voice_stolen_or_evicted(*e, 1, 2, 0));
    // 768 further pushes drop it out of the ring.
    for (std::uint32_t i = 0; i < 768; ++i) e->stolen_ring.push({5, i, 0});
    // Each pushed entry contains a 5, which the queried identity 1, 2, 0 does not, so none of them
    // can match it by accident. The result is false because the old entry has been overwritten.
    EXPECT_FALSE(sampler_voices::sampler_voice_stolen_or_evicted(*e, 1, 2, 0));
}

TEST_F(SamplerVoicesTest, RemovingABufferEvictsItsVoices) {
    std::vector<float> other(50, 0.1f);
    ASSERT_EQ(sampler_register_buffer(*e, 8, other.data(), other.data(), 50, nullptr, RATE, RATE, -1, -1), 0);
    Note a;
    a.voice = 1;
    Note b;
    b.voice = 2;
    b.buffer = 8;
    ASSERT_EQ(play(*e, a), 0);
    ASSERT_EQ(play(*e, b), 0);
    // The voice playing from buffer 7 is stopped and reported through the same query as a stolen
    // one, while the voice on buffer 8 plays on.
    EXPECT_EQ(sampler_voices::sampler_remove_buffer(*e, 7), 1);
    EXPECT_TRUE(sampler_voices::sampler_voice_stolen_or_evicted(*e, 1, 1, 0));
    EXPECT_FALSE(sampler_voices::sampler_voice_stolen_or_evicted(*e, 1, 2, 0));
    EXPECT_EQ(e->sampler_counters.active_voices, 1u);
    EXPECT_EQ(e->sampler_counters.registered_buffers, 1u);
    EXPECT_EQ(play(*e, a), -1);                                   // the buffer is gone
    EXPECT_EQ(sampler_voices::sampler_remove_buffer(*e, 7), -1);  // nothing holds it now
    EXPECT_EQ(sampler_voices::sampler_remove_buffer(*e, 0), -1);
}

TEST_F(SamplerVoicesTest, NoteOffReleaseAllAndKills) {
    // Slots fill in loop order: 0 and 1 hold scope 0, 2 and 3 scope 1, 4 and 5 scope 2. The checks
    // below use these positions.
    for (std::int32_t scope = 0; scope < 3; ++scope) {
        for (std::uint32_t id = 1; id <= 2; ++id) {
            Note n;
            n.voice = id;
            n.scope = scope;
            n.attack = 10.0f;
            ASSERT_EQ(play(*e, n), 0);
        }
    }
    e->sampler_voices[0].elapsed = 240;  // half into the attack
    // Voice id 1 exists in all three scopes, but just the one in scope 0 is released, so the count
    // is 1.
    EXPECT_EQ(sampler_voices::sampler_note_off(*e, 1, 1, 0), 1u);
    EXPECT_EQ(sampler_voices::sampler_note_off(*e, 1, 1, 0), 0u);  // already released
    EXPECT_FLOAT_EQ(e->sampler_voices[0].release_level, 0.5f);
    EXPECT_EQ(e->sampler_voices[0].release_start, 240u);
    EXPECT_EQ(sampler_voices::sampler_release_all_by_scope(*e, 1), 2u);
    EXPECT_TRUE(e->sampler_voices[2].released());
    EXPECT_FALSE(e->sampler_voices[4].released());
    sampler_voices::sampler_kill_voices_by_scope(*e, 2);
    // Six voices less the two killed in scope 2. The three released ones are still counted,
    // because a release lets a voice fade while a kill frees it at once.
    EXPECT_EQ(e->sampler_counters.active_voices, 4u);
    EXPECT_FALSE(e->sampler_voices[5].active);
    sampler_voices::sampler_kill_voices(*e);
    EXPECT_EQ(e->sampler_counters.active_voices, 0u);
    // The stored counter and the count function have to agree once the voices are gone.
    EXPECT_EQ(sampler_voices::count_active_voices(*e), 0u);
}

}  // namespace

}  // namespace sampler_voices_test
