/*
 * Lets any thread hand work to the GLib main context of the main thread. enqueue adds a task under
 * the mutex and, when no idle source is pending, schedules one whose dispatch calls run_pending.
 * run_pending takes the whole batch at once and runs it outside the lock, so tasks posted
 * meanwhile wait for the next idle source. close drops what is queued and sets m_closed, which
 * makes enqueue refuse tasks and run_pending stop.
 */
#include "main_queue.h"

#include <glib.h>

#include <exception>

#include "orbit/log.h"

namespace orbit::gtk {

namespace {
constexpr std::string_view kTarget = "orbit::backend::gtk";
}

std::shared_ptr<MainQueue> MainQueue::create() { return std::shared_ptr<MainQueue>(new MainQueue()); }

bool MainQueue::post(std::function<void()> task) { return enqueue(std::move(task), false); }
bool MainQueue::post_first(std::function<void()> task) { return enqueue(std::move(task), true); }

bool MainQueue::enqueue(std::function<void()> task, bool first) {
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return false;
    if (first)
      m_tasks.push_front(std::move(task));
    else
      m_tasks.push_back(std::move(task));
    // An idle source is already pending and will swap this task out with the rest, so a burst of
    // posts costs one idle callback.
    if (m_scheduled) return true;
    m_scheduled = true;
  }
  // One idle source runs everything queued so far; it holds the queue alive until it ran.
  auto* self = new std::shared_ptr<MainQueue>(shared_from_this());
  // The heap-held shared_ptr keeps the queue alive until GLib calls the destroy notify, which
  // follows dispatch returning G_SOURCE_REMOVE.
  g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean { return dispatch(data); }, self,
      [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
  return true;
}

int MainQueue::dispatch(void* data) {
  (*static_cast<std::shared_ptr<MainQueue>*>(data))->run_pending();
  return G_SOURCE_REMOVE;
}

void MainQueue::run_pending() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(m_mutex);
    // Cleared before the swap, so a task posted while this batch runs schedules a fresh source
    // instead of waiting for one that never comes.
    m_scheduled = false;
    if (m_closed) return;
    tasks.swap(m_tasks);
  }
  while (!tasks.empty()) {
    std::function<void()> task = std::move(tasks.front());
    tasks.pop_front();
    // Checked before each task, so a task that closes the queue stops the rest of its own batch.
    if (closed()) break;
    try {
      task();
    } catch (const std::exception& e) {
      log::error(kTarget, "a task on the main thread failed: {}", e.what());
    } catch (...) {
      log::error(kTarget, "a task on the main thread failed");
    }
  }
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    dropped.swap(m_tasks);
  }
  // The dropped tasks are destroyed here, outside the lock: their captures may post again.
}

bool MainQueue::closed() const {
  std::lock_guard lock(m_mutex);
  return m_closed;
}

}  // namespace orbit::gtk
