// The shell's page commands on the headless backend: the dispatcher's name matching, the
// settings commands with their file effects, the launch agent, and the log folder.
#include "commands/commands.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "commands/command_harness.h"
#include "orbit/log.h"
#include "orbit/services/autostart.h"
#include "orbit/services/opener.h"
#include "settings/settings.h"

namespace fs = std::filesystem;
using orbit::json;

namespace {

// One record captured by the log sink installed in SetUp.
struct Line {
  orbit::log::Level level;
  std::string target, message;
};

// Reads in binary so the bytes come back as stored; a missing file reads as empty text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own HOME under the temporary folder, a log sink that records every line, and
// a started harness with the opener and autostart services. TearDown undoes all three.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep concurrent runs apart. remove_all clears a folder left by
    // an earlier run, so no file from it can satisfy or break a check.
    m_home = fs::temp_directory_path() / ("halvenor-commands-test-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_home);
    // Only Library is made. The settings folder is left for the save to create, which is what lets
    // a test block it with a plain file.
    fs::create_directories(m_home / "Library");
    ::setenv("HOME", m_home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // The sink may be called from any thread, so records go in under the mutex. Info as the
    // threshold lets the Warn records the tests check through.
    orbit::log::install(
        [this](orbit::log::Level level, std::string_view target, std::string_view message) {
          std::lock_guard lock(m_log_mutex);
          m_log.push_back({level, std::string(target), std::string(message)});
        },
        orbit::log::Level::Info);
    auto harness = halvenor::testing::start_command_harness([](orbit::Builder& b) {
      b.plugin(orbit::opener_service());
      b.plugin(orbit::autostart_service(orbit::AutostartOptions{}));
    });
    ASSERT_TRUE(harness) << harness.error().message;
    m_harness = std::move(*harness);
    m_harness->backend().sync();
  }
  void TearDown() override {
    // The harness goes first, so anything logged while it shuts down still has a sink, and so the
    // app is gone before its HOME is deleted.
    m_harness.reset();
    orbit::log::uninstall();
    fs::remove_all(m_home);
  }

  fs::path settings_file() const {
    return m_home / "Library" / "Application Support" / "com.halvenor.desktop" / "settings.json";
  }
  // The autostart service writes both of these files, and the tests check both.
  fs::path agent_file() const { return m_home / "Library" / "LaunchAgents" / "Halvenor.plist"; }
  fs::path autostart_entry() const { return m_home / ".config" / "autostart" / "com.halvenor.desktop.desktop"; }

  // A call as the boot page makes it, through the gate.
  orbit::headless::PageReply call(const std::string& command, orbit::InvokeBody body = json::object()) {
    auto reply = m_harness->backend().page_call("main", "orbit://localhost", command, std::move(body));
    EXPECT_TRUE(reply) << command << " was never answered";
    return reply.value_or(orbit::headless::PageReply{false, json("no reply")});
  }
  // The command itself, on the main thread, with its reply in member order.
  std::optional<orbit::Result<orbit::ordered_json>> run(std::string_view name, orbit::InvokeBody body = json::object()) {
    std::optional<orbit::Result<orbit::ordered_json>> reply;
    // run_command is called directly on the main thread, bypassing the gate. An empty result means
    // the name is not one of the shell's commands.
    m_harness->app().run_on_main([&] { reply = halvenor::run_command(m_harness->app(), name, body); });
    return reply;
  }
  // Collapses the reply to its error text, or to "(no error)" when there is none or the name is
  // unknown, so a comparison fails visibly either way.
  std::string error_of(std::string_view name, orbit::InvokeBody body) {
    auto reply = run(name, std::move(body));
    if (!reply || reply->ok()) return "(no error)";
    return reply->error().message;
  }

  std::vector<Line> log_lines() {
    std::lock_guard lock(m_log_mutex);
    return m_log;
  }
  // A copy of the in-memory settings, taken under their lock.
  halvenor::DesktopSettings settings() { return *m_harness->app().state<halvenor::SettingsState>()->settings.lock(); }

  fs::path m_home;
  std::unique_ptr<orbit::headless::Harness> m_harness;
  std::mutex m_log_mutex;
  std::vector<Line> m_log;
};

// Names with an extra or missing character, different case, a trailing line feed or a plural are
// all unknown: run_command returns nothing for each of them.
TEST_F(CommandsTest, NamesMatchByteForByteAndOthersAreNotFound) {
  for (const char* name : {"desktop_info ", "Desktop_info", " desktop_info", "desktop_inf", "DESKTOP_INFO",
                           "get_desktop_settings\n", "set_desktop_settings", "notify_alert ", "Update_tray_status"}) {
    EXPECT_FALSE(run(name)) << name;
  }
  // Through the gate, an unknown name gets the platform's reply with the name as sent.
  auto reply = call("desktop_info ");
  EXPECT_FALSE(reply.ok);
  // The name appears as sent, trailing space included, hence the two spaces before "not found".
  EXPECT_EQ(reply.value, json("Command desktop_info  not found"));
}

TEST_F(CommandsTest, DesktopInfoIgnoresItsArguments) {
  // An object, a string, null and a bytes payload all yield the same reply; the version comes from
  // the app context's configuration.
  for (const orbit::InvokeBody& body : {orbit::InvokeBody(json::object()), orbit::InvokeBody(json("text")),
                                 orbit::InvokeBody(json(nullptr)), orbit::InvokeBody(std::vector<uint8_t>{1, 2})}) {
    auto reply = run("desktop_info", body);
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ((*reply)->dump(), R"({"platform":"macos","arch":"x86_64","version":"0.1.0"})");
  }
  auto reply = call("desktop_info", json::array({1}));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, json::parse(R"({"platform":"macos","arch":"x86_64","version":"0.1.0"})"));
}

TEST_F(CommandsTest, ArgumentErrorsComeFirstAndChangeNothing) {
  const std::pair<orbit::InvokeBody, std::string> cases[] = {
      {json{{"value", true}},
       "invalid args `key` for command `set_desktop_setting`: command set_desktop_setting missing required key key"},
      {json{{"key", "close_to_tray"}},
       "invalid args `value` for command `set_desktop_setting`: command set_desktop_setting missing required key value"},
      {json{{"key", "close_to_tray"}, {"value", "false"}},
       "invalid args `value` for command `set_desktop_setting`: invalid type: string \"false\", expected a boolean"},
      {json{{"key", "close_to_tray"}, {"value", nullptr}},
       "invalid args `value` for command `set_desktop_setting`: invalid type: null, expected a boolean"},
      {json{{"key", 5}, {"value", "x"}},
       "invalid args `key` for command `set_desktop_setting`: invalid type: integer `5`, expected a string"},
      {std::vector<uint8_t>{'{', '}'},
       "invalid args `key` for command `set_desktop_setting`: command set_desktop_setting expected a value for key "
       "key but the IPC call used a bytes payload"},
  };
  // Arguments are read key first, then value, and the first failure decides the text.
  // {"key":5,"value":"x"} reports only the key, although the value is wrong too.
  for (const auto& [body, expected] : cases) EXPECT_EQ(error_of("set_desktop_setting", body), expected);
  // After all the failures there is no settings file, the settings are still the defaults, and
  // nothing was logged.
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_EQ(settings(), halvenor::DesktopSettings{});
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(CommandsTest, UnknownKeysAreRefusedWithARecordThatNeverShowsTheKey) {
  // Case, a trailing space, a name that isn't a setting and the empty key are all refused alike.
  for (const char* key : {"Autostart", "autostart ", "theme", ""}) {
    auto reply = call("set_desktop_setting", json{{"key", key}, {"value", true}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, json("unknown key"));
  }
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, orbit::log::Level::Warn);
    EXPECT_EQ(line.target, "halvenor_desktop_lib::commands");
    // The record is one fixed text that never holds the key, so the page cannot write arbitrary
    // text into the log.
    EXPECT_EQ(line.message, "set_desktop_setting: отвергнут неизвестный ключ");
  }
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_FALSE(fs::exists(agent_file()));
}

TEST_F(CommandsTest, EveryAcceptedKeySavesEvenWithoutAChange) {
  // close_to_tray is already true by default, so nothing changes, yet the file is still written.
  auto reply = call("set_desktop_setting", json{{"key", "close_to_tray"}, {"value", true}});
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, json(nullptr));
  // The stored file: every key in declaration order, one a line.
  EXPECT_EQ(read_file(settings_file()),
            "{\n  \"autostart\": false,\n  \"close_to_tray\": true,\n  \"notifications_enabled\": true,\n"
            "  \"notification_sound\": true,\n  \"auto_check_updates\": true,\n  \"auto_download_updates\": false,\n"
            "  \"first_close_hint_shown\": false\n}");

  // autostart is skipped because it would also write the launch agent. Each other key is flipped
  // from its current value, and memory, the stored file and get_desktop_settings must then all
  // agree.
  for (auto key : halvenor::kSettingKeys) {
    if (key == "autostart") continue;
    halvenor::DesktopSettings expected = settings();
    *halvenor::setting_field(expected, key) = !*halvenor::setting_field(expected, key);
    bool value = *halvenor::setting_field(expected, key);
    EXPECT_TRUE(call("set_desktop_setting", json{{"key", std::string(key)}, {"value", value}}).ok);
    EXPECT_EQ(settings(), expected);
    json stored = json::parse(read_file(settings_file()), nullptr, false);
    for (auto k : halvenor::kSettingKeys)
      EXPECT_EQ(stored.value(std::string(k), json()), json(*halvenor::setting_field(expected, k))) << key << ": " << k;
    auto got = run("get_desktop_settings");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->dump(), halvenor::settings_to_compact_json(expected));
  }
  // No launch agent exists, since no call touched autostart.
  EXPECT_FALSE(fs::exists(agent_file()));
}

TEST_F(CommandsTest, GetDesktopSettingsRepliesInDeclarationOrder) {
  auto got = run("get_desktop_settings", json("ignored"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->dump(),
            R"({"autostart":false,"close_to_tray":true,"notifications_enabled":true,"notification_sound":true,)"
            R"("auto_check_updates":true,"auto_download_updates":false,"first_close_hint_shown":false})");
}

TEST_F(CommandsTest, APoisonedLockRefusesChangesButStillReportsTheValues) {
  auto state = m_harness->app().state<halvenor::SettingsState>();
  // The value is changed before poisoning, to show that get_desktop_settings reports what the lock
  // holds rather than the defaults.
  state->settings.lock()->notification_sound = false;
  state->settings.poison();
  // set_desktop_setting refuses before changing or saving anything.
  EXPECT_EQ(error_of("set_desktop_setting", json{{"key", "close_to_tray"}, {"value", false}}), "lock");
  EXPECT_FALSE(fs::exists(settings_file()));
  auto got = run("get_desktop_settings");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)["notification_sound"], false);
  EXPECT_EQ((**got)["close_to_tray"], true);
}

TEST_F(CommandsTest, AFailedSaveKeepsTheNewValueInMemory) {
  // The configuration folder's parent is a plain file, so the folder cannot exist.
  fs::create_directories(m_home / "Library");
  // A plain file named "Application Support" blocks the settings folder.
  std::ofstream(m_home / "Library" / "Application Support") << "x";
  auto reply = call("set_desktop_setting", json{{"key", "close_to_tray"}, {"value", false}});
  // The command still succeeds: the save failure is only logged, with the system's text, under the
  // settings target.
  EXPECT_TRUE(reply.ok);
  EXPECT_FALSE(settings().close_to_tray);
  auto got = run("get_desktop_settings");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)["close_to_tray"], false);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "halvenor_desktop_lib::settings");
  EXPECT_EQ(lines[0].message, "настройки не сохранились: Not a directory");
}

TEST_F(CommandsTest, AutostartWritesTheSettingsThenTheLaunchAgent) {
  // Enabling saves the settings and then writes both a launch agent plist naming the running
  // executable and an autostart desktop entry.
  EXPECT_TRUE(call("set_desktop_setting", json{{"key", "autostart"}, {"value", true}}).ok);
  EXPECT_TRUE(halvenor::read_settings_file(settings_file()).autostart);
  std::string plist = read_file(agent_file());
  EXPECT_NE(plist.find("<string>Halvenor</string>"), std::string::npos);
  EXPECT_NE(plist.find("<array><string>" + orbit::current_executable()->string() + "</string></array>"),
            std::string::npos);
  EXPECT_EQ(read_file(autostart_entry()), "[Desktop Entry]\nType=Application\nName=Halvenor\nExec=" +
                                              orbit::current_executable()->string() + "\nTerminal=false\n");
  EXPECT_TRUE(call("set_desktop_setting", json{{"key", "autostart"}, {"value", true}}).ok);
  // Enabling again rewrites the same content.
  EXPECT_EQ(read_file(agent_file()), plist);
  EXPECT_TRUE(call("set_desktop_setting", json{{"key", "autostart"}, {"value", false}}).ok);
  // Disabling removes both files, and disabling again succeeds with nothing left to remove.
  EXPECT_FALSE(fs::exists(agent_file()));
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_TRUE(call("set_desktop_setting", json{{"key", "autostart"}, {"value", false}}).ok);
  EXPECT_FALSE(halvenor::read_settings_file(settings_file()).autostart);
}

TEST_F(CommandsTest, AFailedLaunchAgentIsReportedWithoutRollingBack) {
  // LaunchAgents is taken by a plain file, so the launch agent cannot be written.
  std::ofstream(m_home / "Library" / "LaunchAgents") << "not a folder";

  auto reply = call("set_desktop_setting", json{{"key", "autostart"}, {"value", true}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, json("autostart failed"));
  // No rollback: memory, the file and get_desktop_settings all keep true. The log text after the
  // prefix comes from the service, so only the prefix is checked.
  EXPECT_TRUE(settings().autostart);
  EXPECT_TRUE(halvenor::read_settings_file(settings_file()).autostart);
  auto got = run("get_desktop_settings");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)["autostart"], true);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "halvenor_desktop_lib::commands");
  EXPECT_EQ(lines[0].message.rfind("autostart не переключился: ", 0), 0u) << lines[0].message;
}

TEST_F(CommandsTest, OpenLogsFolderHandsThePathToTheOpener) {
  auto reply = call("open_logs_folder", json("anything"));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, json(nullptr));
  fs::path logs = m_home / "Library" / "Logs" / "com.halvenor.desktop";
  // The opener receives the log folder's path, and the command does not create that folder.
  EXPECT_EQ(m_harness->backend().opened(), std::vector<std::string>{logs.string()});
  EXPECT_FALSE(fs::exists(logs));

  // The injected opener error is logged in full, while the page sees only "open failed".
  m_harness->backend().set_open_external_error("xdg-open: not found");
  reply = call("open_logs_folder");
  EXPECT_EQ(reply.value, json("open failed"));
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, orbit::log::Level::Warn);
  EXPECT_EQ(lines[0].message, "папка логов не открылась: xdg-open: not found");
}

TEST(PathToText, InvalidSequencesBecomeReplacementCharacters) {
  // Valid text, including multi-byte sequences, passes unchanged. Each invalid byte or run becomes
  // U+FFFD, as the cases' comments give.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/Library/Logs/com.halvenor.desktop", "/home/u/Library/Logs/com.halvenor.desktop"},
      {"/home/\xD0\xBF", "/home/\xD0\xBF"},
      {"/a\xFF/b", "/a\xEF\xBF\xBD/b"},
      {"/a\xE2\x82", "/a\xEF\xBF\xBD"},             // a cut-off sequence is one replacement
      {"/a\xED\xA0\x80", "/a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are not UTF-8
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(halvenor::path_to_text(in), out);
}

}  // namespace
