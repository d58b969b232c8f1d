// Registration of the schemes with the desktop, read back by the real xdg-utils and
// desktop-file-utils: the entry, the default handler, nothing rewritten when in place, the
// user's choice of another handler kept, and bad input refused before anything is written.
#include "desktop_registration.h"

#include <fstream>

#include <gtest/gtest.h>

#include "orbit/xdg.h"
#include "test_env.h"
#include "test_files.h"

namespace fs = std::filesystem;
using orbit::testing::file_stamp;
using orbit::testing::FileStamp;
using orbit::testing::read_file;
using orbit::testing::run_output;
using orbit::testing::ScopedEnv;
using orbit::testing::shell_quote;
using orbit::testing::TempDir;

namespace {

class DesktopRegistrationTest : public ::testing::Test {
 protected:
  fs::path entry() const { return m_dir.path() / "data" / "applications" / "com.example.app.desktop"; }
  fs::path mimeapps() const { return m_dir.path() / "config" / "mimeapps.list"; }
  orbit::deep_link::SchemeHandler handler(const std::string& program = "/bin/true") const {
    return {"com.example.app", "Example", program, {"example"}};
  }
  std::string xdg_mime_default() const {
    std::string answer = run_output("xdg-mime query default x-scheme-handler/example 2>/dev/null");
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }

  TempDir m_dir;
  ScopedEnv m_env{{"HOME", m_dir.path().string()},
                  {"XDG_CONFIG_HOME", (m_dir.path() / "config").string()},
                  {"XDG_DATA_HOME", (m_dir.path() / "data").string()},
                  {"XDG_CONFIG_DIRS", (m_dir.path() / "etc").string()},
                  {"XDG_DATA_DIRS", (m_dir.path() / "share").string()},
                  {"XDG_CURRENT_DESKTOP", std::nullopt}};
};

TEST_F(DesktopRegistrationTest, RegistersOnceAndTheDesktopToolsAgree) {
  auto first = orbit::deep_link::register_with_desktop(handler());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(*first);
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\nType=Application\nName=Example\nExec=/bin/true %u\nIcon=com.example.app\n"
            "Terminal=false\nMimeType=x-scheme-handler/example;\n");
  EXPECT_EQ(run_output("desktop-file-validate " + shell_quote(entry().string()) + " 2>&1; echo rc=$?"), "rc=0\n");
  EXPECT_EQ(read_file(mimeapps()), "[Default Applications]\nx-scheme-handler/example=com.example.app.desktop;\n");
  EXPECT_EQ(xdg_mime_default(), "com.example.app.desktop");
  EXPECT_EQ(fs::status(m_dir.path() / "data").permissions(), fs::perms::owner_all);

  FileStamp entry_before = file_stamp(entry()), list_before = file_stamp(mimeapps());
  auto second = orbit::deep_link::register_with_desktop(handler());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(file_stamp(entry()), entry_before);
  EXPECT_EQ(file_stamp(mimeapps()), list_before);

  // The program moved: the entry follows it; the default is already ours.
  auto moved = orbit::deep_link::register_with_desktop(handler("/usr/bin/env"));
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_NE(read_file(entry()).find("\nExec=/usr/bin/env %u\n"), std::string::npos);
  EXPECT_EQ(file_stamp(mimeapps()), list_before);
}

// A handler the user chose stays the default, in whichever list names it; a default whose
// entry is not installed is no choice, and the program takes its place.
TEST_F(DesktopRegistrationTest, TheUsersChoiceOfHandlerStands) {
  struct Case {
    const char* name;
    const char* common;   // mimeapps.list of the configuration home
    const char* desktop;  // x-test-mimeapps.list there, or null
    bool registers;
  };
  const Case cases[] = {
      {"another handler in the common list",
       "[Default Applications]\ntext/html=browser.desktop\nx-scheme-handler/example=browser.desktop\n", nullptr, false},
      {"another handler in the desktop's own list", "[Default Applications]\ntext/html=browser.desktop\n",
       "[Default Applications]\nx-scheme-handler/example=browser.desktop\n", false},
      {"a default whose entry is not installed",
       "[Default Applications]\ntext/html=browser.desktop\nx-scheme-handler/example=gone.desktop\n", nullptr, true},
  };
  fs::create_directories(m_dir.path() / "share" / "applications");
  std::ofstream(m_dir.path() / "share" / "applications" / "browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=B\nExec=/bin/true %u\n";
  ::setenv("XDG_CURRENT_DESKTOP", "X-Test", 1);
  const fs::path desktop_list = m_dir.path() / "config" / "x-test-mimeapps.list";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_dir.path() / "config");
    fs::remove_all(m_dir.path() / "data");
    fs::create_directories(mimeapps().parent_path());
    std::ofstream(mimeapps()) << c.common;
    if (c.desktop) std::ofstream(desktop_list) << c.desktop;
    const std::string before = xdg_mime_default();

    auto registered = orbit::deep_link::register_with_desktop(handler());
    ASSERT_TRUE(registered) << registered.error().message;
    EXPECT_EQ(*registered, c.registers);
    if (c.registers) {
      EXPECT_EQ(xdg_mime_default(), "com.example.app.desktop");
      EXPECT_EQ(read_file(mimeapps()),
                "[Default Applications]\ntext/html=browser.desktop\n"
                "x-scheme-handler/example=com.example.app.desktop;gone.desktop;\n");
    } else {
      // xdg-mime itself reads the common list only.
      if (!c.desktop) {
        EXPECT_EQ(before, "browser.desktop");
      }
      EXPECT_EQ(xdg_mime_default(), before);
      EXPECT_EQ(read_file(mimeapps()), c.common);
      if (c.desktop) {
        EXPECT_EQ(read_file(desktop_list), c.desktop);
      }
      EXPECT_FALSE(fs::exists(entry()));
    }
  }
}

// The program's own entry as the default, with the path of a program that has moved since:
// the entry follows the program, and the default stays as it is.
TEST_F(DesktopRegistrationTest, ItsOwnEntryWithAStalePathIsBroughtUpToDate) {
  fs::create_directories(entry().parent_path());
  std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nName=Example\nExec=/old/place/app %u\n"
                            "Icon=com.example.app\nTerminal=false\nMimeType=x-scheme-handler/example;\n";
  fs::create_directories(mimeapps().parent_path());
  const std::string list =
      "[Default Applications]\ntext/html=browser.desktop\nx-scheme-handler/example=com.example.app.desktop\n";
  std::ofstream(mimeapps()) << list;
  auto registered = orbit::deep_link::register_with_desktop(handler());
  ASSERT_TRUE(registered) << registered.error().message;
  EXPECT_TRUE(*registered);
  EXPECT_NE(read_file(entry()).find("\nExec=/bin/true %u\n"), std::string::npos) << read_file(entry());
  EXPECT_EQ(read_file(mimeapps()), list);
  EXPECT_EQ(xdg_mime_default(), "com.example.app.desktop");
}

TEST_F(DesktopRegistrationTest, BadInputAndUnreadableFilesWriteNothing) {
  struct Case {
    orbit::deep_link::SchemeHandler handler;
    std::string error;
  };
  const Case cases[] = {
      {{"../evil", "Example", "/bin/true", {"example"}}, "the application identifier cannot name a desktop entry"},
      {{"com.example.app", "Example", "/bin/true", {"example\nExec=/bin/sh"}}, "a configured scheme is not a URL scheme"},
      {{"com.example.app", "Example", "/bin/\xff", {"example"}},
       "the program path cannot be written in a desktop entry: not UTF-8 text"},
  };
  for (const auto& c : cases) {
    auto failed = orbit::deep_link::register_with_desktop(c.handler);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.error);
  }
  EXPECT_FALSE(fs::exists(m_dir.path() / "data"));
  EXPECT_FALSE(fs::exists(m_dir.path() / "config"));

  // A mimeapps.list that cannot be read is left alone rather than replaced by a new one.
  fs::create_directories(mimeapps());
  auto failed = orbit::deep_link::register_with_desktop(handler());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Is a directory");
  EXPECT_TRUE(fs::is_directory(mimeapps()));
}

}  // namespace
