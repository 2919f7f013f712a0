#pragma once
// The rows a mix segment keeps for each mixed track: the track record, which
// the engine runtime (RenderWorkspace::render_mix_segment) writes before every
// segment and the mix and the voice stages (through track_lookup) read; the
// meter record and the spectrum rows, which the mix writes. Their sizes and
// fields are written here only; every other record of a track names them.
// Threads: pure, any thread.
#include <array>
#include <cstddef>
#include <cstdint>

namespace track_record {

inline constexpr std::size_t BUS_COUNT = 3;  // return buses: reverb, chorus, delay

// Track record: RECORD_FLOATS per mixed track.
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

// Meter record: METER_FLOATS per mixed track, written every segment.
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

// Spectrum rows: a row of SPECTRUM_BANDS values per tap kind, per mixed
// track (the live spectrum's kinds and bands); this value means no data.
inline constexpr std::size_t SPECTRUM_KINDS = 9;
inline constexpr std::size_t SPECTRUM_BANDS = 128;
inline constexpr std::size_t SPECTRUM_FLOATS = SPECTRUM_KINDS * SPECTRUM_BANDS;
inline constexpr float NO_SPECTRUM = -3.4028235e38f;

}  // namespace track_record
