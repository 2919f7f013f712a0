/*
 * Starts a child with fork and execve, its standard streams on pipes or on descriptors of the
 * caller, and talks to it under deadlines. Stdout and stderr gather in buffers through one helper,
 * fill, and the line and whole-output readers take their text from there. The exit status is kept
 * once the child is reaped, and from then on its pid is neither signalled nor waited for.
 * run_process puts these steps together for a program that runs to its end.
 */
#include "process_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait without limit". Part milliseconds
// are cut off, so 0.9 ms left gives 0 and poll returns at once.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// A child ended by SIGKILL (9) gives 137, as in a shell.
int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const SpawnOptions& options)
    : skip_prefix_(options.skip_lines_starting_with) {
    // Close-on-exec drops the pipe descriptors at execve, while the copies dup2 puts on 0, 1 and 2
    // stay open. A child that kept the write end of its own stdin would never see end of input.
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Build argv and envp before fork: the child may only call async-signal-safe functions.
    std::vector<std::string> argv_store;
    argv_store.push_back(program);
    for (const auto& a : options.args) argv_store.push_back(a);
    std::vector<char*> argv;
    // The pointers go into the strings of argv_store, so the store must be full first: a later
    // push_back could move the strings and leave the pointers dangling.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> env_map;
    if (!options.clear_env) {
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string::npos) env_map[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    // Applied after the inherited variables, so an entry here wins: a value replaces the inherited
    // one and nullopt removes it.
    for (const auto& [k, v] : options.env) {
        if (v) env_map[k] = *v;
        else env_map.erase(k);
    }
    std::vector<std::string> env_store;
    for (const auto& [k, v] : env_map) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(options.stdin_fd >= 0 ? options.stdin_fd : in_pipe[0], 0);
        dup2(options.stdout_fd >= 0 ? options.stdout_fd : out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Restore default signal handling: the parent (a test) may ignore SIGPIPE.
        signal(SIGPIPE, SIG_DFL);
        // The same for the stop signals, which a test run in the background
        // inherits ignored, and none blocked.
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Sets the soft and the hard limit together. A limit that cannot be set ends the child
        // with 126, apart from the 127 of a failed execve.
        if (options.address_space_bytes) {
            const rlimit limit{static_cast<rlim_t>(*options.address_space_bytes),
                               static_cast<rlim_t>(*options.address_space_bytes)};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
        if (options.stack_bytes) {
            rlimit limit{};
            if (getrlimit(RLIMIT_STACK, &limit) != 0) _exit(126);
            // Only the soft limit changes; the hard one is written back as read. Asking for more
            // than the hard limit makes setrlimit fail.
            limit.rlim_cur = static_cast<rlim_t>(*options.stack_bytes);
            if (setrlimit(RLIMIT_STACK, &limit) != 0) _exit(126);
        }
        if (options.file_size_bytes) {
            rlimit limit{};
            if (getrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
            limit.rlim_cur = static_cast<rlim_t>(*options.file_size_bytes);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
            signal(SIGXFSZ, SIG_IGN);  // kept across exec
        }
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which exit would run and flush a second time.
        _exit(127);
    }
    pid_ = pid;
    // The parent must let go of the child's ends: while it held the write ends of stdout and
    // stderr, reads here would never meet end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    stdin_fd_ = in_pipe[1];
    if (options.stdin_fd >= 0) {
        close(stdin_fd_);
        stdin_fd_ = -1;
    }
    stdout_fd_ = out_pipe[0];
    stderr_fd_ = err_pipe[0];
    if (options.stdout_fd >= 0) {
        close(stdout_fd_);
        stdout_fd_ = -1;
        // Marks the stream as ended, so that the readers return at once instead of waiting out
        // their timeouts.
        stdout_closed_ = true;
    }
}

ChildProcess::~ChildProcess() {
    close_stdin();
    // A reaped pid may already belong to another process, so the signal goes out only while no
    // status is known. The blocking waitpid is short after SIGKILL and leaves no zombie.
    if (!exit_status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        waitpid(pid_, &raw, 0);
    }
    if (stdout_fd_ >= 0) close(stdout_fd_);
    if (stderr_fd_ >= 0) close(stderr_fd_);
}

bool ChildProcess::write(const std::string& bytes) {
    if (stdin_fd_ < 0) return false;
    // A test process must survive writing to a child that has exited.
    static const bool ignored = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
    // The pipe may take part of the bytes: if 60 of 100 go in, the next round writes the other 40
    // from offset 60. A full pipe blocks here until the child reads.
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(stdin_fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void ChildProcess::close_stdin() {
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

// Makes one poll and at most one read. False means that nothing was added; `closed` tells the end
// of the stream or a read error from a mere timeout. A hang-up also wakes poll, and the read then
// returns 0.
bool ChildProcess::fill(int fd, std::string& buffer, Clock::time_point deadline, bool& closed) {
    if (closed || fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, remaining_ms(deadline));
    if (r <= 0) return false;
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
        closed = true;
        return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// The buffer is searched before the clock is checked, so lines already read come back even with a
// zero timeout. Skipped lines do not extend the deadline. A last line without a newline stays in
// the buffer, where read_all_stdout finds it.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto nl = stdout_buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = stdout_buffer_.substr(0, nl);
            stdout_buffer_.erase(0, nl + 1);
            if (skipped(line)) continue;
            return line;
        }
        if (stdout_closed_ || Clock::now() >= deadline) return std::nullopt;
        fill(stdout_fd_, stdout_buffer_, deadline, stdout_closed_);
    }
}

std::string ChildProcess::read_all_stdout(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!stdout_closed_ && Clock::now() < deadline) fill(stdout_fd_, stdout_buffer_, deadline, stdout_closed_);
    std::string out;
    out.swap(stdout_buffer_);
    if (skip_prefix_.empty()) return out;
    std::string kept;
    for (std::size_t start = 0; start < out.size();) {
        const std::size_t nl = out.find('\n', start);
        // The newline stays with its line, so the kept lines join up unchanged; a last piece
        // without one runs to the end of the text.
        const std::size_t end = nl == std::string::npos ? out.size() : nl + 1;
        if (!skipped(out.substr(start, end - start))) kept.append(out, start, end - start);
        start = end;
    }
    return kept;
}

bool ChildProcess::skipped(const std::string& line) const {
    return !skip_prefix_.empty() && line.starts_with(skip_prefix_);
}

std::string ChildProcess::read_stderr(bool wait_for_close, std::chrono::milliseconds timeout) {
    auto deadline = wait_for_close ? Clock::now() + timeout : Clock::now();
    do {
        if (!fill(stderr_fd_, stderr_buffer_, deadline, stderr_closed_) && !wait_for_close) break;
    } while (!stderr_closed_ && Clock::now() < deadline);
    std::string out;
    out.swap(stderr_buffer_);
    return out;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (exit_status_) return exit_status_;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            exit_status_ = decode_status(raw);
            return exit_status_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        // Reads in slices of at most 2 ms to come back to waitpid soon. When nothing was read,
        // perhaps because stdout is closed and fill returns at once, the sleep keeps the loop from
        // spinning.
        if (!fill(stdout_fd_, stdout_buffer_, std::min(deadline, Clock::now() + std::chrono::milliseconds(2)),
                  stdout_closed_))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ChildProcess::kill(int signal_number) {
    if (pid_ > 0 && !exit_status_) ::kill(pid_, signal_number);
}

// Three threads share the child without a lock because each uses its own stream: the feeder stdin,
// the second reader stderr and the caller stdout. Both helpers are joined before wait and before
// `child` and `result` go away.
RunResult run_process(const std::string& program, const SpawnOptions& options, const std::string& stdin_bytes,
                      std::chrono::milliseconds timeout) {
    ChildProcess child(program, options);
    // Feed stdin from another thread so a child that writes a lot before reading cannot deadlock us.
    std::thread feeder([&] {
        child.write(stdin_bytes);
        child.close_stdin();
    });
    RunResult result;
    auto deadline = Clock::now() + timeout;
    // Drain stderr beside stdout so a chatty child cannot fill the pipe and stall.
    std::thread err_reader([&] { result.err = child.read_stderr(true, timeout); });
    result.out = child.read_all_stdout(timeout);
    feeder.join();
    err_reader.join();
    // Leaves at least 100 ms to reap the child: if stdout closes with 10 ms of the timeout left,
    // wait still gets 100.
    auto status = child.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - Clock::now(), Clock::duration(std::chrono::milliseconds(100)))));
    // -1 stands for a child still running; the destructor of `child` then kills it.
    result.status = status.value_or(-1);
    return result;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvo-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // mkdtemp writes the chosen name over the X's in place, so the template now holds the real
    // path.
    path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error code, file system errors do not throw; an exception leaving a destructor would
    // end the process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace test_support
