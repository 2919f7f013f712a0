#pragma once
// Messages to the event loop and the unbounded channel that carries them:
// many senders (reader threads, job threads), one receiver (the event loop).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "audio/preview_library.h"
#include "control/protocol.h"
#include "offline/analysis_jobs.h"
#include "samples/listening_decode_jobs.h"
#include "samples/sample_registration_jobs.h"
#include "samples/sound_candidate_jobs.h"

namespace host {

struct HostCommand {
    // A request line read from the control channel (or the "invalid_request"
    // pseudo request for an unusable line that showed an id).
    struct Request {
        protocol::Request request;
    };
    // End of the control input or a read error.
    struct InputClosed {};
    // Job results, applied on the loop by their subsystems.
    using SampleRegistrationFinished = sample_registration_jobs::SampleRegistrationFinished;
    using NormalizeJobFinished = sound_candidate_jobs::NormalizeJobFinished;
    using ListeningJobFinished = listening_decode_jobs::ListeningJobFinished;
    using PreviewLoaded = preview_library::PreviewLoaded;
    using AnalyzeJobFinished = analysis_jobs::AnalyzeJobFinished;
    using Variant = std::variant<Request, InputClosed, SampleRegistrationFinished, NormalizeJobFinished,
                                 ListeningJobFinished, PreviewLoaded, AnalyzeJobFinished>;

    Variant value;
};

namespace detail {
struct ChannelState {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<HostCommand> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

class CommandSender {
public:
    CommandSender() = default;
    CommandSender(const CommandSender& other);
    CommandSender(CommandSender&& other) noexcept;
    CommandSender& operator=(CommandSender other) noexcept;
    ~CommandSender();

    // Fails ("sending on a closed channel") once the receiver is gone.
    std::expected<void, std::string> send(HostCommand command) const;

private:
    friend std::pair<CommandSender, class CommandReceiver> command_channel();
    explicit CommandSender(std::shared_ptr<detail::ChannelState> state);
    std::shared_ptr<detail::ChannelState> state_;
};

class CommandReceiver {
public:
    enum class Status { Received, Timeout, Disconnected };
    struct Result {
        Status status;
        std::optional<HostCommand> command;
    };

    CommandReceiver(CommandReceiver&&) noexcept = default;
    CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
    ~CommandReceiver();

    // Waits at most `timeout` on the monotonic clock. Disconnected only when
    // the queue is empty and every sender is gone.
    Result recv_timeout(std::chrono::milliseconds timeout);

private:
    friend std::pair<CommandSender, CommandReceiver> command_channel();

    // A job's result handed to the event loop as a host command; a loop that is
    // gone (a closed channel) drops it.
    template <class Result>
    std::function<void(Result)> send_to_loop(CommandSender sender) {
        return [sender = std::move(sender)](Result result) { (void)sender.send(HostCommand{std::move(result)}); };
    }
    explicit CommandReceiver(std::shared_ptr<detail::ChannelState> state);
    std::shared_ptr<detail::ChannelState> state_;
};

std::pair<CommandSender, CommandReceiver> command_channel();

// A job's result handed to the event loop as a host command; a loop that is
// gone (a closed channel) drops it.
template <class Result>
std::function<void(Result)> send_to_loop(CommandSender sender) {
    return [sender = std::move(sender)](Result result) { (void)sender.send(HostCommand{std::move(result)}); };
}

}  // namespace host
