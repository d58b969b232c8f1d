// A page command's round trip in the real web view: an application built with the builder on
// the GTK backend opens one window on a page of the local origin, and the page calls an
// application command that resolves at once, one call after another, timing each call with
// performance.now(). Every call goes the whole way: the page's invoke, the bridge's scheme
// request, the command gate (with the program's own permission record), the application's
// command handler, the reply and the settled promise. Goal: a median under 1 ms.
//
// The page's clock may be coarse (engines round performance.now() to guard against timing
// attacks), so the page also times batches of calls and divides by the batch size; the
// benchmark reports the median of single calls, the median of the batch means, and the
// clock's step as the page sees it.
//
// Needs DISPLAY (xvfb-run) and a D-Bus session (dbus-run-session); without a display it skips.
// One application per process: run it with its one iteration. The bare program's page makes
// the same calls and is timed the same way, in the same run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "context/permissions.h"
#include "bench_page.h"
#include "orbit/app.h"
#include "summary_main.h"

namespace {

constexpr int kWarmUpCalls = 200;
constexpr int kSingleCalls = 1000;
constexpr int kBatches = 40;
constexpr int kBatchSize = 100;
constexpr auto kTimeLimit = std::chrono::seconds(120);

// The page: warms the path up, then times the calls and hands the numbers back through a
// last call. Any failure is reported the same way, so that the benchmark never waits blind.
constexpr std::string_view kPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>round trip</title></head>
<body><script>
(async function () {
  const ping = @PING@;
  const report = @REPORT@;
  try {
    for (let i = 0; i < @WARM@; ++i) await ping();
    const single = [];
    for (let i = 0; i < @SINGLE@; ++i) {
      const start = performance.now();
      await ping();
      single.push(performance.now() - start);
    }
    const batches = [];
    for (let b = 0; b < @BATCHES@; ++b) {
      const start = performance.now();
      for (let i = 0; i < @BATCH@; ++i) await ping();
      batches.push((performance.now() - start) / @BATCH@);
    }
    let step = 0, last = performance.now();
    for (let i = 0; i < 1000000 && step === 0; ++i) {
      const now = performance.now();
      if (now > last) step = now - last;
    }
    await report({ single: single, batches: batches, step: step });
  } catch (e) {
    report({ error: String(e) });
  }
})();
</script></body></html>)";

// The calls of the program's page go through the bridge; those of the bare program's page
// are the same cross-origin POSTs that the bridge sends, made by hand.
constexpr std::string_view kBridgeCalls[2] = {"() => __ORBIT__.core.invoke('bench_ping', {})",
                                              "(figures) => __ORBIT__.core.invoke('bench_result', figures)"};
constexpr std::string_view kBareCalls[2] = {
    "() => fetch('orbit-ipc://localhost/bench_ping', { method: 'POST', headers: { 'Content-Type': "
    "'application/json', 'Orbit-Invoke-Key': '0' }, body: '{}' }).then((r) => r.text()).then(JSON.parse)",
    "(figures) => fetch('orbit-ipc://localhost/bench_result', { method: 'POST', headers: { 'Content-Type': "
    "'application/json', 'Orbit-Invoke-Key': '0' }, body: JSON.stringify(figures) })"};

void replace_all(std::string& page, std::string_view token, std::string_view value) {
  for (size_t at = page.find(token); at != std::string::npos; at = page.find(token, at + value.size()))
    page.replace(at, token.size(), value);
}

std::string bench_page(const std::string_view (&calls)[2]) {
  std::string page(kPage);
  replace_all(page, "@PING@", calls[0]);
  replace_all(page, "@REPORT@", calls[1]);
  bench::fill(page, "@WARM@", kWarmUpCalls);
  bench::fill(page, "@SINGLE@", kSingleCalls);
  bench::fill(page, "@BATCHES@", kBatches);
  bench::fill(page, "@BATCH@", kBatchSize);
  return page;
}

// Serves the one page at the root of the local origin.

// What the page handed back, or why nothing came. Written on the main thread, read after the
// loop has ended.
struct Outcome {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::optional<orbit::json> result;
  std::string error;
};

std::vector<double> numbers(const orbit::json& list) {
  std::vector<double> out;
  if (!list.is_array()) return out;
  for (const auto& v : list)
    if (v.is_number()) out.push_back(v.get<double>());
  return out;
}

orbit::Context bench_context() {
  orbit::Context context;
  context.config.product_name = "Orbit round trip";
  context.config.version = "0.1.0";
  context.config.identifier = "com.halvenor.desktop.roundtrip-bench";
  context.package.name = context.config.product_name;
  context.permissions = halvenor::build_permission_record(HALVENOR_WEB_ORIGIN, HALVENOR_DEV_ORIGIN);
  context.assets = std::make_shared<bench::PageAssets>(bench_page(kBridgeCalls));
  return context;
}

// The measure of each benchmark, in µs, for the closing line.
double g_program_us = 0;
double g_bare_us = 0;
std::string g_summary;

constexpr std::string_view kBareMarker = "orbit-roundtrip-result ";

// What a page's figures come to.
struct Figures {
  double single_ms = 0, batch_ms = 0, step_ms = 0, measure_ms = 0;
  void count(benchmark::State& state) const {
    state.counters["median_single_us"] = single_ms * 1e3;
    state.counters["median_batch_mean_us"] = batch_ms * 1e3;
    state.counters["page_clock_step_us"] = step_ms * 1e3;
  }
};

Figures figures_of(const orbit::json& r) {
  Figures f;
  f.single_ms = bench::median(numbers(r.value("single", orbit::json::array())));
  f.batch_ms = bench::median(numbers(r.value("batches", orbit::json::array())));
  f.step_ms = r.value("step", 0.0);
  // The median of single calls is meaningful only when the page's clock is much finer than
  // a call; the batch means are the measure otherwise.
  f.measure_ms = f.step_ms > 0 && f.step_ms * 10 <= f.single_ms ? f.single_ms : f.batch_ms;
  return f;
}

void BM_PageCommandRoundTrip(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display: run under xvfb-run -a dbus-run-session");
    return;
  }
  for (auto _ : state) {
    auto outcome = std::make_shared<Outcome>();
    auto finish = [outcome](std::optional<orbit::json> result, std::string error) {
      std::lock_guard lock(outcome->mutex);
      if (outcome->finished) return;
      outcome->finished = true;
      outcome->result = std::move(result);
      outcome->error = std::move(error);
      outcome->done.notify_all();
    };

    orbit::Builder builder(orbit::make_default_backend());
    builder.invoke_handler([finish](orbit::App& app, const orbit::Invocation& call) {
      if (call.command() == "bench_ping") {
        call.resolve(nullptr);
        return true;
      }
      if (call.command() != "bench_result") return false;
      const auto* body = std::get_if<orbit::json>(&call.body());
      call.resolve(nullptr);
      if (!body || body->contains("error"))
        finish(std::nullopt, body ? body->value("error", "the page failed") : "the page sent no JSON");
      else
        finish(*body, "");
      app.exit(0);
      return true;
    });
    builder.setup([](orbit::App& app) -> orbit::Result<void> {
      orbit::WindowOptions options;
      options.label = "main";
      options.url = orbit::app_page_url("index.html");
      options.title = "Orbit round trip";
      ORBIT_TRY_VOID(app.create_window(std::move(options)));
      return {};
    });
    auto app = builder.build(bench_context());
    if (!app) {
      state.SkipWithError(("the application was not built: " + app.error().message).c_str());
      return;
    }

    // A page that never reports back must not hold the benchmark.
    std::atomic<bool> loop_over{false};
    std::thread watchdog([&, handle = *app] {
      std::unique_lock lock(outcome->mutex);
      if (outcome->done.wait_for(lock, kTimeLimit, [&] { return outcome->finished || loop_over.load(); })) return;
      lock.unlock();
      finish(std::nullopt, "the page did not report within the time limit");
      handle.exit(1);
    });
    orbit::run(*app);
    {
      std::lock_guard lock(outcome->mutex);
      loop_over = true;
      outcome->done.notify_all();
    }
    watchdog.join();

    std::lock_guard lock(outcome->mutex);
    if (!outcome->result) {
      state.SkipWithError(outcome->error.empty() ? "the page did not report" : outcome->error.c_str());
      return;
    }
    Figures f = figures_of(*outcome->result);
    state.SetIterationTime(f.measure_ms / 1e3);
    f.count(state);
    g_program_us = f.measure_ms * 1e3;
  }
}

BENCHMARK(BM_PageCommandRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same page and the same calls in the bare program (bare_roundtrip.c), a process of its
// own, run after the program's: the floor that the bridge, the gate and the dispatch add to.
void BM_BareSchemeRoundTrip(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display: run under xvfb-run -a dbus-run-session");
    return;
  }
  for (auto _ : state) {
    char path[] = "/tmp/orbit-roundtrip-page-XXXXXX";
    int fd = ::mkstemp(path);
    std::string page = bench_page(kBareCalls);
    bool written = fd >= 0 && ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
    if (fd >= 0) ::close(fd);
    if (!written) {
      state.SkipWithError("cannot write the bare program's page");
      return;
    }
    std::string command = "timeout 120 " BARE_ROUNDTRIP_PROGRAM " " + std::string(path);
    std::string line;
    if (FILE* out = ::popen(command.c_str(), "r")) {
      char buffer[1 << 16];
      while (std::fgets(buffer, sizeof buffer, out))
        if (std::string_view(buffer).starts_with(kBareMarker)) line = buffer + kBareMarker.size();
      ::pclose(out);
    }
    ::unlink(path);
    auto result = orbit::json::parse(line, nullptr, false);
    if (result.is_discarded() || !result.is_object() || result.contains("error")) {
      state.SkipWithError(("the bare program did not report: " + line).c_str());
      return;
    }
    Figures f = figures_of(result);
    state.SetIterationTime(f.measure_ms / 1e3);
    f.count(state);
    g_bare_us = f.measure_ms * 1e3;
  }
  if (g_program_us > 0 && g_bare_us > 0) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "round trip median %.1f us (goal < 1000 us), bare custom-scheme round trip %.1f us, ratio %.2f",
                  g_program_us, g_bare_us, g_program_us / g_bare_us);
    g_summary = line;
  }
}

BENCHMARK(BM_BareSchemeRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return bench::run_with_summary(argc, argv, g_summary); }
