// The page API of windows, web views and events through the real WebKitGTK window, for a page
// of a loopback web origin that the permission record admits as it admits the production
// origin. A window manager (openbox) runs on the test's display, so that the window has a
// frame and can be maximised; real pointer input comes from xdotool.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "context/app_context.h"
#include "context/assets.h"
#include "context/permissions.h"
#include "orbit/app.h"
#include "test_files.h"

// The environment handed to posix_spawnp, so the server and the window manager inherit DISPLAY and
// PATH from the test process.
extern char** environ;

using namespace std::chrono_literals;
using orbit::json;

namespace {

// The Python server binds this port, and kOrigin names the same port. The window loads that origin
// and the permission record admits it, so the two values must agree.
constexpr int kPort = 47312;
constexpr const char* kOrigin = "http://127.0.0.1:47312";
// Openbox reserves this many pixels at the top of the screen through rc.xml. The monitors part
// expects the work area to start this far down and to be this much shorter than the screen.
constexpr int kTopMargin = 40;

// The page's start script registers one "ping" listener targeted at window "main", another
// targeted at "other", and a resize listener, then sets r.ready; the tests poll r.ready before
// driving anything. plain() turns API objects into plain JSON so eval can parse them, and
// failure() turns a promise into "resolved" or its rejection text. The drag region covers the
// page's top-left 300 by 150 pixels.
constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>page api</title>
<style>body { margin: 0 } #drag { position: absolute; left: 0; top: 0; width: 300px; height: 150px }</style>
</head><body><div id="drag" data-orbit-drag-region></div><script>
var api = window.__ORBIT__;
var r = window.__r = { pings: { main: [], other: [] }, resized: [] };
(async function () {
  var win = api.window.getCurrentWindow();
  await api.event.listen("ping", function (e) { r.pings.main.push(e.payload); },
                         { target: { kind: "Window", label: "main" } });
  await api.event.listen("ping", function (e) { r.pings.other.push(e.payload); },
                         { target: { kind: "Window", label: "other" } });
  await win.onResized(function (e) { r.resized.push({ width: e.payload.width, height: e.payload.height }); });
  r.ready = true;
})();
function plain(v) { return v !== null && typeof v === "object" ? JSON.parse(JSON.stringify(v)) : v; }
async function failure(p) { try { await p; return "resolved"; } catch (e) { return String(e); } }
async function queries() {
  var win = api.window.getCurrentWindow(), q = {};
  var names = ["innerPosition", "outerPosition", "innerSize", "outerSize", "scaleFactor", "isResizable",
               "isMaximizable", "isMinimizable", "isClosable", "isEnabled", "isAlwaysOnTop", "isMaximized",
               "theme", "title"];
  for (var i = 0; i < names.length; i++) q[names[i]] = plain(await win[names[i]]());
  q.cursor = plain(await api.window.cursorPosition());
  q.monitor = plain(await api.window.currentMonitor());
  q.webviewPosition = plain(await api.webview.getCurrentWebview().position());
  q.webviewSize = plain(await api.webview.getCurrentWebview().size());
  q.webviews = await api.core.invoke("plugin:webview|get_all_webviews");
  q.pattern = window.__ORBIT_INTERNALS__.pattern;
  q.home = await api.path.homeDir();
  q.activity = await failure(win.activityName());
  q.dragging = await failure(api.core.invoke("plugin:window|start_dragging", {}));
  q.badLabel = await failure(api.core.invoke("plugin:window|title", { label: 5 }));
  q.badDirectory = await failure(api.core.invoke("plugin:path|resolve_directory", { directory: 99 }));
  q.badTarget = await failure(api.core.invoke("plugin:event|emit_to", { event: "ping", target: { kind: "Frame" } }));
  return q;
}
</script></body></html>)HTML";

// Runs a program with arguments and gives its standard output; empty when it failed.
std::string run_output(const std::string& command) {
  std::string out;
  // popen runs the command through the shell, so callers can use pipes, quoting and redirections.
  // Reading stops at end of file, pclose reaps the shell, and if popen fails the result stays
  // empty.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// Starts args[0], looked up on PATH, with args as its argv. It returns 0 when the spawn fails,
// which SetUp's ASSERT_GT then reports. The argv pointers point into args, which outlives the
// call.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
  return pid;
}

// SIGTERM and then waitpid, so neither helper is left running or unreaped after the test. A pid of
// 0 from a failed spawn is skipped.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// The X window's client area and the window manager's frame around it.
struct XGeometry {
  // Absolute screen coordinates of the client area, as xwininfo reports them, without the frame.
  int x = 0, y = 0, width = 0, height = 0;       // client area, absolute
  // Frame widths on each side; they stay 0 when the window has no such property.
  int left = 0, right = 0, top = 0, bottom = 0;  // _NET_FRAME_EXTENTS
};

// Looks up each label in xwininfo's text, and std::stoi reads the number after it, skipping the
// leading blanks. The result is empty if any of the four client-area labels is missing. Frame
// extents are optional and default to zero.
std::optional<XGeometry> x_geometry(const std::string& window_id) {
  std::string info = run_output("xwininfo -id " + window_id);
  XGeometry g;
  auto field = [&](const char* name, int& out) {
    auto at = info.find(name);
    if (at == std::string::npos) return false;
    out = std::stoi(info.substr(at + std::string(name).size()));
    return true;
  };
  if (!field("Absolute upper-left X:", g.x) || !field("Absolute upper-left Y:", g.y) || !field("Width:", g.width) ||
      !field("Height:", g.height))
    return std::nullopt;
  std::string extents = run_output("xprop -id " + window_id + " _NET_FRAME_EXTENTS");
  if (auto eq = extents.find('='); eq != std::string::npos)
    std::sscanf(extents.c_str() + eq + 1, " %d, %d, %d, %d", &g.left, &g.right, &g.top, &g.bottom);
  return g;
}

class PageApiE2E : public ::testing::Test {
 protected:
  // Skips when there is no display and fails when a tool is missing. Otherwise it writes the page,
  // starts the server, then writes rc.xml before starting openbox with it. The loop allows about
  // 10 s (100 tries of 100 ms); if readiness never comes it simply ends, and later steps fail
  // instead.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (Xvfb)";
    for (const char* tool : {"openbox", "xdotool", "xwininfo", "xprop", "curl"})
      ASSERT_FALSE(run_output(std::string("command -v ") + tool).empty())
          << tool << " is missing: scripts/install-deps.sh installs it";
    std::ofstream(m_site.path() / "index.html") << kPage;
    m_server = spawn({"python3", "-m", "http.server", std::to_string(kPort), "--bind", "127.0.0.1", "--directory",
                      m_site.path().string()});
    // A margin at the top, as a panel takes it: the work area is smaller than the screen.
    std::ofstream(m_site.path() / "rc.xml") << "<?xml version=\"1.0\"?><openbox_config "
                                               "xmlns=\"http://openbox.org/3.4/rc\"><margins><top>"
                                            << kTopMargin << "</top></margins></openbox_config>";
    m_wm = spawn({"openbox", "--sm-disable", "--config-file", (m_site.path() / "rc.xml").string()});
    ASSERT_GT(m_server, 0);
    ASSERT_GT(m_wm, 0);
    // Both are up once the window manager names itself on the root window and the server
    // answers.
    for (int i = 0; i < 100; ++i) {
      // The window manager sets this root-window property once it runs, and xprop then prints its
      // window id.
      bool wm = run_output("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
      bool web = !run_output(std::string("curl -s -o /dev/null -w %{http_code} ") + kOrigin + "/").empty();
      if (wm && web) break;
      std::this_thread::sleep_for(100ms);
    }
  }
  // stop() ignores a zero pid, so teardown also works after a SetUp that failed to spawn one of
  // the helpers.
  void TearDown() override {
    stop(m_server);
    stop(m_wm);
  }

  // Runs the application with the page in "main" and `drive` on a thread of its own; the
  // application ends when `drive` returns.
  void run_app(const std::function<void(orbit::App&, orbit::Window&)>& drive) {
    // Uses the real asset provider and a test identifier, then swaps in a permission record
    // resolved for the loopback origin. Without the new record, kOrigin would not be admitted.
    auto context = halvenor::build_app_context(halvenor::make_asset_provider());
    ASSERT_TRUE(context) << context.error().message;
    context->config.identifier = "com.halvenor.desktop.page-api-e2e";
    auto record = halvenor::resolve_permission_record(kOrigin, "http://127.0.0.1:3100");
    ASSERT_TRUE(record) << record.error().message;
    context->permissions = std::move(*record);

    orbit::Builder builder(orbit::make_default_backend());
    // The setup runs when the application starts. The title "Page API" is what the xdotool
    // searches match with '^Page API$'.
    builder.setup([](orbit::App& app) -> orbit::Result<void> {
      orbit::WindowOptions options;
      options.label = "main";
      options.url = std::string(kOrigin) + "/";
      options.title = "Page API";
      options.width = 900;
      options.height = 600;
      ORBIT_TRY_VOID(app.create_window(std::move(options)));
      return {};
    });
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app) << app.error().message;
    // The driver waits up to 5 s (100 tries of 50 ms) for window "main" and skips drive if the
    // window never appears. handle.exit(0) runs in every case, so orbit::run returns and the join
    // below cannot hang.
    std::thread driver([&, handle = *app]() mutable {
      for (int i = 0; i < 100 && !handle.window("main"); ++i) std::this_thread::sleep_for(50ms);
      if (auto window = handle.window("main")) drive(handle, *window);
      handle.exit(0);
    });
    // Blocks this thread in the event loop while the driver thread works the window.
    orbit::run(*app);
    driver.join();
  }

  // The value of a script in the page, parsed; null when it failed or did not finish.
  static json eval(const orbit::Window& window, const std::string& script) {
    // The promise is shared with the callback. If the 5 s wait gives up, a late callback still has
    // a live promise to set.
    auto promise = std::make_shared<std::promise<orbit::Result<std::string>>>();
    auto future = promise->get_future();
    window.evaluate_script(script, [promise](orbit::Result<std::string> r) { promise->set_value(std::move(r)); });
    if (future.wait_for(5s) != std::future_status::ready) return nullptr;
    auto result = future.get();
    if (!result) return nullptr;
    // Parsing without exceptions marks bad text as discarded, and that becomes null. A failed
    // script and a script that returns null therefore look the same to callers.
    json value = json::parse(*result, nullptr, false);
    return value.is_discarded() ? json(nullptr) : value;
  }

  // Polls a page expression until it is neither null nor false.
  static json wait_for(const orbit::Window& window, const std::string& expression, std::chrono::seconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // The try makes a property of a not-yet-defined object read as null instead of failing.
      // False also keeps the loop waiting, so a boolean expression works as a condition. The
      // result is null on timeout.
      json value = eval(window, "(function () { try { return " + expression + "; } catch (e) { return null; } })()");
      if (!value.is_null() && value != json(false)) return value;
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }

  static json page_queries(const orbit::Window& window) {
    // queries() is async, so its result is parked in window.__q. The reset to null first keeps
    // wait_for from returning an earlier call's result. The trailing true gives eval a JSON value.
    eval(window, "window.__q = null; queries().then(function (q) { window.__q = q; }, "
                 "function (e) { window.__q = { error: String(e) }; }); true");
    return wait_for(window, "window.__q");
  }

  // Checks once more after the deadline, so a condition that became true during the last sleep
  // still counts.
  static bool wait_until(const std::function<bool()>& done, std::chrono::seconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  // The four parts share one window and one application run, and they run in the order the test
  // calls them.
  void window_queries(orbit::Window& window);
  void events_and_documents(orbit::App& app, orbit::Window& window);
  void drag_regions(orbit::Window& window);
  void monitors(orbit::Window& window);

  orbit::testing::TempDir m_site;
  pid_t m_server = 0;
  pid_t m_wm = 0;
};

// One application run for the three parts: the platform's web context serves one
// application per process.
TEST_F(PageApiE2E, WindowWebViewAndEventCallsInTheRealWindow) {
  // An ASSERT failing here only leaves this lambda; run_app's driver then still ends the
  // application.
  run_app([&](orbit::App& app, orbit::Window& window) {
    ASSERT_EQ(wait_for(window, "window.__r.ready"), json(true));
    {
      SCOPED_TRACE("window queries");
      window_queries(window);
    }
    {
      SCOPED_TRACE("events");
      events_and_documents(app, window);
    }
    {
      SCOPED_TRACE("drag regions");
      drag_regions(window);
    }
    {
      SCOPED_TRACE("monitors");
      monitors(window);
    }
  });
}

void PageApiE2E::window_queries(orbit::Window& window) {
  {
    std::string id = run_output("xdotool search --name '^Page API$' | head -n1");
    ASSERT_FALSE(id.empty()) << "the window is not on the display";
    // Strips the newline that xdotool prints after the id.
    id.erase(id.find_last_not_of('\n') + 1);
    auto x = x_geometry(id);
    ASSERT_TRUE(x);
    json q = page_queries(window);
    ASSERT_TRUE(q.is_object()) << q.dump();
    ASSERT_FALSE(q.contains("error")) << q.dump();
    const double scale = q["scaleFactor"].get<double>();
    ASSERT_EQ(scale, 1.0) << "the display of the test has no scaling";

    // Outer: the window manager's frame around the client area, which holds the menu bar
    // above the web view; inner: the web view alone, at the client area's bottom.
    EXPECT_GT(x->top, 0) << "the window manager frames the window";
    // Example: a client area at (100, 60) inside a frame 1 pixel wide on the left and 20 pixels
    // high on top gives an outer position of (99, 40). The outer size adds all four extents to the
    // client size.
    EXPECT_EQ(q["outerPosition"], (json{{"x", x->x - x->left}, {"y", x->y - x->top}}));
    EXPECT_EQ(q["outerSize"], (json{{"width", x->width + x->left + x->right}, {"height", x->height + x->top + x->bottom}}));
    EXPECT_EQ(q["innerPosition"]["x"], x->x);
    EXPECT_GT(q["innerPosition"]["y"].get<int>(), x->y) << "the menu bar lies above the web view";
    EXPECT_EQ(q["innerSize"]["width"], x->width);
    EXPECT_EQ(q["innerPosition"]["y"].get<int>() + q["innerSize"]["height"].get<int>(), x->y + x->height);
    EXPECT_EQ(q["webviewSize"], q["innerSize"]);
    // The web view's position is relative to the client area, so its y is the menu bar's height:
    // the inner y minus the client y.
    EXPECT_EQ(q["webviewPosition"], (json{{"x", 0}, {"y", q["innerPosition"]["y"].get<int>() - x->y}}));
    // The screen size of the test display, with a scale of 1 as asserted above.
    EXPECT_EQ(q["monitor"]["size"], (json{{"width", 1920}, {"height", 1080}}));

    for (const char* flag : {"isResizable", "isMaximizable", "isMinimizable", "isClosable", "isEnabled"})
      EXPECT_EQ(q[flag], json(true)) << flag;
    EXPECT_EQ(q["isAlwaysOnTop"], json(false));
    EXPECT_EQ(q["isMaximized"], json(false));
    EXPECT_EQ(q["theme"], "light");
    EXPECT_EQ(q["title"], "Page API");
    EXPECT_EQ(q["webviews"], json::array({{{"label", "main"}, {"windowLabel", "main"}}}));
    EXPECT_EQ(q["pattern"], "brownfield");
    EXPECT_EQ(q["home"], std::string(std::getenv("HOME")));

    // The pointer where xdotool puts it.
    run_output("xdotool mousemove 321 123");
    json cursor = page_queries(window)["cursor"];
    EXPECT_EQ(cursor, (json{{"x", 321}, {"y", 123}}));

    // Each case shows the rejection text the page receives: an unknown command, one refused by the
    // ACL, and three argument type or value errors.
    EXPECT_EQ(q["activity"], "Command activity_name not found");
    EXPECT_EQ(q["dragging"], "Command plugin:window|start_dragging not allowed by ACL");
    EXPECT_EQ(q["badLabel"], "invalid args `label` for command `title`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(q["badDirectory"], "invalid args `directory` for command `resolve_directory`: invalid value: integer "
                                 "`99`, expected a base directory");
    EXPECT_EQ(q["badTarget"], "invalid args `target` for command `emit_to`: unknown variant `Frame`, expected one "
                              "of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`");
  }
}

void PageApiE2E::monitors(orbit::Window& window) {
  // The async result, or {error}, lands in window.__m, which is reset first. wait_for then polls
  // it, as page_queries does with __q.
  const std::string script = R"(window.__m = null; (async function () {
    return { primary: plain(await api.window.primaryMonitor()), all: plain(await api.window.availableMonitors()) };
  })().then(function (m) { window.__m = m; }, function (e) { window.__m = { error: String(e) }; }); true)";
  eval(window, script);
  json one = wait_for(window, "window.__m");
  ASSERT_TRUE(one.is_object() && one.contains("primary")) << one.dump();
  // The display's one monitor: named as RandR names it, its work area without the top margin.
  EXPECT_TRUE(one["primary"]["name"].is_string()) << one.dump();
  // With a top margin of 40, the work area starts at y 40 and is 1080 − 40 = 1040 high.
  EXPECT_EQ(one["primary"]["workArea"]["position"], (json{{"x", 0}, {"y", kTopMargin}})) << one.dump();
  EXPECT_EQ(one["primary"]["workArea"]["size"], (json{{"width", 1920}, {"height", 1080 - kTopMargin}}))
      << one.dump();
  EXPECT_EQ(one["all"].size(), 1u) << one.dump();
}

void PageApiE2E::drag_regions(orbit::Window& window) {
  {
    // Queried anew each time, because maximising and restoring move the web view's origin.
    auto inner_origin = [&] {
      json q = page_queries(window);
      return std::make_pair(q["innerPosition"]["x"].get<int>(), q["innerPosition"]["y"].get<int>());
    };
    auto double_click_region = [&] {
      auto [x, y] = inner_origin();
      run_output("xdotool mousemove " + std::to_string(x + 40) + " " + std::to_string(y + 40) +
                 " click --repeat 2 --delay 60 1");
    };

    // A single press with the pointer moved while held: the refused start_dragging leaves
    // the window where it was.
    const orbit::WindowTraits before = window.traits();
    // (x + 40, y + 40) lies inside the drag region, since the body has no margin and the region
    // starts at the web view's origin.
    auto [x, y] = inner_origin();
    run_output("xdotool mousemove " + std::to_string(x + 40) + " " + std::to_string(y + 40) +
               " mousedown 1 sleep 0.2 mousemove_relative 150 120 sleep 0.2 mouseup 1");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(window.traits().outer.x, before.outer.x);
    EXPECT_EQ(window.traits().outer.y, before.outer.y);
    EXPECT_FALSE(window.geometry().maximized);

    double_click_region();
    EXPECT_TRUE(wait_until([&] { return window.geometry().maximized; })) << "a double click maximises";
    // The window manager's move and the page's new layout settle before the next click.
    std::this_thread::sleep_for(1500ms);
    double_click_region();
    EXPECT_TRUE(wait_until([&] { return !window.geometry().maximized; })) << "a second one restores";

    // A double click beside the region does nothing.
    auto [ox, oy] = inner_origin();
    // (x + 600, y + 300) lies outside the 300 by 150 region.
    run_output("xdotool mousemove " + std::to_string(ox + 600) + " " + std::to_string(oy + 300) +
               " click --repeat 2 --delay 60 1");
    std::this_thread::sleep_for(800ms);
    EXPECT_FALSE(window.geometry().maximized);
  }
}

void PageApiE2E::events_and_documents(orbit::App& app, orbit::Window& window) {
  {

    // emit_to reaches only the listeners of its target.
    eval(window, "__ORBIT__.event.emitTo({ kind: 'Window', label: 'other' }, 'ping', 1); "
                 "__ORBIT__.event.emitTo('main', 'ping', 2); true");
    ASSERT_EQ(wait_for(window, "window.__r.pings.main.length === 1 && window.__r.pings.other.length === 1"),
              json(true));
    // The pause lets any duplicate delivery arrive before the exact comparison below.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(eval(window, "window.__r.pings"), (json{{"main", {2}}, {"other", {1}}}));

    // A resize by the window manager reaches onResized with the web view's new size.
    run_output("xdotool search --name '^Page API$' windowsize 1000 700");
    json resized = wait_for(window, "window.__r.resized.length > 0 && window.__r.resized[window.__r.resized.length - 1]");
    ASSERT_TRUE(resized.is_object());
    json last, inner;
    // Several resize events can arrive, so this waits until the latest one equals the web view's
    // current size.
    EXPECT_TRUE(wait_until([&] {
      last = eval(window, "window.__r.resized[window.__r.resized.length - 1]");
      inner = page_queries(window)["innerSize"];
      return last == inner && last["width"] == 1000;
    })) << "last resize " << last.dump() << ", inner size " << inner.dump();

    // 100 navigations, each document listening anew, leave the count where it was.
    const size_t count = app.listener_count();
    for (int i = 0; i < 100; ++i) {
      uint64_t document = window.document();
      ASSERT_TRUE(window.navigate(*orbit::Url::parse(std::string(kOrigin) + "/?n=" + std::to_string(i))));
      ASSERT_TRUE(wait_until([&] { return window.document() != document; })) << i;
      ASSERT_EQ(wait_for(window, "window.__r.ready"), json(true)) << i;
    }
    EXPECT_EQ(app.listener_count(), count);
    // The last document's listeners still hear their events, once each.
    eval(window, "__ORBIT__.event.emitTo('main', 'ping', 3); true");
    ASSERT_EQ(wait_for(window, "window.__r.pings.main.length === 1"), json(true));
    std::this_thread::sleep_for(300ms);
    // The new document starts with empty pings, so exactly one 3 shows each listener heard the
    // event once.
    EXPECT_EQ(eval(window, "window.__r.pings.main"), json::array({3}));

    // The inspector opens and closes on the page's request.
    eval(window, "__ORBIT__.core.invoke('plugin:webview|internal_toggle_devtools', {}); true");
    EXPECT_TRUE(wait_until([&] { return window.devtools_open(); }));
    eval(window, "__ORBIT__.core.invoke('plugin:webview|internal_toggle_devtools', {}); true");
    EXPECT_TRUE(wait_until([&] { return !window.devtools_open(); }));
  }
}

}  // namespace
