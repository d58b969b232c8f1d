// Verification of a 200 MB update package, against `minisign -V` on the same file in the
// same run. Goal: at most 1.1 times the tool's time.
//
// The package is held in memory as the updater holds it; the tool reads the file from the
// page cache. Both are measured as wall-clock time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orbit/minisign.h"

// Handed to posix_spawnp below so that the minisign tool runs with this process's environment,
// PATH included.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Decimal megabytes: 200,000,000 bytes, which the summary in main divides by 1,000,000 to print
// 200.
constexpr size_t kPackageSize = 200u * 1000 * 1000;

// Spawns argv[0], searched on PATH, with standard input and output on /dev/null and standard error
// left as it is, then waits for it. Returns its exit status, or -1 if it could not be spawned or
// reaped or was ended by a signal, so callers treat anything but 0 as failure.
int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Standard base64 with '=' padding. For example, 4 bytes make two full groups: the first yields 4
// characters, and the second holds one byte, so it yields 2 characters plus "==".
std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

// The package, its key pair and signature, made once for the whole run.
struct Fixture {
  fs::path dir;
  std::vector<uint8_t> package;
  std::string pubkey_base64, signature_base64;
  std::vector<double> ours, tool;  // seconds per verification
  bool ready = false;

  Fixture() {
    dir = fs::temp_directory_path() / ("orbit-minisign-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    package.resize(kPackageSize);
    // An xorshift64 stream from a fixed seed, so the package is the same on every run and does not
    // compress.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    // 200,000,000 is a multiple of 8, so every byte is written. A shorter tail would keep the
    // zeros from resize.
    for (size_t i = 0; i + 8 <= package.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // Copies the 8 bytes of x in host byte order.
      std::copy_n(reinterpret_cast<const uint8_t*>(&x), 8, package.data() + i);
    }
    std::ofstream(dir / "package.tar.gz", std::ios::binary)
        .write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
    // Makes a key pair with -W, then signs the package with it. Because of &&, signing runs only
    // if key generation succeeded. If either step fails, ready stays false and the benchmark
    // skips.
    ready = run({"minisign", "-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()}) == 0 &&
            run({"minisign", "-S", "-s", (dir / "key.sec").string(), "-m", (dir / "package.tar.gz").string(), "-x",
                 (dir / "package.tar.gz.sig").string()}) == 0;
    if (ready) {
      // Whole files, any comment lines included, are encoded and handed to verify_minisign.
      pubkey_base64 = base64(read_file(dir / "key.pub"));
      signature_base64 = base64(read_file(dir / "package.tar.gz.sig"));
    }
  }
  ~Fixture() { fs::remove_all(dir); }
};

// A function-local static, built on first call and shared by the benchmark and main. If the
// benchmark was filtered out, main's call builds it then, and it is removed at exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Takes the upper middle for an even count: 10 sorted samples give index 5, the sixth. An empty
// vector gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each iteration verifies with verify_minisign and then with the tool, so that both see the
// same load on the machine; the iteration time is verify_minisign's.
void BM_verify_minisign_vs_tool(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) return state.SkipWithError("the minisign tool could not make a key pair and signature");
  std::vector<std::string> argv = {"minisign", "-V", "-q", "-p", (f.dir / "key.pub").string(),
                                   "-m", (f.dir / "package.tar.gz").string(), "-x",
                                   (f.dir / "package.tar.gz.sig").string()};
  // This untimed run fails early on a bad setup.
  if (run(argv) != 0) return state.SkipWithError("minisign -V failed");  // also fills the page cache
  for (auto _ : state) {
    auto start = Clock::now();
    auto result = orbit::verify_minisign(f.package, f.pubkey_base64, f.signature_base64);
    double ours = std::chrono::duration<double>(Clock::now() - start).count();
    // Returns with the samples of earlier iterations already kept in the fixture.
    if (!result) return state.SkipWithError(result.error().text().c_str());

    start = Clock::now();
    int rc = run(argv);
    double tool = std::chrono::duration<double>(Clock::now() - start).count();
    if (rc != 0) return state.SkipWithError("minisign -V failed");

    // With UseManualTime, only verify_minisign's time is reported, and the tool's time goes into
    // the counters.
    state.SetIterationTime(ours);
    f.ours.push_back(ours);
    f.tool.push_back(tool);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
  // The medians cover every sample in the fixture, which lives for the whole run.
  state.counters["minisign_ms"] = median(f.tool) * 1e3;
  state.counters["ratio"] = median(f.ours) / median(f.tool);
}

BENCHMARK(BM_verify_minisign_vs_tool)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  Fixture& f = fixture();
  // Both are empty when the benchmark was skipped or failed before its first iteration.
  if (!f.ours.empty() && !f.tool.empty()) {
    double ours = median(f.ours), tool = median(f.tool);
    std::printf("minisign verification of %zu MB: %.1f ms, minisign -V %.1f ms, ratio %.2f (goal: at most 1.10)\n",
                kPackageSize / 1000000, ours * 1e3, tool * 1e3, ours / tool);
  }
  return 0;
}
