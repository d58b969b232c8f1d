// What a page of the web application may send through the bridge of the real program: its
// own events come back to it, but it cannot announce the platform services' events (a forged
// deep link would drive the window and the updater), and a call whose arguments are too
// large or too deeply nested is refused before any command sees it, while the program goes
// on answering.
#include <chrono>
#include <memory>
#include <string>

#include "e2e_fixture.h"
#include "test_files.h"

namespace {

using namespace halvenor::e2e;
using orbit::testing::read_file;

// Prefixed to every script run in the page. `outcome` turns a promise into a string: "resolved"
// for undefined or null, the JSON text of any other value, or "rejected: " plus the error text.
// `pause` waits the given milliseconds so that events already sent can arrive.
constexpr const char* kHelpers = R"(
  var api = window.__ORBIT__;
  async function outcome(p) {
    try { var v = await p; return v === undefined || v === null ? "resolved" : JSON.stringify(v); }
    catch (e) { return "rejected: " + String(e); }
  }
  function pause(ms) { return new Promise(function (done) { setTimeout(done, ms); }); }
)";

// Each test calls start_on_webapp first, because run dereferences m_webapp, which is null until
// then.
class PageCallBoundsE2E : public ProgramTest {
 protected:
  // Starts the program on the web application's scripted page.
  void start_on_webapp() {
    // The web application's server is made before the program starts, so the page the program goes
    // to is already served.
    m_webapp = std::make_unique<WebApp>(m_dir, "drive");
    ASSERT_TRUE(m_webapp->ready());
    start_program(HALVENOR_E2E_PROGRAM);
    // On failure, the program's output shows why the window never reached the origin's root page.
    ASSERT_TRUE(m_webapp->wait_for_page(std::string(HALVENOR_E2E_WEB_ORIGIN) + "/", 30s)) << output();
  }

  // Adding the const char* helpers to a std::string gives one script, so every test script can use
  // api, outcome and pause; the reply holds the script's result under "value".
  orbit::json run(const std::string& script) const { return m_webapp->run(kHelpers + script); }

  std::unique_ptr<WebApp> m_webapp;
};

TEST_F(PageCallBoundsE2E, APageCannotAnnounceDeepLinksButItsOwnEventsFlow) {
  start_on_webapp();
  // The "page-note" listener is registered before any emit, and pause(500) comes before heard and
  // links are read. The emit and the emitTo "main" each reach the listener once, which is why
  // heard ends as [{n:1},{n:2}].
  auto r = run(R"(
    var heard = [], links = [];
    await api.event.listen("page-note", function (e) { heard.push(e.payload); });
    var r = {};
    r.listen_links = await outcome(api.event.listen("deep-link://new-url", function (e) { links.push(e.payload); })
                                      .then(function () { return undefined; }));
    r.settings = await outcome(api.event.emit("deep-link://new-url", ["halvenor://settings"]));
    r.update = await outcome(api.event.emitTo("main", "deep-link://new-url", ["halvenor://update"]));
    var many = [];
    for (var i = 0; i < 50; i++) many.push("halvenor://update");
    r.many = await outcome(api.event.emitTo({ kind: "Any" }, "deep-link://new-url", many));
    r.updater = await outcome(api.event.emit("updater://download", { chunk: 1 }));
    r.own = await outcome(api.event.emit("page-note", { n: 1 }));
    r.own_to = await outcome(api.event.emitTo("main", "page-note", { n: 2 }));
    r.own_scheme = await outcome(api.event.emit("notes://added", 3));
    await pause(500);
    r.heard = heard;
    r.links = links;
    r.href = location.href;
    return r;)");
  ASSERT_TRUE(r.contains("value")) << r.dump() << output();
  const orbit::json& v = r["value"];
  const std::string refused = "rejected: the event deep-link://new-url is announced by the platform and cannot be "
                              "emitted by a page";
  EXPECT_EQ(v["listen_links"], "resolved") << "pages may still listen for opened deep links";
  EXPECT_EQ(v["settings"], refused);
  EXPECT_EQ(v["update"], refused);
  // Fifty links sent to any target are refused as a whole, exactly like a single one.
  EXPECT_EQ(v["many"], refused);
  EXPECT_EQ(v["updater"],
            "rejected: the event updater://download is announced by the platform and cannot be emitted by a page");
  EXPECT_EQ(v["own"], "resolved");
  EXPECT_EQ(v["own_to"], "resolved");
  EXPECT_EQ(v["own_scheme"], "resolved") << "a scheme that names no plug-in stays the page's own";
  EXPECT_EQ(v["heard"], (orbit::json::array({{{"n", 1}}, {{"n", 2}}})));
  // Listening was allowed, yet no forged link reached the listener.
  EXPECT_EQ(v["links"], orbit::json::array());
  EXPECT_EQ(v["href"], std::string(HALVENOR_E2E_WEB_ORIGIN) + "/") << "the window was not navigated";

  // The web application's server never got a request for /settings, so no forged link drove the
  // window.
  EXPECT_FALSE(m_webapp->requested("/settings"));
  m_program->stop();
  std::string log = read_file(log_file());
  // The program is stopped before its log is read; no "deep link" line means the program never
  // acted on a link.
  EXPECT_EQ(log.find("deep link"), std::string::npos) << log;
}

TEST_F(PageCallBoundsE2E, ArgumentsTooLargeOrTooDeepAreRefusedAndTheProgramGoesOn) {
  start_on_webapp();
  // nested(n) wraps 0 in n arrays, so depthOf(nested(100)) is 100. Depths 5000 and 1000 are
  // refused while 100 passes. 64<<20 (67,108,864) characters are refused, as is a pad of (8<<20)+1
  // (8,388,609), while 3<<20 (3,145,728) characters pass.
  auto r = run(R"(
    var heard = [];
    await api.event.listen("page-note", function (e) { heard.push(e.payload); });
    function nested(depth) { var v = 0; for (var i = 0; i < depth; i++) v = [v]; return v; }
    function depthOf(v) { var d = 0; while (Array.isArray(v)) { v = v[0]; d++; } return d; }
    var r = {};
    r.deep = await outcome(api.event.emit("page-note", nested(5000)));
    r.deep_small = await outcome(api.event.emit("page-note", nested(1000)));
    r.huge = await outcome(api.event.emit("page-note", "x".repeat(64 << 20)));
    r.over_bound = await outcome(api.core.invoke("plugin:app|version", { pad: "x".repeat((8 << 20) + 1) }));
    // Below the bounds: a nested value and a large one (read off the main thread) arrive whole.
    r.fair_deep = await outcome(api.event.emit("page-note", nested(100)));
    r.fair_large = await outcome(api.event.emit("page-note", "y".repeat(3 << 20)));
    r.version = await outcome(api.core.invoke("plugin:app|version", {}));
    await pause(500);
    r.heard = heard.map(function (p) { return typeof p === "string" ? "string " + p.length : "depth " + depthOf(p); });
    return r;)");
  ASSERT_TRUE(r.contains("value")) << r.dump() << output();
  const orbit::json& v = r["value"];
  EXPECT_EQ(v["deep"], "rejected: bad payload");
  EXPECT_EQ(v["deep_small"], "rejected: bad payload");
  EXPECT_EQ(v["huge"], "rejected: bad payload");
  EXPECT_EQ(v["over_bound"], "rejected: bad payload");
  EXPECT_EQ(v["fair_deep"], "resolved");
  EXPECT_EQ(v["fair_large"], "resolved");
  // JSON.stringify of the version string keeps its quotes.
  EXPECT_EQ(v["version"], "\"0.1.0\"");
  // Only the two accepted payloads arrive, in the order sent; the refused ones never reached the
  // listener.
  EXPECT_EQ(v["heard"], (orbit::json::array({"depth 100", "string " + std::to_string(3 << 20)})));
  // wait_exit returning nothing after 100 ms means the process has not ended.
  EXPECT_FALSE(m_program->wait_exit(100ms)) << "the program is still running";
}

}  // namespace
