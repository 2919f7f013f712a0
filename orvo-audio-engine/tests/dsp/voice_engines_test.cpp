// The voice engines block: construction defaults, the synth, sampler and
// region resets and limits, the voice ring, buffer removal, telemetry focus.
#include "voice_engines.h"

#include <vector>

#include <gtest/gtest.h>

namespace voice_engines_test {

namespace {

using voice_engines::VoiceEngines;
using voice_engines::VoiceIdentity;

// Reads a freshly boxed block without calling anything on it first. Array members are covered
// either by a loop over every element or by spot checks at a low or a high index, so a default
// given only to the first element would not pass for the high ones.
TEST(VoiceEnginesBlock, ConstructionDefaults) {
    auto e = VoiceEngines::boxed();
    // ASSERT ends the test on a null pointer. EXPECT would carry on into the dereferences below.
    ASSERT_NE(e, nullptr);
    // Synth part.
    EXPECT_EQ(e->synth.voice_limit, 128u);
    EXPECT_FALSE(e->synth.telemetry.has_value());
    for (const auto& v : e->synth.voices) {
        EXPECT_FALSE(v.active);
        EXPECT_EQ(v.note_number, 69u);
    }
    for (const auto& p : e->synth.track_patches) EXPECT_FALSE(p.enabled);
    // The cc7 and cc10 levels start at 1 but the mod wheel and pitch bend at 0, so zero-filling
    // all the controllers would not do. The smoothing state has to start at the same value as the
    // level it belongs to.
    for (std::size_t ch = 0; ch < 64; ++ch) {
        EXPECT_EQ(e->synth.mod_wheel[ch], 0.0f);
        EXPECT_EQ(e->synth.pitch_bend[ch], 0.0f);
        EXPECT_EQ(e->synth.cc10_level[ch], 1.0f);
        EXPECT_EQ(e->synth.cc7_level[ch], 1.0f);
        EXPECT_EQ(e->synth.cc7_smoothing[ch].current, 1.0f);
        EXPECT_EQ(e->synth.cc10_smoothing[ch].target, 1.0f);
        EXPECT_EQ(e->synth.mod_wheel_smoothing[ch].target, 0.0f);
    }
    EXPECT_EQ(e->synth.mix_transport.tempo_bpm, 120.0f);
    EXPECT_EQ(e->synth.command_transport.seconds, 0.0);
    // Region player.
    EXPECT_EQ(e->regions.slot_limit, 256u);
    EXPECT_FLOAT_EQ(e->regions.declick_seconds, 0.003f);
    EXPECT_EQ(e->regions.buffers[4095].sample_rate, 48000.0f);
    EXPECT_FALSE(e->regions.buffers[0].registered);
    EXPECT_EQ(e->regions.slots[0].direction, 1.0);
    EXPECT_EQ(e->regions.outgoing[255].release_level, 1.0f);
    // Sampler.
    EXPECT_EQ(e->sampler_voice_limit, 768u);
    EXPECT_EQ(e->sampler_buffers[0].loop_start, -1.0f);
    EXPECT_EQ(e->sampler_buffers[4095].source_rate, 48000.0f);
    // The float nearest to the square root of one half. Its square is about 0.5, so the gain
    // passes half the power.
    EXPECT_EQ(e->sampler_voices[767].left_gain, 0.70710677f);
    EXPECT_EQ(e->sampler_voices[0].release_start, 0xFFFFFFFFu);
    EXPECT_EQ(e->stolen_ring.length, 0u);
    // Length 0 alone would make the ring empty. The entries must hold the erased identity as well,
    // not a zeroed one that happens to be left there.
    for (const auto& id : e->stolen_ring.entries) EXPECT_EQ(id, VoiceIdentity::erased());
}

// A requested voice count and the limit configure must make of it.
struct ConfigureCase {
    std::uint32_t requested;
    std::uint64_t limit;
};

// Each case dirties a fresh block and then configures it. Requests are held to 1 through 128: 0
// becomes 1 and 500 becomes 128, while the bounds themselves pass unchanged.
TEST(VoiceEnginesBlock, SynthConfigureClampsAndResetsEverySlot) {
    const ConfigureCase cases[] = {{0, 1}, {1, 1}, {64, 64}, {128, 128}, {500, 128}};
    for (const auto& c : cases) {
        auto e = VoiceEngines::boxed();
        // Every slot is marked, not just those under the coming limit. With a request of 1,
        // clearing only the slots in use would leave the others active and fail the loop below.
        for (auto& v : e->synth.voices) v.active = true;
        e->synth.active_voice_count = 128;
        e->synth.steal_count = 9;
        e->synth.note_on_counter = 77;
        e->synth.mod_wheel[3] = 0.5f;
        // Engages the optional, so that the later check shows configure emptied it and not that it
        // was never filled.
        e->synth.telemetry.emplace();
        e->synth.configure(c.requested);
        EXPECT_EQ(e->synth.voice_limit, c.limit) << c.requested;
        for (const auto& v : e->synth.voices) EXPECT_FALSE(v.active);  // slots past the limit too
        EXPECT_EQ(e->synth.active_voice_count, 0u);
        EXPECT_EQ(e->synth.steal_count, 0u);
        EXPECT_FALSE(e->synth.telemetry.has_value());
        EXPECT_EQ(e->synth.note_on_counter, 77u);  // kept
        EXPECT_EQ(e->synth.mod_wheel[3], 0.5f);    // kept
    }
}

// synth_reset goes further than configure: the limit of 64 set here returns to 128, and the
// note-on counter and controllers, which configure keeps, return to their defaults.
TEST(VoiceEnginesBlock, SynthResetRestoresLimitPatchesControllersAndCounter) {
    auto e = VoiceEngines::boxed();
    e->synth.configure(64);
    e->synth.note_on_counter = 5;
    e->synth.track_patches[10].enabled = true;
    e->synth.pitch_bend[2] = -1.0f;
    // None of the three values is 1 or 0, so the defaults checked below cannot be there by chance.
    e->synth.cc7_smoothing[2] = {0.2f, 0.3f, 0.9f};
    e->synth.mix_transport = {12.5, 90.0f};
    e->synth.telemetry_focus_track = 4;
    voice_engines::synth_reset(*e);
    EXPECT_EQ(e->synth.voice_limit, 128u);
    EXPECT_EQ(e->synth.note_on_counter, 0u);
    EXPECT_FALSE(e->synth.track_patches[10].enabled);
    EXPECT_EQ(e->synth.pitch_bend[2], 0.0f);
    EXPECT_EQ(e->synth.cc7_smoothing[2].current, 1.0f);
    EXPECT_EQ(e->synth.cc7_smoothing[2].coefficient, 0.0f);
    EXPECT_EQ(e->synth.mix_transport.seconds, 12.5);  // transports stay
    EXPECT_EQ(e->synth.telemetry_focus_track, 4u);    // focus stays
}

// The sampler reset is deep for voices, whose gain returns to 0, but shallow for buffers and the
// ring, where stale contents stay behind a cleared flag or length. The limit of 32 survives,
// unlike the synth's and the region player's.
TEST(VoiceEnginesBlock, SamplerResetKeepsLimitAndRingEntries) {
    auto e = VoiceEngines::boxed();
    e->set_sampler_voice_limit(32);
    e->sampler_buffers[3].registered = true;
    e->sampler_buffers[3].id = 9;
    e->sampler_voices[5].active = true;
    e->sampler_voices[5].gain = 2.0f;
    e->stolen_ring.push({1, 2, 0});
    e->sampler_counters = {1, 2, 3, 4, 5};
    voice_engines::sampler_reset(*e);
    EXPECT_FALSE(e->sampler_buffers[3].registered);
    // Because the id stays, a match on id alone does not prove a buffer is there. The registered
    // flag has to be tested too.
    EXPECT_EQ(e->sampler_buffers[3].id, 9u);  // left until overwritten
    EXPECT_FALSE(e->sampler_voices[5].active);
    EXPECT_EQ(e->sampler_voices[5].gain, 0.0f);
    EXPECT_EQ(e->stolen_ring.length, 0u);
    EXPECT_EQ(e->stolen_ring.head, 0u);
    EXPECT_EQ(e->stolen_ring.entries[0], (VoiceIdentity{1, 2, 0}));  // entries left as they are
    EXPECT_FALSE(e->stolen_ring.contains({1, 2, 0}));                // but no longer current
    EXPECT_EQ(e->sampler_counters.registered_buffers, 0u);
    EXPECT_EQ(e->sampler_counters.note_on_sequence, 0u);
    EXPECT_EQ(e->sampler_voice_limit, 32u);
}

TEST(VoiceEnginesBlock, SamplerVoiceLimitClamps) {
    auto e = VoiceEngines::boxed();
    // Pairs of requested and resulting limit. One block serves all cases, so each call must
    // replace the old limit and not just narrow it: 300 has to give 300 although the limit was 1
    // before.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1}, {1, 1}, {300, 300}, {768, 768}, {5000, 768}};
    for (auto [in, out] : cases) {
        e->set_sampler_voice_limit(in);
        EXPECT_EQ(e->sampler_voice_limit, out) << in;
    }
}

TEST(VoiceEnginesBlock, RegionResetRestoresDefaults) {
    auto e = VoiceEngines::boxed();
    // The numbers and the flag all differ from the defaults, 44100 against 48000 for instance, so
    // the checks below pass only if the reset rewrote the entry, id included.
    e->regions.buffers[7] = {nullptr, nullptr, 10, 3, 44100.0f, true};
    e->regions.slots[0].active = true;
    e->regions.outgoing[1].active = true;
    e->regions.slot_limit = 3;
    e->regions.declick_seconds = 0.5f;
    e->regions.region_start_counter = 12;
    e->regions.registered_buffer_count = 1;
    voice_engines::region_reset(*e);
    EXPECT_FALSE(e->regions.buffers[7].registered);
    EXPECT_EQ(e->regions.buffers[7].id, 0u);
    EXPECT_EQ(e->regions.buffers[7].frames, 0u);
    EXPECT_EQ(e->regions.buffers[7].sample_rate, 48000.0f);
    EXPECT_FALSE(e->regions.slots[0].active);
    EXPECT_FALSE(e->regions.outgoing[1].active);
    EXPECT_EQ(e->regions.slot_limit, 256u);
    EXPECT_FLOAT_EQ(e->regions.declick_seconds, 0.003f);
    EXPECT_EQ(e->regions.region_start_counter, 0u);
    EXPECT_EQ(e->regions.registered_buffer_count, 0u);
}

TEST(VoiceEnginesRing, PushDeduplicatesWrapsAndErases) {
    voice_engines::StolenVoiceRing ring;
    ring.push({1, 1, 0});
    ring.push({1, 1, 0});  // already held
    EXPECT_EQ(ring.length, 1u);
    EXPECT_TRUE(ring.contains({1, 1, 0}));
    EXPECT_FALSE(ring.contains({1, 1, 1}));  // scope is part of the identity
    // The first identity plus these 768 distinct ones make 769, one more than the ring holds. The
    // oldest is overwritten and the length stays at 768.
    for (std::uint32_t i = 0; i < 768; ++i) ring.push({2, i, 0});
    EXPECT_EQ(ring.length, 768u);
    EXPECT_FALSE(ring.contains({1, 1, 0}));  // pushed out after 768 further pushes
    EXPECT_TRUE(ring.contains({2, 767, 0}));
    ring.erase({2, 767, 0});
    EXPECT_FALSE(ring.contains({2, 767, 0}));
}

// Buffer 5 goes into both tables and buffer 6 into the region table only. Removing an id must end
// the voices playing it, return their number and drop the id from whichever table has it.
TEST(VoiceEnginesBlock, RemovingASampleBufferClearsBothTables) {
    auto e = VoiceEngines::boxed();
    std::vector<float> data(100, 0.5f);
    ASSERT_EQ(
        sampler_voices::sampler_register_buffer(*e, 5, data.data(), data.data(), 100, nullptr, 48000, 48000, -1, -1),
        0);
    region_player::region_register_buffer(*e, 5, data.data(), data.data(), 100, 48000);
    region_player::region_register_buffer(*e, 6, data.data(), data.data(), 100, 48000);  // region only
    // The voices differ only in the second part of their identity, 1 to 3, and all play buffer 5.
    // The removal must therefore report 3.
    for (std::uint32_t v = 1; v <= 3; ++v) {
        ASSERT_EQ(sampler_voices::sampler_note_on_scoped(*e, 1, v, 0, 5, 0, 0, 1, 1, 0, 0, 0, -1, -1, 0, 1, 0, 0, 1, 10,
                                                         0, 0, 0, 1, 48000),
                  0);
    }
    EXPECT_EQ(voice_engines::remove_sample_buffer(*e, 5), 3u);
    EXPECT_EQ(e->sampler_counters.registered_buffers, 0u);
    EXPECT_EQ(e->sampler_counters.active_voices, 0u);
    EXPECT_EQ(e->regions.registered_buffer_count, 1u);
    // A voice ended by the removal is remembered by its identity, here the second of the three, so
    // its owner can still learn that it was cut off.
    EXPECT_TRUE(sampler_voices::sampler_voice_stolen_or_evicted(*e, 1, 2, 0));
    // No sampler slot holds id 6: the sampler is left alone, the region table still drops it.
    EXPECT_EQ(voice_engines::remove_sample_buffer(*e, 6), 0u);
    EXPECT_EQ(e->regions.registered_buffer_count, 0u);
    // Id 0 was not registered in either table, so there is nothing to end and the count is 0.
    EXPECT_EQ(voice_engines::remove_sample_buffer(*e, 0), 0u);
}

// The focus starts at track 0, so setting 0 changes nothing and must keep the record. Only a
// different track empties it.
TEST(VoiceEnginesBlock, TelemetryFocusChangeEmptiesTheRecord) {
    auto e = VoiceEngines::boxed();
    e->synth.telemetry.emplace();
    e->synth.set_telemetry_focus(0);  // unchanged
    EXPECT_TRUE(e->synth.telemetry.has_value());
    e->synth.set_telemetry_focus(3);
    EXPECT_FALSE(e->synth.telemetry.has_value());
    EXPECT_EQ(e->synth.telemetry_focus_track, 3u);
}

}  // namespace

}  // namespace voice_engines_test
