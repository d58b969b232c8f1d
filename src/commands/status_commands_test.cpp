// The status and alert commands through the gate and the dispatcher, on the headless backend.
#include "commands/status_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "commands/commands.h"
#include "context/app_context.h"
#include "context/assets.h"
#include "headless_backend.h"
#include "lib/main_window.h"
#include "orbit/log.h"
#include "orbit/services/notification.h"
#include "tray/tray.h"

namespace fs = std::filesystem;
using orbit::json;
using namespace std::chrono_literals;

namespace {

// Each test gets its own HOME under the temp directory, named from the pid and the test name. It
// also gets a log sink and a headless harness that each test starts itself.
class StatusCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_home = fs::temp_directory_path() / ("halvenor-status-test-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same pid and test name.
    fs::remove_all(m_home);
    fs::create_directories(m_home);
    ::setenv("HOME", m_home.c_str(), 1);
    ::setenv("HALVENOR_UPDATER_URL", "not a url", 1);
    // The sink keeps only Warn messages from the commands target. The mutex is needed because the
    // runtime's two workers may log while the test thread reads m_warnings.
    orbit::log::install(
        [this](orbit::log::Level level, std::string_view target, std::string_view message) {
          std::lock_guard lock(m_log_mutex);
          if (level == orbit::log::Level::Warn && target == "halvenor_desktop_lib::commands")
            m_warnings.push_back(std::string(message));
        },
        orbit::log::Level::Info);
  }
  void TearDown() override {
    // The harness is stopped first, while the sink and the home directory it may still use exist.
    m_harness.reset();
    orbit::log::uninstall();
    fs::remove_all(m_home);
  }

  // A non-empty settings text is written to the settings file under the test HOME before the app
  // starts, so setup_app loads it.
  void start(const std::string& settings = "") {
    if (!settings.empty()) {
      fs::path dir = m_home / "Library" / "Application Support" / "com.halvenor.desktop";
      fs::create_directories(dir);
      std::ofstream(dir / "settings.json") << settings;
    }
    // A virtual clock is shared with a two-thread runtime, so time only moves when a test passes
    // explicit instants.
    m_clock = std::make_shared<orbit::VirtualClock>();
    auto context = halvenor::build_app_context(halvenor::make_asset_provider());
    ASSERT_TRUE(context);
    auto harness = orbit::headless::Harness::start(
        [](orbit::Builder& b) {
          b.plugin(orbit::notification_service());
          // The production dispatcher and set-up hook are used, so calls take the same path
          // through the gate as in the shell.
          b.invoke_handler([](orbit::App& app, const orbit::Invocation& call) { return halvenor::command_dispatch(app, call); });
          b.setup([](orbit::App& app) { return halvenor::setup_app(app); });
        },
        std::move(*context), std::make_shared<orbit::Runtime>(2, m_clock));
    ASSERT_TRUE(harness) << harness.error().message;
    m_harness = std::move(*harness);
  }

  orbit::headless::PageReply call(const std::string& command, json args) {
    // Calls come from "main" at the app's own origin. An unanswered call fails the test, and a
    // placeholder reply lets the caller's checks still run.
    auto reply = m_harness->backend().page_call("main", "orbit://localhost", command, std::move(args));
    EXPECT_TRUE(reply) << command << " was never answered";
    return reply.value_or(orbit::headless::PageReply{false, json("unanswered")});
  }

  std::string status_text(const std::string& item) {
    // Syncs the backend first so the texts reflect changes still pending.
    m_harness->backend().sync();
    return m_harness->backend().tray("halvenor-tray")->texts.at(item);
  }

  size_t warnings() {
    std::lock_guard lock(m_log_mutex);
    return m_warnings.size();
  }

  fs::path m_home;
  std::shared_ptr<orbit::VirtualClock> m_clock;
  std::unique_ptr<orbit::headless::Harness> m_harness;
  std::mutex m_log_mutex;
  std::vector<std::string> m_warnings;
};

// Builds the object form of the `status` argument.
json status(json n, json crit, json warn, json hhmm) {
  return json{{"status", {{"n_stations", n}, {"crit", crit}, {"warn", warn}, {"updated_hhmm", hhmm}}}};
}

// All cases run in order against one app. Reader errors carry the dispatcher's wrapper prefix,
// while limit failures come from the command body as a bare "bad payload".
TEST_F(StatusCommandsTest, UpdateTrayStatusChecksItsInputBeforeAnyEffect) {
  start();
  const std::string wrapper = "invalid args `status` for command `update_tray_status`: ";
  struct Case {
    json args;
    bool ok;
    std::string error;
  } cases[] = {
      {status(10000, 0, 0, "12:34:56"), true, ""},
      {status(10001, 0, 0, "12:34"), false, "bad payload"},
      {status(1, 0, 0, "абвгд"), false, "bad payload"},
      {status(1, 1.0, 0, "x"), false, wrapper + "invalid type: floating point `1.0`, expected u32"},
      {status(1, -1, 0, "x"), false, wrapper + "invalid value: integer `-1`, expected u32"},
      {status(1, 4294967296ULL, 0, "x"), false, wrapper + "invalid value: integer `4294967296`, expected u32"},
      {status(1, 0, 0, 5), false, wrapper + "invalid type: integer `5`, expected a string"},
      {json{{"status", {{"n_stations", 1}, {"warn", 0}, {"updated_hhmm", ""}}}}, false, wrapper + "missing field `crit`"},
      {json{{"status", json::array({1, 2, 3})}}, false, wrapper + "invalid length 3, expected struct TrayStatus with 4 elements"},
      {json{{"status", json::array({1, 2, 3, "x", 5})}}, false, wrapper + "invalid length 5, expected fewer elements in array"},
      {json{{"status", "x"}}, false, wrapper + "invalid type: string \"x\", expected struct TrayStatus"},
      {json::object(), false, wrapper + "command update_tray_status missing required key status"},
  };
  for (const auto& c : cases) {
    auto reply = call("update_tray_status", c.args);
    EXPECT_EQ(reply.ok, c.ok) << c.args.dump();
    if (c.ok) EXPECT_TRUE(reply.value.is_null());
    else EXPECT_EQ(reply.value, c.error) << c.args.dump();
  }
  // Only the first, accepted report changed the menu.
  EXPECT_EQ(status_text("status"), "Станций: 10000 · обновлено 12:34:56");
  EXPECT_EQ(status_text("alerts"), "Аварий нет");
  // No refused payload is logged.
  EXPECT_EQ(warnings(), 0u) << "nothing is logged on any path";
}

TEST_F(StatusCommandsTest, AlertLinesAndTheWatchdogStamp) {
  start();
  // Array form with an empty time, which is accepted. warn 1 with crit 0 selects the formatted
  // alerts line.
  EXPECT_TRUE(call("update_tray_status", json{{"status", json::array({3, 0, 1, ""})}}).ok);
  EXPECT_EQ(status_text("status"), "Станций: 3 · обновлено ");
  EXPECT_EQ(status_text("alerts"), "Аварии: 0 крит · 1 предупр.");

  auto tray = m_harness->app().state<halvenor::TrayState>();
  // One second past STALE_AFTER from the stamp makes the line stale.
  halvenor::stale_check(*tray, m_clock->now() + halvenor::STALE_AFTER + 1s);
  EXPECT_EQ(status_text("status"), "Нет связи с Halvenor · данные ");
  // A new report replaces the stale line at once and renews the stamp. (The clock stays put:
  // the watchdog itself must not wake in between.)
  EXPECT_TRUE(call("update_tray_status", status(2, 5, 7, "10:00")).ok);
  EXPECT_EQ(status_text("status"), "Станций: 2 · обновлено 10:00");
  EXPECT_EQ(status_text("alerts"), "Аварии: 5 крит · 7 предупр.");
  // The renewed stamp is the current clock time, so exactly STALE_AFTER later leaves the line
  // unchanged.
  halvenor::stale_check(*tray, m_clock->now() + halvenor::STALE_AFTER);
  EXPECT_EQ(status_text("status"), "Станций: 2 · обновлено 10:00");
}

TEST_F(StatusCommandsTest, NotifyAlertLimitsAndRoutes) {
  start();
  std::string emoji120, emoji121;
  // count_chars counts each four-byte sequence as one character. So 120 of them are 480 bytes, yet
  // exactly at TITLE_MAX_CHARS; emoji121 is one over.
  for (int i = 0; i < 120; ++i) emoji120 += "\xF0\x9F\x9A\xA8";
  emoji121 = emoji120 + "\xF0\x9F\x9A\xA8";
  struct Case {
    std::string title, body, route, reply;  // reply "" means null
  } cases[] = {
      {emoji120, "", "/alerts", ""},
      {" ", std::string(400, 'b'), "/stations/abc-1_2", ""},
      {emoji121, "", "/alerts", "bad payload"},
      {"", "", "/alerts", "bad payload"},
      {"t", std::string(401, 'b'), "/alerts", "bad payload"},
      {"t", "", "/stations/", "bad route"},
      {"t", "", "/stations/ABC", "bad route"},
      {"t", "", "/alerts/", "bad route"},
      {"t", "", "/alerts?x=1", "bad route"},
      {"t", "", "/stations/" + std::string(65, 'a'), "bad route"},
      {"", "", "/nowhere", "bad payload"},  // the title decides; the route is not looked at
      // U+0000 cannot be shown as given: refused, never cut short.
      {std::string("a\0b", 3), "", "/alerts", "bad payload"},
      {"t", std::string("body\0hidden", 11), "/alerts", "bad payload"},
  };
  // shown counts the expected successes; routes_refused counts the expected warnings, one per "bad
  // route".
  size_t shown = 0, routes_refused = 0;
  for (const auto& c : cases) {
    auto reply = call("notify_alert", json{{"title", c.title}, {"body", c.body}, {"route", c.route}});
    if (c.reply.empty()) {
      EXPECT_TRUE(reply.ok) << c.title << " " << c.route << " " << reply.value.dump();
      ++shown;
    } else {
      EXPECT_EQ(reply.value, c.reply) << c.title.size() << " " << c.route;
    }
    if (c.reply == "bad route") ++routes_refused;
  }
  // Notifications arrive asynchronously, so this polls for up to about one second.
  for (int i = 0; i < 500 && m_harness->backend().notifications().size() < shown; ++i) std::this_thread::sleep_for(2ms);
  auto notes = m_harness->backend().notifications();
  ASSERT_EQ(notes.size(), shown);
  // Notifications keep the order of the accepted calls.
  EXPECT_EQ(notes[0].title, emoji120);
  EXPECT_EQ(notes[1].title, " ");
  EXPECT_EQ(warnings(), routes_refused);
  std::lock_guard lock(m_log_mutex);
  for (const auto& w : m_warnings) EXPECT_EQ(w, "notify_alert: отвергнут маршрут вне whitelist");

  // The dispatcher refuses a missing key before the command body runs.
  EXPECT_EQ(call("notify_alert", json{{"body", ""}, {"route", "/alerts"}}).value,
            "invalid args `title` for command `notify_alert`: command notify_alert missing required key title");
}

TEST_F(StatusCommandsTest, NotificationsOffShowNothingButStillCheckInput) {
  // With notifications off, valid input is still accepted and a bad route still refused. The sleep
  // gives any wrongly shown notification time to appear.
  start(R"({"notifications_enabled": false})");
  EXPECT_TRUE(call("notify_alert", json{{"title", "t"}, {"body", "b"}, {"route", "/alerts"}}).ok);
  EXPECT_EQ(call("notify_alert", json{{"title", "t"}, {"body", "b"}, {"route", "/x"}}).value, "bad route");
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(m_harness->backend().notifications().empty());
}

TEST_F(StatusCommandsTest, RemotePagesCannotReachTheShellsCommands) {
  // A remote origin is stopped by the ACL before the command runs, so the menu keeps its initial
  // text.
  start();
  auto reply = m_harness->backend().page_call("main", "https://app.halvenor.com", "update_tray_status",
                                              status(1, 0, 0, ""));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, "Command update_tray_status not allowed by ACL");
  EXPECT_EQ(status_text("status"), "Нет данных");
}

TEST(StatusCommands, RouteRuleAndCharacterCount) {
  EXPECT_TRUE(halvenor::is_allowed_alert_route("/settings"));
  EXPECT_FALSE(halvenor::is_allowed_alert_route("/Settings"));
  // One ASCII byte, one two-byte and one four-byte sequence make 3.
  EXPECT_EQ(halvenor::count_chars("a\xD0\xB1\xF0\x9F\x9A\xA8"), 3u);
}

}  // namespace
