#pragma once
// The tone settings of a calibration request read from its JSON parameters,
// apart from the tone itself (calibration.h), which the render callback
// includes.
// Threads: pure, any thread (the host loop reads requests).
#include <nlohmann/json.hpp>

namespace calibration {

// "frequencyHz" / "gain" of a calibration request: a finite JSON number
// narrowed to f32, else the default; then clamped to 20..12000 Hz / 0..1.
float frequency_param(const nlohmann::json& params);
float gain_param(const nlohmann::json& params);

}  // namespace calibration
