#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "orbit/image.h"
#include "result_matchers.h"

using orbit::testing::IsOk;
using orbit::testing::IsErrorWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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
  ASSERT_THAT(gray, IsOk());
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
  ASSERT_THAT(icon, IsOk());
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
    EXPECT_THAT(r, IsErrorWith(StartsWith("invalid PNG: ")));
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
  EXPECT_THAT(r, IsErrorWith(HasSubstr("100000x100000")));
}

// An icon file of one bitmap picture: the directory, the bitmap header (height doubled for
// the mask), `palette`, the colour rows and the mask rows, both bottom up and 4-byte aligned.
std::vector<uint8_t> bitmap_ico(uint32_t w, uint32_t h, uint16_t bpp, const std::vector<uint8_t>& palette,
                                const std::vector<uint8_t>& rows, const std::vector<uint8_t>& mask) {
  auto put16 = [](std::vector<uint8_t>& v, uint32_t x) { v.push_back(x & 0xff); v.push_back((x >> 8) & 0xff); };
  auto put32 = [&](std::vector<uint8_t>& v, uint32_t x) { put16(v, x & 0xffff); put16(v, x >> 16); };
  std::vector<uint8_t> dib;
  put32(dib, 40); put32(dib, w); put32(dib, h * 2); put16(dib, 1); put16(dib, bpp);
  for (int i = 0; i < 6; ++i) put32(dib, 0);
  dib.insert(dib.end(), palette.begin(), palette.end());
  dib.insert(dib.end(), rows.begin(), rows.end());
  dib.insert(dib.end(), mask.begin(), mask.end());
  std::vector<uint8_t> ico;
  put16(ico, 0); put16(ico, 1); put16(ico, 1);
  ico.push_back(static_cast<uint8_t>(w)); ico.push_back(static_cast<uint8_t>(h)); ico.push_back(0); ico.push_back(0);
  put16(ico, 1); put16(ico, bpp); put32(ico, static_cast<uint32_t>(dib.size())); put32(ico, 22);
  ico.insert(ico.end(), dib.begin(), dib.end());
  return ico;
}

TEST(DecodeIco, BitmapsOfEveryDepthBecomeStraightRgba) {
  // 32 bits: BGRA, the bottom row first; the alpha is used, so the mask is not.
  auto rgba = decode_ico(bitmap_ico(1, 2, 32, {}, {1, 2, 3, 40, 5, 6, 7, 80}, {0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_THAT(rgba, IsOk());
  EXPECT_EQ(rgba->rgba, (std::vector<uint8_t>{7, 6, 5, 80, 3, 2, 1, 40}));
  // 24 bits with a mask: the set bit makes the second pixel transparent.
  auto rgb = decode_ico(bitmap_ico(2, 1, 24, {}, {10, 20, 30, 40, 50, 60, 0, 0}, {0x40, 0, 0, 0}));
  ASSERT_THAT(rgb, IsOk());
  EXPECT_EQ(rgb->rgba, (std::vector<uint8_t>{30, 20, 10, 255, 60, 50, 40, 0}));
  // 1 bit through a palette of two colours.
  auto mono = decode_ico(bitmap_ico(2, 1, 1, {0, 0, 0, 0, 255, 255, 255, 0}, {0x40, 0, 0, 0}, {0, 0, 0, 0}));
  ASSERT_THAT(mono, IsOk());
  EXPECT_EQ(mono->rgba, (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));
}

TEST(DecodeIco, TakesTheLargestPictureOfTheProgramsIcon) {
  auto icon = decode_ico(read_file(HALVENOR_SOURCE_DIR "/icons/icon.ico"));
  ASSERT_THAT(icon, IsOk());
  EXPECT_EQ(icon->width, 256u);
  EXPECT_EQ(icon->height, 256u);
  auto same = decode_image(read_file(HALVENOR_SOURCE_DIR "/icons/icon.ico"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->rgba, icon->rgba);
}

TEST(DecodeIco, DamagedOrHugeDataIsAnError) {
  auto good = bitmap_ico(2, 1, 24, {}, {10, 20, 30, 40, 50, 60, 0, 0}, {0x40, 0, 0, 0});
  auto truncated = good;
  truncated.resize(truncated.size() - 6);
  auto no_mask = good;
  no_mask.resize(no_mask.size() - 4);
  no_mask[14] = static_cast<uint8_t>(no_mask[14] - 4);  // the directory agrees with the shorter picture
  auto far_offset = good;
  far_offset[18] = 0xff;  // the picture's offset points past the end
  auto huge = bitmap_ico(1, 1, 32, {}, {0, 0, 0, 0}, {0, 0, 0, 0});
  huge[22 + 4] = 0x00; huge[22 + 5] = 0x40; huge[22 + 6] = 0x01;  // width 81920
  struct Case { const char* name; std::vector<uint8_t> data; const char* text; };
  const Case cases[] = {
      {"empty", {}, "invalid ICO: not an icon file"},
      {"no pictures", {0, 0, 1, 0, 0, 0}, "invalid ICO: the file holds no picture"},
      {"truncated file", truncated, "invalid ICO: picture outside the file"},
      {"no mask", no_mask, "invalid ICO: truncated transparency mask"},
      {"offset outside", far_offset, "invalid ICO: picture outside the file"},
      {"huge", huge, "invalid ICO: unsupported size 81920x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_ico(c.data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.text);
  }
  auto other = decode_image(std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a'});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "unsupported image format: expected PNG or ICO data");
}

}  // namespace
}  // namespace orbit
