// The reading version of read() (see change_on_read.h): this program's calls
// reach it first; the real call always runs.
#include "change_on_read.h"

#include <dlfcn.h>
#include <unistd.h>

namespace change_on_read_trace {

extern "C" ssize_t read(int fd, void* out, size_t size) {
    static const auto real = reinterpret_cast<ssize_t (*)(int, void*, size_t)>(::dlsym(RTLD_NEXT, "read"));
    const ssize_t n = real(fd, out, size);
    auto& state = change_on_read::state;
    if (n <= 0 || !state.armed.load() || state.fired.load()) return n;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return n;
    std::function<void()> change;
    {
        std::lock_guard guard(state.lock);
        if (!state.armed || state.fired || st.st_dev != state.device || st.st_ino != state.inode) return n;
        state.fired = true;
        change = state.change;
    }
    // Outside the lock: the change may wait for the test to let it go on.
    if (change) change();
    return n;
}

}  // namespace change_on_read_trace
