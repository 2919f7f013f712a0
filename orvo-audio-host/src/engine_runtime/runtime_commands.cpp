#include "engine_runtime/runtime_commands.h"

#include <array>

#include "sampler/sample_levels.h"

namespace engine_runtime::runtime_commands {

namespace {

using RC = RuntimeCommand;

static_assert(std::is_nothrow_move_constructible_v<RuntimeCommand>, "commands move through lock-free queues");
static_assert(sizeof(effect_slot_record::EffectSlot) == 76, "an effect slot record is 76 bytes");

constexpr std::array<std::string_view, 8> INSTRUMENT_PARAMS = {
    "tone", "attack", "levelDb", "release", "oscA.level", "lfo1.depth", "lfo1.rateHz", "filter.cutoffHz"};

}  // namespace

std::uint64_t RuntimeCommand::retire_payload_count() const noexcept {
    if (const auto* batch = std::get_if<Batch>(&value)) return batch->retire_count;
    if (const auto* reset = std::get_if<Reset>(&value)) return reset->payload ? 1 : 0;
    const bool one = is<RegisterSampleBuffer>() || is<InstallWorkspace>() || is<SpareArenaSegment>() ||
                     is<RelayoutArena>() || is<ReleaseSampleBuffer>();
    return one ? 1 : 0;
}

RuntimeCommand RuntimeCommand::register_owned_buffer(std::uint32_t buffer_id, SharedSamples left, SharedSamples right,
                                                     float sample_rate, float source_sample_rate, float loop_start,
                                                     float loop_end, bool build_levels) {
    SharedLevels levels;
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
            using T = std::decay_t<decltype(alternative)>;
            if constexpr (std::is_same_v<T, RC::NoteOn> || std::is_same_v<T, RC::NoteOff> ||
                          std::is_same_v<T, RC::SynthNoteOn> || std::is_same_v<T, RC::SynthNoteOff> ||
                          std::is_same_v<T, RC::SetSyntheticSource> || std::is_same_v<T, RC::SetTransport>) {
                return RuntimeCommand::ScheduledAction(alternative);
            } else {
                return std::nullopt;
            }
        },
        command.value);
}

std::string_view instrument_param_name(std::string_view name) noexcept {
    for (const std::string_view known : INSTRUMENT_PARAMS) {
        if (known == name) return known;
    }
    return {};
}

}  // namespace engine_runtime::runtime_commands
