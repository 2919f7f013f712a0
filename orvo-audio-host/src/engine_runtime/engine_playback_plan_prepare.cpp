// Plan preparation, engine_playback_plan's control side (it reads the plan
// document's JSON), kept out of engine_playback_plan.cpp, whose functions run
// on the render thread and whose includes reach no JSON header.
#include "engine_runtime/engine_playback_plan.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine_runtime/effect_encode.h"
#include "engine_runtime/effect_slot_record.h"
#include "engine_runtime/sip_hash.h"
#include "engine_runtime/synth_command_parse.h"
#include "plans/playback_plan.h"
#include "support/resident_pages.h"

namespace engine_runtime::engine_playback_plan {

namespace {

using automation::AutomationTarget;
using automation_evaluator::AutomationEvaluator;
using automation_evaluator::InstalledLane;
using automation_evaluator::InstalledPoint;
using plan_tempo::PlaybackTempoMapSegment;
using playback_plan::PlaybackInstrumentProgram;
using playback_plan::PlaybackPlan;
using playback_plan::PlaybackPlanTrack;

// The closing 0xff keeps neighbouring texts apart in the hash: "ab" then "c" feeds other bytes
// than "a" then "bc", though the letters are the same. UTF-8 text never contains that byte, so it
// cannot be mistaken for part of a name or id.
void write_identity_text(sip_hash::SipHasher& hasher, std::string_view text) noexcept {
    hasher.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    hasher.write_byte(0xff);
}

// Works on one track alone; effect slots and automation lanes meet later only through the slot
// index, so the order of the effects list must survive here.
PreparedPlanTrack prepare_track(const PlaybackPlanTrack& track) {
    PreparedPlanTrack out;
    out.effects.reserve(track.effects.size());
    for (std::size_t slot = 0; slot < track.effects.size(); ++slot) {
        // A JSON null is passed on as a null pointer, but still takes up its slot.
        const nlohmann::json& entry = track.effects[slot];
        // A descriptor that does not encode leaves the slot empty.
        auto encoded = effect_encode::encode_effect_descriptor(entry.is_null() ? nullptr : &entry,
                                                               static_cast<std::uint32_t>(slot));
        // One push per entry, encoded or not. Skipping a failed one would move later effects down:
        // with entry 1 of three dropped, a lane aimed at slot 2 would miss its effect.
        out.effects.push_back(encoded ? *encoded : effect_slot_record::EffectSlot{});
    }
    out.instrument_identity = instrument_identity(track.instrument);
    if (const auto* synth = std::get_if<PlaybackInstrumentProgram::Synth>(&track.instrument.value))
        out.synth_patch = synth_command_parse::parse_synth_track_patch_snapshot(synth->patch);
    out.engine_track_id = track.engine_track_id;
    // Clamped as double, then narrowed, so a gain of 5.0 is stored as 4.0f and a pan of -1.5 as
    // -1.0f.
    out.gain = static_cast<float>(std::clamp(track.gain, 0.0, 4.0));
    out.pan = static_cast<float>(std::clamp(track.pan, -1.0, 1.0));
    out.mute = track.mute;
    out.solo = track.solo;
    return out;
}

// The lane as the evaluator runs it; none when the catalogue has no record
// for its target.
std::optional<InstalledLane> install_lane(const automation::PlaybackAutomationLane& lane,
                                          const std::unordered_map<std::string_view, const PlaybackPlanTrack*>& tracks,
                                          std::span<const PlaybackTempoMapSegment> tempo_map) {
    // The track stays null both when the target names none and when its id is not in the plan.
    // Neither ends the lane here; the catalogue lookup below decides.
    const AutomationTarget& target = lane.target;
    const PlaybackPlanTrack* track = nullptr;
    if (const std::string* track_id = target.target_track_id()) {
        if (auto it = tracks.find(*track_id); it != tracks.end()) track = it->second;
    }

    // Both kinds are views into the plan's own strings, good only while the plan is alive and
    // unchanged; they serve the lookups in this function.
    std::optional<std::string_view> effect_kind;
    std::optional<std::string_view> instrument_kind;
    const auto* effect = std::get_if<AutomationTarget::Effect>(&target.value);
    // The slot comes from the lane, so it is checked against the track's list before indexing.
    if (effect != nullptr && track != nullptr && effect->slot < track->effects.size()) {
        const nlohmann::json& descriptor = track->effects[effect->slot];
        if (descriptor.is_object()) {
            auto kind = descriptor.find("kind");
            if (kind != descriptor.end() && kind->is_string()) effect_kind = kind->get_ref<const std::string&>();
        }
    }
    // MIDI targets are looked up by the track's instrument kind too. Kinds other than sampler and
    // synth leave it absent.
    const bool instrument_target = std::holds_alternative<AutomationTarget::Instrument>(target.value) ||
                                   std::holds_alternative<AutomationTarget::Midi>(target.value);
    if (instrument_target && track != nullptr) {
        const std::string_view kind = track->instrument.kind();
        if (kind == PlaybackInstrumentProgram::Sampler::KIND_NAME ||
            kind == PlaybackInstrumentProgram::Synth::KIND_NAME)
            instrument_kind = kind;
    }
    const automation::ParamSpec* spec = automation::lookup_param_spec_for_lane(target, effect_kind, instrument_kind);
    if (spec == nullptr) return std::nullopt;

    InstalledLane out;
    out.param_spec = spec;
    out.has_track = track != nullptr;
    // 0 also stands for "no track", so has_track must be read before this id.
    out.engine_track_id = track != nullptr ? track->engine_track_id : 0;
    out.points.reserve(lane.points.size());
    // Each point keeps its beat beside the seconds worked out from the tempo map: at a constant
    // 120 beats per minute, beat 4 lies at 2 s.
    for (const auto& point : lane.points)
        out.points.push_back(InstalledPoint{point.time_beats, plan_tempo::seconds_at_beat(tempo_map, point.time_beats),
                                            point.value, point.curve_to_next});
    if (const auto* instrument = std::get_if<AutomationTarget::Instrument>(&target.value))
        out.instrument_param_name = runtime_commands::instrument_param_name(instrument->param);
    // The slot is kept even when the effect's kind is unknown; effect_reference_present then stays
    // unset, and the code and parameter are not filled in.
    if (effect != nullptr) {
        out.effect_slot = effect->slot;
        if (const auto code = effect_kind ? effect_slot_record::kind_wire(*effect_kind) : std::nullopt) {
            out.effect_reference_present = true;
            out.effect_kind_code = *code;
            // The parameter is resolved without the kind, so the kind is written into the
            // reference afterwards.
            out.effect_param = effect_slot_record::EffectParamRef::resolve(effect->param);
            out.effect_param.kind = *code;
        }
    }
    out.target = target;
    // A lane that does not say whether it is enabled counts as enabled.
    out.enabled = lane.enabled.value_or(true);
    return out;
}

AutomationEvaluator install_automation(const PlaybackPlan& plan) {
    // A target names the last track with its id.
    std::unordered_map<std::string_view, const PlaybackPlanTrack*> tracks;
    // The keys are views of the plan's track ids, so this map must not outlive the call.
    for (const auto& track : plan.tracks) tracks[track.track_id] = &track;
    AutomationEvaluator evaluator;
    evaluator.lanes.reserve(plan.automation_lanes.size());
    // Lanes without a catalogue record are left out and the rest close up in order, so an index
    // here need not match the plan's lane index.
    for (const auto& lane : plan.automation_lanes)
        if (auto installed = install_lane(lane, tracks, plan.tempo_map))
            evaluator.lanes.push_back(std::move(*installed));
    // The same map gave the points their seconds, so the evaluator's beats and seconds agree.
    evaluator.tempo_map = plan.tempo_map;
    return evaluator;
}

}  // namespace

// Programs of a kind other than sampler and synth hash the kind name alone, so any two of the same
// such kind share an identity.
std::uint64_t instrument_identity(const PlaybackInstrumentProgram& program) noexcept {
    auto hasher = sip_hash::SipHasher::sip13();
    write_identity_text(hasher, program.kind());
    if (const auto* sampler = std::get_if<PlaybackInstrumentProgram::Sampler>(&program.value))
        write_identity_text(hasher, sampler->preset_id);
    else if (const auto* synth = std::get_if<PlaybackInstrumentProgram::Synth>(&program.value))
        write_identity_text(hasher, synth->preset_id);
    const std::uint64_t identity = hasher.finish();
    return identity == 0 ? 1 : identity;
}

PreparedPlaybackPlan PreparedPlaybackPlan::prepare(const PlaybackPlan& plan,
                                                   const playback_plan_scheduler::StartCapacities& capacities) {
    PreparedPlaybackPlan out;
    out.tracks.reserve(plan.tracks.size());
    for (const auto& track : plan.tracks) out.tracks.push_back(prepare_track(track));
    // Scheduler and automation are both present after this, even for a plan without tracks or
    // lanes.
    out.plan.automation = install_automation(plan);
    out.plan.scheduler = playback_plan_scheduler::PlaybackPlanScheduler::from_plan(plan);
    // Must follow from_plan, which creates the scheduler whose capacities are replaced.
    out.plan.scheduler->start_capacities = capacities;
    out.plan.actions =
        playback_plan_scheduler::PlanActionBuffer(playback_plan_scheduler::plan_action_capacity(capacities[0]));
    // Filled on the render thread.
    resident_pages::reserve(out.plan.post_wrap_offsets, POST_WRAP_OFFSET_CAPACITY);
    // audio_generation and epoch_serial are still 0 here.
    return out;
}

}  // namespace engine_runtime::engine_playback_plan
