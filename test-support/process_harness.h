#pragma once
// Spawns a program with pipes on its standard streams, so end-to-end tests and
// benchmarks can write request lines, read reply lines with a timeout and
// collect the exit status.
// Threads: a ChildProcess or TempDir belongs to the test thread that
// made it.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The start of every periodic "diagnostics" event line of the sidecar.
inline constexpr const char* DIAGNOSTICS_EVENT_PREFIX = R"({"type":"event","event":"diagnostics",)";

struct SpawnOptions {
    std::vector<std::string> args;                          // argv[1..]
    std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
    bool clear_env = false;                                 // start from an empty environment
    // Stdout lines that begin with this text are dropped by the readers
    // (none when empty): tests of replies pass over periodic events this way.
    std::string skip_lines_starting_with;
    // The child's address-space limit (RLIMIT_AS), set before exec; none
    // keeps the test's own. Tests of out-of-memory paths use it.
    std::optional<std::uint64_t> address_space_bytes = std::nullopt;
    // The child's stack limit (soft RLIMIT_STACK), set before exec; none
    // keeps the test's own. Its threads take the same size unless they set
    // one. Tests of deep recursion use it.
    std::optional<std::uint64_t> stack_bytes = std::nullopt;
    // The largest file the child may write (soft RLIMIT_FSIZE, with SIGXFSZ
    // ignored, so that a write past it fails with EFBIG as on a full disk);
    // none keeps the test's own.
    std::optional<std::uint64_t> file_size_bytes = std::nullopt;
    // The child's standard output: this descriptor (a terminal, or a pipe the
    // test reads and closes its own way) in place of the pipe the readers
    // below read, which then find nothing. Not taken over: the caller closes
    // its copy.
    int stdout_fd = -1;
    // The child's standard input the same way (a terminal's other side, for
    // tests of what the line discipline does); write() then has no pipe.
    int stdin_fd = -1;
};

class ChildProcess {
public:
    ChildProcess(const std::string& program, const SpawnOptions& options);
    ~ChildProcess();  // closes pipes, kills and reaps the child when still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    // The child's standard input, for a test that writes it its own way
    // (without waiting); -1 once closed.
    int stdin_fd() const { return stdin_fd_; }

    // Writes raw bytes to the child's stdin. Returns false when the pipe is closed.
    bool write(const std::string& bytes);
    bool write_line(const std::string& line) { return write(line + "\n"); }
    void close_stdin();

    // Next line of stdout without its "\n"; none on timeout or end of output.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything left on stdout until it closes (or the timeout passes).
    std::string read_all_stdout(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything the child wrote to stderr so far (drained without blocking),
    // or until it closes when wait_for_close is set.
    std::string read_stderr(bool wait_for_close = false, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Exit status (0..255), 128 + signal number when killed by a signal, or
    // none when the child is still running after the timeout. Stdout is read
    // into the buffer meanwhile, so a child that keeps writing never blocks.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void kill(int signal_number);

private:
    bool fill(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline, bool& closed);

    bool skipped(const std::string& line) const;

    std::string skip_prefix_;
    int pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    bool stdout_closed_ = false;
    bool stderr_closed_ = false;
    std::string stdout_buffer_;
    std::string stderr_buffer_;
    std::optional<int> exit_status_;
};

// Runs a program to completion with the given stdin bytes; returns
// (exit status, stdout, stderr).
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
RunResult run_process(const std::string& program, const SpawnOptions& options, const std::string& stdin_bytes = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A fresh, empty temporary folder removed (recursively) when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace test_support
