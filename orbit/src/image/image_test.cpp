#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "orbit/image.h"

namespace orbit {
namespace {

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes pixels of the given libpng format to a PNG file in memory.
std::vector<uint8_t> encode(uint32_t format, uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

TEST(DecodePng, EveryColourTypeBecomesStraightRgba) {
  auto gray = decode_png(encode(PNG_FORMAT_GRAY, 2, 1, {0, 200}));
  ASSERT_TRUE(gray) << gray.error().message;
  EXPECT_EQ(gray->width, 2u);
  EXPECT_EQ(gray->height, 1u);
  EXPECT_EQ(gray->rgba, (std::vector<uint8_t>{0, 0, 0, 255, 200, 200, 200, 255}));

  auto rgb = decode_png(encode(PNG_FORMAT_RGB, 1, 2, {1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->rgba, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));

  // Half-transparent pixels keep their colour: alpha is not multiplied in.
  auto rgba = decode_png(encode(PNG_FORMAT_RGBA, 1, 1, {200, 100, 50, 128}));
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->rgba, (std::vector<uint8_t>{200, 100, 50, 128}));
}

TEST(DecodePng, DecodesTheProgramsPictures) {
  auto icon = decode_png(read_file(HALVENOR_SOURCE_DIR "/icons/32x32.png"));
  ASSERT_TRUE(icon) << icon.error().message;
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->rgba.size(), 4096u);
  auto tray = decode_png(read_file(HALVENOR_SOURCE_DIR "/assets/tray-icon.png"));
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->width, 44u);
  EXPECT_EQ(tray->height, 44u);
}

TEST(DecodePng, DamagedDataIsAnError) {
  auto good = encode(PNG_FORMAT_RGB, 4, 4, std::vector<uint8_t>(48, 7));
  std::vector<std::vector<uint8_t>> bad = {
      {},
      {'n', 'o', 't', ' ', 'p', 'n', 'g'},
      std::vector<uint8_t>(good.begin(), good.begin() + 8),
      std::vector<uint8_t>(good.begin(), good.begin() + good.size() - 20),
  };
  for (const auto& data : bad) {
    auto r = decode_png(data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("invalid PNG: ", 0), 0u) << r.error().message;
  }
}

TEST(DecodePng, RefusesHugePicturesBeforeAllocating) {
  auto good = encode(PNG_FORMAT_GRAY, 1, 1, {0});
  // Claim 100,000 x 100,000 pixels in the header; the checksum of IHDR is then wrong, so
  // libpng would refuse it anyway unless the size check comes first. Rewrite the CRC too.
  std::vector<uint8_t> huge = good;
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) huge[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put32(16, 100000);
  put32(20, 100000);
  put32(29, static_cast<uint32_t>(crc32(0, huge.data() + 12, 17)));
  auto r = decode_png(huge);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("100000x100000"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace orbit
