/*
 * Answers questions about a built RuntimeCommand and assembles one kind of it. Visitors over the
 * command's variant pick their branch at compile time from the header's per-kind tables, so the
 * retired-queue room and the scheduled form follow what each kind declares there. Two name tables
 * decide which instrument parameters exist and where each is kept; both lookups read the same
 * tables, so a name added to one is known to both.
 */
#include "engine_runtime/runtime_commands.h"

#include <array>

#include "sampler/sample_levels.h"

namespace engine_runtime::runtime_commands {

namespace {

using RC = RuntimeCommand;

static_assert(std::is_nothrow_move_constructible_v<RuntimeCommand>, "commands move through lock-free queues");
static_assert(sizeof(effect_slot_record::EffectSlot) == 76, "an effect slot record is 76 bytes");

// The sampler's parameters ramp on the track's state; the synth's are kept
// in the track's patch, which needs no track.
constexpr std::array<std::string_view, 4> TRACK_INSTRUMENT_PARAMS = {"tone", "attack", "levelDb", "release"};
constexpr std::array<std::string_view, 4> PATCH_INSTRUMENT_PARAMS = {"oscA.level", "lfo1.depth", "lfo1.rateHz",
                                                                     "filter.cutoffHz"};

}  // namespace

std::uint64_t RuntimeCommand::retire_payload_count() const noexcept {
    return std::visit(
        [](const auto& command) -> std::uint64_t {
            constexpr RetireRoom ROOM = CommandFacts<std::decay_t<decltype(command)>>::RETIRE;
            // The branches must be `if constexpr`: `takes_payload` exists on Reset and
            // `retire_count` on Batch, so a plain `if` would not compile for the other kinds.
            if constexpr (ROOM == RetireRoom::None) return 0;
            else if constexpr (ROOM == RetireRoom::One) return 1;
            else if constexpr (ROOM == RetireRoom::WhenCarried) return command.takes_payload ? 1 : 0;
            else return command.retire_count;
        },
        value);
}

RuntimeCommand RuntimeCommand::register_owned_buffer(std::uint32_t buffer_id, SharedSamples left, SharedSamples right,
                                                     float sample_rate, float source_sample_rate, float loop_start,
                                                     float loop_end, bool build_levels) {
    SharedLevels levels;
    // The summary reads both channels, so it has to be built before they are moved into the
    // command below. With a channel missing, or `build_levels` false, `levels` stays null.
    if (build_levels && left && right) {
        levels = std::make_shared<const sample_levels::SampleLevels>(
            sample_levels::SampleLevels::build(left->data(), left->size(), right->data(), right->size()));
    }
    return RegisterSampleBuffer{std::move(left), std::move(right),   std::move(levels), buffer_id,
                                sample_rate,     source_sample_rate, loop_start,        loop_end};
}

std::optional<RuntimeCommand::ScheduledAction> scheduled_action_of(const RuntimeCommand& command) {
    return std::visit(
        [](const auto& alternative) -> std::optional<RuntimeCommand::ScheduledAction> {
            // A Scheduled command is not itself schedulable, so it yields nullopt and schedules
            // cannot nest.
            if constexpr (SCHEDULABLE<std::decay_t<decltype(alternative)>>) {
                // Copies the alternative; the source command is left whole.
                return RuntimeCommand::ScheduledAction(alternative);
            } else {
                return std::nullopt;
            }
        },
        command.value);
}

std::string_view instrument_param_name(std::string_view name) noexcept {
    for (const auto* table : {&TRACK_INSTRUMENT_PARAMS, &PATCH_INSTRUMENT_PARAMS})
        for (const std::string_view known : *table)
            if (known == name) return known;
    return {};
}

InstrumentParamHome instrument_param_home(std::string_view name) noexcept {
    for (const std::string_view known : TRACK_INSTRUMENT_PARAMS)
        if (known == name) return InstrumentParamHome::Track;
    for (const std::string_view known : PATCH_INSTRUMENT_PARAMS)
        if (known == name) return InstrumentParamHome::Patch;
    return InstrumentParamHome::None;
}

}  // namespace engine_runtime::runtime_commands
