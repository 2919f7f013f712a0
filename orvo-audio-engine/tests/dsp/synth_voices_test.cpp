// Synth voices: seeds, note-on values, allocation, stealing and retriggers,
// note-offs and kills, unison detune, voice builds and the slot planner.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "synth/osc_transition.h"
#include "synth/util.h"
#include "synth/voice_alloc.h"
#include "synth/voice_build.h"
#include "voice_engines.h"

namespace synth_voices_test {

namespace {

using voice_engines::VoiceEngines;
// The sample counts asserted at this rate follow as milliseconds times 48: 2 ms is 96, 3 ms is 144
// and 80 ms is 3840.
constexpr float SR = 48000.0f;

// Independent statement of the seed finaliser.
std::uint32_t mix(std::uint32_t x) {
    // Each xor-shift can be undone and both multipliers are odd, so two different inputs cannot
    // give the same output; 0 stays 0.
    x ^= x >> 16;
    // The product is formed in 64 bits and cut to its low 32, which makes the wrap modulo 2^32
    // explicit.
    x = static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * 0x7FEB352Du);
    x ^= x >> 15;
    x = static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * 0x846CA68Bu);
    x ^= x >> 16;
    return x;
}

// Fixes the parameters most tests don't care about, leaving identity, scope, pitch, waveform and
// rate to vary. The engine's result is passed through: the tests expect 0 for a placed note and -1
// for a refused one.
std::int32_t note_on(VoiceEngines& e, std::uint32_t track, std::uint32_t id, std::int32_t scope, float hz = 440.0f,
                     std::uint32_t waveform = 0, float sr = SR) {
    // The filter is off here. The 2.0f and 80.0f are attack and release in milliseconds, so a
    // voice from this helper reaches its sustain level of 1.0 soon after 96 samples and carries a
    // release of 3840.
    return voice_engines::synth_note_on_scoped(e, track, id, scope, waveform, 0, hz, 1.0f, 0.0f, 0.0f, 2.0f, 0.0f, 1.0f,
                                               80.0f, 0, 1000.0f, 0.7f, 5, 400, 0.5f, 150, 5, 400, 0.5f, 150, sr);
}

TEST(SynthVoiceSeed, WorkedValues) {
    struct Case {
        std::uint32_t track, voice, counter;
    };
    // The largest voice id makes the multiplication wrap, and counter 0 contributes nothing to the
    // xor because mix(0) is 0.
    const Case cases[] = {{0, 0, 1}, {3, 7, 2}, {63, 0xFFFFFFFFu, 12345}, {1000, 42, 0}};
    for (const auto& c : cases) {
        // Track and counter are each mixed on their own and the voice id is multiplied by an odd
        // constant; the three words are then joined by xor and mixed once more.
        const std::uint32_t expect =
            mix(mix(c.track ^ 0x85EBCA6Bu) ^ static_cast<std::uint32_t>(std::uint64_t{c.voice} * 0x9E3779B9u) ^
                mix(c.counter));
        EXPECT_EQ(synth::voice_alloc::voice_seed(c.track, c.voice, c.counter), expect);
        EXPECT_EQ(synth::util::lowbias(c.counter), mix(c.counter));
    }
    auto e = VoiceEngines::boxed();
    ASSERT_EQ(note_on(*e, 3, 7, 0), 0);
    // The first note on a new engine is stamped 1, not 0, so the counter moves on before the seed
    // is computed from it.
    EXPECT_EQ(e->synth.voices[0].seed, synth::voice_alloc::voice_seed(3, 7, 1));
    EXPECT_EQ(e->synth.voices[0].note_on_sequence, 1u);
    EXPECT_EQ(e->synth.voices[0].build_state, synth::voice::BUILD_POPULATED);
}

TEST(SynthNoteOn, FrequencyClampsAndNoteNumbers) {
    struct Case {
        float hz, sr, expect_hz;
        std::uint32_t note;
    };
    // Pitch is held between 20 Hz and the lower of 12000 Hz and 0.45 times the sample rate. At 48
    // kHz the second bound is 21600 Hz, so 12000 decides; at 22.05 kHz it is 9922.5 Hz and takes
    // over.
    const Case cases[] = {
        {5.0f, 48000.0f, 20.0f, 15},    {15000.0f, 48000.0f, 12000.0f, 126}, {15000.0f, 22050.0f, 9922.5f, 123},
        {440.0f, 48000.0f, 440.0f, 69}, {261.63f, 48000.0f, 261.63f, 60},
    };
    for (const auto& c : cases) {
        auto e = VoiceEngines::boxed();
        ASSERT_EQ(note_on(*e, 1, 1, 0, c.hz, 0, c.sr), 0);
        EXPECT_FLOAT_EQ(e->synth.voices[0].frequency_hz, c.expect_hz);
        // The note number comes from the clamped pitch, not the requested one: 5 Hz becomes 20 Hz,
        // which gives 15.49 and rounds to 15, whereas 5 Hz itself would end at 0.
        const auto n = static_cast<std::uint32_t>(
            std::clamp(std::round(12.0 * std::log2(c.expect_hz / 440.0) + 69.0), 0.0, 127.0));
        EXPECT_EQ(e->synth.voices[0].note_number, n);
        EXPECT_EQ(n, c.note);
    }
    auto e = VoiceEngines::boxed();
    // One engine takes the four refused calls in turn, so the zero counters checked afterwards
    // show that a refusal uses up neither a stamp nor a slot.
    for (float bad : {0.0f, -48000.0f, NAN, INFINITY}) EXPECT_EQ(note_on(*e, 1, 1, 0, 440.0f, 0, bad), -1);
    EXPECT_EQ(e->synth.note_on_counter, 0u);
    EXPECT_EQ(e->synth.active_voice_count, 0u);
}

TEST(SynthNoteOn, WaveformCodesAndFilterModes) {
    // Waveform codes are not in morph order: code 1 sits at position 2, code 2 at 3 and code 3 at
    // 1. An unknown code such as 7 falls back to position 0. The NearestWaveform test checks the
    // opposite mapping, so the two tables must change together.
    const std::pair<std::uint32_t, float> waves[] = {{0, 0.0f}, {1, 2.0f}, {2, 3.0f}, {3, 1.0f}, {7, 0.0f}};
    for (auto [code, pos] : waves) {
        auto e = VoiceEngines::boxed();
        ASSERT_EQ(note_on(*e, 1, 1, 0, 440.0f, code), 0);
        EXPECT_FLOAT_EQ(e->synth.voices[0].osc_a.morph_position, pos) << code;
    }
    auto e = VoiceEngines::boxed();
    // Amplitude 9, pan -3, cutoff 30000 Hz and q 50 are beyond their ranges on purpose; the note
    // is still placed, with each value brought to its nearest bound. The cutoff bound follows the
    // sample rate: 0.45 x 48000 = 21600 Hz.
    voice_engines::synth_note_on_scoped(*e, 1, 1, 0, 0, 1, 440.0f, 9.0f, -3.0f, 0, 2, 0, 1, 80, 9, 30000.0f, 50.0f, 5,
                                        400, 0.5f, 150, 5, 400, 0.5f, 150, SR);
    const auto& v = e->synth.voices[0];
    EXPECT_EQ(v.filter_enabled, 1);
    EXPECT_EQ(v.filter_mode, 0);               // mode 9 is lowpass
    EXPECT_FLOAT_EQ(v.cutoff_hz, 0.45f * SR);  // clamped
    EXPECT_FLOAT_EQ(v.q, 12.0f);
    EXPECT_FLOAT_EQ(v.amplitude, 4.0f);
    EXPECT_FLOAT_EQ(v.pan, -1.0f);
    EXPECT_EQ(v.amp_env.attack, 96u);     // 2 ms
    EXPECT_EQ(v.amp_env.release, 3840u);  // 80 ms
    EXPECT_EQ(v.env2.decay, 19200u);
}

// A retrigger does not reuse the sounding slot while another is free. The earlier voice stays
// active and fades out in slot 0 while the new note starts in slot 1, so one identity briefly
// occupies two voices.
TEST(SynthVoiceAlloc, RetriggerGivesTheEarlierNoteA3msRelease) {
    auto e = VoiceEngines::boxed();
    ASSERT_EQ(note_on(*e, 1, 5, 0), 0);
    // No audio is rendered here, so the envelope is moved by hand. Sample 1000 lies past the
    // 96-sample attack, which is why the release is expected to start from the full level of 1.0.
    e->synth.voices[0].amp_env.position = 1000;
    ASSERT_EQ(note_on(*e, 1, 5, 0), 0);
    const auto& first = e->synth.voices[0];
    EXPECT_TRUE(first.active);
    EXPECT_TRUE(first.amp_env.released());
    EXPECT_EQ(first.amp_env.release_start, 1000u);
    EXPECT_EQ(first.amp_env.release, 144u);  // 3 ms at 48 kHz
    EXPECT_FLOAT_EQ(first.amp_env.release_start_level, 1.0f);
    EXPECT_TRUE(first.env2.released());
    EXPECT_TRUE(e->synth.voices[1].active);
    EXPECT_FALSE(e->synth.voices[1].amp_env.released());
    EXPECT_EQ(e->synth.active_voice_count, 2u);
}

// Slots of a 4-voice engine: scope, amp position, released; which slot a note-on of `scope` takes.
struct StealCase {
    const char* what;
    std::array<std::int32_t, 4> scopes;
    // Written straight into the amp envelope. Between voices that rank equally by scope and
    // release state, the largest position is taken first.
    std::array<std::uint32_t, 4> positions;
    // A true entry sets release_start to 0, which is enough for the voice to count as released.
    std::array<bool, 4> released;
    std::int32_t scope;
    std::int32_t expect_slot;  // -1: no slot
};

TEST(SynthVoiceAlloc, StealOrderAndMonitorProtection) {
    // Scope 1 is the monitor. Scope outranks release state, and release state outranks position.
    // In "own scope first" slot 2, held at 20, is taken although slot 1 is released at 9000,
    // because slot 1 has another scope. In "released before held" slot 1 at 10 goes before slot 0
    // at 900.
    const StealCase cases[] = {
        {"released before held", {0, 0, 0, 0}, {900, 10, 800, 700}, {false, true, false, false}, 0, 1},
        {"largest released position", {0, 0, 0, 0}, {10, 50, 40, 900}, {true, true, true, false}, 0, 1},
        {"largest held position", {0, 0, 0, 0}, {10, 500, 40, 90}, {false, false, false, false}, 0, 1},
        {"equal positions: the older note", {0, 0, 0, 0}, {70, 70, 70, 70}, {false, false, false, false}, 0, 0},
        {"own scope first", {2, 0, 2, 2}, {10, 9000, 20, 5}, {false, true, false, false}, 2, 2},
        {"other scopes, never monitor", {1, 1, 0, 1}, {900, 900, 5, 900}, {true, true, false, true}, 2, 2},
        {"only monitor voices: no slot", {1, 1, 1, 1}, {900, 900, 900, 900}, {true, true, true, true}, 0, -1},
        {"monitor steals anything", {0, 0, 0, 0}, {1, 2, 3, 900}, {false, false, false, false}, 1, 3},
    };
    for (const auto& c : cases) {
        auto e = VoiceEngines::boxed();
        // With the limit at four, the four notes of the loop below fill the engine and the next
        // note-on has to steal or be refused.
        e->synth.configure(4);
        for (std::uint32_t i = 0; i < 4; ++i) {
            // Ids 100 to 103 differ from each other and from the later probe on track 9, so no
            // retrigger releases a voice and disturbs the states set here.
            ASSERT_EQ(note_on(*e, 1, 100 + i, c.scopes[i]), 0);
            e->synth.voices[i].amp_env.position = c.positions[i];
            if (c.released[i]) e->synth.voices[i].amp_env.release_start = 0;
        }
        const std::uint32_t steals = e->synth.steal_count;
        const std::int32_t r = note_on(*e, 9, 1, c.scope);
        if (c.expect_slot < 0) {
            EXPECT_EQ(r, -1) << c.what;
            // A refused note must leave the steal counter alone.
            EXPECT_EQ(e->synth.steal_count, steals) << c.what;
            continue;
        }
        ASSERT_EQ(r, 0) << c.what;
        EXPECT_EQ(e->synth.voices[c.expect_slot].track_id, 9u) << c.what;
        EXPECT_EQ(e->synth.steal_count, steals + 1) << c.what;
        // A steal swaps one voice for another, so the active count stays at the limit.
        EXPECT_EQ(e->synth.active_voice_count, 4u) << c.what;
    }
}

TEST(SynthNoteOff, ReleasesMatchingIdentitiesOnly) {
    auto e = VoiceEngines::boxed();
    note_on(*e, 1, 5, 0);
    e->synth.voices[0].amp_env.position = 500;
    // Two held voices of one identity (the second written directly: a note-on would retrigger the first).
    e->synth.voices[1] = e->synth.voices[0];
    // The copy above went around the note-on, so the active count has to be raised by hand to
    // agree with the two active slots.
    e->synth.active_voice_count = 2;
    note_on(*e, 1, 5, 1);  // same track and id, other scope
    voice_engines::synth_note_off(*e, 1, 6, 0);
    // Id 6 matches nothing. The note with scope 1 landed in slot 2, as slots 0 and 1 were already
    // active.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(e->synth.voices[i].amp_env.released());
    voice_engines::synth_note_off(*e, 1, 5, 0);
    EXPECT_TRUE(e->synth.voices[0].amp_env.released());
    EXPECT_TRUE(e->synth.voices[1].amp_env.released());
    EXPECT_FALSE(e->synth.voices[2].amp_env.released());
    // A note-off keeps the voice's 80 ms release, unlike a retrigger, which shortens it to 3 ms.
    EXPECT_EQ(e->synth.voices[0].amp_env.release, 3840u);  // its own release length stays
    // Slot 2 was left held by the matching note-off because of its scope; this call ignores
    // identity and scope.
    voice_engines::synth_all_notes_off(*e);
    EXPECT_TRUE(e->synth.voices[2].amp_env.released());
}

TEST(SynthKill, ByScopeAndAll) {
    auto e = VoiceEngines::boxed();
    note_on(*e, 1, 1, 0);
    note_on(*e, 1, 2, 3);
    note_on(*e, 1, 3, 0);
    note_on(*e, 1, 4, 3);
    // A kill skips the release: the voices in slots 1 and 3 become inactive at once and their
    // build state returns to idle.
    voice_engines::synth_kill_voices_by_scope(*e, 3);
    EXPECT_EQ(e->synth.active_voice_count, 2u);
    EXPECT_TRUE(e->synth.voices[0].active);
    EXPECT_FALSE(e->synth.voices[1].active);
    EXPECT_EQ(e->synth.voices[1].build_state, synth::voice::BUILD_IDLE);
    voice_engines::synth_kill_voices(*e);
    EXPECT_EQ(e->synth.active_voice_count, 0u);
    for (const auto& v : e->synth.voices) EXPECT_FALSE(v.active);
}

TEST(SynthUnison, DetuneRatios) {
    std::array<float, 8> r{};
    // The detune is the full width between the outermost voices, so 20 cents puts two voices at
    // -10 and +10. Entries past the voice count are set to 1.
    synth::util::unison_detune_ratios(r, 2, 20.0f);
    EXPECT_FLOAT_EQ(r[0], std::exp2(-10.0f / 1200.0f));
    EXPECT_FLOAT_EQ(r[1], std::exp2(10.0f / 1200.0f));
    EXPECT_FLOAT_EQ(r[2], 1.0f);
    synth::util::unison_detune_ratios(r, 3, 50.0f);
    EXPECT_FLOAT_EQ(r[1], 1.0f);
    EXPECT_FLOAT_EQ(r[2], std::exp2(25.0f / 1200.0f));
    synth::util::unison_detune_ratios(r, 5, 40.0f);  // inner voices crowd toward the centre
    // With five voices and 40 cents the outer pair sits at 20 cents. The inner pair is halfway
    // out, and the curve (e^(1.5x) - 1) / (e^1.5 - 1) at x = 0.5 gives about 0.32, so it lands
    // near 6.4 cents instead of an even 10.
    const double inner = (std::exp(0.75) - 1.0) / (std::exp(1.5) - 1.0) * 20.0;
    EXPECT_NEAR(r[3], std::exp2(inner / 1200.0), 1e-6);
    // A single voice, or several without detune, must give exactly 1, hence the comparison without
    // tolerance.
    for (auto [count, detune] : {std::pair{1, 30.0f}, std::pair{4, 0.0f}}) {
        synth::util::unison_detune_ratios(r, static_cast<std::uint8_t>(count), detune);
        for (float x : r) EXPECT_EQ(x, 1.0f);
    }
    // Transition ratios blend from the previous ones by countdown / length.
    synth::voice::OscillatorVoice osc;
    osc.unison_count = 2;
    osc.unison_ratios = {1.0f, 1.2f, 1, 1, 1, 1, 1, 1};
    osc.previous_ratios = {0.8f, 1.0f, 1.4f, 1, 1, 1, 1, 1};
    osc.previous_count = 3;
    osc.transition_countdown = 25;
    osc.transition_length = 100;
    // The previous ratios weigh 25 / 100 = 0.25. Entry 0 is 0.75 x 1.0 + 0.25 x 0.8 = 0.95. Entry
    // 2 is beyond the new count of 2 but within the previous 3, so it still blends from 1.4
    // towards 1 and gives 1.1.
    synth::osc_transition::unison_ratios(r, osc);
    EXPECT_FLOAT_EQ(r[0], 0.95f);
    EXPECT_FLOAT_EQ(r[1], 1.15f);
    EXPECT_FLOAT_EQ(r[2], 1.1f);
    EXPECT_FLOAT_EQ(r[3], 1.0f);
}

synth::patch::SynthPatchSnapshot patch_with_osc_a() {
    auto p = synth::voice_alloc::default_patch(0);
    return p;
}

TEST(SynthVoiceBuild, PatchValues) {
    synth::voice::SynthVoice v;
    auto p = patch_with_osc_a();
    // Twelve voices are reduced to eight, the length of the per-voice ratio and phase arrays.
    p.osc_a.unison_voices = 12;
    p.osc_a.unison_detune_cents = 30.0f;
    p.osc_a.octave = 1;
    p.sub_enabled = 1;
    // The sub octave counts from oscillator A's own: one octave up gives ratio 2, and two down
    // from there gives 0.5.
    p.sub_octave = -2;
    p.sub_level = 3.0f;
    p.keytrack = 1.0f;
    p.velocity_to_filter = 0.5f;
    // Velocity acts in two places. With a filter amount of 0.5, velocity 0 halves the filter
    // factor, and it silences the gain whatever the patch gain is. The later builds use velocity
    // 1, where gain 2 passes through and gain 10 stops at 4.
    p.velocity = 0.0f;
    p.gain = 10.0f;
    p.lfo1.fade_in_ms = 500.0f;
    p.lfo1.shape = 9;
    // A negative phase wraps into the positive turn: -90 degrees becomes 270, which is 1.5 pi.
    p.lfo1.phase_deg = -90.0f;
    p.noise_enabled = 1;
    // The id has to be in place before the build, since the noise generator's starting state is
    // derived from it.
    v.voice_id = 3;
    synth::voice_build::populate_voice_from_patch({}, v, 72, p, 880.0f, SR, 2.0, 90.0f);
    EXPECT_EQ(v.osc_a.unison_count, 8);
    EXPECT_FLOAT_EQ(v.osc_a.pitch_ratio, 2.0f);
    EXPECT_FLOAT_EQ(v.sub.ratio, 0.5f);  // two octaves below oscillator A
    EXPECT_FLOAT_EQ(v.sub.level, 1.0f);
    EXPECT_FLOAT_EQ(v.keytrack_factor, 2.0f);  // note 72, keytrack 1
    EXPECT_FLOAT_EQ(v.velocity_filter_factor, 0.5f);
    EXPECT_FLOAT_EQ(v.gain_smoother.value, 0.0f);  // velocity 0
    EXPECT_EQ(v.lfo1.fade_in_samples, 24000u);     // 500 ms at 48 kHz, not 500 samples
    EXPECT_EQ(v.lfo1.shape, 0);
    EXPECT_NEAR(v.lfo1.running_phase, 1.5f * 3.14159265f, 1e-5f);
    EXPECT_EQ(v.noise.state, 3u * 0x9E3779B9u + 1u);
    EXPECT_FLOAT_EQ(v.note_on_beat, 3.0f);  // 90 BPM x 2 s
    for (int i = 0; i < 8; ++i) {
        EXPECT_GE(v.osc_a.unison_phases[i], 0.0f);
        EXPECT_LT(v.osc_a.unison_phases[i], 6.2831854f);
    }
    EXPECT_NE(v.osc_a.unison_phases[0], v.osc_a.unison_phases[1]);
    p.velocity = 1.0f;
    p.gain = 2.0f;
    synth::voice_build::populate_voice_from_patch({}, v, 48, p, 220.0f, SR, 0.0, 120.0f);
    EXPECT_FLOAT_EQ(v.gain_smoother.value, 2.0f);
    EXPECT_FLOAT_EQ(v.keytrack_factor, 0.5f);
    p.gain = 10.0f;
    synth::voice_build::populate_voice_from_patch({}, v, 48, p, 220.0f, SR, 0.0, 120.0f);
    EXPECT_FLOAT_EQ(v.gain_smoother.value, 4.0f);
    // Coherent unison: all ratios 1 and phases 0.
    p.osc_a.unison_detune_cents = 0.0f;
    // The voice still holds the spread phases of the previous build, so the zeros below show that
    // a build rewrites them. The unison count remains eight; zero detune alone makes the voices
    // coherent.
    synth::voice_build::populate_voice_from_patch({}, v, 48, p, 220.0f, SR, 0.0, 120.0f);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(v.osc_a.unison_ratios[i], 1.0f);
        EXPECT_EQ(v.osc_a.unison_phases[i], 0.0f);
    }
}

TEST(SynthVoiceBuild, NearestWaveform) {
    // Positions 0.5 and 2.5 both go to the lower neighbour, giving codes 0 and 1. Positions
    // outside 0 to 3 take the nearest end, so 9 yields code 2 and -1 yields code 0.
    const std::pair<float, std::uint8_t> cases[] = {{0.0f, 0}, {0.49f, 0}, {0.5f, 0}, {1.4f, 3},
                                                    {2.5f, 1}, {2.6f, 2},  {9.0f, 2}, {-1.0f, 0}};
    for (auto [m, code] : cases) EXPECT_EQ(synth::voice_build::nearest_waveform(m), code) << m;
}

TEST(SynthVoiceBuild, SampleOscillator) {
    auto e = VoiceEngines::boxed();
    // The slot below stores plain pointers into this vector, so it must neither be resized nor
    // destroyed while the oscillator is being built from it.
    std::vector<float> data(48000, 0.25f);
    auto& slot = e->sampler_buffers[7];
    slot.left = data.data();
    slot.right = data.data();
    slot.frames = data.size();
    // The id differs from the slot index 7 on purpose: an oscillator finds its buffer by id,
    // through buffer_id.
    slot.id = 11;
    slot.sample_rate = 24000.0f;
    slot.registered = true;
    synth::patch::OscillatorPatch o;
    o.enabled = 1;
    o.sample_mode = 1;
    o.buffer_id = 11;
    // Note 60 is about 261.6256 Hz, so playing that pitch leaves the ratio at 1 and the increment
    // shows just the rate conversion, 24000 / 48000 = 0.5. An octave higher doubles it.
    o.root_midi_note = 60;
    o.level = 0.5f;
    o.pitch_tracking = 1;
    o.start_ms = 100.0f;
    synth::voice::OscillatorVoice osc;
    const float r = 0.5f;  // 24 kHz buffer at 48 kHz
    synth::voice_build::build_oscillator_voice(osc, e->sampler_buffers, o, 1, 261.6256f, SR);
    EXPECT_NEAR(osc.increment, r, 1e-4f);
    // The offset is counted in engine samples: 100 ms x 48 = 4800, where the buffer's own 24 kHz
    // would give 2400.
    EXPECT_FLOAT_EQ(osc.start_frame, 4800.0f);  // 100 ms at the engine rate
    EXPECT_FLOAT_EQ(osc.end_frame, 47999.0f);
    EXPECT_EQ(osc.sample_positions[0], 4800.0);
    synth::voice_build::build_oscillator_voice(osc, e->sampler_buffers, o, 1, 523.2511f, SR);
    EXPECT_NEAR(osc.increment, 2 * r, 1e-4f);
    // 20 kHz would need an increment of about 38, so the upper limit of 8 applies.
    synth::voice_build::build_oscillator_voice(osc, e->sampler_buffers, o, 1, 20000.0f, SR);
    EXPECT_FLOAT_EQ(osc.increment, 8.0f);
    o.start_ms = 5000.0f;  // beyond the buffer: end = start
    // 5000 ms is frame 240000, far beyond the last frame 47999; the end moves to the start,
    // leaving an empty region.
    synth::voice_build::build_oscillator_voice(osc, e->sampler_buffers, o, 1, 440.0f, SR);
    EXPECT_FLOAT_EQ(osc.end_frame, osc.start_frame);
    o.buffer_id = 99;  // not registered
    o.start_ms = 0.0f;
    synth::voice_build::build_oscillator_voice(osc, e->sampler_buffers, o, 1, 261.6256f, SR);
    // Without a buffer there is no region, and the rate conversion drops out too: the increment at
    // the root pitch is 1 instead of 0.5.
    EXPECT_FLOAT_EQ(osc.end_frame, 0.0f);
    EXPECT_NEAR(osc.increment, 1.0f, 1e-4f);
}

// ---- slot planning for a run of note-ons ----

struct Note {
    // Track, voice and scope together form the identity that a retrigger compares.
    std::uint32_t track;
    std::uint32_t voice;
    std::int32_t scope;
};

// A run of note-ons as the patch note-on applies them one by one: allocate,
// then a fresh voice stamped with the next counter value copied into the slot.
void place_one_by_one(synth::engine::SynthEngine& s, const std::vector<Note>& notes) {
    namespace va = synth::voice_alloc;
    for (const Note& n : notes) {
        const va::SlotChoice c = va::allocate_voice_slot(s, n.track, n.voice, n.scope, SR);
        // A refused note does not reach begin_voice, so it takes no stamp and later notes keep
        // consecutive ones.
        if (c.outcome == va::OUTCOME_NO_SLOT) continue;
        s.voices[c.slot] = va::begin_voice(s, n.track, n.voice, n.scope);
        // The count grows just for a free slot; in a stolen one the new voice replaces an active
        // one.
        if (c.outcome == va::OUTCOME_FREE) s.active_voice_count += 1;
    }
}

// The same run through the planner: decisions first, then the fresh slots.
void place_planned(synth::engine::SynthEngine& s, const std::vector<Note>& notes) {
    namespace va = synth::voice_alloc;
    va::SlotPlanner planner(s);
    // Indexed by slot, so when several notes of the run land in one slot the last overwrites the
    // others and is the one built below.
    std::vector<Note> placed(s.voices.size());
    for (const Note& n : notes) {
        const va::SlotChoice c = planner.allocate(n.track, n.voice, n.scope);
        if (c.outcome != va::OUTCOME_NO_SLOT) placed[c.slot] = n;
    }
    // This function sets none of the engine's counters itself, so they have to come from the
    // commit. It runs before the loop, whose new voices then overwrite their slots.
    planner.commit(s, SR);
    for (std::size_t i = 0; i < planner.limit(); ++i) {
        // A slot that received no new note keeps the voice it held before the run.
        if (!planner.fresh(i)) continue;
        const Note& n = placed[i];
        // The stamp comes from the planner because notes that lost their slot during the run used
        // up stamps as well, though they are not built. The seed depends on the stamp.
        s.voices[i] = va::begin_voice_at(n.track, n.voice, n.scope, planner.stamp(i));
        // A voice started in this run may be retriggered later in the same run. Its release has to
        // follow the assignment above, which would otherwise wipe it out.
        if (planner.retriggered(i)) va::retrigger_release(s.voices[i], SR);
    }
}

// The slots both ways agree: identity, stamp, seed and every release.
void expect_same_slots(const synth::engine::SynthEngine& one_by_one, const synth::engine::SynthEngine& planned,
                       const char* what) {
    EXPECT_EQ(planned.note_on_counter, one_by_one.note_on_counter) << what;
    EXPECT_EQ(planned.steal_count, one_by_one.steal_count) << what;
    EXPECT_EQ(planned.active_voice_count, one_by_one.active_voice_count) << what;
    for (std::size_t i = 0; i < one_by_one.voices.size(); ++i) {
        const auto& x = one_by_one.voices[i];
        const auto& y = planned.voices[i];
        // A failed ASSERT leaves this helper alone, so the calling test goes on with its next
        // case.
        ASSERT_EQ(y.active, x.active) << what << " slot " << i;
        EXPECT_EQ(y.track_id, x.track_id) << what << " slot " << i;
        EXPECT_EQ(y.voice_id, x.voice_id) << what << " slot " << i;
        EXPECT_EQ(y.scope, x.scope) << what << " slot " << i;
        EXPECT_EQ(y.seed, x.seed) << what << " slot " << i;
        EXPECT_EQ(y.note_on_sequence, x.note_on_sequence) << what << " slot " << i;
        EXPECT_EQ(y.amp_env.release_start, x.amp_env.release_start) << what << " slot " << i;
        EXPECT_EQ(y.amp_env.release, x.amp_env.release) << what << " slot " << i;
        // Levels are compared exactly: both ways must arrive at the same float, not merely a close
        // one.
        EXPECT_EQ(y.amp_env.release_start_level, x.amp_env.release_start_level) << what << " slot " << i;
        EXPECT_EQ(y.env2.release_start, x.env2.release_start) << what << " slot " << i;
        EXPECT_EQ(y.env3.release_start_level, x.env3.release_start_level) << what << " slot " << i;
    }
}

struct PlanCase {
    const char* what;
    std::uint32_t limit;
    std::uint32_t held;           // voices sounding before the run (slots 0..held-1)
    std::uint32_t counter_start;  // note-on counter before those voices
    std::uint32_t position_base;  // amp envelope positions of the held voices start here
    std::size_t notes;
    std::uint32_t identities;  // note identities drawn from this many (retriggers when small)
    // When non-zero, some held voices carry stamps up to this far ahead of
    // the counter (started some 2^32 notes ago): the oldest until the
    // counter reaches their stamp, then the youngest.
    std::uint32_t stamps_ahead = 0;
};

TEST(SynthSlotPlanner, DecidesAsAllocationOneByOne) {
    // Several rows sit on number limits. A counter starting at 0xFFFFFFF0 reaches 0 as the
    // sixteenth held voice starts, so stamps near 2^32 must still rank as older than the run's
    // small ones. Positions from NOT_RELEASED - 3 upwards include the mark itself, as the loop
    // adds 0 to 3.
    const PlanCase cases[] = {
        {"one slot", 1, 1, 0, 10, 7, 3},
        {"free slots first, then steals", 7, 3, 0, 100, 40, 50},
        {"retriggers in a small engine", 4, 4, 0, 100, 60, 3},
        {"a full engine, long run", 128, 128, 0, 500, 2048, 4096},
        {"a full engine, retriggers", 128, 128, 0, 500, 600, 40},
        {"counter wrapping during the run", 16, 16, 0xFFFFFFF0u, 100, 80, 30},
        {"positions beyond the released bonus", 8, 8, 0, 1'500'000'000u, 30, 12},
        {"positions at the not-released mark", 6, 6, 0, synth::voice::NOT_RELEASED - 3, 30, 5},
        {"empty engine", 128, 0, 0, 0, 300, 500},
        {"ages wrapping during the run", 40, 40, 0, 100, 120, 60, 10},
        {"ages wrapping in a full engine", 128, 128, 0xFFFFFF00u, 100, 700, 4096, 400},
    };
    for (const auto& c : cases) {
        // The seed depends on the case alone, so a failing run repeats with the same notes and
        // voices.
        std::mt19937 rng(static_cast<std::uint32_t>(c.notes * 31 + c.limit));
        auto a = VoiceEngines::boxed();
        a->synth.configure(c.limit);
        a->synth.note_on_counter = c.counter_start;
        for (std::uint32_t i = 0; i < c.held; ++i) {
            ASSERT_EQ(note_on(*a, 1 + i % 3, 1 + i % c.identities, static_cast<std::int32_t>(rng() % 3)), 0) << c.what;
        }
        for (std::uint32_t i = 0; i < c.held && i < c.limit; ++i) {
            auto& v = a->synth.voices[i];
            // (Equal positions when ages matter most.)
            v.amp_env.position = c.position_base + (c.stamps_ahead != 0 ? 0 : static_cast<std::uint32_t>(rng() % 4));
            if (rng() % 3 == 0) v.release_all_envelopes();
            if (c.stamps_ahead != 0 && rng() % 2 == 0) {
                // A stamp one ahead of the counter gives an age of counter minus stamp = 2^32 - 1
                // in wrapping arithmetic, so the voice ranks as the oldest.
                v.note_on_sequence = a->synth.note_on_counter + 1 + static_cast<std::uint32_t>(rng() % c.stamps_ahead);
            }
        }
        std::vector<Note> notes;
        for (std::size_t i = 0; i < c.notes; ++i) {
            const std::uint32_t id = static_cast<std::uint32_t>(rng() % c.identities);
            // Scopes mostly playback, some monitor and utility.
            const std::uint32_t r = static_cast<std::uint32_t>(rng() % 10);
            // The track is derived from the id, so an id always comes with the same track and a
            // small identity count really does repeat identities. Of ten draws, seven on average
            // are scope 0, two scope 1 and one scope 2.
            notes.push_back({1 + id % 3, 1 + id, r < 7 ? 0 : r < 9 ? 1 : 2});
        }
        auto b = VoiceEngines::boxed();
        *b = *a;
        place_one_by_one(a->synth, notes);
        place_planned(b->synth, notes);
        expect_same_slots(a->synth, b->synth, c.what);
    }
}

// Identities made to share one bucket of the planner's identity count (found
// with its own bucket function), so that the skip of the retrigger pass meets
// them on purpose: a bucket holding several identities at once, counts that
// must fall when a steal takes one of them, and over a thousand notes into
// the one bucket, which its 8-bit count follows only by falling at each steal.
struct BucketCase {
    const char* what;
    std::uint32_t limit;
    std::uint32_t held;  // voices sounding before the run (slots 0..held-1)
    std::size_t notes;
    std::size_t sharing;    // note identities drawn from this many that share the bucket
    std::size_t elsewhere;  // and from this many in other buckets
};

TEST(SynthSlotPlanner, IdentitiesSharingABucketDecideAsOneByOne) {
    using Planner = synth::voice_alloc::SlotPlanner;
    // The bucket depends on track and voice but not on scope, so notes that differ in scope alone
    // share one while not retriggering each other.
    const std::size_t shared = Planner::bucket(1, 1);
    std::vector<Note> sharing{{1, 1, 0}};
    // Both pools gather at least 200 identities. A case must not ask for more, since the draw
    // below indexes them directly; the largest requests are 160 sharing and 200 elsewhere.
    for (std::uint32_t id = 2; sharing.size() < 200; ++id) {
        for (std::uint32_t track = 1; track <= 3; ++track) {
            if (Planner::bucket(track, id) == shared) sharing.push_back({track, id, 0});
        }
    }
    std::vector<Note> elsewhere;
    for (std::uint32_t id = 1; elsewhere.size() < 200; ++id) {
        if (Planner::bucket(2, id) != shared) elsewhere.push_back({2, id, 0});
    }
    const BucketCase cases[] = {
        {"a small engine, every note in the bucket", 6, 6, 600, 10, 0},
        {"a full engine, every note in the bucket", 128, 128, 1500, 160, 0},
        {"a full engine, retriggers in the bucket among notes elsewhere", 128, 128, 1500, 20, 200},
        {"an empty engine, half the notes in the bucket", 16, 0, 400, 8, 8},
    };
    for (const auto& c : cases) {
        std::mt19937 rng(static_cast<std::uint32_t>(c.notes * 7 + c.limit));
        // Scopes mostly playback, some monitor and utility (a retrigger matches the scope too).
        auto draw = [&]() {
            // One number chooses across both pools: with 20 sharing and 200 elsewhere, k = 25
            // picks elsewhere[5].
            const std::size_t k = rng() % (c.sharing + c.elsewhere);
            Note n = k < c.sharing ? sharing[k] : elsewhere[k - c.sharing];
            const std::uint32_t r = static_cast<std::uint32_t>(rng() % 10);
            n.scope = r < 7 ? 0 : r < 9 ? 1 : 2;
            return n;
        };
        auto a = VoiceEngines::boxed();
        a->synth.configure(c.limit);
        for (std::uint32_t i = 0; i < c.held; ++i) {
            // Held voices come from the sharing pool alone, so the bucket is already crowded when
            // the run starts. When held exceeds sharing, identities repeat and some of these notes
            // are retriggers.
            const Note n = sharing[i % c.sharing];
            ASSERT_EQ(note_on(*a, n.track, n.voice, static_cast<std::int32_t>(rng() % 2)), 0) << c.what;
        }
        for (std::uint32_t i = 0; i < c.held; ++i) {
            auto& v = a->synth.voices[i];
            v.amp_env.position = 100 + static_cast<std::uint32_t>(rng() % 4);
            if (rng() % 4 == 0) v.release_all_envelopes();
        }
        std::vector<Note> notes;
        for (std::size_t i = 0; i < c.notes; ++i) notes.push_back(draw());
        auto b = VoiceEngines::boxed();
        *b = *a;
        place_one_by_one(a->synth, notes);
        place_planned(b->synth, notes);
        expect_same_slots(a->synth, b->synth, c.what);
    }
    // In small: A and B share the bucket. A note elsewhere steals A (released
    // and furthest on); B's next note must still find B's held voice and
    // release it, its own steal then taking R (released, further on than B).
    {
        const Note a_note = sharing[0], b_note = sharing[1], r_note = elsewhere[0], c_note = elsewhere[1];
        auto a = VoiceEngines::boxed();
        a->synth.configure(4);
        // In slot order A, B, R, C. Releasing A and R below puts them ahead of the held B and C,
        // and 600 against 500 makes A the first to go.
        const std::uint32_t positions[] = {600, 100, 500, 100};
        std::uint32_t slot = 0;
        for (const Note& n : {a_note, b_note, r_note, c_note}) {
            ASSERT_EQ(note_on(*a, n.track, n.voice, 0), 0);
            a->synth.voices[slot].amp_env.position = positions[slot];
            ++slot;
        }
        a->synth.voices[0].release_all_envelopes();
        a->synth.voices[2].release_all_envelopes();
        // The first note takes A's slot, lowering the bucket's count by one. If that count fell to
        // zero, the search for B would be skipped and slot 1 would stay held.
        const std::vector<Note> notes = {elsewhere[2], b_note};
        auto b = VoiceEngines::boxed();
        *b = *a;
        place_one_by_one(a->synth, notes);
        place_planned(b->synth, notes);
        // Checks that the intended retrigger took place in the one-by-one engine; without it, two
        // engines that both missed it would still compare equal.
        ASSERT_TRUE(a->synth.voices[1].amp_env.released());  // B's voice, retriggered where it stood
        expect_same_slots(a->synth, b->synth, "a steal in the bucket, then a retrigger in it");
    }
}

}  // namespace

}  // namespace synth_voices_test
