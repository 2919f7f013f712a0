#pragma once
// Effect descriptors (JSON) to the engine's encoded effect slot
// (effect_slot_record). The single reading of the effect descriptor JSON:
// "set_effect", "set_output_effect" and plan track effects all come here.
//
// Threads: pure, any thread (control threads and the plan worker encode;
// never the render thread).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine_runtime/effect_slot_record.h"

namespace effect_encode {

struct EffectEncodeError {
    enum class Kind : std::uint8_t { MissingKind, UnsupportedKind };
    Kind kind = Kind::MissingKind;
    std::string kind_name;  // the unknown name, for UnsupportedKind

    std::string message() const;
};

// (whether the value is a finite number, the value as f32 or else the fallback).
std::pair<bool, float> parse_f32(const nlohmann::json* value, float fallback) noexcept;

// Encodes a descriptor for a slot index. No descriptor (null pointer) gives the
// cleared slot; callers pass JSON null as no descriptor.
std::expected<effect_slot_record::EffectSlot, EffectEncodeError> encode_effect_descriptor(
    const nlohmann::json* descriptor, std::uint32_t slot_index);

}  // namespace effect_encode
