// The updater on loopback: download throughput against the curl tool on the same server,
// the whole check-download-verify-install of an 80 MB package (goal: under 1.5 s), and the
// peak memory of a whole update in a fresh process (goal: the package size plus 32 MB).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>

#include "orbit/services/updater.h"
#include "testing/fixtures.h"
#include "testing/https_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace orbit;
using orbit::testing::TempDir;
using orbit::testing::TestRequest;
using orbit::testing::TestResponse;

// 80,000,000 bytes, decimal, of random content for the bundle; the package ends slightly larger
// because of archive headers.
constexpr std::size_t kPayload = 80u * 1000u * 1000u;
// 32 MiB, i.e. 33,554,432 bytes of headroom added to the package size for the memory limit.
constexpr std::size_t kSlack = 32u * 1024u * 1024u;

// Fixture shared by all benchmarks. Members are initialised in declaration order, so dir must stay
// first: certificates and key are created inside dir.path().
struct World {
  TempDir dir;
  orbit::testing::TestCertificates certificates = orbit::testing::make_test_certificates(dir.path());
  orbit::testing::MinisignKey key = orbit::testing::make_minisign_key(dir.path());
  std::unique_ptr<orbit::testing::HttpsServer> server;
  // Held by shared_ptr so the route lambda can keep its own reference while the benchmarks read
  // its size.
  std::shared_ptr<std::vector<uint8_t>> package;
  std::string signature;
  std::string manifest_url;

  World() {
    ::setenv("SSL_CERT_FILE", certificates.ca.c_str(), 1);
    fs::path content = dir.path() / "content";
    orbit::testing::make_fake_bundle(content, "halvenor", "#!/bin/sh\necho new\n");
    fs::create_directories(content / "Contents" / "Resources");
    {
      // Random bytes do not compress, so the package is as large as its content.
      std::mt19937_64 random(7);
      // 80,000,000 / 8 = 10,000,000 words of 8 bytes; the fixed seed gives the same content on
      // every run.
      std::vector<uint64_t> blob(kPayload / 8);
      for (auto& word : blob) word = random();
      // The temporary stream is flushed and closed at the end of this statement, before
      // pack_folder reads the folder.
      std::ofstream(content / "Contents" / "Resources" / "blob", std::ios::binary)
          .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size() * 8));
    }
    package = std::make_shared<std::vector<uint8_t>>(orbit::testing::pack_folder(content, "Halvenor.app"));
    // The unpacked content is dropped; only the in-memory package and its file copy remain.
    fs::remove_all(content);
    fs::path file = dir.path() / "pkg.tar.gz";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(package->data()), static_cast<std::streamsize>(package->size()));
    // The signature covers the exact bytes the server later serves, since both come from the same
    // vector.
    signature = orbit::testing::sign_file(key, file);

    server = std::make_unique<orbit::testing::HttpsServer>(certificates.certificate, certificates.key);
    auto served = package;
    server->route("/pkg.tar.gz", [served](const TestRequest&) { return TestResponse::bytes(served); });
    // Version 0.2.0 is newer than the 0.1.0 that find_update claims, so every check offers this
    // package.
    std::string body = json{{"version", "0.2.0"},
                            {"platforms",
                             {{"darwin-x86_64-app", {{"url", server->url("/pkg.tar.gz")}, {"signature", signature}}}}}}
                           .dump();
    server->route("/latest.json", [body](const TestRequest&) { return TestResponse::text(200, "OK", body); });
    manifest_url = server->url("/latest.json");
  }
};

// Built lazily on first use, so the child process, which main dispatches before any benchmark
// runs, never generates the package or starts the server.
World& world() {
  static World instance;
  return instance;
}

// Runs one update check as version 0.1.0, with the executable inside the given bundle; a check
// that succeeds but offers nothing becomes an error.
Result<Update> find_update(const std::string& manifest_url, const std::string& pubkey, const fs::path& bundle,
                           const fs::path& temp) {
  UpdaterBuilder builder(UpdaterConfig{{manifest_url}, pubkey}, *SemVer::parse("0.1.0"));
  builder.executable_path(bundle / "Contents" / "MacOS" / "halvenor").temp_dir(temp);
  ORBIT_TRY(UpdateChecker checker, builder.build());
  ORBIT_TRY(auto found, checker.check());
  if (!found) return make_error("no update offered");
  return std::move(*found);
}

// Best of three curl runs. Any non-zero exit returns 0 at once, even after earlier successes, and
// the caller reads 0 as no curl figures.
double seconds_of_curl_tool(const std::string& url) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    int status = orbit::testing::run_tool({"curl", "-sS", "-o", "/dev/null", url});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) return 0;
    best = std::min(best, took);
  }
  return best;
}

void BM_DownloadAgainstCurlTool(benchmark::State& state) {
  World& w = world();
  TempDir scratch;
  fs::path bundle = scratch.path() / "Halvenor.app";
  orbit::testing::make_fake_bundle(bundle, "halvenor", "#!/bin/sh\n");
  // The check runs once; every timed iteration downloads again through the same Update.
  auto update = find_update(w.manifest_url, w.key.public_key_base64, bundle, scratch.path());
  if (!update) {
    state.SkipWithError(update.error().text().c_str());
    return;
  }
  double best = 1e9;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto bytes = update->download();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A size that differs from the served package is treated as a failed download.
    if (!bytes || bytes->size() != w.package->size()) {
      state.SkipWithError("download failed");
      return;
    }
    best = std::min(best, took);
    // With UseManualTime only this span counts, so the check above and the bookkeeping below are
    // excluded.
    state.SetIterationTime(took);
  }
  // Five iterations times the package size, e.g. 5 × ~80 MB ≈ 400 MB reported.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.package->size()));
  // The curl tool reads CURL_CA_BUNDLE, not SSL_CERT_FILE.
  ::setenv("CURL_CA_BUNDLE", w.certificates.ca.c_str(), 1);
  double curl = seconds_of_curl_tool(w.server->url("/pkg.tar.gz"));
  // Decimal megabytes per second from the best run, e.g. 80 MB in 0.4 s gives 200.
  state.counters["orbit_MBps"] = static_cast<double>(w.package->size()) / best / 1e6;
  if (curl > 0) {
    state.counters["curl_tool_MBps"] = static_cast<double>(w.package->size()) / curl / 1e6;
    // Above 1 means the updater was faster: curl 0.5 s against 0.4 s gives 1.25.
    state.counters["ratio_to_curl_tool"] = curl / best;  // goal: at least 0.8
  }
}
BENCHMARK(BM_DownloadAgainstCurlTool)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WholeUpdate80MB(benchmark::State& state) {
  World& w = world();
  TempDir scratch;
  fs::path bundle = scratch.path() / "Applications" / "Halvenor.app";
  fs::path temp = scratch.path() / "tmp";
  fs::create_directories(temp);
  for (auto _ : state) {
    // Recreating the old bundle is left out of the measurement; the check, download, verification
    // and install are all timed.
    state.PauseTiming();
    fs::remove_all(bundle);
    orbit::testing::make_fake_bundle(bundle, "halvenor", "#!/bin/sh\necho old\n");
    state.ResumeTiming();
    auto update = find_update(w.manifest_url, w.key.public_key_base64, bundle, temp);
    // A failed check is carried forward as the install result so one error path handles both.
    auto installed = update ? update->download_and_install() : Result<void>(update.error());
    if (!installed) {
      state.SkipWithError(installed.error().text().c_str());
      return;
    }
  }
  state.counters["package_MB"] = static_cast<double>(w.package->size()) / 1e6;
  state.counters["goal_ms"] = 1500;
}
BENCHMARK(BM_WholeUpdate80MB)->Iterations(3)->Unit(benchmark::kMillisecond);

// The child process of BM_PeakMemory: one whole update, then its peak resident set on
// standard output as "<baseline> <peak>" in bytes.
int run_update_child(char** argv) {
  // Taken before the update so the parent can report the growth as the difference of the two
  // readings.
  uint64_t baseline = orbit::testing::peak_resident_bytes();
  // argv[2] to argv[5] are manifest URL, public key, bundle and temp folder, the order
  // BM_PeakMemoryOfAWholeUpdate passes them.
  auto update = find_update(argv[2], argv[3], argv[4], argv[5]);
  auto installed = update ? update->download_and_install() : Result<void>(update.error());
  if (!installed) {
    std::cerr << installed.error().text() << "\n";
    return 1;
  }
  // endl flushes, so the parent reads both numbers before the process exits.
  std::cout << baseline << " " << orbit::testing::peak_resident_bytes() << std::endl;
  return 0;
}

// The update runs in a fresh process so the world's in-memory package and earlier benchmarks do
// not raise the measured peak.
void BM_PeakMemoryOfAWholeUpdate(benchmark::State& state) {
  World& w = world();
  TempDir scratch;
  fs::path bundle = scratch.path() / "Applications" / "Halvenor.app";
  fs::path temp = scratch.path() / "tmp";
  fs::create_directories(temp);
  uint64_t baseline = 0, peak = 0;
  for (auto _ : state) {
    fs::remove_all(bundle);
    orbit::testing::make_fake_bundle(bundle, "halvenor", "#!/bin/sh\necho old\n");
    std::string output;
    // /proc/self/exe reruns this same binary; main sees the flag and six arguments and runs only
    // the child.
    int status = orbit::testing::run_tool({"/proc/self/exe", "--update-child", w.manifest_url, w.key.public_key_base64,
                                           bundle.string(), temp.string()},
                                          &output);
    // Both numbers must parse; otherwise the child's output is reported as the error.
    if (status != 0 || std::sscanf(output.c_str(), "%lu %lu", &baseline, &peak) != 2) {
      state.SkipWithError(("update child failed: " + output).c_str());
      return;
    }
  }
  state.counters["package_MB"] = static_cast<double>(w.package->size()) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_over_start_MB"] = static_cast<double>(peak - baseline) / 1e6;
  // Package size plus kSlack, e.g. 80 MB + 33.55 MB ≈ 113.6 MB.
  state.counters["limit_MB"] = static_cast<double>(w.package->size() + kSlack) / 1e6;
}
BENCHMARK(BM_PeakMemoryOfAWholeUpdate)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Checked before benchmark::Initialize so the child flag is never reported as an unrecognised
  // argument.
  if (argc == 6 && std::strcmp(argv[1], "--update-child") == 0) return run_update_child(argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
