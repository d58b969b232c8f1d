// The one way other threads reach the GTK main thread: a queue of tasks that the GLib main
// context of the main thread runs in order.
//
// Thread-safety: post() and close() may be called from any thread; tasks run on the thread
// that owns the default GLib main context (the thread that created the queue). A queue is
// shared (std::shared_ptr) so that answers which arrive after the backend is gone find it
// closed instead of a dangling pointer.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace orbit::gtk {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // The calling thread becomes the queue's main thread.
  static std::shared_ptr<MainQueue> create();

  // Queues `task`; false (and the task is dropped) once the queue is closed.
  bool post(std::function<void()> task);
  // Queues `task` before everything already queued; otherwise as post().
  bool post_first(std::function<void()> task);
  // Drops the queued tasks and refuses later ones. Idempotent.
  void close();
  bool closed() const;
  bool on_main_thread() const { return std::this_thread::get_id() == m_main; }

 private:
  MainQueue() : m_main(std::this_thread::get_id()) {}
  bool enqueue(std::function<void()> task, bool first);
  static int dispatch(void* data);
  void run_pending();

  const std::thread::id m_main;
  mutable std::mutex m_mutex;
  std::deque<std::function<void()>> m_tasks;  // guarded by m_mutex
  bool m_scheduled = false;                   // guarded by m_mutex
  bool m_closed = false;                      // guarded by m_mutex
};

}  // namespace orbit::gtk
