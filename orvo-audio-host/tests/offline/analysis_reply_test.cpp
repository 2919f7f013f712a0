// The "analyze_offline" reply payload: key order per target kind, number
// formatting, silent-track evidence and the fitting of a mix into 65536
// bytes. Reports are built from analysers fed here directly.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/tap_collector.h"
#include "control/json_text.h"
#include "engine_runtime/offline_analysis_report.h"
#include "offline/mix_evidence_budget.h"
#include "offline/offline_analysis.h"
#include "offline_fixtures.h"

namespace analysis_reply_test {

namespace {

using offline_analysis::OfflineAnalysisError;
using offline_analysis::OfflineAnalysisReport;
using offline_analysis::OfflineAnalysisTargetRequest;
using offline_fixtures::Json;
namespace budget = offline_analysis::mix_evidence_budget;
using TK = OfflineAnalysisTargetRequest::Kind;

// A short tone through a full analyser: a realistic signal object.
analysis::SignalAnalysis tone_analysis(float amplitude = 0.5F) {
    // 4800 samples are 0.1 s at 48 kHz, and a step of 0.05 rad per sample is about 382 Hz. An
    // amplitude of 0 gives pure silence of the same length, which the warnings test uses for its
    // silent tap.
    auto analyzer = analysis::AudioAnalyzer::create(48000.0F);
    std::vector<float> tone(4800);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = amplitude * std::sin(0.05F * static_cast<float>(i));
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(analyzer->push_block(tone, tone));
    // Finishing consumes the analyser, hence the move out of its holder; nothing may be pushed
    // after this.
    return std::move(*analyzer).finish_with_options(false);
}

// The arguments run integrated loudness, RMS, peak, and nullopt stands for a level that could not
// be measured. The default activity of 0.5 is high enough for a mix to list the track or bus, so a
// test that wants it left out passes its own ratio.
analysis::LevelSummary level(std::optional<float> integrated, std::optional<float> rms, std::optional<float> peak,
                             float activity = 0.5F) {
    analysis::LevelSummary l;
    l.integrated_loudness = integrated;
    l.rms = rms;
    l.sample_peak = peak;
    l.activity_ratio = activity;
    return l;
}

// Fills in the two ids and nothing else, which is enough for the reply to turn a contributor's
// engine id into a track id. Such a plan holds no events, so its tracks have nothing that should
// have sounded.
playback_plan::PlaybackPlan plan_of(std::vector<std::pair<std::string, std::uint32_t>> tracks) {
    playback_plan::PlaybackPlan plan;
    for (auto& [id, engine_id] : tracks) {
        auto& t = plan.tracks.emplace_back();
        t.track_id = id;
        t.engine_track_id = engine_id;
    }
    return plan;
}

// Top-level keys in the order the compact text lists them.
std::vector<std::string> wire_keys(const Json& payload) {
    // ordered_json keeps keys as they appear in the text, so the check covers what the writer
    // emits and not how the Json object stores its members.
    const auto ordered = nlohmann::ordered_json::parse(json_text::to_compact(payload));
    std::vector<std::string> keys;
    for (const auto& item : ordered.items()) keys.push_back(item.key());
    return keys;
}

// Runs one report per target kind through the same call and compares the full key list, so an
// added, missing or misplaced key fails. Last, it pairs a clip report with a track target.
TEST(AnalysisReply, KeyOrderPerKind) {
    OfflineAnalysisReport clip;
    clip.kind = analysis::TargetKind::Clip;
    clip.content = tone_analysis();
    OfflineAnalysisReport track;
    track.kind = analysis::TargetKind::Track;
    track.pre_fx = tone_analysis();
    track.post_fx = tone_analysis();
    track.post_fader = level(-20.0F, -18.0F, -6.0F);
    OfflineAnalysisReport mix;
    // The kind is not set here, so the Mix case also needs a default-constructed report to be
    // accepted for a Mix target.
    mix.master = tone_analysis();
    struct Case {
        OfflineAnalysisTargetRequest target;
        // Points at the reports above, which therefore have to outlive the table.
        const OfflineAnalysisReport* report;
        std::vector<std::string> keys;
    };
    // The expected keys are in alphabetical order, with "postFader" before "postFx" and "tracks"
    // before "truncated". A new key belongs at its sorted place.
    const std::vector<Case> cases = {
        {{TK::Clip, "t", "c"},
         &clip,
         {"clipId", "content", "kind", "measuredFrameCount", "tailFrameCount", "trackId", "warmupFrameCount",
          "warnings"}},
        {{TK::Track, "t", ""},
         &track,
         {"kind", "measuredFrameCount", "postFader", "postFx", "preFx", "tailFrameCount", "trackId", "warmupFrameCount",
          "warnings"}},
        {{TK::Mix, "", ""},
         &mix,
         {"buses", "kind", "master", "measuredFrameCount", "silentTrackIds", "tailFrameCount", "tracks", "truncated",
          "warmupFrameCount", "warnings"}},
    };
    for (const Case& c : cases) {
        // The range from 1 s to 3 s is 96000 frames at 48 kHz. The three frame counts differ from
        // one another so that swapping two of them would show up in the checks below.
        const auto payload = offline_analysis::analysis_response_json(1.0, 3.0, c.target, plan_of({{"t", 1}}), 48000,
                                                                      96000, 84000, *c.report);
        ASSERT_TRUE(payload) << payload.error().message();
        EXPECT_EQ(wire_keys(*payload), c.keys);
        EXPECT_EQ((*payload)["warmupFrameCount"], 48000);
        EXPECT_EQ((*payload)["measuredFrameCount"], 96000);
        EXPECT_EQ((*payload)["tailFrameCount"], 84000);
    }
    // A report of another kind than the target is an internal fault.
    const auto mismatch =
        offline_analysis::analysis_response_json(0, 1, {TK::Track, "t", ""}, plan_of({{"t", 1}}), 0, 1, 0, clip);
    EXPECT_EQ(mismatch.error(), OfflineAnalysisError::analysis_failed());
}

// Checks the values inside the signal and level objects: float widening, null for what was not
// measured, and the two shapes of the key and tempo estimates.
TEST(AnalysisReply, SignalObjectsAndWarnings) {
    OfflineAnalysisReport report;
    report.kind = analysis::TargetKind::Track;
    report.pre_fx = tone_analysis();
    report.post_fx = tone_analysis(0.0F);  // silent: a silence warning
    report.post_fader = level(std::nullopt, std::nullopt, std::nullopt, 0.0F);
    // The warnings are set by hand and the reply must carry exactly these two, in this order; it
    // adds none of its own from the analyses above.
    report.warnings = {
        {{analysis::WarningCode::DcOffset, 0.02F, 0.01F}, engine_runtime::offline_analysis_report::WarningTap::PreFx},
        {{analysis::WarningCode::Silence, 0.0F, 0.01F}, engine_runtime::offline_analysis_report::WarningTap::PostFx}};
    const auto payload =
        offline_analysis::analysis_response_json(0, 0.1, {TK::Track, "t", ""}, plan_of({{"t", 1}}), 0, 4800, 0, report);
    ASSERT_TRUE(payload);
    // Floats are widened to double without rounding, so 0.02F reads 0.019999999552965164.
    // Comparing parsed Json checks the values and the array order, but not the key order within an
    // object.
    EXPECT_EQ(
        (*payload)["warnings"],
        Json::parse(
            R"([{"code":"DC_OFFSET_DETECTED","measuredValue":0.019999999552965164,"tap":"preFx","threshold":0.009999999776482582},)"
            R"({"code":"SILENCE_DETECTED","measuredValue":0.0,"tap":"postFx","threshold":0.009999999776482582}])"));
    const Json& fader = (*payload)["postFader"];
    // A missing level keeps its object with unit and method, and just the value becomes null.
    EXPECT_EQ(fader["integratedLoudness"],
              Json::parse(R"({"method":"ITU-R BS.1770-4-style gated","unit":"LUFS","value":null})"));
    const Json& pre = (*payload)["preFx"];
    EXPECT_EQ(pre["frequencyBands"].size(), 8U);
    EXPECT_EQ(pre["frequencyBands"][0]["id"], "sub");
    EXPECT_EQ(pre["frequencyBands"][7]["id"], "air");
    EXPECT_EQ(pre["onsets"]["label"], "onset_density_estimate");
    // A tenth of a second of one steady sine gives neither a tempo nor a key, so the objects carry
    // a status and leave out the estimate fields.
    EXPECT_EQ(pre["tempo"], Json::parse(R"({"label":"tempo_estimate","status":"no_clear_tempo"})"));
    EXPECT_EQ(pre["key"], Json::parse(R"({"label":"key_estimate","status":"no_clear_key"})"));
    EXPECT_EQ(pre["level"]["samplePeak"]["value"], static_cast<double>(*report.pre_fx->levels.sample_peak));
    // Silence has no peak in decibels, so the value is null and not 0, which would read as full
    // scale.
    EXPECT_EQ((*payload)["postFx"]["level"]["samplePeak"]["value"], nullptr);

    // A key and a tempo when present, and non-finite values as null.
    analysis::SignalAnalysis with_estimates = tone_analysis();
    // The tonic counts semitones up from C, so 9 is A. The confidences and tempos used here are
    // exact in binary and therefore print as short decimals.
    with_estimates.key = analysis::musical::KeyEstimate{9, analysis::musical::KeyMode::Minor, 0.75F};
    with_estimates.tempo = analysis::musical::TempoEstimate{120.0F, 0.5F, 60.0F};
    // JSON has no way to write infinity, so the value has to become null while the unit stays.
    with_estimates.plr = std::numeric_limits<float>::infinity();
    const Json signal = offline_analysis::signal_json(with_estimates);
    EXPECT_EQ(
        signal["key"],
        Json::parse(R"({"confidence":0.75,"label":"key_estimate","mode":"minor","status":"detected","tonic":"A"})"));
    EXPECT_EQ(
        signal["tempo"],
        Json::parse(
            R"({"alternateBpm":60.0,"bpm":{"applicability":"general","confidence":0.5,"unit":"BPM","value":120.0},)"
            R"("label":"tempo_estimate","status":"detected"})"));
    EXPECT_EQ(signal["plr"], Json::parse(R"({"unit":"LU","value":null})"));
}

// The stereo figures are exact in binary. A width of 0.125 also has more than one decimal, so
// rounding it by mistake would be visible.
analysis::TrackContributorEvidence evidence(analysis::LevelSummary l, float band = -30.0F) {
    analysis::TrackContributorEvidence e;
    e.level = l;
    e.bands.fill(band);
    e.balance = 0.25F;
    e.correlation = 0.5F;
    e.width = 0.125F;
    return e;
}

// The same -12.34F goes in as a master band and as a track band: the track shows -12.3, while the
// master keeps the widened float.
TEST(AnalysisReply, MixBandsAreRoundedToOneDecimalButSignalBandsAreNot) {
    OfflineAnalysisReport report;
    report.master = tone_analysis();
    report.master->bands[2].energy = -12.34F;
    auto e = evidence(level(-20.0F, -18.0F, -3.0F));
    // Each value probes a rounding case. -12.35F is really about -12.3500004 and gives -12.4; 1.25
    // is an exact tie and gives 1.3, where rounding half to even would give 1.2; -0.04 gives
    // negative zero.
    e.bands = {-12.34F, -12.35F, 0.04F, std::nullopt, -0.04F, 1.25F, -1.25F, 3.0F};
    e.balance = -2.36F;
    report.contributors = {{4, e}};
    const auto payload =
        offline_analysis::analysis_response_json(0, 1, {TK::Mix, "", ""}, plan_of({{"keys", 4}}), 0, 48000, 0, report);
    ASSERT_TRUE(payload);
    const Json& track = (*payload)["tracks"][0];
    // f32 values widened, then one decimal half away from zero in f64.
    const Json expected_bands = Json::parse("[-12.3,-12.4,0.0,null,-0.0,1.3,-1.3,3.0]");
    // Compared as text because Json equality treats -0.0 and 0.0 as the same number, which would
    // hide a lost sign.
    EXPECT_EQ(json_text::to_compact(track["bands"]), json_text::to_compact(expected_bands));
    // Balance is rounded to one decimal like the bands, from -2.36 to -2.4, but correlation and
    // width pass through unrounded.
    EXPECT_EQ(track["stereo"], Json::parse(R"({"balance":-2.4,"correlation":0.5,"width":0.125})"));
    EXPECT_EQ(track["trackId"], "keys");
    EXPECT_EQ((*payload)["master"]["frequencyBands"][2]["energy"]["value"], static_cast<double>(-12.34F));
    EXPECT_EQ((*payload)["truncated"], false);
}

// Four contributors go in and one comes out, each of the others failing for a different reason.
// Buses are filtered by activity as well.
TEST(AnalysisReply, MixKeepsSoundingTracksAndBusesOnly) {
    OfflineAnalysisReport report;
    report.master = tone_analysis();
    // The third entry has ordinary levels but a NaN activity. NaN compares false with any floor,
    // so the filter has to be written to keep what passes, not to drop what falls below.
    report.contributors = {{1, evidence(level(-20.0F, -18.0F, -3.0F))},
                           {2, evidence(level(-70.0F, -60.0F, -50.0F, 0.009F))},  // below the activity floor
                           {3, evidence(level(-25.0F, -20.0F, -5.0F, std::nanf("")))},
                           {99, evidence(level(-10.0F, -9.0F, -1.0F))}};  // not a plan track
    // Bus 2 has an activity of 0 and is left out, so bus 0 is the single entry.
    report.buses = {{0, level(-30.0F, -28.0F, -12.0F, 0.5F)},
                    {2, level(std::nullopt, std::nullopt, std::nullopt, 0.0F)}};
    const auto payload = offline_analysis::analysis_response_json(
        0, 1, {TK::Mix, "", ""}, plan_of({{"a", 1}, {"b", 2}, {"c", 3}}), 0, 48000, 0, report);
    ASSERT_TRUE(payload);
    std::vector<std::string> ids;
    for (const Json& t : (*payload)["tracks"]) ids.push_back(t["trackId"]);
    EXPECT_EQ(ids, std::vector<std::string>{"a"});
    ASSERT_EQ((*payload)["buses"].size(), 1U);
    EXPECT_EQ((*payload)["buses"][0]["busId"], 0);
}

// A track is silent evidence when its plan puts sound inside the range but no candidate shows it
// sounding. The tracks cover both edges of the range, mute, solo, delay compensation, audio
// regions and lane offsets.
TEST(AnalysisReply, SilentTracksShouldHaveSoundedInTheRange) {
    using offline_fixtures::lane;
    using offline_fixtures::synth_event;
    using offline_fixtures::track;
    // 120 BPM: a beat is 0.5 s. The range is [2 s, 4 s).
    Json region = {{"kind", "audioRegion"},
                   {"eventId", "r"},
                   {"key", "r"},
                   {"bufferId", 1},
                   {"voiceId", 1},
                   {"timelineStartSeconds", 3.5},
                   {"sourceStartSeconds", 0.0},
                   {"durationSeconds", 1.0},
                   {"gain", 1.0},
                   {"reverse", false},
                   {"fadeInSeconds", 0.0},
                   {"fadeOutSeconds", 0.0},
                   {"crossfadeInSeconds", 0.0},
                   {"crossfadeOutSeconds", 0.0},
                   {"allowDeclickIn", true},
                   {"allowDeclickOut", true}};
    // The extra 0.25 s moves the end of the note from 2 s to 2.25 s, just inside the range.
    // Without it this track would be left out like "ends_at_start".
    Json late = track("late_pdc", 6, {lane("c", 0, {synth_event("e", 2, 2)})});  // ends at 2 s, pdc moves it on
    late["pdcDelaySeconds"] = 0.25;
    // Region times are in seconds, not beats: 3.5 s to 4.5 s overlaps the last half second of the
    // range.
    Json audio = track("audio", 7, {lane("c", 0, {region})});
    audio["instrument"] = Json{{"kind", "audio"}};
    // At 0.5 s per beat, "inside" plays from 2.5 s to 3 s. "ends_at_start" stops at exactly 2 s
    // and "starts_at_end" begins at exactly 4 s, and merely touching an edge does not count as
    // sounding in the range.
    const Json plan_json = offline_fixtures::plan({
        track("inside", 1, {lane("c", 0, {synth_event("e", 5, 1)})}),
        track("ends_at_start", 2, {lane("c", 0, {synth_event("e", 2, 2)})}),
        track("starts_at_end", 3, {lane("c", 0, {synth_event("e", 8, 1)})}),
        track("muted", 4, {lane("c", 0, {synth_event("e", 5, 1)})}, true),
        track("sounding", 5, {lane("c", 0, {synth_event("e", 5, 1)})}),
        late,
        audio,
        // Lane offsets: beat 9 of the content starts at 1 + 9 - 6 = beat 4 = 2 s.
        track("offset_lane", 8, {lane("c", 1, {synth_event("e", 9, 0.5)}, 6)}),
    });
    const auto plan = playback_plan::parse_playback_plan(plan_json);
    ASSERT_TRUE(plan) << plan.error().message();
    // "sounding" has the same note as "inside" and differs by having a candidate, which is what
    // keeps it off the list.
    std::vector<budget::MixTrackPayload> candidates(1);
    candidates[0].track_id = "sounding";
    candidates[0].level.activity_ratio = 0.5F;
    // The ids come back in plan order.
    EXPECT_EQ(budget::silent_track_ids(*plan, candidates, 2.0, 4.0),
              (std::vector<std::string>{"inside", "late_pdc", "audio", "offset_lane"}));

    // With a soloed track, the unsoloed ones are never silent evidence.
    auto soloed = *plan;
    // Index 1 is "ends_at_start", which has nothing in the range, so soloing it alone leaves no
    // evidence. Soloing "inside" as well brings back that one track.
    soloed.tracks[1].solo = true;
    EXPECT_TRUE(budget::silent_track_ids(soloed, candidates, 2.0, 4.0).empty());
    soloed.tracks[0].solo = true;
    EXPECT_EQ(budget::silent_track_ids(soloed, candidates, 2.0, 4.0), std::vector<std::string>{"inside"});
}

// With no segments the tempo is 120 BPM, so 4 beats take 2 s. With 60 BPM up to beat 4 and 120 BPM
// after it, beat 6 lies at 4 s + 2 * 0.5 s = 5 s. Beats before the first segment extend its tempo
// backwards, so -1 gives -1 s.
TEST(AnalysisReply, TempoMapSeconds) {
    std::vector<plan_tempo::PlaybackTempoMapSegment> map;
    EXPECT_DOUBLE_EQ(budget::seconds_at_beat(map, 4.0), 2.0);
    map.push_back({0.0, 60.0, 4, 4});
    map.push_back({4.0, 120.0, 4, 4});
    EXPECT_DOUBLE_EQ(budget::seconds_at_beat(map, 2.0), 2.0);
    EXPECT_DOUBLE_EQ(budget::seconds_at_beat(map, 4.0), 4.0);
    EXPECT_DOUBLE_EQ(budget::seconds_at_beat(map, 6.0), 5.0);
    EXPECT_DOUBLE_EQ(budget::seconds_at_beat(map, -1.0), -1.0);
}

// Each track is ranked by the first level it has: loudness, else RMS, else peak. That gives no
// value for "nothing", -35 for "rms_only", -25 for the ties, -20 for "peak_only" and -10 for
// "loud", whose lower RMS and peak are not looked at.
TEST(AnalysisReply, QuietestFirstByLoudnessThenRmsThenPeakThenTrackId) {
    std::vector<budget::MixTrackPayload> tracks(6);
    // "b_tie" stands before "a_tie" so that the expected order cannot come from the input order.
    const std::vector<std::pair<std::string, analysis::LevelSummary>> setup = {
        {"loud", level(-10.0F, -30.0F, -40.0F)},
        {"rms_only", level(std::nullopt, -35.0F, 0.0F)},
        {"nothing", level(std::nullopt, std::nullopt, std::nullopt)},
        {"peak_only", level(std::nullopt, std::nullopt, -20.0F)},
        {"b_tie", level(-25.0F, 0.0F, 0.0F)},
        {"a_tie", level(-25.0F, -99.0F, -99.0F)},
    };
    for (std::size_t i = 0; i < setup.size(); ++i) {
        tracks[i].track_id = setup[i].first;
        tracks[i].level = setup[i].second;
    }
    std::vector<std::string> order;
    // The result holds indices into the candidates, which themselves stay where they are.
    for (const std::size_t i : budget::quietest_first(tracks)) order.push_back(tracks[i].track_id);
    EXPECT_EQ(order, (std::vector<std::string>{"nothing", "rms_only", "a_tie", "b_tie", "peak_only", "loud"}));
}

// Grows a mix until the reply first has to be trimmed, then checks which tracks lost their bands
// and that putting one band array back would exceed the limit.
TEST(AnalysisReply, AMixTooLargeLosesBandsQuietestFirstAndOnlyAsFewAsNeeded) {
    OfflineAnalysisReport report;
    report.master = tone_analysis();
    std::vector<std::pair<std::string, std::uint32_t>> plan_tracks;
    // Long ids and long band values: about 700 bytes per track.
    std::uint32_t count = 0;
    const auto add = [&](float loudness) {
        ++count;
        // Adding 1000 keeps the number at four digits, so every id has 110 characters and sorts by
        // text in the order it was added.
        const std::string id = "track-" + std::to_string(1000 + count) + std::string(100, 'x');
        plan_tracks.emplace_back(id, count);
        report.contributors.emplace_back(count, evidence(level(loudness, -20.0F, -6.0F), -33.33F));
    };
    // Find the smallest track count whose full payload no longer fits.
    for (;;) {
        // The argument is worked out before add raises the count, so loudness runs -10, -11 and so
        // on to -16, then starts over. Many tracks therefore tie, and the tie-break by id matters.
        add(-10.0F - static_cast<float>(count % 7));
        const auto full =
            offline_analysis::analysis_response_json(0, 1, {TK::Mix, "", ""}, plan_of(plan_tracks), 0, 1, 0, report);
        ASSERT_TRUE(full);
        // Stopping at the first truncated reply keeps the excess small, so some tracks still have
        // bands to compare with.
        if ((*full)["truncated"] == true) break;
        // Ends the loop if truncation never sets in. At about 700 bytes a track, the limit is
        // reached with fewer than a hundred tracks.
        ASSERT_LT(count, 400U);
    }
    const auto payload =
        offline_analysis::analysis_response_json(0, 1, {TK::Mix, "", ""}, plan_of(plan_tracks), 0, 1, 0, report);
    ASSERT_TRUE(payload);
    EXPECT_LE(offline_analysis::payload_bytes(*payload), 65536U);
    const Json& tracks = (*payload)["tracks"];
    ASSERT_EQ(tracks.size(), count) << "tracks themselves are never removed";
    // The tracks that lost their bands are the quietest ones.
    std::vector<budget::MixTrackPayload> candidates(count);
    // Candidate i, plan track i and contributor i are the same track, and the reply lists them in
    // that order too, so an index from quietest_first also addresses the reply's tracks.
    for (std::uint32_t i = 0; i < count; ++i) {
        candidates[i].track_id = plan_tracks[i].first;
        candidates[i].level = report.contributors[i].second.level;
    }
    const auto order = budget::quietest_first(candidates);
    std::size_t dropped = 0;
    while (dropped < order.size() && !tracks[order[dropped]].contains("bands")) ++dropped;
    // Also guards the dropped - 1 below, which would wrap around at 0.
    ASSERT_GT(dropped, 0U);
    for (std::size_t k = dropped; k < order.size(); ++k)
        EXPECT_TRUE(tracks[order[k]].contains("bands")) << "only a prefix of the quietest lose their bands";
    // One band array fewer would not have fitted.
    Json one_back = *payload;
    // Restores the bands of the last track to lose them. The text matches what was removed, since
    // -33.33 rounds to -33.3 in all eight bands.
    one_back["tracks"][order[dropped - 1]]["bands"] = Json::parse("[-33.3,-33.3,-33.3,-33.3,-33.3,-33.3,-33.3,-33.3]");
    EXPECT_GT(offline_analysis::payload_bytes(one_back), 65536U);
}

// Covers both ways of running out of things to trim: a clip reply, which has no track bands to
// give up, and a mix that is still too large without them.
TEST(AnalysisReply, ResultTooLargeWhenNothingCanBeTrimmed) {
    OfflineAnalysisReport clip;
    clip.kind = analysis::TargetKind::Clip;
    clip.content = tone_analysis();
    // The clip id alone is longer than the 65536 bytes allowed.
    const std::string huge(70000, 'c');
    const auto too_large =
        offline_analysis::analysis_response_json(0, 1, {TK::Clip, "t", huge}, plan_of({{"t", 1}}), 0, 1, 0, clip);
    EXPECT_EQ(too_large.error(), OfflineAnalysisError::result_too_large());

    OfflineAnalysisReport mix;
    mix.master = tone_analysis();
    std::vector<std::pair<std::string, std::uint32_t>> ids;
    // Sixty ids of over 1200 characters come to more than 72000 bytes before anything else is
    // written. Since tracks are not removed to make room, the reply becomes an error.
    for (std::uint32_t i = 1; i <= 60; ++i) {
        ids.emplace_back(std::to_string(i) + std::string(1200, 'y'), i);
        mix.contributors.emplace_back(i, evidence(level(-20.0F, -20.0F, -6.0F)));
    }
    const auto mix_too_large =
        offline_analysis::analysis_response_json(0, 1, {TK::Mix, "", ""}, plan_of(ids), 0, 1, 0, mix);
    EXPECT_EQ(mix_too_large.error(), OfflineAnalysisError::result_too_large());
}

// Feeds collectors directly and checks the order of what they report, first for a single track and
// then for a mix.
TEST(AnalysisReport, CollectorFinishesInTapOrder) {
    auto collector = analysis::OfflineAnalysisTapCollector::create(1, 5, 0, 48000, 48000.0F);
    ASSERT_TRUE(collector);
    // A constant 0.5 has its mean far from zero, which sets off the DC offset warning. The same
    // block goes to the taps before and after the effects, so both should warn equally often.
    std::vector<float> dc(4800, 0.5F);
    (*collector)->observe_pre_fx(5, 0, dc, dc);
    (*collector)->push_post_effects(5, 0, dc, dc);
    (*collector)->observe_post_fader(5, 0, dc, dc);
    // The collector is moved in and is used up, so the mix below creates its own.
    const auto report = engine_runtime::offline_analysis_report::finish_collector(std::move(*collector), false);
    ASSERT_TRUE(report);
    using Tap = engine_runtime::offline_analysis_report::WarningTap;
    std::vector<Tap> taps;
    for (const auto& w : report->warnings) taps.push_back(w.tap);
    // A DC signal warns on both analysers: all preFx warnings come first.
    ASSERT_FALSE(taps.empty());
    // The comparison uses the declaration order of the enum, so it depends on PreFx being declared
    // before PostFx.
    EXPECT_TRUE(std::is_sorted(taps.begin(), taps.end()));
    EXPECT_EQ(std::count(taps.begin(), taps.end(), Tap::PreFx), std::count(taps.begin(), taps.end(), Tap::PostFx));
    ASSERT_TRUE(report->post_fader);
    EXPECT_GT(report->post_fader->activity_ratio, 0.0F);

    // A mix: contributors by ascending id, buses only when reported.
    auto mix = analysis::OfflineAnalysisTapCollector::create(2, 0, 0, 48000, 48000.0F);
    // The ids arrive as 9, 2, 5 so that ascending output cannot be mistaken for arrival order.
    for (const std::uint32_t id : {9U, 2U, 5U}) (*mix)->observe_post_fader(id, 0, dc, dc);
    (*mix)->observe_bus_return(2, 0, dc, dc);
    const auto mixed = engine_runtime::offline_analysis_report::finish_collector(std::move(*mix), false);
    ASSERT_TRUE(mixed);
    std::vector<std::uint32_t> ids;
    for (const auto& [id, e] : mixed->contributors) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 5, 9}));
    ASSERT_EQ(mixed->buses.size(), 1U);
    EXPECT_EQ(mixed->buses[0].first, 2U);
    // A null collector yields a failed result and is not dereferenced.
    EXPECT_FALSE(engine_runtime::offline_analysis_report::finish_collector(nullptr, false));
}

}  // namespace

}  // namespace analysis_reply_test
