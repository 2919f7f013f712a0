#include <new>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "support/logging.h"
#include "startup.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // One heap for every thread: the diagnostics emitter gives free pages
    // back with malloc_trim, which cannot return the free top of a heap a
    // worker thread's arena grew (a decode's buffers, 60 MB a heap and more).
    // Only control threads allocate, few of them at once.
    (void)mallopt(M_ARENA_MAX, 1);
#endif
    // Requests answer their own failed allocations; one that escapes (start-up
    // itself, or the answer) ends the process with a log line, not an abort.
    try {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        if (auto result = host::run(args); !result) {
            host::log_error(result.error());
            return 1;
        }
    } catch (const std::bad_alloc&) {
        host::log_error(std::string("host loop failed: ") + host::OUT_OF_MEMORY);
        return 1;
    }
    return 0;
}
