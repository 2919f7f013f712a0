// Synth modulation: the destination table and note-on mapping, amp times, LFO
// shapes, fade-in and beat sync, and routes built and rebuilt live.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "synth/live_patch.h"
#include "synth/note_mod.h"
#include "synth/patch.h"
#include "synth/voice_build.h"
#include "synth/synth_lfo.h"
#include "synth/synth_mod.h"

namespace modulation_test {

namespace {

constexpr float PI = std::numbers::pi_v<float>;

// Field order in the rows is id, scale, min, max, curve, note_on. They are a sample of the table
// rather than all 41 ids, so a changed row that is not listed here passes unless its name changed
// too.
TEST(ModDestinations, TableRowsAndNames) {
    struct Row {
        std::uint8_t id;
        float scale, min, max;
        std::uint8_t curve, note_on;
    };
    const Row rows[] = {
        {1, 2400, -2400, 2400, 0, 0}, {7, 10, 20, 18000, 2, 0},   {8, 4.5849624f, 0.5f, 12, 2, 0},
        {9, 1, 0, 1, 3, 0},           {10, 2, -1, 1, 1, 0},       {13, 100, 0, 100, 1, 0},
        {17, 12, 0.01f, 40, 2, 0},    {19, 200, -100, 100, 1, 0}, {23, 360, 0, 360, 4, 0},
        {25, 1, 0, 5000, 5, 1},       {29, 1, 0, 10000, 5, 1},    {30, 1, 0, 1, 1, 1},
        {41, 1, 0, 5000, 6, 1},
    };
    for (const auto& r : rows) {
        const auto& d = synth_mod::destination(r.id);
        EXPECT_EQ(d.id, r.id);
        EXPECT_FLOAT_EQ(d.scale, r.scale) << int(r.id);
        EXPECT_FLOAT_EQ(d.min, r.min) << int(r.id);
        EXPECT_FLOAT_EQ(d.max, r.max) << int(r.id);
        EXPECT_EQ(d.curve, r.curve) << int(r.id);
        EXPECT_EQ(d.note_on_only, r.note_on) << int(r.id);
    }
    // For id 8 the scale is the distance from min to max in octaves: 12 / 0.5 = 24, and log2(24)
    // is about 4.585, so an amount of 1 spans the whole range.
    EXPECT_FLOAT_EQ(synth_mod::destination(8).scale, static_cast<float>(std::log2(24.0)));
    // Ids start at 1 but the name array starts at 0: id 1 pairs with entry 0 and id 41 with entry
    // 40. Inserting a destination in one place without the other shifts the names from there on.
    for (std::uint8_t id = 1; id <= 41; ++id) {
        EXPECT_EQ(synth_mod::destination(id).name, synth::patch::MOD_DESTINATION_NAMES[id - 1u]);
    }
}

TEST(ModDestinations, NoteOnValueMapping) {
    // The logarithm is of 1.1, the offset that keeps a base of 0 finite on a log scale. Half an
    // amount up from 0 lands on the geometric mean of 1.1 and 5001, about 74.17, and taking the
    // offset off again leaves about 73.07.
    const double ln11 = std::log(1.1);
    const double span = std::log(5001.0) - ln11;
    const float half_up_from_zero = static_cast<float>(std::exp(ln11 + 0.5 * span) - 1.1);
    struct Case {
        std::uint8_t id;
        float base, amount, expect;
    };
    // Id 30 adds the amount directly and clamps, so 0.9 + 0.5 gives 1. Id 40 adds in its own
    // units, 10 + 0.5 = 10.5. The last case shows that a zero amount returns the base untouched:
    // 20000 comes back although the table caps id 29 at 10000.
    const Case cases[] = {
        {28, 10.0f, 0.0f, 10.0f}, {28, 10.0f, 1.0f, 5000.0f}, {28, 10.0f, -1.0f, 0.0f},
        {30, 0.5f, 0.25f, 0.75f}, {30, 0.9f, 0.5f, 1.0f},     {27, 0.0f, 0.5f, half_up_from_zero},
        {34, 0.2f, -0.5f, 0.0f},  {40, 10.0f, 0.5f, 10.5f},   {29, 20000.0f, 0.0f, 20000.0f},
    };
    for (const auto& c : cases) {
        // The tolerance grows with the expected value: 0.001 where 0 is expected, about 5 where
        // 5000 is.
        EXPECT_NEAR(synth_mod::modulate_note_on_value(c.id, c.base, c.amount), c.expect, 1e-3f * (1 + c.expect))
            << int(c.id) << " " << c.base << " " << c.amount;
    }
    // A not-a-number amount must come through rather than be clamped to a range end or treated as
    // zero.
    EXPECT_TRUE(std::isnan(synth_mod::modulate_note_on_value(28, 10.0f, std::numeric_limits<float>::quiet_NaN())));
}

TEST(ModDestinations, AmpLevelRule) {
    struct Case {
        float amount, value;
        bool bipolar;
        float expect;
    };
    // A bipolar value is first moved to 0..1, so 0 becomes 0.5. A positive amount then gives 1 -
    // amount * (1 - value), so amount 0.5 at value 0 leaves 0.5. A negative one gives 1 - |amount|
    // * value, so -1 at 0.25 leaves 0.75. With amount 0 the factor is 1 whatever the value.
    const Case cases[] = {
        {1.0f, 1.0f, false, 1.0f}, {1.0f, 0.25f, false, 0.25f}, {-1.0f, 0.25f, false, 0.75f}, {1.0f, -1.0f, true, 0.0f},
        {1.0f, 1.0f, true, 1.0f},  {1.0f, 0.0f, true, 0.5f},    {0.0f, 0.0f, false, 1.0f},    {0.5f, 0.0f, false, 0.5f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(synth_mod::amp_level_factor(c.amount, c.value, c.bipolar), c.expect)
            << c.amount << " " << c.value << " " << c.bipolar;
    }
}

TEST(NoteMod, AmpTimesChangeOnlyWithAmounts) {
    synth::note_mod::AmpTimesResult r;
    synth::note_mod::modulate_all(r, {0, 0, 0, 0, 0}, 1, 2, 3, 0.5f, 80);
    EXPECT_FALSE(r.changed);
    // The result object is reused between calls, so the flag has to be set afresh each time.
    // Entries with a zero amount still receive their base: values[0] is 1 and values[4] is 80,
    // while values[1] runs from 2 to the top at 5000.
    synth::note_mod::modulate_all(r, {0, 1.0f, 0, 0.25f, 0}, 1, 2, 3, 0.5f, 80);
    EXPECT_TRUE(r.changed);
    EXPECT_FLOAT_EQ(r.values[0], 1.0f);
    EXPECT_FLOAT_EQ(r.values[1], 5000.0f);
    EXPECT_FLOAT_EQ(r.values[3], 0.75f);
    EXPECT_FLOAT_EQ(r.values[4], 80.0f);
    // Not-a-number does not equal zero, so it counts as a change even though the other four
    // amounts are zero.
    synth::note_mod::modulate_all(r, {0, 0, std::numeric_limits<float>::quiet_NaN(), 0, 0}, 1, 2, 3, 0.5f, 80);
    EXPECT_TRUE(r.changed);
}

// Fields other than the shape keep their defaults, so the LFO runs free, without sync or fade-in,
// until a test sets more.
synth_lfo::VoiceLfo enabled_lfo(std::uint8_t shape) {
    synth_lfo::VoiceLfo l;
    l.enabled = 1;
    l.shape = shape;
    return l;
}

TEST(VoiceLfo, ShapesAtQuarterPoints) {
    struct Case {
        std::uint8_t shape;
        std::array<float, 4> values;  // at angles 0, pi/2, pi, 3pi/2
    };
    const Case cases[] = {
        {synth_lfo::SHAPE_SINE, {0.0f, 1.0f, 0.0f, -1.0f}},
        {synth_lfo::SHAPE_TRIANGLE, {1.0f, 0.0f, -1.0f, 0.0f}},
        {synth_lfo::SHAPE_SAW, {-1.0f, -0.5f, 0.0f, 0.5f}},
        {synth_lfo::SHAPE_SQUARE, {1.0f, 1.0f, -1.0f, -1.0f}},
    };
    for (const auto& c : cases) {
        for (int q = 0; q < 4; ++q) {
            // Each point gets a fresh LFO because value_at advances the state it reads; reusing
            // one would carry the previous point's progress into the next.
            auto l = enabled_lfo(c.shape);
            l.running_phase = static_cast<float>(q) * PI / 2.0f;
            EXPECT_NEAR(l.value_at(0.0, 120.0f, 0.0f), c.values[q], 1e-6f) << int(c.shape) << " q" << q;
        }
    }
    // A disabled LFO returns 0 even at a non-zero phase, and it must not count the sample either.
    synth_lfo::VoiceLfo off;
    off.running_phase = 1.0f;
    EXPECT_EQ(off.value_at(0.0, 120.0f, 0.0f), 0.0f);
    EXPECT_EQ(off.sample_counter, 0u);
}

TEST(VoiceLfo, FadeInRisesLinearlyOverItsSamples) {
    // A square sits at +1 through the first half of its cycle, so the output here is the fade gain
    // itself.
    auto l = enabled_lfo(synth_lfo::SHAPE_SQUARE);
    l.fade_in_samples = 4800;
    // The time argument stays at 0: the fade counts calls, one per sample. Call 600 gives 600 /
    // 4800 = 0.125. The loop has to call value_at on each pass even though only some passes are
    // checked.
    for (std::uint32_t c = 0; c <= 5000; ++c) {
        const float v = l.value_at(0.0, 120.0f, 0.0f);
        const float expect = c >= 4800 ? 1.0f : static_cast<float>(c) / 4800.0f;
        if (c % 600 == 0 || c == 4799 || c == 4801) {
            EXPECT_NEAR(v, expect, 1e-6f) << c;
        }
    }
    auto o = enabled_lfo(synth_lfo::SHAPE_SQUARE);
    o.fade_in_samples = 4800;
    o.fade_in_override = 100u;
    // Fifty calls bring the counter to 50, so the next one reads 50 / 100 = 0.5. Had the override
    // been ignored, 50 / 4800 would give about 0.01.
    for (int i = 0; i < 50; ++i) o.value_at(0.0, 120.0f, 0.0f);
    EXPECT_NEAR(o.value_at(0.0, 120.0f, 0.0f), 0.5f, 1e-6f);
}

TEST(VoiceLfo, SyncedFollowsTheBeat) {
    auto l = enabled_lfo(synth_lfo::SHAPE_SINE);
    l.sync = 1;
    l.sync_period_beats = 1.0f;
    // One cycle per 0.5 s at 120 BPM: a quarter cycle at 0.125 s.
    EXPECT_NEAR(l.value_at(0.125, 120.0f, 0.0f), 1.0f, 1e-5f);
    // 0.375 s at 120 BPM is beat 0.75, three quarters through the cycle, where a sine is at -1.
    EXPECT_NEAR(l.value_at(0.375, 120.0f, 0.0f), -1.0f, 1e-5f);
    // Retrigger: the cycle starts at the note-on beat.
    l.retrigger = 1;
    EXPECT_NEAR(l.value_at(0.25, 120.0f, 0.5f), 0.0f, 1e-5f);
    // The same time as the -1 case above, but measured from the note-on at beat 0.5 it is only
    // 0.75 - 0.5 = 0.25 of a cycle, so the sine is at +1.
    EXPECT_NEAR(l.value_at(0.375, 120.0f, 0.5f), 1.0f, 1e-5f);
}

TEST(VoiceLfo, SyncedSampleAndHoldChangesAtCycleBoundaries) {
    auto a = enabled_lfo(synth_lfo::SHAPE_SAMPLE_HOLD);
    a.sync = 1;
    a.sync_period_beats = 1.0f;
    auto b = a;
    b.sample_hold_value = 0.3f;  // a different seed does not matter once a cycle is crossed
    // Within cycle 0 the seeded value holds.
    EXPECT_FLOAT_EQ(a.value_at(0.26, 120.0f, 0.0f), 0.0f);
    // These times fall in cycles 1, 1, 1 and 3 (1.02, 1.48, 1.52 and 3.4). Skipping cycle 2 shows
    // that the held value depends on the cycle's index and not on how many boundaries the LFO has
    // seen.
    for (double s : {0.51, 0.74, 0.76, 1.7}) {
        const double cycles = s * 120.0 / 60.0;
        const auto k = static_cast<std::uint32_t>(std::floor(cycles));
        const float va = a.value_at(s, 120.0f, 0.0f);
        const float vb = b.value_at(s, 120.0f, 0.0f);
        EXPECT_FLOAT_EQ(va, synth_lfo::held_value_for(k)) << s;
        EXPECT_FLOAT_EQ(va, vb) << s;
    }
    // The integer over 2^32 is about 0.2361, which maps to about -0.528 in -1..1. This pins the
    // generator itself; the loop above only compares it with its own output.
    EXPECT_FLOAT_EQ(synth_lfo::held_value_for(0), static_cast<float>(1013904223.0 / 4294967296.0 * 2.0 - 1.0));
}

TEST(ModRoutes, BuildClampsAndKeepsMatrixOrder) {
    // Cells are laid out as source * 41 + destination, both from 0, while routes carry ids from 1.
    // Cell 8 * 41 + 23 = 351 therefore becomes source 9, destination 24.
    synth::patch::SynthPatchSnapshot p;
    p.mod_matrix[0 * 41 + 6] = -3.0f;                                     // LFO 1 -> cutoff
    p.mod_matrix[4 * 41 + 2] = 0.5f;                                      // velocity -> oscALevel
    p.mod_matrix[4 * 41 + 30] = 0.7f;                                     // note-on only: no route
    p.mod_matrix[8 * 41 + 23] = std::numeric_limits<float>::quiet_NaN();  // counts as non-zero
    synth::voice::SynthVoice v;
    synth::voice_build::build_routes(v, p.mod_matrix);
    ASSERT_EQ(v.route_count, 3u);
    EXPECT_EQ(v.routes[0].matrix_index, 6u);
    EXPECT_FLOAT_EQ(v.routes[0].amount, -1.0f);
    EXPECT_EQ(v.routes[0].source, 1u);
    EXPECT_EQ(v.routes[0].destination, 7u);
    EXPECT_EQ(v.routes[1].matrix_index, 4u * 41 + 2);
    EXPECT_EQ(v.routes[2].source, 9u);
    EXPECT_EQ(v.routes[2].destination, 24u);
    p.mod_matrix.fill(0.25f);  // 216 continuous cells exactly
    // Building again into the same voice replaces its routes: the count is 216, not 216 on top of
    // the earlier 3.
    synth::voice_build::build_routes(v, p.mod_matrix);
    EXPECT_EQ(v.route_count, 216u);
}

TEST(ModRoutes, LiveRebuildRampsOrJumps) {
    synth::patch::SynthPatchSnapshot p;
    p.mod_matrix[6] = 0.5f;
    p.mod_matrix[41 + 2] = 0.25f;
    synth::voice::SynthVoice v;
    synth::voice_build::build_routes(v, p.mod_matrix);
    // Three cells differ from the built matrix, one for each way a route can change: cell 6
    // removed, cell 43 changed, cell 91 new.
    auto next = p.mod_matrix;
    next[6] = 0.0f;            // removed
    next[41 + 2] = 1;          // changed
    next[2 * 41 + 9] = -0.5f;  // new
    // With a ramp: the removed route stays, heading for 0; the changed one keeps its amount.
    synth::live_patch::apply_mod_routes_live(v, next, 0);
    // Routes stay in matrix order, 6, 43, 91, so the checks below can go by position.
    ASSERT_EQ(v.route_count, 3u);
    EXPECT_EQ(v.routes[0].matrix_index, 6u);
    EXPECT_FLOAT_EQ(v.routes[0].amount, 0.5f);
    EXPECT_FLOAT_EQ(v.routes[0].target, 0.0f);
    EXPECT_FLOAT_EQ(v.routes[1].amount, 0.25f);
    EXPECT_FLOAT_EQ(v.routes[1].target, 1.0f);
    // A new route has no earlier amount to leave from and takes its full amount at once, even in
    // ramp mode.
    EXPECT_FLOAT_EQ(v.routes[2].amount, -0.5f);
    // Once the removed route is below 1e-4 the next rebuild drops it.
    v.routes[0].amount = 5e-5f;
    synth::live_patch::apply_mod_routes_live(v, next, 0);
    // With cell 6 gone the others move down, so routes[0] is cell 43 from here on.
    EXPECT_EQ(v.route_count, 2u);
    // Immediate: every route jumps to its new amount.
    synth::live_patch::apply_mod_routes_live(v, next, 1);
    ASSERT_EQ(v.route_count, 2u);
    EXPECT_FLOAT_EQ(v.routes[0].amount, 1.0f);
    // The current value jumps along with the amount; left behind, it would still ramp after an
    // immediate rebuild.
    EXPECT_FLOAT_EQ(v.routes[0].current, 1.0f);
}

}  // namespace

}  // namespace modulation_test
