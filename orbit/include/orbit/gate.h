// The command gate: every page call passes it before anything runs. It classifies the
// call's origin, checks the bridge key, looks the command up in the permission record and
// routes the call to a plug-in or to the application's command handler.
//
// The steps, in order: call origin; bridge key (a mismatch is dropped unanswered); grant
// (under the record's lock); the application-commands flag (same lock, then released); the
// name split; the decision; the routing. Refusal texts, each the call's error value:
//   "Command {} not allowed by ACL"  the call needs a grant and has none (name as sent)
//   "plugin {} not found"            no plug-in is registered under the plug-in name
//   "Command {} not found"           the plug-in (command part) or the application's
//                                    handler (name as sent) did not take the call
//
// Threading: handle() runs on the main thread, one call at a time. The permission record's
// lock and the plug-in registry's lock are never held together by the gate; the
// application's handler runs with neither.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orbit/acl.h"
#include "orbit/app.h"
#include "orbit/ipc.h"

namespace orbit {

// The plug-ins of an application in registration order, guarded by their own lock. The
// lock is recursive so that a plug-in's command handler may look other plug-ins up.
// Thread-safety: any thread. Ownership: the registry owns its plug-ins for its whole life;
// the pointers it hands out stay valid as long as the registry does.
class PluginRegistry {
 public:
  // Registers a plug-in under its name(). A later plug-in of the same name is kept but never
  // found: lookups give the first.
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

// The names under which the platform registers its nine core plug-ins.
inline constexpr std::string_view kCorePluginNames[] = {"app",  "event",     "image", "menu",  "path",
                                                        "resources", "tray", "webview", "window"};

// The version of Orbit itself, reported by the app plug-in's `platform_version`.
inline constexpr std::string_view kOrbitVersion = "0.1.0";

// The parts of a command name: "plugin:" + plug-in + "|" + command (+ further "|" pieces,
// which take no part in routing); any other name is an application command.
struct CommandName {
  bool is_plugin = false;
  std::string_view plugin;   // after "plugin:" up to the first "|" (all of it without one)
  std::string_view command;  // up to the next "|" or the end; empty without a "|"
};
CommandName split_command_name(std::string_view name);

class Gate {
 public:
  // `record` may not be null. `bridge_key` is the per-process key that every call must carry.
  Gate(std::shared_ptr<const acl::Record> record, std::string bridge_key);

  // Decides and routes one call; settles it through its responder, or drops it when the
  // bridge key does not match (one line on standard error showing the received key only).
  // Exceptions of a plug-in or of the handler are caught here and reported to the page as
  // "Command {} failed" (the command as the plug-in or handler received it) when the call
  // is still open.
  void handle(App& app, PageCall call, const PluginRegistry& plugins, const CommandHandler& handler) const;

  // The call-origin rule: local when the address has the local page origin's scheme and
  // host, whatever its port and path.
  static bool is_local_origin(const Url& address);

 private:
  std::shared_ptr<const acl::Record> m_record;
  mutable std::mutex m_record_lock;
  std::string m_bridge_key;
};

// The bridge's channel plug-in: large messages that a channel sends to a page are queued
// here under an id, and the page collects each once with the fetch command ({"id": n}).
// Thread-safety: queue() from any thread; commands on the main thread.
class ChannelPlugin final : public Plugin {
 public:
  std::string_view name() const override { return kChannelPlugin; }
  bool on_command(App& app, const Invocation& call) override;
  // Queues a message for the page and returns its id.
  uint64_t queue(json message);

 private:
  std::mutex m_mutex;
  uint64_t m_next = 1;
  std::map<uint64_t, json> m_messages;
};

// The plug-in that answers channel data fetches (registered by the builder).
std::unique_ptr<Plugin> make_channel_plugin();
// The nine core plug-ins (app, event, image, menu, path, resources, tray, webview, window),
// registered by the builder before the application's services.
std::vector<std::unique_ptr<Plugin>> make_core_plugins();

}  // namespace orbit
