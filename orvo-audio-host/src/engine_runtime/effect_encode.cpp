/*
 * Builds the 18 floats of an effect slot from a JSON descriptor: nine header values, then nine
 * parameters. The kind name is resolved first, because its code selects the table row that says
 * which keys to read and what to use when they are absent. The header is filled next, then the
 * parameters in two passes, a table-driven one for plain numbers and a per-kind one for names,
 * flags and limits. Only a missing or unknown kind is an error; an unusable number falls back to
 * its default.
 */
#include "engine_runtime/effect_encode.h"

#include <algorithm>

#include "engine_runtime/command_json_parse.h"
#include "engine_runtime/effect_slot_record.h"
#include "numeric.h"
#include "support/utf8_text.h"

namespace effect_encode {

namespace {

using command_json_parse::Json;
using effect_slot::EffectKind;
using effect_slot_record::EffectSlot;
using effect_slot_record::filter_mode_wire;
using effect_slot_record::kind_layout;
using effect_slot_record::kind_wire;
using effect_slot_record::KindLayout;
namespace cjp = command_json_parse;

float flag_value(bool on) noexcept { return on ? 1.0f : 0.0f; }

// A member that yields no text counts as unequal, so the flags built on this become 0.
bool text_equals(const Json& obj, std::string_view key, std::string_view expected) noexcept {
    const auto t = cjp::text_member(obj, key);
    return t && *t == expected;
}

// Slots start zeroed, so parameters past param_count stay 0. The loop must run before the switch,
// which overwrites or refines what the loop stored.
void encode_params(const Json& obj, std::uint32_t code, const KindLayout& layout, float* params) noexcept {
    for (std::uint32_t i = 0; i < layout.param_count; ++i) {
        params[i] = parse_f32(cjp::member(obj, layout.keys[i]), layout.defaults[i]).second;
    }
    switch (static_cast<EffectKind>(code)) {
        case EffectKind::Filter: {
            const auto mode = cjp::text_member(obj, "mode");
            // An absent mode means lowpass (1), but an unknown mode name goes through
            // filter_mode_wire and becomes highpass (0).
            params[0] = static_cast<float>(mode ? filter_mode_wire(*mode) : filter_mode_wire("lowpass"));
            const auto slope = parse_f32(cjp::member(obj, "slopeDbOct"), 12.0f);
            // Only two slopes exist: 18 is stored as 12, and 30 as 24.
            params[4] = slope.first && slope.second >= 24.0f ? 24.0f : 12.0f;
            break;
        }
        case EffectKind::Compressor: {
            params[6] = flag_value(cjp::flag_or(obj, "autoMakeup", false));
            params[8] = flag_value(text_equals(obj, "detectorMode", "rms"));
            break;
        }
        case EffectKind::Limiter: {
            // The fallback is the threshold just read, not the table's 0: a thresholdDb of -6 with
            // no ceilingDb gives a ceiling of -6.
            params[2] = parse_f32(cjp::member(obj, "ceilingDb"), params[0]).second;
            break;
        }
        case EffectKind::Delay: {
            params[4] = flag_value(text_equals(obj, "mode", "pingPong"));
            params[5] = flag_value(text_equals(obj, "timeMode", "tape"));
            break;
        }
        case EffectKind::Spectrum: {
            params[0] = std::clamp(params[0], 0.0f, 1.0f);
            break;
        }
        default: break;
    }
}

}  // namespace

std::string EffectEncodeError::message() const {
    switch (kind) {
        case Kind::MissingKind: return "missing effect.kind";
        case Kind::UnsupportedKind: return "unsupported effect kind: " + utf8_text::quote_part(kind_name);
    }
    return "missing effect.kind";
}

std::pair<bool, float> parse_f32(const nlohmann::json* value, float fallback) noexcept {
    const auto v = cjp::finite_f32(value);
    return v ? std::pair{true, *v} : std::pair{false, fallback};
}

std::expected<EffectSlot, EffectEncodeError> encode_effect_descriptor(const nlohmann::json* descriptor,
                                                                      std::uint32_t slot_index) {
    EffectSlot slot;
    if (descriptor == nullptr) return slot;
    const auto kind_name = cjp::text_member(*descriptor, "kind");
    if (!kind_name) return std::unexpected(EffectEncodeError{EffectEncodeError::Kind::MissingKind, {}});
    const auto code = kind_wire(*kind_name);
    if (!code) {
        return std::unexpected(EffectEncodeError{EffectEncodeError::Kind::UnsupportedKind, std::string(*kind_name)});
    }
    const Json& obj = *descriptor;
    // kind_layout does no range check; the code is in range because kind_wire produced it.
    const KindLayout& layout = kind_layout(*code);
    auto& v = slot.values;
    using namespace effect_slot;

    const bool routed = text_equals(obj, "route", "send");
    float send_level = 0.0f;
    if (routed) {
        const auto send = parse_f32(cjp::member(obj, "sendLevel"), 0.0f);
        // A send without a usable sendLevel takes its level from wet, then 0; a wet of 1.4 is
        // clamped to 1. Inserts skip this and store 0.
        send_level = send.first ? send.second : parse_f32(cjp::member(obj, "wet"), 0.0f).second;
        send_level = std::clamp(send_level, 0.0f, 1.0f);
    }
    v[H_KIND] = static_cast<float>(*code);
    v[H_ENABLED] = flag_value(cjp::flag_or(obj, "enabled", false));
    v[H_VERSION] = HEADER_VERSION_VALUE;
    v[H_ROUTE] = flag_value(routed);
    v[H_SEND_LEVEL] = send_level;
    // Stored unlimited; return_bus_of bounds it when the slot is read.
    v[H_BUS_ID] = parse_f32(cjp::member(obj, "busId"), 0.0f).second;
    // Provisional; writing the slot into a bank stores the real offset.
    v[H_BANK_OFFSET] = static_cast<float>(static_cast<std::uint64_t>(slot_index) * PARAM_VALUES);
    v[H_PARAM_COUNT] = static_cast<float>(layout.param_count);
    v[H_RAMP_MS] = parse_f32(cjp::member(obj, "rampMs"), 10.0f).second;
    encode_params(obj, *code, layout, v.data() + HEADER_VALUES);
    // A new slot is Empty, and holds_enabled_limiter and the one-per-kind clearing only count
    // slots marked Holds.
    slot.state = SlotState::Holds;
    return slot;
}

}  // namespace effect_encode
