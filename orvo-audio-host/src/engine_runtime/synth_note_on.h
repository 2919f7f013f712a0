#pragma once
// A synth note-on as the engine runtime carries it (with a shared patch or
// flat values) and its application on the render thread: one note at a time,
// or a burst of patch note-ons in one batch. Parsing note-ons from JSON is
// synth_command_parse's.
//
// Threads: the commands are values built on control threads and the plan
// worker; apply_typed_synth_note_on and PatchNoteOnBurst run on the thread
// that owns the voice engines (render or offline), and never allocate.
#include <array>
#include <cstdint>
#include <variant>

#include "engine_runtime/synth_patch_table.h"
#include "synth/engine.h"
#include "synth/patch.h"
#include "synth/voice_alloc.h"

namespace voice_engines {
struct VoiceEngines;
}

namespace synth_note_on {

using synth::patch::AmpEnvelope;
using synth::patch::ModEnvelope;

// The parameters of a synth note-on without a patch, played by the engine's own note-on.
struct FlatSynthNote {
    std::uint32_t filter_enabled = 0;
    std::uint32_t filter_mode = 0;
    float cutoff_hz = 20000.0f;
    float q = 1.0f;
    ModEnvelope env2;
    ModEnvelope env3;
    std::uint32_t waveform = 0;  // engine waveform code
    float gain = 1.0f;
    AmpEnvelope amp;
    friend bool operator==(const FlatSynthNote&, const FlatSynthNote&) = default;
};

using synth_patch_table::SharedPatch;

// The patch form of a note-on: the shared patch, and the note's own MIDI
// pitch and velocity (the patch's own are left at their defaults).
struct PatchNote {
    SharedPatch patch;  // never null once parsed
    std::uint32_t note_number = 69;
    float velocity = 1.0f;
    friend bool operator==(const PatchNote& a, const PatchNote& b) noexcept {
        const bool same_patch = a.patch == b.patch || (a.patch && b.patch && *a.patch == *b.patch);
        return same_patch && a.note_number == b.note_number && a.velocity == b.velocity;
    }
};

// One parsed synth note-on. The patch form refers to its patch, so the
// command stays small.
struct SynthNoteOnCommand {
    std::variant<PatchNote, FlatSynthNote> body;
    std::uint32_t track_id = 0;
    std::uint32_t voice_id = 0;
    std::int32_t scope = 0;
    float frequency_hz = 440.0f;
    float pan = 0.0f;

    bool has_patch() const noexcept { return std::holds_alternative<PatchNote>(body); }
};

// Starts the note on the render thread. Without a patch: the engine's own
// note-on with the flat values. With one: a voice built from the track's
// stored patch (when the track has one) or the note's own, with the note's
// pitch and velocity and the note-on modulation of destinations 25 to 41,
// from the command time the engine holds. Nothing happens without a slot or
// with an unusable sample rate.
void apply_typed_synth_note_on(voice_engines::VoiceEngines& engine, const SynthNoteOnCommand& command,
                               float sample_rate) noexcept;

// A run of patch note-ons applied back to back (a burst in one batch) with
// the same result as applying them one by one: every slot is decided first,
// on compact copies of what allocation reads, and only the notes still
// holding a slot when the run ends are built, once, in their slots. Nothing
// else may touch the engine between the first add and finish. The commands
// must outlive the burst.
class PatchNoteOnBurst {
public:
    PatchNoteOnBurst(voice_engines::VoiceEngines& engine, float sample_rate) noexcept;
    // A note-on without a patch is not taken (apply it on its own).
    void add(const SynthNoteOnCommand& command) noexcept;
    void finish() noexcept;

private:
    voice_engines::VoiceEngines& engine_;
    float sample_rate_;
    bool usable_;
    synth::voice_alloc::SlotPlanner planner_;
    std::array<const SynthNoteOnCommand*, synth::engine::SYNTH_VOICE_CAPACITY> notes_{};
};

}  // namespace synth_note_on
