#pragma once
// The host's record of the engine: the configuration in force, the configured
// flag (never cleared once set), the last accepted batch sequence and the
// saturating batch totals, all behind the engine control lock. Owned by the
// event loop; other control threads read it through the lock. The lock is
// never held together with a lock of the engine runtime.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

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
// The effect arena is laid out for the rate the engine renders at when an
// output stream has opened (follow_render_rate), else for the configured rate.
// Returns the configure generation the workspace was stamped with.
std::uint64_t install_configuration(engine_runtime::runtime_hub::EngineRuntime& runtime,
                                    const engine_config::EngineConfig& config);

// Why the effect memory could not follow a stream's rate: no memory for it.
struct RelayoutError {
    std::uint32_t rate = 0;  // Hz

    // "effect memory could not be laid out for {rate} Hz: out of memory"
    std::string message() const;
};

// The engine side of an output stream about to open at `rate` (Hz), or of
// the same open again on the running stream: the engine renders at the
// stream's rate, so with a configuration in force whose effect arena is laid
// out for another rate, the whole arena is built again for `rate` here and
// sent behind every command sent so far (command_unit's send_relayout: one
// arena waits, whatever the backlog holds). The rate is kept for the arenas
// of later configures. No memory for the arena fails it: nothing is sent,
// and the engine keeps the rate it rendered at.
std::expected<void, RelayoutError> follow_render_rate(engine_runtime::runtime_hub::EngineRuntime& runtime,
                                                      std::uint32_t rate);

// The rate (Hz) the engine plays stored samples at, so the rate sample
// buffers are made for: the rate the live engine renders at once an output
// stream has opened, else the configured sampleRate (engine_config::
// engine_rate); none while no configuration is in force. Any control thread:
// takes the control state's lock, then the runtime's control lock, one at a time.
std::optional<std::uint32_t> buffer_rate(const EngineControlState& control,
                                         engine_runtime::runtime_hub::EngineRuntime& runtime);

// The engine side of the graceful shutdown, under the same lock: drops every
// queued command and the untaken mailbox plan, gives the runtime an empty
// control record (no configuration) and pushes the park command.
void park_engine(engine_runtime::runtime_hub::EngineRuntime& runtime);

}  // namespace engine_state
