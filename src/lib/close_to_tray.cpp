#include "lib/close_to_tray.h"

#include "orbit/services/notification.h"
#include "settings/settings.h"
#include "tray/tray.h"

namespace halvenor {

void handle_close_to_tray(orbit::App& app, const orbit::Window& window, const orbit::WindowEvent& event) {
  if (!event.is_close_requested()) return;
  auto state = app.state<SettingsState>();
  bool close_to_tray = true;
  bool hint_shown = true;
  if (state) {
    auto guard = state->settings.lock();
    // A poisoned lock hides the window without a hint.
    if (!guard.poisoned()) {
      close_to_tray = guard->close_to_tray;
      hint_shown = guard->first_close_hint_shown;
    }
  }
  if (!close_to_tray) return;
  event.prevent_close();
  // Where no panel shows the menu-bar icon, a hidden window could not be found again: it is
  // minimised instead, to the place that every desktop shows.
  bool icon_shown = true;
  (void)app.change_tray(TRAY_ID, [&](orbit::BackendTray& tray) -> orbit::Result<void> {
    icon_shown = tray.shown_by_host();
    return {};
  });
  if (icon_shown)
    window.hide();
  else
    window.minimize();
  if (hint_shown) return;
  // The hint is shown whatever notifications_enabled says.
  orbit::show_notification(app, std::string(FIRST_CLOSE_HINT_TITLE), std::string(FIRST_CLOSE_HINT_BODY));
  if (!state) return;
  auto guard = state->settings.lock();
  if (guard.poisoned()) return;
  guard->first_close_hint_shown = true;
  save_settings(app, *guard);
}

}  // namespace halvenor
