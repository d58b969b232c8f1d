#include "install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/fixtures.h"

namespace orbit::updater_detail {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::TempDir;
using Kind = ArchiveEntry::Kind;

TEST(PrivilegedCommand, QuotesEveryPathAsOneShellWordInsideAnAppleScriptString) {
  const std::pair<const char*, const char*> quoting[] = {
      {"/Applications/Halvenor.app", "'/Applications/Halvenor.app'"},
      {"/Users/o'neil/Apps", "'/Users/o'\\''neil/Apps'"},
      {"/a b/$(rm -rf ~)/`x`", "'/a b/$(rm -rf ~)/`x`'"},
      {"", "''"},
  };
  for (const auto& [text, quoted] : quoting) EXPECT_EQ(shell_quote(text), quoted) << text;

  std::string command = privileged_move_command("/Apps/O'Hara \"X\".app", "/tmp/orbit-updater-extract-ab\\c");
  EXPECT_EQ(command,
            "rm -rf '/Apps/O'\\''Hara \"X\".app' && mv -f '/tmp/orbit-updater-extract-ab\\c' "
            "'/Apps/O'\\''Hara \"X\".app'");
  EXPECT_EQ(privileged_applescript(command),
            "do shell script \"rm -rf '/Apps/O'\\\\''Hara \\\"X\\\".app' && mv -f "
            "'/tmp/orbit-updater-extract-ab\\\\c' '/Apps/O'\\\\''Hara \\\"X\\\".app'\" with administrator privileges");
  EXPECT_EQ(applescript_string_literal("a\\b\"c"), "\"a\\\\b\\\"c\"");
}

// The command does what it says for paths that a careless quoting would turn into commands.
TEST(PrivilegedCommand, RunsAsWrittenForHostilePaths) {
  TempDir dir;
  for (std::string name : {"plain.app", "it's.app", "a b $(touch pwned) `touch pwned2`.app", "semi;colon&amp.app"}) {
    fs::path target = dir.path() / name;
    fs::path extracted = dir.path() / ("new-" + name);
    fs::create_directories(target / "old");
    fs::create_directories(extracted / "new");
    ASSERT_EQ(testing::run_tool({"/bin/sh", "-c", privileged_move_command(target, extracted)}), 0) << name;
    EXPECT_TRUE(fs::exists(target / "new")) << name;
    EXPECT_FALSE(fs::exists(target / "old")) << name;
    EXPECT_FALSE(fs::exists(extracted)) << name;
  }
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_temp = dir.path() / "tmp";
    fs::create_directories(m_temp);
    m_target = dir.path() / "Applications" / "Halvenor.app";
    testing::make_fake_bundle(m_target, "halvenor", "#!/bin/sh\necho old\n");
    testing::write_file(m_target / "Contents" / "old-only", "old");
  }

  std::vector<uint8_t> new_package(const std::string& top = "Whatever.app") {
    return testing::make_tar_gz({
        {Kind::Folder, top + "/", "", "", 0755},
        {Kind::Folder, top + "/Contents/", "", "", 0755},
        {Kind::Folder, top + "/Contents/MacOS/", "", "", 0755},
        {Kind::File, top + "/Contents/MacOS/halvenor", "#!/bin/sh\necho new\n", "", 0755},
        {Kind::File, top + "/Contents/Info.plist", "<plist/>", "", 0644},
        {Kind::Folder, top + "/Contents/Resources/", "", "", 0700},
        {Kind::File, top + "/Contents/Resources/private", "p", "", 0600},
        {Kind::Symlink, top + "/Contents/Resources/current", "", "private", 0777},
    });
  }

  InstallPlan plan() const { return InstallPlan{m_target, m_temp, {}, {}}; }

  void expect_old_bundle() const {
    EXPECT_EQ(testing::read_file(m_target / "Contents" / "MacOS" / "halvenor"), "#!/bin/sh\necho old\n");
    EXPECT_TRUE(fs::exists(m_target / "Contents" / "old-only"));
  }

  void expect_no_temporary_folders() const {
    EXPECT_TRUE(fs::is_empty(m_temp)) << "temporary folders left behind";
    for (const auto& entry : fs::directory_iterator(m_target.parent_path()))
      EXPECT_EQ(entry.path(), m_target) << "left beside the bundle: " << entry.path();
  }

  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  TempDir dir;
  fs::path m_temp;
  fs::path m_target;
};

TEST_F(InstallTest, ReplacesTheBundleWithTheTopLevelFoldersContent) {
  ::chmod(m_target.c_str(), 0751);
  auto installed = install_package(new_package(), plan());
  ASSERT_TRUE(installed.ok()) << installed.error().text();
  EXPECT_EQ(testing::read_file(m_target / "Contents" / "MacOS" / "halvenor"), "#!/bin/sh\necho new\n");
  EXPECT_FALSE(fs::exists(m_target / "Contents" / "old-only"));
  EXPECT_FALSE(fs::exists(m_target / "Whatever.app"));
  EXPECT_EQ(mode_of(m_target / "Contents" / "MacOS" / "halvenor"), 0755u);
  EXPECT_EQ(mode_of(m_target / "Contents" / "Resources" / "private"), 0600u);
  EXPECT_EQ(mode_of(m_target / "Contents" / "Resources"), 0700u);
  EXPECT_EQ(fs::read_symlink(m_target / "Contents" / "Resources" / "current"), "private");
  // The bundle folder keeps its own access rather than the temporary folder's 0700.
  EXPECT_EQ(mode_of(m_target), 0751u);
  expect_no_temporary_folders();
}

TEST_F(InstallTest, MakesTheTemporaryFoldersOnTheBundlesFileSystem) {
  if (!fs::exists("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir other_fs("/dev/shm");
  struct stat a {}, b {};
  ::stat(other_fs.path().c_str(), &a);
  ::stat(m_target.c_str(), &b);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the build folder's file system";

  EXPECT_EQ(temporary_base(m_target, other_fs.path()), m_target.parent_path());
  EXPECT_EQ(temporary_base(m_target, m_temp), m_temp);

  // Every rename must stay on one file system; a rename across two would fail with EXDEV.
  InstallPlan across{m_target, other_fs.path(), {}, [](const fs::path& from, const fs::path& to, std::error_code& ec) {
                       struct stat sf {}, st {};
                       ::stat(from.c_str(), &sf);
                       ::stat(to.parent_path().c_str(), &st);
                       EXPECT_EQ(sf.st_dev, st.st_dev) << from << " -> " << to;
                       fs::rename(from, to, ec);
                     }};
  auto installed = install_package(new_package(), across);
  ASSERT_TRUE(installed.ok()) << installed.error().text();
  EXPECT_EQ(testing::read_file(m_target / "Contents" / "MacOS" / "halvenor"), "#!/bin/sh\necho new\n");
  EXPECT_TRUE(fs::is_empty(other_fs.path()));
  expect_no_temporary_folders();
}

TEST_F(InstallTest, RefusesHostileArchivesAndKeepsTheOldBundle) {
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
  };
  fs::path outside = dir.path() / "outside";
  const Case cases[] = {
      {"absolute path", {{Kind::File, "/etc/orbit-pwned", "x", "", 0644}}},
      {"parent component", {{Kind::Folder, "A.app/", "", "", 0755}, {Kind::File, "A.app/../../pwned", "x", "", 0644}}},
      {"write through a symbolic link",
       {{Kind::Folder, "A.app/", "", "", 0755},
        {Kind::Symlink, "A.app/link", "", outside.string(), 0777},
        {Kind::File, "A.app/link/pwned", "x", "", 0644}}},
      {"link that climbs out",
       {{Kind::Folder, "A.app/", "", "", 0755}, {Kind::Symlink, "A.app/up", "", "../../../..", 0777}}},
      {"device-like entry", {{Kind::Folder, "A.app/", "", "", 0755}, {Kind::Fifo, "A.app/fifo", "", "", 0644}}},
      {"hard link to a file outside",
       {{Kind::Folder, "A.app/", "", "", 0755}, {Kind::Hardlink, "A.app/passwd", "", "/etc/passwd", 0644}}},
  };
  fs::create_directories(outside);
  for (const auto& c : cases) {
    auto installed = install_package(testing::make_tar_gz(c.entries), plan());
    EXPECT_FALSE(installed.ok()) << c.what;
    expect_old_bundle();
    expect_no_temporary_folders();
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists("/etc/orbit-pwned"));
}

TEST_F(InstallTest, RefusesABrokenArchive) {
  auto package = new_package();
  package.resize(package.size() / 2);
  EXPECT_FALSE(install_package(package, plan()).ok());
  std::vector<uint8_t> not_gzip = {'n', 'o', 't', ' ', 'g', 'z'};
  EXPECT_FALSE(install_package(not_gzip, plan()).ok());
  expect_old_bundle();
  expect_no_temporary_folders();
}

TEST_F(InstallTest, AskedForAdministratorRightsWhenTheRenameIsRefused) {
  for (bool user_accepts : {false, true}) {
    std::vector<std::string> commands;
    InstallPlan refused = plan();
    refused.rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
      if (from == m_target)
        ec = std::make_error_code(std::errc::permission_denied);
      else
        fs::rename(from, to, ec);
    };
    // The stand-in for the administrator prompt runs the command as given.
    refused.privileged_runner = [&](const std::string& command) -> Result<void> {
      commands.push_back(command);
      if (!user_accepts) return make_error("User canceled.");
      if (testing::run_tool({"/bin/sh", "-c", command}) != 0) return make_error("command failed");
      return {};
    };
    auto installed = install_package(new_package(), refused);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].rfind("rm -rf " + shell_quote(m_target.string()) + " && mv -f ", 0), 0u) << commands[0];
    if (user_accepts) {
      ASSERT_TRUE(installed.ok()) << installed.error().text();
      EXPECT_EQ(testing::read_file(m_target / "Contents" / "MacOS" / "halvenor"), "#!/bin/sh\necho new\n");
    } else {
      ASSERT_FALSE(installed.ok());
      EXPECT_EQ(installed.error().text(), "Failed to move the new app into place");
      expect_old_bundle();
    }
    expect_no_temporary_folders();
  }
}

TEST_F(InstallTest, PutsTheOldBundleBackWhenTheNewOneCannotBeMovedIn) {
  InstallPlan failing = plan();
  failing.rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
    if (to == m_target)
      ec = std::make_error_code(std::errc::cross_device_link);
    else
      fs::rename(from, to, ec);
  };
  auto installed = install_package(new_package(), failing);
  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error().text().find("os error 18"), std::string::npos) << installed.error().text();
  expect_old_bundle();
  expect_no_temporary_folders();
}

TEST_F(InstallTest, FailsWhenThereIsNoBundleToReplace) {
  fs::remove_all(m_target);
  auto installed = install_package(new_package(), plan());
  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error().text().find("No such file or directory"), std::string::npos) << installed.error().text();
  EXPECT_TRUE(fs::is_empty(m_temp));
}

}  // namespace
}  // namespace orbit::updater_detail
