#pragma once
// One mix segment: a run of frames during which no engine command takes
// effect. Voices render into per-track planes; each audible track runs its
// synthetic source, effect slots, spectrum taps, fader, pan and sends; the
// three return buses follow; then the calibration tone, the output gain and
// the output safety clamp. Runs on the thread that owns the workspace; all
// scratch is a fixed set of 256-frame buffers on the stack: no allocation,
// no lock, no wait.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dsp/spectrum_analyzer.h"
#include "mixer/render_profile.h"
#include "mixer/track_record.h"

namespace voice_engines {
struct VoiceEngines;
}
namespace analysis {
class OfflineAnalysisTapCollector;
}

namespace mixer {

// Longest piece the effects take at once; segments are cut into chunks of this.
// The emergency limit of every output (the engine's master, the preview bus,
// the device buffer): a finite frame beyond ±8 full scale is clamped to it, so
// a runaway effect never reaches the speakers at any level.
inline constexpr float OUTPUT_LIMIT = 8.0f;

inline constexpr std::size_t CHUNK_FRAMES = 256;
inline constexpr std::size_t BUS_COUNT = track_record::BUS_COUNT;  // reverb, chorus, delay
// Most track rows one segment mixes (the configuration and plan limit).
inline constexpr std::size_t MAX_TRACK_ROWS = 256;

// The live spectrum fills the track's spectrum rows.
static_assert(track_record::SPECTRUM_KINDS == dsp::spectrum_analyzer::TAP_KIND_COUNT &&
              track_record::SPECTRUM_BANDS == dsp::spectrum_analyzer::BAND_COUNT);

struct MixSegmentStats {
    float peak = 0.0f;  // after gain and clamp
    float rms = 0.0f;
    std::uint32_t non_finite_frames = 0;
    std::uint32_t clamped_frames = 0;
    std::uint32_t audible_tracks = 0;
    std::uint32_t effective_effects = 0;  // enabled slots on audible tracks
    std::uint32_t routed_effects = 0;     // the same count
    std::uint32_t cost_units = 0;
    std::uint32_t heavy_slots = 0;  // enabled slots of kinds 5..9, sends included
    std::uint32_t tail_count = 0;   // effect tails still sounding
};

// Where each slot row's memory lives: its effect state, its two delay rings
// and the mixer's crossfade for it, one table entry per slot row (track row x
// slots per track + slot). The last three entries of every table are the
// reverb, chorus and delay return buses. A null entry means the row has no
// memory; its effect is not run. The rings were laid out for `ring_rate`
// (ring_frames at it), which may differ from the rate the segment renders
// at: effects get rings of the laid-out length and keep within them.
struct EffectMemoryView {
    std::span<float* const> state;
    std::span<float* const> left;
    std::span<float* const> right;
    std::span<float* const> fade;
    float ring_rate = 0.0f;  // Hz
};

struct MixSegment {
    // The segment's output planes, `frames` values each.
    float* out_left = nullptr;
    float* out_right = nullptr;
    std::uint64_t frames = 0;
    bool playing = false;
    bool tone_on = false;
    float sample_rate = 0.0f;
    float output_gain = 1.0f;  // clamped to 0..4
    float tone_hz = 440.0f;
    float tone_level = 0.15f;
    float tone_phase = 0.0f;  // radians, carried between segments
    // Track input planes at the segment's first frame of track 0; track t's
    // plane starts t x plane_stride floats further.
    float* planes_left = nullptr;
    float* planes_right = nullptr;
    std::uint64_t plane_stride = 0;
    std::span<float> track_records;  // track_count x track_record::RECORD_FLOATS
    std::uint64_t track_count = 0;
    std::span<const float> slot_records;  // 9 header floats per slot row
    std::uint64_t slots_per_track = 0;
    std::span<const float> param_bank;
    EffectMemoryView memory;
    std::span<float> meters;                                   // track_count x track_record::METER_FLOATS
    std::span<dsp::spectrum_analyzer::TrackSpectrumTap> taps;  // one per track row
    std::span<float> spectrum_rows;                            // track_count x track_record::SPECTRUM_FLOATS
    // Optional hints from a caller that knows its rows. slot_ends: per track,
    // the number of leading slot rows that may hold a slot; the rows after
    // them hold none (kind 0). spectrum_marks: per track, nonzero while its
    // spectrum row may hold values; the mix refills only marked rows, marks
    // the rows it writes, and the caller keeps unmarked rows at no data.
    // Empty: every slot row is read and every spectrum row refilled.
    std::span<const std::uint32_t> slot_ends;
    std::span<std::uint8_t> spectrum_marks;
    // The taps of an offline analysis, fed per track and chunk before the
    // effects, after them and after the fader, and per processed return bus.
    // Null outside an analysis (always on the live audio thread). Chunk
    // starts are handed over relative to the collector's frame offset.
    analysis::OfflineAnalysisTapCollector* collector = nullptr;
};

// Delay-ring frames of an effect kind at a rate: limiter trunc(0.005 r) + 8,
// delay max(trunc(2 r), 512), chorus max(trunc(0.05 r) + 256, 512), reverb
// trunc(r), computed in f32; 0 for other kinds and for a rate that is not
// positive and finite.
std::uint64_t ring_frames(std::uint32_t kind, float sample_rate) noexcept;

// Renders one segment into the output planes and fills the meters, spectrum
// rows, statistics (zeroed by the caller) and profile. Returns the tone phase
// after the segment. An incomplete memory view, short arrays or a sample rate
// that is not positive return at once with nothing written.
float process_synthetic_mix_observed(voice_engines::VoiceEngines& engine, const MixSegment& segment,
                                     MixSegmentStats& stats, render_profile::RenderProfile& profile) noexcept;

}  // namespace mixer
