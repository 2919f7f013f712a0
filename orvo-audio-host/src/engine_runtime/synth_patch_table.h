#pragma once
// Synth patches shared by the commands, scheduled actions and plan notes
// that play them. A patch is 1.7 KB, so a command carries a reference: a
// burst of note-ons is a burst of small commands over one patch.
//
// Patches equal in value are one object, made once. The table keeps a
// reference to every patch it made, so the last reference another holder
// drops (the render thread's among them: it copies and drops references,
// which only counts) never frees. Patches no one else holds any more are
// freed by a later `intern`, on its control thread.
// Threads: `intern` and `held` on control threads (any number, locked);
// copying and dropping a SharedPatch on any thread.
#include <cstddef>
#include <memory>

#include "synth/patch.h"

namespace synth_patch_table {

using SharedPatch = std::shared_ptr<const synth::patch::SynthPatchSnapshot>;

// The table's patch equal to `patch`, made when it has none.
SharedPatch intern(const synth::patch::SynthPatchSnapshot& patch);

// Patches the table holds, those no one else holds included.
std::size_t held();

}  // namespace synth_patch_table
