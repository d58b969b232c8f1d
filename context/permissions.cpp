/*
 * Turns compact per-plug-in tables into the access-control catalogue, pairs it with the two
 * capabilities of the "main" window and resolves both into one shared permission record.
 * build_catalogue first inserts the command-less "core" root manifest, then one manifest per entry
 * of kManifests, each built by manifest_from; the opener's manifest also gets the hand-written
 * allow-default-urls permission. capabilities supplies the local and the remote capability, and
 * resolve_permission_record hands catalogue and capabilities to orbit::acl::resolve.
 * build_permission_record is the variant that reports a failure on stderr and gives a null pointer
 * in place of an error.
 */
#include "context/permissions.h"

#include <cstdio>
#include <initializer_list>
#include <string>

namespace halvenor {

namespace {

using orbit::acl::Catalogue;
using orbit::acl::Manifest;
using orbit::acl::Permission;
using orbit::acl::PermissionSet;

// One plug-in's manifest as data: its commands (lower snake case) and the members of its
// default set, in the set's own order. Every command gets its "allow-" and "deny-"
// permission by the naming rule, so only the lists below need to be written down.
struct ManifestTable {
  // The catalogue key under which the manifest is stored, such as "core:app"; a default set
  // outside this file is named by it, as in "core:app:default".
  std::string_view key;
  // Snake-case command names exactly as the permissions allow or deny them; manifest_from derives
  // the dashed permission names from these.
  std::initializer_list<std::string_view> commands;
  // Dashed permission names, kept in the order written here, which need not follow the order of
  // the commands.
  std::initializer_list<std::string_view> default_set;
};

// The root manifest of the core plug-ins has no commands of its own; its default set names
// the default set of each core plug-in.
constexpr std::string_view kCoreKey = "core";
// Each member is qualified with its plug-in key, so it names the default set of another catalogue
// entry rather than a permission of this manifest.
const std::initializer_list<std::string_view> kCoreDefault = {
    "core:path:default",  "core:event:default",     "core:window:default",
    "core:webview:default", "core:app:default",     "core:image:default",
    "core:resources:default", "core:menu:default", "core:tray:default"};

// The default set covers all three commands, listed as enable, disable, is-enabled rather than in
// command order.
const ManifestTable kAutostart = {
    "autostart",
    {"disable", "enable", "is_enabled"},
    {"allow-enable", "allow-disable", "allow-is-enabled"}};

const ManifestTable kCoreApp = {
    "core:app",
    {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
     "name", "platform_version", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
     "set_dock_visibility", "supports_multiple_windows", "version"},
    {"allow-version", "allow-name", "allow-platform-version", "allow-identifier", "allow-bundle-type",
     "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}};

const ManifestTable kCoreEvent = {
    "core:event",
    {"emit", "emit_to", "listen", "unlisten"},
    {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}};

const ManifestTable kCoreImage = {
    "core:image",
    {"from_bytes", "from_path", "new", "rgba", "size"},
    {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}};

const ManifestTable kCoreMenu = {
    "core:menu",
    {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
     "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
     "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
     "text"},
    {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
     "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
     "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
     "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
     "allow-is-checked", "allow-set-checked", "allow-set-icon"}};

const ManifestTable kCorePath = {
    "core:path",
    {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
    {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
     "allow-extname", "allow-basename", "allow-is-absolute"}};

// One command, so manifest_from makes exactly two permissions: allow-close and deny-close.
const ManifestTable kCoreResources = {"core:resources", {"close"}, {"allow-close"}};

const ManifestTable kCoreTray = {
    "core:tray",
    {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
     "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
    {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
     "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
     "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}};

// The default set names four of the eighteen commands; creating, closing, moving, resizing or
// zooming a webview is not in it.
const ManifestTable kCoreWebview = {
    "core:webview",
    {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
     "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
     "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
     "webview_hide", "webview_position", "webview_show", "webview_size"},
    {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}};

// The default set holds the query commands and internal_toggle_maximize only; no set_, show, hide,
// close or create permission is in it.
const ManifestTable kCoreWindow = {
    "core:window",
    {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
     "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
     "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
     "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
     "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
     "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
     "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
     "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
     "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events",
     "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
     "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
     "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
     "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme", "title",
     "toggle_maximize", "unmaximize", "unminimize"},
    {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
     "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
     "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
     "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
     "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
     "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
     "allow-scene-identifier", "allow-internal-toggle-maximize"}};

// Only get_current is in the default set, so register, unregister and is_registered need their
// allow- permissions named explicitly.
const ManifestTable kDeepLink = {
    "deep-link", {"get_current", "is_registered", "register", "unregister"}, {"allow-get-current"}};

const ManifestTable kLog = {"log", {"log"}, {"allow-log"}};

const ManifestTable kNotification = {
    "notification",
    {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
     "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
     "register_listener", "remove_active", "request_permission", "show"},
    {"allow-is-permission-granted", "allow-request-permission", "allow-notify", "allow-register-action-types",
     "allow-register-listener", "allow-cancel", "allow-get-pending", "allow-remove-active", "allow-get-active",
     "allow-check-permissions", "allow-show", "allow-batch", "allow-list-channels", "allow-delete-channel",
     "allow-create-channel", "allow-permission-state"}};

// The opener's default set also names `allow-default-urls`, the one permission outside the
// naming rule (added in build_catalogue).
const ManifestTable kOpener = {
    "opener",
    {"open_path", "open_url", "reveal_item_in_dir"},
    {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}};

const ManifestTable kUpdater = {
    "updater",
    {"check", "download", "download_and_install", "install"},
    {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}};

const ManifestTable kWindowState = {
    "window-state",
    {"filename", "restore_state", "save_window_state"},
    {"allow-filename", "allow-restore-state", "allow-save-window-state"}};

// The sixteen tables that become catalogue entries, each with a distinct key; the "core" root is
// not listed here because build_catalogue inserts it first.
const ManifestTable* const kManifests[] = {&kAutostart, &kCoreApp,       &kCoreEvent,    &kCoreImage,
                                           &kCoreMenu,  &kCorePath,      &kCoreResources, &kCoreTray,
                                           &kCoreWebview, &kCoreWindow,  &kDeepLink,     &kLog,
                                           &kNotification, &kOpener,     &kUpdater,      &kWindowState};

// Maps a command to the dashed form used in permission names, for example "remove_at" to
// "remove-at"; only underscores change.
std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// The set takes the shared default-set identifier and copies the members in order; whether each
// member exists is not checked here, only later by the resolver.
PermissionSet default_set(std::initializer_list<std::string_view> members) {
  PermissionSet set;
  set.identifier = std::string(orbit::acl::kDefaultSet);
  for (auto m : members) set.members.emplace_back(m);
  return set;
}

// Each command yields a pair of permissions, so a table of n commands gives 2n entries; "set_icon"
// becomes "allow-set-icon", allowing "set_icon", and "deny-set-icon", denying it. The identifier
// is dashed while the allow or deny list keeps the snake-case name.
Manifest manifest_from(const ManifestTable& table) {
  Manifest manifest;
  manifest.default_set = default_set(table.default_set);
  for (auto command : table.commands) {
    Permission allow;
    allow.identifier = "allow-" + dashed(command);
    allow.allow = {std::string(command)};
    Permission deny;
    deny.identifier = "deny-" + dashed(command);
    deny.deny = {std::string(command)};
    manifest.permissions.emplace(allow.identifier, std::move(allow));
    manifest.permissions.emplace(deny.identifier, std::move(deny));
  }
  return manifest;
}

// The opener's default address patterns: it allows and denies no command, only scope.
Permission default_urls() {
  Permission p;
  p.identifier = "allow-default-urls";
  p.scope_allow = std::vector<orbit::json>{
      {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  return p;
}

}  // namespace

// The root manifest goes in before the tables so that "core" sits in the catalogue alongside the
// core:* entries its default set refers to.
Catalogue build_catalogue() {
  Catalogue catalogue;
  Manifest core;
  core.default_set = default_set(kCoreDefault);
  catalogue.emplace(std::string(kCoreKey), std::move(core));
  for (const ManifestTable* table : kManifests) {
    Manifest manifest = manifest_from(*table);
    // The opener table is recognised by address, so only the kOpener object receives the extra
    // permission that its default set refers to.
    if (table == &kOpener) {
      Permission urls = default_urls();
      manifest.permissions.emplace(urls.identifier, std::move(urls));
    }
    catalogue.emplace(std::string(table->key), std::move(manifest));
  }
  return catalogue;
}

// Both capabilities apply to the window labelled "main" and grant only "core:default", which
// expands to the default sets of the core plug-ins; sets such as autostart:default or log:default
// are reached by neither, so their commands stay refused.
std::vector<orbit::acl::Capability> capabilities(std::string_view web_origin, std::string_view dev_origin) {
  orbit::acl::Capability local;
  local.identifier = "main-local";
  local.windows = {"main"};
  local.local = true;
  local.permissions = {"core:default"};

  // The remote capability adds the two given origins; both are copied as given, with no check here
  // that either is non-empty.
  orbit::acl::Capability remote;
  remote.identifier = "main-remote";
  remote.windows = {"main"};
  remote.local = true;
  remote.remote_origins = {std::string(web_origin), std::string(dev_origin)};
  remote.permissions = {"core:default"};
  return {std::move(local), std::move(remote)};
}

// A fresh catalogue and fresh capabilities are built on every call, and the resolver's result or
// error is returned unchanged.
orbit::Result<std::shared_ptr<const orbit::acl::Record>> resolve_permission_record(std::string_view web_origin,
                                                                                   std::string_view dev_origin) {
  auto caps = capabilities(web_origin, dev_origin);
  return orbit::acl::resolve(build_catalogue(), caps);
}

// On failure this prints "permission record: " followed by the error text to stderr and returns
// nullptr, so every caller must test the pointer before use.
std::shared_ptr<const orbit::acl::Record> build_permission_record(std::string_view web_origin,
                                                                  std::string_view dev_origin) {
  auto record = resolve_permission_record(web_origin, dev_origin);
  if (!record) {
    std::fprintf(stderr, "permission record: %s\n", record.error().text().c_str());
    return nullptr;
  }
  return std::move(*record);
}

}  // namespace halvenor
