#include "engine_runtime/effect_encode.h"

#include <algorithm>

#include "engine_runtime/command_json_parse.h"
#include "numeric.h"

namespace effect_encode {

namespace {

using command_json_parse::Json;
using effect_slot::EffectKind;
namespace cjp = command_json_parse;

struct KindLayout {
    std::string_view name;
    std::uint32_t param_count;
    // Parameter keys and their defaults, by parameter index.
    std::array<std::string_view, effect_slot::PARAM_VALUES> keys;
    std::array<float, effect_slot::PARAM_VALUES> defaults;
};

// Indexed by kind code - 1. Parameters read from names (filter "mode", the
// delay's "mode"/"timeMode", "autoMakeup", "detectorMode") and the clamped or
// derived ones are finished in encode_params.
constexpr std::array<KindLayout, effect_slot::KIND_COUNT> KINDS = {{
    {"filter", 5, {"mode", "frequencyHz", "q", "mix", "slopeDbOct"}, {1.0f, 1000.0f, 1.0f, 1.0f, 12.0f}},
    {"eq", 3, {"lowDb", "midDb", "highDb"}, {0.0f, 0.0f, 0.0f}},
    {"compressor",
     9,
     {"thresholdDb", "ratio", "attackMs", "releaseMs", "kneeDb", "makeupDb", "autoMakeup", "sidechainHpfHz",
      "detectorMode"},
     {-20.0f, 4.0f, 10.0f, 100.0f, 6.0f, 0.0f, 0.0f, 80.0f, 0.0f}},
    {"limiter", 5, {"thresholdDb", "releaseMs", "ceilingDb", "lookaheadMs", "mode"}, {-1.0f, 50.0f, 0.0f, 2.0f, 0.0f}},
    {"delay",
     7,
     {"timeSeconds", "feedback", "wet", "dampingHz", "mode", "timeMode", "stereoOffsetMs"},
     {0.25f, 0.3f, 0.25f, 6000.0f, 0.0f, 0.0f, 0.0f}},
    {"chorus",
     7,
     {"frequencyHz", "delayTimeMs", "depth", "wet", "voices", "stereoPhaseDeg", "feedback"},
     {0.5f, 20.0f, 0.5f, 0.5f, 2.0f, 90.0f, 0.0f}},
    {"reverb",
     7,
     {"decaySeconds", "wet", "preDelayMs", "size", "dampingHz", "lowCutHz", "width"},
     {2.0f, 0.25f, 0.0f, 1.0f, 6000.0f, 160.0f, 1.0f}},
    {"distortion",
     6,
     {"amount", "wet", "curve", "toneHz", "outputDb", "quality"},
     {0.5f, 0.5f, 0.0f, 8000.0f, 0.0f, 0.0f}},
    {"spectrum", 1, {"decay"}, {0.72f}},
}};

float flag_value(bool on) noexcept { return on ? 1.0f : 0.0f; }

bool text_equals(const Json& obj, std::string_view key, std::string_view expected) noexcept {
    const auto t = cjp::text_member(obj, key);
    return t && *t == expected;
}

void encode_params(const Json& obj, std::uint32_t code, const KindLayout& layout, float* params) noexcept {
    for (std::uint32_t i = 0; i < layout.param_count; ++i) {
        params[i] = parse_f32(cjp::member(obj, layout.keys[i]), layout.defaults[i]).second;
    }
    switch (static_cast<EffectKind>(code)) {
        case EffectKind::Filter: {
            const auto mode = cjp::text_member(obj, "mode");
            params[0] = static_cast<float>(mode ? filter_mode_wire(*mode) : filter_mode_wire("lowpass"));
            const auto slope = parse_f32(cjp::member(obj, "slopeDbOct"), 12.0f);
            params[4] = slope.first && slope.second >= 24.0f ? 24.0f : 12.0f;
            break;
        }
        case EffectKind::Compressor: {
            params[6] = flag_value(cjp::flag_or(obj, "autoMakeup", false));
            params[8] = flag_value(text_equals(obj, "detectorMode", "rms"));
            break;
        }
        case EffectKind::Limiter: {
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
        case Kind::UnsupportedKind: return "unsupported effect kind: " + kind_name;
    }
    return "missing effect.kind";
}

std::optional<std::uint32_t> kind_wire(std::string_view name) noexcept {
    for (std::size_t i = 0; i < KINDS.size(); ++i) {
        if (KINDS[i].name == name) return static_cast<std::uint32_t>(i + 1);
    }
    return std::nullopt;
}

std::uint32_t filter_mode_wire(std::string_view mode) noexcept {
    using effect_slot::FilterMode;
    if (mode == "lowpass") return static_cast<std::uint32_t>(FilterMode::Lowpass);
    if (mode == "bandpass") return static_cast<std::uint32_t>(FilterMode::Bandpass);
    if (mode == "notch") return static_cast<std::uint32_t>(FilterMode::Notch);
    return static_cast<std::uint32_t>(FilterMode::Highpass);
}

std::uint32_t kind_param_count(std::uint32_t kind) noexcept {
    if (kind >= 1 && kind <= KINDS.size()) return KINDS[kind - 1].param_count;
    return 0;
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
    const KindLayout& layout = KINDS[*code - 1];
    auto& v = slot.values;
    using namespace effect_slot;

    const bool routed = text_equals(obj, "route", "send");
    float send_level = 0.0f;
    if (routed) {
        const auto send = parse_f32(cjp::member(obj, "sendLevel"), 0.0f);
        send_level = send.first ? send.second : parse_f32(cjp::member(obj, "wet"), 0.0f).second;
        send_level = std::clamp(send_level, 0.0f, 1.0f);
    }
    v[H_KIND] = static_cast<float>(*code);
    v[H_ENABLED] = flag_value(cjp::flag_or(obj, "enabled", false));
    v[H_VERSION] = HEADER_VERSION_VALUE;
    v[H_ROUTE] = flag_value(routed);
    v[H_SEND_LEVEL] = send_level;
    v[H_BUS_ID] = parse_f32(cjp::member(obj, "busId"), 0.0f).second;
    // Provisional; writing the slot into a bank stores the real offset.
    v[H_BANK_OFFSET] = static_cast<float>(static_cast<std::uint64_t>(slot_index) * PARAM_VALUES);
    v[H_PARAM_COUNT] = static_cast<float>(layout.param_count);
    v[H_RAMP_MS] = parse_f32(cjp::member(obj, "rampMs"), 10.0f).second;
    encode_params(obj, *code, layout, v.data() + HEADER_VALUES);
    slot.state = SlotState::Holds;
    return slot;
}

EffectParamRef EffectParamRef::resolve(std::string_view name) noexcept {
    EffectParamRef ref;
    if (name == "sendLevel") {
        ref.send_level = true;
        return ref;
    }
    for (std::size_t k = 0; k < KINDS.size(); ++k) {
        const KindLayout& layout = KINDS[k];
        for (std::uint32_t i = 0; i < layout.param_count; ++i) {
            if (layout.keys[i] == name) {
                ref.index_by_kind[k] = static_cast<std::uint8_t>(i);
                break;
            }
        }
    }
    // The filter's frequency also answers to "cutoffHz".
    if (name == "cutoffHz") ref.index_by_kind[static_cast<std::size_t>(EffectKind::Filter) - 1] = 1;
    return ref;
}

std::optional<std::size_t> EffectParamRef::param_index(std::uint32_t kind_code) const noexcept {
    if (kind_code < 1 || kind_code > index_by_kind.size()) return std::nullopt;
    const auto idx = index_by_kind[kind_code - 1];
    if (!idx) return std::nullopt;
    return *idx;
}

}  // namespace effect_encode
