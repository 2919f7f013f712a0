/*
 * Rules on plan requests by comparing an envelope with the remembered epochs and the last accepted
 * generation. verdict() only looks, while admit() takes the same ruling and records it; the other
 * changing calls move the watermark or trim the ledger as plans are discarded, displaced, applied
 * or undone.
 */
#include "plans/plan_fence.h"

#include <algorithm>

namespace plan_fence {

Verdict PlanFence::verdict(const PlanEnvelope& envelope) const {
    if (history_.empty()) return Verdict::admit(envelope.audio_generation, 1);
    const HistoryEntry& newest = history_.back();
    if (newest.renderer_epoch == envelope.renderer_epoch) {
        if (envelope.audio_generation > accepted_audio_generation_)
            return Verdict::admit(envelope.audio_generation, newest.sequence);
        return Verdict::reject(accepted_audio_generation_);
    }
    const bool older_epoch = std::any_of(history_.begin(), history_.end(), [&](const HistoryEntry& entry) {
        return entry.renderer_epoch == envelope.renderer_epoch;
    });
    if (older_epoch) return Verdict::reject(0);
    // A new epoch starts its generations afresh: after generation 9 at sequence 1, generation 1 of
    // a new epoch gets sequence 2, and its pair still orders higher because the serial is compared
    // first.
    return Verdict::admit(envelope.audio_generation, newest.sequence + 1);
}

Verdict PlanFence::admit(const PlanEnvelope& envelope, std::optional<std::string> revision) {
    const Verdict v = verdict(envelope);
    if (!v.admitted) return v;
    if (history_.empty() || history_.back().sequence != v.sequence) {
        if (history_.size() >= HISTORY_CAPACITY) history_.pop_front();
        history_.push_back(HistoryEntry{v.sequence, envelope.renderer_epoch});
    }
    accepted_audio_generation_ = v.audio_generation;
    watermark_ = v.pair();
    ledger_.push_back(PlanLedgerEntry{envelope.session_id, std::move(revision), v.pair()});
    return v;
}

void PlanFence::forget_discarded(PlanPair discarded, PlanPair restored) {
    // If another plan was admitted since, the watermark no longer equals discarded and nothing
    // changes.
    if (!(restored < discarded) || watermark_ != discarded) return;
    watermark_ = restored;
    // With restored at generation 5 and discarded at 7 in one epoch, entries 6 and 7 go and 5
    // stays.
    std::erase_if(ledger_,
                  [&](const PlanLedgerEntry& entry) { return restored < entry.pair && !(discarded < entry.pair); });
}

void PlanFence::drop_ledger_before(PlanPair applied) {
    while (!ledger_.empty() && ledger_.front().pair < applied) ledger_.pop_front();
}

void PlanFence::drop_ledger_entries(PlanPair pair) {
    std::erase_if(ledger_, [&](const PlanLedgerEntry& entry) { return entry.pair == pair; });
}

void PlanFence::settle_at(PlanPair applied) {
    watermark_ = applied;
    std::erase_if(ledger_, [&](const PlanLedgerEntry& entry) { return applied < entry.pair; });
}

PlanFence PlanFence::scratch() const {
    // Verdicts do not read the ledger, so the copy rules as this fence would.
    PlanFence copy;
    copy.history_ = history_;
    copy.accepted_audio_generation_ = accepted_audio_generation_;
    copy.watermark_ = watermark_;
    return copy;
}

void PlanFence::restore(Saved saved) {
    history_ = std::move(saved.history);
    accepted_audio_generation_ = saved.accepted_audio_generation;
    watermark_ = saved.watermark;
    // Ledger entries dropped since the save are not brought back.
    std::erase_if(ledger_, [&](const PlanLedgerEntry& entry) { return !watermark_ || *watermark_ < entry.pair; });
}

}  // namespace plan_fence
