// The local page origin's request handler on the embedded assets: every request decodes its
// asset anew, so this is the cost of one page or logo request. Goal: under 40 µs each on
// one core.
#include <benchmark/benchmark.h>

#include "context/assets.h"
#include "orbit/assets.h"

namespace {

void BM_LocalAssetResponse(benchmark::State& state, const char* address) {
  auto assets = halvenor::make_asset_provider();
  size_t bytes = 0;
  for (auto _ : state) {
    auto response = orbit::local_asset_response(address, orbit::kLocalOrigin, *assets);
    bytes = response.body.size();
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK_CAPTURE(BM_LocalAssetResponse, root, "orbit://localhost/")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LocalAssetResponse, logo, "orbit://localhost/logo.png")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
