// The command gate: every page call passes it before anything runs. It classifies the
// call's origin, checks the bridge key, looks the command up in the permission record and
// routes the call to a plug-in or to the application's command handler.
//
// Threading: handle() runs on the main thread, one call at a time. The permission record's
// lock and the plug-in registry's lock are never held together; the application's handler
// runs with neither.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orbit/acl.h"
#include "orbit/app.h"
#include "orbit/ipc.h"

namespace orbit {

// The plug-ins of an application in registration order, guarded by their own lock.
class PluginRegistry {
 public:
  void add(std::unique_ptr<Plugin> plugin);
  // Looks `name` up (byte-exact) under the registry's lock and, when found, calls `fn` with
  // the plug-in while the lock is still held. False when no plug-in has that name.
  bool with_plugin(std::string_view name, const std::function<void(Plugin&)>& fn) const;
  Plugin* find(std::string_view name) const;
  std::vector<Plugin*> all() const;

 private:
  mutable std::recursive_mutex m_mutex;
  std::vector<std::unique_ptr<Plugin>> m_plugins;
};

// The name of the page bridge's channel plug-in and its data fetch command, which never
// needs a grant.
inline constexpr std::string_view kChannelPlugin = "__orbit_channel__";
inline constexpr std::string_view kChannelFetchCommand = "plugin:__orbit_channel__|fetch";

class Gate {
 public:
  Gate(std::shared_ptr<const acl::Record> record, std::string bridge_key);

  // Decides and routes one call; settles it through its responder, or drops it when the
  // bridge key does not match (one line on standard error showing the received key only).
  void handle(App& app, PageCall call, const PluginRegistry& plugins, const CommandHandler& handler) const;

  // The call-origin rule: local when the address has the local page origin's scheme and
  // host, whatever its port and path.
  static bool is_local_origin(const Url& address);

 private:
  std::shared_ptr<const acl::Record> m_record;
  mutable std::mutex m_record_lock;
  std::string m_bridge_key;
};

// The plug-in that answers channel data fetches (registered by the builder).
std::unique_ptr<Plugin> make_channel_plugin();
// The nine core plug-ins (app, event, image, menu, path, resources, tray, webview, window),
// registered by the builder before the application's services.
std::vector<std::unique_ptr<Plugin>> make_core_plugins();

}  // namespace orbit
