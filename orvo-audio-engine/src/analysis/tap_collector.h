#pragma once
// The taps of one offline analysis. The render workspace owns one collector per
// analysis; the mixer hands it every block it produces at the tap points, and the
// collector keeps the frames inside the measured range and feeds the analysers
// the target kind needs: clip -> content; track -> pre-effects, post-effects and
// post-fader; mix -> master, plus per-bus and per-track analysers made on first
// use. Used by the offline analysis thread only; never by the live audio thread.
#include "analysis/audio_analyzer.h"
#include "analysis/levels.h"
#include "analysis/spectrum.h"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>

namespace analysis {

enum class TargetKind : std::uint32_t { Clip = 0, Track = 1, Mix = 2 };

// Any kind code other than 0 and 1 means mix.
TargetKind target_kind_from_code(std::uint32_t code) noexcept;

inline constexpr std::size_t BUS_COUNT = 3;  // 0 reverb, 1 chorus, 2 delay

// The level figures a reply shows of one stream.
struct LevelSummary {
    std::optional<float> sample_peak;          // dBFS
    std::optional<float> true_peak;            // dBTP
    std::optional<float> rms;                  // dBFS
    std::optional<float> crest_factor;         // dB
    std::optional<float> integrated_loudness;  // LUFS
    float activity_ratio = 0.0F;

    static LevelSummary of(const levels::LevelDetails& details) noexcept;
};

// What a mix analysis shows of one contributing track. Band energies and the
// balance are rounded to one decimal place; correlation and width are not.
struct TrackContributorEvidence {
    LevelSummary level;
    std::array<std::optional<float>, spectrum::BAND_COUNT> bands{};  // dB, band order
    std::optional<float> balance;                                    // dB
    std::optional<float> correlation;
    std::optional<float> width;
};

// value x 10 in double precision, rounded half away from zero, divided by 10,
// stored as f32; none stays none.
std::optional<float> round_one_decimal(std::optional<float> value) noexcept;

// One mixed track's share of a mix: levels without program windows and band
// energies without pitch evidence.
struct TrackContributorAnalyzer {
    levels::LevelAnalyzer level;
    spectrum::SpectrumAnalyzer spectrum;

    explicit TrackContributorAnalyzer(float sample_rate);
    void push_frame(float left, float right) noexcept;
    // Consumes the analyser.
    TrackContributorEvidence finish() &&;
};

// The frames [begin, end) of a block that fall inside the measured range.
struct RangeCut {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool empty() const noexcept { return end <= begin; }
};

// Tap operations the mixer calls. A concept rather than a base class: the
// mixer calls the collector directly, without a table of functions. Frame
// starts are relative to the collector's frame offset.
template <class T>
concept MixTapObserver = requires(T& t, std::uint32_t track, std::uint8_t bus, std::uint64_t start,
                                  std::span<const float> left, std::span<const float> right) {
    t.observe_pre_fx(track, start, left, right);
    t.observe_bus_return(bus, start, left, right);
    t.observe_post_fader(track, start, left, right);
};

class OfflineAnalysisTapCollector {
public:
    // Builds the analysers of the kind (content; pre-effects, post-effects,
    // post-fader; master). The rate must be finite and within 8000..192000 Hz,
    // else InvalidSampleRate. An end below the start is raised to the start.
    static std::expected<std::unique_ptr<OfflineAnalysisTapCollector>, AnalysisInputError> create(
        std::uint32_t target_kind, std::uint32_t target_track_id, std::uint64_t range_start, std::uint64_t range_end,
        float sample_rate);

    // Which frames of a block of `frames` frames starting at `frame_start`
    // (relative to the frame offset) fall inside the measured range. Saturates
    // near the top of the u64 range instead of wrapping.
    RangeCut cut(std::uint64_t frame_start, std::size_t frames) const noexcept;

    void observe_pre_fx(std::uint32_t track_id, std::uint64_t frame_start, std::span<const float> left,
                        std::span<const float> right);
    // These two build a bus or contributor analyser on its first block. They
    // run inside the mixer's noexcept code, so a failed allocation is not
    // thrown: it sets `allocation_failed` and the collector takes no more
    // frames; the analysis then fails as a whole.
    void observe_bus_return(std::uint8_t bus_index, std::uint64_t frame_start, std::span<const float> left,
                            std::span<const float> right) noexcept;
    void observe_post_fader(std::uint32_t track_id, std::uint64_t frame_start, std::span<const float> left,
                            std::span<const float> right) noexcept;

    // The post-effects tap the mixer performs in line: for a track target with
    // this track id, the block's part inside the range goes to the post-effects
    // analyser.
    void push_post_effects(std::uint32_t track_id, std::uint64_t frame_start, std::span<const float> left,
                           std::span<const float> right) noexcept;
    // The master tap the segment renderer performs: for a mix target, the
    // segment's master output inside the range goes to the master analyser.
    void push_master(std::uint64_t frame_start, std::span<const float> left, std::span<const float> right) noexcept;

    // Slots (public: the workspace finishes and takes them out at the end).
    std::optional<AudioAnalyzer> content;       // slot 0
    std::optional<AudioAnalyzer> pre_effects;   // slot 1
    std::optional<AudioAnalyzer> post_effects;  // slot 2
    std::optional<AudioAnalyzer> master;        // slot 3
    std::optional<levels::LevelAnalyzer> post_fader;
    std::array<std::optional<levels::LevelAnalyzer>, BUS_COUNT> bus_returns;
    std::map<std::uint32_t, TrackContributorAnalyzer> contributors;  // ascending track id

    TargetKind target_kind = TargetKind::Mix;
    std::uint32_t target_track_id = 0;
    std::uint64_t range_start = 0;
    std::uint64_t range_end = 0;  // exclusive, never below range_start
    // Absolute frame of the segment being mixed; the workspace writes it before
    // each mixer call.
    std::uint64_t frame_offset = 0;
    float sample_rate = 0.0F;
    bool allocation_failed = false;

private:
    OfflineAnalysisTapCollector() = default;
    static void push_cut(AudioAnalyzer& analyzer, RangeCut cut, std::span<const float> left,
                         std::span<const float> right) noexcept;
};

static_assert(MixTapObserver<OfflineAnalysisTapCollector>);

}  // namespace analysis
