/*
 * Counts minor page faults in two ways, through getrusage for the calling thread and through /proc
 * for a thread named by its id, and takes faults ahead of time for the stack and for mapped files.
 * Call touch_stack and map_code before a count starts, since the faults they cause are counted
 * like any others.
 */
#include "page_faults.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace test_support {

std::uint64_t thread_minor_faults() {
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
    return static_cast<std::uint64_t>(usage.ru_minflt);
}

// Kept out of line so that the alloca block has a frame of its own: it lies below the caller's
// frame and is given back on return.
[[gnu::noinline]] void touch_stack(std::size_t bytes) {
    auto* below = static_cast<volatile unsigned char*>(__builtin_alloca(bytes));
    // A stride of 256 bytes is smaller than a page, so no page of the block is skipped; volatile
    // keeps the stores from being optimised away.
    for (std::size_t i = 0; i < bytes; i += 256) below[i] = 0;
}

void map_code() {
    const long page = ::sysconf(_SC_PAGESIZE);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // "start-end perms offset device inode path": private file mappings
        // that are read and never written (code, read-only data).
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        if (!(fields >> range >> perms >> offset >> device >> inode >> path)) continue;
        // "r-xp" and "r--p" pass; "rw-p" fails on the write flag, "r--s" on the sharing flag, and
        // "[vdso]" because its path does not begin with a slash.
        if (path.front() != '/' || perms.size() < 4 || perms[0] != 'r' || perms[1] != '-' || perms[3] != 'p') continue;
        const auto dash = range.find('-');
        if (dash == std::string::npos) continue;
        const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        for (std::uintptr_t at = start; at < end; at += static_cast<std::uintptr_t>(page))
            (void)*reinterpret_cast<const volatile unsigned char*>(at);
    }
}

std::optional<std::uint64_t> thread_minor_faults(int thread_id) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread_id) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name, in parentheses, may hold spaces; minflt is the 8th field after it.
    const auto close = stat.rfind(')');
    // A thread that is gone has no stat file to open, which leaves the text empty and without a
    // parenthesis.
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 0; i < 7; ++i) fields >> field;
    std::uint64_t minor = 0;
    if (!(fields >> minor)) return std::nullopt;
    return minor;
}

}  // namespace test_support
