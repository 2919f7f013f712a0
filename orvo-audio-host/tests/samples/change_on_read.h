#pragma once
// Changes a file while something reads it: while a ChangeOnRead is alive, the
// first read() of that file (known by its device and inode, whoever opened
// it) that returns data is followed, once, by the change the test gives (or
// by a wait the test ends, to hold the reader there). The
// reading version of read() is defined in change_on_read.cpp, compiled into
// each test program that uses it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <sys/stat.h>

namespace change_on_read {

struct Armed {
    std::mutex lock;
    std::atomic<bool> armed{false};
    std::atomic<bool> fired{false};
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::function<void()> change;
};

inline Armed state;

class ChangeOnRead {
public:
    ChangeOnRead(const std::string& path, std::function<void()> change) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        std::lock_guard guard(state.lock);
        state.device = st.st_dev;
        state.inode = st.st_ino;
        state.change = std::move(change);
        state.fired = false;
        state.armed = true;
    }
    ~ChangeOnRead() {
        std::lock_guard guard(state.lock);
        state.armed = false;
        state.change = nullptr;
    }
    ChangeOnRead(const ChangeOnRead&) = delete;
    ChangeOnRead& operator=(const ChangeOnRead&) = delete;

    bool fired() const { return state.fired.load(); }
};

}  // namespace change_on_read
