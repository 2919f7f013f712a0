#pragma once
// A Host served in process: its replies go to a pipe the test reads, its job
// results arrive on a command channel the test drains, and requests go
// straight to the sample handlers (or "configure", or the device requests of
// an attached output side), as the event loop would send them.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_setup.h"
#include "host.h"
#include "samples/sample_requests.h"

namespace host_harness {

using namespace std::chrono_literals;

class HostHarness {
public:
    explicit HostHarness(bool latch_enabled = false) : host(std::make_shared<debug_latch::DebugLatch>(latch_enabled)) {
        if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        host.writer = host::OutboundWriter(std::make_unique<host::FdSink>(fds_[1], true));
        auto [sender, receiver] = host::command_channel();
        host.command_sender = std::move(sender);
        receiver_.emplace(std::move(receiver));
    }
    ~HostHarness() { ::close(fds_[0]); }

    // Dispatches one request line.
    void send(const nlohmann::json& line) {
        auto request = protocol::parse_request(line.dump());
        ASSERT_TRUE(request) << line.dump();
        const std::string& type = request->type;
        namespace sr = sample_requests;
        if (type == "configure") host.handle_configure(*request);
        else if (type == "register_sample_asset") sr::handle_register_sample_asset(host.sample_host(), *request);
        else if (type == "unregister_sample_asset") sr::handle_unregister_sample_asset(host.sample_host(), *request);
        else if (type == "probe_sample_file") sr::handle_probe_sample_file(host.sample_host(), *request);
        else if (type == "decode_listening_pcm") sr::handle_decode_listening_pcm(host.sample_host(), *request);
        else if (type == "cancel_decode_listening_pcm")
            sr::handle_cancel_decode_listening_pcm(host.sample_host(), *request);
        else if (type == "normalize_sound_candidate")
            sr::handle_normalize_sound_candidate(host.sample_host(), *request);
        else if (type == "cancel_normalize_sound_candidate")
            sr::handle_cancel_normalize_sound_candidate(host.sample_host(), *request);
        else if (type == "open_device" || type == "start_calibration" || type == "render_offline")
            host.handle_request(std::move(*request));
        else FAIL() << "no handler for " << type;
    }

    // Waits for the next job result and applies it as the event loop does;
    // false when none came in time.
    bool apply_next(std::chrono::milliseconds timeout = 20s) {
        auto next = receive(timeout);
        if (!next) return false;
        apply(std::move(*next));
        return true;
    }
    // The next job result, left for the test to apply when it chooses (a loop
    // busy with requests meanwhile); none when none came in time.
    std::optional<host::HostCommand> receive(std::chrono::milliseconds timeout = 20s) {
        auto next = receiver_->recv_timeout(timeout);
        if (next.status != host::CommandReceiver::Status::Received) return std::nullopt;
        return std::move(next.command);
    }
    void apply(host::HostCommand result) {
        std::visit(
            [&](auto& command) {
                using T = std::decay_t<decltype(command)>;
                if constexpr (std::is_same_v<T, host::HostCommand::SampleRegistrationFinished>) {
                    sample_requests::on_registration_finished(host.sample_host(), std::move(command));
                } else if constexpr (std::is_same_v<T, host::HostCommand::NormalizeJobFinished>) {
                    sample_requests::on_normalize_finished(host.sample_host(), std::move(command));
                } else if constexpr (std::is_same_v<T, host::HostCommand::ListeningJobFinished>) {
                    sample_requests::on_listening_finished(host.sample_host(), std::move(command));
                } else {
                    ADD_FAILURE() << "unexpected host command";
                }
            },
            result.value);
    }

    // The next reply line, or none when nothing was written in time.
    std::optional<nlohmann::json> reply(std::chrono::milliseconds timeout = 2s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                last_line = line;
                return nlohmann::json::parse(line);
            }
            char chunk[4096];
            const ssize_t n = ::read(fds_[0], chunk, sizeof chunk);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fds_[0], POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }
    // Sends and returns the immediate reply.
    nlohmann::json answer(const nlohmann::json& line) {
        send(line);
        auto r = reply();
        EXPECT_TRUE(r.has_value()) << "no reply to " << line.dump();
        return r.value_or(nlohmann::json());
    }
    // Applies the next job result (or `received`) and returns the reply it wrote.
    nlohmann::json completion(std::optional<host::HostCommand> received = std::nullopt) {
        if (received) apply(std::move(*received));
        else EXPECT_TRUE(apply_next()) << "no job result arrived";
        auto r = reply();
        EXPECT_TRUE(r.has_value());
        return r.value_or(nlohmann::json());
    }

    host::Host host;
    std::string last_line;  // raw text of the last reply read

private:
    int fds_[2] = {-1, -1};
    std::optional<host::CommandReceiver> receiver_;
    std::string buffer_;
};

inline nlohmann::json configure_line(const std::string& id, double rate) {
    return {{"id", id}, {"type", "configure"}, {"config", test_support::EngineSetup{.sample_rate = rate}.json()}};
}

inline std::string error_code(const nlohmann::json& reply) {
    return reply.contains("error") ? reply["error"]["code"].get<std::string>() : std::string();
}
inline std::string error_message(const nlohmann::json& reply) {
    return reply.contains("error") ? reply["error"]["message"].get<std::string>() : std::string();
}

}  // namespace host_harness
