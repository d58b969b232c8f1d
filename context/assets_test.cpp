// The assets that this build embeds: the boot page with its texts, the logo, the default
// window icon and the menu-bar glyph, served through the local page origin.
#include "context/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "orbit/image.h"

namespace halvenor {
namespace {

// Turns bytes into a string so std::string::find can search them.
std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Reads a big-endian 32-bit number, as PNG stores them: bytes 00 00 00 C0 at `at` give 192.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// Uses EXPECT because it returns a value; a missing page yields an empty string, so every later
// search fails.
std::string boot_page() {
  auto page = make_asset_provider()->embedded_asset_get("/index.html");
  EXPECT_TRUE(page);
  return page ? text_of(*page) : std::string();
}

TEST(HalvenorAssets, TwoEntriesInMapOrderStoredCompressed) {
  auto assets = make_asset_provider();
  auto entries = assets->embedded_asset_iter();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "/index.html");
  EXPECT_EQ(entries[1].first, "/logo.png");
  auto page = assets->embedded_asset_get("/index.html");
  auto logo = assets->embedded_asset_get("/logo.png");
  ASSERT_TRUE(page);
  ASSERT_TRUE(logo);
  // The page compresses well; what iteration yields is the stored stream, not the file.
  EXPECT_LT(entries[0].second.size(), page->size() / 2);
  // The stored logo stream differs in size from the decoded file, so the logo is stored compressed
  // too.
  EXPECT_NE(entries[1].second.size(), logo->size());
  // Keys carry the leading slash; the bare name finds nothing.
  EXPECT_FALSE(assets->embedded_asset_get("index.html"));
  EXPECT_TRUE(assets->embedded_asset_csp_hashes("/index.html").empty());
  EXPECT_LT(page->size() + logo->size(), 20000u);
}

TEST(HalvenorAssets, LogoIs192PixelRgbAt72Dpi) {
  auto logo = *make_asset_provider()->embedded_asset_get("/logo.png");
  std::ifstream in(HALVENOR_SOURCE_DIR "/assets/logo.png", std::ios::binary);
  EXPECT_EQ(logo, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  // A PNG's 8-byte signature, IHDR length, type and 13 data bytes plus its CRC end at byte 33, so
  // every offset read below exists.
  ASSERT_GT(logo.size(), 33u);
  // The first chunk type sits at bytes 12 to 15, after the signature and the 4-byte length; width,
  // height, depth, colour type and interlace follow at 16, 20, 24, 25 and 28.
  EXPECT_EQ(text_of({logo.begin() + 12, logo.begin() + 16}), "IHDR");
  EXPECT_EQ(be32(logo, 16), 192u);
  EXPECT_EQ(be32(logo, 20), 192u);
  EXPECT_EQ(logo[24], 8);   // bits per channel
  EXPECT_EQ(logo[25], 2);   // RGB without alpha
  EXPECT_EQ(logo[28], 0);   // not interlaced
  std::string all = text_of(logo);
  auto phys = all.find("pHYs");
  ASSERT_NE(phys, std::string::npos);
  // pHYs data follows its type: pixels per unit in x at +4, y at +8, unit at +12; 2835 per metre
  // is 72 dpi, since 2835 × 0.0254 ≈ 72.
  EXPECT_EQ(be32(logo, phys + 4), 2835u);
  EXPECT_EQ(be32(logo, phys + 8), 2835u);
  EXPECT_EQ(logo[phys + 12], 1);  // the unit is the metre

  auto pixels = orbit::decode_png(logo);
  ASSERT_TRUE(pixels);
  // Four bytes per pixel, rows of 192: pixel (x, y) starts at (y × 192 + x) × 4.
  auto at = [&](unsigned x, unsigned y) { return &pixels->rgba[(y * 192 + x) * 4]; };
  // Violet at the top right (blue over red), warm yellow at the bottom left, white sun ring.
  EXPECT_GT(at(190, 1)[2], at(190, 1)[0] / 2);
  EXPECT_GT(at(1, 190)[0], 200);
  EXPECT_GT(at(1, 190)[1], 150);
  // 24 pixels above the centre (96, 96), where the ring is expected, red and blue are both full.
  EXPECT_EQ(at(96, 96 - 24)[0], 255);
  EXPECT_EQ(at(96, 96 - 24)[2], 255);
}

TEST(HalvenorAssets, BootPageCarriesTheFourLanguagesByteForByte) {
  std::string page = boot_page();
  const char* texts[] = {
      "Нет подключения к интернету",
      "Halvenor работает с данными станций в облаке. Проверьте сеть \u2014 приложение продолжит само, как только "
      "связь появится.",
      "Повторить",
      "Немає підключення до інтернету",
      "Halvenor працює з даними станцій у хмарі. Перевірте мережу \u2014 застосунок продовжить сам, щойно "
      "з\u2019явиться зв\u2019язок.",
      "Повторити",
      "No internet connection",
      "Halvenor works with your stations\u2019 data in the cloud. Check your network \u2014 the app will continue "
      "automatically once you are back online.",
      "Retry",
      "Sin conexión a internet",
      "Halvenor trabaja con los datos de sus plantas en la nube. Compruebe la red: la aplicación continuará "
      "automáticamente al recuperar la conexión.",
      "Reintentar",
  };
  // Each text is searched with its surrounding double quotes, so it must appear as one whole
  // quoted string.
  for (const char* text : texts) EXPECT_NE(page.find(std::string("\"") + text + "\""), std::string::npos) << text;
  // The Russian texts are also the markup's initial content.
  EXPECT_NE(page.find(std::string(">") + texts[0] + "</h1>"), std::string::npos);
  EXPECT_NE(page.find(std::string(">") + texts[1] + "</p>"), std::string::npos);
  EXPECT_NE(page.find(std::string(">") + texts[2] + "</button>"), std::string::npos);
}

// What the page does is tested in real WebKit (boot_page_test); here, what the build puts in.
TEST(HalvenorAssets, BootPageCarriesTheBuildsOrigin) {
  std::string page = boot_page();
  // The built-in origin is the build's production origin; no placeholder survives.
  EXPECT_NE(page.find(std::string("BUILT_IN_ORIGIN = \"") + HALVENOR_WEB_ORIGIN + "\""), std::string::npos);
  // No text beginning with "@HALVENOR" may remain in the page as built.
  EXPECT_EQ(page.find("@HALVENOR"), std::string::npos);
  // Texts only ever go in as plain text.
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
}

TEST(HalvenorAssets, LocalOriginServesThePageAndTheLogo) {
  auto assets = make_asset_provider();
  struct Case {
    const char* address;
    const char* type;
  };
  // Every case expects 200 and a type, including paths such as "/nothing" and "/page.svg" with no
  // matching asset.
  for (Case c : {Case{"orbit://localhost/", "text/html"}, Case{"orbit://localhost/index", "text/html"},
                 Case{"orbit://localhost/logo.png", "image/png"}, Case{"orbit://localhost/nothing", "text/html"},
                 Case{"orbit://localhost/page.svg", "image/svg+xml"}}) {
    SCOPED_TRACE(c.address);
    auto r = orbit::local_asset_response(c.address, orbit::kLocalOrigin, *assets);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(*r.header("Content-Type"), c.type);
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "orbit://localhost");
  }
}

TEST(HalvenorAssets, DefaultWindowIconIsARoundedSquareOfStraightRgba) {
  orbit::Image icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Alpha is the fourth byte of each 4-byte pixel in rows of 32.
  auto alpha = [&](unsigned x, unsigned y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  // All four corners fully transparent shows the corners are cut away.
  for (auto [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}}) EXPECT_EQ(alpha(x, y), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  // The top edge centre is mostly opaque, while two rows down it is fully so.
  EXPECT_GT(alpha(16, 0), 128);
  EXPECT_EQ(alpha(16, 2), 255);
  bool partial = false;
  for (unsigned y = 0; y < 32; ++y)
    for (unsigned x = 0; x < 32; ++x) partial |= alpha(x, y) > 0 && alpha(x, y) < 255;
  EXPECT_TRUE(partial) << "the rounded edge should be softened";

  std::ifstream in(HALVENOR_SOURCE_DIR "/icons/32x32.png", std::ios::binary);
  std::vector<uint8_t> png(std::istreambuf_iterator<char>(in), {});
  auto decoded = orbit::decode_png(png);
  ASSERT_TRUE(decoded);
  // Byte-for-byte equality with a fresh decode of the source file.
  EXPECT_EQ(decoded->rgba, icon.rgba) << "the icon is icons/32x32.png, decoded when the program is built";
}

TEST(HalvenorAssets, TrayIconIsASmallBlackTemplateGlyph) {
  auto png = tray_icon_png();
  EXPECT_LT(png.size(), 1024u);
  auto image = orbit::decode_png(png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 44u);
  EXPECT_EQ(image->height, 44u);
  size_t opaque = 0;
  for (size_t i = 0; i < image->rgba.size(); i += 4) {
    // The OR of red, green and blue is zero only if all three are zero.
    EXPECT_EQ(image->rgba[i] | image->rgba[i + 1] | image->rgba[i + 2], 0) << "template images are black";
    opaque += image->rgba[i + 3] == 255;
  }
  // More than 100 of the 44 × 44 = 1,936 pixels must be fully opaque, so the glyph is not empty.
  EXPECT_GT(opaque, 100u);
  EXPECT_EQ(image->rgba[3], 0);  // transparent background
}

}  // namespace
}  // namespace halvenor
