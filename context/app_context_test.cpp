#include "context/app_context.h"

#include <gtest/gtest.h>

#include "context/assets.h"

namespace {

// What holds for the record of any build, whatever its configuration: the parts agree with
// each other and each is usable by the part of the program that reads it.
TEST(AppContext, TheRecordAsBuiltIsConsistentAndUsable) {
  auto built = halvenor::build_app_context(halvenor::make_asset_provider());
  ASSERT_TRUE(built) << built.error().message;
  const orbit::Context& context = *built;

  EXPECT_FALSE(context.config.product_name.empty());
  EXPECT_EQ(context.package.name, context.config.product_name);
  auto version = orbit::SemVer::parse(context.config.version);
  ASSERT_TRUE(version) << context.config.version;
  EXPECT_EQ(context.package.version, *version);
  // A reverse-domain identifier: it names folders and the notification sender.
  const std::string& id = context.config.identifier;
  EXPECT_NE(id.find('.'), std::string::npos) << id;
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-"), std::string::npos) << id;

  // The plug-in configuration the services read: the deep-link scheme, one HTTPS endpoint and
  // the update key.
  const auto& plugins = context.config.plugins;
  EXPECT_EQ(plugins["deep-link"]["desktop"]["schemes"], orbit::ordered_json::array({"halvenor"}));
  ASSERT_EQ(plugins["updater"]["endpoints"].size(), 1u);
  EXPECT_EQ(plugins["updater"]["endpoints"][0].get<std::string>().rfind("https://", 0), 0u);
  EXPECT_FALSE(plugins["updater"]["pubkey"].get<std::string>().empty());

  EXPECT_EQ(context.default_window_icon.rgba.size(),
            size_t{4} * context.default_window_icon.width * context.default_window_icon.height);
  EXPECT_GT(context.default_window_icon.width, 0u);
  ASSERT_TRUE(context.permissions);
  EXPECT_FALSE(context.permissions->allowed.empty());
  ASSERT_TRUE(context.assets);
  EXPECT_TRUE(context.assets->embedded_asset_get("/index.html"));
  EXPECT_FALSE(context.page_scripts.empty());
}

}  // namespace
