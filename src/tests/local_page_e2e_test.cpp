// A page of the local page origin in the real WebKitGTK window: hostile page scripts that try
// to read the bridge key through the hooks a page can reach, and the headers that the local
// page origin's replies carry as a page's fetch sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commands/commands.h"
#include "context/app_context.h"
#include "orbit/app.h"
#include "page_assets.h"

using namespace std::chrono_literals;

namespace {

struct PageRun {
  int code = 1;
  std::optional<orbit::json> result;
  std::string bridge_key;
};

// What `command` (a shell command line) writes to standard output.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// Runs `page` as the local origin's boot page in the window "main" until it calls
// "test_result" (its argument is the result), or for at most 30 s.
PageRun run_local_page(const std::string& page) {
  PageRun run;
  auto context = halvenor::build_app_context(std::make_shared<halvenor::testing::PageAssets>(page));
  if (!context) {
    ADD_FAILURE() << context.error().message;
    return run;
  }
  context->config.identifier = "com.halvenor.desktop.local-page-e2e";
  std::mutex m;
  orbit::Builder builder(orbit::make_default_backend());
  builder.invoke_handler([&](orbit::App& app, const orbit::Invocation& call) {
    if (call.command() != "test_result") return halvenor::command_dispatch(app, call);
    {
      std::lock_guard lock(m);
      if (const auto* body = std::get_if<orbit::json>(&call.body())) run.result = *body;
    }
    call.resolve(nullptr);
    app.exit(0);
    return true;
  });
  builder.setup([](orbit::App& app) -> orbit::Result<void> {
    orbit::WindowOptions options;
    options.label = "main";
    options.url = orbit::app_page_url("index.html");
    options.title = "Local page";
    ORBIT_TRY_VOID(app.create_window(std::move(options)));
    return {};
  });
  auto app = builder.build(std::move(*context));
  if (!app) {
    ADD_FAILURE() << app.error().message;
    return run;
  }
  run.bridge_key = app->bridge_key();
  std::atomic<bool> ended{false};
  std::thread watchdog([&ended, handle = *app] {
    for (int i = 0; i < 300 && !ended; ++i) std::this_thread::sleep_for(100ms);
    if (!ended) handle.exit(1);
  });
  run.code = orbit::run(*app);
  ended = true;
  watchdog.join();
  return run;
}

// Every hook a page script can put in the bridge's way once the document has started: it
// replaces Function.prototype.call and apply, Reflect.apply, fetch, JSON.stringify, Headers,
// Promise.prototype.then, the Response methods, and puts getters for every fetch option on
// Object.prototype. Each hook writes down every text it can reach from what it is given.
// After a resolved and a rejected call the page puts everything back and reports what the
// hooks saw and what the calls answered.
constexpr const char* kHostilePage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async function () {
  var seen = [];
  var busy = false;
  var own = Object.getOwnPropertyNames, describe = Object.getOwnPropertyDescriptor;
  var realHeaders = Headers, headersForEach = Headers.prototype.forEach;
  function grab(value, depth) {
    if (typeof value === "string") { seen.push(value); return; }
    if (!value || (typeof value !== "object" && typeof value !== "function") || depth > 3) return;
    if (value instanceof realHeaders) {
      Reflect.apply(headersForEach, value, [function (v, k) { seen.push(k + "=" + v); }]);
      return;
    }
    var names = [];
    try { names = own(value); } catch (e) {}
    for (var i = 0; i < names.length && i < 50; ++i) {
      var d = describe(value, names[i]);
      if (d && "value" in d) grab(d.value, depth + 1);
    }
  }
  function record(self, args) {
    if (busy) return;
    busy = true;
    try { grab(self, 0); for (var i = 0; i < args.length; ++i) grab(args[i], 0); } finally { busy = false; }
  }
  var saved = [];
  function hook(object, name, make) {
    var before = describe(object, name);
    saved.push([object, name, before]);
    var original = before ? before.value : undefined;
    Object.defineProperty(object, name, { value: make(original), writable: true, configurable: true });
  }
  var realApply = Reflect.apply;
  hook(Function.prototype, "call", function (original) {
    return function () { record(this, arguments); return realApply(original, this, arguments); };
  });
  hook(Function.prototype, "apply", function (original) {
    return function (self, args) { record(self, args || []); return realApply(original, this, arguments); };
  });
  hook(Reflect, "apply", function (original) {
    return function (f, self, args) { record(self, args); return original(f, self, args); };
  });
  hook(window, "fetch", function (original) {
    return function () { record(this, arguments); return realApply(original, this, arguments); };
  });
  hook(JSON, "stringify", function (original) {
    return function () { record(this, arguments); return realApply(original, JSON, arguments); };
  });
  hook(window, "Headers", function (original) {
    var Fake = function (init) { record(this, arguments); return new original(init); };
    Fake.prototype = original.prototype;
    return Fake;
  });
  ["append", "set", "get", "has", "forEach", "entries"].forEach(function (name) {
    hook(Headers.prototype, name, function (original) {
      return function () { record(this, arguments); return realApply(original, this, arguments); };
    });
  });
  hook(Promise.prototype, "then", function (original) {
    return function () { record(this, arguments); return realApply(original, this, arguments); };
  });
  ["text", "json", "arrayBuffer"].forEach(function (name) {
    hook(Response.prototype, name, function (original) {
      return function () { record(this, arguments); return realApply(original, this, arguments); };
    });
  });
  var options = ["body", "cache", "credentials", "duplex", "headers", "integrity", "keepalive", "method",
                 "mode", "priority", "redirect", "referrer", "referrerPolicy", "signal", "window",
                 "Content-Type", "Orbit-Invoke-Key", "then", "toJSON"];
  options.forEach(function (name) {
    saved.push([Object.prototype, name, describe(Object.prototype, name)]);
    Object.defineProperty(Object.prototype, name, {
      get: function () { record(this, []); return undefined; }, configurable: true
    });
  });

  var r = {};
  var invoke = window.__ORBIT_INTERNALS__.invoke;
  var waited = [];
  var info = invoke("desktop_info", {});
  var unknown = invoke("no_such_command", {});
  // The results are read with the page's own promise machinery put back first.
  await new Promise(function (done) { setTimeout(done, 1500); });
  for (var i = saved.length - 1; i >= 0; --i) {
    var entry = saved[i];
    if (entry[2]) Object.defineProperty(entry[0], entry[1], entry[2]);
    else delete entry[0][entry[1]];
  }
  try { r.info = JSON.stringify(await info); } catch (e) { r.info = "rejected: " + e; }
  try { await unknown; r.unknown = "resolved"; } catch (e) { r.unknown = String(e); }
  r.seen = seen;
  await window.__ORBIT__.core.invoke("test_result", r);
})();
</script></body></html>)HTML";

TEST(LocalPageE2E, HostilePageScriptsNeverSeeTheBridgeKeyAndCallsStillWork) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (Xvfb)";
  PageRun run = run_local_page(kHostilePage);
  ASSERT_EQ(run.code, 0) << "the page never reported";
  ASSERT_TRUE(run.result);
  const orbit::json& r = *run.result;
  EXPECT_EQ(r["info"], R"({"platform":"macos","arch":"x86_64","version":"0.1.0"})");
  EXPECT_EQ(r["unknown"], "Command no_such_command not found");
  ASSERT_TRUE(r["seen"].is_array());
  // The hooks did run (the page's own calls pass them), so an empty record proves nothing.
  EXPECT_FALSE(r["seen"].empty());
  ASSERT_FALSE(run.bridge_key.empty());
  std::string seen = r["seen"].dump();
  EXPECT_EQ(seen.find(run.bridge_key), std::string::npos) << "a page hook read the bridge key";
}

// The local origin's replies as a page's fetch reads them: the content type arrives as the
// Content-Type header, once, beside Access-Control-Allow-Origin.
constexpr const char* kHeadersPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async function () {
  var r = {};
  var paths = ["/", "/index.html", "/index", "/no/such/file", "/drawing.svg", "/index.html?q=1#f"];
  for (var i = 0; i < paths.length; ++i) {
    try {
      var response = await fetch("orbit://localhost" + paths[i], { method: i === 1 ? "POST" : "GET" });
      r[paths[i]] = { status: response.status, type: response.headers.get("Content-Type"),
                      allow: response.headers.get("Access-Control-Allow-Origin") };
    } catch (e) { r[paths[i]] = "failed: " + e; }
  }
  await window.__ORBIT__.core.invoke("test_result", r);
})();
</script></body></html>)HTML";

TEST(LocalPageE2E, RepliesOfTheLocalOriginCarryTheirContentTypeHeader) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (Xvfb)";
  PageRun run = run_local_page(kHeadersPage);
  ASSERT_EQ(run.code, 0) << "the page never reported";
  ASSERT_TRUE(run.result);
  const orbit::json& r = *run.result;
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c : {Case{"/", "text/html"}, Case{"/index.html", "text/html"}, Case{"/index", "text/html"},
                        Case{"/no/such/file", "text/html"}, Case{"/drawing.svg", "image/svg+xml"},
                        Case{"/index.html?q=1#f", "text/html"}}) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(r[c.path].is_object()) << r.dump();
    EXPECT_EQ(r[c.path]["status"], 200);
    EXPECT_EQ(r[c.path]["type"], c.type);
    EXPECT_EQ(r[c.path]["allow"], "orbit://localhost");
  }
}

// A text field with the focus and a page that has shortcuts of its own: Ctrl+Z and F11 are
// the page's (it cancels their default action); every other key is left alone. The page
// reports its field and the keys its listener saw, again and again.
constexpr const char* kKeysPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body>
<input id="field" autofocus><script>
var seen = [];
document.addEventListener("keydown", function (e) {
  seen.push((e.ctrlKey ? "C-" : "") + (e.shiftKey ? "S-" : "") + e.key);
  if ((e.ctrlKey && e.key === "z") || e.key === "F11") e.preventDefault();
});
var field = document.getElementById("field");
setInterval(function () {
  if (document.activeElement !== field) field.focus();
  window.__ORBIT__.core.invoke("test_result", { value: field.value, seen: seen.join(" "),
    selected: field.selectionEnd - field.selectionStart });
}, 100);
</script></body></html>)HTML";

TEST(LocalPageE2E, ThePageGetsKeysBeforeTheMenuAndTheMenuGetsWhatThePageLeaves) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (Xvfb)";
  if (output_of("command -v xdotool").empty()) GTEST_SKIP() << "needs xdotool";
  auto context = halvenor::build_app_context(std::make_shared<halvenor::testing::PageAssets>(kKeysPage));
  ASSERT_TRUE(context) << context.error().message;
  context->config.identifier = "com.halvenor.desktop.local-page-e2e";
  std::mutex m;
  orbit::json last;
  orbit::Builder builder(orbit::make_default_backend());
  builder.invoke_handler([&](orbit::App& app, const orbit::Invocation& call) {
    if (call.command() != "test_result") return halvenor::command_dispatch(app, call);
    {
      std::lock_guard lock(m);
      if (const auto* body = std::get_if<orbit::json>(&call.body())) last = *body;
    }
    call.resolve(nullptr);
    return true;
  });
  builder.setup([](orbit::App& app) -> orbit::Result<void> {
    orbit::WindowOptions options;
    options.label = "main";
    options.url = orbit::app_page_url("index.html");
    options.title = "Keys";
    ORBIT_TRY_VOID(app.create_window(std::move(options)));
    return {};
  });
  auto app = builder.build(std::move(*context));
  ASSERT_TRUE(app) << app.error().message;

  auto report = [&] {
    std::lock_guard lock(m);
    return last;
  };
  auto wait_for = [&](const std::function<bool(const orbit::json&)>& done) {
    for (int i = 0; i < 100; ++i) {
      orbit::json r = report();
      if (r.is_object() && done(r)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  std::atomic<bool> ended{false};
  std::string failure;
  std::thread driver([&, handle = *app] {
    auto fail = [&](std::string text) {
      failure = std::move(text) + "; last report " + report().dump();
      handle.exit(1);
    };
    if (!wait_for([](const orbit::json&) { return true; })) return fail("the page never reported");
    std::string id = output_of("xdotool search --name '^Keys$' | head -n1");
    if (id.empty()) return fail("no window titled Keys");
    id.pop_back();
    output_of("timeout 5 xdotool windowfocus --sync " + id + " 2>&1");
    output_of("xdotool type --delay 50 abc");
    if (!wait_for([](const orbit::json& r) { return r["value"] == "abc"; })) return fail("typing never arrived");
    // The page's own Ctrl+Z: the page sees the key, and the menu's Undo does not run, so the
    // field keeps its text.
    output_of("xdotool key ctrl+z");
    if (!wait_for([](const orbit::json& r) { return r["seen"].get<std::string>().find("C-z") != std::string::npos; }))
      return fail("the page never saw Ctrl+Z");
    std::this_thread::sleep_for(300ms);
    if (report()["value"] != "abc") return fail("the menu's Undo ran although the page handled Ctrl+Z");
    // Ctrl+A is the field's own: the page's listener sees it and the field selects its text.
    output_of("xdotool key ctrl+a");
    if (!wait_for([](const orbit::json& r) { return r["selected"] == 3; })) return fail("Ctrl+A selected nothing");
    if (report()["seen"].get<std::string>().find("C-a") == std::string::npos)
      return fail("the page never saw Ctrl+A");
    // F11 is one of the page's shortcuts too.
    output_of("xdotool key F11");
    if (!wait_for([](const orbit::json& r) { return r["seen"].get<std::string>().find("F11") != std::string::npos; }))
      return fail("the page never saw F11");
    // Ctrl+Q is nobody's in the page: after the page has seen it, the menu's Quit ends the
    // program, as from the menu.
    output_of("xdotool key ctrl+q");
  });
  std::thread watchdog([&ended, handle = *app] {
    for (int i = 0; i < 400 && !ended; ++i) std::this_thread::sleep_for(100ms);
    if (!ended) handle.exit(2);
  });
  int code = orbit::run(*app);
  ended = true;
  driver.join();
  watchdog.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(code, 0) << "Ctrl+Q, which the page left alone, did not quit through the menu";
}

}  // namespace
