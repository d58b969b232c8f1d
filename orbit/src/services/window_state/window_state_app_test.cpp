// The window-state service in a running application on the headless backend: the file it
// writes at exit and what it restores from that file at the next start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "headless_backend.h"
#include "orbit/services/window_state.h"

namespace orbit {
namespace {

namespace fs = std::filesystem;
using window_state::StateMap;
using window_state::WindowState;

// The identifier names the per-application directory, under the fake home, that holds the state
// file.
constexpr const char* kIdentifier = "com.example.windowstate";

// Each test runs with HOME pointing at a fresh temporary directory, so the service writes its file
// there. The earlier HOME is put back in TearDown.
class WindowStateApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart, and remove_all clears anything left by
    // an earlier run with the same id.
    m_home = fs::temp_directory_path() / ("window-state-app-" + std::to_string(::getpid()));
    fs::remove_all(m_home);
    fs::create_directories(m_home);
    // The old value is copied before setenv, because the pointer from getenv need not stay valid
    // once the environment changes.
    const char* old = std::getenv("HOME");
    if (old) m_old_home = old;
    ::setenv("HOME", m_home.c_str(), 1);
  }
  void TearDown() override {
    // If HOME was unset at the start, it is unset again rather than left at the temporary path.
    if (m_old_home)
      ::setenv("HOME", m_old_home->c_str(), 1);
    else
      ::unsetenv("HOME");
    // The error_code overload keeps a failed cleanup from throwing inside TearDown.
    std::error_code ec;
    fs::remove_all(m_home, ec);
  }

  // This is where the tests expect the service to keep its file, under the fake home and the
  // identifier. Tests seed the file and read it here directly.
  fs::path state_file() const {
    return m_home / "Library" / "Application Support" / kIdentifier / ".window-state.json";
  }

  // Starts an application whose set-up creates "main" (1440 x 900, visible unless said
  // otherwise), lets `act` drive it, and exits.
  // The headless backend's one monitor is 1920 x 1080 at the origin.
  void run_once(const std::function<void(headless::Harness&)>& act, bool visible = true) {
    Context context;
    context.config.identifier = kIdentifier;
    context.config.product_name = "Test";
    // Without these grants, page_call could not reach the plugin's commands.
    context.permissions = grant_page_commands();
    auto harness = headless::Harness::start(
        [&](Builder& builder) {
          builder.plugin(window_state_service());
          builder.setup([visible](App& app) -> Result<void> {
            WindowOptions options;
            options.label = "main";
            options.url = "orbit://localhost/";
            options.width = 1440;
            options.height = 900;
            options.visible = visible;
            auto window = app.create_window(std::move(options));
            // A failed window turns into a failed setup, so the harness comes back as an error and
            // the assertion below reports its message.
            if (!window) return window.error();
            return {};
          });
        },
        std::move(context));
    // A fatal assertion in a void helper returns only from run_once; the calling test body carries
    // on.
    ASSERT_TRUE(harness) << harness.error().message;
    act(**harness);
    (*harness)->app().exit(0);
    // The state file is written during this exit, so tests read it only after run_once has
    // returned.
    ASSERT_EQ((*harness)->wait_exit(), 0);
  }

  // The service's three page commands, granted to the local page in "main" (the program
  // itself grants them to no page).
  static std::shared_ptr<const acl::Record> grant_page_commands() {
    // Each command gets a permission named "allow-" plus the command, inside a "window-state"
    // manifest. The capability, scoped to the window "main", lists each permission with the
    // "window-state:" prefix.
    acl::Catalogue catalogue;
    acl::Manifest manifest;
    acl::Capability cap{"state", {"main"}, {}, true, {}, {}};
    for (const char* c : {"filename", "restore_state", "save_window_state"}) {
      std::string id = std::string("allow-") + c;
      manifest.permissions[id] = acl::Permission{id, {c}, {}, {}, {}, {}, {}};
      cap.permissions.push_back("window-state:" + id);
    }
    catalogue["window-state"] = std::move(manifest);
    return *acl::resolve(std::move(catalogue), std::vector<acl::Capability>{cap});
  }

  fs::path m_home;
  std::optional<std::string> m_old_home;
};

TEST_F(WindowStateApp, PageCommandsNameTheFileSaveAndRestore) {
  run_once([&](headless::Harness& h) {
    auto call = [&](const std::string& command, json args) {
      return h.backend().page_call("main", "orbit://localhost", "plugin:window-state|" + command, std::move(args));
    };
    // The command returns only the file's name, not its full path.
    auto name = call("filename", json::object());
    ASSERT_TRUE(name && name->ok);
    EXPECT_EQ(name->value, ".window-state.json");

    // Saving only the size writes the file now, before any exit.
    h.app().window("main")->set_size(1000, 700);
    h.app().window("main")->set_position(40, 30);
    // sync lets the backend apply the new size and position before the save reads the window.
    h.backend().sync();
    // The flags travel as the uint32 value of StateFlags::Size, so only width and height are taken
    // from the window.
    auto saved = call("save_window_state", {{"flags", static_cast<uint32_t>(StateFlags::Size)}});
    ASSERT_TRUE(saved && saved->ok) << saved->value.dump();
    StateMap on_disk = window_state::read_file(state_file());
    ASSERT_TRUE(window_state::find(on_disk, "main"));
    EXPECT_EQ(window_state::find(on_disk, "main")->width, 1000u);
    EXPECT_EQ(window_state::find(on_disk, "main")->x, 0) << "the position was not asked for";

    // The window is shrunk to 500x400 so that restoring the size visibly brings back the saved
    // 1000.
    h.app().window("main")->set_size(500, 400);
    h.backend().sync();
    auto restored = call("restore_state", {{"label", "main"}, {"flags", static_cast<uint32_t>(StateFlags::Size)}});
    ASSERT_TRUE(restored && restored->ok) << restored->value.dump();
    h.backend().sync();
    EXPECT_EQ(h.app().window("main")->geometry().width, 1000u);

    // An unknown label is answered with the message "window not found" as its value.
    auto missing = call("restore_state", {{"label", "gone"}, {"flags", 1}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->value, "window not found");
    // A string where a u32 is expected fails argument decoding, and the test checks the exact
    // message.
    auto bad = call("save_window_state", {{"flags", "all"}});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->value, "invalid args `flags` for command `save_window_state`: invalid type: string \"all\", expected u32");
  });
}

TEST_F(WindowStateApp, FirstStartRecordsTheWindowAndWritesTheFileAtExit) {
  // The fixture gives a fresh home, so this is a first start with no file.
  ASSERT_FALSE(fs::exists(state_file()));
  run_once([](headless::Harness& h) {
    auto main = h.backend().window("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->geometry.visible);
    // Moves and resizes between start and exit reach the file through the exit snapshot.
    h.app().run_on_main([&] {
      auto window = h.app().window("main");
      window->set_position(120, 80);
      window->set_size(1300, 850);
    });
  });
  auto states = window_state::read_file(state_file());
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].first, "main");
  // The expected entry is width 1300, height 850, x 120, y 80, prev_x 120, prev_y 80, not
  // maximized, visible, decorated, not fullscreen. A window that is not maximized has a normal
  // position equal to its current one.
  EXPECT_EQ(states[0].second, (WindowState{1300, 850, 120, 80, 120, 80, false, true, true, false}));
  // No ".tmp" file is left over after the exit write.
  EXPECT_FALSE(fs::exists(state_file().string() + ".tmp"));
}

TEST_F(WindowStateApp, RestoresSizePositionAndShowsTheWindow) {
  // The file is seeded before the start, so the restore happens while "main" is being created.
  ASSERT_TRUE(window_state::write_file(state_file(), {{"main", {1200, 800, 300, 200, 300, 200, false, true, true,
                                                                false}}}));
  run_once([](headless::Harness& h) {
    auto main = h.backend().window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->geometry.x, 300);
    EXPECT_EQ(main->geometry.y, 200);
    EXPECT_EQ(main->geometry.width, 1200u);
    EXPECT_EQ(main->geometry.height, 800u);
    EXPECT_TRUE(main->geometry.visible);
  });
}

TEST_F(WindowStateApp, APositionOffEveryMonitorIsIgnoredButTheSizeApplies) {
  // The point 5000,3000 lies outside the only monitor (1920x1080), so the window stays at 0,0
  // while the size of 1000 still applies.
  ASSERT_TRUE(window_state::write_file(state_file(), {{"main", {1000, 700, 5000, 3000, 5000, 3000, false, true,
                                                                true, false}}}));
  run_once([](headless::Harness& h) {
    auto main = h.backend().window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->geometry.x, 0);
    EXPECT_EQ(main->geometry.y, 0);
    EXPECT_EQ(main->geometry.width, 1000u);
  });
}

TEST_F(WindowStateApp, HiddenThenQuitStillShowsAtTheNextStart) {
  run_once([](headless::Harness& h) { h.app().run_on_main([&] { h.app().window("main")->hide(); }); });
  auto states = window_state::read_file(state_file());
  ASSERT_EQ(states.size(), 1u);
  // The first run hides the window and exits, so the saved entry is not visible.
  EXPECT_FALSE(states[0].second.visible);

  run_once([](headless::Harness& h) {
    auto main = h.backend().window("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->geometry.visible) << "the restore never hides a window";
  });
}

TEST_F(WindowStateApp, ADefaultEntryMeansRecordAndShow) {
  // A default entry is treated like having no entry. The window, created hidden, is shown, and its
  // current size of 1440x900 is recorded at exit.
  ASSERT_TRUE(window_state::write_file(state_file(), {{"main", WindowState{}}}));
  run_once(
      [](headless::Harness& h) {
        auto main = h.backend().window("main");
        ASSERT_TRUE(main);
        EXPECT_TRUE(main->geometry.visible);
        EXPECT_EQ(main->geometry.width, 1440u);
      },
      /*visible=*/false);
  auto states = window_state::read_file(state_file());
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].second.width, 1440u);
  EXPECT_EQ(states[0].second.height, 900u);
}

TEST_F(WindowStateApp, ADamagedFileIsReplacedAtExit) {
  fs::create_directories(state_file().parent_path());
  // The text does not parse, so the service starts with no entries and writes a fresh one at exit.
  std::ofstream(state_file()) << "{ this is not json";
  run_once([](headless::Harness&) {});
  auto states = window_state::read_file(state_file());
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].second.width, 1440u);
}

}  // namespace
}  // namespace orbit
