#include <malloc.h>

#include <new>
#include <string>
#include <vector>

#include "support/logging.h"
#include "startup.h"

int main(int argc, char** argv) {
    // Blocks of 4 MiB and more (sample audio and its conversions, offline
    // outputs) come from the system and go back to it when freed. Left to
    // itself the allocator raises this bound to the largest block freed so
    // far, and the blocks below it then stay with the process once freed: a
    // sample's conversions for the rates a device has left kept 20 MB each.
    (void)mallopt(M_MMAP_THRESHOLD, 4 << 20);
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
