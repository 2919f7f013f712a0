#pragma once
// Effect descriptors (JSON) to the engine's encoded effect slot, the wire codes
// of effect kinds and filter modes, and effect parameter names resolved to
// their place in the slot. The single reading of the effect descriptor JSON:
// "set_effect", "set_output_effect" and plan track effects all come here.
//
// Threads: pure, any thread (control threads and the plan worker encode;
// the render thread only reads the slots).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "effects/effect_slot.h"

namespace effect_encode {

// An encoded slot as stored in a track or the workspace: the 18 values plus
// the state byte (1 holds a descriptor, 0 cleared and all zero, 2 never set).
struct EffectSlot {
    effect_slot::EncodedSlot values{};
    effect_slot::SlotState state = effect_slot::SlotState::Empty;

    // The "none" of an optional slot (per-kind and return-bus copies).
    static EffectSlot none() noexcept {
        EffectSlot s;
        s.state = effect_slot::SlotState::NeverSet;
        return s;
    }
    friend bool operator==(const EffectSlot&, const EffectSlot&) = default;
};

struct EffectEncodeError {
    enum class Kind : std::uint8_t { MissingKind, UnsupportedKind };
    Kind kind = Kind::MissingKind;
    std::string kind_name;  // the unknown name, for UnsupportedKind

    std::string message() const;
};

// Kind code of an exact, case-sensitive kind name; none for any other name.
std::optional<std::uint32_t> kind_wire(std::string_view name) noexcept;
// Effect filter mode code: "highpass" 0, "lowpass" 1, "bandpass" 2, "notch" 3, other 0.
std::uint32_t filter_mode_wire(std::string_view mode) noexcept;
// Number of parameters a kind code uses (0 for an unknown code).
std::uint32_t kind_param_count(std::uint32_t kind) noexcept;

// (whether the value is a finite number, the value as f32 or else the fallback).
std::pair<bool, float> parse_f32(const nlohmann::json* value, float fallback) noexcept;

// Encodes a descriptor for a slot index. No descriptor (null pointer) gives the
// cleared slot; callers pass JSON null as no descriptor.
std::expected<EffectSlot, EffectEncodeError> encode_effect_descriptor(const nlohmann::json* descriptor,
                                                                      std::uint32_t slot_index);

// A parameter name resolved for every kind at once.
struct EffectParamRef {
    // Per kind code 1..9 (index code - 1): the parameter index, or none.
    std::array<std::optional<std::uint8_t>, effect_slot::KIND_COUNT> index_by_kind{};
    bool send_level = false;  // the name is "sendLevel": the header's send level
    std::uint32_t kind = 0;   // 0 accepts any kind; else only slots of this kind code

    static EffectParamRef resolve(std::string_view name) noexcept;

    // Parameter index for a slot's kind code; none for a code outside 1..9.
    std::optional<std::size_t> param_index(std::uint32_t kind_code) const noexcept;
    bool accepts_kind(std::uint32_t slot_kind_code) const noexcept { return kind == 0 || kind == slot_kind_code; }
    friend bool operator==(const EffectParamRef&, const EffectParamRef&) = default;
};

}  // namespace effect_encode
