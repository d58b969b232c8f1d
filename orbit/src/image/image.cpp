// PNG decoding with libpng's simplified reading interface, which converts every colour type
// and bit depth to 8-bit straight RGBA and reports errors through the image record instead
// of long jumps.
#include <png.h>

#include <cstring>
#include <limits>

#include "orbit/format.h"
#include "orbit/image.h"

namespace orbit {

namespace {
// Pictures of the platform are icons; anything this large is refused before its pixels are
// allocated, so a hostile file cannot make the decoder reserve gigabytes.
constexpr uint32_t kMaxSide = 8192;
}  // namespace

Result<Image> decode_png(std::span<const uint8_t> png) {
  if (png.empty()) return make_error("invalid PNG: no data");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    std::string message = orbit::format("invalid PNG: {}", image.message);
    png_image_free(&image);
    return make_error(std::move(message));
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    std::string message = orbit::format("invalid PNG: unsupported size {}x{}", image.width, image.height);
    png_image_free(&image);
    return make_error(std::move(message));
  }
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = orbit::format("invalid PNG: {}", image.message);
    png_image_free(&image);
    return make_error(std::move(message));
  }
  png_image_free(&image);
  return out;
}

}  // namespace orbit
