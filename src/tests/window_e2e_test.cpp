// The real program's main window as the user closes it and launches the program again:
// close-to-tray with its one-time hint on the session bus, closing for real, the second
// launch that hands over to the running program, the geometry that the window-state file
// keeps across a quit from the status menu, and the menu-bar icon's picture and folder.
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "e2e_fixture.h"
#include "test_files.h"

// Last: Xlib defines macros (None, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace halvenor::e2e;
using orbit::testing::read_file;

constexpr const char* kHintTitle = "Halvenor работает в фоне";
constexpr const char* kHintBody =
    "Приложение продолжит следить за станциями. Открыть — из значка в меню-баре; выйти полностью — «Выйти из "
    "Halvenor».";

constexpr const char* kQuit = "Выйти из Halvenor";

// One request to the display for the window manager's state of `window`: WM_STATE (1 normal,
// 3 iconic; none when withdrawn).
std::optional<long> wm_state(unsigned long window) {
  ::Display* d = XOpenDisplay(nullptr);
  // Without a display there is no state to read, so the result is empty and a caller waiting for
  // the iconic value keeps polling until its timeout.
  if (!d) return std::nullopt;
  // Passing WM_STATE as the requested type as well means that a property of any other type yields
  // no items, so `count` stays below one and the result stays empty.
  Atom wm_state = XInternAtom(d, "WM_STATE", False), type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::optional<long> state;
  // At most two 32-bit units are read from offset 0. Xlib hands format-32 data back as an array of
  // C longs, which is why the buffer is cast to long* and its first element is taken as the state.
  if (XGetWindowProperty(d, window, wm_state, 0, 2, False, wm_state, &type, &format, &count, &after, &data) ==
          Success &&
      data && count >= 1)
    state = reinterpret_cast<long*>(data)[0];
  // The property buffer belongs to Xlib and goes back through XFree. Each call opens and closes
  // its own connection, so each poll is a fresh round trip.
  if (data) XFree(data);
  XCloseDisplay(d);
  return state;
}

// Asks the window manager to take the maximised state off `window`, as its title bar's button does.
void unmaximize(unsigned long window) {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  // In the EWMH _NET_WM_STATE message, 0 removes the listed states, 1 adds them and 2 toggles
  // them. Both maximised atoms go in one message so both axes are restored together.
  event.xclient.data.l[0] = 0;  // remove
  event.xclient.data.l[1] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False));
  event.xclient.data.l[2] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  // A source indication of 1 marks the request as coming from a normal application, as a title-bar
  // button's request would.
  event.xclient.data.l[3] = 1;
  // The message goes to the root window with the substructure masks because that is where the
  // window manager listens for such requests. Closing the display flushes the queued event before
  // the connection goes.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XCloseDisplay(d);
}

class WindowE2E : public ProgramTest {
 protected:
  // The base teardown runs first, and only then is the window manager process released, so it
  // stays up for whatever that teardown does.
  void TearDown() override {
    ProgramTest::TearDown();
    m_wm.reset();
  }

  // The window-state file sits in the same folder as the settings file, with a leading dot in its
  // name.
  fs::path state_file() const { return settings_file().parent_path() / ".window-state.json"; }
  // The given geometry is wrapped under the "main" key and replaces the whole file. Parent folders
  // are created first so this works before the program has ever run.
  void write_state(const orbit::json& main) const {
    fs::create_directories(state_file().parent_path());
    std::ofstream(state_file(), std::ios::binary) << orbit::json{{"main", main}}.dump();
  }
  orbit::json saved_main() const {
    // Parsing runs with exceptions off, so a missing or malformed file yields a non-object value.
    // In that case, or when "main" is absent, an empty json comes back.
    auto doc = orbit::json::parse(read_file(state_file()), nullptr, false);
    return doc.is_object() && doc.contains("main") ? doc["main"] : orbit::json();
  }
  // A private runtime directory, so that what the program leaves there can be seen.
  std::string runtime_env() const {
    // The XDG base-directory rules ask for a runtime folder that only its owner may enter, hence
    // owner_all and nothing for group or others.
    fs::create_directories(m_dir / "runtime");
    fs::permissions(m_dir / "runtime", fs::perms::owner_all);
    return "XDG_RUNTIME_DIR=" + (m_dir / "runtime").string();
  }
  // Starts a window manager on the display; false when it did not come up.
  bool start_window_manager(const std::string& config = {}) {
    // `--sm-disable` keeps openbox from connecting to a session manager. An optional rc.xml is
    // written into the test folder and passed with `--config-file`.
    std::vector<std::string> argv{"openbox", "--sm-disable"};
    if (!config.empty()) {
      std::ofstream(m_dir / "rc.xml") << config;
      argv.insert(argv.end(), {"--config-file", (m_dir / "rc.xml").string()});
    }
    // HOME points into the test folder, so openbox reads no configuration from the real user's
    // home.
    m_wm = std::make_unique<Process>(argv, std::vector<std::string>{"HOME=" + (m_dir / "home").string()},
                                     m_dir / "openbox.out");
    // The window manager counts as up once the root window carries _NET_SUPPORTING_WM_CHECK, for
    // which xprop prints a "window id" line. If that never appears within 10 s, the result is
    // false.
    return wait_until(
        [] { return run_output("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; },
        10s);
  }
  // Quits through the status menu as the user does, and gives the exit status.
  std::optional<int> quit_from_menu(DesktopBus& bus) {
    // No status icon within 20 s means there is no menu to click, so no exit status is reported.
    if (!wait_until([&] { return bus.has_status_icon(); }, 20s)) return std::nullopt;
    // The program may end before it answers the menu's click: that click counts too.
    if (!wait_until([&] { return bus.click(kQuit) || m_program->wait_exit(0ms).has_value(); }, 10s))
      return std::nullopt;
    // This is empty if the program has not exited within 15 s. Otherwise it holds the raw wait
    // status, which exited_zero decodes.
    return m_program->wait_exit(15s);
  }
  // This is false when there is no status, when the program was ended by a signal, or when it
  // exited with a code other than 0.
  static bool exited_zero(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

  // The openbox process; it stays null in tests that never call start_window_manager.
  std::unique_ptr<Process> m_wm;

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
  // The settings file must not exist yet, so its appearance after the close shows that the close
  // itself wrote it.
  ASSERT_FALSE(std::filesystem::exists(settings_file()));

  ASSERT_TRUE(close_main(main)) << "the close button hides \"main\"";
  ASSERT_TRUE(wait_until([&] { return !bus.notifications().empty(); }, 10s)) << output();
  auto hint = bus.notifications().front();
  EXPECT_EQ(hint["summary"], kHintTitle);
  EXPECT_EQ(hint["body"], kHintBody);
  EXPECT_EQ(hint["app_name"], "com.halvenor.desktop");
  EXPECT_FALSE(hint["hints"].contains("sound-file") || hint["hints"].contains("sound-name")) << hint.dump();
  EXPECT_TRUE(hint["actions"].empty()) << hint.dump();
  // The save may land after the notification does, so the file is waited for separately.
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(settings_file()); }, 5s));
  auto saved = orbit::json::parse(read_file(settings_file()), nullptr, false);
  EXPECT_EQ(saved.value("first_close_hint_shown", false), true) << read_file(settings_file());
  EXPECT_EQ(saved.value("close_to_tray", false), true) << "the other settings keep their defaults";
  // The exact text is kept so the second run can prove byte for byte that its close writes
  // nothing.
  std::string settings = read_file(settings_file());

  // The program goes on in the menu bar; it is still running.
  EXPECT_FALSE(m_program->wait_exit(500ms));
  m_program->stop();

  // The next run shows "main" again (it is created visible), and closing it shows no hint.
  start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop");
  main = wait_for_main();
  ASSERT_NE(main, 0u) << "after a hide and an exit the next start still shows \"main\"\n" << output();
  ASSERT_TRUE(close_main(main));
  // A short pause gives any late notification or write time to appear before the count and the
  // file are compared.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(bus.notifications().size(), 1u) << "the hint is shown once, ever";
  EXPECT_EQ(read_file(settings_file()), settings) << "a later close writes nothing";
}

TEST_F(WindowE2E, WithCloseToTrayOffClosingEndsTheProgram) {
  DesktopBus bus(m_dir);
  ASSERT_TRUE(bus.ready());
  // close_to_tray is off and first_close_hint_shown is still false. The unchanged file at the end
  // shows that a quitting close neither hints nor saves.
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
  // Any write left over from the close gets time to finish, so the log and settings snapshots
  // taken next are final.
  std::this_thread::sleep_for(500ms);
  std::string log = read_file(log_file());
  std::string settings = read_file(settings_file());
  ASSERT_FALSE(log.empty());

  // The second instance writes its output to its own file, so its lack of library log lines can be
  // checked apart from the first instance's log.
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
  // The deep links sit after an unrelated flag. Only /alerts must be followed, and /settings must
  // never be requested.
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

TEST_F(WindowE2E, HideThenQuitFromTheMenuKeepsThePlaceAndTheNextStartShowsMain) {
  DesktopBus bus(m_dir);
  ASSERT_TRUE(bus.ready());
  // The window is placed at 300,200 with size 1200x700. The wait for x == 300 below shows that the
  // saved place was applied before the hide and quit.
  write_state({{"width", 1200}, {"height", 700}, {"x", 300}, {"y", 200}, {"prev_x", 300}, {"prev_y", 200},
               {"maximized", false}, {"visible", true}, {"decorated", true}, {"fullscreen", false}});
  std::string runtime = runtime_env();
  start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop", {}, {runtime});
  unsigned long main = wait_for_main();
  ASSERT_NE(main, 0u) << output();
  ASSERT_TRUE(wait_until([&] { return window_rect(main) && window_rect(main)->x == 300; }, 10s));
  ASSERT_TRUE(wait_until([&] { return bus.has_status_icon(); }, 20s)) << output();
  ASSERT_TRUE(close_main(main));

  auto status = quit_from_menu(bus);
  ASSERT_TRUE(exited_zero(status)) << output();
  orbit::json saved = saved_main();
  EXPECT_EQ(saved.value("x", -1), 300) << saved.dump();
  EXPECT_EQ(saved.value("y", -1), 200) << saved.dump();
  EXPECT_EQ(saved.value("prev_x", -1), 300) << saved.dump();
  EXPECT_EQ(saved.value("prev_y", -1), 200) << saved.dump();
  EXPECT_EQ(saved.value("width", 0), 1200) << saved.dump();
  EXPECT_EQ(saved.value("height", 0), 700) << saved.dump();
  EXPECT_EQ(saved.value("visible", true), false) << saved.dump();
  // Folders named orbit-tray-… in the private runtime folder are the icon's. An empty list after
  // exit shows that the quit removed them.
  std::vector<std::string> left;
  for (auto& entry : fs::directory_iterator(m_dir / "runtime"))
    if (entry.path().filename().string().starts_with("orbit-tray-")) left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << "the icon's folder goes at exit: " << left.front();

  // Saved hidden: the next start shows "main" all the same, where it was.
  start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop", {}, {runtime});
  main = wait_for_main();
  ASSERT_NE(main, 0u) << "a window saved hidden is shown at the next start\n" << output();
  EXPECT_TRUE(wait_until([&] { return window_rect(main) && window_rect(main)->x == 300; }, 10s));
}

TEST_F(WindowE2E, AMaximisedOrFullscreenWindowKeepsItsNormalSize) {
  DesktopBus bus(m_dir);
  ASSERT_TRUE(bus.ready());
  ASSERT_TRUE(start_window_manager());
  for (const char* flag : {"maximized", "fullscreen"}) {
    SCOPED_TRACE(flag);
    orbit::json state = {{"width", 1200}, {"height", 700}, {"x", 100}, {"y", 100}, {"prev_x", 100},
                         {"prev_y", 100}, {"maximized", false}, {"visible", true}, {"decorated", true},
                         {"fullscreen", false}};
    state[flag] = true;
    write_state(state);
    // The icon count taken before each start lets the wait below tell this run's icon from earlier
    // ones still listed on the bus.
    size_t icons = bus.status_icons();
    start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop");
    unsigned long main = wait_for_main();
    ASSERT_NE(main, 0u) << output();
    // A width of at least 1900 is taken to mean the window covers the 1920-pixel-wide screen.
    ASSERT_TRUE(wait_until([&] { return window_rect(main) && window_rect(main)->width >= 1900; }, 10s))
        << "the window takes the screen";
    ASSERT_TRUE(wait_until([&] { return bus.status_icons() > icons; }, 20s)) << output();
    std::this_thread::sleep_for(1s);
    auto status = quit_from_menu(bus);
    ASSERT_TRUE(exited_zero(status)) << output();
    orbit::json saved = saved_main();
    // The saved state keeps the flag but holds the normal 1200x700 size, not the screen-filling
    // one, so taking the state off later has a size to return to.
    EXPECT_EQ(saved.value(flag, false), true) << saved.dump();
    EXPECT_EQ(saved.value("width", 0), 1200) << saved.dump();
    EXPECT_EQ(saved.value("height", 0), 700) << saved.dump();
  }

  // Once more maximised: taking the state off gives back the normal size.
  write_state({{"width", 1200}, {"height", 700}, {"x", 100}, {"y", 100}, {"prev_x", 100}, {"prev_y", 100},
               {"maximized", true}, {"visible", true}, {"decorated", true}, {"fullscreen", false}});
  start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop");
  unsigned long main = wait_for_main();
  ASSERT_NE(main, 0u) << output();
  ASSERT_TRUE(wait_until([&] { return window_rect(main) && window_rect(main)->width >= 1900; }, 10s));
  std::this_thread::sleep_for(1s);
  // The window manager shrinks the window back to the saved normal size. The checks expect exactly
  // 1200x700.
  unmaximize(main);
  EXPECT_TRUE(wait_until([&] { return window_rect(main) && window_rect(main)->width == 1200; }, 10s))
      << window_rect(main).value_or(Rect{}).width << "x" << window_rect(main).value_or(Rect{}).height;
  EXPECT_EQ(window_rect(main).value_or(Rect{}).height, 700);
}

TEST_F(WindowE2E, AbsurdSavedGeometryIsHeldToTheScreen) {
  DesktopBus bus(m_dir);
  ASSERT_TRUE(bus.ready());
  struct Case {
    const char* what;
    int64_t width, height, x, y;
  };
  const std::vector<Case> cases = {
      {"a hundred thousand pixels", 100000, 100000, 100, 100},
      {"the largest unsigned size", 4294967295, 4294967295, 100, 100},
      {"a few pixels over the bottom-right corner", 800, 600, 1915, 1075},
      {"a few pixels over the top-left corner", 800, 600, -795, -595},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_state({{"width", c.width}, {"height", c.height}, {"x", c.x}, {"y", c.y}, {"prev_x", c.x},
                 {"prev_y", c.y}, {"maximized", false}, {"visible", true}, {"decorated", true},
                 {"fullscreen", false}});
    size_t icons = bus.status_icons();
    start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop");
    unsigned long main = wait_for_main();
    ASSERT_NE(main, 0u) << output();
    ASSERT_TRUE(wait_until([&] { return bus.status_icons() > icons; }, 20s)) << output();
    std::this_thread::sleep_for(1s);
    auto rect = window_rect(main);
    ASSERT_TRUE(rect);
    EXPECT_LE(rect->width, 1920);
    EXPECT_LE(rect->height, 1080);
    // The top of the window, where its title bar is, lies on the screen.
    EXPECT_GE(rect->y, 0) << rect->x << "," << rect->y;
    EXPECT_GE(rect->x, 0) << rect->x << "," << rect->y;
    // At least 100 pixels of width and 32 of height, starting at the window's top-left, must
    // remain on the screen.
    EXPECT_LE(rect->x + 100, 1920) << rect->x << "," << rect->y;
    EXPECT_LE(rect->y + 32, 1080) << rect->x << "," << rect->y;
    auto status = quit_from_menu(bus);
    ASSERT_TRUE(exited_zero(status)) << output();
    // An absurd geometry must not make the program print any line marked CRITICAL while it clamps
    // the values.
    EXPECT_EQ(output().find("CRITICAL"), std::string::npos) << output();
    orbit::json saved = saved_main();
    // The clamped size is what gets saved, so the next start does not begin from the absurd values
    // again.
    EXPECT_LE(saved.value("width", 0), 1920) << saved.dump();
    EXPECT_LE(saved.value("height", 0), 1080) << saved.dump();
  }
}

TEST_F(WindowE2E, ClosingWithoutAStatusIconHostMinimisesAndStillHints) {
  // Without an icon host on the bus, a close cannot hide the window to the menu bar.
  DesktopBus bus(m_dir, /*icon_host=*/false);
  ASSERT_TRUE(bus.ready());
  ASSERT_TRUE(start_window_manager());
  start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop");
  unsigned long main = wait_for_main();
  ASSERT_NE(main, 0u) << output();
  // The pause lets the window manager map the window and settle before the close request arrives.
  std::this_thread::sleep_for(2s);
  request_close(main);
  // This expects state 3, the iconic value that wm_state reads back from the window manager.
  EXPECT_TRUE(wait_until([&] { return wm_state(main) == 3; }, 10s))
      << "iconic, where the desktop's window list leads back; state " << wm_state(main).value_or(-1);
  EXPECT_TRUE(wait_until([&] { return bus.notifications().size() == 1; }, 10s)) << "the hint is shown";
  EXPECT_FALSE(m_program->wait_exit(500ms)) << "the program goes on";
}

TEST_F(WindowE2E, AnUnusableRuntimeFolderDoesNotStopTheStart) {
  DesktopBus bus(m_dir);
  ASSERT_TRUE(bus.ready());
  fs::create_directories(m_dir / "others");
  // The folder is handed to a different owner, so as a runtime folder it belongs to another user.
  // It must be refused and left empty.
  ASSERT_EQ(::chown((m_dir / "others").c_str(), 65534, 65534), 0);
  struct Case {
    const char* what;
    std::string runtime;
  };
  const std::vector<Case> cases = {
      {"missing", (m_dir / "no-such-folder").string()},
      {"relative", "relative/runtime"},
      {"another user's", (m_dir / "others").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t icons = bus.status_icons();
    start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop", {}, {"XDG_RUNTIME_DIR=" + c.runtime});
    unsigned long main = wait_for_main();
    ASSERT_NE(main, 0u) << output();
    // A runtime folder it cannot use must not end the program. It warns, names the folder in the
    // warning, and goes on.
    EXPECT_FALSE(m_program->wait_exit(1s)) << output();
    EXPECT_NE(output().find("[WARN]"), std::string::npos) << output();
    EXPECT_NE(output().find(c.runtime), std::string::npos) << "the warning names the folder\n" << output();
    for (auto& entry : fs::directory_iterator(m_dir / "others"))
      EXPECT_FALSE(entry.path().filename().string().starts_with("orbit-tray-")) << entry.path();
    ASSERT_TRUE(wait_until([&] { return bus.status_icons() > icons; }, 20s)) << output();
    auto status = quit_from_menu(bus);
    EXPECT_TRUE(exited_zero(status)) << output();
  }
}

TEST_F(WindowE2E, TheTemplateIconTakesTheThemesPanelColour) {
  DesktopBus bus(m_dir);
  ASSERT_TRUE(bus.ready());
  struct Case {
    const char* what;
    bool dark;
  };
  for (const Case& c : {Case{"light theme", false}, Case{"dark theme", true}}) {
    SCOPED_TRACE(c.what);
    fs::create_directories(m_dir / "home" / ".config" / "gtk-3.0");
    // GTK 3 reads this file from the test home. The prefer-dark flag is the theme setting that the
    // icon's colour should follow.
    std::ofstream(m_dir / "home" / ".config" / "gtk-3.0" / "settings.ini")
        << "[Settings]\ngtk-application-prefer-dark-theme=" << (c.dark ? 1 : 0) << "\n";
    size_t icons = bus.status_icons();
    start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop");
    ASSERT_NE(wait_for_main(), 0u) << output();
    ASSERT_TRUE(wait_until([&] { return bus.status_icons() > icons; }, 20s)) << output();
    auto pixels = bus.icon_pixels();
    ASSERT_TRUE(pixels) << "the host finds the icon's picture";
    // Opaque pixels of the glyph: light on the dark theme, dark on the light one.
    size_t opaque = 0, light = 0;
    // The pixels come as RGBA quadruples. `i + 3 < size` stops the loop before a trailing
    // incomplete quadruple.
    for (size_t i = 0; i + 3 < pixels->rgba.size(); i += 4)
      if (pixels->rgba[i + 3] > 200) {
        ++opaque;
        if (pixels->rgba[i] > 200) ++light;
      }
    // More than 20 opaque pixels are required, so a blank or nearly blank picture cannot pass the
    // colour check.
    ASSERT_GT(opaque, 20u);
    // With a dark theme every opaque pixel must be light. With a light theme none may be.
    EXPECT_EQ(light, c.dark ? opaque : 0u);
    auto status = quit_from_menu(bus);
    EXPECT_TRUE(exited_zero(status)) << output();
  }
}

}  // namespace
