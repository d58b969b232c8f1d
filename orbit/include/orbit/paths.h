// The path resolver: the per-user folders of an application identifier.
//
//   configuration: HOME/Library/Application Support/<identifier>
//   logs:          HOME/Library/Logs/<identifier>
//   launch agents: HOME/Library/LaunchAgents
//
// HOME comes from the environment when it is set and not empty, else from the user
// database; when neither yields a home the resolver fails with "unknown path".
// Thread-safety: pure apart from reading the environment; callable from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "orbit/result.h"

namespace orbit {

inline constexpr const char* kUnknownPath = "unknown path";

Result<std::filesystem::path> home_dir();

class PathResolver {
 public:
  explicit PathResolver(std::string identifier) : m_identifier(std::move(identifier)) {}
  Result<std::filesystem::path> app_config_dir() const;
  Result<std::filesystem::path> app_log_dir() const;
  Result<std::filesystem::path> launch_agents_dir() const;
  Result<std::filesystem::path> temp_dir() const;  // TMPDIR or /tmp
  const std::string& identifier() const { return m_identifier; }

 private:
  std::string m_identifier;
};

// The arguments of this process, the program path first (read from /proc/self/cmdline).
std::vector<std::string> process_arguments();
// The running executable, absolute, with every symbolic link resolved.
Result<std::filesystem::path> current_executable();

}  // namespace orbit
