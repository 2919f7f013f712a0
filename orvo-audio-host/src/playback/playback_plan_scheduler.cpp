#include "playback/playback_plan_scheduler.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace playback_plan_scheduler {

std::uint8_t ordering_class(const PlanTimelineEvent& event) noexcept {
    if (!event.is_start()) return 1;
    return event.release_of ? 0 : 2;
}

bool timeline_event_before(const PlanTimelineEvent& a, const PlanTimelineEvent& b) noexcept {
    if (a.time < b.time) return true;
    if (a.time > b.time) return false;
    const auto ca = ordering_class(a);
    const auto cb = ordering_class(b);
    if (ca != cb) return ca < cb;
    // string_view compares bytes through char_traits<char>, which orders them
    // as unsigned char, with a proper prefix first.
    return std::string_view(a.event_id) < std::string_view(b.event_id);
}

namespace {

constexpr std::size_t insertion_run = 16;

// Stable insertion sort of [first, last); every step is bounds-checked, so an
// inconsistent comparison cannot walk out of the range.
void insertion_sort(PlanTimelineEvent* first, PlanTimelineEvent* last) noexcept {
    for (PlanTimelineEvent* i = first + 1; i < last; ++i) {
        if (!timeline_event_before(*i, *(i - 1))) continue;
        PlanTimelineEvent moving = std::move(*i);
        PlanTimelineEvent* j = i;
        do {
            *j = std::move(*(j - 1));
            --j;
        } while (j > first && timeline_event_before(moving, *(j - 1)));
        *j = std::move(moving);
    }
}

// Stable merge of [a, a_end) and [b, b_end) into out: a right element goes
// first only when it is strictly before the left one.
void merge(PlanTimelineEvent* a, PlanTimelineEvent* a_end, PlanTimelineEvent* b,
           PlanTimelineEvent* b_end, PlanTimelineEvent* out) noexcept {
    while (a < a_end && b < b_end) {
        if (timeline_event_before(*b, *a)) *out++ = std::move(*b++);
        else *out++ = std::move(*a++);
    }
    while (a < a_end) *out++ = std::move(*a++);
    while (b < b_end) *out++ = std::move(*b++);
}

}  // namespace

void sort_timeline_events(std::span<PlanTimelineEvent> events,
                          std::span<PlanTimelineEvent> scratch) noexcept {
    const std::size_t n = events.size();
    if (n < 2 || scratch.size() < n) {
        if (n >= 2) insertion_sort(events.data(), events.data() + n);
        return;
    }
    for (std::size_t start = 0; start < n; start += insertion_run)
        insertion_sort(events.data() + start, events.data() + std::min(n, start + insertion_run));

    PlanTimelineEvent* src = events.data();
    PlanTimelineEvent* dst = scratch.data();
    for (std::size_t width = insertion_run; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(n, lo + width);
            const std::size_t hi = std::min(n, lo + 2 * width);
            merge(src + lo, src + mid, src + mid, src + hi, dst + lo);
        }
        std::swap(src, dst);
    }
    if (src != events.data()) std::move(src, src + n, events.data());
}

void sort_timeline_events(std::vector<PlanTimelineEvent>& events) {
    std::vector<PlanTimelineEvent> scratch(events.size());
    sort_timeline_events(std::span(events), std::span(scratch));
}

}  // namespace playback_plan_scheduler
