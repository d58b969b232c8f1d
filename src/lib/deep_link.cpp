/*
 * Validates deep-link addresses and turns them into actions. deep_link_action refuses any text
 * holding ".." or a percent-encoded dot, parses the rest and requires the halvenor scheme.
 * map_deep_link then matches the host and path segments against a fixed table of routes or the
 * update action. handle_deep_link shows "main" and navigates it, or spawns an interactive update
 * check, and logs refusals without their text. The event listener and the second-instance callback
 * both feed handle_deep_link.
 */
#include "lib/deep_link.h"

#include "lib/main_window.h"
#include "orbit/log.h"
#include "orbit/url.h"
#include "updater/updater.h"

namespace halvenor {

namespace {

constexpr std::string_view kTarget = "halvenor_desktop_lib";

std::vector<std::string> path_segments(const orbit::Url& url) {
  std::vector<std::string> segments;
  std::string path = url.pathname();
  size_t start = 0;
  // The loop runs while start <= size so the piece after the last "/" is taken. For "/a//b/" it
  // yields {"a", "b"}, since empty pieces are skipped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

}  // namespace

bool is_valid_station_id(std::string_view id) {
  // Checked byte by byte; any uppercase or non-ASCII byte fails.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

DeepLinkAction map_deep_link(std::string_view host, const std::vector<std::string>& segments) {
  if (host == "alerts" && segments.empty()) return std::string("/alerts");
  if (host == "stations" && segments.empty()) return std::string("/stations");
  if (host == "stations" && segments.size() == 1 && is_valid_station_id(segments[0]))
    return "/stations/" + segments[0];
  if (host == "settings" && segments.empty()) return std::string("/settings");
  if (host == "dashboard" && segments.empty()) return std::string("/stations");
  if (host == "update" && segments.empty()) return UpdateAction{};
  return Rejection{};
}

DeepLinkAction deep_link_action(std::string_view text) {
  // ".." is refused before parsing, and "%2e" in either case through a lowercased copy. That copy
  // is used only for this check; the parser gets the original text.
  if (text.find("..") != std::string_view::npos) return Rejection{};
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered.find("%2e") != std::string::npos) return Rejection{};
  auto url = orbit::Url::parse(text);
  if (!url) return Rejection{};
  if (url->scheme() != kDeepLinkScheme) return Rejection{};
  return map_deep_link(url->hostname(), path_segments(*url));
}

void show_main_window(const orbit::App& app) {
  auto window = app.window(MAIN_WINDOW);
  if (!window) return;
  window->show();
  // The window is shown, unminimised and then focused.
  window->unminimize();
  window->set_focus();
}

void navigate_main(const orbit::App& app, std::string_view route) {
  auto window = app.window(MAIN_WINDOW);
  if (!window) return;
  // The route is appended to the origin; if the result does not parse, nothing happens.
  auto url = orbit::Url::parse(std::string(WEB_ORIGIN) + std::string(route));
  if (!url) return;
  auto done = window->navigate(*url);
  if (!done) orbit::log::warn(kTarget, "навигация {} не удалась: {}", route, done.error().message);
}

void handle_deep_link(const orbit::App& app, std::string_view text) {
  DeepLinkAction action = deep_link_action(text);
  if (auto* route = std::get_if<std::string>(&action)) {
    orbit::log::info(kTarget, "deep link → {}", *route);
    show_main_window(app);
    navigate_main(app, *route);
  } else if (std::holds_alternative<UpdateAction>(action)) {
    orbit::log::info(kTarget, "deep link update: проверка обновлений");
    show_main_window(app);
    // A copy of the handle is captured so the spawned task does not depend on the caller's
    // reference.
    orbit::App handle = app;
    app.runtime().spawn([handle] { check_updates_interactive(handle); });
  } else {
    // The rejected text itself is never logged.
    orbit::log::warn(kTarget, "deep link отвергнут валидацией");
  }
}

void on_deep_link_event(const orbit::App& app, const orbit::json& payload) {
  // All or nothing: one non-string or unparsable element drops the whole payload before any
  // address is handled. The addresses passed on are the parser's href form.
  if (!payload.is_array()) return;
  std::vector<std::string> addresses;
  for (const auto& element : payload) {
    if (!element.is_string()) return;
    auto url = orbit::Url::parse(element.get<std::string>());
    if (!url) return;
    addresses.push_back(url->href());
  }
  for (const auto& address : addresses) handle_deep_link(app, address);
}

void on_second_instance(const orbit::App& app, const std::vector<std::string>& args, const std::string& cwd) {
  (void)cwd;
  show_main_window(app);
  // The window is shown even without a link. Only the first argument with the prefix is handled;
  // later ones are ignored.
  for (const auto& arg : args) {
    if (arg.size() >= DEEP_LINK_PREFIX.size() && arg.compare(0, DEEP_LINK_PREFIX.size(), DEEP_LINK_PREFIX) == 0) {
      handle_deep_link(app, arg);
      return;
    }
  }
}

}  // namespace halvenor
