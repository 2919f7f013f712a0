#pragma once
// The encoded effect slot shared by the command side (which encodes JSON
// descriptors into it) and the DSP effects (which read it from the banks):
// 18 f32 values, a nine-value header followed by nine kind parameters.
// Threads: constants and pure functions, any thread: control threads
// encode slots, the render thread reads them.
#include <array>
#include <cstddef>
#include <cstdint>

namespace effect_slot {

// Wire codes of effect kinds; also reported in the "version" reply.
enum class EffectKind : std::uint32_t {
    Filter = 1,
    Eq = 2,
    Compressor = 3,
    Limiter = 4,
    Delay = 5,
    Chorus = 6,
    Reverb = 7,
    Distortion = 8,
    Spectrum = 9,
};
inline constexpr std::uint32_t KIND_COUNT = 9;
// Tables by kind are indexed from 0, the wire codes count from 1: the one
// place the two numberings meet.
constexpr std::uint32_t kind_code(EffectKind kind) noexcept { return static_cast<std::uint32_t>(kind); }
constexpr std::size_t kind_index(EffectKind kind) noexcept { return kind_code(kind) - 1; }
constexpr EffectKind kind_at(std::size_t index) noexcept { return EffectKind{static_cast<std::uint32_t>(index + 1)}; }

// Effect filter modes (not the synth filter modes, which are numbered apart).
enum class FilterMode : std::uint32_t {
    Highpass = 0,
    Lowpass = 1,
    Bandpass = 2,
    Notch = 3,
};

inline constexpr std::size_t HEADER_VALUES = 9;
inline constexpr std::size_t PARAM_VALUES = 9;
inline constexpr std::size_t SLOT_VALUES = HEADER_VALUES + PARAM_VALUES;

// Header positions.
inline constexpr std::size_t H_KIND = 0;
inline constexpr std::size_t H_ENABLED = 1;
inline constexpr std::size_t H_VERSION = 2;  // always 3.0
inline constexpr std::size_t H_ROUTE = 3;    // 1.0 = send to a return bus
inline constexpr std::size_t H_SEND_LEVEL = 4;
inline constexpr std::size_t H_BUS_ID = 5;
inline constexpr std::size_t H_BANK_OFFSET = 6;
inline constexpr std::size_t H_PARAM_COUNT = 7;
inline constexpr std::size_t H_RAMP_MS = 8;

inline constexpr float HEADER_VERSION_VALUE = 3.0f;

using EncodedSlot = std::array<float, SLOT_VALUES>;

// State byte of a stored slot.
enum class SlotState : std::uint8_t {
    Empty = 0,
    Holds = 1,
    NeverSet = 2,
};

}  // namespace effect_slot
