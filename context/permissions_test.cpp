/*
 * Checks the permission record from three sides: the manifest catalogue's shape and naming, the
 * command access table resolved from the two capabilities, and the command gate's replies when it
 * runs with that record. The catalogue tests call build_catalogue afresh and compare sizes, key
 * order, default-set order and lookups by reference. The AccessTable fixture resolves the record
 * once per suite with kWeb and kDev, and each of its tests reads that same shared record. The last
 * test feeds a bad origin to both entry points and expects the error result and the null pointer.
 */
#include "context/permissions.h"

#include "orbit/gate.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using orbit::acl::Catalogue;
using orbit::acl::Entry;

// Both origins go into the resolved record, and the remote entries and gate cases below compare
// against these exact texts.
constexpr const char* kWeb = "https://app.halvenor.com";
constexpr const char* kDev = "http://localhost:3100";

// Turns an identifier tail into the command name it grants, e.g. "set-icon" becomes "set_icon".
std::string undashed(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '-') c = '_';
  return out;
}

// The catalogue iterates in key order, so "core" comes before "core:app" as the shorter prefix;
// the rows sum to 395 permissions and 132 default members.
TEST(Catalogue, ManifestsInKeyOrderWithTheirSizes) {
  struct Size {
    const char* key;
    size_t permissions;
    size_t defaults;
  };
  // Each row gives the key, the permission count and the default-set size; "core" has no
  // permissions and only a default set of 9 references.
  const Size sizes[] = {
      {"autostart", 6, 3},  {"core", 0, 9},       {"core:app", 30, 8},      {"core:event", 8, 4},
      {"core:image", 10, 5}, {"core:menu", 44, 22}, {"core:path", 16, 8},     {"core:resources", 2, 1},
      {"core:tray", 24, 12}, {"core:webview", 36, 4}, {"core:window", 156, 28}, {"deep-link", 8, 1},
      {"log", 2, 1},         {"notification", 32, 16}, {"opener", 7, 3},       {"updater", 8, 4},
      {"window-state", 6, 3},
  };
  const Catalogue catalogue = halvenor::build_catalogue();
  ASSERT_EQ(catalogue.size(), std::size(sizes));
  size_t i = 0, permissions = 0, members = 0;
  for (const auto& [key, manifest] : catalogue) {
    SCOPED_TRACE(key);
    EXPECT_EQ(key, sizes[i].key);
    EXPECT_EQ(manifest.permissions.size(), sizes[i].permissions);
    ASSERT_TRUE(manifest.default_set.has_value());
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->members.size(), sizes[i].defaults);
    EXPECT_TRUE(manifest.sets.empty());
    EXPECT_FALSE(manifest.global_scope_schema.has_value());
    // The map key must equal the permission's own identifier, so lookups by key and by field
    // agree.
    for (const auto& [id, permission] : manifest.permissions) EXPECT_EQ(id, permission.identifier);
    permissions += manifest.permissions.size();
    members += manifest.default_set->members.size();
    ++i;
  }
  EXPECT_EQ(permissions, 395u);
  EXPECT_EQ(members, 132u);
}

// 395 permissions minus the single opener exception gives the 394 counted at the end.
TEST(Catalogue, EveryPermissionFollowsTheNamingRuleButOne) {
  const Catalogue catalogue = halvenor::build_catalogue();
  size_t by_rule = 0;
  for (const auto& [key, manifest] : catalogue) {
    for (const auto& [id, p] : manifest.permissions) {
      SCOPED_TRACE(key + " " + id);
      EXPECT_FALSE(p.platforms.has_value());
      EXPECT_FALSE(p.version.has_value());
      // The exception carries a URL scope instead of a command list, so it is skipped before the
      // scope and allow/deny checks.
      if (key == "opener" && id == "allow-default-urls") continue;
      EXPECT_FALSE(p.has_scope());
      // An allow- permission grants exactly one command, its tail undashed, and must have a
      // matching deny- twin; e.g. "allow-set-icon" allows {"set_icon"}.
      if (id.rfind("allow-", 0) == 0) {
        EXPECT_EQ(p.allow, std::vector<std::string>{undashed(id.substr(6))});
        EXPECT_TRUE(p.deny.empty());
        EXPECT_NE(manifest.permission("deny-" + id.substr(6)), nullptr) << "no deny- twin";
      } else {
        // Anything that is not allow- must be deny-, which denies its one undashed command.
        ASSERT_EQ(id.rfind("deny-", 0), 0u);
        EXPECT_EQ(p.deny, std::vector<std::string>{undashed(id.substr(5))});
        EXPECT_TRUE(p.allow.empty());
      }
      ++by_rule;
    }
    // Every default-set member exists and allows; none is a deny- permission.
    for (const auto& member : manifest.default_set->members) {
      auto resolved = orbit::acl::lookup(catalogue, member, key);
      ASSERT_TRUE(resolved.ok()) << member;
      // Core's members name other manifests' default sets, so they resolve to a set and not to a
      // permission.
      if (key != "core") {
        ASSERT_NE(resolved->permission, nullptr) << member;
        EXPECT_EQ(member.rfind("allow-", 0), 0u) << member;
      }
    }
  }
  EXPECT_EQ(by_rule, 394u);
}

// The exception sorts first in the opener map because "default-urls" precedes "open-url" and
// "reveal-item-in-dir".
TEST(Catalogue, TheOpenerDefaultUrlsException) {
  const Catalogue catalogue = halvenor::build_catalogue();
  const auto& opener = catalogue.at("opener");
  EXPECT_EQ(opener.permissions.begin()->first, "allow-default-urls");
  const auto* urls = opener.permission("allow-default-urls");
  ASSERT_NE(urls, nullptr);
  EXPECT_TRUE(urls->allow.empty());
  EXPECT_TRUE(urls->deny.empty());
  EXPECT_FALSE(urls->scope_deny.has_value());
  ASSERT_TRUE(urls->scope_allow.has_value());
  const std::vector<orbit::json> expected = {
      {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  EXPECT_EQ(*urls->scope_allow, expected);
  EXPECT_EQ(opener.permission("deny-default-urls"), nullptr);
  EXPECT_EQ(opener.default_set->members,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
}

// Default-set members keep their written order while the permission map is sorted, so the two
// firsts differ.
TEST(Catalogue, SetOrderIsNotMapOrder) {
  const Catalogue catalogue = halvenor::build_catalogue();
  const auto& autostart = catalogue.at("autostart");
  EXPECT_EQ(autostart.default_set->members.front(), "allow-enable");
  EXPECT_EQ(autostart.permissions.begin()->first, "allow-disable");

  const auto& window = catalogue.at("core:window");
  std::vector<std::string> ids;
  for (const auto& [id, p] : window.permissions) ids.push_back(id);
  // 78 allow- and 78 deny- identifiers; sorting puts all allow- first, so the boundary falls
  // between index 77 and 78.
  ASSERT_EQ(ids.size(), 156u);
  EXPECT_EQ(ids[0], "allow-activity-name");
  EXPECT_EQ(ids[77], "allow-unminimize");
  EXPECT_EQ(ids[78], "deny-activity-name");
  EXPECT_EQ(ids[155], "deny-unminimize");
  EXPECT_EQ(window.default_set->members[0], "allow-get-all-windows");
  EXPECT_EQ(window.default_set->members[25], "allow-activity-name");
}

// Lookups accept both "manifest:identifier" text and a bare identifier with the manifest key
// passed separately.
TEST(Catalogue, References) {
  const Catalogue catalogue = halvenor::build_catalogue();
  auto path_default = orbit::acl::lookup(catalogue, "core:path:default");
  ASSERT_TRUE(path_default.ok());
  EXPECT_EQ(path_default->manifest_key, "core:path");
  ASSERT_NE(path_default->set, nullptr);
  EXPECT_EQ(path_default->set->members.front(), "allow-resolve-directory");

  auto core_default = orbit::acl::lookup(catalogue, "core:default");
  ASSERT_TRUE(core_default.ok());
  EXPECT_EQ(core_default->manifest_key, "core");
  ASSERT_NE(core_default->set, nullptr);
  EXPECT_EQ(core_default->set->members.size(), 9u);

  // The same identifier names a different permission in each manifest.
  auto listener_n = orbit::acl::lookup(catalogue, "notification:allow-register-listener");
  auto listener_a = orbit::acl::lookup(catalogue, "allow-register-listener", "core:app");
  ASSERT_TRUE(listener_n.ok() && listener_a.ok());
  EXPECT_NE(listener_n->permission, listener_a->permission);
  EXPECT_EQ(listener_a->manifest_key, "core:app");

  // Identifiers are whole: a prefix of another identifier is its own permission.
  auto icon = orbit::acl::lookup(catalogue, "core:tray:allow-set-icon");
  ASSERT_TRUE(icon.ok());
  EXPECT_EQ(icon->permission->allow, std::vector<std::string>{"set_icon"});
  auto size = orbit::acl::lookup(catalogue, "core:window:allow-set-size");
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size->permission->allow, std::vector<std::string>{"set_size"});

  // Only default sets exist; a named-set lookup finds nothing.
  for (const auto& [key, manifest] : catalogue) EXPECT_EQ(manifest.set("default"), nullptr) << key;
  // An unknown identifier that is a prefix of a real one fails; lookup never matches partially.
  EXPECT_FALSE(orbit::acl::lookup(catalogue, "core:path:allow-resolv").ok());
  EXPECT_FALSE(orbit::acl::lookup(catalogue, "core:nothing:default").ok());

  // Expansion follows set order, so the first result is core:path's first default member; 92
  // matches the nine plug-in defaults 8+4+5+22+8+1+12+4+28.
  auto expanded = orbit::acl::expand(catalogue, "core:default");
  ASSERT_TRUE(expanded.ok());
  EXPECT_EQ(expanded->size(), 92u);
  EXPECT_EQ(expanded->front().manifest_key, "core:path");
  EXPECT_EQ(expanded->front().permission->identifier, "allow-resolve-directory");
}

// The command access table as it must come out of the two capabilities.
const std::map<std::string, std::vector<std::string>> kAccessTable = {
    {"app",
     {"bundle_type", "identifier", "name", "platform_version", "register_listener", "remove_listener",
      "supports_multiple_windows", "version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
      "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
      "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
};

// The record is built once in SetUpTestSuite and shared by every test in the suite.
class AccessTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto r = halvenor::resolve_permission_record(kWeb, kDev);
    // On failure, the message carries the error text, which names the origin.
    ASSERT_TRUE(r.ok()) << r.error().text();
    record = *r;
  }
  static inline std::shared_ptr<const orbit::acl::Record> record;
};

// Keys take the form "plugin:" + plug-in + "|" + command, without the "core:" prefix; the expected
// vector follows std::map order, so this also checks that the allowed keys come out sorted.
TEST_F(AccessTable, KeysAreExactlyTheCoreDefaultSets) {
  std::vector<std::string> expected;
  for (const auto& [plugin, commands] : kAccessTable)
    for (const auto& c : commands) expected.push_back("plugin:" + plugin + "|" + c);
  std::vector<std::string> keys;
  for (const auto& [key, list] : record->allowed) keys.push_back(key);
  EXPECT_EQ(keys, expected);
  ASSERT_EQ(keys.size(), 92u);
  EXPECT_EQ(keys.front(), "plugin:app|bundle_type");
  EXPECT_EQ(keys.back(), "plugin:window|title");
}

// Every allowed command holds the same four entries: two equal local ones, then one per remote
// origin, all limited to the "main" window and none scoped.
TEST_F(AccessTable, EveryKeyHoldsTheFourEntriesInOrder) {
  for (const auto& [key, list] : record->allowed) {
    SCOPED_TRACE(key);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_TRUE(list[0].local);
    EXPECT_TRUE(list[1].local);
    EXPECT_EQ(list[0], list[1]);
    EXPECT_FALSE(list[2].local);
    EXPECT_EQ(list[2].remote_origin, kWeb);
    EXPECT_FALSE(list[3].local);
    EXPECT_EQ(list[3].remote_origin, kDev);
    for (const Entry& e : list) {
      ASSERT_EQ(e.windows.size(), 1u);
      EXPECT_EQ(e.windows[0]->text(), "main");
      EXPECT_TRUE(e.webviews.empty());
      EXPECT_FALSE(e.scope.has_value());
    }
  }
  // No deny- permission is in any default set, so nothing is denied and no command scopes arise.
  EXPECT_TRUE(record->denied.empty());
  EXPECT_TRUE(record->command_scopes.empty());
  EXPECT_EQ(record->global_scope, orbit::json::object());
  EXPECT_FALSE(record->app_commands_restricted);
  EXPECT_EQ(record->catalogue.size(), 17u);
}

TEST_F(AccessTable, AbsentKeys) {
  // A positive control, so that the absences below show exact-match lookup rather than an empty
  // table.
  EXPECT_TRUE(record->allowed.count("plugin:window|title"));
  // Case, a trailing space, the "core:" form, an extra segment and a bare prefix all miss, as do
  // commands of plug-ins with no default set granted.
  const char* absent[] = {
      "plugin:window|close",      "plugin:window|set_title", "plugin:app|app_hide",
      "plugin:webview|print",     "notify_alert",            "desktop_info",
      "plugin:notification|notify", "plugin:updater|check",  "plugin:opener|open_url",
      "plugin:autostart|enable",  "plugin:Window|title",     "plugin:window|title ",
      "plugin:core:window|title", "plugin:window|title|x",   "plugin:app",
  };
  for (const char* key : absent) EXPECT_FALSE(record->allowed.count(key)) << key;
}

// In these cases a remote entry ignores path, query, fragment, user info and host case and treats
// 443 as https's default port, while scheme, port and host must match.
TEST_F(AccessTable, RemoteEntriesMatchTheirOrigins) {
  const auto& list = record->allowed.at("plugin:window|title");
  struct Case {
    const char* address;
    bool web, dev;
  };
  const Case cases[] = {
      {"https://app.halvenor.com/", true, false},
      {"https://app.halvenor.com/alerts/x?y=1#z", true, false},
      {"https://app.halvenor.com:443/", true, false},
      {"https://user:pw@app.halvenor.com/", true, false},
      {"https://APP.halvenor.com/", true, false},
      {"http://app.halvenor.com/", false, false},
      {"https://app.halvenor.com:8443/", false, false},
      {"https://other.halvenor.com/", false, false},
      {"http://localhost:3100/", false, true},
      {"http://localhost:3100/any/path?q#f", false, true},
      {"http://localhost:3101/", false, false},
      {"http://localhost/", false, false},
      {"https://localhost:3100/", false, false},
  };
  for (const auto& c : cases) {
    auto url = orbit::Url::parse(c.address);
    ASSERT_TRUE(url.ok()) << c.address;
    // The origin points at url, which lives until the end of this iteration.
    orbit::acl::CallOrigin remote{false, &*url};
    EXPECT_EQ(list[2].admits(remote), c.web) << c.address;
    EXPECT_EQ(list[3].admits(remote), c.dev) << c.address;
    EXPECT_FALSE(list[0].admits(remote)) << c.address;
  }
  // A local call has no URL; only the local entry admits it.
  orbit::acl::CallOrigin local{true, nullptr};
  EXPECT_TRUE(list[0].admits(local));
  EXPECT_FALSE(list[2].admits(local));
}

// A plug-in that takes every command, so that the gate's decision alone shows.
class TakeAll final : public orbit::Plugin {
 public:
  // Only the view is kept, so the name text must outlive the plug-in; literals and the listed
  // names do.
  explicit TakeAll(std::string_view name) : m_name(name) {}
  std::string_view name() const override { return m_name; }
  bool on_command(orbit::App&, const orbit::Invocation& call) override {
    call.resolve("taken");
    return true;
  }

 private:
  std::string_view m_name;
};

TEST_F(AccessTable, TheGateWithThisRecord) {
  // The gate's key must equal each call's bridge_key, or calls would be refused before the table
  // is read.
  orbit::Gate gate(record, "key");
  orbit::PluginRegistry plugins;
  // Every named plug-in is registered, so no case fails for lack of a plug-in.
  for (auto name : orbit::kCorePluginNames) plugins.add(std::make_unique<TakeAll>(name));
  for (auto name : {"notification", "updater", "opener", "autostart"}) plugins.add(std::make_unique<TakeAll>(name));
  orbit::App app(nullptr);
  // App commands without a "plugin:" prefix reach this handler; "dispatched" shows the gate let
  // one through.
  orbit::CommandHandler handler = [](orbit::App&, const orbit::Invocation& call) {
    call.resolve("dispatched");
    return true;
  };
  struct Case {
    const char* origin;
    const char* command;
    const char* reply;
  };
  // According to these cases, local app commands pass without a table entry, remote ones are
  // refused, and plug-in commands pass only when allowed; toggle_maximize is refused even locally
  // while internal_toggle_maximize is allowed.
  const Case cases[] = {
      {"orbit://localhost", "plugin:window|is_maximized", "taken"},
      {kWeb, "plugin:window|is_maximized", "taken"},
      {"https://app.halvenor.com/stations/x?y#z", "plugin:window|internal_toggle_maximize", "taken"},
      {kWeb, "plugin:window|set_title", "Command plugin:window|set_title not allowed by ACL"},
      {kWeb, "plugin:window|close", "Command plugin:window|close not allowed by ACL"},
      {kWeb, "plugin:window|start_dragging", "Command plugin:window|start_dragging not allowed by ACL"},
      {"orbit://localhost", "plugin:window|toggle_maximize", "Command plugin:window|toggle_maximize not allowed by ACL"},
      {"orbit://localhost", "plugin:resources|close", "taken"},
      {"orbit://localhost", "plugin:notification|notify", "Command plugin:notification|notify not allowed by ACL"},
      {kWeb, "plugin:updater|check", "Command plugin:updater|check not allowed by ACL"},
      {"orbit://localhost", "desktop_info", "dispatched"},
      {kWeb, "notify_alert", "Command notify_alert not allowed by ACL"},
      {kDev, "get_desktop_settings", "Command get_desktop_settings not allowed by ACL"},
      {kDev, "plugin:event|listen", "taken"},
  };
  for (const auto& c : cases) {
    std::optional<orbit::json> reply;
    orbit::PageCall call;
    call.command = c.command;
    call.bridge_key = "key";
    call.origin = *orbit::Url::parse(c.origin);
    call.window_label = call.webview_label = "main";
    // The responder writes into reply by reference, so every path through the gate must answer
    // before handle returns.
    call.responder = orbit::Responder([&](bool, orbit::json value) { reply = std::move(value); });
    gate.handle(app, std::move(call), plugins, handler);
    // A missing reply means the gate dropped the call without answering.
    ASSERT_TRUE(reply.has_value()) << c.origin << " " << c.command;
    EXPECT_EQ(*reply, orbit::json(c.reply)) << c.origin << " " << c.command;
  }
}

// Both entry points must fail on the same origin: one with an error, the other with null.
TEST(PermissionRecord, AnOriginThatDoesNotCompileFailsTheBuild) {
  auto r = halvenor::resolve_permission_record("https://app(.example.com", kDev);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(halvenor::build_permission_record("https://app(.example.com", kDev), nullptr);
}

}  // namespace
