// Resource handles do not leak: a page in the real web view makes and closes 10,000 images
// and then 10,000 menu items, through the page API, the bridge, the command gate (with the
// program's own permission record) and the core plug-ins. The shell's resident memory is
// read in the shell's own process after the first 1,000 of each kind and after the last
// close. Goal: the last figure within 2 MB of the one after the first 1,000.
//
// Needs DISPLAY (xvfb-run) and a D-Bus session (dbus-run-session); without a display it skips.
// One application per process: run it with its one iteration.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "context/page_scripts.h"
#include "context/permissions.h"
#include "bench_page.h"
#include "orbit/app.h"
#include "summary_main.h"

namespace {

constexpr int kCount = 10000;
constexpr int kFirst = 1000;
constexpr auto kTimeLimit = std::chrono::seconds(600);

// Each image is 16 x 16 pixels, 1 KiB of RGBA, sent as the page API sends it.
constexpr std::string_view kPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>resources</title></head>
<body><script>
(async function () {
  const O = window.__ORBIT__;
  const mark = (kind, made) => O.core.invoke('bench_mark', { kind: kind, made: made });
  try {
    const pixels = new Uint8Array(16 * 16 * 4).fill(200);
    for (let i = 1; i <= @COUNT@; ++i) {
      const image = await O.image.Image.new(pixels, 16, 16);
      await image.close();
      if (i === @FIRST@ || i === @COUNT@) await mark('image', i);
    }
    for (let i = 1; i <= @COUNT@; ++i) {
      const item = await O.menu.MenuItem.new({ text: 'Item ' + i, accelerator: 'CmdOrCtrl+K' });
      await item.close();
      if (i === @FIRST@ || i === @COUNT@) await mark('menu_item', i);
    }
    await O.core.invoke('bench_done', {});
  } catch (e) {
    O.core.invoke('bench_done', { error: String(e) });
  }
})();
</script></body></html>)";

std::string bench_page() {
  std::string page(kPage);
  bench::fill(page, "@COUNT@", kCount);
  bench::fill(page, "@FIRST@", kFirst);
  return page;
}


// The resident memory of this process in bytes, from /proc/self/statm.
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

std::string g_summary;

void BM_PageResourcesMadeAndClosed(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display: run under xvfb-run -a dbus-run-session");
    return;
  }
  for (auto _ : state) {
    std::mutex mutex;
    std::map<std::string, double> rss;  // "<kind>@<made>" -> bytes
    std::optional<std::string> error;
    std::atomic<bool> done{false};
    auto started = std::chrono::steady_clock::now();
    double seconds = 0;

    orbit::Builder builder(orbit::make_default_backend());
    builder.invoke_handler([&](orbit::App& app, const orbit::Invocation& call) {
      const auto* body = std::get_if<orbit::json>(&call.body());
      if (call.command() == "bench_mark" && body) {
        std::lock_guard lock(mutex);
        rss[body->value("kind", "") + "@" + std::to_string(body->value("made", 0))] = resident_bytes();
        call.resolve(nullptr);
        return true;
      }
      if (call.command() != "bench_done") return false;
      call.resolve(nullptr);
      {
        std::lock_guard lock(mutex);
        if (body && body->contains("error")) error = body->value("error", "the page failed");
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      }
      done = true;
      app.exit(0);
      return true;
    });
    builder.setup([](orbit::App& app) -> orbit::Result<void> {
      orbit::WindowOptions options;
      options.label = "main";
      options.url = orbit::app_page_url("index.html");
      options.title = "Resources";
      ORBIT_TRY_VOID(app.create_window(std::move(options)));
      return {};
    });
    orbit::Context context;
    context.config.product_name = "Orbit resources";
    context.config.version = "0.1.0";
    context.config.identifier = "com.halvenor.desktop.resources-bench";
    context.permissions = halvenor::build_permission_record(HALVENOR_WEB_ORIGIN, HALVENOR_DEV_ORIGIN);
    context.page_scripts = halvenor::page_scripts();
    context.assets = std::make_shared<bench::PageAssets>(bench_page());
    auto app = builder.build(std::move(context));
    if (!app) {
      state.SkipWithError(("the application was not built: " + app.error().message).c_str());
      return;
    }
    std::thread watchdog([&, handle = *app] {
      auto end = std::chrono::steady_clock::now() + kTimeLimit;
      while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) {
        std::lock_guard lock(mutex);
        error = "the page did not finish within the time limit";
        handle.exit(1);
      }
    });
    orbit::run(*app);
    done = true;
    watchdog.join();

    std::lock_guard lock(mutex);
    if (error) {
      state.SkipWithError(error->c_str());
      return;
    }
    const double mib = 1024.0 * 1024.0;
    double first = rss["image@" + std::to_string(kFirst)];
    double images = rss["image@" + std::to_string(kCount)];
    double items_first = rss["menu_item@" + std::to_string(kFirst)];
    double last = rss["menu_item@" + std::to_string(kCount)];
    state.SetIterationTime(seconds);
    state.counters["rss_after_first_1000_MiB"] = first / mib;
    state.counters["rss_after_last_close_MiB"] = last / mib;
    state.counters["growth_MiB"] = (last - first) / mib;
    char line[512];
    std::snprintf(line, sizeof line,
                  "resident memory: %.2f MiB after the first %d images, %.2f MiB after %d, %.2f MiB after the first "
                  "%d menu items, %.2f MiB after the last close; growth %.2f MiB (goal <= 2 MiB); %.1f s for %d calls",
                  first / mib, kFirst, images / mib, kCount, items_first / mib, kFirst, last / mib,
                  (last - first) / mib, seconds, kCount * 4);
    g_summary = line;
  }
}

BENCHMARK(BM_PageResourcesMadeAndClosed)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return bench::run_with_summary(argc, argv, g_summary); }
