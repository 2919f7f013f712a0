#include "engine_runtime/queue_ledger.h"

#include <utility>

namespace engine_runtime::queue_ledger {

using RC = RuntimeCommand;
using runtime_commands::SharedSamples;

std::size_t item_bytes(const RuntimeCommand& item) noexcept {
    if (const auto* batch = item.get_if<RC::Batch>()) return sizeof(RC) + batch->commands.capacity() * sizeof(RC);
    return sizeof(RC);
}

namespace {

std::size_t box_bytes(const WaitingAudio& box) noexcept {
    // A mono clip's two channels may share one vector.
    const auto alone = [](const SharedSamples& held, long owners) {
        return held && held.use_count() == owners ? held->size() * sizeof(float) : 0;
    };
    if (box.left == box.right) return alone(box.left, 2);
    return alone(box.left, 1) + alone(box.right, 1);
}

}  // namespace

std::size_t audio_bytes(std::span<const std::unique_ptr<WaitingAudio>> audio) noexcept {
    std::size_t bytes = 0;
    for (const auto& box : audio) bytes += box_bytes(*box);
    return bytes;
}

namespace {

// Frees the audio of a box the control side won; true when it had any.
bool withdraw_audio(WaitingAudio& box) noexcept {
    if (!box.withdraw()) return false;
    box.left.reset();
    box.right.reset();
    box.levels.reset();
    return true;
}

// How many of the boxes gave their audio up; `counted` gains the bytes the
// ledger counted for them.
template <class Boxes>
std::size_t withdraw_in(const Boxes& boxes, std::optional<std::uint32_t> buffer_id, std::size_t& counted) noexcept {
    std::size_t withdrawn = 0;
    for (const auto& box : boxes) {
        if ((!buffer_id || box->buffer_id == *buffer_id) && withdraw_audio(*box)) {
            ++withdrawn;
            counted += std::exchange(box->counted_bytes, 0);
        }
    }
    return withdrawn;
}

}  // namespace

void drop_unapplied(RuntimeCommand& item) noexcept {
    if (auto* batch = std::get_if<RC::Batch>(&item.value)) {
        for (RuntimeCommand& inner : batch->commands) drop_unapplied(inner);
    } else if (auto* registration = std::get_if<RC::RegisterSampleBuffer>(&item.value);
               registration != nullptr && registration->waiting != nullptr) {
        (void)withdraw_audio(*registration->waiting);
        std::exchange(registration->waiting, nullptr)->done();
    }
}

void settle_unapplied(RuntimeCommand& item) noexcept {
    if (auto* batch = std::get_if<RC::Batch>(&item.value)) {
        for (RuntimeCommand& inner : batch->commands) settle_unapplied(inner);
    } else if (auto* registration = std::get_if<RC::RegisterSampleBuffer>(&item.value);
               registration != nullptr && registration->waiting != nullptr) {
        std::exchange(registration->waiting, nullptr)->done();
    }
}

void QueueLedger::record(std::uint64_t index, std::size_t bytes, std::vector<std::unique_ptr<WaitingAudio>> audio) {
    items_.push_back({index, bytes});
    bytes_ += bytes;
    for (auto& box : audio) {
        box->counted_bytes = box_bytes(*box);
        audio_bytes_ += box->counted_bytes;
        boxes_.push_back(std::move(box));
    }
}

void QueueLedger::prune(std::uint64_t consumed) {
    while (!items_.empty() && items_.front().index <= consumed) {
        bytes_ -= items_.front().bytes;
        items_.pop_front();
    }
    // In queue order, so the settled ones gather at the front; one still
    // waiting holds back only the tiny boxes behind it.
    while (!boxes_.empty() && boxes_.front()->settled()) {
        audio_bytes_ -= boxes_.front()->counted_bytes;
        boxes_.pop_front();
    }
}

std::size_t withdraw_from(std::span<const std::unique_ptr<WaitingAudio>> audio,
                          std::optional<std::uint32_t> buffer_id) noexcept {
    std::size_t counted = 0;  // none yet: the boxes are not recorded
    return withdraw_in(audio, buffer_id, counted);
}

std::size_t QueueLedger::withdraw(std::optional<std::uint32_t> buffer_id) noexcept {
    std::size_t counted = 0;
    const std::size_t withdrawn = withdraw_in(boxes_, buffer_id, counted);
    audio_bytes_ -= counted;
    return withdrawn;
}

}  // namespace engine_runtime::queue_ledger
