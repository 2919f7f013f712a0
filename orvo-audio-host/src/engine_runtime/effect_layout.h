#pragma once
// The effect layout as the "version" reply and the diagnostics payload report
// it: the arena's figures in JSON, kept apart from the arena header so that
// the render path's includes stay free of the JSON library.
// Threads: any control thread; allocates.
#include <nlohmann/json.hpp>

namespace engine_runtime::effect_layout {

// Effect state sizes and delay-line lengths per effect kind (1..8) at a rate;
// a rate that is not finite and above zero is taken as 48000.
nlohmann::json effect_layout_payload(float sample_rate);

}  // namespace engine_runtime::effect_layout
