#include "orbit/xdg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "orbit/errno_text.h"
#include "orbit/files.h"
#include "orbit/paths.h"
#include "orbit/utf8.h"

namespace orbit::xdg {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultGroup = "[Default Applications]";

// An absolute path from the environment, or nothing when the variable is unset, empty or
// relative (the base directory rules say to ignore such a value).
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

Result<fs::path> home_or_env(const char* name, const fs::path& below_home) {
  if (auto dir = absolute_env(name)) return *dir;
  ORBIT_TRY(fs::path home, home_dir());
  return home / below_home;
}

std::vector<fs::path> dir_list(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  std::string_view list = value && *value ? std::string_view(value) : fallback;
  std::vector<fs::path> dirs;
  while (!list.empty()) {
    size_t colon = list.find(':');
    std::string_view part = list.substr(0, colon);
    if (!part.empty() && part[0] == '/') dirs.emplace_back(part);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return dirs;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The lines of a text, each without its line feed; a last line without one is kept.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_group_header(std::string_view line) {
  line = trim(line);
  return !line.empty() && line.front() == '[';
}

// The key of a "key=value" line of the Default Applications group, or nothing for comments,
// blank lines and lines without "=".
std::optional<std::string_view> key_of(std::string_view line) {
  std::string_view t = trim(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return trim(t.substr(0, eq));
}

std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> items;
  while (!value.empty()) {
    size_t semicolon = value.find(';');
    std::string_view item = trim(value.substr(0, semicolon));
    if (!item.empty()) items.emplace_back(item);
    if (semicolon == std::string_view::npos) break;
    value.remove_prefix(semicolon + 1);
  }
  return items;
}

bool is_reserved_in_exec(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<': case '~':
    case '|': case '&': case ';': case '$': case '*': case '?': case '#': case '(': case ')': case '`':
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<fs::path> config_home() { return home_or_env("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> data_home() { return home_or_env("XDG_DATA_HOME", fs::path(".local") / "share"); }
std::vector<fs::path> config_dirs() { return dir_list("XDG_CONFIG_DIRS", "/etc/xdg"); }
std::vector<fs::path> data_dirs() { return dir_list("XDG_DATA_DIRS", "/usr/local/share:/usr/share"); }

std::vector<std::string> current_desktops() {
  std::vector<std::string> desktops;
  const char* value = std::getenv("XDG_CURRENT_DESKTOP");
  std::string_view rest = value ? value : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string part(trim(rest.substr(0, colon)));
    for (char& c : part)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!part.empty()) desktops.push_back(std::move(part));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return desktops;
}

Result<std::optional<std::string>> read_if_present(const fs::path& path) {
  files::SmallFile file = files::read_small_file(path);
  if (file.absent()) return std::optional<std::string>();
  if (file.unreadable()) return Error(file.error);
  return std::optional<std::string>(std::move(file.content));
}

bool is_valid_desktop_id_base(std::string_view id) {
  if (id.empty() || id.size() > 255) return false;
  char first = id.front();
  if (first == '.' || first == '-' || (first >= '0' && first <= '9')) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_valid_url_scheme(std::string_view scheme) {
  if (scheme.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return false;
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

std::string escape_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (c == ' ' && i == 0)
      out += "\\s";
    else
      out += c;
  }
  return out;
}

Result<std::string> quote_exec_argument(std::string_view argument) {
  if (!is_valid_utf8(argument)) return Error("not UTF-8 text");
  bool reserved = argument.empty();
  for (char c : argument) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7f) return Error("a control character");
    reserved = reserved || is_reserved_in_exec(c);
  }
  std::string out;
  if (!reserved) {
    for (char c : argument) out += c == '%' ? std::string("%%") : std::string(1, c);
    return out;
  }
  out += '"';
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::string> render(const DesktopEntry& entry) {
  if (entry.exec.empty()) return Error("no program");
  std::string exec;
  for (const auto& argument : entry.exec) {
    ORBIT_TRY(std::string quoted, quote_exec_argument(argument));
    if (!exec.empty()) exec += ' ';
    exec += quoted;
  }
  if (!entry.field_code.empty()) exec += " " + entry.field_code;
  std::string out = "[Desktop Entry]\nType=Application\n";
  out += "Name=" + escape_value(entry.name) + "\n";
  out += "Exec=" + escape_value(exec) + "\n";
  if (!entry.icon.empty()) out += "Icon=" + escape_value(entry.icon) + "\n";
  out += "Terminal=false\n";
  if (entry.no_display) out += "NoDisplay=true\n";
  if (!entry.mime_types.empty()) {
    out += "MimeType=";
    for (const auto& type : entry.mime_types) {
      // Items of a list escape their separator.
      for (char c : escape_value(type)) out += c == ';' ? std::string("\\;") : std::string(1, c);
      out += ';';
    }
    out += "\n";
  }
  return out;
}

Result<void> replace_file(const fs::path& path, std::string_view content, mode_t mode) {
  return files::replace_file(path, content, {.follow_link = true, .keep_mode = true, .mode = mode});
}

Result<void> create_directories(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) ORBIT_TRY_VOID(xdg::create_directories(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error(errno_text(errno));
  if (!fs::is_directory(dir, ec)) return Error(errno_text(ENOTDIR));
  return {};
}

std::vector<std::string> default_applications(std::string_view mimeapps, std::string_view mime_type) {
  bool in_defaults = false;
  for (std::string_view line : split_lines(mimeapps)) {
    if (is_group_header(line)) {
      in_defaults = trim(line) == kDefaultGroup;
      continue;
    }
    if (!in_defaults) continue;
    auto key = key_of(line);
    if (key && *key == mime_type) return split_list(line.substr(line.find('=') + 1));
  }
  return {};
}

std::string set_default_application(std::string_view mimeapps, std::string_view mime_type,
                                    std::string_view desktop_id) {
  std::string value = std::string(mime_type) + "=" + std::string(desktop_id) + ";";
  for (const auto& other : default_applications(mimeapps, mime_type))
    if (other != desktop_id) value += other + ";";

  std::vector<std::string_view> lines = split_lines(mimeapps);
  std::vector<std::string> out;
  bool in_defaults = false, written = false;
  // Where the line goes when the group has no entry for the type yet: after the group's
  // last key, so that blank lines and comments before the next group stay where they are.
  std::optional<size_t> insert_at;
  for (std::string_view line : lines) {
    if (is_group_header(line)) {
      in_defaults = trim(line) == kDefaultGroup;
      out.emplace_back(line);
      if (in_defaults && !written && !insert_at) insert_at = out.size();
      continue;
    }
    if (in_defaults) {
      auto key = key_of(line);
      if (key && *key == mime_type) {
        // The first entry becomes ours; later duplicates would only contradict it.
        if (!written) out.push_back(value);
        written = true;
        continue;
      }
      if (key && !written) insert_at = out.size() + 1;
    }
    out.emplace_back(line);
  }
  if (!written) {
    if (insert_at) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(*insert_at), value);
    } else {
      if (!out.empty() && !trim(out.back()).empty()) out.emplace_back();
      out.emplace_back(kDefaultGroup);
      out.push_back(value);
    }
  }
  std::string text;
  for (const auto& line : out) text += line + "\n";
  return text;
}

std::optional<fs::path> find_desktop_entry(std::string_view desktop_id) {
  if (desktop_id.empty() || desktop_id.find('/') != std::string_view::npos || desktop_id == "." ||
      desktop_id == "..")
    return std::nullopt;
  std::vector<fs::path> roots;
  if (auto home = data_home()) roots.push_back(*home);
  for (auto& dir : data_dirs()) roots.push_back(dir);
  std::error_code ec;
  for (const auto& root : roots) {
    fs::path apps = root / "applications";
    fs::path direct = apps / std::string(desktop_id);
    if (fs::is_regular_file(direct, ec)) return direct;
    if (size_t dash = desktop_id.find('-'); dash != std::string_view::npos) {
      fs::path nested = apps / std::string(desktop_id.substr(0, dash)) / std::string(desktop_id.substr(dash + 1));
      if (fs::is_regular_file(nested, ec)) return nested;
    }
  }
  return std::nullopt;
}

std::optional<std::string> default_application(std::string_view mime_type) {
  std::vector<fs::path> dirs;
  if (auto home = config_home()) dirs.push_back(*home);
  for (auto& dir : config_dirs()) dirs.push_back(dir);
  if (auto home = data_home()) dirs.push_back(*home / "applications");
  for (auto& dir : data_dirs()) dirs.push_back(dir / "applications");
  std::vector<std::string> names;
  for (const auto& desktop : current_desktops()) names.push_back(desktop + "-mimeapps.list");
  names.emplace_back("mimeapps.list");
  for (const auto& dir : dirs)
    for (const auto& name : names)
      if (auto text = read_if_present(dir / name); text && *text)
        for (const auto& id : default_applications(**text, mime_type))
        if (find_desktop_entry(id)) return id;
  return std::nullopt;
}

}  // namespace orbit::xdg
