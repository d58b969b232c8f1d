// The command gate per call, in process on one core, with the program's own permission
// record: a trivial application command from the local page (decided and dispatched), and a
// plug-in command from a remote page that no entry admits (refused). Goal: under 2 µs each.
#include <benchmark/benchmark.h>

#include "context/permissions.h"
#include "orbit/gate.h"

namespace {

constexpr const char* kKey = "00112233445566778899aabbccddeeff";

struct Fixture {
  Fixture()
      : gate(*halvenor::resolve_permission_record(HALVENOR_WEB_ORIGIN, HALVENOR_DEV_ORIGIN), kKey),
        app(nullptr),
        local(*orbit::Url::parse("orbit://localhost/index.html")),
        remote(*orbit::Url::parse("https://elsewhere.example.com/page")) {
    for (auto& plugin : orbit::make_core_plugins()) plugins.add(std::move(plugin));
    plugins.add(orbit::make_channel_plugin());
    handler = [](orbit::App&, const orbit::Invocation& call) {
      if (call.command() != "desktop_info") return false;
      call.resolve(nullptr);
      return true;
    };
  }

  orbit::PageCall make_call(const orbit::Url& origin, const char* command, int64_t& answered) const {
    orbit::PageCall call;
    call.command = command;
    call.bridge_key = kKey;
    call.origin = origin;
    call.webview_label = "main";
    call.window_label = "main";
    call.body = orbit::json::object();
    call.responder = orbit::Responder([&answered](bool, const orbit::ordered_json&) { ++answered; });
    return call;
  }

  orbit::Gate gate;
  orbit::App app;
  orbit::PluginRegistry plugins;
  orbit::CommandHandler handler;
  orbit::Url local;
  orbit::Url remote;
};

void run(benchmark::State& state, bool from_local) {
  Fixture f;
  int64_t answered = 0;
  const orbit::Url& origin = from_local ? f.local : f.remote;
  const char* command = from_local ? "desktop_info" : "plugin:window|title";
  for (auto _ : state) f.gate.handle(f.app, f.make_call(origin, command, answered), f.plugins, f.handler);
  if (answered != state.iterations()) state.SkipWithError("a call went unanswered");
  state.SetItemsProcessed(state.iterations());
}

void BM_LocalAppCommand(benchmark::State& state) { run(state, true); }
void BM_RefusedRemoteCall(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_LocalAppCommand);
BENCHMARK(BM_RefusedRemoteCall);

}  // namespace

BENCHMARK_MAIN();
