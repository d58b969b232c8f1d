// Extraction of a 100 MB application bundle (one large binary, 2,000 small files, symbolic
// links) with extract_tar_gz, against `bsdtar -xzf` of the same package in the same run.
// Goal: at most 1.1 times the tool's time. Peak resident memory of both is printed as well.
//
// The package is held in memory as the updater holds it; the tool reads the file from the
// page cache. Both are measured as wall-clock time into a fresh folder; removing the
// previous result is not timed.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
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

#include "orbit/tar.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kBinarySize = 88u * 1024 * 1024;
constexpr int kSmallFiles = 2000;
constexpr int kSymlinks = 100;

// Runs a program and returns its exit status and its peak resident memory in KiB.
std::pair<int, long> run(std::vector<std::string> argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return {-1, 0};
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return {-1, 0};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Peak resident memory of this process since the last reset, in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Fixture {
  fs::path dir;
  std::string package;
  std::vector<double> ours, tool;
  long ours_peak_kib = 0, tool_peak_kib = 0;
  bool ready = false;

  Fixture() {
    dir = fs::temp_directory_path() / ("orbit-tar-bench-" + std::to_string(getpid()));
    fs::path app = dir / "src/Halvenor.app/Contents";
    fs::create_directories(app / "MacOS");
    fs::create_directories(app / "Frameworks/Core.framework/Versions/A");

    // A binary compresses about as well as machine code does: bytes from a small alphabet
    // with runs of zeros.
    std::string binary(kBinarySize, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < binary.size(); ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      binary[i] = (x & 0x300) ? static_cast<char>(x & 0x3f) : '\0';
    }
    write_file(app / "MacOS/halvenor-desktop", binary);
    fs::permissions(app / "MacOS/halvenor-desktop", fs::perms(0755));
    write_file(app / "Info.plist", "<plist><dict><key>CFBundleExecutable</key><string>halvenor-desktop</string></dict></plist>");

    for (int i = 0; i < kSmallFiles; ++i) {
      fs::path folder = app / "Resources" / ("group" + std::to_string(i / 50));
      if (i % 50 == 0) fs::create_directories(folder);
      std::string text;
      size_t size = 512 + static_cast<size_t>(i * 7919 % 12000);
      while (text.size() < size) text += "resource " + std::to_string(i) + " line " + std::to_string(text.size()) + "\n";
      write_file(folder / ("file" + std::to_string(i) + ".txt"), text);
    }
    write_file(app / "Frameworks/Core.framework/Versions/A/Core", binary.substr(0, 1 << 20));
    fs::create_directory_symlink("A", app / "Frameworks/Core.framework/Versions/Current");
    fs::create_symlink("Versions/Current/Core", app / "Frameworks/Core.framework/Core");
    for (int i = 0; i < kSymlinks; ++i) {
      fs::create_symlink("../group" + std::to_string(i % 40) + "/file" + std::to_string(i % 40 * 50) + ".txt",
                         app / "Resources" / ("group" + std::to_string(i / 3 % 40)) / ("link" + std::to_string(i)));
    }

    ready = run({"bsdtar", "-czf", (dir / "package.tar.gz").string(), "-C", (dir / "src").string(), "Halvenor.app"})
                .first == 0;
    fs::remove_all(dir / "src");
    if (ready) package = read_file(dir / "package.tar.gz");
  }
  ~Fixture() { fs::remove_all(dir); }

  fs::path fresh_dest() {
    fs::path dest = dir / "dest";
    fs::remove_all(dest);
    fs::create_directories(dest);
    return dest;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each iteration extracts with extract_tar_gz and then with bsdtar, so that both see the
// same load on the machine; the iteration time is extract_tar_gz's.
void BM_extract_tar_gz_vs_bsdtar(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) return state.SkipWithError("bsdtar could not make the package");
  const std::string package_path = (f.dir / "package.tar.gz").string();
  for (auto _ : state) {
    fs::path dest = f.fresh_dest();
    reset_peak_rss();
    auto start = Clock::now();
    auto result = orbit::extract_tar_gz(bytes_of(f.package), dest);
    double ours = std::chrono::duration<double>(Clock::now() - start).count();
    f.ours_peak_kib = std::max(f.ours_peak_kib, peak_rss_kib());
    if (!result) return state.SkipWithError(result.error().text().c_str());

    dest = f.fresh_dest();
    start = Clock::now();
    auto [rc, peak] = run({"bsdtar", "-xzf", package_path, "-C", dest.string(), "--strip-components", "1"});
    double tool = std::chrono::duration<double>(Clock::now() - start).count();
    if (rc != 0) return state.SkipWithError("bsdtar -xzf failed");
    f.tool_peak_kib = std::max(f.tool_peak_kib, peak);

    state.SetIterationTime(ours);
    f.ours.push_back(ours);
    f.tool.push_back(tool);
  }
  state.counters["package_MB"] = static_cast<double>(f.package.size()) / 1e6;
  state.counters["bsdtar_ms"] = median(f.tool) * 1e3;
  state.counters["ratio"] = median(f.ours) / median(f.tool);
}

BENCHMARK(BM_extract_tar_gz_vs_bsdtar)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  Fixture& f = fixture();
  if (!f.ours.empty() && !f.tool.empty()) {
    double ours = median(f.ours), tool = median(f.tool);
    std::printf("extraction of a %.1f MB package: %.1f ms, bsdtar -xzf %.1f ms, ratio %.2f (goal: at most 1.10)\n",
                static_cast<double>(f.package.size()) / 1e6, ours * 1e3, tool * 1e3, ours / tool);
    std::printf("peak resident memory: extract_tar_gz %.1f MiB (the package held in memory included), bsdtar %.1f MiB\n",
                static_cast<double>(f.ours_peak_kib) / 1024, static_cast<double>(f.tool_peak_kib) / 1024);
  }
  return 0;
}
