#include "desktop_registration.h"

#include "orbit/log.h"
#include "orbit/paths.h"
#include "orbit/xdg.h"

namespace orbit::deep_link {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orbit_deep_link";

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Replaces `path` with `content` unless it already holds exactly that. Gives whether it wrote.
Result<bool> write_if_changed(const fs::path& path, const std::string& content) {
  ORBIT_TRY(auto current, xdg::read_if_present(path));
  if (current && *current == content) return false;
  ORBIT_TRY_VOID(xdg::create_directories(path.parent_path()));
  ORBIT_TRY_VOID(xdg::replace_file(path, content));
  return true;
}

}  // namespace

Result<bool> register_with_desktop(const SchemeHandler& handler) {
  if (!xdg::is_valid_desktop_id_base(handler.identifier))
    return Error("the application identifier cannot name a desktop entry");
  std::vector<std::string> types;
  for (const auto& scheme : handler.schemes) {
    if (!xdg::is_valid_url_scheme(scheme)) return Error("a configured scheme is not a URL scheme");
    // Scheme names are case-insensitive; the desktop's types are written in lower case.
    types.push_back("x-scheme-handler/" + ascii_lower(scheme));
  }
  if (types.empty()) return false;
  const std::string desktop_id = handler.identifier + ".desktop";

  // The user's choice stands: a type is ours to register only while the desktop names no
  // handler for it, or names this program's own entry (whose program path may be stale; the
  // entry is brought up to date below). A type that another handler serves is left to it.
  std::vector<std::string> unclaimed;
  bool any_ours = false;
  for (const auto& type : types) {
    auto current = xdg::default_application(type);
    if (!current) unclaimed.push_back(type);
    else if (*current == desktop_id) any_ours = true;
  }
  if (unclaimed.empty() && !any_ours) return false;

  xdg::DesktopEntry entry;
  entry.name = handler.name;
  entry.exec = {handler.program};
  entry.field_code = "%u";
  entry.icon = handler.identifier;
  entry.mime_types = types;
  auto text = xdg::render(entry);
  if (!text) return Error("the program path cannot be written in a desktop entry: " + text.error().message);
  ORBIT_TRY(fs::path data_home, xdg::data_home());
  ORBIT_TRY(bool wrote, write_if_changed(data_home / "applications" / desktop_id, *text));

  // The entry just written may be what the desktop now finds for a type it listed before.
  std::vector<std::string> taken_elsewhere;
  for (const auto& type : unclaimed)
    if (xdg::default_application(type) != desktop_id) taken_elsewhere.push_back(type);
  if (taken_elsewhere.empty()) return wrote;

  // The common list of the configuration home, and any current desktop's own list there that
  // names a default for one of the types: that list is read first, so it has to agree.
  ORBIT_TRY(fs::path config_home, xdg::config_home());
  std::vector<fs::path> lists;
  for (const auto& desktop : xdg::current_desktops()) lists.push_back(config_home / (desktop + "-mimeapps.list"));
  lists.push_back(config_home / "mimeapps.list");
  for (const auto& list : lists) {
    ORBIT_TRY(auto current, xdg::read_if_present(list));
    bool common = list.filename() == "mimeapps.list";
    std::string content = current.value_or(std::string());
    for (const auto& type : taken_elsewhere)
      if (common || !xdg::default_applications(content, type).empty())
        content = xdg::set_default_application(content, type, desktop_id);
    if (current && content == *current) continue;
    if (!current && !common) continue;
    ORBIT_TRY_VOID(xdg::create_directories(list.parent_path()));
    ORBIT_TRY_VOID(xdg::replace_file(list, content));
    wrote = true;
  }
  return wrote;
}

void register_schemes_at_start(const App& app, const std::vector<std::string>& schemes) {
  if (schemes.empty()) return;
  // Only a start that has come through: the first task of the event loop after the
  // application's set-up hook. A start that fails before (no display, no backend, a set-up
  // error) never runs it, and leaves the desktop and the log as they were.
  App handle = app;
  app.post([handle, schemes] {
    auto program = current_executable();
    if (!program) {
      log::warn(kTarget, "the schemes were not registered with the desktop: {}", program.error().message);
      return;
    }
    const auto& config = handle.context().config;
    auto registered = register_with_desktop({config.identifier, config.product_name, program->string(), schemes});
    if (!registered)
      log::warn(kTarget, "the schemes were not registered with the desktop: {}", registered.error().message);
    else if (*registered)
      log::info(kTarget, "registered {} as the desktop's handler of its schemes", config.identifier + ".desktop");
  });
}

}  // namespace orbit::deep_link
