#include "lib/main_window.h"

#include <gtest/gtest.h>

namespace {

TEST(DesktopInitScript, FixedTextIsExactly514Bytes) {
  std::string fixed(halvenor::DESKTOP_INIT_SCRIPT);
  // The three "{}" are the inserted values.
  size_t placeholders = 0;
  for (size_t pos = fixed.find("{}"); pos != std::string::npos; pos = fixed.find("{}", pos + 2)) ++placeholders;
  EXPECT_EQ(placeholders, 3u);
  EXPECT_EQ(fixed.size() - 2 * placeholders, 514u);
}

TEST(DesktopInitScript, LinesAsTheShellWritesThem) {
  std::string script = halvenor::desktop_init_script("macos", "x86_64", "https://app.halvenor.com");
  const char* expected =
      "\n"
      "Object.defineProperty(window, \"__HALVENOR_DESKTOP__\", {\n"
      "  value: Object.freeze({ platform: \"macos\", arch: \"x86_64\", version: \"0.1.0\" }),\n"
      "  writable: false, configurable: false\n"
      "});\n"
      "window.__HALVENOR_TARGET__ = \"https://app.halvenor.com\";\n"
      "window.open = function (u) { if (u) window.location.href = String(u); return null; };\n"
      "document.addEventListener(\"click\", function (e) {\n"
      "  var el = e.target instanceof Element ? e.target.closest('a[target=\"_blank\"]') : null;\n"
      "  if (el && el.href) { e.preventDefault(); window.location.href = el.href; }\n"
      "}, true);\n";
  EXPECT_EQ(script, expected);
  EXPECT_EQ(script.size(), 514u + 5 + 6 + 24);
}

TEST(MainWindow, OptionsOfTheOnlyWindow) {
  auto options = halvenor::main_window_options();
  EXPECT_EQ(options.label, "main");
  EXPECT_EQ(options.url, "orbit://localhost/");
  EXPECT_EQ(options.title, "Halvenor");
  EXPECT_EQ(options.width, 1440);
  EXPECT_EQ(options.height, 900);
  ASSERT_TRUE(options.min_size);
  EXPECT_EQ(options.min_size->first, 1000);
  EXPECT_EQ(options.min_size->second, 640);
  EXPECT_TRUE(options.visible);
  EXPECT_TRUE(options.focused);
  ASSERT_EQ(options.init_scripts.size(), 1u);
  EXPECT_TRUE(static_cast<bool>(options.on_navigation));
  EXPECT_EQ(halvenor::WEB_ORIGIN, "https://app.halvenor.com");
}

}  // namespace
