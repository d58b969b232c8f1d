#include "lib/main_window.h"

#include "lib/deep_link.h"
#include "lib/navigation_policy.h"
#include "orbit/format.h"
#include "settings/settings.h"
#include "tray/tray.h"
#include "updater/updater.h"

namespace halvenor {

std::string desktop_init_script(std::string_view platform, std::string_view arch, std::string_view web_origin) {
  return orbit::format(DESKTOP_INIT_SCRIPT, platform, arch, web_origin);
}

orbit::WindowOptions main_window_options() {
  orbit::WindowOptions options;
  options.label = std::string(MAIN_WINDOW);
  options.url = orbit::app_page_url("index.html");
  options.title = "Halvenor";
  options.width = 1440;
  options.height = 900;
  options.min_size = std::make_pair(1000.0, 640.0);
  options.init_scripts = {desktop_init_script(kDesktopPlatform, kDesktopArch, WEB_ORIGIN)};
  options.on_navigation = [](orbit::App& app, const orbit::Url& target) { return navigation_policy(app, target); };
  return options;
}

orbit::Result<void> setup_app(orbit::App& app) {
  // 1-2. The settings (defaults on any failure, silently) behind their lock.
  auto settings = std::make_shared<SettingsState>();
  *settings->settings.lock() = load_settings(app);
  app.manage(std::move(settings));

  // 3. The window "main"; its handle is not kept.
  ORBIT_TRY_VOID(app.create_window(main_window_options()));

  // 4-5. The status menu with the menu-bar icon, and its state.
  ORBIT_TRY(std::shared_ptr<TrayState> tray, build_tray(app));
  app.manage(std::move(tray));

  // 6. The stale-data watchdog.
  spawn_stale_watch(app);

  // 7. The start-up update check, not delayed and not repeated.
  bool auto_check = true;
  bool auto_download = false;
  {
    auto guard = app.state<SettingsState>()->settings.lock();
    if (!guard.poisoned()) {
      auto_check = guard->auto_check_updates;
      auto_download = guard->auto_download_updates;
    }
  }
  if (auto_check) {
    orbit::App handle = app;
    app.runtime().spawn([handle, auto_download] { check_updates_on_startup(handle, auto_download); });
  }

  // 8. Deep links announced by the deep-link service.
  app.listen(std::string(DEEP_LINK_EVENT),
             [](orbit::App& handle, const orbit::json& payload) { on_deep_link_event(handle, payload); });
  return {};
}

}  // namespace halvenor
