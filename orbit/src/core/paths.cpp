/*
 * Resolves the user's standard folders: the home folder from HOME or the user database,
 * application folders under home/Library named by the resolver's identifier, and general folders
 * from XDG variables, user-dirs.dirs and fixed fallbacks. Each resolver returns a Result whose
 * error is kUnknownPath or a system message when a folder cannot be found. process_arguments and
 * current_executable read the running process's own entries under /proc.
 */
#include "orbit/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace orbit {

namespace fs = std::filesystem;

Result<fs::path> home_dir() {
  // A set but empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // The user database, as the C library sees it. getpwuid_r keeps this thread-safe.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no suggested size, so 16384 bytes is used instead.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return Error(kUnknownPath);
}

Result<fs::path> PathResolver::app_config_dir() const {
  ORBIT_TRY(fs::path home, home_dir());
  return home / "Library" / "Application Support" / m_identifier;
}

Result<fs::path> PathResolver::app_log_dir() const {
  ORBIT_TRY(fs::path home, home_dir());
  return home / "Library" / "Logs" / m_identifier;
}

Result<fs::path> PathResolver::launch_agents_dir() const {
  ORBIT_TRY(fs::path home, home_dir());
  return home / "Library" / "LaunchAgents";
}

Result<fs::path> PathResolver::app_cache_dir() const {
  ORBIT_TRY(fs::path home, home_dir());
  return home / "Library" / "Caches" / m_identifier;
}

namespace {

// An XDG variable that holds an absolute path; relative values are to be ignored.
std::optional<fs::path> xdg_env(const char* name) {
  const char* value = std::getenv(name);
  // Only a value starting with '/' counts; unset, empty or relative values fall back.
  if (!value || *value != '/') return std::nullopt;
  return fs::path(value);
}

Result<fs::path> xdg_home(const char* name, const char* fallback) {
  if (auto dir = xdg_env(name)) return *dir;
  ORBIT_TRY(fs::path home, home_dir());
  return home / fallback;
}

// The value of XDG_<key>_DIR in user-dirs.dirs: lines of the form XDG_KEY_DIR="$HOME/Folder"
// or XDG_KEY_DIR="/absolute/folder"; other forms are not valid entries.
std::optional<fs::path> user_dir(const fs::path& config, const fs::path& home, std::string_view key) {
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  // For key DOWNLOAD this is XDG_DOWNLOAD_DIR=" including the opening quote.
  const std::string name = "XDG_" + std::string(key) + "_DIR=\"";
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    // The size test skips a line that is just the prefix, such as XDG_DOWNLOAD_DIR=", whose
    // opening quote would also pass as the closing one.
    if (!line.starts_with(name) || !line.ends_with('"') || line.size() < name.size() + 1) continue;
    std::string value = line.substr(name.size(), line.size() - name.size() - 1);
    // Values with escapes are skipped rather than unescaped.
    if (value.find('\\') != std::string::npos) continue;
    // For example $HOME/Downloads becomes home/Downloads; a later matching line replaces an
    // earlier one, so the last valid entry wins.
    if (value.starts_with("$HOME/")) found = home / value.substr(6);
    else if (value == "$HOME") found = home;
    else if (value.starts_with('/')) found = fs::path(value);
  }
  return found;
}

}  // namespace

Result<fs::path> PathResolver::base_directory(BaseDirectory directory) const {
  using D = BaseDirectory;
  switch (directory) {
    case D::AppConfig:
    case D::AppData:
    // All three app data kinds share the one config folder.
    case D::AppLocalData: return app_config_dir();
    case D::AppLog: return app_log_dir();
    case D::AppCache: return app_cache_dir();
    case D::Config: return xdg_home("XDG_CONFIG_HOME", ".config");
    case D::Data:
    case D::LocalData: return xdg_home("XDG_DATA_HOME", ".local/share");
    case D::Cache: return xdg_home("XDG_CACHE_HOME", ".cache");
    case D::Font: {
      ORBIT_TRY(fs::path data, xdg_home("XDG_DATA_HOME", ".local/share"));
      return data / "fonts";
    }
    case D::Executable: return xdg_home("XDG_BIN_HOME", ".local/bin");
    case D::Home: return home_dir();
    case D::Temp: return temp_dir();
    case D::Runtime: {
      if (auto dir = xdg_env("XDG_RUNTIME_DIR")) return *dir;
      return Error(kUnknownPath);
    }
    case D::Resource: {
      ORBIT_TRY(fs::path exe, current_executable());
      return exe.parent_path();
    }
    // The user folders below fall through to the lookup in user-dirs.dirs.
    default: break;
  }
  std::string_view key;
  switch (directory) {
    case D::Audio: key = "MUSIC"; break;
    case D::Desktop: key = "DESKTOP"; break;
    case D::Document: key = "DOCUMENTS"; break;
    case D::Download: key = "DOWNLOAD"; break;
    case D::Picture: key = "PICTURES"; break;
    case D::Public: key = "PUBLICSHARE"; break;
    case D::Template: key = "TEMPLATES"; break;
    case D::Video: key = "VIDEOS"; break;
    default: return Error(kUnknownPath);
  }
  ORBIT_TRY(fs::path home, home_dir());
  ORBIT_TRY(fs::path config, xdg_home("XDG_CONFIG_HOME", ".config"));
  if (auto dir = user_dir(config, home, key)) return *dir;
  // Only Desktop has a fallback when user-dirs.dirs names none; the others fail.
  if (directory == D::Desktop) return home / "Desktop";
  return Error(kUnknownPath);
}

Result<fs::path> PathResolver::temp_dir() const {
  // Unlike home_dir, there is no user database lookup: an unset or empty TMPDIR gives /tmp.
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return fs::path(tmp);
  return fs::path("/tmp");
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  // Each argument ends with a NUL, so "a\0b\0" gives a and b; an empty argument gives an empty
  // string.
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // A last piece without its closing NUL is kept too.
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message());
  // canonical also resolves any further links and relative parts in the link's target.
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) return Error(ec.message());
  return resolved;
}

}  // namespace orbit
