// The real program's main window as the user closes it and launches the program again:
// close-to-tray with its one-time hint on the session bus, closing for real, and the second
// launch that hands over to the running program.
#include <string>
#include <thread>

#include "e2e_fixture.h"
#include "test_files.h"

namespace {

using namespace halvenor::e2e;
using orbit::testing::read_file;

constexpr const char* kHintTitle = "Halvenor работает в фоне";
constexpr const char* kHintBody =
    "Приложение продолжит следить за станциями. Открыть — из значка в меню-баре; выйти полностью — «Выйти из "
    "Halvenor».";

class WindowE2E : public ProgramTest {
 protected:
  // Sends the close request of the window's close button and waits until "main" is hidden.
  bool close_main(unsigned long main) {
    request_close(main);
    return wait_until([&] { return !window_viewable(main); }, 10s);
  }
};

TEST_F(WindowE2E, ClosingHidesMainAndTheFirstCloseOnlyShowsTheHint) {
  DesktopBus bus(m_dir);
  ASSERT_TRUE(bus.ready());
  start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop");
  unsigned long main = wait_for_main();
  ASSERT_NE(main, 0u) << output();
  ASSERT_FALSE(std::filesystem::exists(settings_file()));

  ASSERT_TRUE(close_main(main)) << "the close button hides \"main\"";
  ASSERT_TRUE(wait_until([&] { return !bus.notifications().empty(); }, 10s)) << output();
  auto hint = bus.notifications().front();
  EXPECT_EQ(hint["summary"], kHintTitle);
  EXPECT_EQ(hint["body"], kHintBody);
  EXPECT_EQ(hint["app_name"], "com.halvenor.desktop");
  EXPECT_FALSE(hint["hints"].contains("sound-file") || hint["hints"].contains("sound-name")) << hint.dump();
  EXPECT_TRUE(hint["actions"].empty()) << hint.dump();
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(settings_file()); }, 5s));
  auto saved = orbit::json::parse(read_file(settings_file()), nullptr, false);
  EXPECT_EQ(saved.value("first_close_hint_shown", false), true) << read_file(settings_file());
  EXPECT_EQ(saved.value("close_to_tray", false), true) << "the other settings keep their defaults";
  std::string settings = read_file(settings_file());

  // The program goes on in the menu bar; it is still running.
  EXPECT_FALSE(m_program->wait_exit(500ms));
  m_program->stop();

  // The next run shows "main" again (it is created visible), and closing it shows no hint.
  start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop");
  main = wait_for_main();
  ASSERT_NE(main, 0u) << "after a hide and an exit the next start still shows \"main\"\n" << output();
  ASSERT_TRUE(close_main(main));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(bus.notifications().size(), 1u) << "the hint is shown once, ever";
  EXPECT_EQ(read_file(settings_file()), settings) << "a later close writes nothing";
}

TEST_F(WindowE2E, WithCloseToTrayOffClosingEndsTheProgram) {
  DesktopBus bus(m_dir);
  ASSERT_TRUE(bus.ready());
  write_settings(R"({"autostart":false,"close_to_tray":false,"notifications_enabled":true,)"
                 R"("notification_sound":true,"auto_check_updates":true,"auto_download_updates":false,)"
                 R"("first_close_hint_shown":false})");
  std::string settings = read_file(settings_file());
  start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop");
  unsigned long main = wait_for_main();
  ASSERT_NE(main, 0u) << output();
  ASSERT_TRUE(wait_until([&] { return bus.has_status_icon(); }, 10s)) << "the menu-bar icon is on the bus";

  request_close(main);
  auto status = m_program->wait_exit(10s);
  ASSERT_TRUE(status) << "closing the last window ends the program\n" << output();
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_TRUE(bus.notifications().empty());
  EXPECT_EQ(read_file(settings_file()), settings);
}

TEST_F(WindowE2E, ASecondLaunchShowsTheHiddenMainTouchingNoFileAndFollowsItsDeepLink) {
  DesktopBus bus(m_dir);
  WebApp webapp(m_dir, "drive");
  ASSERT_TRUE(bus.ready() && webapp.ready());
  std::string origin = HALVENOR_E2E_WEB_ORIGIN;
  start_program(HALVENOR_E2E_PROGRAM);
  unsigned long main = wait_for_main();
  ASSERT_NE(main, 0u) << output();
  ASSERT_TRUE(webapp.wait_for_page(origin + "/", 30s)) << output();
  ASSERT_TRUE(close_main(main));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(settings_file()); }, 5s));
  std::this_thread::sleep_for(500ms);
  std::string log = read_file(log_file());
  std::string settings = read_file(settings_file());
  ASSERT_FALSE(log.empty());

  auto second = launch(HALVENOR_E2E_PROGRAM, {}, m_dir / "second.out");
  auto status = second->wait_exit(15s);
  ASSERT_TRUE(status) << "a second launch hands over and ends";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(read_file(m_dir / "second.out").find("[halvenor_desktop_lib"), std::string::npos)
      << read_file(m_dir / "second.out");
  EXPECT_TRUE(wait_until([&] { return window_viewable(main); }, 10s)) << "the first instance shows \"main\"";
  EXPECT_TRUE(wait_until([&] { return window_focused(main); }, 5s)) << "and gives it the focus";
  EXPECT_EQ(read_file(log_file()), log) << "the second launch leaves the log as it was";
  EXPECT_EQ(read_file(settings_file()), settings) << "and the settings file";
  EXPECT_FALSE(webapp.requested("/alerts"));

  // Hidden again, then a second launch with a deep link among other arguments: "main" is
  // shown and goes to the link's route; only the first link counts.
  ASSERT_TRUE(close_main(main));
  second = launch(HALVENOR_E2E_PROGRAM, {"--verbose", "halvenor://alerts", "halvenor://settings"},
                  m_dir / "second.out");
  status = second->wait_exit(15s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(wait_until([&] { return window_viewable(main); }, 10s));
  EXPECT_TRUE(webapp.wait_for_page(origin + "/alerts", 20s)) << output();
  EXPECT_FALSE(webapp.requested("/settings"));
  EXPECT_EQ(read_file(settings_file()), settings);
  EXPECT_NE(read_file(log_file()).find("[halvenor_desktop_lib][INFO] deep link → /alerts\n"), std::string::npos)
      << read_file(log_file());
}

}  // namespace
