// The real program's menu-bar icon and status menu as the desktop sees them on the session
// bus, the status and alert commands of a local page, and the refusal of the same commands
// to the web origin's pages.
#include <string>
#include <thread>

#include "e2e_fixture.h"
#include "test_files.h"

namespace {

using namespace halvenor::e2e;
using orbit::testing::read_file;

class StatusMenuE2E : public ProgramTest {
 protected:
  void start(const std::string& start_page) {
    m_bus = std::make_unique<DesktopBus>(m_dir);
    m_webapp = std::make_unique<WebApp>(m_dir, start_page);
    ASSERT_TRUE(m_bus->ready() && m_webapp->ready());
    // Nothing listens on port 9 here, so every update check fails at once; the program runs
    // from a bundle, as updates need.
    start_program(in_bundle(HALVENOR_E2E_PROGRAM), {}, {"HALVENOR_UPDATER_URL=https://127.0.0.1:9/latest.json"});
    m_main = wait_for_main();
    ASSERT_NE(m_main, 0u) << output();
    ASSERT_TRUE(wait_until([&] { return m_bus->has_status_icon(); }, 15s)) << output();
  }

  // The label of the menu item at `index`, once it reads `expected` (the menu's texts are
  // set on the main thread after the command has replied).
  std::string label_when(size_t index, const std::string& expected) {
    std::string label;
    wait_until(
        [&] {
          orbit::json menu = m_bus->menu();
          label = menu.is_array() && menu.size() > index ? menu[index].value("label", "") : "";
          return label == expected;
        },
        5s);
    return label;
  }

  orbit::json invoke(const std::string& command, const std::string& args) {
    return m_webapp->run("return await window.__ORBIT__.core.invoke(\"" + command + "\", " + args + ");");
  }

  std::unique_ptr<DesktopBus> m_bus;
  std::unique_ptr<WebApp> m_webapp;
  unsigned long m_main = 0;
};

TEST_F(StatusMenuE2E, TheMenuOnTheBusOpensMainChecksForUpdatesAndQuits) {
  start("drive");
  struct Item {
    const char* label;
    bool enabled;
    bool separator;
  };
  const Item expected[] = {
      {"Открыть Halvenor", true, false},  {"", true, true},
      {"Нет данных", false, false},       {"Аварии: нет данных", false, false},
      {"", true, true},                   {"Проверить обновления", true, false},
      {"Настройки…", true, false},        {"Выйти из Halvenor", true, false},
  };
  orbit::json menu = m_bus->menu();
  ASSERT_TRUE(menu.is_array()) << output();
  ASSERT_EQ(menu.size(), std::size(expected)) << menu.dump();
  for (size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(menu[i].dump());
    EXPECT_EQ(menu[i]["separator"], expected[i].separator);
    if (expected[i].separator) continue;
    EXPECT_EQ(menu[i]["label"], expected[i].label);
    EXPECT_EQ(menu[i]["enabled"], expected[i].enabled);
    EXPECT_EQ(menu[i]["visible"], true);
  }

  // "Открыть Halvenor" brings the hidden window back.
  request_close(m_main);
  ASSERT_TRUE(wait_until([&] { return !window_viewable(m_main); }, 10s));
  ASSERT_TRUE(m_bus->click("Открыть Halvenor"));
  EXPECT_TRUE(wait_until([&] { return window_viewable(m_main); }, 10s));

  // "Проверить обновления" runs a check that the user hears about, here its failure.
  size_t before = m_bus->notifications().size();
  ASSERT_TRUE(m_bus->click("Проверить обновления"));
  ASSERT_TRUE(wait_until([&] { return m_bus->notifications().size() > before; }, 20s)) << read_file(log_file());
  auto failed = m_bus->notifications().back();
  EXPECT_EQ(failed["summary"], "Не удалось проверить обновления");
  EXPECT_EQ(failed["body"], "Сервер обновлений недоступен. Попробуйте позже.");
  EXPECT_NE(read_file(log_file()).find("[halvenor_desktop_lib::updater][WARN] проверка обновлений не удалась: "),
            std::string::npos)
      << read_file(log_file());

  // "Выйти из Halvenor" ends the program with status 0 and says so in the log.
  ASSERT_TRUE(m_bus->click("Выйти из Halvenor"));
  auto status = m_program->wait_exit(10s);
  ASSERT_TRUE(status) << output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_NE(read_file(log_file()).find("[halvenor_desktop_lib::tray][INFO] выход по команде из tray\n"),
            std::string::npos)
      << read_file(log_file());
}

TEST_F(StatusMenuE2E, ALocalPageReportsStatusAndAlertsWhichTheWebOriginMayNot) {
  start("local");
  ASSERT_TRUE(m_webapp->wait_for_page("orbit://localhost/e2e.html", 30s)) << output();

  // The status lines, read back over the bus.
  auto reply = invoke("update_tray_status", R"({status: {n_stations: 12, crit: 2, warn: 3, updated_hhmm: "09:41"}})");
  EXPECT_TRUE(reply.contains("value") && reply["value"].is_null()) << reply.dump();
  EXPECT_EQ(label_when(2, "Станций: 12 · обновлено 09:41"), "Станций: 12 · обновлено 09:41");
  EXPECT_EQ(label_when(3, "Аварии: 2 крит · 3 предупр."), "Аварии: 2 крит · 3 предупр.");
  reply = invoke("update_tray_status", R"({status: [10000, 0, 0, ""]})");
  EXPECT_TRUE(reply.contains("value")) << reply.dump();
  EXPECT_EQ(label_when(2, "Станций: 10000 · обновлено "), "Станций: 10000 · обновлено ");
  EXPECT_EQ(label_when(3, "Аварий нет"), "Аварий нет");
  reply = invoke("update_tray_status", R"({status: {n_stations: 10001, crit: 1, warn: 1, updated_hhmm: "10:00"}})");
  EXPECT_EQ(reply["error"], "bad payload");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m_bus->menu()[2]["label"], "Станций: 10000 · обновлено ") << "a refused report changes nothing";
  EXPECT_EQ(m_bus->menu()[2]["enabled"], false);

  // An alert reaches the notification server with its texts exactly as given, markup-like
  // characters included.
  const std::string title = "Авария <b>насос</b> & «ёмкость»";
  const std::string body = "Станция 7: давление <i>выше</i> 5 &amp; растёт";
  reply = invoke("notify_alert", orbit::json{{"title", title}, {"body", body}, {"route", "/alerts"}}.dump());
  EXPECT_TRUE(reply.contains("value") && reply["value"].is_null()) << reply.dump();
  ASSERT_TRUE(wait_until([&] { return !m_bus->notifications().empty(); }, 10s));
  auto alert = m_bus->notifications().back();
  EXPECT_EQ(alert["summary"], title);
  EXPECT_EQ(alert["body"], body);
  EXPECT_FALSE(alert["hints"].contains("sound-file") || alert["hints"].contains("sound-name")) << alert.dump();
  size_t shown = m_bus->notifications().size();
  reply = invoke("notify_alert", R"({title: "x", body: "", route: "/alerts/"})");
  EXPECT_EQ(reply["error"], "bad route");

  // With notifications off a valid alert is answered and shown nowhere.
  reply = invoke("set_desktop_setting", R"({key: "notifications_enabled", value: false})");
  EXPECT_TRUE(reply.contains("value")) << reply.dump();
  reply = invoke("notify_alert", R"({title: "Авария", body: "тихо", route: "/stations/abc-1_2"})");
  EXPECT_TRUE(reply.contains("value") && reply["value"].is_null()) << reply.dump();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(m_bus->notifications().size(), shown);

  // A page of the web origin is refused both commands before they run.
  reply = invoke("set_desktop_setting", R"({key: "notifications_enabled", value: true})");
  EXPECT_TRUE(reply.contains("value")) << reply.dump();
  std::string origin = HALVENOR_E2E_WEB_ORIGIN;
  m_webapp->run("setTimeout(function () { window.location.href = window.__HALVENOR_TARGET__ + '/drive'; }, 50);");
  ASSERT_TRUE(m_webapp->wait_for_page(origin + "/drive", 20s)) << output();
  reply = invoke("notify_alert", R"({title: "Авария", body: "с веба", route: "/alerts"})");
  EXPECT_EQ(reply["error"], "Command notify_alert not allowed by ACL");
  reply = invoke("update_tray_status", R"({status: {n_stations: 1, crit: 0, warn: 0, updated_hhmm: "11:00"}})");
  EXPECT_EQ(reply["error"], "Command update_tray_status not allowed by ACL");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(m_bus->notifications().size(), shown);
  EXPECT_EQ(m_bus->menu()[2]["label"], "Станций: 10000 · обновлено ");
}

}  // namespace
