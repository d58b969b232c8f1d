#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orbit/result.h"

namespace orbit {

// Straight (not premultiplied) RGBA pixels, rows top to bottom.
struct Image {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Decodes a PNG file in memory into RGBA pixels (libpng).
Result<Image> decode_png(std::span<const uint8_t> png);

}  // namespace orbit
