// What offline renders sound like, through the sidecar binary: a float WAV
// file read back by libsndfile against the sine the setup describes, its
// header byte for byte, identical bytes on a rerun, and the tail modes'
// lengths; a plan's notes starting at the frames its tempo map gives, its
// master gain automation heard, and an analysis of a plan agreeing with
// libebur128 on the render of that plan.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "../offline/offline_fixtures.h"
#include "../offline/libebur128_reference.h"
#include "engine_setup.h"
#include "offline_host.h"
#include "process_harness.h"

namespace offline_sound_test {

namespace {

using Json = nlohmann::json;
using test_support::ChildProcess;

// An integer, so the divisions below give whole frame counts: RATE / 2 is 24000, RATE / 4 is 12000
// and RATE / 10 is 4800. The same value goes into the engine config, so the expected frames follow
// it.
constexpr int RATE = 48000;
constexpr double SOURCE_GAIN = 0.5;
// At 48 kHz one period is 48 frames, so frame 12 falls exactly on the crest. That is why a
// reported sample peak can be compared with the computed amplitude to within 1e-4.
constexpr double SOURCE_HZ = 1000.0;

using offline_host::null_host;
using offline_host::stdio_host;

// Shared by the render and analysis requests, so both run with the same engine settings. The block
// size of 256 is also the length of the first block checked at the end of the file.
Json config() {
    return Json{{"version", 4},  {"sampleRate", RATE},      {"blockSize", 256}, {"maxTracks", 4},
                {"maxBuses", 2}, {"maxEffectsPerTrack", 2}, {"maxVoices", 8}};
}

// One track with a sine source at the centre.
Json setup() {
    Json commands = Json::array({Json{{"type", "set_synthetic_source"},
                                      {"trackId", 1},
                                      {"enabled", true},
                                      {"gain", SOURCE_GAIN},
                                      {"frequencyHz", SOURCE_HZ}}});
    return Json{{"version", 4}, {"sequence", 1}, {"commands", std::move(commands)}};
}

// Leaves out the request id, which ask() fills in. Tests that render a plan pass play_from() as
// the batch in place of the default sine, which would otherwise sound together with the notes.
Json render_params(const std::string& path, double seconds, Json tail, Json batch = setup()) {
    return Json{{"type", "render_offline"},      {"config", config()},        {"durationSeconds", seconds},
                {"tailPolicy", std::move(tail)}, {"outputFormat", "wav_f32"}, {"outputFilePath", path},
                {"setupBatch", std::move(batch)}};
}

// Sends one request and takes the next line as its reply without comparing ids, so requests must
// go out one at a time. The parameters are taken by value, which lets a caller reuse and modify
// its own copy between requests. With no reply in 60 seconds it records a failure and returns a
// null value.
Json ask(ChildProcess& host, const std::string& id, Json params) {
    params["id"] = id;
    // dump() without an indent writes no line breaks, which keeps the request to the single line
    // the protocol expects.
    EXPECT_TRUE(host.write_line(params.dump()));
    const auto line = host.read_line(std::chrono::seconds(60));
    if (!line) {
        ADD_FAILURE() << id << ": no reply";
        return {};
    }
    return Json::parse(*line);
}

// For requests that must succeed; use ask() where a refusal is expected. A failure is recorded but
// does not stop the test, because the fatal gtest assertions cannot be used in a function that
// returns a value. On a null reply, the non-const lookups give null fields instead of throwing.
Json call(ChildProcess& host, const std::string& id, Json params) {
    Json reply = ask(host, id, std::move(params));
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["payload"];
}

// A file that cannot be opened gives an empty vector and no failure of its own, so callers must
// check the size. Stream buffer iterators are used because they do not skip whitespace bytes.
std::vector<unsigned char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Sound {
    // Must be zeroed before the open: libsndfile requires the format field to be 0 when it opens
    // an ordinary file for reading.
    SF_INFO info{};
    std::vector<float> samples;  // interleaved
};

// On a failed open it records the failure and returns no samples, so a caller that indexes into
// them has to check the frame count or size first.
Sound read_with_libsndfile(const std::string& path) {
    Sound sound;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sound.info);
    if (file == nullptr) {
        ADD_FAILURE() << "libsndfile cannot open " << path << ": " << sf_strerror(nullptr);
        return sound;
    }
    // frames counts one sample per channel, so the buffer needs frames times channels floats:
    // 24000 stereo frames take 48000. The read below counts in frames again.
    sound.samples.resize(static_cast<std::size_t>(sound.info.frames * sound.info.channels));
    EXPECT_EQ(sf_readf_float(file, sound.samples.data(), sound.info.frames), sound.info.frames);
    sf_close(file);
    return sound;
}

// Low byte first, as RIFF stores its numbers, whatever the byte order of the machine: 0xFFFE
// becomes FE FF.
void put_u16(std::vector<unsigned char>& out, std::uint16_t v) {
    out.push_back(static_cast<unsigned char>(v & 0xFF));
    out.push_back(static_cast<unsigned char>(v >> 8));
}
void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
}
// Appends the characters without the terminating zero, so a chunk name takes exactly four bytes.
// The trailing space in "fmt " is part of that name.
void put_text(std::vector<unsigned char>& out, const char* text) {
    out.insert(out.end(), text, text + std::strlen(text));
}

// The extensible float WAV header, field by field.
std::vector<unsigned char> expected_header(std::uint16_t channels, std::uint32_t rate, std::uint32_t data_bytes) {
    std::vector<unsigned char> h;
    put_text(h, "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 8 + 40 for the format chunk
    // and 8 for the data chunk's head make 60. The whole header is therefore 68 bytes, the offset
    // the test uses.
    put_u32(h, 60 + data_bytes);
    put_text(h, "WAVE");
    put_text(h, "fmt ");
    // The format chunk's length: 16 bytes from the format tag to the bits per sample, 2 for the
    // extension size, and the 22 bytes of extension that size announces.
    put_u32(h, 40);
    put_u16(h, 0xFFFE);
    put_u16(h, channels);
    put_u32(h, rate);
    // Bytes per second, with 4 bytes per float sample: 48000 * 2 * 4 = 384000 for stereo. The next
    // field is the size of one frame, 8 bytes.
    put_u32(h, rate * channels * 4);
    put_u16(h, static_cast<std::uint16_t>(channels * 4));
    put_u16(h, 32);
    put_u16(h, 22);
    put_u16(h, 32);
    // Sets one speaker bit per channel from the lowest up, so stereo gives (1 << 2) - 1 = 3.
    put_u32(h, (1U << channels) - 1);
    for (unsigned char b :
         {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
        h.push_back(b);
    put_text(h, "data");
    put_u32(h, data_bytes);
    return h;
}

// Tempo segments as (start beat, bpm), four-four throughout.
using TempoMap = std::vector<std::pair<double, double>>;

Json tempo_map_json(const TempoMap& tempo) {
    Json map = Json::array();
    for (const auto& [beat, bpm] : tempo)
        map.push_back(
            Json{{"startBeat", beat}, {"bpm", bpm}, {"timeSignatureNumerator", 4}, {"timeSignatureDenominator", 4}});
    return map;
}

// Seconds from beat 0 to `beat`, summed segment by segment.
double seconds_at_beat(const TempoMap& tempo, double beat) {
    double seconds = 0.0;
    // Relies on the segments being in ascending beat order. It stops at the first segment that
    // starts at or after the beat, so beat 0 gives 0 seconds.
    for (std::size_t i = 0; i < tempo.size() && beat > tempo[i].first; ++i) {
        // A segment ends where the next one begins; the last has no end. With 120 bpm from beat 0
        // and 90 bpm from beat 2, beat 3 is 2 * 60 / 120 + 1 * 60 / 90 = 1.6667 s, or frame 80000.
        const double to = i + 1 < tempo.size() ? std::min(beat, tempo[i + 1].first) : beat;
        seconds += (to - tempo[i].first) * 60.0 / tempo[i].second;
    }
    return seconds;
}

// A plan sounds only while the transport plays.
Json play_from(double seconds = 0.0) {
    // Carries no source command, so what is heard in a render with this batch comes from the plan.
    // The position is where the transport starts, which makes frame 0 of the render that point in
    // the plan.
    return Json{
        {"version", 4},
        {"sequence", 1},
        {"commands", Json::array({Json{{"type", "set_transport"}, {"playing", true}, {"positionSeconds", seconds}}})}};
}

TEST(OfflineSound, AWavFileHoldsTheSineOfItsSetupAndARerunGivesTheSameBytes) {
    // Declared before the host so that it is destroyed after it: the directory object outlives the
    // process that writes into it.
    test_support::TempDir tmp;
    ChildProcess host(ORVO_AUDIO_HOST_BIN, stdio_host());
    const std::string first = tmp.file("renders/first.wav");
    const std::string second = tmp.file("renders/second.wav");
    const Json hard_cut = {{"mode", "hard_cut"}};
    const Json payload = call(host, "r1", render_params(first, 0.5, hard_cut));
    // Runs in the same process as the first render, so oscillator phase or other state left over
    // from it would show up as different bytes.
    call(host, "r2", render_params(second, 0.5, hard_cut));

    constexpr std::uint32_t FRAMES = RATE / 2;
    const std::vector<unsigned char> bytes = file_bytes(first);
    // Fatal, because the next line builds a range of 68 bytes from the start and would run past
    // the end of a shorter file. The expected size is 68 + 24000 * 8 = 192068 bytes.
    ASSERT_EQ(bytes.size(), 68U + FRAMES * 2 * 4);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 68), expected_header(2, RATE, FRAMES * 2 * 4));
    EXPECT_EQ(file_bytes(second), bytes) << "a rerun of the same render";

    const Sound sound = read_with_libsndfile(first);
    ASSERT_EQ(sound.info.frames, FRAMES);
    EXPECT_EQ(sound.info.channels, 2);
    EXPECT_EQ(sound.info.samplerate, RATE);
    EXPECT_EQ(sound.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    // The source at the centre: equal-power pan puts cos(pi/4) of it in each side.
    const double amplitude = SOURCE_GAIN * std::cos(std::numbers::pi / 4);
    double worst = 0.0;
    double sum_of_squares = 0.0;
    for (std::uint32_t f = 0; f < FRAMES; ++f) {
        // The sine has to start at phase zero on frame 0 with no fade-in. Frame 12 is a quarter
        // period, where the expected value is the full amplitude, about 0.35355.
        const double expected = amplitude * std::sin(2.0 * std::numbers::pi * SOURCE_HZ * f / RATE);
        for (int c = 0; c < 2; ++c) {
            const double got = sound.samples[2 * f + c];
            worst = std::max(worst, std::fabs(got - expected));
            sum_of_squares += got * got;
        }
    }
    EXPECT_LT(worst, 1e-3) << "the sine drifts from its frequency, level or pan";
    EXPECT_NEAR(payload["peakOutput"].get<double>(), amplitude, 1e-4);
    // The mean covers both channels, hence 2 * FRAMES values. Half a second holds 500 whole
    // periods, so the result is close to 0.35355 / sqrt(2) = 0.25.
    EXPECT_NEAR(payload["rmsOutput"].get<double>(), std::sqrt(sum_of_squares / (2.0 * FRAMES)), 1e-5);
    EXPECT_EQ(payload["frameCount"], FRAMES);
}

TEST(OfflineSound, EachTailModeRendersItsLength) {
    test_support::TempDir tmp;
    ChildProcess host(ORVO_AUDIO_HOST_BIN, stdio_host());
    struct Case {
        std::string name;
        Json tail;
        double tail_seconds;
        // Expected only for the effect tail that reaches its ceiling; a fixed tail shortened by
        // maxTailSeconds does not count as cut.
        bool was_cut;
    };
    // The source keeps sounding after the stop, so an effect tail runs to its ceiling.
    const std::vector<Case> cases = {
        {"hard_cut", {{"mode", "hard_cut"}}, 0.0, false},
        {"fixed_5s_capped_at_2s", {{"mode", "fixed_tail"}, {"fixedTailSeconds", 5}, {"maxTailSeconds", 2}}, 2.0, false},
        {"fixed_0_25s", {{"mode", "fixed_tail"}, {"fixedTailSeconds", 0.25}, {"maxTailSeconds", 2}}, 0.25, false},
        {"effect_tail_to_its_ceiling", {{"mode", "effect_tail"}, {"maxTailSeconds", 0.5}}, 0.5, true},
    };
    for (const Case& c : cases) {
        const std::string path = tmp.file(c.name + ".wav");
        const Json payload = call(host, c.name, render_params(path, 0.25, c.tail));
        const auto tail_frames = static_cast<std::int64_t>(std::llround(c.tail_seconds * RATE));
        // The body is 0.25 s, or 12000 frames. The fixed tail of 5 s capped at 2 s adds 96000,
        // which gives 108000.
        const std::int64_t frames = RATE / 4 + tail_frames;
        EXPECT_EQ(payload["frameCount"], frames) << c.name;
        EXPECT_DOUBLE_EQ(payload["tailDurationSeconds"].get<double>(), c.tail_seconds) << c.name;
        EXPECT_EQ(payload["tailWasCut"], c.was_cut) << c.name;
        const Sound sound = read_with_libsndfile(path);
        EXPECT_EQ(sound.info.frames, frames) << c.name;
        // The source sounds to the last frame: the tail is not silence.
        if (tail_frames > 0) {
            float tail_peak = 0.0F;
            // Starts at the tail's first interleaved sample: 2 * 48000 / 4 = 24000, the left side
            // of frame 12000. The sine peaks near 0.354, so the 0.3 threshold below leaves a small
            // margin.
            for (std::size_t i = static_cast<std::size_t>(2 * RATE / 4); i < sound.samples.size(); ++i)
                tail_peak = std::max(tail_peak, std::fabs(sound.samples[i]));
            EXPECT_GT(tail_peak, 0.3F) << c.name;
        }
    }
}

TEST(OfflineSound, InlineRawOutputFitsUpTo3072StereoFrames) {
    ChildProcess host(ORVO_AUDIO_HOST_BIN, stdio_host());
    Json params = render_params("", 3072.0 / RATE, {{"mode", "hard_cut"}});
    // Without a file path the reply carries the audio itself, which is what the size limit applies
    // to.
    params.erase("outputFilePath");
    params["outputFormat"] = "pcm_f32le";
    const Json fits = call(host, "fits", params);
    // 3072 frames of 8 bytes are 24576 bytes, exactly the limit. That divides by 3, so base64
    // needs no padding: 24576 / 3 * 4 = 32768 characters. One more frame makes 24584 bytes and is
    // refused.
    EXPECT_EQ(fits["outputByteLength"], 3072 * 2 * 4);
    EXPECT_EQ(fits["outputBytes"].get<std::string>().size(), 32768U);
    EXPECT_EQ(fits["outputEncoding"], "base64");
    EXPECT_NEAR(fits["peakOutput"].get<double>(), SOURCE_GAIN * std::cos(std::numbers::pi / 4), 1e-4);

    params["durationSeconds"] = 3073.0 / RATE;
    const Json refused = ask(host, "too_large", params);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"]["code"], "output_too_large");
    EXPECT_EQ(refused["error"]["message"],
              "inline base64 output 24584 bytes exceeds NDJSON-safe limit 24576; use outputFilePath");
    EXPECT_EQ(refused["error"]["recoverable"], true);
}

TEST(OfflineSound, ARenderIsRefusedWhileTheNullDevicePlays) {
    test_support::TempDir tmp;
    ChildProcess host(ORVO_AUDIO_HOST_BIN, null_host());
    Json params = render_params(tmp.file("live.wav"), 0.25, {{"mode", "hard_cut"}});
    params["workspacePolicy"] = "allow_configured_workspace";
    ASSERT_EQ(ask(host, "c", Json{{"type", "configure"}, {"config", test_support::EngineSetup{}.json()}})["ok"], true);
    ASSERT_EQ(ask(host, "o", Json{{"type", "open_device"}})["ok"], true);
    // The first callbacks install the workspace; then the transport plays.
    const Json play = Json::parse(
        R"({"type":"command_batch","batch":{"version":4,"sequence":1,"commands":[{"type":"set_transport","playing":true}]}})");
    bool playing = false;
    // The same batch, with the same sequence number, is sent again until it is accepted, for at
    // most 200 tries with 10 ms between them.
    for (int attempt = 0; attempt < 200 && !playing; ++attempt) {
        playing = ask(host, "p", play)["ok"] == true;
        if (!playing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(playing);
    // Until the callback has published the playing transport, a render may
    // still go through: each attempt writes its own file.
    Json refused;
    std::string refused_path;
    for (int attempt = 0; attempt < 200; ++attempt) {
        // A fresh name per attempt matters for the check that no file is left: a path reused from
        // an earlier render that went through would already exist.
        refused_path = tmp.file("live" + std::to_string(attempt) + ".wav");
        params["outputFilePath"] = refused_path;
        refused = ask(host, "live", params);
        // If no attempt is refused, the loop ends with a successful reply in hand, and the error
        // code check below fails and prints it.
        if (refused["ok"] == false) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(refused["error"]["code"], "live_playback_active") << refused.dump();
    EXPECT_EQ(refused["error"]["message"], "render_offline requires live playback to be stopped");
    EXPECT_FALSE(std::filesystem::exists(refused_path)) << "a refused render leaves no file";

    const Json stop = Json::parse(
        R"({"type":"command_batch","batch":{"version":4,"sequence":2,"commands":[{"type":"set_transport","playing":false}]}})");
    ASSERT_EQ(ask(host, "s", stop)["ok"], true);
    Json rendered;
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Accepts further refusals after the stop for the same number of tries. The parameters
        // still name the path of the refused render, which was just shown not to exist.
        rendered = ask(host, "after", params);
        if (rendered["ok"] == true) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rendered["ok"], true) << "stopped playback lets the render through: " << rendered.dump();
}

TEST(OfflineSound, APlanNoteStartsAtTheFrameItsTempoMapGives) {
    namespace of = offline_fixtures;
    test_support::TempDir tmp;
    test_support::SpawnOptions options = stdio_host();
    // Allows the temporary directory as a source of plan files, for the case that passes its plan
    // by path. It must be set before the process is spawned, since it is part of the environment
    // the child starts with.
    options.env["ORVO_AUDIO_HOST_ALLOWED_PLAYBACK_PLAN_INPUT_ROOTS"] = tmp.path();
    ChildProcess host(ORVO_AUDIO_HOST_BIN, options);
    struct Case {
        std::string name;
        TempoMap tempo;
        double lane_start_beat;
        double content_offset_beats;
        double event_beats;
        bool from_file;
        double start_seconds = 0.0;
        std::optional<double> earlier_note_beats = std::nullopt;  // before the start: never heard
    };
    const std::vector<Case> cases = {
        {"beat_2_at_120_bpm", {{0.0, 120.0}}, 0.0, 0.0, 2.0, false},
        {"beat_3_after_a_change_to_90_bpm", {{0.0, 120.0}, {2.0, 90.0}}, 0.0, 0.0, 3.0, false},
        {"lane_at_beat_1_with_half_a_beat_of_content_offset", {{0.0, 120.0}}, 1.0, 0.5, 1.0, false},
        {"beat_1_25_at_100_bpm_from_a_plan_file", {{0.0, 100.0}}, 0.0, 0.0, 1.25, true},
        {"beat_4_from_a_start_at_1_s_past_an_earlier_note", {{0.0, 120.0}}, 0.0, 0.0, 4.0, false, 1.0, 1.0},
    };
    constexpr float SILENT = 1e-6F;
    for (const Case& c : cases) {
        std::vector<Json> events = {of::synth_event("n1", c.event_beats, 0.5)};
        if (c.earlier_note_beats) {
            events.push_back(of::synth_event("n0", *c.earlier_note_beats, 0.25));
            // Two notes on one track need different voice ids.
            events.back()["voiceId"] = 2;
        }
        const Json plan =
            of::plan({of::track("t1", 1, {of::lane("c1", c.lane_start_beat, events, c.content_offset_beats)})},
                     tempo_map_json(c.tempo));
        // The content offset moves events earlier, and the transport's start is frame 0. A lane at
        // beat 1 with an event at beat 1 and half a beat of offset sounds at beat 1.5, which at
        // 120 bpm is 0.75 s, or frame 36000. Beat 4 heard from a start at 1 s is 2 - 1 = 1 s, or
        // frame 48000.
        const double onset_seconds =
            seconds_at_beat(c.tempo, c.lane_start_beat + c.event_beats - c.content_offset_beats) - c.start_seconds;
        const auto onset = static_cast<std::size_t>(std::llround(onset_seconds * RATE));
        const std::string path = tmp.file(c.name + ".wav");
        Json params = render_params(path, onset_seconds + 0.5, {{"mode", "hard_cut"}}, play_from(c.start_seconds));
        if (c.from_file) {
            const std::string plan_path = tmp.file(c.name + ".plan.json");
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before the request that makes the sidecar read the file.
            std::ofstream(plan_path) << plan.dump();
            params["playbackPlanFilePath"] = plan_path;
        } else {
            params["playbackPlan"] = plan;
        }
        const Json payload = call(host, c.name, params);
        const Sound sound = read_with_libsndfile(path);
        ASSERT_EQ(sound.info.channels, 2) << c.name;
        // Fatal, because the loops below index up to 0.1 s past the onset without checking the
        // size.
        ASSERT_GT(sound.samples.size(), 2 * (onset + RATE / 10)) << c.name;

        float before = 0.0F;
        for (std::size_t i = 0; i < 2 * onset; ++i) before = std::max(before, std::fabs(sound.samples[i]));
        EXPECT_LE(before, SILENT) << c.name << ": sound before the note";
        // The size stands for "nothing found". If no sample sounds, first / 2 is the render's
        // frame count, half a second past the onset, and the lateness check fails.
        std::size_t first = sound.samples.size();
        for (std::size_t i = 2 * onset; i < sound.samples.size() && first == sound.samples.size(); ++i)
            if (std::fabs(sound.samples[i]) > SILENT) first = i;
        EXPECT_GE(first / 2, onset) << c.name;
        EXPECT_LT(first / 2, onset + 48) << c.name << ": the note starts more than 1 ms late";
        float note_peak = 0.0F;
        for (std::size_t i = 2 * onset; i < 2 * (onset + RATE / 10); ++i)
            note_peak = std::max(note_peak, std::fabs(sound.samples[i]));
        EXPECT_GT(note_peak, 0.01F) << c.name << ": the note is not heard";
        // Holds only while the loudest sample lies within the first 0.1 s of the note, since the
        // peak was searched no further than that.
        EXPECT_FLOAT_EQ(payload["peakOutput"].get<float>(), std::max(before, note_peak)) << c.name;
    }
}

TEST(OfflineSound, AnAnalysisOfAPlanAgreesWithLibebur128OnTheRenderOfThatPlan) {
    namespace of = offline_fixtures;
    test_support::TempDir tmp;
    ChildProcess host(ORVO_AUDIO_HOST_BIN, stdio_host());
    // Six short notes on one track under a held note on another: 3 s at 120 bpm.
    std::vector<Json> beats;
    // At 120 bpm a beat lasts half a second, so the notes start at 0, 0.5 and so on up to 2.5 s,
    // filling the 3 s that are measured.
    for (int beat = 0; beat < 6; ++beat) {
        beats.push_back(of::synth_event("b" + std::to_string(beat), beat, 0.75));
        beats.back()["voiceId"] = beat + 1;  // a voice id per note of a track
    }
    const Json plan = of::plan({of::track("t1", 1, {of::lane("c1", 0.0, beats)}),
                                of::track("t2", 2, {of::lane("c2", 0.0, {of::synth_event("held", 0.5, 4.0)})})});
    constexpr double SECONDS = 3.0;
    const Json hard_cut = {{"mode", "hard_cut"}};
    const std::string path = tmp.file("plan.wav");
    Json render = render_params(path, SECONDS, hard_cut, play_from());
    render["playbackPlan"] = plan;
    call(host, "render", render);
    const Sound sound = read_with_libsndfile(path);
    ASSERT_EQ(sound.info.frames, static_cast<sf_count_t>(SECONDS * RATE));

    // The analysis gets the plan, not the WAV file, so its figures come from its own pass over the
    // plan. They are comparable because the config, the range and the hard cut match those of the
    // render above.
    const Json report = call(host, "analyse",
                             Json{{"type", "analyze_offline"},
                                  {"config", config()},
                                  {"playbackPlan", plan},
                                  {"target", {{"kind", "mix"}}},
                                  {"rangeStartSeconds", 0},
                                  {"rangeEndSeconds", SECONDS},
                                  {"tailPolicy", hard_cut}});
    EXPECT_EQ(report["measuredFrameCount"], sound.info.frames);
    EXPECT_EQ(report["tailFrameCount"], 0);
    const Json& level = report["master"]["level"];
    // Fatal, because get<double>() throws when the value is not a number.
    ASSERT_TRUE(level["integratedLoudness"]["value"].is_number()) << report.dump();
    ASSERT_TRUE(level["truePeak"]["value"].is_number()) << report.dump();

    const auto reference = libebur128_reference::measure_stereo(sound.samples, RATE);
    ASSERT_TRUE(reference);
    // The integrated loudness of silence is minus infinity, which no tolerance comparison could
    // handle usefully.
    ASSERT_TRUE(std::isfinite(reference->integrated_lufs)) << "the render of the plan is silent";
    EXPECT_NEAR(level["integratedLoudness"]["value"].get<double>(), reference->integrated_lufs, 0.05);
    EXPECT_NEAR(level["truePeak"]["value"].get<double>(), reference->true_peak_dbtp, 0.2);
}

TEST(OfflineSound, MasterGainAutomationOfAPlanScalesItsRender) {
    namespace of = offline_fixtures;
    test_support::TempDir tmp;
    ChildProcess host(ORVO_AUDIO_HOST_BIN, stdio_host());
    // A note at 1 s, long after any gain ramp from the first block has settled.
    const Json plain = of::plan({of::track("t1", 1, {of::lane("c1", 0.0, {of::synth_event("n1", 2.0, 1.0)})})});
    // Renders a plan under its own file name and returns the peak from 1 s on. Index 2 * RATE is
    // the left sample of frame 48000, where beat 2 falls at 120 bpm.
    const auto peak_of_note = [&](const std::string& name, const Json& plan) {
        const std::string path = tmp.file(name + ".wav");
        Json params = render_params(path, 1.5, {{"mode", "hard_cut"}}, play_from());
        params["playbackPlan"] = plan;
        call(host, name, params);
        const Sound sound = read_with_libsndfile(path);
        float peak = 0.0F;
        for (std::size_t i = 2 * RATE; i < sound.samples.size(); ++i)
            peak = std::max(peak, std::fabs(sound.samples[i]));
        return static_cast<double>(peak);
    };
    const double unscaled = peak_of_note("plain", plain);
    // Fatal, since this peak is the divisor of every ratio below.
    ASSERT_GT(unscaled, 0.01);
    for (const double gain_db : {-12.0, -6.0, 3.0}) {
        Json automated = plain;
        automated["automationLanes"] =
            Json::array({Json{{"laneId", "m"},
                              {"trackId", nullptr},
                              {"target", {{"kind", "master"}, {"param", "gain"}}},
                              {"points", Json::array({Json{{"timeBeats", 0.0}, {"value", gain_db}}})}}});
        const std::string name = "master_" + std::to_string(static_cast<int>(gain_db)) + "_db";
        // The lane's value is in decibels, so the ratio of peaks should be 10^(dB / 20): about
        // 0.251 at -12, 0.501 at -6 and 1.413 at +3. Dividing by the plain render removes the
        // note's own level from the comparison.
        EXPECT_NEAR(peak_of_note(name, automated) / unscaled, std::pow(10.0, gain_db / 20.0), 0.01) << name;
    }
}

TEST(OfflineSound, AutomatedValuesHoldFromTheFirstRenderedFrame) {
    namespace of = offline_fixtures;
    test_support::TempDir tmp;
    ChildProcess host(ORVO_AUDIO_HOST_BIN, stdio_host());
    // A note on the very first frame: any ramp toward the automated gain would
    // show in the first block.
    const Json plain = of::plan({of::track("t1", 1, {of::lane("c1", 0.0, {of::synth_event("n1", 0.0, 1.0)})})});
    Json automated = plain;
    constexpr double GAIN_DB = -12.0;
    automated["automationLanes"] =
        Json::array({Json{{"laneId", "m"},
                          {"trackId", nullptr},
                          {"target", {{"kind", "master"}, {"param", "gain"}}},
                          {"points", Json::array({Json{{"timeBeats", 0.0}, {"value", GAIN_DB}}})}}});
    const auto first_block = [&](const std::string& name, const Json& plan) {
        const std::string path = tmp.file(name + ".wav");
        Json params = render_params(path, 0.25, {{"mode", "hard_cut"}}, play_from());
        params["playbackPlan"] = plan;
        call(host, name, params);
        Sound sound = read_with_libsndfile(path);
        // Keeps the 512 interleaved samples of the first 256-frame block. If the file could not be
        // read this pads with zeros instead, so both vectors have the same length and the loop
        // below can index them together.
        sound.samples.resize(2 * 256);
        return sound.samples;
    };
    const std::vector<float> unscaled = first_block("plain", plain);
    const std::vector<float> scaled = first_block("automated", automated);
    const double gain = std::pow(10.0, GAIN_DB / 20.0);
    std::size_t sounding = 0;
    for (std::size_t i = 0; i < unscaled.size(); ++i) {
        // Near zero crossings the quotient would magnify tiny differences, and an exact zero would
        // divide by zero, so those samples are left out.
        if (std::fabs(unscaled[i]) < 1e-4F) continue;
        ++sounding;
        EXPECT_NEAR(scaled[i] / unscaled[i], gain, 0.01) << "frame " << i / 2;
    }
    // Without this count a silent render would pass, because every sample would have been skipped
    // and nothing compared.
    EXPECT_GT(sounding, 100u) << "the note sounds in the first block";
}

}  // namespace

}  // namespace offline_sound_test
