#pragma once
// Records, in order, the calls that make a written file durable (syncs and
// moves) while a Watch is alive; the real calls still run. A BeforeMove runs
// its action once, just before the next move. The recording
// versions of those calls are defined in durability_trace.cpp, compiled into
// each test program that watches.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace durability {

inline std::mutex lock;
inline std::vector<std::string>* watched = nullptr;

inline std::function<void()> before_move;

inline void note(std::string what) {
    std::function<void()> action;
    {
        std::lock_guard guard(lock);
        if (watched != nullptr) watched->push_back(what);
        if (what.starts_with("move")) action = std::exchange(before_move, nullptr);
    }
    // Outside the lock and taken away first: the action may move files itself.
    if (action) action();
}

class BeforeMove {
public:
    explicit BeforeMove(std::function<void()> action) {
        std::lock_guard guard(lock);
        before_move = std::move(action);
    }
    ~BeforeMove() {
        std::lock_guard guard(lock);
        before_move = nullptr;
    }
    BeforeMove(const BeforeMove&) = delete;
    BeforeMove& operator=(const BeforeMove&) = delete;
};

class Watch {
public:
    Watch() {
        std::lock_guard guard(lock);
        watched = &calls_;
    }
    ~Watch() {
        std::lock_guard guard(lock);
        watched = nullptr;
    }
    std::vector<std::string> calls() const {
        std::lock_guard guard(lock);
        return calls_;
    }

private:
    std::vector<std::string> calls_;
};

}  // namespace durability
