// When the builder makes the backend: after every plug-in's set-up, so that a plug-in that
// ends the process in its set-up (a second launch handing over) ends it before the toolkit
// is loaded; what was posted before goes to the backend in order, the default application
// menu reaches it, and a backend that cannot be made fails the build with its error.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "headless_backend.h"
#include "orbit/app.h"
#include "step_trace.h"

namespace orbit {
namespace {

using namespace std::chrono_literals;

using Trace = testing::StepTrace;

// Records its set-up and posts from it, on the building thread and from a thread of its own,
// while the backend does not exist yet; or fails its set-up.
class Recorder final : public Plugin {
 public:
  Recorder(std::string name, Trace& trace, bool fail = false) : m_name(std::move(name)), m_trace(trace), m_fail(fail) {}
  std::string_view name() const override { return m_name; }
  Result<void> setup(App& app) override {
    m_trace.add("set up " + m_name);
    if (m_fail) return Error("refused");
    app.post([this] { m_trace.add("task of " + m_name); });
    std::thread([app, this] { app.post([this] { m_trace.add("other thread's task of " + m_name); }); }).join();
    return {};
  }

 private:
  std::string m_name;
  Trace& m_trace;
  bool m_fail;
};

Context test_context() {
  Context context;
  context.config.identifier = "org.orbit.builder-test";
  context.config.product_name = "Probe";
  return context;
}

TEST(Builder, MakesTheBackendAfterEveryPlugInAndHandsItWhatWasPostedBefore) {
  Trace trace;
  headless::HeadlessBackend* made = nullptr;
  Builder builder(BackendFactory([&]() -> Result<std::unique_ptr<Backend>> {
    trace.add("backend made");
    auto backend = std::make_unique<headless::HeadlessBackend>();
    made = backend.get();
    return std::unique_ptr<Backend>(std::move(backend));
  }));
  builder.plugin(std::make_unique<Recorder>("first", trace));
  builder.plugin(std::make_unique<Recorder>("second", trace));
  builder.setup([&](App& app) -> Result<void> {
    trace.add("set-up hook");
    app.post([app] { app.exit(0); });
    return {};
  });
  auto app = builder.build(test_context());
  ASSERT_TRUE(app) << app.error().message;
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(&app->backend(), made);
  ASSERT_FALSE(made->app_menu().empty());
  EXPECT_EQ(made->app_menu().front().text, "Probe");

  app->runtime().spawn_after(10s, [handle = *app] { handle.exit(3); });
  EXPECT_EQ(run(*app), 0);
  EXPECT_EQ(trace.steps(), (std::vector<std::string>{"set up first", "set up second", "backend made", "set-up hook",
                                                   "task of first", "other thread's task of first", "task of second",
                                                   "other thread's task of second"}));
}

TEST(Builder, AFailedPlugInOrBackendFailsTheBuild) {
  struct Case {
    bool plugin_fails;
    const char* error;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {true, "plugin first: refused", {"set up first"}},
      {false, "backend: no display", {"set up first", "backend asked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Trace trace;
    Builder builder(BackendFactory([&]() -> Result<std::unique_ptr<Backend>> {
      trace.add("backend asked");
      return Error("no display");
    }));
    builder.plugin(std::make_unique<Recorder>("first", trace, c.plugin_fails));
    auto app = builder.build(test_context());
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().message, c.error);
    EXPECT_EQ(trace.steps(), c.steps);
  }
}

}  // namespace
}  // namespace orbit
