#include "orbit/runtime.h"

#include <cstdio>
#include <deque>
#include <exception>
#include <thread>
#include <vector>

namespace orbit {

namespace {
class SteadyClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<SteadyClock>();
  return clock;
}

Clock::TimePoint VirtualClock::now() {
  std::lock_guard lock(m_mutex);
  return m_now;
}

void VirtualClock::sleep_for(Duration d) {
  std::unique_lock lock(m_mutex);
  const TimePoint deadline = m_now + d;
  auto entry = m_deadlines.insert(deadline);
  m_changed.notify_all();
  m_changed.wait(lock, [&] { return m_now >= deadline; });
  m_deadlines.erase(entry);
  m_changed.notify_all();
}

void VirtualClock::advance(Duration d) {
  std::lock_guard lock(m_mutex);
  m_now += d;
  m_changed.notify_all();
}

std::size_t VirtualClock::waiting_locked() const {
  // Sleepers whose deadline has come are waking up; they no longer count as asleep.
  return static_cast<std::size_t>(std::distance(m_deadlines.upper_bound(m_now), m_deadlines.end()));
}

bool VirtualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return waiting_locked() >= n; });
}

std::size_t VirtualClock::sleepers() {
  std::lock_guard lock(m_mutex);
  return waiting_locked();
}

// A cached thread pool: a task goes to an idle worker, or to a new worker when every worker
// is busy. Tasks that loop forever (listeners, watchdogs) therefore never starve the others.
// Idle workers beyond the configured minimum end after a while.
struct Runtime::Impl : std::enable_shared_from_this<Runtime::Impl> {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t idle = 0;
  std::size_t threads = 0;
  std::size_t min_threads = 0;
  bool stopping = false;

  void worker_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      bool got = wake.wait_for(lock, std::chrono::seconds(30), [&] { return stopping || !queue.empty(); });
      --idle;
      if (queue.empty()) {
        if (stopping || (!got && threads > min_threads)) {
          --threads;
          return;
        }
        continue;
      }
      auto task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "orbit: a task ended by an exception: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "orbit: a task ended by an exception\n");
      }
      lock.lock();
    }
  }
};

Runtime::Runtime(std::size_t workers, std::shared_ptr<Clock> clock)
    : m_impl(std::make_shared<Impl>()), m_clock(std::move(clock)) {
  m_impl->min_threads = workers;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) {
  std::unique_lock lock(m_impl->mutex);
  if (m_impl->stopping) return;
  m_impl->queue.push_back(std::move(task));
  if (m_impl->idle >= m_impl->queue.size()) {
    m_impl->wake.notify_one();
    return;
  }
  ++m_impl->threads;
  // The worker holds the pool alive, so a detached worker never touches freed memory.
  auto impl = m_impl;
  std::thread([impl] { impl->worker_loop(); }).detach();
}

void Runtime::spawn_after(Clock::Duration delay, std::function<void()> task) {
  auto clock = m_clock;
  spawn([clock, delay, task = std::move(task)] {
    clock->sleep_for(delay);
    task();
  });
}

void Runtime::shutdown() {
  std::lock_guard lock(m_impl->mutex);
  m_impl->stopping = true;
  m_impl->wake.notify_all();
}

}  // namespace orbit
