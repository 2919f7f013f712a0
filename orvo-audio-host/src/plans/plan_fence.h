#pragma once
// The plan fence: which plan requests may still take effect. Every plan
// request carries an envelope (renderer epoch, session id, audio generation);
// a plan from an older renderer epoch, or one whose audio generation is not
// above the last accepted one of the current epoch, is superseded. The fence
// numbers epochs with a sequence (epoch serial) and keeps a ledger of admitted
// plans so diagnostics can name the session and revision that is playing.
//
// Threads: a PlanFence lives in the engine runtime behind its own mutex; no
// operation here locks. The plan replies' JSON is plan_reply's.
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace plan_fence {

inline constexpr std::size_t HISTORY_CAPACITY = 8;
inline constexpr std::size_t ENVELOPE_ID_MAX_BYTES = 128;

// (audio generation, epoch serial) of an admitted plan; ordered on the serial
// first, then the generation.
struct PlanPair {
    std::uint64_t audio_generation = 0;
    std::uint32_t epoch_serial = 0;
    friend bool operator==(const PlanPair&, const PlanPair&) = default;
    friend bool operator<(const PlanPair& a, const PlanPair& b) noexcept {
        if (a.epoch_serial != b.epoch_serial) return a.epoch_serial < b.epoch_serial;
        return a.audio_generation < b.audio_generation;
    }
};

struct PlanEnvelope {
    std::string renderer_epoch;          // 1 to 128 bytes
    std::string session_id;              // 1 to 128 bytes
    std::uint64_t audio_generation = 0;  // at least 1
};

struct PlanLedgerEntry {
    std::string session_id;
    std::optional<std::string> revision;  // none for a clear
    PlanPair pair;
};

struct HistoryEntry {
    std::uint32_t sequence = 0;
    std::string renderer_epoch;
};

// Admit (audio generation, sequence), or reject carrying the accepted audio
// generation (0 when the envelope's epoch is an older one).
struct Verdict {
    bool admitted = false;
    std::uint64_t audio_generation = 0;
    std::uint32_t sequence = 0;

    static Verdict admit(std::uint64_t generation, std::uint32_t sequence) { return {true, generation, sequence}; }
    static Verdict reject(std::uint64_t accepted) { return {false, accepted, 0}; }
    PlanPair pair() const { return {audio_generation, sequence}; }
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

class PlanFence {
public:
    // What a command unit keeps to undo an admission: history, accepted
    // generation and watermark. The ledger is trimmed back on restore.
    struct Saved {
        std::deque<HistoryEntry> history;
        std::uint64_t accepted_audio_generation = 0;
        std::optional<PlanPair> watermark;
    };

    Verdict verdict(const PlanEnvelope& envelope) const;
    // The verdict, recorded in history, watermark and ledger on admission.
    Verdict admit(const PlanEnvelope& envelope, std::optional<std::string> revision);
    // Rolls the watermark back from a discarded plan to the restored one and
    // drops the ledger entries in (restored, discarded]; nothing unless the
    // restored pair is below the discarded one and the watermark is the
    // discarded pair. History and accepted generation stay.
    void forget_discarded(PlanPair discarded, PlanPair restored);
    // Ledger entries older than the applied plan leave from the front.
    void drop_ledger_before(PlanPair applied);
    // The entries of a plan that will never play (displaced from the mailbox).
    void drop_ledger_entries(PlanPair pair);
    // A configure: the watermark becomes the applied plan and the ledger
    // entries above it go (plans admitted that never played).
    void settle_at(PlanPair applied);
    // A fence for look-ahead verdicts: history, accepted generation and
    // watermark copied, ledger empty.
    PlanFence scratch() const;

    Saved save() const { return {history_, accepted_audio_generation_, watermark_}; }
    // Puts a saved state back and removes from the ledger every entry newer
    // than the saved watermark (all of them without one).
    void restore(Saved saved);

    const HistoryEntry* newest() const { return history_.empty() ? nullptr : &history_.back(); }
    const std::deque<HistoryEntry>& history() const { return history_; }
    std::uint64_t accepted_audio_generation() const { return accepted_audio_generation_; }
    std::optional<PlanPair> watermark() const { return watermark_; }
    const std::deque<PlanLedgerEntry>& ledger() const { return ledger_; }

private:
    std::deque<HistoryEntry> history_;  // newest last, at most 8
    std::uint64_t accepted_audio_generation_ = 0;
    std::optional<PlanPair> watermark_;   // none until the first admission
    std::deque<PlanLedgerEntry> ledger_;  // oldest first
};

struct ContinuityCounts {
    std::uint32_t continued = 0;
    std::uint32_t retriggered = 0;
    std::uint32_t released = 0;
    std::uint32_t started = 0;
};

}  // namespace plan_fence
