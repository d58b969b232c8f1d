// Log throughput: lines written through the service's writer to a log file, with standard
// output sent to /dev/null. Goal: at least 300,000 lines per second on one core, and a cost
// per line that does not grow with the size of the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "orbit/services/log.h"

namespace fs = std::filesystem;

namespace {

// A line as the shell writes them: a Russian message under a module target.
constexpr std::string_view kMessage = "настройки не сохранились: No space left on device (os error 28)";
constexpr std::string_view kTarget = "halvenor_desktop_lib::settings";

struct Folder {
  fs::path path;
  Folder() {
    char tmpl[] = "/tmp/orbit-log-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The service's own configuration: 5,000,000-byte limit, keep one file. Rotations happen
// during the run and are part of the cost.
void BM_LogLinesWithTheRealLimit(benchmark::State& state) {
  Folder folder;
  int null = ::open("/dev/null", O_WRONLY);
  auto file = orbit::LogFile::open(folder.path / "halvenor-desktop.log", 5'000'000);
  if (!file) {
    state.SkipWithError(file.error().message.c_str());
    return;
  }
  orbit::LogWriter writer(true, null, std::move(*file));
  for (auto _ : state) writer.write(orbit::log::Level::Warn, kTarget, kMessage);
  state.SetItemsProcessed(state.iterations());
  ::close(null);
}
BENCHMARK(BM_LogLinesWithTheRealLimit)->MinTime(1.0);

// The cost per line with the file already holding 0 bytes, 64 MB or 1 GB (sparse): the size
// is counted, never measured, so the three must cost the same.
void BM_LogLinesIntoAFileOfSize(benchmark::State& state) {
  Folder folder;
  fs::path path = folder.path / "big.log";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, state.range(0)) != 0) {
      state.SkipWithError("cannot prepare the file");
      return;
    }
    ::close(fd);
  }
  int null = ::open("/dev/null", O_WRONLY);
  auto file = orbit::LogFile::open(path, uint64_t(1) << 40);
  if (!file) {
    state.SkipWithError(file.error().message.c_str());
    return;
  }
  orbit::LogWriter writer(true, null, std::move(*file));
  for (auto _ : state) writer.write(orbit::log::Level::Info, kTarget, kMessage);
  state.SetItemsProcessed(state.iterations());
  ::close(null);
}
BENCHMARK(BM_LogLinesIntoAFileOfSize)->Arg(0)->Arg(64 << 20)->Arg(int64_t(1) << 30)->MinTime(0.5);

// The floor on this machine: the two bare writes per line (standard output, then the file)
// that the writer cannot do without, with nothing formatted and nothing locked.
void BM_TwoBareWritesPerLine(benchmark::State& state) {
  Folder folder;
  int null = ::open("/dev/null", O_WRONLY);
  fs::path path = folder.path / "bare.log";
  int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  std::string line = "[2024-03-05][07:08:09][" + std::string(kTarget) + "][WARN] " + std::string(kMessage) + "\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(null, line.data(), line.size()));
    benchmark::DoNotOptimize(::write(file, line.data(), line.size()));
  }
  state.SetItemsProcessed(state.iterations());
  ::close(file);
  ::close(null);
}
BENCHMARK(BM_TwoBareWritesPerLine)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
