// The refuser of further socket connections: it closes each one unread on a
// thread of its own, and its destructor ends and joins that thread.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "control/transport.h"
#include "process_harness.h"

namespace connection_refuser_test {

namespace {

using namespace std::chrono_literals;

int connect_to(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    return fd;
}

// The bytes received before the peer ended the connection (end of file, or a
// reset for bytes it left unread); none while it stays open past the timeout.
std::optional<std::string> received_until_closed(int fd, std::chrono::milliseconds timeout) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char chunk[256];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return received;
        if (n < 0) return std::nullopt;
        received.append(chunk, static_cast<std::size_t>(n));
    }
}

TEST(ConnectionRefuser, ClosesEveryConnectionUnreadUntilDestroyed) {
    test_support::TempDir dir;
    const std::string path = dir.file("refuse.sock");
    auto listener = transport::prepare_listener(path);
    ASSERT_TRUE(listener.has_value()) << listener.error();
    std::vector<int> clients;
    {
        auto refuser = transport::ConnectionRefuser::start(*listener);
        ASSERT_TRUE(refuser.has_value()) << refuser.error();
        // Silent, and with a line the refuser must not wait for or read.
        for (const std::string bytes : {"", "{\"type\":\"auth\",\"token\":\"t\"}\n", ""}) {
            const int fd = connect_to(path);
            clients.push_back(fd);
            if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            EXPECT_EQ(received_until_closed(fd, 10s), std::optional<std::string>("")) << bytes;
        }
        auto ended = std::async(std::launch::async, [r = std::move(*refuser)]() mutable { auto gone = std::move(r); });
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the destructor did not end the thread";
    }
    // Once it is gone, a connection waits in the backlog again.
    const int waiting = connect_to(path);
    clients.push_back(waiting);
    EXPECT_EQ(received_until_closed(waiting, 200ms), std::nullopt);
    for (const int fd : clients) ::close(fd);
}

}  // namespace

}  // namespace connection_refuser_test
