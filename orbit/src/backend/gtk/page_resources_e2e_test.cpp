// Page images, menus and menu-bar icons through the real WebKitGTK window: a page of a
// loopback web origin uses the platform's page API, its calls pass the command gate and the
// core plug-ins, its menu shows in the window's GTK menu bar and a click there reaches the
// page, its menu-bar icon appears on the session bus as a StatusNotifierItem (read by a
// small watcher of the test's own), and everything it made goes with its document.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "orbit/acl.h"
#include "orbit/app.h"
#include "orbit/gate.h"
#include "test_files.h"

namespace {

using namespace std::chrono_literals;
using orbit::json;

// kOrigin names the same port, and grants() allows only that origin, so the server, the window URL
// and the permissions must agree.
constexpr int kPort = 47313;
constexpr const char* kOrigin = "http://localhost:47313";

// The page: makes an image and reads it back, tries bad calls, builds a menu with one item
// and shows it as the window's menu bar, makes a menu-bar icon with that menu, reports, and
// reports again when the item is clicked; the second page checks that the old handles are
// gone. Reports travel as events, which a page of this origin may emit.
constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async function () {
  var O = window.__ORBIT__;
  var r = {};
  try {
    var img = await O.image.Image.new([1, 2, 3, 4, 5, 6, 7, 8], 2, 1);
    r.size = await img.size();
    r.rgba = Array.from(await img.rgba());
    sessionStorage.setItem("rid", String(img.rid));
    try { await O.image.Image.new([1, 2, 3], 1, 1); r.badPixels = "resolved"; } catch (e) { r.badPixels = String(e); }
    try { await O.core.invoke("plugin:image|size", { rid: "x" }); r.badArg = "resolved"; } catch (e) { r.badArg = String(e); }
    try { await O.core.invoke("plugin:image|size", { rid: 424242 }); r.badRid = "resolved"; } catch (e) { r.badRid = String(e); }
    var clicked = new Promise(function (resolve) { window.__clicked = resolve; });
    var heard = new Promise(function (resolve) { window.__heard = resolve; });
    await O.event.listen("orbit://menu-event", function (e) { window.__heard(e.payload.id); });
    var item = await O.menu.MenuItem.new({ id: "page-item", text: "Page item", accelerator: "CmdOrCtrl+K",
      action: function (id) { window.__clicked(id); } });
    var check = await O.menu.CheckMenuItem.new({ id: "page-check", text: "Page check", checked: true });
    var sub = await O.menu.Submenu.new({ text: "Page menu", items: [item, check] });
    var menu = await O.menu.Menu.new({ items: [sub] });
    await menu.setAsWindowMenu();
    var red = [];
    for (var i = 0; i < 16; i += 1) { red.push(i % 4 === 0 || i % 4 === 3 ? 255 : 0); }
    var trayImage = await O.image.Image.new(red, 2, 2);
    var tray = await O.tray.TrayIcon.new({ id: "page-tray", icon: trayImage, tooltip: "Page tooltip", menu: menu });
    await tray.setTitle("Page title");
    r.trayFound = (await O.tray.TrayIcon.getById("page-tray")).rid === tray.rid;
    await O.event.emit("test-ready", r);
    var id = await clicked;
    await O.event.emit("test-clicked", { id: id, heard: await heard, checked: await check.isChecked() });
    location.href = "/second.html";
  } catch (e) {
    await O.event.emit("test-ready", { error: String(e) });
  }
})();
</script></body></html>)HTML";

// The second page reads back the rid that the first page saved in sessionStorage and expects the
// lookup to fail, because the image went with the first document.
constexpr const char* kSecondPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async function () {
  var O = window.__ORBIT__;
  var rid = Number(sessionStorage.getItem("rid"));
  try { await O.core.invoke("plugin:image|size", { rid: rid }); await O.event.emit("test-second", "resolved"); }
  catch (e) { await O.event.emit("test-second", { rid: rid, error: String(e) }); }
})();
</script></body></html>)HTML";

// A static web server on the loopback for the page files, as its own process.
class PageServer {
 public:
  explicit PageServer(const std::string& folder) {
    m_pid = fork();
    if (m_pid == 0) {
      execlp("python3", "python3", "-m", "http.server", std::to_string(kPort).c_str(), "--bind", "127.0.0.1",
             "--directory", folder.c_str(), static_cast<char*>(nullptr));
      // Reached only when exec fails; _exit runs none of the parent's atexit handlers in the
      // child.
      _exit(127);
    }
  }
  ~PageServer() {
    if (m_pid > 0) {
      // SIGTERM ends the server, and waitpid reaps it so that no zombie remains.
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  // Tries up to 100 connects 50 ms apart, about 5 seconds, with a fresh socket each time.
  bool wait_ready() const {
    for (int i = 0; i < 100; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kPort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(fd);
      if (up) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  pid_t m_pid = -1;
};

// The StatusNotifierWatcher of a desktop panel, enough for an item to register with it.
class Watcher {
 public:
  // A minimal watcher: its introspection data describes the interface that items call, and it owns
  // the watcher's well-known name on the session bus.
  Watcher() {
    static const char* kXml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "</interface></node>";
    m_info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // on_bus registers the object once the connection is available; on_name marks the name as
    // granted.
    m_owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                             on_bus, on_name, nullptr, this, nullptr);
  }
  ~Watcher() {
    g_bus_unown_name(m_owner);
    g_dbus_node_info_unref(m_info);
  }

  bool owned() const { return m_owned; }
  // The items registered so far: bus name and object path.
  std::vector<std::pair<std::string, std::string>> items() const { return m_items; }

 private:
  static void on_bus(GDBusConnection* bus, const char*, gpointer self) {
    // Only method calls and property reads are handled; no property can be set.
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {nullptr}};
    auto* w = static_cast<Watcher*>(self);
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", w->m_info->interfaces[0], &vtable, w, nullptr,
                                      nullptr);
  }
  static void on_name(GDBusConnection*, const char*, gpointer self) { static_cast<Watcher*>(self)->m_owned = true; }
  static void on_call(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    // RegisterStatusNotifierHost and any other method get only an empty reply.
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      // An item names itself by its object path (or its bus name); the sender is its name.
      std::string path = arg && arg[0] == '/' ? arg : "/StatusNotifierItem";
      w->m_items.emplace_back(sender, path);
      // The signal carries the sender and path joined, such as ":1.42/StatusNotifierItem".
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (std::string(sender) + path).c_str()), nullptr);
    }
    // Every call is answered, so callers never wait for the timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                          gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    std::string p = property;
    // Always claims a registered host, so items act as if a panel showed them.
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    // The item list gives each registration as bus name followed by path, matching the signal's
    // format.
    for (const auto& [name, path] : w->m_items) g_variant_builder_add(&list, "s", (name + path).c_str());
    return g_variant_builder_end(&list);
  }

  GDBusNodeInfo* m_info = nullptr;
  guint m_owner = 0;
  bool m_owned = false;
  std::vector<std::pair<std::string, std::string>> m_items;
};

// Runs the default main context until `done` holds or the time is up (before the app runs).
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // Used before orbit::run, so the test itself has to iterate the default context to get bus
  // callbacks.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  return done();
}

// Depth-first search for the first menu bar among the widget's descendants.
GtkWidget* find_menu_bar(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_menu_bar(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// The labels of a menu shell's items, and the item of `label`.
std::vector<std::string> labels(GtkWidget* shell, GtkMenuItem** find = nullptr, const char* label = nullptr) {
  // Children that are not menu items are skipped, and an item without a label counts as "".
  std::vector<std::string> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c; c = c->next) {
    if (!GTK_IS_MENU_ITEM(c->data)) continue;
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(c->data));
    out.push_back(text ? text : "");
    if (find && label && text && std::string(text) == label) *find = GTK_MENU_ITEM(c->data);
  }
  g_list_free(children);
  return out;
}

// If several windows share the title, the last one listed is returned.
GtkWidget* window_titled(const char* title) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = all; w; w = w->next)
    if (gtk_window_get_title(GTK_WINDOW(w->data)) && std::string(gtk_window_get_title(GTK_WINDOW(w->data))) == title)
      found = GTK_WIDGET(w->data);
  g_list_free(all);
  return found;
}

// Every command of the image, menu, resources, tray and event groups for the page's origin
// in the window "main".
std::shared_ptr<const orbit::acl::Record> grants() {
  // Each command of a group becomes a permission "allow-<command>" in that group's manifest, and
  // the capability lists it as "<group>:allow-<command>", such as "core:image:allow-size".
  orbit::acl::Catalogue catalogue;
  const std::pair<const char*, std::vector<const char*>> groups[] = {
      {"core:event", {"listen", "unlisten", "emit", "emit_to"}},
      {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:menu", {"new", "append", "items", "set_as_window_menu", "set_text", "is_checked", "set_checked"}},
      {"core:resources", {"close"}},
      {"core:tray", {"new", "get_by_id", "remove_by_id", "set_title", "set_menu"}},
  };
  // The capability names the window "main" and the remote origin kOrigin.
  orbit::acl::Capability cap{"page", {"main"}, {}, false, {kOrigin}, {}};
  for (const auto& [key, commands] : groups) {
    orbit::acl::Manifest manifest;
    for (const char* c : commands) {
      std::string id = std::string("allow-") + c;
      manifest.permissions[id] = orbit::acl::Permission{id, {c}, {}, {}, {}, {}, {}};
      cap.permissions.push_back(std::string(key) + ":" + id);
    }
    catalogue[key] = std::move(manifest);
  }
  auto record = orbit::acl::resolve(std::move(catalogue), std::vector<orbit::acl::Capability>{cap});
  EXPECT_TRUE(record) << record.error().message;
  return *record;
}

TEST(PageResourcesE2E, PageMenusTrayIconsAndImagesActInTheRealWindow) {
  // The real window needs an X display and the tray needs a session bus; without either the test
  // is skipped, not failed.
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs a display (Xvfb) and a D-Bus session";
  orbit::testing::TempDir dir;
  std::ofstream(dir.path() / "page.html") << kPage;
  std::ofstream(dir.path() / "second.html") << kSecondPage;
  PageServer server(dir.path().string());
  ASSERT_TRUE(server.wait_ready()) << "the page server did not start";
  // The page API script comes from the source tree and is injected into the window as an init
  // script.
  std::string api = orbit::testing::read_file(HALVENOR_SOURCE_DIR "/context/page_scripts/orbit.js");
  ASSERT_FALSE(api.empty());

  orbit::Context context;
  context.config.identifier = "com.example.page-resources";
  context.config.product_name = "Example";
  context.permissions = grants();
  orbit::Builder builder(orbit::make_default_backend());
  builder.setup([&](orbit::App& app) -> orbit::Result<void> {
    orbit::WindowOptions options;
    options.label = "main";
    options.url = std::string(kOrigin) + "/page.html";
    options.title = "Page resources";
    options.init_scripts = {api};
    ORBIT_TRY_VOID(app.create_window(std::move(options)));
    return {};
  });
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app) << app.error().message;

  // The panel's watcher is on the bus before the page makes its icon.
  Watcher watcher;
  // 5 seconds of main-context iterations for the session bus to grant the watcher's name.
  ASSERT_TRUE(spin_until([&] { return watcher.owned(); }, 5s)) << "the watcher's name was not granted";

  // Set by the event listeners on the main thread and checked after run returns.
  std::optional<json> ready, clicked, second;
  std::vector<std::string> bar_labels, page_labels, bar_after;
  std::optional<std::string> page_tooltip, page_label, page_status;
  bool icon_gone = false;

  // Exit codes 2, 3 and 4 tell which lookup failed: the menu bar, the page's submenu, or its item.
  app->listen("test-ready", [&](orbit::App& a, const json& payload) {
    ready = payload;
    GtkWidget* bar = find_menu_bar(window_titled("Page resources"));
    if (!bar) return a.exit(2);
    GtkMenuItem* top = nullptr;
    bar_labels = labels(bar, &top, "Page menu");
    if (!top || !gtk_menu_item_get_submenu(top)) return a.exit(3);
    GtkMenuItem* item = nullptr;
    page_labels = labels(gtk_menu_item_get_submenu(top), &item, "Page item");
    if (!item) return a.exit(4);
    // Read the icon off the bus once it has registered; then click the page's item.
    auto read_icon = std::make_shared<std::function<void(int)>>();
    *read_icon = [&, a, item, read_icon](int tries) {
      // The page makes its icon after its menu, so the item may not have registered yet when
      // "test-ready" arrives.
      auto items = watcher.items();
      if (items.empty()) {
        // Up to 51 tries 100 ms apart, about 5 seconds, before giving up with exit code 5.
        if (tries > 50) return a.exit(5);
        // The delay runs through the runtime, and post hands the next try back to the app.
        a.runtime().spawn_after(100ms, [a, read_icon, tries] { a.post([read_icon, tries] { (*read_icon)(tries + 1); }); });
        return;
      }
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      struct Read {
        std::function<void(GVariant*)> done;
      };
      // Heap-allocated because it outlives this call; the completion callback takes ownership and
      // frees it.
      auto* read = new Read{[&, a, item](GVariant* all) {
        if (all) {
          GVariant* props = g_variant_get_child_value(all, 0);
          auto text = [&](const char* key) -> std::optional<std::string> {
            const char* value = nullptr;
            // "&s" borrows the string from the variant, so it is copied before props is released.
            if (!g_variant_lookup(props, key, "&s", &value)) return std::nullopt;
            return std::string(value);
          };
          // The expectations below read the tooltip from "Title" and the text set by setTitle from
          // "XAyatanaLabel".
          page_tooltip = text("Title");
          page_label = text("XAyatanaLabel");
          page_status = text("Status");
          g_variant_unref(props);
          g_variant_unref(all);
        }
        // The item is activated even when GetAll failed, so the click path still runs and only the
        // property checks fail.
        gtk_menu_item_activate(item);
      }};
      // Reads every property of the most recently registered item, with a 5000 ms timeout.
      g_dbus_connection_call(bus, items.back().first.c_str(), items.back().second.c_str(),
                             "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"),
                             G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                             [](GObject* source, GAsyncResult* result, gpointer data) {
                               std::unique_ptr<Read> r(static_cast<Read*>(data));
                               GVariant* all = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                               r->done(all);
                             },
                             read);
      g_object_unref(bus);
    };
    (*read_icon)(0);
  });
  app->listen("test-clicked", [&](orbit::App&, const json& payload) { clicked = payload; });
  // change_tray fails when no tray has the id "page-tray", so a failure here means the icon went
  // with the first document.
  app->listen("test-second", [&](orbit::App& a, const json& payload) {
    second = payload;
    if (GtkWidget* bar = find_menu_bar(window_titled("Page resources"))) bar_after = labels(bar);
    icon_gone = !a.change_tray("page-tray", [](orbit::BackendTray&) -> orbit::Result<void> { return {}; });
    a.exit(0);
  });

  std::atomic<bool> ended{false};
  // A watchdog with its own copy of the app handle: it ends the app with code 1 after 400 waits of
  // 100 ms, 40 seconds, unless run has returned.
  std::thread guard([&, handle = *app] {
    for (int i = 0; i < 400 && !ended; ++i) std::this_thread::sleep_for(100ms);
    if (!ended) handle.exit(1);
  });
  // Blocks until one of the listeners or the watchdog calls exit.
  int code = orbit::run(*app);
  ended = true;
  guard.join();

  ASSERT_TRUE(ready) << "the page never reported (exit " << code << ")";
  EXPECT_FALSE(ready->contains("error")) << *ready;
  EXPECT_EQ(code, 0);
  EXPECT_EQ((*ready)["size"], (json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ((*ready)["rgba"], (json{1, 2, 3, 4, 5, 6, 7, 8}));
  // The pixel count must equal width times height times 4: 1x1 needs 4 bytes, and the page gave 3.
  EXPECT_EQ((*ready)["badPixels"], "an image of 1x1 needs 4 bytes of RGBA pixels, not 3");
  EXPECT_EQ((*ready)["badArg"], "invalid args `rid` for command `size`: invalid type: string \"x\", expected u32");
  // 424242 is an id that the page never created.
  EXPECT_EQ((*ready)["badRid"], "resource id 424242 not found");
  EXPECT_EQ((*ready)["trayFound"], true);
  // The window shows only the page's menu, not the application's menu beside it.
  EXPECT_EQ(bar_labels, std::vector<std::string>{"Page menu"}) << "the page's menu replaces the application menu";
  EXPECT_EQ(page_labels, (std::vector<std::string>{"Page item", "Page check"}));
  EXPECT_EQ(page_tooltip, "Page tooltip");
  EXPECT_EQ(page_label, "Page title");
  EXPECT_EQ(page_status, "Active");
  ASSERT_TRUE(clicked) << "the click never reached the page";
  EXPECT_EQ((*clicked)["id"], "page-item");
  EXPECT_EQ((*clicked)["heard"], "page-item");
  // The check item was created checked and nothing unchecked it before the click.
  EXPECT_EQ((*clicked)["checked"], true);
  ASSERT_TRUE(second) << "the second page never reported";
  ASSERT_TRUE(second->is_object()) << *second;
  // The expected message is built from the rid the second page actually read, since its value is
  // not fixed.
  EXPECT_EQ((*second)["error"], "resource id " + (*second)["rid"].dump() + " not found");
  EXPECT_FALSE(bar_after.empty());
  // After navigation the bar is rebuilt without the page's submenu.
  EXPECT_EQ(std::find(bar_after.begin(), bar_after.end(), "Page menu"), bar_after.end())
      << "the application menu is back once the page's document is gone";
  EXPECT_TRUE(icon_gone) << "the page's menu-bar icon goes with its document";
}

}  // namespace
