// The plug-in "log" in an application on the headless backend: where the file lies, which
// records pass, and a set-up failure that fails the build.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "headless_backend.h"
#include "orbit/log.h"
#include "orbit/services/log.h"

namespace fs = std::filesystem;

namespace {

// Each line with its time stamp "[YYYY-MM-DD][HH:MM:SS]" checked for its shape and taken off.
std::string without_stamps(const std::string& text) {
  std::istringstream lines(text);
  std::string line, out;
  // Each 'd' in the shape accepts any digit, and every other character must match exactly.
  const std::string shape = "[dddd-dd-dd][dd:dd:dd]";
  while (std::getline(lines, line)) {
    // A line must be longer than the stamp, so a line holding nothing but a stamp counts as bad,
    // and the loop never indexes past its end.
    bool ok = line.size() > shape.size();
    for (size_t i = 0; ok && i < shape.size(); ++i)
      ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    // A line with a bad stamp is kept whole behind a marker, so the comparison fails and shows the
    // line instead of losing it.
    out += ok ? line.substr(shape.size()) : "(bad stamp) " + line;
    // Every line gets a newline here, even a last one without it, which is why the test checks the
    // file's final byte separately.
    out += "\n";
  }
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the Xs, and the new folder becomes HOME, so each test gets its own log
    // folder under it.
    char tmpl[] = "/tmp/orbit-log-service-test-XXXXXX";
    m_home = ::mkdtemp(tmpl);
    ::setenv("HOME", m_home.c_str(), 1);
  }
  void TearDown() override {
    // Takes away any sink a test left installed, so no record goes to a folder that has been
    // removed.
    orbit::log::uninstall();
    std::error_code ec;
    fs::remove_all(m_home, ec);
  }
  orbit::Result<std::unique_ptr<orbit::headless::Harness>> start(orbit::LogOptions options) {
    orbit::Context context;
    context.config.identifier = "com.example.logtest";
    return orbit::headless::Harness::start(
        [options](orbit::Builder& b) { b.plugin(orbit::log_service(options)); }, std::move(context));
  }
  fs::path m_home;
};

// The options leave the level at its default, and only the debug record is expected to be missing,
// whatever its module.
TEST_F(LogServiceTest, RecordsOfEveryModulePassTheSameLevelIntoTheFile) {
  orbit::LogOptions options;
  options.to_stdout = false;
  options.file_name = "halvenor-desktop";
  options.max_file_size = 5'000'000;
  options.utc = true;
  auto harness = start(options);
  ASSERT_TRUE(harness) << harness.error().message;
  orbit::log::warn("halvenor_desktop_lib::settings", "настройки не сохранились: {}", "Permission denied");
  orbit::log::info("halvenor_desktop_lib", "deep link");
  orbit::log::error("orbit::updater", "feed unreachable");
  orbit::log::debug("halvenor_desktop_lib::updater", "downloaded {} bytes", 10);
  // The identifier from start() names the folder, and the file name gets ".log".
  fs::path file = m_home / "Library" / "Logs" / "com.example.logtest" / "halvenor-desktop.log";
  std::string text = read_file(file);
  EXPECT_EQ(without_stamps(text),
            "[halvenor_desktop_lib::settings][WARN] настройки не сохранились: Permission denied\n"
            "[halvenor_desktop_lib][INFO] deep link\n"
            "[orbit::updater][ERROR] feed unreachable\n");
  EXPECT_EQ(text.back(), '\n');
  (*harness).reset();
  // With the service gone, records reach nothing.
  orbit::log::info("halvenor_desktop_lib", "after");
  EXPECT_EQ(read_file(file), text);
}

TEST_F(LogServiceTest, AFolderThatCannotBeMadeFailsTheBuild) {
  fs::create_directories(m_home / "Library");
  // A plain file named "Logs" stops the log folder from being made, and the setup error ends the
  // build with the plug-in's name in front.
  std::ofstream(m_home / "Library" / "Logs") << "a file";
  orbit::LogOptions options;
  options.file_name = "halvenor-desktop";
  auto harness = start(options);
  ASSERT_FALSE(harness);
  EXPECT_EQ(harness.error().message, "plugin log: Not a directory");
}

}  // namespace
