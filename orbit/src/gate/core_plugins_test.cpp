#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core_plugins.h"
#include "headless_backend.h"
#include "orbit/gate.h"

namespace {

using orbit::json;

TEST(PathFunctions, Table) {
  struct Case {
    const char* path;
    const char* basename;  // null: error
    const char* dirname;
    const char* extname;
    const char* normalized;
    bool absolute;
  };
  const Case cases[] = {
      {"/a/b/c.txt", "c.txt", "/a/b", "txt", "/a/b/c.txt", true},
      {"a/b/", "b", "a", nullptr, "a/b", false},
      {"/", nullptr, nullptr, nullptr, "/", true},
      {"", nullptr, nullptr, nullptr, ".", false},
      {"file", "file", "", nullptr, "file", false},
      {".bashrc", ".bashrc", "", nullptr, ".bashrc", false},
      {"a/../..", nullptr, "a/..", nullptr, "..", false},
      {"/x/./y//z/../w.tar.gz", "w.tar.gz", "/x/y/z/..", "gz", "/x/y/w.tar.gz", true},
      {"/../a", "a", "/..", nullptr, "/a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto b = orbit::path::basename(c.path, std::nullopt);
    auto d = orbit::path::dirname(c.path);
    auto e = orbit::path::extname(c.path);
    if (c.basename) EXPECT_EQ(b.value_or("<error>"), c.basename); else EXPECT_FALSE(b.ok());
    if (c.dirname) EXPECT_EQ(d.value_or("<error>"), c.dirname); else EXPECT_FALSE(d.ok());
    if (c.extname) EXPECT_EQ(e.value_or("<error>"), c.extname); else EXPECT_FALSE(e.ok());
    EXPECT_EQ(orbit::path::normalize(c.path), c.normalized);
    EXPECT_EQ(orbit::path::is_absolute(c.path), c.absolute);
  }
  EXPECT_EQ(*orbit::path::basename("/a/report.txt", std::string_view(".txt")), "report");
  EXPECT_EQ(orbit::path::join({"a", "b/", "../c", "d.txt"}), "a/c/d.txt");
  EXPECT_EQ(orbit::path::join({"a", "/abs", "x"}), "/abs/x");
  EXPECT_EQ(orbit::path::join({}), ".");
}

// Every command of the nine core groups, granted to the local page in "main".
std::shared_ptr<const orbit::acl::Record> grant_all() {
  orbit::acl::Catalogue catalogue;
  orbit::acl::Manifest m;
  const std::pair<const char*, std::vector<const char*>> groups[] = {
      {"core:app", {"version", "name", "identifier", "bundle_type", "platform_version", "supports_multiple_windows",
                    "register_listener"}},
      {"core:event", {"listen", "unlisten", "emit", "emit_to"}},
      {"core:path", {"basename", "join", "is_absolute", "resolve"}},
      {"core:window", {"title", "is_maximized", "is_visible", "inner_size", "outer_position", "scale_factor",
                       "get_all_windows", "internal_toggle_maximize", "available_monitors", "primary_monitor",
                       "monitor_from_point", "current_monitor", "activity_name", "scene_identifier", "theme"}},
      {"core:tray", {"new"}},
  };
  orbit::acl::Capability cap{"all", {"main"}, {}, true, {}, {}};
  for (const auto& [key, commands] : groups) {
    orbit::acl::Manifest manifest;
    for (const char* c : commands) {
      std::string id = std::string("allow-") + c;
      manifest.permissions[id] = orbit::acl::Permission{id, {c}, {}, {}, {}, {}, {}};
      cap.permissions.push_back(std::string(key) + ":" + id);
    }
    catalogue[key] = std::move(manifest);
  }
  return *orbit::acl::resolve(std::move(catalogue), std::vector<orbit::acl::Capability>{cap});
}

class CorePlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    orbit::Context context;
    context.config.identifier = "com.example.core-plugins";
    context.config.product_name = "Example";
    context.package.version = *orbit::SemVer::parse("1.2.3");
    context.permissions = grant_all();
    auto harness = orbit::headless::Harness::start(
        [](orbit::Builder& builder) {
          builder.setup([](orbit::App& app) -> orbit::Result<void> {
            orbit::WindowOptions options;
            options.label = "main";
            options.url = "orbit://localhost/";
            options.title = "Main title";
            options.width = 1000;
            options.height = 700;
            auto window = app.create_window(std::move(options));
            if (!window) return window.error();
            return {};
          });
        },
        std::move(context));
    ASSERT_TRUE(harness) << harness.error().message;
    m_harness = std::move(*harness);
  }
  void TearDown() override {
    if (!m_harness) return;
    m_harness->app().exit(0);
    m_harness->wait_exit();
  }

  orbit::headless::PageReply call(const std::string& command, json args = json::object()) {
    auto reply = m_harness->backend().page_call("main", "orbit://localhost", command, std::move(args));
    EXPECT_TRUE(reply.has_value()) << command;
    return reply.value_or(orbit::headless::PageReply{false, json("<no reply>")});
  }

  std::unique_ptr<orbit::headless::Harness> m_harness;
};

TEST_F(CorePlugins, AnswerTheirCommandsOrLeaveThemToTheGate) {
  struct Case {
    const char* command;
    json args;
    bool ok;
    json value;
  };
  const Case cases[] = {
      {"plugin:app|version", json::object(), true, "1.2.3"},
      {"plugin:app|name", json::object(), true, "Example"},
      {"plugin:app|identifier", json::object(), true, "com.example.core-plugins"},
      {"plugin:app|platform_version", json::object(), true, std::string(orbit::kOrbitVersion)},
      {"plugin:app|supports_multiple_windows", json::object(), true, true},
      {"plugin:app|bundle_type", json::object(), true, nullptr},
      {"plugin:app|register_listener", json::object(), false, "Command register_listener not found"},
      {"plugin:path|basename", {{"path", "/a/b.txt"}}, true, "b.txt"},
      {"plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, true, "b"},
      {"plugin:path|basename", json::object(), false,
       "invalid args `path` for command `basename`: command basename missing required key path"},
      {"plugin:path|join", {{"paths", {"a", "b"}}}, true, "a/b"},
      {"plugin:path|is_absolute", {{"path", "/x"}}, true, true},
      {"plugin:path|resolve", {{"paths", {"a"}}}, false, "Command resolve not found"},
      {"plugin:window|title", json::object(), true, "Main title"},
      {"plugin:window|title", {{"label", nullptr}}, true, "Main title"},
      {"plugin:window|title", {{"label", "main"}}, true, "Main title"},
      {"plugin:window|title", {{"label", "gone"}}, false, "window not found"},
      {"plugin:window|title", {{"label", 5}}, false,
       "invalid args `label` for command `title`: invalid type: integer `5`, expected a string"},
      {"plugin:window|is_maximized", {{"label", "main"}}, true, false},
      {"plugin:window|is_visible", json::object(), true, true},
      {"plugin:window|get_all_windows", json::object(), true, json::array({"main"})},
      {"plugin:window|inner_size", json::object(), true, {{"width", 1000}, {"height", 700}}},
      {"plugin:window|scale_factor", json::object(), true, 1.0},
      {"plugin:window|monitor_from_point", {{"x", -50000}, {"y", 0}}, true, nullptr},
      {"plugin:window|monitor_from_point", {{"x", 1}}, false,
       "invalid args `y` for command `monitor_from_point`: command monitor_from_point missing required key y"},
      {"plugin:window|activity_name", {{"label", "main"}}, false, "Command activity_name not found"},
      {"plugin:window|scene_identifier", {{"label", "main"}}, false, "Command scene_identifier not found"},
      {"plugin:window|theme", json::object(), false, "Command theme not found"},
      {"plugin:tray|new", json::object(), false, "Command new not found"},
      {"plugin:event|emit", {{"event", "bad name!"}}, false,
       "only alphanumeric, '-', '/', ':', '_' permitted for event names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
    auto reply = call(c.command, c.args);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.value, c.value);
  }
}

TEST_F(CorePlugins, ToggleMaximizeFlipsTheWindow) {
  EXPECT_TRUE(call("plugin:window|internal_toggle_maximize").ok);
  EXPECT_EQ(call("plugin:window|is_maximized").value, json(true));
  EXPECT_TRUE(call("plugin:window|internal_toggle_maximize").ok);
  EXPECT_EQ(call("plugin:window|is_maximized").value, json(false));
}

TEST_F(CorePlugins, PageEventsReachApplicationListenersAndPagesRemoveOnlyTheirOwn) {
  orbit::App& app = m_harness->app();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json> payloads;
  auto wait_for_count = [&](size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return payloads.size() >= n; });
  };
  uint64_t own = app.listen("status-changed", [&](orbit::App&, const json& payload) {
    std::lock_guard lock(mutex);
    payloads.push_back(payload);
    changed.notify_all();
  });

  EXPECT_TRUE(call("plugin:event|emit", {{"event", "status-changed"}, {"payload", {{"n", 1}}}}).ok);
  ASSERT_TRUE(wait_for_count(1));
  EXPECT_EQ(payloads[0], (json{{"n", 1}}));

  // The application's own listener is out of a page's reach: it still hears the next event.
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "status-changed"}, {"eventId", own}}).ok);
  EXPECT_TRUE(call("plugin:event|emit_to", {{"target", "main"}, {"event", "status-changed"}}).ok);
  ASSERT_TRUE(wait_for_count(2));
  EXPECT_EQ(payloads[1], json(nullptr));
  app.unlisten(own);

  auto listened = call("plugin:event|listen", {{"event", "x"}, {"target", {{"kind", "Any"}}}, {"handler", 7}});
  ASSERT_TRUE(listened.ok);
  ASSERT_TRUE(listened.value.is_number_unsigned());
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "x"}, {"eventId", listened.value}}).ok);
  auto bad = call("plugin:event|listen", {{"event", "x"}, {"handler", -1}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, json("invalid args `handler` for command `listen`: invalid value: integer `-1`, expected u32"));
}

}  // namespace
