#include "effects/effects_reverb.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "dsp/block_math.h"
#include "dsp/delay_line.h"
#include "dsp/param_smoother.h"
#include "numeric.h"

namespace effects_reverb {
namespace {

namespace ps = dsp::param_smoother;
using numeric::TWO_PI;
constexpr double REFERENCE_RATE_HZ = 29761.0;

// State layout.
constexpr std::size_t S_PREDELAY_POS = 0;
constexpr std::size_t S_ELEMENT_POS = 1;  // 1..12
constexpr std::size_t S_PREV_INPUT = 13;
constexpr std::size_t S_PREDELAY_HELD = 14;  // 1 while the predelay line may hold input
constexpr std::size_t S_INIT = 15;
constexpr std::size_t S_LOW_CUT = 16;
constexpr std::size_t S_BAND_A = 17;
constexpr std::size_t S_DAMP_L = 19;
constexpr std::size_t S_DAMP_R = 20;
constexpr std::size_t S_LFO1 = 21;
constexpr std::size_t S_LFO2 = 22;
constexpr std::size_t S_BAND_B = 23;
constexpr std::size_t S_WET = 24;
constexpr std::size_t S_DECAY = 25;

enum Element : std::size_t {
    DIFF1,
    DIFF2,
    DIFF3,
    DIFF4,
    L_MOD,
    L_DELAY1,
    L_AP,
    L_DELAY2,
    R_MOD,
    R_DELAY1,
    R_AP,
    R_DELAY2,
};

struct ElementSpec {
    double base;  // samples at 29761 Hz
    bool left;
    bool modulated;
    float coef;  // allpass coefficient, 0 for plain delays
};
constexpr std::array<ElementSpec, ELEMENT_COUNT> SPECS{{
    {142, true, false, 0.75f},
    {107, true, false, 0.625f},
    {379, false, false, 0.625f},
    {277, false, false, 0.625f},
    {672, true, true, 0.7f},
    {4453, true, false, 0.0f},
    {1800, true, false, 0.5f},
    {3720, true, false, 0.0f},
    {908, false, true, 0.7f},
    {4217, false, false, 0.0f},
    {2656, false, false, 0.5f},
    {3163, false, false, 0.0f},
}};
// Packing order of each ring (the left ring starts with the predelay).
constexpr std::array<Element, 6> LEFT_ORDER{DIFF1, DIFF2, L_MOD, L_DELAY1, L_AP, L_DELAY2};
constexpr std::array<Element, 6> RIGHT_ORDER{DIFF3, DIFF4, R_MOD, R_DELAY1, R_AP, R_DELAY2};

struct Tap {
    Element element;
    double base;
    float sign;
};
constexpr std::size_t TAP_COUNT = 7;
constexpr std::array<Tap, TAP_COUNT> LEFT_TAPS{{{R_DELAY1, 266, 1.0f},
                                                {R_DELAY1, 2974, 1.0f},
                                                {R_AP, 1913, -1.0f},
                                                {R_DELAY2, 1996, 1.0f},
                                                {L_DELAY1, 1990, -1.0f},
                                                {L_AP, 187, -1.0f},
                                                {L_DELAY2, 1066, -1.0f}}};
constexpr std::array<Tap, TAP_COUNT> RIGHT_TAPS{{{L_DELAY1, 353, 1.0f},
                                                 {L_DELAY1, 3627, 1.0f},
                                                 {L_AP, 1228, -1.0f},
                                                 {L_DELAY2, 2673, 1.0f},
                                                 {R_DELAY1, 2111, -1.0f},
                                                 {R_AP, 335, -1.0f},
                                                 {R_DELAY2, 121, -1.0f}}};
constexpr float TAP_WEIGHT = 0.6f;
constexpr float OUTPUT_SCALE = 0.38f;

std::size_t round_len(double v) noexcept { return numeric::round_half_away<std::size_t>(v); }

std::size_t region_size(const ElementSpec& e, double k, float sr) noexcept {
    const std::size_t core = std::max<std::size_t>(round_len(1.5 * e.base * k), 1);
    // Saturating: at absurd rates the sums must not wrap into a layout that
    // seems to fit a short ring.
    using numeric::saturating_add;
    if (e.modulated) {
        const auto excursion = numeric::saturating_cast<std::size_t>(std::ceil(0.0005 * static_cast<double>(sr)));
        return saturating_add(saturating_add(core, excursion), std::size_t{3});
    }
    return saturating_add(core, std::size_t{1});
}

std::size_t predelay_region(float sr) noexcept {
    return numeric::saturating_add(numeric::saturating_cast<std::size_t>(0.2 * static_cast<double>(sr)),
                                   std::size_t{1});
}

// Where each element lives and how long it is at this rate and size.
struct Layout {
    std::array<std::size_t, ELEMENT_COUNT> start{};
    std::array<std::size_t, ELEMENT_COUNT> region{};
    std::array<std::size_t, ELEMENT_COUNT> length{};
    std::size_t predelay_region = 0;
    std::size_t left_frames = 0;
    std::size_t right_frames = 0;

    void set(float sr, float size) noexcept {
        const double k = static_cast<double>(sr) / REFERENCE_RATE_HZ;
        for (std::size_t i = 0; i < ELEMENT_COUNT; ++i) {
            region[i] = region_size(SPECS[i], k, sr);
            const std::size_t len = std::max<std::size_t>(round_len(SPECS[i].base * k * static_cast<double>(size)), 1);
            length[i] = std::min(len, region[i] - 1);
        }
        predelay_region = ::effects_reverb::predelay_region(sr);
        std::size_t at = predelay_region;
        for (Element e : LEFT_ORDER) {
            start[e] = at;
            at = numeric::saturating_add(at, region[e]);
        }
        left_frames = at;
        at = 0;
        for (Element e : RIGHT_ORDER) {
            start[e] = at;
            at = numeric::saturating_add(at, region[e]);
        }
        right_frames = at;
    }
};

using effect_params::clamp_or;

// Targets and coefficients of one block; computed in setters, never per sample.
struct ReverbUnit {
    float decay_s = 1.5f;
    float wet = 0.0f;
    float pre_delay_ms = 0.0f;
    float size = 1.0f;
    float damping_hz = 6000.0f;
    float low_cut_hz = 160.0f;
    float width = 1.0f;

    float low_cut_coef = 0.0f;
    float damping_coef = 0.0f;
    float lfo_increment = 0.0f;
    float excursion = 0.0f;
    std::size_t predelay_samples = 0;
    Layout layout;

    void set_params(const ReverbParams& p) noexcept {
        decay_s = clamp_or(p.decay_seconds, 0.1f, 10.0f, 1.5f);
        wet = clamp_or(p.wet, 0.0f, 1.0f, 0.0f);
        pre_delay_ms = clamp_or(p.pre_delay_ms, 0.0f, 200.0f, 0.0f);
        size = clamp_or(p.size, 0.5f, 1.5f, 1.0f);
        damping_hz = clamp_or(p.damping_hz, 500.0f, 16000.0f, 6000.0f);
        low_cut_hz = clamp_or(p.low_cut_hz, 20.0f, 1000.0f, 160.0f);
        width = clamp_or(p.width, 0.0f, 2.0f, 1.0f);
    }

    void set_sample_rate(float sr) noexcept {
        layout.set(sr, size);
        low_cut_coef = std::exp(-TWO_PI * low_cut_hz / sr);
        damping_coef = std::exp(-TWO_PI * damping_hz / sr);
        lfo_increment = TWO_PI * 0.7f / sr;
        excursion = 0.0005f * sr;
        const auto whole = numeric::saturating_cast<std::size_t>(0.2 * static_cast<double>(sr));
        predelay_samples =
            std::min(whole, round_len(static_cast<double>(pre_delay_ms) * 0.001 * static_cast<double>(sr)));
    }
};

// Memory writes: no non-finite or vanishing values, tank values soft-limited
// above 1, and a tiny offset against denormals.
// One unsigned comparison of the magnitude's bits tells the values kept
// (1e-20 <= |v| <= the largest float) from those cleared (smaller, infinite,
// NaN): for non-negative floats the bit patterns order as the values do.
// (A mask on the bits, not a select: loops over runs of frames vectorise.)
constexpr std::uint32_t CLEAN_LOW = std::bit_cast<std::uint32_t>(1e-20f);
constexpr std::uint32_t CLEAN_HIGH = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::max());
inline float clean(float v) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    const std::uint32_t keep = (bits & 0x7FFFFFFFu) - CLEAN_LOW <= CLEAN_HIGH - CLEAN_LOW ? 0xFFFFFFFFu : 0u;
    return std::bit_cast<float>(bits & keep);
}
inline float store_plain(float v) noexcept { return clean(v) + 1e-25f; }
// Tank values above 1 in magnitude (rare: the decay gains keep the tank
// below it) take their tanh.
inline float store_tank(float v) noexcept {
    v = clean(v);
    if (std::fabs(v) > 1.0f) [[unlikely]]
        v = std::tanh(v);
    return v + 1e-25f;
}

// clean and the plain store on four values side by side (the compiler
// keeps the scalar forms' selects and or-reductions out of vector loops).
using Bits4 = std::uint32_t __attribute__((vector_size(16)));
using Floats4 = float __attribute__((vector_size(16)));
[[gnu::always_inline]] inline Bits4 clean4(Bits4 bits) noexcept {
    return bits & reinterpret_cast<Bits4>((bits & 0x7FFFFFFFu) - CLEAN_LOW <= CLEAN_HIGH - CLEAN_LOW);
}

// Stores of a run of frames: the plain store of every value, four at a time,
// and whether any cleaned value lies above 1 in magnitude (then the tank's
// tanh is due for those, whose plain store is the cleaned value itself:
// adding 1e-25 leaves it as it is).
inline bool store_tank_run(float* to, const float* from, std::size_t len) noexcept {
    Bits4 above4{};
    std::size_t f = 0;
    for (; f + 4 <= len; f += 4) {
        Bits4 bits;
        std::memcpy(&bits, from + f, sizeof bits);
        const Bits4 v = clean4(bits);
        above4 |= reinterpret_cast<Bits4>((v & 0x7FFFFFFFu) > 0x3F800000u);
        const Floats4 out = reinterpret_cast<Floats4>(v) + 1e-25f;
        std::memcpy(to + f, &out, sizeof out);
    }
    std::uint32_t above = above4[0] | above4[1] | above4[2] | above4[3];
    for (; f < len; ++f) {
        const float v = clean(from[f]);
        above |= (std::bit_cast<std::uint32_t>(v) & 0x7FFFFFFFu) > 0x3F800000u ? 1u : 0u;
        to[f] = v + 1e-25f;
    }
    return above != 0;
}
// The plain store in place over a run (as store_tank_run, the tanh left out).
inline void store_plain_run(float* to, std::size_t len) noexcept { static_cast<void>(store_tank_run(to, to, len)); }
inline void limit_tank_run(float* to, std::size_t len) noexcept {
    for (std::size_t f = 0; f < len; ++f) {
        if (std::fabs(to[f]) > 1.0f) to[f] = std::tanh(to[f]) + 1e-25f;
    }
}

// One allpass element over a run whose reads all lie behind its writes:
// v = g read - q x, the slot takes x + q v (not yet stored clean), x becomes v.
inline void allpass_run(const float* read, float* write, float g, float q, float* x, std::size_t len) noexcept {
    for (std::size_t f = 0; f < len; ++f) {
        const float v = g * read[f] - q * x[f];
        write[f] = x[f] + q * v;
        x[f] = v;
    }
}

// Write cursor of one element inside its ring: the element writes at w and
// reads `length` frames behind it, wrapping at the region's end.
struct Cursor {
    float* base;
    std::size_t region;
    std::size_t length;
    std::size_t w;
};

// One modulated-allpass sample on a region already known to be valid
// (size >= 4, w < size).
inline AllpassStep mod_allpass_step(float* region, std::size_t size, std::size_t w, std::size_t base_delay,
                                    float modulation, float gain, float x) noexcept {
    const float d = std::min(std::max(static_cast<float>(base_delay) + modulation, 1.0f), static_cast<float>(size - 2));
    const float z = gain * dsp::delay_line::read_hermite(region, size, w, d);
    const float v = z - 0.7f * x;
    region[w] = store_tank(x + 0.7f * v);
    return {(w + 1 == size) ? 0 : w + 1, v};
}

// The stages of a block. They take the block's values by reference and are
// inlined into process_reverb_block, so those stay one function's locals;
// only the tank half, run twice a stretch, stays out of line.

using Run = std::array<float, effect_params::MAX_BLOCK_FRAMES>;

// What a block hands on to the next in its state: the input and damping
// filters' memories and the LFO phases (radians).
struct Held {
    float x_prev;
    float h;
    float band_a;
    float band_b;
    float damp_l;
    float damp_r;
    float lfo1;
    float lfo2;
};

// A slot's first block starts the filters at rest and the second LFO a
// quarter turn after the first.
[[gnu::always_inline]] inline void start_state_once(std::span<float> state) noexcept {
    if (state[S_INIT] < 0.5f) {
        for (std::size_t i : {S_PREV_INPUT, S_LOW_CUT, S_BAND_A, S_BAND_B, S_DAMP_L, S_DAMP_R}) state[i] = 0.0f;
        state[S_LFO1] = 0.0f;
        state[S_LFO2] = 0.5f * std::numbers::pi_v<float>;
        state[S_INIT] = 1.0f;
    }
}

[[gnu::always_inline]] inline Held load_held(std::span<const float> state) noexcept {
    return {state[S_PREV_INPUT], state[S_LOW_CUT], state[S_BAND_A], state[S_BAND_B],
            state[S_DAMP_L],     state[S_DAMP_R],  state[S_LFO1],   state[S_LFO2]};
}

// A non-finite input leaves NaN in the filter states; restart them so one
// bad sample does not silence the tail for good. Returns how many it restarted.
[[gnu::always_inline]] inline std::size_t recover_held(Held& held) noexcept {
    std::size_t recovered = 0;
    auto recover = [&](float& v, float fresh) {
        if (!std::isfinite(v)) {
            v = fresh;
            ++recovered;
        }
    };
    recover(held.x_prev, 0.0f);
    recover(held.h, 0.0f);
    recover(held.band_a, 0.0f);
    recover(held.band_b, 0.0f);
    recover(held.damp_l, 0.0f);
    recover(held.damp_r, 0.0f);
    recover(held.lfo1, 0.0f);
    recover(held.lfo2, 0.5f * std::numbers::pi_v<float>);
    return recovered;
}

// Each element's gain for a decay time t (s): -60 dB over t for a signal
// passing the element again and again, 10^(-3 length / (t rate)); the gain at
// the block's start (t_start) and its step per frame toward the end (t_end).
// Returns whether the gains move.
[[gnu::always_inline]] inline bool set_decay_gains(const Layout& lay, float t_start, float t_end, float sr,
                                                   std::size_t n, std::array<float, ELEMENT_COUNT>& gain,
                                                   std::array<float, ELEMENT_COUNT>& gain_step) noexcept {
    for (std::size_t i = 0; i < ELEMENT_COUNT; ++i) {
        const double len = static_cast<double>(lay.length[i]);
        const auto gs = static_cast<float>(std::pow(10.0, -3.0 * len / (t_start * sr)));
        const auto ge = static_cast<float>(std::pow(10.0, -3.0 * len / (t_end * sr)));
        gain[i] = gs;
        gain_step[i] = (ge - gs) / static_cast<float>(n);
    }
    bool ramping = false;
    for (std::size_t i = 0; i < ELEMENT_COUNT; ++i) ramping = ramping || gain_step[i] != 0.0f;
    return ramping;
}

using Cursors = std::array<Cursor, ELEMENT_COUNT>;
using TapOffsets = std::array<std::size_t, TAP_COUNT>;

// Each element's place in its ring and its stored write position.
[[gnu::always_inline]] inline Cursors element_cursors(std::span<const float> state, std::span<float> ring_left,
                                                      std::span<float> ring_right, const Layout& lay) noexcept {
    Cursors el{};
    for (std::size_t i = 0; i < ELEMENT_COUNT; ++i) {
        float* ring = SPECS[i].left ? ring_left.data() : ring_right.data();
        el[i] = Cursor{ring + lay.start[i], lay.region[i], lay.length[i],
                       dsp::delay_line::stored_position(state[S_ELEMENT_POS + i], lay.region[i])};
    }
    return el;
}

// Output tap offsets behind each element's next write position
// (rate_ratio: the rate over the reference rate).
[[gnu::always_inline]] inline TapOffsets tap_offsets(const std::array<Tap, TAP_COUNT>& taps, const Cursors& el,
                                                     double rate_ratio, float size) noexcept {
    TapOffsets off{};
    for (std::size_t i = 0; i < taps.size(); ++i) {
        const Cursor& e = el[taps[i].element];
        const std::size_t t =
            std::max<std::size_t>(round_len(taps[i].base * rate_ratio * static_cast<double>(size)), 1);
        const std::size_t back = e.length > t ? e.length - t : 1;
        off[i] = std::min(e.region - 1, std::max<std::size_t>(back, 1));
    }
    return off;
}

// Without a decay ramp the frames of a stretch go element by element
// (each element over all the frames, vector loops where it has no
// recursion of its own) when no plain element's read and no output tap
// reaches a value written within the same stretch (the left half reads
// right delay 2 that way): runs no longer than every plain element's
// length and every tap's distance to the write after it.
[[gnu::always_inline]] inline std::size_t longest_run(const Layout& lay, const Cursors& el, const TapOffsets& left_off,
                                                      const TapOffsets& right_off) noexcept {
    std::size_t run_limit = effect_params::MAX_BLOCK_FRAMES;
    for (std::size_t i = 0; i < ELEMENT_COUNT; ++i) {
        if (i != L_MOD && i != R_MOD) run_limit = std::min(run_limit, lay.length[i]);
    }
    for (std::size_t t = 0; t < TAP_COUNT; ++t) {
        run_limit = std::min(run_limit, el[LEFT_TAPS[t].element].region + 1 - left_off[t]);
        run_limit = std::min(run_limit, el[RIGHT_TAPS[t].element].region + 1 - right_off[t]);
    }
    return std::max<std::size_t>(run_limit, 1);
}

// The two LFOs only advance: their sines for a whole chunk of the block
// (len frames) first.
[[gnu::always_inline]] inline void fill_modulation(Held& held, float increment, Run& mod1, Run& mod2,
                                                   std::size_t len) noexcept {
    for (std::size_t f = 0; f < len; ++f) {
        held.lfo1 += increment;
        if (held.lfo1 > TWO_PI) held.lfo1 -= TWO_PI;
        held.lfo2 += increment;
        if (held.lfo2 > TWO_PI) held.lfo2 -= TWO_PI;
        mod1[f] = held.lfo1;
        mod2[f] = held.lfo2;
    }
    dsp::block_math::sin_block(mod1.data(), mod1.data(), len);
    dsp::block_math::sin_block(mod2.data(), mod2.data(), len);
}

// The predelay's line at the start of the left ring (delay in samples).
struct Predelay {
    float* base;
    std::size_t region;
    std::size_t length;
    bool used;
};

// A line out of use is not written and would keep its last input for good:
// played again once a predelay is set, and read by the mixer's check of a
// bus ringing out, which then never stops. It is cleared once, after the
// first block that leaves it alone; nothing per frame.
[[gnu::always_inline]] inline void clear_predelay_out_of_use(std::span<float> state, const Predelay& pre) noexcept {
    if (pre.used) {
        state[S_PREDELAY_HELD] = 1.0f;
    } else if (state[S_PREDELAY_HELD] != 0.0f) [[unlikely]] {
        std::fill_n(pre.base, pre.region, 0.0f);
        state[S_PREDELAY_HELD] = 0.0f;
    }
}

// A stretch of frames in which no read, write or tap position of a plain
// element (nor the predelay's) reaches its region's end: inside it, each
// position is a pointer that moves on by one frame. (The modulated
// allpasses keep their own positions.)
struct Stretch {
    std::array<float*, ELEMENT_COUNT> wp, rp;
    std::array<const float*, TAP_COUNT> left_at, right_at;
    float* pre_wp;
    const float* pre_rp;
    std::size_t len;
};

// The stretch from the cursors' positions, at most len frames long.
[[gnu::always_inline]] inline Stretch stretch_at(const Cursors& el, const TapOffsets& left_off,
                                                 const TapOffsets& right_off, const Predelay& pre, std::size_t pre_w,
                                                 std::size_t len) noexcept {
    Stretch s;
    auto limit = [&](std::size_t index, std::size_t region) { len = std::min(len, region - index); };
    for (std::size_t i = 0; i < ELEMENT_COUNT; ++i) {
        if (i == L_MOD || i == R_MOD) {
            s.wp[i] = s.rp[i] = nullptr;
            continue;
        }
        const Cursor& e = el[i];
        const std::size_t r = e.w >= e.length ? e.w - e.length : e.w + e.region - e.length;
        s.wp[i] = e.base + e.w;
        s.rp[i] = e.base + r;
        limit(e.w, e.region);
        limit(r, e.region);
    }
    // Taps read after their element's write of the frame, one behind it.
    auto tap_pointers = [&](const std::array<Tap, TAP_COUNT>& taps, const TapOffsets& off) {
        std::array<const float*, TAP_COUNT> at;
        for (std::size_t t = 0; t < taps.size(); ++t) {
            const Cursor& e = el[taps[t].element];
            const std::size_t after = e.w + 1 == e.region ? 0 : e.w + 1;
            const std::size_t index = after >= off[t] ? after - off[t] : after + e.region - off[t];
            at[t] = e.base + index;
            limit(index, e.region);
        }
        return at;
    };
    s.left_at = tap_pointers(LEFT_TAPS, left_off);
    s.right_at = tap_pointers(RIGHT_TAPS, right_off);
    s.pre_wp = pre.base + pre_w;
    s.pre_rp = pre.base;
    if (pre.used) {
        const std::size_t r = pre_w >= pre.length ? pre_w - pre.length : pre_w + pre.region - pre.length;
        s.pre_rp = pre.base + r;
        limit(pre_w, pre.region);
        limit(r, pre.region);
    }
    s.len = len;
    return s;
}

// Every plain element and the predelay were written once per frame of the
// stretch.
[[gnu::always_inline]] inline void advance_cursors(Cursors& el, const Predelay& pre, std::size_t& pre_w,
                                                   std::size_t len) noexcept {
    for (std::size_t i = 0; i < ELEMENT_COUNT; ++i) {
        if (i == L_MOD || i == R_MOD) continue;
        Cursor& e = el[i];
        e.w = e.w + len == e.region ? 0 : e.w + len;
    }
    if (pre.used) pre_w = pre_w + len == pre.region ? 0 : pre_w + len;
}

// Scratch runs of the element-by-element stretches.
struct Scratch {
    Run s_run, l_run, r_run, out_l, out_r, mix_wet, mix_dry, mod_z, mod_d;
};

// The input over a run: the channels' mid, low cut, predelay, the two band
// filters, each filter as a recursion over the whole run; s_run takes the
// diffusers' input.
[[gnu::always_inline]] inline void input_run(const float* dl, const float* dr, const ReverbUnit& u, const Predelay& pre,
                                             const Stretch& st, std::size_t len, Held& held, Scratch& sc) noexcept {
    const float c_lc = u.low_cut_coef;
    const float a = u.damping_coef;
    Run& s_run = sc.s_run;
    Run& mid_in = sc.out_l;
    for (std::size_t f = 0; f < len; ++f) mid_in[f] = 0.5f * (dl[f] + dr[f]);
    // h[f] = c (h[f-1] + x[f] - x[f-1])
    s_run[0] = c_lc * (mid_in[0] - held.x_prev);
    for (std::size_t f = 1; f < len; ++f) s_run[f] = c_lc * (mid_in[f] - mid_in[f - 1]);
    dsp::block_math::first_order_block(c_lc, s_run.data(), s_run.data(), len, held.h);
    held.x_prev = mid_in[len - 1];
    if (pre.used) {
        for (std::size_t f = 0; f < len; ++f) {
            st.pre_wp[f] = store_plain(s_run[f]);
            s_run[f] = st.pre_rp[f];
        }
    }
    // Both bands follow p[f] with the same coefficient.
    for (std::size_t f = 0; f < len; ++f) s_run[f] *= 1.0f - a;
    Run& band = sc.out_r;
    dsp::block_math::first_order_block(a, s_run.data(), band.data(), len, held.band_a);
    dsp::block_math::first_order_block(a, s_run.data(), s_run.data(), len, held.band_b);
    for (std::size_t f = 0; f < len; ++f) s_run[f] = 0.5f * (band[f] + s_run[f]);
}

// The elements of one tank half.
struct TankHalf {
    Element mod, d1, ap, d2;
};
constexpr TankHalf LEFT_HALF{L_MOD, L_DELAY1, L_AP, L_DELAY2};
constexpr TankHalf RIGHT_HALF{R_MOD, R_DELAY1, R_AP, R_DELAY2};

// One tank half over a run: modulated allpass (frame by frame: its reads may
// reach its own writes), delay 1, damping, allpass, delay 2; in holds the
// half's input, then its output. mod_sines: the run's LFO sines.
// Out of line: inlined at both calls, the block ran about 8% slower.
[[gnu::noinline]] void tank_half_run(const TankHalf& half, float* in, float* region, std::size_t& mod_w,
                                     const float* mod_sines, float& damp, const ReverbUnit& u,
                                     const std::array<float, ELEMENT_COUNT>& gain, const Stretch& st, std::size_t len,
                                     Scratch& sc) noexcept {
    const Layout& lay = u.layout;
    const float a = u.damping_coef;
    const std::size_t mod_region = lay.region[half.mod];
    const std::size_t mod_len = lay.length[half.mod];
    const float g_mod = gain[half.mod];
    const float excursion = u.excursion;
    std::size_t mw = mod_w;
    // When even the shortest modulated delay (a sine is at least -1) reaches
    // behind the run's first write, the reads go first as one vector loop,
    // then the writes.
    const float lowest = static_cast<float>(mod_len) - excursion;
    if (lowest >= static_cast<float>(len + 3) &&
        static_cast<float>(mod_len) + excursion <= static_cast<float>(mod_region - 2)) {
        float* z = sc.mod_z.data();
        float* d = sc.mod_d.data();
        for (std::size_t f = 0; f < len; ++f) {
            d[f] = static_cast<float>(mod_len) + mod_sines[f] * excursion;
            z[f] = 0.0f;
        }
        for (std::size_t at = 0; at < len;) {
            const std::size_t part = std::min(len - at, mod_region - mw);
            dsp::delay_line::add_hermite_reads(region, mod_region, mw, d + at, part, z + at);
            for (std::size_t f = at; f < at + part; ++f) {
                const float v = g_mod * z[f] - 0.7f * in[f];
                z[f] = in[f] + 0.7f * v;
                in[f] = v;
            }
            if (store_tank_run(region + mw, z + at, part)) [[unlikely]]
                limit_tank_run(region + mw, part);
            mw = mw + part == mod_region ? 0 : mw + part;
            at += part;
        }
    } else {
        for (std::size_t f = 0; f < len; ++f) {
            const AllpassStep s =
                mod_allpass_step(region, mod_region, mw, mod_len, mod_sines[f] * excursion, g_mod, in[f]);
            mw = s.write_position;
            in[f] = s.output;
        }
    }
    mod_w = mw;
    const float g1 = gain[half.d1];
    const float* r1 = st.rp[half.d1];
    // Delay 1's write takes the allpass output before it is replaced by the
    // delay's output.
    const bool above1 = store_tank_run(st.wp[half.d1], in, len);
    for (std::size_t f = 0; f < len; ++f) in[f] = g1 * r1[f];
    if (above1) [[unlikely]]
        limit_tank_run(st.wp[half.d1], len);
    for (std::size_t f = 0; f < len; ++f) in[f] *= 1.0f - a;
    dsp::block_math::first_order_block(a, in, in, len, damp);
    allpass_run(st.rp[half.ap], st.wp[half.ap], gain[half.ap], SPECS[half.ap].coef, in, len);
    if (store_tank_run(st.wp[half.ap], st.wp[half.ap], len)) [[unlikely]]
        limit_tank_run(st.wp[half.ap], len);
    const float g2 = gain[half.d2];
    const float* r2 = st.rp[half.d2];
    const bool above2 = store_tank_run(st.wp[half.d2], in, len);
    for (std::size_t f = 0; f < len; ++f) in[f] = g2 * r2[f];
    if (above2) [[unlikely]]
        limit_tank_run(st.wp[half.d2], len);
}

// The output over a run: the taps' weighted sum, the width, and the wet/dry
// mix into left and right (the run's own frames).
[[gnu::always_inline]] inline void output_run(const Stretch& st, std::size_t len, float width, ps::SmoothedMix& mix,
                                              Scratch& sc, float* left, float* right) noexcept {
    Run& out_l = sc.out_l;
    Run& out_r = sc.out_r;
    mix.fill(sc.mix_wet.data(), sc.mix_dry.data(), len);
    for (std::size_t i = 0; i < TAP_COUNT; ++i) {
        const float wl = LEFT_TAPS[i].sign * TAP_WEIGHT;
        const float wr = RIGHT_TAPS[i].sign * TAP_WEIGHT;
        const float* tl = st.left_at[i];
        const float* tr = st.right_at[i];
        if (i == 0) {
            // The sums start from zero: 0 + the first tap, not a fill with
            // zeros first (the same sums, a -0 tap still gives +0, and no
            // fill call per run).
            for (std::size_t f = 0; f < len; ++f) {
                out_l[f] = 0.0f + wl * tl[f];
                out_r[f] = 0.0f + wr * tr[f];
            }
        } else {
            for (std::size_t f = 0; f < len; ++f) {
                out_l[f] += wl * tl[f];
                out_r[f] += wr * tr[f];
            }
        }
    }
    for (std::size_t f = 0; f < len; ++f) {
        const float y_l = out_l[f] * OUTPUT_SCALE;
        const float y_r = out_r[f] * OUTPUT_SCALE;
        const float mid = 0.5f * (y_l + y_r);
        const float side = 0.5f * (y_l - y_r) * width;
        left[f] = (mid + side) * sc.mix_wet[f] + left[f] * sc.mix_dry[f];
        right[f] = (mid - side) * sc.mix_wet[f] + right[f] * sc.mix_dry[f];
    }
}

// A stretch element by element (no decay ramp; len within the longest run):
// the input, the diffusers, the two tank halves and the output, each over
// all the frames. mod1/mod2: the stretch's LFO sines.
[[gnu::always_inline]] inline void run_stretch(const Stretch& st, std::size_t len, const ReverbUnit& u,
                                               const Predelay& pre, const std::array<float, ELEMENT_COUNT>& gain,
                                               const float* mod1, const float* mod2, float* l_mod, float* r_mod,
                                               std::size_t& l_mod_w, std::size_t& r_mod_w, Held& held,
                                               ps::SmoothedMix& mix, Scratch& sc, float* left, float* right) noexcept {
    input_run(left, right, u, pre, st, len, held, sc);
    Run& s_run = sc.s_run;
    for (Element e : {DIFF1, DIFF2, DIFF3, DIFF4}) {
        allpass_run(st.rp[e], st.wp[e], gain[e], SPECS[e].coef, s_run.data(), len);
        store_plain_run(st.wp[e], len);
    }
    // Left half, fed by right delay 2's output of the previous pass.
    const float g_rd2 = gain[R_DELAY2];
    for (std::size_t f = 0; f < len; ++f) sc.l_run[f] = s_run[f] + g_rd2 * st.rp[R_DELAY2][f];
    tank_half_run(LEFT_HALF, sc.l_run.data(), l_mod, l_mod_w, mod1, held.damp_l, u, gain, st, len, sc);
    // Right half, fed by left delay 2's output.
    for (std::size_t f = 0; f < len; ++f) sc.r_run[f] = s_run[f] + sc.l_run[f];
    tank_half_run(RIGHT_HALF, sc.r_run.data(), r_mod, r_mod_w, mod2, held.damp_r, u, gain, st, len, sc);
    output_run(st, len, u.width, mix, sc, left, right);
}

// One element's read and write on a frame: the value read and the slot
// written (read first, then written).
[[gnu::always_inline]] inline float diffuser_step(float read, float& slot, float g, float q, float in) noexcept {
    const float z = g * read;
    const float v = z - q * in;
    slot = store_plain(in + q * v);
    return v;
}
[[gnu::always_inline]] inline float tank_allpass_step(float read, float& slot, float g, float q, float in) noexcept {
    const float z = g * read;
    const float v = z - q * in;
    slot = store_tank(in + q * v);
    return v;
}
[[gnu::always_inline]] inline float tank_delay_step(float read, float& slot, float g, float in) noexcept {
    const float out = g * read;
    slot = store_tank(in);
    return out;
}

// A stretch frame by frame, while the decay gains move: each frame steps
// the gains, then runs the input, the diffusers, the tank and the output.
// mod1/mod2: the stretch's LFO sines.
[[gnu::always_inline]] inline void ramp_stretch(const Stretch& st, std::size_t len, const ReverbUnit& u,
                                                const Predelay& pre, std::array<float, ELEMENT_COUNT>& gain,
                                                const std::array<float, ELEMENT_COUNT>& gain_step, const float* mod1,
                                                const float* mod2, float* l_mod, float* r_mod, std::size_t& l_mod_w,
                                                std::size_t& r_mod_w, Held& held, ps::SmoothedMix& mix, float* left,
                                                float* right) noexcept {
    const Layout& lay = u.layout;
    const float c_lc = u.low_cut_coef;
    const float a = u.damping_coef;
    const auto& rp = st.rp;
    const auto& wp = st.wp;
    for (std::size_t f = 0; f < len; ++f) {
        for (std::size_t i = 0; i < ELEMENT_COUNT; ++i) gain[i] += gain_step[i];
        const float dry_l = left[f];
        const float dry_r = right[f];
        const float x = 0.5f * (dry_l + dry_r);
        held.h = c_lc * (held.h + x - held.x_prev);
        held.x_prev = x;
        float p = held.h;
        if (pre.used) {
            st.pre_wp[f] = store_plain(held.h);
            p = st.pre_rp[f];
        }
        held.band_a = a * held.band_a + (1.0f - a) * p;
        held.band_b = a * held.band_b + (1.0f - a) * p;
        float s = 0.5f * (held.band_a + held.band_b);
        s = diffuser_step(rp[DIFF1][f], wp[DIFF1][f], gain[DIFF1], SPECS[DIFF1].coef, s);
        s = diffuser_step(rp[DIFF2][f], wp[DIFF2][f], gain[DIFF2], SPECS[DIFF2].coef, s);
        s = diffuser_step(rp[DIFF3][f], wp[DIFF3][f], gain[DIFF3], SPECS[DIFF3].coef, s);
        s = diffuser_step(rp[DIFF4][f], wp[DIFF4][f], gain[DIFF4], SPECS[DIFF4].coef, s);

        // Left half, fed by right delay 2's output of the previous pass.
        float t = s + gain[R_DELAY2] * rp[R_DELAY2][f];
        AllpassStep m = mod_allpass_step(l_mod, lay.region[L_MOD], l_mod_w, lay.length[L_MOD], mod1[f] * u.excursion,
                                         gain[L_MOD], t);
        l_mod_w = m.write_position;
        t = tank_delay_step(rp[L_DELAY1][f], wp[L_DELAY1][f], gain[L_DELAY1], m.output);
        held.damp_l = a * held.damp_l + (1.0f - a) * t;
        t = tank_allpass_step(rp[L_AP][f], wp[L_AP][f], gain[L_AP], SPECS[L_AP].coef, held.damp_l);
        const float left_out = tank_delay_step(rp[L_DELAY2][f], wp[L_DELAY2][f], gain[L_DELAY2], t);

        // Right half, fed by left delay 2's output.
        t = s + left_out;
        m = mod_allpass_step(r_mod, lay.region[R_MOD], r_mod_w, lay.length[R_MOD], mod2[f] * u.excursion, gain[R_MOD],
                             t);
        r_mod_w = m.write_position;
        t = tank_delay_step(rp[R_DELAY1][f], wp[R_DELAY1][f], gain[R_DELAY1], m.output);
        held.damp_r = a * held.damp_r + (1.0f - a) * t;
        t = tank_allpass_step(rp[R_AP][f], wp[R_AP][f], gain[R_AP], SPECS[R_AP].coef, held.damp_r);
        tank_delay_step(rp[R_DELAY2][f], wp[R_DELAY2][f], gain[R_DELAY2], t);

        float y_l = 0.0f;
        float y_r = 0.0f;
        for (std::size_t i = 0; i < TAP_COUNT; ++i) {
            y_l += LEFT_TAPS[i].sign * TAP_WEIGHT * st.left_at[i][f];
            y_r += RIGHT_TAPS[i].sign * TAP_WEIGHT * st.right_at[i][f];
        }
        y_l *= OUTPUT_SCALE;
        y_r *= OUTPUT_SCALE;
        const float mid = 0.5f * (y_l + y_r);
        const float side = 0.5f * (y_l - y_r) * u.width;

        const ps::MixGains g = mix.next();
        left[f] = (mid + side) * g.wet + dry_l * g.dry;
        right[f] = (mid - side) * g.wet + dry_r * g.dry;
    }
}

// The block's positions and carried values back into the state.
[[gnu::always_inline]] inline void store_state(std::span<float> state, const Cursors& el, std::size_t pre_w,
                                               const Held& held, float wet, float decay_s) noexcept {
    state[S_PREDELAY_POS] = static_cast<float>(pre_w);
    for (std::size_t i = 0; i < ELEMENT_COUNT; ++i) state[S_ELEMENT_POS + i] = static_cast<float>(el[i].w);
    state[S_PREV_INPUT] = held.x_prev;
    state[S_LOW_CUT] = held.h;
    state[S_BAND_A] = held.band_a;
    state[S_BAND_B] = held.band_b;
    state[S_DAMP_L] = held.damp_l;
    state[S_DAMP_R] = held.damp_r;
    state[S_LFO1] = held.lfo1;
    state[S_LFO2] = held.lfo2;
    state[S_WET] = ps::store_offset8(wet);
    state[S_DECAY] = ps::store_offset8(decay_s);
}

}  // namespace

std::array<std::size_t, ELEMENT_COUNT> element_lengths(float sample_rate_hz, float size) noexcept {
    Layout l;
    l.set(sample_rate_hz, size);
    return l.length;
}

std::size_t left_ring_frames_needed(float sample_rate_hz) noexcept {
    Layout l;
    l.set(sample_rate_hz, 1.0f);
    return l.left_frames;
}

std::size_t right_ring_frames_needed(float sample_rate_hz) noexcept {
    Layout l;
    l.set(sample_rate_hz, 1.0f);
    return l.right_frames;
}

AllpassStep mod_allpass_in_region(std::span<float> buffer, std::size_t region_start, std::size_t region_size,
                                  std::size_t write_position, std::size_t base_delay, float modulation, float gain,
                                  float x) noexcept {
    if (region_size < 4 || region_start > buffer.size() || buffer.size() - region_start < region_size) {
        return {0, x};
    }
    const std::size_t w = write_position < region_size ? write_position : write_position % region_size;
    return mod_allpass_step(buffer.data() + region_start, region_size, w, base_delay, modulation, gain, x);
}

std::size_t process_reverb_block(std::span<float> state, std::span<float> ring_left, std::span<float> ring_right,
                                 float sample_rate_hz, float smoothing, const ReverbParams& params,
                                 std::span<float> left, std::span<float> right) noexcept {
    if (state.size() < STATE_FLOATS || left.size() != right.size() || left.empty()) return 0;
    if (!effect_params::usable_rate(sample_rate_hz)) return 0;
    if (ring_left.size() < MIN_RING_FRAMES || ring_right.size() < MIN_RING_FRAMES) return 0;
    ReverbUnit u;
    u.set_params(params);
    u.set_sample_rate(sample_rate_hz);
    const Layout& lay = u.layout;
    if (ring_left.size() < lay.left_frames || ring_right.size() < lay.right_frames) return 0;
    start_state_once(state);

    const std::size_t n = left.size();
    const float c = smoothing;
    // Decay time smoothed in the log domain once per frame of the block.
    const float t_start = ps::read_offset8(state[S_DECAY], u.decay_s);
    const float t_end = std::exp(ps::advance(std::log(t_start), std::log(u.decay_s), c, n));
    std::array<float, ELEMENT_COUNT> gain{};
    std::array<float, ELEMENT_COUNT> gain_step{};
    // The decay gains move only while the decay time does.
    const bool ramping = set_decay_gains(lay, t_start, t_end, sample_rate_hz, n, gain, gain_step);

    Cursors el = element_cursors(state, ring_left, ring_right, lay);
    const double rate_ratio = static_cast<double>(sample_rate_hz) / REFERENCE_RATE_HZ;
    const TapOffsets left_off = tap_offsets(LEFT_TAPS, el, rate_ratio, u.size);
    const TapOffsets right_off = tap_offsets(RIGHT_TAPS, el, rate_ratio, u.size);
    const std::size_t run_limit = longest_run(lay, el, left_off, right_off);

    const Predelay pre{ring_left.data(), lay.predelay_region, u.predelay_samples,
                       u.predelay_samples > 0 && lay.predelay_region >= 2};
    std::size_t pre_w = dsp::delay_line::stored_position(state[S_PREDELAY_POS], pre.region);
    Held held = load_held(state);
    ps::SmoothedMix mix{ps::read_offset8(state[S_WET], u.wet), u.wet, c};
    // Modulated allpasses: regions inside the rings (checked above), sizes >= 4.
    float* l_mod = ring_left.data() + lay.start[L_MOD];
    float* r_mod = ring_right.data() + lay.start[R_MOD];
    std::size_t l_mod_w = el[L_MOD].w;
    std::size_t r_mod_w = el[R_MOD].w;

    Run mod1, mod2;
    std::size_t modulated = 0;  // first frame whose LFO values are in mod1/mod2
    Scratch sc;
    for (std::size_t j = 0; j < n;) {
        if (j % effect_params::MAX_BLOCK_FRAMES == 0) {
            fill_modulation(held, u.lfo_increment, mod1, mod2, std::min(n - j, effect_params::MAX_BLOCK_FRAMES));
            modulated = j;
        }
        const Stretch st =
            stretch_at(el, left_off, right_off, pre, pre_w,
                       std::min(n - j, effect_params::MAX_BLOCK_FRAMES - j % effect_params::MAX_BLOCK_FRAMES));
        std::size_t len = st.len;
        const float* m1 = mod1.data() + (j - modulated);
        const float* m2 = mod2.data() + (j - modulated);
        if (!ramping) {
            len = std::min(len, run_limit);
            run_stretch(st, len, u, pre, gain, m1, m2, l_mod, r_mod, l_mod_w, r_mod_w, held, mix, sc, left.data() + j,
                        right.data() + j);
        } else {
            ramp_stretch(st, len, u, pre, gain, gain_step, m1, m2, l_mod, r_mod, l_mod_w, r_mod_w, held, mix,
                         left.data() + j, right.data() + j);
        }
        advance_cursors(el, pre, pre_w, len);
        j += len;
    }

    const std::size_t recovered = recover_held(held);
    el[L_MOD].w = l_mod_w;
    el[R_MOD].w = r_mod_w;
    store_state(state, el, pre_w, held, mix.wet, t_end);
    // After the stretches: ahead of them it cost them registers (about 50
    // instructions a block).
    clear_predelay_out_of_use(state, pre);
    return recovered;
}

std::size_t process_reverb_slot(const effect_params::SlotParams& p, std::span<float> state, std::span<float> ring_left,
                                std::span<float> ring_right, float sample_rate_hz, float smoothing,
                                std::span<float> left, std::span<float> right) noexcept {
    const ReverbParams rp{p.at(0), p.at(1), p.at(2), p.at(3), p.at(4), p.at(5), p.at(6)};
    return process_reverb_block(state, ring_left, ring_right, sample_rate_hz, smoothing, rp, left, right);
}

}  // namespace effects_reverb
