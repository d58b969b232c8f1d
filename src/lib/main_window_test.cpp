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

TEST(DesktopInitScript, TheValuesGoInAsStringsAndNothingElseIsAdded) {
  std::string script = halvenor::desktop_init_script("macos", "x86_64", "https://app.halvenor.com");
  EXPECT_NE(script.find("platform: \"macos\", arch: \"x86_64\""), std::string::npos) << script;
  EXPECT_NE(script.find("window.__HALVENOR_TARGET__ = \"https://app.halvenor.com\";"), std::string::npos) << script;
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
