#include "context/app_context.h"

#include <gtest/gtest.h>

#include "context/assets.h"

namespace {

TEST(AppContext, TheRecordAsBuilt) {
  auto built = halvenor::build_app_context(halvenor::make_asset_provider());
  ASSERT_TRUE(built) << built.error().message;
  const orbit::Context& context = *built;

  EXPECT_EQ(context.config.product_name, "Halvenor");
  EXPECT_EQ(context.config.version, "0.1.0");
  EXPECT_EQ(context.config.identifier, "com.halvenor.desktop");
  EXPECT_EQ(context.config.identifier.size(), 20u);
  EXPECT_EQ(context.config.frontend_dist, "../src");
  EXPECT_EQ(context.config.packaging_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  EXPECT_EQ(context.config.minimum_macos_version, "10.13");
  EXPECT_TRUE(context.config.global_page_api);

  // The plug-in configuration: exactly these keys, in this order.
  std::string pubkey = context.config.plugins["updater"]["pubkey"].get<std::string>();
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_EQ(context.config.plugins.dump(),
            R"({"deep-link":{"desktop":{"schemes":["halvenor"]}},"updater":{"endpoints":["https://updates.halvenor.cloud/desktop/latest.json"],"pubkey":")" +
                pubkey + "\"}}");
  EXPECT_EQ(context.config.plugins["updater"]["endpoints"][0].get<std::string>().size(), 50u);

  EXPECT_EQ(context.package.name, "Halvenor");
  EXPECT_EQ(context.package.version, orbit::SemVer::parse("0.1.0").value());
  EXPECT_TRUE(context.package.version.pre.empty());
  EXPECT_EQ(context.package.authors, "");
  EXPECT_EQ(context.package.crate_name, "halvenor-desktop");
  EXPECT_EQ(context.package.description.size(), 61u);
  EXPECT_NE(context.package.description.find("Halvenor"), std::string::npos);
  EXPECT_NE(context.package.description.find("app.halvenor.com"), std::string::npos);

  EXPECT_EQ(context.default_window_icon.width, 32u);
  EXPECT_EQ(context.default_window_icon.height, 32u);
  EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
  ASSERT_TRUE(context.permissions);
  EXPECT_EQ(context.permissions->allowed.size(), 92u);
  EXPECT_EQ(context.bridge_pattern, "brownfield");
  ASSERT_TRUE(context.assets);
  EXPECT_EQ(context.page_scripts.size(), 8u);
}

}  // namespace
