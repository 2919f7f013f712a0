// The region stage against its frozen per-frame form: plain stretches
// forwards and reversed at whole and fractional positions (across powers of
// two), fades, crossfades, entry offsets and start declicks, buffer edges and
// early ends, glides, stops, hand-overs, retriggers, steals, a removed buffer
// and a missing track, at three rates and four block sizes. Besides the
// sound, every voice's position, elapsed count and state must agree exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "equivalence.h"
#include "reference/region_reference.h"
#include "sampler/region_player.h"
#include "voice_test_util.h"

namespace region_equivalence_test {

namespace {

using equivalence::noise_and_tone;
using equivalence::RateAndBlock;
using equivalence::Timed;
using region_player::RegionStart;
using voice_engines::VoiceEngines;

// Left and right hold different material, so a mix-up of the two channels changes the sound. At 48
// kHz the 5000 mono frames last only about 0.104 s, which lets regions on that buffer run out of
// source within a scenario.
struct Samples {
    std::vector<float> left = noise_and_tone(30000, 7, 0.011f);
    std::vector<float> right = noise_and_tone(30000, 8, 0.017f);
    std::vector<float> mono = noise_and_tone(5000, 9, 0.023f);
};

// Built once and kept for the whole test run, because registration hands each engine raw pointers
// into these vectors.
const Samples& samples() {
    static const Samples s;
    return s;
}

// Listed as the first event at frame 0 of each scenario, ahead of the starts, since a start that
// names an unregistered buffer is ignored. The buffer rate stays 48000 whatever rate the test
// renders at.
void register_all(VoiceEngines& e) {
    const Samples& s = samples();
    region_player::region_register_buffer(e, 1, s.left.data(), s.right.data(), s.left.size(), 48000.0f);
    region_player::region_register_buffer(e, 2, s.mono.data(), s.mono.data(), s.mono.size(), 48000.0f);
}

// The fraction is cut off, not rounded: 0.0001 s at 48000 is 4.8 and gives frame 4.
std::size_t at_seconds(double seconds, float sr) { return static_cast<std::size_t>(seconds * sr); }

// A region of `seconds` from `from` seconds in the buffer (times in seconds).
RegionStart region(std::uint32_t track, std::uint32_t voice, std::uint32_t buffer, double from, double seconds) {
    RegionStart s;
    s.track_id = track;
    s.voice_id = voice;
    s.buffer_id = buffer;
    s.source_start_seconds = from;
    s.duration_seconds = seconds;
    s.gain = 0.7f;
    return s;
}

// The lambda holds its own copy of the settings, so the event stays valid after the scenario's
// local RegionStart is gone, and it can be applied to more than one engine.
Timed start_at(std::size_t frame, RegionStart s) {
    return {frame, [s](VoiceEngines& e, float sr) { region_player::region_start(e, s, sr); }};
}

struct Scenario {
    const char* name;
    std::vector<std::uint32_t> tracks;
    double seconds;
    // A plain function pointer, so the scenario lambdas cannot capture anything. They get the rate
    // as an argument because event frames and fractional positions depend on it.
    std::vector<Timed> (*events)(float sr);
};

std::vector<Scenario> scenarios() {
    std::vector<Scenario> out;

    out.push_back({"plain_forward_and_reverse", {1, 2}, 0.25, [](float) {
                       std::vector<Timed> ev{{0, [](VoiceEngines& e, float) { register_all(e); }}};
                       ev.push_back(start_at(0, region(1, 1, 1, 0.1, 0.3)));
                       RegionStart rev = region(2, 2, 1, 0.05, 0.2);
                       rev.reverse = true;
                       ev.push_back(start_at(0, rev));
                       RegionStart late = region(1, 3, 1, 0.2, 0.3);
                       late.entry_offset_seconds = 0.05;  // joins late: a start declick
                       // Odd start frames such as 37 and 101 can never be a boundary between
                       // blocks of even size.
                       ev.push_back(start_at(37, late));
                       RegionStart quiet = region(2, 4, 2, 0.0, 0.08);  // mono, no declick in
                       quiet.allow_declick_in = false;
                       ev.push_back(start_at(101, quiet));
                       return ev;
                   }});

    out.push_back({"fractional_positions", {1, 2}, 0.25, [](float sr) {
                       std::vector<Timed> ev{{0, [](VoiceEngines& e, float) { register_all(e); }}};
                       // Window starts between frames, some just below a power of two (the
                       // forward ones play plainly from their first frame), and entry
                       // offsets between frames, one crossing a power of two after its
                       // start declick.
                       const double frames[] = {1023.37, 2047.5, 4095.25, 16383.9};
                       // The entry offset sets the voice's elapsed count, not its source position.
                       // The third region therefore starts with elapsed near 7891.3 and passes
                       // 8192 after 301 frames. The spacing of floating-point numbers doubles at a
                       // power of two, so adding 1 per frame can round differently there from
                       // adding a whole block at once, and the exact comparison would show it.
                       const double offsets[] = {0.0, 0.0, 8191.3 - 300.0, 7800.7};
                       for (std::uint32_t i = 0; i < 4; ++i) {
                           // Even i plays forwards on track 1 and odd i reversed on track 2. The
                           // first region starts at 1023.37 and passes 1024 on its first step.
                           RegionStart s = region(1 + i % 2, 10 + i, 1, frames[i] / sr, 0.2);
                           s.reverse = i % 2 == 1;
                           s.entry_offset_seconds = offsets[i] / sr;
                           s.allow_declick_in = false;
                           if (s.reverse) s.fade_in_seconds = 0.002;
                           ev.push_back(start_at(3 * i, s));
                       }
                       // Position 0.7 passes 1 on the first step, where the spacing of
                       // floating-point numbers also changes.
                       RegionStart small = region(2, 20, 2, 0.7 / sr, 0.1);  // starts below frame 1
                       small.fade_in_seconds = 0.001;
                       ev.push_back(start_at(5, small));
                       return ev;
                   }});

    out.push_back({"fades_and_crossfades", {1, 2, 3}, 0.3, [](float) {
                       std::vector<Timed> ev{{0, [](VoiceEngines& e, float) { register_all(e); }}};
                       RegionStart a = region(1, 1, 1, 0.0, 0.12);
                       a.fade_in_seconds = 0.01;
                       a.fade_out_seconds = 0.02;
                       ev.push_back(start_at(0, a));
                       RegionStart b = region(2, 2, 1, 0.3, 0.1);
                       b.crossfade_in_seconds = 0.015;
                       // Both kinds of fade-out are set on purpose: the crossfade-out replaces the
                       // shorter fade-out, so the level starts to fall 0.03 s before the end, not
                       // 0.005 s.
                       b.crossfade_out_seconds = 0.03;
                       b.fade_out_seconds = 0.005;
                       b.length_seconds = 0.09;  // the timeline ends before the window
                       ev.push_back(start_at(50, b));
                       RegionStart c = region(3, 3, 2, 0.01, 0.09);
                       // Fades follow elapsed time, not the direction of play, so the fade-in
                       // still covers the first frames heard, which come from the end of the
                       // window.
                       c.reverse = true;
                       c.fade_in_seconds = 0.004;
                       c.fade_out_seconds = 0.004;
                       c.gain = 1.3f;
                       ev.push_back(start_at(200, c));
                       return ev;
                   }});

    out.push_back({"buffer_edges_and_early_ends", {1, 2}, 0.35, [](float) {
                       std::vector<Timed> ev{{0, [](VoiceEngines& e, float) { register_all(e); }}};
                       // The mono buffer ends after 5000 frames: the regions run out of source
                       // and end with a declick, or at once when declick-out is not allowed.
                       ev.push_back(start_at(0, region(1, 1, 2, 0.02, 0.5)));
                       RegionStart cut = region(2, 2, 2, 0.03, 0.5);
                       cut.allow_declick_out = false;
                       ev.push_back(start_at(10, cut));
                       // At 48 kHz the window is frames 0 to 1919, so play starts at 1919 and has
                       // to stop after frame 0 without reading below it.
                       RegionStart back = region(1, 3, 1, 0.0, 0.04);  // reverse to the buffer's first frame
                       back.reverse = true;
                       ev.push_back(start_at(20, back));
                       // At 48 kHz 0.61 s is frame 29280, which leaves 720 of the 30000 frames
                       // although 0.3 s is asked for.
                       RegionStart tail = region(2, 4, 1, 0.61, 0.3);  // the window reaches the buffer end
                       tail.reverse = true;
                       ev.push_back(start_at(30, tail));
                       return ev;
                   }});

    out.push_back({"glides_stops_and_steals", {1, 2, 3}, 0.3, [](float sr) {
                       std::vector<Timed> ev{{0, [](VoiceEngines& e, float) {
                                                  register_all(e);
                                                  // A limit of four lets the four starts below fill
                                                  // the table, so later events work on a small,
                                                  // crowded set of slots.
                                                  e.regions.slot_limit = 4;
                                              }}};
                       for (std::uint32_t i = 0; i < 4; ++i)
                           ev.push_back(start_at(i, region(1 + i % 3, i + 1, 1 + i % 2, 0.01 * i, 0.25)));
                       // Glides as a plan install leaves them on sounding regions.
                       ev.push_back({at_seconds(0.02, sr), [](VoiceEngines& e, float) {
                                         // Slots fill in order, so slots 0 and 1 hold voices 1 and
                                         // 2 here. Setting remaining equal to length puts a glide
                                         // at its very start. At 48 kHz both glides are over
                                         // before the stop at 0.04 s, which is 960 frames later.
                                         auto& g = e.regions.slots[0];
                                         g.gain_glide_start = 0.1f;
                                         g.gain_glide_remaining = g.gain_glide_length = 700;
                                         auto& h = e.regions.slots[1];
                                         h.envelope_glide_level = 0.2f;
                                         h.envelope_glide_remaining = h.envelope_glide_length = 500;
                                     }});
                       ev.push_back({at_seconds(0.04, sr),
                                     [](VoiceEngines& e, float r) { region_player::region_stop(e, 1, 1, r); }});
                       // Unlike the stop above, a hand-over lets the region play on through its
                       // declick instead of holding one sample.
                       ev.push_back({at_seconds(0.05, sr),
                                     [](VoiceEngines& e, float r) { region_player::region_hand_over(e, 2, 2, r); }});
                       // Retrigger with a free slot, then with none (hand-over), then a steal.
                       ev.push_back(start_at(at_seconds(0.06, sr), region(3, 3, 1, 0.2, 0.2)));
                       ev.push_back(start_at(at_seconds(0.07, sr), region(3, 3, 1, 0.25, 0.2)));
                       ev.push_back(start_at(at_seconds(0.08, sr), region(1, 9, 1, 0.3, 0.2)));
                       ev.push_back(start_at(at_seconds(0.09, sr), region(2, 10, 2, 0.0, 0.2)));
                       // The 0.03 s up to the next start is 1440 frames at 48 kHz, far more than a
                       // 144-frame declick, so the released regions are gone by then.
                       ev.push_back({at_seconds(0.13, sr),
                                     [](VoiceEngines& e, float r) { region_player::region_release_all(e, r); }});
                       // A start is given no track records, so the missing track only matters when
                       // the region is rendered.
                       ev.push_back(start_at(at_seconds(0.16, sr), region(9, 11, 1, 0.1, 0.1)));  // no such track
                       ev.push_back(start_at(at_seconds(0.17, sr), region(2, 12, 2, 0.0, 0.2)));
                       ev.push_back(start_at(at_seconds(0.17, sr), region(1, 13, 1, 0.0, 0.2)));
                       // Voice 12 reads buffer 2 and is still sounding at 48 kHz, while voice 13
                       // reads buffer 1 and must carry on untouched.
                       ev.push_back({at_seconds(0.2, sr),
                                     [](VoiceEngines& e, float) { region_player::region_remove_buffer(e, 2); }});
                       return ev;
                   }});
    return out;
}

// Floating-point fields are compared exactly, because a small drift in position or elapsed count
// would add up over a long region while the sound still passed its tolerance. Idle slots are
// compared as well.
void expect_same_voices(const region_player::RegionEngine& x, const region_player::RegionEngine& y,
                        const std::string& where) {
    ASSERT_EQ(y.active_slot_count, x.active_slot_count) << where;
    ASSERT_EQ(y.outgoing_active_count, x.outgoing_active_count) << where;
    auto same = [&](const region_player::RegionVoice& a, const region_player::RegionVoice& b, std::size_t i) {
        // A fatal failure here leaves only this lambda, so the loops below still go on to the next
        // voice.
        ASSERT_EQ(b.active, a.active) << where << " voice " << i;
        EXPECT_EQ(b.released, a.released) << where << " voice " << i;
        EXPECT_EQ(b.position, a.position) << where << " voice " << i;
        EXPECT_EQ(b.elapsed, a.elapsed) << where << " voice " << i;
        EXPECT_EQ(b.declick_remaining, a.declick_remaining) << where << " voice " << i;
        EXPECT_EQ(b.gain_glide_remaining, a.gain_glide_remaining) << where << " voice " << i;
        EXPECT_EQ(b.envelope_glide_remaining, a.envelope_glide_remaining) << where << " voice " << i;
    };
    for (std::size_t i = 0; i < x.slots.size(); ++i) same(x.slots[i], y.slots[i], i);
    // The offset tells the two tables apart in messages: "voice 1002" is outgoing entry 2.
    for (std::size_t i = 0; i < x.outgoing.size(); ++i) same(x.outgoing[i], y.outgoing[i], 1000 + i);
}

class RegionEquivalence : public testing::TestWithParam<RateAndBlock> {};

// One rate and block size per test instance, with all scenarios run inside it. Each scenario gets
// a new twin, so no voices or buffers carry over.
TEST_P(RegionEquivalence, RenderMatchesThePerFrameRender) {
    const RateAndBlock setup = GetParam();
    for (const Scenario& sc : scenarios()) {
        equivalence::Twin twin;
        auto records = voice_test::track_records(sc.tracks);
        const std::size_t frames = at_seconds(sc.seconds, setup.rate);
        auto render_with = [&](auto fn) {
            // The render function is captured by value because the outer lambda's parameter is
            // gone once it returns; the other captures live until the end of the loop pass. The
            // declick length comes from the engine being rendered, so each side uses its own
            // setting.
            return [&, fn](VoiceEngines& e, float* l, float* r, std::uint64_t stride, std::uint64_t n, std::uint64_t) {
                region_player::RegionRenderContext ctx{l,
                                                       r,
                                                       stride,
                                                       records.data(),
                                                       sc.tracks.size(),
                                                       track_lookup::TRACK_RECORD_STRIDE,
                                                       e.regions.declick_frames(setup.rate)};
                fn(e, ctx, n);
            };
        };
        // The reference renderer goes first and the one under test second, which matches the
        // expected and actual engines compared in the callback.
        const auto diff = equivalence::run_lockstep(
            twin, setup, sc.tracks.size(), frames, sc.events(setup.rate),
            render_with(&reference::region_player::render_regions), render_with(&region_player::render_regions),
            [&](std::size_t frame) {
                expect_same_voices(twin.expected->regions, twin.actual->regions,
                                   std::string(sc.name) + " at frame " + std::to_string(frame));
            });
        // Two silent renders would agree perfectly, so the scenario must also prove that it made
        // sound.
        EXPECT_GT(diff.expected_peak, 0.01) << sc.name << " rendered silence";
        EXPECT_LE(diff.peak, equivalence::TOLERANCE)
            << sc.name << ": first peak at frame " << diff.frame << " in plane " << diff.plane;
    }
}

INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, RegionEquivalence, testing::ValuesIn(equivalence::setups()),
                         equivalence::setup_name);

}  // namespace

}  // namespace region_equivalence_test
