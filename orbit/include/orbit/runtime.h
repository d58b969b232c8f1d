// The asynchronous run time: a pool of worker threads for tasks, and timers on a clock that
// tests can replace with a virtual one.
//
// Thread-safety: every method may be called from any thread. Tasks run on worker threads,
// never on the main (event-loop) thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace orbit {

// A monotonic clock (the system's uptime clock: it stands still while the computer
// sleeps) with a blocking sleep.
class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // Blocks the calling thread until `d` has passed on this clock.
  virtual void sleep_for(Duration d) = 0;
};

// The real clock: std::chrono::steady_clock (CLOCK_MONOTONIC).
std::shared_ptr<Clock> system_clock();

// A clock that moves only when a test advances it. Sleepers wake when the virtual time
// reaches their deadline; equal deadlines wake in the order they began to sleep.
class VirtualClock : public Clock {
 public:
  TimePoint now() override;
  void sleep_for(Duration d) override;
  // Moves the time forward and wakes every sleeper whose deadline has come.
  void advance(Duration d);
  // Waits (in real time, up to `timeout`) until at least `n` threads sleep on this clock
  // with a deadline still ahead; a sleeper that an advance woke no longer counts.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::size_t sleepers();

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::size_t waiting_locked() const;
  TimePoint m_now{};
  std::multiset<TimePoint> m_deadlines;
};

class Runtime {
 public:
  // `workers` threads; the clock defaults to the system clock.
  explicit Runtime(std::size_t workers = 4, std::shared_ptr<Clock> clock = system_clock());
  // Shuts down (see shutdown()) without waiting: the workers are detached and hold the pool
  // alive, so queued and running tasks still end on them after the run time is gone.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker. A task that throws is caught and reported on standard error.
  // Long-running tasks (loops that sleep) get a thread of their own so that they never
  // starve the pool.
  void spawn(std::function<void()> task);
  // Runs `task` once after `delay` on the run time's clock.
  void spawn_after(Clock::Duration delay, std::function<void()> task);
  // Sleeps the calling thread on the run time's clock.
  void sleep_for(Clock::Duration d) { m_clock->sleep_for(d); }
  Clock& clock() { return *m_clock; }
  std::shared_ptr<Clock> clock_ptr() { return m_clock; }

  // Ends the workers after the queued tasks; tasks that never end are detached.
  void shutdown();

 private:
  struct Impl;
  std::shared_ptr<Impl> m_impl;
  std::shared_ptr<Clock> m_clock;
};

}  // namespace orbit
