/*
 * Tests of the logging facade and orbit::format: an Info filter lets Error, Warn and Info reach
 * the installed sink with their arguments formatted, uninstall stops all records, and placeholders
 * are filled in order.
 */
#include "orbit/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

struct Recorded {
  orbit::log::Level level;
  std::string target, message;
};

TEST(LogFacade, InfoFilterDropsDebugAndTraceAndFormatsOnlyWhatPasses) {
  std::mutex m;
  std::vector<Recorded> seen;
  orbit::log::install(
      [&](orbit::log::Level level, std::string_view target, std::string_view message) {
        // write calls the sink outside the log's own lock, so the sink guards its own storage.
        std::lock_guard lock(m);
        seen.push_back({level, std::string(target), std::string(message)});
      },
      orbit::log::Level::Info);
  orbit::log::error("orbit_updater", "failed: {}", 5);
  orbit::log::warn("halvenor_desktop_lib::settings", "w");
  orbit::log::info("halvenor_desktop_lib", "deep link → {}", "/alerts");
  orbit::log::debug("halvenor_desktop_lib::updater", "updater: {}/{} байт", 10, 20);
  orbit::log::record(orbit::log::Level::Trace, "x", "t");
  orbit::log::uninstall();
  orbit::log::error("x", "after uninstall");
  // Three records: error, warn and info; debug and trace fall below the Info filter, and uninstall
  // dropped the sink before the last call.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message, "failed: 5");
  EXPECT_EQ(seen[0].target, "orbit_updater");
  EXPECT_EQ(seen[2].message, "deep link → /alerts");
  EXPECT_EQ(orbit::log::level_name(orbit::log::Level::Warn), "WARN");
}

TEST(Format, PlaceholdersInOrder) {
  EXPECT_EQ(orbit::format("Command {} not found", "x"), "Command x not found");
  EXPECT_EQ(orbit::format("{}/{} байт", 1, 2u), "1/2 байт");
  EXPECT_EQ(orbit::format("no placeholder", 1), "no placeholder");
  // A placeholder with no argument left stays as a literal {}.
  EXPECT_EQ(orbit::format("{} and {}", "one"), "one and {}");
}

}  // namespace
