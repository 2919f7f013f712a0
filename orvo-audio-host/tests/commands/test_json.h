#pragma once
// Small helpers shared by the command tests.
#include <nlohmann/json.hpp>

namespace commands_test {

inline nlohmann::json js(const char* text) { return nlohmann::json::parse(text); }

}  // namespace commands_test
