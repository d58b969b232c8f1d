// The place of the set-up hook in the event loop, built once per backend (headless and GTK):
// it runs before every task that was queued while the application was built, so that what
// a plug-in announces at build time reaches the listeners that the set-up hook registers.
// A backend that put the hook behind those tasks would lose, for instance, the deep link a
// program is started with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbit/app.h"
#include "step_trace.h"

namespace orbit {
namespace {

using namespace std::chrono_literals;

using Trace = testing::StepTrace;

// Queues a task and an event while the application is built, as the deep-link service
// queues the addresses a launch was given.
class Announcer final : public Plugin {
 public:
  explicit Announcer(Trace& trace) : m_trace(trace) {}
  std::string_view name() const override { return "announcer"; }
  Result<void> setup(App& app) override {
    app.post([this] { m_trace.add("queued task"); });
    app.post([handle = app] { handle.emit("announced", json::array({"first"})); });
    return {};
  }

 private:
  Trace& m_trace;
};

TEST(SetUpOrder, TheSetUpHookRunsBeforeTasksQueuedDuringTheBuild) {
  Trace trace;
  Builder builder(make_default_backend());
  builder.plugin(std::make_unique<Announcer>(trace));
  builder.setup([&](App& app) -> Result<void> {
    trace.add("set-up");
    app.listen("announced", [&](App& a, const json& payload) {
      trace.add("heard " + payload.dump());
      a.exit(0);
    });
    return {};
  });
  Context context;
  context.config.identifier = "org.orbit.set-up-order-test";
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app) << app.error().message;
  // A loop whose event was lost would never end by itself.
  app->runtime().spawn_after(10s, [handle = *app] { handle.exit(3); });
  EXPECT_EQ(run(*app), 0) << "the event announced during the build was lost";
  EXPECT_EQ(trace.steps(), (std::vector<std::string>{"set-up", "queued task", "heard [\"first\"]"}));
}

}  // namespace
}  // namespace orbit
