/*
 * Implements the two commands the page uses to report its state. update_tray_status takes a
 * TrayStatus already read by read_tray_status, rewrites the two status-menu lines and stamps the
 * shared TrayState's last_update with the runtime clock. notify_alert checks the title, body and
 * route, then shows a notification unless settings turn notifications off. Both commands reply
 * with a null JSON value on success or an error text otherwise. Route checks reuse
 * is_valid_station_id, so alert routes accept the same station ids as deep links.
 */
#include "commands/status_commands.h"

#include "lib/deep_link.h"
#include "orbit/args.h"
#include "orbit/log.h"
#include "orbit/services/notification.h"
#include "settings/settings.h"
#include "tray/tray.h"

namespace halvenor {

namespace {
// Log target for this file's warnings; the tests filter warnings on this exact string.
constexpr std::string_view kTarget = "halvenor_desktop_lib::commands";
}

orbit::Result<TrayStatus> read_tray_status(const orbit::json& value) {
  TrayStatus status;
  // Each entry binds a JSON key to a member of the local status, so read_struct fills status in
  // place.
  const orbit::args::Field fields[] = {
      orbit::args::field("n_stations", status.n_stations),
      orbit::args::field("crit", status.crit),
      orbit::args::field("warn", status.warn),
      orbit::args::field("updated_hhmm", status.updated_hhmm),
  };
  // As the tests show, the reader accepts an object with these keys or an array of four values in
  // this order. A missing key, a wrong length or a value outside u32 returns the reader's error
  // unchanged, and the partly filled status is dropped.
  ORBIT_TRY_VOID(orbit::args::read_struct(value, "TrayStatus", fields));
  return status;
}

std::string status_line_text(const TrayStatus& status) {
  return orbit::format("Станций: {} · обновлено {}", status.n_stations, status.updated_hhmm);
}

std::string alerts_line_text(const TrayStatus& status) {
  // Only zero in both counts gives the fixed text; crit 0 and warn 1 still take the formatted
  // line.
  if (status.crit == 0 && status.warn == 0) return "Аварий нет";
  return orbit::format("Аварии: {} крит · {} предупр.", status.crit, status.warn);
}

bool is_allowed_alert_route(std::string_view route) {
  if (route == "/alerts" || route == "/stations" || route == "/settings") return true;
  constexpr std::string_view prefix = "/stations/";
  // The size test keeps the id non-empty, so "/stations/" alone fails. is_valid_station_id then
  // refuses "/stations/ABC" and ids longer than 64 bytes.
  return route.size() > prefix.size() && route.substr(0, prefix.size()) == prefix &&
         is_valid_station_id(route.substr(prefix.size()));
}

size_t count_chars(std::string_view utf8) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "a" plus a
  // two-byte and a four-byte sequence gives 3; malformed input is counted the same way, without
  // validation.
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

orbit::Result<orbit::json> update_tray_status(const orbit::App& app, const TrayStatus& status) {
  // The limits are checked before the tray is touched, so a refused report changes nothing.
  // updated_hhmm is limited in bytes: "12:34:56" is 8 bytes and passes, while five Cyrillic
  // letters are 10 bytes and fail.
  if (status.updated_hhmm.size() > HHMM_MAX_BYTES || status.n_stations > MAX_STATIONS)
    return orbit::Error("bad payload");
  auto tray = app.state<TrayState>();
  // Without tray state the command succeeds with no effect.
  if (!tray) return orbit::json(nullptr);
  (void)tray->status_item.set_text(status_line_text(status));
  (void)tray->alerts_item.set_text(alerts_line_text(status));
  {
    auto guard = tray->last_update.lock();
    // A poisoned lock skips only the stamp; the two menu texts above are already set.
    if (!guard.poisoned()) *guard = LastUpdate{app.runtime().clock().now(), status.updated_hhmm};
  }
  return orbit::json(nullptr);
}

orbit::Result<orbit::json> notify_alert(const orbit::App& app, const std::string& title, const std::string& body,
                                        const std::string& route) {
  size_t title_chars = count_chars(title);
  // The title must have 1 to TITLE_MAX_CHARS characters. It is checked before the route, so an
  // empty title reports "bad payload" whatever the route.
  if (title_chars == 0 || title_chars > TITLE_MAX_CHARS) return orbit::Error("bad payload");
  // The body may be empty.
  if (count_chars(body) > BODY_MAX_CHARS) return orbit::Error("bad payload");
  // A notification shows its texts exactly as given or not at all: U+0000 can be shown by no
  // notification server (the system's message bus cannot even carry it), so a text holding
  // it is refused like any other text out of bounds.
  if (title.find('\0') != std::string::npos || body.find('\0') != std::string::npos)
    return orbit::Error("bad payload");
  // The route is checked last, so payload errors win. Only route refusals are logged.
  if (!is_allowed_alert_route(route)) {
    orbit::log::warn(kTarget, "notify_alert: отвергнут маршрут вне whitelist");
    return orbit::Error("bad route");
  }
  // With no settings state or a poisoned lock, notifications are shown.
  bool enabled = true;
  if (auto state = app.state<SettingsState>()) {
    auto guard = state->settings.lock();
    if (!guard.poisoned()) enabled = guard->notifications_enabled;
  }
  // Every check above runs whether or not notifications are enabled; disabling them only skips
  // showing.
  if (enabled) orbit::show_notification(app, title, body);
  return orbit::json(nullptr);
}

}  // namespace halvenor
