// Recording versions of the C library's sync and move calls (see
// durability_trace.h): this program's calls reach these first.
#include "durability_trace.h"

#include <dlfcn.h>
#include <stdio.h>
#include <sys/stat.h>

namespace durability_trace {

// The lookup runs once, at the first call, and RTLD_NEXT skips this definition, so the real call
// does not come back here. A descriptor that fstat refuses leaves no note, but the real call still
// runs and its result is returned.
extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat st {};
    if (::fstat(fd, &st) == 0) durability::note(S_ISDIR(st.st_mode) ? "sync folder" : "sync file");
    return real(fd);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    static const auto real =
        reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned int)>(::dlsym(RTLD_NEXT, "renameat2"));
    // Noted before the real call, so a pending BeforeMove action runs while the file is still at
    // its old name, and a move that then fails is recorded too. Both labels begin with "move",
    // which note() looks for.
    durability::note(flags == RENAME_NOREPLACE ? "move without replacing" : "move");
    return real(from_dir, from, to_dir, to, flags);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    static const auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
    durability::note("move");
    return real(from, to);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    static const auto real =
        reinterpret_cast<int (*)(int, const char*, int, const char*)>(::dlsym(RTLD_NEXT, "renameat"));
    durability::note("move");
    return real(from_dir, from, to_dir, to);
}

}  // namespace durability_trace
