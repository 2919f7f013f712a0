// The "diagnostics" payload: its whole key tree, one fully filled payload byte
// for byte, the value rules, which tracks carry spectra and render times, the
// top costs, and the small records (groups, preview, last error, synth
// modulation, playback plan).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/diagnostics.h"
#include "control/json_text.h"
#include "control/protocol.h"
#include "engine_runtime/effect_layout.h"
#include "engine_runtime/runtime_hub.h"
#include "support/utf8_text.h"

namespace diagnostics_json_test {

namespace {

using diagnostics::DiagnosticsSnapshot;
using diagnostics::TrackDiagnosticsSnapshot;
using engine_runtime::runtime_hub::PlanDiagnostics;
using nlohmann::json;

// Non-finite inputs for the value rules. JSON has no text for NaN or infinity, so a rule must map
// them: plain() writes null, ms3() and zeroed() write 0.0, and db1() writes its -120.0 floor.
constexpr float QUIET_NAN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Every key path of a fully filled payload, in byte order ("a.b" inside an
// object, "a[].b" inside the objects of an array).
const std::vector<std::string> KEY_TREE = {
    "acceptedCommandTotal",
    "activePlaybackSamplerVoiceCount",
    "activePlaybackSynthVoiceCount",
    "activeSamplerVoiceCount",
    "activeSamplerVoices",
    "activeSynthVoiceCount",
    "activeSynthVoices",
    "arch",
    "backendMode",
    "bufferFrames",
    "busRenderMs",
    "calibrationActive",
    "callbackLockMissCount",
    "channels",
    "commandBacklogOverflowCount",
    "commandDrainMs",
    "configured",
    "currentProcessMs",
    "deviceId",
    "deviceName",
    "deviceOpen",
    "diagnosticsFocusTrackId",
    "droppedCommandCount",
    "droppedCommandTotal",
    "effectLayout",
    "effectLayout.delayFrames",
    "effectLayout.sampleRate",
    "effectLayout.stateSizes",
    "effectRenderMs",
    "effectiveEffectCount",
    "emergencyClampCount",
    "engineAbiVersion",
    "engineReady",
    "engineSampleRate",
    "estimatedOutputLatencyMs",
    "failedNoteOnCommandCount",
    "fencedPlayDeferrals",
    "hostVersion",
    "inputDroppedFrames",
    "lastCommandBatchSequence",
    "lastError",
    "lastError.code",
    "lastError.message",
    "lastError.recoverable",
    "lateScheduledCommandCount",
    "mailboxSupersedes",
    "maxScheduledCommandCount",
    "maximumProtocolVersion",
    "minimumProtocolVersion",
    "mixSegmentCount",
    "negotiation",
    "negotiation.acceptedVersion",
    "negotiation.backendMode",
    "negotiation.error",
    "negotiation.maximumSupportedVersion",
    "negotiation.minimumSupportedVersion",
    "negotiation.requestedVersion",
    "nonFiniteOutputCount",
    "omittedTrackCount",
    "overloadCount",
    "p95ProcessMs",
    "p99ProcessMs",
    "peakMixSegmentCount",
    "peakOutput",
    "peakProcessMs",
    "pendingScheduledCommandCount",
    "planInstallCount",
    "planInstallLastMs",
    "planInstallPeakMs",
    "platform",
    "playIntentsDropped",
    "playbackPlanActiveVoiceCount",
    "playbackPlanAppliedEpochSerial",
    "playbackPlanAppliedGeneration",
    "playbackPlanEventCursor",
    "playbackPlanLastReplace",
    "playbackPlanLastReplace.continued",
    "playbackPlanLastReplace.released",
    "playbackPlanLastReplace.retriggered",
    "playbackPlanLastReplace.started",
    "playbackPlanPendingEventCount",
    "playbackPlanPreparedEpochSerial",
    "playbackPlanPreparedGeneration",
    "playbackPlanRejectedEventCount",
    "playbackPlanRevisionId",
    "playing",
    "preview",
    "preview.startId",
    "preview.state",
    "processCount",
    "processUtilization",
    "protocolVersion",
    "queuedScheduledCommandCount",
    "rejectedNoteOnCount",
    "renderBudgetMs",
    "renderCostTopEffects",
    "renderCostTopEffects[].kind",
    "renderCostTopEffects[].renderMs",
    "renderCostTopEffects[].slot",
    "renderCostTopEffects[].trackId",
    "renderCostTopTracks",
    "renderCostTopTracks[].effectRenderMs",
    "renderCostTopTracks[].renderMs",
    "renderCostTopTracks[].spectrumRenderMs",
    "renderCostTopTracks[].trackId",
    "renderCostTopTracks[].voiceRenderMs",
    "requestedSampleRate",
    "retireDeferralCount",
    "rmsOutput",
    "routedEffectCount",
    "sampleBufferCount",
    "sampleRate",
    "scheduleClockSeconds",
    "scheduledCommandGroups",
    "scheduledCommandGroups[].pendingCount",
    "scheduledCommandGroups[].scheduleGroupId",
    "spectrumRenderMs",
    "stolenVoiceCount",
    "synthModulation",
    "synthModulation.destinations",
    "synthModulation.destinations.ampLevel",
    "synthModulation.destinations.filterCutoffHz",
    "synthModulation.destinations.filterQ",
    "synthModulation.destinations.noiseLevel",
    "synthModulation.destinations.oscALevel",
    "synthModulation.destinations.oscAPitchCents",
    "synthModulation.destinations.oscAWaveformPosition",
    "synthModulation.destinations.oscBLevel",
    "synthModulation.destinations.oscBPitchCents",
    "synthModulation.destinations.oscBWaveformPosition",
    "synthModulation.destinations.pan",
    "synthModulation.destinations.subLevel",
    "synthModulation.envelopes",
    "synthModulation.envelopes.amp",
    "synthModulation.envelopes.amp.level",
    "synthModulation.envelopes.amp.progress",
    "synthModulation.envelopes.amp.stage",
    "synthModulation.envelopes.env2",
    "synthModulation.envelopes.env2.level",
    "synthModulation.envelopes.env2.progress",
    "synthModulation.envelopes.env2.stage",
    "synthModulation.envelopes.env3",
    "synthModulation.envelopes.env3.level",
    "synthModulation.envelopes.env3.progress",
    "synthModulation.envelopes.env3.stage",
    "synthModulation.filterEnabled",
    "synthModulation.lfoPhases",
    "synthModulation.sources",
    "synthModulation.sources.ampEnv",
    "synthModulation.sources.env2",
    "synthModulation.sources.env3",
    "synthModulation.sources.keytrack",
    "synthModulation.sources.lfo1",
    "synthModulation.sources.lfo2",
    "synthModulation.sources.modWheel",
    "synthModulation.sources.pitchBend",
    "synthModulation.sources.velocity",
    "synthModulation.targetAmounts",
    "synthModulation.targetAmounts.ampAttack",
    "synthModulation.targetAmounts.ampDecay",
    "synthModulation.targetAmounts.ampDelay",
    "synthModulation.targetAmounts.ampLevel",
    "synthModulation.targetAmounts.ampRelease",
    "synthModulation.targetAmounts.ampSustain",
    "synthModulation.targetAmounts.env2Attack",
    "synthModulation.targetAmounts.env2Decay",
    "synthModulation.targetAmounts.env2Release",
    "synthModulation.targetAmounts.env2Sustain",
    "synthModulation.targetAmounts.env3Attack",
    "synthModulation.targetAmounts.env3Decay",
    "synthModulation.targetAmounts.env3Release",
    "synthModulation.targetAmounts.env3Sustain",
    "synthModulation.targetAmounts.filterCutoff",
    "synthModulation.targetAmounts.filterKeytrack",
    "synthModulation.targetAmounts.filterQ",
    "synthModulation.targetAmounts.filterVelocity",
    "synthModulation.targetAmounts.lfo1Fade",
    "synthModulation.targetAmounts.lfo1Phase",
    "synthModulation.targetAmounts.lfo1Rate",
    "synthModulation.targetAmounts.lfo2Fade",
    "synthModulation.targetAmounts.lfo2Phase",
    "synthModulation.targetAmounts.lfo2Rate",
    "synthModulation.targetAmounts.noiseLevel",
    "synthModulation.targetAmounts.oscAFine",
    "synthModulation.targetAmounts.oscALevel",
    "synthModulation.targetAmounts.oscAPitch",
    "synthModulation.targetAmounts.oscASampleStart",
    "synthModulation.targetAmounts.oscAUnisonDetune",
    "synthModulation.targetAmounts.oscAUnisonSpread",
    "synthModulation.targetAmounts.oscAWaveformPosition",
    "synthModulation.targetAmounts.oscBFine",
    "synthModulation.targetAmounts.oscBLevel",
    "synthModulation.targetAmounts.oscBPitch",
    "synthModulation.targetAmounts.oscBSampleStart",
    "synthModulation.targetAmounts.oscBUnisonDetune",
    "synthModulation.targetAmounts.oscBUnisonSpread",
    "synthModulation.targetAmounts.oscBWaveformPosition",
    "synthModulation.targetAmounts.pan",
    "synthModulation.targetAmounts.subLevel",
    "synthModulation.trackId",
    "synthModulation.voiceId",
    "tailActiveCount",
    "tracks",
    "tracks[].active",
    "tracks[].compressorInputDb",
    "tracks[].effectRenderMs",
    "tracks[].effectSlotRenderMs",
    "tracks[].effectSpectrumDb",
    "tracks[].effectiveRenderCost",
    "tracks[].enabledEffectCount",
    "tracks[].gainReductionDb",
    "tracks[].limiterGainReductionDb",
    "tracks[].limiterInputDb",
    "tracks[].peak",
    "tracks[].renderMs",
    "tracks[].rms",
    "tracks[].spectrumRenderMs",
    "tracks[].trackId",
    "tracks[].voiceRenderMs",
    "transportBeats",
    "transportSeconds",
    "underrunCount",
    "voiceRenderMs",
};

// Walks the tree recursively and records the path of each object member. Array elements add "[]"
// to the prefix instead of an index, so paths from several elements merge in the set: a key
// carried by one track alone still appears once as "tracks[].key". Arrays of numbers or of arrays,
// such as lfoPhases and effectSpectrumDb, add nothing below their own path.
void collect_keys(const json& value, const std::string& prefix, std::set<std::string>& out) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            // At the root the prefix is empty, and without this test the top-level paths would
            // start with a dot and match nothing in KEY_TREE.
            const std::string path = prefix.empty() ? key : prefix + "." + key;
            out.insert(path);
            collect_keys(member, path, out);
        }
    } else if (value.is_array()) {
        for (const auto& element : value)
            if (element.is_object()) collect_keys(element, prefix + "[]", out);
    }
}

// Flattens a payload into the form of KEY_TREE, without duplicates and sorted, so that two trees
// compare as plain vectors. This shows which keys exist, not the order in which the payload writes
// them; expect_keys_ascending covers that.
std::vector<std::string> key_tree(const json& payload) {
    std::set<std::string> keys;
    collect_keys(payload, "", keys);
    return {keys.begin(), keys.end()};  // std::set<std::string> orders bytewise
}

// A reported track: silent, with its id and levels.
TrackDiagnosticsSnapshot track(std::uint32_t id, float peak = 0.0f, float rms = 0.0f) {
    // Starting from silent() leaves the fields a test does not set at their resting values, for
    // example the limiter input at -120.0, so a test's expected text depends on what it sets
    // itself.
    TrackDiagnosticsSnapshot t = TrackDiagnosticsSnapshot::silent();
    t.trackId = id;
    t.peak = peak;
    t.rms = rms;
    return t;
}

TrackDiagnosticsSnapshot audible_track(std::uint32_t id, float peak, float rms = 0.0f) {
    TrackDiagnosticsSnapshot t = track(id, peak, rms);
    // One band above the -50 dB threshold is enough to make a track audible, so at -12 dB this
    // single value qualifies the track for spectrum room. The other bands stay as silent() left
    // them.
    t.effectSpectrumDb[4][17] = -12.0f;
    return t;
}

// The fixed, fully filled snapshot of the byte-for-byte test.
DiagnosticsSnapshot full_snapshot() {
    // The counters mostly get distinct, rising numbers so that a value written under the wrong key
    // shows up in the byte comparison. Several fields hold values that a rule must change; their
    // written form is in the expected text of AFullyFilledSnapshotByteForByte.
    DiagnosticsSnapshot s;
    s.configured = true;
    s.deviceOpen = true;
    s.playing = true;
    s.deviceName = "Null Output";
    s.deviceId = "null:out";
    s.lastError = diagnostics::HostError{"batch_rejected", "sequence \"3\" is old", false};
    s.sampleRate = 48000.0f;
    s.requestedSampleRate = 48000;
    s.engineSampleRate = 48000;
    s.bufferFrames = 480;
    s.channels = 2;
    s.processCount = 1234;
    s.peakOutput = 0.15f;
    // Used here as an ordinary level: it is the lowest finite float, so plain() writes it as the
    // number -3.4028234663852886e38 and not as null.
    s.rmsOutput = diagnostics::NO_SPECTRUM_VALUE;
    s.activeSamplerVoices = 3;
    s.activeSynthVoices = 4;
    s.activePlaybackSamplerVoiceCount = 1;
    s.activePlaybackSynthVoiceCount = 2;
    s.sampleBufferCount = 5;
    s.effectiveEffectCount = 6;
    s.routedEffectCount = 7;
    s.tailActiveCount = 8;
    s.transportSeconds = 1.5;
    s.transportBeats = 3.0;
    s.scheduleClockSeconds = 2.25;
    s.underrunCount = 9;
    s.callbackLockMissCount = 10;
    s.inputDroppedFrames = 11;
    s.overloadCount = 12;
    s.nonFiniteOutputCount = 13;
    // The largest 64-bit count has to come out digit for digit as 18446744073709551615. A detour
    // through a double or a signed integer would change it.
    s.emergencyClampCount = std::numeric_limits<std::uint64_t>::max();
    s.currentProcessMs = 0.5f;
    s.peakProcessMs = 2.0f;
    s.p95ProcessMs = 1.25f;
    // The percentiles go through plain(), so NaN becomes null, whereas the infinite
    // planInstallPeakMs below goes through ms3() and becomes 0.0.
    s.p99ProcessMs = QUIET_NAN;
    s.renderBudgetMs = 10.0f;
    s.processUtilization = 0.25f;
    s.planInstallCount = 14;
    s.retireDeferralCount = 15;
    s.commandBacklogOverflowCount = 16;
    s.fencedPlayDeferrals = 17;
    s.mailboxSupersedes = 18;
    s.playIntentsDropped = 19;
    // These two sit on either side of the rounding limit of ms3(): 0.0005 is written as 0.001,
    // while 0.0004 in effectRenderMs is written as 0.0.
    s.voiceRenderMs = 0.0005f;
    s.effectRenderMs = 0.0004f;
    s.spectrumRenderMs = 1.2345f;
    s.busRenderMs = 2.5f;
    // A negative time is raised to 0.0 by ms3().
    s.commandDrainMs = -1.0f;
    s.planInstallLastMs = 0.75f;
    s.planInstallPeakMs = INF;
    s.mixSegmentCount = 20;
    s.peakMixSegmentCount = 21;
    s.lastCommandBatchSequence = 22;
    s.acceptedCommandTotal = 23;
    s.droppedCommandTotal = 24;
    s.droppedCommandCount = 24;
    s.lateScheduledCommandCount = 25;
    s.rejectedNoteOnCount = 26;
    s.stolenVoiceCount = 27;
    s.failedNoteOnCommandCount = 28;
    s.pendingScheduledCommandCount = 29;
    s.queuedScheduledCommandCount = 30;
    s.maxScheduledCommandCount = 16384;
    // Of these three groups just "beat" is written: a group without a name and a group with
    // nothing pending are both left out.
    s.scheduledCommandGroups = {{"beat", 2}, {"", 5}, {"zero", 0}};

    // The focus track, and therefore the one entry that carries render times and slot times. Its
    // meters exercise db1(): -3.25 is written as -3.3, -18.04 as -18.0 and -130 as the floor,
    // -120.0.
    TrackDiagnosticsSnapshot focus = track(3, 0.5f, 0.25f);
    focus.active = true;
    focus.enabledEffectCount = 2;
    focus.effectiveRenderCost = 1.5f;
    focus.gainReductionDb = -3.25f;
    focus.compressorInputDb = -18.04f;
    focus.limiterInputDb = -130.0f;
    focus.renderMs = 0.3f;
    focus.voiceRenderMs = 0.1f;
    focus.effectRenderMs = 0.15f;
    focus.spectrumRenderMs = 0.05f;
    // Slot 0 has a named kind, "compressor", and slot 2 a code without a name, which is written as
    // null but still counts as a cost. Slot 1 has no kind, yet it is written as 0.0 because the
    // list of slot times runs to the last slot with a kind: [0.2,0.0,0.1].
    focus.effectSlotKinds[0] = 3;
    focus.effectSlotKinds[2] = 12;
    focus.effectSlotRenderMs[0] = 0.2f;
    focus.effectSlotRenderMs[2] = 0.1f;
    // The first band makes this spectrum audible, so it is written in full as -6.3, then -50.0 for
    // -49.96, then the floor for the remaining 126 bands. The other eight spectra have no audible
    // band and become null.
    focus.effectSpectrumDb[0][0] = -6.25f;
    focus.effectSpectrumDb[0][1] = -49.96f;
    // A track without focus: its NaN rms is written as null and its render times are left out of
    // its own entry. They still compete for the top costs, where its 0.3 ms ties with the focus
    // track and the lower id, 3, goes first.
    TrackDiagnosticsSnapshot other = track(7, 0.125f, QUIET_NAN);
    other.limiterInputDb = -6.0f;
    other.limiterGainReductionDb = 1.5f;
    other.renderMs = 0.3f;
    // At 0.25 ms this is the dearest effect slot of the snapshot, so it leads renderCostTopEffects
    // although its track is not the focus.
    other.effectSlotKinds[5] = 1;
    other.effectSlotRenderMs[5] = 0.25f;
    // The leading silent entry was given no track id. It must neither be listed nor counted in
    // omittedTrackCount, which stays 0 in the expected text.
    s.tracks = {TrackDiagnosticsSnapshot::silent(), focus, other};
    s.diagnosticsFocusTrackId = 3;
    s.previewState = diagnostics::PREVIEW_PLAYING;
    s.previewStartId = 42;

    synth::telemetry::SynthModTelemetry t;
    // The envelope fields are progress, level, stage in that order, so this is written as level
    // 0.75, progress 0.5, stage "attack".
    t.amp = {0.5f, 0.75f, synth::telemetry::STAGE_ATTACK};
    t.env2 = {0.0f, 0.0f, synth::telemetry::STAGE_SUSTAIN};
    // Stage code 9 has no name and is written as null, and the NaN progress becomes 0.0. An odd
    // envelope keeps its three keys.
    t.env3 = {QUIET_NAN, 1.0f, 9};
    t.track_id = 3;
    t.voice_id = 11;
    // Array order differs from the written order: lfo1, lfo2, env2, env3, ampEnv, velocity,
    // keytrack, modWheel, pitchBend. The NaN is therefore the keytrack source, written as 0.0.
    // Reordering the telemetry array without its key table breaks the expected text.
    t.sources = {0.5f, -0.5f, 0.25f, 0.0f, 1.0f, 0.75f, QUIET_NAN, 0.125f, -1.0f};
    t.lfo_phases = {0.25f, 0.5f};
    // In array order these are filterCutoffHz, filterQ, oscAPitchCents, oscBPitchCents, oscALevel,
    // oscBLevel, subLevel, noiseLevel, ampLevel, pan, oscAWaveformPosition and
    // oscBWaveformPosition. The infinite last one is written as 0.0.
    t.destinations = {1000.0f, 0.5f, 12.0f, -12.0f, 1.0f, 0.5f, 0.25f, 0.0f, 0.75f, -0.5f, 1.5f, INF};
    // Three places pin the index to name mapping: the first, one near the start, and index 40, the
    // last of the 41 names in KEY_TREE. The amounts not set here must be written as 0.0.
    t.target_amounts[0] = 0.5f;    // oscAPitch
    t.target_amounts[6] = -0.25f;  // filterCutoff
    t.target_amounts[40] = 2.0f;   // oscBSampleStart
    t.filter_enabled = true;
    s.synthModulation = t;
    return s;
}

// Prepared generation 5 is ahead of applied generation 4, so a mix-up of the two pairs of keys
// shows in the text.
PlanDiagnostics full_plan() {
    PlanDiagnostics p;
    p.revision_id = "rev-9";
    p.prepared_generation = 5;
    p.prepared_epoch_serial = 2;
    p.applied_generation = 4;
    p.applied_epoch_serial = 2;
    p.pending_events = 3;
    p.event_cursor = 4;
    p.rejected_events = 1;
    p.active_voices = 2;
    // The order is continued, retriggered, released, started. The payload writes its keys by name,
    // so these four come out as continued 1, released 3, retriggered 2, started 4.
    p.last_replace = plan_fence::ContinuityCounts{1, 2, 3, 4};
    return p;
}

// Joins copies of an item with commas and no trailing comma, the way array elements are written.
// Zero times gives an empty string.
std::string repeated(const std::string& item, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += (i == 0 ? "" : ",") + item;
    return out;
}

TEST(DiagnosticsPayload, KeyTreeOfAFullyFilledPayload) {
    const json payload = full_snapshot().to_json_with_playback_plan(full_plan());
    // The vectors must match in both directions: a new payload key fails here until KEY_TREE lists
    // it, and so does a key that disappears.
    EXPECT_EQ(key_tree(payload), KEY_TREE);
    // An entry inserted out of order would fail the comparison above as well, and this line tells
    // that case apart from a real difference in keys. Order is by byte, so upper case sorts before
    // lower case: "effectRenderMs" comes before "effectiveEffectCount".
    EXPECT_TRUE(std::is_sorted(KEY_TREE.begin(), KEY_TREE.end()));
}

// Derives the expected keys from KEY_TREE by dropping the paths that need data, so a new plain key
// has to be present in a fresh snapshot too.
TEST(DiagnosticsPayload, AFreshSnapshotLeavesOutOnlyTheOptionalSubtrees) {
    const json payload = DiagnosticsSnapshot{}.to_json_with_playback_plan(PlanDiagnostics{});
    std::vector<std::string> expected;
    for (const auto& path : KEY_TREE) {
        // The trailing dots matter. "lastError" and "playbackPlanLastReplace" stay in the payload
        // as null and lose just their members, whereas "synthModulation" has no dot because that
        // key itself is absent. Paths with "[]" vanish because the arrays are empty.
        const bool optional = path.starts_with("synthModulation") || path.starts_with("lastError.") ||
                              path.starts_with("playbackPlanLastReplace.") || path.find("[]") != std::string::npos;
        if (!optional) expected.push_back(path);
    }
    EXPECT_EQ(key_tree(payload), expected);
    EXPECT_EQ(payload["tracks"], json::array());
    EXPECT_EQ(payload["renderCostTopTracks"], json::array());
    EXPECT_EQ(payload["renderCostTopEffects"], json::array());
    EXPECT_EQ(payload["lastError"], nullptr);
    // Unset text fields are written as empty strings, not as null, unlike lastError and
    // playbackPlanLastReplace.
    EXPECT_EQ(payload["deviceName"], "");
    EXPECT_EQ(payload["deviceId"], "");
    EXPECT_EQ(payload["playbackPlanRevisionId"], "");
    EXPECT_EQ(payload["playbackPlanLastReplace"], nullptr);
    EXPECT_EQ(payload["engineReady"], true);
}

TEST(DiagnosticsPayload, AFullyFilledSnapshotByteForByte) {
    // The bands left after the two that full_snapshot() sets: 2 + 126 gives the 128 values of one
    // spectrum.
    const std::string floor127 = repeated("-120.0", 126);
    // Derived values to know when editing: the latency is 480 / 48000 * 1000 = 10.0, peakOutput is
    // the float 0.15 widened to a double, and spectrumRenderMs is 1.2345 rounded to 1.235.
    // Versions, arch, platform and the effect layout are part of the literal too, so a change to
    // one of them needs this text changed.
    const std::string expected =
        R"({"acceptedCommandTotal":23,"activePlaybackSamplerVoiceCount":1,"activePlaybackSynthVoiceCount":2,)"
        R"("activeSamplerVoiceCount":3,"activeSamplerVoices":3,"activeSynthVoiceCount":4,"activeSynthVoices":4,)"
        R"("arch":"x64","backendMode":"native","bufferFrames":480,"busRenderMs":2.5,"calibrationActive":false,)"
        R"("callbackLockMissCount":10,"channels":2,"commandBacklogOverflowCount":16,"commandDrainMs":0.0,)"
        R"("configured":true,"currentProcessMs":0.5,"deviceId":"null:out","deviceName":"Null Output","deviceOpen":true,)"
        R"("diagnosticsFocusTrackId":3,"droppedCommandCount":24,"droppedCommandTotal":24,)"
        R"("effectLayout":{"delayFrames":[0,0,0,248,96000,2656,48000,0],"sampleRate":48000.0,)"
        R"("stateSizes":[24,19,18,276,24,20,26,75]},"effectRenderMs":0.0,"effectiveEffectCount":6,)"
        R"("emergencyClampCount":18446744073709551615,"engineAbiVersion":4,"engineReady":true,"engineSampleRate":48000,)"
        R"("estimatedOutputLatencyMs":10.0,"failedNoteOnCommandCount":28,"fencedPlayDeferrals":17,"hostVersion":"0.1.0",)"
        R"("inputDroppedFrames":11,"lastCommandBatchSequence":22,)"
        R"("lastError":{"code":"batch_rejected","message":"sequence \"3\" is old","recoverable":false},)"
        R"("lateScheduledCommandCount":25,"mailboxSupersedes":18,"maxScheduledCommandCount":16384,)"
        R"("maximumProtocolVersion":2,"minimumProtocolVersion":2,"mixSegmentCount":20,)"
        R"("negotiation":{"acceptedVersion":4,"backendMode":"native","error":null,"maximumSupportedVersion":4,)"
        R"("minimumSupportedVersion":4,"requestedVersion":4},"nonFiniteOutputCount":13,"omittedTrackCount":0,)"
        R"("overloadCount":12,)"
        R"("p95ProcessMs":1.25,"p99ProcessMs":null,"peakMixSegmentCount":21,"peakOutput":0.15000000596046448,)"
        R"("peakProcessMs":2.0,"pendingScheduledCommandCount":29,"planInstallCount":14,"planInstallLastMs":0.75,)"
        R"("planInstallPeakMs":0.0,"platform":"linux","playIntentsDropped":19,"playbackPlanActiveVoiceCount":2,)"
        R"("playbackPlanAppliedEpochSerial":2,"playbackPlanAppliedGeneration":4,"playbackPlanEventCursor":4,)"
        R"("playbackPlanLastReplace":{"continued":1,"released":3,"retriggered":2,"started":4},)"
        R"("playbackPlanPendingEventCount":3,"playbackPlanPreparedEpochSerial":2,"playbackPlanPreparedGeneration":5,)"
        R"("playbackPlanRejectedEventCount":1,"playbackPlanRevisionId":"rev-9","playing":true,)"
        R"("preview":{"startId":42,"state":"playing"},"processCount":1234,"processUtilization":0.25,"protocolVersion":2,)"
        R"("queuedScheduledCommandCount":30,"rejectedNoteOnCount":26,"renderBudgetMs":10.0,)"
        R"("renderCostTopEffects":[{"kind":"filter","renderMs":0.25,"slot":5,"trackId":7},)"
        R"({"kind":"compressor","renderMs":0.2,"slot":0,"trackId":3},{"kind":null,"renderMs":0.1,"slot":2,"trackId":3}],)"
        R"("renderCostTopTracks":[{"effectRenderMs":0.15,"renderMs":0.3,"spectrumRenderMs":0.05,"trackId":3,)"
        R"("voiceRenderMs":0.1},{"effectRenderMs":0.0,"renderMs":0.3,"spectrumRenderMs":0.0,"trackId":7,)"
        R"("voiceRenderMs":0.0}],"requestedSampleRate":48000,"retireDeferralCount":15,)"
        R"("rmsOutput":-3.4028234663852886e38,"routedEffectCount":7,"sampleBufferCount":5,"sampleRate":48000.0,)"
        R"("scheduleClockSeconds":2.25,"scheduledCommandGroups":[{"pendingCount":2,"scheduleGroupId":"beat"}],)"
        R"("spectrumRenderMs":1.235,"stolenVoiceCount":27,)"
        R"("synthModulation":{"destinations":{"ampLevel":0.75,"filterCutoffHz":1000.0,"filterQ":0.5,"noiseLevel":0.0,)"
        R"("oscALevel":1.0,"oscAPitchCents":12.0,"oscAWaveformPosition":1.5,"oscBLevel":0.5,"oscBPitchCents":-12.0,)"
        R"("oscBWaveformPosition":0.0,"pan":-0.5,"subLevel":0.25},)"
        R"("envelopes":{"amp":{"level":0.75,"progress":0.5,"stage":"attack"},)"
        R"("env2":{"level":0.0,"progress":0.0,"stage":"sustain"},"env3":{"level":1.0,"progress":0.0,"stage":null}},)"
        R"("filterEnabled":true,"lfoPhases":[0.25,0.5],)"
        R"("sources":{"ampEnv":1.0,"env2":0.25,"env3":0.0,"keytrack":0.0,"lfo1":0.5,"lfo2":-0.5,"modWheel":0.125,)"
        R"("pitchBend":-1.0,"velocity":0.75},)"
        R"("targetAmounts":{"ampAttack":0.0,"ampDecay":0.0,"ampDelay":0.0,"ampLevel":0.0,"ampRelease":0.0,)"
        R"("ampSustain":0.0,"env2Attack":0.0,"env2Decay":0.0,"env2Release":0.0,"env2Sustain":0.0,"env3Attack":0.0,)"
        R"("env3Decay":0.0,"env3Release":0.0,"env3Sustain":0.0,"filterCutoff":-0.25,"filterKeytrack":0.0,)"
        R"("filterQ":0.0,"filterVelocity":0.0,"lfo1Fade":0.0,"lfo1Phase":0.0,"lfo1Rate":0.0,"lfo2Fade":0.0,)"
        R"("lfo2Phase":0.0,"lfo2Rate":0.0,"noiseLevel":0.0,"oscAFine":0.0,"oscALevel":0.0,"oscAPitch":0.5,)"
        R"("oscASampleStart":0.0,"oscAUnisonDetune":0.0,"oscAUnisonSpread":0.0,"oscAWaveformPosition":0.0,)"
        R"("oscBFine":0.0,"oscBLevel":0.0,"oscBPitch":0.0,"oscBSampleStart":2.0,"oscBUnisonDetune":0.0,)"
        R"("oscBUnisonSpread":0.0,"oscBWaveformPosition":0.0,"pan":0.0,"subLevel":0.0},"trackId":3,"voiceId":11},)"
        R"("tailActiveCount":8,"tracks":[{"active":true,"compressorInputDb":-18.0,"effectRenderMs":0.15,)"
        R"("effectSlotRenderMs":[0.2,0.0,0.1],"effectSpectrumDb":[[-6.3,-50.0,)" +
        floor127 +
        R"(],null,null,null,null,null,null,null,null],"effectiveRenderCost":1.5,"enabledEffectCount":2,)"
        R"("gainReductionDb":-3.3,"limiterGainReductionDb":0.0,"limiterInputDb":-120.0,"peak":0.5,"renderMs":0.3,)"
        R"("rms":0.25,"spectrumRenderMs":0.05,"trackId":3,"voiceRenderMs":0.1},)"
        R"({"active":false,"effectiveRenderCost":0.0,"enabledEffectCount":0,"gainReductionDb":0.0,)"
        R"("limiterGainReductionDb":1.5,"limiterInputDb":-6.0,"peak":0.125,"rms":null,"trackId":7}],)"
        R"("transportBeats":3.0,"transportSeconds":1.5,"underrunCount":9,"voiceRenderMs":0.001})";
    // Comparing text rather than trees also pins key order, number formatting such as 10.0 against
    // 10, and escaping.
    EXPECT_EQ(json_text::to_compact(full_snapshot().to_json_with_playback_plan(full_plan())), expected);
}

// ---- value rules ----

struct RuleCase {
    const char* name;
    // The rules take a double, so a case written with an f suffix is widened first. This decides
    // ties: 0.0005f is slightly above 0.0005 as a double and so rounds up to 0.001.
    double value;
    double (*rule)(double) noexcept;
    const char* text;  // the written value
};

// Cases compare the written text because as numbers 0.0 and -0.0 are equal, and a stray minus sign
// would go unnoticed.
std::string written(double value) { return json_text::to_compact(json(value)); }

TEST(DiagnosticsValueRules, RoundingAndFloors) {
    // Worked examples: -47.25 has an exact tie at one decimal and goes away from zero to -47.3,
    // and -119.96 is above the floor but rounds onto it as -120.0. NaN and both infinities must
    // not reach the text from any of the three rules.
    const RuleCase cases[] = {
        {"ms3 of 0.0004 rounds to 0", 0.0004f, diagnostics::ms3, "0.0"},
        {"ms3 of 0.0005 is reported", 0.0005f, diagnostics::ms3, "0.001"},
        {"ms3 rounds half away from zero", 1.2345f, diagnostics::ms3, "1.235"},
        {"ms3 of a negative time", -2.0, diagnostics::ms3, "0.0"},
        {"ms3 of NaN", QUIET_NAN, diagnostics::ms3, "0.0"},
        {"ms3 of infinity", INF, diagnostics::ms3, "0.0"},
        {"db1 of -130", -130.0, diagnostics::db1, "-120.0"},
        {"db1 of -120 exactly", -120.0, diagnostics::db1, "-120.0"},
        {"db1 just above the floor rounds onto it", -119.96, diagnostics::db1, "-120.0"},
        {"db1 rounds half away from zero", -47.25f, diagnostics::db1, "-47.3"},
        {"db1 of a positive level", 0.05f, diagnostics::db1, "0.1"},
        {"db1 of NaN", QUIET_NAN, diagnostics::db1, "-120.0"},
        {"db1 of infinity", INF, diagnostics::db1, "-120.0"},
        {"zeroed keeps a finite value", -0.5f, diagnostics::zeroed, "-0.5"},
        {"zeroed of NaN", QUIET_NAN, diagnostics::zeroed, "0.0"},
        {"zeroed of -infinity", -INF, diagnostics::zeroed, "0.0"},
    };
    // The name goes into the failure message, since the loop would otherwise not show which case
    // failed.
    for (const auto& c : cases) EXPECT_EQ(written(c.rule(c.value)), c.text) << c.name;
}

TEST(DiagnosticsValueRules, PlainWidensFloatsAndNullsNonFiniteValues) {
    // plain() does not round: the text carries the digits of the widened float, so a level of
    // 0.15f does not read back as 0.15.
    EXPECT_EQ(json_text::to_compact(diagnostics::plain(0.15f)), "0.15000000596046448");
    EXPECT_EQ(json_text::to_compact(diagnostics::plain(diagnostics::NO_SPECTRUM_VALUE)), "-3.4028234663852886e38");
    EXPECT_EQ(json_text::to_compact(diagnostics::plain(QUIET_NAN)), "null");
    EXPECT_EQ(json_text::to_compact(diagnostics::plain(-INF)), "null");
    EXPECT_EQ(json_text::to_compact(diagnostics::plain(48000.0f)), "48000.0");
}

// ---- the payload as text ----

// Every object's keys in ascending byte order, at every depth, read in the
// order they were written.
void expect_keys_ascending(const nlohmann::ordered_json& value, const std::string& where) {
    // The value must be an ordered_json, which keeps members in the order they were parsed. The
    // plain json type sorts its keys, and this check would then pass for text in any order.
    if (value.is_object()) {
        // Null until the first key has been seen, so an object with one member or none has nothing
        // to compare. Later it points at a key stored in the object, which is not modified while
        // the loop runs.
        const std::string* previous = nullptr;
        for (const auto& [key, member] : value.items()) {
            if (previous) {
                EXPECT_LT(*previous, key) << where;
            }
            previous = &key;
            expect_keys_ascending(member, where + "." + key);
        }
    } else if (value.is_array()) {
        // Elements have no order of their own to check, but objects inside them do, so the walk
        // continues through arrays, including nested ones.
        for (const auto& element : value) expect_keys_ascending(element, where + "[]");
    }
}

struct TextCase {
    std::string name;
    DiagnosticsSnapshot snapshot;
    PlanDiagnostics plan;
};

// Snapshots for comparing the two ways of writing a payload: empty, full, many tracks, and values
// on the edges of the rules.
std::vector<TextCase> text_cases() {
    std::vector<TextCase> cases;
    cases.push_back({"fresh", DiagnosticsSnapshot{}, PlanDiagnostics{}});
    cases.push_back({"fully filled", full_snapshot(), full_plan()});
    // The counts select different spectrum budgets: 9 and 64 tracks have room for six spectra, 129
    // tracks for one.
    for (const std::uint32_t count : {9u, 64u, 129u}) {
        DiagnosticsSnapshot s;
        for (std::uint32_t id = 1; id <= count; ++id) {
            // The level repeats after 17 ids, so the larger lists contain ties for spectrum room
            // that both writers have to settle in the same way.
            TrackDiagnosticsSnapshot t = audible_track(id, 0.003f * static_cast<float>(id % 17));
            // The values fall from 4.95 in band 0 to about -64.9 in band 127 and cross the -50 dB
            // threshold between bands 99 and 100. Many of them end in a 5 at the second decimal,
            // which puts the rounding to one decimal to the test.
            for (std::size_t band = 0; band < diagnostics::SPECTRUM_BANDS; ++band)
                t.effectSpectrumDb[id % diagnostics::SPECTRUM_KINDS][band] = 4.95f - 0.55f * static_cast<float>(band);
            // Each fifth track gets 0 ms and so is no cost, and the others share four values,
            // which gives ties among the top tracks.
            t.renderMs = 0.0105f * static_cast<float>(id % 5);
            // The codes run from 0 to 10, which takes in the nine named kinds as well as 0 and 10,
            // which have no name.
            t.effectSlotKinds[id % 4] = static_cast<std::int32_t>(id % 11);
            t.effectSlotRenderMs[id % 4] = 0.0015f * static_cast<float>(id);
            s.tracks.push_back(t);
        }
        s.diagnosticsFocusTrackId = count / 2;
        cases.push_back({std::to_string(count) + " tracks", s, full_plan()});
    }
    // Values at the edges of the rules: negative zero, non-finite, floors.
    DiagnosticsSnapshot edges;
    // With peak NaN and rms infinite this track has no usable level, yet its spectrum is audible
    // and it is the focus, so both writers must still agree on its levels, spectra and times.
    TrackDiagnosticsSnapshot odd = audible_track(2, QUIET_NAN, INF);
    // Rounds to zero from below, where a minus sign could survive in one writer and not in the
    // other.
    odd.gainReductionDb = -0.04f;
    odd.limiterGainReductionDb = -INF;
    odd.compressorInputDb = -119.96f;
    odd.effectiveRenderCost = -0.0f;
    odd.effectSpectrumDb[1].fill(-0.04f);
    odd.effectSpectrumDb[1][3] = QUIET_NAN;
    odd.effectSpectrumDb[1][4] = diagnostics::NO_SPECTRUM_VALUE;
    // Finite, but ten times this value no longer fits a float. Rounding to one decimal by scaling
    // needs the width of a double.
    odd.effectSpectrumDb[1][5] = 3.4e38f;
    odd.voiceRenderMs = 0.0005f;
    // A kind in the last of the 32 slots stretches the focus track's list of slot times to its
    // full length.
    odd.effectSlotKinds[31] = 1;
    // The entry with id 0 must be skipped by both writers, and 1e-7 is small enough to be written
    // with an exponent.
    edges.tracks = {track(0), odd, track(9, -0.0f, 1e-7f)};
    edges.diagnosticsFocusTrackId = 2;
    cases.push_back({"edge values", edges, PlanDiagnostics{}});
    return cases;
}

TEST(DiagnosticsPayloadText, TheWrittenPayloadIsTheWritersTextOfTheTree) {
    for (const auto& c : text_cases()) {
        // The marker shows that append_payload() adds to the string it is given. The emitter
        // relies on this, since it writes the event head into the same string first. The erase
        // below removes these five characters again.
        std::string text = "kept|";
        c.snapshot.append_payload(text, c.plan);
        ASSERT_TRUE(text.starts_with("kept|")) << c.name;
        text.erase(0, 5);
        // There are two paths to the same bytes: direct text for events and a tree for replies. A
        // change to a key or rule in one of them has to be made in the other, and this comparison
        // is what notices a difference.
        EXPECT_EQ(text, json_text::to_compact(c.snapshot.to_json_with_playback_plan(c.plan))) << c.name;
        expect_keys_ascending(nlohmann::ordered_json::parse(text), c.name);
        // Canonical: the writer makes the same bytes of what reads back.
        EXPECT_EQ(json_text::to_compact(json::parse(text)), text) << c.name;
    }
}

// ---- tracks and spectrum room ----

std::vector<std::uint32_t> ids_with(const json& payload, const char* key) {
    // The ids come back in payload order, which is the order of the snapshot's track list and not
    // the order of loudness.
    std::vector<std::uint32_t> ids;
    for (const auto& t : payload["tracks"])
        if (t.contains(key)) ids.push_back(t["trackId"].get<std::uint32_t>());
    return ids;
}

// The number of tracks in the snapshot, and how many of them may carry spectra when all are
// audible.
struct BudgetCase {
    std::uint32_t tracks;
    std::size_t spectra;
};

class SpectrumBudget : public ::testing::TestWithParam<BudgetCase> {};

// Louder with every id, so the loudest are the highest ids.
TEST_P(SpectrumBudget, OnlyTheLoudestAudibleTracksCarrySpectra) {
    DiagnosticsSnapshot s;
    for (std::uint32_t id = 1; id <= GetParam().tracks; ++id)
        s.tracks.push_back(audible_track(id, 0.001f * static_cast<float>(id)));
    // Counts down from the highest id until there are enough, then sorts, because the payload
    // lists tracks in list order. For 9 tracks and 6 spectra it takes 9 down to 4 and expects 4 to
    // 9. The expected number must not exceed the number of tracks, or the unsigned id would wrap
    // below zero.
    std::vector<std::uint32_t> loudest;
    for (std::uint32_t id = GetParam().tracks; loudest.size() < GetParam().spectra; --id) loudest.push_back(id);
    std::sort(loudest.begin(), loudest.end());
    EXPECT_EQ(ids_with(s.to_json(), "effectSpectrumDb"), loudest);
}

// The counts sit on both sides of each step in the budget: 8 and 9, 64 and 65, 128 and 129. More
// tracks mean fewer spectra, and the generated name keeps the instances apart by track count.
INSTANTIATE_TEST_SUITE_P(Tracks, SpectrumBudget,
                         ::testing::Values(BudgetCase{1, 1}, BudgetCase{8, 8}, BudgetCase{9, 6}, BudgetCase{64, 6},
                                           BudgetCase{65, 4}, BudgetCase{128, 4}, BudgetCase{129, 1}),
                         [](const auto& param_info) { return "Tracks_" + std::to_string(param_info.param.tracks); });

TEST(DiagnosticsTracks, FocusTakesSpectrumRoomOnlyWhenAudible) {
    struct Case {
        const char* name;
        bool focus_audible;
        std::vector<std::uint32_t> spectra;
    };
    // Nine tracks (room for six); the focus, track 2, is the quietest but one.
    const Case cases[] = {
        {"an audible focus comes first, then the five loudest", true, {2, 5, 6, 7, 8, 9}},
        {"a silent focus leaves all six to the loudest", false, {4, 5, 6, 7, 8, 9}},
    };
    for (const auto& c : cases) {
        DiagnosticsSnapshot s;
        for (std::uint32_t id = 1; id <= 9; ++id) {
            const float level = 0.01f * static_cast<float>(id);
            // The silent variant keeps its peak level. Being audible is decided by the spectrum
            // and not by peak or rms.
            s.tracks.push_back(id == 2 && !c.focus_audible ? track(id, level) : audible_track(id, level));
        }
        s.diagnosticsFocusTrackId = 2;
        const json payload = s.to_json();
        EXPECT_EQ(ids_with(payload, "effectSpectrumDb"), c.spectra) << c.name;
        // Render times belong to the focus entry whether or not it is audible, so this expectation
        // is the same for both cases.
        EXPECT_EQ(ids_with(payload, "renderMs"), std::vector<std::uint32_t>{2}) << c.name;
        EXPECT_EQ(payload["diagnosticsFocusTrackId"], 2) << c.name;
    }
}

TEST(DiagnosticsTracks, LevelTiesGoToTheLowerIdAndANaNSideIsIgnored) {
    DiagnosticsSnapshot s;
    // 129 tracks leave room for one spectrum.
    for (std::uint32_t id = 200; id > 71; --id) s.tracks.push_back(audible_track(id, 0.1f));
    // A NaN side drops out and the other one stands, so tracks 60 and 61 both count as 0.5 against
    // 0.1 for the rest. That ties them for the single place, and the lower id gets it.
    s.tracks.push_back(audible_track(60, QUIET_NAN, 0.5f));  // loudest by its rms
    s.tracks.push_back(audible_track(61, 0.5f, QUIET_NAN));  // as loud, higher id
    ASSERT_EQ(s.tracks.size(), 131u);
    EXPECT_EQ(ids_with(s.to_json(), "effectSpectrumDb"), std::vector<std::uint32_t>{60});
}

TEST(DiagnosticsTracks, SpectraAreWrittenPerArrayInDb1) {
    DiagnosticsSnapshot s;
    TrackDiagnosticsSnapshot t = track(4);
    // Audibility is decided per array: one band above -50 dB brings the whole array into the
    // payload, while an array without such a band is written as null to save room.
    t.effectSpectrumDb[2].fill(-49.0f);  // audible everywhere
    t.effectSpectrumDb[5].fill(-50.0f);  // at the threshold: not audible
    t.effectSpectrumDb[8].fill(QUIET_NAN);
    // A single audible band among NaN values is enough. The NaN bands are then written at the
    // floor, and -0.06 rounds to -0.1.
    t.effectSpectrumDb[8][127] = -0.06f;
    s.tracks = {t};
    const json spectra = s.to_json()["tracks"][0]["effectSpectrumDb"];
    ASSERT_EQ(spectra.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        // The two audible arrays are compared below. The other seven, including the one lying
        // exactly on the threshold, must be null while keeping their position, since the index
        // identifies the array.
        if (i == 2 || i == 8) continue;
        EXPECT_TRUE(spectra[i].is_null()) << i;
    }
    EXPECT_EQ(spectra[2], json(std::vector<double>(128, -49.0)));
    std::vector<double> last(128, -120.0);
    last[127] = -0.1;
    EXPECT_EQ(spectra[8], json(last));
}

TEST(DiagnosticsTracks, DynamicsMetersAndTheCompressorInputRule) {
    // The compressor input is left out when it is not finite or when it rounds to the floor:
    // -120.04 rounds to -120.0 and is dropped, while -119.9 stays.
    struct Case {
        float compressor_db;
        std::optional<double> written;
    };
    const Case cases[] = {{-120.0f, std::nullopt},
                          {-130.0f, std::nullopt},
                          {-120.04f, std::nullopt},
                          {QUIET_NAN, std::nullopt},
                          {INF, std::nullopt},
                          {-119.9f, -119.9},
                          {-3.0f, -3.0}};
    for (const auto& c : cases) {
        DiagnosticsSnapshot s;
        TrackDiagnosticsSnapshot t = track(1);
        t.compressorInputDb = c.compressor_db;
        // The limiter input follows the other rule: it is written even at the floor, so -130
        // appears as -120.0 in each case.
        t.limiterInputDb = -130.0f;
        s.tracks = {t};
        const json entry = s.to_json()["tracks"][0];
        EXPECT_EQ(entry.contains("compressorInputDb"), c.written.has_value()) << c.compressor_db;
        if (c.written) {
            EXPECT_EQ(entry["compressorInputDb"].get<double>(), *c.written);
        }
        EXPECT_EQ(json_text::to_compact(entry["limiterInputDb"]), "-120.0");
    }
}

TEST(DiagnosticsTracks, ASilentEntrySerialisesWithoutNullsOrSpectra) {
    DiagnosticsSnapshot s;
    // An entry with an id is listed even when nothing sounds on it. The optional keys, namely
    // spectra, render times and the compressor input, are absent rather than null.
    TrackDiagnosticsSnapshot t = TrackDiagnosticsSnapshot::silent();
    t.trackId = 5;
    s.tracks = {t};
    EXPECT_EQ(json_text::to_compact(s.to_json()["tracks"]),
              R"([{"active":false,"effectiveRenderCost":0.0,"enabledEffectCount":0,"gainReductionDb":0.0,)"
              R"("limiterGainReductionDb":0.0,"limiterInputDb":-120.0,"peak":0.0,"rms":0.0,"trackId":5}])");
}

// Id 0 marks an unused entry. This one is given a full level, an audible spectrum and the highest
// times, so that it would win each ranking if the id were not checked.
TEST(DiagnosticsTracks, UnusedEntriesAreNeverReported) {
    DiagnosticsSnapshot s;
    TrackDiagnosticsSnapshot unused = audible_track(0, 1.0f);
    unused.renderMs = 9.0f;
    unused.effectSlotKinds[0] = 1;
    unused.effectSlotRenderMs[0] = 9.0f;
    s.tracks = {unused, track(2)};
    // A focus of 0 must not match the unused entry and bring it into the list.
    s.diagnosticsFocusTrackId = 0;
    const json payload = s.to_json();
    ASSERT_EQ(payload["tracks"].size(), 1u);
    EXPECT_EQ(payload["tracks"][0]["trackId"], 2);
    EXPECT_EQ(payload["renderCostTopTracks"], json::array());
    EXPECT_EQ(payload["renderCostTopEffects"], json::array());
    // The audibility check itself refuses id 0, even though audible_track() set a band well above
    // the threshold.
    EXPECT_FALSE(diagnostics::track_has_audible_effect_spectrum(unused));
}

TEST(DiagnosticsTracks, FocusSlotTimesRunToTheLastSlotWithAKind) {
    struct Case {
        std::vector<std::pair<std::size_t, std::int32_t>> kinds;
        std::string written;
    };
    // Slots 0 and 3 have times in each case, so the kinds alone set the length. No kind gives an
    // empty list, a kind in slot 0 gives one value and drops the time of slot 3, and a kind in
    // slot 3 gives four values with 0.0 in the gap. An unnamed code such as -1 counts as a kind.
    const Case cases[] = {
        {{}, "[]"},
        {{{0, 2}}, "[0.5]"},
        {{{0, -1}, {3, 9}}, "[0.5,0.0,0.0,0.003]"},
    };
    for (const auto& c : cases) {
        DiagnosticsSnapshot s;
        TrackDiagnosticsSnapshot t = track(6);
        t.effectSlotRenderMs[0] = 0.5f;
        t.effectSlotRenderMs[3] = 0.003f;
        for (auto [slot, kind] : c.kinds) t.effectSlotKinds[slot] = kind;
        s.tracks = {t};
        s.diagnosticsFocusTrackId = 6;
        EXPECT_EQ(json_text::to_compact(s.to_json()["tracks"][0]["effectSlotRenderMs"]), c.written) << c.written;
    }
    DiagnosticsSnapshot s;
    TrackDiagnosticsSnapshot t = track(6);
    // The upper end of the range: a kind in the last slot gives all 32 times.
    t.effectSlotKinds[31] = 1;
    s.tracks = {t};
    s.diagnosticsFocusTrackId = 6;
    EXPECT_EQ(s.to_json()["tracks"][0]["effectSlotRenderMs"].size(), 32u);
}

// ---- top costs ----

TEST(DiagnosticsTopCosts, TracksByTimeThenIdFiveAtMost) {
    DiagnosticsSnapshot s;
    // By time the order is 5, 4, 7, then 8 and 9 tied at 0.2, where the lower id goes first
    // although 9 comes earlier in the list. Tracks 6 and 2 fall outside the five places, and track
    // 3 rounds to 0 and is no cost at all.
    const std::pair<std::uint32_t, float> times[] = {{9, 0.2f}, {4, 0.7f}, {8, 0.2f}, {3, 0.0004f},
                                                     {5, 0.9f}, {6, 0.1f}, {7, 0.3f}, {2, 0.05f}};
    for (auto [id, ms] : times) {
        TrackDiagnosticsSnapshot t = track(id);
        t.renderMs = ms;
        s.tracks.push_back(t);
    }
    const json payload = s.to_json();
    std::vector<std::uint32_t> order;
    for (const auto& e : payload["renderCostTopTracks"]) order.push_back(e["trackId"].get<std::uint32_t>());
    EXPECT_EQ(order, (std::vector<std::uint32_t>{5, 4, 7, 8, 9}));
}

// A time counts as a cost when it writes as more than 0 under ms3.
TEST(DiagnosticsTopCosts, ATimeCountsWhenItsMs3IsAboveZero) {
    // The neighbours of 0.0005f lie on opposite sides of the limit: 0.0005f is just above 0.0005
    // and rounds to 0.001, and the next float down is just below it and rounds to 0. A cheaper
    // test against a constant has to split them in the same place.
    const float times[] = {0.0005f,
                           std::nextafter(0.0005f, 0.0f),
                           std::nextafter(0.0005f, 1.0f),
                           0.0004999f,
                           0.00051f,
                           0.0f,
                           -0.0f,
                           -0.001f,
                           1e-30f,
                           QUIET_NAN,
                           INF,
                           -INF,
                           1.0f};
    for (float ms : times) {
        DiagnosticsSnapshot s;
        TrackDiagnosticsSnapshot t = track(1);
        t.renderMs = ms;
        t.effectSlotKinds[0] = 1;
        t.effectSlotRenderMs[0] = ms;
        s.tracks = {t};
        const json payload = s.to_json();
        // The expected count comes from ms3() itself, so this checks that ranking and writing
        // agree. Without that an entry could be listed with a time of 0.0.
        const std::size_t expected = diagnostics::ms3(ms) > 0.0 ? 1u : 0u;
        EXPECT_EQ(payload["renderCostTopTracks"].size(), expected) << ms;
        EXPECT_EQ(payload["renderCostTopEffects"].size(), expected) << ms;
    }
}

TEST(DiagnosticsTopCosts, EffectSlotsByTimeThenTrackThenSlot) {
    DiagnosticsSnapshot s;
    // Track 2 is first in the list but last among the ties: the three slots at 0.4 ms are ordered
    // by track and then by slot, giving track 1 slot 0, track 1 slot 3, track 2 slot 7. The 0.001
    // entry follows.
    TrackDiagnosticsSnapshot a = track(2);
    a.effectSlotKinds[1] = 12;
    a.effectSlotRenderMs[1] = 0.0005f;  // reported as 0.001
    a.effectSlotRenderMs[4] = 0.0004f;  // rounds to 0: not a cost
    a.effectSlotKinds[7] = 7;
    a.effectSlotRenderMs[7] = 0.4f;
    TrackDiagnosticsSnapshot b = track(1);
    b.effectSlotKinds[3] = 5;
    b.effectSlotRenderMs[3] = 0.4f;
    b.effectSlotKinds[0] = 9;
    b.effectSlotRenderMs[0] = 0.4f;
    s.tracks = {a, b};
    EXPECT_EQ(json_text::to_compact(s.to_json()["renderCostTopEffects"]),
              R"([{"kind":"spectrum","renderMs":0.4,"slot":0,"trackId":1},)"
              R"({"kind":"delay","renderMs":0.4,"slot":3,"trackId":1},)"
              R"({"kind":"reverb","renderMs":0.4,"slot":7,"trackId":2},)"
              R"({"kind":null,"renderMs":0.001,"slot":1,"trackId":2}])");
}

TEST(DiagnosticsTopCosts, KindNames) {
    // The codes 1 to 9 have names. For 0, 10, 12 and -1 the slot is still listed, since its time
    // alone makes it a cost, and its kind is written as null.
    const struct {
        std::int32_t kind;
        const char* name;  // none: written null
    } cases[] = {{0, nullptr},  {1, "filter"}, {2, "eq"},     {3, "compressor"}, {4, "limiter"},
                 {5, "delay"},  {6, "chorus"}, {7, "reverb"}, {8, "distortion"}, {9, "spectrum"},
                 {10, nullptr}, {12, nullptr}, {-1, nullptr}};
    for (const auto& c : cases) {
        DiagnosticsSnapshot s;
        TrackDiagnosticsSnapshot t = track(1);
        t.effectSlotKinds[0] = c.kind;
        t.effectSlotRenderMs[0] = 1.0f;
        s.tracks = {t};
        const json written_kind = s.to_json()["renderCostTopEffects"][0]["kind"];
        EXPECT_EQ(written_kind, c.name ? json(c.name) : json(nullptr)) << c.kind;
    }
}

// ---- device figures, groups, preview, errors, synth, plan ----

TEST(DiagnosticsPayload, LatencyAndEffectLayoutFollowTheDeviceRate) {
    struct Case {
        float rate;
        std::uint32_t frames;
        double latency_ms;
        float layout_rate;
    };
    // A rate that is zero, negative, NaN or vanishingly small gives a latency of 0.0 and the
    // layout for 48000. For 44100 and 512 frames the latency is about 11.6 ms, and with zero
    // frames it is 0.0 at a valid rate as well.
    const Case cases[] = {
        {0.0f, 512, 0.0, 48000.0f},      {44100.0f, 512, 512.0 / 44100.0 * 1000.0, 44100.0f},
        {96000.0f, 0, 0.0, 96000.0f},    {QUIET_NAN, 256, 0.0, 48000.0f},
        {-48000.0f, 256, 0.0, 48000.0f}, {std::numeric_limits<float>::denorm_min(), 0, 0.0, 48000.0f},
    };
    for (const auto& c : cases) {
        DiagnosticsSnapshot s;
        s.sampleRate = c.rate;
        s.bufferFrames = c.frames;
        const json payload = s.to_json();
        // This is an exact comparison of doubles, so the payload has to compute frames / rate *
        // 1000 in the same order and precision as the table.
        EXPECT_EQ(payload["estimatedOutputLatencyMs"].get<double>(), c.latency_ms) << c.rate;
        EXPECT_EQ(payload["effectLayout"], engine_runtime::effect_layout::effect_layout_payload(c.layout_rate))
            << c.rate;
    }
}

TEST(DiagnosticsPayload, ScheduledGroupsKeepNamedPendingOnesUpToSixteen) {
    DiagnosticsSnapshot s;
    // The unnamed and the idle group are skipped before the limit of sixteen is counted. They take
    // no places, so the list starts at g0 and ends at g15 with 16 pending, and g16 to g19 are cut.
    s.scheduledCommandGroups.push_back({"", 3});
    s.scheduledCommandGroups.push_back({"idle", 0});
    for (int i = 0; i < 20; ++i)
        s.scheduledCommandGroups.push_back({"g" + std::to_string(i), 1u + static_cast<std::uint32_t>(i)});
    const json groups = s.to_json()["scheduledCommandGroups"];
    ASSERT_EQ(groups.size(), 16u);
    EXPECT_EQ(groups[0], (json{{"pendingCount", 1}, {"scheduleGroupId", "g0"}}));
    EXPECT_EQ(groups[15], (json{{"pendingCount", 16}, {"scheduleGroupId", "g15"}}));
}

TEST(DiagnosticsPayload, PreviewStateCodes) {
    const std::pair<std::uint32_t, const char*> cases[] = {{0, "idle"}, {1, "waiting"}, {2, "playing"},
                                                           {3, "idle"}, {255, "idle"},  {0xFFFFFFFF, "idle"}};
    for (auto [code, name] : cases) {
        DiagnosticsSnapshot s;
        // Codes outside the known states fall back to idle instead of reaching the payload as
        // numbers. The start id is passed on unchanged, even when the state is idle.
        s.previewState = diagnostics::preview_state_from_code(code);
        s.previewStartId = code;
        EXPECT_EQ(s.to_json()["preview"], (json{{"startId", code}, {"state", name}})) << code;
    }
}

TEST(DiagnosticsPayload, EnvelopeStagesByCode) {
    const char* names[] = {"idle", "delay", "attack", "decay", "sustain", "release"};
    // Runs two codes past the six named stages: 6 and 7 must give null rather than read beyond the
    // end of a name table.
    for (std::uint8_t stage = 0; stage < 8; ++stage) {
        const json written_stage = diagnostics::synth_envelope_json({0.25f, 0.5f, stage})["stage"];
        EXPECT_EQ(written_stage, stage < 6 ? json(names[stage]) : json(nullptr)) << int(stage);
    }
}

TEST(DiagnosticsPayload, PlanKeysWithoutAPlan) {
    const json payload = DiagnosticsSnapshot{}.to_json_with_playback_plan(PlanDiagnostics{});
    // Joins the plan keys with their values into one string. The items come in ascending key
    // order, so the string is fixed, and a missing, extra or differently written key changes it.
    std::string plan_keys;
    for (const auto& [key, value] : payload.items())
        if (key.starts_with("playbackPlan")) plan_keys += key + "=" + json_text::to_compact(value) + " ";
    EXPECT_EQ(plan_keys,
              "playbackPlanActiveVoiceCount=0 playbackPlanAppliedEpochSerial=0 playbackPlanAppliedGeneration=0 "
              "playbackPlanEventCursor=0 playbackPlanLastReplace=null playbackPlanPendingEventCount=0 "
              "playbackPlanPreparedEpochSerial=0 playbackPlanPreparedGeneration=0 playbackPlanRejectedEventCount=0 "
              "playbackPlanRevisionId=\"\" ");
    // Without a plan argument the plan keys are absent altogether, whereas an empty plan writes
    // them with zeros, null and an empty revision.
    EXPECT_FALSE(DiagnosticsSnapshot{}.to_json().contains("playbackPlanRevisionId"));
}

// ---- the line limit ----

// The payload, as the emitter writes it, within `limit`: the tree a request
// builds writes the same bytes, and the entries listed and left out add up.
json fitted_text(const DiagnosticsSnapshot& s, std::size_t limit, const std::string& name) {
    std::string text;
    s.append_payload(text, full_plan(), limit);
    EXPECT_LE(text.size(), limit) << name;
    // The same limit is passed to both writers, which must also agree on which entries they leave
    // out.
    EXPECT_EQ(text, json_text::to_compact(s.to_json_with_playback_plan(full_plan(), limit))) << name;
    return json::parse(text);
}

std::vector<std::uint32_t> listed_ids(const json& payload) {
    std::vector<std::uint32_t> ids;
    for (const auto& t : payload["tracks"]) ids.push_back(t["trackId"].get<std::uint32_t>());
    return ids;
}

// The order in which entries claim room: the focus track's first, then the
// others in list order.
std::vector<std::uint32_t> claim_order(const DiagnosticsSnapshot& s) {
    std::vector<std::uint32_t> claims;
    // The focus is optional. Without one the first loop adds nothing and the second adds each used
    // track. With tracks 1 to 5 and focus 3 the order is 3, 1, 2, 4, 5.
    const auto focus = s.diagnosticsFocusTrackId;
    for (const auto& t : s.tracks)
        if (t.trackId != 0 && focus == t.trackId) claims.push_back(t.trackId);
    for (const auto& t : s.tracks)
        if (t.trackId != 0 && focus != t.trackId) claims.push_back(t.trackId);
    return claims;
}

// The entries a fitted payload lists when the first `kept` claims fitted, in
// list order.
std::vector<std::uint32_t> expected_listing(const DiagnosticsSnapshot& s, std::size_t kept) {
    std::vector<std::uint32_t> claims = claim_order(s);
    // The bound keeps resize() from growing the vector, which would add claims with id 0. With the
    // claims 3, 1, 2, 4, 5 and three kept, the result is 1, 2, 3 in list order.
    claims.resize(std::min(kept, claims.size()));
    std::vector<std::uint32_t> listed;
    for (const auto& t : s.tracks)
        if (std::find(claims.begin(), claims.end(), t.trackId) != claims.end()) listed.push_back(t.trackId);
    return listed;
}

// The width of omittedTrackCount in the text. It changes when the count passes a power of ten, and
// the size arithmetic in expect_fitted() has to include that byte.
std::size_t digits(std::size_t n) { return std::to_string(n).size(); }

json unlimited(const DiagnosticsSnapshot& s) {
    // The largest possible limit leaves no entry out, which gives the full entries to compare a
    // fitted payload with.
    return s.to_json_with_playback_plan(full_plan(), std::numeric_limits<std::size_t>::max());
}

// Checks one fitted payload against the rule and the payload with no limit,
// and that the next entry to claim room would not have fitted: the count
// left out is the least it can be. Returns the payload.
json expect_fitted(const DiagnosticsSnapshot& s, const json& whole, std::size_t limit, const std::string& name) {
    const json payload = fitted_text(s, limit, name);
    const std::vector<std::uint32_t> listed = listed_ids(payload);
    const std::size_t omitted = payload["omittedTrackCount"].get<std::size_t>();
    EXPECT_EQ(whole["omittedTrackCount"], 0) << name;
    // Listed and omitted entries must account for the complete list, so a reader of the payload
    // can tell how many tracks are missing.
    EXPECT_EQ(listed.size() + omitted, whole["tracks"].size()) << name;
    // The listed entries must be the first claims without gaps. A smaller entry further back does
    // not slip in when an earlier claim did not fit.
    EXPECT_EQ(listed, expected_listing(s, listed.size())) << name;
    for (const auto& entry : payload["tracks"]) {
        const auto same = std::find_if(whole["tracks"].begin(), whole["tracks"].end(),
                                       [&](const json& w) { return w["trackId"] == entry["trackId"]; });
        EXPECT_EQ(entry, *same) << name << ": an entry is listed whole or not at all";
    }
    if (omitted > 0 && listed.size() < whole["tracks"].size()) {
        // The listed entries are the first claims, so their number is the index of the first claim
        // that was left out.
        const std::uint32_t next = claim_order(s)[listed.size()];
        std::size_t next_bytes = 0;
        for (const auto& w : whole["tracks"])
            if (w["trackId"] == next) next_bytes = json_text::to_compact(w).size();
        // The size with one more entry: its bytes, a comma unless the list was empty, and the
        // change in width of the omitted count. With 1000 bytes, a next entry of 300 and 100
        // omitted, this gives 1000 + 300 + 1 - 3 + 2 = 1300, and the limit must be below that.
        const std::size_t with_next = json_text::to_compact(payload).size() + next_bytes + (listed.empty() ? 0 : 1) -
                                      digits(omitted) + digits(omitted - 1);
        EXPECT_GT(with_next, limit) << name << ": track " << next << " would have fitted";
    }
    return payload;
}

// A sounding track with a compressor at work: meters that write long.
TrackDiagnosticsSnapshot compressed_track(std::uint32_t id) {
    // Levels with many digits, different for each id, make the entry long because plain() writes
    // the widened float in full. No spectrum is set, so a track without added effects takes no
    // spectrum room.
    TrackDiagnosticsSnapshot t = track(id, 0.0016389261f + 1e-7f * static_cast<float>(id), 0.0013792010f);
    t.active = true;
    t.enabledEffectCount = 1;
    t.effectiveRenderCost = 1.1f;
    t.limiterGainReductionDb = 0.25f;
    t.compressorInputDb = -3.4f;
    t.gainReductionDb = 12.7f;
    t.effectSlotKinds[0] = 3;
    return t;
}

// `count` compressed tracks; track `focus` (when not 0) has `effects`
// effects on it, each sounding.
DiagnosticsSnapshot compressed_tracks(std::uint32_t count, std::uint32_t focus = 0, std::size_t effects = 0) {
    // The tracks get the ids 1 to count in list order, so the track with a given id sits at index
    // id - 1. The effects index the spectra as well as the slots, so there can be at most nine.
    DiagnosticsSnapshot s;
    s.deviceOpen = true;
    s.deviceName = s.deviceId = "Null Output";
    s.sampleRate = 48000.0f;
    for (std::uint32_t id = 1; id <= count; ++id) {
        TrackDiagnosticsSnapshot t = compressed_track(id);
        if (id == focus) {
            t.enabledEffectCount = static_cast<std::uint32_t>(effects);
            for (std::size_t slot = 0; slot < effects; ++slot) {
                // Kinds start at 1 because the code 0 has no name. Eight effects use the codes 1
                // to 8.
                t.effectSlotKinds[slot] = static_cast<std::int32_t>(slot + 1);
                t.effectSlotRenderMs[slot] = 0.0123f;
                // The bands fall from -3.0 to about -117.3. The first 53 are audible, which brings
                // the array into the payload, and none reaches the floor, so the values keep their
                // own digits.
                for (std::size_t band = 0; band < diagnostics::SPECTRUM_BANDS; ++band)
                    t.effectSpectrumDb[slot][band] = -3.0f - 0.9f * static_cast<float>(band);
            }
        }
        s.tracks.push_back(t);
    }
    // Id 0 means no focus here, so the field stays unset and the entries claim room in plain list
    // order.
    if (focus != 0) s.diagnosticsFocusTrackId = focus;
    return s;
}

// The room a reply to the longest id leaves: 16,000 quotation marks, written
// escaped in 32,000 bytes.
std::size_t room_beside_longest_id(std::string_view type) {
    // Measures the room in the worst case: a quotation mark takes two bytes when escaped, so half
    // as many characters already fill the id's share of the line.
    return protocol::reply_payload_room(std::string(protocol::MAX_ID_BYTES / 2, '"'), type);
}

TEST(DiagnosticsLineLimit, ManyTracksFitTheEventAndAReplyBesideTheLongestId) {
    struct Case {
        std::string name;
        DiagnosticsSnapshot snapshot;
        std::size_t limit;
        bool trimmed;  // entries must be left out
    };
    const std::size_t event = diagnostics::event_payload_limit();
    const std::size_t reply = room_beside_longest_id("request_diagnostics");
    const Case cases[] = {
        {"256 compressors, the event", compressed_tracks(256), event, true},
        {"256 compressors, a reply beside the longest id", compressed_tracks(256), reply, true},
        {"a focus with 8 effects, the event", compressed_tracks(256, 200, 8), event, true},
        {"a focus with 8 effects, a reply beside the longest id", compressed_tracks(256, 200, 8), reply, true},
        {"eight tracks fit whole", compressed_tracks(8, 3, 8), reply, false},
    };
    // The limit is the 65536 byte line less the text around the payload. That text has 49 bytes,
    // closing brace included, so 65487 remain.
    EXPECT_EQ(event, 65536u - std::string_view(R"({"type":"event","event":"diagnostics","payload":})").size());
    for (const auto& c : cases) {
        const json payload = expect_fitted(c.snapshot, unlimited(c.snapshot), c.limit, c.name);
        EXPECT_EQ(payload["omittedTrackCount"].get<std::size_t>() > 0, c.trimmed)
            << c.name << ": " << json_text::to_compact(unlimited(c.snapshot)).size() << " bytes whole, "
            << json_text::to_compact(payload).size() << " fitted";
        // The focus entry is the largest of its list but claims room first, so it has to survive
        // even when many smaller entries are left out.
        if (c.snapshot.diagnosticsFocusTrackId) {
            const std::vector<std::uint32_t> listed = listed_ids(payload);
            EXPECT_NE(std::find(listed.begin(), listed.end(), *c.snapshot.diagnosticsFocusTrackId), listed.end())
                << c.name << ": the focus track is listed";
        }
    }
}

TEST(DiagnosticsLineLimit, EveryLimitListsTheMostEntriesTheRuleLets) {
    // 120 tracks, the focus in the middle with two spectra: the count left
    // out crosses 100 and 10 as the limit grows, and below the focus entry's
    // size nothing is listed.
    const DiagnosticsSnapshot s = compressed_tracks(120, 60, 2);
    const auto bytes = [&](std::size_t limit) {
        std::string text;
        s.append_payload(text, full_plan(), limit);
        return text.size();
    };
    // A limit of 0 cannot be met: the payload is still written, with an empty track list. Its size
    // is therefore the smallest limit that a payload of this snapshot can keep.
    const std::size_t none = bytes(0);
    const std::size_t whole = bytes(std::numeric_limits<std::size_t>::max());
    // Makes sure that the entries account for a wide range of sizes, more than 200 bytes per
    // track, so the loop below really passes through many different counts.
    EXPECT_GT(whole, none + 120 * 200);
    const json tree = unlimited(s);
    // Starts at the size without entries, because a smaller limit would fail the size check in
    // fitted_text(). The tree without a limit is built once and reused for each step.
    for (std::size_t limit = none; limit <= whole + 200; limit += 211)
        expect_fitted(s, tree, limit, "limit " + std::to_string(limit));
}

TEST(DiagnosticsLineLimit, TheRestFitsBesideTheLongestIdWithRoomForTheLargestFocusEntry) {
    // Every record that grows with input at its largest, and 256 tracks with
    // the focus carrying nine spectra and 32 slot times.
    DiagnosticsSnapshot s = compressed_tracks(256, 128, 9);
    // Ids start at 1, so index 127 holds track 128, the focus.
    TrackDiagnosticsSnapshot& focus = s.tracks[127];
    for (std::size_t slot = 0; slot < diagnostics::TRACK_SLOT_ENTRIES; ++slot) {
        focus.effectSlotKinds[slot] = 1;
        focus.effectSlotRenderMs[slot] = 0.0125f;
    }
    for (auto& spectrum : focus.effectSpectrumDb) {
        spectrum.fill(-119.9f);  // the longest a value writes
        spectrum[0] = -49.9f;    // audible
    }
    // The bytes count after escaping: a control character such as 0x01 takes six bytes and a
    // backslash takes two, so these names are far longer in the payload than in memory.
    s.deviceName = std::string(5000, '\x01');
    s.deviceId = std::string(5000, '\\');
    s.lastError = diagnostics::HostError{"device_lost", std::string(60000, '"'), false};
    // Twenty names of 64 control characters, of which sixteen may be reported. The codes start at
    // 1.
    for (int i = 0; i < 20; ++i) s.scheduledCommandGroups.push_back({std::string(64, static_cast<char>(i + 1)), 7});
    // Five tracks with high times fill the five places among the top tracks, and their slot 0
    // fills the five places among the top effects.
    for (std::size_t i = 0; i < 5; ++i) {
        s.tracks[i].renderMs = s.tracks[i].voiceRenderMs = s.tracks[i].effectRenderMs = 123.456f;
        s.tracks[i].spectrumRenderMs = s.tracks[i].effectSlotRenderMs[0] = 123.456f;
    }
    synth::telemetry::SynthModTelemetry t;
    // The smallest normal float with a minus sign. Written as a double it needs a sign, a long run
    // of digits and an exponent, and being finite it is not replaced by a short 0.0 or null.
    const float longest = -1.17549435e-38f;
    t.amp = t.env2 = t.env3 = {longest, longest, synth::telemetry::STAGE_RELEASE};
    t.track_id = t.voice_id = std::numeric_limits<std::uint32_t>::max();
    t.sources.fill(longest);
    t.lfo_phases.fill(longest);
    t.destinations.fill(longest);
    t.target_amounts.fill(longest);
    s.synthModulation = t;
    s.processCount = s.underrunCount = s.emergencyClampCount = std::numeric_limits<std::uint64_t>::max();
    PlanDiagnostics plan = full_plan();
    plan.revision_id = std::string(128, 'r');

    const std::string id(protocol::MAX_ID_BYTES / 2, '"');
    // The reply as a client would get it: the id at its longest and the payload fitted to the room
    // that reply_payload_room() reports for that id and type.
    protocol::SuccessResponse reply{id, true, "request_diagnostics",
                                    s.to_json_with_playback_plan(plan, room_beside_longest_id("request_diagnostics"))};
    const std::string line = reply.to_json();
    // Checks the finished line, so an error in the room calculation shows here even if the payload
    // kept to the limit it was given.
    EXPECT_LE(line.size(), 65536u);
    const json& payload = *reply.payload;
    const auto focus_entry = std::find_if(payload["tracks"].begin(), payload["tracks"].end(),
                                          [](const json& entry) { return entry["trackId"] == 128; });
    ASSERT_NE(focus_entry, payload["tracks"].end()) << "the focus entry, the largest, is listed";
    EXPECT_EQ((*focus_entry)["effectSpectrumDb"].size(), 9u);
    EXPECT_EQ((*focus_entry)["effectSlotRenderMs"].size(), 32u);
    // The records outside the track list are bounded one by one and keep their full number of
    // entries. The list of tracks is the part that gives way.
    EXPECT_GT(payload["omittedTrackCount"], 0);
    EXPECT_EQ(payload["scheduledCommandGroups"].size(), 16u);
    EXPECT_EQ(payload["renderCostTopTracks"].size(), 5u);
    EXPECT_EQ(payload["renderCostTopEffects"].size(), 5u);
    for (const json* text : {&payload["deviceName"], &payload["deviceId"], &payload["lastError"]["message"]}) {
        const std::string written = text->get<std::string>();
        // The bound applies to the escaped length, so a text full of quotation marks is cut after
        // fewer characters than plain text. The ellipsis counts towards the bound as well.
        EXPECT_LE(utf8_text::json_string_bytes(written), diagnostics::REPORTED_TEXT_MAX_BYTES);
        EXPECT_TRUE(written.ends_with("\u2026")) << written.substr(0, 40);
    }

    // Builds the event in the emitter's order: head, payload, closing brace. No limit is passed,
    // so the default of append_payload() has to leave room for the other two parts.
    std::string event;
    protocol::append_event_head(event, "event", "diagnostics");
    s.append_payload(event, plan);
    event.push_back('}');
    EXPECT_LE(event.size(), 65536u);
}

TEST(DiagnosticsLineLimit, DeviceNamesAndTheLastErrorAreCutOnlyPastTheirBound) {
    constexpr std::size_t BOUND = diagnostics::REPORTED_TEXT_MAX_BYTES;
    DiagnosticsSnapshot s;
    s.deviceName = std::string(BOUND, 'n');
    // The last character takes two bytes, so the text has BOUND + 1 bytes. A cut at the bound
    // itself would split that character and leave invalid UTF-8.
    s.deviceId = std::string(BOUND - 1, 'i') + "\u00e9";  // one byte over, in its last character
    // Each quotation mark is written in two bytes, so half the bound in characters reaches the
    // bound when escaped and must still be kept whole.
    s.lastError = diagnostics::HostError{"x", std::string(BOUND / 2, '"'), true};  // escaped: at the bound
    const json payload = s.to_json();
    EXPECT_EQ(payload["deviceName"], *s.deviceName);
    // The ellipsis takes three bytes in UTF-8, so BOUND - 3 letters remain and the result is
    // exactly as long as the bound.
    EXPECT_EQ(payload["deviceId"], std::string(BOUND - 3, 'i') + "\u2026");
    EXPECT_EQ(payload["lastError"]["message"], s.lastError->message);
}

}  // namespace

}  // namespace diagnostics_json_test
