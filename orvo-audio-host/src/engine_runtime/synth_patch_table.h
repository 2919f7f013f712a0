#pragma once
// Synth patches shared by the commands, scheduled actions and plan notes
// that play them. A patch is 1.7 KB, so a command carries a reference: a
// burst of note-ons is a burst of small commands over one patch.
//
// Patches equal in value are one object, made once. The table keeps a
// reference to every patch it made, so the last reference another holder
// drops (the render thread's among them: it copies and drops references,
// which only counts) never frees. Patches no one else holds any more are
// freed by a sweep on a control thread: a pass over the table in bounded
// steps, the lock released between them and the frees made after it. A
// pass starts when a new patch finds the table grown to twice its size
// after the last pass (each new patch then takes a few entries' step), and
// when `tend` finds one due.
// Threads: `intern`, `held`, `sweep_step` and `tend` on control threads (any
// number, locked); copying and dropping a SharedPatch on any thread.
#include <chrono>
#include <cstddef>
#include <memory>

#include "synth/patch.h"

namespace synth_patch_table {

using SharedPatch = std::shared_ptr<const synth::patch::SynthPatchSnapshot>;

// The table's patch equal to `patch`, made when it has none.
SharedPatch intern(const synth::patch::SynthPatchSnapshot& patch);

// Patches the table holds, those no one else holds included.
std::size_t held();

// Entries one step of `tend` looks at: about a millisecond under the lock
// when none of them is in the cache.
inline constexpr std::size_t SWEEP_STEP_ENTRIES = 4096;

struct SweepStep {
    std::size_t examined = 0;            // entries looked at
    std::size_t freed = 0;               // patches no one else held, freed
    bool pass_done = false;              // the step reached the table's end
    std::chrono::nanoseconds locked{0};  // how long the step held the table's lock
};

// One step of the pass under way, or of a new one from the table's start:
// looks at up to `entries` patches under the lock and frees those no one
// else holds after releasing it.
SweepStep sweep_step(std::size_t entries = SWEEP_STEP_ENTRIES);

// Called now and then (every pass of the diagnostics emitter): a step of the
// pass under way, or of a new one when due. Passes follow each other closely
// while they free patches or new ones are made, and further apart (up to a
// couple of seconds) while nothing changes. Once a pass ends with many
// patches freed since the last time, the allocator's free pages go back to
// the system.
void tend();

}  // namespace synth_patch_table
