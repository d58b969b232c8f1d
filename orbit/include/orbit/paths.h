// The path resolver: the per-user folders of an application identifier.
//
//   configuration: HOME/Library/Application Support/<identifier>
//   logs:          HOME/Library/Logs/<identifier>
//   launch agents: HOME/Library/LaunchAgents
//
// HOME comes from the environment when it is set and not empty, else from the user
// database; when neither yields a home the resolver fails with "unknown path".
//
// Base directories (base_directory()), as pages name them: the per-application ones are
// those above, where the program really keeps its files (AppConfig, AppData and AppLocalData
// are the configuration folder, AppLog the log folder, AppCache HOME/Library/Caches/<id>);
// the others are this system's own, after the XDG base-directory and user-directory rules:
//   Config XDG_CONFIG_HOME or HOME/.config; Data and LocalData XDG_DATA_HOME or
//   HOME/.local/share; Cache XDG_CACHE_HOME or HOME/.cache; Runtime XDG_RUNTIME_DIR (none
//   when unset); Font <Data>/fonts; Executable HOME/.local/bin; Home HOME; Temp temp_dir();
//   Resource the folder of the running executable; Desktop, Document, Download, Music
//   (Audio), Picture, Public, Template and Video from XDG_<NAME>_DIR in
//   <Config>/user-dirs.dirs (Desktop falls back to HOME/Desktop, the others are unknown
//   without an entry). An environment value that is not an absolute path is ignored, as
//   the XDG rules say.
// Thread-safety: pure apart from reading the environment; callable from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "orbit/result.h"

namespace orbit {

inline constexpr const char* kUnknownPath = "unknown path";

Result<std::filesystem::path> home_dir();

// The base directories, numbered as pages number them.
enum class BaseDirectory {
  Audio = 1, Cache, Config, Data, LocalData, Document, Download, Picture, Public, Video, Resource, Temp, AppConfig,
  AppData, AppLocalData, AppCache, AppLog, Desktop, Executable, Font, Home, Runtime, Template
};
inline constexpr int kBaseDirectoryCount = 23;

class PathResolver {
 public:
  explicit PathResolver(std::string identifier) : m_identifier(std::move(identifier)) {}
  Result<std::filesystem::path> app_config_dir() const;
  Result<std::filesystem::path> app_log_dir() const;
  Result<std::filesystem::path> launch_agents_dir() const;
  Result<std::filesystem::path> temp_dir() const;  // TMPDIR or /tmp
  Result<std::filesystem::path> app_cache_dir() const;
  // Fails with "unknown path" when the directory cannot be told.
  Result<std::filesystem::path> base_directory(BaseDirectory directory) const;
  const std::string& identifier() const { return m_identifier; }

 private:
  std::string m_identifier;
};

// The arguments of this process, the program path first (read from /proc/self/cmdline).
std::vector<std::string> process_arguments();
// The running executable, absolute, with every symbolic link resolved.
Result<std::filesystem::path> current_executable();

}  // namespace orbit
