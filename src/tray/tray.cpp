/*
 * Builds the menu-bar icon with a status menu and routes its clicks to the main window, settings,
 * an update check or exit. The disabled status and alerts items are kept as handles in TrayState,
 * next to the mutex-guarded last report. A watchdog loop on the run time checks that report
 * periodically and, once it is too old, rewrites the status line with a no-connection text and the
 * report's time. Set-up must register the TrayState from build_tray before spawn_stale_watch runs,
 * or the loop aborts.
 */
#include "tray/tray.h"

#include <cstdlib>

#include "context/assets.h"
#include "lib/deep_link.h"
#include "orbit/image.h"
#include "orbit/log.h"
#include "updater/updater.h"

namespace halvenor {

namespace {

constexpr std::string_view kTarget = "halvenor_desktop_lib::tray";

orbit::MenuItemSpec item(std::string id, std::string text, bool enabled) {
  orbit::MenuItemSpec spec;
  spec.kind = orbit::MenuItemSpec::Kind::Normal;
  spec.id = std::move(id);
  spec.text = std::move(text);
  spec.enabled = enabled;
  return spec;
}

orbit::MenuItemSpec separator() {
  orbit::MenuItemSpec spec;
  spec.kind = orbit::MenuItemSpec::Kind::Separator;
  return spec;
}

}  // namespace

// The ids here are the ones handle_tray_menu_event matches and build_tray looks up; status and
// alerts start disabled, so they only display text.
std::vector<orbit::MenuItemSpec> status_menu() {
  return {
      item("open", "Открыть Halvenor", true),
      separator(),
      item("status", std::string(kStatusNoData), false),
      item("alerts", std::string(kAlertsNoData), false),
      separator(),
      item("check-updates", "Проверить обновления", true),
      item("settings", "Настройки…", true),
      item("quit", "Выйти из Halvenor", true),
  };
}

orbit::Result<std::shared_ptr<TrayState>> build_tray(orbit::App& app) {
  ORBIT_TRY(orbit::Image icon, orbit::decode_png(tray_icon_png()));
  orbit::TrayOptions options;
  options.id = std::string(TRAY_ID);
  options.icon = std::move(icon);
  options.icon_is_template = true;
  options.menu_on_left_click = true;
  options.menu = status_menu();
  options.on_menu_event = [](orbit::App& handle, const std::string& id) { handle_tray_menu_event(handle, id); };
  ORBIT_TRY_VOID(app.create_tray(std::move(options)));
  // Looked up only after create_tray succeeds; if either item is missing, the whole build fails.
  auto status = app.tray_item(TRAY_ID, "status");
  auto alerts = app.tray_item(TRAY_ID, "alerts");
  if (!status || !alerts) return orbit::Error("the status menu lacks its status items");
  return std::make_shared<TrayState>(*status, *alerts);
}

void handle_tray_menu_event(orbit::App& app, const std::string& id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "settings") {
    show_main_window(app);
    navigate_main(app, "/settings");
  } else if (id == "check-updates") {
    // The spawned check captures its own copy of the App rather than the caller's reference.
    orbit::App handle = app;
    app.runtime().spawn([handle] { check_updates_interactive(handle); });
  } else if (id == "quit") {
    orbit::log::info(kTarget, "выход по команде из tray");
    app.exit(0);
  }
}

void stale_check(TrayState& tray, orbit::Clock::TimePoint now) {
  auto guard = tray.last_update.lock();
  // A poisoned lock or no report yet leaves the status text as it is.
  if (guard.poisoned() || !guard->has_value()) return;
  const LastUpdate& last = **guard;
  // A clock reading earlier than the stamp counts as no time at all.
  auto age = now > last.at ? now - last.at : orbit::Clock::Duration::zero();
  // With STALE_AFTER at 720 s, a report 780 s old rewrites the line, but one exactly 720 s old
  // does not. The result of set_text is ignored.
  if (age > STALE_AFTER) (void)tray.status_item.set_text(std::string(kNoConnectionPrefix) + last.updated_hhmm);
}

void spawn_stale_watch(const orbit::App& app) {
  orbit::App handle = app;
  app.runtime().spawn([handle] { stale_watch_loop(handle); });
}

void stale_watch_loop(orbit::App app) {
  for (;;) {
    // Sleeps before each check, so the first check comes one full period after start.
    app.runtime().sleep_for(STALE_CHECK_PERIOD);
    auto tray = app.state<TrayState>();
    if (!tray) std::abort();  // set-up registers it before the watchdog starts
    stale_check(*tray, app.runtime().clock().now());
  }
}

}  // namespace halvenor
