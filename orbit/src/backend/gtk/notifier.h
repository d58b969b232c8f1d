// Desktop notifications through libnotify, delivered on a thread of their own so that no
// caller waits for the notification daemon. Title and body show exactly as given: the body is
// escaped when the server reads body markup, and U+0000, which D-Bus cannot carry, becomes
// U+FFFD. Failed deliveries are dropped silently.
//
// Thread-safety: deliver() may be called from any thread. Every libnotify call happens on the
// delivery thread, which starts with the first notification and ends with the Notifier.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "orbit/backend.h"
#include "orbit/result.h"

namespace orbit::gtk {

class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  // Waits for the notification being delivered, drops the ones still queued.
  ~Notifier();

  // Queues the notification. Fails only when the delivery thread cannot be started.
  Result<void> deliver(NotificationSpec spec);

 private:
  void loop();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<NotificationSpec> m_queue;  // guarded by m_mutex
  bool m_stopping = false;               // guarded by m_mutex
  std::thread m_thread;                  // started under m_mutex
};

}  // namespace orbit::gtk
