/*
 * Turns the tap collector of an offline render into a report, finishing the analysers its target
 * kind uses and leaving the fields of other kinds empty. finish_collector picks them by kind;
 * finish_tap closes a full analyser and appends its warnings to the shared report, so call order
 * is warning order. Level-only taps and mix contributors bypass finish_tap and add no warnings.
 */
#include "engine_runtime/offline_analysis_report.h"

namespace engine_runtime::offline_analysis_report {
namespace {

analysis::SignalAnalysis finish_tap(analysis::AudioAnalyzer&& analyzer, bool tail_was_cut, WarningTap tap,
                                    OfflineAnalysisReport& report) {
    analysis::SignalAnalysis result = std::move(analyzer).finish_with_options(tail_was_cut);
    // Copied, not moved, so the returned result keeps its own list beside the tagged entries.
    for (const analysis::AnalysisWarning& warning : result.warnings) report.warnings.push_back({warning, tap});
    return result;
}

}  // namespace

std::optional<OfflineAnalysisReport> finish_collector(std::unique_ptr<analysis::OfflineAnalysisTapCollector> collector,
                                                      bool tail_was_cut) {
    if (!collector) return std::nullopt;
    analysis::OfflineAnalysisTapCollector& c = *collector;
    OfflineAnalysisReport report;
    report.kind = c.target_kind;
    switch (c.target_kind) {
        case analysis::TargetKind::Clip:
            if (!c.content) return std::nullopt;
            report.content = finish_tap(std::move(*c.content), tail_was_cut, WarningTap::Content, report);
            break;
        case analysis::TargetKind::Track:
            // All three are checked before the first is finished, so a missing one gives no report
            // instead of a partial one.
            if (!c.pre_effects || !c.post_effects || !c.post_fader) return std::nullopt;
            report.pre_fx = finish_tap(std::move(*c.pre_effects), tail_was_cut, WarningTap::PreFx, report);
            report.post_fx = finish_tap(std::move(*c.post_effects), tail_was_cut, WarningTap::PostFx, report);
            report.post_fader = analysis::LevelSummary::of(std::move(*c.post_fader).finish_details());
            break;
        case analysis::TargetKind::Mix:
            if (!c.master) return std::nullopt;
            report.master = finish_tap(std::move(*c.master), tail_was_cut, WarningTap::Master, report);
            for (auto& [track_id, contributor] : c.contributors)
                report.contributors.emplace_back(track_id, std::move(contributor).finish());
            for (std::size_t bus = 0; bus < c.bus_returns.size(); ++bus) {
                // An absent return is skipped without failing the report, and entries keep the
                // bus's own index: with only 0 and 2 present, the list holds 0, then 2.
                if (!c.bus_returns[bus]) continue;
                report.buses.emplace_back(static_cast<std::uint8_t>(bus),
                                          analysis::LevelSummary::of(std::move(*c.bus_returns[bus]).finish_details()));
            }
            break;
    }
    return report;
}

}  // namespace engine_runtime::offline_analysis_report
