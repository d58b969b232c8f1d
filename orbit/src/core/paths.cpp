#include "orbit/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace orbit {

namespace fs = std::filesystem;

Result<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // The user database, as the C library sees it. getpwuid_r keeps this thread-safe.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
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

Result<fs::path> PathResolver::temp_dir() const {
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return fs::path(tmp);
  return fs::path("/tmp");
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message());
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) return Error(ec.message());
  return resolved;
}

}  // namespace orbit
