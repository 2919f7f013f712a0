// The synth patch table: equal patches are one shared object, only a control
// thread frees one, and a patch holding NaN still interns.
#include "engine_runtime/synth_patch_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "alloc_guard.h"
#include "engine_runtime/patch_storage.h"
#include "engine_runtime/runtime_command_parse.h"
#include "engine_runtime/synth_command_parse.h"
#include "test_json.h"

namespace synth_patch_table_test {

namespace spt = synth_patch_table;
namespace scp = synth_command_parse;
namespace sno = synth_note_on;
using commands_test::js;
using synth::patch::SynthPatchSnapshot;

namespace {

// A patch no other test makes: its gain is the seed.
SynthPatchSnapshot patch_with_gain(float gain) {
    SynthPatchSnapshot p;
    p.gain = gain;
    p.osc_a.enabled = 1;
    p.mod_matrix[7] = 0.25f;
    return p;
}

}  // namespace

TEST(SynthPatchTable, EqualPatchesAreOneObject) {
    const SynthPatchSnapshot a = patch_with_gain(0.123f);
    SynthPatchSnapshot b = a;
    const spt::SharedPatch first = spt::intern(a);
    const spt::SharedPatch again = spt::intern(b);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), again.get());
    EXPECT_EQ(*first, a);

    // One value apart, wherever it lies, is another patch: matrix cells in
    // the first and last group of four and the one past them among them.
    for (const std::size_t cell :
         {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{300}, std::size_t{367}, std::size_t{368}}) {
        SynthPatchSnapshot moved = a;
        moved.mod_matrix[cell] = 0.5f;
        const spt::SharedPatch other = spt::intern(moved);
        EXPECT_NE(other.get(), first.get()) << cell;
        EXPECT_EQ(*other, moved) << cell;
        EXPECT_NE(*other, a) << cell;
    }
    // The two zeros compare equal, so they are one patch.
    b.mod_matrix[368] = -0.0f;
    b.mod_matrix[100] = -0.0f;
    EXPECT_EQ(spt::intern(b).get(), first.get());
    SynthPatchSnapshot c = a;
    c.env3.release_ms += 1.0f;
    EXPECT_NE(spt::intern(c).get(), first.get());
    SynthPatchSnapshot d = a;
    d.lfo1_route = 6;
    EXPECT_NE(spt::intern(d).get(), first.get());
}

// Notes that differ only in pitch and velocity share their patch; each keeps its own.
TEST(SynthPatchTable, NoteOnsOfOnePatchShareIt) {
    const auto low = scp::parse_synth_note_on_command(
        js(R"({"trackId":1,"voiceId":1,"patchVersion":2,"pitchMidi":40,"velocity":0.25,"gain":0.4321})"));
    const auto high = scp::parse_synth_note_on_command(
        js(R"({"trackId":1,"voiceId":2,"patchVersion":2,"pitchMidi":80,"velocity":0.75,"gain":0.4321})"));
    ASSERT_TRUE(low && high);
    const auto& l = std::get<sno::PatchNote>(low->body);
    const auto& h = std::get<sno::PatchNote>(high->body);
    EXPECT_EQ(l.patch.get(), h.patch.get());
    EXPECT_EQ(l.note_number, 40u);
    EXPECT_EQ(h.note_number, 80u);
    EXPECT_EQ(l.velocity, 0.25f);
    EXPECT_EQ(h.velocity, 0.75f);
    EXPECT_FALSE(l == h);

    namespace rc = engine_runtime::runtime_commands;
    namespace rcp = engine_runtime::runtime_command_parse;
    const auto set = rcp::parse_runtime_command_at(
        js(R"({"type":"set_synth_patch","trackId":1,"patch":{"patchVersion":2,"gain":0.4321}})"), 0.0);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->get_if<rc::RuntimeCommand::SetSynthPatch>()->patch.get(), l.patch.get());
}

// The render thread drops references without freeing; the patch is freed by
// a later intern on a control thread, once no one else holds it.
TEST(SynthPatchTable, OnlyAControlThreadFreesAPatch) {
    // Patches of this run only: one an earlier run left in the table would be
    // found, not made, and finding one never steps a pass.
    static int runs = 0;
    const float run = static_cast<float>(++runs);
    const auto patch_of_run = [run](float gain) {
        SynthPatchSnapshot p = patch_with_gain(gain);
        p.mod_matrix[9] = run;
        return p;
    };
    {
        // (No weak reference here: one would keep the memory of a patch made
        // by make_shared, and hide a free.)
        spt::SharedPatch held = spt::intern(patch_of_run(0.987f));
        spt::SharedPatch copy = held;
        // Patches live in the table's own cells, which the guard does not see.
        const std::size_t cells = patch_storage::figures().live_cells;
        test_support::AllocGuard guard;
        held.reset();
        copy.reset();
        EXPECT_EQ(guard.frees(), 0u);
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(patch_storage::figures().live_cells, cells);
    }
    std::weak_ptr<const SynthPatchSnapshot> watch;
    {
        spt::SharedPatch held = spt::intern(patch_of_run(0.988f));
        watch = held;
    }
    EXPECT_FALSE(watch.expired()) << "the table still holds it";

    // Interning grows the table until it sweeps; the dropped patch goes then.
    std::vector<spt::SharedPatch> kept;
    for (int i = 0; i < 100000 && !watch.expired(); ++i) kept.push_back(spt::intern(patch_of_run(2.0f + i)));
    EXPECT_TRUE(watch.expired());
    // What others still hold stays, and stays shared.
    EXPECT_EQ(spt::intern(patch_of_run(2.0f)).get(), kept.front().get());
    EXPECT_GE(spt::held(), kept.size());
}

// Ends the pass under way, or runs a whole new one.
void finish_pass() {
    while (!spt::sweep_step().pass_done) {}
}

using Watch = std::weak_ptr<const SynthPatchSnapshot>;

// Patches dropped after the pass that saw them go with the next pass, in
// steps of the size asked: no new patch has to come first. What others
// still hold stays, and stays shared.
TEST(SynthPatchTable, APassInStepsFreesWhatNoOneHoldsAndKeepsTheRest) {
    for (const std::size_t step : {std::size_t{1}, std::size_t{64}, spt::SWEEP_STEP_ENTRIES}) {
        // Values of their own for each step size.
        const float base = 5000.0f + static_cast<float>(step);
        std::vector<spt::SharedPatch> made;
        for (int i = 0; i < 600; ++i)
            made.push_back(spt::intern(patch_with_gain(base + static_cast<float>(i) * 0.01f)));
        finish_pass();  // sees them all held
        std::vector<spt::SharedPatch> kept;
        std::vector<Watch> dropped;
        for (std::size_t i = 0; i < made.size(); ++i) {
            if (i % 3 == 0) kept.push_back(made[i]);
            else dropped.push_back(made[i]);
        }
        made.clear();
        const std::size_t before = spt::held();
        std::size_t examined = 0, freed = 0;
        for (bool done = false; !done;) {
            const spt::SweepStep s = spt::sweep_step(step);
            EXPECT_LE(s.examined, step);
            EXPECT_LE(s.freed, s.examined);
            examined += s.examined;
            freed += s.freed;
            done = s.pass_done;
        }
        EXPECT_EQ(examined, before) << step;
        EXPECT_EQ(spt::held(), before - freed) << step;
        EXPECT_GE(freed, dropped.size()) << step;
        for (const Watch& w : dropped) EXPECT_TRUE(w.expired()) << step;
        for (int i = 0; i < 600; i += 3) {
            const spt::SharedPatch again = spt::intern(patch_with_gain(base + static_cast<float>(i) * 0.01f));
            EXPECT_EQ(again.get(), kept[static_cast<std::size_t>(i / 3)].get()) << step;
        }
    }
}

// New patches made while a pass is under way step it too: the first pass a
// sweep step sees end frees every patch dropped before it started, and what
// is held stays shared. A pass may also end in a step an intern takes and
// the next round start another, so in some orders no sweep step sees one
// end: the rounds are capped, and by then every dropped patch must be gone.
TEST(SynthPatchTable, APassWithNewPatchesMadeBetweenItsStepsStillFreesTheDropped) {
    std::vector<Watch> dropped;
    {
        std::vector<spt::SharedPatch> made;
        for (int i = 0; i < 3000; ++i)
            made.push_back(spt::intern(patch_with_gain(-1000.0f - static_cast<float>(i) * 0.5f)));
        dropped.assign(made.begin(), made.end());
        finish_pass();
    }
    std::vector<spt::SharedPatch> kept;
    bool seen_end = false;
    int rounds = 0;
    for (; rounds < 1000 && !seen_end; ++rounds) {
        seen_end = spt::sweep_step(16).pass_done;
        for (int i = 0; i < 64; ++i)
            kept.push_back(spt::intern(patch_with_gain(-9000.0f - static_cast<float>(kept.size()) * 0.5f)));
    }
    for (const Watch& w : dropped) EXPECT_TRUE(w.expired()) << rounds << " rounds, a pass end seen: " << seen_end;
    for (std::size_t i = 0; i < kept.size(); i += 97)
        EXPECT_EQ(spt::intern(patch_with_gain(-9000.0f - static_cast<float>(i) * 0.5f)).get(), kept[i].get());
}

// A patch that never equals itself (NaN) still interns: each call makes a
// patch of the same bits, and none is lost while held.
TEST(SynthPatchTable, APatchWithNaNInternsEveryTime) {
    SynthPatchSnapshot p = patch_with_gain(0.5f);
    p.cutoff_hz = std::numeric_limits<float>::quiet_NaN();
    std::vector<spt::SharedPatch> made;
    for (int i = 0; i < 64; ++i) made.push_back(spt::intern(p));
    for (const auto& m : made) {
        ASSERT_TRUE(m);
        EXPECT_TRUE(std::isnan(m->cutoff_hz));
        EXPECT_EQ(m->gain, 0.5f);
    }
}

}  // namespace synth_patch_table_test
