/*
 * Turns the automation lanes of a plan into split points and parameter commands. One method lists
 * the frame offsets at which a segment needs evaluating; the other converts a transport time to a
 * beat, reads each enabled lane's curve there and wraps the value in the command its target takes.
 * Both refill a list the caller owns and stop adding at its capacity, because growing it would
 * allocate on the render thread.
 */
#include "engine_runtime/automation_evaluator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numeric.h"

namespace engine_runtime::automation_evaluator {

namespace {

using automation::AutomationCurve;
using automation::AutomationTarget;
using runtime_commands::RuntimeCommand;

constexpr std::uint8_t STEPPED = 2;
constexpr std::uint8_t LOGARITHMIC = 1;

// The lane's value at a beat position.
double lane_value(const InstalledLane& lane, double beat) noexcept {
    const automation::ParamSpec& spec = *lane.param_spec;
    const auto& points = lane.points;
    if (points.empty()) return spec.default_value;
    // Outside its points a lane holds the nearest end value. These two returns also deal with a
    // lane of one point, so the search below has at least two points and q always has a
    // predecessor.
    if (beat <= points.front().time_beats) return points.front().value;
    if (beat >= points.back().time_beats) return points.back().value;
    // The first neighbouring pair p, q with p <= beat <= q (points ascend):
    // q is the first point at or after the beat.
    const auto at_or_after = std::partition_point(points.begin() + 1, points.end() - 1,
                                                  [beat](const InstalledPoint& x) { return x.time_beats < beat; });
    const InstalledPoint& q = *at_or_after;
    const InstalledPoint& p = *(at_or_after - 1);
    // Points at practically the same beat would make the division below blow up, so the later
    // value wins.
    if (std::abs(q.time_beats - p.time_beats) < std::numeric_limits<double>::epsilon()) return q.value;
    const double t = (beat - p.time_beats) / (q.time_beats - p.time_beats);
    const double along = std::clamp(t, 0.0, 1.0);
    const bool step = p.curve_to_next == AutomationCurve::Step;
    const std::uint8_t interpolation = spec.flags[1];
    // A stepped parameter holds p's value until q is reached, even where the point asks for
    // another curve.
    if (interpolation == STEPPED) return t < 1.0 ? p.value : q.value;
    if (interpolation == LOGARITHMIC && spec.unit == "Hz" && !step) {
        // The floor keeps log10 away from zero and negative values. Halfway from 100 Hz to 10000
        // Hz the result is 1000 Hz, where a linear curve would give 5050.
        const double floor = std::max(spec.min, std::numeric_limits<double>::min());
        const double from = std::log10(std::max(p.value, floor));
        const double to = std::log10(std::max(q.value, floor));
        return std::pow(10.0, from + (to - from) * along);
    }
    if (step) return t < 1.0 ? p.value : q.value;
    return p.value + (q.value - p.value) * along;
}

// Decibels (clamped to -70..6) as a gain; -70 dB and below is silence.
double gain_of_db(double value) noexcept {
    const double db = std::clamp(value, -70.0, 6.0);
    // NaN passes through the clamp and is caught here as silence. The bottom of the range gives
    // exactly 0 instead of the 0.0003 the formula would yield; 0 dB gives 1.
    if (!std::isfinite(db) || db <= -70.0) return 0.0;
    return std::pow(10.0, db / 20.0);
}

float to_f32(double value) noexcept { return static_cast<float>(value); }

// The command that sets the lane's parameter to the value; none when the
// lane's target cannot take it.
std::optional<RuntimeCommand> command_for(const InstalledLane& lane, double value) noexcept {
    const automation::ParamSpec& spec = *lane.param_spec;
    const auto& target = lane.target.value;
    if (const auto* master = std::get_if<AutomationTarget::Master>(&target)) {
        if (master->param != "gain") return std::nullopt;
        return RuntimeCommand::SetMaster{.ramp_ms = 0.0f, .gain = to_f32(gain_of_db(value))};
    }
    // The targets below all address a track by engine_track_id, which means nothing unless the
    // lane found its track. Master needs none and is handled before this test.
    if (!lane.has_track) return std::nullopt;
    if (const auto* track = std::get_if<AutomationTarget::Track>(&target)) {
        RuntimeCommand::SetTrackParams params;
        params.ramp_ms = 0.0f;
        params.track_id = lane.engine_track_id;
        if (track->param == "volume") params.gain = to_f32(gain_of_db(value));
        else if (track->param == "pan") params.pan = to_f32(std::clamp(value, -1.0, 1.0));
        else return std::nullopt;
        return params;
    }
    if (std::holds_alternative<AutomationTarget::Effect>(target)) {
        if (!lane.effect_reference_present) return std::nullopt;
        // An enum parameter becomes a switch with its threshold at 0.5: 0.49 sends 0 and 0.5 sends
        // 1. Other units are limited to the range of the spec.
        const double v = spec.unit == "enum" ? (value >= 0.5 ? 1.0 : 0.0) : std::clamp(value, spec.min, spec.max);
        return RuntimeCommand::SetEffectParam{.param = lane.effect_param,
                                              .ramp_ms = 0.0f,
                                              .track_id = lane.engine_track_id,
                                              .slot_index = lane.effect_slot,
                                              .value = to_f32(v)};
    }
    if (std::holds_alternative<AutomationTarget::Instrument>(target)) {
        return RuntimeCommand::SetInstrumentParam{.ramp_ms = 0.0f,
                                                  .name = lane.instrument_param_name,
                                                  .track_id = lane.engine_track_id,
                                                  .value = to_f32(std::clamp(value, spec.min, spec.max))};
    }
    // std::get throws for any other alternative, which ends the process in a noexcept function, so
    // a new target kind needs its own branch above.
    const auto& midi = std::get<AutomationTarget::Midi>(target);
    const std::uint32_t channel = lane.engine_track_id;
    const float level = to_f32(std::clamp(value, 0.0, 127.0) / 127.0);
    switch (midi.controller) {
        case 1: return RuntimeCommand::SetSynthModWheel{channel, level};
        case 7: return RuntimeCommand::SetSynthChannelVolume{channel, level};
        case 10: return RuntimeCommand::SetSynthExpression{channel, level};
        default: return std::nullopt;
    }
}

}  // namespace

void AutomationEvaluator::collect_subdivision_offsets_into(double segment_start, float sample_rate,
                                                           std::uint64_t frame_count,
                                                           std::vector<std::uint64_t>& offsets) const noexcept {
    offsets.clear();
    // Written as a negation so that a NaN rate is refused too; the list then stays empty, without
    // even offset 0.
    if (!(sample_rate > 0.0f)) return;
    auto add = [&offsets](std::uint64_t offset) {
        if (offsets.size() == offsets.capacity()) return false;
        offsets.push_back(offset);
        return true;
    };
    add(0);
    // The regular grid goes in before the lane points, so a short list loses points first. For 200
    // frames it is 0, 64, 128 and 192.
    for (std::uint64_t f = SUBDIVISION_FRAMES; f < frame_count; f += SUBDIVISION_FRAMES)
        if (!add(f)) break;
    const double rate = sample_rate;
    // Segment start and points are rounded to absolute frames by the same rule before they are
    // subtracted. At 48000 Hz, a start of 1 s is frame 48000 and a point at 1.001 s is frame
    // 48048, giving offset 48.
    const auto base = numeric::round_half_away<std::uint64_t>(segment_start * rate);
    auto frame_of = [rate](const InstalledPoint& point) {
        return numeric::round_half_away<std::uint64_t>(point.time_seconds * rate);
    };
    for (const InstalledLane& lane : lanes) {
        if (!lane.enabled) continue;
        // Points ascend: from the first one at or after the segment start.
        auto point = std::partition_point(lane.points.begin(), lane.points.end(),
                                          [&](const InstalledPoint& x) { return frame_of(x) < base; });
        // The search above leaves only frames at or after base, so the unsigned difference cannot
        // wrap. A point exactly frame_count frames in lies outside this segment and is left out.
        for (; point != lane.points.end() && frame_of(*point) - base < frame_count; ++point)
            add(frame_of(*point) - base);
    }
    if (offsets.size() < 2) return;
    // In place (short lists are insertion-sorted inside std::sort).
    std::sort(offsets.begin(), offsets.end());
    // Duplicates arise when a point falls on the grid or lanes share a frame; unique needs the
    // sorted order to find them.
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
}

void AutomationEvaluator::runtime_commands_at_seconds_into(double seconds,
                                                           std::vector<RuntimeCommand>& commands) const noexcept {
    commands.clear();
    // A negative or NaN time counts as 0, and without a tempo map each lane is read at beat 0.
    const double beat = tempo_map.empty() ? 0.0 : plan_tempo::beat_at_seconds(tempo_map, seconds > 0.0 ? seconds : 0.0);
    for (const InstalledLane& lane : lanes) {
        if (!lane.enabled) continue;
        auto command = command_for(lane, lane_value(lane, beat));
        if (!command || commands.size() == commands.capacity()) continue;
        commands.push_back(std::move(*command));
    }
}

}  // namespace engine_runtime::automation_evaluator
