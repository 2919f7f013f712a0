// Frozen copy of the unit as it was before its rework, kept for the
// equivalence tests: the reworked unit must match it within tolerance.
#include "effects/effects_reverb.h"
#include "effects_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "delay_line.h"
#include "param_smoother.h"
#include "numeric.h"

namespace reference::effects_reverb {
using namespace ::effects_reverb;
namespace {

namespace ps = reference::param_smoother;
constexpr float TWO_PI = 2.0f * std::numbers::pi_v<float>;
// The lengths in SPECS and the tap positions are counted in samples at this rate; dividing the
// real rate by it gives the scale k. At 48000 Hz k is about 1.6128, so a base of 142 becomes 229
// samples.
constexpr double REFERENCE_RATE_HZ = 29761.0;

// State layout.
constexpr std::size_t S_PREDELAY_POS = 0;
// Twelve consecutive slots hold one write position for each element, in the order of the Element
// enum.
constexpr std::size_t S_ELEMENT_POS = 1;  // 1..12
constexpr std::size_t S_PREV_INPUT = 13;
// A value below 0.5 marks a fresh state, so a zeroed state array makes the next block set its own
// starting values.
constexpr std::size_t S_INIT = 15;
constexpr std::size_t S_LOW_CUT = 16;
constexpr std::size_t S_BAND_A = 17;
constexpr std::size_t S_DAMP_L = 19;
constexpr std::size_t S_DAMP_R = 20;
constexpr std::size_t S_LFO1 = 21;
constexpr std::size_t S_LFO2 = 22;
constexpr std::size_t S_BAND_B = 23;
// This slot and S_DECAY hold values written by store_offset8, so they must be read back through
// read_offset8 and not directly.
constexpr std::size_t S_WET = 24;
constexpr std::size_t S_DECAY = 25;

// The order is a shared index: SPECS, the Layout arrays, the gains, the cursors and the stored
// positions all use it. Moving an entry means moving its SPECS row too, and it changes the meaning
// of a saved state.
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

// The left flag picks the ring an element lives in, while modulated reserves extra room for the
// moving read point.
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
// An element must be listed in the order array that matches its left flag in SPECS, because its
// start is computed from the list but its ring is chosen by the flag.
constexpr std::array<Element, 6> RIGHT_ORDER{DIFF3, DIFF4, R_MOD, R_DELAY1, R_AP, R_DELAY2};

// The base counts from the read end of the element, not from its newest sample: the offset used
// later is the element's length minus the scaled base.
struct Tap {
    Element element;
    double base;
    float sign;
};
// Four taps come from the right half and three, all subtracted, from the left; RIGHT_TAPS follows
// the same pattern with the halves swapped.
constexpr std::array<Tap, 7> LEFT_TAPS{{{R_DELAY1, 266, 1.0f},
                                        {R_DELAY1, 2974, 1.0f},
                                        {R_AP, 1913, -1.0f},
                                        {R_DELAY2, 1996, 1.0f},
                                        {L_DELAY1, 1990, -1.0f},
                                        {L_AP, 187, -1.0f},
                                        {L_DELAY2, 1066, -1.0f}}};
constexpr std::array<Tap, 7> RIGHT_TAPS{{{L_DELAY1, 353, 1.0f},
                                         {L_DELAY1, 3627, 1.0f},
                                         {L_AP, 1228, -1.0f},
                                         {L_DELAY2, 2673, 1.0f},
                                         {R_DELAY1, 2111, -1.0f},
                                         {R_AP, 335, -1.0f},
                                         {R_DELAY2, 121, -1.0f}}};
constexpr float TAP_WEIGHT = 0.6f;
constexpr float OUTPUT_SCALE = 0.38f;

std::size_t round_len(double v) noexcept { return numeric::round_half_away<std::size_t>(v); }

// Reserves for the largest size, 1.5, whatever the current size is, so changing the size never
// moves an element. At 48000 Hz L_MOD gets 1626 core samples, 24 for the modulation and 3 spare,
// 1653 in all.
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

// Room for the longest predelay, 200 ms, plus the slot being written: 9601 frames at 48000 Hz.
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

    // Only the lengths depend on size; regions, starts and frame totals follow from the rate
    // alone.
    void set(float sr, float size) noexcept {
        const double k = static_cast<double>(sr) / REFERENCE_RATE_HZ;
        for (std::size_t i = 0; i < ELEMENT_COUNT; ++i) {
            region[i] = region_size(SPECS[i], k, sr);
            const std::size_t len = std::max<std::size_t>(round_len(SPECS[i].base * k * static_cast<double>(size)), 1);
            // Each region holds at least two samples, so the length ends up between 1 and region -
            // 1, and a read never lands on the slot about to be written. For DIFF1 at 48000 Hz and
            // size 1, that is 229 in a region of 345.
            length[i] = std::min(len, region[i] - 1);
        }
        // The full name is needed because the member predelay_region hides the function of the
        // same name here.
        predelay_region = reference::effects_reverb::predelay_region(sr);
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

    // Two of these limits are tied to the layout: the 1.5 cap on size matches the factor in
    // region_size, and the 200 ms cap matches predelay_region. Raising either one alone would have
    // the delays cut short by the length limits.
    void set_params(const ReverbParams& p) noexcept {
        decay_s = clamp_or(p.decay_seconds, 0.1f, 10.0f, 1.5f);
        wet = clamp_or(p.wet, 0.0f, 1.0f, 0.0f);
        pre_delay_ms = clamp_or(p.pre_delay_ms, 0.0f, 200.0f, 0.0f);
        size = clamp_or(p.size, 0.5f, 1.5f, 1.0f);
        damping_hz = clamp_or(p.damping_hz, 500.0f, 16000.0f, 6000.0f);
        low_cut_hz = clamp_or(p.low_cut_hz, 20.0f, 1000.0f, 160.0f);
        width = clamp_or(p.width, 0.0f, 2.0f, 1.0f);
    }

    // Must run after set_params, since the layout, both filter coefficients and the predelay are
    // derived from the values stored there.
    void set_sample_rate(float sr) noexcept {
        layout.set(sr, size);
        low_cut_coef = std::exp(-TWO_PI * low_cut_hz / sr);
        // One-pole coefficient: the closer to 1, the darker the sound. With 6000 Hz at a rate of
        // 48000 Hz it is about 0.456.
        damping_coef = std::exp(-TWO_PI * damping_hz / sr);
        lfo_increment = TWO_PI * 0.7f / sr;
        // Peak swing of the modulated delays in samples, 0.5 ms or 24 samples at 48000 Hz. It must
        // stay within the excursion that region_size reserves.
        excursion = 0.0005f * sr;
        const auto whole = numeric::saturating_cast<std::size_t>(0.2 * static_cast<double>(sr));
        predelay_samples =
            std::min(whole, round_len(static_cast<double>(pre_delay_ms) * 0.001 * static_cast<double>(sr)));
    }
};

// Memory writes: no non-finite or vanishing values, tank values soft-limited
// above 1, and a tiny offset against denormals.
inline float clean(float v) noexcept { return (!std::isfinite(v) || std::fabs(v) < 1e-20f) ? 0.0f : v; }
inline float store_plain(float v) noexcept { return clean(v) + 1e-25f; }
// The tank feeds back into itself, so stored values above 1 in magnitude go through tanh to keep
// them from growing without bound. A value of 1.0 is kept, while 2.0 becomes about 0.96.
inline float store_tank(float v) noexcept {
    v = clean(v);
    if (std::fabs(v) > 1.0f) v = std::tanh(v);
    return v + 1e-25f;
}

// Write cursor of one element inside its ring.
struct Cursor {
    // Points into the caller's ring; the cursor owns nothing.
    float* base;
    std::size_t region;
    std::size_t length;
    std::size_t w;

    // Returns the sample written length writes ago, so it has to be called before this frame's
    // write. With region 345, length 229 and w 10 it reads index 126.
    float read() const noexcept { return base[w >= length ? w - length : w + region - length]; }
    void write(float v) noexcept {
        base[w] = v;
        w = (w + 1 == region) ? 0 : w + 1;
    }
    // Counts back from the next write position: offset 1 is the newest sample. Offsets must lie
    // between 1 and region - 1.
    float tap(std::size_t offset) const noexcept { return base[w >= offset ? w - offset : w + region - offset]; }
};

// One modulated-allpass sample on a region already known to be valid
// (size >= 4, w < size).
inline AllpassStep mod_allpass_step(float* region, std::size_t size, std::size_t w, std::size_t base_delay,
                                    float modulation, float gain, float x) noexcept {
    // Keeps the fractional delay inside the region at both ends of the swing; a size of at least 4
    // ensures that the upper limit is not below the lower one.
    const float d = std::min(std::max(static_cast<float>(base_delay) + modulation, 1.0f), static_cast<float>(size - 2));
    const float z = gain * reference::delay_line::read_hermite(region, size, w, d);
    const float v = z - 0.7f * x;
    // Written only after the delayed value has been read. The caller must take the returned
    // position as its next w, because this function keeps no cursor.
    region[w] = store_tank(x + 0.7f * v);
    return {(w + 1 == size) ? 0 : w + 1, v};
}

}  // namespace

// The size is not clamped here; a large one is held only by each element's region limit.
std::array<std::size_t, ELEMENT_COUNT> element_lengths(float sample_rate_hz, float size) noexcept {
    Layout l;
    l.set(sample_rate_hz, size);
    return l.length;
}

// The size of 1.0 has no effect on the result, since regions are always reserved for the largest
// size.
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
    // The start is compared with the buffer size first so that the unsigned subtraction cannot
    // wrap. A region that does not fit passes x through unchanged and returns position 0.
    if (region_size < 4 || region_start > buffer.size() || buffer.size() - region_start < region_size) {
        return {0, x};
    }
    const std::size_t w = write_position < region_size ? write_position : write_position % region_size;
    return mod_allpass_step(buffer.data() + region_start, region_size, w, base_delay, modulation, gain, x);
}

// Processes left and right in place and returns how many filter or oscillator states had to be
// restarted. Zero also comes back when the arguments are rejected, in which case the audio and the
// state are untouched.
std::size_t ref_process_reverb_block(std::span<float> state, std::span<float> ring_left, std::span<float> ring_right,
                                     float sample_rate_hz, float smoothing, const ReverbParams& params,
                                     std::span<float> left, std::span<float> right) noexcept {
    if (state.size() < STATE_FLOATS || left.size() != right.size() || left.empty()) return 0;
    if (!effect_params::usable_rate(sample_rate_hz)) return 0;
    if (ring_left.size() < MIN_RING_FRAMES || ring_right.size() < MIN_RING_FRAMES) return 0;
    ReverbUnit u;
    u.set_params(params);
    u.set_sample_rate(sample_rate_hz);
    const Layout& lay = u.layout;
    // All later ring access relies on this check. Saturated totals from an extreme rate fail it
    // instead of wrapping to a small number.
    if (ring_left.size() < lay.left_frames || ring_right.size() < lay.right_frames) return 0;

    std::size_t recovered = 0;
    // Resets the filters and oscillators only; ring contents and write positions are left as they
    // are.
    if (state[S_INIT] < 0.5f) {
        for (std::size_t i : {S_PREV_INPUT, S_LOW_CUT, S_BAND_A, S_BAND_B, S_DAMP_L, S_DAMP_R}) state[i] = 0.0f;
        state[S_LFO1] = 0.0f;
        // Starts a quarter cycle ahead of the first oscillator, so the two halves are not
        // modulated in step.
        state[S_LFO2] = 0.5f * std::numbers::pi_v<float>;
        state[S_INIT] = 1.0f;
    }

    const std::size_t n = left.size();
    const float c = smoothing;
    // Decay time smoothed in the log domain once per frame of the block.
    const float t_start = ps::read_offset8(state[S_DECAY], u.decay_s);
    const float t_end = std::exp(ps::advance(std::log(t_start), std::log(u.decay_s), c, n));
    std::array<float, ELEMENT_COUNT> gain{};
    std::array<float, ELEMENT_COUNT> gain_step{};
    for (std::size_t i = 0; i < ELEMENT_COUNT; ++i) {
        const double len = static_cast<double>(lay.length[i]);
        // Gain that makes the signal fall by 60 dB over the decay time, shared out by delay
        // length. For L_DELAY1 at 48000 Hz, 7182 samples and 1.5 s give 10^-0.299, about 0.50 per
        // pass.
        const auto gs = static_cast<float>(std::pow(10.0, -3.0 * len / (t_start * sample_rate_hz)));
        const auto ge = static_cast<float>(std::pow(10.0, -3.0 * len / (t_end * sample_rate_hz)));
        gain[i] = gs;
        // A linear ramp between the two end gains avoids calling pow for each frame.
        gain_step[i] = (ge - gs) / static_cast<float>(n);
    }

    std::array<Cursor, ELEMENT_COUNT> el{};
    for (std::size_t i = 0; i < ELEMENT_COUNT; ++i) {
        float* ring = SPECS[i].left ? ring_left.data() : ring_right.data();
        el[i] = Cursor{ring + lay.start[i], lay.region[i], lay.length[i],
                       reference::delay_line::stored_position(state[S_ELEMENT_POS + i], lay.region[i])};
    }
    // Output tap offsets behind each element's next write position.
    const double k = static_cast<double>(sample_rate_hz) / REFERENCE_RATE_HZ;
    auto tap_offsets = [&](const std::array<Tap, 7>& taps) {
        std::array<std::size_t, 7> off{};
        for (std::size_t i = 0; i < taps.size(); ++i) {
            const Cursor& e = el[taps[i].element];
            const std::size_t t = std::max<std::size_t>(round_len(taps[i].base * k * static_cast<double>(u.size)), 1);
            // For R_DELAY1 at 48000 Hz and size 1, the length is 6801 and the base 266 scales to
            // 429, so the offset is 6372. A tap as long as the element or longer falls back to the
            // newest sample.
            const std::size_t back = e.length > t ? e.length - t : 1;
            off[i] = std::min(e.region - 1, std::max<std::size_t>(back, 1));
        }
        return off;
    };
    const auto left_off = tap_offsets(LEFT_TAPS);
    const auto right_off = tap_offsets(RIGHT_TAPS);

    float* pre = ring_left.data();
    const std::size_t pre_region = lay.predelay_region;
    std::size_t pre_w = reference::delay_line::stored_position(state[S_PREDELAY_POS], pre_region);
    const std::size_t pre_len = u.predelay_samples;
    // Without a predelay the ring section is neither written nor advanced.
    const bool use_predelay = pre_len > 0 && pre_region >= 2;

    float x_prev = state[S_PREV_INPUT];
    float h = state[S_LOW_CUT];
    float band_a = state[S_BAND_A];
    float band_b = state[S_BAND_B];
    float damp_l = state[S_DAMP_L];
    float damp_r = state[S_DAMP_R];
    float lfo1 = state[S_LFO1];
    float lfo2 = state[S_LFO2];
    float wet = ps::read_offset8(state[S_WET], u.wet);
    // Lies outside the 0 to 1 range of the wet level, so the first frame computes the mix gains.
    float mixed_for = -1.0f;
    ps::MixGains mix{0.0f, 1.0f};
    const float c_lc = u.low_cut_coef;
    const float a = u.damping_coef;
    const float width = u.width;
    // Modulated allpasses: regions inside the rings (checked above), sizes >= 4.
    float* l_mod = ring_left.data() + lay.start[L_MOD];
    float* r_mod = ring_right.data() + lay.start[R_MOD];
    // The modulated allpasses advance these local positions, not their cursors, so el[L_MOD] and
    // el[R_MOD] are out of date until the copy after the loop.
    std::size_t l_mod_w = el[L_MOD].w;
    std::size_t r_mod_w = el[R_MOD].w;

    // The decay gain is applied to the delayed sample before the allpass sum. The read must
    // precede the write, which advances the cursor.
    auto allpass = [](Cursor& e, float g, float q, float in) {
        const float z = g * e.read();
        const float v = z - q * in;
        e.write(store_plain(in + q * v));
        return v;
    };
    // Same steps as allpass, but the stored value is limited because it stays in the feedback
    // loop.
    auto tank_allpass = [](Cursor& e, float g, float q, float in) {
        const float z = g * e.read();
        const float v = z - q * in;
        e.write(store_tank(in + q * v));
        return v;
    };
    auto tank_delay = [](Cursor& e, float g, float in) {
        const float out = g * e.read();
        e.write(store_tank(in));
        return out;
    };

    for (std::size_t j = 0; j < n; ++j) {
        // Stepping before use means the last frame runs at the block's end gain, up to rounding.
        for (std::size_t i = 0; i < ELEMENT_COUNT; ++i) gain[i] += gain_step[i];
        const float dry_l = left[j];
        const float dry_r = right[j];
        const float x = 0.5f * (dry_l + dry_r);
        // One-pole high-pass: a constant input adds nothing through x - x_prev, so h decays to
        // zero and no offset builds up in the tank.
        h = c_lc * (h + x - x_prev);
        x_prev = x;
        float p = h;
        if (use_predelay) {
            // Writing first and then reading pre_len slots back gives a delay of exactly pre_len
            // frames.
            pre[pre_w] = store_plain(h);
            p = pre[pre_w >= pre_len ? pre_w - pre_len : pre_w + pre_region - pre_len];
            pre_w = (pre_w + 1 == pre_region) ? 0 : pre_w + 1;
        }
        // Low-pass whose weights a and 1 - a add up to 1, so low frequencies keep their level.
        band_a = a * band_a + (1.0f - a) * p;
        band_b = a * band_b + (1.0f - a) * p;
        float s = 0.5f * (band_a + band_b);
        s = allpass(el[DIFF1], gain[DIFF1], SPECS[DIFF1].coef, s);
        s = allpass(el[DIFF2], gain[DIFF2], SPECS[DIFF2].coef, s);
        s = allpass(el[DIFF3], gain[DIFF3], SPECS[DIFF3].coef, s);
        s = allpass(el[DIFF4], gain[DIFF4], SPECS[DIFF4].coef, s);
        lfo1 += u.lfo_increment;
        // Keeps the phase small; if it grew without limit, float rounding would swallow the tiny
        // increment.
        if (lfo1 > TWO_PI) lfo1 -= TWO_PI;
        lfo2 += u.lfo_increment;
        if (lfo2 > TWO_PI) lfo2 -= TWO_PI;

        // Left half, fed by right delay 2's output of the previous pass.
        float t = s + gain[R_DELAY2] * el[R_DELAY2].read();
        AllpassStep st = mod_allpass_step(l_mod, lay.region[L_MOD], l_mod_w, lay.length[L_MOD],
                                          std::sin(lfo1) * u.excursion, gain[L_MOD], t);
        l_mod_w = st.write_position;
        t = tank_delay(el[L_DELAY1], gain[L_DELAY1], st.output);
        damp_l = a * damp_l + (1.0f - a) * t;
        t = tank_allpass(el[L_AP], gain[L_AP], SPECS[L_AP].coef, damp_l);
        // This output goes on to the right half within the same frame, which closes the
        // figure-of-eight loop with right delay 2.
        const float left_out = tank_delay(el[L_DELAY2], gain[L_DELAY2], t);

        // Right half, fed by left delay 2's output.
        t = s + left_out;
        st = mod_allpass_step(r_mod, lay.region[R_MOD], r_mod_w, lay.length[R_MOD], std::sin(lfo2) * u.excursion,
                              gain[R_MOD], t);
        r_mod_w = st.write_position;
        t = tank_delay(el[R_DELAY1], gain[R_DELAY1], st.output);
        damp_r = a * damp_r + (1.0f - a) * t;
        t = tank_allpass(el[R_AP], gain[R_AP], SPECS[R_AP].coef, damp_r);
        // Called for its write. The result is dropped because the left half already read this same
        // sample earlier in the frame, before the cursor moved.
        tank_delay(el[R_DELAY2], gain[R_DELAY2], t);

        float y_l = 0.0f;
        float y_r = 0.0f;
        // Runs after all elements have been written, so an offset of 1 means this frame's sample.
        for (std::size_t i = 0; i < LEFT_TAPS.size(); ++i) {
            y_l += LEFT_TAPS[i].sign * TAP_WEIGHT * el[LEFT_TAPS[i].element].tap(left_off[i]);
            y_r += RIGHT_TAPS[i].sign * TAP_WEIGHT * el[RIGHT_TAPS[i].element].tap(right_off[i]);
        }
        y_l *= OUTPUT_SCALE;
        y_r *= OUTPUT_SCALE;
        const float mid = 0.5f * (y_l + y_r);
        // Width scales only the difference between the channels: 0 gives a mono tail, 1 leaves it
        // as it is, and 2 doubles the difference.
        const float side = 0.5f * (y_l - y_r) * width;

        wet = ps::step(wet, u.wet, c);
        // The gains are recomputed only while the smoothed level is still moving.
        if (wet != mixed_for) {
            mix = ps::equal_power(wet);
            mixed_for = wet;
        }
        left[j] = (mid + side) * mix.wet + dry_l * mix.dry;
        right[j] = (mid - side) * mix.wet + dry_r * mix.dry;
    }

    // A non-finite input leaves NaN in the filter states; restart them so one
    // bad sample does not silence the tail for good.
    auto recover = [&](float& v, float fresh) {
        // Only these running values need the check, as the ring writes already replace non-finite
        // samples with zero.
        if (!std::isfinite(v)) {
            v = fresh;
            ++recovered;
        }
    };
    recover(x_prev, 0.0f);
    recover(h, 0.0f);
    recover(band_a, 0.0f);
    recover(band_b, 0.0f);
    recover(damp_l, 0.0f);
    recover(damp_r, 0.0f);
    recover(lfo1, 0.0f);
    recover(lfo2, 0.5f * std::numbers::pi_v<float>);

    // Must come before the positions are saved below, or the modulated allpasses would start the
    // next block from their old positions.
    el[L_MOD].w = l_mod_w;
    el[R_MOD].w = r_mod_w;
    state[S_PREDELAY_POS] = static_cast<float>(pre_w);
    for (std::size_t i = 0; i < ELEMENT_COUNT; ++i) state[S_ELEMENT_POS + i] = static_cast<float>(el[i].w);
    state[S_PREV_INPUT] = x_prev;
    state[S_LOW_CUT] = h;
    state[S_BAND_A] = band_a;
    state[S_BAND_B] = band_b;
    state[S_DAMP_L] = damp_l;
    state[S_DAMP_R] = damp_r;
    state[S_LFO1] = lfo1;
    state[S_LFO2] = lfo2;
    state[S_WET] = ps::store_offset8(wet);
    // Stores the smoothed time reached, not the target, so the next block carries on from where
    // this one stopped.
    state[S_DECAY] = ps::store_offset8(t_end);
    return recovered;
}

std::size_t process_reverb_slot(const effect_params::SlotParams& p, std::span<float> state, std::span<float> ring_left,
                                std::span<float> ring_right, float sample_rate_hz, float smoothing,
                                std::span<float> left, std::span<float> right) noexcept {
    // The fields are filled by position, so the slot's parameter order and the field order of
    // ReverbParams must stay the same.
    const ReverbParams rp{p.at(0), p.at(1), p.at(2), p.at(3), p.at(4), p.at(5), p.at(6)};
    return ref_process_reverb_block(state, ring_left, ring_right, sample_rate_hz, smoothing, rp, left, right);
}

}  // namespace reference::effects_reverb
