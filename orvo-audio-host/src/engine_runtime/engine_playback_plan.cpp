/*
 * Moves a prepared playback plan into the render workspace and keeps its voices in step with the
 * transport. An install either carries sounding voices across or silences them and restarts at the
 * position. Both ways rebase the transport to the new tempo, run the track pass and then swap, in
 * that order, because the first two still read the outgoing plan from installed_plan. After the
 * swap the caller's block holds the outgoing plan. Voice changes from the scheduler travel through
 * the workspace's action list, which is resolved into runtime commands.
 */
#include "engine_runtime/engine_playback_plan.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <utility>

#include "engine_runtime/effect_kind_banks.h"
#include "engine_runtime/effect_slot_record.h"
#include "engine_runtime/render_workspace.h"
#include "engine_runtime/runtime_hub.h"
#include "engine_runtime/workspace_commands.h"
#include "numeric.h"
#include "sampler/region_player.h"
#include "sampler/sampler_voices.h"
#include "voice_engines.h"

namespace engine_runtime::engine_playback_plan {

namespace {

using plan_tempo::PlaybackTempoMapSegment;

// Raised to at least 0 (not-a-number too).
double at_least_zero(double seconds) noexcept { return seconds > 0.0 ? seconds : 0.0; }

}  // namespace

// Exchanges the two blocks instead of assigning, so the outgoing plan is not destroyed here but
// stays in this object, where install_continuing still reads its carry list. The assert wants one
// due group per frame plus one: 512 frames need 513.
void PreparedPlaybackPlan::swap_into_workspace(render_workspace::RenderWorkspace& workspace) noexcept {
    std::swap(plan, workspace.installed_plan);
    // Built at this size by the workspace; growing it here would allocate on
    // the render thread.
    assert(workspace.due_groups.size() >= workspace.block_frames + 1);
}

namespace {

namespace rc = runtime_commands;
namespace hub = runtime_hub;
namespace rw = render_workspace;
namespace es = effect_slot;
namespace wc = workspace_commands;
using RC = rc::RuntimeCommand;
using effect_slot_record::EffectSlot;
using playback_plan_scheduler::CoveringVoiceKind;
using playback_plan_scheduler::PlanAction;
using playback_plan_scheduler::PlaybackPlanScheduler;
using rw::RenderWorkspace;

using voice_engines::PLAYBACK_SCOPE;
// Separate bits of a track's live_marks, so 5 means parameters and instrument. While a bit is set,
// the track pass favours what the track has now over the plan: gain, pan, mute and solo for the
// first, matching effect slots for the second, the patch of a track without an instrument identity
// for the third.
constexpr std::uint8_t MARK_PARAMETERS = 1;
constexpr std::uint8_t MARK_EFFECTS = 2;
constexpr std::uint8_t MARK_INSTRUMENT = 4;
// Length of the gain and pan ramps in the track pass: 144 frames at 48000 Hz.
constexpr double TRACK_RAMP_SECONDS = 0.003;
constexpr float RESTORE_RAMP_MS = 3.0f;

// The scheduler alone decides this. Automation is a separate optional and is tested on its own
// where it is applied.
bool plan_installed(const RenderWorkspace& ws) noexcept { return ws.installed_plan.scheduler.has_value(); }

// The cursor at the position (events exactly there stay due), with nothing
// live and nothing passed over.
void reseat(PlaybackPlanScheduler& s, double position) noexcept {
    // The cursor is a count of earlier events, used as an index: with events at 0, 1, 1 and 2
    // seconds, position 1 gives cursor 1, the first of the two at 1. A negative position counts as
    // 0.
    s.cursor = s.count_events_before(at_least_zero(position));
    s.live_notes.clear();
    s.live_regions.clear();
    s.consumed_starts.clear();
}

// ---- track pass ----

bool holds(const EffectSlot& slot) noexcept { return slot.state == es::SlotState::Holds; }

// Same kind, routing and send bus: the slot a live edit may keep.
bool same_effect(const EffectSlot& a, const EffectSlot& b) noexcept {
    using namespace effect_kind_banks;
    // Parameter values are deliberately not part of the test, so a slot that differs from the plan
    // just in its values still counts as the same effect and keeps them.
    return kind_code_of(a) == kind_code_of(b) && routed_as_send(a) == routed_as_send(b) &&
           routed_as_insert(a) == routed_as_insert(b) && return_bus_of(a) == return_bus_of(b);
}

// Returns the first track with this id, or null when the plan has none. The pointer refers into
// the plan's own list.
const PreparedPlanTrack* plan_track(const PreparedPlaybackPlan& plan, std::uint32_t engine_track_id) noexcept {
    for (const PreparedPlanTrack& t : plan.tracks)
        if (t.engine_track_id == engine_track_id) return &t;
    return nullptr;
}

// Must run before the swap, since bus_candidates collects pointers into the incoming plan. A slot
// that is kept adds no candidate, so the bus keeps its present effect unless another slot supplies
// one.
void apply_track_effects(RenderWorkspace& ws, rw::TrackState& track, const PreparedPlanTrack& plan,
                         std::array<const EffectSlot*, 3>& bus_candidates) noexcept {
    const bool live_effects = (track.live_marks & MARK_EFFECTS) != 0;
    // The shortest of the three limits wins: 8 planned slots, 8 track slots and an effect_count of
    // 4 visit slots 0 to 3.
    const std::size_t slots =
        std::min({plan.effects.size(), track.effect_slots.size(), static_cast<std::size_t>(ws.effect_count)});
    for (std::size_t i = 0; i < slots; ++i) {
        const EffectSlot& incoming = plan.effects[i];
        const EffectSlot& current = track.effect_slots[i];
        // With the mark set, a matching effect keeps its live values and a pair of empty slots is
        // passed over. Any other pair falls through, so the plan still replaces a different effect
        // and empties a slot it does not fill.
        if (live_effects) {
            if (holds(current) && holds(incoming) && same_effect(current, incoming)) continue;
            if (!holds(incoming) && !holds(current)) continue;
        }
        // The return bus indexes a three-entry array and so has to be 0, 1 or 2. When two slots
        // send to one bus, the later slot wins.
        if (holds(incoming) && effect_kind_banks::routed_as_send(incoming))
            bus_candidates[effect_kind_banks::return_bus_of(incoming)] = &incoming;
        effect_kind_banks::install_encoded_slot(track.slots_view(), static_cast<std::uint32_t>(i), incoming);
    }
}

// An automated parameter the new plan no longer automates goes back to the
// new plan's value.
void restore_dropped_lanes(RenderWorkspace& ws, const PreparedPlaybackPlan& plan, hub::EngineRuntime& runtime,
                           float sample_rate) noexcept {
    using automation::AutomationTarget;
    using automation_evaluator::InstalledLane;
    // Compares the outgoing automation, still in the workspace, with the incoming one, so it
    // depends on running before the swap. If either is absent there is nothing to compare and no
    // value is restored.
    const auto& previous = ws.installed_plan.automation;
    const auto& next = plan.plan.automation;
    if (!previous || !next) return;

    auto track_param = [](const InstalledLane& lane) -> const std::string* {
        const auto* t = std::get_if<AutomationTarget::Track>(&lane.target.value);
        return t != nullptr ? &t->param : nullptr;
    };
    // Two lanes match when they drive the same parameter of the same track. For effects the slot
    // and kind code count too, so an effect moved from slot 0 to slot 1 no longer matches and its
    // old lane is treated as dropped.
    auto same_target = [&](const InstalledLane& a, const InstalledLane& b) {
        if (a.engine_track_id != b.engine_track_id || a.target.value.index() != b.target.value.index()) return false;
        // The variant indexes are already known to be equal here, so the second lookup cannot
        // return null.
        if (const std::string* p = track_param(a)) return *p == *track_param(b);
        if (std::holds_alternative<AutomationTarget::Effect>(a.target.value))
            return b.effect_reference_present && a.effect_slot == b.effect_slot &&
                   a.effect_kind_code == b.effect_kind_code && a.effect_param == b.effect_param;
        return a.instrument_param_name == b.instrument_param_name;
    };
    for (const InstalledLane& lane : previous->lanes) {
        if (!lane.enabled || !lane.has_track) continue;
        const std::string* param = track_param(lane);
        const bool volume = param != nullptr && *param == "volume";
        const bool pan = param != nullptr && *param == "pan";
        const bool effect =
            std::holds_alternative<AutomationTarget::Effect>(lane.target.value) && lane.effect_reference_present;
        const bool instrument = std::holds_alternative<AutomationTarget::Instrument>(lane.target.value) &&
                                !lane.instrument_param_name.empty();
        // Track parameters other than volume and pan have no restore path below, nor do effect
        // lanes without a reference or instrument lanes without a name.
        if (!volume && !pan && !effect && !instrument) continue;
        // A disabled lane in the new plan does not count as automating, so switching a lane off
        // restores the plan's value just as deleting it does.
        const bool still_automated = std::any_of(
            next->lanes.begin(), next->lanes.end(),
            [&](const InstalledLane& other) { return other.enabled && other.has_track && same_target(lane, other); });
        if (still_automated) continue;
        // A track that is absent from the new plan has no planned value to go back to.
        const PreparedPlanTrack* source = plan_track(plan, lane.engine_track_id);
        if (source == nullptr) continue;

        if (volume || pan) {
            RC::SetTrackParams restore;
            // Just the field whose lane was dropped is filled in, so restoring volume does not
            // send a pan value along with it.
            restore.track_id = lane.engine_track_id;
            if (volume) restore.gain = source->gain;
            else restore.pan = source->pan;
            wc::apply_runtime_command(ws, RC(restore), runtime, sample_rate);
        } else if (effect) {
            const rw::TrackState* track = ws.track_map.find(lane.engine_track_id);
            if (track == nullptr || lane.effect_slot >= track->effect_slots.size() ||
                lane.effect_slot >= source->effects.size())
                continue;
            // The track pass has already run, but a marked slot may still hold a live effect. The
            // value is sent only if that effect matches the planned one, because the parameter's
            // index is worked out from the planned kind and could mean something else in another.
            const EffectSlot& live = track->effect_slots[lane.effect_slot];
            const EffectSlot& planned = source->effects[lane.effect_slot];
            if (!holds(live) || !holds(planned) || !same_effect(live, planned)) continue;
            float value = 0.0f;
            if (lane.effect_param.send_level) {
                value = planned.values[es::H_SEND_LEVEL];
            } else {
                // The send level sits in the slot's header; other parameters follow it, so index 2
                // is read from HEADER_VALUES + 2. A kind code below 1 or a parameter unknown to
                // the kind yields no index and the lane is skipped.
                const auto kind = effect_kind_banks::kind_code_of(planned);
                const auto index =
                    kind >= 1 ? lane.effect_param.param_index(static_cast<std::uint32_t>(kind)) : std::nullopt;
                if (!index) continue;
                value = planned.values[es::HEADER_VALUES + *index];
            }
            RC::SetEffectParam restore;
            restore.param = lane.effect_param;
            restore.ramp_ms = RESTORE_RAMP_MS;
            restore.track_id = lane.engine_track_id;
            restore.slot_index = lane.effect_slot;
            restore.value = value;
            wc::apply_runtime_command(ws, RC(restore), runtime, sample_rate);
        } else {
            // Without a patch in the plan, or without a value for that name in it, there is
            // nothing to restore.
            if (!source->synth_patch) continue;
            const auto value = source->synth_patch->track_param_value(lane.instrument_param_name);
            if (!value) continue;
            RC::SetInstrumentParam restore;
            restore.ramp_ms = RESTORE_RAMP_MS;
            restore.name = lane.instrument_param_name;
            restore.track_id = lane.engine_track_id;
            restore.value = *value;
            wc::apply_runtime_command(ws, RC(restore), runtime, sample_rate);
        }
    }
}

// ---- continuing install ----

void release_unmatched(RenderWorkspace& ws, const PlaybackPlanScheduler& old, hub::EngineRuntime& runtime,
                       float sample_rate) noexcept {
    // Walks the outgoing scheduler's carry list, so it relies on continue_live_voices having been
    // given that scheduler first. Entries marked as matched keep sounding; an index past the end
    // of the timeline is ignored.
    for (const playback_plan_scheduler::CarryEntry& entry : old.carry) {
        if (entry.matched || entry.start_index >= old.timeline.size()) continue;
        const playback_plan_scheduler::PlanTimelineEvent& e = old.timeline[entry.start_index];
        switch (playback_plan_scheduler::covering_kind_of(e.kind)) {
            case CoveringVoiceKind::Sampler:
                wc::apply_runtime_command(ws, RC(RC::NoteOff{e.engine_track_id, e.voice_id, PLAYBACK_SCOPE}), runtime,
                                          sample_rate);
                break;
            case CoveringVoiceKind::Synth:
                wc::apply_runtime_command(ws, RC(RC::SynthNoteOff{e.engine_track_id, e.voice_id, PLAYBACK_SCOPE}),
                                          runtime, sample_rate);
                break;
            case CoveringVoiceKind::Region:
                // The last argument is true here, while a RegionStop that comes from the plan's
                // own actions passes false.
                wc::apply_runtime_command(ws, RC(RC::RegionStop{e.engine_track_id, e.voice_id, true}), runtime,
                                          sample_rate);
                break;
        }
    }
}

// A continued region's slot follows the new plan's timing and fades, gliding
// gain and envelope over a declick instead of jumping.
void retune_continued_regions(RenderWorkspace& ws, double position, float sample_rate) noexcept {
    // Runs after the swap: this is the new scheduler, and continued_events holds indexes into its
    // timeline.
    const PlaybackPlanScheduler& s = *ws.installed_plan.scheduler;
    region_player::RegionEngine& regions = wc::workspace_engines(ws).regions;
    const std::uint32_t declick = regions.declick_frames(sample_rate);
    const double sr = sample_rate;
    const std::uint64_t limit = std::min<std::uint64_t>(regions.slot_limit, region_player::REGION_SLOT_CAPACITY);
    for (const std::size_t index : s.continued_events) {
        if (index >= s.timeline.size()) continue;
        const playback_plan_scheduler::PlanTimelineEvent& e = s.timeline[index];
        if (e.kind != playback_plan_scheduler::TimelineKind::RegionStart) continue;
        const auto& r = s.payloads.region(e);
        // The source frame where playback will end. With a source start of 2 s and a duration of 3
        // s at 48000 Hz, forward play ends at 240000, while reverse play runs down to 96000.
        double bound =
            at_least_zero(r.reverse ? r.source_start_seconds : r.source_start_seconds + r.duration_seconds) * sr;
        const double elapsed = at_least_zero(position - e.time) * sr;
        const double length = at_least_zero(r.duration_seconds) * sr;
        // Timing that is not finite leaves the voice on its old values, since nothing has been
        // written to it yet.
        if (!std::isfinite(bound) || !std::isfinite(elapsed) || !std::isfinite(length)) continue;

        std::optional<std::size_t> found;
        // A released voice may carry the same track and voice ids while it dies away, so it is
        // excluded; retuning it would alter the wrong slot.
        for (std::size_t i = 0; i < limit; ++i) {
            const region_player::RegionVoice& v = regions.slots[i];
            if (v.active && !v.released && v.track_id == e.engine_track_id && v.voice_id == e.voice_id) {
                found = i;
                break;
            }
        }
        if (!found) continue;
        region_player::RegionVoice& v = regions.slots[*found];
        const auto buffer = v.buffer_id != 0 ? regions.find_voice_buffer(v) : std::nullopt;
        if (!buffer) continue;
        // The plan may ask for more source than the buffer holds, so the end is capped at the
        // buffer's frame count.
        bound = std::min(bound, static_cast<double>(regions.buffers[*buffer].frames));

        const bool forward = v.direction >= 0.0;
        // The playhead is already beyond the new end, for instance at 100000 when a shortened
        // forward region now ends at 96000. Being exactly on the end finishes forward play, but in
        // reverse that frame is still to be played. The negated tests also send a not-a-number
        // position here.
        if (forward ? !(bound > v.position) : !(v.position >= bound)) {
            regions.release_with_declick(*found, false, sample_rate);
            continue;
        }
        // Measured before the timing fields change, because it is the level a glide has to start
        // from.
        const float envelope_before = region_player::RegionEngine::envelope_multiplier(v);
        double remaining = 0.0;
        if (forward) {
            v.source_end = bound;
            // Counts the source frames left. Forward from 97.5 to an end of 100 gives 3 (97.5,
            // 98.5, 99.5); reverse from 102.5 down to 100 also gives 3, the added one covering the
            // end frame itself.
            remaining = std::ceil(bound - v.position);
        } else {
            v.source_start = bound;
            remaining = std::floor(v.position - bound) + 1.0;
        }
        v.elapsed = elapsed;
        // Shortened when the source runs out early, so that the region's end agrees with the audio
        // left: a planned 48000 with 24000 elapsed and 10000 remaining becomes 34000.
        v.length = std::min(length, elapsed + std::max(remaining, 0.0));
        v.fade_in = at_least_zero(r.fade_in_seconds) * sr;
        v.fade_out = at_least_zero(r.fade_out_seconds) * sr;
        v.crossfade_in = at_least_zero(r.crossfade_in_seconds) * sr;
        v.crossfade_out = at_least_zero(r.crossfade_out_seconds) * sr;
        v.allow_declick_in = r.allow_declick_in;
        v.allow_declick_out = r.allow_declick_out;

        const float gain = std::clamp(r.gain, 0.0f, region_player::MAX_REGION_GAIN);
        if (gain != v.gain) {
            // gain holds the target of a glide, not the level being heard, so an unfinished glide
            // is evaluated first. Going from 0.2 to 1.0 with 25 of 100 frames left, it stands at
            // 0.8, and the new glide starts there. An unchanged target leaves a running glide
            // alone.
            float now = v.gain;
            if (v.gain_glide_remaining != 0 && v.gain_glide_length != 0)
                now = v.gain_glide_start +
                      (v.gain - v.gain_glide_start) *
                          (1.0f - static_cast<float>(v.gain_glide_remaining) / static_cast<float>(v.gain_glide_length));
            v.gain_glide_start = now;
            v.gain_glide_length = declick;
            v.gain_glide_remaining = declick;
            v.gain = gain;
        }
        // Ended before the new level is measured, so that an earlier glide does not remain in
        // force under the new timing.
        v.envelope_glide_remaining = 0;
        const float envelope = region_player::RegionEngine::envelope_multiplier(v);
        if (envelope != envelope_before) {
            v.envelope_glide_level = envelope_before;
            v.envelope_glide_length = declick;
            v.envelope_glide_remaining = declick;
        }
        // Needs both silence and the last frame: elapsed 47999 of 48000 qualifies, but the zero
        // level at the start of a long fade-in does not.
        if (envelope <= 0.0f && v.elapsed + 1.0 >= v.length) regions.release_with_declick(*found, false, sample_rate);
    }
}

void install_continuing(RenderWorkspace& ws, PreparedPlaybackPlan& plan, hub::EngineRuntime& runtime,
                        float sample_rate) noexcept {
    if (!plan.plan.scheduler) return;
    // Kept from before the rebase, because a tempo change moves the same musical point to another
    // second. The old timeline is read at the old position and the new one at the new position.
    const double old_position = ws.transport_position;
    rebase_transport_to_tempo(ws, plan.plan.scheduler->tempo_map);
    const double position = ws.transport_position;
    // Has to come before the swap, while the outgoing scheduler is still the installed one.
    plan.plan.scheduler->continue_live_voices(*ws.installed_plan.scheduler, old_position, position);

    apply_plan_track_pass(ws, plan, &runtime, sample_rate);
    plan.swap_into_workspace(ws);
    // After the swap plan.plan is the outgoing plan. Its leftover voices are released before any
    // new ones start, since the off commands go by track and voice id and could otherwise reach a
    // new voice with the same ids.
    release_unmatched(ws, *plan.plan.scheduler, runtime, sample_rate);

    // What sounds at the position and was not continued starts mid-way.
    PlaybackPlanScheduler& s = *ws.installed_plan.scheduler;
    auto& actions = ws.installed_plan.actions;
    s.collect_reconstruction_actions_into(actions, position);
    // The binary search below needs these indexes in ascending order.
    const auto continued = s.continued_events.items();
    // Compacts the list in place, so it needs no further storage: actions for events 4, 7 and 9
    // with 7 continued become 4 and 9. Without this, a continued voice would be started a second
    // time. Actions that are not PlayEvent stay.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const PlanAction& a = actions[i];
        const bool skip =
            a.kind == playback_plan_scheduler::PlanActionKind::PlayEvent &&
            std::binary_search(continued.begin(), continued.end(), static_cast<std::size_t>(a.event_index));
        if (!skip) actions[kept++] = a;
    }
    actions.truncate(kept);
    apply_resolved_plan_actions_from_work(ws, runtime, sample_rate);
    s.repopulate_active_voices_at(position);
    // Added after the scheduler has rebuilt its live lists, so that the continued voices are
    // recorded there as well as the newly started ones.
    for (const std::size_t index : continued) s.activate_voice(index);
    retune_continued_regions(ws, position, sample_rate);
}

// Handles what cannot be continued: a stopped transport, no earlier plan, no runtime, or a caller
// that did not ask for it.
void install_hard(RenderWorkspace& ws, PreparedPlaybackPlan& plan, bool continue_voices, hub::EngineRuntime* runtime,
                  float sample_rate) noexcept {
    if (plan.plan.scheduler) rebase_transport_to_tempo(ws, plan.plan.scheduler->tempo_map);
    // Tested before the swap, so plan_installed refers to the outgoing plan. With no such plan and
    // no request to continue, playback voices are left as they are.
    if (continue_voices || plan_installed(ws)) silence_playback_scope(ws);
    apply_plan_track_pass(ws, plan, runtime, sample_rate);
    plan.swap_into_workspace(ws);
    const double position = ws.transport_position;
    if (plan_installed(ws)) reseat(*ws.installed_plan.scheduler, position);
    // Applying automation or starting voices needs a runtime and a running transport. When
    // stopped, the cursor is already seated for a later start.
    if (runtime == nullptr || !ws.playing) return;
    // At 0 the next segment starts what is due there.
    if (position > 0.0) restart_plan_at(ws, *runtime, position, sample_rate);
    else apply_automation_at_position(ws, *runtime, position, sample_rate);
}

}  // namespace

// Keeps the musical position and lets the seconds change: 10 s at 120 bpm is beat 20, which at 60
// bpm lies at 20 s. The old map comes from installed_plan, so a caller must rebase before
// replacing the plan. An empty tempo_map means one constant tempo, the workspace's present one.
void rebase_transport_to_tempo(RenderWorkspace& workspace,
                               std::span<const PlaybackTempoMapSegment> tempo_map) noexcept {
    const std::array<PlaybackTempoMapSegment, 1> constant{
        PlaybackTempoMapSegment{0.0, static_cast<double>(workspace.tempo_bpm), 4, 4}};
    const std::span<const PlaybackTempoMapSegment> new_map = tempo_map.empty() ? constant : tempo_map;
    std::span<const PlaybackTempoMapSegment> old_map = constant;
    const auto& installed = workspace.installed_plan;
    if (installed.scheduler && !installed.scheduler->tempo_map.empty()) old_map = installed.scheduler->tempo_map;

    // Only the start beats and tempos are compared. Equal maps skip the round trip through beats,
    // so repeated installs do not add rounding error to the position.
    const bool same = old_map.size() == new_map.size() &&
                      std::equal(old_map.begin(), old_map.end(), new_map.begin(), [](const auto& a, const auto& b) {
                          return a.start_beat == b.start_beat && a.bpm == b.bpm;
                      });
    if (!same) {
        auto carry = [&](double seconds) {
            return at_least_zero(plan_tempo::seconds_at_beat(new_map, plan_tempo::beat_at_seconds(old_map, seconds)));
        };
        workspace.transport_position = carry(workspace.transport_position);
        workspace.loop_start = carry(workspace.loop_start);
        // Uses the loop start already carried over, so the order matters; the end can meet the
        // start but not fall before it.
        workspace.loop_end = std::max(carry(workspace.loop_end), workspace.loop_start);
    }
    // Takes the first segment's tempo, limited to 20 to 999: a map that starts at 5 bpm stores 20.
    // The map itself is not altered.
    workspace.tempo_bpm = std::clamp(static_cast<float>(new_map.front().bpm), 20.0f, 999.0f);
}

// Cuts voices off at once instead of releasing them; sampler and synth voices in other scopes are
// untouched. The scheduler's live lists are not updated here, so callers that keep the plan reset
// or rebuild them.
void silence_playback_scope(RenderWorkspace& workspace) noexcept {
    voice_engines::VoiceEngines& engines = wc::workspace_engines(workspace);
    sampler_voices::sampler_kill_voices_by_scope(engines, PLAYBACK_SCOPE);
    voice_engines::synth_kill_voices_by_scope(engines, PLAYBACK_SCOPE);
    // Regions always play in the playback scope.
    region_player::RegionEngine& regions = engines.regions;
    for (auto& v : regions.slots)
        if (v.active) v = region_player::RegionVoice{};
    for (auto& v : regions.outgoing)
        if (v.active) v = region_player::RegionVoice{};
    // The slots were overwritten directly, so both counts have to be taken again or they would
    // still include the removed voices.
    regions.recount_active();
    regions.recount_outgoing();
}

// Brings tracks into line with the plan, creating those that are missing. It has to run before the
// swap because restoring dropped lanes compares against the outgoing automation. Tracks the plan
// does not name are not visited.
void apply_plan_track_pass(RenderWorkspace& workspace, const PreparedPlaybackPlan& plan, hub::EngineRuntime* runtime,
                           float sample_rate) noexcept {
    RenderWorkspace& ws = workspace;
    const std::uint32_t playing_ramp =
        ws.playing ? numeric::saturating_cast<std::uint32_t>(static_cast<double>(sample_rate) * TRACK_RAMP_SECONDS) : 0;
    for (const PreparedPlanTrack& p : plan.tracks) {
        // Looked up before acquire_track, after which a new track could no longer be told from an
        // old one. A new track takes its gain and pan at once, as do tracks on a stopped
        // transport; existing ones ramp while playing.
        const std::uint32_t ramp = ws.track_map.find(p.engine_track_id) != nullptr ? playing_ramp : 0;
        rw::TrackState* track = ws.acquire_track(p.engine_track_id);
        if (track == nullptr) continue;
        track->in_installed_plan = true;
        if ((track->live_marks & MARK_PARAMETERS) == 0) {
            track->gain.ramp_to(p.gain, ramp);
            track->pan.ramp_to(p.pan, ramp);
            track->mute = p.mute;
            track->solo = p.solo;
        }
        std::array<const EffectSlot*, 3> bus_candidates{};
        apply_track_effects(ws, *track, p, bus_candidates);

        bool send_patch = false;
        // Zero stands for no identity recorded yet. A track with identity 7 given a plan with 7
        // keeps its present sound; given 9, it gets the new patch and loses its instrument mark.
        // With no identity, the mark decides.
        if (track->instrument_identity != 0) {
            send_patch = track->instrument_identity != p.instrument_identity;
            if (send_patch) track->live_marks &= static_cast<std::uint8_t>(~MARK_INSTRUMENT);
        } else {
            send_patch = (track->live_marks & MARK_INSTRUMENT) == 0;
        }
        // Stored even when no patch is sent, so the next install compares against this plan.
        track->instrument_identity = p.instrument_identity;
        // Bus slots belong to the workspace and not to a track, so when several tracks supply one
        // bus, the last in plan order decides it.
        for (std::size_t bus = 0; bus < bus_candidates.size(); ++bus)
            if (bus_candidates[bus] != nullptr) ws.bus_slots[bus] = *bus_candidates[bus];
        if (send_patch && p.synth_patch)
            voice_engines::synth_set_track_patch(wc::workspace_engines(ws), p.engine_track_id, *p.synth_patch,
                                                 sample_rate, 0.0f);
    }
    // Left until the loop is done, because the effect restore checks the slots the loop has just
    // installed.
    if (runtime != nullptr) restore_dropped_lanes(ws, plan, *runtime, sample_rate);
}

// Continuing needs all four conditions: a runtime to send commands through, the caller's request,
// an earlier plan to match against and a running transport. Failing one of them leads to the hard
// install.
void install_playback_plan_on_workspace(RenderWorkspace& workspace, PreparedPlaybackPlan& plan, bool continue_voices,
                                        hub::EngineRuntime* runtime, float sample_rate) noexcept {
    if (runtime != nullptr && continue_voices && plan_installed(workspace) && workspace.playing)
        install_continuing(workspace, plan, *runtime, sample_rate);
    else install_hard(workspace, plan, continue_voices, runtime, sample_rate);
}

void clear_playback_plan_on_workspace(RenderWorkspace& workspace, PreparedPlaybackPlan& plan) noexcept {
    if (plan_installed(workspace)) {
        silence_playback_scope(workspace);
        // An empty map moves position and loop to the workspace's constant tempo, and has to do so
        // while the old plan's tempo map is still installed.
        rebase_transport_to_tempo(workspace, {});
    }
    // A clear carries no plan: the workspace takes its empty block.
    assert(!plan.plan.scheduler && !plan.plan.automation);
    std::swap(plan.plan, workspace.installed_plan);
}

void apply_automation_at_position(RenderWorkspace& workspace, hub::EngineRuntime& runtime, double position_seconds,
                                  float sample_rate) noexcept {
    const auto& automation = workspace.installed_plan.automation;
    if (!automation) return;
    auto& commands = workspace.generated_commands;
    automation->runtime_commands_at_seconds_into(at_least_zero(position_seconds), commands);
    // These commands own no heap memory: emptying the list frees nothing.
    for (RC& command : commands) wc::apply_runtime_command(workspace, std::move(command), runtime, sample_rate);
    commands.clear();
}

// Follows a transport change with the plan's voices. A jump or start rebuilds what should sound at
// the position, a stop releases or cuts the voices, and clearing scheduled commands without moving
// just refreshes the bookkeeping.
void apply_transport_playback_plan_coupling(RenderWorkspace& workspace, bool playing, bool reset_tails,
                                            bool clear_scheduled_commands, bool jumped, bool started,
                                            double position_seconds, float sample_rate,
                                            hub::EngineRuntime& runtime) noexcept {
    RenderWorkspace& ws = workspace;
    auto& actions = ws.installed_plan.actions;
    actions.clear();
    if (!plan_installed(ws)) {
        if (!playing) ws.relocation_deferred = false;
        return;
    }
    PlaybackPlanScheduler& s = *ws.installed_plan.scheduler;
    // Decided before reseat, which empties the live lists this test reads. With reset_tails the
    // voices are cut further down, so no release is queued. If the action list has no room, the
    // loss is counted instead.
    if (!playing && !reset_tails && (!s.live_notes.empty() || !s.live_regions.empty())) {
        if (actions.capacity() > 0)
            playback_plan_scheduler::install_release_all_failsafe(actions, s.late_and_dropped, 0);
        else s.late_and_dropped = numeric::saturating_add(s.late_and_dropped, 1u);
    }
    // A start without a jump or clear leaves the cursor where it was.
    if (clear_scheduled_commands || jumped || !playing) reseat(s, position_seconds);
    if (playing) {
        if (jumped) silence_playback_scope(ws);
        if (jumped || started) {
            if (ws.plan_install_pending) {
                // The render loop relocates again once the waiting plan is in.
                ws.relocation_deferred = true;
                return;
            }
            restart_plan_at(ws, runtime, position_seconds, sample_rate);
        } else if (clear_scheduled_commands) {
            // The voices keep sounding here, but reseat has just emptied the live lists, so they
            // are rebuilt from the position.
            s.repopulate_active_voices_at(position_seconds);
        }
        return;
    }
    ws.relocation_deferred = false;
    if (reset_tails) silence_playback_scope(ws);
    else apply_resolved_plan_actions_from_work(ws, runtime, sample_rate);
    if (plan_installed(ws)) {
        ws.installed_plan.scheduler->live_notes.clear();
        ws.installed_plan.scheduler->live_regions.clear();
    }
}

// Automation goes first so that voices started here meet the parameter values of this position.
// The live lists come last: after a restart at 5 s, a note from 4 s to 8 s is both started and
// recorded as live.
void restart_plan_at(RenderWorkspace& workspace, hub::EngineRuntime& runtime, double position_seconds,
                     float sample_rate) noexcept {
    apply_automation_at_position(workspace, runtime, position_seconds, sample_rate);
    if (!plan_installed(workspace)) return;
    workspace.installed_plan.scheduler->collect_reconstruction_actions_into(workspace.installed_plan.actions,
                                                                            position_seconds);
    apply_resolved_plan_actions_from_work(workspace, runtime, sample_rate);
    if (plan_installed(workspace)) workspace.installed_plan.scheduler->repopulate_active_voices_at(position_seconds);
}

// The list is emptied even with no plan installed, so leftover actions cannot be applied to a
// later plan.
void apply_resolved_plan_actions_from_work(RenderWorkspace& workspace, hub::EngineRuntime& runtime,
                                           float sample_rate) noexcept {
    auto& actions = workspace.installed_plan.actions;
    if (plan_installed(workspace))
        for (const PlanAction& action : actions) apply_plan_action(workspace, runtime, action, sample_rate);
    actions.clear();
}

// Turns one action into a runtime command in two steps: the scheduler resolves it to a typed
// value, and the visitor picks the command for that type. One that cannot be resolved is added to
// late_and_dropped, which stops at its maximum instead of wrapping.
void apply_plan_action(RenderWorkspace& workspace, hub::EngineRuntime& runtime, const PlanAction& action,
                       float sample_rate) noexcept {
    if (!plan_installed(workspace)) return;
    PlaybackPlanScheduler& s = *workspace.installed_plan.scheduler;
    namespace resolved = playback_plan_scheduler::resolved;
    std::visit(
        [&](auto&& r) {
            using T = std::decay_t<decltype(r)>;
            auto apply = [&](auto&& command) {
                wc::apply_runtime_command(workspace, RC(std::forward<decltype(command)>(command)), runtime,
                                          sample_rate);
            };
            if constexpr (std::is_same_v<T, resolved::Unresolved>) {
                s.late_and_dropped = numeric::saturating_add(s.late_and_dropped, 1u);
            } else if constexpr (std::is_same_v<T, resolved::ReleaseAll>) {
                apply(RC::ReleaseAll{});
            } else if constexpr (std::is_same_v<T, resolved::SamplerNoteOn>) {
                apply(RC::NoteOn{r.note});
            } else if constexpr (std::is_same_v<T, resolved::SamplerNoteOff>) {
                apply(RC::NoteOff{r.engine_track_id, r.voice_id, PLAYBACK_SCOPE});
            } else if constexpr (std::is_same_v<T, resolved::SynthNoteOn>) {
                apply(RC::SynthNoteOn{std::move(r.note)});
            } else if constexpr (std::is_same_v<T, resolved::SynthNoteOff>) {
                apply(RC::SynthNoteOff{r.engine_track_id, r.voice_id, PLAYBACK_SCOPE});
            } else if constexpr (std::is_same_v<T, resolved::RegionStart>) {
                // This alternative already carries its complete command, so it is passed on as it
                // is.
                apply(r.region);
            } else {
                // Makes a new resolved type fail to build here until it gets its own branch,
                // instead of being treated as a region stop.
                static_assert(std::is_same_v<T, resolved::RegionStop>);
                apply(RC::RegionStop{r.engine_track_id, r.voice_id, false});
            }
        },
        s.resolve_action(action));
}

}  // namespace engine_runtime::engine_playback_plan
