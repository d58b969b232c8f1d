// PNG decoding with libpng's simplified reading interface, which converts every colour type
// and bit depth to 8-bit straight RGBA and reports errors through the image record instead
// of long jumps.
#include <png.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "dynlib.h"
#include "orbit/format.h"
#include "orbit/image.h"

namespace orbit {

namespace {
// Pictures of the platform are icons; anything this large is refused before its pixels are
// allocated, so a hostile file cannot make the decoder reserve gigabytes.
constexpr uint32_t kMaxSide = kMaxImageSide;

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// libpng is opened with the first PNG to decode (see dynlib.h).
#define ORBIT_LIBPNG_ENTRY_POINTS(X) X(png_image_begin_read_from_memory) X(png_image_finish_read) X(png_image_free)
ORBIT_DYNLIB_TABLE(LibPng, ORBIT_LIBPNG_ENTRY_POINTS);

const LibPng* open_libpng(std::string* error) { return dynlib::open<LibPng>(ORBIT_LIBPNG_SONAME, error); }

// Only reached once open_libpng() has succeeded.
const LibPng& libpng() { return *open_libpng(nullptr); }

bool starts_with(std::span<const uint8_t> data, std::span<const uint8_t> prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

uint16_t le16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] | (d[at + 1] << 8)); }
uint32_t le32(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint32_t>(d[at]) | (static_cast<uint32_t>(d[at + 1]) << 8) |
         (static_cast<uint32_t>(d[at + 2]) << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}

Error ico_error(std::string_view why) { return make_error(orbit::format("invalid ICO: {}", why)); }

// A device-independent bitmap as icon files store it: the header, a palette for 8 bits per
// pixel and fewer, the colour rows and the one-bit transparency mask, rows bottom up, the
// header's height counting both the colour rows and the mask rows.
Result<Image> decode_icon_bitmap(std::span<const uint8_t> dib) {
  if (dib.size() < 40) return ico_error("truncated bitmap header");
  const uint32_t header = le32(dib, 0);
  const int32_t width = static_cast<int32_t>(le32(dib, 4));
  const int32_t double_height = static_cast<int32_t>(le32(dib, 8));
  const uint16_t bpp = le16(dib, 14);
  const uint32_t compression = le32(dib, 16);
  uint32_t colours = le32(dib, 32);
  if (header < 40 || header > dib.size()) return ico_error("bad bitmap header size");
  if (width <= 0 || double_height <= 0 || double_height % 2 != 0) return ico_error("bad bitmap size");
  const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(double_height / 2);
  if (w > kMaxSide || h > kMaxSide) return ico_error(orbit::format("unsupported size {}x{}", w, h));
  if (compression != 0) return ico_error("compressed bitmaps are not supported");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32)
    return ico_error(orbit::format("unsupported bit depth {}", bpp));

  size_t at = header;
  std::vector<uint8_t> palette;  // BGRA quads
  if (bpp <= 8) {
    if (colours == 0 || colours > (1u << bpp)) colours = 1u << bpp;
    if (dib.size() - at < size_t{colours} * 4) return ico_error("truncated palette");
    palette.assign(dib.begin() + static_cast<std::ptrdiff_t>(at), dib.begin() + static_cast<std::ptrdiff_t>(at + colours * 4));
    at += size_t{colours} * 4;
  }
  const size_t stride = (size_t{w} * bpp + 31) / 32 * 4;
  const size_t mask_stride = (size_t{w} + 31) / 32 * 4;
  if ((dib.size() - at) / h < stride) return ico_error("truncated pixels");
  const size_t mask_at = at + stride * h;
  // Some writers leave the mask out of 32-bit pictures, which carry their own alpha.
  const bool has_mask = dib.size() >= mask_at && (dib.size() - mask_at) / h >= mask_stride;
  if (!has_mask && bpp != 32) return ico_error("truncated transparency mask");

  Image out;
  out.width = w;
  out.height = h;
  out.rgba.resize(size_t{w} * h * 4);
  bool any_alpha = false;
  for (uint32_t row = 0; row < h; ++row) {
    const uint8_t* src = dib.data() + at + stride * (h - 1 - row);
    uint8_t* dst = out.rgba.data() + size_t{row} * w * 4;
    for (uint32_t x = 0; x < w; ++x, dst += 4) {
      uint8_t b = 0, g = 0, r = 0, a = 255;
      if (bpp == 32) {
        b = src[x * 4]; g = src[x * 4 + 1]; r = src[x * 4 + 2]; a = src[x * 4 + 3];
        any_alpha = any_alpha || a != 0;
      } else if (bpp == 24) {
        b = src[x * 3]; g = src[x * 3 + 1]; r = src[x * 3 + 2];
      } else {
        const size_t bit = size_t{x} * bpp;
        const unsigned index = (src[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        if (index >= colours) return ico_error("palette index out of range");
        b = palette[index * 4]; g = palette[index * 4 + 1]; r = palette[index * 4 + 2];
      }
      dst[0] = r; dst[1] = g; dst[2] = b; dst[3] = a;
    }
  }
  // The mask decides transparency, except for 32-bit pictures whose alpha is in use.
  if (has_mask && !(bpp == 32 && any_alpha)) {
    for (uint32_t row = 0; row < h; ++row) {
      const uint8_t* mask = dib.data() + mask_at + mask_stride * (h - 1 - row);
      uint8_t* dst = out.rgba.data() + size_t{row} * w * 4;
      for (uint32_t x = 0; x < w; ++x) dst[x * 4 + 3] = (mask[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
    }
  }
  return out;
}
}  // namespace

Result<Image> decode_ico(std::span<const uint8_t> ico) {
  if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1) return ico_error("not an icon file");
  const uint16_t count = le16(ico, 4);
  if (count == 0) return ico_error("the file holds no picture");
  if (ico.size() < 6 + size_t{count} * 16) return ico_error("truncated directory");
  size_t best = 0;
  uint64_t best_rank = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = 6 + i * 16;
    const uint64_t w = ico[entry] ? ico[entry] : 256, h = ico[entry + 1] ? ico[entry + 1] : 256;
    const uint64_t rank = (w * h) << 8 | (le16(ico, entry + 6) & 0xff);
    if (i == 0 || rank > best_rank) {
      best = entry;
      best_rank = rank;
    }
  }
  const uint32_t size = le32(ico, best + 8), offset = le32(ico, best + 12);
  if (offset > ico.size() || size > ico.size() - offset || size == 0) return ico_error("picture outside the file");
  std::span<const uint8_t> picture = ico.subspan(offset, size);
  if (starts_with(picture, kPngSignature)) {
    auto png = decode_png(picture);
    if (!png) return ico_error(png.error().text());
    return png;
  }
  return decode_icon_bitmap(picture);
}

Result<Image> decode_image(std::span<const uint8_t> data) {
  static constexpr uint8_t kIcoSignature[4] = {0, 0, 1, 0};
  if (starts_with(data, kPngSignature)) return decode_png(data);
  if (starts_with(data, kIcoSignature)) return decode_ico(data);
  return make_error("unsupported image format: expected PNG or ICO data");
}

Result<Image> decode_png(std::span<const uint8_t> png) {
  if (png.empty()) return make_error("invalid PNG: no data");
  std::string missing;
  if (!open_libpng(&missing)) return make_error(orbit::format("PNG cannot be decoded: {}", missing));
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!libpng().png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    std::string message = orbit::format("invalid PNG: {}", image.message);
    libpng().png_image_free(&image);
    return make_error(std::move(message));
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    std::string message = orbit::format("invalid PNG: unsupported size {}x{}", image.width, image.height);
    libpng().png_image_free(&image);
    return make_error(std::move(message));
  }
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!libpng().png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = orbit::format("invalid PNG: {}", image.message);
    libpng().png_image_free(&image);
    return make_error(std::move(message));
  }
  libpng().png_image_free(&image);
  return out;
}

}  // namespace orbit
