/*
 * Holds one constant table of effect kinds and answers lookups from it. A row's position gives the
 * kind's code and a key's position gives the parameter's index in a slot, so reordering either
 * changes the encoding. Descriptor encoding goes from name to code to row, while parameter names
 * are resolved against all rows once and later looked up by a slot's kind code.
 */
#include "engine_runtime/effect_slot_record.h"

namespace effect_slot_record {

namespace {

using effect_slot::EffectKind;

// Indexed by kind code - 1. Parameters read from names (filter "mode", the
// delay's "mode"/"timeMode", "autoMakeup", "detectorMode") and the clamped or
// derived ones are finished when a descriptor is encoded (effect_encode).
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

}  // namespace

// Unchecked: the caller must hold a code from 1 to 9, such as one returned by kind_wire.
const KindLayout& kind_layout(std::uint32_t kind_code) noexcept { return KINDS[kind_code - 1]; }

// "delay" is the fifth row, so it gives 5.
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

// Unlike kind_layout, this accepts any code.
std::uint32_t kind_param_count(std::uint32_t kind) noexcept {
    if (kind >= 1 && kind <= KINDS.size()) return KINDS[kind - 1].param_count;
    return 0;
}

// "wet" resolves to index 2 for delay, 3 for chorus, 1 for reverb and distortion, and none
// elsewhere. An unknown name is no error: it gives a reference with no index for any kind. The
// "cutoffHz" alias names index 1 directly, so it must follow the filter row's key order.
EffectParamRef EffectParamRef::resolve(std::string_view name) noexcept {
    EffectParamRef ref;
    // The send level lives in the slot header, so no parameter index is set for it.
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

// None also when the kind is valid but lacks the parameter: "wet" gives 2 for code 5 and none for
// code 1.
std::optional<std::size_t> EffectParamRef::param_index(std::uint32_t kind_code) const noexcept {
    if (kind_code < 1 || kind_code > index_by_kind.size()) return std::nullopt;
    const auto idx = index_by_kind[kind_code - 1];
    if (!idx) return std::nullopt;
    return *idx;
}

}  // namespace effect_slot_record
