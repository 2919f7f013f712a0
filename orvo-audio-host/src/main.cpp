#include <new>
#include <string>
#include <vector>

#include "support/logging.h"
#include "startup.h"

#if defined(ORVO_JEMALLOC)
// jemalloc reads its settings from this symbol when the process starts (the
// MALLOC_CONF environment variable, read after it, overrides them). Its
// background threads give pages that have stayed free for about a second
// back to the system, so memory the sidecar lets go on any thread (sample
// audio, effect memory, a reset's engine, batch storage) comes back by itself
// and no thread that answers requests trims the heap. Pages go straight back
// (no muzzy decay): a page only marked free still counts as resident.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

int main(int argc, char** argv) {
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
