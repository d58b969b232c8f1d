#include "install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kill_loop.h"
#include "orbit/log.h"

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

  std::string command =
      privileged_move_command("/Apps/O'Hara \"X\".app", "/tmp/orbit-updater-extract-ab\\c", std::nullopt);
  EXPECT_EQ(command,
            "rm -rf '/Apps/O'\\''Hara \"X\".app' && mv -f '/tmp/orbit-updater-extract-ab\\c' "
            "'/Apps/O'\\''Hara \"X\".app'");
  EXPECT_EQ(privileged_applescript(command),
            "do shell script \"rm -rf '/Apps/O'\\\\''Hara \\\"X\\\".app' && mv -f "
            "'/tmp/orbit-updater-extract-ab\\\\c' '/Apps/O'\\\\''Hara \\\"X\\\".app'\" with administrator privileges");
  EXPECT_EQ(applescript_string_literal("a\\b\"c"), "\"a\\\\b\\\"c\"");
  // The new bundle first goes to the owner of the old one.
  EXPECT_EQ(privileged_move_command("/Apps/H.app", "/tmp/it's", FileOwner{0, 80}),
            "chown -R -h 0:80 '/tmp/it'\\''s' && rm -rf '/Apps/H.app' && mv -f '/tmp/it'\\''s' '/Apps/H.app'");
}

// The command does what it says for paths that a careless quoting would turn into commands.
TEST(PrivilegedCommand, RunsAsWrittenForHostilePaths) {
  TempDir dir;
  for (std::string name : {"plain.app", "it's.app", "a b $(touch pwned) `touch pwned2`.app", "semi;colon&amp.app"}) {
    fs::path target = dir.path() / name;
    fs::path extracted = dir.path() / ("new-" + name);
    fs::create_directories(target / "old");
    fs::create_directories(extracted / "new");
    ASSERT_EQ(testing::run_tool({"/bin/sh", "-c", privileged_move_command(target, extracted, owner_of(target))}), 0)
        << name;
    EXPECT_TRUE(fs::exists(target / "new")) << name;
    EXPECT_FALSE(fs::exists(target / "old")) << name;
    EXPECT_FALSE(fs::exists(extracted)) << name;
  }
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

// Every entry below `root` as the one text that tells it apart: folders with their mode,
// files with their content, links with their target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string key = entry.path().lexically_relative(root).string();
    auto status = entry.symlink_status();
    if (fs::is_symlink(status))
      out[key] = "link " + fs::read_symlink(entry.path()).string();
    else if (fs::is_directory(status))
      out[key] = "folder";
    else
      out[key] = "file " + testing::read_file(entry.path());
  }
  return out;
}

struct Record {
  log::Level level;
  std::string message;
};

// Collects the updater's log records while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::install(
        [this](log::Level level, std::string_view, std::string_view message) {
          std::lock_guard lock(m_mutex);
          m_records.push_back({level, std::string(message)});
        },
        log::Level::Debug);
  }
  ~LogCapture() { log::uninstall(); }
  std::vector<Record> records() const {
    std::lock_guard lock(m_mutex);
    return m_records;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Record> m_records;
};

// The Info.plist of a bundle whose program is Contents/MacOS/<executable>.
std::string info_plist(const std::string& executable) {
  return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" + executable +
         "</string></dict></plist>\n";
}

// What the privileged command must look like: the old bundle removed, then the new one moved
// in, after any change of owner.
bool replaces_bundle(const std::string& command, const fs::path& target) {
  return command.find(" && rm -rf " + shell_quote(target.string()) + " && mv -f ") != std::string::npos ||
         command.rfind("rm -rf " + shell_quote(target.string()) + " && mv -f ", 0) == 0;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests that drop to an unprivileged user must be able to reach what lies below.
    fs::permissions(dir.path(), fs::perms(0755));
    m_temp = dir.path() / "tmp";
    fs::create_directories(m_temp);
    m_target = dir.path() / "Applications" / "Halvenor.app";
    make_old_bundle();
  }

  void make_old_bundle() const {
    testing::make_fake_bundle(m_target, "halvenor", "#!/bin/sh\necho old\n");
    testing::write_file(m_target / "Contents" / "old-only", "old");
  }

  std::vector<uint8_t> new_package(const std::string& top = "Whatever.app") {
    return testing::make_tar_gz({
        {Kind::Folder, top + "/", "", "", 0755},
        {Kind::Folder, top + "/Contents/", "", "", 0755},
        {Kind::Folder, top + "/Contents/MacOS/", "", "", 0755},
        {Kind::File, top + "/Contents/MacOS/halvenor", "#!/bin/sh\necho new\n", "", 0755},
        {Kind::File, top + "/Contents/Info.plist", info_plist("halvenor"), "", 0644},
        {Kind::Folder, top + "/Contents/Resources/", "", "", 0700},
        {Kind::File, top + "/Contents/Resources/private", "p", "", 0600},
        {Kind::Symlink, top + "/Contents/Resources/current", "", "private", 0777},
    });
  }

  InstallPlan plan() const { return InstallPlan{m_target, m_temp, {}, {}, {}}; }

  void expect_old_bundle() const {
    EXPECT_EQ(testing::read_file(m_target / "Contents" / "MacOS" / "halvenor"), "#!/bin/sh\necho old\n");
    EXPECT_TRUE(fs::exists(m_target / "Contents" / "old-only"));
  }
  void expect_new_bundle() const {
    EXPECT_EQ(testing::read_file(m_target / "Contents" / "MacOS" / "halvenor"), "#!/bin/sh\necho new\n");
    EXPECT_FALSE(fs::exists(m_target / "Contents" / "old-only"));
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

// The system may refuse the exchange of two paths (an old kernel, a file system without
// it); the installation then renames twice.
void exchange_unsupported_here(const fs::path&, const fs::path&, std::error_code& ec) {
  ec = std::make_error_code(std::errc::invalid_argument);
}

TEST_F(InstallTest, ReplacesTheBundleWithTheTopLevelFoldersContent) {
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "by exchange" : "by two renames");
    fs::remove_all(m_target);
    make_old_bundle();
    ::chmod(m_target.c_str(), 0751);
    InstallPlan how = plan();
    if (!exchange) how.exchange = exchange_unsupported_here;
    auto installed = install_package(new_package(), how);
    ASSERT_TRUE(installed.ok()) << installed.error().text();
    expect_new_bundle();
    EXPECT_FALSE(fs::exists(m_target / "Whatever.app"));
    EXPECT_EQ(mode_of(m_target / "Contents" / "MacOS" / "halvenor"), 0755u);
    EXPECT_EQ(mode_of(m_target / "Contents" / "Resources" / "private"), 0600u);
    EXPECT_EQ(mode_of(m_target / "Contents" / "Resources"), 0700u);
    EXPECT_EQ(fs::read_symlink(m_target / "Contents" / "Resources" / "current"), "private");
    // The bundle folder keeps its own access rather than the temporary folder's 0700.
    EXPECT_EQ(mode_of(m_target), 0751u);
    expect_no_temporary_folders();
  }
}

// "tar -C New.app ." names the bundle's folder ".".
TEST_F(InstallTest, InstallsAPackageMadeFromInsideTheBundle) {
  auto package = testing::make_tar_gz({
      {Kind::Folder, "./", "", "", 0755},
      {Kind::Folder, "./Contents/", "", "", 0755},
      {Kind::Folder, "./Contents/MacOS/", "", "", 0755},
      {Kind::File, "./Contents/MacOS/halvenor", "#!/bin/sh\necho new\n", "", 0755},
      {Kind::File, "./Contents/Info.plist", info_plist("halvenor"), "", 0644},
  });
  auto installed = install_package(package, plan());
  ASSERT_TRUE(installed.ok()) << installed.error().text();
  expect_new_bundle();
  EXPECT_FALSE(fs::exists(m_target / "Contents" / "Contents"));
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

  // Every move must stay on one file system; one across two would fail with EXDEV.
  auto on_one_file_system = [](PathOperation real) {
    return [real](const fs::path& from, const fs::path& to, std::error_code& ec) {
      struct stat sf {}, st {};
      ::stat(from.c_str(), &sf);
      ::stat(to.parent_path().c_str(), &st);
      EXPECT_EQ(sf.st_dev, st.st_dev) << from << " -> " << to;
      real(from, to, ec);
    };
  };
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "by exchange" : "by two renames");
    fs::remove_all(m_target);
    make_old_bundle();
    InstallPlan across{m_target, other_fs.path(), {}, on_one_file_system(rename_path),
                       on_one_file_system(exchange ? PathOperation(exchange_paths) : exchange_unsupported_here)};
    auto installed = install_package(new_package(), across);
    ASSERT_TRUE(installed.ok()) << installed.error().text();
    expect_new_bundle();
    EXPECT_TRUE(fs::is_empty(other_fs.path()));
    expect_no_temporary_folders();
  }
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

// A package that is not a bundle the restart can start would leave the user without a
// program: it is refused before anything goes in place.
TEST_F(InstallTest, RefusesAPackageThatIsNoBundleThatCanStart) {
  const std::string script = "#!/bin/sh\necho new\n";
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
    const char* reason;
  };
  const Case cases[] = {
      {"tarred from inside Contents",
       {{Kind::Folder, "./", "", "", 0755},
        {Kind::File, "./Info.plist", info_plist("halvenor"), "", 0644},
        {Kind::Folder, "./MacOS/", "", "", 0755},
        {Kind::File, "./MacOS/halvenor", script, "", 0755}},
       "it has no folder Contents"},
      {"no Info.plist",
       {{Kind::Folder, "A.app/Contents/MacOS/", "", "", 0755},
        {Kind::File, "A.app/Contents/MacOS/halvenor", script, "", 0755}},
       "it has no file Contents/Info.plist"},
      {"Info.plist without the executable's name",
       {{Kind::File, "A.app/Contents/Info.plist", "<plist><dict></dict></plist>", "", 0644},
        {Kind::File, "A.app/Contents/MacOS/halvenor", script, "", 0755}},
       "has no CFBundleExecutable text"},
      {"the named program is missing",
       {{Kind::File, "A.app/Contents/Info.plist", info_plist("halvenor-desktop"), "", 0644},
        {Kind::File, "A.app/Contents/MacOS/halvenor", script, "", 0755}},
       "its program Contents/MacOS/halvenor-desktop is not a file"},
      {"the named program is a folder",
       {{Kind::File, "A.app/Contents/Info.plist", info_plist("halvenor"), "", 0644},
        {Kind::Folder, "A.app/Contents/MacOS/halvenor/", "", "", 0755}},
       "its program Contents/MacOS/halvenor is not a file"},
      {"the named program cannot be executed",
       {{Kind::File, "A.app/Contents/Info.plist", info_plist("halvenor"), "", 0644},
        {Kind::File, "A.app/Contents/MacOS/halvenor", script, "", 0644}},
       "its program Contents/MacOS/halvenor is not executable"},
      {"the program lies outside MacOS",
       {{Kind::File, "A.app/Contents/Info.plist", info_plist("halvenor"), "", 0644},
        {Kind::File, "A.app/Contents/halvenor", script, "", 0755}},
       "its program Contents/MacOS/halvenor is not a file"},
  };
  for (bool exchange : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (exchange ? ", by exchange" : ", by two renames"));
      InstallPlan how = plan();
      if (!exchange) how.exchange = exchange_unsupported_here;
      auto installed = install_package(testing::make_tar_gz(c.entries), how);
      ASSERT_FALSE(installed.ok());
      EXPECT_EQ(installed.error().text().rfind("the package holds no application bundle that can start: ", 0), 0u)
          << installed.error().text();
      EXPECT_NE(installed.error().text().find(c.reason), std::string::npos) << installed.error().text();
      expect_old_bundle();
      expect_no_temporary_folders();
    }
  }
}

// With the temporary-files folder on another file system the temporary folders lie beside
// the bundle, each a whole copy of the program once the bundles have been swapped. Those
// that a killed installation left there go with the next installation; those of another
// program, of another installation still at work, and what is not such a folder stay.
TEST_F(InstallTest, RemovesWhatInterruptedInstallationsLeftBesideTheBundle) {
  if (!fs::exists("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir other_fs("/dev/shm");
  struct stat a {}, b {};
  ::stat(other_fs.path().c_str(), &a);
  ::stat(m_target.c_str(), &b);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the build folder's file system";
  const fs::path apps = m_target.parent_path();

  // An installation killed right after the exchange: the old bundle waits in the folder
  // beside the new one.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstallPlan killed{m_target, other_fs.path(), {}, {}, [&](const fs::path& x, const fs::path& y, std::error_code& ec) {
                         exchange_paths(x, y, ec);
                         char byte = 1;
                         (void)!::write(ready[1], &byte, 1);
                         ::pause();
                       }};
    (void)install_package(new_package(), killed);
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ASSERT_EQ(testing::wait_for_child(child), 128 + SIGKILL);
  std::vector<fs::path> leftovers;
  for (const auto& entry : fs::directory_iterator(apps))
    if (entry.path() != m_target) leftovers.push_back(entry.path());
  ASSERT_EQ(leftovers.size(), 2u) << "the killed installation left no folders beside the bundle";
  expect_new_bundle();

  // What must stay: another program's leftover, a folder of the user that only looks
  // alike, a link named like a leftover, and a folder that an installation still holds.
  fs::path others = apps / ".orbit-updater-backup-Other.app-abc123";
  fs::path lookalike = apps / ".orbit-updater-backup-Halvenor.app-notes-of-mine";
  fs::path link = apps / ".orbit-updater-extract-Halvenor.app-Ln1k2x";
  fs::path held = apps / ".orbit-updater-extract-Halvenor.app-Hld9zq";
  for (const auto& folder : {others, lookalike, held}) {
    fs::create_directories(folder);
    testing::write_file(folder / "keep", "k");
  }
  fs::create_directories(dir.path() / "elsewhere");
  testing::write_file(dir.path() / "elsewhere" / "keep", "k");
  fs::create_directory_symlink(dir.path() / "elsewhere", link);
  int held_fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held_fd, 0);
  ASSERT_EQ(::flock(held_fd, LOCK_EX), 0);

  InstallPlan again{m_target, other_fs.path(), {}, {}, {}};
  auto installed = install_package(new_package(), again);
  ::close(held_fd);
  ASSERT_TRUE(installed.ok()) << installed.error().text();
  for (const auto& leftover : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(leftover))) << leftover;
  for (const auto& folder : {others, lookalike, held}) EXPECT_TRUE(fs::exists(folder / "keep")) << folder;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "keep"));
  EXPECT_TRUE(fs::is_empty(other_fs.path()));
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

// A folder that refuses the move although it looks writable (a sticky folder, a file
// system's own rules) still gets the administrator prompt.
TEST_F(InstallTest, AskedForAdministratorRightsWhenTheMoveIsRefused) {
  for (bool exchange : {true, false}) {
    for (bool user_accepts : {false, true}) {
      SCOPED_TRACE(std::string(exchange ? "by exchange" : "by two renames") + (user_accepts ? ", accepted" : ", cancelled"));
      fs::remove_all(m_target);
      make_old_bundle();
      std::vector<std::string> commands;
      InstallPlan refused = plan();
      auto refuse = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
        if (from == m_target || to == m_target)
          ec = std::make_error_code(std::errc::permission_denied);
        else
          fs::rename(from, to, ec);
      };
      refused.rename = refuse;
      refused.exchange = exchange ? PathOperation(refuse) : exchange_unsupported_here;
      // The stand-in for the administrator prompt runs the command as given.
      refused.privileged_runner = [&](const std::string& command) -> Result<void> {
        commands.push_back(command);
        if (!user_accepts) return make_error("User canceled.");
        if (testing::run_tool({"/bin/sh", "-c", command}) != 0) return make_error("command failed");
        return {};
      };
      auto installed = install_package(new_package(), refused);
      ASSERT_EQ(commands.size(), 1u);
      EXPECT_TRUE(replaces_bundle(commands[0], m_target)) << commands[0];
      if (user_accepts) {
        ASSERT_TRUE(installed.ok()) << installed.error().text();
        expect_new_bundle();
      } else {
        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error().text(), "Failed to move the new app into place");
        expect_old_bundle();
      }
      expect_no_temporary_folders();
    }
  }
}

TEST_F(InstallTest, PutsTheOldBundleBackWhenTheNewOneCannotBeMovedIn) {
  InstallPlan failing = plan();
  failing.exchange = exchange_unsupported_here;
  failing.rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
    if (to == m_target && from.filename() != "current_app")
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

// When the old bundle cannot be put back either, its backup is the only copy of the program:
// it stays, and the log says where.
TEST_F(InstallTest, KeepsTheBackupWhenTheOldBundleCannotBePutBack) {
  LogCapture log;
  auto old_bundle = snapshot(m_target);
  InstallPlan failing = plan();
  failing.exchange = exchange_unsupported_here;
  failing.rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
    if (to == m_target)
      ec = std::make_error_code(std::errc::io_error);
    else
      fs::rename(from, to, ec);
  };
  auto installed = install_package(new_package(), failing);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().text(), "Input/output error (os error 5)");
  EXPECT_FALSE(fs::exists(m_target));

  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(m_temp)) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u) << "the backup folder alone stays";
  fs::path backup = kept[0] / "current_app";
  EXPECT_EQ(snapshot(backup), old_bundle);
  bool told = false;
  for (const auto& r : log.records())
    told |= r.level == log::Level::Error && r.message.find(backup.string()) != std::string::npos;
  EXPECT_TRUE(told) << "no log record names " << backup;
}

// The privileged command removes the old bundle before it moves the new one in; when it
// stops in between, the new bundle in the extraction folder is the only copy left.
TEST_F(InstallTest, KeepsTheNewBundleWhenThePrivilegedCommandStopsHalfway) {
  LogCapture log;
  InstallPlan half = plan();
  half.rename = half.exchange = [](const fs::path&, const fs::path&, std::error_code& ec) {
    ec = std::make_error_code(std::errc::permission_denied);
  };
  half.privileged_runner = [&](const std::string&) -> Result<void> {
    fs::remove_all(m_target);
    return make_error("mv: cannot move");
  };
  auto installed = install_package(new_package(), half);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().text(), "Failed to move the new app into place");
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(m_temp)) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testing::read_file(kept[0] / "Contents" / "MacOS" / "halvenor"), "#!/bin/sh\necho new\n");
  bool told = false;
  for (const auto& r : log.records()) told |= r.message.find(kept[0].string()) != std::string::npos;
  EXPECT_TRUE(told);
}

TEST_F(InstallTest, FailsWhenThereIsNoBundleToReplace) {
  fs::remove_all(m_target);
  auto installed = install_package(new_package(), plan());
  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error().text().find("No such file or directory"), std::string::npos) << installed.error().text();
  EXPECT_TRUE(fs::is_empty(m_temp));
}

// ---- Installations by a user who is not root ---------------------------------------------

// The stand-in for the administrator prompt when the installation runs in a child process
// of an unprivileged user: the child's runner hands each command to this process, which
// counts it and, when the user accepts, runs it as root.
class AdministratorPrompt {
 public:
  explicit AdministratorPrompt(bool user_accepts) : m_accepts(user_accepts) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds) != 0) throw std::runtime_error("socketpair");
  }
  ~AdministratorPrompt() {
    for (int fd : m_fds)
      if (fd >= 0) ::close(fd);
  }

  // For the child.
  PrivilegedRunner runner() const {
    int fd = m_fds[1];
    return [fd](const std::string& command) -> Result<void> {
      auto length = static_cast<uint32_t>(command.size());
      char answer = 0;
      if (::write(fd, &length, sizeof length) != sizeof length ||
          ::write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size()) ||
          ::read(fd, &answer, 1) != 1)
        return make_error("the prompt went away");
      if (answer != 'y') return make_error("User canceled.");
      return {};
    };
  }

  // In this process, after the child has started: answers until the child has ended, then
  // returns the child's exit status.
  int serve(pid_t child) {
    ::close(m_fds[1]);
    m_fds[1] = -1;
    uint32_t length = 0;
    while (::read(m_fds[0], &length, sizeof length) == sizeof length) {
      std::string command(length, '\0');
      if (::read(m_fds[0], command.data(), length) != static_cast<ssize_t>(length)) break;
      m_commands.push_back(command);
      bool done = m_accepts && testing::run_tool({"/bin/sh", "-c", command}) == 0;
      char answer = done ? 'y' : 'n';
      if (::write(m_fds[0], &answer, 1) != 1) break;
    }
    return testing::wait_for_child(child);
  }

  const std::vector<std::string>& commands() const { return m_commands; }

 private:
  bool m_accepts;
  int m_fds[2] = {-1, -1};
  std::vector<std::string> m_commands;
};

// Reports the installation's outcome from a child process: 0 for success, else 1 with the
// error on standard error.
int outcome(const Result<void>& installed) {
  if (installed) return 0;
  std::fprintf(stderr, "installation failed: %s\n", installed.error().text().c_str());
  return 1;
}

// An application folder the user may not write to, with the temporary-files folder on
// another file system (a tmpfs, as is common): the system reports the rename as a
// cross-device one before it looks at the permission, and the prompt must come all the same.
TEST_F(InstallTest, UnwritableFolderGetsTheAdministratorPromptWithTemporaryFilesElsewhere) {
  auto user = testing::unprivileged_user();
  if (!user) GTEST_SKIP() << "needs root, to drop to the user nobody";
  testing::PrivateTmpfs other_fs(dir.path() / "other-fs", 16 << 20);
  if (!other_fs.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs: " << other_fs.error();
  fs::path temp = dir.path() / "other-fs" / "tmp";
  fs::create_directories(temp);
  testing::give_to(temp, *user);
  auto package = new_package();

  for (bool user_accepts : {false, true}) {
    SCOPED_TRACE(user_accepts ? "accepted" : "cancelled");
    AdministratorPrompt prompt(user_accepts);
    InstallPlan unprivileged{m_target, temp, prompt.runner(), {}, {}};
    pid_t child = testing::start_as(*user, [&] {
      if (writable_folder(m_target.parent_path())) return 2;
      auto installed = install_package(package, unprivileged);
      if (!user_accepts && installed) return 3;
      if (!user_accepts) return installed.error().text() == kPrivilegedMoveFailed ? 0 : outcome(installed);
      return outcome(installed);
    });
    ASSERT_EQ(prompt.serve(child), 0);
    ASSERT_EQ(prompt.commands().size(), 1u);
    EXPECT_TRUE(replaces_bundle(prompt.commands()[0], m_target)) << prompt.commands()[0];
    if (user_accepts) {
      expect_new_bundle();
      // The user unpacked the new bundle; left as the user's, it would let the user change
      // the program in a folder that only an administrator may write.
      std::vector<fs::path> paths = {m_target};
      for (const auto& entry : fs::recursive_directory_iterator(m_target)) paths.push_back(entry.path());
      for (const auto& path : paths) {
        auto owner = owner_of(path);
        ASSERT_TRUE(owner.has_value()) << path;
        EXPECT_EQ(owner->uid, 0u) << path;
        EXPECT_EQ(owner->gid, 0u) << path;
      }
    } else {
      expect_old_bundle();
    }
    EXPECT_TRUE(fs::is_empty(temp)) << "temporary folders left behind";
    expect_no_temporary_folders();
  }
}

// Read-only folders in a package: a user who is not root cannot delete anything inside
// them, and yet no temporary folder may stay, after a success (where the old bundle, from an
// earlier such package, goes with them), a failure or a move by two renames.
TEST_F(InstallTest, RemovesReadOnlyFoldersOfThePackageOnEveryOutcome) {
  auto user = testing::unprivileged_user();
  if (!user) GTEST_SKIP() << "needs root, to drop to the user nobody";
  testing::give_to(dir.path(), *user);
  auto read_only = [](std::string marker, bool broken) {
    std::vector<ArchiveEntry> entries = {
        {Kind::Folder, "A.app/", "", "", 0755},
        {Kind::Folder, "A.app/Contents/", "", "", 0755},
        {Kind::File, "A.app/Contents/Info.plist", info_plist("halvenor"), "", 0444},
        {Kind::Folder, "A.app/Contents/MacOS/", "", "", 0555},
        {Kind::File, "A.app/Contents/MacOS/halvenor", "#!/bin/sh\necho " + marker + "\n", "", 0555},
        {Kind::Folder, "A.app/Contents/Sealed/", "", "", 0500},
        {Kind::Folder, "A.app/Contents/Sealed/Deeper/", "", "", 0000},
        {Kind::File, "A.app/Contents/Sealed/Deeper/data", "d", "", 0400},
    };
    if (broken) entries.push_back({Kind::File, "A.app/../escape", "x", "", 0644});
    return testing::make_tar_gz(entries);
  };
  const struct {
    const char* what;
    std::vector<uint8_t> package;
    bool exchange;
    bool succeeds;
    const char* marker;
  } steps[] = {
      {"first read-only package", read_only("one", false), true, true, "one"},
      {"second one over the first", read_only("two", false), true, true, "two"},
      {"by two renames", read_only("three", false), false, true, "three"},
      {"a broken one", read_only("four", true), true, false, "three"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    int status = testing::run_as(*user, [&] {
      InstallPlan how = plan();
      if (!step.exchange) how.exchange = exchange_unsupported_here;
      auto installed = install_package(step.package, how);
      return installed.ok() == step.succeeds ? 0 : outcome(installed) + 1;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(testing::read_file(m_target / "Contents" / "MacOS" / "halvenor"),
              std::string("#!/bin/sh\necho ") + step.marker + "\n");
    expect_no_temporary_folders();
  }
}

// A full disk (a small tmpfs) during extraction: the installation fails with the system's
// reason, and the installed bundle and the disk are as they were.
TEST_F(InstallTest, FullDiskFailsTheExtractionAndKeepsTheBundleWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a tmpfs";
  testing::PrivateTmpfs disk(dir.path() / "disk", 1 << 20);
  if (!disk.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
  m_temp = dir.path() / "disk" / "tmp";
  m_target = dir.path() / "disk" / "Applications" / "Halvenor.app";
  fs::create_directories(m_temp);
  make_old_bundle();
  auto old_bundle = snapshot(m_target);

  // Zeros pack small and unpack to more than the disk holds.
  auto package = testing::make_tar_gz({
      {Kind::Folder, "A.app/", "", "", 0755},
      {Kind::Folder, "A.app/Contents/", "", "", 0755},
      {Kind::File, "A.app/Contents/Info.plist", "<plist/>", "", 0644},
      {Kind::File, "A.app/Contents/big", std::string(4 << 20, '\0'), "", 0644},
      {Kind::File, "A.app/Contents/after", "after", "", 0644},
  });
  auto installed = install_package(package, plan());
  ASSERT_FALSE(installed.ok()) << "a truncated bundle passed for a whole one";
  EXPECT_NE(installed.error().text().find("No space left on device"), std::string::npos) << installed.error().text();
  EXPECT_EQ(snapshot(m_target), old_bundle);
  expect_no_temporary_folders();
}

// SIGKILL at random moments of installations on a slow disk: the installation path holds
// the whole old bundle or the whole new one, never nothing and never a mixture.
TEST_F(InstallTest, KilledInstallationLeavesAWholeBundle) {
  for (int i = 0; i < 40; ++i) {
    testing::write_file(m_target / "Contents" / ("old-" + std::to_string(i)), std::string(i * 100, 'o'));
  }
  fs::path new_content = dir.path() / "new-content";
  testing::make_fake_bundle(new_content, "halvenor", "#!/bin/sh\necho new\n");
  for (int i = 0; i < 40; ++i)
    testing::write_file(new_content / "Contents" / ("new-" + std::to_string(i)), std::string(i * 100, 'n'));
  // The child installs the two in turn, so that every kill falls into some installation.
  const std::vector<uint8_t> packages[] = {testing::pack_folder(new_content, "New.app"),
                                           testing::pack_folder(m_target, "Old.app")};
  const auto old_bundle = snapshot(m_target);
  const auto new_bundle = snapshot(new_content);

  // Each step that moves a bundle takes a while, as on a slow or busy disk.
  auto slow = [](PathOperation real) {
    return [real](const fs::path& from, const fs::path& to, std::error_code& ec) {
      real(from, to, ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    };
  };
  InstallPlan slow_plan = plan();
  slow_plan.rename = slow(rename_path);
  slow_plan.exchange = slow(exchange_paths);

  // Kills spread over two whole installations as they run here.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(install_package(packages[0], slow_plan).ok());
  ASSERT_TRUE(install_package(packages[1], slow_plan).ok());
  auto two = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(snapshot(m_target), old_bundle);

  int olds = 0, news = 0;
  testing::kill_repeatedly(
      200, two, [&](unsigned long n) { (void)install_package(packages[n % 2], slow_plan); },
      [&](int round) {
        std::error_code ec;
        if (!fs::exists(m_target, ec)) {
          ADD_FAILURE() << "nothing at the installation path after the kill of round " << round;
          return false;
        }
        auto now = snapshot(m_target);
        if (now == old_bundle) {
          ++olds;
        } else if (now == new_bundle) {
          ++news;
        } else {
          ADD_FAILURE() << "neither the old nor the new bundle after the kill of round " << round;
          return false;
        }
        // What the killed installation left in the temporary-files folder.
        for (const auto& entry : fs::directory_iterator(m_temp)) fs::remove_all(entry.path());
        return true;
      });
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
}

}  // namespace
}  // namespace orbit::updater_detail
