#include "engine_runtime/synth_patch_table.h"

#include <array>
#include <bit>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace synth_patch_table {
namespace {

using synth::patch::SynthPatchSnapshot;

// A float's bits, both zeros as one: equal patches hash alike, and the
// zeros compare equal.
std::uint32_t word(float x) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(x);
    return (bits << 1) == 0 ? 0u : bits;
}

// FNV-1a, a word at a time.
struct Hash {
    std::uint64_t h = 14695981039346656037ull;
    void add(std::uint32_t x) noexcept { h = (h ^ x) * 1099511628211ull; }
    void add(std::int32_t x) noexcept { add(static_cast<std::uint32_t>(x)); }
    void add(std::uint8_t x) noexcept { add(std::uint32_t{x}); }
    void add(float x) noexcept { add(word(x)); }
    template <class... T>
    void all(const T&... values) noexcept {
        (add(values), ...);
    }
};

// Every value of the patch.
std::uint64_t hash_of(const SynthPatchSnapshot& p) noexcept {
    // The matrix, most of the patch, in four interleaved lanes: four
    // chains of multiplications overlap where one would wait on each.
    constexpr std::uint64_t PRIME = 1099511628211ull;
    std::array<std::uint64_t, 4> lanes = {14695981039346656037ull, 1, 2, 3};
    const auto& cells = p.mod_matrix;
    std::size_t i = 0;
    for (; i + 4 <= cells.size(); i += 4) {
        for (std::size_t j = 0; j < 4; ++j) lanes[j] = (lanes[j] ^ word(cells[i + j])) * PRIME;
    }
    for (; i < cells.size(); ++i) lanes[0] = (lanes[0] ^ word(cells[i])) * PRIME;
    Hash h;
    for (const std::uint64_t lane : lanes)
        h.all(static_cast<std::uint32_t>(lane), static_cast<std::uint32_t>(lane >> 32));
    h.add(p.lfo1_route ? std::uint32_t{*p.lfo1_route} + 1u : 0u);
    for (const auto* l : {&p.lfo1, &p.lfo2})
        h.all(l->shape, l->rate_hz, l->sync_period_beats, l->phase_deg, l->fade_in_ms, l->synced, l->enabled,
              l->retrigger);
    for (const auto* o : {&p.osc_a, &p.osc_b})
        h.all(o->waveform_position, o->level, o->octave, o->coarse_semitones, o->fine_cents, o->unison_voices,
              o->unison_detune_cents, o->unison_spread, o->buffer_id, o->root_midi_note, o->start_ms, o->end_ms,
              o->fade_in_ms, o->fade_out_ms, o->sample_mode, o->enabled, o->pitch_tracking);
    h.all(p.note_number, p.velocity, p.gain, p.velocity_to_amp);
    const auto& a = p.amp_envelope;
    h.all(a.delay_ms, a.attack_ms, a.decay_ms, a.sustain, a.release_ms);
    for (const auto* e : {&p.env2, &p.env3}) h.all(e->attack_ms, e->decay_ms, e->sustain, e->release_ms);
    h.all(p.master_level, p.keytrack, p.velocity_to_filter, p.sub_waveform, p.sub_octave, p.sub_level, p.noise_level,
          p.filter_mode, p.cutoff_hz, p.q, p.sub_enabled, p.noise_enabled, p.filter_enabled);
    return h.h;
}

// A hash's patches compared before a new one is made: a patch that never
// equals itself (a NaN value) cannot make a long chain of its copies.
constexpr std::size_t MAX_COMPARED = 4;

struct Table {
    std::mutex lock;
    std::unordered_multimap<std::uint64_t, SharedPatch> patches;
    std::size_t sweep_at = 64;

    // Frees the patches only the table holds. The acquiring release of the
    // last reference orders it after every other holder's drop.
    void sweep() {
        for (auto it = patches.begin(); it != patches.end();) {
            if (it->second.use_count() == 1) {
                it = patches.erase(it);
            } else {
                ++it;
            }
        }
        sweep_at = 2 * patches.size() + 64;
    }
};

// Never destroyed: references may outlive static destruction.
Table& table() {
    static Table* t = new Table;
    return *t;
}

}  // namespace

SharedPatch intern(const SynthPatchSnapshot& patch) {
    const std::uint64_t key = hash_of(patch);
    Table& t = table();
    const std::lock_guard hold(t.lock);
    auto [first, last] = t.patches.equal_range(key);
    std::size_t compared = 0;
    for (auto it = first; it != last && compared < MAX_COMPARED; ++it, ++compared) {
        if (*it->second == patch) return it->second;
    }
    if (t.patches.size() >= t.sweep_at) t.sweep();
    SharedPatch made = std::make_shared<const SynthPatchSnapshot>(patch);
    t.patches.emplace(key, made);
    return made;
}

std::size_t held() {
    Table& t = table();
    const std::lock_guard hold(t.lock);
    return t.patches.size();
}

}  // namespace synth_patch_table
