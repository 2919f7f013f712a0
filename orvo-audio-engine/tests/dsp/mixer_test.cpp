// The mix segment: chunks, clamps and meters, solo, sends and return buses,
// bus tails that ring on and stop clean, stopped inserts, and row hints.
#include "mixer/mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "alloc_guard.h"
#include "analysis/tap_collector.h"
#include "dsp/denormals.h"
#include "effects/effect_block.h"
#include "effects/effect_slot.h"
#include "voice_engines.h"

namespace mixer_test {

namespace {

namespace es = effect_slot;
using es::EffectKind;
using mixer::MixSegment;
using mixer::MixSegmentStats;

constexpr float RATE = 48000.0f;
constexpr std::size_t SLOTS = 3;  // slots per track in these fixtures

// A kind as the code a slot header and the effect block take.
constexpr std::uint32_t code(EffectKind kind) { return static_cast<std::uint32_t>(kind); }

// Every array one mix call reads, with memory of its own per slot row: the
// mixer sees it through pointer tables as it sees the workspace's arena.
struct Mix {
    std::size_t tracks;
    std::size_t frames;
    std::unique_ptr<voice_engines::VoiceEngines> engines = voice_engines::VoiceEngines::boxed();
    std::vector<float> out_left, out_right, planes_left, planes_right;
    std::vector<float> records, headers, bank, meters, spectrum;
    std::vector<dsp::spectrum_analyzer::TrackSpectrumTap> taps;
    std::vector<std::vector<float>> state, left, right;
    std::vector<float> fades;
    std::vector<float*> state_table, left_table, right_table, fade_table;
    render_profile::RenderProfile profile;
    float tone_phase = 0.0f;

    Mix(std::size_t track_count, std::size_t frame_count)
        : tracks(track_count),
          frames(frame_count),
          out_left(frame_count),
          out_right(frame_count),
          planes_left(frame_count * track_count),
          planes_right(frame_count * track_count),
          records(track_count * track_record::RECORD_FLOATS),
          headers(track_count * SLOTS * 9),
          bank(track_count * SLOTS * 9),
          meters(track_count * track_record::METER_FLOATS, 99.0f),
          spectrum(track_count * track_record::SPECTRUM_FLOATS),
          taps(track_count),
          profile(render_profile::RenderProfile::sized(track_count, SLOTS)) {
        const std::size_t entries = track_count * SLOTS + mixer::BUS_COUNT;
        fades.assign(entries, 0.0f);
        for (std::size_t e = 0; e < entries; ++e) {
            state.emplace_back(276, 0.0f);
            left.emplace_back(static_cast<std::size_t>(RATE) * 2, 0.0f);
            right.emplace_back(static_cast<std::size_t>(RATE) * 2, 0.0f);
        }
        for (std::size_t e = 0; e < entries; ++e) {
            state_table.push_back(state[e].data());
            left_table.push_back(left[e].data());
            right_table.push_back(right[e].data());
            fade_table.push_back(&fades[e]);
        }
        for (std::size_t t = 0; t < track_count; ++t) track(t, static_cast<float>(t + 1));
    }

    float* rec(std::size_t t) { return records.data() + t * track_record::RECORD_FLOATS; }
    // An active, audible track at unit gain and centre pan.
    void track(std::size_t t, float id) {
        float* r = rec(t);
        std::fill(r, r + track_record::RECORD_FLOATS, 0.0f);
        r[track_record::R_TRACK_ID] = id;
        r[track_record::R_GAIN] = 1.0f;
        r[track_record::R_ACTIVE] = 1.0f;
        r[track_record::R_INSTRUMENT_LEVEL] = 1.0f;
        for (std::size_t i = 12; i <= 14; ++i) r[i] = 0.5f;
        for (std::size_t b = 0; b < 3; ++b) r[track_record::R_SEND_LEVEL + b] = -1.0f;
    }
    // A slot with its parameters at bank position row x 9.
    void slot(std::size_t t, std::size_t j, EffectKind kind, std::initializer_list<float> params, float route = 0.0f,
              float send_level = 0.0f, float bus = 0.0f, bool enabled = true) {
        write_slot(t, j, code(kind), {params.begin(), params.size()}, route, send_level, bus, enabled);
    }
    void slot(std::size_t t, std::size_t j, EffectKind kind, std::span<const float> params, float route = 0.0f,
              float send_level = 0.0f, float bus = 0.0f, bool enabled = true) {
        write_slot(t, j, code(kind), params, route, send_level, bus, enabled);
    }
    // A slot emptied (kind 0), its other header values as a held slot's.
    void empty_slot(std::size_t t, std::size_t j) { write_slot(t, j, 0, {}, 0.0f, 0.0f, 0.0f, true); }
    void write_slot(std::size_t t, std::size_t j, std::uint32_t kind, std::span<const float> params, float route,
                    float send_level, float bus, bool enabled) {
        const std::size_t row = t * SLOTS + j;
        float* h = headers.data() + row * 9;
        h[es::H_KIND] = static_cast<float>(kind);
        h[es::H_ENABLED] = enabled ? 1.0f : 0.0f;
        h[es::H_ROUTE] = route;
        h[es::H_SEND_LEVEL] = send_level;
        h[es::H_BUS_ID] = bus;
        h[es::H_BANK_OFFSET] = static_cast<float>(row * 9);
        h[es::H_PARAM_COUNT] = static_cast<float>(params.size());
        std::size_t i = row * 9;
        for (float p : params) bank[i++] = p;
    }
    void input(std::size_t t, const std::vector<float>& l, const std::vector<float>& r) {
        std::copy(l.begin(), l.end(), planes_left.begin() + static_cast<std::ptrdiff_t>(t * frames));
        std::copy(r.begin(), r.end(), planes_right.begin() + static_cast<std::ptrdiff_t>(t * frames));
    }

    MixSegment segment(bool playing = false, float gain = 1.0f) {
        MixSegment s;
        s.out_left = out_left.data();
        s.out_right = out_right.data();
        s.frames = frames;
        s.playing = playing;
        s.sample_rate = RATE;
        s.output_gain = gain;
        s.tone_phase = tone_phase;
        s.planes_left = planes_left.data();
        s.planes_right = planes_right.data();
        s.plane_stride = frames;
        s.track_records = records;
        s.track_count = tracks;
        s.slot_records = headers;
        s.slots_per_track = SLOTS;
        s.param_bank = bank;
        s.memory = {state_table, left_table, right_table, fade_table, RATE};
        s.meters = meters;
        s.taps = taps;
        s.spectrum_rows = spectrum;
        return s;
    }
    MixSegmentStats run(bool playing = false, float gain = 1.0f, bool tone = false, float tone_hz = 440.0f) {
        MixSegmentStats stats;
        MixSegment s = segment(playing, gain);
        s.tone_on = tone;
        s.tone_hz = tone_hz;
        s.tone_level = 0.5f;
        test_support::AllocGuard guard;
        tone_phase = mixer::process_synthetic_mix_observed(*engines, s, stats, profile);
        EXPECT_EQ(guard.allocations() + guard.frees(), 0u);
        return stats;
    }
    float* meter(std::size_t t) { return meters.data() + t * track_record::METER_FLOATS; }
};

std::vector<float> noise(std::size_t n, unsigned seed, float amp = 0.5f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amp, amp);
    std::vector<float> x(n);
    for (float& v : x) v = d(rng);
    return x;
}

const float PAN_CENTRE = std::cos(std::numbers::pi_v<float> / 4.0f);

TEST(MixSegment, ChunksOfAtMost256FramesReachTheEffects) {
    // The equaliser holds its gains for each block it gets, so its output
    // tells how a 1000-frame segment was cut.
    Mix mix(1, 1000);
    const auto in = noise(1000, 3);
    mix.input(0, in, in);
    mix.slot(0, 0, EffectKind::Eq, {12.0f, -12.0f, 12.0f});
    mix.fades[0] = 1.0f;  // fully faded in, so the slot's output is the effect's
    mix.run();

    const auto reference = [&](std::initializer_list<std::size_t> cuts) {
        std::vector<float> l = in, r = in, state(effect_block::state_floats(code(EffectKind::Eq)), 0.0f);
        std::size_t at = 0;
        for (std::size_t n : cuts) {
            effect_block::process_effect_block(code(EffectKind::Eq), std::span<const float>(mix.headers.data(), 9),
                                               mix.bank, state, {}, {}, RATE, 0.0f, std::span<float>(l).subspan(at, n),
                                               std::span<float>(r).subspan(at, n));
            at += n;
        }
        // The mixer's crossfade at 1, then fader and centre pan.
        for (std::size_t i = 0; i < l.size(); ++i) l[i] = (in[i] + (l[i] - in[i]) * 1.0f) * PAN_CENTRE;
        return l;
    };
    EXPECT_EQ(mix.out_left, reference({256, 256, 256, 232}));
    EXPECT_NE(mix.out_left, reference({1000})) << "the cut must show in the output";
}

TEST(MixSegment, NonFiniteFrameIsSilencedAndCountedOnce) {
    Mix mix(1, 64);
    const auto in = noise(64, 4);
    auto l = in;
    l[10] = std::numeric_limits<float>::quiet_NaN();
    auto r = in;
    r[20] = std::numeric_limits<float>::infinity();
    mix.input(0, l, r);
    const auto stats = mix.run();
    EXPECT_EQ(stats.non_finite_frames, 2u);
    for (std::size_t f : {10u, 20u}) {
        EXPECT_EQ(mix.out_left[f], 0.0f) << f;
        EXPECT_EQ(mix.out_right[f], 0.0f) << f;
    }
    EXPECT_FLOAT_EQ(mix.out_left[11], in[11] * PAN_CENTRE);
    EXPECT_FLOAT_EQ(mix.out_right[19], in[19] * PAN_CENTRE);
}

TEST(MixSegment, SamplesBeyondEightAreClampedAndCounted) {
    Mix mix(1, 16);
    std::vector<float> l(16, 0.1f), r(16, 0.1f);
    l[3] = 20.0f;
    mix.input(0, l, r);
    const auto stats = mix.run(false, 1.0f);
    EXPECT_EQ(stats.clamped_frames, 1u);
    EXPECT_EQ(mix.out_left[3], 8.0f);
    EXPECT_FLOAT_EQ(mix.out_right[3], 0.1f * PAN_CENTRE);
    EXPECT_FLOAT_EQ(stats.peak, 8.0f);
}

TEST(MixSegment, InaudibleTracksGetTheSilentMeterRecord) {
    struct Case {
        const char* name;
        float active, mute, solo_other;
    };
    const Case cases[] = {
        {"inactive", 0.0f, 0.0f, 0.0f}, {"muted", 1.0f, 1.0f, 0.0f}, {"another soloed", 1.0f, 0.0f, 1.0f}};
    for (const Case& c : cases) {
        Mix mix(2, 32);
        const auto in = noise(32, 5);
        mix.input(0, in, in);
        mix.input(1, in, in);
        mix.slot(0, 0, EffectKind::Compressor, {-20.0f, 4.0f, 5.0f, 50.0f, 6.0f, 0.0f, 0.0f, 80.0f, 0.0f});
        mix.rec(0)[track_record::R_ACTIVE] = c.active;
        mix.rec(0)[track_record::R_MUTE] = c.mute;
        mix.rec(1)[track_record::R_SOLO] = c.solo_other;
        mix.run();
        const float silent[9] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, -120.0f, 0.0f, -120.0f};
        for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(mix.meter(0)[i], silent[i]) << c.name << " meter " << i;
        EXPECT_GT(mix.meter(1)[track_record::M_PEAK], 0.0f) << c.name;
    }
}

TEST(MixSegment, SoloOfAnInactiveTrackMutesNobody) {
    Mix mix(2, 32);
    const auto in = noise(32, 6);
    mix.input(0, in, in);
    mix.input(1, in, in);
    mix.rec(1)[track_record::R_SOLO] = 1.0f;
    mix.rec(1)[track_record::R_ACTIVE] = 0.0f;
    const auto stats = mix.run();
    EXPECT_EQ(stats.audible_tracks, 1u);
    EXPECT_GT(mix.meter(0)[track_record::M_PEAK], 0.0f);
}

// Two tracks sending to the reverb bus share one reverb, configured by the
// later track's send slot; the bus runs on its own memory entry.
TEST(MixSegment, TwoSendsShareOneReverbConfiguredByTheLaterTrack) {
    const auto run = [](float decay_first, float decay_second) {
        // Long enough for the reverb's tank to come round.
        Mix mix(2, 16384);
        mix.input(0, noise(16384, 7), noise(16384, 8));
        mix.input(1, noise(16384, 9), noise(16384, 10));
        mix.slot(0, 0, EffectKind::Reverb, {decay_first, 0.3f, 0.0f, 0.5f, 6000.0f, 100.0f, 1.0f}, 1.0f, 0.5f, 0.0f);
        mix.slot(1, 0, EffectKind::Reverb, {decay_second, 0.3f, 0.0f, 0.5f, 6000.0f, 100.0f, 1.0f}, 1.0f, 0.5f, 0.0f);
        mix.run();
        // The tracks' own rows kept no reverb state: only the bus entry ran.
        EXPECT_TRUE(std::all_of(mix.state[0].begin(), mix.state[0].end(), [](float v) { return v == 0.0f; }));
        EXPECT_FALSE(
            std::all_of(mix.state[2 * SLOTS].begin(), mix.state[2 * SLOTS].end(), [](float v) { return v == 0.0f; }));
        return mix.out_left;
    };
    const auto mixed = run(0.4f, 3.0f);
    EXPECT_EQ(mixed, run(3.0f, 3.0f)) << "the first track's settings play no part";
    EXPECT_NE(mixed, run(0.4f, 0.4f));
}

TEST(MixSegment, SendBusIdsAreCappedAndNegativesGoToTheFirstBus) {
    struct Case {
        float bus;
        std::size_t expected;
    };
    const EffectKind kind_of_bus[3] = {EffectKind::Reverb, EffectKind::Chorus, EffectKind::Delay};
    for (const Case c : {Case{2.7f, 2}, Case{5.0f, 2}, Case{-1.0f, 0}, Case{std::nanf(""), 0}, Case{1.0f, 1}}) {
        Mix mix(1, 256);
        mix.input(0, noise(256, 11), noise(256, 12));
        mix.slot(0, 0, kind_of_bus[c.expected], {0.25f, 0.3f, 0.5f, 0.5f, 0.5f, 0.0f, 0.0f}, 1.0f, 1.0f, c.bus);
        mix.run();
        for (std::size_t b = 0; b < 3; ++b) {
            const auto& s = mix.state[SLOTS + b];
            const bool touched = std::any_of(s.begin(), s.end(), [](float v) { return v != 0.0f; });
            EXPECT_EQ(touched, b == c.expected) << "bus id " << c.bus << " bus " << b;
        }
    }
}

TEST(MixSegment, DisabledSendFadesItsBusOutAndThenStops) {
    Mix mix(1, 128);
    mix.input(0, noise(128, 13), noise(128, 14));
    mix.slot(0, 0, EffectKind::Delay, {0.01f, 0.0f, 1.0f, 20000.0f, 0.0f, 0.0f, 0.0f}, 1.0f, 1.0f, 2.0f);
    for (int i = 0; i < 16; ++i) mix.run();
    float& bus_fade = mix.fades[SLOTS + 2];
    EXPECT_GT(bus_fade, 0.9f);
    mix.slot(0, 0, EffectKind::Delay, {0.01f, 0.0f, 1.0f, 20000.0f, 0.0f, 0.0f, 0.0f}, 1.0f, 1.0f, 2.0f, false);
    std::fill(mix.planes_left.begin(), mix.planes_left.end(), 0.0f);
    std::fill(mix.planes_right.begin(), mix.planes_right.end(), 0.0f);
    // About 10 ms (480 frames) per factor e: after 0.2 s the fade is gone.
    std::size_t runs = 0;
    while (bus_fade > 1e-6f && runs < 200) {
        const bool audible_tail = bus_fade > 0.001f;
        const auto stats = mix.run();
        EXPECT_EQ(stats.tail_count, audible_tail ? 1u : 0u) << "run " << runs;
        ++runs;
    }
    EXPECT_LE(bus_fade, 1e-6f);
    EXPECT_NEAR(static_cast<double>(runs) * 128.0 / RATE, std::log(1e6) * 0.01, 0.01);
    const auto state_before = mix.state[SLOTS + 2];
    mix.run();
    EXPECT_EQ(mix.state[SLOTS + 2], state_before) << "a faded-out bus is not processed";
    EXPECT_TRUE(std::all_of(mix.out_left.begin(), mix.out_left.end(), [](float v) { return v == 0.0f; }));
}

TEST(MixSegment, SpectrumRowsFollowTheKindsOfTheTappedSlots) {
    Mix mix(1, 2048);
    mix.input(0, noise(2048, 15), noise(2048, 16));
    mix.slot(0, 0, EffectKind::Eq, {3.0f, 0.0f, 0.0f});
    mix.slot(0, 1, EffectKind::Spectrum, {0.5f});
    auto& tap = mix.taps[0];
    for (auto& a : tap.analyzers) a.emplace(RATE);
    tap.enabled = true;
    tap.slot_bound = SLOTS;
    mix.run();
    for (std::uint32_t kind = code(EffectKind::Filter); kind <= code(EffectKind::Spectrum); ++kind) {
        const float* row = mix.spectrum.data() + (kind - 1) * 128;
        const bool filled = std::any_of(row, row + 128, [](float v) { return v != track_record::NO_SPECTRUM; });
        EXPECT_EQ(filled, kind == code(EffectKind::Eq) || kind == code(EffectKind::Spectrum)) << "kind " << kind;
    }
    EXPECT_EQ(tap.analyzers[8]->smoothing(), 0.5f) << "the spectrum slot sets its smoothing";
    // A tap that is not enabled is not fed.
    tap.enabled = false;
    mix.run();
    EXPECT_TRUE(
        std::all_of(mix.spectrum.begin(), mix.spectrum.end(), [](float v) { return v == track_record::NO_SPECTRUM; }));
}

TEST(MixSegment, ToneSoundsOnlyWhilePlayingAndItsPhaseStaysWrapped) {
    Mix mix(0, 256);
    mix.run(false, 1.0f, true);
    EXPECT_TRUE(std::all_of(mix.out_left.begin(), mix.out_left.end(), [](float v) { return v == 0.0f; }));
    mix.run(true, 1.0f, true, 440.0f);
    EXPECT_NEAR(*std::max_element(mix.out_left.begin(), mix.out_left.end()), 0.5f, 0.01f);
    // An increment above 2 pi per frame (12 kHz at 5 kHz) keeps the phase within one turn.
    for (int i = 0; i < 50; ++i) {
        MixSegmentStats stats;
        MixSegment s = mix.segment(true);
        s.tone_on = true;
        s.tone_hz = 12000.0f;
        s.tone_level = 0.5f;
        s.sample_rate = 5000.0f;
        mix.tone_phase = mixer::process_synthetic_mix_observed(*mix.engines, s, stats, mix.profile);
        ASSERT_GE(mix.tone_phase, 0.0f);
        ASSERT_LT(mix.tone_phase, 2.0f * std::numbers::pi_v<float>);
    }
}

TEST(MixSegment, GainAndPanRampAcrossTheSegmentFromTheRecord) {
    Mix mix(1, 300);
    const std::vector<float> ones(300, 1.0f);
    mix.input(0, ones, ones);
    float* r = mix.rec(0);
    r[track_record::R_GAIN] = 0.0f;
    r[track_record::R_GAIN_TARGET] = 1.0f;
    r[track_record::R_GAIN_REMAINING] = 200.0f;
    mix.run();
    for (std::size_t u = 1; u <= 300; ++u) {
        const float g = u < 200 ? static_cast<float>(u) / 200.0f : 1.0f;
        ASSERT_NEAR(mix.out_left[u - 1], g * PAN_CENTRE, 1e-6f) << "frame " << u;
    }
}

TEST(MixSegment, IncompleteMemoryOrRateWritesNothing) {
    Mix mix(1, 16);
    mix.input(0, noise(16, 17), noise(16, 18));
    std::fill(mix.out_left.begin(), mix.out_left.end(), 7.0f);
    MixSegmentStats stats;
    auto s = mix.segment();
    s.memory.fade = {};
    EXPECT_EQ(mixer::process_synthetic_mix_observed(*mix.engines, s, stats, mix.profile), s.tone_phase);
    s = mix.segment();
    s.sample_rate = 0.0f;
    mixer::process_synthetic_mix_observed(*mix.engines, s, stats, mix.profile);
    EXPECT_TRUE(std::all_of(mix.out_left.begin(), mix.out_left.end(), [](float v) { return v == 7.0f; }));
    EXPECT_EQ(mix.profile.segment_count, 0u);
}

TEST(MixSegment, RingLengthsFollowTheArenaRule) {
    struct Case {
        EffectKind kind;
        float rate;
        std::uint64_t frames;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {EffectKind::Limiter, 48000.0f, 248}, {EffectKind::Delay, 48000.0f, 96000},
        {EffectKind::Chorus, 48000.0f, 2656}, {EffectKind::Reverb, 48000.0f, 48000},
        {EffectKind::Delay, 100.0f, 512},     {EffectKind::Chorus, 1000.0f, 512},
        {EffectKind::Filter, 48000.0f, 0},    {EffectKind::Reverb, inf, 0},
        {EffectKind::Reverb, 0.0f, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mixer::ring_frames(code(c.kind), c.rate), c.frames) << code(c.kind) << " at " << c.rate;
    }
}

// ---- what the return buses and inserts do when their source goes quiet ----

bool all_zero(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// An enabled send keeps its bus whatever disabled sends other tracks carry,
// before or after it in the track order, heard or not.
TEST(MixSegment, DisabledSendsDoNotTakeTheBusFromAnEnabledOne) {
    enum class Other { Absent, Enabled, DisabledLater, DisabledEarlier, DisabledOnMutedTrack };
    const auto run = [](Other other) {
        Mix mix(2, 2048);
        const std::size_t sender = other == Other::DisabledEarlier ? 1 : 0;
        const std::size_t second = 1 - sender;
        const std::initializer_list<float> reverb = {1.0f, 0.3f, 0.0f, 0.5f, 6000.0f, 100.0f, 1.0f};
        mix.input(sender, noise(2048, 21), noise(2048, 22));
        mix.slot(sender, 0, EffectKind::Reverb, reverb, 1.0f, 1.0f, 0.0f);
        if (other != Other::Absent)
            mix.slot(second, 0, EffectKind::Reverb, reverb, 1.0f, 1.0f, 0.0f, other == Other::Enabled);
        if (other == Other::DisabledOnMutedTrack) mix.rec(second)[track_record::R_MUTE] = 1.0f;
        std::vector<float> out;
        for (int i = 0; i < 4; ++i) {
            mix.run();
            out.insert(out.end(), mix.out_left.begin(), mix.out_left.end());
        }
        return out;
    };
    const auto alone = run(Other::Absent);
    EXPECT_GT(*std::max_element(alone.begin() + 4096, alone.end()), 0.01f) << "the bus sounds";
    EXPECT_EQ(run(Other::Enabled), alone) << "a silent enabled sender changes nothing";
    for (const Other other : {Other::DisabledLater, Other::DisabledEarlier, Other::DisabledOnMutedTrack})
        EXPECT_EQ(run(other), alone) << "case " << static_cast<int>(other);
}

// A sender that falls silent (its send level glides to 0, it is muted, or
// another track is soloed) leaves its bus ringing exactly as if it had kept
// sending silence: no cut when it goes, no frozen tail when it comes back.
TEST(MixSegment, BusRingsOnWhenItsSenderFallsSilent) {
    enum class Quiet { LevelZero, Muted, SoloElsewhere };
    const auto run = [](std::optional<Quiet> quiet) {
        Mix mix(2, 1024);
        mix.input(0, noise(1024, 31), noise(1024, 32));
        mix.slot(0, 0, EffectKind::Reverb, {2.0f, 0.3f, 0.0f, 0.5f, 6000.0f, 100.0f, 1.0f}, 1.0f, 1.0f, 0.0f);
        std::vector<float> out;
        const auto take = [&] {
            mix.run();
            out.insert(out.end(), mix.out_left.begin(), mix.out_left.end());
        };
        for (int i = 0; i < 8; ++i) take();
        std::fill(mix.planes_left.begin(), mix.planes_left.end(), 0.0f);
        std::fill(mix.planes_right.begin(), mix.planes_right.end(), 0.0f);
        if (quiet == Quiet::LevelZero)
            mix.slot(0, 0, EffectKind::Reverb, {2.0f, 0.3f, 0.0f, 0.5f, 6000.0f, 100.0f, 1.0f}, 1.0f, 0.0f, 0.0f);
        if (quiet == Quiet::Muted) mix.rec(0)[track_record::R_MUTE] = 1.0f;
        if (quiet == Quiet::SoloElsewhere) mix.rec(1)[track_record::R_SOLO] = 1.0f;
        for (int i = 0; i < 16; ++i) take();
        // The sender is heard again at full send level.
        mix.slot(0, 0, EffectKind::Reverb, {2.0f, 0.3f, 0.0f, 0.5f, 6000.0f, 100.0f, 1.0f}, 1.0f, 1.0f, 0.0f);
        mix.rec(0)[track_record::R_MUTE] = 0.0f;
        mix.rec(1)[track_record::R_SOLO] = 0.0f;
        for (int i = 0; i < 8; ++i) take();
        return out;
    };
    const auto reference = run(std::nullopt);
    const auto rms = [&](std::size_t from, std::size_t n) {
        double sum = 0.0;
        for (std::size_t i = from; i < from + n; ++i) sum += static_cast<double>(reference[i]) * reference[i];
        return std::sqrt(sum / static_cast<double>(n));
    };
    ASSERT_GT(rms(8 * 1024 + 4096, 4096), 0.005) << "the reference tail rings";
    for (const Quiet quiet : {Quiet::LevelZero, Quiet::Muted, Quiet::SoloElsewhere}) {
        const auto out = run(quiet);
        ASSERT_EQ(out.size(), reference.size());
        double worst = 0.0;
        for (std::size_t i = 8 * 1024; i < out.size(); ++i)
            worst = std::max(worst, static_cast<double>(std::fabs(out[i] - reference[i])));
        // The level glide still lets the first few ms of silence through at
        // a falling level; everything after is the same tail.
        EXPECT_LT(worst, 1e-6) << "case " << static_cast<int>(quiet);
    }
}

// Ringing out on silence ends once the tail is gone: the bus stops, holds
// nothing, and costs nothing more until a sender is heard again.
TEST(MixSegment, RingingBusStopsCleanOnceItsTailIsGone) {
    dsp::denormals::FlushToZero ftz;
    Mix mix(1, 1024);
    const std::initializer_list<float> delay = {0.25f, 0.5f, 1.0f, 6000.0f, 0.0f, 0.0f, 0.0f};
    mix.input(0, noise(1024, 41), noise(1024, 42));
    mix.slot(0, 0, EffectKind::Delay, delay, 1.0f, 1.0f, 2.0f);
    mix.run();
    std::fill(mix.planes_left.begin(), mix.planes_left.end(), 0.0f);
    std::fill(mix.planes_right.begin(), mix.planes_right.end(), 0.0f);
    mix.rec(0)[track_record::R_MUTE] = 1.0f;
    float& fade = mix.fades[SLOTS + 2];
    std::size_t runs = 0;
    bool heard_after_a_second = false;
    while (fade > 1e-6f && runs < 60 * 48) {
        const auto stats = mix.run();
        EXPECT_GT(stats.tail_count, 0u) << "run " << runs;
        if (runs >= 47) heard_after_a_second = heard_after_a_second || !all_zero(mix.out_left);
        ++runs;
    }
    EXPECT_TRUE(heard_after_a_second) << "echoes go on after the sender is muted";
    EXPECT_LE(fade, 1e-6f) << "the tail ended";
    EXPECT_TRUE(all_zero(mix.state[SLOTS + 2]) && all_zero(mix.left[SLOTS + 2]) && all_zero(mix.right[SLOTS + 2]));
    const auto stats = mix.run();
    EXPECT_EQ(stats.tail_count, 0u);
    EXPECT_TRUE(all_zero(mix.state[SLOTS + 2])) << "a stopped bus is not processed";
}

float peak_of(const std::vector<float>& left, const std::vector<float>& right) {
    float peak = 0.0f;
    for (const auto* channel : {&left, &right})
        for (float v : *channel) peak = std::max(peak, std::fabs(v));
    return peak;
}

// Every kind a bus carries stops ringing out once its tail lies far under
// a 24-bit step, whether its sender is muted or its send glides to 0: the
// reverb, whose every stored value carries an offset against denormals,
// never comes down to zeros, and feedback tails would take minutes to. The
// stop cuts nothing a 24-bit output would keep, leaves the bus holding
// nothing and costing nothing, and a sender heard again starts the bus as
// from new. A reverb whose predelay goes out of use while it is fed keeps
// nothing of it in its line either.
TEST(MixSegment, EveryBusKindStopsOnceItsTailIsFarUnderA24BitStep) {
    dsp::denormals::FlushToZero ftz;
    constexpr std::size_t FRAMES = 1024;
    constexpr float HALF_24_BIT_STEP = 0x1p-24f;  // -144 dBFS
    enum class Quiet { Muted, LevelZero };
    struct Case {
        const char* name;
        EffectKind kind;
        std::size_t bus;
        std::array<float, 7> params;
        // Seconds of silence by which the tail is 220 dB down (from about
        // 0 dBFS to well under the 24-bit step), with a margin.
        double stopped_within;
        // A parameter given a new value for a second run while the sender
        // still plays.
        std::optional<std::pair<std::size_t, float>> change_while_sending = std::nullopt;
    };
    const Case cases[] = {
        // 60 dB per decay time.
        {"reverb, 0.5 s", EffectKind::Reverb, 0, {0.5f, 0.3f, 0.0f, 1.0f, 6000.0f, 100.0f, 1.0f}, 2.5},
        {"reverb, 4 s", EffectKind::Reverb, 0, {4.0f, 0.3f, 20.0f, 1.5f, 9000.0f, 80.0f, 1.0f}, 16.0},
        {"reverb, predelay 50 ms to 0 while sending",
         EffectKind::Reverb,
         0,
         {0.5f, 0.3f, 50.0f, 1.0f, 6000.0f, 100.0f, 1.0f},
         2.5,
         std::pair<std::size_t, float>{2, 0.0f}},
        // Two voices (a gain of at most 1.42) fed back at 0.5 lose 3 dB or
        // more on every pass of about 10 ms.
        {"chorus, feedback 0.5", EffectKind::Chorus, 1, {0.5f, 10.0f, 0.5f, 1.0f, 2.0f, 90.0f, 0.5f}, 1.5},
        // Feedback 0.6 loses 4.4 dB or more every 0.3 s.
        {"delay, feedback 0.6", EffectKind::Delay, 2, {0.3f, 0.6f, 1.0f, 6000.0f, 0.0f, 0.0f, 0.0f}, 16.0},
    };
    const auto in_l = noise(FRAMES, 61), in_r = noise(FRAMES, 62);
    for (const Case& c : cases) {
        for (const Quiet quiet : {Quiet::Muted, Quiet::LevelZero}) {
            SCOPED_TRACE(std::string(c.name) + (quiet == Quiet::Muted ? ", sender muted" : ", send level to 0"));
            std::array<float, 7> params = c.params;
            const auto send = [&](Mix& m, float level) {
                m.slot(0, 0, c.kind, params, 1.0f, level, static_cast<float>(c.bus));
            };
            const std::size_t entry = SLOTS + c.bus;
            Mix mix(1, FRAMES);
            mix.input(0, in_l, in_r);
            send(mix, 1.0f);
            mix.run();
            if (c.change_while_sending) {
                params[c.change_while_sending->first] = c.change_while_sending->second;
                send(mix, 1.0f);
                mix.run();
            }
            std::fill(mix.planes_left.begin(), mix.planes_left.end(), 0.0f);
            std::fill(mix.planes_right.begin(), mix.planes_right.end(), 0.0f);
            if (quiet == Quiet::Muted) mix.rec(0)[track_record::R_MUTE] = 1.0f;
            else send(mix, 0.0f);

            const float& fade = mix.fades[entry];
            const auto most_runs = static_cast<std::size_t>(c.stopped_within * RATE / FRAMES) + 1;
            std::vector<float> peaks;
            std::uint32_t tails_before_the_stop = 0;
            while (fade != 0.0f && peaks.size() < most_runs) {
                const auto stats = mix.run();
                peaks.push_back(peak_of(mix.out_left, mix.out_right));
                if (fade != 0.0f) tails_before_the_stop = stats.tail_count;
            }
            EXPECT_EQ(fade, 0.0f) << "still ringing after " << c.stopped_within << " s, peak " << peaks.back();
            if (fade != 0.0f || peaks.size() < 2) continue;
            EXPECT_GT(*std::max_element(peaks.begin(), peaks.end()), 1e-3f) << "the tail rang out first";
            EXPECT_GT(tails_before_the_stop, 0u) << "counted as a tail while ringing";
            EXPECT_LT(std::max(peaks.end()[-2], peaks.back()), HALF_24_BIT_STEP)
                << "nothing a 24-bit output keeps is cut";
            EXPECT_TRUE(all_zero(mix.state[entry]) && all_zero(mix.left[entry]) && all_zero(mix.right[entry]))
                << "the bus holds nothing";
            EXPECT_EQ(mix.run().tail_count, 0u);
            EXPECT_TRUE(all_zero(mix.out_left) && all_zero(mix.state[entry])) << "a stopped bus is not processed";

            // Heard again, the bus starts as on a fresh mix (where the send
            // level glides up from 0 too when it did here).
            Mix fresh(1, FRAMES);
            fresh.input(0, in_l, in_r);
            send(fresh, 1.0f);
            if (quiet == Quiet::LevelZero) fresh.rec(0)[track_record::R_SEND_LEVEL + c.bus] = 0.0f;
            fresh.run();
            mix.input(0, in_l, in_r);
            mix.rec(0)[track_record::R_MUTE] = 0.0f;
            send(mix, 1.0f);
            mix.run();
            EXPECT_EQ(mix.out_left, fresh.out_left);
            EXPECT_EQ(mix.out_right, fresh.out_right);
        }
    }
}

// An insert that stops being processed (disabled and faded out, or on a
// track that is no longer heard) does not replay what it held when it runs
// again: with silence in, silence comes out.
TEST(MixSegment, StoppedInsertsDoNotReplayTheirOldMemory) {
    enum class Stop { Disabled, Muted, SoloElsewhere };
    for (const Stop stop : {Stop::Disabled, Stop::Muted, Stop::SoloElsewhere}) {
        Mix mix(2, 1024);
        const std::initializer_list<float> delay = {0.3f, 0.7f, 0.5f, 8000.0f, 0.0f, 0.0f, 0.0f};
        mix.input(0, noise(1024, 51), noise(1024, 52));
        mix.slot(0, 0, EffectKind::Delay, delay);
        for (int i = 0; i < 4; ++i) mix.run();
        std::fill(mix.planes_left.begin(), mix.planes_left.end(), 0.0f);
        std::fill(mix.planes_right.begin(), mix.planes_right.end(), 0.0f);
        if (stop == Stop::Disabled) mix.slot(0, 0, EffectKind::Delay, delay, 0.0f, 0.0f, 0.0f, false);
        if (stop == Stop::Muted) mix.rec(0)[track_record::R_MUTE] = 1.0f;
        if (stop == Stop::SoloElsewhere) mix.rec(1)[track_record::R_SOLO] = 1.0f;
        for (int i = 0; i < 20; ++i) mix.run();
        mix.slot(0, 0, EffectKind::Delay, delay);
        mix.rec(0)[track_record::R_MUTE] = 0.0f;
        mix.rec(1)[track_record::R_SOLO] = 0.0f;
        float peak = 0.0f;
        for (int i = 0; i < 48; ++i) {
            mix.run();
            for (float v : mix.out_left) peak = std::max(peak, std::fabs(v));
        }
        EXPECT_EQ(peak, 0.0f) << "case " << static_cast<int>(stop);
    }
}

// Soloing one track of many stops all the others at once; their delay
// lines are cleared over a few segments, not all in one (a block would not
// hold 48 MB of clearing), and in the end none holds anything.
TEST(MixSegment, ClearingTracksThatStopBeingHeardIsSpreadOverSegments) {
    constexpr std::size_t TRACKS = 12;
    Mix mix(TRACKS, 256);
    const std::initializer_list<float> delay = {0.3f, 0.5f, 0.5f, 8000.0f, 0.0f, 0.0f, 0.0f};
    for (std::size_t t = 0; t < TRACKS; ++t) {
        mix.input(t, noise(256, static_cast<unsigned>(60 + t)), noise(256, static_cast<unsigned>(80 + t)));
        mix.slot(t, 0, EffectKind::Delay, delay);
    }
    mix.run();
    const auto held = [&] {
        std::size_t n = 0;
        for (std::size_t t = 1; t < TRACKS; ++t)
            n += all_zero(mix.state[t * SLOTS]) && all_zero(mix.left[t * SLOTS]) ? 0 : 1;
        return n;
    };
    ASSERT_EQ(held(), TRACKS - 1);
    mix.rec(0)[track_record::R_SOLO] = 1.0f;
    mix.run();
    const std::size_t after_one = held();
    EXPECT_GT(after_one, 0u) << "not everything in one segment";
    EXPECT_LT(after_one, TRACKS - 1) << "but some of it";
    for (int i = 0; i < 10 && held() > 0; ++i) mix.run();
    EXPECT_EQ(held(), 0u);
}

}  // namespace

// A caller's row hints (the slot rows in use per track, the spectrum rows
// that may hold values) change what the mix reads, never what it produces:
// the same segments with and without them give the same bits everywhere,
// while tracks are idle, gain and lose slots, and a tap starts and stops.
TEST(MixSegment, RowHintsMixExactlyAsReadingEveryRow) {
    constexpr std::size_t TRACKS = 6;
    const std::initializer_list<float> delay = {0.05f, 0.6f, 0.5f, 8000.0f, 0.0f, 0.0f, 0.0f};
    const std::initializer_list<float> reverb = {1.5f, 0.3f, 0.0f, 0.5f, 6000.0f, 100.0f, 1.0f};
    const auto setup = [&](Mix& mix) {
        // Track 0 idle, 1 input only, 2 source through a filter, 3 input
        // through a delay with a reverb send, 4 input into a spectrum tap,
        // 5 input but muted.
        for (std::size_t t : {1u, 3u, 4u, 5u}) mix.input(t, noise(1024, 60 + t), noise(1024, 70 + t));
        float* source = mix.rec(2);
        source[track_record::R_SOURCE_ON] = 1.0f;
        source[track_record::R_SOURCE_HZ] = 330.0f;
        source[track_record::R_SOURCE_LEVEL] = 0.3f;
        mix.slot(2, 0, EffectKind::Filter, {1, 2000.0f, 0.7f, 0.0f, 0.0f});
        mix.slot(3, 0, EffectKind::Delay, delay);
        mix.slot(3, 1, EffectKind::Reverb, reverb, 1.0f, 0.5f, 0.0f);
        mix.slot(4, 0, EffectKind::Spectrum, {0.5f});
        for (auto& a : mix.taps[4].analyzers) a.emplace(RATE);
        mix.taps[4].enabled = true;
        mix.taps[4].slot_bound = SLOTS;
        mix.rec(5)[track_record::R_MUTE] = 1.0f;
        // The caller keeps rows the mix has not marked at no data.
        std::fill(mix.spectrum.begin(), mix.spectrum.end(), track_record::NO_SPECTRUM);
    };
    Mix full(TRACKS, 1024), hinted(TRACKS, 1024);
    setup(full);
    setup(hinted);
    std::vector<std::uint32_t> ends = {0, 0, 1, 2, 1, 0};
    std::vector<std::uint8_t> marks(TRACKS, 0);
    const auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    };
    for (int run = 0; run < 12; ++run) {
        if (run == 4) {
            // The filter leaves track 2, a delay comes to the idle track 0
            // (which gets no input: it stays silent but is mixed), the tap stops.
            for (Mix* m : {&full, &hinted}) {
                m->empty_slot(2, 0);
                m->slot(0, 1, EffectKind::Delay, delay);
                m->taps[4].enabled = false;
            }
            ends = {2, 0, 0, 2, 1, 0};
        }
        if (run == 8) {
            for (Mix* m : {&full, &hinted}) {
                m->input(0, noise(1024, 80), noise(1024, 81));
                m->taps[4].enabled = true;
            }
        }
        const MixSegmentStats a = full.run();
        MixSegment s = hinted.segment();
        s.slot_ends = ends;
        s.spectrum_marks = marks;
        MixSegmentStats b;
        {
            test_support::AllocGuard guard;
            hinted.tone_phase = mixer::process_synthetic_mix_observed(*hinted.engines, s, b, hinted.profile);
            EXPECT_EQ(guard.allocations() + guard.frees(), 0u);
        }
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "run " << run;
        EXPECT_TRUE(same(full.out_left, hinted.out_left) && same(full.out_right, hinted.out_right)) << "run " << run;
        EXPECT_TRUE(same(full.meters, hinted.meters)) << "run " << run;
        EXPECT_TRUE(same(full.spectrum, hinted.spectrum)) << "run " << run;
        EXPECT_TRUE(same(full.records, hinted.records)) << "run " << run;
        EXPECT_TRUE(same(full.fades, hinted.fades)) << "run " << run;
        for (std::size_t e = 0; e < full.state.size(); ++e)
            EXPECT_TRUE(same(full.state[e], hinted.state[e]) && same(full.left[e], hinted.left[e])) << "entry " << e;
        EXPECT_EQ(marks[4], run < 4 || run >= 8 ? 1 : 0) << "the tapped row is marked while fed, run " << run;
    }
    EXPECT_GT(std::fabs(full.out_left[100]), 0.0f);
}

// An audible track with no slot and no source is left out of the mix only
// while its input planes hold nothing but zeros: one sample anywhere in the
// segment, or a source, is heard at once.
TEST(MixSegment, ATrackWithoutSlotsIsHeardAsSoonAsItHasInput) {
    struct Case {
        const char* name;
        std::size_t frame;  // where the one input sample sits (frames: none)
        float value;
        bool source;
    };
    const Case cases[] = {{"silent", 1024, 0.0f, false},
                          {"negative zero", 1023, -0.0f, false},
                          {"first frame", 0, 0.5f, false},
                          {"last frame", 1023, -0.25f, false},
                          {"source", 1024, 0.0f, true}};
    for (const Case& c : cases) {
        Mix mix(2, 1024);
        std::vector<float> l(1024, 0.0f);
        if (c.frame < 1024) l[c.frame] = c.value;
        mix.input(1, l, l);
        if (c.source) {
            mix.rec(1)[track_record::R_SOURCE_ON] = 1.0f;
            mix.rec(1)[track_record::R_SOURCE_HZ] = 440.0f;
            mix.rec(1)[track_record::R_SOURCE_LEVEL] = 0.5f;
        }
        mix.run();
        const float centre = std::cos(0.25f * std::numbers::pi_v<float>);
        float peak = 0.0f;
        for (float v : mix.out_left) peak = std::max(peak, std::fabs(v));
        if (c.source) {
            EXPECT_GT(peak, 0.3f) << c.name;
        } else {
            EXPECT_EQ(peak, std::fabs(c.value) * centre) << c.name;
            if (c.frame < 1024) {
                EXPECT_EQ(mix.out_left[c.frame], c.value * centre) << c.name;
            }
        }
        EXPECT_EQ(mix.meter(1)[track_record::M_PEAK], peak) << c.name;
        EXPECT_TRUE(std::all_of(mix.out_left.begin(), mix.out_left.end(),
                                [](float v) { return !std::signbit(v) || v != 0.0f; }))
            << c.name << ": no negative zero reaches the output";
    }
}

// During an offline analysis no audible track is left out: a silent track
// is evidence the analysis reports.
TEST(MixSegment, AnOfflineAnalysisHearsTheSilenceOfIdleTracks) {
    Mix mix(2, 1024);
    mix.input(1, noise(1024, 90), noise(1024, 91));
    auto collector = analysis::OfflineAnalysisTapCollector::create(2, 0, 0, 1024, RATE);
    ASSERT_TRUE(collector.has_value());
    MixSegment s = mix.segment();
    s.collector = collector->get();
    MixSegmentStats stats;
    mix.tone_phase = mixer::process_synthetic_mix_observed(*mix.engines, s, stats, mix.profile);
    const auto& contributors = (*collector)->contributors;
    EXPECT_EQ(contributors.size(), 2u);
    EXPECT_TRUE(contributors.contains(1u)) << "the idle track (id 1) is among the contributors";
}

}  // namespace mixer_test
