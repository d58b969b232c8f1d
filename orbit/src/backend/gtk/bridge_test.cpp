/*
 * Tests the GTK bridge transport's pure functions without a display: reading a command name from a
 * bridge address, turning a request body into arguments within the size and depth bounds, building
 * the reply responses, and generating the page scripts. Each test builds its inputs inline and
 * checks only the returned Result or AssetResponse, so the tests share no state and can run in any
 * order.
 */
#include "bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace orbit::gtk {
namespace {

// Copies the response bytes into a string so that bodies can be compared as text.
std::string body_text(const AssetResponse& r) { return std::string(r.body.begin(), r.body.end()); }

TEST(BridgeCommand, DecodesTheNameFromThePath) {
  // Valid escapes decode (%3A to ":"), while a lone "%" or a broken escape such as "%zz" stays as
  // written. A query or fragment ends the name, and a trailing encoded space is kept, so names are
  // never trimmed.
  struct Case {
    std::string address;
    std::string command;
  } cases[] = {
      {"orbit-ipc://localhost/desktop_info", "desktop_info"},
      {"orbit-ipc://localhost/plugin%3Aevent%7Clisten", "plugin:event|listen"},
      {"orbit-ipc://localhost/plugin:event|listen", "plugin:event|listen"},
      {"orbit-ipc://localhost/a%2Fb", "a/b"},
      {"orbit-ipc://localhost/cmd?x=1#y", "cmd"},
      {"orbit-ipc://localhost/%E2%9C%93", "\xE2\x9C\x93"},
      {"orbit-ipc://localhost/100%", "100%"},        // a lone "%" stays
      {"orbit-ipc://localhost/%zz%4", "%zz%4"},      // as do broken escapes
      {"orbit-ipc://localhost/desktop_info%20", "desktop_info "},
  };
  for (const auto& c : cases) {
    auto command = bridge_command(c.address);
    ASSERT_TRUE(command) << c.address;
    EXPECT_EQ(*command, c.command) << c.address;
  }
}

TEST(BridgeCommand, RefusesOtherAddressesAndEmptyNames) {
  // The whole endpoint must prefix the address. A different scheme or host fails, as does the
  // endpoint appearing later in the address. An empty name fails too, including one where only a
  // query follows.
  for (const char* address : {"orbit-ipc://localhost/", "orbit-ipc://localhost/?cmd", "orbit://localhost/cmd",
                              "orbit-ipc://other/cmd", "https://orbit-ipc://localhost/cmd", ""}) {
    EXPECT_FALSE(bridge_command(address)) << address;
  }
}

// An empty JSON body becomes the empty object. The octet-stream type is matched regardless of
// letter case and parameters. Malformed JSON fails with its own message, not kBridgeBadPayload.
TEST(BridgeBody, JsonBytesAndErrors) {
  auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };

  auto object = bridge_body("application/json", bytes(R"({"key":"close_to_tray","value":true})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(std::get<json>(*object), json({{"key", "close_to_tray"}, {"value", true}}));

  auto empty = bridge_body("application/json", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<json>(*empty), json::object());

  // Raw bytes stay bytes, whatever they look like, and with any parameter or letter case.
  auto raw = bridge_body("Application/Octet-Stream; charset=binary", bytes("{not json"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::get<std::vector<uint8_t>>(*raw), bytes("{not json"));

  auto broken = bridge_body("application/json", bytes("{\"a\":"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "the page call's arguments are not valid JSON");
}

TEST(BridgeBody, DepthAndSizeBounds) {
  // Wraps "0" in `depth` opening and closing tokens; depth 3 with "[" and "]" gives "[[[0]]]".
  auto nested = [](size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    text += "0";
    for (size_t i = 0; i < depth; ++i) text += close;
    return std::vector<uint8_t>(text.begin(), text.end());
  };
  // Exactly kBridgeMaxDepth levels pass and one more fails, for arrays and objects alike. The size
  // case is a quote, kBridgeMaxBody - 2 letters and a quote, so exactly kBridgeMaxBody bytes.
  // Octet-stream bodies are bounded by size but never by depth.
  struct Case {
    std::string name;
    std::vector<uint8_t> body;
    std::string type;
    bool ok;
  } cases[] = {
      {"arrays at the bound", nested(kBridgeMaxDepth, "[", "]"), "application/json", true},
      {"arrays past the bound", nested(kBridgeMaxDepth + 1, "[", "]"), "application/json", false},
      {"objects past the bound", nested(kBridgeMaxDepth + 1, "{\"a\":", "}"), "application/json", false},
      {"150,000 deep", nested(150000, "[", "]"), "application/json", false},
      // Brackets inside strings, escaped quotes among them, do not nest.
      {"brackets in a string", [] {
         // Builds {"a":"\"[[[…"}: the escaped quote must not end the string, so the thousand
         // brackets stay string content.
         std::string text = "{\"a\":\"\\\"" + std::string(1000, '[') + "\"}";
         return std::vector<uint8_t>(text.begin(), text.end());
       }(), "application/json", true},
      {"JSON at the size bound", [] {
         std::string text = "\"" + std::string(kBridgeMaxBody - 2, 'x') + "\"";
         return std::vector<uint8_t>(text.begin(), text.end());
       }(), "application/json", true},
      {"JSON past the size bound", std::vector<uint8_t>(kBridgeMaxBody + 1, ' '), "application/json", false},
      {"bytes past the size bound", std::vector<uint8_t>(kBridgeMaxBody + 1, 0), "application/octet-stream", false},
      {"deep-looking bytes stay bytes", nested(1000, "[", "]"), "application/octet-stream", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = bridge_body(c.type, c.body);
    EXPECT_EQ(static_cast<bool>(body), c.ok);
    // Every refusal here, whether for depth or for size, must carry the kBridgeBadPayload text.
    if (!body) {
      EXPECT_EQ(body.error().message, "bad payload");
    }
  }
}

TEST(BridgeReply, StatusBodyAndCorsHeader) {
  // The value is serialised compactly, and the origin passed in comes back unchanged as
  // Access-Control-Allow-Origin.
  auto resolved = bridge_reply(true, json{{"platform", "macos"}}, "https://app.halvenor.com");
  EXPECT_EQ(resolved.status, kBridgeResolved);
  EXPECT_EQ(body_text(resolved), R"({"platform":"macos"})");
  ASSERT_NE(resolved.header("Access-Control-Allow-Origin"), nullptr);
  EXPECT_EQ(*resolved.header("Access-Control-Allow-Origin"), "https://app.halvenor.com");
  EXPECT_EQ(*resolved.header("Content-Type"), "application/json");

  auto rejected = bridge_reply(false, json("Command notify_alert not allowed by ACL"), "*");
  EXPECT_EQ(rejected.status, kBridgeRejected);
  EXPECT_EQ(body_text(rejected), "\"Command notify_alert not allowed by ACL\"");

  // A value with broken UTF-8 is still answered, never thrown out of the responder.
  auto broken = bridge_reply(true, json(std::string("a\xff")), "*");
  EXPECT_EQ(broken.status, kBridgeResolved);
  EXPECT_EQ(body_text(broken), "\"a\xEF\xBF\xBD\"");

  // A dropped call gets an empty body but still carries the CORS header.
  auto dropped = bridge_dropped("orbit://localhost");
  EXPECT_EQ(dropped.status, kBridgeDropped);
  EXPECT_TRUE(dropped.body.empty());
  EXPECT_EQ(*dropped.header("Access-Control-Allow-Origin"), "orbit://localhost");
}

TEST(BridgeScripts, OrderAndEmbeddedValues) {
  // The key holds a quote and "</script>", and the webview label holds a newline. The checks below
  // expect both to be escaped as JSON string literals, with "</script>" left as it is.
  auto scripts = bridge_scripts("k\"ey</script>", "main", "ma\nin", "brownfield");
  ASSERT_EQ(scripts.size(), 4u);
  EXPECT_NE(scripts[0].find("\"isOrbit\""), std::string::npos);
  EXPECT_NE(scripts[1].find("__ORBIT_INTERNALS__"), std::string::npos);
  EXPECT_NE(scripts[2].find("window.__ORBIT__ ="), std::string::npos);
  EXPECT_NE(scripts[3].find("data-orbit-drag-region"), std::string::npos);
  EXPECT_NE(scripts[1].find(R"(var PATTERN = "brownfield";)"), std::string::npos);
  // Values are JSON string literals, so quotes and line breaks cannot end the literal.
  EXPECT_NE(scripts[1].find(R"(var KEY = "k\"ey</script>";)"), std::string::npos);
  EXPECT_NE(scripts[1].find(R"(var WEBVIEW_LABEL = "ma\nin";)"), std::string::npos);
  for (const auto& s : scripts) EXPECT_EQ(s.back(), '\n');
}

}  // namespace
}  // namespace orbit::gtk
