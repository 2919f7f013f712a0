#include "page_faults.h"

#include <sys/resource.h>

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

[[gnu::noinline]] void touch_stack(std::size_t bytes) {
    auto* below = static_cast<volatile unsigned char*>(__builtin_alloca(bytes));
    for (std::size_t i = 0; i < bytes; i += 256) below[i] = 0;
}

std::optional<std::uint64_t> thread_minor_faults(int thread_id) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread_id) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name, in parentheses, may hold spaces; minflt is the 8th field after it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 0; i < 7; ++i) fields >> field;
    std::uint64_t minor = 0;
    if (!(fields >> minor)) return std::nullopt;
    return minor;
}

}  // namespace test_support
