// The engine's part of a diagnostics report: what the hub holds before any
// configure, the published per-track records, schedule groups resolved to
// their ids, the synth telemetry, and every published value landing in its
// own snapshot field.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/diagnostics.h"
#include "control/json_text.h"
#include "engine_runtime/engine_diagnostics.h"
#include "runtime_fixture.h"

namespace engine_diagnostics_test {

namespace {

using namespace runtime_test;
using diagnostics::DiagnosticsSnapshot;
using diagnostics::ScheduledCommandGroupDiagnosticsSnapshot;
using diagnostics::TrackDiagnosticsSnapshot;

// Lays the engine's figures over a default-constructed snapshot, so a field the overlay leaves
// alone shows its default. Tests that need leftovers in the snapshot call apply_engine_figures
// themselves instead.
DiagnosticsSnapshot overlaid(hub::EngineRuntime& runtime) {
    DiagnosticsSnapshot snapshot;
    diagnostics::apply_engine_figures(runtime.voice_diagnostics(), snapshot);
    return snapshot;
}

// Starts from silent() and sets one cell deep in the nested spectrum array, so a copy that shared
// or skipped that array would show up when the cell is read back.
TrackDiagnosticsSnapshot published_track(std::uint32_t id, float peak) {
    TrackDiagnosticsSnapshot t = TrackDiagnosticsSnapshot::silent();
    t.trackId = id;
    t.peak = peak;
    t.effectSpectrumDb[8][127] = -3.0f;
    return t;
}

// Interns the key under its lock and returns the handle that published counts are listed under.
// The result is dereferenced unchecked, so the key table must still have room for the key.
std::uint64_t acquire(hub::EngineRuntime& runtime, const char* key) {
    std::lock_guard lock(runtime.schedule_keys_lock);
    return *runtime.schedule_keys.acquire(key, runtime.schedule_slot_words.get());
}

// Replaces the whole published list under its lock, as one publication. Each entry pairs a handle
// from acquire with a count.
void publish_groups(hub::EngineRuntime& runtime, std::vector<hub::ScheduledGroupCount> counts) {
    std::lock_guard lock(runtime.scheduled_group_counts_lock);
    runtime.scheduled_group_counts = std::move(counts);
}

// Uses a bare runtime, with no configuration installed, and checks both layers: the gathered
// figures first, then the JSON built from them.
TEST(EngineDiagnostics, BeforeTheFirstConfigureEverythingIsZero) {
    hub::EngineRuntime runtime;
    const auto gathered = runtime.voice_diagnostics();
    EXPECT_TRUE(gathered.tracks.empty());
    EXPECT_TRUE(gathered.scheduled_groups.empty());
    EXPECT_FALSE(gathered.synth_modulation.has_value());

    const nlohmann::json payload = overlaid(runtime).to_json();
    // The limit is the one number here that is not zero: it is reported before a configure and
    // needs no published value.
    EXPECT_EQ(payload["maxScheduledCommandCount"], 16384);
    EXPECT_EQ(payload["tracks"], nlohmann::json::array());
    EXPECT_EQ(payload["scheduledCommandGroups"], nlohmann::json::array());
    // An absent synth reading leaves the key out altogether; it is not written as null.
    EXPECT_FALSE(payload.contains("synthModulation"));
    // The payload is const, and operator[] on a const nlohmann object requires the key to exist,
    // so each name in this list must be one that to_json writes.
    for (const char* key : {"activeSamplerVoices",
                            "activeSynthVoices",
                            "activePlaybackSamplerVoiceCount",
                            "activePlaybackSynthVoiceCount",
                            "sampleBufferCount",
                            "effectiveEffectCount",
                            "routedEffectCount",
                            "tailActiveCount",
                            "lateScheduledCommandCount",
                            "rejectedNoteOnCount",
                            "stolenVoiceCount",
                            "failedNoteOnCommandCount",
                            "pendingScheduledCommandCount",
                            "queuedScheduledCommandCount",
                            "planInstallCount",
                            "retireDeferralCount",
                            "commandBacklogOverflowCount",
                            "fencedPlayDeferrals",
                            "mailboxSupersedes",
                            "playIntentsDropped",
                            "mixSegmentCount",
                            "peakMixSegmentCount"})
        EXPECT_EQ(payload[key], 0) << key;
    // Compared as text because nlohmann treats the integer 0 and the float 0.0 as equal. The text
    // "0.0" also proves that the value stays a floating-point number in the report.
    for (const char* key :
         {"transportSeconds", "transportBeats", "scheduleClockSeconds", "voiceRenderMs", "effectRenderMs",
          "spectrumRenderMs", "busRenderMs", "commandDrainMs", "planInstallLastMs", "planInstallPeakMs"})
        EXPECT_EQ(json_text::to_compact(payload[key]), "0.0") << key;
    EXPECT_EQ(payload["playing"], false);
}

// Two of the four published entries are silent and must be skipped. The others keep their
// published order, track 5 before track 2, so the result is not sorted by id.
TEST(EngineDiagnostics, PublishedTracksAreCopiedInOrderWithoutUnusedEntries) {
    hub::EngineRuntime runtime;
    {
        // The lock covers only the publication and is released before voice_diagnostics gathers
        // the list.
        std::lock_guard lock(runtime.track_diagnostics_lock);
        runtime.track_diagnostics = {TrackDiagnosticsSnapshot::silent(), published_track(5, 0.5f),
                                     TrackDiagnosticsSnapshot::silent(), published_track(2, 0.25f)};
    }
    DiagnosticsSnapshot snapshot;
    snapshot.tracks = {published_track(99, 1.0f)};  // replaced, not appended to
    diagnostics::apply_engine_figures(runtime.voice_diagnostics(), snapshot);
    {
        // Later publications do not reach a gathered report.
        std::lock_guard lock(runtime.track_diagnostics_lock);
        // Index 1 is track 5 in the published list, which still has its silent entries; in the
        // gathered report the same track is at index 0.
        runtime.track_diagnostics[1].effectSpectrumDb[8][127] = 7.0f;
    }
    // A fatal check, because the lines below index both entries.
    ASSERT_EQ(snapshot.tracks.size(), 2u);
    EXPECT_EQ(snapshot.tracks[0].trackId, 5u);
    EXPECT_EQ(snapshot.tracks[0].peak, 0.5f);
    // Still the value from published_track, not the 7.0 written after gathering, so the report
    // holds its own copy of the spectrum.
    EXPECT_EQ(snapshot.tracks[0].effectSpectrumDb[8][127], -3.0f);
    EXPECT_EQ(snapshot.tracks[1].trackId, 2u);
}

// Follows group counts from handle to readable id, then checks that handles from before a
// configure stop resolving.
TEST(EngineDiagnostics, GroupsResolveToTheirIdsSortedAndForgottenByAConfigure) {
    hub::EngineRuntime runtime;
    const std::uint64_t beat = acquire(runtime, "beat");
    const std::uint64_t alpha = acquire(runtime, "alpha");
    const std::uint64_t idle = acquire(runtime, "idle");
    // Four entries give two results: "idle" has a count of 0 and is left out, as is the entry with
    // handle 0. "beat" is interned and published before "alpha", so the expected order can only
    // come from sorting by id.
    publish_groups(runtime, {{beat, 3}, {idle, 0}, {alpha, 2}, {0, 0}});
    DiagnosticsSnapshot snapshot;
    // A leftover group that must vanish, which shows that the overlay replaces the list and does
    // not merge into it.
    snapshot.scheduledCommandGroups = {{"old", 9}};
    diagnostics::apply_engine_figures(runtime.voice_diagnostics(), snapshot);
    EXPECT_EQ(snapshot.scheduledCommandGroups,
              (std::vector<ScheduledCommandGroupDiagnosticsSnapshot>{{"alpha", 2}, {"beat", 3}}));

    // A configure forgets every key: counts still published under the old
    // handles name nothing, even once the same key is interned again.
    engine_state::install_configuration(runtime, small_config());
    // The handles are from before the configure. Their counts are not zero, so only the forgotten
    // keys can explain the empty result.
    publish_groups(runtime, {{beat, 3}, {alpha, 2}});
    EXPECT_TRUE(runtime.voice_diagnostics().scheduled_groups.empty());
    const std::uint64_t beat_again = acquire(runtime, "beat");
    // Were the handle reused, a late count published under the old one would be credited to the
    // new "beat", and the next check could not tell them apart.
    ASSERT_NE(beat_again, beat);
    // Both handles were issued for "beat", but only the new one resolves: the result is 4, not 3
    // and not the sum 7.
    publish_groups(runtime, {{beat, 3}, {beat_again, 4}});
    EXPECT_EQ(runtime.voice_diagnostics().scheduled_groups,
              (std::vector<ScheduledCommandGroupDiagnosticsSnapshot>{{"beat", 4}}));
}

// The counterpart of the empty case: once a reading is published, it appears in both the snapshot
// and the JSON.
TEST(EngineDiagnostics, SynthTelemetryIsCopiedWhenPresent) {
    hub::EngineRuntime runtime;
    synth::telemetry::SynthModTelemetry telemetry;
    telemetry.track_id = 4;
    telemetry.voice_id = 12;
    // One element well inside the array, so the check below covers the array's contents as well as
    // the scalar fields.
    telemetry.target_amounts[40] = 0.5f;
    {
        std::lock_guard lock(runtime.synth_mod_telemetry_lock);
        runtime.synth_mod_telemetry = telemetry;
    }
    const DiagnosticsSnapshot snapshot = overlaid(runtime);
    ASSERT_TRUE(snapshot.synthModulation.has_value());
    EXPECT_EQ(snapshot.synthModulation->voice_id, 12u);
    EXPECT_EQ(snapshot.synthModulation->target_amounts[40], 0.5f);
    // The JSON uses camel case for the nested fields too: track_id is written as trackId.
    EXPECT_EQ(snapshot.to_json()["synthModulation"]["trackId"], 4);
}

// Each published value, set to a value of its own, lands under its own key.
TEST(EngineDiagnostics, EveryPublishedValueLandsUnderItsKey) {
    // One row of the table: the JSON key, a setter that publishes the value, and the exact compact
    // JSON text expected. Comparing text pins the number's type as well as its size.
    struct Published {
        const char* key;
        std::function<void(hub::EngineRuntime&)> set;
        const char* written;
    };
    // The largest 32-bit count must come out as 4294967295. A trip through a signed 32-bit integer
    // would turn it into -1.
    const std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();
    // The integer counters have different values, so two that were swapped would both fail. Rows
    // with an empty setter expect a value from elsewhere: activeSamplerVoiceCount repeats the 1
    // set for activeSamplerVoices, and the scheduled command limit is fixed. The fractions are
    // exact in binary, so a float such as 0.25f prints as 0.25 with no rounding digits. The play
    // intent count is 2 to the power 40, which a 32-bit field could not hold.
    const Published values[] = {
        {"transportSeconds", [](auto& r) { r.transport_seconds = 1.5; }, "1.5"},
        {"transportBeats", [](auto& r) { r.transport_beats = 3.25; }, "3.25"},
        {"scheduleClockSeconds", [](auto& r) { r.schedule_clock_seconds = 7.125; }, "7.125"},
        {"playing", [](auto& r) { r.playing = true; }, "true"},
        {"activeSamplerVoices", [](auto& r) { r.active_sampler_voices = 1; }, "1"},
        {"activeSamplerVoiceCount", [](auto&) {}, "1"},
        {"activeSynthVoices", [](auto& r) { r.active_synth_voices = 2; }, "2"},
        {"activeSynthVoiceCount", [](auto&) {}, "2"},
        {"activePlaybackSamplerVoiceCount", [](auto& r) { r.active_playback_sampler_voices = 3; }, "3"},
        {"activePlaybackSynthVoiceCount", [](auto& r) { r.active_playback_synth_voices = 4; }, "4"},
        {"sampleBufferCount", [](auto& r) { r.sample_buffer_count = 5; }, "5"},
        {"effectiveEffectCount", [](auto& r) { r.effective_effect_count = 6; }, "6"},
        {"routedEffectCount", [](auto& r) { r.routed_effect_count = 7; }, "7"},
        {"tailActiveCount", [](auto& r) { r.tail_active_count = 8; }, "8"},
        {"lateScheduledCommandCount", [&](auto& r) { r.late_scheduled_commands = u32_max; }, "4294967295"},
        {"rejectedNoteOnCount", [](auto& r) { r.rejected_note_ons = 10; }, "10"},
        {"stolenVoiceCount", [](auto& r) { r.stolen_voices = 11; }, "11"},
        {"failedNoteOnCommandCount", [](auto& r) { r.failed_note_on_commands = 12; }, "12"},
        {"pendingScheduledCommandCount", [](auto& r) { r.pending_scheduled_commands = 13; }, "13"},
        {"queuedScheduledCommandCount", [](auto& r) { r.queued_scheduled_commands = 14; }, "14"},
        {"planInstallCount", [](auto& r) { r.plan_install_count = 15; }, "15"},
        {"retireDeferralCount", [](auto& r) { r.retire_deferrals = 16; }, "16"},
        {"commandBacklogOverflowCount", [](auto& r) { r.backlog_overflows = 17; }, "17"},
        {"fencedPlayDeferrals", [](auto& r) { r.fenced_play_deferrals = 18; }, "18"},
        {"mailboxSupersedes", [](auto& r) { r.mailbox_supersedes = 19; }, "19"},
        {"playIntentsDropped", [](auto& r) { r.play_intents_dropped = std::uint64_t{1} << 40; }, "1099511627776"},
        {"voiceRenderMs", [](auto& r) { r.voice_render_ms = 0.25f; }, "0.25"},
        {"effectRenderMs", [](auto& r) { r.effect_render_ms = 0.5f; }, "0.5"},
        {"spectrumRenderMs", [](auto& r) { r.spectrum_render_ms = 0.75f; }, "0.75"},
        {"busRenderMs", [](auto& r) { r.bus_render_ms = 1.25f; }, "1.25"},
        {"commandDrainMs", [](auto& r) { r.command_drain_ms = 1.5f; }, "1.5"},
        {"mixSegmentCount", [](auto& r) { r.mix_segment_count = 20; }, "20"},
        {"peakMixSegmentCount", [](auto& r) { r.peak_mix_segment_count = 21; }, "21"},
        {"planInstallLastMs", [](auto& r) { r.plan_install_last_ms = 2.5f; }, "2.5"},
        {"planInstallPeakMs", [](auto& r) { r.plan_install_peak_ms = 3.5f; }, "3.5"},
        {"maxScheduledCommandCount", [](auto&) {}, "16384"},
    };
    hub::EngineRuntime runtime;
    // All setters run before the one report is built, so a value that lands in another row's field
    // spoils that row's check as well.
    for (const auto& v : values) v.set(runtime);
    const nlohmann::json payload = overlaid(runtime).to_json();
    for (const auto& v : values) EXPECT_EQ(json_text::to_compact(payload[v.key]), v.written) << v.key;
}

}  // namespace

}  // namespace engine_diagnostics_test
