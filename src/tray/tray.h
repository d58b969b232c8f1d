// The menu-bar icon with its status menu, and the stale-data watchdog.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orbit/app.h"
#include "orbit/lock.h"

namespace halvenor {

inline constexpr std::string_view TRAY_ID = "halvenor-tray";
inline constexpr std::chrono::seconds STALE_CHECK_PERIOD{120};
inline constexpr std::chrono::seconds STALE_AFTER{720};

inline constexpr std::string_view kStatusNoData = "Нет данных";
inline constexpr std::string_view kAlertsNoData = "Аварии: нет данных";
inline constexpr std::string_view kNoConnectionPrefix = "Нет связи с Halvenor · данные ";

// The last accepted status report: the monotonic time stamp and its `updated_hhmm`.
struct LastUpdate {
  orbit::Clock::TimePoint at;
  std::string updated_hhmm;
};

struct TrayState {
  orbit::MenuItem status_item;
  orbit::MenuItem alerts_item;
  orbit::Mutex<std::optional<LastUpdate>> last_update;

  TrayState(orbit::MenuItem status, orbit::MenuItem alerts)
      : status_item(std::move(status)), alerts_item(std::move(alerts)) {}
};

// The status menu, in display order.
std::vector<orbit::MenuItemSpec> status_menu();

// Builds the status menu and the menu-bar icon (set-up step 4) and returns the state that
// set-up registers next (step 5).
orbit::Result<std::shared_ptr<TrayState>> build_tray(orbit::App& app);

void handle_tray_menu_event(orbit::App& app, const std::string& id);

// One watchdog check at `now`: rewrites the status line when the last report is stale.
void stale_check(TrayState& tray, orbit::Clock::TimePoint now);
// Starts the watchdog on the run time and returns at once.
void spawn_stale_watch(const orbit::App& app);
[[noreturn]] void stale_watch_loop(orbit::App app);

}  // namespace halvenor
