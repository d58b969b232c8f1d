#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "orbit/services/log.h"

namespace orbit {

StandardOutput::StandardOutput(int fd) : m_fd(fd) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return;
  if (S_ISSOCK(info.st_mode)) {
    m_kind = Kind::Socket;
    return;
  }
  if (!S_ISFIFO(info.st_mode)) return;
  // O_NONBLOCK on the descriptor itself would change the pipe for everyone who shares it
  // (the shell, the programs beside this one in a pipeline). A description of our own of
  // the same pipe, opened through /proc, can be non-blocking alone. A descriptor that was
  // not open for writing stays as it is, so that writes fail as they would have.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return;
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  const int reopened = ::open(own.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (reopened < 0) return;
  m_own = reopened;
  m_fd = reopened;
  m_kind = Kind::Pipe;
}

StandardOutput::~StandardOutput() {
  if (m_own >= 0) ::close(m_own);
}

Result<bool> StandardOutput::write(std::string_view line) {
  if (m_fd < 0) return true;
  std::string joined;
  if (m_cut && m_kind != Kind::Plain) {
    // The last line went out in part: end it, so that this one starts a line of its own.
    joined.reserve(line.size() + 1);
    joined.push_back('\n');
    joined.append(line);
    line = joined;
  }
  bool wrote_some = false;
  while (!line.empty()) {
    ssize_t n = m_kind == Kind::Socket ? ::send(m_fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                       : ::write(m_fd, line.data(), line.size());
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        // Nobody reads fast enough: the rest of this record is dropped here, never waited for.
        // A pipe takes a line of at most PIPE_BUF bytes whole or not at all.
        m_cut = m_cut || wrote_some;
        return false;
      }
      m_cut = m_cut || wrote_some;
      return Error(std::generic_category().message(error));
    }
    wrote_some = wrote_some || n > 0;
    line.remove_prefix(static_cast<size_t>(n));
  }
  m_cut = false;
  return true;
}

}  // namespace orbit
