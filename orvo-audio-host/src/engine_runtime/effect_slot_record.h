#pragma once
// An effect slot as the engine runtime stores it (the encoded values and the
// slot's state), the wire codes of effect kinds and filter modes, each kind's
// parameter keys and defaults, and effect parameter names resolved to their
// place in the slot. Reading descriptors from JSON is effect_encode's.
//
// Threads: pure, any thread (the render thread reads slots and resolved
// parameter names; nothing here allocates).
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "effects/effect_slot.h"

namespace effect_slot_record {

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

// A kind's parameters: their keys and defaults by parameter index.
struct KindLayout {
    std::string_view name;
    std::uint32_t param_count;
    std::array<std::string_view, effect_slot::PARAM_VALUES> keys;
    std::array<float, effect_slot::PARAM_VALUES> defaults;
};
// The layout of a kind code 1..9 (a code outside that range is not allowed).
const KindLayout& kind_layout(std::uint32_t kind_code) noexcept;

// Kind code of an exact, case-sensitive kind name; none for any other name.
std::optional<std::uint32_t> kind_wire(std::string_view name) noexcept;
// Effect filter mode code: "highpass" 0, "lowpass" 1, "bandpass" 2, "notch" 3, other 0.
std::uint32_t filter_mode_wire(std::string_view mode) noexcept;
// Number of parameters a kind code uses (0 for an unknown code).
std::uint32_t kind_param_count(std::uint32_t kind) noexcept;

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

}  // namespace effect_slot_record
