// Raw pictures and PNG decoding.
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

// Decodes a PNG file in memory into 8-bit straight RGBA pixels, whatever its colour type and
// bit depth (libpng). Fails with a text that begins "invalid PNG: " for damaged data and for
// pictures wider or taller than 8,192 pixels. Pure; any thread.
Result<Image> decode_png(std::span<const uint8_t> png);

}  // namespace orbit
