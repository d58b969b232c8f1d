// The logging service: installs the sink of the logging facade (orbit/log.h) that writes
// every record that passes the level filter as one line to standard output and to a log
// file in the application's log folder.
//
// Line: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n". Standard output is written and
// flushed first, then the file. The file keeps to `max_file_size` bytes: when it is not empty
// and the next line would pass the limit, it is rotated (KeepOne: deleted and started anew;
// KeepAll: renamed aside with a time stamp) and the line starts the fresh file. A line
// longer than the limit is written whole. The size is the size found at opening plus what
// was written since; the file is never re-measured.
//
// Threading: the writer serialises records from every thread, so lines never interleave.
// Failure: a directory or file that cannot be opened fails the service's set-up (and with
// it the application build); a failed write is reported on standard error with a text that
// begins "Error performing logging." and later records are tried again.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orbit/app.h"
#include "orbit/log.h"
#include "orbit/result.h"

namespace orbit {

struct LogOptions {
  enum class Rotation { KeepOne, KeepAll };

  log::Level level = log::Level::Info;
  bool to_stdout = true;
  // Base name of the file in the application's log folder; ".log" is appended. None: no file.
  std::optional<std::string> file_name;
  uint64_t max_file_size = 40000;
  Rotation rotation = Rotation::KeepOne;
  // Time stamps in UTC; false: the machine's local time.
  bool utc = false;
};

// Formats log lines. Keeps the text of the current second so that the date is formatted
// once per second, not once per line. Not thread-safe: one per writer.
class LineFormatter {
 public:
  explicit LineFormatter(bool utc) : m_utc(utc) {}
  // Appends the whole line, line feed included, to `out`.
  void format(std::string& out, std::time_t when, log::Level level, std::string_view target,
              std::string_view message);

 private:
  bool m_utc;
  std::time_t m_cached_second = -1;
  char m_stamp[24] = {};  // "[YYYY-MM-DD][HH:MM:SS]" for m_cached_second
  std::size_t m_stamp_length = 0;
};

// The log file with its size rule. Not thread-safe: the owner serialises calls.
class LogFile {
 public:
  // Creates the folder of `path` with its missing ancestors, opens the file for appending
  // (created rw-rw-rw- before the umask) and takes its size. A file of `max_size` bytes or
  // more is rotated at once, before the first line. A smaller file that ends in the middle
  // of a line (its writer was killed) gets a line feed after that piece, which is kept.
  static Result<std::unique_ptr<LogFile>> open(std::filesystem::path path, uint64_t max_size,
                                                LogOptions::Rotation rotation = LogOptions::Rotation::KeepOne);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes one whole line, rotating first when the size rule asks for it. An error leaves
  // the file as it is (or closed, when re-creating it failed; the next write tries again).
  Result<void> write(std::string_view line);
  uint64_t size() const { return m_size; }
  const std::filesystem::path& path() const { return m_path; }

 private:
  LogFile(std::filesystem::path path, uint64_t max_size, LogOptions::Rotation rotation)
      : m_path(std::move(path)), m_max_size(max_size), m_rotation(rotation) {}
  Result<void> open_fd();
  Result<void> rotate();
  Result<void> drop_cut_line();

  std::filesystem::path m_path;
  uint64_t m_max_size;
  LogOptions::Rotation m_rotation;
  int m_fd = -1;
  uint64_t m_size = 0;
};

// Standard output as the log writes it: a write never waits for a reader. A pipe or a
// socket whose reader does not keep up (or never reads) drops the record there instead,
// so that the writer, which holds the log's lock, never stops the threads that log nor the
// log file. A pipe gets a non-blocking description of its own (through /proc), so the
// pipe stays as it is for the processes that share it; a line of at most PIPE_BUF bytes
// goes in whole or not at all. Regular files, terminals and devices are written as they
// are. Not thread-safe: the owner serialises calls.
class StandardOutput {
 public:
  explicit StandardOutput(int fd);  // < 0: none
  ~StandardOutput();
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;
  // True: written; false: dropped, nobody reads. Errors: the system's text.
  Result<bool> write(std::string_view line);

 private:
  enum class Kind { Plain, Pipe, Socket };
  int m_fd;
  int m_own = -1;  // the pipe's description of our own, or -1
  Kind m_kind = Kind::Plain;
  bool m_cut = false;  // the last line went out in part
};

// Both outputs behind one lock. Thread-safe. `stdout_fd` < 0: no standard output.
class LogWriter {
 public:
  LogWriter(bool utc, int stdout_fd, std::unique_ptr<LogFile> file);
  void write(log::Level level, std::string_view target, std::string_view message);
  // Uses this clock instead of the real-time clock (tests).
  void set_time_source(std::time_t (*now)()) { m_now = now; }

 private:
  std::mutex m_mutex;
  LineFormatter m_formatter;
  StandardOutput m_stdout;
  std::unique_ptr<LogFile> m_file;
  std::string m_line;
  std::time_t (*m_now)() = nullptr;
};

// The plug-in "log". Its set-up opens the file in app.path().app_log_dir() and installs the
// writer as the facade's sink; it uninstalls the sink when it is destroyed.
std::unique_ptr<Plugin> log_service(LogOptions options);

}  // namespace orbit
