/*
 * Runs one command_batch request from raw parameters to counts. Checks come first and return at
 * the first failure, before anything is touched. A first pass over the commands then feeds engine
 * commands into one command unit, runs diagnostics resets on the spot and queues host-side work.
 * Once the unit has been submitted and its scope has closed, a second pass carries out the queued
 * work. The batch is recorded in the control state last, when its dropped count is final.
 */
#include "command_batch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine_runtime/command_json_parse.h"
#include "engine_runtime/command_unit.h"
#include "engine_runtime/runtime_command_parse.h"
#include "numeric.h"

namespace command_batch {

namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;

namespace {

// The member under key, or null (the engine commands' reader).
const Json* find(const Json& object, std::string_view key) { return command_json_parse::member(object, key); }

// What a command unit collects: the engine commands, and the focus it keeps itself.
bool is_engine_command(std::string_view type) {
    return type == "set_diagnostics_focus" || engine_runtime::runtime_command_parse::is_engine_command(type);
}

// Gives nothing when the key is missing or holds a non-number, so the caller's default stays in
// place; a numeric string such as "440" is not converted.
std::optional<float> number_as_f32(const Json& command, const char* key) {
    const Json* v = find(command, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return numeric::to_f32(v->get<double>());
}

// Host-side work found in pass 1 and carried out after the unit, in batch order.
struct HostAction {
    enum class Kind { Calibration, VersionCheck, Preview };
    Kind kind;
    // Filled for Calibration only; the other kinds leave it at its defaults. The index below is
    // read back only for Preview, to find the command again in the batch.
    CalibrationAction calibration;
    std::size_t index = 0;
};

// The preview gain: a finite number; beyond the f32 range gives 0, else clamped to [0, 2].
std::optional<float> preview_gain(const Json& command) {
    const Json* v = find(command, "gain");
    if (v == nullptr || !v->is_number()) return std::nullopt;
    const double gain = v->get<double>();
    if (!std::isfinite(gain)) return std::nullopt;
    // Must come before the cast, because converting a double outside the float range is undefined.
    // So 1e39 gives 0, while 3.5 passes this test and is clamped to 2, and -1 is clamped to 0.
    if (std::abs(gain) > static_cast<double>(std::numeric_limits<float>::max())) return 0.0f;
    return std::clamp(static_cast<float>(gain), 0.0f, 2.0f);
}

// The result decides the count: true is executed, false is dropped. A missing callback, a missing
// or unusable gain and an unknown type all give false.
bool run_preview(const AudioSide& audio, const Json& command) {
    const Json* type = find(command, "type");
    std::string_view name;
    if (type != nullptr && type->is_string()) name = type->get_ref<const std::string&>();
    if (name == "preview_start" || name == "preview_stop")
        return audio.preview_command && audio.preview_command(command);
    if (name == "set_preview_gain") {
        const auto gain = preview_gain(command);
        if (!gain || !audio.set_preview_gain) return false;
        audio.set_preview_gain(*gain);
        return true;
    }
    return false;
}

// A diagnostics reset runs where it stands in the batch, while the unit is
// open: it zeroes what came before it (the plays the unit dropped so far
// included) and none of the counts the commands after it raise (the unit's
// later dropped plays and its refusal, counted when it is sent). Atomics and
// the last error's own lock only: safe under the backlog lock.
void reset_diagnostics_here(hub::EngineRuntime& runtime, engine_runtime::command_unit::CommandUnit& unit,
                            const AudioSide& audio) {
    if (audio.reset_audio_diagnostics) audio.reset_audio_diagnostics();
    reset_runtime_diagnostics(runtime);
    unit.forget_dropped_plays();
    if (audio.clear_last_error) audio.clear_last_error();
}

// Covers the kinds described by numbers alone. A Command error also carries the shape text, so
// run_command_batch builds that one itself.
BatchValidationError make_error(BatchValidationError::Kind kind, std::uint64_t first = 0, std::uint64_t second = 0) {
    return BatchValidationError{kind, first, second, {}};
}

}  // namespace

std::string BatchValidationError::message() const {
    switch (kind) {
        case Kind::NotReady: return "command_batch requires configure before playback commands";
        case Kind::MissingBatch: return "command_batch request requires a batch object";
        case Kind::Malformed: return "batch object is malformed";
        case Kind::Version: return fmt::format("batch.version {} does not match engine ABI {}", first, ENGINE_ABI);
        case Kind::Sequence:
            return fmt::format("batch.sequence {} must be greater than last accepted {}", first, second);
        case Kind::Length: return fmt::format("batch.commands length {} exceeds maximum {}", first, second);
        case Kind::Command: return fmt::format("batch.commands[{}] is invalid: {}", first, shape);
    }
    return {};
}

const char* BatchValidationError::code() const noexcept {
    return kind == Kind::Version ? "unsupported_version" : "invalid_request";
}

Json BatchCounts::payload() const {
    Json out = Json::object();
    out["acceptedCommands"] = accepted;
    // Narrowed to 32 bits here only; the running counts stay 64-bit, and accepted and sequence go
    // out unnarrowed.
    out["droppedCommands"] = numeric::saturating_cast<std::uint32_t>(static_cast<double>(dropped));
    out["executedCommands"] = numeric::saturating_cast<std::uint32_t>(static_cast<double>(executed));
    out["sequence"] = sequence;
    return out;
}

bool engine_ready(const engine_state::EngineControlState& state, const hub::EngineRuntime& runtime) {
    return state.configured() && runtime.workspace_live.load() && !runtime.reconfiguring.load();
}

void reset_runtime_diagnostics(hub::EngineRuntime& runtime) {
    // A braced list must have a single element type, so the counters and the float timings go
    // through separate loops.
    for (auto* counter : {&runtime.plan_install_count, &runtime.retire_deferrals, &runtime.backlog_overflows,
                          &runtime.fenced_play_deferrals, &runtime.mailbox_supersedes, &runtime.play_intents_dropped})
        counter->store(0);
    for (auto* ms :
         {&runtime.voice_render_ms, &runtime.effect_render_ms, &runtime.spectrum_render_ms, &runtime.bus_render_ms,
          &runtime.command_drain_ms, &runtime.plan_install_last_ms, &runtime.plan_install_peak_ms})
        ms->store(0.0f);
    runtime.mix_segment_count.store(0);
    runtime.peak_mix_segment_count.store(0);
    // Raised after all the values above are cleared, and itself never cleared here, so it keeps
    // counting across resets.
    runtime.diagnostics_resets.fetch_add(1);
}

std::expected<BatchCounts, BatchValidationError> run_command_batch(hub::EngineRuntime& runtime,
                                                                   engine_state::EngineControlState& state,
                                                                   const AudioSide& audio, const Json& params) {
    using K = BatchValidationError::Kind;
    // Readiness is tested before the envelope is even looked for, so an engine that is not ready
    // answers NotReady to a malformed batch too.
    const bool ready = engine_ready(state, runtime);
    const std::uint64_t last = state.last_accepted_sequence();
    if (!ready) return std::unexpected(make_error(K::NotReady));
    const Json* batch = find(params, "batch");
    if (batch == nullptr) return std::unexpected(make_error(K::MissingBatch));
    auto envelope = CommandBatchEnvelope::deserialize(*batch);
    if (!envelope) return std::unexpected(make_error(K::Malformed));
    if (envelope->version != ENGINE_ABI) return std::unexpected(make_error(K::Version, envelope->version));
    // Strictly greater, but gaps are fine: with 7 accepted last, 7 is refused and both 8 and 12
    // pass. A refused batch never reaches record_batch, so its sequence number can be sent again.
    if (envelope->sequence <= last) return std::unexpected(make_error(K::Sequence, envelope->sequence, last));
    const Json& commands = envelope->commands;
    if (commands.size() > MAX_COMMANDS) return std::unexpected(make_error(K::Length, commands.size(), MAX_COMMANDS));
    // The whole batch is checked before any command runs: a bad command at index 3 also keeps 0 to
    // 2 from running. The first pass relies on this when it reads "type" as a string without
    // testing it.
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (auto shape = validate_command_shape(commands[i]); !shape)
            return std::unexpected(BatchValidationError{K::Command, i, 0, std::move(shape.error())});
    }

    BatchCounts counts;
    counts.sequence = envelope->sequence;
    // Engine commands taken by the unit but not yet counted; whether they were executed or dropped
    // is known only at submit.
    std::uint64_t collected = 0;
    std::vector<HostAction> actions;
    {
        // The braces around this pass end the unit's life before the host-side callbacks of the
        // second pass are called.
        auto unit = runtime.begin_unit();
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const Json& command = commands[i];
            const std::string& type = command["type"].get_ref<const std::string&>();
            ++counts.accepted;
            if (is_engine_command(type)) {
                // The diagnostics part counts as executed by itself, on top of the reset command,
                // which still goes to the unit. A batch of just this command, with the flag true
                // and the unit submitted, ends with accepted 1 and executed 2.
                if (type == "reset") {
                    const Json* flag = find(command, "resetDiagnostics");
                    if (flag != nullptr && flag->is_boolean() && flag->get<bool>()) {
                        ++counts.executed;
                        reset_diagnostics_here(runtime, unit, audio);
                    }
                }
                if (unit.collect(command)) ++collected;
                else ++counts.dropped;
            } else if (type == "reset_diagnostics") {
                ++counts.executed;
                reset_diagnostics_here(runtime, unit, audio);
            } else if (type == "set_calibration") {
                const Json* enabled = find(command, "enabled");
                CalibrationAction calibration;
                // Only a literal true switches the tone on; a missing or non-boolean value means
                // off.
                calibration.enabled = enabled != nullptr && enabled->is_boolean() && enabled->get<bool>();
                // Out-of-range values are pulled in rather than refused: 5 becomes 20 and 20000
                // becomes 12000.
                if (auto hz = number_as_f32(command, "frequencyHz"))
                    calibration.frequency_hz = std::clamp(*hz, 20.0f, 12000.0f);
                if (auto gain = number_as_f32(command, "gain")) calibration.gain = std::clamp(*gain, 0.0f, 1.0f);
                // Without an audio side the tone cannot be set: counted as dropped.
                if (audio.calibrate) {
                    ++counts.executed;
                    // Queued only when the callback exists, which is why the second pass calls it
                    // without testing again.
                    actions.push_back({HostAction::Kind::Calibration, calibration, i});
                } else {
                    ++counts.dropped;
                }
            } else if (type == "negotiate_version") {
                ++counts.executed;
                actions.push_back({HostAction::Kind::VersionCheck, {}, i});
            } else if (type == "preview_start" || type == "preview_stop" || type == "set_preview_gain") {
                // Not counted yet, since success is known only after run_preview.
                actions.push_back({HostAction::Kind::Preview, {}, i});
            } else {
                ++counts.dropped;
            }
        }
        // The unit succeeds or fails as a whole. With three engine commands, one refused by
        // collect, dropped is 1 and collected 2; a failed submit makes dropped 3, a successful one
        // adds 2 to executed.
        if (std::move(unit).submit()) counts.executed += collected;
        else counts.dropped += collected;
    }

    for (const HostAction& action : actions) {
        switch (action.kind) {
            case HostAction::Kind::Calibration: audio.calibrate(action.calibration); break;
            // Nothing left to do: the batch version was already compared with ENGINE_ABI, and the
            // command was counted in the first pass.
            case HostAction::Kind::VersionCheck: break;
            case HostAction::Kind::Preview:
                if (run_preview(audio, commands[action.index])) ++counts.executed;
                else ++counts.dropped;
                break;
        }
    }

    state.record_batch(counts.sequence, counts.accepted, counts.dropped);
    return counts;
}

}  // namespace command_batch
