// Reading synth patches (defaults, envelopes, matrix, oscillators, filter, LFOs)
// and synth note-ons in their flat and patch forms, with their refusals.
#include <gtest/gtest.h>

#include "engine_runtime/command_json_parse.h"
#include "engine_runtime/runtime_command_parse.h"
#include "engine_runtime/synth_command_parse.h"
#include "test_json.h"

namespace synth_patch_test {

namespace scp = synth_command_parse;
namespace sno = synth_note_on;
using commands_test::js;
using synth::patch::SynthPatchSnapshot;

namespace {

SynthPatchSnapshot patch(const char* text) { return scp::parse_synth_track_patch_snapshot(js(text)); }

// Index of a route's cell in the flat matrix: 41 cells to a source block, with target ids counted
// from 1. Block 2, id 7 gives 2 * 41 + 7 - 1 = 88. An id of 0 would land in the block before, or
// wrap round in block 0.
std::size_t cell(std::size_t block, std::size_t id) { return block * 41 + id - 1; }

// The parser takes a pointer, so the JSON value needs a name that outlives the call. A null
// pointer is also accepted and stands for an absent oscillator, as the Oscillators test checks.
synth::patch::OscillatorPatch osc_patch(const char* text) {
    const auto value = js(text);
    return scp::parse_synth_oscillator_patch(&value);
}

synth::patch::LfoPatch lfo_patch(const char* text) {
    const auto value = js(text);
    return scp::parse_synth_lfo_patch(&value);
}

}  // namespace

// The all-default patch, checked against the documented defaults value by value.
TEST(SynthPatch, NonObjectGivesTheDefaultPatch) {
    // An empty object and values that are not objects must give the same patch; none of them is an
    // error.
    for (const char* text : {"null", "3", "[1]", "{}"}) {
        const auto p = patch(text);
        // No route is different from route 0, which is why this is an empty optional and not a
        // number.
        EXPECT_FALSE(p.lfo1_route.has_value()) << text;
        for (float amount : p.mod_matrix) EXPECT_EQ(amount, 0.0f);
        for (const auto* osc : {&p.osc_a, &p.osc_b}) {
            EXPECT_EQ(osc->enabled, 0);
            EXPECT_EQ(osc->level, 0.0f);
            EXPECT_EQ(osc->unison_voices, 1u);
            EXPECT_EQ(osc->waveform_position, 0.0f);
            EXPECT_EQ(osc->sample_mode, 0);
            EXPECT_EQ(osc->buffer_id, 0u);
            EXPECT_EQ(osc->root_midi_note, 60u);
            EXPECT_EQ(osc->pitch_tracking, 1);
        }
        for (const auto* lfo : {&p.lfo1, &p.lfo2}) {
            EXPECT_EQ(lfo->enabled, 0);
            EXPECT_EQ(lfo->shape, 0u);
            EXPECT_EQ(lfo->rate_hz, 1.0f);
            EXPECT_EQ(lfo->sync_period_beats, 1.0f);
            EXPECT_EQ(lfo->synced, 0);
        }
        EXPECT_EQ(p.gain, 1.0f);
        EXPECT_EQ(p.master_level, 1.0f);
        EXPECT_EQ(p.velocity_to_amp, 1.0f);
        // The second value is the attack and the last the release, as the Envelopes test shows by
        // changing them one at a time.
        EXPECT_EQ(p.amp_envelope, (synth::patch::AmpEnvelope{0.0f, 2.0f, 0.0f, 1.0f, 80.0f}));
        EXPECT_EQ(p.env2, (synth::patch::ModEnvelope{5.0f, 400.0f, 0.5f, 150.0f}));
        EXPECT_EQ(p.env3, (synth::patch::ModEnvelope{5.0f, 400.0f, 0.5f, 150.0f}));
        EXPECT_EQ(p.cutoff_hz, 20000.0f);
        EXPECT_EQ(p.q, 1.0f);
        EXPECT_EQ(p.sub_octave, -1);
        // One sum checks three on/off flags at once; it is 0 only if none of them is set, given
        // that a flag is 0 or 1.
        EXPECT_EQ(p.sub_enabled + p.noise_enabled + p.filter_enabled, 0);
        EXPECT_EQ(p.filter_mode, 0u);
        EXPECT_EQ(p.note_number, 69u);
        EXPECT_EQ(p.velocity, 1.0f);
    }
}

TEST(SynthPatch, Envelopes) {
    // The mere presence of ampEnvelope hides the older-style envelope key, even when its value is
    // unusable: 3 gives the default attack of 2, not 40. The two are never merged either, so in
    // the third check releaseMs 9 is kept while the attack stays at 2.
    EXPECT_EQ(patch(R"({"ampEnvelope":3,"envelope":{"attackMs":40}})").amp_envelope.attack_ms, 2.0f);
    EXPECT_EQ(patch(R"({"envelope":{"attackMs":40}})").amp_envelope.attack_ms, 40.0f);
    EXPECT_EQ(patch(R"({"ampEnvelope":{"releaseMs":9},"envelope":{"attackMs":40}})").amp_envelope,
              (synth::patch::AmpEnvelope{0.0f, 2.0f, 0.0f, 1.0f, 9.0f}));
    // The modulation envelopes sit one level deeper, under an envelope key of their own. An
    // attackMs placed directly in env2 is ignored and the default 5 stands.
    EXPECT_EQ(patch(R"({"env2":{"attackMs":10}})").env2.attack_ms, 5.0f);
    EXPECT_EQ(patch(R"({"env2":{"envelope":{"attackMs":10,"sustain":0.2}}})").env2,
              (synth::patch::ModEnvelope{10.0f, 400.0f, 0.2f, 150.0f}));
    EXPECT_EQ(patch(R"({"env3":{"envelope":5}})").env3, (synth::patch::ModEnvelope{}));
}

TEST(SynthPatch, ModulationMatrix) {
    // Repeated routes add up in one cell and the sum is held to 1: 0.8 + 0.8 = 1.6 becomes 1.
    // lfo1_route holds the target id less one, so pan with id 10 is recorded as 9, and lfo1.depth
    // reads back the summed cell rather than either entry's depth.
    const auto two_routes = patch(R"({"modMatrix":[{"source":"lfo1","target":"pan","depth":0.8},
                                                  {"source":"lfo1","target":"pan","depth":0.8}]})");
    EXPECT_EQ(two_routes.mod_matrix[cell(0, 10)], 1.0f);
    EXPECT_EQ(two_routes.lfo1_route, 9);
    EXPECT_EQ(two_routes.track_param_value("lfo1.depth"), 1.0f);

    // Both source names feed block 2, so the two depths meet in the same cell: 0.25 + 0.5 = 0.75.
    const auto env2 = patch(R"({"modMatrix":[{"source":"env2","target":"filterCutoff","depth":0.25},
                                            {"source":"filterEnv","target":"filterCutoff","depth":0.5}]})");
    EXPECT_EQ(env2.mod_matrix[cell(2, 7)], 0.75f);

    // Names must match exactly, including case and trailing spaces. Entries with a missing key or
    // of the wrong type are skipped without refusing the patch. The last entry has a known source
    // and target but a depth that is not a number, so it adds nothing to its cell.
    const auto ignored = patch(R"({"modMatrix":[{"source":"lfo1","target":"Pan","depth":0.5},
                                               {"source":"lfo1","target":"pan ","depth":0.5},
                                               {"source":"LFO1","target":"pan","depth":0.5},
                                               {"source":"lfo1","depth":0.5}, {}, 5,
                                               {"source":"velocity","target":"ampAttack","depth":"x"}]})");
    EXPECT_FALSE(ignored.lfo1_route.has_value());
    EXPECT_EQ(ignored.mod_matrix[cell(4, 28)], 0.0f);
    for (float amount : ignored.mod_matrix) EXPECT_EQ(amount, 0.0f);

    // The first lfo1 route is recorded even with depth 0; later ones add up and clamp.
    const auto first = patch(R"({"modMatrix":[{"source":"lfo1","target":"oscBSampleStart"},
                                             {"source":"lfo1","target":"pan","depth":-0.7},
                                             {"source":"lfo1","target":"pan","depth":-0.7},
                                             {"source":"env3","target":"oscAPitch","depth":1e300}]})");
    // oscBSampleStart has id 41, hence 40. The pan entries after it do not replace the recorded
    // route, though they still change the matrix: -0.7 - 0.7 = -1.4 is held to -1.
    EXPECT_EQ(first.lfo1_route, 40);
    EXPECT_EQ(first.mod_matrix[cell(0, 10)], -1.0f);
    EXPECT_EQ(first.mod_matrix[cell(8, 1)], 0.0f) << "a depth beyond the float range counts as 0";
    // A single route object is not taken as a list of one; modMatrix has to be an array.
    EXPECT_FALSE(patch(R"({"modMatrix":{"source":"lfo1","target":"pan"}})").lfo1_route.has_value());
}

TEST(SynthPatch, Oscillators) {
    struct Case {
        const char* osc;
        std::uint32_t voices;
        float position;
    };
    // Voices are cut to a whole number and held to 1 through 8, so 3.7 gives 3, 12 gives 8, and
    // both 0 and -2 give 1. A numeric waveformPosition is held to 0 through 3 and wins over the
    // waveform name. The string "1" is not a number, so there the name decides and saw gives 2. An
    // unknown name such as "Saw" gives 0.
    const Case cases[] = {
        {R"({"unison":{"voices":0}})", 1, 0.0f},
        {R"({"unison":{"voices":12}})", 8, 0.0f},
        {R"({"unison":{"voices":3.7}})", 3, 0.0f},
        {R"({"unison":{"voices":-2}})", 1, 0.0f},
        {R"({"source":{"waveformPosition":7}})", 1, 3.0f},
        {R"({"source":{"waveformPosition":-1}})", 1, 0.0f},
        {R"({"source":{"waveformPosition":"1","waveform":"saw"}})", 1, 2.0f},
        {R"({"source":{"waveform":"triangle"}})", 1, 1.0f},
        {R"({"source":{"waveform":"square"}})", 1, 3.0f},
        {R"({"source":{"waveform":"Saw"}})", 1, 0.0f},
        {R"({"source":{"waveformPosition":1.5,"waveform":"square"}})", 1, 1.5f},
    };
    for (const Case& c : cases) {
        const auto osc = osc_patch(c.osc);
        EXPECT_EQ(osc.unison_voices, c.voices) << c.osc;
        EXPECT_EQ(osc.waveform_position, c.position) << c.osc;
    }
    // Mixes usable values with ones that must be bent or dropped. The octave is cut towards zero,
    // so -2.5 gives -2 and not -3; a root note of -4 is raised to 0; and pitchTracking "no" is not
    // a boolean, so the default of 1 stays.
    const auto sample = osc_patch(
        R"({"enabled":true,"level":0.5,"octave":-2.5,"coarseSemitones":7,"fineCents":-3,
            "unison":{"detuneCents":12,"spread":0.4},
            "source":{"mode":"sample","bufferId":17,"rootMidiNote":-4,"pitchTracking":"no",
                      "startMs":1,"endMs":2,"fadeInMs":3,"fadeOutMs":4}})");
    EXPECT_EQ(sample.enabled, 1);
    EXPECT_EQ(sample.level, 0.5f);
    EXPECT_EQ(sample.octave, -2);
    EXPECT_EQ(sample.coarse_semitones, 7);
    EXPECT_EQ(sample.fine_cents, -3.0f);
    EXPECT_EQ(sample.unison_detune_cents, 12.0f);
    EXPECT_EQ(sample.unison_spread, 0.4f);
    EXPECT_EQ(sample.sample_mode, 1);
    EXPECT_EQ(sample.buffer_id, 17u);
    EXPECT_EQ(sample.root_midi_note, 0u);
    EXPECT_EQ(sample.pitch_tracking, 1);
    EXPECT_EQ(sample.start_ms, 1.0f);
    EXPECT_EQ(sample.fade_out_ms, 4.0f);
    // Sample fields are read in wavetable mode too.
    const auto wave = osc_patch(R"({"source":{"mode":"Sample","bufferId":2,"pitchTracking":false}})");
    // Only the exact lower-case "sample" selects sample mode.
    EXPECT_EQ(wave.sample_mode, 0);
    EXPECT_EQ(wave.buffer_id, 2u);
    EXPECT_EQ(wave.pitch_tracking, 0);
    EXPECT_EQ(scp::parse_synth_oscillator_patch(nullptr), synth::patch::OscillatorPatch{});
}

TEST(SynthPatch, FilterSubNoiseLfoAndLevels) {
    struct ModeCase {
        const char* mode;
        std::uint32_t code;
    };
    // Each mode text brings its own JSON quotes, which lets one case pass a bare 2. That number is
    // not taken as a mode code: it gives 0, like a name in the wrong case.
    for (const ModeCase& c : {ModeCase{R"("lowpass")", 0}, ModeCase{R"("HIGHPASS")", 0}, ModeCase{"2", 0},
                              ModeCase{R"("highpass")", 1}, ModeCase{R"("bandpass")", 2}, ModeCase{R"("notch")", 3}}) {
        const std::string text = std::string(R"({"filter":{"mode":)") + c.mode + "}}";
        EXPECT_EQ(patch(text.c_str()).filter_mode, c.code) << c.mode;
    }
    const auto p = patch(
        R"({"velocityToAmp":3,"filter":{"enabled":true,"cutoffHz":900,"q":2,"keytrack":0.5,"velocityToFilter":0.25},
                            "sub":{"enabled":true,"waveform":"square","octave":-2,"level":0.3},
                            "noise":{"enabled":1,"level":0.2},"gain":0.8,"masterLevel":0.9})");
    // velocityToAmp is held to 0 through 1: 3 becomes 1 here, and -1 becomes 0 in the check
    // further down.
    EXPECT_EQ(p.velocity_to_amp, 1.0f);
    EXPECT_EQ(p.filter_enabled, 1);
    EXPECT_EQ(p.cutoff_hz, 900.0f);
    EXPECT_EQ(p.q, 2.0f);
    EXPECT_EQ(p.keytrack, 0.5f);
    EXPECT_EQ(p.velocity_to_filter, 0.25f);
    EXPECT_EQ(p.sub_enabled, 1);
    EXPECT_EQ(p.sub_waveform, 2u);
    EXPECT_EQ(p.sub_octave, -2);
    EXPECT_EQ(p.sub_level, 0.3f);
    // The number 1 does not count as true, so the noise stays off while its level is still read.
    EXPECT_EQ(p.noise_enabled, 0);
    EXPECT_EQ(p.noise_level, 0.2f);
    EXPECT_EQ(p.gain, 0.8f);
    EXPECT_EQ(p.master_level, 0.9f);
    EXPECT_EQ(patch(R"({"velocityToAmp":-1})").velocity_to_amp, 0.0f);

    const auto lfo = lfo_patch(
        R"({"enabled":true,"waveform":"sampleHold","rateMode":"sync","rateHz":3,"syncPeriodBeats":0.5,"phaseDeg":90,"fadeInMs":20,"retrigger":true})");
    // The values run shape, rate, sync period, phase and fade-in, then three flags. The rate in Hz
    // and the beat period are both kept in sync mode; the synced flag does not drop either of
    // them.
    EXPECT_EQ(lfo, (synth::patch::LfoPatch{4, 3.0f, 0.5f, 90.0f, 20.0f, 1, 1, 1}));
    // Case matters for the rate mode as it does for waveform names, and a mismatch falls back to
    // the default instead of failing.
    EXPECT_EQ(lfo_patch(R"({"rateMode":"Sync","waveform":"Square"})").synced, 0);
    EXPECT_EQ(lfo_patch(R"({"waveform":"Square"})").shape, 0u);
}

TEST(SynthPatch, TrackParamValues) {
    const auto p = patch(R"({"filter":{"cutoffHz":1234},"lfo1":{"rateHz":2.5},"oscA":{"level":0.6},
                            "modMatrix":[{"source":"lfo1","target":"filterCutoff","depth":-0.4}]})");
    EXPECT_EQ(p.track_param_value("filter.cutoffHz"), 1234.0f);
    EXPECT_EQ(p.track_param_value("lfo1.rateHz"), 2.5f);
    EXPECT_EQ(p.track_param_value("oscA.level"), 0.6f);
    // The depth is looked up through the recorded lfo1 route, so it comes from the filterCutoff
    // cell of the matrix.
    EXPECT_EQ(p.track_param_value("lfo1.depth"), -0.4f);
    // The result is empty, not the default level of 0 that the oscillator itself holds. In the
    // same way lfo1.depth has no value when there is no lfo1 route to follow.
    EXPECT_FALSE(p.track_param_value("oscB.level").has_value());
    EXPECT_FALSE(patch("{}").track_param_value("lfo1.depth").has_value());
}

TEST(CommandJson, WaveformCodes) {
    struct Case {
        const char* name;
        std::uint32_t code;
    };
    // These codes are not the oscillator's waveform positions. Triangle is 3 here but position 1,
    // saw is 1 here but position 2, and square is 2 here but position 3, so the two scales must
    // not be swapped. Unknown and empty names fall back to 0, the same as sine.
    for (const Case& c : {Case{"triangle", 3}, Case{"square", 2}, Case{"saw", 1}, Case{"sine", 0}, Case{"Saw", 0},
                          Case{"noise", 0}, Case{"", 0}}) {
        EXPECT_EQ(command_json_parse::waveform_code(c.name), c.code) << c.name;
    }
}

namespace {

// For layers that should parse. A refusal is reported but does not stop the caller, which then
// works on a default-built command; the failure that prints the layer is the one to read first.
sno::SynthNoteOnCommand synth_note(const char* layer) {
    const auto result = scp::parse_synth_note_on_command(js(layer));
    EXPECT_TRUE(result.has_value()) << layer;
    return result.value_or(sno::SynthNoteOnCommand{});
}

}  // namespace

TEST(SynthNoteOn, Refusals) {
    struct Case {
        const char* layer;
        scp::SynthNoteParseError error;
    };
    // Both ids must be present as numbers. This is stricter than the sampler note-on, which
    // accepts a layer without them and clears ids_valid. A voiceScope key that is present must
    // hold a known name: null is refused, not treated as absent.
    const Case cases[] = {
        {R"({"trackId":1})", scp::SynthNoteParseError::InvalidLayer},
        {R"({"voiceId":1})", scp::SynthNoteParseError::InvalidLayer},
        {R"({"trackId":"1","voiceId":1})", scp::SynthNoteParseError::InvalidLayer},
        {R"(7)", scp::SynthNoteParseError::InvalidLayer},
        {R"({"trackId":1,"voiceId":1,"voiceScope":3})", scp::SynthNoteParseError::InvalidVoiceScope},
        {R"({"trackId":1,"voiceId":1,"voiceScope":"all"})", scp::SynthNoteParseError::InvalidVoiceScope},
        {R"({"trackId":1,"voiceId":1,"voiceScope":null})", scp::SynthNoteParseError::InvalidVoiceScope},
    };
    for (const Case& c : cases) {
        const auto result = scp::parse_synth_note_on_command(js(c.layer));
        ASSERT_FALSE(result.has_value()) << c.layer;
        EXPECT_EQ(result.error(), c.error) << c.layer;
    }
    // Unlike the sampler's refusal, the scope message does not repeat the text that was given.
    EXPECT_EQ(scp::message(scp::SynthNoteParseError::InvalidLayer), "invalid synth note layer");
    EXPECT_EQ(scp::message(scp::SynthNoteParseError::InvalidVoiceScope), "invalid voiceScope");
    EXPECT_EQ(synth_note(R"({"trackId":1,"voiceId":1,"voiceScope":"utility"})").scope, 2);
}

TEST(SynthNoteOn, FormSelection) {
    struct Case {
        const char* extra;
        bool patch;
    };
    // The patch form is chosen by a version of at least 2, or by the mere presence of oscA or
    // oscB, even when null. A string version may have a leading plus but otherwise only digits,
    // and must not overflow. A number is cut to whole and reduced to its low 32 bits: 4294967296
    // leaves 0 and stays flat, 4294967298 leaves 2. 1e30 still selects the patch form, so it is
    // not simply wrapped: as a double it is a multiple of 2^32 and would leave 0.
    const Case cases[] = {
        {"", false},
        {R"(,"patchVersion":1)", false},
        {R"(,"patchVersion":2)", true},
        {R"(,"patchVersion":"+3")", true},
        {R"(,"patchVersion":"12")", true},
        {R"(,"patchVersion":"+")", false},
        {R"(,"patchVersion":"-3")", false},
        {R"(,"patchVersion":"2a")", false},
        {R"(,"patchVersion":"")", false},
        {R"(,"patchVersion":"99999999999999999999")", false},
        {R"(,"patchVersion":2.9)", true},
        {R"(,"patchVersion":1.9)", false},
        {R"(,"patchVersion":-5)", false},
        {R"(,"patchVersion":4294967296)", false},
        {R"(,"patchVersion":4294967298)", true},
        {R"(,"patchVersion":1e30)", true},
        {R"(,"oscA":null)", true},
        {R"(,"oscB":5)", true},
        {R"(,"patchVersion":1,"oscA":{})", true},
    };
    for (const Case& c : cases) {
        const std::string layer = std::string(R"({"trackId":1,"voiceId":2)") + c.extra + "}";
        EXPECT_EQ(synth_note(layer.c_str()).has_patch(), c.patch) << layer;
    }
}

TEST(SynthNoteOn, FlatForm) {
    struct Case {
        const char* waveform;
        std::uint32_t code;
    };
    // The flat form uses the codes of the WaveformCodes test. An unknown name or a null gives 0
    // and does not refuse the note.
    for (const Case& c : {Case{R"("triangle")", 3}, Case{R"("square")", 2}, Case{R"("saw")", 1}, Case{R"("pulse")", 0},
                          Case{"null", 0}}) {
        const std::string layer = std::string(R"({"trackId":1,"voiceId":2,"waveform":)") + c.waveform + "}";
        const auto n = synth_note(layer.c_str());
        // std::get throws if the body holds the other form, so the form is settled before the body
        // is opened.
        ASSERT_FALSE(n.has_patch());
        EXPECT_EQ(std::get<sno::FlatSynthNote>(n.body).waveform, c.code) << c.waveform;
    }
    const auto defaults = synth_note(R"({"trackId":1,"voiceId":2})");
    const auto& flat = std::get<sno::FlatSynthNote>(defaults.body);
    EXPECT_EQ(flat.filter_enabled, 0u);
    EXPECT_EQ(flat.filter_mode, 0u);
    EXPECT_EQ(flat.cutoff_hz, 20000.0f);
    EXPECT_EQ(flat.q, 1.0f);
    EXPECT_EQ(flat.gain, 1.0f);
    EXPECT_EQ(flat.amp, (synth::patch::AmpEnvelope{0.0f, 2.0f, 0.0f, 1.0f, 80.0f}));
    EXPECT_EQ(flat.env2, (synth::patch::ModEnvelope{5.0f, 400.0f, 0.5f, 150.0f}));
    EXPECT_EQ(defaults.frequency_hz, 440.0f);
    EXPECT_EQ(defaults.pan, 0.0f);
    EXPECT_EQ(defaults.scope, 0);

    // Frequency and pan land on the command itself, while gain, filter and envelopes land in the
    // flat body. env3 keeps the nested envelope level it has in patches.
    const auto given = synth_note(R"({"trackId":1,"voiceId":2,"frequencyHz":110,"pan":0.5,"gain":0.3,
        "filter":{"enabled":true,"mode":"notch","cutoffHz":500,"q":4},"envelope":{"attackMs":7},
        "env3":{"envelope":{"releaseMs":30}}})");
    const auto& g = std::get<sno::FlatSynthNote>(given.body);
    EXPECT_EQ(given.frequency_hz, 110.0f);
    EXPECT_EQ(given.pan, 0.5f);
    EXPECT_EQ(g.gain, 0.3f);
    EXPECT_EQ(g.filter_enabled, 1u);
    EXPECT_EQ(g.filter_mode, 3u);
    EXPECT_EQ(g.cutoff_hz, 500.0f);
    EXPECT_EQ(g.q, 4.0f);
    EXPECT_EQ(g.amp.attack_ms, 7.0f);
    EXPECT_EQ(g.env3.release_ms, 30.0f);
}

TEST(SynthNoteOn, PatchForm) {
    struct Case {
        const char* pitch;
        std::uint32_t note;
    };
    // Only a whole number of 0 or more counts as a pitch: 60.5, -3 and the string "60" all give
    // the default 69, while 0 is a real note. Large values keep their low 32 bits, so 4294967297
    // gives 1.
    for (const Case& c :
         {Case{"60.5", 69}, Case{"-3", 69}, Case{"0", 0}, Case{"72", 72}, Case{R"("60")", 69}, Case{"4294967297", 1}}) {
        const std::string layer =
            std::string(R"({"trackId":1,"voiceId":2,"patchVersion":2,"pitchMidi":)") + c.pitch + "}";
        const auto n = synth_note(layer.c_str());
        ASSERT_TRUE(n.has_patch());
        EXPECT_EQ(std::get<sno::PatchNote>(n.body).note_number, c.note) << c.pitch;
    }
    // The layer doubles as the patch object, so its gain and oscA end up in the patch. Velocity is
    // kept on the note, outside the patch, which lets notes of different velocity share one patch
    // object.
    const auto n = synth_note(R"({"trackId":3,"voiceId":4,"patchVersion":2,"velocity":0.5,"gain":0.7,
                                 "frequencyHz":5,"oscA":{"enabled":true,"level":1}})");
    const auto& note = std::get<sno::PatchNote>(n.body);
    ASSERT_TRUE(note.patch);
    // The reference stays valid because n, which holds the shared patch, lives to the end of the
    // test.
    const SynthPatchSnapshot& p = *note.patch;
    EXPECT_EQ(note.velocity, 0.5f);
    EXPECT_EQ(p.gain, 0.7f);
    EXPECT_EQ(p.osc_a.enabled, 1);
    EXPECT_EQ(n.frequency_hz, 5.0f) << "the frequency is bounded when the note is applied";
    EXPECT_EQ(n.track_id, 3u);
    EXPECT_EQ(n.voice_id, 4u);

    // patchVersion 2 and nothing else: the all-default patch.
    const auto bare = synth_note(R"({"trackId":1,"voiceId":2,"patchVersion":2})");
    // The track and voice ids must leave no trace in the patch, or notes on different tracks could
    // not share it.
    EXPECT_EQ(*std::get<sno::PatchNote>(bare.body).patch, SynthPatchSnapshot{});
}

TEST(SynthNoteOn, CommandWrapsTheLayer) {
    namespace rc = engine_runtime::runtime_commands;
    namespace rcp = engine_runtime::runtime_command_parse;
    // There is no patchVersion here: oscB alone has to select the patch form through the command
    // path as well.
    const auto command = rcp::parse_runtime_command_at(
        js(R"({"type":"synth_note_on","layer":{"trackId":8,"voiceId":9,"oscB":{"enabled":true}}})"), 0.0);
    ASSERT_TRUE(command.has_value());
    const auto* on = command->get_if<rc::RuntimeCommand::SynthNoteOn>();
    ASSERT_NE(on, nullptr);
    EXPECT_EQ(on->note.track_id, 8u);
    ASSERT_TRUE(on->note.has_patch());
    EXPECT_EQ(std::get<sno::PatchNote>(on->note.body).patch->osc_b.enabled, 1);
}

}  // namespace synth_patch_test
