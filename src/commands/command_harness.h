#pragma once

// Test support: a headless application in which the shell's page commands can be called.

#include <functional>
#include <memory>

#include "commands/commands.h"
#include "context/app_context.h"
#include "context/assets.h"
#include "headless_backend.h"
#include "settings/settings.h"

namespace halvenor::testing {

// The shell's context and command dispatcher, the services that `add_services` registers,
// and a set-up hook that loads the settings and opens "main" on the boot page, the window
// from which the calls come.
inline orbit::Result<std::unique_ptr<orbit::headless::Harness>> start_command_harness(
    const std::function<void(orbit::Builder&)>& add_services) {
  auto context = build_app_context(make_asset_provider());
  if (!context) return context.error();
  return orbit::headless::Harness::start(
      [&](orbit::Builder& b) {
        add_services(b);
        b.invoke_handler([](orbit::App& app, const orbit::Invocation& call) { return command_dispatch(app, call); });
        b.setup([](orbit::App& app) -> orbit::Result<void> {
          auto state = std::make_shared<SettingsState>();
          *state->settings.lock() = load_settings(app);
          app.manage(state);
          orbit::WindowOptions main;
          main.label = "main";
          main.url = orbit::app_page_url("index.html");
          auto window = app.create_window(std::move(main));
          if (!window) return window.error();
          return {};
        });
      },
      std::move(*context));
}

}  // namespace halvenor::testing
