// The queues' pops are instantiated here only (the shared state's
// constructor and destructor live here too): GCC 12 cannot see that a cell
// it reads was filled by an earlier push and warns that the value may be
// uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "audio/preview_control.h"

#include "engine_runtime/seqlock.h"

namespace preview_control {

namespace {
// A push fails while a consumer is between taking a cell and releasing it;
// that window is a few instructions long.
constexpr int RETIRE_ATTEMPTS = 64;
}  // namespace

PreviewShared::PreviewShared() = default;
PreviewShared::~PreviewShared() = default;

bool PreviewShared::retire(PreviewSource& source) noexcept {
    for (int attempt = 0; attempt < RETIRE_ATTEMPTS; ++attempt) {
        if (retired.try_push(std::move(source))) return true;
        seqlock::cpu_pause();
    }
    return false;
}

std::optional<PreviewCommand> PreviewShared::take_command() noexcept { return commands.try_pop(); }

std::size_t PreviewShared::drain_retired() {
    std::size_t freed = 0;
    while (auto source = retired.try_pop()) ++freed;
    return freed;
}

}  // namespace preview_control
