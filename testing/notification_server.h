// A real notification server on the session bus for tests (notification_server.py, which
// needs python3-dbus and python3-gi): it reports the capabilities it is given and records
// every notification it receives. One at a time per session bus.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orbit/json.h"
#include "test_files.h"

extern char** environ;

namespace orbit::testing {

class NotificationServer {
 public:
  // Starts the server with the capabilities it reports ("body", "body-markup", ...) and
  // waits until it owns the bus name; ready() tells whether it does.
  NotificationServer(const std::filesystem::path& dir, const std::vector<std::string>& capabilities)
      : m_record(dir / "notifications.jsonl"), m_output(dir / "notification-server.out") {
    std::filesystem::remove(m_record);
    std::vector<std::string> args = {"/usr/bin/python3", HALVENOR_SOURCE_DIR "/testing/notification_server.py",
                                     m_record.string()};
    args.insert(args.end(), capabilities.begin(), capabilities.end());
    m_pid = spawn_with_output(args, environ, m_output.string());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_pid > 0 && std::chrono::steady_clock::now() < until) {
      if (read_file(m_output).find("ready\n") != std::string::npos) {
        m_ready = true;
        break;
      }
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~NotificationServer() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  bool ready() const { return m_ready; }
  // What the server said, for failure messages.
  std::string output() const { return read_file(m_output); }

  // The notifications received so far, in order: objects with app_name, summary, body,
  // app_icon, actions and hints (the hint names).
  std::vector<json> received() const {
    std::vector<json> all;
    std::istringstream lines(read_file(m_record));
    for (std::string line; std::getline(lines, line);) {
      auto entry = json::parse(line, nullptr, false);
      if (entry.is_object()) all.push_back(std::move(entry));
    }
    return all;
  }

  // Waits until at least `count` notifications came or `limit` passed; what came.
  std::vector<json> wait_for(size_t count, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    auto all = received();
    while (all.size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      all = received();
    }
    return all;
  }

 private:
  std::filesystem::path m_record, m_output;
  pid_t m_pid = -1;
  bool m_ready = false;
};

}  // namespace orbit::testing
