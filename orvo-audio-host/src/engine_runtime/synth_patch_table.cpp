#include "engine_runtime/synth_patch_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace synth_patch_table {
namespace {

using synth::patch::SynthPatchSnapshot;
using Clock = std::chrono::steady_clock;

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

// Entries a new patch's step looks at while a pass is under way: a pass
// over S entries ends within S/4 new patches, before the table doubles.
constexpr std::size_t INTERN_STEP_ENTRIES = 4;

// Between two passes of `tend`: the short gap while passes free patches or
// new ones are made, doubled after each pass that changed nothing.
constexpr Clock::duration MIN_PASS_GAP = std::chrono::milliseconds(100);
constexpr Clock::duration MAX_PASS_GAP = std::chrono::seconds(2);

// Patches freed (about 1.8 KB each) before the allocator's free pages are
// given back: a trim walks the heap, so it waits for a few megabytes.
constexpr std::size_t TRIM_AFTER_FREES = 2048;

using Map = std::unordered_multimap<std::uint64_t, SharedPatch>;
using Node = Map::node_type;

struct Table {
    std::mutex lock;
    Map patches;

    // The pass under way walks `patches` from `cursor`. An insert that
    // rehashes moves every entry, so the pass starts again from the start.
    bool sweeping = false;
    Map::iterator cursor;
    std::size_t sweep_at = 64;  // a new patch at this size starts a pass
    std::uint64_t made = 0;     // patches made, ever
    std::uint64_t made_at_pass_start = 0;
    std::size_t freed_in_pass = 0;
    std::size_t freed_untrimmed = 0;  // patches freed since the last trim
    Clock::time_point next_pass_at{};
    Clock::duration pass_gap = MIN_PASS_GAP;

    void start_pass() {
        sweeping = true;
        cursor = patches.begin();
        made_at_pass_start = made;
        freed_in_pass = 0;
    }

    void end_pass() {
        sweeping = false;
        sweep_at = 2 * patches.size() + 64;
        const bool changed = freed_in_pass > 0 || made != made_at_pass_start;
        pass_gap = changed ? MIN_PASS_GAP : std::min(2 * pass_gap, MAX_PASS_GAP);
        next_pass_at = Clock::now() + pass_gap;
    }

    // Looks at up to dead.size() entries from the cursor and moves those only
    // the table holds into `dead`, for the caller to free once the lock is
    // released. The acquiring release of that last reference orders the free
    // after every other holder's drop. Returns the entries looked at.
    std::size_t step(std::span<Node> dead, std::size_t& freed) {
        std::size_t examined = 0;
        freed = 0;
        while (examined < dead.size() && cursor != patches.end()) {
            const auto it = cursor++;
            ++examined;
            if (it->second.use_count() == 1) dead[freed++] = patches.extract(it);
        }
        freed_in_pass += freed;
        freed_untrimmed += freed;
        if (cursor == patches.end()) end_pass();
        return examined;
    }
};

// Never destroyed: references may outlive static destruction.
Table& table() {
    static Table* t = new Table;
    return *t;
}

// Room for a step's dead entries, made before the lock is taken.
std::span<Node> dead_room(std::size_t entries) {
    thread_local std::vector<Node> nodes;
    if (nodes.size() < entries) nodes.resize(entries);
    return std::span<Node>(nodes).first(entries);
}

void free_nodes(std::span<Node> dead) {
    for (Node& node : dead) node = Node();
}

}  // namespace

SharedPatch intern(const SynthPatchSnapshot& patch) {
    const std::uint64_t key = hash_of(patch);
    Table& t = table();
    // Declared before the lock, so what a step finds is freed after it.
    std::array<Node, INTERN_STEP_ENTRIES> dead;
    const std::lock_guard hold(t.lock);
    auto [first, last] = t.patches.equal_range(key);
    std::size_t compared = 0;
    for (auto it = first; it != last && compared < MAX_COMPARED; ++it, ++compared) {
        if (*it->second == patch) return it->second;
    }
    if (!t.sweeping && t.patches.size() >= t.sweep_at) t.start_pass();
    std::size_t freed = 0;
    if (t.sweeping) t.step(dead, freed);
    SharedPatch made = std::make_shared<const SynthPatchSnapshot>(patch);
    const std::size_t buckets = t.patches.bucket_count();
    t.patches.emplace(key, made);
    t.made += 1;
    if (t.sweeping && t.patches.bucket_count() != buckets) t.cursor = t.patches.begin();
    return made;
}

std::size_t held() {
    Table& t = table();
    const std::lock_guard hold(t.lock);
    return t.patches.size();
}

SweepStep sweep_step(std::size_t entries) {
    Table& t = table();
    const std::span<Node> dead = dead_room(entries);
    SweepStep out;
    {
        const std::lock_guard hold(t.lock);
        const auto locked_at = Clock::now();
        if (!t.sweeping) t.start_pass();
        out.examined = t.step(dead, out.freed);
        out.pass_done = !t.sweeping;
        out.locked = Clock::now() - locked_at;
    }
    free_nodes(dead.first(out.freed));
    return out;
}

void tend() {
    Table& t = table();
    const std::span<Node> dead = dead_room(SWEEP_STEP_ENTRIES);
    std::size_t freed = 0;
    bool trim = false;
    {
        const std::lock_guard hold(t.lock);
        if (!t.sweeping && !t.patches.empty() && Clock::now() >= t.next_pass_at) t.start_pass();
        if (t.sweeping) t.step(dead, freed);
        if (!t.sweeping && t.freed_untrimmed >= TRIM_AFTER_FREES) {
            t.freed_untrimmed = 0;
            trim = true;
        }
    }
    free_nodes(dead.first(freed));
#if defined(__GLIBC__)
    // The freed patches lie scattered through the heap, where the allocator
    // keeps their pages; a trim gives the whole free pages back.
    if (trim) malloc_trim(0);
#else
    (void)trim;
#endif
}

}  // namespace synth_patch_table
