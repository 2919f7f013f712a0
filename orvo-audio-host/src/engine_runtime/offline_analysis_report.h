#pragma once
// The finished results of one offline analysis, taken from its tap
// collector once the last block (tail included) has been rendered: the
// analysers are finished in a fixed order and their warnings gathered with
// the tap that raised them. Offline analysis thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "analysis/audio_analyzer.h"
#include "analysis/tap_collector.h"

namespace engine_runtime::offline_analysis_report {

enum class WarningTap : std::uint8_t { Content = 0, PreFx = 1, PostFx = 2, Master = 3 };

struct OfflineAnalysisWarning {
    analysis::AnalysisWarning warning;
    WarningTap tap = WarningTap::Content;
};

struct OfflineAnalysisReport {
    analysis::TargetKind kind = analysis::TargetKind::Mix;
    std::vector<OfflineAnalysisWarning> warnings;      // per tap in finishing order, each in the analyser's order
    std::optional<analysis::SignalAnalysis> content;   // clip
    std::optional<analysis::SignalAnalysis> pre_fx;    // track
    std::optional<analysis::SignalAnalysis> post_fx;   // track
    std::optional<analysis::LevelSummary> post_fader;  // track
    std::optional<analysis::SignalAnalysis> master;    // mix
    std::vector<std::pair<std::uint32_t, analysis::TrackContributorEvidence>> contributors;  // ascending track id
    std::vector<std::pair<std::uint8_t, analysis::LevelSummary>> buses;                      // ascending bus index
};

// Consumes the collector. The flag is the stream's tail-was-cut result. None
// when an analyser the kind needs is missing (an internal fault).
std::optional<OfflineAnalysisReport> finish_collector(std::unique_ptr<analysis::OfflineAnalysisTapCollector> collector,
                                                      bool tail_was_cut);

}  // namespace engine_runtime::offline_analysis_report
