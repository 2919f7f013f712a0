// The sidecar on the null device as the live sound tests drive it: replies
// are read past the periodic diagnostics events, whose output peaks are what
// the tests measure.
// Threads: the test's own thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stdio_sidecar.h"

namespace null_device_sidecar {

struct NullDeviceSidecar {
    test_support::ChildProcess host{ORVO_AUDIO_HOST_BIN, options()};
    std::uint64_t sequence = 0;  // of the last command batch

    static test_support::SpawnOptions options() {
        test_support::SpawnOptions o = test_support::null_device_sidecar({"ORVO_AUDIO_HOST_DEBUG_LATCH"});
        o.skip_lines_starting_with.clear();  // the diagnostics events carry the output peak
        return o;
    }
    static bool is_event(const std::string& line) { return line.starts_with(test_support::DIAGNOSTICS_EVENT_PREFIX); }

    nlohmann::json ask(const std::string& line) {
        EXPECT_TRUE(host.write_line(line));
        for (;;) {
            // Generous: a configure at 192 kHz lays out every effect's rings,
            // which under the sanitizers on two busy cores took over 10 s.
            auto next = host.read_line(std::chrono::seconds(60));
            if (!next) {
                ADD_FAILURE() << "no reply to " << line;
                return nlohmann::json();
            }
            if (!is_event(*next)) return nlohmann::json::parse(*next);
        }
    }
    // A command batch with the next sequence number, tried again while the
    // engine's queue has no room.
    void batch(const std::string& commands) {
        ++sequence;
        nlohmann::json reply;
        for (int attempt = 0; attempt < 200; ++attempt) {
            reply = ask(R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":)" +
                        std::to_string(sequence) + R"(,"commands":[)" + commands + "]}}");
            if (reply["ok"] == true) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << reply.dump();
    }
    // The output peaks of the diagnostics events that arrive within `span`,
    // up to the first one for which `enough` holds.
    template <class Enough>
    std::vector<float> peaks_until(std::chrono::milliseconds span, Enough enough) {
        using Clock = std::chrono::steady_clock;
        std::vector<float> peaks;
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            auto line = host.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
            if (!line || !is_event(*line)) continue;
            peaks.push_back(nlohmann::json::parse(*line)["payload"]["peakOutput"].get<float>());
            if (enough(peaks.back())) break;
        }
        return peaks;
    }
    std::vector<float> peaks_for(std::chrono::milliseconds span) {
        return peaks_until(span, [](float) { return false; });
    }
    // The audio the stream has rendered, from a diagnostics payload: its
    // callbacks times its buffer, at its rate.
    static double rendered_seconds(const nlohmann::json& payload) {
        return payload["processCount"].get<double>() * payload["bufferFrames"].get<double>() /
               payload["sampleRate"].get<double>();
    }
    // An output peak, and the audio the stream had rendered when it was read.
    struct Peak {
        float peak = 0.0f;
        double seconds = 0.0;  // the stream's callbacks times its buffer, at its rate
    };
    // The output peaks of the diagnostics events until the stream has
    // rendered `seconds` of audio from the first of them. A loaded machine
    // skips callbacks of the null device, so a span of the wall clock may
    // hold much less audio than it lasts.
    std::vector<Peak> peaks_over_audio(double seconds) {
        using Clock = std::chrono::steady_clock;
        std::vector<Peak> peaks;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            auto line = host.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!line || !is_event(*line)) continue;
            const auto payload = nlohmann::json::parse(*line)["payload"];
            peaks.push_back({payload["peakOutput"].get<float>(), rendered_seconds(payload)});
            if (peaks.back().seconds - peaks.front().seconds >= seconds) return peaks;
        }
        ADD_FAILURE() << "the stream did not render " << seconds << " s within a minute";
        return peaks;
    }
    // "tailActiveCount" from a "diagnostics" request.
    int tails() { return ask(R"({"id":"d","type":"diagnostics"})")["payload"]["tailActiveCount"].get<int>(); }
    // Asks every 50 ms until the tails have rung (counted above 0) and then
    // stopped (0), while the stream renders at most `audio_seconds` from the
    // first ask: a tail rings out as audio plays, which on a loaded machine
    // is much less than the wall clock shows. A stream that no longer
    // renders is given up on after a minute.
    struct TailWatch {
        bool rang = false;
        bool stopped = false;
    };
    TailWatch watch_tails_stop(double audio_seconds) {
        TailWatch watch;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        double first = -1.0;
        while (!watch.stopped && std::chrono::steady_clock::now() < deadline) {
            const auto payload = ask(R"({"id":"d","type":"diagnostics"})")["payload"];
            const int n = payload["tailActiveCount"].get<int>();
            watch.rang = watch.rang || n > 0;
            watch.stopped = watch.rang && n == 0;
            const double at = rendered_seconds(payload);
            if (first < 0.0) first = at;
            if (at - first >= audio_seconds) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return watch;
    }
};

}  // namespace null_device_sidecar
