#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <system_error>

#include "orbit/services/single_instance.h"
#include "orbit/utf8.h"

namespace orbit::single_instance {

namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

bool fill_address(sockaddr_un& address, const std::string& path) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

bool peer_is_this_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::geteuid();
}

// Opens the lock file that serialises the decision of racing launches. Nothing when it
// cannot be used (for instance a file of another user): the claim then goes on unlocked,
// which only matters for launches that race each other to the very same moment.
int lock_decisions(const std::string& path) {
  std::string lock_path = path + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  // Never wait on a lock that another user could hold for ever.
  if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

enum class Connect { HandedOver, NobodyListens, Refused };

// Connects and hands the message over. Refused: a socket that is not ours to talk to (its
// listener belongs to another user, or connecting fails for another reason).
Connect try_hand_over(const std::string& path, std::string_view message, std::string& reason) {
  sockaddr_un address;
  if (!fill_address(address, path)) {
    reason = "socket path too long";
    return Connect::Refused;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reason = errno_text(errno);
    return Connect::Refused;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    ::close(fd);
    if (error == ENOENT || error == ECONNREFUSED) return Connect::NobodyListens;
    reason = errno_text(error);
    return Connect::Refused;
  }
  if (!peer_is_this_user(fd)) {
    ::close(fd);
    reason = "the listening instance belongs to another user";
    return Connect::Refused;
  }
  // The first instance exists; a message it does not take in full is lost, but a second
  // full instance would be worse, so this launch ends all the same.
  std::string_view rest = message;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return Connect::HandedOver;
}

// Binds a listening socket at `path` that nobody else can reach before it is ready: it is
// bound in a private folder beside the path, made rw-------, and only then linked to its
// name, which fails when the name exists. Sets `error` to EEXIST when it lost a race.
int bind_exclusive(const std::string& path, int& error, unsigned long& inode) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  std::string private_dir = folder + "/.orbit-si-XXXXXX";
  if (!::mkdtemp(private_dir.data())) {
    error = errno;
    return -1;
  }
  std::string private_path = private_dir + "/s";
  int fd = -1;
  sockaddr_un address;
  error = 0;
  if (!fill_address(address, private_path)) {
    error = ENAMETOOLONG;
  } else if ((fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) < 0) {
    error = errno;
  } else if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0 ||
             ::chmod(private_path.c_str(), 0600) != 0 || ::link(private_path.c_str(), path.c_str()) != 0) {
    error = errno;
  }
  struct stat info {};
  if (error == 0 && ::lstat(path.c_str(), &info) == 0) inode = info.st_ino;
  ::unlink(private_path.c_str());
  ::rmdir(private_dir.c_str());
  if (error != 0 && fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

}  // namespace

std::string socket_path(std::string_view identifier) {
  std::string path = "/tmp/";
  for (char c : identifier) path.push_back(c == '.' || c == '-' ? '_' : c);
  path += "_si.sock";
  return path;
}

std::string encode_message(std::string_view cwd, const std::vector<std::string>& args) {
  std::string message(cwd);
  message.append("\0\0", 2);
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) message.append("\0\0", 2);
    message.append(args[i]);
  }
  return message;
}

std::optional<Handover> decode_message(std::string_view message) {
  if (!orbit::is_valid_utf8(message)) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = message.find(std::string_view("\0\0", 2), start);
    if (at == std::string_view::npos) {
      parts.emplace_back(message.substr(start));
      break;
    }
    parts.emplace_back(message.substr(start, at - start));
    start = at + 2;
  }
  // Every launch sends at least its program path after the working directory; a message
  // without that (a connection closed without a word) is no hand-over.
  if (parts.size() < 2) return std::nullopt;
  Handover handover;
  handover.cwd = std::move(parts.front());
  handover.args.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
  return handover;
}

std::string current_directory_text() {
  std::string buffer(PATH_MAX, '\0');
  if (!::getcwd(buffer.data(), buffer.size())) return {};
  buffer.resize(std::strlen(buffer.c_str()));
  // On Linux getcwd may answer "(unreachable)/..." for a folder outside this root.
  if (buffer.empty() || buffer[0] != '/' || !orbit::is_valid_utf8(buffer)) return {};
  return buffer;
}

Claim claim(const std::string& path, std::string_view message) {
  Claim result;
  // The common case needs no lock: the first instance is there and takes the message.
  switch (try_hand_over(path, message, result.reason)) {
    case Connect::HandedOver: result.role = Claim::Role::HandedOver; return result;
    case Connect::Refused: result.role = Claim::Role::Alone; return result;
    case Connect::NobodyListens: break;
  }
  int lock = lock_decisions(path);
  auto finish = [&](Claim claim) {
    if (lock >= 0) ::close(lock);
    return claim;
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    switch (try_hand_over(path, message, result.reason)) {
      case Connect::HandedOver: result.role = Claim::Role::HandedOver; return finish(result);
      case Connect::Refused: result.role = Claim::Role::Alone; return finish(result);
      case Connect::NobodyListens: break;
    }
    // Whatever this user left at the path is removed: a socket of a crashed instance, or a
    // plain file or a link that took its name, which would otherwise turn every later launch
    // into a full second instance. lstat and unlink never follow a link, so the file a link
    // names is untouched. Files of another user, and folders, are not ours to remove.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
      if (info.st_uid != ::geteuid()) {
        result.role = Claim::Role::Alone;
        result.reason = "the socket path is taken by a file of another user";
        return finish(result);
      }
      if (S_ISDIR(info.st_mode)) {
        result.role = Claim::Role::Alone;
        result.reason = "the socket path is taken by a folder";
        return finish(result);
      }
      ::unlink(path.c_str());
    }
    int error = 0;
    unsigned long inode = 0;
    int fd = bind_exclusive(path, error, inode);
    if (fd >= 0) {
      result.role = Claim::Role::First;
      result.listen_fd = fd;
      return finish(result);
    }
    // EEXIST: another launch that does not use the lock claimed the path first; look
    // again who listens there.
    if (error != EEXIST) {
      result.role = Claim::Role::Alone;
      result.reason = errno_text(error);
      return finish(result);
    }
  }
  result.role = Claim::Role::Alone;
  result.reason = "the socket path keeps changing";
  return finish(result);
}

Listener::Listener(int listen_fd, std::string path, Deliver deliver, std::chrono::milliseconds read_timeout)
    : m_listen_fd(listen_fd), m_path(std::move(path)), m_deliver(std::move(deliver)), m_read_timeout(read_timeout) {
  if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
  struct stat info {};
  if (::lstat(m_path.c_str(), &info) == 0) m_inode = info.st_ino;
  int flags = ::fcntl(m_listen_fd, F_GETFL);
  if (flags >= 0) ::fcntl(m_listen_fd, F_SETFL, flags | O_NONBLOCK);
}

Listener::~Listener() {
  stop();
  close_socket();
  if (m_wake[0] >= 0) ::close(m_wake[0]);
  if (m_wake[1] >= 0) ::close(m_wake[1]);
}

void Listener::close_socket() {
  std::lock_guard lock(m_deliver_mutex);
  if (m_listen_fd < 0) return;
  // Remove the name only while it still is this socket: a later instance may have replaced
  // a file that it found stale.
  struct stat info {};
  if (::lstat(m_path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_ino == m_inode)
    ::unlink(m_path.c_str());
  ::close(m_listen_fd);
  m_listen_fd = -1;
}

void Listener::stop() {
  if (m_stopping.exchange(true)) return;
  if (m_wake[1] >= 0) {
    char byte = 1;
    (void)!::write(m_wake[1], &byte, 1);
  }
}

void Listener::close() {
  stop();
  {
    std::unique_lock lock(m_run_mutex);
    m_run_ended.wait(lock, [this] { return !m_running; });
  }
  close_socket();
}

void Listener::run() {
  {
    std::lock_guard lock(m_run_mutex);
    if (m_stopping.load()) return;
    m_running = true;
  }
  struct RunEnd {
    Listener& self;
    ~RunEnd() {
      std::lock_guard lock(self.m_run_mutex);
      self.m_running = false;
      self.m_run_ended.notify_all();
    }
  } run_end{*this};
  struct Connection {
    int fd;
    std::string data;
    std::chrono::steady_clock::time_point deadline;
    bool overflow = false;
  };
  std::list<Connection> connections;
  auto drop = [](Connection& c) { ::close(c.fd); };
  std::vector<pollfd> fds;
  std::vector<std::list<Connection>::iterator> order;
  char buffer[64 * 1024];

  while (!m_stopping.load()) {
    fds.clear();
    order.clear();
    fds.push_back({m_wake[0], POLLIN, 0});
    // With every slot taken, new senders wait in the backlog until one is free.
    fds.push_back({connections.size() < kMaxConnections ? m_listen_fd : -1, POLLIN, 0});
    auto now = std::chrono::steady_clock::now();
    int timeout = -1;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      fds.push_back({it->fd, POLLIN, 0});
      order.push_back(it);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->deadline - now).count();
      int wait = left < 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, INT_MAX));
      if (timeout < 0 || wait < timeout) timeout = wait;
    }
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (m_stopping.load()) break;

    if (fds[1].fd >= 0 && (fds[1].revents & POLLIN)) {
      for (;;) {
        int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        // A peer of another user is turned away before a byte is read.
        if (!peer_is_this_user(fd)) {
          ::close(fd);
          continue;
        }
        connections.push_back({fd, {}, std::chrono::steady_clock::now() + m_read_timeout});
        if (connections.size() >= kMaxConnections) break;
      }
    }
    now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < order.size(); ++i) {
      auto it = order[i];
      bool done = false, keep = true;
      if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) {
        for (;;) {
          ssize_t n = ::read(it->fd, buffer, sizeof buffer);
          if (n > 0) {
            // Past the bound the rest is read and thrown away, and the message dropped.
            if (!it->overflow && it->data.size() + static_cast<size_t>(n) > kMaxMessage) {
              it->overflow = true;
              std::string().swap(it->data);
            }
            if (!it->overflow) it->data.append(buffer, static_cast<size_t>(n));
            continue;
          }
          if (n == 0) done = true;
          else if (errno == EINTR) continue;
          else if (errno != EAGAIN && errno != EWOULDBLOCK) keep = false;
          break;
        }
      }
      if (done) {
        if (!it->overflow) {
          if (auto handover = decode_message(it->data)) {
            std::lock_guard lock(m_deliver_mutex);
            if (m_deliver && !m_stopping.load()) m_deliver(std::move(*handover));
          }
        }
        keep = false;
      } else if (now >= it->deadline) {
        keep = false;
      }
      if (!keep) {
        drop(*it);
        connections.erase(it);
      }
    }
  }
  for (auto& c : connections) drop(c);
  {
    std::lock_guard lock(m_deliver_mutex);
    m_deliver = nullptr;
  }
  close_socket();
}

}  // namespace orbit::single_instance
