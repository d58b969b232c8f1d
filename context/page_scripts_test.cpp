// The page-script list as the program carries it: eight one-line ASCII scripts in the order
// that the global page API needs, each of which a JavaScript engine accepts.
#include "context/page_scripts.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace halvenor {
namespace {

// The global variable that each script leaves, in list order.
constexpr std::string_view kGlobals[] = {
    "var __ORBIT_API__=",
    "var __ORBIT_PLUGIN_AUTOSTART__=",
    "var __ORBIT_PLUGIN_DEEP_LINK__=",
    "var __ORBIT_PLUGIN_LOG__=",
    "var __ORBIT_PLUGIN_NOTIFICATION__=",
    "var __ORBIT_PLUGIN_OPENER__=",
    "var __ORBIT_PLUGIN_UPDATER__=",
    "var __ORBIT_PLUGIN_WINDOW_STATE__=",
};

TEST(PageScripts, EightOneLineAsciiScriptsInListOrder) {
  auto scripts = page_scripts();
  ASSERT_EQ(scripts.size(), 8u);
  for (size_t i = 0; i < scripts.size(); ++i) {
    std::string_view script = scripts[i];
    SCOPED_TRACE(kGlobals[i]);
    ASSERT_FALSE(script.empty());
    EXPECT_EQ(script.back(), '\n');
    EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 1);
    EXPECT_TRUE(std::all_of(script.begin(), script.end(), [](char c) {
      return c == '\n' || (c >= 0x20 && c <= 0x7e);
    }));
    EXPECT_TRUE(script.starts_with(kGlobals[i]));
  }
}

TEST(PageScripts, PlatformBundleAssignsThePublicObjectAndServicesOnlyExtendIt) {
  auto scripts = page_scripts();
  ASSERT_EQ(scripts.size(), 8u);
  EXPECT_TRUE(scripts[0].ends_with("window.__ORBIT__=__ORBIT_API__;\n"));
  for (size_t i = 1; i < scripts.size(); ++i) {
    EXPECT_EQ(scripts[i].find("window.__ORBIT__="), std::string_view::npos) << kGlobals[i];
    EXPECT_NE(scripts[i].find("writable:false,enumerable:false,configurable:false"), std::string_view::npos)
        << kGlobals[i];
  }
  // Texts that the one-line form must keep intact although they hold "//".
  EXPECT_NE(scripts[2].find("\"deep-link://new-url\""), std::string_view::npos);
  EXPECT_NE(scripts[0].find("\"orbit://close-requested\""), std::string_view::npos);
}

TEST(PageScripts, NodeAcceptsEveryScript) {
#ifndef HALVENOR_NODE
  GTEST_SKIP() << "node was not found when the build was configured";
#else
  auto dir = std::filesystem::temp_directory_path() / ("page_scripts_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto scripts = page_scripts();
  for (size_t i = 0; i < scripts.size(); ++i) {
    auto file = dir / ("script" + std::to_string(i) + ".js");
    std::ofstream(file, std::ios::binary) << scripts[i];
    std::string command = std::string("'") + HALVENOR_NODE + "' --check '" + file.string() + "'";
    int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kGlobals[i] << ": node --check failed";
  }
  std::filesystem::remove_all(dir);
#endif
}

}  // namespace
}  // namespace halvenor
