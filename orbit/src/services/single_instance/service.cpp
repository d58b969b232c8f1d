#include <cstdio>
#include <cstdlib>

#include "orbit/log.h"
#include "orbit/services/single_instance.h"

namespace orbit {

namespace {

constexpr const char* kTarget = "orbit::single_instance";

class SingleInstanceService final : public Plugin {
 public:
  explicit SingleInstanceService(SecondInstanceCallback callback) : m_callback(std::move(callback)) {}
  ~SingleInstanceService() override {
    if (m_listener) m_listener->stop();
  }

  std::string_view name() const override { return "single-instance"; }

  Result<void> setup(App& app) override {
    const std::string path = single_instance::socket_path(app.context().config.identifier);
    const std::string message =
        single_instance::encode_message(single_instance::current_directory_text(), process_arguments());
    single_instance::Claim claim = single_instance::claim(path, message);
    switch (claim.role) {
      case single_instance::Claim::Role::HandedOver:
        // No other service has been set up yet and nothing of this process needs tearing
        // down: the first instance does the work.
        std::fflush(nullptr);
        std::_Exit(0);
      case single_instance::Claim::Role::Alone:
        // Logging is not set up yet; the record reaches a sink only when one is installed.
        log::warn(kTarget, "single instance: starting without listening: {}", claim.reason);
        return {};
      case single_instance::Claim::Role::First:
        break;
    }
    // The listener holds the application handle only until it stops, so that no cycle keeps
    // the application alive after the program's end.
    App handle = app;
    SecondInstanceCallback callback = m_callback;
    m_listener = std::make_shared<single_instance::Listener>(
        claim.listen_fd, path, [handle, callback](single_instance::Handover handover) {
          App app = handle;
          app.runtime().spawn([app, callback, handover = std::move(handover)]() mutable {
            if (callback) callback(app, std::move(handover.args), std::move(handover.cwd));
          });
        });
    auto listener = m_listener;
    app.runtime().spawn([listener] { listener->run(); });
    return {};
  }

  void on_exit(App&) override {
    // Closed here rather than on the listener's worker some time later: a restart starts
    // the new process right after, and it must not hand its arguments to this one.
    if (m_listener) m_listener->close();
  }

 private:
  SecondInstanceCallback m_callback;
  std::shared_ptr<single_instance::Listener> m_listener;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_service(SecondInstanceCallback on_second_instance) {
  return std::make_unique<SingleInstanceService>(std::move(on_second_instance));
}

}  // namespace orbit
