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

// Decodes a Windows icon file in memory: its largest picture (the most pixels, then the most
// bits per pixel), stored as PNG or as a bitmap of 1, 4, 8, 24 or 32 bits per pixel with its
// transparency mask. Fails with a text that begins "invalid ICO: " for damaged data and for
// pictures wider or taller than 8,192 pixels. Pure; any thread.
Result<Image> decode_ico(std::span<const uint8_t> ico);

// Decodes PNG or ICO data, told apart by their first bytes; anything else fails with
// "unsupported image format: expected PNG or ICO data". Pure; any thread.
Result<Image> decode_image(std::span<const uint8_t> data);

// The largest width and height that the decoders accept.
inline constexpr uint32_t kMaxImageSide = 8192;

}  // namespace orbit
