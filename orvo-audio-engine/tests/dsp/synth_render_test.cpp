// Synth rendering: no wavetable partial folding back, filter modes against
// analytic responses, unison, voice resets, live patch changes, no allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstring>
#include <numbers>
#include <vector>

#include "alloc_guard.h"
#include "dsp/fft.h"
#include "dsp/wavetable_osc.h"
#include "synth/render.h"
#include "synth/voice_alloc.h"
#include "synth/voice_build.h"
#include "synth/voice_dsp.h"
#include "voice_engines.h"
#include "voice_test_util.h"

namespace synth_render_test {

namespace {

using voice_engines::VoiceEngines;
constexpr float SR = 48000.0f;
constexpr double PI = std::numbers::pi;

// Both planes grow together, so they have the same length, which is the frame count asked of
// render.
struct Planes {
    std::vector<float> left;
    std::vector<float> right;
};

// Renders `frames` frames for the given tracks in blocks; returns track index 0's planes.
Planes render(VoiceEngines& e, const std::vector<std::uint32_t>& tracks, std::size_t frames, std::size_t block = 256,
              float sr = SR) {
    const auto records = voice_test::track_records(tracks);
    Planes out;
    // The planes lie one after another with a stride of `block` samples, so tracks[0] owns the
    // first `block` entries. That is why the copies below start at begin() whatever the number of
    // tracks.
    std::vector<float> l(block * tracks.size()), r(block * tracks.size());
    for (std::size_t done = 0; done < frames; done += block) {
        // The last block may be short: 300 frames in blocks of 256 render 256 and then 44. The
        // stride stays at `block`, and just the n rendered frames are copied out.
        const std::size_t n = std::min(block, frames - done);
        // Cleared before each call so that nothing left from the previous block can be taken for
        // output of this one.
        std::fill(l.begin(), l.end(), 0.0f);
        std::fill(r.begin(), r.end(), 0.0f);
        synth::render_into_inputs(e.synth, e.sampler_buffers, l.data(), r.data(), block, n, sr, records.data(),
                                  tracks.size());
        out.left.insert(out.left.end(), l.begin(), l.begin() + static_cast<std::ptrdiff_t>(n));
        out.right.insert(out.right.end(), r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
}

// Starts a note without a track patch. Its envelope has a 2 ms attack (96 samples at SR), and the
// defaults hold full level and release over 80 ms (3840 samples). Tests rely on these lengths when
// they choose how many frames to render.
std::int32_t note_on(VoiceEngines& e, std::uint32_t track, std::uint32_t id, float hz, std::uint32_t waveform = 0,
                     float sustain = 1.0f, float release_ms = 80.0f) {
    return voice_engines::synth_note_on_scoped(e, track, id, 0, waveform, 0, hz, 1.0f, 0.0f, 0.0f, 2.0f, 0.0f, sustain,
                                               release_ms, 0, 1000.0f, 0.7f, 5, 400, 0.5f, 150, 5, 400, 0.5f, 150, SR);
}

// Largest absolute sample in [from, to), cut off at the end of x; an empty range gives 0.
// std::max(p, NaN) keeps p, so a NaN in the signal does not show up here and has to be checked for
// separately.
double peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double p = 0.0;
    for (std::size_t i = from; i < to && i < x.size(); ++i) p = std::max(p, std::fabs(static_cast<double>(x[i])));
    return p;
}

// Largest step between neighbouring samples. The index starts at 1 or later because x[i - 1] is
// read. A step between two separately rendered buffers is not covered; the caller has to compare
// the last sample of one with the first of the other.
double max_jump(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double j = 0.0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < to && i < x.size(); ++i) {
        j = std::max(j, std::fabs(static_cast<double>(x[i]) - x[i - 1]));
    }
    return j;
}

// Magnitude spectrum (Blackman-Harris window), bins 0..N/2.
std::vector<double> spectrum(const std::vector<float>& x) {
    const std::size_t n = x.size();
    std::vector<float> re(n), im(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = 2.0 * PI * static_cast<double>(i) / static_cast<double>(n);
        // The four-term window keeps its side lobes about 92 dB down, so leakage from a strong
        // partial stays below the 80 dB bound tested with it. The price is a main lobe about four
        // bins wide on either side. The sum is not normalised, so only ratios between bins mean
        // anything.
        const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        re[i] = static_cast<float>(x[i] * w);
    }
    dsp::fft::fft_forward(re, im);
    std::vector<double> m(n / 2 + 1);
    // The input is real, so the upper half of the transform mirrors the lower one and can be left
    // out. Bin k stands for k * sr / n Hz.
    for (std::size_t k = 0; k <= n / 2; ++k) m[k] = std::hypot(re[k], im[k]);
    return m;
}

TEST(SynthWavetableOscillator, NoPartialAboveNyquistFoldsBack) {
    // Stepped through 1..10 kHz at frequencies whose aliases fall between harmonics.
    // Bound: every bin away from a true harmonic stays 80 dB below the fundamental.
    constexpr std::size_t N = 16384;
    // 48000 / 16384 is about 2.93 Hz per bin.
    const double bin_hz = SR / static_cast<double>(N);
    for (float morph : {2.0f, 3.0f, 2.5f}) {
        for (double f : {1031.7, 1733.9, 2377.3, 3150.1, 4409.9, 5555.3, 6661.1, 8123.4, 9977.7}) {
            synth::voice::OscillatorVoice osc;
            osc.enabled = 1;
            osc.level = 1.0f;
            osc.morph_position = morph;
            synth::voice_dsp::OscillatorFrame frame;
            synth::voice_dsp::oscillator_frame(frame, osc, {});
            std::vector<float> x(N);
            for (std::size_t i = 0; i < N; ++i) {
                // Render reads the current phase and advance then moves it, so x[0] is the sample
                // at the starting phase. The frame is computed once and reused because the
                // oscillator's settings stay constant for the whole tone.
                x[i] = synth::voice_dsp::render_oscillator_stereo({}, osc, frame, static_cast<float>(f), SR).first;
                synth::voice_dsp::advance_oscillator(osc, frame, static_cast<float>(f), SR);
            }
            const auto m = spectrum(x);
            // The tone usually falls between two bins, so the largest of seven bins around it is
            // taken. For 1031.7 Hz, f / bin_hz is 352.15, which gives bins 349 to 355.
            const double fundamental = *std::max_element(m.begin() + static_cast<std::ptrdiff_t>(f / bin_hz) - 3,
                                                         m.begin() + static_cast<std::ptrdiff_t>(f / bin_hz) + 4);
            double worst = 0.0;
            // Starting at bin 8, about 23 Hz, leaves out any constant offset and the window's
            // spread around it.
            for (std::size_t k = 8; k < m.size(); ++k) {
                const double hz = k * bin_hz;
                const double h = std::round(hz / f);
                // Harmonics below Nyquist are excused within 6 bins, about 17.6 Hz. For 9977.7 Hz
                // these are the first and the second, at 19955.4 Hz. A third at 29933.1 Hz would
                // fold to 18066.9 Hz, far from both, and would count in `worst`. The h >= 1 test
                // keeps low bins from passing as harmonic 0.
                if (h >= 1 && h * f < SR / 2 && std::fabs(hz - h * f) < 6 * bin_hz) continue;  // a real harmonic
                worst = std::max(worst, m[k]);
            }
            // -80 dB is an amplitude ratio of 1 to 10000.
            EXPECT_LT(20.0 * std::log10(worst / fundamental), -80.0) << "morph " << morph << " f " << f;
        }
    }
}

TEST(SynthFilter, ModesMatchTheAnalyticResponses) {
    // Trapezoidal SVF = bilinear transform of H(s) with s prewarped: Omega = tan(pi f / sr) / g.
    for (float q : {0.7f, 4.0f}) {
        synth::voice::SynthVoice v;
        synth::voice_alloc::set_filter_coefficients(v, 2000.0f, q, SR);
        // g is the prewarped cutoff and k the damping. Dividing by g below makes w exactly 1 at
        // the 2 kHz cutoff.
        const double g = std::tan(PI * 2000.0 / SR);
        const double k = 1.0 / q;
        for (double f : {200.0, 1000.0, 2000.0, 3000.0, 8000.0}) {
            const double w = std::tan(PI * f / SR) / g;
            const std::complex<double> den(1.0 - w * w, k * w);
            // The index is the filter mode: lowpass, highpass, bandpass, notch. The bandpass
            // carries the factor k, so its peak is 1 for any q. At the cutoff with q = 4, den has
            // magnitude 0.25, giving 4, 4, 1 and 0.
            const double expect[4] = {1.0 / std::abs(den), w * w / std::abs(den), k * w / std::abs(den),
                                      std::fabs(1.0 - w * w) / std::abs(den)};
            for (std::uint8_t mode = 0; mode < 4; ++mode) {
                // Steady-state amplitude by quadrature projection over the second half.
                float s1 = 0, s2 = 0;
                std::complex<double> acc = 0.0;
                // One second is run from cleared state, and the first half is thrown away so that
                // the filter's transient has died out before measuring.
                for (int i = 0; i < 48000; ++i) {
                    const double ph = 2.0 * PI * f * i / SR;
                    const float x = static_cast<float>(std::sin(ph));
                    const auto taps = synth::voice_dsp::svf_tick(x, s1, s2, v.filter_a1, v.filter_a2, v.filter_a3);
                    const float y = synth::voice_dsp::svf_mode_output(mode, v.filter_k, taps);
                    // Projecting on both cosine and sine makes the magnitude independent of the
                    // filter's phase shift. The test frequencies are multiples of 200 Hz, so half
                    // a second holds whole periods and the double-frequency term cancels. What
                    // remains is amplitude * 24000 / 2, undone by the scaling below.
                    if (i >= 24000) acc += static_cast<double>(y) * std::complex<double>(std::cos(ph), -std::sin(ph));
                }
                const double amp = 2.0 * std::abs(acc) / 24000.0;
                // The absolute part of the tolerance is needed where the expected value is 0, as
                // for the notch at its centre, since a purely relative bound would then be 0 too.
                EXPECT_NEAR(amp, expect[mode], 0.01 * expect[mode] + 2e-3)
                    << "mode " << int(mode) << " f " << f << " q " << q;
            }
        }
    }
}

TEST(SynthRender, FirstSampleSilentThenSoundsAndPans) {
    auto e = VoiceEngines::boxed();
    ASSERT_EQ(note_on(*e, 4, 1, 440.0f), 0);
    const auto out = render(*e, {4}, 512);
    EXPECT_EQ(out.left[0], 0.0f);
    EXPECT_GT(peak(out.left, 1, 512), 0.2);
    // Centre pan: equal power, both channels the same.
    for (std::size_t i = 0; i < 512; ++i) EXPECT_FLOAT_EQ(out.left[i], out.right[i]);
    // A 2 ms attack from 0 then a sine at the unit-sine level, times cos(pi/4).
    EXPECT_NEAR(peak(out.left, 200, 512), std::cos(PI / 4), 0.01);
}

TEST(SynthRender, UnlistedTrackDropsAndCompactionKeepsOrder) {
    auto e = VoiceEngines::boxed();
    note_on(*e, 1, 1, 300.0f);
    note_on(*e, 2, 2, 300.0f);
    note_on(*e, 1, 3, 300.0f);
    note_on(*e, 3, 4, 300.0f, 0, 0.0f);  // sustain 0: finishes after its 2 ms attack
    // Track 2 is missing from the list, so voice 2 is dropped. Voice 4 is on a listed track but
    // ends within this block. Voices 1 and 3 survive and must close the gap in their old order.
    render(*e, {1, 3}, 256);
    EXPECT_EQ(e->synth.active_voice_count, 2u);
    EXPECT_EQ(e->synth.voices[0].voice_id, 1u);
    EXPECT_EQ(e->synth.voices[1].voice_id, 3u);
    EXPECT_FALSE(e->synth.voices[2].active);
    EXPECT_EQ(e->synth.voices[2].build_state, synth::voice::BUILD_IDLE);
    // Active voices fill the first active_voice_count slots without holes, so the next note must
    // land right behind them in slot 2.
    note_on(*e, 1, 5, 300.0f);
    EXPECT_EQ(e->synth.voices[2].voice_id, 5u);
}

TEST(SynthRender, ControllerSmoothersStepOncePerFrame) {
    auto e = VoiceEngines::boxed();
    auto& mw = e->synth.mod_wheel_smoothing[7];
    // The fields are current value, target and coefficient. With 0.5 the distance to the target
    // halves per frame.
    mw = {0.0f, 1.0f, 0.5f};
    e->synth.cc7_smoothing[63] = {1.0f, 0.0f, 0.0f};  // coefficient 0: jumps
    // The smoothers sit at indices 7 and 63, while only track 1 is rendered and no voice is
    // active. They must step regardless.
    render(*e, {1}, 1);
    EXPECT_FLOAT_EQ(mw.current, 0.5f);
    EXPECT_FLOAT_EQ(e->synth.cc7_smoothing[63].current, 0.0f);
    render(*e, {1}, 2);
    // Three frames in total: 0.5, 0.75, 0.875. The last two came from a single call, so stepping
    // once per block would have stopped at 0.75.
    EXPECT_FLOAT_EQ(mw.current, 0.875f);
    EXPECT_FLOAT_EQ(e->synth.pitch_bend_smoothing[7].current, 0.0f);
}

TEST(SynthRender, ReleaseEndsTheVoice) {
    auto e = VoiceEngines::boxed();
    note_on(*e, 1, 1, 300.0f, 0, 1.0f, 10.0f);
    render(*e, {1}, 256);
    voice_engines::synth_note_off(*e, 1, 1, 0);
    const auto out = render(*e, {1}, 1024);
    EXPECT_GT(peak(out.left, 0, 100), 0.1);
    // Exactly 0 is expected, not just a small value, because the voice is removed once its release
    // has run out. The range starts 120 samples after that point.
    EXPECT_EQ(peak(out.left, 600, 1024), 0.0);  // 10 ms = 480 samples
    EXPECT_EQ(e->synth.active_voice_count, 0u);
}

synth::patch::SynthPatchSnapshot unison_patch(std::uint32_t voices, float detune, float spread) {
    auto p = synth::voice_alloc::default_patch(0);
    p.osc_a.unison_voices = voices;
    p.osc_a.unison_detune_cents = detune;
    p.osc_a.unison_spread = spread;
    return p;
}

TEST(SynthOscillator, UnisonPlacementAndCoherentGain) {
    using synth::voice_dsp::unison_base_position;
    EXPECT_EQ(unison_base_position(0, 3), -1.0f);
    EXPECT_EQ(unison_base_position(1, 3), 0.0f);
    EXPECT_EQ(unison_base_position(2, 3), 1.0f);
    // An even count has no centre voice; the four voices alternate between hard left and hard
    // right.
    const float four[] = {-1, 1, -1, 1};
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(unison_base_position(i, 4), four[i]);
    // Unison 4 with detune 0 sounds like one voice.
    synth::voice::OscillatorVoice one, many;
    synth::voice_build::build_oscillator_voice(one, {}, unison_patch(1, 0, 0).osc_a, 5, 440.0f, SR);
    // Spread is 1 here but detune is 0, so the four voices run in phase and their amplitudes add
    // up. They have to be scaled for a coherent sum: a gain of 1 / sqrt(4) per voice, as used for
    // detuned voices, would come out twice as loud as one voice.
    synth::voice_build::build_oscillator_voice(many, {}, unison_patch(4, 0, 1).osc_a, 5, 440.0f, SR);
    synth::voice_dsp::OscillatorFrame f1, f4;
    synth::voice_dsp::oscillator_frame(f1, one, {});
    synth::voice_dsp::oscillator_frame(f4, many, {});
    for (int i = 0; i < 200; ++i) {
        const auto a = synth::voice_dsp::render_oscillator_stereo({}, one, f1, 440.0f, SR);
        const auto b = synth::voice_dsp::render_oscillator_stereo({}, many, f4, 440.0f, SR);
        EXPECT_NEAR(a.first, b.first, 1e-6f);
        EXPECT_NEAR(a.second, b.second, 1e-6f);
        synth::voice_dsp::advance_oscillator(one, f1, 440.0f, SR);
        synth::voice_dsp::advance_oscillator(many, f4, 440.0f, SR);
    }
    // Unison 3 with spread 1: a lone left voice reaches only the left channel.
    synth::voice::OscillatorVoice three;
    synth::voice_build::build_oscillator_voice(three, {}, unison_patch(3, 20, 1).osc_a, 5, 440.0f, SR);
    // Replaces the detuned ratios and starting phases from the builder with known values. A voice
    // at phase 0 gives sin(0) = 0 and so adds nothing to the sum.
    three.unison_ratios = {1, 1, 1, 1, 1, 1, 1, 1};
    three.unison_phases = {0, 0, 0, 0, 0, 0, 0, 0};
    synth::voice_dsp::OscillatorFrame f3;
    synth::voice_dsp::oscillator_frame(f3, three, {});
    // Set after the frame was computed, so only the phase read by the render call changes. Phases
    // are in radians, hence sin(1.0) in the expected value.
    three.unison_phases = {1.0f, 0, 0, 0, 0, 0, 0, 0};  // only voice 0 (left) off zero
    const auto lr = synth::voice_dsp::render_oscillator_stereo({}, three, f3, 440.0f, SR);
    // Detuned voices are scaled by 1 / sqrt(count), which gives 0.841 / 1.732, about 0.486. The
    // hard left gain of sqrt(2) raises that to about 0.687.
    const float v0 = std::sin(1.0f) / std::sqrt(3.0f);
    EXPECT_NEAR(lr.first, v0 * std::sqrt(2.0f), 1e-3f);
    EXPECT_NEAR(lr.second, 0.0f, 1e-3f);
}

synth::patch::SynthPatchSnapshot track_patch_sine() {
    auto p = synth::voice_alloc::default_patch(0);
    p.filter_enabled = 1;
    p.filter_mode = 0;
    p.cutoff_hz = 5000.0f;
    p.q = 0.7f;
    p.lfo1.enabled = 1;
    p.lfo1.rate_hz = 3.0f;
    // The matrix is stored flat, one row of 41 destination cells per source. Row 0 is LFO 1, row 1
    // LFO 2 and row 4 velocity.
    p.mod_matrix[0 * 41 + 0] = 0.001f;  // LFO 1 -> oscAPitch, a gentle vibrato
    return p;
}

// The patch note-on path of the runtime, reduced to the two builders.
void patch_note_on(VoiceEngines& e, std::uint32_t track, std::uint32_t id, float hz, float velocity = 1.0f) {
    // The track's patch must have been set before, since the note is built from the stored one.
    auto& s = e.synth;
    const auto choice = synth::voice_alloc::allocate_voice_slot(s, track, id, 0, SR);
    // A failing ASSERT returns from this helper only, and the calling test goes on. This form of
    // assertion also requires the function to return void.
    ASSERT_NE(choice.outcome, synth::voice_alloc::OUTCOME_NO_SLOT);
    // A copy, so the note's velocity does not leak into the patch stored for the track.
    auto p = s.track_patches[track].patch;
    p.velocity = velocity;
    synth::voice::SynthVoice v = synth::voice_alloc::begin_voice(s, track, id, 0);
    synth::voice_build::populate_voice_from_patch(e.sampler_buffers, v, synth::voice_alloc::note_number_for(hz), p, hz,
                                                  SR, 0.0, 120.0f);
    const auto& a = p.amp_envelope;
    synth::voice_alloc::apply_envelope_and_filter_fields(
        v, p.filter_enabled, p.filter_mode, 1.0f, 0.0f, a.delay_ms, a.attack_ms, a.decay_ms, a.sustain, a.release_ms,
        p.cutoff_hz, p.q, p.env2.attack_ms, p.env2.decay_ms, p.env2.sustain, p.env2.release_ms, p.env3.attack_ms,
        p.env3.decay_ms, p.env3.sustain, p.env3.release_ms, SR);
    // The voice is built completely in a local and copied into its slot in one go, after both
    // builders have run.
    s.voices[choice.slot] = v;
    // Any outcome other than a free slot reuses one that is already counted, so raising the count
    // there would make it too high.
    if (choice.outcome == synth::voice_alloc::OUTCOME_FREE) s.active_voice_count += 1;
}

// A note built in place over a voice that had many routes: the reset leaves
// the old route table's entries past route_count unwritten, and the note must
// still sound exactly as one built in an untouched slot.
TEST(SynthVoiceReset, ANoteOverAVoiceWithManyRoutesPlaysAsInAFreshSlot) {
    auto busy = track_patch_sine();
    for (std::size_t d = 0; d < 24; ++d) busy.mod_matrix[1 * 41 + d] = 0.3f;  // LFO 2 to every destination
    const auto plain = track_patch_sine();
    // Same two building steps as patch_note_on, but on a voice chosen by the caller. This skips
    // the allocator, so both engines use slot 0 under the same conditions. Note number 57 is the
    // 220 Hz passed along with it.
    const auto build = [&](synth::voice::SynthVoice& v, const synth::patch::SynthPatchSnapshot& p) {
        synth::voice_build::populate_voice_from_patch({}, v, 57, p, 220.0f, SR, 0.0, 120.0f);
        const auto& a = p.amp_envelope;
        synth::voice_alloc::apply_envelope_and_filter_fields(
            v, p.filter_enabled, p.filter_mode, 1.0f, 0.0f, a.delay_ms, a.attack_ms, a.decay_ms, a.sustain,
            a.release_ms, p.cutoff_hz, p.q, p.env2.attack_ms, p.env2.decay_ms, p.env2.sustain, p.env2.release_ms,
            p.env3.attack_ms, p.env3.decay_ms, p.env3.sustain, p.env3.release_ms, SR);
    };
    auto reused = VoiceEngines::boxed();
    auto fresh = VoiceEngines::boxed();
    auto& old = reused->synth.voices[0];
    synth::voice_alloc::begin_voice_in(old, 2, 1, 0, 1);
    build(old, busy);
    // Set by hand because the allocator was not used; render would otherwise not treat slot 0 as
    // an active voice.
    reused->synth.active_voice_count = 1;
    // Makes sure the old voice really had a long route table, without which the reuse below would
    // prove nothing.
    ASSERT_GE(old.route_count, 24u);
    (void)render(*reused, {2}, 512);

    // The id and the last argument match those given to the fresh voice below, so the two notes
    // differ only in what their slots held before.
    synth::voice_alloc::begin_voice_in(reused->synth.voices[0], 2, 9, 0, 2);
    build(reused->synth.voices[0], plain);
    fresh->synth.voices[0] = synth::voice_alloc::begin_voice_at(2, 9, 0, 2);
    build(fresh->synth.voices[0], plain);
    fresh->synth.active_voice_count = 1;
    EXPECT_EQ(reused->synth.voices[0].route_count, fresh->synth.voices[0].route_count);

    const auto a = render(*reused, {2}, 4096);
    const auto b = render(*fresh, {2}, 4096);
    // Guards against comparing two silent buffers, which would be equal for the wrong reason.
    ASSERT_GT(*std::max_element(b.left.begin(), b.left.end()), 0.1f);
    // Compared bit for bit in value, without a tolerance: a leftover route that still had an
    // effect, however small, would fail here.
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
}

// Every byte of a reset voice but the route table is the idle voice's.
TEST(SynthVoiceReset, EveryFieldButTheRouteTableIsIdle) {
    static const synth::voice::SynthVoice idle{};
    synth::voice::SynthVoice v;
    // A non-zero pattern in every byte, so one that the reset does not write stays 0x5A and
    // differs from the idle voice. memcmp also looks at padding between fields.
    std::memset(static_cast<void*>(&v), 0x5A, sizeof v);
    synth::voice::reset_to_idle(v);
    const auto* got = reinterpret_cast<const unsigned char*>(&v);
    const auto* want = reinterpret_cast<const unsigned char*>(&idle);
    // The two comparisons leave out the bytes from routes up to route_count. This relies on
    // route_count being declared after routes; a field placed between them would go unchecked.
    const std::size_t routes_at = offsetof(synth::voice::SynthVoice, routes);
    const std::size_t after = offsetof(synth::voice::SynthVoice, route_count);
    EXPECT_EQ(std::memcmp(got, want, routes_at), 0);
    EXPECT_EQ(std::memcmp(got + after, want + after, sizeof v - after), 0);
    EXPECT_EQ(v.route_count, 0u);
    EXPECT_FALSE(v.active);
}

TEST(SynthLivePatch, StructuralChangeDoesNotClick) {
    auto e = VoiceEngines::boxed();
    voice_engines::synth_set_track_patch(*e, 2, track_patch_sine(), SR, 0.0f);
    patch_note_on(*e, 2, 1, 220.0f);
    const auto before = render(*e, {2}, 4096);
    // Measured from sample 1000 so that the attack is not included. A 220 Hz sine with a peak of
    // about 0.7 steps by at most 0.7 * 2 * pi * 220 / 48000, about 0.02 per sample, so the bound
    // below is near 0.03.
    const double natural = max_jump(before.left, 1000, 4096);
    // Everything structural at once, without a ramp: detuned unison (oscillator
    // rebuilt with new phases), LFO shape, filter mode and sub oscillator.
    auto p = track_patch_sine();
    p.osc_a.unison_voices = 5;
    p.osc_a.unison_detune_cents = 25.0f;
    p.osc_a.unison_spread = 0.5f;
    p.lfo1.shape = 3;
    p.filter_mode = 1;
    p.cutoff_hz = 100.0f;
    p.sub_enabled = 1;
    p.sub_level = 0.5f;
    voice_engines::synth_set_track_patch(*e, 2, p, SR, 0.0f);
    const auto after = render(*e, {2}, 2048);
    // Bound: a jump no larger than 1.5 times the steady tone's own largest step
    // (a hard switch would jump by up to the full peak of about 0.7).
    EXPECT_LT(max_jump(after.left, 0, 2048), 1.5 * natural + 1e-3);
    // The seam between the two renders, which max_jump cannot see because it works inside one
    // buffer.
    EXPECT_LT(std::fabs(static_cast<double>(after.left[0]) - before.left.back()), 1.5 * natural + 1e-3);
    EXPECT_EQ(e->synth.voices[0].osc_a.unison_count, 5);
    EXPECT_EQ(e->synth.voices[0].outgoing_a.countdown, 0u);  // 10 ms crossfade finished
}

TEST(SynthRender, NanMorphRouteStaysContained) {
    // A NaN matrix cell becomes a route; its morph sum passes the clamps as NaN
    // and must not reach an integer conversion (checked under
    // -fsanitize=float-cast-overflow). Other tracks keep sounding.
    auto e = VoiceEngines::boxed();
    auto p = track_patch_sine();
    // Sources and destinations are numbered from 1 here, hence the two subtractions; the cell
    // index is 4 * 41 + 10 = 174.
    p.mod_matrix[(5 - 1) * 41 + (11 - 1)] = std::nanf("");  // velocity -> oscAWaveformPosition
    voice_engines::synth_set_track_patch(*e, 3, p, SR, 0.0f);
    voice_engines::synth_set_track_patch(*e, 2, track_patch_sine(), SR, 0.0f);
    patch_note_on(*e, 2, 1, 220.0f);
    patch_note_on(*e, 3, 1, 220.0f);
    // Voice 1 is the note on track 3. Its two routes are the vibrato and the NaN cell, which shows
    // that the NaN was not filtered out when the routes were built.
    ASSERT_EQ(e->synth.voices[1].route_count, 2u);
    const auto out = render(*e, {2, 3}, 512);
    // The output examined is that of track 2, the first one listed. Finiteness is tested on its
    // own because peak skips NaN.
    EXPECT_TRUE(std::all_of(out.left.begin(), out.left.end(), [](float x) { return std::isfinite(x); }));
    EXPECT_GT(peak(out.left, 0, 512), 0.1);
    EXPECT_EQ(e->synth.active_voice_count, 2u);
}

TEST(SynthLivePatch, UnisonAndLfoChangesCrossfade) {
    auto e = VoiceEngines::boxed();
    auto p = track_patch_sine();
    p.osc_a.unison_voices = 3;
    p.osc_a.unison_detune_cents = 20.0f;
    p.osc_a.unison_spread = 1.0f;
    voice_engines::synth_set_track_patch(*e, 2, p, SR, 0.0f);
    patch_note_on(*e, 2, 1, 220.0f);
    render(*e, {2}, 300);
    auto& v = e->synth.voices[0];
    // Taken as a copy before the patch change, because v refers to the live voice and its ratios
    // are rewritten.
    const float before_ratio0 = v.osc_a.unison_ratios[0];
    p.osc_a.unison_voices = 5;  // detuned to detuned: blended in place, no rebuild
    p.lfo1.shape = 3;           // sine to square: the sine is crossfaded out
    p.lfo1.phase_deg = 90.0f;
    voice_engines::synth_set_track_patch(*e, 2, p, SR, 0.0f);
    EXPECT_EQ(v.outgoing_a.countdown, 0u);
    // 480 samples are 10 ms at SR. The old set of three voices is kept in the previous_ fields and
    // fades out while the five new ones fade in.
    EXPECT_EQ(v.osc_a.transition_countdown, 480u);
    EXPECT_EQ(v.osc_a.previous_count, 3u);
    EXPECT_EQ(v.osc_a.unison_count, 5);
    EXPECT_FLOAT_EQ(v.osc_a.previous_ratios[0], before_ratio0);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(v.osc_a.previous_gains[i], 1.0f / std::sqrt(3.0f));
    // Entries from previous_count on carry no gain, so they cannot add to the blend.
    EXPECT_EQ(v.osc_a.previous_gains[3], 0.0f);
    EXPECT_EQ(v.outgoing_lfo1.countdown, 480u);
    EXPECT_EQ(v.outgoing_lfo1.lfo.shape, 0);
    EXPECT_EQ(v.lfo1.shape, 3);
    // A change of shape restarts the LFO at its start phase, 90 degrees being pi / 2, and clears
    // its sample counter.
    EXPECT_FLOAT_EQ(v.lfo1.running_phase, static_cast<float>(PI / 2));
    EXPECT_EQ(v.lfo1.sample_counter, 0u);
    const auto out = render(*e, {2}, 960);
    EXPECT_EQ(v.osc_a.transition_countdown, 0u);
    EXPECT_EQ(v.outgoing_lfo1.countdown, 0u);
    EXPECT_GT(peak(out.left, 0, 960), 0.1);
}

TEST(SynthLivePatch, FilterModeReversalStateMachine) {
    auto e = VoiceEngines::boxed();
    voice_engines::synth_set_track_patch(*e, 2, track_patch_sine(), SR, 0.0f);
    patch_note_on(*e, 2, 1, 220.0f);
    render(*e, {2}, 256);
    auto& v = e->synth.voices[0];
    auto with_mode = [](std::uint32_t mode, std::uint8_t enabled = 1) {
        auto p = track_patch_sine();
        p.filter_mode = mode;
        p.filter_enabled = enabled;
        return p;
    };
    // One row of the script. `send` false renders without a new patch, and render_after 0 checks
    // the state right after the patch arrives, before any audio runs.
    struct Step {
        const char* what;
        std::uint32_t mode;
        std::uint8_t enabled;
        bool send;
        std::size_t render_after;
        std::uint8_t expect_mode, expect_previous, expect_pending, expect_filter_on;
        std::uint32_t expect_countdown;
    };
    // 10 ms crossfades (480 samples) without a ramp.
    const Step steps[] = {
        {"lowpass -> highpass starts a crossfade", 1, 1, true, 100, 1, 0, 0, 1, 380},
        {"back to lowpass reverses it", 0, 1, true, 0, 0, 1, 0, 1, 100},
        {"bandpass while running waits", 2, 1, true, 0, 0, 1, 1, 1, 100},
        {"the crossfade runs out, still pending", 2, 1, false, 256, 0, 1, 1, 1, 0},
        {"the next render applies the pending mode", 2, 1, false, 100, 2, 0, 0, 1, 380},
        {"filter off while running waits too", 2, 0, true, 0, 2, 0, 1, 1, 380},
        {"its crossfade runs out", 2, 0, false, 480, 2, 0, 1, 1, 0},
        {"then the filter crossfades to the dry signal", 2, 0, false, 100, 2, 2, 0, 0, 380},
        {"and the filter stage stops after it", 2, 0, false, 480, 2, 2, 0, 0, 0},
    };
    // The rows must run in order, as each starts from the state the one before it left.
    for (const auto& s : steps) {
        if (s.send) voice_engines::synth_set_track_patch(*e, 2, with_mode(s.mode, s.enabled), SR, 0.0f);
        // One render call per row: a pending change is taken up when a render starts, so splitting
        // the frames could apply it within a row.
        if (s.render_after > 0) render(*e, {2}, s.render_after, s.render_after);
        EXPECT_EQ(v.filter_mode, s.expect_mode) << s.what;
        EXPECT_EQ(v.filter_crossfade.previous_mode, s.expect_previous) << s.what;
        EXPECT_EQ(v.filter_crossfade.pending, s.expect_pending) << s.what;
        EXPECT_EQ(v.filter_enabled, s.expect_filter_on) << s.what;
        EXPECT_EQ(v.filter_crossfade.countdown, s.expect_countdown) << s.what;
    }
}

TEST(SynthLivePatch, CutoffGlidesAndRateKeepsPhase) {
    auto e = VoiceEngines::boxed();
    voice_engines::synth_set_track_patch(*e, 2, track_patch_sine(), SR, 0.0f);
    patch_note_on(*e, 2, 1, 220.0f);
    render(*e, {2}, 256);
    auto& v = e->synth.voices[0];
    const float phase = v.lfo1.running_phase;
    synth::set_track_param(*e, 2, "lfo1.rateHz", 6.0f, SR, 0.0f);
    // Exact equality: a new rate changes only the speed from here on, so neither a phase restart
    // nor a crossfade is needed.
    EXPECT_EQ(v.lfo1.running_phase, phase);
    EXPECT_EQ(v.lfo1.rate_hz, 6.0f);
    EXPECT_EQ(v.outgoing_lfo1.countdown, 0u);
    // 50 ms ramp: one-pole in the log domain, time constant 50 ms.
    synth::set_track_param(*e, 2, "filter.cutoffHz", 500.0f, SR, 50.0f);
    // With a ramp the voice still holds the old cutoff until audio is rendered.
    EXPECT_EQ(v.cutoff_hz, 5000.0f);
    render(*e, {2}, 2400, 2400);
    // 2400 samples are one time constant, so 1/e of the log distance remains: 500 * 10^0.368,
    // about 1166 Hz. A glide linear in Hz would be at about 2155.
    const double expect = std::exp(std::log(500.0) + (std::log(5000.0) - std::log(500.0)) * std::exp(-1.0));
    EXPECT_NEAR(v.cutoff_hz, expect, expect * 0.01);
    // The stored patch takes the new value at once, while the sounding voice glides towards it.
    EXPECT_EQ(e->synth.track_patches[2].patch.cutoff_hz, 500.0f);
    // "lfo1.depth" without an LFO 1 route does nothing.
    const auto routes = v.route_count;
    synth::set_track_param(*e, 2, "lfo1.depth", 0.9f, SR, 0.0f);
    EXPECT_EQ(v.route_count, routes);
    EXPECT_FALSE(e->synth.track_patches[2].patch.track_param_value("lfo1.depth").has_value());
}

TEST(SynthLivePatch, TrackParamsGainAndGuards) {
    auto e = VoiceEngines::boxed();
    auto p = track_patch_sine();
    // Ignored: track 64 and unusable sample rates; set_track_param on a disabled slot.
    voice_engines::synth_set_track_patch(*e, 64, p, SR, 0.0f);
    voice_engines::synth_set_track_patch(*e, 2, p, 0.0f, 0.0f);
    synth::set_track_param(*e, 2, "oscA.level", 0.3f, SR, 0.0f);
    EXPECT_FALSE(e->synth.track_patches[2].enabled);
    // lfo1_route names the matrix cell that "lfo1.depth" writes. track_patch_sine fills that cell
    // but leaves lfo1_route at its default, with which the depth parameter has no effect.
    p.lfo1_route = 0;  // LFO 1 -> oscAPitch cell
    voice_engines::synth_set_track_patch(*e, 2, p, SR, 0.0f);
    patch_note_on(*e, 2, 1, 220.0f);
    auto& v = e->synth.voices[0];
    synth::set_track_param(*e, 2, "oscA.level", 0.3f, SR, 0.0f);  // no ramp: now
    EXPECT_FLOAT_EQ(v.osc_a.level, 0.3f);
    synth::set_track_param(*e, 2, "lfo1.depth", 0.75f, SR, 0.0f);
    ASSERT_GE(v.route_count, 1u);
    // The amount of the existing route is replaced, 0.001 becoming 0.75, not added to.
    EXPECT_FLOAT_EQ(v.routes[0].amount, 0.75f);
    synth::set_track_param(*e, 2, "noSuch.param", 1.0f, SR, 0.0f);
    const auto& slot = e->synth.track_patches[2].patch;
    EXPECT_EQ(slot.track_param_value("oscA.level"), 0.3f);
    EXPECT_EQ(slot.track_param_value("lfo1.depth"), 0.75f);
    EXPECT_FALSE(slot.track_param_value("noSuch.param").has_value());
    // Gain glides with the gain coefficient even without a ramp (10 ms time constant).
    p = slot;
    // p was just refreshed from the stored patch, so it contains the level and depth set above and
    // gain is the only difference sent.
    p.gain = 0.5f;
    voice_engines::synth_set_track_patch(*e, 2, p, SR, 0.0f);
    EXPECT_FLOAT_EQ(v.gain_smoother.target, 0.5f);
    EXPECT_FLOAT_EQ(v.gain_smoother.value, 1.0f);
    render(*e, {2}, 480, 480);
    // After one time constant 1/e of the distance is left: 0.5 + 0.5 * 0.368, about 0.684.
    EXPECT_NEAR(v.gain_smoother.value, 0.5f + 0.5f * std::exp(-1.0f), 0.01f);
}

TEST(SynthLivePatch, AmpEnvelopeRetiming) {
    auto e = VoiceEngines::boxed();
    auto p = track_patch_sine();
    p.amp_envelope.release_ms = 100.0f;  // 4800 samples
    voice_engines::synth_set_track_patch(*e, 2, p, SR, 0.0f);
    patch_note_on(*e, 2, 1, 220.0f);
    render(*e, {2}, 512);
    auto& v = e->synth.voices[0];
    // Sustain change on a held note: a 480-sample move to the new level.
    p.amp_envelope.sustain = 0.5f;
    voice_engines::synth_set_track_patch(*e, 2, p, SR, 0.0f);
    render(*e, {2}, 240, 240);
    // Halfway through the move from 1.0 to 0.5.
    EXPECT_NEAR(v.amp_env.level(), 0.75f, 0.01f);
    render(*e, {2}, 480, 480);
    EXPECT_FLOAT_EQ(v.amp_env.level(), 0.5f);
    // Raising the release mid-release scales the remaining time.
    voice_engines::synth_note_off(*e, 2, 1, 0);
    render(*e, {2}, 1200, 1200);  // a quarter of the release: 3600 left, level 0.375
    p.amp_envelope.release_ms = 200.0f;
    voice_engines::synth_set_track_patch(*e, 2, p, SR, 0.0f);
    // A quarter of the release has passed, so three quarters of the new 9600 samples remain: 3600
    // * 200 / 100 = 7200. The fade goes on from the level reached, 0.5 * 0.75 = 0.375, so the
    // change causes no jump.
    EXPECT_EQ(v.amp_env.release, 7200u);
    EXPECT_NEAR(v.amp_env.release_start_level, 0.375f, 1e-3f);
}

TEST(SynthRender, SampleOscillatorFallsSilentAtItsEnd) {
    auto e = VoiceEngines::boxed();
    // Constant data reads as 0.5 at any position, so the output level depends on gains alone. The
    // slot holds plain pointers into this vector, which must keep its storage while rendering.
    std::vector<float> data(4800, 0.5f);
    auto& slot = e->sampler_buffers[0];
    slot.left = data.data();
    slot.right = data.data();
    slot.frames = data.size();
    // The patch finds the buffer by this id, not by its index: buffer_id is 3 while the slot is 0.
    slot.id = 3;
    slot.registered = true;
    auto p = synth::voice_alloc::default_patch(0);
    p.osc_a.sample_mode = 1;
    p.osc_a.buffer_id = 3;
    // Without pitch tracking the 440 Hz note does not change the playback speed. One frame is used
    // per output sample, so frames 480 to 2400 last 1920 samples.
    p.osc_a.pitch_tracking = 0;
    p.osc_a.start_ms = 10.0f;  // frame 480
    p.osc_a.end_ms = 50.0f;    // frame 2400
    voice_engines::synth_set_track_patch(*e, 1, p, SR, 0.0f);
    patch_note_on(*e, 1, 1, 440.0f);
    const auto out = render(*e, {1}, 4096);
    const double expect = 0.5 * std::cos(PI / 4);  // constant sample, centre pan
    EXPECT_NEAR(out.left[1000], expect, 1e-3);
    EXPECT_NEAR(out.left[1900], expect, 1e-3);
    EXPECT_EQ(peak(out.left, 1925, 4096), 0.0);  // 1920 frames played, then silence
    EXPECT_TRUE(e->synth.voices[0].active);      // the envelope continues
}

TEST(SynthTelemetry, FocusVoiceAndTargetAmounts) {
    auto e = VoiceEngines::boxed();
    auto p = track_patch_sine();
    p.mod_matrix[4 * 41 + 2] = 0.5f;  // velocity -> oscALevel
    voice_engines::synth_set_track_patch(*e, 5, p, SR, 0.0f);
    e->synth.telemetry_focus_track = 5;
    render(*e, {5}, 64);
    // The focus track has no voice yet, so there is nothing to report.
    EXPECT_FALSE(e->synth.telemetry.has_value());
    patch_note_on(*e, 5, 1, 220.0f, 0.8f);
    render(*e, {5}, 64);
    patch_note_on(*e, 5, 2, 330.0f, 0.8f);
    render(*e, {5}, 64);
    ASSERT_TRUE(e->synth.telemetry.has_value());
    const auto& t = *e->synth.telemetry;
    EXPECT_EQ(t.voice_id, 2u);  // the newer note
    // Route amount times velocity: 0.5 * 0.8. target_amounts is indexed by the matrix column from
    // 0, whereas sources below uses the source number counted from 1, where velocity is 5.
    EXPECT_NEAR(t.target_amounts[2], 0.4f, 1e-6f);
    EXPECT_FLOAT_EQ(t.sources[5], 0.8f);
    EXPECT_TRUE(t.filter_enabled);
    EXPECT_EQ(t.amp.stage, synth::telemetry::STAGE_ATTACK);  // 64 of its 96 attack samples
    // The last of the 64 samples has index 63, so progress is about 0.656.
    EXPECT_NEAR(t.amp.progress, 63.0f / 96.0f, 0.02f);
}

TEST(SynthRender, NoAllocationWith128UnisonVoices) {
    auto e = VoiceEngines::boxed();
    auto p = track_patch_sine();
    p.osc_a.unison_voices = 8;
    p.osc_a.unison_detune_cents = 30.0f;
    p.osc_a.unison_spread = 1.0f;
    p.osc_b = p.osc_a;
    p.osc_b.waveform_position = 2.0f;
    p.noise_enabled = 1;
    p.noise_level = 0.1f;
    p.sub_enabled = 1;
    p.sub_level = 0.3f;
    (void)dsp::wavetable_osc::classic_table();
    const auto records = voice_test::track_records({1, 2});
    std::vector<float> l(2 * 256), r(2 * 256);
    // The table, the records and the buffers are all prepared above, so that their allocations are
    // not counted. From here on, patch changes, note starts and rendering must manage without the
    // heap.
    test_support::AllocGuard guard;
    voice_engines::synth_set_track_patch(*e, 1, p, SR, 0.0f);
    for (std::uint32_t i = 0; i < 128; ++i) {
        note_on(*e, 2, i, 100.0f + 10.0f * i, i % 4);
    }
    for (std::uint32_t i = 0; i < 64; ++i) {
        // Moved by hand after the notes were started, so the patch change further down meets 64
        // sounding voices and has to start crossfades on them.
        e->synth.voices[i].track_id = 1;  // half the voices on the patched track
    }
    synth::render_into_inputs(e->synth, e->sampler_buffers, l.data(), r.data(), 256, 256, SR, records.data(), 2);
    p.filter_mode = 2;
    p.osc_a.unison_voices = 3;
    // Changes the filter mode and the unison count under a 20 ms ramp, so the next render runs old
    // and new settings side by side.
    voice_engines::synth_set_track_patch(*e, 1, p, SR, 20.0f);
    synth::render_into_inputs(e->synth, e->sampler_buffers, l.data(), r.data(), 256, 256, SR, records.data(), 2);
    voice_engines::synth_all_notes_off(*e);
    synth::render_into_inputs(e->synth, e->sampler_buffers, l.data(), r.data(), 256, 256, SR, records.data(), 2);
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.frees(), 0u);
    // The notes are released but still counted, since one block of 256 samples is too short to
    // finish their release.
    EXPECT_EQ(e->synth.active_voice_count, 128u);
    // The range covers both tracks: samples 0 to 255 belong to track 1 and 256 to 511 to track 2.
    EXPECT_GT(peak(l, 0, 512), 0.0);
}

}  // namespace

}  // namespace synth_render_test
