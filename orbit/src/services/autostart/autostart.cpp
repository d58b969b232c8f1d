#include "orbit/services/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orbit {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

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

Autostart::Autostart(std::string app_name, Result<std::string> program, std::vector<std::string> args,
                     std::function<Result<fs::path>()> agents_dir)
    : m_app_name(std::move(app_name)), m_program(std::move(program)), m_args(std::move(args)),
      m_agents_dir(std::move(agents_dir)) {}

Result<fs::path> Autostart::agent_file() const {
  ORBIT_TRY(fs::path dir, m_agents_dir());
  return dir / (m_app_name + ".plist");
}

Result<void> Autostart::enable() const {
  if (!m_program) return m_program.error();
  const std::string& program = *m_program;
  std::error_code ec;
  if (!fs::exists(program, ec)) return Error("app path doesn't exist: " + program);
  if (program.empty() || program[0] != '/') return Error("app path is not absolute: " + program);
  ORBIT_TRY(fs::path dir, m_agents_dir());
  // Only the folder itself: a missing Library means an unusual home, which is not ours to
  // build.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return Error(errno_text(errno));
  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), m_args.begin(), m_args.end());
  const std::string content = launch_agent_plist(m_app_name, arguments);
  fs::path file = dir / (m_app_name + ".plist");
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error(errno_text(errno));
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return Error(errno_text(error));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Error(errno_text(errno));
  return {};
}

Result<void> Autostart::disable() const {
  ORBIT_TRY(fs::path file, agent_file());
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Error(errno_text(errno));
  return {};
}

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
    std::string name = m_options.app_name.value_or(app.context().config.product_name);
    Result<std::string> program = Error("app path unknown");
    if (auto exe = current_executable())
      program = exe->string();
    else
      program = exe.error();
    // The resolver is copied so that the service never reaches into an application that is
    // being torn down.
    PathResolver resolver = app.path();
    m_autostart = std::make_unique<Autostart>(std::move(name), std::move(program), m_options.args,
                                              [resolver] { return resolver.launch_agents_dir(); });
    return {};
  }

  Autostart* get() { return m_autostart.get(); }

 private:
  AutostartOptions m_options;
  std::unique_ptr<Autostart> m_autostart;
};

}  // namespace

std::unique_ptr<Plugin> autostart_service(AutostartOptions options) {
  return std::make_unique<AutostartService>(std::move(options));
}

Autostart* autostart(const App& app) {
  auto* service = app.plugin_as<AutostartService>("autostart");
  return service ? service->get() : nullptr;
}

}  // namespace orbit
