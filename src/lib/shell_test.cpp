// The shell's logic on the headless backend: set-up, close-to-tray, deep links, second
// launches, the status menu and the watchdog.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "commands/commands.h"
#include "context/app_context.h"
#include "context/assets.h"
#include "headless_backend.h"
#include "lib/close_to_tray.h"
#include "lib/deep_link.h"
#include "lib/main_window.h"
#include "orbit/log.h"
#include "orbit/services/deep_link.h"
#include "orbit/services/notification.h"
#include "orbit/services/opener.h"
#include "tray/tray.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Line {
  orbit::log::Level level;
  std::string target, message;
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_home = fs::temp_directory_path() / ("halvenor-shell-test-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_home);
    fs::create_directories(m_home);
    ::setenv("HOME", m_home.c_str(), 1);
    // The deep-link service registers the test program with the desktop under HOME.
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    // No update check reaches the network: a value that is no URL ends every check.
    ::setenv("HALVENOR_UPDATER_URL", "not a url", 1);
    orbit::log::install(
        [this](orbit::log::Level level, std::string_view target, std::string_view message) {
          std::lock_guard lock(m_log_mutex);
          m_log.push_back({level, std::string(target), std::string(message)});
        },
        orbit::log::Level::Info);
  }
  void TearDown() override {
    m_harness.reset();
    orbit::log::uninstall();
    fs::remove_all(m_home);
  }

  fs::path config_dir() const { return m_home / "Library" / "Application Support" / "com.halvenor.desktop"; }

  void write_settings(const std::string& text) {
    fs::create_directories(config_dir());
    std::ofstream(config_dir() / "settings.json") << text;
  }

  void start() {
    m_clock = std::make_shared<orbit::VirtualClock>();
    auto context = halvenor::build_app_context(halvenor::make_asset_provider());
    ASSERT_TRUE(context) << context.error().message;
    auto harness = orbit::headless::Harness::start(
        [](orbit::Builder& b) {
          b.plugin(orbit::opener_service());
          b.plugin(orbit::deep_link_service());
          b.plugin(orbit::notification_service());
          b.invoke_handler([](orbit::App& app, const orbit::Invocation& call) { return halvenor::command_dispatch(app, call); });
          b.setup([](orbit::App& app) { return halvenor::setup_app(app); });
          b.on_window_event(halvenor::handle_close_to_tray);
        },
        std::move(*context), std::make_shared<orbit::Runtime>(2, m_clock));
    ASSERT_TRUE(harness) << harness.error().message;
    m_harness = std::move(*harness);
  }

  orbit::headless::HeadlessBackend& backend() { return m_harness->backend(); }
  orbit::App& app() { return m_harness->app(); }

  std::vector<orbit::NotificationSpec> wait_notifications(size_t n) {
    for (int i = 0; i < 500; ++i) {
      auto all = backend().notifications();
      if (all.size() >= n) return all;
      std::this_thread::sleep_for(2ms);
    }
    return backend().notifications();
  }

  std::vector<Line> log_lines() {
    std::lock_guard lock(m_log_mutex);
    return m_log;
  }
  bool logged(orbit::log::Level level, std::string_view target, std::string_view message) {
    for (const auto& line : log_lines())
      if (line.level == level && line.target == target && line.message == message) return true;
    return false;
  }

  fs::path m_home;
  std::shared_ptr<orbit::VirtualClock> m_clock;
  std::unique_ptr<orbit::headless::Harness> m_harness;
  std::mutex m_log_mutex;
  std::vector<Line> m_log;
};

TEST_F(ShellTest, FirstStartOpensMainOnTheBootPageWithTheStatusMenu) {
  start();
  auto main = backend().window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->spec.url, "orbit://localhost/");
  EXPECT_EQ(main->title, "Halvenor");
  EXPECT_EQ(main->geometry.width, 1440u);
  EXPECT_EQ(main->geometry.height, 900u);
  EXPECT_TRUE(main->geometry.visible);
  EXPECT_TRUE(main->geometry.focused);
  // The initialisation script is the last of the document-start scripts.
  ASSERT_FALSE(main->spec.document_start_scripts.empty());
  EXPECT_EQ(main->spec.document_start_scripts.back(),
            halvenor::desktop_init_script("macos", "x86_64", "https://app.halvenor.com"));

  auto tray = backend().tray("halvenor-tray");
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->spec.icon_is_template);
  EXPECT_EQ(tray->spec.icon.width, 44u);
  EXPECT_EQ(tray->spec.icon.height, 44u);
  std::vector<std::string> ids;
  for (const auto& item : tray->spec.menu) ids.push_back(item.kind == orbit::MenuItemSpec::Kind::Separator ? "-" : item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"open", "-", "status", "alerts", "-", "check-updates", "settings", "quit"}));
  EXPECT_EQ(tray->texts.at("status"), "Нет данных");
  EXPECT_EQ(tray->texts.at("alerts"), "Аварии: нет данных");
  EXPECT_EQ(tray->texts.at("settings"), "Настройки…");
  EXPECT_FALSE(tray->spec.menu[2].enabled);
  EXPECT_TRUE(app().state<halvenor::TrayState>());

  // The default application menu has its six submenus and no "Show All".
  auto menu = backend().app_menu();
  ASSERT_EQ(menu.size(), 6u);
  EXPECT_EQ(menu[0].text, "Halvenor");
  EXPECT_EQ(menu[1].text, "File");
  EXPECT_EQ(menu[5].text, "Help");
}

TEST_F(ShellTest, FirstCloseHidesShowsTheHintOnceAndRemembersIt) {
  write_settings(R"({"notifications_enabled": false})");
  start();
  EXPECT_TRUE(backend().request_close("main"));
  EXPECT_FALSE(backend().window("main")->geometry.visible);
  auto shown = wait_notifications(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Halvenor работает в фоне");
  EXPECT_EQ(shown[0].body,
            "Приложение продолжит следить за станциями. Открыть — из значка в меню-баре; выйти полностью — «Выйти из Halvenor».");
  EXPECT_EQ(shown[0].app_identifier, "com.halvenor.desktop");
  std::ifstream in(config_dir() / "settings.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"first_close_hint_shown\": true"), std::string::npos) << text;

  // The second close hides again without a hint and without writing the file.
  auto written = fs::last_write_time(config_dir() / "settings.json");
  backend().tray_click("halvenor-tray", "open");
  EXPECT_TRUE(backend().window("main")->geometry.visible);
  EXPECT_TRUE(backend().request_close("main"));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(backend().notifications().size(), 1u);
  EXPECT_EQ(fs::last_write_time(config_dir() / "settings.json"), written);
}

TEST_F(ShellTest, WithCloseToTrayOffTheWindowClosesAndTheProgramEnds) {
  write_settings(R"({"close_to_tray": false})");
  start();
  EXPECT_FALSE(backend().request_close("main"));
  EXPECT_EQ(m_harness->wait_exit(), 0);
  EXPECT_TRUE(backend().notifications().empty());
}

TEST_F(ShellTest, CloseWindowFromTheApplicationMenuIsACloseRequest) {
  start();
  backend().menu_action(orbit::MenuAction::CloseWindow);
  backend().sync();
  EXPECT_FALSE(backend().window("main")->geometry.visible);
  EXPECT_TRUE(backend().window("main")->exists);
}

TEST_F(ShellTest, DeepLinkEventsNavigateMainToTheRoute) {
  start();
  backend().request_close("main");  // hidden first
  app().emit("deep-link://new-url", orbit::json::array({"halvenor://stations//abc-1_2/"}));
  backend().sync();
  backend().sync();
  auto main = backend().window("main");
  EXPECT_TRUE(main->geometry.visible);
  ASSERT_FALSE(main->navigations.empty());
  EXPECT_EQ(main->navigations.back(), "https://app.halvenor.com/stations/abc-1_2");
  EXPECT_TRUE(logged(orbit::log::Level::Info, "halvenor_desktop_lib", "deep link → /stations/abc-1_2"));

  // One element that is no address spoils the whole event, silently.
  size_t before = backend().window("main")->navigations.size();
  app().emit("deep-link://new-url", orbit::json::array({"halvenor://alerts", "::not a url"}));
  backend().sync();
  EXPECT_EQ(backend().window("main")->navigations.size(), before);
}

TEST_F(ShellTest, RejectedDeepLinksAreLoggedWithoutTheirText) {
  start();
  halvenor::handle_deep_link(app(), "halvenor://stations/ABC");
  backend().sync();
  EXPECT_TRUE(logged(orbit::log::Level::Warn, "halvenor_desktop_lib", "deep link отвергнут валидацией"));
  for (const auto& line : log_lines()) EXPECT_EQ(line.message.find("ABC"), std::string::npos);
}

TEST_F(ShellTest, SecondLaunchShowsMainAndFollowsOnlyTheFirstAddress) {
  start();
  backend().request_close("main");
  halvenor::on_second_instance(app(), {"/usr/bin/halvenor-desktop", "--flag", "halvenor://alerts", "halvenor://settings"},
                               "/tmp");
  backend().sync();
  auto main = backend().window("main");
  EXPECT_TRUE(main->geometry.visible);
  ASSERT_EQ(main->navigations.size(), 1u);
  EXPECT_EQ(main->navigations[0], "https://app.halvenor.com/alerts");

  // The prefix test is case-sensitive: an upper-case scheme only shows the window.
  halvenor::on_second_instance(app(), {"/usr/bin/halvenor-desktop", "HALVENOR://alerts"}, "");
  backend().sync();
  EXPECT_EQ(backend().window("main")->navigations.size(), 1u);
}

TEST_F(ShellTest, StatusMenuActions) {
  start();
  backend().request_close("main");
  backend().tray_click("halvenor-tray", "settings");
  backend().sync();
  auto main = backend().window("main");
  EXPECT_TRUE(main->geometry.visible);
  ASSERT_FALSE(main->navigations.empty());
  EXPECT_EQ(main->navigations.back(), "https://app.halvenor.com/settings");

  backend().tray_click("halvenor-tray", "status");  // disabled line: nothing
  size_t hints = wait_notifications(1).size();
  backend().tray_click("halvenor-tray", "quit");
  EXPECT_EQ(m_harness->wait_exit(), 0);
  EXPECT_TRUE(logged(orbit::log::Level::Info, "halvenor_desktop_lib::tray", "выход по команде из tray"));
  EXPECT_EQ(backend().notifications().size(), hints) << "quit never shows the first-close hint";
}

TEST_F(ShellTest, WatchdogMarksTheStatusStaleAfterMoreThan720Seconds) {
  start();
  auto tray = app().state<halvenor::TrayState>();
  ASSERT_TRUE(tray);
  // The watchdog sleeps 120 s before each check; with no report it changes nothing.
  ASSERT_TRUE(m_clock->wait_for_sleepers(1));
  for (int i = 0; i < 7; ++i) {
    m_clock->advance(halvenor::STALE_CHECK_PERIOD);
    ASSERT_TRUE(m_clock->wait_for_sleepers(1));
  }
  backend().sync();
  EXPECT_EQ(backend().tray("halvenor-tray")->texts.at("status"), "Нет данных");

  *tray->last_update.lock() = halvenor::LastUpdate{m_clock->now(), "12:34"};
  // Exactly 720 s is not stale.
  halvenor::stale_check(*tray, m_clock->now() + halvenor::STALE_AFTER);
  backend().sync();
  EXPECT_EQ(backend().tray("halvenor-tray")->texts.at("status"), "Нет данных");
  halvenor::stale_check(*tray, m_clock->now() + halvenor::STALE_AFTER + std::chrono::nanoseconds(1));
  backend().sync();
  EXPECT_EQ(backend().tray("halvenor-tray")->texts.at("status"), "Нет связи с Halvenor · данные 12:34");

  // A clock reading before the stamp counts as no time.
  (void)tray->status_item.set_text("x");
  backend().sync();
  halvenor::stale_check(*tray, m_clock->now() - 1000s);
  backend().sync();
  EXPECT_EQ(backend().tray("halvenor-tray")->texts.at("status"), "x");

  // And the loop itself does it on its own schedule.
  for (int i = 0; i < 7; ++i) {
    m_clock->advance(halvenor::STALE_CHECK_PERIOD);
    ASSERT_TRUE(m_clock->wait_for_sleepers(1));
  }
  backend().sync();
  EXPECT_EQ(backend().tray("halvenor-tray")->texts.at("status"), "Нет связи с Halvenor · данные 12:34");
  EXPECT_EQ(backend().tray("halvenor-tray")->texts.at("alerts"), "Аварии: нет данных");
}

TEST(DeepLinkMapping, HostsAndSegments) {
  using halvenor::deep_link_action;
  auto route = [](std::string_view text) -> std::string {
    auto action = deep_link_action(text);
    if (auto* r = std::get_if<std::string>(&action)) return *r;
    if (std::holds_alternative<halvenor::UpdateAction>(action)) return "update";
    return "rejected";
  };
  std::string id64(64, 'a');
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"halvenor://alerts", "/alerts"},
      {"halvenor://alerts?x=1#frag", "/alerts"},
      {"halvenor://stations", "/stations"},
      {"halvenor://stations/" + id64, "/stations/" + id64},
      {"halvenor://stations/" + id64 + "a", "rejected"},
      {"halvenor://stations/Abc", "rejected"},
      {"halvenor://stations/a.b", "rejected"},
      {"halvenor://stations/a/b", "rejected"},
      {"halvenor://stations//abc/", "/stations/abc"},
      {"halvenor://settings", "/settings"},
      {"halvenor://dashboard", "/stations"},
      {"halvenor://update", "update"},
      {"halvenor://update/now", "rejected"},
      {"halvenor:alerts", "rejected"},
      {"halvenor://unknown", "rejected"},
      {"https://alerts", "rejected"},
      {"HALVENOR://alerts", "/alerts"},
      {"halvenor://stations/%2E%2E", "rejected"},
      {"halvenor://stations/..", "rejected"},
      {"halvenor://alerts/?q=%2e", "rejected"},
  };
  for (const auto& c : cases) EXPECT_EQ(route(c.text), c.expected) << c.text;
  EXPECT_TRUE(halvenor::is_valid_station_id("abc-1_2"));
  EXPECT_FALSE(halvenor::is_valid_station_id(""));
  EXPECT_FALSE(halvenor::is_valid_station_id("é"));
}

}  // namespace
