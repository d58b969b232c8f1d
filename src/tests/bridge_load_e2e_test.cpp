// The bridge under load, from a real page in the real WebKitGTK window: a burst of page calls
// of every kind, and a long run of navigations. Resident memory is read from /proc; the page
// calls run through the same gate and dispatcher as the program's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "context/app_context.h"
#include "orbit/app.h"
#include "page_assets.h"
#include "test_files.h"

using namespace std::chrono_literals;

namespace {

constexpr long kAllowedGrowthKib = 2 * 1024;

// Resident memory of this process (the shell's side of the bridge), in KiB, with the memory
// that the allocator holds free handed back first, so that a mark counts what is still in use
// rather than where the allocator's free lists happened to stand.
long resident_kib() {
  ::malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Runs the page in the main window until a test command ends the program; every other call
// goes to the shell's dispatcher. Standard error (the gate's lines about forged keys) is
// kept in `errors`. Returns the exit code: 1 when the page did not finish in time.
int run_page(const std::string& page, std::function<bool(orbit::App&, const orbit::Invocation&)> test_commands,
             std::chrono::seconds limit, std::string* errors = nullptr) {
  auto context = halvenor::build_app_context(std::make_shared<halvenor::testing::PageAssets>(page));
  if (!context) {
    ADD_FAILURE() << context.error().message;
    return -1;
  }
  context->config.identifier = "com.halvenor.desktop.bridge-load-e2e";

  const std::string err_path = "/tmp/halvenor-bridge-load-" + std::to_string(::getpid()) + ".err";
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int file = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, 2);
  ::close(file);

  orbit::Builder builder(orbit::make_default_backend());
  builder.invoke_handler([test_commands](orbit::App& app, const orbit::Invocation& call) {
    if (test_commands(app, call)) return true;
    return halvenor::command_dispatch(app, call);
  });
  builder.setup([](orbit::App& app) -> orbit::Result<void> {
    orbit::WindowOptions options;
    options.label = "main";
    options.url = orbit::app_page_url("index.html");
    options.title = "Bridge load";
    ORBIT_TRY_VOID(app.create_window(std::move(options)));
    return {};
  });
  auto app = builder.build(std::move(*context));
  int code = -1;
  if (app) {
    std::atomic<bool> ended{false};
    std::thread watchdog([&, handle = *app] {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
      if (!ended) handle.exit(1);
    });
    code = orbit::run(*app);
    ended = true;
    watchdog.join();
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  if (errors) {
    std::ifstream in(err_path);
    errors->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(err_path.c_str());
  if (!app) ADD_FAILURE() << app.error().message;
  return code;
}

bool wants_display() { return std::getenv("DISPLAY") != nullptr; }

// ---- A burst of page calls ------------------------------------------------------------------

constexpr int kCalls = 20000;
constexpr int kWarmUp = 2000;
constexpr const char* kForgedKey = "0123456789abcdef0123456789abcdef";

// The first 2,000 calls go at once and warm everything up; the rest follow in waves of
// @WAVE@ calls made at once, each wave once the last one has its answers. Every fifth call is
// refused as unknown, every fifth refused by the permission record, every fifth carries a
// forged key, and the rest are local commands: the shell's desktop_info and the test's echo,
// whose answer must be its own number.
constexpr const char* kBurstPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async function () {
  var core = window.__ORBIT__.core;
  var settled = 0, wrong = [];
  function bad(i, what) { if (wrong.length < 20) wrong.push(i + ": " + what); }
  async function one(i) {
    try {
      switch (i % 5) {
        case 0:
          try { await core.invoke("no_such_command", {}); bad(i, "resolved"); }
          catch (e) { if (String(e) !== "Command no_such_command not found") bad(i, String(e)); }
          break;
        case 1:
          try { await core.invoke("plugin:updater|check", {}); bad(i, "resolved"); }
          catch (e) { if (String(e) !== "Command plugin:updater|check not allowed by ACL") bad(i, String(e)); }
          break;
        case 2:
          var forged = await fetch("orbit-ipc://localhost/load_echo", { method: "POST",
            headers: { "Content-Type": "application/json", "Orbit-Invoke-Key": "@KEY@" },
            body: JSON.stringify({ id: i }) });
          var text = await forged.text();
          if (forged.status !== 204 || text !== "") bad(i, "forged call answered " + forged.status + " " + text);
          break;
        case 3:
          var echoed = await core.invoke("load_echo", { id: i });
          if (echoed !== i) bad(i, "echo " + JSON.stringify(echoed));
          break;
        default:
          var info = await core.invoke("desktop_info", {});
          if (!info || info.platform !== "macos") bad(i, "info " + JSON.stringify(info));
      }
    } catch (e) { bad(i, "threw " + e); }
    settled++;
  }
  function burst(from, to) {
    var all = [];
    for (var i = from; i < to; i++) all.push(one(i));
    return Promise.all(all);
  }
  await burst(0, @WARMUP@);
  await core.invoke("load_mark", {});
  for (var from = @WARMUP@; from < @CALLS@; from += @WAVE@) await burst(from, Math.min(from + @WAVE@, @CALLS@));
  await core.invoke("load_mark", {});
  await core.invoke("load_done", { settled: settled, wrong: wrong });
})();
</script></body></html>)HTML";

// Resident memory once it has stopped moving: the last of the readings 100 ms apart once five
// in a row lie within 64 KiB of each other (or after 5 s). The web view's first frames and the
// engine's answers to the last calls land in this process a moment after the page has its
// answers; a mark taken at once would count them on one side only.
long settled_resident_kib() {
  std::vector<long> readings;
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    readings.push_back(resident_kib());
    if (readings.size() >= 5) {
      auto last = readings.end() - 5;
      auto [low, high] = std::minmax_element(last, readings.end());
      if (*high - *low <= 64) break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(100ms);
  }
  return readings.back();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A burst of calls: each admitted one answered once, forged ones never; with `check_memory`,
// resident memory after the warm-up and after the last call within the allowed growth.
//
// Without the memory check the 18,000 calls after the warm-up go in one wave, the heaviest
// load on the bridge. With it they go in waves of the warm-up's size: memory after 18,000
// calls in flight at once stands higher for good than after 2,000 (the engine's tables and
// the heap grow to the largest load they have carried, and a second such wave adds nothing),
// so only waves that the warm-up has already carried measure what each call leaves behind.
void run_burst(bool check_memory) {
  const int wave = check_memory ? kWarmUp : kCalls - kWarmUp;
  std::string page = replaced(kBurstPage, "@KEY@", kForgedKey);
  page = replaced(page, "@WAVE@", std::to_string(wave));
  page = replaced(page, "@WARMUP@", std::to_string(kWarmUp));
  page = replaced(page, "@CALLS@", std::to_string(kCalls));

  std::mutex m;
  std::vector<int> echoes(kCalls, 0);
  std::vector<long> marks;
  std::optional<orbit::json> done;
  std::string errors;
  const int code = run_page(
      page,
      [&](orbit::App& app, const orbit::Invocation& call) {
        const auto* body = std::get_if<orbit::json>(&call.body());
        if (call.command() == "load_echo") {
          const int id = body ? body->value("id", -1) : -1;
          {
            std::lock_guard lock(m);
            if (id >= 0 && id < kCalls) ++echoes[id];
          }
          call.resolve(id);
        } else if (call.command() == "load_mark") {
          // Settles on a worker: the main loop goes on taking in what the engine still sends.
          app.runtime().spawn([&m, &marks, responder = call.responder()] {
            const long kib = settled_resident_kib();
            {
              std::lock_guard lock(m);
              marks.push_back(kib);
            }
            responder.resolve(nullptr);
          });
        } else if (call.command() == "load_done") {
          {
            std::lock_guard lock(m);
            if (body) done = *body;
          }
          call.resolve(nullptr);
          app.runtime().spawn_after(300ms, [app] { app.exit(0); });
        } else {
          return false;
        }
        return true;
      },
      180s, &errors);

  ASSERT_EQ(code, 0) << "the page never finished";
  std::lock_guard lock(m);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["settled"], kCalls) << "every call the page made settles";
  EXPECT_EQ((*done)["wrong"], orbit::json::array()) << done->dump();
  for (int i = 0; i < kCalls; ++i) {
    // Admitted echoes reach the handler exactly once; forged ones never.
    const int expected = i % 5 == 3 ? 1 : 0;
    ASSERT_EQ(echoes[i], expected) << "call " << i;
  }
  size_t forged_lines = 0;
  for (size_t at = errors.find(kForgedKey); at != std::string::npos; at = errors.find(kForgedKey, at + 1))
    ++forged_lines;
  EXPECT_EQ(forged_lines, static_cast<size_t>(kCalls / 5));
  ASSERT_EQ(marks.size(), 2u);
  if (!check_memory) return;
  EXPECT_LE(marks[1] - marks[0], kAllowedGrowthKib)
      << "resident memory after " << kWarmUp << " calls: " << marks[0] << " KiB, after " << kCalls << ": " << marks[1]
      << " KiB";
}

TEST(BridgeLoadE2E, ABurstOfCallsIsAnsweredOnceEachAndForgedKeysNever) {
  if (!wants_display()) GTEST_SKIP() << "needs a display (Xvfb)";
  run_burst(false);
}

// The engine's own heap in this process (WebKit's allocator) keeps a share of the pages it
// has freed for reuse, and that share differs by some megabytes from one settled mark to the
// next while the memory in use stays the same, which the allowed 2 MB cannot absorb. The
// burst is therefore measured in a run of this test's own program in which the engine
// allocates from the C library's heap (its switch `Malloc=1`), whose free memory
// `malloc_trim` hands back before each mark: what stays resident is then what the shell and
// the engine still hold.
constexpr const char* kSystemHeapSwitch = "Malloc";

bool on_system_heap() {
  const char* value = std::getenv(kSystemHeapSwitch);
  return value && std::string_view(value) == "1";
}

// Runs this test alone in a new process of this program with the engine on the C library's
// heap; gives its wait status and leaves its output in `output`.
int run_on_system_heap(const std::string& test, std::string& output) {
  const std::string out_path = "/tmp/halvenor-bridge-load-" + std::to_string(::getpid()) + ".child";
  std::vector<std::string> argv = {"/proc/self/exe", "--gtest_filter=BridgeLoadE2E." + test};
  std::string heap = std::string(kSystemHeapSwitch) + "=1";
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(std::string(kSystemHeapSwitch) + "=")) envp.push_back(*e);
  envp.push_back(heap.data());
  envp.push_back(nullptr);
  int status = -1;
  const pid_t child = orbit::testing::spawn_with_output(argv, envp.data(), out_path);
  if (child > 0) ::waitpid(child, &status, 0);
  std::ifstream in(out_path);
  output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::remove(out_path.c_str());
  return status;
}

TEST(BridgeLoadE2E, ABurstOfCallsKeepsResidentMemoryFlat) {
  if (!wants_display()) GTEST_SKIP() << "needs a display (Xvfb)";
  if (on_system_heap()) {
    run_burst(true);
    return;
  }
  std::string output;
  const int status = run_on_system_heap("ABurstOfCallsKeepsResidentMemoryFlat", output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

// ---- Navigations ----------------------------------------------------------------------------

constexpr int kNavigations = 1000;
constexpr int kBaseline = 100;

// Each document listens for one event, reports, and replaces itself with the next.
constexpr const char* kNavigationPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async function () {
  var core = window.__ORBIT__.core;
  var n = Number(new URLSearchParams(location.search).get("n") || "0");
  var refused = null;
  try {
    await core.invoke("plugin:event|listen",
                      { event: "load-probe", target: { kind: "Any" }, handler: core.transformCallback(function () {}) });
  } catch (e) { refused = String(e); }
  var next = await core.invoke("nav_step", { n: n, refused: refused });
  if (next) location.replace("index.html?n=" + (n + 1));
})();
</script></body></html>)HTML";

struct NavigationRun {
  int code = -1;
  int last = -1;
  long baseline_kib = 0, final_kib = 0;
  size_t baseline_listeners = 0, final_listeners = 0;
  std::string listen_refused;
};

NavigationRun navigate_many() {
  NavigationRun run;
  std::mutex m;
  run.code = run_page(
      kNavigationPage,
      [&](orbit::App& app, const orbit::Invocation& call) {
        if (call.command() != "nav_step") return false;
        const auto* body = std::get_if<orbit::json>(&call.body());
        const int n = body ? body->value("n", -1) : -1;
        {
          std::lock_guard lock(m);
          run.last = n;
          if (body && body->contains("refused") && (*body)["refused"].is_string())
            run.listen_refused = (*body)["refused"].get<std::string>();
          if (n == kBaseline) {
            run.baseline_kib = resident_kib();
            run.baseline_listeners = app.listener_count("load-probe");
          } else if (n == kNavigations) {
            run.final_kib = resident_kib();
            run.final_listeners = app.listener_count("load-probe");
          }
        }
        call.resolve(n < kNavigations);
        if (n >= kNavigations) app.runtime().spawn_after(100ms, [app] { app.exit(0); });
        return true;
      },
      300s);
  return run;
}

TEST(BridgeLoadE2E, AThousandNavigationsKeepResidentMemoryFlat) {
  if (!wants_display()) GTEST_SKIP() << "needs a display (Xvfb)";
  const NavigationRun run = navigate_many();
  ASSERT_EQ(run.code, 0) << "the navigations stopped after document " << run.last;
  EXPECT_LE(run.final_kib - run.baseline_kib, kAllowedGrowthKib)
      << "resident memory after " << kBaseline << " navigations: " << run.baseline_kib << " KiB, after "
      << kNavigations << ": " << run.final_kib << " KiB";
}

// A document's listeners go with the document: a thousand documents that each listen leave
// the count where the first left it.
TEST(BridgeLoadE2E, AThousandNavigationsKeepTheListenerCountFlat) {
  if (!wants_display()) GTEST_SKIP() << "needs a display (Xvfb)";
  const NavigationRun run = navigate_many();
  ASSERT_EQ(run.code, 0) << "the navigations stopped after document " << run.last;
  ASSERT_EQ(run.listen_refused, "");
  EXPECT_EQ(run.baseline_listeners, 1u);
  EXPECT_EQ(run.final_listeners, 1u) << "listeners of earlier documents are still registered";
}

}  // namespace
