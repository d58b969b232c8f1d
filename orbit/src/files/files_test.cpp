// Reading and replacing the user's small files: every kind of thing that can stand at a
// file's path, and the replacement with each of its system calls failing in turn.
#include "orbit/files.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "system_calls.h"
#include "test_files.h"

namespace orbit::files {
namespace {

namespace fs = std::filesystem;
using orbit::testing::read_file;
using orbit::testing::TempDir;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(ReadSmallFile, TellsAFileFromNothingAndFromWhatCannotBeRead) {
  TempDir dir;
  const fs::path d = dir.path();
  constexpr std::size_t kCap = 64;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    SmallFile::State state;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, SmallFile::State::Absent, "", ""},
      {"under a file", [&](const fs::path&) { write_text(d / "plain", "x"); }, SmallFile::State::Absent, "", ""},
      {"empty", [](const fs::path& p) { write_text(p, ""); }, SmallFile::State::Read, "", ""},
      {"text", [](const fs::path& p) { write_text(p, "{\"a\": 1}"); }, SmallFile::State::Read, "{\"a\": 1}", ""},
      {"at the cap", [](const fs::path& p) { write_text(p, std::string(kCap, 'a')); }, SmallFile::State::Read,
       std::string(kCap, 'a'), ""},
      {"one byte past the cap", [](const fs::path& p) { write_text(p, std::string(kCap + 1, 'a')); },
       SmallFile::State::Unreadable, "", "larger than 64 bytes"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, SmallFile::State::Unreadable, "",
       "Is a directory"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, SmallFile::State::Unreadable, "",
       "not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       SmallFile::State::Unreadable, "", "not a regular file"},
      {"link to a file", [&](const fs::path& p) {
         write_text(d / "target", "through");
         fs::create_symlink("target", p);
       }, SmallFile::State::Read, "through", ""},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, SmallFile::State::Absent, "",
       ""},
      {"link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, SmallFile::State::Unreadable, "",
       "Too many levels of symbolic links"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = d / ("file-" + std::to_string(n++));
    c.make(path);
    fs::path read_at = std::string(c.name) == "under a file" ? d / "plain" / "file" : path;
    const auto started = std::chrono::steady_clock::now();
    SmallFile file = read_small_file(read_at, kCap);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(file.state, c.state);
    EXPECT_EQ(file.content, c.content);
    EXPECT_EQ(file.error, c.error);
  }
}

// Root passes permission bits through two capabilities; without them a file of mode 000 is
// closed to root as to anyone. `body` runs in a child process without them; its exit code
// is the answer.
int without_permission_override(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(90);
    const unsigned dropped = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~dropped;
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(91);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(ReadSmallFile, AFileWithoutReadPermissionExistsButCannotBeRead) {
  TempDir dir;
  write_text(dir.path() / "closed", "secret");
  fs::permissions(dir.path() / "closed", fs::perms::none);
  const int answer = without_permission_override([&] {
    SmallFile file = read_small_file(dir.path() / "closed");
    if (!file.unreadable()) return 1;
    return file.error == "Permission denied" ? 0 : 2;
  });
  EXPECT_EQ(answer, 0);
}

TEST(ReplaceFile, KeepsOrSetsTheModeAndFollowsOnlyTheLinksItIsAskedTo) {
  TempDir dir;
  const fs::path d = dir.path();
  // A new file: the mode asked for, before the file-creation mask.
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(replace_file(d / "new", "one", {.mode = 0666}).ok());
  EXPECT_EQ(read_file(d / "new"), "one");
  EXPECT_EQ(mode_of(d / "new"), 0644u);
  // A replaced file keeps its mode, or takes the given one when asked.
  fs::permissions(d / "new", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(replace_file(d / "new", "two").ok());
  EXPECT_EQ(mode_of(d / "new"), 0600u);
  ASSERT_TRUE(replace_file(d / "new", "three", {.keep_mode = false, .mode = 0640}).ok());
  EXPECT_EQ(mode_of(d / "new"), 0640u);
  ::umask(mask);

  // Not following: the link is replaced by a file and its target is left as it was.
  write_text(d / "target", "old");
  fs::create_symlink("target", d / "link");
  ASSERT_TRUE(replace_file(d / "link", "new").ok());
  EXPECT_FALSE(fs::is_symlink(d / "link"));
  EXPECT_EQ(read_file(d / "link"), "new");
  EXPECT_EQ(read_file(d / "target"), "old");

  // Following: through a chain of links, relative and absolute, to the last file, which
  // keeps its mode; the links stay.
  fs::create_directory(d / "elsewhere");
  write_text(d / "elsewhere" / "real", "old");
  fs::permissions(d / "elsewhere" / "real", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(d / "elsewhere" / "real", d / "elsewhere" / "middle");
  fs::create_symlink("elsewhere/middle", d / "first");
  ASSERT_TRUE(replace_file(d / "first", "new", {.follow_link = true}).ok());
  EXPECT_TRUE(fs::is_symlink(d / "first"));
  EXPECT_TRUE(fs::is_symlink(d / "elsewhere" / "middle"));
  EXPECT_EQ(read_file(d / "elsewhere" / "real"), "new");
  EXPECT_EQ(mode_of(d / "elsewhere" / "real"), 0600u);
  // A dangling link is followed to the file it names, which is made.
  fs::create_symlink("made", d / "dangling");
  ASSERT_TRUE(replace_file(d / "dangling", "made", {.follow_link = true}).ok());
  EXPECT_EQ(read_file(d / "made"), "made");
  EXPECT_TRUE(fs::is_symlink(d / "dangling"));
  // A loop is an error, and nothing is written.
  fs::create_symlink("loop", d / "loop");
  EXPECT_FALSE(replace_file(d / "loop", "x", {.follow_link = true}).ok());

  // A link planted at the temporary name is never written through.
  write_text(d / "victim", "untouched");
  write_text(d / "file", "old");
  fs::create_symlink(d / "victim", d / "file.tmp");
  ASSERT_TRUE(replace_file(d / "file", "new").ok());
  EXPECT_EQ(read_file(d / "file"), "new");
  EXPECT_EQ(read_file(d / "victim"), "untouched");
  EXPECT_FALSE(fs::exists(d / "file.tmp"));
}

// The real calls, with one of them failing and every descriptor's fate recorded.
class FailingCalls final : public detail::SystemCalls {
 public:
  std::string fail;  // the call that fails
  int error = EIO;
  std::string fail_open_of;  // a path whose open fails (empty: the first open, when fail == "open")
  std::set<int> open_fds;

  int open(const char* path, int flags, mode_t mode) override {
    if (fail == "open" && (fail_open_of.empty() || fail_open_of == path)) return refuse();
    int fd = SystemCalls::open(path, flags, mode);
    if (fd >= 0) open_fds.insert(fd);
    return fd;
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    if (fail == "write") {
      // A full disk takes a first part and then refuses the rest.
      if (!m_wrote_part) {
        m_wrote_part = true;
        return SystemCalls::write(fd, data, std::min<size_t>(size, 2));
      }
      return refuse();
    }
    return SystemCalls::write(fd, data, size);
  }
  int fchmod(int fd, mode_t mode) override { return fail == "fchmod" ? refuse() : SystemCalls::fchmod(fd, mode); }
  int fsync(int fd) override { return fail == "fsync" ? refuse() : SystemCalls::fsync(fd); }
  int close(int fd) override {
    open_fds.erase(fd);
    int result = SystemCalls::close(fd);
    return fail == "close" ? refuse() : result;
  }
  int rename(const char* from, const char* to) override {
    return fail == "rename" ? refuse() : SystemCalls::rename(from, to);
  }

 private:
  int refuse() {
    errno = error;
    return -1;
  }
  bool m_wrote_part = false;
};

TEST(ReplaceFile, AFailingStepLeavesTheOldFileNoTemporaryAndNoOpenDescriptor) {
  TempDir dir;
  const fs::path file = dir.path() / "state.json";
  struct Case {
    const char* call;
    int error;
    const char* text;
  };
  const Case cases[] = {
      {"open", EACCES, "Permission denied"},   {"fchmod", EPERM, "Operation not permitted"},
      {"write", ENOSPC, "No space left on device"}, {"fsync", EIO, "Input/output error"},
      {"close", EIO, "Input/output error"},    {"rename", EXDEV, "Invalid cross-device link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    write_text(file, "old content");
    FailingCalls calls;
    calls.fail = c.call;
    calls.error = c.error;
    auto replaced = detail::replace_file(calls, file, "new content", {});
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().message, c.text);
    EXPECT_EQ(read_file(file), "old content");
    EXPECT_FALSE(fs::exists(dir.path() / "state.json.tmp"));
    EXPECT_TRUE(calls.open_fds.empty()) << calls.open_fds.size() << " descriptors left open";
  }
}

TEST(ReplaceFile, WritesInPlaceOnlyWhenAskedAndOnlyWhenTheTemporaryFileMayNotBeMade) {
  TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  const std::string temporary = (dir.path() / "settings.json.tmp").string();
  write_text(file, "old");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto inode = orbit::testing::file_stamp(file).inode;

  FailingCalls refused;
  refused.fail = "open";
  refused.error = EACCES;
  refused.fail_open_of = temporary;
  auto without = detail::replace_file(refused, file, "new", {});
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error().message, "Permission denied");
  EXPECT_EQ(read_file(file), "old");

  ASSERT_TRUE(detail::replace_file(refused, file, "new", {.in_place_fallback = true}).ok());
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(orbit::testing::file_stamp(file).inode, inode);  // the same file, written in place
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_TRUE(refused.open_fds.empty());

  // Another reason (a full disk) is no reason to give up the atomic replacement.
  FailingCalls full;
  full.fail = "open";
  full.error = ENOSPC;
  full.fail_open_of = temporary;
  auto no_space = detail::replace_file(full, file, "newer", {.in_place_fallback = true});
  ASSERT_FALSE(no_space.ok());
  EXPECT_EQ(read_file(file), "new");

  // In place, the link is still not followed unless asked.
  fs::remove(file);
  write_text(dir.path() / "real", "old");
  fs::create_symlink("real", file);
  EXPECT_FALSE(detail::replace_file(refused, file, "new", {.in_place_fallback = true}).ok());
  EXPECT_EQ(read_file(dir.path() / "real"), "old");
}

}  // namespace
}  // namespace orbit::files
