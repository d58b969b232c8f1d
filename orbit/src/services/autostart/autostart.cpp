/*
 * Registers a program to start at login by writing a launch-agent property list and, optionally,
 * an XDG autostart desktop entry. enable checks the program path, writes the agent file and only
 * then the entry; disable removes both; is_enabled looks only at the agent file. Folder lookups go
 * through stored functions called on each use, so environment changes between calls take effect.
 * AutostartService builds the Autostart during plugin set-up from the running executable and the
 * application's configuration, and autostart(app) hands it out.
 */
#include "orbit/services/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "orbit/errno_text.h"
#include "orbit/files.h"
#include "orbit/xdg.h"

namespace orbit {

namespace fs = std::filesystem;

namespace {

// Only '&' and '<' are escaped, which is enough for XML character data; '>' and quotes pass
// through, so "A&B<C>" becomes "A&amp;B&lt;C>".
void append_character_data(std::string& out, const std::string& text) {
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else
      out += c;
  }
}

}  // namespace

// app_name becomes the Label, each argument one string element in order, and RunAtLoad is always
// true; an empty argument list gives "<array></array>".
std::string launch_agent_plist(const std::string& app_name, const std::vector<std::string>& program_arguments) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "  <dict>\n"
      "  <key>Label</key>\n"
      "  <string>";
  append_character_data(out, app_name);
  out +=
      "</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>";
  for (const auto& argument : program_arguments) {
    out += "<string>";
    append_character_data(out, argument);
    out += "</string>";
  }
  out +=
      "</array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  </dict>\n"
      "</plist>";
  return out;
}

Result<fs::path> xdg_autostart_dir() {
  ORBIT_TRY(fs::path config, xdg::config_home());
  return config / "autostart";
}

// The same argument vector as the launch agent becomes the Exec line; a render error is passed on
// with a prefix naming the autostart entry.
Result<std::string> xdg_autostart_entry(const std::string& app_name, const std::vector<std::string>& program_arguments) {
  xdg::DesktopEntry entry;
  entry.name = app_name;
  entry.exec = program_arguments;
  auto text = xdg::render(entry);
  if (!text) return Error("the program cannot be written in an autostart entry: " + text.error().message);
  return text;
}

// program is a Result so a failure to find the executable surfaces as the error of enable, not at
// construction; xdg left empty disables the desktop entry.
Autostart::Autostart(std::string app_name, Result<std::string> program, std::vector<std::string> args,
                     std::function<Result<fs::path>()> agents_dir, std::optional<XdgAutostartEntry> xdg)
    : m_app_name(std::move(app_name)), m_program(std::move(program)), m_args(std::move(args)),
      m_agents_dir(std::move(agents_dir)), m_xdg(std::move(xdg)) {}

// Gives an empty optional, not an error, when no XDG entry is configured; otherwise the file is
// named by the entry id plus ".desktop".
Result<std::optional<fs::path>> Autostart::xdg_entry_file() const {
  if (!m_xdg) return std::optional<fs::path>();
  ORBIT_TRY(fs::path dir, m_xdg->folder());
  return std::optional<fs::path>(dir / (m_xdg->id + ".desktop"));
}

// Must build the same path as write_agent_file so is_enabled and disable see the file that enable
// wrote.
Result<fs::path> Autostart::agent_file() const {
  ORBIT_TRY(fs::path dir, m_agents_dir());
  return dir / (m_app_name + ".plist");
}

// Existence is tested before absoluteness, so a relative path missing from the working directory
// reports "doesn't exist"; fs::exists reports false when the check itself fails. The program comes
// first in the argument list, followed by m_args.
Result<void> Autostart::enable() const {
  if (!m_program) return m_program.error();
  const std::string& program = *m_program;
  std::error_code ec;
  if (!fs::exists(program, ec)) return Error("app path doesn't exist: " + program);
  if (program.empty() || program[0] != '/') return Error("app path is not absolute: " + program);
  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), m_args.begin(), m_args.end());
  // The agent is written first; if that fails, no desktop entry is created.
  ORBIT_TRY_VOID(write_agent_file(arguments));
  ORBIT_TRY(auto entry_file, xdg_entry_file());
  // Without an XDG entry, a written agent alone is success.
  if (!entry_file) return {};
  ORBIT_TRY(std::string entry, xdg_autostart_entry(m_app_name, arguments));
  ORBIT_TRY_VOID(xdg::create_directories(entry_file->parent_path()));
  return xdg::replace_file(*entry_file, entry);
}

Result<void> Autostart::write_agent_file(const std::vector<std::string>& arguments) const {
  // Resolved again here rather than taken from agent_file, so both reflect the environment at this
  // call.
  ORBIT_TRY(fs::path dir, m_agents_dir());
  // Only the folder itself: a missing Library means an unusual home, which is not ours to
  // build.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return Error(errno_text(errno));
  const std::string content = launch_agent_plist(m_app_name, arguments);
  fs::path file = dir / (m_app_name + ".plist");
  // Replaced whole, so that the login service never reads half an agent; through a link, as
  // opening the path for writing would, and in place when the folder is read-only.
  return files::replace_file(file, content,
                             {.follow_link = true, .keep_mode = true, .mode = 0666, .in_place_fallback = true});
}

namespace {

// A file already gone counts as removed, which makes disable repeatable.
Result<void> remove_if_present(const fs::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Error(errno_text(errno));
  return {};
}

}  // namespace

// Both removals are attempted even if the first fails; the agent's error wins, otherwise the
// entry's result is returned.
Result<void> Autostart::disable() const {
  auto agent = agent_file();
  Result<void> removed = agent ? remove_if_present(*agent) : Result<void>(agent.error());
  auto entry_file = xdg_entry_file();
  Result<void> entry_removed =
      !entry_file ? Result<void>(entry_file.error()) : *entry_file ? remove_if_present(**entry_file) : Result<void>();
  return removed ? entry_removed : removed;
}

// Any stat failure, not only a missing file, reads as not enabled; only a failure to resolve the
// folder is an error.
Result<bool> Autostart::is_enabled() const {
  ORBIT_TRY(fs::path file, agent_file());
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0;
}

namespace {

class AutostartService final : public Plugin {
 public:
  explicit AutostartService(AutostartOptions options) : m_options(std::move(options)) {}
  std::string_view name() const override { return "autostart"; }

  Result<void> setup(App& app) override {
    // An explicit app name in the options wins over the product name from the configuration.
    std::string name = m_options.app_name.value_or(app.context().config.product_name);
    Result<std::string> program = Error("app path unknown");
    if (auto exe = current_executable())
      program = exe->string();
    else
      program = exe.error();
    // The resolver is copied so that the service never reaches into an application that is
    // being torn down.
    PathResolver resolver = app.path();
    // The XDG entry is named by the application identifier and placed in the folder
    // xdg_autostart_dir gives at each call.
    m_autostart = std::make_unique<Autostart>(std::move(name), std::move(program), m_options.args,
                                              [resolver] { return resolver.launch_agents_dir(); },
                                              XdgAutostartEntry{app.context().config.identifier, xdg_autostart_dir});
    return {};
  }

  // Null until setup has run.
  Autostart* get() { return m_autostart.get(); }

 private:
  AutostartOptions m_options;
  std::unique_ptr<Autostart> m_autostart;
};

}  // namespace

std::unique_ptr<Plugin> autostart_service(AutostartOptions options) {
  return std::make_unique<AutostartService>(std::move(options));
}

// Null when no "autostart" plugin is registered or its set-up has not run.
Autostart* autostart(const App& app) {
  auto* service = app.plugin_as<AutostartService>("autostart");
  return service ? service->get() : nullptr;
}

}  // namespace orbit
