#include "engine_runtime/synth_patch_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "engine_runtime/patch_storage.h"
#include "support/logging.h"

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

// References handed back that one `tend` drops: about half a millisecond
// when none of their patches is in the cache.
constexpr std::size_t COLLECT_STEP = 4096;

// Pages of freed patches one `tend` gives back (2 MiB): at 60 calls a second
// a fully freed table of 100,000 patches is back within two seconds, and a
// step holds new patches off well under a millisecond.
constexpr std::size_t RETURN_STEP_PAGES = 512;

// Patches are made in the table's own cells. Only the table frees them (the
// last reference is its own), after it released its lock.
template <class T>
struct CellAllocator {
    using value_type = T;
    CellAllocator() = default;
    template <class U>
    CellAllocator(const CellAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        static_assert(sizeof(T) <= patch_storage::CELL_BYTES && alignof(T) <= alignof(std::max_align_t));
        if (n != 1) throw std::bad_alloc();
        return static_cast<T*>(patch_storage::take());
    }
    void deallocate(T* p, std::size_t) noexcept { patch_storage::give_back(p); }
    template <class U>
    friend bool operator==(const CellAllocator&, const CellAllocator<U>&) noexcept {
        return true;
    }
};

// The index: open addressing with linear probing, at most half full, in
// pages of its own, so that neither it nor the patches leave holes in the
// heap. An empty slot has no patch. Probes run on past the last home slot
// into a tail instead of wrapping round, so that an erase only ever moves
// entries towards the start: a pass then looks at every entry once.
struct Slot {
    std::uint64_t hash = 0;
    SharedPatch patch;
};

constexpr std::size_t MIN_SLOTS = 1024;
constexpr std::size_t TAIL_SLOTS = 64;

class Slots {
public:
    Slots() = default;
    explicit Slots(std::size_t count) : count_(count) {
        void* at = mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) throw std::bad_alloc();
        slots_ = static_cast<Slot*>(at);
        std::uninitialized_default_construct_n(slots_, count_);
    }
    Slots(Slots&& other) noexcept
        : slots_(std::exchange(other.slots_, nullptr)), count_(std::exchange(other.count_, 0)) {}
    Slots& operator=(Slots&& other) noexcept {
        std::swap(slots_, other.slots_);
        std::swap(count_, other.count_);
        return *this;
    }
    ~Slots() {
        if (slots_ == nullptr) return;
        std::destroy_n(slots_, count_);
        munmap(slots_, bytes());
    }
    std::size_t size() const { return count_; }
    Slot& operator[](std::size_t i) { return slots_[i]; }

private:
    std::size_t bytes() const { return count_ * sizeof(Slot); }
    Slot* slots_ = nullptr;
    std::size_t count_ = 0;
};

struct Table {
    std::mutex lock;
    Slots slots{MIN_SLOTS + TAIL_SLOTS};
    std::size_t homes = MIN_SLOTS;  // a power of two
    std::size_t count = 0;          // patches held

    // The pass under way walks the slots from `cursor`. A rehash moves every
    // entry, so the pass starts again from the start.
    bool sweeping = false;
    std::size_t cursor = 0;
    std::size_t sweep_at = 64;  // a new patch at this size starts a pass
    std::uint64_t made = 0;     // patches made, ever
    std::uint64_t made_at_pass_start = 0;
    std::size_t freed_in_pass = 0;
    Clock::time_point next_pass_at{};
    Clock::duration pass_gap = MIN_PASS_GAP;

    // The render thread's references handed back: one producer at a time
    // (`producing`), consumers one at a time (`collect_lock`).
    std::atomic<bool> producing{false};
    std::atomic<std::size_t> handed{0};     // references put in, ever
    std::atomic<std::size_t> collected{0};  // references taken out, ever
    std::mutex collect_lock;
    std::vector<SharedPatch> ring = std::vector<SharedPatch>(HAND_BACK_CAPACITY);

    std::size_t home(std::uint64_t hash) const { return static_cast<std::size_t>(hash) & (homes - 1); }

    // False when the probe ran off the tail's end.
    bool put(std::uint64_t hash, SharedPatch& patch) {
        std::size_t i = home(hash);
        while (i < slots.size() && slots[i].patch) ++i;
        if (i == slots.size()) return false;
        slots[i].hash = hash;
        slots[i].patch = std::move(patch);
        return true;
    }

    // The array a rehash replaced: unmapped by the caller once it released
    // the lock (a large one takes milliseconds that would hold off interns).
    Slots spent;

    void rehash(std::size_t new_homes) {
        for (;; new_homes *= 2) {
            Slots old = std::exchange(slots, Slots(new_homes + TAIL_SLOTS));
            homes = new_homes;
            bool all = true;
            for (std::size_t i = 0; i < old.size(); ++i)
                if (old[i].patch && !put(old[i].hash, old[i].patch)) all = false;
            if (all) {
                spent = std::move(old);
                break;
            }
            // A run too long for the tail (very unlikely at half full): the
            // entries left in `old` and those moved both go to a larger table.
            for (std::size_t i = 0; i < old.size(); ++i) {
                if (!old[i].patch) continue;
                std::size_t j = 0;
                while (slots[j].patch) ++j;
                slots[j] = std::move(old[i]);
            }
        }
        cursor = 0;
    }

    void insert(std::uint64_t hash, SharedPatch patch) {
        if (2 * (count + 1) > homes) rehash(2 * homes);
        while (!put(hash, patch)) rehash(2 * homes);
        count += 1;
    }

    // Empties slot i (its patch already moved out) and moves the entries
    // after it that would no longer be found back into the hole.
    void erase_at(std::size_t i) {
        count -= 1;
        for (std::size_t j = i + 1; j < slots.size() && slots[j].patch; ++j) {
            if (home(slots[j].hash) > i) continue;
            slots[i] = std::move(slots[j]);
            i = j;
        }
    }

    void start_pass() {
        sweeping = true;
        cursor = 0;
        made_at_pass_start = made;
        freed_in_pass = 0;
    }

    void end_pass() {
        sweeping = false;
        sweep_at = 2 * count + 64;
        const bool changed = freed_in_pass > 0 || made != made_at_pass_start;
        pass_gap = changed ? MIN_PASS_GAP : std::min(2 * pass_gap, MAX_PASS_GAP);
        next_pass_at = Clock::now() + pass_gap;
        // A table that held many more patches gives its slots back.
        if (homes > MIN_SLOTS && 8 * count < homes) rehash(std::max(MIN_SLOTS, std::bit_ceil(4 * count)));
    }

    // Looks at up to dead.size() patches from the cursor and moves those only
    // the table holds into `dead`, for the caller to free once the lock is
    // released. The acquiring release of that last reference orders the free
    // after every other holder's drop. Returns the patches looked at.
    std::size_t step(std::span<SharedPatch> dead, std::size_t& freed) {
        std::size_t examined = 0;
        // Empty slots are read in order and cost little; still bounded.
        std::size_t visits = 8 * dead.size();
        freed = 0;
        while (examined < dead.size() && visits > 0 && cursor < slots.size()) {
            --visits;
            Slot& slot = slots[cursor];
            if (!slot.patch) {
                ++cursor;
                continue;
            }
            ++examined;
            if (slot.patch.use_count() == 1) {
                dead[freed++] = std::move(slot.patch);
                // An entry after it may move into the hole: look again.
                erase_at(cursor);
            } else {
                ++cursor;
            }
        }
        freed_in_pass += freed;
        if (cursor >= slots.size()) end_pass();
        return examined;
    }
};

// Never destroyed: references may outlive static destruction.
Table& table() {
    static Table* t = new Table;
    return *t;
}

// Room for a step's dead patches, made before the lock is taken.
std::span<SharedPatch> dead_room(std::size_t entries) {
    thread_local std::vector<SharedPatch> patches;
    if (patches.size() < entries) patches.resize(entries);
    return std::span<SharedPatch>(patches).first(entries);
}

void free_patches(std::span<SharedPatch> dead) {
    for (SharedPatch& patch : dead) patch.reset();
}

}  // namespace

SharedPatch intern(const SynthPatchSnapshot& patch) {
    const std::uint64_t key = hash_of(patch);
    Table& t = table();
    // Declared before the lock, so what a step finds is freed after it.
    std::array<SharedPatch, INTERN_STEP_ENTRIES> dead;
    Slots spent;
    const std::lock_guard hold(t.lock);
    std::size_t compared = 0;
    for (std::size_t i = t.home(key); i < t.slots.size() && t.slots[i].patch; ++i) {
        if (t.slots[i].hash != key) continue;
        if (*t.slots[i].patch == patch) return t.slots[i].patch;
        if (++compared == MAX_COMPARED) break;
    }
    if (!t.sweeping && t.count >= t.sweep_at) t.start_pass();
    std::size_t freed = 0;
    if (t.sweeping) t.step(dead, freed);
    SharedPatch made = std::allocate_shared<const SynthPatchSnapshot>(CellAllocator<SynthPatchSnapshot>(), patch);
    t.insert(key, made);
    t.made += 1;
    spent = std::move(t.spent);
    return made;
}

std::size_t held() {
    Table& t = table();
    const std::lock_guard hold(t.lock);
    return t.count;
}

SweepStep sweep_step(std::size_t entries) {
    Table& t = table();
    const std::span<SharedPatch> dead = dead_room(entries);
    SweepStep out;
    Slots spent;
    {
        const std::lock_guard hold(t.lock);
        const auto locked_at = Clock::now();
        if (!t.sweeping) t.start_pass();
        out.examined = t.step(dead, out.freed);
        out.pass_done = !t.sweeping;
        spent = std::move(t.spent);
        out.locked = Clock::now() - locked_at;
    }
    free_patches(dead.first(out.freed));
    return out;
}

namespace {

// The table holds every patch it made, so a reference handed back is never
// the last one unless the patch came from elsewhere; dropped, it would be
// freed there, on the render thread if the ring had no room. Checked where
// the drop touches the reference counts anyway, so the render thread reads
// no patch's counts for it.
void check_not_last([[maybe_unused]] const SharedPatch& patch) noexcept {
#ifndef NDEBUG
    if (patch.use_count() < 2) host::fatal("a synth patch the render thread gave back was held by no one else");
#endif
}

}  // namespace

void hand_back(SharedPatch&& patch) noexcept {
    if (!patch) return;
    Table& t = table();
    if (!t.producing.exchange(true, std::memory_order_acquire)) {
        const std::size_t in = t.handed.load(std::memory_order_relaxed);
        if (in - t.collected.load(std::memory_order_acquire) < HAND_BACK_CAPACITY) {
            t.ring[in % HAND_BACK_CAPACITY] = std::move(patch);
            t.handed.store(in + 1, std::memory_order_release);
        }
        t.producing.store(false, std::memory_order_release);
    }
    if (!patch) return;
    // Not taken (full, or another render thread at it): the table's own
    // reference keeps this drop from being the last.
    check_not_last(patch);
    patch.reset();
}

std::size_t collect_handed_back(std::size_t most) {
    Table& t = table();
    const std::lock_guard hold(t.collect_lock);
    const std::size_t out = t.collected.load(std::memory_order_relaxed);
    const std::size_t n = std::min(t.handed.load(std::memory_order_acquire) - out, most);
    for (std::size_t i = out; i < out + n; ++i) {
        SharedPatch& handed = t.ring[i % HAND_BACK_CAPACITY];
        check_not_last(handed);
        handed.reset();
    }
    t.collected.store(out + n, std::memory_order_release);
    return n;
}

void tend() {
    (void)collect_handed_back(COLLECT_STEP);
    Table& t = table();
    const std::span<SharedPatch> dead = dead_room(SWEEP_STEP_ENTRIES);
    std::size_t freed = 0;
    Slots spent;
    {
        const std::lock_guard hold(t.lock);
        if (!t.sweeping && t.count > 0 && Clock::now() >= t.next_pass_at) t.start_pass();
        if (t.sweeping) t.step(dead, freed);
        spent = std::move(t.spent);
    }
    free_patches(dead.first(freed));
    (void)patch_storage::return_free_pages(RETURN_STEP_PAGES);
}

}  // namespace synth_patch_table
