// The launch-at-login service: writes or deletes a per-user launch agent file that the
// system's login service reads at the next login.
//
// File: <home>/Library/LaunchAgents/<application name>.plist (home from HOME when set and
// not empty, else the user database). Content: an XML property list with Label,
// ProgramArguments (the program path and the extra arguments) and RunAtLoad true.
// The file takes effect at the next login only; the service never talks to a running login
// service.
//
// Threading: the operations run on the caller's thread and make plain file-system calls;
// there is no lock of their own, so callers serialise them (the shell calls them under its
// settings lock on the main thread).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orbit/app.h"
#include "orbit/result.h"

namespace orbit {

struct AutostartOptions {
  // The only mode of this platform: a launch agent file.
  enum class Mode { LaunchAgent };
  Mode mode = Mode::LaunchAgent;
  // Arguments after the program path.
  std::vector<std::string> args;
  // The launch agent's label and file name; none: the product name of the configuration.
  std::optional<std::string> app_name;
};

// The property list, byte for byte: twelve lines, each ending with a line feed except the
// last. The name and each argument are written as XML character data ("&" and "<" escaped).
std::string launch_agent_plist(const std::string& app_name, const std::vector<std::string>& program_arguments);

class Autostart {
 public:
  // `program` is the program path as text (absolute, links resolved) or the error that
  // kept it from being found; `agents_dir` names the launch agents folder at each call, so
  // that a change of HOME is seen.
  Autostart(std::string app_name, Result<std::string> program, std::vector<std::string> args,
            std::function<Result<std::filesystem::path>()> agents_dir);

  // Writes the launch agent file, replacing one that exists. Errors: "app path doesn't
  // exist: {}", "app path is not absolute: {}", the resolver's "unknown path" without a
  // home, or the system's text when the folder or the file cannot be written. Creates the
  // folder LaunchAgents, never its parents.
  Result<void> enable() const;
  // Deletes the file; success when it is absent. Error: the system's text.
  Result<void> disable() const;
  // Whether the file exists.
  Result<bool> is_enabled() const;

  Result<std::filesystem::path> agent_file() const;

 private:
  std::string m_app_name;
  Result<std::string> m_program;
  std::vector<std::string> m_args;
  std::function<Result<std::filesystem::path>()> m_agents_dir;
};

// The plug-in "autostart". Its set-up takes the program path (orbit::current_executable())
// and the application name.
std::unique_ptr<Plugin> autostart_service(AutostartOptions options = {});

// The service of a built application, or null when it was not registered. Any thread.
Autostart* autostart(const App& app);

}  // namespace orbit
