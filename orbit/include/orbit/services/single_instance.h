// The single-instance service: the first instance of an application listens on a Unix
// stream socket; a later launch hands its working directory and arguments to it and ends
// with exit status 0 before any other service has been set up.
//
// Socket: "/tmp/" + the identifier with "." and "-" turned into "_" + "_si.sock", mode 0600.
// Message: the working directory (empty when it cannot be read), two NUL bytes, then the
// arguments (program path first) joined by two NUL bytes; no length, no terminator.
//
// Trust: the listener takes hand-overs only from peers of its own user, and a launch hands
// over only to a listener of its own user (both by the peer's credentials, checked before a
// byte moves). What this user left at the path where nobody listens (a socket, a plain
// file, a link, which is removed and never followed) makes way for the new socket; a file
// of another user, or a folder, is left alone and the instance starts normally without
// listening.
//
// Threading: the listener runs as one long task on the application's run time and never
// blocks on one sender; the callback runs on a worker of the run time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbit/app.h"

namespace orbit {

using SecondInstanceCallback = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

// The plug-in "single-instance". Its set-up ends the process with status 0 after a
// hand-over; otherwise it starts the listener (when the socket could be claimed).
std::unique_ptr<Plugin> single_instance_service(SecondInstanceCallback on_second_instance);

namespace single_instance {

struct Handover {
  std::string cwd;
  std::vector<std::string> args;
  bool operator==(const Handover&) const = default;
};

std::string socket_path(std::string_view identifier);
std::string encode_message(std::string_view cwd, const std::vector<std::string>& args);
// Splits at every pair of NUL bytes. Nothing when the message is not valid UTF-8 or holds
// no argument after the working directory.
std::optional<Handover> decode_message(std::string_view message);
// The working directory as the message carries it: empty when it cannot be read or is
// not valid UTF-8.
std::string current_directory_text();

// The end of a hand-over attempt.
struct Claim {
  enum class Role {
    HandedOver,  // another instance of this user took the message: end with status 0
    First,       // this instance listens on `listen_fd`
    Alone,       // start normally without listening (`reason` says why)
  } role = Role::Alone;
  int listen_fd = -1;
  std::string reason;
};

// Connects to the socket at `path` and hands `message` over, or claims the path. Launches
// that race each other are serialised by a lock file beside the socket, so exactly one
// becomes the first. Blocking; call it once at start-up.
Claim claim(const std::string& path, std::string_view message);

// Serves hand-overs on a listening socket until stop(). Owns the socket and removes its
// file at the end (only while the file is still this socket).
class Listener {
 public:
  static constexpr std::size_t kMaxMessage = 1 << 20;
  static constexpr std::size_t kMaxConnections = 32;

  using Deliver = std::function<void(Handover)>;
  Listener(int listen_fd, std::string path, Deliver deliver,
           std::chrono::milliseconds read_timeout = std::chrono::seconds(5));
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Runs the loop on the calling thread until stop(). Call once.
  void run();
  // Any thread; returns at once. After run() has returned, no delivery follows.
  void stop();
  // Any thread but run()'s: stops, waits for run() to return (when it has begun) and closes
  // the socket and removes its file. Once it returns, a later launch no longer reaches this
  // instance; run() called after it returns at once.
  void close();

 private:
  void close_socket();

  int m_listen_fd;
  std::string m_path;
  std::mutex m_deliver_mutex;
  Deliver m_deliver;
  std::chrono::milliseconds m_read_timeout;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_stopping{false};
  std::mutex m_run_mutex;
  std::condition_variable m_run_ended;
  bool m_running = false;  // guarded by m_run_mutex
  unsigned long m_inode = 0;
};

}  // namespace single_instance
}  // namespace orbit
