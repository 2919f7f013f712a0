// The main job, shown end to end: starts the sidecar in stdio mode, configures
// the engine, opens the default output device, plays a short phrase through
// "command_batch", prints the diagnostics' voice count and meters, and shuts
// the sidecar down. Prints one readable line per step. With --analyze-offline
// it instead asks the sidecar to analyse a short plan offline and prints its
// loudness, true peak, key and tempo.
//
// usage: orvo-demo <orvo-audio-host binary> [--analyze-offline]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "process_harness.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Serves as the live track's id in `run` and as "engineTrackId" in the offline plan. Every note
// command must carry the id that the "upsert_track" command created.
constexpr std::uint32_t TRACK = 1;

// Owns the child process and pairs requests with replies, one request at a time. `ask` blocks
// until its own reply arrives, and any other line it reads on the way is dropped, not kept for a
// later call.
class Sidecar {
public:
    // `options()` is static, so it can be called here while the object is still being built.
    explicit Sidecar(const std::string& program) : child_(program, options()) {}

    // The reply to `request` (events and other lines are passed over), or none.
    std::optional<json> ask(json request) {
        // Ids are "1", "2", "3" and so on, sent as strings because the reply is matched as a
        // string. A late reply to an earlier request carries a lower number and is passed over.
        const std::string id = std::to_string(++counter_);
        request["id"] = id;
        if (!child_.write_line(request.dump())) return std::nullopt;
        // One deadline covers the whole wait. Each read gets only the time that is left, so a
        // steady flow of events cannot stretch the wait past about 30 s.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line = child_.read_line(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!line) break;
            // With exceptions turned off, a line that is not JSON parses to a discarded value.
            // That value is not an object, so the next check skips it.
            json reply = json::parse(*line, nullptr, false);
            if (reply.is_object() && reply.value("id", "") == id) return reply;
        }
        return std::nullopt;
    }

    // Gives the exit status, or an empty result that `run` prints as "no status". Ask for
    // "shutdown" first, as both callers do, so that the child has a reason to exit within the 10
    // s.
    std::optional<int> wait() { return child_.wait(10s); }
    std::string log() { return child_.read_stderr(); }

private:
    static test_support::SpawnOptions options() {
        test_support::SpawnOptions o;
        o.args = {"--stdio"};
        o.env["ORVO_AUDIO_HOST_LOG"] = "warn";  // the demo prints its own lines
        return o;
    }

    test_support::ChildProcess child_;
    int counter_ = 0;
};

// Meant for a reply that `ok` has just rejected. With no reply at all it says so; otherwise the
// reply must hold an "error" object, whose absent fields print as "?".
std::string describe_error(const std::optional<json>& reply) {
    if (!reply) return "no reply";
    const json& error = (*reply)["error"];
    return fmt::format("{}: {}", error.value("code", "?"), error.value("message", "?"));
}

// A reply without an "ok" member counts as a failure, and so does no reply, so callers may read
// "payload" only after this returns true.
bool ok(const std::optional<json>& reply) { return reply && reply->value("ok", false); }

// Wraps a JSON array of commands in the request envelope. `commands` is taken by value and moved
// in, so a caller passing a named array keeps its own copy.
json batch(std::uint64_t sequence, json commands) {
    return {{"type", "command_batch"},
            {"batch", {{"version", 4}, {"sequence", sequence}, {"commands", std::move(commands)}}}};
}

// Equal temperament around note 69 = 440 Hz, with 12 steps doubling the frequency. Note 60 gives
// 440 * 2^(-9/12), about 261.6 Hz, and note 57 gives 220 Hz.
double midi_hz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

// Note 60 gives index 0 and octave 60 / 12 - 1 = 4, so "C4"; note 69 gives index 9, so "A4". The
// note must not be negative, since the remainder is used as an index.
std::string note_name(int note) {
    static const char* const names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    return fmt::format("{}{}", names[note % 12], note / 12 - 1);
}

// Converts a linear level to decibels: 1.0 gives 0.0 and 0.5 gives -6.0. The negated test also
// catches NaN, along with zero and negative levels that have no logarithm.
std::string decibels(double level) {
    if (!(level > 0.0)) return "-inf dBFS";
    return fmt::format("{:.1f} dBFS", 20.0 * std::log10(level));
}

// Prints the diagnostics' voice count, meters and stream figures.
bool print_diagnostics(Sidecar& host, const char* moment) {
    // A refused request is printed and returned as false, but `run` ignores the result, so missing
    // diagnostics do not stop the demo.
    const auto reply = host.ask({{"type", "request_diagnostics"}});
    if (!ok(reply)) {
        fmt::print("diagnostics ({}): {}\n", moment, describe_error(reply));
        return false;
    }
    const json& d = (*reply)["payload"];
    fmt::print("diagnostics ({}): {} synth voice(s), {} sampler voice(s) sounding\n", moment,
               d.value("activeSynthVoiceCount", 0), d.value("activeSamplerVoiceCount", 0));
    fmt::print("  output meters: peak {}, rms {}\n", decibels(d.value("peakOutput", 0.0)),
               decibels(d.value("rmsOutput", 0.0)));
    fmt::print("  stream: {} callbacks, {} underrun(s), {} lock miss(es)\n", d.value("processCount", 0),
               d.value("underrunCount", 0), d.value("callbackLockMissCount", 0));
    return true;
}

int run(const std::string& program) {
    Sidecar host(program);
    // Prints the reason followed by the sidecar's stderr, then returns 1 so that a step can end
    // `run` with `return fail(...)`.
    const auto fail = [&](const std::string& what) {
        fmt::print(stderr, "demo: {}\n{}", what, host.log());
        return 1;
    };

    const auto version = host.ask({{"type", "version"}});
    if (!ok(version)) return fail("version: " + describe_error(version));
    const json& v = (*version)["payload"];
    fmt::print("sidecar {} (protocol {}), {} {}\n", v.value("hostVersion", "?"), v.value("protocolVersion", 0),
               v.value("platform", "?"), v.value("arch", "?"));

    const json config = {{"version", 4},  {"sampleRate", 48000},     {"blockSize", 256}, {"maxTracks", 4},
                         {"maxBuses", 2}, {"maxEffectsPerTrack", 2}, {"maxVoices", 16}};
    const auto configured = host.ask({{"type", "configure"}, {"config", config}});
    if (!ok(configured)) return fail("configure: " + describe_error(configured));
    // The printed figures come from the configuration in the reply, not from the local `config`,
    // so they show what the sidecar reports having taken.
    const json& echo = (*configured)["payload"]["config"];
    fmt::print("configured: {} Hz, blocks of {} frames, up to {} tracks and {} voices\n", echo.value("sampleRate", 0.0),
               echo.value("blockSize", 0), echo.value("maxTracks", 0), echo.value("maxVoices", 0));

    const auto opened = host.ask({{"type", "open_device"}});
    if (!ok(opened)) return fail("open_device: " + describe_error(opened));
    const json& device = (*opened)["payload"];
    // The name falls back to the device id, and then to "?" when neither is present.
    fmt::print("output device: \"{}\" at {} Hz, {} frames per buffer\n",
               device.value("deviceName", device.value("deviceId", "?")), device.value("sampleRate", 0),
               device.value("bufferFrames", 0));

    // The stream's first buffers install the configured engine: until then a
    // batch is refused.
    std::uint64_t sequence = 1;
    json setup = json::array({{{"type", "upsert_track"}, {"track", {{"id", TRACK}, {"gain", 0.8}}}},
                              {{"type", "set_transport"}, {"playing", true}}});
    std::optional<json> accepted;
    // `accepted` starts empty, so the first attempt always runs. Each retry sends the same
    // sequence number, 1, and a fresh copy of `setup`; the number moves on only after this batch
    // is accepted. The pauses add up to at most 300 * 10 ms = 3 s, besides the time spent waiting
    // for replies.
    for (int attempt = 0; attempt < 300 && !ok(accepted); ++attempt) {
        accepted = host.ask(batch(sequence, setup));
        if (!ok(accepted)) std::this_thread::sleep_for(10ms);
    }
    if (!ok(accepted)) return fail("command_batch: " + describe_error(accepted));
    fmt::print("engine ready: track {} added, transport playing\n", TRACK);

    // A rising C major arpeggio and its octave, each note held 250 ms.
    const int phrase[] = {60, 64, 67, 72};
    int voice = 0;
    // Each note gets a new voice id, 1 to 4, and a new sequence number, 2 to 5. The first batch
    // holds one command; each later one holds two, the release of the previous voice and the start
    // of the next, so both changes travel together.
    for (const int note : phrase) {
        json commands = json::array();
        // At this point `voice` is still the id of the previous note, so the release has to be
        // queued before the increment. It is 0 before the first note, when there is nothing to
        // release.
        if (voice > 0) commands.push_back({{"type", "synth_note_off"}, {"trackId", TRACK}, {"voiceId", voice}});
        ++voice;
        commands.push_back({{"type", "synth_note_on"},
                            {"layer",
                             {{"trackId", TRACK},
                              {"voiceId", voice},
                              {"frequencyHz", midi_hz(note)},
                              {"waveform", "triangle"},
                              {"gain", 0.5}}}});
        const auto sent = host.ask(batch(++sequence, commands));
        if (!ok(sent)) return fail("command_batch: " + describe_error(sent));
        fmt::print("note {} ({:.1f} Hz): {} command(s) executed\n", note_name(note), midi_hz(note),
                   (*sent)["payload"].value("executedCommands", 0));
        std::this_thread::sleep_for(250ms);
        // The third note (67) is still held here: its release goes out with the next batch.
        // Comparing by pitch works because the four pitches differ.
        if (note == phrase[2]) print_diagnostics(host, "mid-phrase");
    }
    // Voice 4 has no later note to carry its release, so this command ends it. The pause that
    // follows gives the sound time to fade before the second reading.
    const auto released = host.ask(batch(++sequence, json::array({{{"type", "all_notes_off"}}})));
    if (!ok(released)) return fail("command_batch: " + describe_error(released));
    std::this_thread::sleep_for(500ms);
    print_diagnostics(host, "after the release");

    const auto bye = host.ask({{"type", "shutdown"}});
    if (!ok(bye)) return fail("shutdown: " + describe_error(bye));
    const auto status = host.wait();
    // An empty optional also differs from 0, so a sidecar that gives no status in time is reported
    // as a failure too.
    if (status != 0)
        return fail(fmt::format("the sidecar exited with {}", status ? std::to_string(*status) : "no status"));
    fmt::print("shut down cleanly\n");
    return 0;
}

// Two bars of an A minor arpeggio in eighth notes at 120 BPM on one synth track.
json arpeggio_plan() {
    const int notes[] = {57, 60, 64, 69};
    json events = json::array();
    // Sixteen events half a beat apart fill 8 beats, two bars of 4/4. Event 5 plays `notes[1]` =
    // 60 at beat 2.5 with voice id 6. Each lasts 0.4 beats, which leaves a 0.1 beat gap (50 ms at
    // 120 BPM) before the next.
    for (int i = 0; i < 16; ++i) {
        const int note = notes[i % 4];
        const std::string id = fmt::format("n{}", i);
        events.push_back({{"kind", "synth"},
                          {"eventId", id},
                          {"key", id},
                          {"pitch", note},
                          {"startBeats", i * 0.5},
                          {"durationBeats", 0.4},
                          {"velocity", 100},
                          {"voiceId", i + 1},
                          {"frequencyHz", midi_hz(note)}});
    }
    // The lane's 8 beats must cover the last event, which starts at 7.5 and ends at 7.9.
    json lane = {{"clipId", "arpeggio"},
                 {"contentOffsetBeats", 0.0},
                 {"startBeat", 0.0},
                 {"lengthBeats", 8.0},
                 {"events", std::move(events)}};
    json track = {{"trackId", "lead"},
                  {"engineTrackId", TRACK},
                  {"gain", 0.8},
                  {"pan", 0.0},
                  {"mute", false},
                  {"solo", false},
                  {"effects", json::array()},
                  {"latencySamples", nullptr},
                  {"pdcDelaySeconds", nullptr},
                  {"instrument", {{"kind", "synth"}, {"presetId", "demo"}, {"patch", nullptr}}},
                  {"eventLanes", json::array({std::move(lane)})}};
    json tempo = {{"startBeat", 0.0}, {"bpm", 120.0}, {"timeSignatureNumerator", 4}, {"timeSignatureDenominator", 4}};
    return {{"schemaVersion", 3},
            {"engineAbiVersion", 4},
            {"revisionId", "demo-arpeggio"},
            {"tempoMap", json::array({std::move(tempo)})},
            {"tracks", json::array({std::move(track)})},
            {"automationLanes", json::array()}};
}

// "value" of a measurement with its unit, or "n/a" when it is null.
std::string measured(const json& m, const char* unit) {
    // A value that is absent, null or not a number, or a measurement that is not an object, ends
    // as "n/a".
    const json v = m.is_object() ? m.value("value", json()) : json();
    return v.is_number() ? fmt::format("{:.1f} {}", v.get<double>(), unit) : "n/a";
}

// The text starts with a space and is empty when there is no number, so callers can append it
// directly to a figure.
std::string confidence(const json& estimate) {
    const json c = estimate.is_object() ? estimate.value("confidence", json()) : json();
    return c.is_number() ? fmt::format(" (confidence {:.2f})", c.get<double>()) : "";
}

int run_offline_analysis(const std::string& program) {
    Sidecar host(program);
    const json config = {{"version", 4},  {"sampleRate", 48000},     {"blockSize", 256}, {"maxTracks", 4},
                         {"maxBuses", 2}, {"maxEffectsPerTrack", 2}, {"maxVoices", 16}};
    // The request carries its own configuration and plan, so no "configure" or "open_device" comes
    // first. The 4 s range is the plan's length: 8 beats at 0.5 s each. A change to the plan's
    // tempo or length must be matched here.
    const auto reply = host.ask({{"type", "analyze_offline"},
                                 {"config", config},
                                 {"playbackPlan", arpeggio_plan()},
                                 {"target", {{"kind", "mix"}}},
                                 {"rangeStartSeconds", 0},
                                 {"rangeEndSeconds", 4},
                                 {"tailPolicy", {{"mode", "hard_cut"}}}});
    if (!ok(reply)) {
        fmt::print(stderr, "demo: analyze_offline: {}\n{}", describe_error(reply), host.log());
        return 1;
    }
    // Missing members read as empty objects.
    const auto member = [](const json& j, const char* key) {
        return j.is_object() ? j.value(key, json::object()) : json::object();
    };
    // Each lookup returns a copy and accepts a non-object, so the nested calls reach "master" or
    // an empty object without a check at each level.
    const json master = member(member(*reply, "payload"), "master");
    const json level = member(master, "level");
    fmt::print("offline analysis of a plan (A minor arpeggio, eighth notes at 120 BPM, 4 s):\n");
    fmt::print("  integrated loudness {}\n", measured(member(level, "integratedLoudness"), "LUFS"));
    fmt::print("  true peak {}\n", measured(member(level, "truePeak"), "dBTP"));
    const json key = member(master, "key");
    if (key.value("status", "") == "detected") {
        fmt::print("  key: {} {}{}\n", key.value("tonic", "?"), key.value("mode", "?"), confidence(key));
    } else {
        fmt::print("  key: no clear key\n");
    }
    const json tempo = member(master, "tempo");
    if (tempo.value("status", "") == "detected") {
        // Tempo keeps its value and confidence together inside "bpm", whereas the key's confidence
        // sits beside its tonic and mode.
        fmt::print("  tempo: {}{}\n", measured(member(tempo, "bpm"), "BPM"), confidence(member(tempo, "bpm")));
    } else {
        fmt::print("  tempo: no clear tempo\n");
    }
    (void)host.ask({{"type", "shutdown"}});
    // The reply to "shutdown" is ignored because the exit status decides the result. An empty
    // status does not equal 0, so it returns 1.
    return host.wait() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The count is tested before `argv[2]` is read. A third argument other than the flag leaves
    // `analyze` false and leads to the usage text and exit code 2; a failed job returns 1.
    const bool analyze = argc == 3 && std::string(argv[2]) == "--analyze-offline";
    if (argc != 2 && !analyze) {
        std::fprintf(stderr, "usage: orvo-demo <orvo-audio-host binary> [--analyze-offline]\n");
        return 2;
    }
    return analyze ? run_offline_analysis(argv[1]) : run(argv[1]);
}
