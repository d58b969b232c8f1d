// Deep links ("halvenor://...") and second launches: validation, the route mapping, and the
// two window operations other parts of the shell use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orbit/app.h"

namespace halvenor {

inline constexpr std::string_view DEEP_LINK_EVENT = "deep-link://new-url";
inline constexpr std::string_view DEEP_LINK_PREFIX = "halvenor://";
inline constexpr std::string_view kDeepLinkScheme = "halvenor";

// 1 to 64 characters, each of a-z, 0-9, "_" or "-".
bool is_valid_station_id(std::string_view id);

struct UpdateAction {};
struct Rejection {};
// A route of the web application, the update action, or rejection.
using DeepLinkAction = std::variant<std::string, UpdateAction, Rejection>;

// Maps a host and the path's segments (leading and trailing "/" removed, split at "/",
// empty parts dropped) to an action.
DeepLinkAction map_deep_link(std::string_view host, const std::vector<std::string>& segments);
// Validates and maps a received address text (steps 1 to 6 of the handling).
DeepLinkAction deep_link_action(std::string_view text);

// Shows, unminimises and focuses "main" if it exists. Any thread.
void show_main_window(const orbit::App& app);
// Navigates "main" to WEB_ORIGIN + route; a failed navigation is logged. Any thread.
void navigate_main(const orbit::App& app, std::string_view route);

void handle_deep_link(const orbit::App& app, std::string_view text);
// Listener of DEEP_LINK_EVENT (main thread).
void on_deep_link_event(const orbit::App& app, const orbit::json& payload);
// The single-instance service's callback (a worker thread).
void on_second_instance(const orbit::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace halvenor
