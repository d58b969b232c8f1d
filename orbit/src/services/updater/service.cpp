/*
 * Registers the updater as a plug-in and hands out builders configured from it. setup reads the
 * "updater" entry of the app's plug-in configuration, fixes the executable path and the restart
 * arguments, and installs a restart handler that relaunches from the bundle. updater_builder later
 * finds the plug-in by that same name and copies its config, executable, timeouts and privileged
 * runner into an UpdaterBuilder, together with the package version and the app's temp folder. The
 * builder therefore relies on setup having filled m_config and m_executable.
 */
#include "orbit/app.h"
#include "orbit/format.h"
#include "orbit/paths.h"
#include "orbit/restart.h"
#include "orbit/services/updater.h"

namespace orbit {

namespace fs = std::filesystem;

namespace {

class UpdaterPlugin : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterServiceOptions options) : m_options(std::move(options)) {}

  std::string_view name() const override { return "updater"; }

  Result<void> setup(App& app) override {
    const auto& plugins = app.context().config.plugins;
    auto it = plugins.find("updater");
    if (it == plugins.end()) return make_error("updater: the plug-in configuration has no \"updater\" entry");
    auto config = UpdaterConfig::from_json(*it);
    if (!config) return make_error(format("updater: {}", config.error().text()));
    m_config = std::move(*config);

    // The executable is resolved now: once an update has replaced the bundle, the running
    // process's own link to its file names a deleted file.
    if (m_options.executable_path) {
      m_executable = m_options.executable_path;
    } else if (auto exe = current_executable()) {
      m_executable = std::move(*exe);
    }
    std::vector<std::string> arguments;
    if (m_options.restart_arguments) {
      arguments = *m_options.restart_arguments;
    } else {
      // The process's own first argument is dropped, because relaunch_from_bundle puts the program
      // path there itself.
      arguments = process_arguments();
      if (!arguments.empty()) arguments.erase(arguments.begin());
    }
    // The handler captures copies of the executable path and the arguments. An unknown executable
    // is reported only when a restart is attempted, so setup itself still succeeds.
    set_restart_handler([executable = m_executable, arguments = std::move(arguments)]() -> Result<void> {
      if (!executable) return make_error("the running executable is unknown");
      return relaunch_from_bundle(*executable, arguments);
    });
    return {};
  }

  const UpdaterConfig& config() const { return m_config; }
  const UpdaterServiceOptions& options() const { return m_options; }
  const std::optional<fs::path>& executable() const { return m_executable; }

 private:
  UpdaterServiceOptions m_options;
  UpdaterConfig m_config;
  std::optional<fs::path> m_executable;
};

}  // namespace

// ---- Plug-in --------------------------------------------------------------------------

std::unique_ptr<Plugin> updater_service(UpdaterServiceOptions options) {
  return std::make_unique<UpdaterPlugin>(std::move(options));
}

Result<UpdaterBuilder> updater_builder(const App& app) {
  // Looked up under "updater", the name that name() returns.
  auto* plugin = app.plugin_as<UpdaterPlugin>("updater");
  if (!plugin) return make_error("the updater plug-in is not registered");
  UpdaterBuilder builder(plugin->config(), app.context().package.version);
  if (plugin->executable()) builder.executable_path(*plugin->executable());
  // The temp folder is set only when the app has one.
  if (auto temp = app.path().temp_dir()) builder.temp_dir(*temp);
  builder.timeouts(plugin->options().timeouts);
  if (plugin->options().privileged_runner) {
    builder.privileged_runner(plugin->options().privileged_runner);
  } else {
    // Without an injected runner, privileged commands go to the app backend's run_privileged.
    builder.privileged_runner([app](const std::string& command) { return app.backend().run_privileged(command); });
  }
  return builder;
}

}  // namespace orbit
