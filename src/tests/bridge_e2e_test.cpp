// Page calls from a real WebKitGTK page through the bridge, the command gate and the shell's
// dispatcher: a local page's call is answered, an ungranted one refused, a forged key dropped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "commands/commands.h"
#include "context/app_context.h"
#include "context/assets.h"
#include "orbit/app.h"
#include "page_assets.h"

using namespace std::chrono_literals;

namespace {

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

TEST(BridgeE2E, LocalPageCallsPassTheGateAndForgedKeysAreDropped) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (Xvfb)";
  auto context = halvenor::build_app_context(std::make_shared<halvenor::testing::PageAssets>(kPage));
  ASSERT_TRUE(context) << context.error().message;
  context->config.identifier = "com.halvenor.desktop.bridge-e2e";

  // The gate's one line about the forged key goes to standard error; keep it in a file.
  std::string err_path = "/tmp/halvenor-bridge-e2e-" + std::to_string(getpid()) + ".err";
  fflush(stderr);
  int saved = dup(2);
  int file = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, 2);
  close(file);

  std::mutex m;
  std::optional<orbit::json> result;
  orbit::Builder builder(orbit::make_default_backend());
  builder.invoke_handler([&](orbit::App& app, const orbit::Invocation& call) {
    if (call.command() != "test_result") return halvenor::command_dispatch(app, call);
    {
      std::lock_guard lock(m);
      if (const auto* body = std::get_if<orbit::json>(&call.body())) result = *body;
    }
    call.resolve(nullptr);
    // Give a dropped call time to show that it stays unanswered, then end.
    app.runtime().spawn_after(300ms, [app] { app.exit(0); });
    return true;
  });
  builder.setup([](orbit::App& app) -> orbit::Result<void> {
    orbit::WindowOptions options;
    options.label = "main";
    options.url = orbit::app_page_url("index.html");
    options.title = "Bridge";
    ORBIT_TRY_VOID(app.create_window(std::move(options)));
    return {};
  });
  auto app = builder.build(std::move(*context));
  ASSERT_TRUE(app) << app.error().message;
  std::atomic<bool> ended{false};
  std::thread watchdog([&, handle = *app] {
    for (int i = 0; i < 300 && !ended; ++i) std::this_thread::sleep_for(100ms);
    if (!ended) handle.exit(1);
  });
  int code = orbit::run(*app);
  ended = true;
  watchdog.join();

  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::ifstream in(err_path);
  std::stringstream err;
  err << in.rdbuf();
  std::remove(err_path.c_str());

  EXPECT_EQ(code, 0) << "the page never reported";
  std::lock_guard lock(m);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["info"], R"({"platform":"macos","arch":"x86_64","version":"0.1.0"})");
  EXPECT_EQ((*result)["unknown"], "Command no_such_command not found");
  EXPECT_EQ((*result)["service"], "Command plugin:updater|check not allowed by ACL");
  EXPECT_EQ((*result)["forged_status"], 204) << "a call with a wrong key is dropped, never answered";
  EXPECT_EQ((*result)["forged_body"], "");
  EXPECT_NE(err.str().find("0123456789abcdef0123456789abcdef"), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find(app->bridge_key()), std::string::npos) << "the expected key is never shown";
}

}  // namespace
