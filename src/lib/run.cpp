#include "lib/run.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "commands/commands.h"
#include "context/app_context.h"
#include "context/assets.h"
#include "lib/close_to_tray.h"
#include "lib/deep_link.h"
#include "lib/main_window.h"
#include "orbit/services/autostart.h"
#include "orbit/services/deep_link.h"
#include "orbit/services/log.h"
#include "orbit/services/notification.h"
#include "orbit/services/opener.h"
#include "orbit/services/single_instance.h"
#include "orbit/services/updater.h"
#include "orbit/services/window_state.h"

namespace halvenor {

namespace {

constexpr size_t kContextThreadStack = 8 * 1024 * 1024;  // 8,388,608 bytes
constexpr const char* kStartupError = "Halvenor Desktop: ошибка запуска Orbit";

// The start-up failure that HALVENOR_TEST_FAULT names, in the end-to-end variant of the
// program only; a shipped program never fails on purpose.
bool injected_fault([[maybe_unused]] std::string_view step) {
#ifdef HALVENOR_TEST_HOOKS
  const char* chosen = std::getenv("HALVENOR_TEST_FAULT");
  return chosen && step == chosen;
#else
  return false;
#endif
}

// In the end-to-end variant only: while the file that HALVENOR_TEST_HOLD names exists (30 s
// at most), the built application waits before its event loop, so that a test can reach
// the program in that moment of its start.
void hold_before_loop() {
#ifdef HALVENOR_TEST_HOOKS
  const char* hold = std::getenv("HALVENOR_TEST_HOLD");
  if (!hold) return;
  for (int i = 0; i < 600 && ::access(hold, F_OK) == 0; ++i) ::usleep(50'000);
#endif
}

[[noreturn]] void fail(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::exit(101);
}

orbit::LogOptions log_options() {
  orbit::LogOptions options;
  options.level = orbit::log::Level::Info;
  options.to_stdout = true;
  options.file_name = "halvenor-desktop";
  options.max_file_size = 5'000'000;
  options.rotation = orbit::LogOptions::Rotation::KeepOne;
  options.utc = true;
  return options;
}

struct ContextJob {
  std::shared_ptr<const orbit::AssetProvider> assets;
  std::optional<orbit::Result<orbit::Context>> result;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    if (injected_fault("context")) job->result.emplace(orbit::Error("injected"));
    else job->result.emplace(build_app_context(std::move(job->assets)));
  } catch (...) {
    job->result.reset();
  }
  return nullptr;
}

// Builds the context on a named thread with an 8 MiB stack and waits for it.
orbit::Context build_context_on_own_thread(std::shared_ptr<const orbit::AssetProvider> assets) {
  ContextJob job{std::move(assets), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = injected_fault("context-thread") ? EAGAIN : pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "context-create");
  rc = pthread_join(thread, nullptr);
  if (rc == 0 && injected_fault("context-join")) rc = EDEADLK;
  if (rc != 0) fail(std::string("failed to join thread: ") + std::strerror(rc));
  if (!job.result || !*job.result) fail("The generated Orbit application context failed during its creation");
  return std::move(**job.result);
}

}  // namespace

void run() {
  // 1. The builder; it draws the page bridge's per-process key. The backend is made in step
  // 5, after the single-instance service has let this launch go on.
  orbit::Builder builder(orbit::default_backend());

  // 2. The eight services, in this order.
  builder.plugin(orbit::single_instance_service(
      [](orbit::App& app, std::vector<std::string> args, std::string cwd) { on_second_instance(app, args, cwd); }));
  builder.plugin(orbit::log_service(log_options()));
  builder.plugin(orbit::window_state_service(orbit::WindowStateOptions{}));
  builder.plugin(orbit::opener_service());
  builder.plugin(orbit::deep_link_service());
  builder.plugin(orbit::notification_service(orbit::NotificationOptions{.windows = false}));
  builder.plugin(orbit::updater_service());
  builder.plugin(orbit::autostart_service(orbit::AutostartOptions{}));

  // 3. The command dispatcher, the set-up hook, the window-event hook.
  builder.invoke_handler([](orbit::App& app, const orbit::Invocation& call) { return command_dispatch(app, call); });
  builder.setup([](orbit::App& app) -> orbit::Result<void> {
    if (injected_fault("setup")) return orbit::Error("injected");
    if (injected_fault("setup-throws")) throw std::runtime_error("injected");
    return setup_app(app);
  });
  builder.on_window_event(handle_close_to_tray);

  // 4. The asset provider, and the context built from it on its own thread.
  orbit::Context context = build_context_on_own_thread(make_asset_provider());

  // 5. The application; the single-instance service may end a second launch here, before
  // the backend is loaded. A backend that cannot be loaded fails the build.
  auto app = builder.build(std::move(context));
  if (!app) fail(std::string(kStartupError) + ": " + app.error().message);

  // 6. The event loop.
  hold_before_loop();
  int code = orbit::run(*app);
  std::fflush(stdout);
  std::exit(code);
}

}  // namespace halvenor
