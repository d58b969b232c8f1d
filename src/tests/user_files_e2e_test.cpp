// The real program starting over whatever the user's folders hold where its files belong: a
// folder, a named pipe, a link to a device, a huge file, a file it may not read, a deeply
// nested document. Every start shows the window at once; a settings file that cannot be read
// is never replaced by a save, one that does not parse is kept beside the new one, and one
// behind a link or in a read-only folder is written where the user has it.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "e2e_fixture.h"
#include "test_files.h"

namespace {

using namespace halvenor::e2e;
using orbit::testing::read_file;

constexpr const char* kProgram = HALVENOR_BINARY_DIR "/src/halvenor-desktop";
constexpr const char* kNotSaved = "[halvenor_desktop_lib::settings][WARN] настройки не сохранились: ";

// The settings the first hidden close saves over the defaults.
constexpr const char* kDefaultsAfterHint =
    "{\n  \"autostart\": false,\n  \"close_to_tray\": true,\n  \"notifications_enabled\": true,\n"
    "  \"notification_sound\": true,\n  \"auto_check_updates\": true,\n  \"auto_download_updates\": false,\n"
    "  \"first_close_hint_shown\": true\n}";

struct stat lstat_of(const fs::path& path) {
  struct stat info {};
  (void)::lstat(path.c_str(), &info);
  return info;
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class UserFilesE2E : public ProgramTest {
 protected:
  fs::path config_dir() const { return settings_file().parent_path(); }
  fs::path window_state_file() const { return config_dir() / ".window-state.json"; }
  fs::path mimeapps_file() const { return m_dir / "home" / ".config" / "mimeapps.list"; }
};

TEST_F(UserFilesE2E, EveryStartShowsTheWindowAndTheUsersSettingsAreNeverLost) {
  // A panel that shows the status icon, so that a close hides the window to it.
  DesktopBus bus(m_dir);
  ASSERT_TRUE(bus.ready());
  struct Case {
    const char* name;
    std::function<void()> make;
    // The program runs as root without the capabilities that let root pass permission bits,
    // so that a file or folder the user may not read or write is one for the program too.
    bool under_permissions;
    // After the first hidden close (which saves the settings): what the log says about the
    // save (empty: nothing), and what must hold of the files.
    std::string save_line;
    std::function<void()> check;
  };
  const fs::path settings = settings_file();
  const std::string user_text = "{\"close_to_tray\": true, \"notification_sound\": false}";
  const std::string mistyped = "{\"autostart\": \"yes\", \"notification_sound\": false}";
  const Case cases[] = {
      {"settings: a folder", [&] { fs::create_directories(settings / "inside"); }, false,
       std::string(kNotSaved),
       [&] { EXPECT_TRUE(fs::is_directory(settings / "inside")); }},
      {"settings: a named pipe",
       [&] {
         fs::create_directories(config_dir());
         ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
       },
       false, std::string(kNotSaved), [&] { EXPECT_TRUE(S_ISFIFO(lstat_of(settings).st_mode)); }},
      {"settings: a link to /dev/zero",
       [&] {
         fs::create_directories(config_dir());
         fs::create_symlink("/dev/zero", settings);
       },
       false, std::string(kNotSaved), [&] { EXPECT_EQ(fs::read_symlink(settings), "/dev/zero"); }},
      {"settings: 200 MB",
       [&] {
         write_text(settings, "");
         fs::resize_file(settings, 200u * 1024 * 1024);
       },
       false, std::string(kNotSaved), [&] { EXPECT_EQ(fs::file_size(settings), 200u * 1024 * 1024); }},
      {"settings: mode 000",
       [&] {
         write_text(settings, user_text);
         fs::permissions(settings, fs::perms::none);
       },
       true, std::string(kNotSaved),
       [&] {
         EXPECT_EQ(lstat_of(settings).st_mode & 07777, 0u);
         fs::permissions(settings, fs::perms::owner_read);
         EXPECT_EQ(read_file(settings), user_text);
       }},
      {"settings: nested 100,000 deep", [&] { write_text(settings, "{\"x\": " + nested(100'000) + "}"); }, false, "",
       [&] {
         EXPECT_EQ(read_file(settings), kDefaultsAfterHint);
         EXPECT_EQ(read_file(settings.string() + ".bad"), "{\"x\": " + nested(100'000) + "}");
       }},
      {"settings: mistyped", [&] { write_text(settings, mistyped); }, false, "",
       [&] {
         EXPECT_EQ(read_file(settings), kDefaultsAfterHint);
         EXPECT_EQ(read_file(settings.string() + ".bad"), mistyped);
       }},
      {"settings: a link to the user's file, mode 0600",
       [&] {
         write_text(m_dir / "home" / "dotfiles" / "settings.json", user_text);
         fs::permissions(m_dir / "home" / "dotfiles" / "settings.json", fs::perms::owner_read | fs::perms::owner_write);
         fs::create_directories(config_dir());
         fs::create_symlink(m_dir / "home" / "dotfiles" / "settings.json", settings);
       },
       false, "",
       [&] {
         EXPECT_TRUE(fs::is_symlink(settings));
         const fs::path target = m_dir / "home" / "dotfiles" / "settings.json";
         EXPECT_NE(read_file(target).find("\"notification_sound\": false"), std::string::npos) << read_file(target);
         EXPECT_NE(read_file(target).find("\"first_close_hint_shown\": true"), std::string::npos);
         EXPECT_EQ(lstat_of(target).st_mode & 07777, 0600u);
       }},
      {"settings: writable, in a read-only folder",
       [&] {
         write_text(settings, user_text);
         fs::permissions(config_dir(), fs::perms::owner_read | fs::perms::owner_exec);
       },
       true, "",
       [&] {
         EXPECT_NE(read_file(settings).find("\"first_close_hint_shown\": true"), std::string::npos)
             << read_file(settings);
         fs::permissions(config_dir(), fs::perms::owner_all);
       }},
      {"window state: nested 50,000 deep", [&] { write_text(window_state_file(), "{\"main\": " + nested(50'000) + "}"); },
       false, "", nullptr},
      {"window state: a named pipe",
       [&] {
         fs::create_directories(config_dir());
         ASSERT_EQ(::mkfifo(window_state_file().c_str(), 0600), 0);
       },
       false, "", nullptr},
      {"window state: a link to /dev/zero",
       [&] {
         fs::create_directories(config_dir());
         fs::create_symlink("/dev/zero", window_state_file());
       },
       false, "", nullptr},
      {"mimeapps.list: a named pipe",
       [&] {
         fs::create_directories(mimeapps_file().parent_path());
         ASSERT_EQ(::mkfifo(mimeapps_file().c_str(), 0600), 0);
       },
       false, "", [&] { EXPECT_TRUE(S_ISFIFO(lstat_of(mimeapps_file()).st_mode)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_program.reset();
    std::error_code ec;
    fs::permissions(config_dir(), fs::perms::owner_all, ec);
    fs::remove_all(m_dir / "home");
    fs::create_directories(m_dir / "home");
    c.make();
    if (c.under_permissions)
      m_program = launch("/usr/bin/setpriv", {"--bounding-set=-dac_override,-dac_read_search", kProgram},
                         m_dir / "program.out");
    else
      start_program(kProgram);
    const unsigned long window = wait_for_main(30s);
    ASSERT_NE(window, 0u) << output();
    // A hidden close saves the settings with the first-close hint.
    request_close(window);
    ASSERT_TRUE(wait_until([&] { return !window_viewable(window); }, 15s)) << output();
    if (!c.save_line.empty()) {
      EXPECT_TRUE(wait_until([&] { return read_file(log_file()).find(c.save_line) != std::string::npos; }, 10s))
          << read_file(log_file());
    } else {
      std::this_thread::sleep_for(1s);
    }
    EXPECT_FALSE(m_program->wait_exit(0ms)) << "the program ended\n" << output();
    m_program.reset();
    if (c.save_line.empty()) {
      EXPECT_EQ(read_file(log_file()).find("halvenor_desktop_lib::settings"), std::string::npos) << read_file(log_file());
    }
    if (c.check) c.check();
  }
}

}  // namespace
