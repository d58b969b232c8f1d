#include <signal.h>
#include <unistd.h>

#include "orbit/services/log.h"

namespace orbit {

namespace {

class LogService final : public Plugin {
 public:
  explicit LogService(LogOptions options) : m_options(std::move(options)) {}
  ~LogService() override {
    // The sink holds the writer by a shared pointer, so records still in flight finish
    // safely; after this no record reaches a service that is gone.
    if (m_installed) log::uninstall();
  }

  std::string_view name() const override { return "log"; }

  Result<void> setup(App& app) override {
    std::unique_ptr<LogFile> file;
    if (m_options.file_name) {
      ORBIT_TRY(std::filesystem::path dir, app.path().app_log_dir());
      ORBIT_TRY(file, LogFile::open(dir / (*m_options.file_name + ".log"), m_options.max_file_size,
                                    m_options.rotation));
    }
    if (m_options.to_stdout) {
      // A closed pipe on standard output must make a write fail with an error that the
      // fallback reports, not end the program by a signal.
      struct sigaction current {};
      if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    }
    auto writer = std::make_shared<LogWriter>(m_options.utc, m_options.to_stdout ? STDOUT_FILENO : -1,
                                              std::move(file));
    log::install([writer](log::Level level, std::string_view target,
                          std::string_view message) { writer->write(level, target, message); },
                 m_options.level);
    m_installed = true;
    return {};
  }

 private:
  LogOptions m_options;
  bool m_installed = false;
};

}  // namespace

std::unique_ptr<Plugin> log_service(LogOptions options) { return std::make_unique<LogService>(std::move(options)); }

}  // namespace orbit
