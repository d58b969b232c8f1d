#include "commands/commands.h"
#include "commands/status_commands.h"

#include "orbit/args.h"
#include "orbit/log.h"
#include "orbit/services/autostart.h"
#include "orbit/services/opener.h"
#include "settings/settings.h"
#include "orbit/utf8.h"

namespace halvenor {

namespace {

// The platform and processor that `desktop_info` reports: the same values as the page
// global `__HALVENOR_DESKTOP__`, which the initialisation script sets.
constexpr const char* kPlatform = "macos";
constexpr const char* kArch = "x86_64";

using Reply = orbit::Result<orbit::ordered_json>;

Reply desktop_info(const orbit::App& app) { return desktop_info_reply(app.context().config.version); }

Reply open_logs_folder(const orbit::App& app) {
  auto dir = app.path().app_log_dir();
  if (!dir) return dir.error();
  // The folder may not exist yet; it is not created here, the file manager says so itself.
  if (auto opened = orbit::open_with_default_handler(app, path_to_text(dir->string())); !opened) {
    orbit::log::warn(kCommandsTarget, "папка логов не открылась: {}", opened.error().message);
    return orbit::Error("open failed");
  }
  return orbit::ordered_json(nullptr);
}

Reply get_desktop_settings(const orbit::App& app) {
  auto state = app.state<SettingsState>();
  if (!state) return orbit::Error("lock");
  DesktopSettings copy;
  {
    // A poisoned lock still holds seven whole booleans (each is written in one store, so a
    // holder that failed cannot have left one half-written): they are reported as they
    // stand, which is also what the close handler and the next save will use.
    auto guard = state->settings.lock();
    copy = *guard;
  }
  return orbit::ordered_json::parse(settings_to_compact_json(copy));
}

Reply set_desktop_setting(const orbit::App& app, const std::string& key, bool value) {
  auto state = app.state<SettingsState>();
  if (!state) return orbit::Error("lock");
  auto guard = state->settings.lock();
  if (guard.poisoned()) return orbit::Error("lock");
  bool* field = setting_field(*guard, key);
  if (!field) {
    // The key came from the page: it is never written to the log.
    orbit::log::warn(kCommandsTarget, "set_desktop_setting: отвергнут неизвестный ключ");
    return orbit::Error("unknown key");
  }
  *field = value;
  // Saved for every accepted key, even when nothing changed; a failed save is logged by
  // save_settings and leaves the new value in memory.
  save_settings(app, *guard);
  if (key == "autostart") {
    orbit::Autostart* service = orbit::autostart(app);
    orbit::Result<void> switched =
        !service ? orbit::Result<void>(orbit::Error("launch-at-login service not registered"))
                 : value ? service->enable() : service->disable();
    if (!switched) {
      // The saved value stays as requested; the launch agent file may now disagree with it
      // until the next successful switch.
      orbit::log::warn(kCommandsTarget, "autostart не переключился: {}", switched.error().message);
      return orbit::Error("autostart failed");
    }
  }
  return orbit::ordered_json(nullptr);
}

}  // namespace

orbit::ordered_json desktop_info_reply(const std::string& version) {
  orbit::ordered_json reply = orbit::ordered_json::object();
  reply["platform"] = kPlatform;
  reply["arch"] = kArch;
  reply["version"] = version;
  return reply;
}

std::string path_to_text(const std::string& native) { return orbit::utf8_lossy(native); }

// The status and alert commands reply null or a fixed error text.
Reply ordered(orbit::Result<orbit::json> reply) {
  if (!reply) return std::move(reply).error();
  return orbit::ordered_json(*reply);
}

std::optional<orbit::Result<orbit::ordered_json>> run_command(orbit::App& app, std::string_view name,
                                                               const orbit::InvokeBody& body) {
  // Exact byte comparison, by length first: 12 to 20 bytes.
  switch (name.size()) {
    case 12:
      if (name == "desktop_info") return desktop_info(app);
      if (name == "notify_alert") {
        orbit::CommandArgs args(name, body);
        auto title = args.get<std::string>("title");
        if (!title) return Reply(title.error());
        auto text = args.get<std::string>("body");
        if (!text) return Reply(text.error());
        auto route = args.get<std::string>("route");
        if (!route) return Reply(route.error());
        return ordered(notify_alert(app, *title, *text, *route));
      }
      break;
    case 16:
      if (name == "open_logs_folder") return open_logs_folder(app);
      break;
    case 18:
      if (name == "update_tray_status") {
        orbit::CommandArgs args(name, body);
        auto status = args.get<orbit::json>("status");
        if (!status) return Reply(status.error());
        auto read = read_tray_status(*status);
        if (!read) return Reply(args.wrap("status", read.error().message));
        return ordered(update_tray_status(app, *read));
      }
      break;
    case 19:
      if (name == "set_desktop_setting") {
        orbit::CommandArgs args(name, body);
        auto key = args.get<std::string>("key");
        if (!key) return Reply(key.error());
        auto value = args.get<bool>("value");
        if (!value) return Reply(value.error());
        return set_desktop_setting(app, *key, *value);
      }
      break;
    case 20:
      if (name == "get_desktop_settings") return get_desktop_settings(app);
      break;
    default:
      break;
  }
  return std::nullopt;
}

bool command_dispatch(orbit::App& app, const orbit::Invocation& call) {
  auto reply = run_command(app, call.command(), call.body());
  if (!reply) return false;
  if (*reply)
    call.resolve_ordered(reply->value());
  else
    call.reject(reply->error().message);
  return true;
}

}  // namespace halvenor
