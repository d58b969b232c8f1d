// Orbit's global page API in a real WebKitGTK window (run under Xvfb with a D-Bus session):
// the backend injects its bridge scripts, the window gets the notification service's page
// script and the eight scripts of the page-script list, and the page's calls arrive at the
// window's delegate, which answers them as the command gate would.
//
// The event loop runs on the test's main thread; each test body runs on a second thread and
// reaches the loop only through Backend::post, waiting for every answer with a time limit.
#include "context/page_scripts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orbit/backend.h"
#include "orbit/format.h"
#include "orbit/json.h"
#include "orbit/services/notification.h"

namespace halvenor {
namespace {

using namespace std::chrono_literals;
using orbit::json;

constexpr auto kWait = 15s;

struct SeenCall {
  std::string command;
  json args;
};

// Serves the test pages and answers page calls: two granted commands with values, every
// other command refused with the gate's not-allowed text. Called on the main thread; the
// test thread reads what it saw under the lock.
class PageDelegate final : public orbit::WindowDelegate {
 public:
  bool on_navigation(const std::string&, bool) override { return true; }

  void on_scheme_request(const std::string&, orbit::WebRequest request, orbit::WebResponder respond) override {
    std::string path = request.url.substr(request.url.find("://localhost") + 12);
    orbit::AssetResponse response;
    auto page = pages.find(path);
    if (page == pages.end()) {
      response.status = 404;
    } else {
      response.headers.push_back({"Content-Type", "text/html"});
      response.body.assign(page->second.begin(), page->second.end());
    }
    respond(std::move(response));
  }

  void on_close_requested(bool&) override {}
  void on_moved(int, int) override {}
  void on_resized(unsigned, unsigned) override {}
  void on_focus_changed(bool) override {}
  void on_destroyed() override {}

  void on_page_call(orbit::PageCall call) override {
    const json* args = std::get_if<json>(&call.body);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_calls.push_back({call.command, args ? *args : json()});
    }
    if (call.command == "plugin:app|version") call.responder.resolve("0.1.0");
    else if (call.command == "plugin:window|is_maximized") call.responder.resolve(false);
    else if (call.command == "plugin:event|listen") call.responder.resolve(7);
    else if (call.command == "plugin:event|unlisten") call.responder.resolve(nullptr);
    else call.responder.reject(orbit::format("Command {} not allowed by ACL", call.command));
  }

  void on_page_loaded(const std::string& url) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loaded.push_back(url);
    m_changed.notify_all();
  }

  bool wait_loaded(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, kWait, [&] { return m_loaded.size() >= count; });
  }

  std::vector<SeenCall> calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }

  std::map<std::string, std::string> pages;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_loaded;
  std::vector<SeenCall> m_calls;
};

class PageScriptsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display: run under xvfb-run and dbus-run-session";
    m_backend = orbit::make_default_backend();
    delegate.pages["/"] =
        "<!DOCTYPE html><body><iframe id=f src='test://localhost/frame.html'></iframe></body>";
    delegate.pages["/frame.html"] = "<!DOCTYPE html><body>frame</body>";
  }

  // Runs the event loop with `body` on a second thread; the loop ends when the body is done.
  void run(const std::function<void()>& body) {
    std::thread worker;
    m_backend->run([&] {
      worker = std::thread([&] {
        if (open_window()) body();
        m_backend->post([this] {
          m_window.reset();
          m_backend->quit(0);
        });
      });
    });
    worker.join();
  }

  // Runs `task` on the main thread and waits for it.
  bool on_main(std::function<void()> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    m_backend->post([task = std::move(task), done] {
      task();
      done->set_value();
    });
    return future.wait_for(kWait) == std::future_status::ready;
  }

  // The script's completion value as JSON text, or nothing when it failed or took too long.
  std::optional<std::string> eval(const std::string& script) {
    auto outcome = std::make_shared<std::promise<orbit::Result<std::string>>>();
    auto future = outcome->get_future();
    m_backend->post([this, script, outcome] {
      m_window->evaluate_script(script, [outcome](orbit::Result<std::string> r) { outcome->set_value(std::move(r)); });
    });
    if (future.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the script did not finish in time:\n" << script;
      return std::nullopt;
    }
    auto result = future.get();
    if (!result) {
      ADD_FAILURE() << "the script failed: " << result.error().message << "\n" << script;
      return std::nullopt;
    }
    return *result;
  }

  json eval_json(const std::string& script) {
    auto text = eval(script);
    return text ? json::parse(*text, nullptr, false) : json();
  }

  // Evaluates `condition` until it holds; every round trip goes through the web process.
  bool wait_js(const std::string& condition) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto value = eval("!!(" + condition + ")");
      if (!value) return false;
      if (*value == "true") return true;
    }
    return false;
  }

  orbit::BackendWindow& window() { return *m_window; }

  PageDelegate delegate;

 private:
  bool open_window() {
    orbit::WindowSpec spec;
    spec.label = "main";
    spec.url = "test://localhost/";
    spec.title = "Page scripts";
    spec.width = 480;
    spec.height = 320;
    spec.schemes = {"test"};
    spec.bridge_key = "0123456789abcdef0123456789abcdef";
    // The order of the program's windows: service page scripts, then the page-script list.
    spec.document_start_scripts = orbit::notification_service()->page_scripts();
    for (std::string_view script : page_scripts()) spec.document_start_scripts.emplace_back(script);

    std::string error;
    bool posted = on_main([&] {
      auto created = m_backend->create_window(spec, delegate);
      if (created) m_window = std::move(created).value();
      else error = created.error().message;
    });
    if (!posted || !m_window) {
      ADD_FAILURE() << "the window was not created: " << error;
      return false;
    }
    if (!delegate.wait_loaded(1)) {
      ADD_FAILURE() << "the start page did not load";
      return false;
    }
    return true;
  }

  std::unique_ptr<orbit::Backend> m_backend;
  std::unique_ptr<orbit::BackendWindow> m_window;
};

TEST_F(PageScriptsE2E, TopLevelDocumentHasEveryNamespaceAndFramesHaveNone) {
  run([&] {
    EXPECT_EQ(eval_json(R"((function () {
      var o = window.__ORBIT__;
      return Object.keys(o).map(function (k) { return k + (Object.isFrozen(o[k]) ? " frozen" : ""); });
    })())"),
              json({"app frozen", "core frozen", "dpi frozen", "event frozen", "image frozen", "menu frozen",
                    "mocks frozen", "path frozen", "tray frozen", "webview frozen", "webviewWindow frozen",
                    "window frozen"}));

    // The service namespaces: present, hidden from enumeration, read-only, each also held by
    // its global variable.
    EXPECT_EQ(eval_json(R"((function () {
      var names = {autostart: "AUTOSTART", deepLink: "DEEP_LINK", log: "LOG", notification: "NOTIFICATION",
                   opener: "OPENER", updater: "UPDATER", windowState: "WINDOW_STATE"};
      return Object.keys(names).map(function (name) {
        var d = Object.getOwnPropertyDescriptor(window.__ORBIT__, name);
        return [name, !!d && typeof d.value === "object", !!d && d.enumerable, !!d && d.writable,
                !!d && d.value === window["__ORBIT_PLUGIN_" + names[name] + "__"]];
      });
    })())"),
              json::parse(R"([["autostart",true,false,false,true],["deepLink",true,false,false,true],
                              ["log",true,false,false,true],["notification",true,false,false,true],
                              ["opener",true,false,false,true],["updater",true,false,false,true],
                              ["windowState",true,false,false,true]])"));

    // A page cannot replace a service namespace, silently or in strict code.
    EXPECT_EQ(eval_json(R"((function () {
      var before = window.__ORBIT__.updater;
      window.__ORBIT__.updater = { check: function () {} };
      var strict = "no error";
      try { (function () { "use strict"; window.__ORBIT__.updater = null; })(); }
      catch (e) { strict = e instanceof TypeError ? "TypeError" : String(e); }
      return [window.__ORBIT__.updater === before, strict];
    })())"),
              json({true, "TypeError"}));

    // The frame got none of the scripts.
    ASSERT_TRUE(wait_js("document.getElementById('f').contentDocument.body.textContent === 'frame'"));
    EXPECT_EQ(eval_json(R"((function () {
      var w = document.getElementById('f').contentWindow;
      return [typeof w.__ORBIT__, typeof w.__ORBIT_API__, typeof w.__ORBIT_PLUGIN_LOG__];
    })())"),
              json({"undefined", "undefined", "undefined"}));

    // The public object itself is an ordinary property that the page may replace.
    EXPECT_EQ(eval_json(R"((function () {
      window.__ORBIT__ = { mine: true };
      return [window.__ORBIT__.mine === true, typeof window.__ORBIT_API__.app.getVersion];
    })())"),
              json({true, "function"}));
  });
}

TEST_F(PageScriptsE2E, NamespaceFunctionsSendTheirPluginCommands) {
  run([&] {
    ASSERT_TRUE(eval(R"(
      window.out = {};
      function keep(name, promise) {
        promise.then(function (v) { out[name] = { ok: v }; }, function (e) { out[name] = { err: e }; });
      }
      var O = window.__ORBIT__;
      // Value builders send nothing.
      var size = new O.dpi.LogicalSize(400, 300).toPhysical(2);
      out.size = [size.type, size.width, size.height];
      keep("version", O.app.getVersion());
      keep("maximized", O.window.getCurrentWindow().isMaximized());
      keep("enable", O.autostart.enable());
      keep("current", O.deepLink.getCurrent());
      keep("listen", O.deepLink.onOpenUrl(function (urls) { out.urls = urls; }).then(function () { return "listening"; }));
      keep("notify", Promise.resolve(O.notification.sendNotification({ title: "T", body: "B" }) === undefined));
      function reportFromHere() { keep("log", O.log.info("hello")); }
      reportFromHere();
      true)"));
    ASSERT_TRUE(wait_js(
        "['version', 'maximized', 'enable', 'current', 'listen', 'notify', 'log'].every(function (k) { return k in out; })"));
    EXPECT_EQ(eval_json("out"), json::parse(R"({
      "size": ["Physical", 800, 600],
      "version": {"ok": "0.1.0"},
      "maximized": {"ok": false},
      "enable": {"err": "Command plugin:autostart|enable not allowed by ACL"},
      "current": {"err": "Command plugin:deep-link|get_current not allowed by ACL"},
      "listen": {"ok": "listening"},
      "notify": {"ok": true},
      "log": {"err": "Command plugin:log|log not allowed by ACL"}
    })"));

    // The shell delivers an event through the callback that the listen call named.
    std::vector<SeenCall> calls = delegate.calls();
    const SeenCall* listen = nullptr;
    for (const auto& c : calls)
      if (c.command == "plugin:event|listen") listen = &c;
    ASSERT_NE(listen, nullptr);
    EXPECT_EQ(listen->args.at("event"), "deep-link://new-url");
    EXPECT_EQ(listen->args.at("target"), json({{"kind", "Any"}}));
    ASSERT_TRUE(listen->args.at("handler").is_number_unsigned());
    ASSERT_TRUE(eval("window.__ORBIT_INTERNALS__.runCallback(" + listen->args.at("handler").dump() +
                     R"(, {"event": "deep-link://new-url", "payload": ["halvenor://alerts"]}); true)"));
    ASSERT_TRUE(wait_js("out.urls"));
    EXPECT_EQ(eval_json("out.urls"), json({"halvenor://alerts"}));

    // Each acting function sent exactly its command with its arguments; nothing else was sent.
    std::map<std::string, json> sent;
    for (const auto& c : delegate.calls()) sent.emplace(c.command, c.args);
    EXPECT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent["plugin:app|version"], json::object());
    EXPECT_EQ(sent["plugin:window|is_maximized"], json({{"label", "main"}}));
    EXPECT_EQ(sent["plugin:autostart|enable"], json::object());
    EXPECT_EQ(sent["plugin:deep-link|get_current"], json::object());
    EXPECT_EQ(sent["plugin:notification|notify"], json::parse(R"({"options":{"title":"T","body":"B"}})"));
    EXPECT_TRUE(sent.count("plugin:event|listen"));
    // A log record carries the frame of the function that called the level function.
    const json& record = sent["plugin:log|log"];
    EXPECT_EQ(record.value("level", 0), 3);
    EXPECT_EQ(record.value("message", ""), "hello");
    EXPECT_NE(record.value("location", "").find("reportFromHere"), std::string::npos) << record.dump();
  });
}

}  // namespace
}  // namespace halvenor
