/*
 * Collects measurements of one clip, track or mix from audio blocks observed at several points of
 * the signal path. create fixes the target and builds the analysers that its kind needs up front.
 * Each observer then drops blocks that do not belong to the target, trims the rest to the
 * requested frame range through cut, and feeds what remains to its analyser. For a mix, bus
 * returns and contributing tracks get their analysers when their first frames in range arrive, and
 * a failed allocation there stops both kinds of observation.
 */
#include "analysis/tap_collector.h"

#include "numeric.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace analysis {

TargetKind target_kind_from_code(std::uint32_t code) noexcept {
    switch (code) {
        case 0: return TargetKind::Clip;
        case 1: return TargetKind::Track;
        // Codes other than 0 and 1 fall back to the mix, so an unknown code is not reported as an
        // error.
        default: return TargetKind::Mix;
    }
}

// Contributors are measured without program windows or pitch evidence, unlike the track's
// post-fader and the bus-return meters, which ask for program windows.
TrackContributorAnalyzer::TrackContributorAnalyzer(float sample_rate)
    : level(levels::LevelAnalyzer::with_program_windows(false, sample_rate)),
      spectrum(spectrum::SpectrumAnalyzer::with_pitch(false, sample_rate)) {}

void TrackContributorAnalyzer::push_frame(float left, float right) noexcept {
    level.push_sample(left, right);
    spectrum.push_frame(left, right);
}

LevelSummary LevelSummary::of(const levels::LevelDetails& d) noexcept {
    return {d.sample_peak, d.true_peak, d.rms, d.crest_factor, d.integrated_loudness, d.activity_ratio};
}

// Scales by ten, rounds and scales back in double: -12.37 becomes -123.7, then -124, then -12.4.
// An absent value stays absent.
std::optional<float> round_one_decimal(std::optional<float> value) noexcept {
    if (!value) return std::nullopt;
    return numeric::to_f32(std::round(static_cast<double>(*value) * 10.0) / 10.0);
}

// Both analysers are consumed, so this can run once per contributor. Band energies and balance are
// rounded to one decimal, while the level figures, correlation and width are passed on as
// measured.
TrackContributorEvidence TrackContributorAnalyzer::finish() && {
    const levels::LevelDetails details = std::move(level).finish_details();
    const spectrum::SpectrumSummary summary = std::move(spectrum).finish();
    TrackContributorEvidence evidence;
    evidence.level = LevelSummary::of(details);
    for (std::size_t i = 0; i < spectrum::BAND_COUNT; ++i)
        evidence.bands[i] = round_one_decimal(summary.bands[i].energy);
    evidence.balance = round_one_decimal(details.balance);
    evidence.correlation = details.correlation;
    evidence.width = details.width;
    return evidence;
}

std::expected<std::unique_ptr<OfflineAnalysisTapCollector>, AnalysisInputError> OfflineAnalysisTapCollector::create(
    std::uint32_t target_kind_code, std::uint32_t target_track, std::uint64_t start, std::uint64_t end, float rate) {
    // Checked before anything is built, because the analysers constructed below take the rate as
    // given.
    if (!is_valid_sample_rate(rate)) {
        return std::unexpected(AnalysisInputError(AnalysisInputError::Kind::InvalidSampleRate));
    }
    std::unique_ptr<OfflineAnalysisTapCollector> c(new OfflineAnalysisTapCollector());
    c->target_kind = target_kind_from_code(target_kind_code);
    c->target_track_id = target_track;
    c->range_start = start;
    // An end before the start collapses to an empty range, so cut yields nothing for it.
    c->range_end = std::max(end, start);
    c->sample_rate = rate;
    // Fills a slot and returns the error if the analyser refuses the rate; an empty result means
    // success.
    const auto build = [rate](std::optional<AudioAnalyzer>& slot) -> std::optional<AnalysisInputError> {
        auto analyzer = AudioAnalyzer::create(rate);
        if (!analyzer) return analyzer.error();
        slot.emplace(std::move(*analyzer));
        return std::nullopt;
    };
    std::optional<AnalysisInputError> failure;
    switch (c->target_kind) {
        case TargetKind::Clip: failure = build(c->content); break;
        case TargetKind::Track:
            failure = build(c->pre_effects);
            // Each step runs only if the previous one succeeded, so the first error is the one
            // returned.
            if (!failure) failure = build(c->post_effects);
            if (!failure) c->post_fader.emplace(levels::LevelAnalyzer::with_program_windows(true, rate));
            break;
        case TargetKind::Mix: failure = build(c->master); break;
    }
    if (failure) return std::unexpected(*failure);
    return c;
}

// Intersects the block, placed at frame_offset + frame_start, with the requested range and returns
// block-relative indices as [begin, end). With an offset of 1000, a start of 0, 512 frames and a
// range of 1200 to 1400, the block spans 1000 to 1512 and the cut is 200 to 400.
RangeCut OfflineAnalysisTapCollector::cut(std::uint64_t frame_start, std::size_t frames) const noexcept {
    const std::uint64_t a = numeric::saturating_add(frame_offset, frame_start);
    // Saturating sums keep a position near the 64-bit limit from wrapping round to a small one,
    // which could look like an overlap.
    const std::uint64_t b = numeric::saturating_add(a, static_cast<std::uint64_t>(frames));
    const std::uint64_t lo = std::max(range_start, a);
    const std::uint64_t hi = std::min(range_end, b);
    // Covers blocks wholly before or after the range and empty blocks; without it the unsigned
    // subtractions could wrap.
    if (hi <= lo) return {};
    return {static_cast<std::size_t>(lo - a), static_cast<std::size_t>(hi - a)};
}

void OfflineAnalysisTapCollector::push_cut(AudioAnalyzer& analyzer, RangeCut range, std::span<const float> left,
                                           std::span<const float> right) noexcept {
    if (range.empty()) return;
    // Equal lengths are checked by the callers, so this cannot be refused.
    (void)analyzer.push_block(left.subspan(range.begin, range.end - range.begin),
                              right.subspan(range.begin, range.end - range.begin));
}

void OfflineAnalysisTapCollector::observe_pre_fx(std::uint32_t track_id, std::uint64_t frame_start,
                                                 std::span<const float> left, std::span<const float> right) {
    if (target_kind == TargetKind::Mix || track_id != target_track_id || left.size() != right.size()) return;
    // create fills content for a clip and pre_effects for a track, so whichever slot is filled
    // also tells which target is measured here.
    std::optional<AudioAnalyzer>& slot = content ? content : pre_effects;
    if (!slot) return;
    push_cut(*slot, cut(frame_start, left.size()), left, right);
}

void OfflineAnalysisTapCollector::push_post_effects(std::uint32_t track_id, std::uint64_t frame_start,
                                                    std::span<const float> left,
                                                    std::span<const float> right) noexcept {
    // Blocks with unequal channel lengths are dropped whole, which is the check push_cut relies
    // on.
    if (target_kind != TargetKind::Track || track_id != target_track_id || !post_effects ||
        left.size() != right.size()) {
        return;
    }
    push_cut(*post_effects, cut(frame_start, left.size()), left, right);
}

void OfflineAnalysisTapCollector::push_master(std::uint64_t frame_start, std::span<const float> left,
                                              std::span<const float> right) noexcept {
    if (target_kind != TargetKind::Mix || !master || left.size() != right.size()) return;
    push_cut(*master, cut(frame_start, left.size()), left, right);
}

void OfflineAnalysisTapCollector::observe_bus_return(std::uint8_t bus_index, std::uint64_t frame_start,
                                                     std::span<const float> left,
                                                     std::span<const float> right) noexcept {
    // The index test guards the bus_returns access below.
    if (allocation_failed || target_kind != TargetKind::Mix || bus_index >= BUS_COUNT || left.size() != right.size())
        return;
    const RangeCut range = cut(frame_start, left.size());
    if (range.empty()) return;
    auto& bus = bus_returns[bus_index];
    // Built on the first frames in range, after the empty-cut test, so a bus that delivers none
    // keeps an empty slot and costs no allocation.
    if (!bus) {
        try {
            bus.emplace(levels::LevelAnalyzer::with_program_windows(true, sample_rate));
        } catch (const std::bad_alloc&) {
            // The function is noexcept, so an escaping bad_alloc would end the process. The flag
            // makes later bus-return and post-fader calls return at once, for all buses and
            // tracks, not just this one.
            allocation_failed = true;
            return;
        }
    }
    for (std::size_t i = range.begin; i < range.end; ++i)
        bus->push_sample(finite_or_zero(left[i]), finite_or_zero(right[i]));
}

void OfflineAnalysisTapCollector::observe_post_fader(std::uint32_t track_id, std::uint64_t frame_start,
                                                     std::span<const float> left,
                                                     std::span<const float> right) noexcept {
    if (allocation_failed || target_kind == TargetKind::Clip || left.size() != right.size()) return;
    const RangeCut range = cut(frame_start, left.size());
    if (range.empty()) return;
    // A track target measures its own post-fader signal; for a mix, each track id seen here
    // becomes a contributor with its own analyser.
    if (target_kind == TargetKind::Track) {
        if (track_id != target_track_id || !post_fader) return;
        for (std::size_t i = range.begin; i < range.end; ++i) {
            post_fader->push_sample(finite_or_zero(left[i]), finite_or_zero(right[i]));
        }
        return;
    }
    // The lookup comes first so that the contributor's buffers are allocated once per track and
    // not for every block.
    auto it = contributors.find(track_id);
    if (it == contributors.end()) {
        try {
            it = contributors.emplace(track_id, TrackContributorAnalyzer(sample_rate)).first;
        } catch (const std::bad_alloc&) {
            // Shares the flag with observe_bus_return, so a failure here stops bus measurement
            // too. Analysers built earlier keep what they have gathered.
            allocation_failed = true;
            return;
        }
    }
    for (std::size_t i = range.begin; i < range.end; ++i) {
        it->second.push_frame(finite_or_zero(left[i]), finite_or_zero(right[i]));
    }
}

}  // namespace analysis
