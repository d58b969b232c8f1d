// Window and monitor values as pages receive them: physical pixels, each logical value
// multiplied by the scale factor of its monitor and rounded. Private to the orbit library.
#pragma once

#include <cmath>
#include <cstdint>

#include "orbit/backend.h"
#include "orbit/json.h"

namespace orbit::page_values {

inline int64_t physical(double logical, double scale) { return static_cast<int64_t>(std::lround(logical * scale)); }

inline json size(double width, double height, double scale) {
  return {{"width", physical(width, scale)}, {"height", physical(height, scale)}};
}

inline json position(double x, double y, double scale) {
  return {{"x", physical(x, scale)}, {"y", physical(y, scale)}};
}

}  // namespace orbit::page_values
