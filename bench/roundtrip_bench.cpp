// A page command's round trip in the real web view: an application built with the builder on
// the GTK backend opens one window on a page of the local origin, and the page calls an
// application command that resolves at once, one call after another. Every call goes the
// whole way: the page's invoke, the bridge's scheme request, the command gate (with the
// program's own permission record), the application's command handler, the reply and the
// settled promise. Goals: a median under 1 ms, and at most 1.2 times the bare program's.
//
// The peer is the bare program (bare_roundtrip.c), whose page makes the same calls as
// cross-origin POSTs by hand. One application per process, so each side runs as a child
// process of its own (the program's side is this binary, started again with
// --program-round). The two alternate over several rounds in one run, so that a load on
// the machine that comes and goes meets both alike; the figure is the median of the
// per-round ratios, with their spread.
//
// The page's clock is coarse (WebKit rounds performance.now() to guard against timing
// attacks, to 1 ms here), so each reply carries the answering side's CLOCK_MONOTONIC
// stamp: one call's round trip is the distance between two consecutive replies' stamps,
// since the page sends the next call only once the reply of the last has settled.
//
// Needs DISPLAY (xvfb-run) and a D-Bus session (dbus-run-session); without a display it skips.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
constexpr int kCalls = 2000;
constexpr int kRounds = 9;
constexpr auto kTimeLimit = std::chrono::seconds(120);
constexpr std::string_view kProgramRound = "--program-round";
constexpr std::string_view kResultMarker = "orbit-roundtrip-result ";

// The page: warms the path up, then makes the calls and hands back the distances between
// consecutive replies' native stamps (µs) through a last call. Any failure is reported the
// same way, so that the benchmark never waits blind.
constexpr std::string_view kPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>round trip</title></head>
<body><script>
(async function () {
  const ping = @PING@;
  const report = @REPORT@;
  try {
    for (let i = 0; i < @WARM@; ++i) await ping();
    const stamps = [];
    const start = performance.now();
    for (let i = 0; i <= @CALLS@; ++i) stamps.push(Number(await ping()));
    const page_ms = performance.now() - start;
    const calls = [];
    for (let i = 1; i < stamps.length; ++i) calls.push((stamps[i] - stamps[i - 1]) / 1000);
    if (calls.some((c) => !(c > 0))) throw new Error("the replies carry no rising stamps");
    await report({ calls: calls, page_mean_us: page_ms * 1000 / @CALLS@ });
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
  bench::fill(page, "@CALLS@", kCalls);
  return page;
}

// What the page handed back, or why nothing came.
struct Outcome {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::optional<orbit::json> result;
  std::string error;
};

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

// The program's side of one round, in a process of its own: prints the page's figures after
// the result marker (or {"error": ...}) and gives the exit status.
int program_round() {
  auto print = [](const orbit::json& figures) {
    std::printf("%.*s%s\n", static_cast<int>(kResultMarker.size()), kResultMarker.data(), figures.dump().c_str());
    std::fflush(stdout);
  };
  if (!std::getenv("DISPLAY")) {
    print({{"error", "needs a display"}});
    return 1;
  }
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
      call.resolve(bench::monotonic_ns());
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
    print({{"error", "the application was not built: " + app.error().message}});
    return 1;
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
    print({{"error", outcome->error.empty() ? "the page did not report" : outcome->error}});
    return 1;
  }
  print(*outcome->result);
  return 0;
}

// Runs `command` and gives what it printed after the result marker, parsed.
orbit::json child_figures(const std::string& command) {
  std::string line;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buffer[1 << 16];
    while (std::fgets(buffer, sizeof buffer, out)) {
      std::string_view text(buffer);
      if (text.starts_with(kResultMarker)) line = std::string(text.substr(kResultMarker.size()));
      // A line longer than the buffer continues the result.
      else if (!line.empty() && line.back() != '\n') line += text;
    }
    ::pclose(out);
  }
  auto result = orbit::json::parse(line, nullptr, false);
  if (result.is_discarded() || !result.is_object()) return {{"error", "no result: " + line.substr(0, 200)}};
  return result;
}

std::vector<double> numbers(const orbit::json& list) {
  std::vector<double> out;
  if (!list.is_array()) return out;
  for (const auto& v : list)
    if (v.is_number()) out.push_back(v.get<double>());
  return out;
}

std::string g_self;
std::string g_summary;

// One side's figure of one round: the median call, in µs; 0 when the side failed.
double round_figure(const orbit::json& figures, std::string& error) {
  if (figures.contains("error")) {
    error = figures.value("error", std::string("failed"));
    return 0;
  }
  return bench::median(numbers(figures.value("calls", orbit::json::array())));
}

void BM_RoundTripAgainstBare(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display: run under xvfb-run -a dbus-run-session");
    return;
  }
  char path[] = "/tmp/orbit-roundtrip-page-XXXXXX";
  int fd = ::mkstemp(path);
  std::string page = bench_page(kBareCalls);
  bool written = fd >= 0 && ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  if (fd >= 0) ::close(fd);
  if (!written) {
    state.SkipWithError("cannot write the bare program's page");
    return;
  }
  const std::string program = "timeout 150 " + g_self + " " + std::string(kProgramRound);
  const std::string bare = "timeout 150 " BARE_ROUNDTRIP_PROGRAM " " + std::string(path);
  std::vector<double> programs, bares, ratios;
  std::string error;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && error.empty(); ++round) {
      // Alternate which side goes first, so that neither always meets a warmer machine.
      double p = 0, b = 0;
      if (round % 2 == 0) {
        p = round_figure(child_figures(program), error);
        b = round_figure(child_figures(bare), error);
      } else {
        b = round_figure(child_figures(bare), error);
        p = round_figure(child_figures(program), error);
      }
      if (p <= 0 || b <= 0) {
        if (error.empty()) error = "a round gave no figure";
        break;
      }
      programs.push_back(p);
      bares.push_back(b);
      ratios.push_back(p / b);
      std::fprintf(stderr, "round %d: program %.1f us, bare %.1f us, ratio %.3f\n", round + 1, p, b, p / b);
    }
  }
  ::unlink(path);
  if (!error.empty()) {
    state.SkipWithError(("a round failed: " + error).c_str());
    return;
  }
  std::sort(ratios.begin(), ratios.end());
  const double ratio = bench::median(ratios);
  state.SetIterationTime(bench::median(programs) / 1e6);
  state.counters["program_median_us"] = bench::median(programs);
  state.counters["bare_median_us"] = bench::median(bares);
  state.counters["ratio_median"] = ratio;
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
  char line[320];
  std::snprintf(line, sizeof line,
                "round trip median %.1f us (goal < 1000 us), bare custom-scheme round trip %.1f us; per-round ratio "
                "median %.3f, spread %.3f to %.3f over %zu rounds (goal at most 1.2)",
                bench::median(programs), bench::median(bares), ratio, ratios.front(), ratios.back(), ratios.size());
  g_summary = line;
}

BENCHMARK(BM_RoundTripAgainstBare)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && argv[1] == kProgramRound) return program_round();
  g_self = std::filesystem::read_symlink("/proc/self/exe").string();
  return bench::run_with_summary(argc, argv, g_summary);
}
