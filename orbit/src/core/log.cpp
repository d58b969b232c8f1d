#include "orbit/log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace orbit::log {

namespace {
// The sink is replaced rarely (service set-up, tests) and read on every record, so readers
// share the lock. The level sits in an atomic so that disabled records cost one load.
std::shared_mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;
std::atomic<int> g_max_level{0};
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void install(Sink sink, Level max_level) {
  std::unique_lock lock(g_sink_mutex);
  g_sink = std::make_shared<Sink>(std::move(sink));
  g_max_level.store(static_cast<int>(max_level));
}

void uninstall() {
  std::unique_lock lock(g_sink_mutex);
  g_max_level.store(0);
  g_sink.reset();
}

bool enabled(Level level) { return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::shared_ptr<Sink> sink;
  {
    std::shared_lock lock(g_sink_mutex);
    sink = g_sink;
  }
  if (sink && *sink) (*sink)(level, target, message);
}

}  // namespace orbit::log
