// The launch-at-login service: writes or deletes a per-user launch agent file that the
// system's login service reads at the next login.
//
// File: <home>/Library/LaunchAgents/<application name>.plist (home from HOME when set and
// not empty, else the user database). Content: an XML property list with Label,
// ProgramArguments (the program path and the extra arguments) and RunAtLoad true.
// The file takes effect at the next login only; the service never talks to a running login
// service.
//
// Freedesktop desktops read no launch agents; for them the same operations also write and
// delete an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<application identifier>.desktop,
// which the session starts at login. Whether launch at login is on is still read from the
// launch agent file alone.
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

// The XDG autostart entry: its file name without ".desktop" (the application identifier),
// and the autostart folder, named at each call so that a change of the environment is seen.
struct XdgAutostartEntry {
  std::string id;
  std::function<Result<std::filesystem::path>()> folder;
};

// The autostart folder of the XDG base directories: $XDG_CONFIG_HOME/autostart.
Result<std::filesystem::path> xdg_autostart_dir();

// The autostart entry's text: a desktop entry of type Application named `app_name` that runs
// the program with its arguments, each quoted as the Desktop Entry rules ask. Errors: a
// program path or argument that an Exec key cannot hold (not UTF-8, control characters).
Result<std::string> xdg_autostart_entry(const std::string& app_name, const std::vector<std::string>& program_arguments);

class Autostart {
 public:
  // `program` is the program path as text (absolute, links resolved) or the error that
  // kept it from being found; `agents_dir` names the launch agents folder at each call, so
  // that a change of HOME is seen. Without `xdg` only the launch agent file is written.
  Autostart(std::string app_name, Result<std::string> program, std::vector<std::string> args,
            std::function<Result<std::filesystem::path>()> agents_dir,
            std::optional<XdgAutostartEntry> xdg = std::nullopt);

  // Writes the launch agent file, replacing one that exists, then the XDG autostart entry
  // (atomically, creating its folder and parents). Errors: "app path doesn't exist: {}",
  // "app path is not absolute: {}", the resolver's "unknown path" without a home, or the
  // system's text when a folder or a file cannot be written. Creates the folder LaunchAgents,
  // never its parents.
  Result<void> enable() const;
  // Deletes both files; success when they are absent. Error: the system's text (the first
  // failure; the other file is deleted all the same).
  Result<void> disable() const;
  // Whether the launch agent file exists.
  Result<bool> is_enabled() const;

  Result<std::filesystem::path> agent_file() const;
  // None without an XDG entry.
  Result<std::optional<std::filesystem::path>> xdg_entry_file() const;

 private:
  Result<void> write_agent_file(const std::vector<std::string>& arguments) const;

  std::string m_app_name;
  Result<std::string> m_program;
  std::vector<std::string> m_args;
  std::function<Result<std::filesystem::path>()> m_agents_dir;
  std::optional<XdgAutostartEntry> m_xdg;
};

// The plug-in "autostart". Its set-up takes the program path (orbit::current_executable()),
// the application name and, for the XDG entry, the application identifier.
std::unique_ptr<Plugin> autostart_service(AutostartOptions options = {});

// The service of a built application, or null when it was not registered. Any thread.
Autostart* autostart(const App& app);

}  // namespace orbit
