/*
 * Turns a plan's events into a sorted timeline with lookup indexes, then reads it on the render
 * thread to produce actions. The indexes hold positions in the finished timeline, so its records
 * must not be reordered once build_timeline is done. While playing, cursor marks the first event
 * not yet collected and the live lists hold the started voices; collect_segment_actions advances
 * both, and resolve_action turns an action's event index into a command. At a plan change,
 * continue_live_voices matches the old plan's live voices with the new plan's entries and renames
 * voice ids so that matched voices go on.
 */
#include "engine_runtime/playback_plan_scheduler.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "engine_runtime/playback_continuity.h"
#include "numeric.h"
#include "support/huge_pages.h"
#include "voice_engines.h"

namespace playback_plan_scheduler {

// The order at one instant is release-sample starts (0), then ends (1), then other starts (2). A
// release sample is timed at its parent's end and plays only while the parent is live, so it has
// to come before the end that removes the parent. Ends precede ordinary starts so that a voice is
// freed before the next note needs it.
std::uint8_t ordering_class(const PlanTimelineEvent& event) noexcept {
    if (!event.is_start()) return 1;
    return event.release_sample ? 0 : 2;
}

// Times are compared exactly, so only equal times reach the class and the id. At one time and
// class "n1" comes before "n10", and "n10" before "n2", because ids compare as bytes and not as
// numbers.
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

// Also the first merge width in merge_sort: the merges rely on the blocks of this length being
// sorted already, so the two uses must stay equal.
constexpr std::size_t INSERTION_RUN = 16;

// The first eight bytes of an id, zero-padded, as a big-endian number, and
// its length (9 standing for any longer). Two ids whose prefixes differ order
// as their prefixes do (a padding zero meets a byte of the longer id or a
// zero that ties). With equal prefixes, an id of at most eight bytes is the
// other's prefix: the shorter comes first, and equal lengths mean equal ids.
// Only two longer ids with equal prefixes must be compared whole.
struct ShortId {
    std::uint64_t prefix = 0;
    std::uint8_t length = 0;

    ShortId() = default;
    // "ab" becomes prefix 0x6162000000000000 with length 2. An id of twelve bytes keeps its first
    // eight in the prefix and gets length 9.
    explicit ShortId(std::string_view id) noexcept {
        length = static_cast<std::uint8_t>(std::min<std::size_t>(id.size(), 9));
        const std::size_t n = std::min<std::size_t>(id.size(), 8);
        for (std::size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < n ? static_cast<unsigned char>(id[i]) : 0u);
    }
    // Negative, zero or positive as a bytewise comparison of the ids, or
    // none when only the whole ids can tell.
    std::optional<int> compare(const ShortId& other) const noexcept {
        if (prefix != other.prefix) return prefix < other.prefix ? -1 : 1;
        // The length settles what padding hides: "a" and "a" followed by a zero byte share a
        // prefix, and 1 - 2 = -1 puts the shorter first. An eight-byte id against a longer one
        // with the same prefix gives 8 - 9 = -1.
        if (length <= 8 || other.length <= 8) return int{length} - int{other.length};
        return std::nullopt;
    }
};

// Stable merge of [a, a_end) and [b, b_end) into out: a right element goes
// first only when it is strictly before the left one.
template <class T, class Less>
void merge(T* a, T* a_end, T* b, T* b_end, T* out, Less less) noexcept {
    // The output range must be separate from both inputs and have room for both. An empty right
    // side is allowed and simply moves the left side across.
    while (a < a_end && b < b_end) {
        if (less(*b, *a)) *out++ = std::move(*b++);
        else *out++ = std::move(*a++);
    }
    while (a < a_end) *out++ = std::move(*a++);
    while (b < b_end) *out++ = std::move(*b++);
}

// Stable merge sort: runs of 16 by insertion sort, then merges through the
// scratch list (insertion sort alone when the scratch is too short). Every
// step is bounds-checked, so an inconsistent comparison cannot walk out of
// the ranges.
template <class T, class Less>
void merge_sort(std::span<T> items, std::span<T> scratch, Less less) noexcept {
    const std::size_t n = items.size();
    if (n < 2 || scratch.size() < n) {
        insertion_sort(items, less);
        return;
    }
    for (std::size_t start = 0; start < n; start += INSERTION_RUN)
        insertion_sort(items.subspan(start, std::min(INSERTION_RUN, n - start)), less);

    T* src = items.data();
    T* dst = scratch.data();
    // Each pass merges from src to dst and then swaps them, so the result may end in either list.
    // With n = 20 one pass leaves it in the scratch and the last line moves it back. With n = 40
    // the widths 16 and 32 make two passes, and it ends in items by itself.
    for (std::size_t width = INSERTION_RUN; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            // Near the end of the list mid and hi are clamped to n. With n = 40 and width 16 the
            // last block is [32, 40) with an empty right side; it is still moved, because the next
            // pass reads everything from dst.
            const std::size_t mid = std::min(n, lo + width);
            const std::size_t hi = std::min(n, lo + 2 * width);
            merge(src + lo, src + mid, src + mid, src + hi, dst + lo, less);
        }
        std::swap(src, dst);
    }
    if (src != items.data()) std::move(src, src + n, items.data());
}

}  // namespace

void sort_timeline_events(std::span<PlanTimelineEvent> events, std::span<PlanTimelineEvent> scratch) noexcept {
    merge_sort(events, scratch, timeline_event_before);
}

void sort_timeline_events(std::vector<PlanTimelineEvent>& events) {
    // Records hold strings and lie scattered over memory: sort compact keys
    // that settle most comparisons without reaching the records, then move
    // each record into place. The keys answer exactly as timeline_event_before
    // does, so the order is the same.
    struct Key {
        double time;
        ShortId id;
        // The index in the unsorted events. 32 bits keep the key small, which requires fewer than
        // 2^32 events.
        std::uint32_t position;
        std::uint8_t ordering;
    };
    std::vector<Key> keys;
    keys.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i)
        keys.push_back(
            {events[i].time, ShortId(events[i].event_id), static_cast<std::uint32_t>(i), ordering_class(events[i])});
    // A copy serves as scratch only for its size: with as many keys as the list, merge_sort takes
    // the merging path and not the quadratic one.
    std::vector<Key> scratch(keys);
    merge_sort(std::span(keys), std::span(scratch), [&events](const Key& a, const Key& b) {
        if (a.time < b.time) return true;
        if (a.time > b.time) return false;
        if (a.ordering != b.ordering) return a.ordering < b.ordering;
        if (const auto order = a.id.compare(b.id)) return *order < 0;
        // Positions refer to the original list, which stays untouched until the keys are sorted.
        // Moving records earlier would make this comparison read emptied ids.
        return std::string_view(events[a.position].event_id) < std::string_view(events[b.position].event_id);
    });
    // Gather the records in their new order: the reads are known ahead, so
    // the next few are fetched while one moves, and the writes run in order.
    constexpr std::size_t AHEAD = 8;
    std::vector<PlanTimelineEvent> sorted;
    sorted.reserve(events.size());
    huge_pages::advise(sorted.data(), sorted.capacity() * sizeof(PlanTimelineEvent));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i + AHEAD < keys.size()) {
            const char* record = reinterpret_cast<const char*>(&events[keys[i + AHEAD].position]);
            for (std::size_t line = 0; line < sizeof(PlanTimelineEvent); line += 64) __builtin_prefetch(record + line);
        }
        // Positions are distinct, so each record is moved out exactly once.
        sorted.push_back(std::move(events[keys[i].position]));
    }
    events = std::move(sorted);
}

// ---------------------------------------------------------------------------
// Building

namespace {

using enum TimelineKind;

// The covering voice kind as an index into per-kind tables.
constexpr std::size_t kind_of(const PlanTimelineEvent& e) noexcept {
    // The result indexes the three-element arrays of this file, such as WINDOWS, start_capacities
    // and first_kept, so another covering kind would need all of them widened. It is also taken of
    // end events, to find the live list their start went into.
    return static_cast<std::size_t>(covering_kind_of(e.kind));
}
constexpr bool is_note_start(const PlanTimelineEvent& e) noexcept {
    return e.kind == SamplerStart || e.kind == SynthStart;
}

// A lookup by (engine track id, id text) built once on the worker: a sorted
// list searched by bisection. Ids are unique within a track, so the first
// entry of a key is its only one.
template <class Value>
class TrackIdLookup {
public:
    void add(std::uint32_t track, std::string_view id, Value value) { entries_.push_back({track, id, value}); }
    // Must run after the last add and before the first find, since find bisects by the same
    // (track, id) order.
    void seal() {
        std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return std::tie(a.track, a.id) < std::tie(b.track, b.id);
        });
    }
    const Value* find(std::uint32_t track, std::string_view id) const {
        auto it = std::lower_bound(entries_.begin(), entries_.end(), std::tie(track, id),
                                   [](const Entry& e, const auto& key) { return std::tie(e.track, e.id) < key; });
        if (it == entries_.end() || it->track != track || it->id != id) return nullptr;
        return &it->value;
    }

private:
    struct Entry {
        std::uint32_t track;
        // A view into the event record and not a copy: the records must keep their place and their
        // ids for as long as the lookup is used.
        std::string_view id;
        Value value;
    };
    std::vector<Entry> entries_;
};

// (engine track id, voice id, event id): one note or region of the plan.
using NoteKey = std::tuple<std::uint32_t, std::uint32_t, std::string_view>;
// The key borrows the event's id text, so it is usable only until that record is moved.
NoteKey note_key(const PlanTimelineEvent& e) { return {e.engine_track_id, e.voice_id, e.event_id}; }

// A release sample starts when the note it releases ends, and holds for the
// rest of its own length.
void time_release_samples(std::vector<PlanTimelineEvent>& events, NotePayloads& payloads) {
    // Two tables are needed because a release sample's start follows the end of another note while
    // its length comes from its own end. parent_ends therefore leaves out the ends of release
    // samples. The times change here, so this has to run before the timeline is sorted.
    TrackIdLookup<double> parent_ends;
    TrackIdLookup<double> own_ends;
    for (const auto& e : events) {
        if (e.kind != SamplerEnd) continue;
        if (!e.release_sample) parent_ends.add(e.engine_track_id, e.event_id, e.time);
        own_ends.add(e.engine_track_id, e.event_id, e.time);
    }
    parent_ends.seal();
    own_ends.seal();
    for (auto& e : events) {
        if (e.kind != SamplerStart || !e.release_sample) continue;
        // A release-sample start must have a release_of, which is read without a test. If no end
        // is found for the parent, the start keeps the time it came with.
        if (const double* parent_end = parent_ends.find(e.engine_track_id, *payloads.note(e).release_of))
            e.time = *parent_end;
    }
    // A separate pass after the starts were moved, because the hold is measured from the new start
    // time.
    for (auto& e : events) {
        if (e.kind != SamplerStart || !e.release_sample) continue;
        const double* own_end = own_ends.find(e.engine_track_id, e.event_id);
        if (own_end == nullptr) continue;
        // For a start moved to 2.0 s with its own end at 3.5 s, the length is 1500 ms; with no
        // delay, 10 ms attack and 40 ms hold, 1450 ms remain. When the stages use up the whole
        // length, the result is held at 1 ms.
        auto& p = payloads.samplers[e.detail];
        p.hold_duration_ms =
            std::max(static_cast<float>((*own_end - e.time) * 1000.0) - p.delay_ms - p.attack_ms - p.hold_ms, 1.0f);
    }
}

// Thins out bursts of starts (more than a window's worth within 128 frames)
// together with their ends, keeping the latest ones.
void apply_burst_guard(std::vector<PlanTimelineEvent>& events) {
    // Indexed by kind_of, so the order of the three numbers matters.
    constexpr std::array<std::size_t, 3> WINDOWS{1024, 512, 256};
    std::array<std::vector<std::size_t>, 3> starts;
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i].is_start()) starts[kind_of(events[i])].push_back(i);

    std::vector<char> suppressed;
    std::vector<NoteKey> remembered;
    for (std::size_t k = 0; k < 3; ++k) {
        const auto& list = starts[k];
        const std::size_t window = WINDOWS[k];
        // A start is dropped when the one a full window later follows within BURST_SECONDS. With a
        // window of 256 and 300 starts at one time, i runs from 0 to 43: the first 44 go and the
        // last 256 stay. The list must be in time order, so the sort comes first.
        for (std::size_t i = 0; i + window < list.size(); ++i) {
            if (!(events[list[i + window]].time - events[list[i]].time < BURST_SECONDS)) continue;
            // Allocated at the first hit only. The early return on an empty remembered list covers
            // the case in which this list was never sized.
            if (suppressed.empty()) suppressed.assign(events.size(), 0);
            suppressed[list[i]] = 1;
            remembered.push_back(note_key(events[list[i]]));
        }
    }
    if (remembered.empty()) return;
    // Sorted for the bisection just below, which finds the ends of dropped starts. An end left
    // behind would have no start in the timeline.
    std::sort(remembered.begin(), remembered.end());
    for (std::size_t i = 0; i < events.size(); ++i)
        if (!events[i].is_start() && std::binary_search(remembered.begin(), remembered.end(), note_key(events[i])))
            suppressed[i] = 1;

    std::size_t kept = 0;
    // Compacts in place and keeps the order, so no second sort is needed. The remembered keys
    // point into the ids of these records, so the lookups had to be finished before the first
    // move.
    for (std::size_t i = 0; i < events.size(); ++i)
        if (!suppressed[i]) {
            if (kept != i) events[kept] = std::move(events[i]);
            ++kept;
        }
    events.erase(events.begin() + static_cast<std::ptrdiff_t>(kept), events.end());
}

// Each release sample with the start of the note it releases, in timeline order.
std::vector<ReleasePair> resolve_release_parents(const std::vector<PlanTimelineEvent>& timeline,
                                                 const NotePayloads& payloads) {
    TrackIdLookup<std::size_t> parents;
    for (std::size_t i = 0; i < timeline.size(); ++i)
        if (timeline[i].kind == SamplerStart && !timeline[i].release_sample)
            parents.add(timeline[i].engine_track_id, timeline[i].event_id, i);
    parents.seal();
    std::vector<ReleasePair> pairs;
    // Walking the timeline in order leaves the pairs sorted by child, which the bisection in
    // release_parent relies on.
    for (std::size_t i = 0; i < timeline.size(); ++i) {
        const auto& e = timeline[i];
        if (e.kind != SamplerStart || !e.release_sample) continue;
        const std::size_t* parent = parents.find(e.engine_track_id, *payloads.note(e).release_of);
        // The parent may be absent, for example because the burst guard removed it. NO_EVENT
        // records that, and the sample is then not played.
        pairs.push_back({i, parent ? *parent : NO_EVENT});
    }
    return pairs;
}

// Spans of the notes (regions when `regions`), release samples left out. A
// note's start and end share its payload entry, which pairs them: in a valid
// plan that is the one end with the start's track, voice and id.
std::vector<Span> build_spans(const std::vector<PlanTimelineEvent>& timeline, const NotePayloads& payloads,
                              bool regions) {
    // Indexed by payload entry, so each event's note index must lie within payloads.notes.
    std::vector<std::size_t> end_of(payloads.notes.size(), NO_EVENT);
    for (std::size_t i = 0; i < timeline.size(); ++i) {
        const auto& e = timeline[i];
        const bool wanted = regions ? e.kind == RegionEnd : (e.kind == SamplerEnd || e.kind == SynthEnd);
        if (wanted) end_of[e.note] = i;
    }

    std::vector<Span> spans;
    for (std::size_t i = 0; i < timeline.size(); ++i) {
        const auto& e = timeline[i];
        if (regions ? e.kind != RegionStart : !is_note_start(e)) continue;
        if (e.release_sample) continue;
        // Without an end event, a note gets its own start as its end and so a length of zero: it
        // is never found sounding across a position. A region falls back to its start time plus
        // its duration.
        Span span{i, i, e.time, regions ? e.time + payloads.region(e).duration_seconds : e.time};
        if (const std::size_t end = end_of[e.note]; end != NO_EVENT) {
            span.end_index = end;
            span.end_time = timeline[end].time;
        }
        // Added in timeline order, so the spans are sorted by start index and by start time alike.
        // SpanIndex bisects by both.
        spans.push_back(span);
    }
    return spans;
}

// Stable sort by a 64-bit key, least significant byte first, in linear
// time; a byte that every key shares costs no pass. scratch is resized to
// the items' count.
template <class T, class Key>
void radix_sort(std::vector<T>& items, std::vector<T>& scratch, Key key) {
    // The histograms of all eight bytes are taken in one pass; they stay valid throughout because
    // reordering the items does not change how often a byte value occurs.
    std::array<std::array<std::size_t, 256>, 8> counts{};
    for (const T& item : items) {
        const std::uint64_t k = key(item);
        for (std::size_t b = 0; b < 8; ++b) ++counts[b][(k >> (8 * b)) & 0xffu];
    }
    scratch.resize(items.size());
    for (std::size_t b = 0; b < 8; ++b) {
        auto& offsets = counts[b];
        // One bucket holding all items means this byte cannot change the order. For an empty list
        // every bucket equals the size 0, so all passes are skipped.
        if (std::find(offsets.begin(), offsets.end(), items.size()) != offsets.end()) continue;
        std::size_t sum = 0;
        // Turns counts into starting offsets: counts 2, 0, 3 become 0, 2, 2. Each placed item then
        // advances its bucket's offset, which keeps equal bytes in their earlier order.
        for (std::size_t& slot : offsets) sum += std::exchange(slot, sum);
        for (const T& item : items) scratch[offsets[(key(item) >> (8 * b)) & 0xffu]++] = item;
        // After the swap the result is back in items, whatever the number of passes that ran.
        items.swap(scratch);
    }
}

// The length of a span; not-finite lengths count as infinite.
double span_length(const Span& s) noexcept {
    const double length = s.end_time - s.start_time;
    return std::isfinite(length) ? length : std::numeric_limits<double>::infinity();
}

}  // namespace

SpanIndex::SpanIndex(std::vector<Span> spans) : spans_(std::move(spans)) {
    // The lookback is how far before a position a span may start and still reach it. At first it
    // is the longest finite length, and it stays so for short lists or when no outlier is found.
    for (const Span& s : spans_)
        if (const double length = span_length(s); std::isfinite(length)) lookback_ = std::max(lookback_, length);
    constexpr std::size_t ORDINARY_RANK = 33;
    if (spans_.size() < ORDINARY_RANK) return;
    std::vector<double> lengths;
    lengths.reserve(spans_.size());
    for (const Span& s : spans_) lengths.push_back(span_length(s));
    std::nth_element(lengths.begin(), lengths.begin() + (ORDINARY_RANK - 1), lengths.end(), std::greater<>());
    // Spans more than twice as long as the 33rd longest are set apart, so that a few long ones do
    // not widen every search. With 39 spans of 1 s and one of 600 s the bound is 2 s: the long one
    // becomes an outlier and the lookback falls from 600 s to 1 s.
    const double bound = 2.0 * lengths[ORDINARY_RANK - 1];
    double ordinary_lookback = 0.0;
    for (std::size_t i = 0; i < spans_.size(); ++i) {
        const double length = span_length(spans_[i]);
        // Positions are added in ascending order, which is_outlier needs for its bisection.
        if (length > bound) outliers_.push_back(i);
        else if (std::isfinite(length)) ordinary_lookback = std::max(ordinary_lookback, length);
    }
    if (!outliers_.empty()) lookback_ = ordinary_lookback;
}

bool SpanIndex::is_outlier(std::size_t position) const noexcept {
    return std::binary_search(outliers_.begin(), outliers_.end(), position);
}

std::pair<std::size_t, std::size_t> SpanIndex::starting_between(double from, double to) const noexcept {
    // The range is half open: a span starting at from is included, one starting at to is not. The
    // second search begins at the first result, so first never exceeds last.
    auto starts_before = [](double limit) { return [limit](const Span& s) { return s.start_time < limit; }; };
    const auto first = std::partition_point(spans_.begin(), spans_.end(), starts_before(from));
    const auto last = std::partition_point(first, spans_.end(), starts_before(to));
    return {static_cast<std::size_t>(first - spans_.begin()), static_cast<std::size_t>(last - spans_.begin())};
}

// Returns candidates and not a final answer: the range holds spans that began before the cursor
// and within the lookback, but may already have ended, and the outliers are added wherever they
// start. The caller must test start and end itself, as carry_voices_at does.
SpanIndex::LiveSpans SpanIndex::live(std::span<const PlanTimelineEvent> timeline, std::size_t cursor) const noexcept {
    LiveSpans result;
    result.index_ = this;
    if (cursor >= timeline.size()) return result;
    const auto before_cursor =
        std::partition_point(spans_.begin(), spans_.end(), [cursor](const Span& s) { return s.start_index < cursor; });
    // For a cursor event at 10 s and a lookback of 2 s, spans starting from 7.999999 s on are
    // considered. The extra microsecond keeps a span that starts right at the limit from being
    // lost to rounding.
    const double reach = timeline[cursor].time - lookback_ - 0.000001;
    const auto within_reach =
        std::partition_point(spans_.begin(), spans_.end(), [reach](const Span& s) { return s.start_time < reach; });
    result.last_ = static_cast<std::size_t>(before_cursor - spans_.begin());
    result.first_ = std::min(result.last_, static_cast<std::size_t>(within_reach - spans_.begin()));
    result.outlier_count_ = outliers_.size();
    return result;
}

const Span& SpanIndex::LiveSpans::Iterator::operator*() const noexcept {
    // The iterator has two phases: positions in the range first, then entries of the outlier list.
    // Reaching range_end_ is what switches from one to the other.
    if (position_ < range_end_) return index_->spans_[position_];
    return index_->spans_[index_->outliers_[outlier_]];
}

SpanIndex::LiveSpans::Iterator& SpanIndex::LiveSpans::Iterator::operator++() noexcept {
    if (position_ < range_end_) {
        ++position_;
        skip_outliers();
    } else {
        ++outlier_;
    }
    return *this;
}

// Outliers inside the range come once, from the outlier list.
void SpanIndex::LiveSpans::Iterator::skip_outliers() noexcept {
    while (position_ < range_end_ && index_->is_outlier(position_)) ++position_;
}

SpanIndex::LiveSpans::Iterator SpanIndex::LiveSpans::begin() const noexcept {
    Iterator it;
    it.index_ = index_;
    it.position_ = first_;
    it.range_end_ = last_;
    // The first position may itself be an outlier; without this step it would be visited here and
    // again from the outlier list.
    it.skip_outliers();
    return it;
}

SpanIndex::LiveSpans::Iterator SpanIndex::LiveSpans::end() const noexcept {
    Iterator it;
    it.index_ = index_;
    // Matches what begin() arrives at after its last step: skip_outliers stops at range_end_, and
    // the outlier counter has then run through the whole list.
    it.position_ = last_;
    it.range_end_ = last_;
    it.outlier_ = outlier_count_;
    return it;
}

void PlaybackPlanScheduler::build_timeline(PlaybackPlanScheduler& s, std::vector<PlanTimelineEvent> events) {
    const bool has_release_samples =
        std::any_of(events.begin(), events.end(), [](const PlanTimelineEvent& e) { return e.release_sample; });
    // The order of these steps matters: release samples get their final times before the sort, the
    // burst guard compares neighbours and so needs the sorted list, and the indexes below are
    // built only once no event will be removed or moved any more.
    if (has_release_samples) time_release_samples(events, s.payloads);
    sort_timeline_events(events);
    apply_burst_guard(events);
    s.timeline = std::move(events);
    const auto& timeline = s.timeline;
    if (has_release_samples) s.release_pairs = resolve_release_parents(timeline, s.payloads);

    s.note_spans = SpanIndex(build_spans(timeline, s.payloads, false));
    s.region_spans = SpanIndex(build_spans(timeline, s.payloads, true));

    std::size_t note_starts = 0;
    std::size_t region_starts = 0;
    for (const auto& e : timeline) {
        if (is_note_start(e)) ++note_starts;
        else if (e.kind == RegionStart) ++region_starts;
    }
    // The lists used while rendering get their capacity here, because the render thread must not
    // allocate.
    s.live_notes = FixedList<LiveVoice>(std::min(note_starts, LIVE_NOTE_LIMIT));
    s.live_regions = FixedList<LiveVoice>(std::min(region_starts, LIVE_REGION_LIMIT));
    // One slot for each span, so a reconstruction fits even if all of them sound at once.
    s.note_scratch = FixedList<std::size_t>(s.note_spans.spans().size());
    s.region_scratch = FixedList<RegionEntry>(s.region_spans.spans().size());
    // The continuing install holds the old plan's live voices (release samples
    // among them) and the new plan's sounding spans: every start fits.
    const std::size_t carried = note_starts + region_starts;
    s.carry = FixedList<CarryEntry>(carried);
    s.continued_events = FixedList<std::size_t>(carried);
    s.old_voice_pairs = FixedList<VoicePair>(carried);
    s.new_voice_pairs = FixedList<VoicePair>(carried);
    // Takes the indexes of ends as well as of starts, hence the larger size.
    s.consumed_starts = FixedList<std::size_t>(2 * carried);
    s.release_scratch = FixedList<ReleasePair>(s.release_pairs.size());

    // Entered by event index and radix-sorted stably, key by key from the
    // least significant: the short id's length, its prefix, the track. Only
    // runs of long ids with one prefix are then left for a comparison sort.
    struct IdKey {
        std::uint32_t track;
        ShortId id;
        std::size_t index;
    };
    std::vector<IdKey> by_id;
    by_id.reserve(timeline.size());
    for (std::size_t i = 0; i < timeline.size(); ++i)
        by_id.push_back({timeline[i].engine_track_id, ShortId(timeline[i].event_id), i});
    std::vector<IdKey> id_scratch;
    // The least significant key goes first, since each later pass keeps the order of the earlier
    // ones among equal keys. Swapping these lines would change the order of id_order.
    radix_sort(by_id, id_scratch, [](const IdKey& k) { return std::uint64_t{k.id.length}; });
    radix_sort(by_id, id_scratch, [](const IdKey& k) { return k.id.prefix; });
    radix_sort(by_id, id_scratch, [](const IdKey& k) { return std::uint64_t{k.track}; });
    for (std::size_t first = 0; first < by_id.size();) {
        const IdKey& head = by_id[first];
        std::size_t last = first + 1;
        while (last < by_id.size() && by_id[last].track == head.track && by_id[last].id.prefix == head.id.prefix &&
               by_id[last].id.length == head.id.length)
            ++last;
        // Up to eight bytes, equal prefix and length already mean equal ids, and those stay in
        // event order. Only length 9 leaves the rest of the text undecided, as with "abcdefgh1"
        // and "abcdefgh2".
        if (last - first > 1 && head.id.length > 8)
            std::stable_sort(
                by_id.begin() + static_cast<std::ptrdiff_t>(first), by_id.begin() + static_cast<std::ptrdiff_t>(last),
                [&timeline](const IdKey& a, const IdKey& b) {
                    return std::string_view(timeline[a.index].event_id) < std::string_view(timeline[b.index].event_id);
                });
        first = last;
    }
    // Timeline indexes by (track, event id), which lets give_continued_events_old_voice_ids find a
    // note's start and end together by bisection.
    s.id_order.reserve(by_id.size());
    for (const auto& entry : by_id) s.id_order.push_back(entry.index);
    // Entered by event index, so a stable sort by (track, voice) leaves
    // equal pairs in index order.
    s.voice_order.reserve(timeline.size());
    for (std::size_t i = 0; i < timeline.size(); ++i)
        s.voice_order.push_back({timeline[i].engine_track_id, timeline[i].voice_id, i});
    std::vector<VoiceOrderEntry> voice_scratch;
    radix_sort(s.voice_order, voice_scratch, [](const VoiceOrderEntry& v) {
        // The track fills the upper half, so it decides before the voice: track 1 and voice 2 give
        // 0x0000000100000002.
        return (static_cast<std::uint64_t>(v.engine_track_id) << 32) | v.voice_id;
    });
}

// ---------------------------------------------------------------------------
// Render thread

namespace {

constexpr std::uint32_t ALL_ONES = std::numeric_limits<std::uint32_t>::max();
constexpr float MAX_NOTE_GAIN = 15.848932f;

// At 48000 Hz, an event half a second into the segment gives 24000. An event before the segment's
// start gives a negative offset unless it rounds to 0.
std::int64_t frame_offset(double time, double segment_start, float sample_rate) noexcept {
    return numeric::round_half_away<std::int64_t>((time - segment_start) * static_cast<double>(sample_rate));
}

// Negative and not-a-number positions count as 0.
double clamp_position(double position) noexcept { return position > 0.0 ? position : 0.0; }

std::optional<std::size_t> find_voice(const FixedList<LiveVoice>& list, std::uint32_t track,
                                      std::uint32_t voice) noexcept {
    // At most one entry can match, because activate_voice adds a voice only when this search finds
    // none.
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].engine_track_id == track && list[i].voice_id == voice) return i;
    return std::nullopt;
}

PlanAction action_at(std::uint64_t frame_offset, std::size_t index, PlanActionKind kind) noexcept {
    PlanAction action;
    action.frame_offset = frame_offset;
    action.event_index = index;
    action.kind = kind;
    return action;
}

PlanAction release_all_at(std::uint64_t frame_offset) noexcept {
    // The event index 0 is a placeholder: resolve_action tests for ReleaseAll before it looks at
    // the index.
    return action_at(frame_offset, 0, PlanActionKind::ReleaseAll);
}

}  // namespace

void install_release_all_failsafe(PlanActionBuffer& actions, std::uint32_t& late_and_dropped,
                                  std::uint64_t frame_offset) noexcept {
    // With no capacity there is no last action to replace, so nothing is done and nothing is
    // counted.
    if (actions.capacity() == 0) return;
    if (actions.full()) {
        late_and_dropped = numeric::saturating_add(late_and_dropped, 1u);
        // In a full buffer the release-all takes the place of the last action, and that lost
        // action is the one counted above.
        actions.back() = release_all_at(frame_offset);
        return;
    }
    actions.push(release_all_at(frame_offset));
}

void PlaybackPlanScheduler::count_late_or_dropped(std::uint32_t n) noexcept {
    late_and_dropped = numeric::saturating_add(late_and_dropped, n);
}

bool PlaybackPlanScheduler::is_consumed(std::size_t index) const noexcept {
    // The list must be sorted, which continue_live_voices does as its last step. It holds end
    // indexes too, although its name speaks of starts.
    const auto consumed = consumed_starts.items();
    return std::binary_search(consumed.begin(), consumed.end(), index);
}

std::optional<std::size_t> PlaybackPlanScheduler::release_parent(std::size_t index) const noexcept {
    const auto it = std::partition_point(release_pairs.begin(), release_pairs.end(),
                                         [index](const ReleasePair& p) { return p.child < index; });
    // No value means that the event is not a release sample. A release sample without a parent
    // does give a value, namely NO_EVENT; callers treat the two cases differently.
    if (it == release_pairs.end() || it->child != index) return std::nullopt;
    return it->parent;
}

FixedList<LiveVoice>& PlaybackPlanScheduler::live_list_of(const PlanTimelineEvent& event) noexcept {
    // Sampler and synth voices share live_notes, so capacities per kind have to be checked by
    // counting within that list.
    return kind_of(event) == static_cast<std::size_t>(CoveringVoiceKind::Region) ? live_regions : live_notes;
}

std::size_t PlaybackPlanScheduler::count_events_before(double position) const noexcept {
    // Strictly before: for times 0, 1, 1, 2 and position 1 the result is 1, so both events at the
    // position are still ahead of the cursor and will be collected.
    const auto it = std::partition_point(timeline.begin(), timeline.end(),
                                         [position](const PlanTimelineEvent& e) { return e.time < position; });
    return static_cast<std::size_t>(it - timeline.begin());
}

std::size_t PlaybackPlanScheduler::activate_voice(std::size_t index) noexcept {
    if (index >= timeline.size()) return 0;
    const PlanTimelineEvent& e = timeline[index];
    if (!e.is_start()) return timeline_code(e.kind);
    FixedList<LiveVoice>& list = live_list_of(e);
    // A voice that is already live keeps its entry, and with it the start_index of the start that
    // first made it live.
    if (!find_voice(list, e.engine_track_id, e.voice_id))
        list.push(LiveVoice{index, e.engine_track_id, e.voice_id, covering_kind_of(e.kind)});
    return list.size();
}

bool PlaybackPlanScheduler::collect_segment_actions(std::uint64_t frame_count, std::uint64_t base_frame,
                                                    PlanActionBuffer& actions, double segment_start, double segment_end,
                                                    float sample_rate) noexcept {
    const std::size_t first = std::min(cursor, timeline.size());
    const auto frames = numeric::saturating_cast<std::int64_t>(static_cast<double>(frame_count));
    // Both conditions are needed. At 48000 Hz, in a segment of 480 frames from 0 to 0.01 s, an
    // event at 0.009995 s lies before the end but rounds to frame 480. It is left for the next
    // segment, where its offset of -0.24 rounds to 0, so it is played and not counted as late.
    const auto due_end = std::partition_point(
        timeline.begin() + static_cast<std::ptrdiff_t>(first), timeline.end(), [&](const PlanTimelineEvent& e) {
            return e.time < segment_end && frame_offset(e.time, segment_start, sample_rate) < frames;
        });
    const std::size_t last = static_cast<std::size_t>(due_end - timeline.begin());

    // With more due starts of a kind than its capacity, only the latest
    // capacity-many play: starts before first_kept[kind] are passed over.
    std::array<std::size_t, 3> first_kept{first, first, first};
    // If there are no more due events than the smallest capacity, no kind can exceed its own, and
    // the scan is skipped.
    if (last - first > std::min({start_capacities[0], start_capacities[1], start_capacities[2]})) {
        std::array<std::uint64_t, 3> budget = start_capacities;
        std::array<bool, 3> spent{};
        for (std::size_t k = 0; k < 3; ++k)
            if (budget[k] == 0) {
                // A capacity of zero means no start of this kind may play; putting the limit at
                // last passes over all of them.
                first_kept[k] = last;
                spent[k] = true;
            }
        // Counted from the latest start backwards. With a capacity of 2 and starts at 10, 12 and
        // 14, the budget reaches zero at 12, so 10 is passed over. Consumed starts use up no
        // budget, because they will not play.
        for (std::size_t i = last; i > first && !(spent[0] && spent[1] && spent[2]); --i) {
            const std::size_t j = i - 1;
            if (!timeline[j].is_start() || is_consumed(j)) continue;
            const std::size_t k = kind_of(timeline[j]);
            if (spent[k]) continue;
            if (--budget[k] == 0) {
                first_kept[k] = j;
                spent[k] = true;
            }
        }
    }

    // A full buffer: its last action becomes a release-all; what did not fit,
    // what was overwritten and what was left over are counted.
    auto overflow = [&](std::uint64_t at, std::size_t current) {
        // With last = 20 and a failure at event 15, five events are lost: that one and the four
        // after it. The action overwritten by the release-all makes six.
        std::uint64_t lost = 1 + (last - current - 1);
        if (actions.capacity() > 0) {
            actions.back() = release_all_at(at);
            ++lost;
        }
        count_late_or_dropped(static_cast<std::uint32_t>(std::min<std::uint64_t>(lost, ALL_ONES)));
        // The lost events count as collected; the next segment must not play them after the
        // release-all.
        cursor = last;
        return true;
    };

    for (std::size_t i = first; i < last; ++i) {
        const PlanTimelineEvent& e = timeline[i];
        // Consumed events belong to voices carried over from the old plan: their start already
        // sounds, or their end is already past.
        if (is_consumed(i)) continue;
        const std::int64_t offset = frame_offset(e.time, segment_start, sample_rate);
        if (offset < 0) {
            count_late_or_dropped(1);
            continue;
        }
        const std::uint64_t at = base_frame + static_cast<std::uint64_t>(offset);
        FixedList<LiveVoice>& list = live_list_of(e);

        if (!e.is_start()) {
            const auto live = find_voice(list, e.engine_track_id, e.voice_id);
            // An end without a live voice has nothing to stop: its start was passed over, dropped
            // or stolen. Sending it anyway could release a voice that no longer belongs to this
            // note.
            if (!live) continue;
            list.remove_swap(*live);
            if (!actions.push(action_at(at, i, PlanActionKind::PlayEvent))) return overflow(at, i);
            continue;
        }

        const std::size_t k = kind_of(e);
        if (i < first_kept[k]) continue;
        if (const auto parent = release_parent(i)) {
            // The parent is recognized by its start index and not by its voice id, which another
            // note may hold by now. If the parent was stolen or never started, its release sample
            // stays silent.
            const bool parent_live =
                *parent != NO_EVENT && std::any_of(live_notes.begin(), live_notes.end(),
                                                   [&](const LiveVoice& v) { return v.start_index == *parent; });
            if (!parent_live) continue;
        }
        // A start on a voice that is already live takes no additional slot, so nothing needs to be
        // stolen for it.
        if (!find_voice(list, e.engine_track_id, e.voice_id)) {
            // Steal the oldest voice of the kind when the kind is at capacity.
            std::uint64_t same_kind = 0;
            std::optional<std::size_t> oldest;
            for (std::size_t v = 0; v < list.size(); ++v) {
                if (static_cast<std::size_t>(list[v].kind) != k) continue;
                ++same_kind;
                // The oldest is the one with the lowest start index. Its place in the list says
                // nothing, because removals do not keep the list in start order.
                if (!oldest || list[v].start_index < list[*oldest].start_index) oldest = v;
            }
            if (same_kind >= start_capacities[k] && oldest) {
                // Read before the removal, which may put another voice in this slot. The stop is
                // pushed ahead of the start at the same frame, so the slot is free when the new
                // note begins.
                const std::size_t stolen = list[*oldest].start_index;
                list.remove_swap(*oldest);
                if (!actions.push(action_at(at, stolen, PlanActionKind::StopVoice))) return overflow(at, i);
            }
        }
        if (!actions.push(action_at(at, i, PlanActionKind::PlayEvent))) return overflow(at, i);
        // Only after the push succeeded: a start that found no room must not be listed as live.
        activate_voice(i);
    }
    cursor = last;
    return false;
}

ResolvedPlanAction PlaybackPlanScheduler::resolve_action(const PlanAction& action) const noexcept {
    if (action.kind == PlanActionKind::ReleaseAll) return resolved::ReleaseAll{};
    // Checked before the timeline is read, so an index outside it gives Unresolved rather than an
    // invalid access.
    if (action.event_index >= timeline.size()) return resolved::Unresolved{};
    const PlanTimelineEvent& e = timeline[static_cast<std::size_t>(action.event_index)];
    const resolved::VoiceOff voice{e.engine_track_id, e.voice_id};
    // A StopVoice action carries the index of the stolen voice's start event, so its start kind is
    // turned into the matching end kind and resolves to an ordinary note-off or region stop.
    const TimelineKind kind = action.kind == PlanActionKind::StopVoice ? end_kind_of(e.kind) : e.kind;

    switch (kind) {
        case SamplerEnd: return resolved::SamplerNoteOff{voice};
        case SynthEnd: return resolved::SynthNoteOff{voice};
        case RegionEnd: return resolved::RegionStop{voice};
        case SamplerStart: {
            const SamplerPayload& p = payloads.sampler(e);
            engine_runtime::runtime_commands::SamplerNoteOnCommand note;
            note.track_id = e.engine_track_id;
            note.voice_id = e.voice_id;
            note.scope = voice_engines::PLAYBACK_SCOPE;
            note.buffer_id = e.buffer_id;
            note.start_frame = static_cast<float>(p.start_frame);
            note.playback_rate = static_cast<float>(p.playback_rate);
            // The payload's own gain wins; otherwise velocity 64 gives 64 / 127, about 0.504.
            // Gains that are negative or not a number fail the test below and become 0, and large
            // ones are capped.
            const double gain = p.gain ? static_cast<double>(*p.gain) : e.velocity / 127.0;
            note.gain = gain > 0.0 ? std::min(static_cast<float>(gain), MAX_NOTE_GAIN) : 0.0f;
            note.pan = static_cast<float>(p.pan);
            // Separate pans apply only when both sides are given; a single one is not enough to
            // set the flag.
            note.separate_pans = p.left_pan && p.right_pan ? 1u : 0u;
            note.left_pan = static_cast<float>(p.left_pan.value_or(0.0));
            note.right_pan = static_cast<float>(p.right_pan.value_or(0.0));
            note.loop_start_frame = static_cast<float>(p.loop_start_frame.value_or(0));
            note.loop_end_frame = static_cast<float>(p.loop_end_frame.value_or(0));
            note.delay_ms = p.delay_ms;
            note.attack_ms = p.attack_ms;
            note.hold_ms = p.hold_ms;
            note.decay_ms = p.decay_ms;
            note.sustain = p.sustain;
            note.release_ms = p.release_ms;
            note.hold_duration_ms = p.hold_duration_ms;
            note.filter_enabled = p.filter_enabled ? 1u : 0u;
            note.filter_cutoff_hz = p.filter_frequency_hz;
            note.filter_q = p.filter_q;
            // The parent's voice id is read from the timeline at this moment, so a parent renamed
            // during a plan change is named by its current voice. ALL_ONES stands for a parent
            // that is not in the timeline.
            if (const auto parent = release_parent(static_cast<std::size_t>(action.event_index)))
                note.release_of = *parent < timeline.size() ? timeline[*parent].voice_id : ALL_ONES;
            note.ids_valid = true;
            return resolved::SamplerNoteOn{note};
        }
        case SynthStart: {
            // The templates must be sorted by engine track id. A track without one gets
            // default_synth_note with its pan set to the centre.
            const auto it =
                std::partition_point(synth_templates.begin(), synth_templates.end(),
                                     [&e](const SynthTemplate& t) { return t.engine_track_id < e.engine_track_id; });
            const bool has_template = it != synth_templates.end() && it->engine_track_id == e.engine_track_id;
            resolved::SynthNoteOn out{has_template ? it->note : default_synth_note};
            auto& note = out.note;
            note.track_id = e.engine_track_id;
            note.voice_id = e.voice_id;
            note.scope = voice_engines::PLAYBACK_SCOPE;
            note.frequency_hz = static_cast<float>(payloads.note(e).frequency_hz);
            if (!has_template) note.pan = 0.0f;
            // Pitch and velocity go only into a patch note that came from a template; in other
            // cases the note body stays as copied. Velocity 127 gives 1.0, and higher values are
            // capped there.
            if (auto* patch = std::get_if<synth_note_on::PatchNote>(&note.body); patch && has_template) {
                patch->note_number = e.pitch;
                patch->velocity = static_cast<float>(std::min(1.0, e.velocity / 127.0));
            }
            return out;
        }
        default: {
            const RegionPayload& r = payloads.region(e);
            resolved::RegionStart out;
            auto& start = out.region;
            // The three optional values are set when a region is entered partway, by
            // collect_reconstruction_actions_into. An ordinary start leaves them empty and plays
            // the full region from its beginning with nothing elapsed.
            start.window_start = action.source_position.value_or(r.source_start_seconds);
            start.window_length = action.remaining.value_or(r.duration_seconds);
            start.elapsed_at_start = action.elapsed.value_or(0.0);
            start.total_length = r.duration_seconds;
            start.fade_in = r.fade_in_seconds;
            start.fade_out = r.fade_out_seconds;
            start.crossfade_in = r.crossfade_in_seconds;
            start.crossfade_out = r.crossfade_out_seconds;
            start.track_id = e.engine_track_id;
            start.voice_id = e.voice_id;
            start.buffer_id = e.buffer_id;
            start.gain = r.gain;
            start.reverse = r.reverse;
            start.declick_in_allowed = r.allow_declick_in;
            start.declick_out_allowed = r.allow_declick_out;
            return out;
        }
    }
}

namespace {

// Adds the spans sounding strictly inside at the position: those starting
// within the lookback (outliers there are reached through the outlier list),
// then the outliers.
template <class Add>
void for_each_sounding(const SpanIndex& index, double position, Add add) noexcept {
    const auto spans = index.spans();
    const auto [first, last] = index.starting_between(position - index.lookback() - 0.000001, position);
    auto consider = [&](const Span& s) {
        // A span from 1.0 to 2.0 counts at 1.5 but not at 1.0 or 2.0. One starting exactly at the
        // position is still ahead of a cursor set by count_events_before, so including it here
        // would start it twice.
        if (s.start_time < position && position < s.end_time) add(s);
    };
    for (std::size_t i = first; i < last; ++i)
        if (!index.is_outlier(i)) consider(spans[i]);
    for (std::size_t i : index.outliers()) consider(spans[i]);
}

// Drops the earliest entries of a kind until no more than its capacity remain.
template <class Entry, class KindOf>
void keep_latest(FixedList<Entry>& list, const StartCapacities& capacities, KindOf kind_of_entry) noexcept {
    // The list must be in ascending start order, since the entries dropped are the first ones met.
    // With five entries of a kind and a capacity of 3 the excess is 2, so the first two go and the
    // last three stay.
    std::array<std::uint64_t, 3> excess{};
    for (const Entry& entry : list) ++excess[kind_of_entry(entry)];
    for (std::size_t k = 0; k < 3; ++k) excess[k] = excess[k] > capacities[k] ? excess[k] - capacities[k] : 0;
    if (excess[0] == 0 && excess[1] == 0 && excess[2] == 0) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::size_t k = kind_of_entry(list[i]);
        if (excess[k] > 0) {
            --excess[k];
            continue;
        }
        list[kept++] = list[i];
    }
    list.truncate(kept);
}

}  // namespace

void PlaybackPlanScheduler::reconstruct_active_note_indices_scratch(double position) noexcept {
    const double p = clamp_position(position);
    note_scratch.clear();
    for_each_sounding(note_spans, p, [this](const Span& s) { note_scratch.push(s.start_index); });
    // for_each_sounding delivers the outliers last, out of order, and keep_latest needs the starts
    // in order.
    insertion_sort(note_scratch.items(), std::less<>());
    keep_latest(note_scratch, start_capacities, [this](std::size_t index) { return kind_of(timeline[index]); });
}

void PlaybackPlanScheduler::reconstruct_active_region_actions_scratch(double position) noexcept {
    const double p = clamp_position(position);
    region_scratch.clear();
    for_each_sounding(region_spans, p, [this, p](const Span& s) {
        const RegionPayload& region = payloads.region(timeline[s.start_index]);
        const double elapsed = p - s.start_time;
        // A forward region that began at 10 s with its source at 5 s is at source 7 s when entered
        // at 12 s. A reversed one plays towards its source start, so the part still to come begins
        // at the unchanged source start and only the remaining length shrinks.
        region_scratch.push(RegionEntry{
            s.start_index, region.reverse ? region.source_start_seconds : region.source_start_seconds + elapsed,
            std::max(s.end_time - p, 0.0), elapsed});
    });
    insertion_sort(region_scratch.items(),
                   [](const RegionEntry& a, const RegionEntry& b) { return a.start_index < b.start_index; });
    keep_latest(region_scratch, start_capacities,
                [](const RegionEntry&) { return static_cast<std::size_t>(CoveringVoiceKind::Region); });
}

void PlaybackPlanScheduler::repopulate_active_voices_at(double position) noexcept {
    // Rebuilds the live lists alone: no action is produced and the cursor is not moved. Both have
    // to agree with the same position for later ends to find their voices.
    live_notes.clear();
    live_regions.clear();
    reconstruct_active_note_indices_scratch(position);
    reconstruct_active_region_actions_scratch(position);
    for (std::size_t index : note_scratch) activate_voice(index);
    for (const RegionEntry& entry : region_scratch) activate_voice(entry.start_index);
}

void PlaybackPlanScheduler::collect_reconstruction_actions_into(PlanActionBuffer& actions, double position) noexcept {
    // Whatever the buffer held is discarded. All actions get frame offset 0, notes before regions,
    // and the live lists are left as they are.
    actions.clear();
    reconstruct_active_note_indices_scratch(position);
    reconstruct_active_region_actions_scratch(position);
    auto add = [&](const PlanAction& action) {
        if (actions.push(action)) return true;
        if (actions.capacity() == 0) {
            count_late_or_dropped(1);
        } else {
            actions.back() = release_all_at(0);
            // Two are counted: the action that found no room and the one replaced by the
            // release-all. The false result stops the caller's loops, so nothing is added after
            // the release-all.
            count_late_or_dropped(2);
        }
        return false;
    };
    for (std::size_t index : note_scratch)
        if (!add(action_at(0, index, PlanActionKind::PlayEvent))) return;
    for (const RegionEntry& entry : region_scratch) {
        PlanAction action = action_at(0, entry.start_index, PlanActionKind::PlayEvent);
        action.source_position = entry.source_position;
        action.remaining = entry.remaining;
        action.elapsed = entry.elapsed;
        if (!add(action)) return;
    }
}

bool PlaybackPlanScheduler::live_voice_before(std::span<const PlanTimelineEvent> timeline, const NotePayloads& payloads,
                                              std::size_t a, std::size_t b) noexcept {
    // Entries outside the timeline go last, in index order.
    const bool a_known = a < timeline.size();
    const bool b_known = b < timeline.size();
    if (!a_known || !b_known) return a_known != b_known ? a_known : a < b;
    const PlanTimelineEvent& x = timeline[a];
    const PlanTimelineEvent& y = timeline[b];
    // Track, key and kind come first, in the same order as in compare_groups, so the members of a
    // group stand next to each other. The event id after them brings instances of one base id
    // together, which the runs of NoteInstances need.
    if (x.engine_track_id != y.engine_track_id) return x.engine_track_id < y.engine_track_id;
    if (const int c = std::string_view(payloads.note(x).key).compare(payloads.note(y).key); c != 0) return c < 0;
    if (kind_of(x) != kind_of(y)) return kind_of(x) < kind_of(y);
    if (const int c = std::string_view(x.event_id).compare(y.event_id); c != 0) return c < 0;
    return a < b;
}

void PlaybackPlanScheduler::sort_live_voices(std::span<LiveVoice> voices, std::span<const PlanTimelineEvent> timeline,
                                             const NotePayloads& payloads) noexcept {
    insertion_sort(voices, [timeline, &payloads](const LiveVoice& a, const LiveVoice& b) {
        return live_voice_before(timeline, payloads, a.start_index, b.start_index);
    });
}

// ---------------------------------------------------------------------------
// Continuing plan install

namespace {

// Group order: engine track id, event key (bytes, a prefix first), covering
// kind.
int compare_groups(const VoiceGroup& a, const VoiceGroup& b) noexcept {
    // Has to agree with the first three criteria of live_voice_before: match_groups walks lists
    // sorted by that order and would split or skip groups if the two differed.
    if (a.engine_track_id != b.engine_track_id) return a.engine_track_id < b.engine_track_id ? -1 : 1;
    if (const int c = a.key.compare(b.key); c != 0) return c < 0 ? -1 : 1;
    if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
    return 0;
}

// Into live-voice order. The order is total (the start index decides last),
// so an unstable in-place sort gives the one result without allocating.
void sort_carry(FixedList<CarryEntry>& carry, std::span<const PlanTimelineEvent> timeline,
                const NotePayloads& payloads) noexcept {
    std::sort(carry.begin(), carry.end(), [timeline, &payloads](const CarryEntry& a, const CarryEntry& b) {
        return PlaybackPlanScheduler::live_voice_before(timeline, payloads, a.start_index, b.start_index);
    });
}

// The carry lists hold every start of their plan: an entry that does not fit
// cannot occur.
void carry_push(FixedList<CarryEntry>& carry, const CarryEntry& entry) noexcept {
    [[maybe_unused]] const bool kept = carry.push(entry);
    assert(kept);
}

template <class T>
void list_push(FixedList<T>& list, const T& item) noexcept {
    [[maybe_unused]] const bool kept = list.push(item);
    assert(kept);
}

const TrackSignature* signature_of(const std::vector<TrackSignature>& table, std::uint32_t track) noexcept {
    // Requires the table to be sorted by engine track id.
    const auto it = std::partition_point(table.begin(), table.end(),
                                         [track](const TrackSignature& s) { return s.engine_track_id < track; });
    return it != table.end() && it->engine_track_id == track ? &*it : nullptr;
}

bool same_program(const TrackSignature* a, const TrackSignature* b) noexcept {
    // Two missing signatures count as the same program, one missing as a different one.
    if (a == nullptr || b == nullptr) return a == b;
    return a->kind == b->kind && a->preset_id == b->preset_id;
}

bool same_tempo_maps(std::span<const plan_tempo::PlaybackTempoMapSegment> a,
                     std::span<const plan_tempo::PlaybackTempoMapSegment> b) noexcept {
    // Maps of different lengths compare unequal, and values must match exactly.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.start_beat == y.start_beat && x.bpm == y.bpm &&
               x.time_signature_numerator == y.time_signature_numerator &&
               x.time_signature_denominator == y.time_signature_denominator;
    });
}

// Where a region's source meets the timeline: forward, source start minus
// timeline start; reversed, timeline start plus source start and duration.
double alignment(const RegionPayload& r, double timeline_start) noexcept {
    // The value stays the same when a region is only trimmed at its start. Forward, source 5 s at
    // 10 s gives -5, and so does source 6 s at 11 s. Reversed, 10 + 5 + 4 gives 19, and so does 11
    // + 5 + 3 after one second is cut.
    return r.reverse ? timeline_start + r.source_start_seconds + r.duration_seconds
                     : r.source_start_seconds - timeline_start;
}

struct Settlement {
    ContinuityCounts counts;
    std::uint32_t pending_releases = 0;
    std::uint32_t pending_starts = 0;

    // A release and a start on one track make one retrigger.
    void settle() noexcept {
        // With 3 releases and 1 start pending, 1 is counted as retriggered and 2 as released. The
        // pending numbers belong to one track, so this must run at each change of track and once
        // at the end.
        const std::uint32_t m = std::min(pending_releases, pending_starts);
        counts.retriggered += m;
        counts.released += pending_releases - m;
        counts.started += pending_starts - m;
        pending_releases = 0;
        pending_starts = 0;
    }
};

// Pair by pair: the k-th old voice with the k-th new entry taken into account.
template <class Taken, class Visit>
void for_each_pair(std::span<CarryEntry> olds, std::span<CarryEntry> news, Taken taken, Visit visit) {
    std::size_t n = 0;
    for (CarryEntry& next : news) {
        if (!taken(next)) continue;
        // Stops at the shorter side, and whatever is left over on either side is not visited.
        if (n >= olds.size()) return;
        visit(olds[n++], next);
    }
}

}  // namespace

void PlaybackPlanScheduler::continue_live_voices(PlaybackPlanScheduler& old_plan, double old_position,
                                                 double position) noexcept {
    // The order of the calls is fixed. Matching needs both carry lists, renaming needs the pairs
    // in the order they were recorded, and moving events sorts those pairs. The index lists are
    // sorted last, because until then the k-th continued event belongs to the k-th voice pair. The
    // live lists of this plan are empty on return.
    old_plan.carry_live_voices();
    carry_voices_at(position);
    continuity = match_groups(old_plan, old_position, position);
    give_continued_events_old_voice_ids();
    move_events_off_taken_over_voices();
    std::sort(continued_events.begin(), continued_events.end());
    std::sort(consumed_starts.begin(), consumed_starts.end());
}

// The old plan's side: its live voices, in live-voice order.
void PlaybackPlanScheduler::carry_live_voices() noexcept {
    carry.clear();
    // Live voices have no end to test and are not marked as starting, so the old side of the
    // comparison in match_group keeps all of them.
    for (const FixedList<LiveVoice>* list : {&live_notes, &live_regions})
        for (const LiveVoice& v : *list) carry_push(carry, CarryEntry{v.start_index, NO_EVENT, false, false});
    sort_carry(carry, timeline, payloads);
}

// The new plan's side: the cursor at the position, every list of the install
// emptied, and the carry list filled with the notes and regions starting at
// the position, then those sounding across it.
void PlaybackPlanScheduler::carry_voices_at(double position) noexcept {
    cursor = count_events_before(clamp_position(position));
    live_notes.clear();
    live_regions.clear();
    carry.clear();
    continued_events.clear();
    old_voice_pairs.clear();
    new_voice_pairs.clear();
    consumed_starts.clear();
    for (const SpanIndex* index : {&note_spans, &region_spans}) {
        const auto spans = index->spans();
        // The cursor stands behind everything strictly before the position, so the spans from here
        // up to the position are the ones beginning right at it.
        auto it =
            std::partition_point(spans.begin(), spans.end(), [this](const Span& s) { return s.start_index < cursor; });
        for (; it != spans.end() && it->start_time <= position; ++it)
            carry_push(carry, CarryEntry{it->start_index, it->end_index, true, false});
    }
    // A span ending exactly at the position still qualifies, because its end event is not yet
    // behind the cursor; match_group recognizes it through end_due. The start test is repeated
    // since live() also returns outliers that begin later.
    for (const SpanIndex* index : {&note_spans, &region_spans})
        for (const Span& s : index->live(timeline, cursor))
            if (s.start_index < cursor && s.end_index >= cursor && s.end_index != NO_EVENT)
                carry_push(carry, CarryEntry{s.start_index, s.end_index, false, false});
    sort_carry(carry, timeline, payloads);
}

VoiceGroup PlaybackPlanScheduler::group_of(std::size_t start_index) const noexcept {
    const PlanTimelineEvent& e = timeline[start_index];
    return {e.engine_track_id, payloads.note(e).key, covering_kind_of(e.kind)};
}

bool PlaybackPlanScheduler::owes_start_of(const VoiceGroup& group, double position) const noexcept {
    // Tells whether a start of this group is due by the position but not yet collected. If so, the
    // plan's live voices of the group are still those from before the boundary. Starts skipped as
    // consumed are not owed, since their voices already sound.
    const SpanIndex& index = group.kind == CoveringVoiceKind::Region ? region_spans : note_spans;
    const auto spans = index.spans();
    auto it = std::partition_point(spans.begin(), spans.end(), [&](const Span& s) { return s.start_index < cursor; });
    for (; it != spans.end() && it->start_time <= position; ++it) {
        if (is_consumed(it->start_index)) continue;
        if (compare_groups(group_of(it->start_index), group) == 0) return true;
    }
    return false;
}

bool PlaybackPlanScheduler::end_due(const CarryEntry& entry, double position) const noexcept {
    return entry.end_index != NO_EVENT && entry.end_index < timeline.size() &&
           timeline[entry.end_index].time <= position;
}

// Both carry lists walked together group by group, each group's outcome
// tallied per track (a release and a start on one track make a retrigger).
ContinuityCounts PlaybackPlanScheduler::match_groups(PlaybackPlanScheduler& old_plan, double old_position,
                                                     double position) noexcept {
    FixedList<CarryEntry>& old_carry = old_plan.carry;
    const bool tempo_changed = !same_tempo_maps(tempo_map, old_plan.tempo_map);
    Settlement tally;
    bool first_group = true;
    std::uint32_t previous_track = 0;
    std::size_t i = 0;  // old entries
    std::size_t j = 0;  // new entries
    while (i < old_carry.size() || j < carry.size()) {
        std::optional<VoiceGroup> group;
        if (i < old_carry.size()) group = old_plan.group_of(old_carry[i].start_index);
        // Takes the smaller of the two groups at the heads of the lists. A group present on one
        // side only leaves the other side's span empty, and at least one index moves on in each
        // round.
        if (j < carry.size()) {
            const VoiceGroup candidate = group_of(carry[j].start_index);
            if (!group || compare_groups(candidate, *group) < 0) group = candidate;
        }
        const std::size_t old_first = i;
        while (i < old_carry.size() && compare_groups(old_plan.group_of(old_carry[i].start_index), *group) == 0) ++i;
        const std::size_t new_first = j;
        while (j < carry.size() && compare_groups(group_of(carry[j].start_index), *group) == 0) ++j;
        const std::span<CarryEntry> olds = old_carry.items().subspan(old_first, i - old_first);
        const std::span<CarryEntry> news = carry.items().subspan(new_first, j - new_first);

        const std::uint32_t track = group->engine_track_id;
        // Done before the new group is counted, so a release on one track is not paired with a
        // start on the next.
        if (first_group || track != previous_track) tally.settle();
        first_group = false;
        previous_track = track;

        switch (match_group(old_plan, *group, olds, news, old_position, position, tempo_changed)) {
            case GroupOutcome::Nothing: break;
            case GroupOutcome::Starts: ++tally.pending_starts; break;
            case GroupOutcome::Releases: ++tally.pending_releases; break;
            case GroupOutcome::Retriggers: ++tally.counts.retriggered; break;
            case GroupOutcome::Continues: ++tally.counts.continued; break;
        }
    }
    tally.settle();
    return tally.counts;
}

// One group: whether its old voices go on into the new entries. A group that
// continues has its pairs recorded (matched, voice pairs, continued events,
// starts and ends to skip).
PlaybackPlanScheduler::GroupOutcome PlaybackPlanScheduler::match_group(const PlaybackPlanScheduler& old_plan,
                                                                       const VoiceGroup& group,
                                                                       std::span<CarryEntry> olds,
                                                                       std::span<CarryEntry> news, double old_position,
                                                                       double position, bool tempo_changed) noexcept {
    const bool regions = group.kind == CoveringVoiceKind::Region;

    // Which side of the boundary the group is compared on.
    const std::size_t starting = static_cast<std::size_t>(
        std::count_if(news.begin(), news.end(), [](const CarryEntry& e) { return e.starting_now; }));
    const bool some_ended = std::any_of(news.begin(), news.end(),
                                        [&](const CarryEntry& e) { return !e.starting_now && end_due(e, position); });
    // Say note A ends and note B starts at the position. If the old plan has already started its
    // B, its live voice must be compared with the new B, so entries starting now are taken and
    // ended ones are left out. If it still owes that start, its live voice is A, and only entries
    // reaching the position from before are taken.
    const bool after = !olds.empty() && starting > 0 && (starting == news.size() || some_ended) &&
                       !old_plan.owes_start_of(group, old_position);
    auto taken = [&](const CarryEntry& e) { return after ? e.starting_now || !end_due(e, position) : !e.starting_now; };
    const std::size_t taken_count = static_cast<std::size_t>(std::count_if(news.begin(), news.end(), taken));

    // With no old voice, after is false, so entries starting at the position are not counted here;
    // they are ahead of the cursor and get collected as ordinary starts.
    if (olds.empty()) return taken_count > 0 ? GroupOutcome::Starts : GroupOutcome::Nothing;
    if (taken_count == 0) return GroupOutcome::Releases;

    const std::uint32_t track = group.engine_track_id;
    bool continues =
        regions || same_program(signature_of(old_plan.track_signatures, track), signature_of(track_signatures, track));
    // With a position the comparison drops ended entries, without one it drops those starting now.
    // This has to select the same entries as taken, because the pairs below are walked by taken.
    const std::optional<double> filter = after ? std::optional<double>(position) : std::nullopt;
    continues = continues && playback_continuity::interchangeable_groups(
                                 playback_continuity::NoteInstances::over_covering(olds, old_plan.timeline,
                                                                                   old_plan.payloads, std::nullopt),
                                 playback_continuity::NoteInstances::over_covering(news, timeline, payloads, filter));
    auto old_timeline_start = [&](const PlanTimelineEvent& e) {
        if (!tempo_changed) return e.time;
        const double h = payloads.region(e).crossfade_in_seconds / 2.0;
        // Carries the new start over to the old plan's time by way of its beat: beat 4 is at 4 s
        // at 60 bpm and at 2 s at 120 bpm. Half the crossfade is added before and removed after,
        // so the fade itself is not stretched by the tempo.
        return plan_tempo::seconds_at_beat(old_plan.tempo_map, plan_tempo::beat_at_seconds(tempo_map, e.time + h)) - h;
    };
    if (continues) {
        for_each_pair(olds, news, taken, [&](const CarryEntry& o, const CarryEntry& n) {
            const PlanTimelineEvent& a = old_plan.timeline[o.start_index];
            const PlanTimelineEvent& b = timeline[n.start_index];
            if (!regions) {
                // At equal velocity, another buffer means that the note would now play a different
                // sample, so the group is retriggered. At different velocities the buffers are not
                // compared.
                if (a.velocity == b.velocity && a.buffer_id != b.buffer_id) continues = false;
                return;
            }
            const RegionPayload& ra = old_plan.payloads.region(a);
            const RegionPayload& rb = payloads.region(b);
            // Regions must agree in buffer and direction and line up within a millisecond. The
            // comparison is written negated so that a result that is not a number also refuses to
            // continue.
            if (a.buffer_id != b.buffer_id || ra.reverse != rb.reverse ||
                !(std::fabs(alignment(ra, a.time) - alignment(rb, old_timeline_start(b))) <= 0.001))
                continues = false;
        });
    }
    if (!continues) return GroupOutcome::Retriggers;

    // Recording waits until the whole group has passed, so a refused group leaves no partial
    // marks. The three lists are filled in step, and the same index in each refers to the same
    // pair.
    for_each_pair(olds, news, taken, [&](CarryEntry& o, CarryEntry& n) {
        o.matched = true;
        n.matched = true;
        const PlanTimelineEvent& a = old_plan.timeline[o.start_index];
        const PlanTimelineEvent& b = timeline[n.start_index];
        list_push(old_voice_pairs, VoicePair{a.engine_track_id, a.voice_id});
        list_push(new_voice_pairs, VoicePair{b.engine_track_id, b.voice_id});
        list_push(continued_events, n.start_index);
        // The voice is already sounding, so its start at the position must not be collected again.
        if (n.starting_now) list_push(consumed_starts, n.start_index);
    });
    // Ends of the notes left out are skipped as well: they lie at the position, ahead of the
    // cursor, and could otherwise stop a continuing voice that has the same voice id.
    if (after)
        for (const CarryEntry& e : news)
            if (!e.starting_now && end_due(e, position)) list_push(consumed_starts, e.end_index);
    return GroupOutcome::Continues;
}

// A continued event's start and end events take the voice id it continues.
void PlaybackPlanScheduler::give_continued_events_old_voice_ids() noexcept {
    for (std::size_t k = 0; k < continued_events.size(); ++k) {
        const PlanTimelineEvent& e = timeline[continued_events[k]];
        const std::uint32_t track = e.engine_track_id;
        const std::string_view id = e.event_id;
        const std::uint32_t voice = old_voice_pairs[k].voice_id;
        // id_order is sorted by track and id and not by voice, so the renaming does not disturb
        // the search while it runs.
        auto it = std::partition_point(id_order.begin(), id_order.end(), [&](std::size_t x) {
            const PlanTimelineEvent& o = timeline[x];
            return o.engine_track_id != track ? o.engine_track_id < track : std::string_view(o.event_id) < id;
        });
        for (; it != id_order.end() && timeline[*it].engine_track_id == track && timeline[*it].event_id == id; ++it)
            timeline[*it].voice_id = voice;
    }
}

// Events of this plan on a voice id taken over move to one given up, so
// that no second event plays on a continued voice.
void PlaybackPlanScheduler::move_events_off_taken_over_voices() noexcept {
    auto pair_less = [](const VoicePair& a, const VoicePair& b) {
        return std::tie(a.engine_track_id, a.voice_id) < std::tie(b.engine_track_id, b.voice_id);
    };
    // Sorting breaks the link between the k-th pair and the k-th continued event, so the renaming
    // by index must be complete before this point.
    std::sort(old_voice_pairs.begin(), old_voice_pairs.end(), pair_less);
    std::sort(new_voice_pairs.begin(), new_voice_pairs.end(), pair_less);
    // Walks the entries of `a` that `b` lacks (as multisets), in order.
    struct Difference {
        std::span<const VoicePair> a, b;
        std::size_t i = 0, j = 0;
        const VoicePair* next(decltype(pair_less) less) noexcept {
            // On one track, voices 3, 3, 5 against 3, 6 yield 3 and 5: each entry of b cancels
            // only one equal entry of a.
            while (i < a.size()) {
                while (j < b.size() && less(b[j], a[i])) ++j;
                if (j < b.size() && !less(a[i], b[j])) {
                    ++i;
                    ++j;
                    continue;
                }
                return &a[i++];
            }
            return nullptr;
        }
    };
    Difference taken_over{old_voice_pairs.items(), new_voice_pairs.items()};
    Difference given_up{new_voice_pairs.items(), old_voice_pairs.items()};
    // Both lists hold one entry for each continued pair, and the two voices of a pair are on the
    // same track. Each track therefore has as many ids taken over as given up, so from and to
    // share their track and only the voice id needs to change.
    for (;;) {
        const VoicePair* from = taken_over.next(pair_less);
        const VoicePair* to = given_up.next(pair_less);
        if (from == nullptr || to == nullptr) break;
        // voice_order still holds the ids from when the timeline was built. If a continued note
        // went from voice 5 to voice 3, it is still listed under 5, so looking up 3 finds only the
        // other events there and moves them to 5. Refreshing voice_order before this step would
        // move the continued note as well.
        auto it = std::partition_point(voice_order.begin(), voice_order.end(), [from](const VoiceOrderEntry& v) {
            return std::tie(v.engine_track_id, v.voice_id) < std::tie(from->engine_track_id, from->voice_id);
        });
        for (;
             it != voice_order.end() && it->engine_track_id == from->engine_track_id && it->voice_id == from->voice_id;
             ++it)
            timeline[it->event_index].voice_id = to->voice_id;
    }
}

}  // namespace playback_plan_scheduler
