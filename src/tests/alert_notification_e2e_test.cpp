// notify_alert on the GTK backend, delivered to a real notification server on the session
// bus: the server receives the texts so that it shows them exactly as given (the body
// escaped only for a server that reads body markup, the title never), the application
// identifier as the sender, and no sound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "commands/status_commands.h"
#include "context/app_context.h"
#include "context/assets.h"
#include "notification_server.h"
#include "orbit/app.h"
#include "orbit/log.h"
#include "orbit/services/notification.h"
#include "settings/settings.h"

using namespace std::chrono_literals;

namespace {

TEST(AlertNotificationE2E, TextsReachTheServerAsGivenFromTheApplicationWithoutSound) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a D-Bus session";
  orbit::testing::TempDir dir;
  auto context = halvenor::build_app_context(halvenor::make_asset_provider());
  ASSERT_TRUE(context) << context.error().message;
  const std::string sender = context->config.identifier;

  orbit::Builder builder(orbit::make_default_backend());
  builder.plugin(orbit::notification_service());
  builder.setup([](orbit::App& app) -> orbit::Result<void> {
    app.manage(std::make_shared<halvenor::SettingsState>());
    return {};
  });
  auto built = builder.build(std::move(*context));
  ASSERT_TRUE(built) << built.error().message;
  orbit::App app = *built;

  const std::string title = "Авария & <b>NS-1</b> <a href=\"https://example.org\">link</a>";
  const std::string body = "P < 3 bar && T > 90 °C <img src=\"file:///etc/passwd\"/> <i>x</i> &amp; 'q'";
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    std::string expected_body;
  } cases[] = {
      {"a server that reads body markup", {"body", "body-markup", "body-hyperlinks", "body-images"},
       "P &lt; 3 bar &amp;&amp; T &gt; 90 °C &lt;img src=\"file:///etc/passwd\"/&gt; &lt;i&gt;x&lt;/i&gt; &amp;amp; 'q'"},
      {"a server that shows plain text", {"body"}, body},
  };

  std::thread driver([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      orbit::testing::NotificationServer server(dir.path(), c.capabilities);
      if (!server.ready()) {
        ADD_FAILURE() << "the notification server did not start: " << server.output();
        break;
      }
      orbit::Result<orbit::json> reply = orbit::Error("not called");
      app.run_on_main([&] { reply = halvenor::notify_alert(app, title, body, "/alerts"); });
      EXPECT_TRUE(reply) << reply.error().message;
      auto received = server.wait_for(1, 10s);
      ASSERT_EQ(received.size(), 1u) << server.output();
      const auto& n = received.front();
      EXPECT_EQ(n["app_name"], sender);
      EXPECT_EQ(n["summary"], title) << "the title is never markup";
      EXPECT_EQ(n["body"], c.expected_body);
      EXPECT_EQ(n["app_icon"], "");
      EXPECT_EQ(n["actions"], orbit::json::array());
      for (const auto& hint : n["hints"])
        EXPECT_TRUE(hint != "sound-file" && hint != "sound-name" && hint != "suppress-sound") << hint;
    }

    // With no server on the bus the delivery fails, and that is not the program's concern:
    // the reply is still null and nothing is logged.
    std::vector<std::string> records;
    std::mutex records_mutex;
    orbit::log::install(
        [&](orbit::log::Level, std::string_view target, std::string_view message) {
          std::lock_guard lock(records_mutex);
          records.push_back(std::string(target) + ": " + std::string(message));
        },
        orbit::log::Level::Debug);
    orbit::Result<orbit::json> reply = orbit::Error("not called");
    app.run_on_main([&] { reply = halvenor::notify_alert(app, title, body, "/alerts"); });
    EXPECT_TRUE(reply);
    std::this_thread::sleep_for(1500ms);
    orbit::log::uninstall();
    std::lock_guard lock(records_mutex);
    EXPECT_TRUE(records.empty()) << records.front();
    app.exit(0);
  });
  std::atomic<bool> ended{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !ended; ++i) std::this_thread::sleep_for(100ms);
    if (!ended) app.exit(1);
  });
  int code = orbit::run(app);
  ended = true;
  driver.join();
  watchdog.join();
  EXPECT_EQ(code, 0);
}

}  // namespace
