// orvo-encode: raw float PCM in, one WAV, FLAC or MP3 file out, one JSON
// result line on standard output.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "encode.h"
#include "request.h"
#include "result_line.h"

int main(int argc, char** argv) {
    // A closed standard output then fails the write below instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto request = request::read_request(args);
    auto summary = request ? encode::encode(*request) : std::unexpected(request.error());
    std::string line = summary ? result_line::success(*summary) : result_line::failure(summary.error());
    line.push_back('\n');
    // With no standard output there is nowhere to report; exit non-zero.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) return 1;
    return summary ? 0 : 1;
}
