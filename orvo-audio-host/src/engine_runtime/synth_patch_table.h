#pragma once
// Synth patches shared by the commands, scheduled actions and plan notes
// that play them. A patch is 1.7 KB, so a command carries a reference: a
// burst of note-ons is a burst of small commands over one patch.
//
// Patches equal in value are one object, made once, in cells of the table's
// own storage (patch_storage) rather than the process heap. The table keeps
// a reference to every patch it made, so the last reference another holder
// drops never frees. Patches no one else holds any more are freed by a sweep
// on a control thread: a pass over the table in bounded steps, the lock
// released between them and the frees made after it. A pass starts when a
// new patch finds the table grown to twice its size after the last pass
// (each new patch then takes a few entries' step), and when `tend` finds one
// due. `tend` also gives the pages of freed patches back to the system, a
// bounded number per call.
//
// The render thread gives the references of the scheduled actions it drops
// back through `hand_back`: a control thread drops them later, in bulk, so a
// clear of thousands of notes touches none of their patches. In builds with
// debug checks, a reference handed back that no one else held (a patch the
// table did not make) stops the process, checked by the control thread that
// drops it (or, when the ring is full, where the render thread drops it).
// Threads: `intern`, `held`, `sweep_step`, `collect_handed_back` and `tend`
// on control threads (any number, locked); `hand_back` on render threads
// (wait-free, never frees); copying and dropping a SharedPatch on any thread.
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

// References the render thread may hand back before a control thread
// collects them: a clear of the whole scheduled store, twice over. Past it,
// a reference is dropped where it is handed (which only counts down).
inline constexpr std::size_t HAND_BACK_CAPACITY = 32768;

// Render threads: takes the reference for a control thread to drop.
void hand_back(SharedPatch&& patch) noexcept;

// Drops up to `most` references handed back; returns how many.
std::size_t collect_handed_back(std::size_t most = HAND_BACK_CAPACITY);

// Called now and then (every pass of the diagnostics emitter): drops the
// references handed back (a few thousand at most), takes a step of the pass
// under way, or of a new one when due, and gives back a few hundred pages
// of freed patches. Passes follow each other closely while they free
// patches or new ones are made, and further apart (up to a couple of
// seconds) while nothing changes.
void tend();

}  // namespace synth_patch_table
