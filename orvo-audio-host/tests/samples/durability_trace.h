#pragma once
// Records, in order, the calls that make a written file durable (syncs and
// moves) while a Watch is alive; the real calls still run. The recording
// versions of those calls are defined in durability_trace.cpp, compiled into
// each test program that watches.
#include <mutex>
#include <string>
#include <vector>

namespace durability {

inline std::mutex lock;
inline std::vector<std::string>* watched = nullptr;

inline void note(std::string what) {
    std::lock_guard guard(lock);
    if (watched != nullptr) watched->push_back(std::move(what));
}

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
