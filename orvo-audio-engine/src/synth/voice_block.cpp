#include "synth/voice_block.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <span>

#include "dsp/block_math.h"
#include "dsp/oscillator.h"
#include "dsp/wavetable_osc.h"
#include "numeric.h"
#include "synth/synth_lfo.h"
#include "synth/synth_mod.h"
#include "synth/util.h"
#include "synth/voice_build.h"
#include "synth/voice_dsp.h"

namespace synth::voice_block {
namespace {

namespace sm = synth_mod;
using voice::SynthVoice;

constexpr float PI = std::numbers::pi_v<float>;
using dsp::wavetable_osc::FRAMES_PER_MORPH_UNIT;
using dsp::wavetable_osc::LAST_FRAME;
using dsp::wavetable_osc::LEVEL_BLEND_SPAN;
using dsp::wavetable_osc::LEVEL_BLEND_START;
using dsp::wavetable_osc::MORPH_POSITION_MAX;
using dsp::wavetable_osc::TABLE_POSITIONS;
using dsp::wavetable_osc::TOP_LEVEL;
using numeric::TWO_PI;
constexpr std::size_t LANES = voice::MAX_UNISON;
constexpr std::size_t SUMS = sm::CONTINUOUS_DESTINATIONS + 1;  // indexed by destination id
// 1 / (2 pi) in double: 2048 * phase / (2 pi) as a product (block_math::divide).
constexpr double PER_TWO_PI = 1.0 / static_cast<double>(TWO_PI);

using Frames = std::array<float, MAX_FRAMES>;

// std::clamp's result for every float, NaN included (x when it is neither
// below lo nor above hi), in the form the compiler turns into min/max
// instructions.
[[gnu::always_inline]] inline float clampf(float x, float lo, float hi) noexcept {
    return std::min(std::max(x, lo), hi);
}

void inc_sat(std::uint32_t& x) noexcept {
    if (x != 0xFFFFFFFFu) ++x;
}

// Destinations whose modulation changes how the voice advances (LFO rates and
// phases) or rebuilds the unison ratios every frame: such voices take the
// per-sample render.
bool per_sample_destination(std::uint8_t d) noexcept {
    return d == sm::OSC_A_DETUNE || d == sm::OSC_B_DETUNE || d == sm::LFO1_RATE || d == sm::LFO2_RATE ||
           d == sm::LFO1_PHASE || d == sm::LFO2_PHASE;
}

bool oscillator_takes(const voice::OscillatorVoice& o) noexcept {
    if (o.transition_countdown != 0) return false;
    if (o.enabled == 0) return true;
    if (o.is_sample != 0 || o.unison_count < 1 || o.unison_count > LANES) return false;
    for (std::size_t i = 0; i < o.unison_count; ++i) {
        const float ph = o.unison_phases[i];
        if (!(ph >= 0.0f && ph < TWO_PI)) return false;
    }
    return true;
}

// All MAX_FRAMES frames from out set to value with vector stores (a fill of
// 0 would become a string instruction, slow to start for 256 bytes; a fill
// up to a run's end, a frame-by-frame loop). Frames past the run's end are
// never read as values of the run.
[[gnu::always_inline]] inline void fill(float* out, float value) noexcept {
    using Lane4 = float __attribute__((vector_size(16)));
    const Lane4 x = Lane4{} + value;
    for (std::size_t t = 0; t < MAX_FRAMES; t += 4) __builtin_memcpy(out + t, &x, sizeof x);
}
[[gnu::always_inline]] inline void fill(Frames& f, float value) noexcept { fill(f.data(), value); }
[[gnu::always_inline]] inline void zero(Frames& f) noexcept { fill(f, 0.0f); }

// A controller's values on frames 0..end-1: the series itself when it moves
// frame by frame (copied into out when copy is set), out filled with its
// value when it holds.
const float* series_frames(const Series& s, std::size_t end, Frames& out, bool copy = false) noexcept {
    if (s.stride == 0) {
        fill(out, s.data[0]);
        return out.data();
    }
    if (!copy) return s.data;
    std::copy(s.data, s.data + end, out.begin());
    return out.data();
}

// ---- envelopes and LFOs ----------------------------------------------------

// A phase stepped by a fixed increment every frame and wrapped below 2 pi by
// one subtraction, as a steady oscillator lane steps: out[t] is the phase
// frame t starts with, phase the one after the run.
struct PhaseSteps {
    float phase;
    float increment;
    float* out;
};

// N phases stepped side by side, held in locals over a run: a store through
// `out` could reach a PhaseSteps in memory, so stepping one in place would
// store and reload its phase every frame, on the chain of additions.
template <std::size_t N>
struct LocalSteps {
    float phase[N];
    float increment[N];
    float* out[N];

    explicit LocalSteps(std::span<PhaseSteps> steps) noexcept {
        for (std::size_t i = 0; i < N; ++i) {
            phase[i] = steps[i].phase;
            increment[i] = steps[i].increment;
            out[i] = steps[i].out;
        }
    }
    [[gnu::always_inline]] void step(std::size_t t) noexcept {
        for (std::size_t i = 0; i < N; ++i) {
            out[i][t] = phase[i];
            phase[i] += increment[i];
            if (phase[i] >= TWO_PI) phase[i] -= TWO_PI;
        }
    }
    void keep(std::span<PhaseSteps> steps) const noexcept {
        for (std::size_t i = 0; i < N; ++i) steps[i].phase = phase[i];
    }
};

// Every phase over frames 0..end-1 in one loop (each is a chain of additions
// frame after frame; chains side by side overlap).
void step_phases(std::span<PhaseSteps> steps, std::size_t end) noexcept {
    auto run = [&]<std::size_t N>() __attribute__((always_inline)) {
        LocalSteps<N> local(steps);
        for (std::size_t t = 0; t < end; ++t) local.step(t);
        local.keep(steps);
    };
    if (steps.size() == 1) {
        run.template operator()<1>();
    } else if (steps.size() == 2) {
        run.template operator()<2>();
    }
}

// LFO values on the audible frames (0 on the others; out holds MAX_FRAMES)
// and the LFO's state moved on by the run, as value_at and advance_lfo do it
// frame by frame. Every frame from audible_from on sounds (none before it);
// MAX_FRAMES and over when the sounding frames are not one stretch to the
// end. Returns whether it stepped the phases beside (at most two) with its own.
bool lfo_frames(synth_lfo::VoiceLfo& l, const bool* audible, std::size_t audible_from, std::size_t end, float sr,
                const Timing& timing, float note_on_beat, bool want_values, float* out,
                std::span<PhaseSteps> beside) noexcept {
    if (want_values) fill(out, 0.0f);
    l.live_phase_offset = 0.0f;  // no phase route reaches a voice rendered here
    if (l.enabled == 0) return false;
    const bool advances = l.runs_free() && l.rate_hz > 0.0f;
    const bool synced_value = l.follows_beat(timing.tempo_bpm);
    const float increment = synth_lfo::running_increment(l.rate_hz, sr);
    const std::uint32_t fade = l.fade_length();
    if (!synced_value && l.shape == synth_lfo::SHAPE_SINE && audible_from <= end &&
        (fade == 0 || l.sample_counter >= fade)) {
        // The frames sound from audible_from on, the fade is over (or none):
        // the angles are the running phases, the values their sines.
        std::array<float, MAX_FRAMES> angle;
        float phase = l.running_phase;
        auto angle_at = [&](std::size_t t) __attribute__((always_inline)) {
            angle[t] = phase;
            if (advances) {
                phase += increment;
                if (phase >= TWO_PI) phase -= TWO_PI;
            }
        };
        auto angles = [&]<std::size_t N>() __attribute__((always_inline)) {
            if constexpr (N == 0) {
                for (std::size_t t = 0; t < end; ++t) angle_at(t);
            } else {
                LocalSteps<N> local(beside);
                for (std::size_t t = 0; t < end; ++t) {
                    angle_at(t);
                    local.step(t);
                }
                local.keep(beside);
            }
        };
        if (beside.size() == 2) {
            angles.template operator()<2>();
        } else if (beside.size() == 1) {
            angles.template operator()<1>();
        } else {
            angles.template operator()<0>();
        }
        if (end > audible_from) l.last_angle = angle[end - 1];
        l.running_phase = phase;
        l.sample_counter += static_cast<std::uint32_t>(end - audible_from);
        if (want_values)
            dsp::block_math::sin_block(angle.data() + audible_from, out + audible_from, end - audible_from);
        return true;
    }
    // Sine values wait for one block evaluation: angle and fade factor per frame.
    std::array<float, MAX_FRAMES> sine_angle;
    std::array<float, MAX_FRAMES> sine_factor;
    std::array<std::uint8_t, MAX_FRAMES> sine_frame;
    std::size_t sines = 0;
    // The shape holds over the run: a loop for each, its value picked once.
    auto frames = [&]<std::uint8_t Shape>() __attribute__((always_inline)) {
        for (std::size_t t = 0; t < end; ++t) {
            if (audible[t]) {
                float angle = l.running_phase;
                if (synced_value) {
                    const double seconds =
                        timing.call_seconds + static_cast<double>(timing.first_frame + t) / static_cast<double>(sr);
                    angle = l.beat_angle(seconds, timing.tempo_bpm, note_on_beat);
                }
                l.last_angle = angle;
                const float factor = l.count_sample(fade);
                if constexpr (synth_lfo::sine_shaped(Shape)) {
                    sine_angle[sines] = angle;
                    sine_factor[sines] = factor;
                    sine_frame[sines] = static_cast<std::uint8_t>(t);
                    ++sines;
                } else {
                    out[t] = factor * synth_lfo::shape_value(Shape, angle, l.sample_hold_value);
                }
            }
            if (advances) l.step_running_phase(increment);
        }
    };
    switch (l.shape) {
        case synth_lfo::SHAPE_TRIANGLE: frames.template operator()<synth_lfo::SHAPE_TRIANGLE>(); break;
        case synth_lfo::SHAPE_SAW: frames.template operator()<synth_lfo::SHAPE_SAW>(); break;
        case synth_lfo::SHAPE_SQUARE: frames.template operator()<synth_lfo::SHAPE_SQUARE>(); break;
        case synth_lfo::SHAPE_SAMPLE_HOLD: frames.template operator()<synth_lfo::SHAPE_SAMPLE_HOLD>(); break;
        default: frames.template operator()<synth_lfo::SHAPE_SINE>(); break;
    }
    if (sines == 0 || !want_values) return false;
    std::array<float, MAX_FRAMES> sine;
    dsp::block_math::sin_block(sine_angle.data(), sine.data(), sines);
    for (std::size_t i = 0; i < sines; ++i) out[sine_frame[i]] = sine_factor[i] * sine[i];
    return false;
}

void run_lfo(synth_lfo::VoiceLfo& l, const bool* audible, std::size_t audible_from, std::size_t end, float sr,
             const Timing& timing, float note_on_beat, bool want_values, float* out,
             std::span<PhaseSteps> beside = {}) noexcept {
    if (!lfo_frames(l, audible, audible_from, end, sr, timing, note_on_beat, want_values, out, beside)) {
        step_phases(beside, end);
    }
}

// ---- oscillators --------------------------------------------------------------

// What one wavetable oscillator needs over the run.
struct OscillatorMods {
    const float* pitch;  // pitch multiplier per frame, null when 1 throughout
    const float* level;  // level modulation per frame, null when 0
    const float* morph;
    const float* spread;  // effective spread per frame (clamped), null when constant
};

struct Lane {
    float increment;  // radians per frame
    std::uint32_t level_index;
    float blend;  // toward level_index + 1
    bool sounds;  // w < pi
    // The table frames this lane reads at its level and the next one.
    const float* a;
    const float* b;
    const float* a_up;
    const float* b_up;
};

Lane lane_for(const voice::OscillatorVoice& o, float ratio, float pitch, float frequency_hz, float sr) noexcept {
    Lane lane{};
    const float frequency =
        std::min(std::max(ratio * pitch * frequency_hz * o.pitch_ratio, 20.0f), util::frequency_ceiling_hz(sr));
    const float w = frequency * TWO_PI / sr;
    lane.increment = w;  // the per-sample advance computes the same expression
    lane.sounds = w < PI;
    const float bandwidth = w * TABLE_POSITIONS / PI;
    lane.level_index = 0;
    if (bandwidth > 1.0f) {
        // floor(log2 x) of a normal float x >= 1: its exponent field.
        lane.level_index = std::min<std::uint32_t>((std::bit_cast<std::uint32_t>(bandwidth) >> 23) - 127u, TOP_LEVEL);
    }
    lane.blend = 0.0f;
    if (lane.level_index < TOP_LEVEL) {
        lane.blend =
            std::clamp((bandwidth / static_cast<float>(1u << lane.level_index) - LEVEL_BLEND_START) / LEVEL_BLEND_SPAN,
                       0.0f, 1.0f);
    }
    return lane;
}

// Morph frames of one frame of the run.
struct Morph {
    std::uint32_t fa;
    std::uint32_t fb;
    float weight;
    bool two_frames;

    bool operator==(const Morph&) const = default;
};

Morph morph_for(float position) noexcept {
    const std::uint32_t fa = std::min<std::uint32_t>(numeric::saturating_cast<std::uint32_t>(position), LAST_FRAME);
    const std::uint32_t fb = std::min<std::uint32_t>(fa + 1, LAST_FRAME);
    const float weight = position - static_cast<float>(fa);
    return {fa, fb, weight, fb != fa && weight != 0.0f};
}

void point_lane(Lane& lane, const float* data, const Morph& m) noexcept {
    auto frame_at = [&](std::uint32_t f, std::uint32_t lvl) {
        return data + (static_cast<std::size_t>(f) + static_cast<std::size_t>(lvl) * dsp::wavetable_osc::FRAME_COUNT) *
                          dsp::wavetable_osc::FRAME_LENGTH;
    };
    // Level 10 has no level above it; its blend is 0, the pointer is only there.
    const std::uint32_t up = std::min<std::uint32_t>(lane.level_index + 1, TOP_LEVEL);
    lane.a = frame_at(m.fa, lane.level_index);
    lane.b = frame_at(m.fb, lane.level_index);
    lane.a_up = frame_at(m.fa, up);
    lane.b_up = frame_at(m.fb, up);
}

float lookup(const float* a, const float* b, float weight, bool two_frames, float p) noexcept {
    const auto i = static_cast<std::uint32_t>(p);  // 0 <= p < 2048
    const float f = p - static_cast<float>(i);
    const std::uint32_t i0 = i & (dsp::wavetable_osc::FRAME_LENGTH - 1);
    const std::uint32_t i1 = (i + 1) & (dsp::wavetable_osc::FRAME_LENGTH - 1);
    const float s = a[i0] + (a[i1] - a[i0]) * f;
    if (!two_frames) return s;
    const float t = b[i0] + (b[i1] - b[i0]) * f;
    return s + weight * (t - s);
}

// Adds the oscillator's output on the audible frames into l/r and advances
// its phases on every frame, as render_oscillator_stereo and
// advance_oscillator do per sample.
void run_oscillator(voice::OscillatorVoice& o, const OscillatorMods& mods, const bool* audible, std::size_t end,
                    float frequency_hz, float sr, float* out_l, float* out_r) noexcept {
    if (o.enabled == 0) return;
    const float* data = dsp::wavetable_osc::classic_table().data.data();
    const std::uint32_t n = o.unison_count;
    const float gain = voice_dsp::unison_voice_gain(n, o.detune_cents);
    std::array<float, LANES> base_position{};
    for (std::uint32_t i = 0; i < n; ++i) base_position[i] = voice_dsp::unison_base_position(i, n);
    auto morph_at = [&](std::size_t t) {
        const float position = o.morph_position + (mods.morph != nullptr ? mods.morph[t] : 0.0f);
        return morph_for(std::clamp(position, 0.0f, MORPH_POSITION_MAX) * FRAMES_PER_MORPH_UNIT);
    };
    Morph morph = morph_at(0);
    std::array<Lane, LANES> lanes{};
    float lanes_pitch = 1.0f;
    auto set_lanes = [&](float pitch) {
        for (std::uint32_t i = 0; i < n; ++i) {
            lanes[i] = lane_for(o, o.unison_ratios[i], pitch, frequency_hz, sr);
            point_lane(lanes[i], data, morph);
        }
        lanes_pitch = pitch;
    };
    set_lanes(1.0f);
    const float constant_spread = std::clamp(o.spread, 0.0f, 1.0f);
    // Channel gains per lane for the spread they were worked out for.
    float gains_for = -1.0f;
    std::array<float, LANES> gain_l{}, gain_r{};
    bool mono = true;
    std::array<float, LANES>& phase = o.unison_phases;
    for (std::size_t t = 0; t < end; ++t) {
        const float pitch = (audible[t] && mods.pitch != nullptr) ? mods.pitch[t] : 1.0f;
        if (pitch != lanes_pitch) set_lanes(pitch);
        const float level = std::clamp(o.level + (mods.level != nullptr ? mods.level[t] : 0.0f), 0.0f, 1.0f);
        if (audible[t] && level > 1e-6f) {
            const float spread = mods.spread != nullptr ? mods.spread[t] : constant_spread;
            if (spread != gains_for) {
                mono = n < 2 || o.detune_cents <= 0.0f || spread <= 0.0f;
                const float theta = (1.0f + std::min(spread, 1.0f)) * PI * 0.25f;
                const float side_a = mono ? 1.0f : std::cos(theta) * std::numbers::sqrt2_v<float>;
                const float side_b = mono ? 1.0f : std::sin(theta) * std::numbers::sqrt2_v<float>;
                for (std::uint32_t i = 0; i < n; ++i) {
                    const float pos = base_position[i];
                    gain_l[i] = pos > 0.0f ? side_a : (pos < 0.0f ? side_b : 1.0f);
                    gain_r[i] = pos > 0.0f ? side_b : (pos < 0.0f ? side_a : 1.0f);
                }
                gains_for = spread;
            }
            if (mods.morph != nullptr) {
                const Morph m = morph_at(t);
                if (!(m == morph)) {
                    morph = m;
                    for (std::uint32_t i = 0; i < n; ++i) point_lane(lanes[i], data, morph);
                }
            }
            const float level_gain = level * gain;
            float left = 0.0f, right = 0.0f;
            for (std::uint32_t i = 0; i < n; ++i) {
                const Lane& lane = lanes[i];
                if (!lane.sounds) continue;
                const float p = TABLE_POSITIONS * phase[i] / TWO_PI;
                float value = lookup(lane.a, lane.b, morph.weight, morph.two_frames, p);
                if (lane.blend > 0.0f) {
                    value += (lookup(lane.a_up, lane.b_up, morph.weight, morph.two_frames, p) - value) * lane.blend;
                }
                const float s = level_gain * value;
                if (mono) {
                    left += s;
                    right += s;
                } else {
                    left += s * gain_l[i];
                    right += s * gain_r[i];
                }
            }
            out_l[t] += left;
            out_r[t] += right;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            float ph = phase[i] + lanes[i].increment;
            while (ph >= TWO_PI) ph -= TWO_PI;
            phase[i] = ph;
        }
    }
}

// The oscillator over a run in which its pitch, morph and spread hold: every
// lane's increment, table frames and channel gains are fixed, so the frames
// go through a plain loop with the lanes side by side (L lanes, the unused
// ones silent and still).
template <std::size_t L>
struct SteadyLanes {
    std::array<float, L> phase{};
    std::array<float, L> increment{};
    std::array<float, L> blend{};
    std::array<float, L> gain_l{};
    std::array<float, L> gain_r{};
    std::array<std::int32_t, L> a{}, b{}, a_up{}, b_up{};  // frame offsets in the table data
    // The lane's phases over the run when they were stepped beforehand (one
    // lane; phase then holds the one after the run).
    const float* phases = nullptr;
};

// Eight lanes side by side (GCC vector types: one register on AVX2, two SSE
// registers elsewhere; lane by lane the same arithmetic as the scalar code).
using FloatLanes = float __attribute__((vector_size(8 * sizeof(float))));
using IntLanes = std::int32_t __attribute__((vector_size(8 * sizeof(std::int32_t))));

using Lane4 = float __attribute__((vector_size(16)));
using Mask4 = std::int32_t __attribute__((vector_size(16)));

// Rows a..d (four frames of four voices) become columns (four voices of
// four frames).
[[gnu::always_inline]] inline void transpose(Lane4& a, Lane4& b, Lane4& c, Lane4& d) noexcept {
    const Lane4 ab_lo = __builtin_shuffle(a, b, Mask4{0, 4, 1, 5});
    const Lane4 ab_hi = __builtin_shuffle(a, b, Mask4{2, 6, 3, 7});
    const Lane4 cd_lo = __builtin_shuffle(c, d, Mask4{0, 4, 1, 5});
    const Lane4 cd_hi = __builtin_shuffle(c, d, Mask4{2, 6, 3, 7});
    a = __builtin_shuffle(ab_lo, cd_lo, Mask4{0, 1, 4, 5});
    b = __builtin_shuffle(ab_lo, cd_lo, Mask4{2, 3, 6, 7});
    c = __builtin_shuffle(ab_hi, cd_hi, Mask4{0, 1, 4, 5});
    d = __builtin_shuffle(ab_hi, cd_hi, Mask4{2, 3, 6, 7});
}

// One table read per lane as render_classic_morph reads one frame: indexes
// i0 and i1 (wrapped), blended by f; with TwoFrames the second frame too,
// blended by the morph weight.
template <bool TwoFrames>
[[gnu::always_inline]] inline void read_lanes(const float* data, const std::array<std::int32_t, 8>& a,
                                              const std::array<std::int32_t, 8>& b, const IntLanes& i0,
                                              const IntLanes& i1, const FloatLanes& f, float weight,
                                              FloatLanes& out) noexcept {
    FloatLanes a0, a1;
    for (std::size_t i = 0; i < 8; ++i) {
        a0[i] = data[a[i] + i0[i]];
        a1[i] = data[a[i] + i1[i]];
    }
    FloatLanes s = a0 + (a1 - a0) * f;
    if constexpr (TwoFrames) {
        FloatLanes b0, b1;
        for (std::size_t i = 0; i < 8; ++i) {
            b0[i] = data[b[i] + i0[i]];
            b1[i] = data[b[i] + i1[i]];
        }
        const FloatLanes t = b0 + (b1 - b0) * f;
        s = s + weight * (t - s);
    }
    out = s;
}

// A single lane (no unison): the same steps on plain floats.
template <bool TwoFrames, bool Blend>
[[gnu::always_inline]] inline void single_lane_frames(const float* data, SteadyLanes<1>& lane, float weight,
                                                      const float* level_gain, std::size_t end, float* out_l,
                                                      float* out_r) noexcept {
    constexpr std::int32_t MASK = dsp::wavetable_osc::FRAME_LENGTH - 1;
    auto read = [&](std::int32_t a, std::int32_t b, std::int32_t i0, std::int32_t i1, float f) {
        const float a0 = data[a + i0];
        float s = a0 + (data[a + i1] - a0) * f;
        if constexpr (TwoFrames) {
            const float b0 = data[b + i0];
            const float u = b0 + (data[b + i1] - b0) * f;
            s = s + weight * (u - s);
        }
        return s;
    };
    // The phases first (each frame's from the one before), then the frames,
    // which no longer wait on one another.
    std::array<float, MAX_FRAMES> own_phases;
    const float* phases = lane.phases;
    if (phases == nullptr) {
        PhaseSteps steps{lane.phase[0], lane.increment[0], own_phases.data()};
        step_phases({&steps, 1}, end);
        lane.phase[0] = steps.phase;
        phases = own_phases.data();
    }
    const std::int32_t a = lane.a[0], b = lane.b[0], a_up = lane.a_up[0], b_up = lane.b_up[0];
    const float blend = lane.blend[0], gain_l = lane.gain_l[0], gain_r = lane.gain_r[0];
    // Eight frames at a time, lane by lane the arithmetic of the frame loop.
    using F = FloatLanes;
    using I = IntLanes;
    using D = double __attribute__((vector_size(8 * sizeof(double))));
    auto read8 = [&](std::int32_t from_a, std::int32_t from_b, const I& i0, const I& i1, const F& f, F& out)
        __attribute__((always_inline)) {
        F a0, a1;
        for (std::size_t i = 0; i < 8; ++i) {
            a0[i] = data[from_a + i0[i]];
            a1[i] = data[from_a + i1[i]];
        }
        F v = a0 + (a1 - a0) * f;
        if constexpr (TwoFrames) {
            F b0, b1;
            for (std::size_t i = 0; i < 8; ++i) {
                b0[i] = data[from_b + i0[i]];
                b1[i] = data[from_b + i1[i]];
            }
            const F u = b0 + (b1 - b0) * f;
            v = v + weight * (u - v);
        }
        out = v;
    };
    std::size_t first = 0;
    for (; first + 8 <= end; first += 8) {
        F ph, lg, ol, orr;
        __builtin_memcpy(&ph, phases + first, sizeof ph);
        __builtin_memcpy(&lg, level_gain + first, sizeof lg);
        const F p = __builtin_convertvector(__builtin_convertvector(TABLE_POSITIONS * ph, D) * PER_TWO_PI, F);
        const I idx = __builtin_convertvector(p, I);  // 0 <= p < 2048
        const F f = p - __builtin_convertvector(idx, F);
        const I i0 = idx & MASK;
        const I i1 = (idx + 1) & MASK;
        F value;
        read8(a, b, i0, i1, f, value);
        if constexpr (Blend) {
            F up;
            read8(a_up, b_up, i0, i1, f, up);
            value = value + (up - value) * blend;
        }
        const F sl = lg * value;
        __builtin_memcpy(&ol, out_l + first, sizeof ol);
        __builtin_memcpy(&orr, out_r + first, sizeof orr);
        ol += 0.0f + sl * gain_l;
        orr += 0.0f + sl * gain_r;
        __builtin_memcpy(out_l + first, &ol, sizeof ol);
        __builtin_memcpy(out_r + first, &orr, sizeof orr);
    }
    for (std::size_t t = first; t < end; ++t) {
        const float p = dsp::block_math::divide(TABLE_POSITIONS * phases[t], PER_TWO_PI);
        const auto idx = static_cast<std::int32_t>(p);  // 0 <= p < 2048
        const float f = p - static_cast<float>(idx);
        const std::int32_t i0 = idx & MASK;
        const std::int32_t i1 = (idx + 1) & MASK;
        float value = read(a, b, i0, i1, f);
        if constexpr (Blend) value = value + (read(a_up, b_up, i0, i1, f) - value) * blend;
        const float sl = level_gain[t] * value;
        out_l[t] += 0.0f + sl * gain_l;
        out_r[t] += 0.0f + sl * gain_r;
    }
}

template <bool TwoFrames, bool Blend>
[[gnu::always_inline]] inline void eight_lane_frames(const float* data, SteadyLanes<8>& lanes, float weight,
                                                     const float* level_gain, std::size_t end, float* out_l,
                                                     float* out_r) noexcept {
    using F = FloatLanes;
    using I = IntLanes;
    // (Copied in by memcpy: lane vectors never pass through calls.)
    F phase, increment, blend, gain_l, gain_r;
    __builtin_memcpy(&phase, lanes.phase.data(), sizeof phase);
    __builtin_memcpy(&increment, lanes.increment.data(), sizeof increment);
    __builtin_memcpy(&blend, lanes.blend.data(), sizeof blend);
    __builtin_memcpy(&gain_l, lanes.gain_l.data(), sizeof gain_l);
    __builtin_memcpy(&gain_r, lanes.gain_r.data(), sizeof gain_r);
    const F two_pi = F{} + TWO_PI;
    constexpr std::int32_t MASK = dsp::wavetable_osc::FRAME_LENGTH - 1;
    using D = double __attribute__((vector_size(8 * sizeof(double))));
    const D per_two_pi = D{} + PER_TWO_PI;
    // One frame's lane values (left and right), the phases moved on.
    auto frame = [&](std::size_t t, F & lv, F & rv) __attribute__((always_inline)) {
        // 2048 * phase / (2 pi) as a product in double (block_math::divide).
        const F p = __builtin_convertvector(__builtin_convertvector(TABLE_POSITIONS * phase, D) * per_two_pi, F);
        const I idx = __builtin_convertvector(p, I);  // 0 <= p < 2048
        const F f = p - __builtin_convertvector(idx, F);
        const I i0 = idx & MASK;
        const I i1 = (idx + 1) & MASK;
        F value;
        read_lanes<TwoFrames>(data, lanes.a, lanes.b, i0, i1, f, weight, value);
        if constexpr (Blend) {
            // A lane with no blend reads one level: its value plus 0.
            F up;
            read_lanes<TwoFrames>(data, lanes.a_up, lanes.b_up, i0, i1, f, weight, up);
            value = value + (up - value) * blend;
        }
        const F sl = level_gain[t] * value;
        lv = sl * gain_l;
        rv = sl * gain_r;
        const F next = phase + increment;
        phase = next >= two_pi ? next - two_pi : next;
    };
    // The lanes add up in order, as the per-sample render adds its voices:
    // eight frames at a time with the frames side by side (four by four
    // blocks transposed), which keeps that order.
    auto add_sums = [](Lane4(&q)[8][2], float* out) __attribute__((always_inline)) {
        for (std::size_t fh = 0; fh < 2; ++fh) {
            Lane4 sum{};
            for (std::size_t half = 0; half < 2; ++half) {
                Lane4 a = q[4 * fh][half], b = q[4 * fh + 1][half], c = q[4 * fh + 2][half], d = q[4 * fh + 3][half];
                transpose(a, b, c, d);
                sum = sum + a;
                sum = sum + b;
                sum = sum + c;
                sum = sum + d;
            }
            Lane4 o;
            __builtin_memcpy(&o, out + 4 * fh, sizeof o);
            o += sum;
            __builtin_memcpy(out + 4 * fh, &o, sizeof o);
        }
    };
    std::size_t first = 0;
    for (; first + 8 <= end; first += 8) {
        Lane4 lq[8][2], rq[8][2];
        for (std::size_t j = 0; j < 8; ++j) {
            F lv, rv;
            frame(first + j, lv, rv);
            __builtin_memcpy(lq[j], &lv, sizeof lv);
            __builtin_memcpy(rq[j], &rv, sizeof rv);
        }
        add_sums(lq, out_l + first);
        add_sums(rq, out_r + first);
    }
    for (std::size_t t = first; t < end; ++t) {
        F lv, rv;
        frame(t, lv, rv);
        float left = 0.0f, right = 0.0f;
        for (std::size_t i = 0; i < 8; ++i) {
            left += lv[i];
            right += rv[i];
        }
        out_l[t] += left;
        out_r[t] += right;
    }
    __builtin_memcpy(lanes.phase.data(), &phase, sizeof phase);
}

template <std::size_t L>
[[gnu::always_inline]] inline void steady_frames_any(const float* data, SteadyLanes<L>& lanes, float weight,
                                                     bool two_frames, bool blend, const float* level_gain,
                                                     std::size_t end, float* out_l, float* out_r) noexcept {
    auto run = [&]<bool Two, bool Blend>() __attribute__((always_inline)) {
        if constexpr (L == 1) {
            single_lane_frames<Two, Blend>(data, lanes, weight, level_gain, end, out_l, out_r);
        } else {
            eight_lane_frames<Two, Blend>(data, lanes, weight, level_gain, end, out_l, out_r);
        }
    };
    if (two_frames) {
        if (blend) return run.template operator()<true, true>();
        return run.template operator()<true, false>();
    }
    if (blend) return run.template operator()<false, true>();
    run.template operator()<false, false>();
}

ORVO_AVX2_CLONES void steady_frames_1(const float* data, SteadyLanes<1>& lanes, float weight, bool two_frames,
                                      bool blend, const float* level_gain, std::size_t end, float* out_l,
                                      float* out_r) noexcept {
    steady_frames_any<1>(data, lanes, weight, two_frames, blend, level_gain, end, out_l, out_r);
}
ORVO_AVX2_CLONES void steady_frames_8(const float* data, SteadyLanes<8>& lanes, float weight, bool two_frames,
                                      bool blend, const float* level_gain, std::size_t end, float* out_l,
                                      float* out_r) noexcept {
    steady_frames_any<8>(data, lanes, weight, two_frames, blend, level_gain, end, out_l, out_r);
}

// (steps: the one lane's phases, stepped beforehand.)
template <std::size_t L>
void run_steady(voice::OscillatorVoice& o, const float* level_mod, std::size_t end, float frequency_hz, float sr,
                float* out_l, float* out_r, const PhaseSteps* steps = nullptr) noexcept {
    const float* data = dsp::wavetable_osc::classic_table().data.data();
    const std::uint32_t n = o.unison_count;
    const float gain = voice_dsp::unison_voice_gain(n, o.detune_cents);
    const float spread = std::clamp(o.spread, 0.0f, 1.0f);
    const bool mono = n < 2 || o.detune_cents <= 0.0f || spread <= 0.0f;
    const float theta = (1.0f + std::min(spread, 1.0f)) * PI * 0.25f;
    const float side_a = mono ? 1.0f : std::cos(theta) * std::numbers::sqrt2_v<float>;
    const float side_b = mono ? 1.0f : std::sin(theta) * std::numbers::sqrt2_v<float>;
    const Morph morph = morph_for(std::clamp(o.morph_position, 0.0f, MORPH_POSITION_MAX) * FRAMES_PER_MORPH_UNIT);
    SteadyLanes<L> lanes;
    for (std::uint32_t i = 0; i < n; ++i) {
        Lane lane = lane_for(o, o.unison_ratios[i], 1.0f, frequency_hz, sr);
        point_lane(lane, data, morph);
        lanes.phase[i] = o.unison_phases[i];
        lanes.increment[i] = lane.increment;
        lanes.blend[i] = lane.blend;
        const float pos = voice_dsp::unison_base_position(i, n);
        const float gl = mono ? 1.0f : (pos > 0.0f ? side_a : (pos < 0.0f ? side_b : 1.0f));
        const float gr = mono ? 1.0f : (pos > 0.0f ? side_b : (pos < 0.0f ? side_a : 1.0f));
        lanes.gain_l[i] = lane.sounds ? gl : 0.0f;
        lanes.gain_r[i] = lane.sounds ? gr : 0.0f;
        lanes.a[i] = static_cast<std::int32_t>(lane.a - data);
        lanes.b[i] = static_cast<std::int32_t>(lane.b - data);
        lanes.a_up[i] = static_cast<std::int32_t>(lane.a_up - data);
        lanes.b_up[i] = static_cast<std::int32_t>(lane.b_up - data);
    }
    if (steps != nullptr) {
        lanes.phase[0] = steps->phase;
        lanes.phases = steps->out;
    }
    // Per frame: the level times the unison gain, 0 where the oscillator is silent.
    Frames level_gain;
    auto level_gain_for = [&](float mod) {
        const float level = std::clamp(o.level + mod, 0.0f, 1.0f);
        return level > 1e-6f ? level * gain : 0.0f;
    };
    if (level_mod != nullptr) {
        for (std::size_t t = 0; t < end; ++t) level_gain[t] = level_gain_for(level_mod[t]);
    } else {
        fill(level_gain, level_gain_for(0.0f));
    }
    bool blend = false;
    for (std::uint32_t i = 0; i < n; ++i) blend = blend || lanes.blend[i] > 0.0f;
    const float w = morph.weight;
    const bool two = morph.two_frames;
    if constexpr (L == 1) steady_frames_1(data, lanes, w, two, blend, level_gain.data(), end, out_l, out_r);
    if constexpr (L == 8) steady_frames_8(data, lanes, w, two, blend, level_gain.data(), end, out_l, out_r);
    for (std::uint32_t i = 0; i < n; ++i) o.unison_phases[i] = lanes.phase[i];
}

// ---- the last stage: master level, filter, gain and pan --------------------

// Which filter output a voice takes, as parts of x, k * band and low: each
// mode's sum has the rounding of its own expression (terms of 0 add
// nothing, terms of -1 subtract).
struct Parts {
    float x, band, low;
};
Parts parts_for(bool filtering, std::uint8_t mode) noexcept {
    if (!filtering) return {1.0f, 0.0f, 0.0f};
    switch (mode) {
        case 0: return {0.0f, 0.0f, 1.0f};    // low
        case 1: return {1.0f, -1.0f, -1.0f};  // x - k * band - low
        case 2: return {0.0f, 1.0f, 0.0f};    // k * band
        case 3: return {1.0f, -1.0f, 0.0f};   // x - k * band
        default: return {1.0f, 0.0f, 0.0f};   // the input
    }
}

// Adds a finished voice (p.l and p.r hold its filtered frames) with its gain
// and pan into its planes.
void add_finished(const PendingVoice& p) noexcept {
    // (Locals and restrict: the planes are floats like the fields of p.)
    const std::size_t n = p.n;
    float* __restrict left = p.left;
    float* __restrict right = p.right;
    const float* __restrict l = p.l.data();
    const float* __restrict r = p.mono ? p.l.data() : p.r.data();
    const float* __restrict gain = p.gain.data();
    if (p.pan_moves) {
        const float* __restrict pan_l = p.pan_l.data();
        const float* __restrict pan_r = p.pan_r.data();
        for (std::size_t t = 0; t < n; ++t) {
            left[t] += l[t] * gain[t] * pan_l[t];
            right[t] += r[t] * gain[t] * pan_r[t];
        }
        return;
    }
    const float pan_left = p.pan_left, pan_right = p.pan_right;
    for (std::size_t t = 0; t < n; ++t) {
        left[t] += l[t] * gain[t] * pan_left;
        right[t] += r[t] * gain[t] * pan_right;
    }
}

// A voice with silent frames or one that ends within the run, finished on
// its own: frame by frame, the silent frames neither filtered nor added.
void finish_alone(PendingVoice& p, const bool* audible, std::size_t end) noexcept {
    voice::SynthVoice& v = *p.voice;
    float s1l = v.filter_state[0], s2l = v.filter_state[1], s1r = v.filter_state[2], s2r = v.filter_state[3];
    for (std::size_t t = 0; t < end; ++t) {
        if (!audible[t]) continue;
        float l = p.l[t];
        float r = p.r[t];
        if (p.filtering) {
            const auto tl = voice_dsp::svf_tick(l, s1l, s2l, p.a1[t], p.a2[t], p.a3[t]);
            const auto tr = voice_dsp::svf_tick(r, s1r, s2r, p.a1[t], p.a2[t], p.a3[t]);
            l = (p.x_part * tl.x + p.band_part * (p.k[t] * tl.band)) + p.low_part * tl.low;
            r = (p.x_part * tr.x + p.band_part * (p.k[t] * tr.band)) + p.low_part * tr.low;
        }
        const float pl = p.pan_moves ? p.pan_l[t] : p.pan_left;
        const float pr = p.pan_moves ? p.pan_r[t] : p.pan_right;
        p.left[t] += l * p.gain[t] * pl;
        p.right[t] += r * p.gain[t] * pr;
    }
    if (p.filtering) v.filter_state = {s1l, s2l, s1r, s2r};
}

using Lane8 = FloatLanes;
using Mask8 = IntLanes;

// Frames of up to eight voices, frame by frame, the voices side by side.
struct alignas(32) SideBySide {
    float frame[MAX_FRAMES][VoiceGroup::WIDTH];
};

// Lays voice rows (frames 0..n-1, rounded up to fours) side by side; a
// null row is a voice that is not there (zeros).
[[gnu::always_inline]] inline void side_by_side(const std::array<const float*, VoiceGroup::WIDTH>& rows, std::size_t n,
                                                SideBySide& out) noexcept {
    static constexpr std::array<float, MAX_FRAMES> ZEROS{};
    for (std::size_t half = 0; half < VoiceGroup::WIDTH; half += 4) {
        const float* row[4];
        for (std::size_t j = 0; j < 4; ++j) row[j] = rows[half + j] != nullptr ? rows[half + j] : ZEROS.data();
        for (std::size_t t = 0; t < n; t += 4) {
            Lane4 a, b, c, d;
            __builtin_memcpy(&a, row[0] + t, sizeof a);
            __builtin_memcpy(&b, row[1] + t, sizeof b);
            __builtin_memcpy(&c, row[2] + t, sizeof c);
            __builtin_memcpy(&d, row[3] + t, sizeof d);
            transpose(a, b, c, d);
            __builtin_memcpy(&out.frame[t + 0][half], &a, sizeof a);
            __builtin_memcpy(&out.frame[t + 1][half], &b, sizeof b);
            __builtin_memcpy(&out.frame[t + 2][half], &c, sizeof c);
            __builtin_memcpy(&out.frame[t + 3][half], &d, sizeof d);
        }
    }
}

// The reverse: side-by-side frames back into the rows of the voices there.
[[gnu::always_inline]] inline void rows_of(const SideBySide& in, std::size_t n,
                                           const std::array<float*, VoiceGroup::WIDTH>& rows) noexcept {
    for (std::size_t half = 0; half < VoiceGroup::WIDTH; half += 4) {
        for (std::size_t t = 0; t < n; t += 4) {
            Lane4 a, b, c, d;
            __builtin_memcpy(&a, &in.frame[t + 0][half], sizeof a);
            __builtin_memcpy(&b, &in.frame[t + 1][half], sizeof b);
            __builtin_memcpy(&c, &in.frame[t + 2][half], sizeof c);
            __builtin_memcpy(&d, &in.frame[t + 3][half], sizeof d);
            transpose(a, b, c, d);
            const Lane4* col[4] = {&a, &b, &c, &d};
            for (std::size_t j = 0; j < 4; ++j) {
                if (rows[half + j] != nullptr) __builtin_memcpy(rows[half + j] + t, col[j], sizeof a);
            }
        }
    }
}

// One frame of svf_tick on eight lanes; the denormal flush as a mask.
[[gnu::always_inline]] inline void svf_lanes(const Lane8& x, Lane8& s1, Lane8& s2, const Lane8& a1, const Lane8& a2,
                                             const Lane8& a3, Lane8& band, Lane8& low) noexcept {
    const Lane8 t = x - s2;
    const Lane8 b = a1 * s1 + a2 * t;
    const Lane8 l = s2 + a2 * s1 + a3 * t;
    s1 = 2.0f * b - s1;
    s2 = 2.0f * l - s2;
    const Mask8 magnitude_bits = Mask8{} + 0x7FFFFFFF;
    const Lane8 tiny = Lane8{} + 1e-20f;
    const Mask8 flush1 = reinterpret_cast<Lane8>(reinterpret_cast<Mask8>(s1) & magnitude_bits) < tiny;
    const Mask8 flush2 = reinterpret_cast<Lane8>(reinterpret_cast<Mask8>(s2) & magnitude_bits) < tiny;
    s1 = reinterpret_cast<Lane8>(reinterpret_cast<Mask8>(s1) & ~flush1);
    s2 = reinterpret_cast<Lane8>(reinterpret_cast<Mask8>(s2) & ~flush2);
    band = b;
    low = l;
}

// The filter over the run for up to eight voices side by side (each lane
// its own voice, state and coefficients), leaving the filtered frames in
// each voice's l and r.
ORVO_AVX2_CLONES void filter_side_by_side(PendingVoice* voices, std::size_t count, std::size_t n) noexcept {
    constexpr std::size_t W = VoiceGroup::WIDTH;
    const std::size_t rounded = (n + 3) & ~std::size_t{3};
    SideBySide xl, xr, k, a1, a2, a3;
    // k is read only through a band output: a group without one leaves it
    // out (0 in its place gives every lane the same 0 * (k * band)).
    bool band = false;
    // A group of mono voices filters its left channels only; in a mixed
    // group the mono voices' right channels are their left ones.
    bool mono = true;
    for (std::size_t j = 0; j < count; ++j) {
        band = band || voices[j].band_part != 0.0f;
        mono = mono && voices[j].mono;
    }
    if (!mono) {
        for (std::size_t j = 0; j < count; ++j) {
            PendingVoice& p = voices[j];
            if (!p.mono) continue;
            std::copy(p.l.begin(), p.l.begin() + static_cast<std::ptrdiff_t>(rounded), p.r.begin());
            p.mono = false;
        }
    }
    auto lay_out = [&](Frames PendingVoice::*field, SideBySide& out) {
        std::array<const float*, W> rows{};
        for (std::size_t j = 0; j < count; ++j) rows[j] = (voices[j].*field).data();
        side_by_side(rows, rounded, out);
    };
    lay_out(&PendingVoice::l, xl);
    if (!mono) lay_out(&PendingVoice::r, xr);
    lay_out(&PendingVoice::a1, a1);
    lay_out(&PendingVoice::a2, a2);
    lay_out(&PendingVoice::a3, a3);
    if (band) lay_out(&PendingVoice::k, k);
    Lane8 s1l{}, s2l{}, s1r{}, s2r{}, x_part{}, band_part{}, low_part{};
    for (std::size_t j = 0; j < count; ++j) {
        const PendingVoice& p = voices[j];
        if (p.filtering) {
            s1l[j] = p.voice->filter_state[0];
            s2l[j] = p.voice->filter_state[1];
            s1r[j] = p.voice->filter_state[2];
            s2r[j] = p.voice->filter_state[3];
        }
        x_part[j] = p.x_part;
        band_part[j] = p.band_part;
        low_part[j] = p.low_part;
    }
    auto frames = [&]<bool Band, bool Mono>() __attribute__((always_inline)) {
        for (std::size_t t = 0; t < n; ++t) {
            Lane8 kk{}, c1, c2, c3, x_l;
            if constexpr (Band) __builtin_memcpy(&kk, k.frame[t], sizeof kk);
            __builtin_memcpy(&c1, a1.frame[t], sizeof c1);
            __builtin_memcpy(&c2, a2.frame[t], sizeof c2);
            __builtin_memcpy(&c3, a3.frame[t], sizeof c3);
            __builtin_memcpy(&x_l, xl.frame[t], sizeof x_l);
            Lane8 band_l, low_l;
            svf_lanes(x_l, s1l, s2l, c1, c2, c3, band_l, low_l);
            const Lane8 y_l = (x_part * x_l + band_part * (kk * band_l)) + low_part * low_l;
            __builtin_memcpy(xl.frame[t], &y_l, sizeof y_l);
            if constexpr (!Mono) {
                Lane8 x_r, band_r, low_r;
                __builtin_memcpy(&x_r, xr.frame[t], sizeof x_r);
                svf_lanes(x_r, s1r, s2r, c1, c2, c3, band_r, low_r);
                const Lane8 y_r = (x_part * x_r + band_part * (kk * band_r)) + low_part * low_r;
                __builtin_memcpy(xr.frame[t], &y_r, sizeof y_r);
            }
        }
    };
    if (band) {
        if (mono) {
            frames.template operator()<true, true>();
        } else {
            frames.template operator()<true, false>();
        }
    } else if (mono) {
        frames.template operator()<false, true>();
    } else {
        frames.template operator()<false, false>();
    }
    std::array<float*, W> out_l{}, out_r{};
    for (std::size_t j = 0; j < count; ++j) {
        out_l[j] = voices[j].l.data();
        out_r[j] = voices[j].r.data();
    }
    rows_of(xl, rounded, out_l);
    if (!mono) rows_of(xr, rounded, out_r);
    for (std::size_t j = 0; j < count; ++j) {
        PendingVoice& p = voices[j];
        if (!p.filtering) continue;
        p.voice->filter_state = mono ? std::array<float, 4>{s1l[j], s2l[j], s1l[j], s2l[j]}
                                     : std::array<float, 4>{s1l[j], s2l[j], s1r[j], s2r[j]};
    }
}

}  // namespace

bool takes(const SynthVoice& v) noexcept {
    if (!v.active) return false;
    if (v.outgoing_a.countdown != 0 || v.outgoing_b.countdown != 0 || v.outgoing_lfo1.countdown != 0 ||
        v.outgoing_lfo2.countdown != 0) {
        return false;
    }
    if (v.filter_crossfade.countdown != 0 || v.sub.wave_countdown != 0 || v.sub.ramp.remaining != 0 ||
        v.noise.ramp.remaining != 0) {
        return false;
    }
    if (!oscillator_takes(v.osc_a) || !oscillator_takes(v.osc_b)) return false;
    if (v.lfo1.live_phase_offset != 0.0f || v.lfo2.live_phase_offset != 0.0f) return false;
    for (const auto& s : v.smoothers.smoothers) {
        if (!(s.value == s.target)) return false;
    }
    if (!(v.gain_smoother.value == v.gain_smoother.target)) return false;
    for (std::size_t i = 0; i < v.route_count; ++i) {
        const auto& r = v.routes[i];
        if (!(r.amount == r.current && r.current == r.target)) return false;
        if (r.amount != 0.0f && per_sample_destination(r.destination)) return false;
    }
    return true;
}

namespace {

// What the stages of one VoiceGroup::render run share. The frame arrays are
// left unset (each stage writes before it reads), as the locals they were.
struct VoiceRun {
    VoiceRun(SynthVoice& voice, float sample_rate, std::size_t frames) noexcept
        : v(voice), sr(sample_rate), n(frames), filtering(voice.filter_enabled != 0) {}

    SynthVoice& v;
    const float sr;
    const std::size_t n;  // frames asked for (at most MAX_FRAMES)
    const bool filtering;
    std::size_t end = 0;           // frames rendered: n, or the frame where the voice finishes
    bool amp_holds = false;        // the amp envelope holds its sustain over the run
    bool alone = false;            // finishes on its own, frame by frame
    std::size_t silent_lead = 0;   // silent frames that start the run
    std::size_t audible_from = 0;  // every frame from here on sounds (MAX_FRAMES + 1: not one stretch)
    std::array<bool, sm::SOURCE_COUNT + 1> reads{};  // sources the routes read
    std::array<bool, SUMS> reaches{};                // destinations they reach (amp level aside)
    std::array<bool, MAX_FRAMES> audible{};
    Frames amp, env2, env3, lfo1, lfo2;
    // Single-lane steady oscillators' phases, stepped beside LFO 1's.
    Frames phases_a, phases_b;
    std::array<PhaseSteps, 2> osc_steps{};
    const PhaseSteps* steps_a = nullptr;
    const PhaseSteps* steps_b = nullptr;
    // Route sums per destination, and the amp level's factor.
    std::array<Frames, SUMS> sums;
    Frames amp_factor;  // 1 throughout unless amp_routes
    bool amp_routes = false;
    Frames cutoff_factor_frames, q_factor_frames;
    const float* cutoff_factor = nullptr;
    const float* q_factor = nullptr;
    // Cutoff and Q per frame, with room before the first (see filter_coefficients);
    // set by filter_coefficients and only read when the voice filters.
    std::array<float, MAX_FRAMES + 8> cutoff_frames, q_frames;

    const float* sum_or_null(std::size_t d) const noexcept { return reaches[d] ? sums[d].data() : nullptr; }
};

// Which sources the routes read, and which destinations they reach.
[[gnu::always_inline]] inline void find_routes(VoiceRun& run) noexcept {
    const SynthVoice& v = run.v;
    for (std::size_t i = 0; i < v.route_count; ++i) {
        const auto& r = v.routes[i];
        if (r.amount == 0.0f) continue;
        run.reads[r.source] = true;
        if (r.destination != sm::AMP_LEVEL) run.reaches[r.destination] = true;
    }
}

// AmpEnvelope::level() on frames 0..n-1 of an envelope that is not
// released, stage by stage (each stage's frames are its formula, computed
// as level() computes it). The positions must not wrap within the run.
void held_levels(const voice::AmpEnvelope& e, std::size_t n, float* out) noexcept {
    const std::uint64_t at = e.position;
    const auto frames_until = [&](std::uint64_t position) {
        return position <= at ? std::size_t{0} : static_cast<std::size_t>(std::min<std::uint64_t>(position - at, n));
    };
    const std::uint64_t attack_from = e.delay;
    const std::uint64_t decay_from = attack_from + e.attack;
    const std::size_t delay_end = frames_until(attack_from);
    const std::size_t attack_end = frames_until(decay_from);
    const std::size_t decay_end = frames_until(decay_from + e.decay);
    std::size_t t = 0;
    for (; t < delay_end; ++t) out[t] = 0.0f;
    const float attack_base = e.attack_start_level;
    const float attack_rise = 1.0f - e.attack_start_level;
    const auto attack = static_cast<float>(e.attack);
    for (; t < attack_end; ++t) {
        const auto d = static_cast<std::uint32_t>(at + t - attack_from);
        out[t] = attack_base + attack_rise * static_cast<float>(d) / attack;
    }
    const float decay_base = e.decay_start_level;
    const float decay_fall = e.sustain - e.decay_start_level;
    const auto decay = static_cast<float>(e.decay);
    for (; t < decay_end; ++t) {
        const auto d = static_cast<std::uint32_t>(at + t - decay_from);
        out[t] = decay_base + decay_fall * static_cast<float>(d) / decay;
    }
    for (; t < n; ++t) out[t] = e.sustain;
}

// Envelopes: the amp level decides which frames sound and where the voice
// finishes. A held envelope past its decay holds its sustain level.
[[gnu::always_inline]] inline void amp_envelope(VoiceRun& run) noexcept {
    SynthVoice& v = run.v;
    const std::size_t n = run.n;
    Frames& amp = run.amp;
    std::array<bool, MAX_FRAMES>& audible = run.audible;
    std::size_t end = n;
    voice::AmpEnvelope& ae = v.amp_env;
    const bool amp_holds = !ae.released() && ae.sustain > voice::FINISHED_LEVEL &&
                           std::uint64_t{ae.position} >= std::uint64_t{ae.delay} + ae.attack + ae.decay;
    if (amp_holds) {
        fill(amp, ae.sustain);
        audible.fill(true);
    } else if (!ae.released() && ae.sustain > voice::FINISHED_LEVEL && ae.position <= 0xFFFFFFFFu - n) {
        // Delaying, rising or decaying towards a sustain that sounds: the
        // envelope cannot finish within the run, and each stage's frames
        // come from one formula, so each stage has a loop of its own.
        held_levels(ae, n, amp.data());
        for (std::size_t t = 0; t < n; ++t) audible[t] = amp[t] > voice::FINISHED_LEVEL;
    } else {
        voice::AmpEnvelope e = ae;
        for (std::size_t t = 0; t < n; ++t) {
            if (e.finished()) {
                end = t;
                break;
            }
            amp[t] = e.level();
            audible[t] = amp[t] > voice::FINISHED_LEVEL;
            inc_sat(e.position);
        }
    }
    // A voice with silent frames, or one that ends within the run, finishes
    // on its own. Silent frames that only lead the run (a note starting)
    // need not: while a filter holds no state, a silent frame made 0 leaves
    // it at 0 and adds 0, as skipping it would, so such a voice goes beside
    // the others (every new note's first run).
    std::size_t silent_lead = 0;
    bool gaps = false;  // silent frames after sounding ones
    if (!amp_holds) {
        while (silent_lead < end && !audible[silent_lead]) ++silent_lead;
        for (std::size_t t = silent_lead; t < end; ++t) gaps = gaps || !audible[t];
    }
    const auto& held = v.filter_state;
    const bool at_rest =
        v.filter_enabled == 0 || (held[0] == 0.0f && held[1] == 0.0f && held[2] == 0.0f && held[3] == 0.0f);
    run.end = end;
    run.amp_holds = amp_holds;
    run.alone = end < n || gaps || (silent_lead > 0 && !at_rest);
    run.silent_lead = silent_lead;
    run.audible_from = gaps ? MAX_FRAMES + 1 : silent_lead;
}

// The levels of the mod envelopes the routes read; every envelope clock
// counts the rendered frames.
[[gnu::always_inline]] inline void mod_envelopes(VoiceRun& run) noexcept {
    SynthVoice& v = run.v;
    const std::size_t end = run.end;
    const auto& reads = run.reads;
    Frames& env2 = run.env2;
    Frames& env3 = run.env3;
    voice::AmpEnvelope& ae = v.amp_env;
    auto mod_levels = [&](const voice::ModEnvelope& m, Frames& out) {
        voice::ModEnvelope e = m;
        const bool holds = !e.released() && std::uint64_t{e.position} >= std::uint64_t{e.attack} + e.decay;
        if (holds) {
            fill(out, e.sustain);
            return;
        }
        for (std::size_t t = 0; t < end; ++t) {
            out[t] = e.level();
            inc_sat(e.position);
        }
    };
    if (reads[sm::SRC_ENV2]) mod_levels(v.env2, env2);
    if (reads[sm::SRC_ENV3]) mod_levels(v.env3, env3);
    auto count_frames = [&](std::uint32_t& position) {
        position = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{position} + end, 0xFFFFFFFFu));
    };
    count_frames(ae.position);
    count_frames(v.env2.position);
    count_frames(v.env3.position);
}

// LFOs: values on the audible frames, state for every frame.
[[gnu::always_inline]] inline void lfos(VoiceRun& run, const Timing& timing) noexcept {
    SynthVoice& v = run.v;
    const float sr = run.sr;
    const std::size_t end = run.end;
    const auto& reads = run.reads;
    const auto& reaches = run.reaches;
    const auto& audible = run.audible;
    Frames& lfo1 = run.lfo1;
    Frames& lfo2 = run.lfo2;
    // Single-lane oscillators whose pitch, morph and spread hold over the run
    // (run_steady) step their phases beside LFO 1's.
    auto steady_single = [&](const voice::OscillatorVoice& o, std::size_t pitch_d, std::size_t fine_d,
                             std::size_t morph_d, std::size_t spread_d) {
        return o.enabled != 0 && o.unison_count == 1 && !reaches[pitch_d] && !reaches[fine_d] && !reaches[morph_d] &&
               !reaches[spread_d];
    };
    Frames& phases_a = run.phases_a;
    Frames& phases_b = run.phases_b;
    std::array<PhaseSteps, 2>& osc_steps = run.osc_steps;
    std::size_t stepped = 0;
    const PhaseSteps* steps_a = nullptr;
    const PhaseSteps* steps_b = nullptr;
    auto steady_steps = [&](const voice::OscillatorVoice& o, Frames& out) {
        const float increment = lane_for(o, o.unison_ratios[0], 1.0f, v.frequency_hz, sr).increment;
        osc_steps[stepped] = {o.unison_phases[0], increment, out.data()};
        return &osc_steps[stepped++];
    };
    if (steady_single(v.osc_a, sm::OSC_A_PITCH, sm::OSC_A_FINE, sm::OSC_A_MORPH, sm::OSC_A_SPREAD)) {
        steps_a = steady_steps(v.osc_a, phases_a);
    }
    if (steady_single(v.osc_b, sm::OSC_B_PITCH, sm::OSC_B_FINE, sm::OSC_B_MORPH, sm::OSC_B_SPREAD)) {
        steps_b = steady_steps(v.osc_b, phases_b);
    }
    run_lfo(v.lfo1, audible.data(), run.audible_from, end, sr, timing, v.note_on_beat, reads[sm::SRC_LFO1], lfo1.data(),
            std::span<PhaseSteps>(osc_steps.data(), stepped));
    run_lfo(v.lfo2, audible.data(), run.audible_from, end, sr, timing, v.note_on_beat, reads[sm::SRC_LFO2],
            lfo2.data());
    run.steps_a = steps_a;
    run.steps_b = steps_b;
}

// Route sums per destination, on the audible frames (0 elsewhere, where
// the per-sample render computes no modulation).
[[gnu::always_inline]] inline void route_sums(VoiceRun& run, const ControllerFrames& controllers) noexcept {
    const SynthVoice& v = run.v;
    const std::size_t end = run.end;
    const bool amp_holds = run.amp_holds;
    const auto& reads = run.reads;
    const auto& reaches = run.reaches;
    const auto& audible = run.audible;
    const Frames& amp = run.amp;
    const Frames& env2 = run.env2;
    const Frames& env3 = run.env3;
    const Frames& lfo1 = run.lfo1;
    const Frames& lfo2 = run.lfo2;
    std::array<Frames, SUMS>& sums = run.sums;
    Frames& amp_factor = run.amp_factor;
    for (std::size_t d = 0; d < SUMS; ++d) {
        if (reaches[d]) zero(sums[d]);
    }
    bool amp_routes = false;
    Frames constant, mod_wheel, pitch_bend;
    if (reads[sm::SRC_MOD_WHEEL]) series_frames(controllers.mod_wheel, end, mod_wheel, true);
    if (reads[sm::SRC_PITCH_BEND]) series_frames(controllers.pitch_bend, end, pitch_bend, true);
    for (std::size_t i = 0; i < v.route_count; ++i) {
        const auto& r = v.routes[i];
        if (r.amount == 0.0f) continue;
        const float* s = nullptr;
        switch (r.source) {
            case sm::SRC_LFO1: s = lfo1.data(); break;
            case sm::SRC_LFO2: s = lfo2.data(); break;
            case sm::SRC_ENV2: s = env2.data(); break;
            case sm::SRC_AMP_ENV: s = amp.data(); break;
            case sm::SRC_MOD_WHEEL: s = mod_wheel.data(); break;
            case sm::SRC_PITCH_BEND: s = pitch_bend.data(); break;
            case sm::SRC_ENV3: s = env3.data(); break;
            default: {
                const float value = r.source == sm::SRC_VELOCITY
                                        ? v.velocity
                                        : std::clamp((static_cast<float>(v.note_number) - 60.0f) / 12.0f, -4.0f, 4.0f);
                fill(constant, value);
                s = constant.data();
                break;
            }
        }
        if (r.destination == sm::AMP_LEVEL) {
            const bool bipolar = sm::source_is_bipolar(r.source);
            if (!amp_routes) fill(amp_factor, 1.0f);
            amp_routes = true;
            for (std::size_t t = 0; t < end; ++t) amp_factor[t] *= sm::amp_level_factor(r.amount, s[t], bipolar);
        } else {
            const float scale = sm::destination(r.destination).scale;
            float* sum = sums[r.destination].data();
            for (std::size_t t = 0; t < end; ++t) sum[t] += r.amount * s[t] * scale;
        }
    }
    auto clamp_sum = [&](std::size_t d, float lo, float hi) {
        if (!reaches[d]) return;
        if (amp_holds) {
            for (std::size_t t = 0; t < end; ++t) sums[d][t] = clampf(sums[d][t], lo, hi);
        } else {
            for (std::size_t t = 0; t < end; ++t) sums[d][t] = audible[t] ? clampf(sums[d][t], lo, hi) : 0.0f;
        }
    };
    clamp_sum(sm::PAN, -2.0f, 2.0f);
    for (auto d : {sm::OSC_A_MORPH, sm::OSC_B_MORPH}) clamp_sum(d, -sm::MORPH_SUM_LIMIT, sm::MORPH_SUM_LIMIT);
    for (auto d :
         {sm::OSC_A_LEVEL, sm::OSC_B_LEVEL, sm::SUB_LEVEL, sm::NOISE_LEVEL, sm::OSC_A_SPREAD, sm::OSC_B_SPREAD}) {
        clamp_sum(d, -1.0f, 1.0f);
    }
    if (!amp_holds) {
        // Sums that are not clamped still read as 0 on silent frames.
        for (auto d : {sm::OSC_A_PITCH, sm::OSC_B_PITCH, sm::FILTER_CUTOFF, sm::FILTER_Q, sm::OSC_A_FINE,
                       sm::OSC_B_FINE, sm::FILTER_KEYTRACK, sm::FILTER_VELOCITY}) {
            clamp_sum(d, -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity());
        }
    }
    // Factors that need a power of two where their sums are not 0.
    auto power_of_two = [&](std::size_t d, float limit, Frames& out) -> const float* {
        if (!reaches[d]) return nullptr;
        Frames x;
        for (std::size_t t = 0; t < end; ++t) x[t] = clampf(sums[d][t], -limit, limit);
        dsp::block_math::exp2_block(x.data(), out.data(), end);
        for (std::size_t t = 0; t < end; ++t) out[t] = sums[d][t] == 0.0f ? 1.0f : out[t];
        return out.data();
    };
    run.amp_routes = amp_routes;
    run.cutoff_factor = power_of_two(sm::FILTER_CUTOFF, 10.0f, run.cutoff_factor_frames);
    run.q_factor = power_of_two(sm::FILTER_Q, sm::LOG2_OF_24, run.q_factor_frames);
}

// Oscillators, then sub and noise, into the voice signal.
[[gnu::always_inline]] inline void voice_signal(VoiceRun& run, PendingVoice& p) noexcept {
    SynthVoice& v = run.v;
    const float sr = run.sr;
    const std::size_t end = run.end;
    const auto& reaches = run.reaches;
    const auto& audible = run.audible;
    const std::array<Frames, SUMS>& sums = run.sums;
    const PhaseSteps* steps_a = run.steps_a;
    const PhaseSteps* steps_b = run.steps_b;
    Frames& sig_l = p.l;
    Frames& sig_r = p.r;
    zero(sig_l);
    zero(sig_r);
    auto oscillator = [&](voice::OscillatorVoice& o, std::size_t pitch_d, std::size_t fine_d, std::size_t level_d,
                          std::size_t morph_d, std::size_t spread_d, Frames& pitch_frames, Frames& spread_frames,
                          const PhaseSteps* steps, float* out_l, float* out_r) {
        OscillatorMods mods{nullptr, run.sum_or_null(level_d), run.sum_or_null(morph_d), nullptr};
        if (reaches[pitch_d] || reaches[fine_d]) {
            Frames cents;
            for (std::size_t t = 0; t < end; ++t) {
                float c = reaches[pitch_d] ? sums[pitch_d][t] : 0.0f;
                const float fine = reaches[fine_d] ? sums[fine_d][t] : 0.0f;
                if (fine != 0.0f) c += std::clamp(o.fine_cents + fine, -100.0f, 100.0f) - o.fine_cents;
                cents[t] = c;
                pitch_frames[t] = c / 1200.0f;
            }
            dsp::block_math::exp2_block(pitch_frames.data(), pitch_frames.data(), end);
            for (std::size_t t = 0; t < end; ++t) pitch_frames[t] = cents[t] == 0.0f ? 1.0f : pitch_frames[t];
            mods.pitch = pitch_frames.data();
        }
        if (reaches[spread_d]) {
            for (std::size_t t = 0; t < end; ++t) spread_frames[t] = clampf(o.spread + sums[spread_d][t], 0.0f, 1.0f);
            mods.spread = spread_frames.data();
        }
        if (o.enabled == 0) return;
        if (mods.pitch == nullptr && mods.morph == nullptr && mods.spread == nullptr) {
            // Silent frames are never output, so the steady loop may treat
            // them as any other; the phases advance the same.
            if (o.unison_count == 1) {
                run_steady<1>(o, mods.level, end, v.frequency_hz, sr, out_l, out_r, steps);
            } else {
                run_steady<8>(o, mods.level, end, v.frequency_hz, sr, out_l, out_r);
            }
            return;
        }
        run_oscillator(o, mods, audible.data(), end, v.frequency_hz, sr, out_l, out_r);
    };
    {
        Frames pitch_frames, spread_frames;
        oscillator(v.osc_a, sm::OSC_A_PITCH, sm::OSC_A_FINE, sm::OSC_A_LEVEL, sm::OSC_A_MORPH, sm::OSC_A_SPREAD,
                   pitch_frames, spread_frames, steps_a, sig_l.data(), sig_r.data());
        if (v.osc_b.enabled != 0) {
            // Added straight into the signal: each frame takes one sum of
            // the oscillator (0 + its value before), and the signal after
            // the first oscillator is never -0, so the sum is the same.
            oscillator(v.osc_b, sm::OSC_B_PITCH, sm::OSC_B_FINE, sm::OSC_B_LEVEL, sm::OSC_B_MORPH, sm::OSC_B_SPREAD,
                       pitch_frames, spread_frames, steps_b, sig_l.data(), sig_r.data());
        }
    }
    if (v.sub.ramp.value != 0.0f) {
        const float frequency = voice_dsp::sub_frequency(v, sr);
        const float increment = frequency * TWO_PI / sr;
        const float* mod = run.sum_or_null(sm::SUB_LEVEL);
        Frames phase_at, sine;
        std::array<std::uint8_t, MAX_FRAMES> frame_of;
        std::array<float, MAX_FRAMES> level_of;
        std::size_t sines = 0;
        for (std::size_t t = 0; t < end; ++t) {
            if (audible[t] && v.sub.ramp.value > 0.0f) {
                const float lvl = std::clamp(v.sub.level + (mod != nullptr ? mod[t] : 0.0f), 0.0f, 1.0f);
                if (lvl > 1e-6f) {
                    if (v.sub.waveform == 0) {
                        phase_at[sines] = v.sub.phase;
                        frame_of[sines] = static_cast<std::uint8_t>(t);
                        level_of[sines] = lvl;
                        ++sines;
                    } else {
                        const float s = v.sub.ramp.value * lvl *
                                        dsp::oscillator::render_waveform(v.sub.waveform, v.sub.phase, increment);
                        sig_l[t] += s;
                        sig_r[t] += s;
                    }
                }
            }
            v.sub.phase += frequency * TWO_PI / sr;
            while (v.sub.phase >= TWO_PI) v.sub.phase -= TWO_PI;
        }
        dsp::block_math::sin_block(phase_at.data(), sine.data(), sines);
        for (std::size_t i = 0; i < sines; ++i) {
            const float s = v.sub.ramp.value * level_of[i] * sine[i];
            sig_l[frame_of[i]] += s;
            sig_r[frame_of[i]] += s;
        }
    }
    if (v.noise.ramp.value > 0.0f) {
        const float* mod = run.sum_or_null(sm::NOISE_LEVEL);
        for (std::size_t t = 0; t < end; ++t) {
            if (!audible[t]) continue;
            const float lvl = std::clamp(v.noise.level + (mod != nullptr ? mod[t] : 0.0f), 0.0f, 1.0f);
            if (lvl > 1e-6f) {
                v.noise.state = util::lcg_step(v.noise.state);
                const float s = v.noise.ramp.value * lvl * synth_lfo::unit_bipolar(v.noise.state);
                sig_l[t] += s;
                sig_r[t] += s;
            }
        }
    }
}

// Filter coefficients: the cutoff and Q of every audible frame, and the
// tangent for each cutoff, ahead of the frame loop that decides (as the
// per-sample render does) when they are taken over.
[[gnu::always_inline]] inline void filter_coefficients(VoiceRun& run, PendingVoice& p) noexcept {
    const SynthVoice& v = run.v;
    const float sr = run.sr;
    const std::size_t end = run.end;
    const bool filtering = run.filtering;
    const float* cutoff_factor = run.cutoff_factor;
    const float* q_factor = run.q_factor;
    // (One frame before the run's first, so the frames and the ones before
    // them read as two vectors.)
    float* cutoff = run.cutoff_frames.data() + 8;
    float* q = run.q_frames.data() + 8;
    Frames tangent;
    Frames& coef_k = p.k;
    Frames& coef_a1 = p.a1;
    Frames& coef_a2 = p.a2;
    Frames& coef_a3 = p.a3;
    if (filtering) {
        const float* kt = run.sum_or_null(sm::FILTER_KEYTRACK);
        const float* vf = run.sum_or_null(sm::FILTER_VELOCITY);
        const float top = util::frequency_ceiling_hz(sr);
        const double per_sr = 1.0 / static_cast<double>(sr);
        if (kt == nullptr && vf == nullptr) {
            // The keytrack and velocity factors hold: the same products, the
            // first one once (and x * 1 is x).
            const float base = v.cutoff_hz * v.keytrack_factor;
            const float vff = v.velocity_filter_factor;
            if (cutoff_factor != nullptr) {
                for (std::size_t t = 0; t < end; ++t) cutoff[t] = clampf(base * cutoff_factor[t] * vff, 20.0f, top);
            } else {
                for (std::size_t t = 0; t < end; ++t) cutoff[t] = clampf(base * vff, 20.0f, top);
            }
        } else {
            // Keytrack and velocity factors per frame where their routes move them.
            Frames ktf, vff, cf;
            fill(ktf, v.keytrack_factor);
            fill(vff, v.velocity_filter_factor);
            if (kt != nullptr) {
                for (std::size_t t = 0; t < end; ++t) {
                    if (kt[t] != 0.0f) {
                        ktf[t] =
                            voice_build::keytrack_factor(v.note_number, std::clamp(v.keytrack + kt[t], 0.0f, 1.0f));
                    }
                }
            }
            if (vf != nullptr) {
                for (std::size_t t = 0; t < end; ++t) {
                    if (vf[t] != 0.0f) {
                        vff[t] = voice_build::velocity_filter_factor(
                            v.velocity, std::clamp(v.velocity_to_filter + vf[t], 0.0f, 1.0f));
                    }
                }
            }
            if (cutoff_factor == nullptr) fill(cf, 1.0f);
            const float* cutoff_f = cutoff_factor != nullptr ? cutoff_factor : cf.data();
            for (std::size_t t = 0; t < end; ++t) {
                cutoff[t] = clampf(v.cutoff_hz * ktf[t] * cutoff_f[t] * vff[t], 20.0f, top);
            }
        }
        if (q_factor != nullptr) {
            for (std::size_t t = 0; t < end; ++t) q[t] = clampf(v.q * q_factor[t], 0.5f, 12.0f);
        } else {
            for (std::size_t t = 0; t < end; ++t) q[t] = clampf(v.q, 0.5f, 12.0f);
        }
        Frames angle;
        for (std::size_t t = 0; t < end; ++t) {
            angle[t] = dsp::block_math::divide(PI * std::min(top, std::max(cutoff[t], 20.0f)), per_sr);
        }
        dsp::block_math::tan_block(angle.data(), tangent.data(), end);
        // The coefficients as set_filter_coefficients works them out, for
        // every frame at once (1/k once when Q holds).
        if (q_factor == nullptr) {
            fill(coef_k, 1.0f / std::clamp(q[0], 0.001f, 24.0f));
        } else {
            for (std::size_t t = 0; t < end; ++t) coef_k[t] = 1.0f / clampf(q[t], 0.001f, 24.0f);
        }
        for (std::size_t t = 0; t < end; ++t) {
            const float g = tangent[t];
            coef_a1[t] = 1.0f / (1.0f + g * (g + coef_k[t]));
            coef_a2[t] = g * coef_a1[t];
            coef_a3[t] = g * coef_a2[t];
        }
    }
}

// The coefficients in force on each sounding frame: a frame's own where
// its cutoff or Q moved far enough from the last ones taken over, as the
// per-sample render decides, the last ones taken over elsewhere.
[[gnu::always_inline]] inline void coefficients_in_force(VoiceRun& run, PendingVoice& p) noexcept {
    SynthVoice& v = run.v;
    const std::size_t end = run.end;
    const bool filtering = run.filtering;
    const auto& audible = run.audible;
    const float* cutoff = run.cutoff_frames.data() + 8;
    const float* q = run.q_frames.data() + 8;
    Frames& coef_k = p.k;
    Frames& coef_a1 = p.a1;
    Frames& coef_a2 = p.a2;
    Frames& coef_a3 = p.a3;
    if (filtering) {
        // Whether each frame's cutoff or Q moved far enough from the frame
        // before's: after a frame that took its own coefficients, the next
        // takes its own exactly when it moved.
        // Bit t set: frame t sounds and moved, so a stretch of takes is
        // found by counting bits rather than frame by frame.
        static_assert(MAX_FRAMES % 64 == 0);
        // The vectors read one frame before the first and every frame up
        // to MAX_FRAMES; those frames' bits are dropped below, but their
        // values are set so that nothing unset is read.
        float* cutoff_room = run.cutoff_frames.data() + 8;
        float* q_room = run.q_frames.data() + 8;
        cutoff_room[-1] = 0.0f;
        q_room[-1] = 0.0f;
        std::fill(cutoff_room + end, cutoff_room + MAX_FRAMES, 0.0f);
        std::fill(q_room + end, q_room + MAX_FRAMES, 0.0f);
        std::array<std::uint64_t, MAX_FRAMES / 64> moving{};
        const Mask8 magnitude = Mask8{} + 0x7FFFFFFF;
        const Mask8 bit = {1, 2, 4, 8, 16, 32, 64, 128};
        for (std::size_t g = 0; g < MAX_FRAMES; g += 8) {
            Lane8 c0, c1, q0, q1;
            __builtin_memcpy(&c0, cutoff + g - 1, sizeof c0);
            __builtin_memcpy(&c1, cutoff + g, sizeof c1);
            __builtin_memcpy(&q0, q + g - 1, sizeof q0);
            __builtin_memcpy(&q1, q + g, sizeof q1);
            const Lane8 larger = c0 < c1 ? c1 : c0;  // std::max(c0, c1)
            const Lane8 dc = reinterpret_cast<Lane8>(reinterpret_cast<Mask8>(c0 - c1) & magnitude);
            const Lane8 dq = reinterpret_cast<Lane8>(reinterpret_cast<Mask8>(q0 - q1) & magnitude);
            const Mask8 moved = ((dc > larger * 1e-4f + 0.001f) | (dq > 1e-4f)) & bit;
            std::uint64_t a;
            __builtin_memcpy(&a, audible.data() + g, 8);
            // Eight flags of 0 or 1 to eight bits at once: the product moves
            // flag i to bit 56 + i, and no two partial products overlap.
            const std::uint64_t sounds = ((a & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56;
            // The eight lanes' bits ORed by halving the vector, not lane by lane.
            Mask4 half =
                __builtin_shufflevector(moved, moved, 0, 1, 2, 3) | __builtin_shufflevector(moved, moved, 4, 5, 6, 7);
            half |= __builtin_shufflevector(half, half, 2, 3, 0, 1);
            half |= __builtin_shufflevector(half, half, 1, 0, 3, 2);
            const auto bits = static_cast<std::uint64_t>(static_cast<std::uint32_t>(half[0]));
            moving[g / 64] |= (bits & sounds) << (g % 64);
        }
        moving[0] &= ~std::uint64_t{1};
        for (std::size_t w = 0; w < moving.size(); ++w) {
            if (end <= 64 * w) moving[w] = 0;
            else if (end < 64 * (w + 1)) moving[w] &= (std::uint64_t{1} << (end % 64)) - 1;
        }
        float k = v.filter_k, a1 = v.filter_a1, a2 = v.filter_a2, a3 = v.filter_a3;
        float last_cutoff = v.last_cutoff_hz, last_q = v.last_q;
        bool valid = v.coefficients_valid != 0;
        std::size_t t = 0;
        while (t < end) {
            if (!audible[t]) {
                ++t;
                continue;
            }
            const float c = cutoff[t];
            const float qq = q[t];
            if (std::fabs(last_cutoff - c) > std::max(last_cutoff, c) * 1e-4f + 0.001f ||
                std::fabs(last_q - qq) > 1e-4f || !valid) {
                valid = true;
                // This frame and the sounding ones after it that moved take
                // their own (already in place).
                ++t;
                while (t < end) {
                    const auto ones = static_cast<std::size_t>(std::countr_one(moving[t / 64] >> (t % 64)));
                    t += ones;
                    if (t % 64 != 0 || ones == 0) break;
                }
                k = coef_k[t - 1];
                a1 = coef_a1[t - 1];
                a2 = coef_a2[t - 1];
                a3 = coef_a3[t - 1];
                last_cutoff = cutoff[t - 1];
                last_q = q[t - 1];
                continue;
            }
            coef_k[t] = k;
            coef_a1[t] = a1;
            coef_a2[t] = a2;
            coef_a3[t] = a3;
            ++t;
        }
        v.filter_k = k;
        v.filter_a1 = a1;
        v.filter_a2 = a2;
        v.filter_a3 = a3;
        v.last_cutoff_hz = last_cutoff;
        v.last_q = last_q;
        v.coefficients_valid = valid ? 1 : 0;
    }
}

// The filter output the voice takes, and frames past the end (up to a
// multiple of four) given values that keep the filter finite.
[[gnu::always_inline]] inline void filter_output(const VoiceRun& run, PendingVoice& p) noexcept {
    const SynthVoice& v = run.v;
    const std::size_t n = run.n;
    const bool filtering = run.filtering;
    p.filtering = filtering;
    const Parts parts = parts_for(filtering, v.filter_mode);
    p.x_part = parts.x;
    p.band_part = parts.band;
    p.low_part = parts.low;
    if (!filtering || n % 4 != 0) {
        const std::size_t from = filtering ? n : 0;
        const std::size_t to = (n + 3) & ~std::size_t{3};
        for (Frames* f : {&p.k, &p.a1, &p.a2, &p.a3}) std::fill(f->begin() + from, f->begin() + to, 0.0f);
        for (std::size_t t = n; t < to; ++t) {
            p.l[t] = 0.0f;
            p.r[t] = 0.0f;
        }
    }
}

// The gain and master level of every frame.
[[gnu::always_inline]] inline void gain_and_master(VoiceRun& run, PendingVoice& p,
                                                   const ControllerFrames& controllers) noexcept {
    const SynthVoice& v = run.v;
    const std::size_t end = run.end;
    const bool filtering = run.filtering;
    const bool alone = run.alone;
    const bool amp_routes = run.amp_routes;
    const Frames& amp = run.amp;
    Frames& amp_factor = run.amp_factor;
    const float smoothed = v.gain_smoother.value;
    const float amplitude = v.amplitude;
    if (controllers.cc7.stride == 0 && controllers.cc10.stride == 0) {
        // The same products, the first one once (and x * 1 is x).
        const float cc = controllers.cc7.data[0] * controllers.cc10.data[0];
        if (amp_routes) {
            for (std::size_t t = 0; t < end; ++t) p.gain[t] = cc * amp_factor[t] * amp[t] * smoothed * amplitude;
        } else {
            for (std::size_t t = 0; t < end; ++t) p.gain[t] = cc * amp[t] * smoothed * amplitude;
        }
    } else {
        if (!amp_routes) fill(amp_factor, 1.0f);
        Frames cc7_frames, cc10_frames;
        const float* cc7 = series_frames(controllers.cc7, end, cc7_frames);
        const float* cc10 = series_frames(controllers.cc10, end, cc10_frames);
        for (std::size_t t = 0; t < end; ++t) {
            p.gain[t] = cc7[t] * cc10[t] * amp_factor[t] * amp[t] * smoothed * amplitude;
        }
    }
    const float master = v.master_level > 0.0f ? v.master_level : 0.0f;
    if (!alone) {
        for (std::size_t t = 0; t < run.silent_lead; ++t) p.l[t] = p.r[t] = 0.0f;
    }
    const auto& st = v.filter_state;
    p.mono = !alone && std::memcmp(p.l.data(), p.r.data(), end * sizeof(float)) == 0 &&
             (!filtering || (std::bit_cast<std::uint32_t>(st[0]) == std::bit_cast<std::uint32_t>(st[2]) &&
                             std::bit_cast<std::uint32_t>(st[1]) == std::bit_cast<std::uint32_t>(st[3])));
    for (std::size_t t = 0; t < end; ++t) p.l[t] *= master;
    if (!p.mono) {
        for (std::size_t t = 0; t < end; ++t) p.r[t] *= master;
    }
}

// Pan gains: the cache only remembers the gains of the last pan it saw.
[[gnu::always_inline]] inline void pan_gains(const VoiceRun& run, PendingVoice& p) noexcept {
    SynthVoice& v = run.v;
    const std::size_t end = run.end;
    const auto& audible = run.audible;
    voice::PanCache cache = v.pan_cache;
    auto set_pan = [&](float pan) {
        if (pan != cache.pan) {
            const float theta = (pan + 1.0f) * PI * 0.25f;
            cache = {pan, std::cos(theta), std::sin(theta)};
        }
    };
    const float* pan_mod = run.sum_or_null(sm::PAN);
    p.pan_moves = pan_mod != nullptr;
    if (pan_mod == nullptr) {
        set_pan(std::clamp(v.pan + 0.0f, -1.0f, 1.0f));
        p.pan_left = cache.left;
        p.pan_right = cache.right;
    } else {
        for (std::size_t t = 0; t < end; ++t) {
            if (!audible[t]) continue;
            set_pan(std::clamp(v.pan + pan_mod[t], -1.0f, 1.0f));
            p.pan_l[t] = cache.left;
            p.pan_r[t] = cache.right;
        }
    }
    v.pan_cache = cache;
}

}  // namespace

ORVO_AVX2_CLONES void VoiceGroup::render(SynthVoice& v, const ControllerFrames& controllers, const Timing& timing,
                                         float sample_rate, float* left, float* right, std::size_t n) noexcept {
    VoiceRun run(v, sample_rate, std::min(n, MAX_FRAMES));
    find_routes(run);
    amp_envelope(run);
    // A voice finishing alone does so after the voices before it.
    if (run.alone || (count_ > 0 && pending_[0].n != run.n)) flush();
    PendingVoice& p = pending_[count_];
    p.voice = &v;
    p.left = left;
    p.right = right;
    p.n = run.n;

    mod_envelopes(run);
    lfos(run, timing);
    route_sums(run, controllers);
    voice_signal(run, p);
    filter_coefficients(run, p);
    coefficients_in_force(run, p);
    filter_output(run, p);
    gain_and_master(run, p, controllers);
    pan_gains(run, p);

    if (run.alone) {
        finish_alone(p, run.audible.data(), run.end);
    } else if (++count_ == WIDTH) {
        flush();
    }
    if (run.end < run.n) v.active = false;
}

void VoiceGroup::flush() noexcept {
    if (count_ == 0) return;
    filter_side_by_side(pending_.data(), count_, pending_[0].n);
    for (std::size_t j = 0; j < count_; ++j) add_finished(pending_[j]);
    count_ = 0;
}

}  // namespace synth::voice_block
