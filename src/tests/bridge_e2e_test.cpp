// Page calls from a real WebKitGTK page through the bridge, the command gate and the shell's
// dispatcher: a local page's call is answered, an ungranted one refused, a forged key dropped,
// and launch at login switched on and off with its files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "commands/commands.h"
#include "context/app_context.h"
#include "context/assets.h"
#include "orbit/app.h"
#include "orbit/services/autostart.h"
#include "page_assets.h"
#include "settings/settings.h"
#include "test_env.h"
#include "test_files.h"

using namespace std::chrono_literals;

namespace {

// The page runs three calls through the bridge and one direct POST that carries a made-up key. It
// stores each outcome as a string or status in `r`, then reports them all in one test_result call.
// A rejected promise is kept as its message, so one refusal never stops the later probes.
constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async function () {
  var r = {};
  try { r.info = JSON.stringify(await window.__ORBIT__.core.invoke("desktop_info", {})); }
  catch (e) { r.info = "rejected: " + e; }
  try { await window.__ORBIT__.core.invoke("no_such_command", {}); r.unknown = "resolved"; }
  catch (e) { r.unknown = String(e); }
  try { await window.__ORBIT__.core.invoke("plugin:updater|check", {}); r.service = "resolved"; }
  catch (e) { r.service = String(e); }
  try {
    var forged = await fetch("orbit-ipc://localhost/desktop_info", { method: "POST",
      headers: { "Content-Type": "application/json", "Orbit-Invoke-Key": "0123456789abcdef0123456789abcdef" },
      body: "{}" });
    r.forged_status = forged.status;
    r.forged_body = await forged.text();
  } catch (e) { r.forged_status = "failed: " + e; }
  await window.__ORBIT__.core.invoke("test_result", r);
})();
</script></body></html>)HTML";

// The window "main" on the local page, from which the page's calls come.
orbit::Result<void> open_page_window(orbit::App& app, const std::string& title) {
  orbit::WindowOptions options;
  options.label = "main";
  options.url = orbit::app_page_url("index.html");
  options.title = title;
  ORBIT_TRY_VOID(app.create_window(std::move(options)));
  return {};
}

// Runs the event loop until the application exits, or ends it with 1 after 30 s.
int run_for_at_most_30s(orbit::App& app) {
  std::atomic<bool> ended{false};
  // The watchdog captures a copy of the app handle so it can call exit from its own thread. It
  // checks `ended` every 100 ms, 300 times, so a page that never reports ends the loop with code 1
  // after about 30 s instead of hanging the run.
  std::thread watchdog([&ended, handle = app] {
    for (int i = 0; i < 300 && !ended; ++i) std::this_thread::sleep_for(100ms);
    if (!ended) handle.exit(1);
  });
  int code = orbit::run(app);
  // Setting `ended` before the join lets the watchdog leave within 100 ms rather than sleeping out
  // the full 30 s.
  ended = true;
  watchdog.join();
  return code;
}

TEST(BridgeE2E, LocalPageCallsPassTheGateAndForgedKeysAreDropped) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (Xvfb)";
  auto context = halvenor::build_app_context(std::make_shared<halvenor::testing::PageAssets>(kPage));
  ASSERT_TRUE(context) << context.error().message;
  context->config.identifier = "com.halvenor.desktop.bridge-e2e";

  // The gate's one line about the forged key goes to standard error; keep it in a file.
  std::string err_path = "/tmp/halvenor-bridge-e2e-" + std::to_string(getpid()) + ".err";
  // Flushing first keeps output already buffered for standard error out of the file. dup keeps the
  // original descriptor for restoring afterwards, and dup2 points descriptor 2 at the file, so
  // every write to standard error in this process lands there.
  fflush(stderr);
  int saved = dup(2);
  int file = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, 2);
  close(file);

  std::mutex m;
  std::optional<orbit::json> result;
  orbit::Builder builder(orbit::make_default_backend());
  // Every call except test_result goes to the shell's own dispatcher, so the page meets the
  // program's real commands and refusals. `m` guards `result`, which is written inside the handler
  // and read after run returns.
  builder.invoke_handler([&](orbit::App& app, const orbit::Invocation& call) {
    if (call.command() != "test_result") return halvenor::command_dispatch(app, call);
    {
      std::lock_guard lock(m);
      // A body that is not JSON leaves `result` empty, which the ASSERT after the run then
      // reports.
      if (const auto* body = std::get_if<orbit::json>(&call.body())) result = *body;
    }
    call.resolve(nullptr);
    // Give a dropped call time to show that it stays unanswered, then end.
    app.runtime().spawn_after(300ms, [app] { app.exit(0); });
    return true;
  });
  builder.setup([](orbit::App& app) { return open_page_window(app, "Bridge"); });
  auto app = builder.build(std::move(*context));
  ASSERT_TRUE(app) << app.error().message;
  int code = run_for_at_most_30s(*app);

  // Standard error is flushed before descriptor 2 is restored, so the gate's line reaches the
  // file. The file is read whole and removed before any check can stop the test.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::ifstream in(err_path);
  std::stringstream err;
  err << in.rdbuf();
  std::remove(err_path.c_str());

  // Code 0 comes only from the handler's exit after test_result; 1 means the watchdog ended the
  // run.
  EXPECT_EQ(code, 0) << "the page never reported";
  std::lock_guard lock(m);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["info"], R"({"platform":"macos","arch":"x86_64","version":"0.1.0"})");
  EXPECT_EQ((*result)["unknown"], "Command no_such_command not found");
  EXPECT_EQ((*result)["service"], "Command plugin:updater|check not allowed by ACL");
  // The page sees a dropped call as status 204 with an empty body, so its fetch still settles and
  // the page goes on to report.
  EXPECT_EQ((*result)["forged_status"], 204) << "a call with a wrong key is dropped, never answered";
  EXPECT_EQ((*result)["forged_body"], "");
  // The forged key must appear in the captured standard error, while the bridge's real key must
  // not, so a logged refusal never reveals the expected key.
  EXPECT_NE(err.str().find("0123456789abcdef0123456789abcdef"), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find(app->bridge_key()), std::string::npos) << "the expected key is never shown";
}

// The page turns `autostart` on, reports, turns it off and reports again; at each report the
// test looks at the launch agent and the XDG autostart entry as they stand.
constexpr const char* kAutostartPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async function () {
  var set = async function (value) {
    try { return JSON.stringify(await window.__ORBIT__.core.invoke("set_desktop_setting", { key: "autostart", value: value })); }
    catch (e) { return "rejected: " + e; }
  };
  await window.__ORBIT__.core.invoke("test_result", { step: "on", reply: await set(true) });
  await window.__ORBIT__.core.invoke("test_result", { step: "off", reply: await set(false) });
})();
</script></body></html>)HTML";

TEST(BridgeE2E, APageSwitchesLaunchAtLoginWithBothFiles) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (Xvfb)";
  // The temporary HOME receives both files the autostart service writes. Library is created up
  // front, and XDG_CONFIG_HOME is unset, so the XDG entry falls under HOME/.config, where `entry`
  // looks for it.
  orbit::testing::TempDir home;
  std::filesystem::create_directories(home.path() / "Library");
  orbit::testing::ScopedEnv env{{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
  auto context = halvenor::build_app_context(std::make_shared<halvenor::testing::PageAssets>(kAutostartPage));
  ASSERT_TRUE(context) << context.error().message;
  context->config.identifier = "com.halvenor.desktop.autostart-e2e";
  const auto agent = home.path() / "Library" / "LaunchAgents" / "Halvenor.plist";
  // The entry's file name is the identifier set above followed by .desktop.
  const auto entry = home.path() / ".config" / "autostart" / "com.halvenor.desktop.autostart-e2e.desktop";

  // Each Step records, at the moment of a report, the command's reply, whether each file exists,
  // and the validator's output. `steps` is keyed by the page's step name, so a repeated report
  // overwrites rather than adds.
  struct Step {
    std::string reply;
    bool agent, entry;
    std::string validation;
  };
  std::map<std::string, Step> steps;
  orbit::Builder builder(orbit::make_default_backend());
  builder.plugin(orbit::autostart_service(orbit::AutostartOptions{}));
  builder.invoke_handler([&](orbit::App& app, const orbit::Invocation& call) {
    if (call.command() != "test_result") return halvenor::command_dispatch(app, call);
    if (const auto* body = std::get_if<orbit::json>(&call.body())) {
      // The validator runs at every report, including "off", where the entry should be gone; only
      // the "on" output is checked. Appending "rc=$?" lets a clean pass read exactly "rc=0\n".
      std::string validation = orbit::testing::run_output(
          "desktop-file-validate " + orbit::testing::shell_quote(entry.string()) + " 2>&1; echo rc=$?");
      steps[body->value("step", "")] = {body->value("reply", ""), std::filesystem::exists(agent),
                                        std::filesystem::exists(entry), validation};
      // Only the "off" report ends the run, 100 ms later, after resolve below has answered the
      // call.
      if (body->value("step", "") == "off") app.runtime().spawn_after(100ms, [app] { app.exit(0); });
    }
    call.resolve(nullptr);
    return true;
  });
  builder.setup([](orbit::App& app) -> orbit::Result<void> {
    // Settings are loaded into a shared state and handed to app.manage before the window opens, so
    // they are in place before the page can make its first call.
    auto state = std::make_shared<halvenor::SettingsState>();
    *state->settings.lock() = halvenor::load_settings(app);
    app.manage(state);
    return open_page_window(app, "Autostart");
  });
  auto app = builder.build(std::move(*context));
  ASSERT_TRUE(app) << app.error().message;
  int code = run_for_at_most_30s(*app);

  EXPECT_EQ(code, 0) << "the page never reported";
  ASSERT_EQ(steps.count("on"), 1u);
  // "null" is JSON.stringify of a resolved null reply; a refused call would read "rejected: "
  // followed by its message.
  EXPECT_EQ(steps["on"].reply, "null");
  EXPECT_TRUE(steps["on"].agent);
  EXPECT_TRUE(steps["on"].entry);
  EXPECT_EQ(steps["on"].validation, "rc=0\n");
  ASSERT_EQ(steps.count("off"), 1u);
  EXPECT_EQ(steps["off"].reply, "null");
  // After "off" both files must be gone, not merely left in a disabled state.
  EXPECT_FALSE(steps["off"].agent);
  EXPECT_FALSE(steps["off"].entry);
}

}  // namespace
