#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "orbit/errno_text.h"
#include "orbit/services/log.h"

namespace orbit {

namespace fs = std::filesystem;

namespace {

// Writes all of `data`, retrying after interruptions and short writes.
Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errno_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The level texts of the line format. Kept here (the facade has the same table) so that the
// writer depends on nothing but the headers and stays testable without the platform core.
std::string_view level_text(log::Level level) {
  switch (level) {
    case log::Level::Error: return "ERROR";
    case log::Level::Warn: return "WARN";
    case log::Level::Info: return "INFO";
    case log::Level::Debug: return "DEBUG";
    case log::Level::Trace: return "TRACE";
  }
  return "INFO";
}

void put2(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10 % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

void LineFormatter::format(std::string& out, std::time_t when, log::Level level_value, std::string_view target,
                           std::string_view message) {
  if (when != m_cached_second) {
    std::tm parts{};
    if (m_utc)
      gmtime_r(&when, &parts);
    else
      localtime_r(&when, &parts);
    // "[YYYY-MM-DD][HH:MM:SS]"; years past 9999 are not expected from a real-time clock,
    // so four digits are always enough.
    int year = parts.tm_year + 1900;
    char* p = m_stamp;
    *p++ = '[';
    put2(p, year / 100);
    put2(p + 2, year % 100);
    p += 4;
    *p++ = '-';
    put2(p, parts.tm_mon + 1);
    p += 2;
    *p++ = '-';
    put2(p, parts.tm_mday);
    p += 2;
    *p++ = ']';
    *p++ = '[';
    put2(p, parts.tm_hour);
    p += 2;
    *p++ = ':';
    put2(p, parts.tm_min);
    p += 2;
    *p++ = ':';
    put2(p, parts.tm_sec);
    p += 2;
    *p++ = ']';
    m_stamp_length = static_cast<size_t>(p - m_stamp);
    m_cached_second = when;
  }
  std::string_view level = level_text(level_value);
  out.reserve(out.size() + m_stamp_length + target.size() + level.size() + message.size() + 6);
  out.append(m_stamp, m_stamp_length);
  out.push_back('[');
  out.append(target);
  out.append("][");
  out.append(level);
  out.append("] ");
  out.append(message);
  out.push_back('\n');
}

Result<std::unique_ptr<LogFile>> LogFile::open(fs::path path, uint64_t max_size, LogOptions::Rotation rotation) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Error(ec.message());
  }
  std::unique_ptr<LogFile> file(new LogFile(std::move(path), max_size, rotation));
  ORBIT_TRY_VOID(file->open_fd());
  struct stat info {};
  if (::fstat(file->m_fd, &info) != 0) return Error(errno_text(errno));
  file->m_size = static_cast<uint64_t>(info.st_size);
  // A file that already holds the limit or more would break the rule with its first line;
  // it is started anew before anything is written, whatever it ends with.
  if (file->m_size >= file->m_max_size) ORBIT_TRY_VOID(file->rotate());
  else ORBIT_TRY_VOID(file->drop_cut_line());
  return file;
}

// A write that crosses a page of the file can be cut short when the process is killed in the
// middle of it (the kernel stops between pages), so a killed run may leave the first part
// of its last line. That part is the last record of the run and is kept: the next run ends
// it with a line feed before it appends, so that its own first line starts a line of its own.
Result<void> LogFile::drop_cut_line() {
  if (m_size == 0) return {};
  char last = '\n';
  const ssize_t n = ::pread(m_fd, &last, 1, static_cast<off_t>(m_size - 1));
  if (n < 0) return Error(errno_text(errno));
  if (n == 0 || last == '\n') return {};
  ORBIT_TRY_VOID(write_all(m_fd, "\n"));
  m_size += 1;
  return {};
}

LogFile::~LogFile() {
  if (m_fd >= 0) ::close(m_fd);
}

Result<void> LogFile::open_fd() {
  int fd = ::open(m_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Error(errno_text(errno));
  m_fd = fd;
  return {};
}

Result<void> LogFile::rotate() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  if (m_rotation == LogOptions::Rotation::KeepAll) {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "_%Y-%m-%d_%H-%M-%S", &parts);
    fs::path aside = m_path.parent_path() / (m_path.stem().string() + stamp + m_path.extension().string());
    if (::rename(m_path.c_str(), aside.c_str()) != 0 && errno != ENOENT) return Error(errno_text(errno));
    m_size = 0;
    return open_fd();
  }
  // A fresh empty file takes the old one's place in one rename, so that the log is never
  // missing, not even when the program is killed in the middle of the rotation. The old
  // file may have been deleted from outside; the rename does not mind.
  fs::path fresh = m_path;
  fresh += ".new";
  int fd = ::open(fresh.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error(errno_text(errno));
  if (::rename(fresh.c_str(), m_path.c_str()) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(fresh.c_str());
    return Error(errno_text(error));
  }
  m_fd = fd;
  m_size = 0;
  return {};
}

Result<void> LogFile::write(std::string_view line) {
  if (m_fd < 0) {
    // An earlier re-creation failed: start a fresh file now.
    ORBIT_TRY_VOID(open_fd());
    struct stat info {};
    m_size = ::fstat(m_fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
  }
  if (m_size > 0 && m_size + line.size() > m_max_size) ORBIT_TRY_VOID(rotate());
  if (auto written = write_all(m_fd, line); !written) {
    // A full disk takes the first bytes of a line and refuses the rest. The piece is cut off
    // again, so that the file keeps ending with a whole line and the next line does not
    // start in the middle of this one.
    (void)::ftruncate(m_fd, static_cast<off_t>(m_size));
    return written;
  }
  m_size += line.size();
  return {};
}

LogWriter::LogWriter(bool utc, int stdout_fd, std::unique_ptr<LogFile> file)
    : m_formatter(utc), m_stdout(stdout_fd), m_file(std::move(file)) {}

void LogWriter::write(log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(m_mutex);
  std::time_t now = m_now ? m_now() : std::time(nullptr);
  m_line.clear();
  m_formatter.format(m_line, now, level, target, message);
  auto report = [&](const Error& error) {
    // The fallback goes straight to standard error in one write, so that it cannot itself
    // recurse into the logging facade.
    std::string text = "Error performing logging.\n\tattempted to log: ";
    text.append(message);
    text.append("\n\trecord: [");
    text.append(target);
    text.append("][");
    text.append(level_text(level));
    text.append("]\n\tlogging error: ");
    text.append(error.message);
    text.push_back('\n');
    (void)write_all(STDERR_FILENO, text);
  };
  // Standard output has no buffer of ours: each line is one write, so it is flushed at once.
  // It never waits for a reader; the file is written whatever it does.
  if (auto r = m_stdout.write(m_line); !r) report(r.error());
  if (m_file) {
    if (auto r = m_file->write(m_line); !r) report(r.error());
  }
}

}  // namespace orbit
