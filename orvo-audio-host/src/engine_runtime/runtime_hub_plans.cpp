/*
 * Takes a playback plan from preparation to the mailbox and reports how far plans have got. A
 * caller first takes plan_admission, prepares the plan with its voice capacities, then publishes
 * with the same configure generation, so a configure in between is noticed and the plan is
 * answered as stale. The plan fence decides which envelopes are admitted and keeps a ledger of
 * their revisions. Where locks nest, the backlog lock comes first and the fence or control lock
 * second.
 */
#include "engine_runtime/runtime_hub.h"

#include <algorithm>
#include <atomic>

#include "engine_runtime/command_unit.h"
#include "engine_runtime/engine_playback_plan.h"
#include "engine_runtime/plan_mailbox.h"
#include "plans/playback_plan.h"

namespace engine_runtime::runtime_hub {

namespace {

using engine_playback_plan::PreparedPlaybackPlan;
using plan_fence::PlanEnvelope;
using plan_fence::PlanFence;

constexpr std::uint32_t MAX_PLAN_VOICES = 768;
constexpr std::uint32_t UNCONFIGURED_PLAN_VOICES = 256;

// Null until a check is set, in which case prepare simply skips the call. Atomic, so it can be set
// while another thread prepares.
std::atomic<void (*)(std::string_view)> control_thread_check{nullptr};

// Hands ownership to the PlanBox together with the function that deletes the plan, so whoever
// drops the box frees it.
plan_mailbox::PlanBox box(std::unique_ptr<PreparedPlaybackPlan> plan) {
    return plan_mailbox::PlanBox(plan.release(), [](PreparedPlaybackPlan* p) noexcept { delete p; });
}

PlanPair applied_pair(const AppliedPlanRecord& record) { return {record.audio_generation, record.epoch_serial}; }

// The generation a plan overtaken by a configure is answered with: the
// fence's accepted one while the plan's epoch is the newest, else 0.
// Caller holds the fence lock.
std::uint64_t stale_generation(const PlanFence& fence, std::string_view renderer_epoch) {
    const auto* newest = fence.newest();
    return newest != nullptr && newest->renderer_epoch == renderer_epoch ? fence.accepted_audio_generation() : 0;
}

}  // namespace

void set_control_thread_check(void (*check)(std::string_view work)) noexcept { control_thread_check.store(check); }

// Does the costly work without taking a runtime lock. A Clear, or a fenced plan with no plan
// inside, becomes an empty prepared plan with no track ids and no revision, so publishing can
// dereference the box in either case.
PreparedFencedPlan PreparedFencedPlan::prepare(FencedPlan fenced, const PlanAdmission& admission) {
    PreparedFencedPlan out;
    out.kind = fenced.kind;
    if (fenced.kind == PlanKind::Clear || fenced.plan == nullptr) {
        out.plan = box(std::make_unique<PreparedPlaybackPlan>());
        return out;
    }
    if (auto* check = control_thread_check.load()) check("playback plan preparation");
    const playback_plan::PlaybackPlan& plan = *fenced.plan;
    // Kept beside the prepared plan because publish_prepared_plan provisions these tracks.
    out.track_ids.reserve(plan.tracks.size());
    for (const auto& track : plan.tracks) out.track_ids.push_back(track.engine_track_id);
    out.revision = plan.revision_id;
    out.plan =
        box(std::make_unique<PreparedPlaybackPlan>(PreparedPlaybackPlan::prepare(plan, admission.voice_capacities)));
    return out;
}

// The generation and the capacity are read under one hold of the backlog lock, which keeps a
// configure out, so both describe the same configuration.
PlanAdmission EngineRuntime::plan_admission() {
    std::lock_guard held_backlog(backlog_lock);
    PlanAdmission admission;
    admission.configure_generation = configure_generation.load();
    std::lock_guard guard(control_lock);
    // With a configuration, max_voices 0 gives 1 and 1000 gives 768; without one the capacity is
    // 256.
    admission.voice_capacities[0] = control.config
                                        ? std::clamp<std::uint32_t>(control.config->max_voices, 1, MAX_PLAN_VOICES)
                                        : UNCONFIGURED_PLAN_VOICES;
    return admission;
}

plan_fence::Verdict EngineRuntime::plan_fence_verdict(const PlanEnvelope& envelope) {
    std::lock_guard held_backlog(backlog_lock);
    std::lock_guard fence(plan_fence_lock);
    return plan_fence.verdict(envelope);
}

plan_fence::Verdict EngineRuntime::plan_fence_verdict_after(const PlanEnvelope& first, const PlanEnvelope& second) {
    std::lock_guard held_backlog(backlog_lock);
    std::lock_guard fence(plan_fence_lock);
    // The first envelope is admitted into a scratch fence, so this what-if question leaves the
    // live fence as it was.
    PlanFence scratch = plan_fence.scratch();
    scratch.admit(first, std::nullopt);
    return scratch.verdict(second);
}

// Gives the generation to answer with when the plan has been overtaken, or nothing while it may
// still go ahead. A refusal by the fence is reported before a changed configure generation.
std::optional<std::uint64_t> EngineRuntime::plan_superseded_with(const PlanEnvelope& envelope,
                                                                 std::uint64_t admitted_generation) {
    // The backlog lock also keeps a configure out while this is decided.
    std::lock_guard held_backlog(backlog_lock);
    std::lock_guard fence(plan_fence_lock);
    const auto verdict = plan_fence.verdict(envelope);
    if (!verdict.admitted) return verdict.audio_generation;
    if (admitted_generation != configure_generation.load())
        return stale_generation(plan_fence, envelope.renderer_epoch);
    return std::nullopt;
}

std::expected<PublishOutcome, RuntimeCommandError> EngineRuntime::publish_prepared_plan(
    const PlanEnvelope& envelope, PreparedFencedPlan prepared, std::uint64_t admitted_generation) {
    drain_retired();
    // Freed after the unit has let the backlog go.
    std::unique_ptr<plan_mailbox::MailboxPlan> displaced;
    auto unit = begin_unit();

    // The plan was sized for the configuration it was prepared under. This test comes before the
    // fence is touched, so a stale plan leaves no trace in it.
    if (admitted_generation != configure_generation.load()) {
        std::lock_guard fence(plan_fence_lock);
        return PublishOutcome{PublishOutcome::Kind::Stale, stale_generation(plan_fence, envelope.renderer_epoch), 0};
    }

    plan_fence::Verdict verdict;
    {
        std::lock_guard fence(plan_fence_lock);
        const PlanPair applied = applied_pair(applied_plan.load());
        // Discarded and already applied entries are trimmed first, then the fence is saved, then
        // the envelope is admitted. The saved state therefore holds the trimming but not this
        // plan, which matters if the unit ends without a commit.
        plan_fence.forget_discarded(audio_discarded_plan.load(), applied);
        plan_fence.drop_ledger_before(applied);
        unit.save_fence(plan_fence);
        verdict = plan_fence.admit(envelope, prepared.revision);
    }
    if (!verdict.admitted) return PublishOutcome{PublishOutcome::Kind::Superseded, verdict.audio_generation, 0};
    // This pair identifies the plan from here on, for instance when its ledger entry is dropped
    // after it was displaced.
    prepared.plan->audio_generation = verdict.audio_generation;
    prepared.plan->epoch_serial = verdict.sequence;

    // A plan may be superseded or discarded before it is installed.
    for (const std::uint32_t track_id : prepared.track_ids) unit.provision_track(track_id, true);
    // The last step that can fail. Nothing has yet been enqueued, written to published_clear or
    // put in the mailbox.
    if (auto admitted = unit.admit(unit.command_count()); !admitted)
        return std::unexpected(std::move(admitted.error()));
    // Must come before commands_enqueued is read below, so the count stored with the plan includes
    // its own track provisioning.
    for (RuntimeCommand& segment : unit.take_commands()) unit.enqueue(std::move(segment));

    // Each mailbox entry carries the pair of the latest Clear. If a Clear is displaced by a later
    // plan before it is taken, that plan still brings the Clear's pair along.
    PlanPair clear{};
    if (prepared.kind == PlanKind::Clear) {
        clear = verdict.pair();
        published_clear.write(clear);
    } else {
        clear = published_clear.load();
    }
    auto entry = std::make_unique<plan_mailbox::MailboxPlan>();
    entry->plan = std::move(prepared.plan);
    entry->configure_generation = admitted_generation;
    entry->commands_enqueued_at_publish = commands_enqueued.load();
    // Its regions may play what was registered before it.
    queue_ledger.note_played_after(entry->commands_enqueued_at_publish);
    entry->clear_generation = clear.audio_generation;
    entry->clear_serial = clear.epoch_serial;
    entry->kind = static_cast<std::uint8_t>(prepared.kind);
    displaced = plan_mailbox.swap(std::move(entry));
    unit.commit();

    // The earlier entry still had its plan, so that plan was superseded in the mailbox and its
    // ledger entry goes too.
    if (displaced && displaced->plan) {
        mailbox_supersedes.fetch_add(1);
        std::lock_guard fence(plan_fence_lock);
        plan_fence.drop_ledger_entries(PlanPair{displaced->plan->audio_generation, displaced->plan->epoch_serial});
    }
    return PublishOutcome{PublishOutcome::Kind::Published, verdict.audio_generation, verdict.sequence};
}

// Records the pair only if the envelope belongs to the newest epoch; for another epoch there is no
// serial to pair it with and the call does nothing.
void EngineRuntime::note_plan_given_up(const PlanEnvelope& envelope) {
    // Written only under the backlog lock, so a single writer at a time.
    std::lock_guard held_backlog(backlog_lock);
    std::optional<std::uint32_t> serial;
    {
        std::lock_guard fence(plan_fence_lock);
        const auto* newest = plan_fence.newest();
        if (newest != nullptr && newest->renderer_epoch == envelope.renderer_epoch) serial = newest->sequence;
    }
    if (!serial) return;
    const PlanPair given_up{envelope.audio_generation, *serial};
    // The record only moves forward: after generation 7, giving up generation 6 of the same epoch
    // changes nothing.
    if (worker_discarded_plan.load() < given_up) worker_discarded_plan.write(given_up);
}

// Trims the fence ledger as a publish does, so this query also changes state. The revision is
// filled in only if the oldest remaining entry is the applied plan.
PlanDiagnostics EngineRuntime::playback_plan_diagnostics() {
    PlanDiagnostics out;
    {
        std::lock_guard fence(plan_fence_lock);
        const PlanPair applied = applied_pair(applied_plan.load());
        plan_fence.forget_discarded(audio_discarded_plan.load(), applied);
        plan_fence.drop_ledger_before(applied);
        const auto& ledger = plan_fence.ledger();
        if (!ledger.empty() && ledger.front().pair == applied) out.revision_id = ledger.front().revision;
        const PlanPair watermark = plan_fence.watermark().value_or(PlanPair{});
        out.prepared_generation = watermark.audio_generation;
        out.prepared_epoch_serial = watermark.epoch_serial;
        out.applied_generation = applied.audio_generation;
        out.applied_epoch_serial = applied.epoch_serial;
    }
    out.pending_events = plan_pending_events.load();
    out.event_cursor = plan_event_cursor.load();
    out.rejected_events = plan_rejected_events.load();
    out.active_voices = plan_active_voices.load();
    // Without a recorded replace the field stays empty, which a reader can tell apart from four
    // zero counts.
    if (last_replace_present.load()) {
        out.last_replace =
            plan_fence::ContinuityCounts{last_replace_continuity[0].load(), last_replace_continuity[1].load(),
                                         last_replace_continuity[2].load(), last_replace_continuity[3].load()};
    }
    return out;
}

}  // namespace engine_runtime::runtime_hub
