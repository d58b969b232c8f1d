// The real program in a real window (Xvfb): the boot page's offline notice, the page globals,
// the command gate, the navigation policy and the initialisation script's link handling as a
// page of the web application meets them, and set-up without the start-up update check.
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "e2e_fixture.h"
#include "test_files.h"

namespace {

using namespace halvenor::e2e;
using orbit::testing::read_file;

// The first report of the web application's pages for which `pick` holds; null when none
// came within `limit`.
orbit::json wait_for_report(const WebApp& webapp, const std::function<bool(const orbit::json&)>& pick,
                            std::chrono::milliseconds limit) {
  orbit::json found;
  (void)wait_until(
      [&] {
        for (const auto& event : webapp.events())
          if (event.is_object() && event.contains("report") && pick(event["report"])) {
            found = event["report"];
            return true;
          }
        return false;
      },
      limit);
  return found;
}

class ProgramE2E : public ProgramTest {
 protected:
  // A fresh home folder and events file for the next launch in the same test.
  void reset_home() {
    fs::remove_all(m_dir / "home");
    fs::create_directories(m_dir / "home");
    fs::remove(m_dir / "events.jsonl");
  }

  // A window-state file whose entry for "main" has this size and position, shown and not
  // maximised, as the program writes it at exit.
  void write_window_state(unsigned width, unsigned height, int x, int y) const {
    const orbit::json state = {{"main",
                                {{"width", width}, {"height", height}, {"x", x}, {"y", y}, {"prev_x", x}, {"prev_y", y},
                                 {"maximized", false}, {"visible", true}, {"decorated", true}, {"fullscreen", false}}}};
    fs::path file = settings_file().parent_path() / ".window-state.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << state.dump(2);
  }

  // Starts the program on the web application's first page and gives that page's first
  // report; null, with the reason as a failure, when none came.
  orbit::json first_page_report() {
    WebApp webapp(m_dir, "first");
    if (!webapp.ready()) {
      ADD_FAILURE() << "the web application's server did not start";
      return nullptr;
    }
    start_program(HALVENOR_E2E_PROGRAM);
    auto report = wait_for_report(webapp, [](const orbit::json& r) { return r.contains("target"); }, 20s);
    if (report.is_null()) ADD_FAILURE() << read_file(webapp.events_file()) << output();
    return report;
  }
};

TEST_F(ProgramE2E, MainOpensOnTheBootPageAndShowsTheOfflineNotice) {
  start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop");
  unsigned long main = wait_for_main();
  ASSERT_NE(main, 0u) << output();
  auto window = window_rect(main);
  ASSERT_TRUE(window);
  // The page gets 1440 x 900; the menu bar lies above it, inside the window.
  EXPECT_EQ(window->width, 1440);
  EXPECT_GT(window->height, 900);

  // No network here: the probe fails and the offline notice appears. Its button is a block
  // of #7dd3fc, which a blank window, the booting spinner or an error page never shows.
  size_t button = 0;
  auto until = std::chrono::steady_clock::now() + 7s;
  while (std::chrono::steady_clock::now() < until && button < 2000) {
    std::this_thread::sleep_for(250ms);
    button = count_colour(m_dir, *window, 0x7d, 0xd3, 0xfc);
  }
  EXPECT_GE(button, 2000u) << "the offline notice's retry button did not appear within 7 s";
  EXPECT_GE(count_colour(m_dir, *window, 0x0b, 0x13, 0x26), static_cast<size_t>(window->width * window->height / 2))
      << "the boot page's background should fill most of the window";

  m_program->stop();
  std::string log = read_file(log_file());
  EXPECT_NE(log.find("[halvenor_desktop_lib::updater][WARN] HALVENOR_UPDATER_URL некорректен: "), std::string::npos)
      << log;
}

TEST_F(ProgramE2E, TheWebApplicationMeetsThePageGlobalsTheGateAndThePolicy) {
  WebApp webapp(m_dir, "first");
  ASSERT_TRUE(webapp.ready());
  fs::path events = webapp.events_file();
  std::string origin = HALVENOR_E2E_WEB_ORIGIN;

  start_program(HALVENOR_E2E_PROGRAM);
  orbit::json first, second;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && (first.is_null() || second.is_null())) {
    std::this_thread::sleep_for(100ms);
    std::istringstream lines(read_file(events));
    for (std::string line; std::getline(lines, line);) {
      auto event = orbit::json::parse(line, nullptr, false);
      if (!event.is_object() || !event.contains("report")) continue;
      if (event["report"].contains("second")) second = event["report"];
      else first = event["report"];
    }
  }
  ASSERT_FALSE(first.is_null()) << read_file(events) << output();

  EXPECT_EQ(first["target"], origin);
  const std::string desktop = R"({"platform":"macos","arch":"x86_64","version":"0.1.0"})";
  EXPECT_EQ(first["desktop"], desktop);
  EXPECT_EQ(first["after"], desktop) << "__HALVENOR_DESKTOP__ can be neither written, deleted nor redefined";
  EXPECT_EQ(first["redefined"], false);
  EXPECT_EQ(first["frozen"], true);
  EXPECT_EQ(first["acl"], "Command desktop_info not allowed by ACL");
  EXPECT_EQ(first["version"], "0.1.0") << "the default set's commands are granted to the web origin";
  EXPECT_TRUE(first["open_result"].is_null());
  EXPECT_EQ(first["location_after_open"], origin + "/") << "the refused address never replaced the page";

  ASSERT_FALSE(second.is_null()) << "window.open of a path of the origin navigates the same window";
  EXPECT_EQ(second["second"], origin + "/second");

  // The outside address went to the system's handler, and the log shows scheme and host only.
  EXPECT_EQ(read_file(m_dir / "opened.txt"), "https://example.org/outside?q=secret-query\n");
  m_program->stop();
  std::string log = read_file(log_file());
  EXPECT_NE(log.find("[halvenor_desktop_lib][INFO] nav → системный обработчик: https://example.org\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret-query"), std::string::npos);
  EXPECT_EQ(output().find("secret-query"), std::string::npos);
}

TEST_F(ProgramE2E, LinksWithABlankTargetStayInTheWindowAndTheTargetGlobalIsThePagesOwn) {
  WebApp webapp(m_dir, "drive");
  ASSERT_TRUE(webapp.ready());
  std::string origin = HALVENOR_E2E_WEB_ORIGIN;
  start_program(HALVENOR_E2E_PROGRAM);
  ASSERT_TRUE(webapp.wait_for_page(origin + "/", 30s)) << output();

  // A page may reassign the target global; that changes only its own document, and the
  // next document gets the web origin again.
  auto reassigned = webapp.run(R"(
    window.__HALVENOR_TARGET__ = "https://elsewhere.example";
    return window.__HALVENOR_TARGET__;)");
  EXPECT_EQ(reassigned["value"], "https://elsewhere.example") << reassigned.dump();

  // A real click (a synthetic one runs the same capture-phase listener) on the text inside a
  // link with target "_blank": the same window goes to the link, no second window opens.
  auto clicked = webapp.run(R"(
    var a = document.createElement("a");
    a.href = "/stations?from=blank";
    a.target = "_blank";
    a.innerHTML = "<span id='inner'>station list</span>";
    document.body.appendChild(a);
    setTimeout(function () { document.getElementById("inner").click(); }, 100);
    return true;)");
  EXPECT_EQ(clicked["value"], true) << clicked.dump();
  ASSERT_TRUE(webapp.wait_for_page(origin + "/stations?from=blank", 20s)) << output();
  auto after = webapp.run("return [window.__HALVENOR_TARGET__, history.length];");
  EXPECT_EQ(after["value"][0], origin) << "the reassignment stayed in the document that made it";
  EXPECT_EQ(after["value"][1], 2) << "the link opened in the same window, after the first page";
}

TEST_F(ProgramE2E, WithoutAutomaticChecksSetUpChecksForNoUpdate) {
  write_settings(R"({"auto_check_updates":false})");
  start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop");
  ASSERT_NE(wait_for_main(), 0u) << output();
  // A check would log at once: the variable's address is not a URL (see the first test).
  std::this_thread::sleep_for(3s);
  m_program->stop();
  std::string log = read_file(log_file());
  EXPECT_EQ(log.find("updater"), std::string::npos) << log;
  EXPECT_EQ(output().find("updater"), std::string::npos) << output();
}

// The program started by the system to open a deep link: the set-up hook listens before the
// deep-link service's announcement of the launch's address runs, and the scheme of a launch
// argument matches in any letter case, as the event path's URL parser reads it.
TEST_F(ProgramE2E, AFirstLaunchWithADeepLinkShowsMainAtTheMappedRoute) {
  for (std::string link : {"halvenor://alerts", "HALVENOR://alerts"}) {
    SCOPED_TRACE(link);
    reset_home();
    WebApp webapp(m_dir, "first");
    ASSERT_TRUE(webapp.ready());
    start_program(HALVENOR_E2E_PROGRAM, {link});
    auto report = wait_for_report(webapp, [](const orbit::json& r) { return r.contains("route"); }, 20s);
    ASSERT_FALSE(report.is_null()) << read_file(webapp.events_file()) << output();
    EXPECT_EQ(report["route"], "/alerts");
    EXPECT_EQ(report["visible"], "visible");
    unsigned long main = main_window(m_program->pid());
    EXPECT_TRUE(main != 0 && window_viewable(main)) << "\"main\" is shown";
    m_program->stop();
    std::string log = read_file(log_file());
    EXPECT_NE(log.find("[halvenor_desktop_lib][INFO] deep link → /alerts\n"), std::string::npos) << log;
  }
}

// The page's area is the window's inner size, with the menu bar outside it: 1440 x 900 at
// the default size, and the minimum of 1000 x 640 holds for the page even when a saved
// window state asks for less.
TEST_F(ProgramE2E, ThePageGetsTheInnerSizeAtTheDefaultSize) {
  auto report = first_page_report();
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["inner"], orbit::json::array({1440, 900}));
}

// A saved window state below the minimum: the window is restored to the smallest size it may
// have, and the page gets 1000 x 640 from the first document of the web application on.
TEST_F(ProgramE2E, ThePageNeverGetsLessThanTheMinimum) {
  write_window_state(800, 500, 0, 0);
  auto report = first_page_report();
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["inner"], orbit::json::array({1000, 640})) << output();
}

// A saved size above the minimum and a position on the screen come back as they were saved:
// the window's size is the page's plus the menu bar, as the default size shows.
TEST_F(ProgramE2E, ASavedSizeAndPositionAreRestoredExactly) {
  write_window_state(1200, 800, 160, 120);
  auto report = first_page_report();
  ASSERT_FALSE(report.is_null());
  unsigned long main = main_window(m_program->pid());
  ASSERT_NE(main, 0u);
  auto window = window_rect(main);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->x, 160);
  EXPECT_EQ(window->y, 120);
  EXPECT_EQ(window->width, 1200);
  EXPECT_EQ(window->height, 800);
  ASSERT_TRUE(report["inner"].is_array()) << report.dump();
  EXPECT_EQ(report["inner"][0], 1200);
  EXPECT_LT(report["inner"][1], 800) << "the menu bar lies inside the window, above the page";
  EXPECT_GT(report["inner"][1], 640);
}

// A set-up error ends the program with status 101 after one line on standard error. Without
// a display the main window cannot be made, which is such an error.
TEST_F(ProgramE2E, ASetUpErrorEndsTheProgramWithStatus101) {
  start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop", {}, {"DISPLAY=:4242", "GDK_BACKEND=x11"});
  auto status = m_program->wait_exit(20s);
  ASSERT_TRUE(status) << "the program went on running without a window";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 101);
  EXPECT_NE(output().find("Failed to setup app: "), std::string::npos) << output();
}

}  // namespace
