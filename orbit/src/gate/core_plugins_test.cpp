/*
 * Tests the core plug-ins in two ways. Pure functions (path helpers, event-target matching,
 * accelerator normalisation and base-directory lookup) are called directly. The CorePlugins
 * fixture starts a headless harness with two web views and a shell tray icon, then sends page
 * commands through the backend's page_call and compares each reply's ok flag and JSON value. Most
 * tests are tables of command, arguments and expected reply, run in a loop under SCOPED_TRACE.
 * Several tests then drive the backend's navigation, close or menu-click hooks and check that what
 * a document owned (listeners, resource handles, menus, tray icons) goes with it.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core_plugins.h"
#include "headless_backend.h"
#include "orbit/gate.h"
#include "orbit/paths.h"
#include "plugins/menu_plugin.h"
#include "grants.h"
#include "test_files.h"

namespace {

using orbit::json;

// Each row holds one input and the expected result of all five single-path functions, so one loop
// checks every function on the same path.
TEST(PathFunctions, Table) {
  struct Case {
    const char* path;
    const char* basename;  // null: error
    // As with basename, a null dirname or extname means the call must fail; normalized is never
    // null because normalize returns a plain string and cannot fail.
    const char* dirname;
    const char* extname;
    const char* normalized;
    // is_absolute looks only at the path as written, so "/../a" counts as absolute even though its
    // dirname is "/..".
    bool absolute;
  };
  // The rows show where the functions part ways. "/" has no last component, so basename, dirname
  // and extname all fail while normalize keeps "/". In "a/../..", basename refuses the last "..",
  // but dirname still returns "a/.." as written. dirname collapses "." and repeated slashes but
  // leaves "..": the sixth row gives "/x/y/z/..", while normalize resolves that row to
  // "/x/y/w.tar.gz". A leading dot does not start an extension, so ".bashrc" has none.
  const Case cases[] = {
      {"/a/b/c.txt", "c.txt", "/a/b", "txt", "/a/b/c.txt", true},
      {"a/b/", "b", "a", nullptr, "a/b", false},
      {"/", nullptr, nullptr, nullptr, "/", true},
      {"", nullptr, nullptr, nullptr, ".", false},
      {"file", "file", "", nullptr, "file", false},
      {".bashrc", ".bashrc", "", nullptr, ".bashrc", false},
      {"a/../..", nullptr, "a/..", nullptr, "..", false},
      {"/x/./y//z/../w.tar.gz", "w.tar.gz", "/x/y/z/..", "gz", "/x/y/w.tar.gz", true},
      {"/../a", "a", "/..", nullptr, "/a", true},
  };
  for (const auto& c : cases) {
    // The loop reuses one set of EXPECTs, so the trace is the only thing that tells which row
    // failed.
    SCOPED_TRACE(c.path);
    // std::nullopt for ext means no suffix is cut, so "c.txt" stays whole.
    auto b = orbit::path::basename(c.path, std::nullopt);
    auto d = orbit::path::dirname(c.path);
    auto e = orbit::path::extname(c.path);
    // value_or("<error>") turns an unexpected failure into a readable mismatch instead of
    // dereferencing a failed Result; an expected failure is checked with ok() alone, so its
    // message is not compared.
    if (c.basename) EXPECT_EQ(b.value_or("<error>"), c.basename); else EXPECT_FALSE(b.ok());
    if (c.dirname) EXPECT_EQ(d.value_or("<error>"), c.dirname); else EXPECT_FALSE(d.ok());
    if (c.extname) EXPECT_EQ(e.value_or("<error>"), c.extname); else EXPECT_FALSE(e.ok());
    EXPECT_EQ(orbit::path::normalize(c.path), c.normalized);
    EXPECT_EQ(orbit::path::is_absolute(c.path), c.absolute);
  }
  // With ext given, the matching suffix is cut from the last component. Dereferencing here assumes
  // the call succeeds.
  EXPECT_EQ(*orbit::path::basename("/a/report.txt", std::string_view(".txt")), "report");
  // The parts join to "a/b//../c/d.txt". Normalising drops the empty component, and ".." cancels
  // "b", leaving "a/c/d.txt".
  EXPECT_EQ(orbit::path::join({"a", "b/", "../c", "d.txt"}), "a/c/d.txt");
  // "/abs" is absolute, so everything before it is dropped and only "/abs" and "x" are joined.
  EXPECT_EQ(orbit::path::join({"a", "/abs", "x"}), "/abs/x");
  // No parts join to "", and normalize turns "" into ".".
  EXPECT_EQ(orbit::path::join({}), ".");
}

// Every command of the nine core groups, granted to the local page in "main".
std::shared_ptr<const orbit::acl::Record> grant_all() {
  // Listing a command here only grants it. activity_name and scene_identifier are granted, yet the
  // command table below expects them to be answered as not found, so a grant does not make a
  // command exist.
  const orbit::testing::CommandGroups groups = {
      {"core:app", {"version", "name", "identifier", "bundle_type", "platform_version", "supports_multiple_windows",
                    "register_listener", "remove_listener", "default_window_icon"}},
      {"core:event", {"listen", "unlisten", "emit", "emit_to"}},
      {"core:path", {"basename", "join", "is_absolute", "resolve", "resolve_directory"}},
      {"core:webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"core:window", {"title", "is_maximized", "is_visible", "inner_size", "outer_size", "inner_position",
                       "outer_position", "scale_factor", "get_all_windows", "internal_toggle_maximize",
                       "available_monitors", "primary_monitor", "monitor_from_point", "current_monitor",
                       "activity_name", "scene_identifier", "theme", "is_resizable", "is_maximizable",
                       "is_minimizable", "is_closable", "is_enabled", "is_always_on_top", "cursor_position"}},
      {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                     "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                     "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
                     "is_checked", "set_checked", "set_icon"}},
      {"core:resources", {"close"}},
      {"core:tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                     "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                     "set_show_menu_on_left_click"}},
  };
  // The grant names the web views "main" and "other"; the tests below call from both, and every
  // command above is allowed to them.
  return orbit::testing::grant(groups, {"all", {"main", "other"}, {}, true, {}, {}});
}

// Every test gets a fresh harness from SetUp, so state from one test (listeners, handles, menus,
// tray icons) never reaches the next.
class CorePlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    // These context values come back to pages: plugin:app|identifier, name and version answer with
    // them in the command table.
    orbit::Context context;
    context.config.identifier = "com.example.core-plugins";
    context.config.product_name = "Example";
    // The dereference assumes "1.2.3" parses; the version test expects exactly this string back.
    context.package.version = *orbit::SemVer::parse("1.2.3");
    context.permissions = grant_all();
    // The setup callback builds the windows and the tray the tests rely on. If start fails, the
    // assertion below prints its error message.
    auto harness = orbit::headless::Harness::start(
        [](orbit::Builder& builder) {
          builder.setup([](orbit::App& app) -> orbit::Result<void> {
            orbit::WindowOptions options;
            options.label = "main";
            options.url = "orbit://localhost/";
            options.title = "Main title";
            // This 1000 x 700 size comes back unchanged as inner_size, outer_size and webview_size
            // while the scale factor is 1.0.
            options.width = 1000;
            options.height = 700;
            auto window = app.create_window(options);
            // The first window's failure is returned by hand; ORBIT_TRY_VOID does the same for the
            // second window, and create_tray's Result is returned as the setup result.
            if (!window) return window.error();
            // A second web view, and the shell's own menu-bar icon.
            options.label = "other";
            // Only the label is changed before the second call, so "other" gets the same url,
            // title and size as "main"; options is moved here because it is not used again.
            ORBIT_TRY_VOID(app.create_window(std::move(options)));
            orbit::TrayOptions tray;
            tray.id = "shell-tray";
            // This icon belongs to the shell and not to any page. The tray test checks that pages
            // can neither find nor remove it, that its id stays taken, and that its menu keeps
            // this one "status" item.
            tray.icon = {{1, 2, 3, 4}, 1, 1};
            orbit::MenuItemSpec status;
            status.id = "status";
            status.text = "Status";
            tray.menu = {status};
            return app.create_tray(std::move(tray));
          });
        },
        std::move(context));
    // A fatal assertion in SetUp skips the test body and leaves m_harness null, which TearDown
    // checks for.
    ASSERT_TRUE(harness) << harness.error().message;
    m_harness = std::move(*harness);
  }
  void TearDown() override {
    // Reached when SetUp failed before the harness was stored.
    if (!m_harness) return;
    // Exit is requested first and wait_exit follows, so the app has stopped before the fixture
    // destroys m_harness.
    m_harness->app().exit(0);
    m_harness->wait_exit();
  }

  orbit::headless::PageReply call(const std::string& command, json args = json::object(),
                                  const std::string& window = "main") {
    auto reply = m_harness->backend().page_call(window, "orbit://localhost", command, std::move(args));
    // A missing reply is recorded as a failure, but a placeholder {false, "<no reply>"} is still
    // returned, so the caller's own checks fail readably instead of reading an empty optional.
    EXPECT_TRUE(reply.has_value()) << command;
    return reply.value_or(orbit::headless::PageReply{false, json("<no reply>")});
  }

  std::unique_ptr<orbit::headless::Harness> m_harness;
};

TEST_F(CorePlugins, AnswerTheirCommandsOrLeaveThemToTheGate) {
  // value holds the resolved JSON when ok is true and the refusal text when it is false. The loop
  // checks the flag and the value apart, so a wrong flag and a wrong text show as separate
  // failures.
  struct Case {
    const char* command;
    json args;
    bool ok;
    json value;
  };
  // The rows run in order against one harness, so state carries over: listener 5 registered by the
  // first register_listener row is removed by the next, and the repeated remove_listener is then
  // refused. A label that is missing, null or "main" all name the calling window. resolve works
  // like join: "/x", "a", "../b" gives "/x/b", and a later absolute "/y/z" replaces "/x".
  // monitor_from_point at x = -50000 lies on no monitor and resolves to null instead of failing.
  const Case cases[] = {
      {"plugin:app|version", json::object(), true, "1.2.3"},
      {"plugin:app|name", json::object(), true, "Example"},
      {"plugin:app|identifier", json::object(), true, "com.example.core-plugins"},
      {"plugin:app|platform_version", json::object(), true, std::string(orbit::kOrbitVersion)},
      {"plugin:app|supports_multiple_windows", json::object(), true, true},
      // The test program does not run from an application bundle.
      {"plugin:app|bundle_type", json::object(), true, nullptr},
      {"plugin:app|default_window_icon", json::object(), true, nullptr},
      {"plugin:app|register_listener", {{"event", "back-button"}, {"handler", "__CHANNEL__:5"}}, true, nullptr},
      {"plugin:app|remove_listener", {{"event", "back-button"}, {"channelId", 5}}, true, nullptr},
      {"plugin:app|remove_listener", {{"event", "back-button"}, {"channelId", 5}}, false,
       "no listener 5 for the event back-button"},
      {"plugin:app|register_listener", {{"event", "back-button"}, {"handler", "5"}}, false,
       "invalid args `handler` for command `register_listener`: invalid value: string \"5\", expected a channel"},
      {"plugin:path|basename", {{"path", "/a/b.txt"}}, true, "b.txt"},
      {"plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, true, "b"},
      {"plugin:path|basename", json::object(), false,
       "invalid args `path` for command `basename`: command basename missing required key path"},
      {"plugin:path|join", {{"paths", {"a", "b"}}}, true, "a/b"},
      {"plugin:path|is_absolute", {{"path", "/x"}}, true, true},
      {"plugin:path|resolve", {{"paths", {"/x", "a", "../b"}}}, true, "/x/b"},
      {"plugin:path|resolve", {{"paths", {"/x", "/y/z"}}}, true, "/y/z"},
      {"plugin:path|resolve_directory", {{"directory", 13}, {"path", "/etc"}}, false,
       "the path must be relative to the directory"},
      {"plugin:path|resolve_directory", {{"directory", 24}}, false,
       "invalid args `directory` for command `resolve_directory`: invalid value: integer `24`, expected a base "
       "directory"},
      {"plugin:path|resolve_directory", {{"directory", "Home"}}, false,
       "invalid args `directory` for command `resolve_directory`: invalid type: string \"Home\", expected u16"},
      {"plugin:window|title", json::object(), true, "Main title"},
      {"plugin:window|title", {{"label", nullptr}}, true, "Main title"},
      {"plugin:window|title", {{"label", "main"}}, true, "Main title"},
      {"plugin:window|title", {{"label", "gone"}}, false, "window not found"},
      {"plugin:window|title", {{"label", 5}}, false,
       "invalid args `label` for command `title`: invalid type: integer `5`, expected a string"},
      {"plugin:window|is_maximized", {{"label", "main"}}, true, false},
      {"plugin:window|is_visible", json::object(), true, true},
      {"plugin:window|get_all_windows", json::object(), true, json::array({"main", "other"})},
      {"plugin:window|inner_size", json::object(), true, {{"width", 1000}, {"height", 700}}},
      {"plugin:window|outer_size", json::object(), true, {{"width", 1000}, {"height", 700}}},
      {"plugin:window|is_resizable", json::object(), true, true},
      {"plugin:window|is_maximizable", json::object(), true, true},
      {"plugin:window|is_minimizable", json::object(), true, true},
      {"plugin:window|is_closable", json::object(), true, true},
      {"plugin:window|is_enabled", json::object(), true, true},
      {"plugin:window|is_always_on_top", json::object(), true, false},
      {"plugin:window|theme", json::object(), true, "light"},
      {"plugin:window|cursor_position", json::object(), true, {{"x", 0}, {"y", 0}}},
      {"plugin:webview|get_all_webviews", json::object(), true,
       json::array({{{"label", "main"}, {"windowLabel", "main"}}, {{"label", "other"}, {"windowLabel", "other"}}})},
      {"plugin:webview|webview_position", {{"label", "main"}}, true, {{"x", 0}, {"y", 0}}},
      {"plugin:webview|webview_size", json::object(), true, {{"width", 1000}, {"height", 700}}},
      {"plugin:webview|webview_size", {{"label", "gone"}}, false, "window not found"},
      {"plugin:window|scale_factor", json::object(), true, 1.0},
      {"plugin:window|monitor_from_point", {{"x", -50000}, {"y", 0}}, true, nullptr},
      {"plugin:window|monitor_from_point", {{"x", 1}}, false,
       "invalid args `y` for command `monitor_from_point`: command monitor_from_point missing required key y"},
      {"plugin:window|activity_name", {{"label", "main"}}, false, "Command activity_name not found"},
      {"plugin:window|scene_identifier", {{"label", "main"}}, false, "Command scene_identifier not found"},

      {"plugin:event|emit", {{"event", "bad name!"}}, false,
       "only alphanumeric, '-', '/', ':', '_' permitted for event names"},
      {"plugin:event|emit_to", {{"event", "x"}}, false,
       "invalid args `target` for command `emit_to`: command emit_to missing required key target"},
      {"plugin:event|emit_to", {{"event", "x"}, {"target", {{"kind", "Frame"}, {"label", "main"}}}}, false,
       "invalid args `target` for command `emit_to`: unknown variant `Frame`, expected one of `Any`, `AnyLabel`, "
       "`App`, `Window`, `Webview`, `WebviewWindow`"},
      {"plugin:event|listen", {{"event", "x"}, {"target", {{"kind", "Window"}}}, {"handler", 1}}, false,
       "invalid args `target` for command `listen`: missing field `label`"},
  };
  for (const auto& c : cases) {
    // Dumping the args in the trace tells apart rows that share a command.
    SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
    auto reply = call(c.command, c.args);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.value, c.value);
  }
}

// Without a label both commands act on "main", which starts unmaximised, so two toggles bring it
// back to false.
TEST_F(CorePlugins, ToggleMaximizeFlipsTheWindow) {
  EXPECT_TRUE(call("plugin:window|internal_toggle_maximize").ok);
  EXPECT_EQ(call("plugin:window|is_maximized").value, json(true));
  EXPECT_TRUE(call("plugin:window|internal_toggle_maximize").ok);
  EXPECT_EQ(call("plugin:window|is_maximized").value, json(false));
}

TEST_F(CorePlugins, PageEventsReachApplicationListenersAndPagesRemoveOnlyTheirOwn) {
  orbit::App& app = m_harness->app();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json> payloads;
  // Returns false after five seconds, so a lost event fails the assertion instead of hanging the
  // test. The predicate is checked under the lock, which also covers spurious wake-ups.
  auto wait_for_count = [&](size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return payloads.size() >= n; });
  };
  // The callback may run on another thread than the test, hence the lock and the notify on every
  // payload.
  uint64_t own = app.listen("status-changed", [&](orbit::App&, const json& payload) {
    std::lock_guard lock(mutex);
    payloads.push_back(payload);
    changed.notify_all();
  });

  EXPECT_TRUE(call("plugin:event|emit", {{"event", "status-changed"}, {"payload", {{"n", 1}}}}).ok);
  ASSERT_TRUE(wait_for_count(1));
  // The page's payload reaches the application listener unchanged.
  EXPECT_EQ(payloads[0], (json{{"n", 1}}));

  // The application's own listener is out of a page's reach: it still hears the next event.
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "status-changed"}, {"eventId", own}}).ok);
  // target is given here as a bare label string. With no payload, the listener receives null.
  EXPECT_TRUE(call("plugin:event|emit_to", {{"target", "main"}, {"event", "status-changed"}}).ok);
  ASSERT_TRUE(wait_for_count(2));
  EXPECT_EQ(payloads[1], json(nullptr));
  // The application removes its own listener so that later events in this test do not reach the
  // dead lambda's captures.
  app.unlisten(own);

  // A page listener gets back an unsigned event id; that id, and not the handler number 7, is what
  // unlisten takes.
  auto listened = call("plugin:event|listen", {{"event", "x"}, {"target", {{"kind", "Any"}}}, {"handler", 7}});
  ASSERT_TRUE(listened.ok);
  ASSERT_TRUE(listened.value.is_number_unsigned());
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "x"}, {"eventId", listened.value}}).ok);
  // The handler must fit a u32, so -1 is refused and the refusal names `handler`.
  auto bad = call("plugin:event|listen", {{"event", "x"}, {"handler", -1}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, json("invalid args `handler` for command `listen`: invalid value: integer `-1`, expected u32"));
}

TEST_F(CorePlugins, WindowAndMonitorValuesAreTheSamePhysicalPixels) {
  // A window of 1000 x 700 logical points at (100, 50) on a monitor of scale 2.
  m_harness->backend().set_monitors({{0, 0, 1920, 1080, 2.0}, {1920, 0, 1280, 1024, 1.0}});
  // (100, 50) is in logical points; every reply below is the logical value times the monitor scale
  // of 2.
  m_harness->app().window("main")->set_position(100, 50);
  m_harness->backend().set_cursor_position(std::make_pair(10, 20));
  // sync comes after all three setters and before any query reads them.
  m_harness->backend().sync();
  EXPECT_EQ(call("plugin:window|scale_factor").value, json(2.0));
  // 1000 x 700 logical at scale 2 gives 2000 x 1400; the position and cursor double the same way:
  // (100, 50) becomes (200, 100) and (10, 20) becomes (20, 40).
  EXPECT_EQ(call("plugin:window|inner_size").value, (json{{"width", 2000}, {"height", 1400}}));
  EXPECT_EQ(call("plugin:window|outer_position").value, (json{{"x", 200}, {"y", 100}}));
  EXPECT_EQ(call("plugin:window|cursor_position").value, (json{{"x", 20}, {"y", 40}}));
  auto monitors = call("plugin:window|available_monitors").value;
  ASSERT_EQ(monitors.size(), 2u);
  // The first monitor is 1920 x 1080 logical at scale 2, so 3840 x 2160 physical. The second is at
  // scale 1, so its origin stays (1920, 0).
  EXPECT_EQ(monitors[0]["size"], (json{{"width", 3840}, {"height", 2160}}));
  EXPECT_EQ(monitors[1]["position"], (json{{"x", 1920}, {"y", 0}}));
  // The window's logical position (100, 50) lies on the first monitor.
  EXPECT_EQ(call("plugin:window|current_monitor").value, monitors[0]);
  // A physical point: (3000, 100) lies on the first monitor (1500, 50 logical).
  EXPECT_EQ(call("plugin:window|monitor_from_point", {{"x", 3000}, {"y", 100}}).value, monitors[0]);
  // (4000, 100) is (2000, 50) logical at scale 2, which is past the first monitor's 1920 width. At
  // scale 1 it is also past the second monitor's end at 1920 + 1280 = 3200, so no monitor holds it
  // and the reply is null.
  EXPECT_EQ(call("plugin:window|monitor_from_point", {{"x", 4000}, {"y", 100}}).value, nullptr);
}

TEST_F(CorePlugins, DevtoolsToggleOpensAndClosesTheInspector) {
  // Reads the backend's record of the inspector for "main" rather than asking the page.
  auto open = [&] { return m_harness->backend().window("main")->devtools_open; };
  EXPECT_FALSE(open());
  // The toggle resolves to null; the second call, without a label, acts on the calling window
  // "main" and closes the inspector again.
  EXPECT_EQ(call("plugin:webview|internal_toggle_devtools", {{"label", "main"}}).value, nullptr);
  EXPECT_TRUE(open());
  EXPECT_TRUE(call("plugin:webview|internal_toggle_devtools").ok);
  EXPECT_FALSE(open());
}

TEST_F(CorePlugins, PageListenersGoWithTheirDocument) {
  orbit::App& app = m_harness->app();
  // Counted first, because the app may already hold listeners that are not the page's.
  const size_t before = app.listener_count();
  auto listen = [&] {
    return call("plugin:event|listen", {{"event", "x"}, {"target", {{"kind", "Window"}, {"label", "main"}}},
                                        {"handler", 1}});
  };
  auto first = listen();
  ASSERT_TRUE(first.ok);
  // The same event, target and handler a second time adds a second listener; duplicates are not
  // merged.
  EXPECT_TRUE(listen().ok);
  EXPECT_EQ(app.listener_count(), before + 2);
  const uint64_t document = app.window("main")->document();

  // A new top-level document: the old one's listeners are gone, and the new document can
  // neither see nor remove them.
  ASSERT_TRUE(m_harness->backend().navigation("main", "orbit://localhost/next.html"));
  // Navigating gives the window a new document id, and the listeners of the old document are
  // dropped with it.
  EXPECT_NE(app.window("main")->document(), document);
  EXPECT_EQ(app.listener_count(), before);
  auto again = listen();
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(app.listener_count(), before + 1);
  // Unlistening the old document's id succeeds but removes nothing: the count stays at before + 1,
  // so a stale id is not an error.
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "x"}, {"eventId", first.value}}).ok);
  EXPECT_EQ(app.listener_count(), before + 1);
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "x"}, {"eventId", again.value}}).ok);
  EXPECT_EQ(app.listener_count(), before);

  // Closing the window drops what its last document had.
  EXPECT_TRUE(listen().ok);
  // The test expects request_close to answer false; after sync, the listener added just before is
  // gone along with the window's document.
  EXPECT_FALSE(m_harness->backend().request_close("main"));
  m_harness->backend().sync();
  EXPECT_EQ(app.listener_count(), before);
}

// The rows pin down the matching rules. Any matches every kind from either side. Window and
// Webview match only their own kind with the same label. WebviewWindow and AnyLabel match any
// labelled kind with the same label. App matches only App.
TEST(EventTargets, AnEventReachesItsTargetAndListenersOnEveryTarget) {
  using T = orbit::EventTarget;
  using K = T::Kind;
  struct Case {
    T event;
    T listener;
    bool reaches;
  };
  const Case cases[] = {
      {T::any(), T::window("a"), true},
      {T::window("a"), T::any(), true},
      {T::window("a"), T::window("a"), true},
      {T::window("a"), T::window("b"), false},
      {T::window("a"), T::webview("a"), false},
      {T::webview("a"), T::window("a"), false},
      {T::webview_window("a"), T::window("a"), true},
      {T::webview_window("a"), T::webview("a"), true},
      {T::window("a"), T::webview_window("a"), true},
      {T{K::AnyLabel, "a"}, T::webview("a"), true},
      {T{K::AnyLabel, "a"}, T::webview("b"), false},
      {T::window("a"), T{K::AnyLabel, "a"}, true},
      {T{K::App, ""}, T{K::App, ""}, true},
      {T{K::App, ""}, T::window("a"), false},
      {T::window("a"), T{K::App, ""}, false},
  };
  for (const auto& c : cases) {
    // The kinds are traced as one number, with the event's kind in the tens and the listener's in
    // the units.
    SCOPED_TRACE(static_cast<int>(c.event.kind) * 10 + static_cast<int>(c.listener.kind));
    EXPECT_EQ(c.event.reaches(c.listener), c.reaches);
  }
}

TEST(BaseDirectories, FollowTheSystemAndTheApplicationIdentifier) {
  // HOME and XDG_CONFIG_HOME point at fresh temporary folders, so the results do not depend on the
  // machine running the test.
  orbit::testing::TempDir home;
  orbit::testing::TempDir config;
  {
    std::ofstream dirs(config.path() / "user-dirs.dirs");
    // The comment line is skipped, and $HOME is expanded. An absolute value is taken as written.
    // The unquoted relative XDG_VIDEOS_DIR is not used, which is why Video is unknown below.
    dirs << "# written by xdg-user-dirs-update\n"
         << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
         << "XDG_MUSIC_DIR=\"/srv/music\"\n"
         << "XDG_VIDEOS_DIR=relative\n";
  }
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", "not/absolute", 1);
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  ::unsetenv("XDG_CACHE_HOME");
  const auto& h = home.path();
  // The application directories end in this identifier and lie under HOME's Library folders, while
  // Config, Data, Cache and Runtime follow the XDG variables set above.
  orbit::PathResolver paths("com.example.app");
  using D = orbit::BaseDirectory;
  // Data ignores the relative XDG_DATA_HOME and falls back to ~/.local/share; Cache, with its
  // variable unset, falls back to ~/.cache. Desktop, which is absent from user-dirs.dirs, still
  // resolves to ~/Desktop.
  const std::pair<D, std::filesystem::path> cases[] = {
      {D::AppConfig, h / "Library/Application Support/com.example.app"},
      {D::AppData, h / "Library/Application Support/com.example.app"},
      {D::AppLog, h / "Library/Logs/com.example.app"},
      {D::AppCache, h / "Library/Caches/com.example.app"},
      {D::Config, config.path()},
      {D::Data, h / ".local/share"},  // a relative XDG value is ignored
      {D::Font, h / ".local/share/fonts"},
      {D::Cache, h / ".cache"},
      {D::Home, h},
      {D::Runtime, "/run/user/1000"},
      {D::Download, h / "Downloads"},
      {D::Audio, "/srv/music"},
      {D::Desktop, h / "Desktop"},
  };
  for (const auto& [directory, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(directory));
    auto dir = paths.base_directory(directory);
    // ASSERT stops the loop at the first failing directory, so the error message that follows is
    // read only from a successful Result.
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(*dir, expected);
  }
  // Video's relative value and Picture's missing entry both come back as kUnknownPath, with no
  // fallback under HOME.
  EXPECT_EQ(paths.base_directory(D::Video).error().message, orbit::kUnknownPath);
  EXPECT_EQ(paths.base_directory(D::Picture).error().message, orbit::kUnknownPath);
  ::unsetenv("XDG_RUNTIME_DIR");
  // Runtime has no fallback: once XDG_RUNTIME_DIR is unset, it is unknown.
  EXPECT_EQ(paths.base_directory(D::Runtime).error().message, orbit::kUnknownPath);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
}

// ---- Resources: images, menus, menu-bar icons ----------------------------------------------

// The texts that a call was refused with, or "<resolved>".
std::string refusal(const orbit::headless::PageReply& reply) {
  // On failure the reply value is the refusal text. A call that succeeds shows as "<resolved>", so
  // an unexpected success is a plain mismatch with the expected text.
  return reply.ok ? "<resolved>" : reply.value.get<std::string>();
}

TEST_F(CorePlugins, ImagesRoundTripAndBadHandlesAndArgumentsAreRefused) {
  const std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  // 2 x 1 pixels need 2 * 1 * 4 = 8 RGBA bytes, which is exactly the length of pixels; the reply
  // is the image's handle as a bare JSON number.
  auto made = call("plugin:image|new", {{"rgba", pixels}, {"width", 2}, {"height", 1}});
  ASSERT_TRUE(made.ok) << made.value;
  const json rid = made.value;
  EXPECT_EQ(call("plugin:image|size", {{"rid", rid}}).value, (json{{"width", 2}, {"height", 1}}));
  // The pixel bytes come back exactly as given.
  EXPECT_EQ(call("plugin:image|rgba", {{"rid", rid}}).value, json(pixels));

  orbit::testing::TempDir dir;
  // A file from the source tree, read as ICO; its reported size is 256 x 256.
  const std::string ico = HALVENOR_SOURCE_DIR "/icons/icon.ico";
  auto from_path = call("plugin:image|from_path", {{"path", ico}});
  ASSERT_TRUE(from_path.ok) << from_path.value;
  EXPECT_EQ(call("plugin:image|size", {{"rid", from_path.value}}).value, (json{{"width", 256}, {"height", 256}}));
  std::string bytes = orbit::testing::read_file(HALVENOR_SOURCE_DIR "/icons/32x32.png");
  // The PNG file's contents are passed as a byte array, so from_bytes decodes PNG data without a
  // path.
  auto from_bytes = call("plugin:image|from_bytes", {{"bytes", std::vector<uint8_t>(bytes.begin(), bytes.end())}});
  ASSERT_TRUE(from_bytes.ok) << from_bytes.value;
  EXPECT_EQ(call("plugin:image|size", {{"rid", from_bytes.value}}).value, (json{{"width", 32}, {"height", 32}}));

  // menu|new answers with an array whose first element is the handle; the cases below use it to
  // try a menu handle where an image is wanted.
  auto menu = call("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "x"}}}});
  ASSERT_TRUE(menu.ok) << menu.value;
  // After close, rid no longer names anything, which is what the first two cases rely on.
  EXPECT_TRUE(call("plugin:resources|close", {{"rid", rid}}).ok);

  struct Case {
    const char* command;
    json args;
    std::string text;
  };
  // Closed and unknown handles both read "not found", and a live handle of the wrong type reads
  // "is not an image". With 9000 x 1 and an empty array, the size limit is reported, not the byte
  // count, so the size is checked first. The directory and missing-file cases both use the
  // temporary folder.
  const Case cases[] = {
      {"plugin:image|size", {{"rid", rid}}, "resource id " + rid.dump() + " not found"},
      {"plugin:resources|close", {{"rid", rid}}, "resource id " + rid.dump() + " not found"},
      {"plugin:image|size", {{"rid", 999999}}, "resource id 999999 not found"},
      {"plugin:image|rgba", {{"rid", menu.value[0]}}, "resource id " + menu.value[0].dump() + " is not an image"},
      {"plugin:image|size", {{"rid", "1"}},
       "invalid args `rid` for command `size`: invalid type: string \"1\", expected u32"},
      {"plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
       "an image of 1x1 needs 4 bytes of RGBA pixels, not 3"},
      {"plugin:image|new", {{"rgba", {1, 2, 300, 4}}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `new`: invalid value: integer `300`, expected u8"},
      {"plugin:image|new", {{"rgba", json::array()}, {"width", 9000}, {"height", 1}},
       "unsupported image size 9000x1: at most 8192 pixels a side"},
      {"plugin:image|new", {{"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `new`: command new missing required key rgba"},
      {"plugin:image|from_bytes", {{"bytes", {1, 2, 3}}}, "unsupported image format: expected PNG or ICO data"},
      {"plugin:image|from_path", {{"path", dir.path().string()}},
       "cannot read the image " + dir.path().string() + ": not a regular file"},
      {"plugin:image|from_path", {{"path", dir.path().string() + "/none.png"}},
       "cannot read the image " + dir.path().string() + "/none.png: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
    EXPECT_EQ(refusal(call(c.command, c.args)), c.text);
  }
}

TEST_F(CorePlugins, HandlesBelongToTheirWebViewAndGoWithItsDocument) {
  auto image = call("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  ASSERT_TRUE(image.ok);
  // The dump of the handle is the form the refusal texts use.
  const std::string rid = image.value.dump();
  // A handle used from another web view is refused with its own text, distinct from "not found".
  EXPECT_EQ(refusal(call("plugin:image|size", {{"rid", image.value}}, "other")),
            "resource id " + rid + " belongs to another web view");
  EXPECT_EQ(refusal(call("plugin:resources|close", {{"rid", image.value}}, "other")),
            "resource id " + rid + " belongs to another web view");
  // Another web view's new document leaves this one's handles alone.
  ASSERT_TRUE(m_harness->backend().navigation("other", "orbit://localhost/next"));
  EXPECT_TRUE(call("plugin:image|size", {{"rid", image.value}}).ok);
  // The handle's own web view navigating drops it, so the same id is now unknown.
  ASSERT_TRUE(m_harness->backend().navigation("main", "orbit://localhost/next"));
  EXPECT_EQ(refusal(call("plugin:image|size", {{"rid", image.value}})), "resource id " + rid + " not found");
}

TEST_F(CorePlugins, PageMenusShowInTheWindowAndTheirClicksReachThePage) {
  orbit::App& app = m_harness->app();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json> clicks;
  uint64_t listener = app.listen("orbit://menu-event", [&](orbit::App&, const json& payload) {
    std::lock_guard lock(mutex);
    clicks.push_back(payload);
    changed.notify_all();
  });

  // menu|new answers with an array: the handle first, then the item's id.
  auto item = call("plugin:menu|new", {{"kind", "MenuItem"},
                                       {"options", {{"id", "reload"}, {"text", "Reload"}, {"accelerator", "CmdOrCtrl+R"}}}});
  ASSERT_TRUE(item.ok) << item.value;
  auto check = call("plugin:menu|new", {{"kind", "Check"}, {"options", {{"id", "pin"}, {"text", "Pin"}, {"checked", true}}}});
  ASSERT_TRUE(check.ok) << check.value;
  // A submenu's items are [handle, kind] pairs for items made earlier, or {"item": ...} objects
  // for predefined items such as Separator and Quit.
  auto submenu = call("plugin:menu|new",
                      {{"kind", "Submenu"},
                       {"options", {{"text", "Page"}, {"items", {{item.value[0], "MenuItem"}, {{"item", "Separator"}},
                                                               {check.value[0], "Check"}, {{"item", "Quit"}}}}}}});
  ASSERT_TRUE(submenu.ok) << submenu.value;
  auto menu = call("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{submenu.value[0], "Submenu"}}}}}});
  ASSERT_TRUE(menu.ok) << menu.value;
  // Without a window argument, the menu is set on the calling window "main".
  ASSERT_TRUE(call("plugin:menu|set_as_window_menu", {{"rid", menu.value[0]}}).ok);

  auto shown = m_harness->backend().window("main")->window_menu;
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->size(), 1u);
  const auto& page = shown->front();
  EXPECT_EQ(page.kind, orbit::MenuItemSpec::Kind::Submenu);
  ASSERT_EQ(page.children.size(), 4u);
  EXPECT_EQ(page.children[0].text, "Reload");
  // The accelerator is stored in normalised form, so CmdOrCtrl+R shows as Ctrl+R.
  EXPECT_EQ(page.children[0].accelerator, "Ctrl+R");
  EXPECT_EQ(page.children[1].kind, orbit::MenuItemSpec::Kind::Separator);
  EXPECT_TRUE(page.children[2].checkable);
  EXPECT_TRUE(page.children[2].checked);
  // The predefined Quit item becomes an item that carries the Quit action.
  EXPECT_EQ(page.children[3].action, orbit::MenuAction::Quit);
  EXPECT_FALSE(m_harness->backend().window("other")->window_menu) << "only the window asked for";

  // A change shows at once; a click reaches the page's listeners with the item's id, and a
  // check item's state follows the click.
  ASSERT_TRUE(call("plugin:menu|set_text", {{"rid", item.value[0]}, {"kind", "MenuItem"}, {"text", "Again"}}).ok);
  // Read again after set_text, so the check sees the menu as it is now.
  shown = m_harness->backend().window("main")->window_menu;
  EXPECT_EQ(shown->front().children[0].text, "Again");
  // The check item is clicked first and the reload item second; the payloads arrive in that order.
  m_harness->backend().window_menu_click("main", shown->front().children[2].id);
  m_harness->backend().window_menu_click("main", shown->front().children[0].id);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return clicks.size() >= 2; }));
    EXPECT_EQ(clicks[0], (json{{"id", "pin"}}));
    EXPECT_EQ(clicks[1], (json{{"id", "reload"}}));
  }
  // The check item started checked, and the click turned it off.
  EXPECT_EQ(call("plugin:menu|is_checked", {{"rid", check.value[0]}}).value, json(false));
  app.unlisten(listener);

  auto items = call("plugin:menu|items", {{"rid", submenu.value[0]}, {"kind", "Submenu"}});
  ASSERT_TRUE(items.ok);
  ASSERT_EQ(items.value.size(), 4u);
  // items answers with [handle, id, kind] for each child; the separator reports its kind as
  // "Predefined".
  EXPECT_EQ(items.value[0], (json{item.value[0], "reload", "MenuItem"}));
  EXPECT_EQ(items.value[1][2], "Predefined");
  EXPECT_EQ(call("plugin:menu|get", {{"rid", submenu.value[0]}, {"id", "pin"}}).value, (json{check.value[0], "pin", "Check"}));
  // Position 1 is the separator. Removing it leaves three children, and the window's menu follows
  // at once.
  auto removed = call("plugin:menu|remove_at", {{"rid", submenu.value[0]}, {"position", 1}});
  EXPECT_EQ(removed.value[2], "Predefined");
  EXPECT_EQ(m_harness->backend().window("main")->window_menu->front().children.size(), 3u);

  struct Case {
    const char* command;
    json args;
    std::string text;
  };
  const std::string menu_rid = menu.value[0].dump(), item_rid = item.value[0].dump();
  // Containment rules come first: a menu cannot hold itself, a top-level menu cannot be an item,
  // and a plain item holds nothing. A kind argument that does not match the handle's type is
  // refused as such. The insert position may be at most the item count; the top menu holds only
  // the submenu, so 5 is past its end.
  const Case cases[] = {
      {"plugin:menu|append", {{"rid", submenu.value[0]}, {"items", {{submenu.value[0], "Submenu"}}}}, "a menu cannot hold itself"},
      {"plugin:menu|append", {{"rid", submenu.value[0]}, {"items", {{menu.value[0], "Menu"}}}},
       "a menu cannot be an item of another menu: use a submenu"},
      {"plugin:menu|append", {{"rid", item.value[0]}, {"items", json::array()}}, "resource id " + item_rid + " is not a menu or submenu"},
      {"plugin:menu|set_checked", {{"rid", item.value[0]}, {"checked", true}}, "resource id " + item_rid + " is not a check menu item"},
      {"plugin:menu|text", {{"rid", item.value[0]}, {"kind", "Check"}}, "resource id " + item_rid + " is not a check menu item"},
      {"plugin:menu|text", {{"rid", item.value[0]}, {"kind", "Gadget"}},
       "invalid args `kind` for command `text`: unknown menu item kind `Gadget`"},
      {"plugin:menu|insert", {{"rid", menu.value[0]}, {"items", json::array()}, {"position", 5}},
       "position 5 is past the end of the menu (1 items)"},
      {"plugin:menu|set_accelerator", {{"rid", item.value[0]}, {"accelerator", "Hyper+R"}},
       "invalid args `accelerator` for command `set_accelerator`: invalid accelerator `Hyper+R`: unknown modifier `Hyper`"},
      {"plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Explode"}}}},
       "invalid args `item` for command `new`: unknown predefined menu item `Explode`"},
      {"plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", 5}}}},
       "invalid args `text` for command `new`: invalid type: integer `5`, expected a string"},
      {"plugin:menu|new", {{"kind", "MenuItem"}, {"handler", "not a channel"}},
       "invalid args `handler` for command `new`: invalid value: string \"not a channel\", expected a channel"},
      {"plugin:menu|set_as_window_menu", {{"rid", menu.value[0]}, {"window", "gone"}}, "window not found"},
      {"plugin:menu|set_as_help_menu_for_nsapp", {{"rid", menu.value[0]}}, "resource id " + menu_rid + " is not a submenu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
    EXPECT_EQ(refusal(call(c.command, c.args)), c.text);
  }
  // set_as_windows_menu_for_nsapp accepts a submenu handle, while the help-menu variant above
  // refuses a top-level menu.
  EXPECT_TRUE(call("plugin:menu|set_as_windows_menu_for_nsapp", {{"rid", submenu.value[0]}}).ok);

  // The document that showed the menu goes: the window shows the application menu again.
  ASSERT_TRUE(m_harness->backend().navigation("main", "orbit://localhost/next"));
  // The page's window menu is dropped with its document, leaving the window without one.
  EXPECT_FALSE(m_harness->backend().window("main")->window_menu);
}

TEST_F(CorePlugins, DefaultMenusAppMenusAndPopUps) {
  auto& backend = m_harness->backend();
  auto made = call("plugin:menu|create_default");
  ASSERT_TRUE(made.ok) << made.value;
  auto items = call("plugin:menu|items", {{"rid", made.value[0]}, {"kind", "Menu"}});
  // The default menu has six top-level entries, and the text of the first one is the product name
  // from the context.
  ASSERT_EQ(items.value.size(), 6u) << items.value;
  EXPECT_EQ(call("plugin:menu|text", {{"rid", items.value[0][0]}}).value, "Example");
  // The application menu: every window shows it, until the document that set it goes.
  ASSERT_TRUE(call("plugin:menu|set_as_app_menu", {{"rid", made.value[0]}}).ok);
  // The application menu shows in both windows, not only in the window that set it.
  EXPECT_EQ(backend.window("main")->window_menu->size(), 6u);
  EXPECT_EQ(backend.window("other")->window_menu->size(), 6u);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json> clicks;
  uint64_t listener = m_harness->app().listen("orbit://menu-event", [&](orbit::App&, const json& payload) {
    std::lock_guard lock(mutex);
    clicks.push_back(payload);
    changed.notify_all();
  });
  // Items can be given inline as options objects, without a handle made beforehand.
  auto menu = call("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"id", "copy-link"}, {"text", "Copy link"}}}}}}});
  ASSERT_TRUE(menu.ok);
  // A logical position is passed through to the backend as the pair (10.0, 20.5).
  ASSERT_TRUE(call("plugin:menu|popup", {{"rid", menu.value[0]}, {"at", {{"Logical", {{"x", 10}, {"y", 20.5}}}}}}).ok);
  // A pop-up without "at" is recorded with no position, which the message calls "at the pointer".
  ASSERT_TRUE(call("plugin:menu|popup", {{"rid", menu.value[0]}, {"window", "other"}}).ok);
  auto popups = backend.window("main")->popups;
  ASSERT_EQ(popups.size(), 1u);
  EXPECT_EQ(popups[0].second, std::make_optional(std::make_pair(10.0, 20.5)));
  EXPECT_EQ(backend.window("other")->popups.at(0).second, std::nullopt) << "at the pointer";
  // A click in a pop-up menu reaches the same menu event as a click in a window menu.
  backend.window_menu_click("main", popups[0].first.at(0).id, /*popup=*/true);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return !clicks.empty(); }));
    EXPECT_EQ(clicks[0], (json{{"id", "copy-link"}}));
  }
  m_harness->app().unlisten(listener);
  // A position object with any key but Logical or Physical is refused by its type.
  EXPECT_EQ(refusal(call("plugin:menu|popup", {{"rid", menu.value[0]}, {"at", {{"Sideways", 1}}}})),
            "invalid args `at` for command `popup`: invalid type: map, expected a position {Logical: {x, y}} or "
            "{Physical: {x, y}}");

  // The application menu was set from main's document, so navigating main clears it from both
  // windows.
  ASSERT_TRUE(backend.navigation("main", "orbit://localhost/next"));
  EXPECT_FALSE(backend.window("main")->window_menu);
  EXPECT_FALSE(backend.window("other")->window_menu);
}

TEST_F(CorePlugins, AcceleratorsAreCheckedAndWrittenOneWay) {
  // CmdOrCtrl and Control become Ctrl, Command becomes Super, and Option becomes Alt. Ctrl comes
  // before Shift and Alt before Super, whatever the input order. A one-letter key is upper-cased,
  // "+" as a key becomes Plus, and ArrowUp becomes Up. An empty accelerator stays empty.
  const std::pair<const char*, const char*> good[] = {
      {"CmdOrCtrl+Shift+q", "Ctrl+Shift+Q"}, {"alt+F4", "Alt+F4"},   {"Super+Space", "Super+Space"},
      {"Shift+Control+PageDown", "Ctrl+Shift+PageDown"}, {"Ctrl++", "Ctrl+Plus"}, {"", ""},
      {"Command+Option+ArrowUp", "Alt+Super+Up"}, {"7", "7"},
  };
  // value_or("<error>") shows an unexpected refusal as a readable mismatch; the refused inputs
  // that follow are a missing key, F25, a modifier with no key, a two-letter key and an unknown
  // modifier.
  for (const auto& [in, out] : good) EXPECT_EQ(orbit::normalize_accelerator(in).value_or("<error>"), out) << in;
  for (const char* bad : {"Ctrl+", "Ctrl+F25", "Ctrl+Shift", "Ctrl+ab", "Hyper+A"})
    EXPECT_FALSE(orbit::normalize_accelerator(bad)) << bad;
}

TEST_F(CorePlugins, PagesMakeTheirOwnTrayIconsAndNeverReachTheShells) {
  auto& backend = m_harness->backend();
  auto image = call("plugin:image|new", {{"rgba", {9, 9, 9, 255}}, {"width", 1}, {"height", 1}});
  auto menu = call("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"id", "open"}, {"text", "Open"}}}}}}});
  ASSERT_TRUE(image.ok && menu.ok);
  // The icon is an image handle, and the menu is given as a [handle, kind] pair; the reply is
  // [handle, id].
  auto tray = call("plugin:tray|new", {{"options", {{"id", "page-tray"}, {"icon", image.value}, {"tooltip", "Tip"},
                                                    {"menu", {menu.value[0], "Menu"}}}}});
  ASSERT_TRUE(tray.ok) << tray.value;
  EXPECT_EQ(tray.value[1], "page-tray");
  auto shown = backend.tray("page-tray");
  ASSERT_TRUE(shown && shown->exists);
  EXPECT_EQ(shown->spec.icon.rgba, (std::vector<uint8_t>{9, 9, 9, 255}));
  EXPECT_EQ(shown->tooltip, "Tip");
  ASSERT_EQ(shown->spec.menu.size(), 1u);
  EXPECT_EQ(shown->spec.menu[0].text, "Open");

  const json rid = tray.value[0];
  EXPECT_TRUE(call("plugin:tray|set_title", {{"rid", rid}, {"title", "3"}}).ok);
  EXPECT_TRUE(call("plugin:tray|set_visible", {{"rid", rid}, {"visible", false}}).ok);
  // A null icon is refused here; the message gives the reason.
  EXPECT_TRUE(call("plugin:tray|set_icon", {{"rid", rid}, {"icon", nullptr}}).ok == false)
      << "the test application has no default icon to fall back on";
  // Appending to the menu after the tray was made still changes the tray's menu, as the check
  // below shows.
  EXPECT_TRUE(call("plugin:menu|append", {{"rid", menu.value[0]}, {"items", {{{"id", "quit"}, {"text", "Quit"}}}}}).ok);
  shown = backend.tray("page-tray");
  EXPECT_EQ(shown->title, "3");
  EXPECT_FALSE(shown->visible);
  EXPECT_EQ(shown->spec.menu.size(), 2u) << "a change of the menu shows in the icon's menu";

  // The toolkit's icon has no left-click choice, no template images and no temporary folder:
  // these calls are answered, and what they set is not shown.
  EXPECT_TRUE(call("plugin:tray|set_show_menu_on_left_click", {{"rid", rid}, {"onLeft", false}}).ok);
  // Only the icon half of set_icon_with_as_template shows, as the check of the new pixels
  // confirms.
  EXPECT_TRUE(call("plugin:tray|set_icon_as_template", {{"rid", rid}, {"asTemplate", true}}).ok);
  auto picture = call("plugin:image|new", {{"rgba", {1, 1, 1, 1}}, {"width", 1}, {"height", 1}});
  EXPECT_TRUE(call("plugin:tray|set_icon_with_as_template", {{"rid", rid}, {"icon", picture.value}, {"asTemplate", true}}).ok);
  EXPECT_EQ(backend.tray("page-tray")->spec.icon.rgba, (std::vector<uint8_t>{1, 1, 1, 1}));
  EXPECT_TRUE(call("plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", "/tmp"}}).ok);
  // visible has no default, so leaving it out is refused.
  EXPECT_EQ(refusal(call("plugin:tray|set_visible", {{"rid", rid}})),
            "invalid args `visible` for command `set_visible`: command set_visible missing required key visible");
  // A null menu clears the icon's menu, and setting the pair again restores it.
  EXPECT_TRUE(call("plugin:tray|set_menu", {{"rid", rid}, {"menu", nullptr}}).ok);
  EXPECT_TRUE(backend.tray("page-tray")->spec.menu.empty());
  ASSERT_TRUE(call("plugin:tray|set_menu", {{"rid", rid}, {"menu", {menu.value[0], "Menu"}}}).ok);
  EXPECT_EQ(call("plugin:tray|get_by_id", {{"id", "page-tray"}}).value, rid);
  // Looked up from "other", the page's tray id is not found, so a tray is reached only from the
  // web view that made it.
  EXPECT_EQ(call("plugin:tray|get_by_id", {{"id", "page-tray"}}, "other").value, json(nullptr));
  // The shell's own icon is out of reach: not found, not removable, its id not taken.
  EXPECT_EQ(call("plugin:tray|get_by_id", {{"id", "shell-tray"}}).value, json(nullptr));
  // remove_by_id answers false for an icon the page cannot reach, and the checks below show the
  // shell's icon and its menu untouched.
  EXPECT_EQ(call("plugin:tray|remove_by_id", {{"id", "shell-tray"}}).value, json(false));
  // The shell's id stays taken even though the page cannot see that icon.
  EXPECT_EQ(refusal(call("plugin:tray|new", {{"options", {{"id", "shell-tray"}, {"icon", image.value}}}})),
            "a tray icon with the id `shell-tray` already exists");
  EXPECT_TRUE(backend.tray("shell-tray")->exists);
  EXPECT_EQ(backend.tray("shell-tray")->spec.menu.size(), 1u);

  // After removal, the icon no longer exists in the backend and its handle is unknown.
  EXPECT_EQ(call("plugin:tray|remove_by_id", {{"id", "page-tray"}}).value, json(true));
  EXPECT_FALSE(backend.tray("page-tray")->exists);
  EXPECT_EQ(refusal(call("plugin:tray|set_title", {{"rid", rid}, {"title", "x"}})), "resource id " + rid.dump() + " not found");

  // An icon goes with its document too.
  auto again = call("plugin:tray|new", {{"options", {{"id", "page-tray"}, {"icon", image.value}}}});
  ASSERT_TRUE(again.ok) << again.value;
  // Navigating main drops the icon made by its document and leaves the shell's icon in place.
  ASSERT_TRUE(backend.navigation("main", "orbit://localhost/next"));
  EXPECT_FALSE(backend.tray("page-tray")->exists);
  EXPECT_TRUE(backend.tray("shell-tray")->exists);
}

}  // namespace
