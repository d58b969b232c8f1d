// Desktop entries and default applications: the escaping as desktop-file-validate and GLib's
// launcher read it, and mimeapps.list edits that keep the rest of the file.
#include "orbit/xdg.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "test_env.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbit::testing::read_file;
using orbit::testing::run_output;
using orbit::testing::ScopedEnv;
using orbit::testing::shell_quote;
using orbit::testing::TempDir;

namespace {

TEST(XdgExec, ArgumentsAreQuotedOnlyWhenTheyMustBe) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/halvenor-desktop", "/usr/bin/halvenor-desktop"},
      {"/opt/Halvenor App/bin/x", "\"/opt/Halvenor App/bin/x\""},
      {"/a\"b", "\"/a\\\"b\""},
      {"/a$HOME", "\"/a\\$HOME\""},
      {"/a`id`", "\"/a\\`id\\`\""},
      {"/a\\b", "\"/a\\\\b\""},
      {"/a;rm -rf ~", "\"/a;rm -rf ~\""},
      {"/a'b", "\"/a'b\""},
      {"/100%u", "/100%%u"},
      {"/100 %u", "\"/100 %%u\""},
      {"/home/Алексей/x", "/home/Алексей/x"},
      {"", "\"\""},
  };
  for (const auto& [in, out] : cases) {
    auto quoted = orbit::xdg::quote_exec_argument(in);
    ASSERT_TRUE(quoted) << in;
    EXPECT_EQ(*quoted, out) << in;
  }
  // An invalid UTF-8 byte, a control character, a carriage return and DEL each make the call fail
  // instead of returning text; the result is only tested as a boolean here.
  for (std::string bad : {std::string("/a\xff"), std::string("/a\x01"), std::string("/a\r"), std::string("/a\x7f")})
    EXPECT_FALSE(orbit::xdg::quote_exec_argument(bad)) << bad;
}

TEST(XdgExec, TheFileEscapesTheQuotedArgumentOnceMore) {
  orbit::xdg::DesktopEntry entry;
  entry.name = " Hal\\venor\n";
  entry.exec = {"/opt/a b/$x\\y", "--flag"};
  entry.field_code = "%u";
  entry.icon = "com.example.app";
  entry.mime_types = {"x-scheme-handler/example"};
  auto text = orbit::xdg::render(entry);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=\\sHal\\\\venor\\n\n"
            "Exec=\"/opt/a b/\\\\$x\\\\\\\\y\" --flag %u\n"
            "Icon=com.example.app\n"
            "Terminal=false\n"
            "MimeType=x-scheme-handler/example;\n");
  // An entry with no program to run cannot be rendered at all.
  entry.exec.clear();
  EXPECT_FALSE(orbit::xdg::render(entry));
}

// The desktop's own tools read what render writes: desktop-file-validate accepts it, and
// GLib's launcher runs exactly the program, whose path is full of characters a shell would
// act on, with the address as its one argument.
TEST(XdgExec, ValidatorAndLauncherReadTheProgramBack) {
  TempDir dir;
  // The folder name holds nearly every character a shell splits on, expands or globs. Any layer
  // that handed Exec to a shell, instead of unescaping it once, would run something else or fail.
  fs::path folder = dir.path() / "we ird $x \"q\" `b` \\c ; & | * ? # ( ) < > ~ 'd'";
  fs::create_directories(folder);
  fs::path program = folder / "prog";
  fs::path out = dir.path() / "out.txt";
  // The script prints $0 and each argument in brackets, one per line. The output path is
  // shell-quoted because sh parses this line of the script.
  std::ofstream(program) << "#!/bin/sh\nprintf '[%s]\\n' \"$0\" \"$@\" > " << shell_quote(out.string()) << "\n";
  // owner_all makes the script executable, so the launcher can start it directly.
  fs::permissions(program, fs::perms::owner_all);

  orbit::xdg::DesktopEntry entry;
  entry.name = "Probe";
  entry.exec = {program.string()};
  entry.field_code = "%u";
  entry.mime_types = {"x-scheme-handler/probe"};
  auto text = orbit::xdg::render(entry);
  ASSERT_TRUE(text) << text.error().message;
  fs::path file = dir.path() / "probe.desktop";
  std::ofstream(file) << *text;
  // The exit code is echoed after the validator's output, so a warning printed with a zero status
  // still makes the comparison fail.
  EXPECT_EQ(run_output("desktop-file-validate " + shell_quote(file.string()) + " 2>&1; echo rc=$?"), "rc=0\n");

  // The address carries & and $(id), which a shell would act on. It must reach the program
  // unchanged as its single argument.
  EXPECT_EQ(std::system(("gio launch " + shell_quote(file.string()) + " 'probe://x?a=1&b=$(id)' 2>&1").c_str()), 0);
  // The launched program may still be running when gio returns, so the test waits at most 100 × 20
  // ms = 2 s for the output file to appear.
  for (int i = 0; i < 100 && !fs::exists(out); ++i) std::this_thread::sleep_for(20ms);
  // The shell creates the file when it opens the redirection, before printf writes, so a further
  // pause lets the write finish.
  std::this_thread::sleep_for(50ms);
  // The first line, equal to the program's path, shows that the launcher undid the file escaping
  // and the quoting exactly once.
  EXPECT_EQ(read_file(out), "[" + program.string() + "]\n[probe://x?a=1&b=$(id)]\n");
}

TEST(XdgMimeapps, SettingTheDefaultKeepsEverythingElse) {
  struct Case {
    std::string before, after;
  };
  // In the third case "other.desktop;ours.desktop" becomes "ours.desktop;other.desktop;". Ours
  // moves to the front without appearing twice, the spaces around '=' are dropped, and the second
  // line with the same key goes entirely, third.desktop with it.
  const Case cases[] = {
      // No file yet.
      {"", "[Default Applications]\nx-scheme-handler/h=ours.desktop;\n"},
      // Other groups and keys, comments and blank lines stay; the key goes after the group's last key.
      {"[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n# mine\ntext/html=web.desktop\n\n"
       "[Removed Associations]\nimage/png=x.desktop;\n",
       "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n# mine\ntext/html=web.desktop\n"
       "x-scheme-handler/h=ours.desktop;\n\n[Removed Associations]\nimage/png=x.desktop;\n"},
      // An earlier handler stays as a fallback after ours; a duplicate key is dropped.
      {"[Default Applications]\nx-scheme-handler/h = other.desktop;ours.desktop\nx-scheme-handler/h=third.desktop\n",
       "[Default Applications]\nx-scheme-handler/h=ours.desktop;other.desktop;\n"},
      // A key of the same name in another group is not ours to change; no final line feed.
      {"[Added Associations]\nx-scheme-handler/h=other.desktop;",
       "[Added Associations]\nx-scheme-handler/h=other.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/h=ours.desktop;\n"},
      // A longer type with the same beginning is another type.
      {"[Default Applications]\nx-scheme-handler/hx=a.desktop\n",
       "[Default Applications]\nx-scheme-handler/hx=a.desktop\nx-scheme-handler/h=ours.desktop;\n"},
      // An empty group.
      {"[Default Applications]\n", "[Default Applications]\nx-scheme-handler/h=ours.desktop;\n"},
  };
  for (const auto& c : cases) {
    std::string after = orbit::xdg::set_default_application(c.before, "x-scheme-handler/h", "ours.desktop");
    EXPECT_EQ(after, c.after) << c.before;
    // default_applications reads the key back as an ordered list; ours must be first whatever the
    // file held before.
    EXPECT_EQ(orbit::xdg::default_applications(after, "x-scheme-handler/h").front(), "ours.desktop");
    // A second call on its own output must return it byte for byte, so repeated runs never grow
    // the list or move lines.
    EXPECT_EQ(orbit::xdg::set_default_application(after, "x-scheme-handler/h", "ours.desktop"), after)
        << "setting it again changes nothing";
  }
}

// default_application reads the files the way xdg-mime does: the configuration home first,
// a desktop's own list before the common one, and only entries that are installed.
TEST(XdgMimeapps, TheDefaultIsResolvedLikeXdgMime) {
  TempDir dir;
  fs::path config = dir.path() / "config", data = dir.path() / "data", system = dir.path() / "system";
  // XDG_CONFIG_DIRS points at a folder that is never created, so no system-wide list is found
  // there. Of the two desktops, only the first, looked up in lower case as "x-test", gets a list
  // of its own later.
  ScopedEnv env{{"HOME", dir.path().string()},
                {"XDG_CONFIG_HOME", config.string()},
                {"XDG_DATA_HOME", data.string()},
                {"XDG_CONFIG_DIRS", (dir.path() / "etc").string()},
                {"XDG_DATA_DIRS", system.string()},
                {"XDG_CURRENT_DESKTOP", "X-Test:Other"}};
  fs::create_directories(config);
  fs::create_directories(data / "applications");
  fs::create_directories(system / "applications" / "vendor");
  // The entry in the vendor subfolder is known by the ID vendor-app.desktop: the folder name joins
  // the file name with a dash, as a later check expects.
  for (auto file : {data / "applications" / "ours.desktop", system / "applications" / "sys.desktop",
                    system / "applications" / "vendor" / "app.desktop"})
    std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=A\nExec=/bin/true %u\n";
  // xdg-mime, run in the same environment, gives a second answer to compare against; its trailing
  // line feed is removed first.
  auto xdg_mime = [&] {
    std::string answer = run_output("xdg-mime query default x-scheme-handler/h 2>/dev/null");
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  };

  // No list exists anywhere yet, so there is no default.
  EXPECT_EQ(orbit::xdg::default_application("x-scheme-handler/h"), std::nullopt);
  // A mimeapps.list in a system data folder's applications folder is read when nothing in the
  // configuration home answers.
  std::ofstream(system / "applications" / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/h=sys.desktop\n";
  EXPECT_EQ(orbit::xdg::default_application("x-scheme-handler/h"), "sys.desktop");
  // A listed entry that is not installed is passed over.
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/h=gone.desktop;vendor-app.desktop\n";
  // gone.desktop is installed nowhere, so the next entry in the same value is taken.
  EXPECT_EQ(orbit::xdg::default_application("x-scheme-handler/h"), "vendor-app.desktop");
  // The list of the second desktop, "Other", now outranks the common mimeapps.list in the same
  // folder.
  std::ofstream(config / "other-mimeapps.list") << "[Default Applications]\nx-scheme-handler/h=ours.desktop\n";
  EXPECT_EQ(orbit::xdg::default_application("x-scheme-handler/h"), "ours.desktop");
  EXPECT_EQ(xdg_mime(), "ours.desktop");
  // The first desktop's list outranks the second's, and xdg-mime agrees.
  std::ofstream(config / "x-test-mimeapps.list") << "[Default Applications]\nx-scheme-handler/h=sys.desktop\n";
  EXPECT_EQ(orbit::xdg::default_application("x-scheme-handler/h"), "sys.desktop");
  EXPECT_EQ(xdg_mime(), "sys.desktop");
}

TEST(XdgBaseDirs, RelativeOrEmptyValuesFallBackToTheHome) {
  // Relative or empty home values are ignored in favour of defaults under HOME. In the lists,
  // empty and relative items are dropped and the rest kept as written, trailing slash included. An
  // unset XDG_CONFIG_DIRS gives /etc/xdg, and desktop names are split at ':' and lower-cased.
  ScopedEnv env{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "relative/config"}, {"XDG_DATA_HOME", ""},
                {"XDG_DATA_DIRS", "/a::relative:/b/"}, {"XDG_CONFIG_DIRS", std::nullopt},
                {"XDG_CURRENT_DESKTOP", "GNOME-Classic:GNOME"}};
  EXPECT_EQ(*orbit::xdg::config_home(), fs::path("/home/u/.config"));
  EXPECT_EQ(*orbit::xdg::data_home(), fs::path("/home/u/.local/share"));
  EXPECT_EQ(orbit::xdg::data_dirs(), (std::vector<fs::path>{"/a", "/b/"}));
  EXPECT_EQ(orbit::xdg::config_dirs(), (std::vector<fs::path>{"/etc/xdg"}));
  EXPECT_EQ(orbit::xdg::current_desktops(), (std::vector<std::string>{"gnome-classic", "gnome"}));
  ::setenv("XDG_CONFIG_HOME", "/c", 1);
  // The value is read again on this call, so a later absolute setting takes effect.
  EXPECT_EQ(*orbit::xdg::config_home(), fs::path("/c"));
}

TEST(XdgFiles, ReplacingFollowsLinksKeepsTheModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::path real = dir.path() / "dotfiles" / "mimeapps.list";
  fs::create_directories(real.parent_path());
  std::ofstream(real) << "old";
  // Mode 0640 differs from what a new file gets, so the check below can tell the old mode was
  // carried over.
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::path link = dir.path() / "mimeapps.list";
  fs::create_symlink(real, link);
  struct stat before {};
  ::stat(real.c_str(), &before);

  // The name being replaced is a symbolic link; replace_file must write the file it points to.
  ASSERT_TRUE(orbit::xdg::replace_file(link, "new"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "new");
  struct stat after {};
  ::stat(real.c_str(), &after);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // A new inode shows the content was written to a new file that was moved into place, not written
  // over the old file in place.
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file took the old one's place";
  // Only the real file is left in its folder, so no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);

  fs::path fresh = dir.path() / "a" / "b" / "entry.desktop";
  ASSERT_TRUE(orbit::xdg::create_directories(fresh.parent_path()));
  // Directories created by create_directories are owner-only (0700).
  EXPECT_EQ(fs::status(dir.path() / "a").permissions(), fs::perms::owner_all);
  ASSERT_TRUE(orbit::xdg::replace_file(fresh, "x"));
  // A file with no predecessor gets mode 0644.
  EXPECT_EQ(fs::status(fresh).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // A folder that cannot be written fails with the system's text and leaves the old file.
  std::ofstream(dir.path() / "plain") << "x";
  // A path below a plain file cannot exist; the error carries the system's ENOTDIR text.
  auto failed = orbit::xdg::replace_file(dir.path() / "plain" / "f", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Not a directory");
  // An absent file is a success holding nothing, whereas a directory in the file's place is an
  // error.
  auto missing = orbit::xdg::read_if_present(dir.path() / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(orbit::xdg::read_if_present(dir.path()));
  // A named pipe in a list's place is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.list").c_str(), 0600), 0);
  // Opening a FIFO with no writer for reading would block, so the call must refuse it by type with
  // its own message.
  auto pipe = orbit::xdg::read_if_present(dir.path() / "pipe.list");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message, "not a regular file");
}

}  // namespace
