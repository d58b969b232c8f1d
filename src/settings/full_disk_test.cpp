// A full disk under the running shell: the configuration and log folders lie on a small tmpfs
// that this test mounts in a mount namespace of its own and fills up. Settings changes stay
// in memory and their failed saves are logged; the log service goes on, and once there is
// room again both files are written as before.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/command_harness.h"
#include "orbit/log.h"
#include "orbit/services/log.h"
#include "settings/settings.h"
#include "test_files.h"

namespace fs = std::filesystem;
using orbit::json;
using orbit::testing::read_file;

namespace {

// Fills the file system that holds `folder` until it refuses more bytes.
void fill(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string block(4096, 'f');
  while (out.write(block.data(), block.size())) out.flush();
}

TEST(FullDisk, SettingsStayInMemoryAndTheLogGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system of its own";
  // Before any thread exists: a mount namespace is per process.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);

  orbit::testing::TempDir home;
  const fs::path library = home.path() / "Library";
  fs::create_directories(library);
  ASSERT_EQ(::mount("tmpfs", library.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0) << std::strerror(errno);
  ::setenv("HOME", home.path().c_str(), 1);
  const fs::path settings_file = library / "Application Support" / "com.halvenor.desktop" / "settings.json";
  const fs::path log_file = library / "Logs" / "com.halvenor.desktop" / "halvenor-desktop.log";
  ASSERT_TRUE(halvenor::write_settings_file(settings_file, halvenor::DesktopSettings{}));
  const std::string saved = read_file(settings_file);

  orbit::LogOptions log_options;
  log_options.file_name = "halvenor-desktop";
  log_options.max_file_size = 5'000'000;
  log_options.utc = true;
  auto harness = halvenor::testing::start_command_harness(
      [&](orbit::Builder& b) { b.plugin(orbit::log_service(log_options)); });
  ASSERT_TRUE(harness) << harness.error().message;
  auto& backend = (*harness)->backend();
  backend.sync();
  orbit::log::info("full_disk_test", "before the disk is full");
  ASSERT_NE(read_file(log_file).find("before the disk is full"), std::string::npos);

  // The log file's last page gets 40 bytes of room left, so that the next line's first
  // bytes still fit when the disk is full and the rest does not.
  const size_t size = read_file(log_file).size();
  const size_t line_overhead = std::string("[2026-01-01][00:00:00][full_disk_test][INFO] \n").size();
  const size_t wanted = (size / 4096 + 2) * 4096 - 40;
  orbit::log::info("full_disk_test", "{}", std::string(wanted - size - line_overhead, 'p'));
  ASSERT_EQ(read_file(log_file).size(), wanted);
  fill(library / "filler");
  ::testing::internal::CaptureStderr();
  auto changed = backend.page_call("main", "orbit://localhost", "set_desktop_setting",
                                   json{{"key", "close_to_tray"}, {"value", false}});
  orbit::log::info("full_disk_test", "while the disk is full");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(changed && changed->ok);
  // The change holds in memory and in the replies; the file keeps the old settings whole.
  auto reply = backend.page_call("main", "orbit://localhost", "get_desktop_settings", json::object());
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_EQ(reply->value["close_to_tray"], false);
  EXPECT_EQ(read_file(settings_file), saved);
  EXPECT_FALSE(fs::exists(settings_file.string() + ".tmp"));
  // Both records failed to reach the file and were reported, the settings record with the
  // system's text.
  EXPECT_NE(errors.find("Error performing logging."), std::string::npos) << errors;
  EXPECT_NE(errors.find("настройки не сохранились: No space left on device"), std::string::npos) << errors;
  EXPECT_NE(errors.find("while the disk is full"), std::string::npos) << errors;
  EXPECT_EQ(read_file(log_file).size(), wanted) << "a piece of a line was left in the log";

  // Room again: the next change saves both values and the log takes new lines.
  fs::remove(library / "filler");
  auto again = backend.page_call("main", "orbit://localhost", "set_desktop_setting",
                                 json{{"key", "notification_sound"}, {"value", false}});
  ASSERT_TRUE(again && again->ok);
  halvenor::DesktopSettings expected;
  expected.close_to_tray = false;
  expected.notification_sound = false;
  EXPECT_EQ(halvenor::read_settings_file(settings_file), expected);
  orbit::log::info("full_disk_test", "after the disk has room");
  const std::string log = read_file(log_file);
  EXPECT_NE(log.find("after the disk has room"), std::string::npos);
  EXPECT_EQ(log.back(), '\n');
  EXPECT_EQ(log.find("while the disk"), std::string::npos);
  for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1)
    EXPECT_EQ(log.compare(at, 2, "[2"), 0) << "a line that does not start with its time stamp at byte " << at;

  harness->reset();
  orbit::log::uninstall();
  ::umount2(library.c_str(), MNT_DETACH);
}

}  // namespace
