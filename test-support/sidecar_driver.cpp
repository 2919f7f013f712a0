/*
 * Sorts the sidecar's stdout lines into replies, kept by id, and events, queued in arrival order.
 * read_one does the sorting, and the waiting calls run it until what they want has turned up or
 * their time is over. Waiting for a reply therefore loses no event, and waiting for an event loses
 * no reply. The latch calls are ordinary requests built on top of this.
 */
#include "sidecar_driver.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Compared as plain text before any parsing, so it matches events whose "type" is the first key,
// with no spaces.
constexpr const char* EVENT_PREFIX = R"({"type":"event")";

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

}  // namespace

SidecarDriver::SidecarDriver(const std::string& program, const SpawnOptions& options) : child_(program, options) {}

std::optional<std::string> SidecarDriver::reply(const std::string& id, std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
        if (const auto it = replies_.find(id); it != replies_.end()) {
            std::string line = std::move(it->second);
            // A reply is handed out once; asking again for the same id waits for a new line.
            replies_.erase(it);
            return line;
        }
        if (!read_one(deadline)) return std::nullopt;
    }
}

std::optional<std::string> SidecarDriver::request(const json& request, std::chrono::milliseconds patience) {
    if (!send(request)) return std::nullopt;
    return reply(request.at("id").get<std::string>(), patience);
}

bool SidecarDriver::no_reply_yet(const std::string& id) {
    // Each line that arrives starts a new 50 ms wait, so this ends after 50 ms of silence or at
    // the end of output.
    while (read_one(Clock::now() + std::chrono::milliseconds(50))) {}
    return !replies_.contains(id);
}

// Events leave the queue as they are looked at, also when the call ends with none. The patience
// covers the whole call, not each event.
std::optional<std::vector<json>> SidecarDriver::events_until(const std::function<bool(const json&)>& wanted,
                                                             std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    std::vector<json> passed;
    for (;;) {
        while (events_.empty())
            if (!read_one(deadline)) return std::nullopt;
        passed.push_back(json::parse(events_.front()));
        events_.pop_front();
        if (wanted(passed.back())) return passed;
    }
}

json SidecarDriver::latch(const std::string& point, const json& extra) {
    json r = {{"id", next_id("latch")}, {"type", "debug_latch"}, {"point", point}};
    // Keys in `extra` replace those set above, even "id"; request reads the id after the merge, so
    // it still waits for the right reply.
    r.update(extra);
    const auto line = request(r);
    if (!line) throw std::runtime_error("no reply to " + r.dump());
    json parsed = json::parse(*line);
    // A reply without "ok" counts as refused, since the lookup then yields null.
    if (parsed["ok"] != true) throw std::runtime_error("debug_latch refused: " + *line);
    return parsed.at("payload");
}

// Each attempt is a full latch request with a fresh id. A false result took at least 5 ms per
// attempt, so 200 attempts last a second or more.
bool SidecarDriver::held(const std::string& key, const std::string& point, int attempts) {
    for (int i = 0; i < attempts; ++i) {
        const json payload = latch(point);  // kept: the loop reads into it
        for (const auto& k : payload.at("held"))
            if (k == key) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::vector<std::string> SidecarDriver::thread_names() const {
    std::vector<std::string> names;
    const std::filesystem::path tasks = "/proc/" + std::to_string(child_.pid()) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // A thread that ends during the listing leaves its file unreadable and adds an empty name.
        names.push_back(name);
    }
    return names;
}

bool SidecarDriver::read_one(Clock::time_point deadline) {
    const auto left = left_until(deadline);
    // Less than a whole millisecond left counts as none.
    if (left.count() <= 0) return false;
    auto line = child_.read_line(left);
    if (!line) return false;
    if (line->starts_with(EVENT_PREFIX)) {
        events_.push_back(std::move(*line));
    } else {
        // The id is copied out before the line is moved into the map. A line that is not JSON or
        // has no string id throws, and a second reply under a waiting id replaces the first.
        std::string id = json::parse(*line).at("id").get<std::string>();
        replies_[std::move(id)] = std::move(*line);
    }
    return true;
}

}  // namespace test_support
