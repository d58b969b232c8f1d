// The two commands by which the web application reports its state: the status lines of the
// status menu, and alert notifications.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orbit/app.h"
#include "orbit/json.h"

namespace halvenor {

inline constexpr uint32_t MAX_STATIONS = 10000;
inline constexpr size_t HHMM_MAX_BYTES = 8;
inline constexpr size_t TITLE_MAX_CHARS = 120;
inline constexpr size_t BODY_MAX_CHARS = 400;

struct TrayStatus {
  uint32_t n_stations = 0;
  uint32_t crit = 0;
  uint32_t warn = 0;
  std::string updated_hhmm;
};

// Reads the `status` argument; the error is the reader's bare text.
orbit::Result<TrayStatus> read_tray_status(const orbit::json& value);

std::string status_line_text(const TrayStatus& status);
std::string alerts_line_text(const TrayStatus& status);

// "/alerts", "/stations", "/settings" or "/stations/" + a station id, byte for byte.
bool is_allowed_alert_route(std::string_view route);

// Unicode scalar values in a UTF-8 text.
size_t count_chars(std::string_view utf8);

// The command bodies, after their arguments were read; the reply is null or an error text.
orbit::Result<orbit::json> update_tray_status(const orbit::App& app, const TrayStatus& status);
orbit::Result<orbit::json> notify_alert(const orbit::App& app, const std::string& title, const std::string& body,
                                        const std::string& route);

}  // namespace halvenor
