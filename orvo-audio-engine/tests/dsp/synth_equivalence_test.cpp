// The synth render against the frozen per-sample render: every waveform and
// filter mode, unison with sub and noise, mono and stereo voices together,
// LFOs of every shape on every continuous destination kind, controllers,
// releases and steals, envelopes at the edges of their stages, live patch
// changes with their crossfades, sample oscillators and the telemetry of a
// focus voice, at three rates and four block sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dsp/wavetable_osc.h"
#include "equivalence.h"
#include "reference/synth_reference.h"
#include "sampler/sampler_voices.h"
#include "synth/render.h"
#include "synth/track_patch.h"
#include "synth/voice_alloc.h"
#include "synth/voice_build.h"
#include "voice_test_util.h"

namespace synth_equivalence_test {

namespace {

using equivalence::RateAndBlock;
using equivalence::Timed;
using synth::patch::SynthPatchSnapshot;
using voice_engines::VoiceEngines;

// The length of one source's row in the flat modulation matrix, used by route to find a cell.
constexpr std::size_t CELLS = synth::patch::MOD_DESTINATIONS;

// The cast drops the fraction: 0.004 s at 44100 Hz is 176.4 and becomes frame 176. Events and
// scenario lengths share this rounding.
std::size_t at_seconds(double s, float sr) { return static_cast<std::size_t>(s * sr); }

// A note from a patch, built as the runtime's patch note-on builds it.
void patch_note_on(VoiceEngines& e, std::uint32_t track, std::uint32_t id, std::int32_t scope,
                   const SynthPatchSnapshot& p, float hz, float velocity, float pan, float sr) {
    namespace alloc = synth::voice_alloc;
    // The slot is chosen before the voice is built, and the voice is stored last, so a note that
    // finds no slot returns without adding a voice.
    const auto choice = alloc::allocate_voice_slot(e.synth, track, id, scope, sr);
    if (choice.outcome == alloc::OUTCOME_NO_SLOT) return;
    auto v = alloc::begin_voice(e.synth, track, id, scope);
    // The velocity goes into a copy because the caller's snapshot is shared: the event that holds
    // it runs on both engines.
    SynthPatchSnapshot q = p;
    q.velocity = velocity;
    // The command transport supplies the time and tempo for the build, so an event that needs a
    // particular transport must set it before calling this function.
    synth::voice_build::populate_voice_from_patch(e.sampler_buffers, v, alloc::note_number_for(hz), q, hz, sr,
                                                  e.synth.command_transport.seconds,
                                                  e.synth.command_transport.tempo_bpm);
    const auto& a = p.amp_envelope;
    alloc::apply_envelope_and_filter_fields(v, p.filter_enabled, p.filter_mode, 1.0f, pan, a.delay_ms, a.attack_ms,
                                            a.decay_ms, a.sustain, a.release_ms, p.cutoff_hz, p.q, p.env2.attack_ms,
                                            p.env2.decay_ms, p.env2.sustain, p.env2.release_ms, p.env3.attack_ms,
                                            p.env3.decay_ms, p.env3.sustain, p.env3.release_ms, sr);
    // The finished voice replaces the whole slot. The count rises only for a free slot, since any
    // other outcome overwrites a voice that is already counted. The test compares this count
    // between the engines.
    e.synth.voices[choice.slot] = v;
    if (choice.outcome == alloc::OUTCOME_FREE) e.synth.active_voice_count += 1;
}

// Start values that the scenarios then change. The amp envelope lists delay, attack, decay,
// sustain and release, while env2 and env3 have no delay and list the other four. Times are in
// milliseconds, so the amp release is 40 ms unless a scenario replaces it.
SynthPatchSnapshot base_patch(float morph) {
    SynthPatchSnapshot p = synth::voice_alloc::default_patch(0);
    p.osc_a.waveform_position = morph;
    p.osc_a.level = 0.8f;
    p.amp_envelope = {0.0f, 5.0f, 60.0f, 0.6f, 40.0f};
    p.env2 = {20.0f, 100.0f, 0.3f, 50.0f};
    p.env3 = {0.0f, 30.0f, 0.7f, 80.0f};
    return p;
}

// Sources and destinations count from 1, so route(p, 3, 7, x) writes cell 2 * CELLS + 6. A 0 would
// wrap to a huge index. The amount replaces the cell's value rather than adding to it, which the
// live patch scenario uses to change and clear routes.
void route(SynthPatchSnapshot& p, int source, int destination, float amount) {
    p.mod_matrix[static_cast<std::size_t>(source - 1) * CELLS + static_cast<std::size_t>(destination - 1)] = amount;
}

// One musical situation: the tracks to render, its length and its timed events. The events come
// from a function of the sample rate, because their positions are in frames. No scenario lists
// track 0, so the default focus picks none of the rendered tracks.
struct Scenario {
    std::string name;
    std::vector<std::uint32_t> tracks;
    double seconds;
    std::uint32_t focus_track = 0;
    std::function<std::vector<Timed>(float sr)> events;
};

// The static vector is filled on the first call and then keeps its address and contents until the
// program ends, so both engines and every test setup register the same data.
std::vector<float>& shared_sample() {
    static std::vector<float> data = [] {
        std::vector<float> x(30000);
        std::uint32_t s = 77;
        for (std::size_t i = 0; i < x.size(); ++i) {
            // The generator relies on unsigned wrap-around and a fixed seed, so the noise is
            // identical in every run.
            s = s * 1664525u + 1013904223u;
            // Dropping 8 bits leaves 24, which a float holds exactly. Dividing by 2^23 and
            // subtracting 1 gives -1 up to just below 1, so sine and noise together stay within
            // about 0.5.
            x[i] = 0.4f * std::sin(0.031f * static_cast<float>(i)) +
                   0.1f * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
        }
        return x;
    }();
    return data;
}

// The event lambdas run long after the function that made them has returned, so they capture
// patches and loop values by copy. The same event is applied to both engines and must not depend
// on anything that changes between the two calls.
std::vector<Scenario> scenarios() {
    std::vector<Scenario> out;

    out.push_back({"waveforms_and_filter_modes", {1, 2, 3}, 0.3, 0, [](float sr) {
                       std::vector<Timed> ev;
                       const float morphs[] = {0.0f, 1.0f, 1.4f, 2.0f, 2.5f, 3.0f};
                       std::uint32_t id = 1;
                       // Five filter settings times six waveform positions give 30 notes with ids
                       // 1 to 30. Mode -1 stands for the filter switched off.
                       for (int mode = -1; mode < 4; ++mode) {
                           for (float m : morphs) {
                               SynthPatchSnapshot p = base_patch(m);
                               p.filter_enabled = mode >= 0 ? 1 : 0;
                               // The clamp keeps -1 from turning into a huge unsigned mode while
                               // the filter is off.
                               p.filter_mode = static_cast<std::uint32_t>(std::max(mode, 0));
                               // The cutoff rises with the mode, from 400 Hz at mode -1 to 2000 Hz
                               // at mode 3, so it stays positive for the disabled case too.
                               p.cutoff_hz = 400.0f * static_cast<float>(mode + 2);
                               p.q = 0.7f + static_cast<float>(id % 5);
                               p.keytrack = 0.5f;
                               p.velocity_to_filter = 0.4f;
                               // The pitch climbs by a factor of 1.17 per note, from about 47 Hz
                               // at id 1 to about 4.4 kHz at id 30, so the waveforms are compared
                               // at low and high notes.
                               const float hz = 40.0f * std::pow(1.17f, static_cast<float>(id));
                               const std::uint32_t track = 1 + id % 3;
                               const std::uint32_t note = id;
                               ev.push_back({at_seconds(0.004 * id, sr), [=](VoiceEngines& e, float r) {
                                                 patch_note_on(e, track, note, 0, p, hz,
                                                               0.3f + 0.02f * static_cast<float>(note),
                                                               -0.8f + 0.05f * static_cast<float>(note), r);
                                             }});
                               // Even ids are released from 0.156 s to 0.24 s, after the last
                               // start at 0.12 s. With a 40 ms release the last of them ends near
                               // 0.28 s, so the voices also finish within the render while the odd
                               // ids still sound.
                               if (id % 2 == 0) {
                                   ev.push_back({at_seconds(0.15 + 0.003 * id, sr), [=](VoiceEngines& e, float) {
                                                     voice_engines::synth_note_off(e, track, note, 0);
                                                 }});
                               }
                               ++id;
                           }
                       }
                       return ev;
                   }});

    out.push_back(
        {"unison_sub_noise", {1, 70}, 0.25, 0, [](float sr) {
             std::vector<Timed> ev;
             for (std::uint32_t n = 0; n < 6; ++n) {
                 SynthPatchSnapshot p = base_patch(2.0f);
                 // The first three notes use 8 lanes and the others 5, so a full and an uneven
                 // lane count are both rendered.
                 p.osc_a.unison_voices = n < 3 ? 8 : 5;
                 p.osc_a.unison_detune_cents = 10.0f + 15.0f * static_cast<float>(n);
                 // Note 4 has five detuned lanes but no spread. The other notes step the spread
                 // down from 1.0 to 0.5.
                 p.osc_a.unison_spread = n == 4 ? 0.0f : 1.0f - 0.1f * static_cast<float>(n);
                 // Oscillator B starts as a copy, so it takes over the detune and spread set
                 // above. The copy has to come after those lines and before B's own changes.
                 p.osc_b = p.osc_a;
                 p.osc_b.enabled = 1;
                 p.osc_b.waveform_position = 3.0f;
                 p.osc_b.level = 0.5f;
                 p.osc_b.unison_voices = n == 5 ? 1 : 3;
                 p.osc_b.octave = -1;
                 p.osc_b.fine_cents = 7.0f;
                 p.sub_enabled = 1;
                 p.sub_waveform = n % 2 == 0 ? 0 : 2;
                 p.sub_octave = n % 3 == 0 ? -2 : -1;
                 p.sub_level = 0.4f;
                 // Noise plays on odd notes, and the filter is off on note 2 alone, so the sub and
                 // oscillators are also heard without noise and without a filter.
                 p.noise_enabled = n % 2;
                 p.noise_level = 0.2f;
                 p.filter_enabled = n != 2;
                 p.filter_mode = n % 4;
                 p.cutoff_hz = 2500.0f;
                 p.q = 3.0f;
                 const float hz = 55.0f * static_cast<float>(n + 1);
                 // Four notes go to track 1 and two to track 70, so the render has to map a high
                 // track id to the second of two tracks.
                 const std::uint32_t track = n < 4 ? 1 : 70;
                 ev.push_back({at_seconds(0.01 * n, sr), [=](VoiceEngines& e, float r) {
                                   patch_note_on(e, track, n + 1, 0, p, hz, 0.9f, 0.3f, r);
                               }});
             }
             // The release at 0.2 s lasts 40 ms and ends before the render does at 0.25 s, so
             // voice endings are compared as well.
             ev.push_back({at_seconds(0.2, sr), [](VoiceEngines& e, float) { voice_engines::synth_all_notes_off(e); }});
             return ev;
         }});

    // Mono voices (one lane, or lanes without spread) beside stereo ones on
    // one track, below full master level, low- and band-pass: the stereo
    // voices lose their spread half-way (their filter channels still differ).
    out.push_back({"mono_and_stereo_voices_together", {1}, 0.25, 0, [](float sr) {
                       std::vector<Timed> ev;
                       for (std::uint32_t n = 0; n < 12; ++n) {
                           SynthPatchSnapshot p = base_patch(static_cast<float>(n % 3));
                           p.master_level = 0.7f;
                           // The remainder by 3 picks the kind of voice: 0 has one lane, 1 has
                           // three spread lanes and is stereo, 2 has two lanes without spread and
                           // is mono.
                           const bool stereo = n % 3 == 1;
                           p.osc_a.unison_voices = stereo ? 3 : (n % 3 == 2 ? 2 : 1);
                           p.osc_a.unison_detune_cents = 15.0f;
                           p.osc_a.unison_spread = stereo ? 0.8f : 0.0f;
                           p.filter_enabled = 1;
                           // Notes 3, 7 and 11 take mode 2. Their remainders by 3 are 0, 1 and 2,
                           // so each of the three kinds of voice meets this mode once.
                           p.filter_mode = n % 4 == 3 ? 2 : 0;
                           p.cutoff_hz = 1200.0f;
                           p.q = 2.5f;
                           p.lfo1.enabled = 1;
                           p.lfo1.rate_hz = 6.0f;
                           route(p, 1, 7, 0.4f);  // LFO 1 -> filter cutoff
                           const float hz = 70.0f + 23.0f * static_cast<float>(n);
                           ev.push_back({at_seconds(0.001 * n, sr), [=](VoiceEngines& e, float r) {
                                             patch_note_on(e, 1, n + 1, 0, p, hz, 0.8f,
                                                           -0.5f + 0.1f * static_cast<float>(n), r);
                                         }});
                       }
                       ev.push_back({at_seconds(0.12, sr), [](VoiceEngines& e, float) {
                                         for (auto& v : e.synth.voices) {
                                             // Among these voices only the stereo ones have three
                                             // lanes, so the lane count is enough to pick them.
                                             // The spread is written straight into the sounding
                                             // voice, which changes it in the middle of a note
                                             // without a patch update.
                                             if (v.active && v.osc_a.unison_count == 3) v.osc_a.spread = 0.0f;
                                         }
                                     }});
                       return ev;
                   }});

    // LFO 1 (sine) on every continuous destination, one voice each; LFO 2 in
    // every shape and mode on a second route; the other sources on a third.
    out.push_back(
        {"lfos_on_every_destination", {1, 2}, 0.3, 2, [](float sr) {
             std::vector<Timed> ev;
             const std::uint32_t shapes[] = {0, 1, 2, 3, 4};
             // The loop index is the destination of LFO 1. The other settings use remainders by 2,
             // 3, 4 and 5, so they combine differently from voice to voice instead of all changing
             // together.
             for (int d = 1; d <= 24; ++d) {
                 SynthPatchSnapshot p = base_patch(static_cast<float>(d % 4) * 0.9f);
                 p.lfo1.enabled = 1;
                 p.lfo1.rate_hz = 3.0f + static_cast<float>(d % 5);
                 p.lfo1.phase_deg = 15.0f * static_cast<float>(d);
                 p.lfo2.enabled = 1;
                 p.lfo2.shape = shapes[d % 5];
                 p.lfo2.rate_hz = 2.0f + static_cast<float>(d % 3);
                 p.lfo2.synced = d % 3 == 0;
                 p.lfo2.sync_period_beats = 0.25f;
                 // Odd notes set retrigger. The 50 ms fade-in falls on multiples of 4, which are
                 // even, so it is met with retrigger off.
                 p.lfo2.retrigger = d % 2;
                 p.lfo2.fade_in_ms = d % 4 == 0 ? 50.0f : 0.0f;
                 p.osc_a.unison_voices = d % 2 == 0 ? 4 : 1;
                 p.osc_a.unison_detune_cents = 12.0f;
                 p.osc_a.unison_spread = 0.6f;
                 p.osc_b.enabled = d % 3 == 0;
                 p.osc_b.level = 0.4f;
                 p.osc_b.waveform_position = 1.5f;
                 p.sub_enabled = d % 4 == 1;
                 p.sub_level = 0.3f;
                 p.noise_enabled = d % 5 == 2;
                 p.noise_level = 0.1f;
                 p.filter_enabled = 1;
                 p.filter_mode = static_cast<std::uint32_t>(d % 4);
                 p.cutoff_hz = 1500.0f;
                 p.q = 2.0f;
                 // The sign alternates, so even destinations are pushed up and odd ones pulled
                 // down by a positive LFO value.
                 route(p, 1, d, d % 2 == 0 ? 0.3f : -0.25f);
                 // LFO 2 goes to the destination after LFO 1's, and 24 wraps to 1, so a voice has
                 // the two LFOs on different targets.
                 route(p, 2, (d % 24) + 1, 0.2f);
                 // The source runs through 3 to 9. Because 7 and 24 share no factor, the 24 voices
                 // reach 24 different destinations. For d = 1 this is source 4 on destination 8.
                 // The rows differ from those of the LFOs, so no earlier route is overwritten.
                 route(p, 3 + d % 7, (d * 7 % 24) + 1,
                       0.15f);  // env2, amp env, velocity, keytrack, mod wheel, bend, env3
                 const std::uint32_t track = d % 2 == 0 ? 1 : 2;
                 const float hz = 80.0f + 37.0f * static_cast<float>(d);
                 ev.push_back({at_seconds(0.002 * d, sr), [=](VoiceEngines& e, float r) {
                                   // The transport is set to the note's own start time before the
                                   // note is built, since patch_note_on reads it. The tempo of 132
                                   // matches the one the render is given, which the synced LFOs
                                   // rely on.
                                   e.synth.command_transport = {0.002 * d, 132.0f};
                                   patch_note_on(e, track, static_cast<std::uint32_t>(d), 0, p, hz, 0.7f, -0.2f, r);
                               }});
             }
             // Controllers move on both tracks' channels.
             ev.push_back({at_seconds(0.05, sr), [](VoiceEngines& e, float r) {
                               for (std::uint32_t ch : {1u, 2u}) {
                                   // A one-pole coefficient with a 20 ms time constant: at 48000
                                   // Hz it is exp(-1 / 960), about 0.99896 per sample. It is
                                   // derived from the rate so that the controllers move equally
                                   // fast at each rate.
                                   const float c = std::exp(-1.0f / (0.02f * r));
                                   e.synth.mod_wheel_smoothing[ch] = {0.0f, 0.8f, c};
                                   e.synth.pitch_bend_smoothing[ch] = {0.0f, -0.5f, c};
                                   e.synth.cc7_smoothing[ch] = {1.0f, 0.6f, c};
                                   e.synth.cc10_smoothing[ch] = {1.0f, 0.9f, c};
                               }
                           }});
             // A fade override as the note-on modulation sets it.
             ev.push_back({at_seconds(0.06, sr), [](VoiceEngines& e, float) {
                               for (auto& v : e.synth.voices) {
                                   // Voice 5 is odd and so belongs to track 2, the focus track. It
                                   // started at 0.01 s, so the override arrives 50 ms into a
                                   // sounding note.
                                   if (v.active && v.voice_id == 5) v.lfo1.fade_in_override = 2000u;
                               }
                           }});
             ev.push_back({at_seconds(0.2, sr), [](VoiceEngines& e, float) { voice_engines::synth_all_notes_off(e); }});
             return ev;
         }});

    out.push_back({"releases_retriggers_and_steals", {1, 2}, 0.3, 1, [](float sr) {
                       std::vector<Timed> ev;
                       // The pool is cut to six voices for 16 notes that start 12 ms apart, so
                       // later notes run out of free slots. The first note also falls on frame 0,
                       // so this event is listed ahead of it.
                       ev.push_back({0, [](VoiceEngines& e, float) { e.synth.configure(6); }});
                       for (std::uint32_t n = 0; n < 16; ++n) {
                           SynthPatchSnapshot p = base_patch(static_cast<float>(n % 4));
                           // Every third note has an 8 ms delay, the attack grows from 2 to 17 ms,
                           // and every fifth note has sustain 0. Steals and releases thus meet
                           // voices in different stages.
                           p.amp_envelope = {n % 3 == 0 ? 8.0f : 0.0f, 2.0f + static_cast<float>(n), 20.0f,
                                             n % 5 == 0 ? 0.0f : 0.5f, 15.0f};
                           p.filter_enabled = n % 2;
                           p.cutoff_hz = 900.0f;
                           const std::int32_t scope = n % 4 == 3 ? 1 : 0;
                           // Notes 4, 9 and 14 take id 2. Notes 4 and 14 share track 1 and scope 0
                           // with note 2 and so repeat its identity, while note 9 uses the id on
                           // track 2, where it names a different note.
                           const std::uint32_t id = n % 5 == 4 ? 2 : n;  // some notes retrigger an identity
                           ev.push_back({at_seconds(0.012 * n, sr), [=](VoiceEngines& e, float r) {
                                             patch_note_on(e, 1 + n % 2, id, scope, p,
                                                           110.0f * (1.0f + 0.25f * static_cast<float>(n)), 0.8f, 0.1f,
                                                           r);
                                         }});
                           // Notes 1, 4, 7, 10 and 13 are released 30 ms after their start. The
                           // id, track and scope must be those of the note-on, because together
                           // they name the voice.
                           if (n % 3 == 1) {
                               ev.push_back({at_seconds(0.012 * n + 0.03, sr), [=](VoiceEngines& e, float) {
                                                 voice_engines::synth_note_off(e, 1 + n % 2, id, scope);
                                             }});
                           }
                       }
                       // The notes with n % 4 == 3 are the ones started in scope 1. The kill comes
                       // after the last start at 0.18 s, so it meets voices of both scopes.
                       ev.push_back({at_seconds(0.22, sr),
                                     [](VoiceEngines& e, float) { voice_engines::synth_kill_voices_by_scope(e, 1); }});
                       ev.push_back({at_seconds(0.24, sr), [](VoiceEngines& e, float r) {
                                         // This note takes its settings as plain arguments instead
                                         // of a patch, so the scoped note-on is compared too. It
                                         // starts 20 ms after the kill.
                                         voice_engines::synth_note_on_scoped(e, 2, 99, 0, 2, 1, 300.0f, 0.7f, 0.5f, 0,
                                                                             3, 10, 0.8f, 20, 2, 1200, 4, 5, 40, 0.5f,
                                                                             30, 5, 40, 0.5f, 30, r);
                                     }});
                       return ev;
                   }});

    // Live changes while notes sound: ramped and immediate patch updates (value
    // glides, oscillator, LFO, sub and filter-mode crossfades, unison
    // transitions) and named track parameters.
    out.push_back({"live_patch_changes", {1, 2}, 0.35, 0, [](float sr) {
                       std::vector<Timed> ev;
                       SynthPatchSnapshot p = base_patch(1.0f);
                       p.amp_envelope.sustain = 0.8f;
                       p.osc_a.unison_voices = 3;
                       p.osc_a.unison_detune_cents = 20.0f;
                       p.osc_a.unison_spread = 0.8f;
                       p.osc_b.enabled = 1;
                       p.osc_b.level = 0.5f;
                       p.osc_b.waveform_position = 2.2f;
                       p.lfo1.enabled = 1;
                       p.lfo1.rate_hz = 4.0f;
                       route(p, 1, 7, 0.2f);
                       route(p, 1, 1, 0.05f);
                       p.sub_enabled = 1;
                       p.sub_level = 0.3f;
                       p.filter_enabled = 1;
                       p.cutoff_hz = 1800.0f;
                       // The patch is stored for track 1 before its notes start. Three of the five
                       // notes play on track 1 and two on track 2. The later changes address track
                       // 1, so the other two notes sound beside them and would show a change that
                       // reached the wrong track.
                       ev.push_back({0, [=](VoiceEngines& e, float r) {
                                         voice_engines::synth_set_track_patch(e, 1, p, r, 0.0f);
                                         for (std::uint32_t n = 0; n < 5; ++n) {
                                             patch_note_on(e, 1 + n % 2, n + 1, 0, p, 90.0f * static_cast<float>(n + 1),
                                                           0.8f, 0.0f, r);
                                         }
                                     }});
                       // The second patch starts from the first, so the lines below are exactly
                       // what changes while the notes sound.
                       SynthPatchSnapshot q = p;
                       q.cutoff_hz = 600.0f;
                       q.q = 6.0f;
                       q.master_level = 0.7f;
                       q.osc_a.level = 0.4f;
                       q.osc_a.waveform_position = 2.6f;
                       q.osc_a.unison_voices = 6;
                       q.osc_b.sample_mode = 0;
                       q.osc_b.octave = 1;
                       q.lfo1.shape = 3;
                       q.sub_waveform = 2;
                       q.filter_mode = 1;
                       q.noise_enabled = 1;
                       q.noise_level = 0.2f;
                       q.amp_envelope.sustain = 0.5f;
                       // These calls overwrite the two LFO 1 routes: destination 7 goes from 0.2
                       // to -0.3 and crosses zero, and destination 1 goes from 0.05 to nothing.
                       route(q, 1, 7, -0.3f);
                       route(q, 1, 1, 0.0f);
                       // The change is ramped over 30 ms, from 0.05 s to 0.08 s. The next event at
                       // 0.055 s therefore arrives 5 ms into it.
                       ev.push_back({at_seconds(0.05, sr), [=](VoiceEngines& e, float r) {
                                         voice_engines::synth_set_track_patch(e, 1, q, r, 30.0f);
                                     }});
                       ev.push_back({at_seconds(0.055, sr), [=](VoiceEngines& e, float r) {
                                         SynthPatchSnapshot q2 = q;
                                         q2.filter_mode = 2;  // while the first mode crossfade runs: pending
                                         voice_engines::synth_set_track_patch(e, 1, q2, r, 30.0f);
                                     }});
                       // By 0.12 s the ramps of both patch updates have run out, the later one at
                       // 0.085 s. The three parameters cover a long ramp, a short one and an
                       // immediate change in the same frame.
                       ev.push_back({at_seconds(0.12, sr), [](VoiceEngines& e, float r) {
                                         synth::set_track_param(e, 1, "filter.cutoffHz", 3000.0f, r, 40.0f);
                                         synth::set_track_param(e, 1, "oscA.level", 0.9f, r, 20.0f);
                                         synth::set_track_param(e, 1, "lfo1.rateHz", 7.0f, r, 0.0f);
                                     }});
                       ev.push_back({at_seconds(0.2, sr), [=](VoiceEngines& e, float r) {
                                         // The last update goes back to the first patch, not to
                                         // the second, with the filter and sub switched off. Its
                                         // ramp time is 0, so all the differences arrive at once.
                                         SynthPatchSnapshot z = p;
                                         z.filter_enabled = 0;
                                         z.sub_enabled = 0;
                                         voice_engines::synth_set_track_patch(e, 1, z, r, 0.0f);
                                     }});
                       // The release begins at 0.27 s and lasts 40 ms, so it ends about 40 ms
                       // before the render does.
                       ev.push_back({at_seconds(0.27, sr),
                                     [](VoiceEngines& e, float) { voice_engines::synth_all_notes_off(e); }});
                       return ev;
                   }});

    // Sounding voices made silent for a while, their amp envelope put back
    // into a delay: their runs then start with silent frames while their
    // filters hold state, which the silent frames must leave alone (LFO 1
    // moves their cutoffs). New notes beside them start with a silent frame
    // from a filter at rest.
    out.push_back({"silence_inside_a_note", {1, 2}, 0.25, 0, [](float sr) {
                       std::vector<Timed> ev;
                       for (std::uint32_t n = 0; n < 10; ++n) {
                           SynthPatchSnapshot p = base_patch(static_cast<float>(n % 4) * 0.8f);
                           // Odd notes have a 3 ms delay and so begin with silent frames. Even
                           // notes go straight into their attack.
                           p.amp_envelope = {n % 2 == 0 ? 0.0f : 3.0f, 4.0f, 30.0f, 0.7f, 30.0f};
                           // Notes 4 and 9 play without a filter, so the silent stretch is also
                           // rendered where there is no filter state to keep.
                           p.filter_enabled = n % 5 != 4;
                           p.filter_mode = n % 4;
                           p.cutoff_hz = 700.0f + 150.0f * static_cast<float>(n);
                           p.q = 1.5f;
                           p.lfo1.enabled = 1;
                           p.lfo1.rate_hz = 5.0f + static_cast<float>(n);
                           route(p, 1, 7, 0.3f);  // LFO 1 -> filter cutoff
                           const float hz = 90.0f + 41.0f * static_cast<float>(n);
                           ev.push_back({at_seconds(0.003 * n, sr), [=](VoiceEngines& e, float r) {
                                             patch_note_on(e, 1 + n % 2, n + 1, 0, p, hz, 0.9f, 0.2f, r);
                                         }});
                       }
                       // The two times lie well after the last start at 0.027 s, so all ten notes
                       // are sounding when they are silenced, and the second pass meets voices
                       // that have already come back once.
                       for (double at : {0.08, 0.15}) {
                           ev.push_back({at_seconds(at, sr), [](VoiceEngines& e, float) {
                                             std::uint32_t k = 0;
                                             for (auto& v : e.synth.voices) {
                                                 // Idle slots are passed over before k advances, so k
                                                 // counts sounding voices and the pattern of delays
                                                 // does not depend on gaps in the pool.
                                                 if (!v.active) continue;
                                                 auto& a = v.amp_env;
                                                 // The delay is counted from the start of the note,
                                                 // so it is set relative to the current position. A
                                                 // fixed value could already lie behind it. The
                                                 // silent stretch that remains is 5, 102, 199 or 296
                                                 // frames, so it ends at different places within the
                                                 // blocks.
                                                 a.delay = a.position + 5 + 97 * (k++ % 4);
                                                 a.attack = 40;
                                                 // The new attack has to rise from silence. A start
                                                 // level kept from an earlier restart would make the
                                                 // voice jump when the delay ends.
                                                 a.attack_start_level = 0.0f;
                                             }
                                         }});
                       }
                       return ev;
                   }});

    // Envelopes at the edges of their stages: notes released in their delay
    // or attack, an identity retriggered in its delay or attack (its attack
    // starts again while the earlier note fades), decays of zero length onto
    // a sustain below 1 (amp envelope, envelopes 2 and 3), and attacks
    // restarted from their level by a live change of the amp times. The
    // focus voice (track 3) renders sample by sample; the others go by runs.
    out.push_back(
        {"envelope_stage_edges", {1, 2, 3}, 0.3, 3, [](float sr) {
             // One row of the table below: an amp envelope and the times of its later events. Both
             // times count from the first start of the note, and a negative time means the event
             // is left out.
             struct Note {
                 synth::patch::AmpEnvelope amp;  // ms, sustain 0..1
                 double off;                     // note-off after the start (s), or none
                 double again;                   // the identity again after the start (s), or none
             };
             const Note notes[] = {
                 {{20.0f, 10.0f, 30.0f, 0.6f, 25.0f}, 0.008, -1.0},  // off in its delay
                 {{5.0f, 40.0f, 30.0f, 0.6f, 30.0f}, 0.025, -1.0},   // off half-way up its attack
                 {{0.0f, 15.0f, 0.0f, 0.45f, 40.0f}, 0.15, -1.0},    // no decay, sustain 0.45
                 {{0.0f, 30.0f, 20.0f, 0.7f, 20.0f}, -1.0, 0.012},   // again in its attack
                 {{15.0f, 20.0f, 20.0f, 0.7f, 20.0f}, -1.0, 0.006},  // again in its delay
                 {{4.0f, 1.0f, 0.0f, 0.3f, 35.0f}, 0.02, 0.01},      // no decay, again, then off
             };
             std::vector<Timed> ev;
             std::uint32_t id = 1;
             for (const Note& n : notes) {
                 SynthPatchSnapshot p = base_patch(static_cast<float>(id % 4) * 0.7f);
                 p.amp_envelope = n.amp;
                 p.env2 = {10.0f, 0.0f, 0.3f, 50.0f};  // envelope 2 without a decay
                 p.env3 = {0.0f, 0.0f, 0.55f, 60.0f};  // envelope 3 at its sustain at once
                 route(p, 3, 7, 0.5f);                 // envelope 2 -> filter cutoff
                 route(p, 9, 3, -0.4f);                // envelope 3 -> oscillator A level
                 p.filter_enabled = id % 2;
                 p.cutoff_hz = 900.0f + 200.0f * static_cast<float>(id);
                 const double start = 0.003 * id;
                 const std::uint32_t track = 1 + id % 2;
                 const float hz = 110.0f * (1.0f + 0.3f * static_cast<float>(id));
                 // The same lambda serves the first start and the repeat. Track, id and scope are
                 // then equal, which makes the second call a retrigger and not a new note.
                 auto play = [=](VoiceEngines& e, float r) { patch_note_on(e, track, id, 0, p, hz, 0.8f, 0.2f, r); };
                 ev.push_back({at_seconds(start, sr), play});
                 if (n.again >= 0.0) ev.push_back({at_seconds(start + n.again, sr), play});
                 // In the last row the note repeats at 10 ms and is released at 20 ms. The
                 // repeated note has passed its 4 ms delay and 1 ms attack by then, and with no
                 // decay it is released from its sustain of 0.3.
                 if (n.off >= 0.0) {
                     ev.push_back({at_seconds(start + n.off, sr),
                                   [=](VoiceEngines& e, float) { voice_engines::synth_note_off(e, track, id, 0); }});
                 }
                 ++id;
             }
             // Attacks restarted by live amp times: track 2's stored patch
             // changes while its newest notes rise (a slower attack,
             // then no decay onto sustain 0.35).
             SynthPatchSnapshot slow = base_patch(1.5f);
             slow.amp_envelope = {0.0f, 60.0f, 30.0f, 0.5f, 40.0f};
             // The patch is stored on track 2 before the two notes start, so the stored patch and
             // the notes agree until the next event changes it.
             ev.push_back({at_seconds(0.1, sr), [=](VoiceEngines& e, float r) {
                               voice_engines::synth_set_track_patch(e, 2, slow, r, 0.0f);
                               patch_note_on(e, 2, 20, 0, slow, 180.0f, 0.9f, -0.3f, r);
                               patch_note_on(e, 2, 21, 0, slow, 270.0f, 0.9f, 0.3f, r);
                           }});
             SynthPatchSnapshot slower = slow;
             slower.amp_envelope = {0.0f, 100.0f, 0.0f, 0.35f, 40.0f};
             // This comes 25 ms into a 60 ms attack, so both notes are still rising when the
             // attack time becomes 100 ms and the decay 0.
             ev.push_back({at_seconds(0.125, sr), [=](VoiceEngines& e, float r) {
                               voice_engines::synth_set_track_patch(e, 2, slower, r, 0.0f);
                           }});
             // The focus voice: no decay onto sustain 0.4, released at its sustain.
             SynthPatchSnapshot focus = base_patch(2.0f);
             // The 2 ms delay and 8 ms attack end about 14 ms into the scenario, so the voice has
             // long been at its sustain when the release comes at 0.2 s. It is the one voice on
             // track 3, so the telemetry has no other candidate there.
             focus.amp_envelope = {2.0f, 8.0f, 0.0f, 0.4f, 30.0f};
             ev.push_back({at_seconds(0.004, sr), [=](VoiceEngines& e, float r) {
                               patch_note_on(e, 3, 30, 0, focus, 330.0f, 0.7f, 0.0f, r);
                           }});
             ev.push_back(
                 {at_seconds(0.2, sr), [](VoiceEngines& e, float) { voice_engines::synth_note_off(e, 3, 30, 0); }});
             return ev;
         }});

    out.push_back({"sample_oscillators", {1}, 0.25, 1, [](float sr) {
                       std::vector<Timed> ev;
                       // The buffer has to be registered before the first note, which also starts
                       // on frame 0, so this event is listed first. Its id, 9, is the one the
                       // patches name.
                       ev.push_back({0, [](VoiceEngines& e, float r) {
                                         const auto& x = shared_sample();
                                         sampler_voices::sampler_register_buffer(e, 9, x.data(), x.data(), x.size(),
                                                                                 nullptr, r, 44100.0f, -1.0f, -1.0f);
                                     }});
                       for (std::uint32_t n = 0; n < 4; ++n) {
                           SynthPatchSnapshot p = base_patch(0.0f);
                           p.osc_a.sample_mode = 1;
                           p.osc_a.buffer_id = 9;
                           p.osc_a.root_midi_note = 60;
                           // The four notes begin 0, 10, 20 and 30 ms into the sample, and note 2
                           // also has an end at 150 ms, so both limits are used in the same voice.
                           p.osc_a.start_ms = 10.0f * static_cast<float>(n);
                           p.osc_a.end_ms = n == 2 ? 150.0f : 0.0f;
                           p.osc_a.fade_in_ms = 5.0f;
                           p.osc_a.fade_out_ms = 20.0f;
                           // Note 1 plays without pitch tracking, while the others follow their
                           // own pitches of 130, 390 and 520 Hz.
                           p.osc_a.pitch_tracking = n != 1;
                           p.osc_b.enabled = 1;
                           p.osc_b.level = 0.3f;
                           p.lfo1.enabled = 1;
                           // Note 3 has its pitch source modulated by a non-zero route from LFO 1
                           // to destination 1, while the other notes write an amount of 0 into the
                           // same cell.
                           route(p, 1, 1, n == 3 ? 0.02f : 0.0f);
                           ev.push_back({at_seconds(0.01 * n, sr), [=](VoiceEngines& e, float r) {
                                             patch_note_on(e, 1, n + 1, 0, p, 130.0f * static_cast<float>(n + 1), 0.9f,
                                                           0.0f, r);
                                         }});
                       }
                       return ev;
                   }});
    return out;
}

// The limit grows with the expected value: it is TOLERANCE at 0 and four times that at 3. So small
// values are compared absolutely and large ones relatively. A NaN on either side makes the
// comparison false and counts as a difference.
bool near(float a, float b) {
    return std::fabs(static_cast<double>(a) - static_cast<double>(b)) <= equivalence::TOLERANCE * (1.0 + std::fabs(a));
}

// The telemetry records agree: same presence, identity and stages, values within tolerance.
void expect_same_telemetry(const VoiceEngines& expected, const VoiceEngines& actual, std::size_t frame,
                           const std::string& name) {
    const auto& a = expected.synth.telemetry;
    const auto& b = actual.synth.telemetry;
    // A mismatch ends this helper here, so the pointers below are read only when both records
    // exist. Two absent records agree, and the next line returns for them.
    ASSERT_EQ(a.has_value(), b.has_value()) << name << " at frame " << frame;
    if (!a) return;
    EXPECT_EQ(a->voice_id, b->voice_id) << name << " at frame " << frame;
    EXPECT_EQ(a->amp.stage, b->amp.stage) << name << " at frame " << frame;
    // The numeric comparisons are gathered into one flag, so a frame that drifts gives one message
    // instead of one for each source, destination and amount.
    bool same = near(a->amp.level, b->amp.level) && near(a->env2.level, b->env2.level) &&
                a->filter_enabled == b->filter_enabled;
    for (std::size_t i = 0; i < a->sources.size(); ++i) same = same && near(a->sources[i], b->sources[i]);
    for (std::size_t i = 0; i < a->destinations.size(); ++i)
        same = same && near(a->destinations[i], b->destinations[i]);
    for (std::size_t i = 0; i < a->target_amounts.size(); ++i) {
        same = same && near(a->target_amounts[i], b->target_amounts[i]);
    }
    for (std::size_t i = 0; i < 2; ++i) same = same && near(a->lfo_phases[i], b->lfo_phases[i]);
    EXPECT_TRUE(same) << name << " telemetry differs at frame " << frame;
}

class SynthEquivalence : public testing::TestWithParam<RateAndBlock> {};

TEST_P(SynthEquivalence, RenderMatchesThePerSampleRender) {
    const RateAndBlock setup = GetParam();
    (void)dsp::wavetable_osc::classic_table();
    for (const Scenario& sc : scenarios()) {
        // Each scenario gets a new pair of engines, so voices, stored patches, registered buffers
        // or a reduced pool from one scenario cannot reach the next.
        equivalence::Twin twin;
        // The focus is set on both engines before the first frame, so their telemetry records can
        // be compared from the start.
        twin.apply([&](VoiceEngines& e, float) { e.synth.set_telemetry_focus(sc.focus_track); }, setup.rate);
        const auto records = voice_test::track_records(sc.tracks);
        const std::size_t frames = at_seconds(sc.seconds, setup.rate);
        // Wraps either render function in the signature that the lockstep runner calls. The
        // function is captured by copy because the parameter ends with this call, while the rates,
        // records and tracks are captured by reference and live until the run is over.
        auto render_with = [&](auto fn) {
            return [&, fn](VoiceEngines& e, float* l, float* r, std::uint64_t stride, std::uint64_t n,
                           std::uint64_t first) {
                // The time comes from the absolute index of the block's first frame, so it does
                // not depend on block size and gathers no rounding error. Frame 24000 at 48000 Hz
                // is 0.5 s. Both renders get the same value.
                e.synth.mix_transport = {static_cast<double>(first) / setup.rate, 132.0f};
                fn(e.synth, e.sampler_buffers, l, r, stride, n, setup.rate, records.data(), sc.tracks.size());
            };
        };
        std::size_t checks = 0;
        const auto diff = equivalence::run_lockstep(
            twin, setup, sc.tracks.size(), frames, sc.events(setup.rate),
            render_with(&reference::synth_render::render_into_inputs), render_with(&synth::render_into_inputs),
            [&](std::size_t frame) {
                ++checks;
                // A failed assertion here leaves only the callback, so the telemetry of that frame
                // is skipped while the run itself goes on.
                ASSERT_EQ(twin.expected->synth.active_voice_count, twin.actual->synth.active_voice_count)
                    << sc.name << " at frame " << frame;
                expect_same_telemetry(*twin.expected, *twin.actual, frame, sc.name);
            });
        // Shows that the callback ran at all. Without it, a run that never called back would pass
        // without comparing a voice count or telemetry record.
        EXPECT_GT(checks, 0u);
        // Two silent renders would agree perfectly, so the reference must reach a peak above 0.01
        // before the agreement means anything.
        EXPECT_GT(diff.expected_peak, 0.01) << sc.name << " rendered silence";
        EXPECT_LE(diff.peak, equivalence::TOLERANCE)
            << sc.name << ": first peak at frame " << diff.frame << " in plane " << diff.plane;
    }
}

// Each pair of rate and block size becomes a test of its own that runs all the scenarios, and
// setup_name puts the pair into the test's name.
INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, SynthEquivalence, testing::ValuesIn(equivalence::setups()),
                         equivalence::setup_name);

}  // namespace

}  // namespace synth_equivalence_test
