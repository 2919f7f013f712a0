/*
 * Passes host commands from many threads to one receiver through a mutex-guarded queue that
 * `command_channel` creates and both ends share. Living senders are counted and the receiver's end
 * clears a flag, both under the queue's lock, so either side can tell when the other is gone. A
 * send pushes and wakes the receiver, which takes commands in the order they were queued.
 */
#include "host_command.h"

#include <new>
#include <thread>

#include "support/logging.h"

namespace host {
namespace {

// One first try plus 100 retries, with 100 pauses of 20 ms between them: a send gives up after
// about 2 seconds of waiting.
constexpr int SEND_ATTEMPTS = 100;
constexpr auto SEND_RETRY_PAUSE = std::chrono::milliseconds(20);

}  // namespace

CommandSender::CommandSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->lock);
    ++state_->senders;
}

CommandSender::CommandSender(const CommandSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->lock);
    ++state_->senders;
}

// The count moves with the pointer; the emptied source is skipped by its destructor.
CommandSender::CommandSender(CommandSender&& other) noexcept : state_(std::move(other.state_)) {}

// The by-value parameter is already counted, so after the swap its destructor gives up the old
// channel's count.
CommandSender& CommandSender::operator=(CommandSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
}

CommandSender::~CommandSender() {
    if (!state_) return;
    std::lock_guard lock(state_->lock);
    // Wakes a waiting receiver so that it reports Disconnected without sitting out its timeout.
    if (--state_->senders == 0) state_->ready.notify_all();
}

std::expected<void, std::string> CommandSender::send(HostCommand command) const {
    if (!state_) return std::unexpected(std::string("sending on a closed channel"));
    // A job's result settles its place in the loop's books (a ticket, a load
    // in flight), so a queue that cannot grow right now is tried again; a
    // failed push leaves the command whole.
    for (int attempt = 0;; ++attempt) {
        try {
            // The lock ends with the try block, so the receiver can drain the queue during the
            // pause.
            std::lock_guard lock(state_->lock);
            if (!state_->receiver_alive) return std::unexpected(std::string("sending on a closed channel"));
            state_->queue.push_back(std::move(command));
            break;
        } catch (const std::bad_alloc&) {
            if (attempt == SEND_ATTEMPTS) return std::unexpected(std::string(OUT_OF_MEMORY));
        }
        std::this_thread::sleep_for(SEND_RETRY_PAUSE);
    }
    state_->ready.notify_one();
    return {};
}

CommandReceiver::CommandReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

CommandReceiver::~CommandReceiver() {
    if (!state_) return;
    // Declared before the lock, hence destroyed after it: the dropped commands' destructors run
    // with the mutex free.
    std::deque<HostCommand> dropped;
    std::lock_guard lock(state_->lock);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
}

CommandReceiver::Result CommandReceiver::recv_timeout(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(state_->lock);
    for (;;) {
        // Checked before the sender count, so commands left by departed senders are still
        // delivered.
        if (!state_->queue.empty()) {
            HostCommand command = std::move(state_->queue.front());
            state_->queue.pop_front();
            return {Status::Received, std::move(command)};
        }
        if (state_->senders == 0) return {Status::Disconnected, std::nullopt};
        // The fixed deadline keeps spurious wake-ups from lengthening the wait; a command that
        // arrives right at the timeout is picked up by the next pass.
        if (state_->ready.wait_until(lock, deadline) == std::cv_status::timeout && state_->queue.empty()) {
            if (state_->senders == 0) return {Status::Disconnected, std::nullopt};
            return {Status::Timeout, std::nullopt};
        }
    }
}

std::pair<CommandSender, CommandReceiver> command_channel() {
    auto state = std::make_shared<detail::ChannelState>();
    return {CommandSender(state), CommandReceiver(state)};
}

}  // namespace host
