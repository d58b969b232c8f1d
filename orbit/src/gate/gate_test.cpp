/*
 * Tests the gate that decides each page call. It checks the bridge key, tells local pages from
 * remote origins, looks the command up in an ACL record resolved from a catalogue and
 * capabilities, and routes admitted calls to a plug-in or to the application handler. GateTest
 * builds one record with test_record, registers recording plug-ins and the channel plug-in, and
 * sends calls through call(), which captures the responder's answer in an Outcome. Other tests
 * split command names, drain the channel queue, check the log line for a key mismatch, and resolve
 * catalogues directly to inspect grants, denials and scopes.
 */
#include "orbit/gate.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

namespace {

using orbit::acl::Capability;
using orbit::acl::Catalogue;
using orbit::acl::Manifest;
using orbit::acl::Permission;
using orbit::acl::PermissionSet;
using orbit::json;

// The one remote origin that the main-remote capability admits; the decision table shows that any
// path, query, fragment or an explicit default port still matches it.
constexpr const char* kWeb = "https://app.example.com";
// The development origin, admitted only on this exact port and scheme.
constexpr const char* kDev = "http://localhost:3100";
// The bridge key every GateTest gate is built with; call() sends it unless told otherwise, and any
// other value makes the gate drop the call.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// A catalogue of the same shape as an application's: a core root set over the default sets
// of a few core plug-ins, and a service manifest that no capability names.
Manifest manifest(std::vector<std::string> commands, std::vector<std::string> defaults) {
  // Gives each command an allow- and a deny- permission, and builds a default set from the allow-
  // permissions of defaults, so capabilities can reference "<manifest>:default" or single
  // permissions.
  Manifest m;
  // Permission names use dashes where command names use underscores: "is_maximized" yields
  // "allow-is-maximized", and the command it allows stays "is_maximized".
  auto dash = [](std::string text) {
    for (char& ch : text)
      if (ch == '_') ch = '-';
    return text;
  };
  m.default_set = PermissionSet{"default", {}};
  for (const auto& c : defaults) m.default_set->members.push_back("allow-" + dash(c));
  for (const auto& c : commands) {
    std::string dashed = dash(c);
    m.permissions["allow-" + dashed] = Permission{"allow-" + dashed, {c}, {}, {}, {}, {}, {}};
    m.permissions["deny-" + dashed] = Permission{"deny-" + dashed, {}, {c}, {}, {}, {}, {}};
  }
  return m;
}

// core:default pulls in the default sets of event, window and ghost. Both capabilities grant it to
// window main: one to local pages only, the other to local pages and to kWeb and kDev. The
// notification and updater manifests are resolved, but no capability references them.
std::shared_ptr<const orbit::acl::Record> test_record() {
  Catalogue catalogue;
  Manifest core;
  core.default_set = PermissionSet{"default", {"core:event:default", "core:window:default", "core:ghost:default"}};
  catalogue["core"] = core;
  catalogue["core:event"] = manifest({"emit", "listen"}, {"listen", "emit"});
  catalogue["core:window"] = manifest({"activity_name", "is_maximized", "start_dragging", "title"},
                                      {"is_maximized", "title", "activity_name"});
  // Granted, but no plug-in of that name is ever registered.
  catalogue["core:ghost"] = manifest({"haunt"}, {"haunt"});
  catalogue["notification"] = manifest({"notify"}, {"notify"});
  catalogue["updater"] = manifest({"check"}, {"check"});
  const std::vector<Capability> caps = {
      {"main-local", {"main"}, {}, true, {}, {"core:default"}},
      {"main-remote", {"main"}, {}, true, {kWeb, kDev}, {"core:default"}},
  };
  auto record = orbit::acl::resolve(std::move(catalogue), caps);
  EXPECT_TRUE(record.ok()) << (record ? "" : record.error().text());
  return *record;
}

// A plug-in that takes the commands it was told to and records what it received.
class RecordingPlugin final : public orbit::Plugin {
 public:
  // The name is what page commands address after "plugin:", and takes lists the only commands this
  // plug-in claims.
  RecordingPlugin(std::string name, std::vector<std::string> takes) : m_name(std::move(name)), m_takes(std::move(takes)) {}
  std::string_view name() const override { return m_name; }
  bool on_command(orbit::App&, const orbit::Invocation& call) override {
    // Returning false leaves an unlisted command untaken, which the gate reports as "Command ...
    // not found", as the table shows for window|activity_name.
    if (std::find(m_takes.begin(), m_takes.end(), call.command()) == m_takes.end()) return false;
    received.push_back(call.command());
    // Records how many grant entries admitted the call and the remote origin of the last one, for
    // TheGrantHoldsTheEntriesThatAdmittedTheCall.
    grant_sizes.push_back(call.grant().size());
    if (!call.grant().empty()) grant_origins.push_back(call.grant().back()->remote_origin);
    // The reply names plug-in and command, e.g. "event:listen", so the table can tell which
    // plug-in answered.
    call.resolve(m_name + ":" + call.command());
    return true;
  }
  std::vector<std::string> received;
  std::vector<size_t> grant_sizes;
  std::vector<std::string> grant_origins;

 private:
  std::string m_name;
  std::vector<std::string> m_takes;
};

// settled stays false when the gate never calls the responder, which is how a dropped call shows.
struct Outcome {
  bool settled = false;
  bool ok = false;
  json value;
};

class GateTest : public ::testing::Test {
 protected:
  GateTest() : m_gate(test_record(), kKey), m_app(nullptr) {
    // The event and window plug-ins take only some of their granted commands. Raw pointers to them
    // are kept before the registry takes ownership, and they stay valid while m_plugins holds the
    // plug-ins.
    auto event = std::make_unique<RecordingPlugin>("event", std::vector<std::string>{"listen", "emit"});
    auto window = std::make_unique<RecordingPlugin>("window", std::vector<std::string>{"is_maximized", "title"});
    m_event = event.get();
    m_window = window.get();
    m_plugins.add(std::move(event));
    m_plugins.add(std::move(window));
    m_plugins.add(std::make_unique<RecordingPlugin>("notification", std::vector<std::string>{"notify"}));
    m_plugins.add(std::make_unique<RecordingPlugin>("updater", std::vector<std::string>{"check"}));
    m_plugins.add(orbit::make_channel_plugin());
    // The application handler claims only desktop_info and notify_alert, and records each one it
    // runs so tests can check that refusals never reach it.
    m_handler = [this](orbit::App&, const orbit::Invocation& call) {
      if (call.command() != "desktop_info" && call.command() != "notify_alert") return false;
      m_app_calls.push_back(call.command());
      call.resolve("app:" + call.command());
      return true;
    };
  }

  // Sends one call with the web-view and window labels both set to window, and returns what the
  // responder received during handle.
  Outcome call(const std::string& origin, const std::string& command, const std::string& window = "main",
               const std::string& key = kKey, orbit::InvokeBody body = json::object()) {
    auto address = orbit::Url::parse(origin);
    EXPECT_TRUE(address.ok()) << origin;
    // The Outcome is shared with the responder, so a reply given inside handle lands in it.
    auto outcome = std::make_shared<Outcome>();
    orbit::PageCall c;
    c.command = command;
    c.bridge_key = key;
    c.origin = *address;
    c.webview_label = window;
    c.window_label = window;
    c.body = std::move(body);
    c.responder = orbit::Responder([outcome](bool ok, json value) {
      outcome->settled = true;
      outcome->ok = ok;
      outcome->value = std::move(value);
    });
    m_gate.handle(m_app, std::move(c), m_plugins, m_handler);
    // Copied as soon as handle returns, so only a reply given during handle counts as settled.
    return *outcome;
  }

  orbit::Gate m_gate;
  orbit::App m_app;
  orbit::PluginRegistry m_plugins;
  orbit::CommandHandler m_handler;
  RecordingPlugin* m_event = nullptr;
  RecordingPlugin* m_window = nullptr;
  std::vector<std::string> m_app_calls;
};

// The origin of the application's own pages; kDropped marks rows whose call must never be
// answered.
constexpr const char* kLocal = "orbit://localhost";
constexpr const char* kDropped = "<dropped>";

// One row of the decision table: who calls, with which key, what command, and how the page must be
// answered.
struct GateCase {
  const char* origin;
  const char* window;
  const char* key;  // null: the right key
  const char* command;
  bool ok;             // resolved (true) or rejected (false)
  const char* result;  // the resolved value or the refusal text; kDropped: never settled
};

TEST_F(GateTest, DecidesAndRoutesEveryCallAsTheTableSays) {
  // Refusals come in a fixed order: the ACL check precedes the plug-in lookup. An ungranted
  // unknown plug-in therefore says "not allowed by ACL", the granted but unregistered ghost says
  // "plugin ghost not found", and a granted command its plug-in does not take says "Command
  // activity_name not found". Names match exactly, so a trailing space or a capital makes
  // desktop_info unknown. Grants are keyed by plug-in name, so plugin:core:window|title is
  // refused.
  const GateCase cases[] = {
      // Local pages: application commands need no grant, plug-in commands do.
      {kLocal, "main", nullptr, "desktop_info", true, "app:desktop_info"},
      {"orbit://localhost:8080/index.html?x#y", "main", nullptr, "desktop_info", true, "app:desktop_info"},
      {kLocal, "main", nullptr, "plugin:event|listen", true, "event:listen"},
      {kLocal, "main", nullptr, "plugin:window|is_maximized", true, "window:is_maximized"},
      {kLocal, "main", nullptr, "desktop_info ", false, "Command desktop_info  not found"},
      {kLocal, "main", nullptr, "Desktop_info", false, "Command Desktop_info not found"},
      {kLocal, "main", nullptr, "no_such_command", false, "Command no_such_command not found"},
      // The production origin: any path, query, fragment, and the default port written out.
      {"https://app.example.com", "main", nullptr, "plugin:event|listen", true, "event:listen"},
      {"https://app.example.com/alerts?x=1#top", "main", nullptr, "plugin:event|listen", true, "event:listen"},
      {"https://app.example.com:443/", "main", nullptr, "plugin:window|title", true, "window:title"},
      {"https://app.example.com", "main", nullptr, "notify_alert", false, "Command notify_alert not allowed by ACL"},
      {"https://app.example.com", "main", nullptr, "desktop_info", false, "Command desktop_info not allowed by ACL"},
      {"https://app.example.com", "main", nullptr, "no_such_command", false,
       "Command no_such_command not allowed by ACL"},
      // Same host on another port or scheme, or another host: remote and unmatched.
      {"https://app.example.com:8443/", "main", nullptr, "plugin:event|listen", false,
       "Command plugin:event|listen not allowed by ACL"},
      {"http://app.example.com/", "main", nullptr, "plugin:event|listen", false,
       "Command plugin:event|listen not allowed by ACL"},
      {"https://other.example.com/", "main", nullptr, "plugin:event|listen", false,
       "Command plugin:event|listen not allowed by ACL"},
      // The local scheme with another host, and the local page host over http(s): remote.
      {"orbit://elsewhere/", "main", nullptr, "desktop_info", false, "Command desktop_info not allowed by ACL"},
      {"orbit://elsewhere/", "main", nullptr, "plugin:event|listen", false,
       "Command plugin:event|listen not allowed by ACL"},
      {"http://orbit.localhost/", "main", nullptr, "desktop_info", false, "Command desktop_info not allowed by ACL"},
      {"https://orbit.localhost/", "main", nullptr, "plugin:window|title", false,
       "Command plugin:window|title not allowed by ACL"},
      // The development origin, on its port only.
      {"http://localhost:3100/dev?x", "main", nullptr, "plugin:window|title", true, "window:title"},
      {"http://localhost:3100", "main", nullptr, "desktop_info", false, "Command desktop_info not allowed by ACL"},
      {"http://localhost:3101", "main", nullptr, "plugin:window|title", false,
       "Command plugin:window|title not allowed by ACL"},
      // Names: extra pieces, a missing "|", unknown and ungranted plug-ins.
      {kLocal, "main", nullptr, "plugin:event|listen|extra", false,
       "Command plugin:event|listen|extra not allowed by ACL"},
      {kLocal, "main", nullptr, "plugin:app", false, "Command plugin:app not allowed by ACL"},
      {kLocal, "main", nullptr, "plugin:nothing|x", false, "Command plugin:nothing|x not allowed by ACL"},
      {kLocal, "main", nullptr, "plugin:ghost|haunt", false, "plugin ghost not found"},
      {kLocal, "main", nullptr, "plugin:window|activity_name", false, "Command activity_name not found"},
      {kLocal, "main", nullptr, "plugin:window|start_dragging", false,
       "Command plugin:window|start_dragging not allowed by ACL"},
      {kLocal, "main", nullptr, "plugin:core:window|title", false, "Command plugin:core:window|title not allowed by ACL"},
      // Service commands are granted to nobody.
      {kLocal, "main", nullptr, "plugin:notification|notify", false,
       "Command plugin:notification|notify not allowed by ACL"},
      {"https://app.example.com", "main", nullptr, "plugin:updater|check", false,
       "Command plugin:updater|check not allowed by ACL"},
      // Another window: plug-in commands refused, local application commands still pass.
      {kLocal, "other", nullptr, "plugin:event|listen", false, "Command plugin:event|listen not allowed by ACL"},
      {kLocal, "other", nullptr, "desktop_info", true, "app:desktop_info"},
      // A wrong bridge key drops the call, whatever it is.
      {kLocal, "main", "wrong", "desktop_info", false, kDropped},
      {kLocal, "main", "", "plugin:event|listen", false, kDropped},
      {"https://app.example.com", "main", "0123456789abcdef0123456789abcdeF", "plugin:event|listen", false, kDropped},
      // The channel fetch needs no grant, from any origin and window.
      {"https://evil.example.net", "other", nullptr, "plugin:__orbit_channel__|fetch", false,
       "invalid args `id` for command `fetch`: command fetch missing required key id"},
      {"https://evil.example.net", "main", nullptr, "plugin:__orbit_channel__|fetch|x", false,
       "Command plugin:__orbit_channel__|fetch|x not allowed by ACL"},
  };
  // Rows share one fixture, so the handler's call count is compared against its value taken before
  // each call.
  for (const auto& c : cases) {
    // Names the row in any failure message, since rows have no names of their own.
    SCOPED_TRACE(std::string(c.origin) + " " + c.window + " " + c.command);
    size_t app_calls = m_app_calls.size();
    // A null key column means kKey. An empty string is a wrong key, and so is kKey with its last
    // letter in capitals.
    Outcome out = call(c.origin, c.command, c.window, c.key ? c.key : kKey);
    // A dropped call must neither answer the page nor run the application handler.
    if (std::string(c.result) == kDropped) {
      EXPECT_FALSE(out.settled);
      EXPECT_EQ(m_app_calls.size(), app_calls);
      continue;
    }
    // Every other row must be answered during handle, and its result or refusal text is compared
    // exactly.
    ASSERT_TRUE(out.settled);
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.value, json(c.result));
    // A refusal never reaches the application's handler.
    if (!c.ok) {
      EXPECT_EQ(m_app_calls.size(), app_calls);
    }
  }
}

TEST_F(GateTest, TheGrantHoldsTheEntriesThatAdmittedTheCall) {
  call(kLocal, "plugin:event|listen");
  call(kWeb, "plugin:event|listen");
  call(kDev, "plugin:event|listen");
  // A local call matches both capabilities, since both admit local pages, so it holds 2 entries.
  // kWeb and kDev match only main-remote, so they hold 1 each.
  ASSERT_EQ(m_event->grant_sizes, (std::vector<size_t>{2, 1, 1}));
  // The last entry of the local call's grant has an empty remote_origin, while each remote call
  // sees the origin it came from.
  EXPECT_EQ(m_event->grant_origins, (std::vector<std::string>{"", kWeb, kDev}));
}

TEST_F(GateTest, TheChannelHandsEachMessageOutOnce) {
  // The registry hands back a plain plug-in, so a cast is needed to reach the channel's queue.
  auto* channel = dynamic_cast<orbit::ChannelPlugin*>(m_plugins.find(orbit::kChannelPlugin));
  ASSERT_NE(channel, nullptr);
  // queue answers the id that a page later passes to fetch.
  uint64_t id = channel->queue(json{{"big", "message"}});
  Outcome first = call(kWeb, "plugin:__orbit_channel__|fetch", "main", kKey, json{{"id", id}});
  ASSERT_TRUE(first.settled && first.ok);
  EXPECT_EQ(first.value, (json{{"big", "message"}}));
  // The first fetch removed the message, so the same id is now refused.
  Outcome second = call(kWeb, "plugin:__orbit_channel__|fetch", "main", kKey, json{{"id", id}});
  ASSERT_TRUE(second.settled);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value, json("channel message " + std::to_string(id) + " not found"));
}

TEST_F(GateTest, TheApplicationHandlerRunsWithoutTheRegistryLock) {
  // Another thread must be able to look plug-ins up while the handler runs; if the gate
  // held the registry's lock around the handler, the lookup would wait forever.
  m_handler = [this](orbit::App&, const orbit::Invocation& call) {
    // The lookup runs on its own thread while this handler is still inside the gate's handle.
    auto lookup = std::async(std::launch::async, [this] { return m_plugins.find("event") != nullptr; });
    // A lookup that has not finished within five seconds makes the reply false, and the test
    // fails.
    bool answered = lookup.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    call.resolve(answered && lookup.get());
    return true;
  };
  Outcome out = call(kLocal, "desktop_info");
  ASSERT_TRUE(out.settled);
  EXPECT_EQ(out.value, json(true));
}

TEST_F(GateTest, AFailingPluginStillAnswersThePage) {
  // The handler throws instead of answering; the gate must still settle the call, as a failure.
  m_handler = [](orbit::App&, const orbit::Invocation&) -> bool { throw std::runtime_error("boom"); };
  Outcome out = call(kLocal, "desktop_info");
  ASSERT_TRUE(out.settled);
  EXPECT_FALSE(out.ok);
  // Only the command name is reported, not the exception's text.
  EXPECT_EQ(out.value, json("Command desktop_info failed"));
}

TEST(GateKey, AMismatchPrintsTheReceivedKeyOnOneLineAndNeverTheExpectedOne) {
  // An empty record is enough: the key check comes before any ACL lookup, so the handler must not
  // run.
  orbit::Gate gate(std::make_shared<const orbit::acl::Record>(), kKey);
  orbit::PluginRegistry plugins;
  orbit::App app(nullptr);
  bool called = false;
  orbit::CommandHandler handler = [&](orbit::App&, const orbit::Invocation&) { return called = true; };
  orbit::PageCall c;
  c.command = "desktop_info";
  // The newline checks that the log escapes the received key and keeps it on one line.
  c.bridge_key = "forged\nkey";
  c.origin = *orbit::Url::parse(kLocal);
  c.window_label = c.webview_label = "main";
  bool settled = false;
  c.responder = orbit::Responder([&](bool, json) { settled = true; });
  ::testing::internal::CaptureStderr();
  gate.handle(app, std::move(c), plugins, handler);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(settled);
  EXPECT_FALSE(called);
  // The received key appears quoted, with its newline written as a backslash followed by n.
  EXPECT_NE(err.find("\"forged\\nkey\""), std::string::npos) << err;
  // The expected key must not appear anywhere in the log.
  EXPECT_EQ(err.find(kKey), std::string::npos);
  // A single newline means the mismatch produced exactly one line on stderr.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(SplitCommandName, Pieces) {
  struct Case {
    const char* name;
    bool plugin;
    const char* plugin_name;
    const char* command;
  };
  // Only the exact lowercase "plugin:" prefix marks a plug-in command. The piece after the first
  // "|" is the command and any later pieces are dropped, so "plugin:a|b|c" gives a and b. An empty
  // plug-in or command piece stays empty.
  const Case cases[] = {
      {"desktop_info", false, "", ""},        {"plugin:app|version", true, "app", "version"},
      {"plugin:app", true, "app", ""},        {"plugin:a|b|c", true, "a", "b"},
      {"plugin:|x", true, "", "x"},           {"Plugin:app|version", false, "", ""},
      {"plugin:app|", true, "app", ""},
  };
  for (const auto& c : cases) {
    auto n = orbit::split_command_name(c.name);
    EXPECT_EQ(n.is_plugin, c.plugin) << c.name;
    EXPECT_EQ(n.plugin, c.plugin_name) << c.name;
    EXPECT_EQ(n.command, c.command) << c.name;
  }
}

TEST(Resolution, DenialsScopesAndTheApplicationManifest) {
  Catalogue catalogue;
  // opener has open and peek, with open in its default set. The extra permissions add an entry
  // that holds only a scope, and an allow of open scoped to {url: x}.
  Manifest m = manifest({"open", "peek"}, {"open"});
  m.permissions["allow-urls"] = Permission{"allow-urls", {}, {}, std::vector<json>{{{"url", "https://*"}}}, {}, {}, {}};
  m.permissions["allow-open-scoped"] =
      Permission{"allow-open-scoped", {"open"}, {}, std::vector<json>{{{"url", "x"}}}, {}, {}, {}};
  // A set that lists itself, so the test can check that resolution rejects a self-containing set.
  m.sets["loop"] = PermissionSet{"loop", {"loop"}};
  catalogue["opener"] = m;
  // Referencing the application manifest from a capability restricts application commands: from
  // then on they need a grant even from local pages.
  catalogue[std::string(orbit::acl::kAppManifestKey)] = manifest({"secret"}, {});
  const std::vector<Capability> caps = {
      {"c", {"main"}, {"view-*"}, true, {kWeb}, {"opener:allow-open-scoped", "opener:deny-peek", "__app__:allow-secret"}},
  };
  auto r = orbit::acl::resolve(catalogue, caps);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& record = **r;
  EXPECT_TRUE(record.app_commands_restricted);
  ASSERT_EQ(record.allowed.count("plugin:opener|open"), 1u);
  const auto& open = record.allowed.at("plugin:opener|open");
  // The capability yields two entries for open, and both point at the same scope.
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].scope, open[1].scope);
  ASSERT_TRUE(open[0].scope.has_value());
  // The scope index leads to the allow list that was gathered from the scoped permission.
  EXPECT_EQ(record.command_scopes.at(*open[0].scope)["allow"], json::array({{{"url", "x"}}}));
  EXPECT_EQ(record.allowed.count("secret"), 1u);
  // Denials are kept apart from grants, under the same full command name.
  ASSERT_EQ(record.denied.count("plugin:opener|peek"), 1u);
  // Compiled once, shared by every entry.
  EXPECT_EQ(open[0].windows[0], record.allowed.at("secret")[0].windows[0]);

  // Web-view patterns are tried before window patterns.
  orbit::acl::CallOrigin local{true, nullptr};
  // view-1 matches the web-view pattern even though window other matches nothing.
  EXPECT_EQ(orbit::acl::find_grant(record, "plugin:opener|open", local, "view-1", "other").size(), 1u);
  // Web view x matches nothing, but window main does, so the call is still granted.
  EXPECT_EQ(orbit::acl::find_grant(record, "plugin:opener|open", local, "x", "main").size(), 1u);
  // With neither label matching, find_grant returns no entries.
  EXPECT_TRUE(orbit::acl::find_grant(record, "plugin:opener|open", local, "x", "other").empty());

  // A denial that admits the origin withholds the grant even with an allowing entry.
  std::vector<Capability> both = {{"c", {"main"}, {}, true, {}, {"opener:allow-peek", "opener:deny-peek"}}};
  auto denied = orbit::acl::resolve(catalogue, both);
  ASSERT_TRUE(denied.ok());
  // The allow is still recorded, but find_grant withholds it because the denial admits the same
  // origin.
  EXPECT_EQ((*denied)->allowed.count("plugin:opener|peek"), 1u);
  EXPECT_TRUE(orbit::acl::find_grant(**denied, "plugin:opener|peek", local, "main", "main").empty());

  // The flag makes even a local application command need a grant.
  orbit::Gate gate(*r, kKey);
  orbit::PluginRegistry plugins;
  orbit::App app(nullptr);
  std::optional<json> reply;
  orbit::CommandHandler handler = [](orbit::App&, const orbit::Invocation& call) {
    call.resolve(true);
    return true;
  };
  // secret is granted through the application manifest and reaches the handler. other has no grant
  // and is refused, although the call is local.
  for (const char* command : {"secret", "other"}) {
    orbit::PageCall c;
    c.command = command;
    c.bridge_key = kKey;
    c.origin = *orbit::Url::parse(kLocal);
    c.window_label = c.webview_label = "main";
    c.responder = orbit::Responder([&](bool, json value) { reply = std::move(value); });
    gate.handle(app, std::move(c), plugins, handler);
    // The responder runs during handle, so reply already holds this call's answer.
    EXPECT_EQ(*reply, std::string(command) == "secret" ? json(true) : json("Command other not allowed by ACL"));
  }

  // Unknown references and self-containing sets fail the whole resolution.
  for (const char* bad : {"opener:nothing", "nowhere:default", "opener:loop"}) {
    std::vector<Capability> c = {{"c", {"main"}, {}, true, {}, {bad}}};
    EXPECT_FALSE(orbit::acl::resolve(catalogue, c).ok()) << bad;
  }
  // An origin pattern that cannot be compiled fails with an error that begins with the pattern;
  // rfind at position 0 checks that prefix.
  std::vector<Capability> bad_origin = {{"c", {"main"}, {}, false, {"https://app(.example.com"}, {"opener:allow-open"}}};
  auto failed = orbit::acl::resolve(catalogue, bad_origin);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().rfind("invalid origin https://app(.example.com: ", 0), 0u) << failed.error().text();
  // A window-label pattern that cannot be compiled fails the same way.
  std::vector<Capability> bad_label = {{"c", {"[main"}, {}, true, {}, {"opener:allow-open"}}};
  EXPECT_FALSE(orbit::acl::resolve(catalogue, bad_label).ok());
}

}  // namespace
