// The logging facade. Every record of the program, the platform's and the application's
// alike, goes through `orbit::log::write` with a level, a target (the module path of its
// origin) and a message. The logging service installs the sink and the level filter;
// before that, records are dropped.
//
// Thread-safety: every function here may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "orbit/format.h"

namespace orbit::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// A sink receives records that passed the filter. It must be thread-safe.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Installs the sink and the maximum level that passes (Info passes ERROR, WARN and INFO).
void install(Sink sink, Level max_level);
// Removes the sink; later records are dropped. Waits for records being written.
void uninstall();

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

// Formats only when the level passes the filter.
template <typename... Args>
void record(Level level, std::string_view target, std::string_view fmt, const Args&... args) {
  if (!enabled(level)) return;
  write(level, target, orbit::format(fmt, args...));
}

template <typename... Args>
void error(std::string_view target, std::string_view fmt, const Args&... args) { record(Level::Error, target, fmt, args...); }
template <typename... Args>
void warn(std::string_view target, std::string_view fmt, const Args&... args) { record(Level::Warn, target, fmt, args...); }
template <typename... Args>
void info(std::string_view target, std::string_view fmt, const Args&... args) { record(Level::Info, target, fmt, args...); }
template <typename... Args>
void debug(std::string_view target, std::string_view fmt, const Args&... args) { record(Level::Debug, target, fmt, args...); }

}  // namespace orbit::log
