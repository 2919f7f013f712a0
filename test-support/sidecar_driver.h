#pragma once
// The one driver of a running orvo-audio-host that end-to-end tests and
// benchmarks speak request lines to. Replies may come out of request order
// (jobs answer when they finish), so every stdout line is read here: replies
// are kept by id until asked for, events in arrival order.
// Threads: one object belongs to the test (or benchmark) thread that made it.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_harness.h"

namespace test_support {

class SidecarDriver {
public:
    SidecarDriver(const std::string& program, const SpawnOptions& options);

    // False when the sidecar's input is closed.
    bool send(const std::string& line) { return child_.write_line(line); }
    bool send(const nlohmann::json& request) { return send(request.dump()); }

    // The reply line of `id` (the whole line), none when it does not come
    // within `patience`. A zero patience only looks at lines already read.
    std::optional<std::string> reply(const std::string& id,
                                     std::chrono::milliseconds patience = std::chrono::seconds(10));
    std::optional<std::string> request(const nlohmann::json& request,
                                       std::chrono::milliseconds patience = std::chrono::seconds(10));
    // True when no reply of `id` has arrived; lines already written are read
    // first (until none comes for 50 ms).
    bool no_reply_yet(const std::string& id);

    // Events in arrival order up to and including the first one that
    // `wanted` accepts; none when it does not come.
    std::optional<std::vector<nlohmann::json>> events_until(const std::function<bool(const nlohmann::json&)>& wanted,
                                                            std::chrono::milliseconds patience);

    // `stem` followed by a number never used before by this driver.
    std::string next_id(const std::string& stem) { return stem + std::to_string(++counter_); }

    // The "debug_latch" payload for `point` (the sidecar runs with the latch
    // enabled), `extra` merged into the request. Throws when no success comes.
    nlohmann::json latch(const std::string& point, const nlohmann::json& extra = nlohmann::json::object());
    // Waits (asking the latch again every 5 ms, `attempts` times) until a job
    // is held at `point` under `key`.
    bool held(const std::string& key, const std::string& point, int attempts);

    // The names of the process's threads as the OS knows them.
    std::vector<std::string> thread_names() const;

    ChildProcess& child() { return child_; }

private:
    // Reads one line into the replies or the events; false on timeout or end of output.
    bool read_one(std::chrono::steady_clock::time_point deadline);

    ChildProcess child_;
    std::map<std::string, std::string> replies_;
    std::deque<std::string> events_;
    int counter_ = 0;
};

}  // namespace test_support
