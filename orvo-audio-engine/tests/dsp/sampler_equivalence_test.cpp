// The sampler stage and the sample reader against their frozen per-sample
// forms: every read method (Hermite, polyphase, stretch kernels, stretched
// sums, level summaries), loops with and without crossfade, one-shot ends,
// envelopes with holds and self-release, the filter with live tone, attack and
// release parameters, steals and evictions, at three rates and four block sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "equivalence.h"
#include "reference/sampler_reference.h"
#include "sampler/sample_interpolation.h"
#include "sampler/sample_levels.h"
#include "sampler/sampler_render.h"
#include "sampler/sampler_voices.h"
#include "voice_test_util.h"

namespace sampler_equivalence_test {

namespace {

using equivalence::noise_and_tone;
using equivalence::RateAndBlock;
using equivalence::Timed;
using voice_engines::VoiceEngines;

// Sample data shared by every scenario: a stereo buffer with level summaries,
// a mono one without, and a short one-shot.
struct Samples {
    // Generated once with fixed arguments, so every scenario and the reader test work on the same
    // samples.
    std::vector<float> left = noise_and_tone(24000, 3, 0.013f);
    std::vector<float> right = noise_and_tone(24000, 4, 0.021f);
    std::vector<float> mono = noise_and_tone(9000, 5, 0.007f);
    std::vector<float> shot = noise_and_tone(700, 6, 0.05f);
    // Members are initialised in the order they are declared and this one reads left and right, so
    // it must stay below both. Moving it up would build the summaries from vectors that do not
    // exist yet.
    sample_levels::SampleLevels levels =
        sample_levels::SampleLevels::build(left.data(), left.size(), right.data(), right.size());
};

// The static is built on the first call and lives until the program ends, so the raw pointers that
// register_all and the reader test take from it stay valid for every case.
const Samples& samples() {
    static const Samples s;
    return s;
}

// Gives each engine the same four buffer ids, which the notes below name by number. A loop of -1,
// -1 means that the buffer has none; only buffer 4 brings its own, 3000 to 9000. Mono data is
// passed as both left and right.
void register_all(VoiceEngines& e, float sr) {
    const Samples& s = samples();
    sampler_voices::sampler_register_buffer(e, 1, s.left.data(), s.right.data(), s.left.size(), &s.levels, sr, sr,
                                            -1.0f, -1.0f);
    sampler_voices::sampler_register_buffer(e, 2, s.mono.data(), s.mono.data(), s.mono.size(), nullptr, sr, 44100.0f,
                                            -1.0f, -1.0f);
    sampler_voices::sampler_register_buffer(e, 3, s.shot.data(), s.shot.data(), s.shot.size(), nullptr, sr, sr, -1.0f,
                                            -1.0f);
    // The stereo data again, with a loop of its own and a different rate.
    sampler_voices::sampler_register_buffer(e, 4, s.left.data(), s.right.data(), s.left.size(), &s.levels, 0.5f * sr,
                                            0.5f * sr, 3000.0f, 9000.0f);
}

// Filled by position from long brace lists, so the field order is part of every note below. In {1,
// 90, 4, 100, 1.0f, 0.3f, 0, -1, -1, 0, 2, ...} the note is id 90 on track 1, playing buffer 4
// from frame 100 with a 2 ms attack. Swapping two float fields would still compile and change the
// notes without a word.
struct Note {
    std::uint32_t track, id, buffer;
    float start, rate, gain, pan, loop_start, loop_end;
    float delay_ms, attack_ms, hold_ms, decay_ms, sustain, release_ms, hold_duration_ms;
    std::uint32_t filter;
    float cutoff, q;
};

// The note is captured by value because the event runs long after the brace list that made it is
// gone. The scope is fixed at 0, which is what lets the release by scope 0 further down reach
// these notes.
Timed note_at(std::size_t frame, const Note& n) {
    return {frame, [n](VoiceEngines& e, float sr) {
                sampler_voices::sampler_note_on_scoped(e, n.track, n.id, 0, n.buffer, 0, n.start, n.rate, n.gain, n.pan,
                                                       0.0f, 0.0f, n.loop_start, n.loop_end, n.delay_ms, n.attack_ms,
                                                       n.hold_ms, n.decay_ms, n.sustain, n.release_ms,
                                                       n.hold_duration_ms, n.filter, n.cutoff, n.q, sr);
            }};
}

// Track and id must both repeat those of the note-on, and the scope is the same fixed 0.
Timed note_off_at(std::size_t frame, std::uint32_t track, std::uint32_t id) {
    return {frame, [=](VoiceEngines& e, float) { sampler_voices::sampler_note_off(e, track, id, 0); }};
}

// The events come from a function, not a stored list, because their frames depend on the sample
// rate and some of them write into the track records of the run in progress.
struct Scenario {
    std::string name;
    std::vector<std::uint32_t> tracks;
    double seconds;
    std::function<std::vector<Timed>(float sr, std::vector<float>& records)> events;
};

// Cuts the fraction off: 0.125 s at 44100 is 5512.5 and gives frame 5512. Event times and scenario
// lengths both go through here, so they round alike.
std::size_t at_seconds(double s, float sr) { return static_cast<std::size_t>(s * sr); }

std::vector<Scenario> scenarios() {
    std::vector<Scenario> out;
    out.push_back(
        {"every_read_method", {1, 2, 3}, 0.3, [](float sr, std::vector<float>&) {
             std::vector<Timed> ev;
             // Registration sits at frame 0 and the first note at frame 1, so the buffers exist
             // before a note asks for them.
             ev.push_back({0, [](VoiceEngines& e, float r) { register_all(e, r); }});
             // 1.01 reads through the narrowest stretch kernel (16 taps), 1.3 and
             // 2.5 through 24 taps, 1.79 and 7 through 32.
             const float rates[] = {1.0f, 0.5f, 0.77f, 1.01f, 1.3f, 1.79f, 1.8f, 2.5f, 3.0f, 4.0f, 7.0f, 20.0f, 64.0f};
             // The id doubles as the start frame. Three buffers at thirteen rates give ids 1 to 39
             // on frames 1 to 39, which is why the loop notes below go on from frame 40 with ids
             // from 90.
             std::uint32_t id = 1;
             for (std::uint32_t buffer : {1u, 2u, 4u}) {
                 for (float rate : rates) {
                     // Steps of 17.25 walk through the quarter-frame fractions: 17.25, 34.5,
                     // 51.75, 69.0. The reads therefore do not all begin on a whole sample.
                     const float start = 17.25f * static_cast<float>(id);
                     ev.push_back(note_at(
                         id, {1 + id % 3, id, buffer, start, rate, 0.3f, 0.1f * static_cast<float>(id % 7) - 0.3f, -1,
                              -1, 0, 2, 0, 0, 1, 20, 0, 0, 0, 1}));
                     ++id;
                 }
             }
             // Loops: the buffer's own, a note loop with a crossfade, one from frame 0 (no crossfade).
             ev.push_back(note_at(40, {1, 90, 4, 100, 1.0f, 0.3f, 0, -1, -1, 0, 2, 0, 0, 1, 20, 0, 0, 0, 1}));
             ev.push_back(note_at(41, {2, 91, 1, 0, 1.5f, 0.3f, 0, 2000, 2600, 0, 2, 0, 0, 1, 20, 0, 0, 0, 1}));
             ev.push_back(note_at(42, {3, 92, 1, 0, 0.9f, 0.3f, 0, 0, 1500, 0, 2, 0, 0, 1, 20, 0, 0, 0, 1}));
             ev.push_back(note_at(43, {3, 93, 2, 10, 2.7f, 0.3f, 0, 500, 900, 0, 2, 0, 0, 1, 20, 0, 0, 0, 1}));
             // One-shots that reach their end.
             ev.push_back(
                 note_at(at_seconds(0.02, sr), {1, 94, 3, 0, 1.0f, 0.5f, 0, -1, -1, 0, 2, 0, 0, 1, 20, 0, 0, 0, 1}));
             ev.push_back(
                 note_at(at_seconds(0.03, sr), {2, 95, 3, 5.5f, 2.3f, 0.5f, 0, -1, -1, 0, 2, 0, 0, 1, 20, 0, 0, 0, 1}));
             // From frame 1 at rate 0.6 the 700-frame buffer lasts about 1165 output frames, the
             // longest of the three one-shots.
             ev.push_back(
                 note_at(at_seconds(0.04, sr), {3, 96, 3, 1, 0.6f, 0.5f, 0, -1, -1, 0, 2, 0, 0, 1, 20, 0, 0, 0, 1}));
             return ev;
         }});

    out.push_back(
        {"envelopes_filters_and_live_parameters", {1, 2}, 0.35, [](float sr, std::vector<float>& records) {
             std::vector<Timed> ev;
             ev.push_back({0, [](VoiceEngines& e, float r) { register_all(e, r); }});
             // The different moduli mix the features so that few notes share a set. For n = 5:
             // track 2, id 6, buffer 1 from frame 250 at rate 1.35, no loop, 12 ms delay, 16 ms
             // attack, 35 ms release, filter on at 2300 with q 4.
             for (std::uint32_t n = 0; n < 12; ++n) {
                 const float f = static_cast<float>(n);
                 ev.push_back(note_at(
                     at_seconds(0.005 * n, sr),
                     {1 + n % 2, n + 1, n % 3 == 0 ? 2u : 1u, 50.0f * f, 0.6f + 0.15f * f, 0.4f, 0.0f,
                      n % 4 == 0 ? 1000.0f : -1.0f, n % 4 == 0 ? 4000.0f : -1.0f, n % 5 == 0 ? 12.0f : 0.0f,
                      1.0f + 3.0f * f, n % 3 == 1 ? 10.0f : 0.0f, 30.0f, n % 6 == 0 ? 0.0f : 0.5f, 10.0f + 5.0f * f,
                      n % 4 == 2 ? 60.0f : 0.0f, n % 2, 300.0f + 400.0f * f, 0.5f + 0.7f * f}));
                 // Hits n = 2, 5, 8 and 11 at 0.14, 0.17, 0.20 and 0.23 s, all ahead of the
                 // general release at 0.25 s. The track and id expressions must match those of the
                 // note-on above.
                 if (n % 3 == 2) ev.push_back(note_off_at(at_seconds(0.12 + 0.01 * n, sr), 1 + n % 2, n + 1));
             }
             // Points into the second track's record. It stays good only while the vector is not
             // resized, so events may overwrite values in it but must not grow it.
             float* rec2 = records.data() + track_lookup::TRACK_RECORD_STRIDE;
             // Writes to the shared records, not to the engine it is handed. Both renders read
             // those records, and the values are fixed, not relative, so running the event more
             // than once leaves the same state.
             ev.push_back({at_seconds(0.1, sr), [&records, rec2](VoiceEngines&, float) {
                               records[track_lookup::RECORD_INSTRUMENT_TONE] = 0.9f;
                               records[track_lookup::RECORD_INSTRUMENT_LEVEL] = 2.0f;
                               rec2[track_lookup::RECORD_INSTRUMENT_TONE] = 0.1f;
                               rec2[track_lookup::RECORD_INSTRUMENT_RELEASE] = 0.8f;
                           }});
             ev.push_back({at_seconds(0.15, sr), [rec2](VoiceEngines&, float) {
                               rec2[track_lookup::RECORD_INSTRUMENT_ATTACK] = 0.2f;
                               rec2[track_lookup::RECORD_INSTRUMENT_RELEASE] = 0.3f;
                           }});
             // Starts 10 ms after track 2's attack and release were moved, so its whole attack
             // runs under the new value, with the filter on.
             ev.push_back(
                 note_at(at_seconds(0.16, sr), {2, 50, 1, 0, 1.0f, 0.4f, 0, -1, -1, 0, 5, 0, 0, 1, 40, 0, 1, 800, 2}));
             // Leaves 0.1 s of the 0.35 s to compare the release tails.
             ev.push_back({at_seconds(0.25, sr),
                           [](VoiceEngines& e, float) { sampler_voices::sampler_release_all_by_scope(e, 0); }});
             return ev;
         }});

    out.push_back({"steals_and_evictions", {1, 2}, 0.2, [](float sr, std::vector<float>&) {
                       std::vector<Timed> ev;
                       ev.push_back({0, [](VoiceEngines& e, float r) {
                                         register_all(e, r);
                                         e.set_sampler_voice_limit(6);
                                     }});
                       // Fourteen notes compete for six voices. Ids repeat after nine, but 9 is
                       // odd, so the repeat lands on the other track: n = 0 is id 0 on track 1 and
                       // n = 9 is id 0 on track 2.
                       for (std::uint32_t n = 0; n < 14; ++n) {
                           ev.push_back(note_at(at_seconds(0.008 * n, sr), {1 + n % 2, n % 9, n % 2 == 0 ? 1u : 2u, 0,
                                                                            1.0f + 0.1f * static_cast<float>(n), 0.3f,
                                                                            0, -1, -1, 0, 1, 0, 0, 1, 15, 0, 0, 0, 1}));
                       }
                       // The odd notes play buffer 2 and the last of them starts at 0.104 s, so
                       // the removal comes after all the note-ons and 0.05 s remain to compare
                       // what follows.
                       ev.push_back({at_seconds(0.15, sr),
                                     [](VoiceEngines& e, float) { voice_engines::remove_sample_buffer(e, 2); }});
                       return ev;
                   }});
    return out;
}

class SamplerEquivalence : public testing::TestWithParam<RateAndBlock> {};

TEST_P(SamplerEquivalence, RenderMatchesThePerSampleRender) {
    const RateAndBlock setup = GetParam();
    // Both builds of the run loops: the one this processor gets, and the baseline.
    for (bool baseline : {false, true})
        for (const Scenario& sc : scenarios()) {
            sampler_render::use_baseline_kernels_only(baseline);
            equivalence::Twin twin;
            // Built afresh for each run because events overwrite it in place. It must exist before
            // sc.events is called, which may keep pointers into it.
            auto records = voice_test::track_records(sc.tracks);
            const std::size_t frames = at_seconds(sc.seconds, setup.rate);
            auto events = sc.events(setup.rate, records);
            // Wraps either render function in the same context, so the two sides differ in nothing
            // but the function. fn is copied into the inner lambda since it is a parameter and
            // ends with this call; the locals captured by reference outlive the run.
            auto render_with = [&](auto fn) {
                return
                    [&, fn](VoiceEngines& e, float* l, float* r, std::uint64_t stride, std::uint64_t n, std::uint64_t) {
                        sampler_render::SamplerRenderContext ctx{
                            l, r, stride, records.data(), sc.tracks.size(), track_lookup::TRACK_RECORD_STRIDE};
                        fn(e, ctx, n, setup.rate);
                    };
            };
            const auto diff =
                equivalence::run_lockstep(twin, setup, sc.tracks.size(), frames, std::move(events),
                                          render_with(&reference::sampler_render::render_sampler_voices),
                                          render_with(&sampler_render::render_sampler_voices), [&](std::size_t frame) {
                                              // Catches a voice that ends early or late even where
                                              // the outputs agree, such as one already faded to
                                              // zero. ASSERT leaves only this lambda, so the
                                              // switch below is still reset.
                                              ASSERT_EQ(twin.expected->sampler_counters.active_voices,
                                                        twin.actual->sampler_counters.active_voices)
                                                  << sc.name << " at frame " << frame;
                                          });
            // The switch outlives this test body, so it goes back before the next scenario or test
            // runs.
            sampler_render::use_baseline_kernels_only(false);
            // Two silent renders would agree perfectly, so the comparison counts only if the
            // reference made sound.
            EXPECT_GT(diff.expected_peak, 0.01) << sc.name << " rendered silence";
            EXPECT_LE(diff.peak, equivalence::TOLERANCE)
                << sc.name << (baseline ? " (baseline build)" : "") << ": first peak at frame " << diff.frame
                << " in plane " << diff.plane;
        }
}

INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, SamplerEquivalence, testing::ValuesIn(equivalence::setups()),
                         equivalence::setup_name);

// The reader on its own, over positions across whole buffers (edges, loop
// ends, before loop starts) and every step range, with and without levels.
TEST(SampleReaderEquivalence, ReadMatchesTheFrozenReader) {
    const Samples& s = samples();
    struct Config {
        const char* name;
        bool levels;
        bool looping;
        bool wrap_before;
        std::int64_t start, end, loop_start;
    };
    // The two 3000 to 9000 loops differ only in whether positions before the loop start wrap. The
    // short loop spans 7 frames, fewer than the 16 taps of the narrowest stretch kernel, so one
    // read has to wrap more than once.
    const Config configs[] = {
        {"plain", false, false, false, 0, 24000, 0},
        {"with_levels", true, false, false, 0, 24000, 0},
        {"window", true, false, false, 700, 5001, 0},
        {"loop", true, true, false, 0, 9000, 3000},
        {"loop_wrapping_before_start", true, true, true, 0, 9000, 3000},
        {"short_loop", false, true, true, 0, 40, 33},
    };
    // Close pairs such as 0.999 and 1.001, 1.79 and 1.8, or 3.9 and 4.0 expose a reader that
    // changes method at a different step than the frozen one. The -1.0 covers reading backwards.
    const double steps[] = {1.0, -1.0, 0.25, 0.5, 0.999, 1.001, 1.25, 1.79, 1.8,  2.0,
                            2.2, 3.0,  3.9,  4.0, 5.5,   8.0,   16.0, 31.0, 63.0, 100.0};
    for (const Config& c : configs) {
        sample_interpolation::SampleReader r;
        r.left = s.left.data();
        r.right = s.right.data();
        r.start = c.start;
        r.end = c.end;
        r.loop_start = c.loop_start;
        r.looping = c.looping;
        r.wrap_before_loop_start = c.wrap_before;
        // Without levels these fields keep their defaults, so large steps have to be read from the
        // samples alone. The offsets must come from the same frame count that the summaries were
        // built with.
        if (c.levels) {
            r.level_left = s.levels.left.data();
            r.level_right = s.levels.right_data();
            r.level_offsets = sample_levels::level_offsets(s.levels.frames);
            r.level_frames = s.levels.frames;
        }
        double worst = 0.0;
        for (double step : steps) {
            // Runs from before frame 0 to past the end. The uneven stride shifts the fraction each
            // time: -20.25, 17.1219, 54.4938. For the short loop those three are the whole walk,
            // as 91.87 is beyond 40 + 40.
            for (double pos = -20.25; pos < static_cast<double>(c.end) + 40.0; pos += 37.3719) {
                for (double nudge : {0.0, 0.5, 0.998}) {
                    const double p = pos + nudge;
                    const auto want = reference::sample_interpolation::read(r, p, step);
                    const auto got = r.read(p, step);
                    worst = std::max({worst, std::fabs(static_cast<double>(want.left) - got.left),
                                      std::fabs(static_cast<double>(want.right) - got.right)});
                }
            }
        }
        // One check per configuration on the largest error, so a fault gives one failure and not
        // thousands.
        EXPECT_LE(worst, 1e-6) << c.name;
    }
}

}  // namespace

}  // namespace sampler_equivalence_test
