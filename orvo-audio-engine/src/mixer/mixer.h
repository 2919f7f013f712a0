#pragma once
// One mix segment: a run of frames during which no engine command takes
// effect. Voices render into per-track planes; each audible track runs its
// synthetic source, effect slots, spectrum taps, fader, pan and sends; the
// three return buses follow; then the calibration tone, the output gain and
// the output safety clamp. Runs on the thread that owns the workspace; all
// scratch is a fixed set of 256-frame buffers on the stack: no allocation,
// no lock, no wait.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "dsp/spectrum_analyzer.h"
#include "mixer/render_profile.h"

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
inline constexpr std::size_t BUS_COUNT = 3;  // reverb, chorus, delay
// Most track rows one segment mixes (the configuration and plan limit).
inline constexpr std::size_t MAX_TRACK_ROWS = 256;

// Track record: RECORD_FLOATS per mixed track, written by the engine runtime
// (RenderWorkspace::render_mix_segment) and read by the mix and the voice
// stages (through track_lookup). Its size and fields are written here only;
// every other record of a track names them.
inline constexpr std::size_t RECORD_FLOATS = 22;
inline constexpr std::size_t R_TRACK_ID = 0;
inline constexpr std::size_t R_GAIN = 1;
inline constexpr std::size_t R_PAN = 2;
inline constexpr std::size_t R_MUTE = 3;
inline constexpr std::size_t R_SOLO = 4;
inline constexpr std::size_t R_SOURCE_ON = 5;
inline constexpr std::size_t R_SOURCE_HZ = 6;
inline constexpr std::size_t R_SOURCE_LEVEL = 7;
inline constexpr std::size_t R_SOURCE_PHASE = 8;  // written back
inline constexpr std::size_t R_ACTIVE = 9;
inline constexpr std::size_t R_SOURCE_WAVEFORM = 10;
inline constexpr std::size_t R_INSTRUMENT_LEVEL = 11;  // 11..14: sampler stage values
inline constexpr std::size_t R_INSTRUMENT_TONE = 12;
inline constexpr std::size_t R_INSTRUMENT_ATTACK = 13;
inline constexpr std::size_t R_INSTRUMENT_RELEASE = 14;
inline constexpr std::size_t R_GAIN_TARGET = 15;
inline constexpr std::size_t R_GAIN_REMAINING = 16;
inline constexpr std::size_t R_PAN_TARGET = 17;
inline constexpr std::size_t R_PAN_REMAINING = 18;
inline constexpr std::size_t R_SEND_LEVEL = 19;  // 19..21: per bus, written back
static_assert(R_SEND_LEVEL + BUS_COUNT == RECORD_FLOATS,
              "the track record ends with its last field: a field added after the send levels moves RECORD_FLOATS "
              "and this check");

// The record of a track that plays its voices as they are: full gain,
// active, the instrument stage values at their middle, no sends.
constexpr std::array<float, RECORD_FLOATS> neutral_record(std::uint32_t track_id) noexcept {
    std::array<float, RECORD_FLOATS> r{};
    r[R_TRACK_ID] = static_cast<float>(track_id);
    r[R_GAIN] = 1.0f;
    r[R_ACTIVE] = 1.0f;
    r[R_INSTRUMENT_LEVEL] = 1.0f;
    r[R_INSTRUMENT_TONE] = 0.5f;
    r[R_INSTRUMENT_ATTACK] = 0.5f;
    r[R_INSTRUMENT_RELEASE] = 0.5f;
    for (std::size_t b = 0; b < BUS_COUNT; ++b) r[R_SEND_LEVEL + b] = -1.0f;
    return r;
}

// Meter record: 9 floats per mixed track, written every segment.
inline constexpr std::size_t METER_FLOATS = 9;
inline constexpr std::size_t M_TRACK_ID = 0;
inline constexpr std::size_t M_PEAK = 1;
inline constexpr std::size_t M_RMS = 2;
inline constexpr std::size_t M_ENABLED = 3;
inline constexpr std::size_t M_COST = 4;
inline constexpr std::size_t M_GAIN_REDUCTION_DB = 5;
inline constexpr std::size_t M_LIMITER_INPUT_DB = 6;
inline constexpr std::size_t M_LIMITER_REDUCTION_DB = 7;
inline constexpr std::size_t M_COMPRESSOR_INPUT_DB = 8;

// Spectrum rows: 9 kinds x 128 bands per mixed track; this value means no data.
inline constexpr std::size_t SPECTRUM_FLOATS =
    dsp::spectrum_analyzer::TAP_KIND_COUNT * dsp::spectrum_analyzer::BAND_COUNT;
inline constexpr float NO_SPECTRUM = -3.4028235e38f;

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
    std::span<float> track_records;  // track_count x RECORD_FLOATS
    std::uint64_t track_count = 0;
    std::span<const float> slot_records;  // 9 header floats per slot row
    std::uint64_t slots_per_track = 0;
    std::span<const float> param_bank;
    EffectMemoryView memory;
    std::span<float> meters;                                   // track_count x METER_FLOATS
    std::span<dsp::spectrum_analyzer::TrackSpectrumTap> taps;  // one per track row
    std::span<float> spectrum_rows;                            // track_count x SPECTRUM_FLOATS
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
