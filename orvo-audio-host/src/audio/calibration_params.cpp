/*
 * Looks up tone settings in a request's JSON through one shared helper that falls back to a
 * default, after which each caller applies its own limits.
 */
#include "audio/calibration_params.h"

#include <algorithm>
#include <cmath>

#include "audio/calibration.h"
#include "numeric.h"

namespace calibration {

namespace {

float number_param(const nlohmann::json& params, const char* key, float fallback) {
    if (!params.is_object()) return fallback;
    const auto it = params.find(key);
    // The type is checked first because get throws on a JSON value that is not a number, such as
    // the string "440".
    if (it == params.end() || !it->is_number()) return fallback;
    const double value = it->get<double>();
    return std::isfinite(value) ? numeric::to_f32(value) : fallback;
}

}  // namespace

float frequency_param(const nlohmann::json& params) {
    return std::clamp(number_param(params, "frequencyHz", DEFAULT_FREQUENCY_HZ), MIN_FREQUENCY_HZ, MAX_FREQUENCY_HZ);
}

float gain_param(const nlohmann::json& params) {
    return std::clamp(number_param(params, "gain", DEFAULT_GAIN), 0.0f, 1.0f);
}

}  // namespace calibration
