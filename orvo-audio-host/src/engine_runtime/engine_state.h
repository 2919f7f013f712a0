#pragma once
// The host's record of the engine: the configuration in force, the configured
// flag (never cleared once set), the last accepted batch sequence and the
// saturating batch totals, all behind the engine control lock. Owned by the
// event loop; other control threads read it through the lock. The lock is
// never held together with a lock of the engine runtime.
#include <cstdint>
#include <mutex>
#include <optional>

#include "engine_runtime/engine_config.h"

namespace engine_runtime::runtime_hub {
class EngineRuntime;
}

namespace engine_state {

struct BatchTotals {
    std::uint64_t last_sequence = 0;
    std::uint64_t accepted_total = 0;
    std::uint64_t dropped_total = 0;
};

class EngineControlState {
public:
    bool configured() const;
    std::optional<engine_config::EngineConfig> config_snapshot() const;

    // Stores the configuration in force and sets the configured flag.
    void store_config(const engine_config::EngineConfig& config);

    std::uint64_t last_accepted_sequence() const;
    BatchTotals batch_totals() const;
    // Records an accepted batch: its sequence, and the totals added to (saturating).
    void record_batch(std::uint64_t sequence, std::uint64_t accepted, std::uint64_t dropped);

private:
    mutable std::mutex lock_;
    std::optional<engine_config::EngineConfig> config_;
    bool configured_ = false;
    BatchTotals totals_;
};

// The engine side of a successful "configure": under the runtime's backlog
// lock, drops every queued command and the untaken mailbox plan, gives the
// runtime a fresh control state for the configuration, builds the render
// workspace and pushes its install command straight onto the command queue.
// Returns the configure generation the workspace was stamped with.
std::uint64_t install_configuration(engine_runtime::runtime_hub::EngineRuntime& runtime,
                                    const engine_config::EngineConfig& config);

// The engine side of the graceful shutdown, under the same lock: drops every
// queued command and the untaken mailbox plan, gives the runtime an empty
// control record (no configuration) and pushes the park command.
void park_engine(engine_runtime::runtime_hub::EngineRuntime& runtime);

}  // namespace engine_state
