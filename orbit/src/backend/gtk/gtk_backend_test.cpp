// The GTK backend with real windows and a real web engine (run under Xvfb with a D-Bus
// session). Every test makes its own backend; nothing of the shell takes part.
#include "gtk_backend.h"

#include <arpa/inet.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "gtk_window.h"
#include "orbit/app.h"
#include "tray.h"

namespace orbit::gtk {
namespace {

using namespace std::chrono_literals;

// The bridge key that spec_for gives every window; the page-call tests expect the delegate to
// receive exactly this string, while the forged-key test shows that a page may send any other.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// What the delegate saw of a page call (the call itself goes on to be answered).
struct SeenCall {
  std::string command;
  std::string bridge_key;
  std::string origin_href;
  std::string origin_scheme;
  std::string origin_host;
  std::string window_label;
  // Either parsed JSON arguments or raw bytes; on_page_call picks the branch with std::get_if on
  // the bytes alternative.
  InvokeBody body;
};

// Records everything the backend reports to one window and serves `pages` for the "test" scheme;
// the tests read its public vectors and flags after pumping the main context.
class TestDelegate : public WindowDelegate {
 public:
  // Responses are sent from threads this delegate starts; they must all be joined here, because a
  // std::thread that is still joinable when destroyed ends the program.
  ~TestDelegate() override {
    for (auto& t : m_threads) t.join();
  }

  // Every URL is recorded, refused ones included, so tests can tell that the hook saw a navigation
  // the page never made; the main-frame flag is ignored because this backend always passes true.
  bool on_navigation(const std::string& url, bool) override {
    navigations.push_back(url);
    return allow(url);
  }

  void on_scheme_request(const std::string& scheme, WebRequest request, WebResponder respond) override {
    requests.push_back(scheme + " " + request.method + " " + request.url);
    std::string path = request.url.substr(request.url.find("://localhost") + 12);
    if (auto q = path.find('?'); q != std::string::npos) path = path.substr(0, q);
    // The responder is dropped unanswered, which is how the test shows that the backend itself
    // answers such a request with a 500.
    if (path == "/drop") return;  // never answered by us: the backend must still answer
    // Kept for the test to answer later, possibly after its window is gone or from another thread.
    if (path == "/hold") {
      held.push_back(std::move(respond));
      return;
    }
    AssetResponse response;
    auto page = pages.find(path);
    // Paths not in `pages` get an empty 404, which the page's fetch sees as its status.
    if (page == pages.end()) {
      response.status = 404;
      response.headers.push_back({"Content-Type", "text/plain"});
    } else {
      // The content type follows the path's ending, and X-Served-By lets the fetch test check that
      // headers reach the page.
      response.headers.push_back({"Content-Type", path.ends_with(".json") ? "application/json" : "text/html"});
      response.headers.push_back({"X-Served-By", "test"});
      response.body.assign(page->second.begin(), page->second.end());
    }
    // Answers may come from any thread.
    m_threads.emplace_back([respond = std::move(respond), response = std::move(response)]() mutable {
      respond(std::move(response));
    });
  }

  // Counts each close request; `prevent` is left as the test set it, so a test switches between
  // preventing and allowing by flipping prevent_close.
  void on_close_requested(bool& prevent) override {
    ++close_requests;
    prevent = prevent_close;
  }
  void on_moved(int, int) override {}
  void on_resized(unsigned, unsigned) override {}
  void on_focus_changed(bool) override {}
  // Set when the window's widget is gone; the close tests pump until it turns true.
  void on_destroyed() override { destroyed = true; }

  // The command decides the outcome: "dropme" never settles, "fail" rejects with "nope", "twice"
  // settles three times, "later" resolves from another thread, bytes are echoed as a JSON array
  // and anything else echoes its command and arguments.
  void on_page_call(PageCall call) override {
    SeenCall seen{call.command,         call.bridge_key,  call.origin.href(), call.origin.scheme(),
                  call.origin.hostname(), call.window_label, call.body};
    calls.push_back(seen);
    // Left pending on purpose, as a gate dropping a call would; the page's promise must stay
    // unsettled without blocking later calls.
    if (call.command == "dropme") return;
    if (call.command == "fail") {
      call.responder.reject("nope");
    } else if (call.command == "twice") {
      // Only the first settlement may reach the page; the expected result for "twice" is {"ok":
      // "first"}.
      call.responder.resolve("first");
      call.responder.resolve("second");
      call.responder.reject("third");
    } else if (call.command == "later") {
      // The responder is copied into the thread, so it outlives this call and settles from off the
      // main thread.
      m_threads.emplace_back([r = call.responder] { r.resolve("from a thread"); });
    } else if (auto* bytes = std::get_if<std::vector<uint8_t>>(&call.body)) {
      // A Uint8Array([1, 2, 255]) arrives as bytes and is resolved as the JSON array [1, 2, 255].
      call.responder.resolve(json(*bytes));
    } else {
      // Anything that is not bytes must be JSON here; a call with no arguments arrives as an empty
      // object.
      call.responder.resolve(json{{"command", call.command}, {"args", std::get<json>(call.body)}});
    }
  }

  // open() waits on this list, and navigation tests read its last entry to see which document
  // finished loading.
  void on_page_loaded(const std::string& url) override { loaded.push_back(url); }

  // Keyed by path without the query string, as on_scheme_request cuts it.
  std::map<std::string, std::string> pages;
  // Allows every navigation unless a test replaces it.
  std::function<bool(const std::string&)> allow = [](const std::string&) { return true; };
  std::vector<std::string> navigations;
  std::vector<std::string> requests;
  std::vector<SeenCall> calls;
  std::vector<std::string> loaded;
  std::vector<WebResponder> held;
  bool prevent_close = false;
  int close_requests = 0;
  bool destroyed = false;

 private:
  std::vector<std::thread> m_threads;
};

// A page helper: calls a command and keeps the outcome in `results[name]`.
constexpr const char* kCallHelper = R"(<script>
window.results = {};
function call(name, cmd, args) {
  __ORBIT__.core.invoke(cmd, args).then(function (v) { results[name] = { ok: v }; },
                                         function (e) { results[name] = { err: e }; });
}
</script>)";

// Each test gets a fresh backend on the test thread, which also drives the GLib main context
// through pump_until.
class GtkBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped rather than failed when there is no X display to open windows on.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display: run under xvfb-run and dbus-run-session";
    backend = std::make_unique<GtkBackend>();
    // A backend built where a display exists must have opened it.
    ASSERT_TRUE(backend->display_ready());
  }

  // Runs the main context until `done` holds or the time is up.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A 10 ms repeating source that does nothing: it wakes the blocking iteration below often
    // enough to check `done` and the deadline even when no other event comes.
    guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    // Checked once before iterating, so a condition that already holds returns without running the
    // loop at all.
    bool reached = done();
    while (!reached && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, TRUE);
      reached = done();
    }
    // The tick is removed so it does not keep waking later iterations outside this call.
    g_source_remove(tick);
    return reached;
  }

  // Runs a script and pumps until its callback fires; a timeout becomes an error result rather
  // than a hang.
  Result<std::string> eval(BackendWindow& window, const std::string& script) {
    std::optional<Result<std::string>> outcome;
    window.evaluate_script(script, [&](Result<std::string> r) { outcome = std::move(r); });
    // The callback writes into `outcome` by reference, so this waits for it before returning.
    if (!pump_until([&] { return outcome.has_value(); })) return Error("the script did not finish in time");
    return std::move(*outcome);
  }

  // The script's value, parsed; null when it failed.
  json eval_json(BackendWindow& window, const std::string& script) {
    auto text = eval(window, script);
    if (!text) {
      ADD_FAILURE() << "script failed: " << text.error().message << "\n" << script;
      return nullptr;
    }
    return json::parse(*text);
  }

  // The condition is forced to a boolean so its result is the text "true" or "false"; a script
  // that throws counts as not yet, and polling goes on until pump_until's 20 s run out.
  bool wait_js(BackendWindow& window, const std::string& condition) {
    return pump_until([&] {
      auto value = eval(window, "!!(" + condition + ")");
      return value && *value == "true";
    });
  }

  // Every window in these tests has label "main", a 640 by 480 page area, the "test" scheme and
  // the shared bridge key.
  WindowSpec spec_for(const std::string& start, std::vector<std::string> scripts = {}) {
    WindowSpec spec;
    spec.label = "main";
    spec.url = start;
    spec.title = "Orbit test";
    spec.width = 640;
    spec.height = 480;
    spec.schemes = {"test"};
    spec.bridge_key = kKey;
    spec.document_start_scripts = std::move(scripts);
    return spec;
  }

  // Waits for the start page's first load; a load that never comes is reported but the window is
  // still returned, and null only means creation failed.
  std::unique_ptr<BackendWindow> open(TestDelegate& delegate, const WindowSpec& spec) {
    auto created = backend->create_window(spec, delegate);
    if (!created) {
      ADD_FAILURE() << created.error().message;
      return nullptr;
    }
    EXPECT_TRUE(pump_until([&] { return !delegate.loaded.empty(); })) << "the start page did not load";
    return std::move(created).value();
  }

  // The reference form of dynamic_cast throws std::bad_cast if the window is not one of this
  // backend's.
  static GtkBackendWindow& gtk(BackendWindow& window) { return dynamic_cast<GtkBackendWindow&>(window); }

  // A real press and release of the first button at (x, y) of the web view, as the pointer
  // device delivers it, so that the page sees a user's gesture.
  void click_at(GtkBackendWindow& window, double x, double y) {
    // Coordinates are taken relative to the web view's own GdkWindow, not the top-level window
    // that also holds the menu bar.
    GtkWidget* view = GTK_WIDGET(window.web_view());
    GdkWindow* target = gtk_widget_get_window(view);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = gdk_seat_get_pointer(seat);
    // Press first, then release, which together make one click the page treats as a user gesture.
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      // The event takes its own reference on the window because gdk_event_free releases it.
      event->button.window = GDK_WINDOW(g_object_ref(target));
      event->button.send_event = TRUE;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      event->button.button = 1;
      gdk_event_set_device(event, pointer);
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
  }

  std::unique_ptr<GtkBackend> backend;
};

// Checks capabilities and monitors, then the title, the page's inner size against the window's
// outer geometry, the minimum size and visibility.
TEST_F(GtkBackendTest, WindowHasItsTitleAndInnerSize) {
  EXPECT_TRUE(backend->capabilities().runs_javascript);
  EXPECT_TRUE(backend->capabilities().real_windows);
  EXPECT_FALSE(backend->monitors().empty());

  TestDelegate delegate;
  delegate.pages["/"] = "<!DOCTYPE html><title>t</title><body>hello</body>";
  // The menu bar lies inside the window, above the web view; the sizes are the page's.
  backend->set_app_menu(default_app_menu("Orbit test"), [](MenuAction) {});
  auto spec = spec_for("test://localhost/");
  spec.min_size = {{320, 240}};
  auto window = open(delegate, spec);
  ASSERT_TRUE(window);

  EXPECT_EQ(window->title(), "Orbit test");
  EXPECT_STREQ(gtk_window_get_title(gtk(*window).gtk_window()), "Orbit test");
  const char* inner = "[window.innerWidth, window.innerHeight]";
  // Polled, because the page's size can settle after its first load.
  ASSERT_TRUE(pump_until([&] { return eval_json(*window, inner) == json::array({640, 480}); }))
      << eval_json(*window, inner).dump();
  EXPECT_EQ(window->geometry().width, 640u);
  // The outer height is larger than the page's 480 by the menu bar's height; the width matches
  // since the bar takes no width of its own.
  EXPECT_GT(window->geometry().height, 480u) << "the window holds the menu bar as well";
  EXPECT_TRUE(window->geometry().visible);
  EXPECT_EQ(window->url(), "test://localhost/");

  // A smaller size than the minimum leaves the page its minimum.
  window->set_size(100, 100);
  // Asking for 100 by 100 below the 320 by 240 minimum leaves the page exactly that minimum.
  ASSERT_TRUE(pump_until([&] { return eval_json(*window, inner) == json::array({320, 240}); }))
      << eval_json(*window, inner).dump();

  window->set_title("Renamed");
  EXPECT_EQ(window->title(), "Renamed");
  // Visibility is read back at once, without pumping, so hide and show must change it
  // synchronously.
  window->hide();
  EXPECT_FALSE(window->geometry().visible);
  window->show();
  EXPECT_TRUE(window->geometry().visible);
}

TEST_F(GtkBackendTest, CustomSchemePagesAreServedAndEveryRequestIsAnswered) {
  TestDelegate delegate;
  delegate.pages["/index.html"] = "<!DOCTYPE html><body><p id=p>served</p></body>";
  delegate.pages["/data.json"] = R"({"n":7})";
  auto window = open(delegate, spec_for("test://localhost/index.html"));
  ASSERT_TRUE(window);
  EXPECT_EQ(eval_json(*window, "document.getElementById('p').textContent"), "served");
  // The first request the delegate saw is the start page itself, with its method and full URL.
  EXPECT_EQ(delegate.requests.front(), "test GET test://localhost/index.html");

  // Status, headers and body reach the page; a request nobody answers still gets a 500.
  ASSERT_TRUE(eval(*window, R"(
    window.out = {};
    fetch('test://localhost/data.json').then(r => r.json().then(j => {
      out.data = { status: r.status, header: r.headers.get('X-Served-By'), n: j.n }; }));
    fetch('test://localhost/missing').then(r => { out.missing = r.status; });
    fetch('test://localhost/drop').then(r => { out.dropped = r.status; }, e => { out.dropped = String(e); });
    true)"));
  // Waits until all three fetches have settled, whether by status or by error.
  ASSERT_TRUE(wait_js(*window, "out.data && out.missing && out.dropped"));
  // The dropped request shows up as status 500, not as a network error string.
  EXPECT_EQ(eval_json(*window, "out"), json::parse(R"({"data":{"status":200,"header":"test","n":7},
                                                       "missing":404,"dropped":500})"));
}

// Leaves two scheme requests and one script evaluation pending, destroys the window, then answers
// the requests; nothing may crash and the evaluation's callback must still have been called.
TEST_F(GtkBackendTest, AnswersThatArriveAfterTheWindowIsGoneAreHarmless) {
  TestDelegate delegate;
  delegate.pages["/"] = "<!DOCTYPE html><body>x</body>";
  auto window = open(delegate, spec_for("test://localhost/"));
  ASSERT_TRUE(window);
  ASSERT_TRUE(eval(*window, "fetch('test://localhost/hold'); fetch('test://localhost/hold'); true"));
  ASSERT_TRUE(pump_until([&] { return delegate.held.size() == 2; }));

  bool done = false;
  // The promise never settles, so only destroying the window can make this callback run.
  window->evaluate_script("new Promise(function () {})", [&](Result<std::string>) { done = true; });
  window.reset();
  // One answer from the main thread, one from another; then the loop runs what they posted.
  AssetResponse late;
  late.headers.push_back({"Content-Type", "text/plain"});
  // One late answer from the main thread and one from another thread, covering both ways a
  // response can be delivered after the window is gone.
  delegate.held[0](late);
  std::thread([&] { delegate.held[1](late); }).join();
  // A condition that is never true just runs the loop for 300 ms, letting whatever the answers
  // posted run.
  pump_until([] { return false; }, 300ms);
  EXPECT_TRUE(done);
}

// Four document-start scripts: the first records whether the bridge globals already exist, so the
// recorded order proves the bridge scripts ran before the window's own.
TEST_F(GtkBackendTest, DocumentStartScriptsRunInOrderInTheTopFrameOnly) {
  TestDelegate delegate;
  delegate.pages["/"] = "<!DOCTYPE html><body><iframe id=f src='test://localhost/frame.html'></iframe></body>";
  delegate.pages["/frame.html"] = "<!DOCTYPE html><body>frame</body>";
  delegate.pages["/next.html"] = "<!DOCTYPE html><body>next</body>";
  std::vector<std::string> scripts = {
      // The bridge scripts ran before the first of the window's scripts.
      "window.order = [typeof window.__ORBIT_INTERNALS__ === 'object' && window.isOrbit === true &&"
      " typeof window.__ORBIT__.core.invoke === 'function' ? 'bridge' : 'no bridge', 'service'];",
      "window.order.push('page-script-list');",
      "window.order.push('init');",
  };
  auto window = open(delegate, spec_for("test://localhost/", scripts));
  ASSERT_TRUE(window);
  // All three of the window's scripts ran after the bridge, in the order given.
  EXPECT_EQ(eval_json(*window, "window.order"), json({"bridge", "service", "page-script-list", "init"}));

  // The frame must have loaded before its globals are inspected, or their absence would prove
  // nothing.
  ASSERT_TRUE(wait_js(*window, "document.getElementById('f').contentDocument.body.textContent === 'frame'"));
  // None of the bridge or window globals exist in the frame's window.
  EXPECT_EQ(eval_json(*window, R"((function () {
    var w = document.getElementById('f').contentWindow;
    return [typeof w.order, typeof w.__ORBIT__, typeof w.__ORBIT_INTERNALS__, typeof w.isOrbit];
  })())"),
            json({"undefined", "undefined", "undefined", "undefined"}));

  // Every new top-level document gets them again.
  ASSERT_TRUE(window->navigate("test://localhost/next.html"));
  // A later top-level navigation gets the same scripts again in the same order.
  ASSERT_TRUE(pump_until([&] { return delegate.loaded.back() == "test://localhost/next.html"; }));
  EXPECT_EQ(eval_json(*window, "window.order"), json({"bridge", "service", "page-script-list", "init"}));
}

// Refused link clicks, window.open from a real click, blank-target links and a frame's navigation
// all reach the hook; only an allowed navigation loads anything.
TEST_F(GtkBackendTest, NavigationHookSeesLinksWindowOpenAndFramesAndCanCancel) {
  TestDelegate delegate;
  delegate.pages["/"] =
      "<!DOCTYPE html><body><a id=out href='https://blocked.invalid/path?q=1'>out</a>"
      "<a id=in href='test://localhost/second.html'>in</a></body>";
  delegate.pages["/second.html"] = "<!DOCTYPE html><body>second</body>";
  delegate.allow = [](const std::string& url) { return url.starts_with("test:") || url.starts_with("about:"); };
  auto window = open(delegate, spec_for("test://localhost/"));
  ASSERT_TRUE(window);
  // The start page itself went through the hook before loading.
  EXPECT_EQ(delegate.navigations.front(), "test://localhost/");

  // A refused link click: the hook saw it and the page stayed.
  ASSERT_TRUE(eval(*window, "document.getElementById('out').click(); true"));
  // The refused URL is counted in the hook's list, query included, which proves the hook saw it.
  ASSERT_TRUE(pump_until([&] {
    return std::count(delegate.navigations.begin(), delegate.navigations.end(), "https://blocked.invalid/path?q=1");
  }));

  // A new-window request from a user's click goes to the hook as well, and opens nothing.
  // (Without a user gesture the engine's pop-up blocker stops window.open before any hook.)
  ASSERT_TRUE(eval(*window, R"(window.opened = 'not yet';
    var b = document.createElement('button'); b.id = 'pop'; b.textContent = 'pop';
    b.style = 'position:fixed;left:0;top:0;width:100px;height:50px';
    b.onclick = function () { window.opened = window.open('https://popup.invalid/'); };
    document.body.appendChild(b); true)"));
  // (20, 20) lies inside the fixed 100 by 50 button at the top left, so the press and release land
  // on it.
  click_at(gtk(*window), 20, 20);
  ASSERT_TRUE(pump_until([&] {
    return std::count(delegate.navigations.begin(), delegate.navigations.end(), "https://popup.invalid/");
  }));
  // An allowed new-window request opens nothing, so window.open returns null to the page.
  EXPECT_EQ(eval_json(*window, "window.opened"), nullptr);
  // So does a user's click on a link with a blank target, once.
  ASSERT_TRUE(eval(*window, R"(var a = document.createElement('a'); a.href = 'https://blank.invalid/';
    a.target = '_blank'; a.textContent = 'blank';
    a.style = 'position:fixed;left:0;top:100px;width:100px;height:50px;display:block';
    document.body.appendChild(a); true)"));
  // (20, 120) lies inside the link placed from y = 100 to y = 150.
  click_at(gtk(*window), 20, 120);
  ASSERT_TRUE(pump_until([&] {
    return std::count(delegate.navigations.begin(), delegate.navigations.end(), "https://blank.invalid/");
  }));
  // Runs the loop a while longer so that a second report of the same request would have time to
  // arrive.
  pump_until([] { return false; }, 200ms);
  // Each new-window request reached the hook exactly once.
  EXPECT_EQ(std::count(delegate.navigations.begin(), delegate.navigations.end(), "https://blank.invalid/"), 1);
  EXPECT_EQ(std::count(delegate.navigations.begin(), delegate.navigations.end(), "https://popup.invalid/"), 1);

  // A frame's navigation is put to the hook before it starts.
  ASSERT_TRUE(eval(*window, R"(var f = document.createElement('iframe');
                              f.src = 'https://frame.invalid/'; document.body.appendChild(f); true)"));
  ASSERT_TRUE(pump_until([&] {
    return std::count(delegate.navigations.begin(), delegate.navigations.end(), "https://frame.invalid/");
  }));
  // The refused frame navigation changed neither the top document's address nor the count of
  // finished loads.
  EXPECT_EQ(window->url(), "test://localhost/");
  EXPECT_EQ(delegate.loaded.size(), 1u);

  // An allowed click proceeds.
  ASSERT_TRUE(eval(*window, "document.getElementById('in').click(); true"));
  // The allowed link loads, and its URL becomes the last finished load.
  ASSERT_TRUE(pump_until([&] { return delegate.loaded.back() == "test://localhost/second.html"; }));
}

// The window manager's close, the Close Window accelerator and finally an unprevented close, with
// Quit's accelerator checked in between.
TEST_F(GtkBackendTest, CloseRequestsReachTheDelegateWhichMayPreventThem) {
  TestDelegate delegate;
  delegate.pages["/"] = "<!DOCTYPE html><body>x</body>";
  std::vector<MenuAction> actions;
  backend->set_app_menu(default_app_menu("Halvenor"), [&](MenuAction a) { actions.push_back(a); });
  auto window = open(delegate, spec_for("test://localhost/"));
  ASSERT_TRUE(window);
  GtkWindow* gtk_win = gtk(*window).gtk_window();

  // The window manager's close button, prevented: the window stays.
  delegate.prevent_close = true;
  // Emits a delete event as the window manager's close button would.
  gtk_window_close(gtk_win);
  ASSERT_TRUE(pump_until([&] { return delegate.close_requests == 1; }));
  EXPECT_FALSE(delegate.destroyed);
  EXPECT_TRUE(window->geometry().visible);

  // "Close Window" through its accelerator takes the same way.
  ASSERT_TRUE(gtk_accel_groups_activate(G_OBJECT(gtk_win), GDK_KEY_w, GDK_CONTROL_MASK));
  ASSERT_TRUE(pump_until([&] { return delegate.close_requests == 2; }));
  EXPECT_FALSE(delegate.destroyed);

  // "Quit" goes to the core's handler.
  ASSERT_TRUE(gtk_accel_groups_activate(G_OBJECT(gtk_win), GDK_KEY_q, GDK_CONTROL_MASK));
  // Quit goes to the handler given to set_app_menu synchronously, without pumping; the window is
  // not closed by it.
  EXPECT_EQ(actions, std::vector<MenuAction>{MenuAction::Quit});

  // Not prevented: the window goes, the delegate hears of it, and its operations do nothing.
  delegate.prevent_close = false;
  // With prevention off the same close now destroys the window.
  gtk_window_close(gtk_win);
  ASSERT_TRUE(pump_until([&] { return delegate.destroyed; }));
  EXPECT_EQ(delegate.close_requests, 3);
  // Once the widget is gone the backend window keeps no GtkWindow, navigation and evaluation fail,
  // and show() must do nothing.
  EXPECT_EQ(gtk(*window).gtk_window(), nullptr);
  EXPECT_FALSE(window->navigate("test://localhost/"));
  EXPECT_FALSE(eval(*window, "1"));
  window->show();
}

// Runs the real loop: ready runs once, opens a window, and a close posted from another thread ends
// the loop with code 0 when that last window goes.
TEST_F(GtkBackendTest, TheLoopEndsWhenTheLastWindowCloses) {
  TestDelegate delegate;
  delegate.pages["/"] = "<!DOCTYPE html><body>x</body>";
  std::unique_ptr<BackendWindow> window;
  int ready_calls = 0;
  // A guard against a loop that never ends: it ends the loop with another code.
  guint guard = g_timeout_add_seconds(
      30, [](gpointer self) -> gboolean {
        // If the loop never ended, this ends it with 99 so that the code check fails instead of
        // the test hanging.
        static_cast<GtkBackend*>(self)->quit(99);
        return G_SOURCE_REMOVE;
      }, backend.get());
  // A task posted before the loop runs after `ready`, as the application's services post
  // their first announcements before its set-up.
  std::vector<std::string> order;
  // Posted before run(); the expected order shows it runs only after `ready`.
  backend->post([&] { order.push_back("posted before the loop"); });
  int code = backend->run([&] {
    ++ready_calls;
    order.push_back("ready");
    auto created = backend->create_window(spec_for("test://localhost/"), delegate);
    // ASSERT inside the lambda only returns from the lambda; a failed creation would then leave
    // the loop waiting for the guard.
    ASSERT_TRUE(created);
    window = std::move(created).value();
    // From another thread, as the core posts its work.
    std::thread([this, w = window.get()] {
      backend->post([w] { gtk_window_close(dynamic_cast<GtkBackendWindow*>(w)->gtk_window()); });
    }).join();
  });
  g_source_remove(guard);
  // 0 because the loop ended with the last window, not through the guard.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ready_calls, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"ready", "posted before the loop"}));
  EXPECT_EQ(delegate.close_requests, 1);
  EXPECT_TRUE(delegate.destroyed);
  // Tasks that arrive after the loop are dropped.
  bool ran = false;
  // Posted after run() returned, so it must never run however long the context is pumped.
  backend->post([&] { ran = true; });
  pump_until([] { return false; }, 50ms);
  EXPECT_FALSE(ran);
}

// Five calls with different outcomes, checked first as the page saw them and then as the delegate
// saw them.
TEST_F(GtkBackendTest, PageCallsReachTheDelegateWithTheEnginesOriginAndSettleOnce) {
  TestDelegate delegate;
  delegate.pages["/"] = std::string("<!DOCTYPE html><body>") + kCallHelper + "</body>";
  auto window = open(delegate, spec_for("test://localhost/"));
  ASSERT_TRUE(window);

  ASSERT_TRUE(eval(*window, R"(call('a', 'plugin:event|listen', { event: 'x', n: 1 });
                              call('b', 'fail', {});
                              call('c', 'later');
                              call('d', 'bytes', new Uint8Array([1, 2, 255]));
                              call('e', 'twice');
                              true)"));
  ASSERT_TRUE(wait_js(*window, "results.a && results.b && results.c && results.d && results.e"));
  // "e" holds only the first of its three settlements.
  EXPECT_EQ(eval_json(*window, "results"), json::parse(R"({
      "a": {"ok": {"command": "plugin:event|listen", "args": {"event": "x", "n": 1}}},
      "b": {"err": "nope"},
      "c": {"ok": "from a thread"},
      "d": {"ok": [1, 2, 255]},
      "e": {"ok": "first"}})"));

  // Each call reached the delegate once, including the one that settled three times.
  ASSERT_EQ(delegate.calls.size(), 5u);
  const SeenCall& first = delegate.calls[0];
  EXPECT_EQ(first.command, "plugin:event|listen");
  EXPECT_EQ(first.bridge_key, kKey);
  EXPECT_EQ(first.origin_scheme, "test");
  EXPECT_EQ(first.origin_host, "localhost");
  EXPECT_EQ(first.window_label, "main");
  // Index 2 is the 'later' call, made without arguments, which the delegate receives as an empty
  // JSON object.
  EXPECT_EQ(std::get<json>(delegate.calls[2].body), json::object());  // no arguments: {}
}

// A page can forge the key header but not the Origin header; forged, dropped, malformed and
// opaque-origin calls are checked in turn.
TEST_F(GtkBackendTest, AForgedKeyAndAForgedOriginArePassedAsTheEngineSeesThem) {
  TestDelegate delegate;
  delegate.pages["/"] = std::string("<!DOCTYPE html><body>") + kCallHelper + "</body>";
  auto window = open(delegate, spec_for("test://localhost/"));
  ASSERT_TRUE(window);

  // The page may send any key (the gate decides), but it cannot name another origin: Origin
  // is a header that scripts are not allowed to set.
  ASSERT_TRUE(eval(*window, R"(
    window.raw = null;
    fetch('orbit-ipc://localhost/desktop_info', { method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Orbit-Invoke-Key': 'forged',
                 'Origin': 'https://app.halvenor.com' },
      body: JSON.stringify({ origin: 'https://app.halvenor.com' }) })
      .then(r => r.text().then(t => { raw = { status: r.status, body: t }; }));
    true)"));
  ASSERT_TRUE(wait_js(*window, "raw"));
  ASSERT_EQ(delegate.calls.size(), 1u);
  // The key arrives exactly as the page sent it; judging it is left to the delegate.
  EXPECT_EQ(delegate.calls[0].bridge_key, "forged");
  // The origin is the test page's own, not the value the page tried to set.
  EXPECT_EQ(delegate.calls[0].origin_scheme, "test");
  EXPECT_EQ(delegate.calls[0].origin_host, "localhost");

  // A call that nobody settles (as the gate drops one with a wrong key) leaves the page's
  // promise pending, while later calls still settle.
  ASSERT_TRUE(eval(*window, "call('dropped', 'dropme'); true"));
  // Waits until the delegate has the dropped call before making the next one, so the two reach it
  // in order.
  ASSERT_TRUE(pump_until([&] { return delegate.calls.size() == 2; }));
  ASSERT_TRUE(eval(*window, "call('after', 'echo'); true"));
  ASSERT_TRUE(wait_js(*window, "results.after"));
  // The dropped call never settles, yet the later call did.
  EXPECT_EQ(eval_json(*window, "'dropped' in results"), false);

  // Malformed requests are answered with an error and never reach the delegate.
  ASSERT_TRUE(eval(*window, R"(
    window.bad = {};
    var post = (path, body, type) => fetch('orbit-ipc://localhost/' + path, { method: 'POST',
      headers: { 'Content-Type': type || 'application/json', 'Orbit-Invoke-Key': 'k' }, body: body });
    post('x', '{"a":').then(r => r.json().then(j => { bad.json = [r.status, j]; }));
    post('', '{}').then(r => r.json().then(j => { bad.name = [r.status, j]; }));
    fetch('orbit-ipc://localhost/x').then(r => { bad.get = r.status; });
    true)"));
  ASSERT_TRUE(wait_js(*window, "bad.json && bad.name && bad.get"));
  // Invalid JSON and an empty command are 400 with a JSON error text, and a GET gets 405.
  EXPECT_EQ(eval_json(*window, "bad"), json::parse(R"({
      "json": [400, "the page call's arguments are not valid JSON"],
      "name": [400, "the page call names no command"],
      "get": 405})"));
  // Still three: the forged call, the dropped one and the later echo; none of the malformed
  // requests reached the delegate.
  EXPECT_EQ(delegate.calls.size(), 3u);

  // A document with an opaque origin (a sandboxed frame) has no address to classify: its
  // calls are refused before the delegate, never given the top document's address.
  ASSERT_TRUE(eval(*window, R"JS(
    window.addEventListener('message', function (e) { window.sandboxed = e.data; });
    var f = document.createElement('iframe');
    f.sandbox = 'allow-scripts';
    f.srcdoc = "<script>fetch('orbit-ipc://localhost/desktop_info', { method: 'POST'," +
      " headers: { 'Content-Type': 'application/json', 'Orbit-Invoke-Key': 'k' }, body: '{}' })" +
      ".then(r => r.json().then(j => parent.postMessage([r.status, j], '*')))" +
      ".catch(e => parent.postMessage(String(e), '*'));<\/script>";
    document.body.appendChild(f);
    true)JS"));
  ASSERT_TRUE(wait_js(*window, "window.sandboxed"));
  EXPECT_EQ(eval_json(*window, "window.sandboxed"),
            json::parse(R"([403, "page calls from documents with an opaque origin are refused"])"));
  // The refused call never reached the delegate either.
  EXPECT_EQ(delegate.calls.size(), 3u);
}

// A certificate for 127.0.0.1, made afresh for the test run, and its key.
struct TestCertificate {
  // A self-signed certificate: the issuer is set to the subject, and it is valid from an hour ago
  // for a day.
  TestCertificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // Version fields are zero-based, so 2 makes an X.509 v3 certificate, which the subjectAltName
    // extension needs.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The PEM text lives inside the memory BIO, so it is copied into `pem` before the BIO is
    // freed.
    long size = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(size));
    BIO_free(bio);
  }
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;
};

// A one-page HTTP (or, with a certificate, HTTPS) server on 127.0.0.1 for a page of an
// ordinary web origin. It serves a bounded number of connections and stops with the test.
class PageServer {
 public:
  // Binds to port 0 with a zeroed address, so the kernel picks a free loopback port that
  // getsockname then reads back.
  explicit PageServer(std::string html, const TestCertificate* tls = nullptr) : m_html(std::move(html)) {
    if (tls) {
      m_tls = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(m_tls, tls->cert);
      SSL_CTX_use_PrivateKey(m_tls, tls->key);
    }
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    listen(m_fd, 8);
    // Serving starts at once on its own thread; the constructor returns with the socket already
    // listening.
    m_thread = std::thread([this] { serve(); });
  }
  ~PageServer() {
    // The serving loop wakes from poll at least every 50 ms, so it sees this flag soon and join
    // returns.
    m_stop = true;
    m_thread.join();
    close(m_fd);
    if (m_tls) SSL_CTX_free(m_tls);
  }
  int port() const { return m_port; }

 private:
  void serve() {
    // At most 32 connections are served; after that the thread ends and further connections are
    // left unaccepted.
    for (int served = 0; !m_stop && served < 32;) {
      pollfd p{m_fd, POLLIN, 0};
      // A 50 ms poll keeps the loop responsive to m_stop while no client connects.
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept(m_fd, nullptr, nullptr);
      if (client < 0) continue;
      ++served;
      // A connection that the engine opens and never uses must not hold the server.
      timeval timeout{2, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      SSL* ssl = nullptr;
      if (m_tls) {
        ssl = SSL_new(m_tls);
        SSL_set_fd(ssl, client);
        // A failed TLS handshake drops only that connection; the server goes on to the next.
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          close(client);
          continue;
        }
      }
      auto receive = [&](char* buffer, int size) {
        return ssl ? SSL_read(ssl, buffer, size) : static_cast<int>(recv(client, buffer, size, 0));
      };
      std::string request;
      char buffer[4096];
      // Reads only until the end of the request headers; any body is ignored and the same page is
      // served for every path.
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = receive(buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      // Connection: close with an exact Content-Length tells the engine the whole page has arrived
      // when the socket closes.
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(m_html.size()) + "\r\n\r\n" + m_html;
      if (ssl) {
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
        SSL_free(ssl);
      } else {
        // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test
        // process.
        send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      close(client);
    }
  }
  std::string m_html;
  SSL_CTX* m_tls = nullptr;
  int m_fd = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// A page on an ordinary http origin calls the bridge, and the delegate gets the engine's origin
// for it.
TEST_F(GtkBackendTest, AWebPagesCallCarriesItsOriginFromTheEngine) {
  PageServer server(std::string("<!DOCTYPE html><body>") + kCallHelper + "</body>");
  TestDelegate delegate;
  std::string page = "http://127.0.0.1:" + std::to_string(server.port()) + "/app/page.html";
  auto window = open(delegate, spec_for(page));
  ASSERT_TRUE(window);
  ASSERT_TRUE(eval(*window, "call('a', 'desktop_info'); true"));
  ASSERT_TRUE(wait_js(*window, "results.a"));
  ASSERT_EQ(delegate.calls.size(), 1u);
  // The origin only: scheme, host and port of the calling document, never its path.
  EXPECT_EQ(delegate.calls[0].origin_href, "http://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_EQ(eval_json(*window, "results.a.ok.command"), "desktop_info");
}

TEST_F(GtkBackendTest, AnHttpsPageCanCallTheBridge) {
  // The bridge's scheme is secure and CORS-enabled: an https page may call it without
  // mixed-content blocking, and reads the answer.
  TestCertificate certificate;
  PageServer server(std::string("<!DOCTYPE html><body>") + kCallHelper + "</body>", &certificate);
  GTlsCertificate* trusted = g_tls_certificate_new_from_pem(certificate.pem.c_str(), -1, nullptr);
  ASSERT_NE(trusted, nullptr);
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_context_get_default(), trusted, "127.0.0.1");
  g_object_unref(trusted);

  TestDelegate delegate;
  std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
  auto window = open(delegate, spec_for(origin + "/"));
  ASSERT_TRUE(window);
  // The https load succeeded at the requested address.
  EXPECT_EQ(window->url(), origin + "/");
  ASSERT_TRUE(eval(*window, "call('a', 'plugin:app|version'); call('b', 'fail'); true"));
  ASSERT_TRUE(wait_js(*window, "results.a && results.b"));
  EXPECT_EQ(eval_json(*window, "results.a.ok.command"), "plugin:app|version");
  EXPECT_EQ(eval_json(*window, "results.b.err"), "nope");
  ASSERT_EQ(delegate.calls.size(), 2u);
  // The origin of an https page on the server's port, ending in "/".
  EXPECT_EQ(delegate.calls[0].origin_href, origin + "/");
}

// Walks the GTK menu bar to list the top-level titles and every non-separator item label.
TEST_F(GtkBackendTest, ApplicationMenuHasTheSixSubmenusWithoutShowAll) {
  TestDelegate delegate;
  delegate.pages["/"] = "<!DOCTYPE html><body>x</body>";
  backend->set_app_menu(default_app_menu("Halvenor"), [](MenuAction) {});
  auto window = open(delegate, spec_for("test://localhost/"));
  ASSERT_TRUE(window);
  GtkWidget* bar = gtk(*window).menu_bar();
  ASSERT_NE(bar, nullptr);

  std::vector<std::string> titles;
  std::vector<std::string> labels;
  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* t = tops; t; t = t->next) {
    // Only the top-level menu items are read here, each of which is expected to have a submenu.
    titles.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(t->data)));
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
    GList* items = gtk_container_get_children(GTK_CONTAINER(sub));
    for (GList* i = items; i; i = i->next)
      if (!GTK_IS_SEPARATOR_MENU_ITEM(i->data)) labels.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)));
    g_list_free(items);
  }
  g_list_free(tops);
  EXPECT_EQ(titles, (std::vector<std::string>{"Halvenor", "File", "Edit", "View", "Window", "Help"}));
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Show All"), 0);
  // Close Window appears in two submenus, while Quit with the application's name appears once.
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Close Window"), 2);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "Quit Halvenor"), 1);

  // Select All through its accelerator acts on the page.
  ASSERT_TRUE(gtk_accel_groups_activate(G_OBJECT(gtk(*window).gtk_window()), GDK_KEY_a, GDK_CONTROL_MASK));
  ASSERT_TRUE(wait_js(*window, "String(window.getSelection()) === 'x'"));
}

// Replaces the application menu with a window's own menu, checks its kinds of item and its
// accelerator, pops up a menu, then restores the application menu.
TEST_F(GtkBackendTest, AWindowsOwnMenuBarHasCheckIconAndAcceleratorItemsAndPopsUp) {
  TestDelegate delegate;
  delegate.pages["/"] = "<!DOCTYPE html><body>x</body>";
  backend->set_app_menu(default_app_menu("Halvenor"), [](MenuAction) {});
  auto window = open(delegate, spec_for("test://localhost/"));
  ASSERT_TRUE(window);
  BackendWindowMenus* menus = window->menus();
  ASSERT_NE(menus, nullptr);

  MenuItemSpec plain, check, icon, submenu;
  plain.id = "plain";
  plain.text = "Plain";
  plain.accelerator = "Ctrl+Shift+K";
  check.id = "check";
  check.text = "Check";
  check.checkable = true;
  check.checked = true;
  icon.id = "icon";
  icon.text = "Icon";
  // A 4 by 4 RGBA picture needs 4 * 4 * 4 = 64 bytes.
  icon.icon = {std::vector<uint8_t>(4 * 4 * 4, 200), 4, 4};
  submenu.kind = MenuItemSpec::Kind::Submenu;
  submenu.text = "Page";
  submenu.children = {plain, check, icon};
  std::vector<std::string> activated;
  // The window's menu replaces the application menu in this window's bar.
  menus->set_window_menu(std::vector<MenuItemSpec>{submenu}, [&](const std::string& id) { activated.push_back(id); });

  GtkWidget* bar = gtk(*window).menu_bar();
  ASSERT_NE(bar, nullptr);
  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  ASSERT_EQ(g_list_length(tops), 1u);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(tops->data)), "Page");
  GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(tops->data));
  g_list_free(tops);
  GList* items = gtk_container_get_children(GTK_CONTAINER(sub));
  ASSERT_EQ(g_list_length(items), 3u);
  // Index 1 is the checkable item, given in order plain, check, icon.
  GtkWidget* check_item = GTK_WIDGET(g_list_nth_data(items, 1));
  ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(check_item));
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(check_item)));
  // Making the item start checked did not report an activation.
  EXPECT_TRUE(activated.empty()) << "setting the state is not a click";
  // Activating the item unchecks it and reports "check" to the handler.
  gtk_menu_item_activate(GTK_MENU_ITEM(check_item));
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(check_item)));
  // The icon item holds a picture beside its label.
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(g_list_nth_data(items, 2)));
  ASSERT_TRUE(GTK_IS_BOX(box));
  GList* parts = gtk_container_get_children(GTK_CONTAINER(box));
  EXPECT_TRUE(GTK_IS_IMAGE(parts->data));
  g_list_free(parts);
  g_list_free(items);
  // The page's accelerator acts through the window's accelerators.
  ASSERT_TRUE(gtk_accel_groups_activate(G_OBJECT(gtk(*window).gtk_window()), GDK_KEY_k,
                                        static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
  EXPECT_EQ(activated, (std::vector<std::string>{"check", "plain"}));

  // A pop-up menu over the web view; its clicks go to its own handler.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk(*window).gtk_window())); }));
  std::vector<std::string> popped;
  ASSERT_TRUE(menus->popup_menu({plain}, std::make_pair(20.0, 30.0), [&](const std::string& id) { popped.push_back(id); }));
  GtkWidget* popup = gtk(*window).popup();
  ASSERT_NE(popup, nullptr);
  GList* popup_items = gtk_container_get_children(GTK_CONTAINER(popup));
  gtk_menu_item_activate(GTK_MENU_ITEM(popup_items->data));
  g_list_free(popup_items);
  EXPECT_EQ(popped, std::vector<std::string>{"plain"});
  // Closed here so no grab is left open for the rest of the test.
  gtk_menu_popdown(GTK_MENU(popup));

  // Back to the application menu.
  menus->set_window_menu(std::nullopt, {});
  tops = gtk_container_get_children(GTK_CONTAINER(gtk(*window).menu_bar()));
  EXPECT_EQ(g_list_length(tops), 6u);
  g_list_free(tops);
}

// A menu-bar icon of two by two white pixels and no menu.
TraySpec small_tray(const std::string& id) {
  TraySpec spec;
  spec.id = id;
  spec.icon.width = 2;
  spec.icon.height = 2;
  spec.icon.rgba.assign(16, 0xff);
  return spec;
}

// Creates a tray, checks its private icon folder and file, its item callbacks and text changes,
// icon and menu replacement, and that the folder goes with the tray.
TEST_F(GtkBackendTest, MenuBarIconWritesAPrivateIconAndReportsItems) {
  TraySpec spec = small_tray("main");
  MenuItemSpec open_item;
  open_item.id = "open";
  open_item.text = "Открыть Halvenor";
  MenuItemSpec separator;
  separator.kind = MenuItemSpec::Kind::Separator;
  MenuItemSpec status;
  status.id = "status";
  status.text = "Станций: —";
  status.enabled = false;
  spec.menu = {open_item, separator, status};

  std::vector<std::string> activated;
  std::string folder;
  {
    auto created = backend->create_tray(spec, [&](const std::string& id) { activated.push_back(id); });
    ASSERT_TRUE(created) << created.error().message;
    auto& tray = dynamic_cast<GtkTray&>(**created);
    // No window waits for a first load, so the icon is on the bus at once.
    EXPECT_NE(tray.indicator(), nullptr);
    ASSERT_FALSE(tray.icon_path().empty());
    // The folder holding the icon file, taken as everything before the last '/'.
    folder = tray.icon_path().substr(0, tray.icon_path().rfind('/'));
    GStatBuf info;
    ASSERT_EQ(g_stat(folder.c_str(), &info), 0);
    // Only the owner may read, write or enter the icon's folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(g_file_test(tray.icon_path().c_str(), G_FILE_TEST_IS_REGULAR));

    gtk_menu_item_activate(tray.item("open"));
    EXPECT_EQ(activated, std::vector<std::string>{"open"});

    // Returns true only for an id the menu has; "nope" gives false.
    ASSERT_TRUE((*created)->set_item_text("status", "Станций: 12"));
    EXPECT_STREQ(gtk_menu_item_get_label(tray.item("status")), "Станций: 12");
    EXPECT_FALSE((*created)->set_item_text("nope", "x"));

    // A new picture goes into a new file of the same folder, the old one goes; a new menu
    // replaces the old one whole and its items report as before.
    std::string first = tray.icon_path();
    // Setting a picture writes a new file with a new path and removes the old one.
    ASSERT_TRUE((*created)->set_icon(spec.icon, false));
    EXPECT_NE(tray.icon_path(), first);
    EXPECT_TRUE(g_file_test(tray.icon_path().c_str(), G_FILE_TEST_IS_REGULAR));
    EXPECT_FALSE(g_file_test(first.c_str(), G_FILE_TEST_EXISTS));
    // An empty image is refused.
    EXPECT_FALSE((*created)->set_icon(Image{}, false));
    MenuItemSpec quit;
    quit.id = "quit";
    quit.text = "Quit";
    // The new menu replaces the old one whole, so "open" no longer exists and "quit" reports
    // through the same callback.
    ASSERT_TRUE((*created)->set_menu({quit}));
    EXPECT_EQ(tray.item("open"), nullptr);
    ASSERT_NE(tray.item("quit"), nullptr);
    gtk_menu_item_activate(tray.item("quit"));
    EXPECT_EQ(activated, (std::vector<std::string>{"open", "quit"}));
  }
  // Destroying the tray at the end of the scope removed its folder.
  EXPECT_FALSE(g_file_test(folder.c_str(), G_FILE_TEST_EXISTS));

  TraySpec empty = spec;
  empty.icon = {};
  // A tray whose icon is empty cannot be created at all.
  EXPECT_FALSE(backend->create_tray(empty, [](const std::string&) {}));
}

// The icon waits for the first window's first load; what changes before then, it shows.
TEST_F(GtkBackendTest, MenuBarIconIsPublishedAfterTheFirstLoadWithItsChanges) {
  TestDelegate delegate;
  // The page's image is held unanswered, so the first load cannot finish until the test answers
  // it.
  delegate.pages["/"] = "<!DOCTYPE html><body><img src='test://localhost/hold'></body>";
  auto window = backend->create_window(spec_for("test://localhost/"), delegate);
  ASSERT_TRUE(window) << window.error().message;
  ASSERT_TRUE(pump_until([&] { return delegate.held.size() == 1; }));

  TraySpec spec = small_tray("main");
  auto created = backend->create_tray(spec, [](const std::string&) {});
  ASSERT_TRUE(created) << created.error().message;
  auto& tray = dynamic_cast<GtkTray&>(**created);
  (*created)->set_tooltip("Halvenor");
  (*created)->set_visible(false);
  // 300 ms with the load still blocked; the indicator must not exist yet.
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(tray.indicator(), nullptr) << "published before the page loaded";

  AssetResponse image;
  image.headers.push_back({"Content-Type", "image/png"});
  // Answering the held image lets the load finish, which publishes the indicator.
  delegate.held[0](image);
  ASSERT_TRUE(pump_until([&] { return tray.indicator() != nullptr; }));
  EXPECT_FALSE(delegate.loaded.empty());
  // Changes made before publishing show up: the tooltip as the indicator's title and the hidden
  // state as passive status.
  EXPECT_STREQ(app_indicator_get_title(tray.indicator()), "Halvenor");
  EXPECT_EQ(app_indicator_get_status(tray.indicator()), APP_INDICATOR_STATUS_PASSIVE);
  EXPECT_EQ(app_indicator_get_menu(tray.indicator()), tray.menu());

  // Later icons go up at once.
  spec.id = "second";
  // The first load has already happened, so a second tray is published immediately.
  auto second = backend->create_tray(spec, [](const std::string&) {});
  ASSERT_TRUE(second);
  EXPECT_NE(dynamic_cast<GtkTray&>(**second).indicator(), nullptr);
}

// With no status-icon host on the bus the indicator falls back to a GtkStatusIcon after a
// moment and then looks for the icon's folder in the default theme's search path; a folder
// missing there made it read past the end of the list (caught by the sanitizers).
TEST_F(GtkBackendTest, MenuBarIconFallsBackSafelyWithoutAHostOnTheBus) {
  TraySpec spec = small_tray("fallback");
  auto created = backend->create_tray(spec, [](const std::string&) {});
  ASSERT_TRUE(created) << created.error().message;
  auto& tray = dynamic_cast<GtkTray&>(**created);
  ASSERT_NE(tray.indicator(), nullptr);
  const std::string folder = tray.icon_path().substr(0, tray.icon_path().rfind('/'));

  gchar** path = nullptr;
  gint count = 0;
  // The icon's folder must be in the default theme's search path for the fallback to find it.
  gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &count);
  bool listed = false;
  for (gint i = 0; i < count; ++i) listed |= folder == path[i];
  g_strfreev(path);
  EXPECT_TRUE(listed) << folder << " is not in the icon theme's search path";

  // Long enough for the indicator's fallback to run.
  pump_until([] { return false; }, 3s);
  EXPECT_NE(tray.indicator(), nullptr);
}

TEST_F(GtkBackendTest, NotificationsAreHandedOverWithoutWaiting) {
  auto start = std::chrono::steady_clock::now();
  // The call returns within a second because delivery happens on the notifier's own thread.
  EXPECT_TRUE(backend->show_notification({"com.halvenor.desktop", "Halvenor", "Мониторинг продолжается"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace orbit::gtk
