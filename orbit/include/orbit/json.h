// Orbit's JSON reader and writer: nlohmann::json. `ordered_json` keeps members in insertion
// order, for files and replies whose member order is fixed.
#pragma once

#include <nlohmann/json.hpp>

namespace orbit {
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
}  // namespace orbit
