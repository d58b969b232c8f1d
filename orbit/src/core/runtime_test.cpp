/*
 * Tests of the Runtime thread pool and of VirtualClock: tasks run on worker threads, blocking or
 * throwing tasks do not stop later ones, and timers set with spawn_after fire only when advance
 * moves the virtual time to their deadline.
 */
#include "orbit/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Tasks outlive the test's stack when they run on detached workers, so everything they touch
// is shared, never a reference to a local.
TEST(Runtime, SpawnedTasksRunOnWorkers) {
  orbit::Runtime rt(2);
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  auto future = ran->get_future();
  rt.spawn([ran] { ran->set_value(std::this_thread::get_id()); });
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get() != std::this_thread::get_id());
}

TEST(Runtime, TasksThatNeverEndDoNotStarveOthers) {
  // One worker minimum, but spawn starts a new thread whenever no worker is idle, so the fifth
  // task runs beside four that loop.
  orbit::Runtime rt(1);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < 4; ++i)
    rt.spawn([stop] {
      while (!*stop) std::this_thread::sleep_for(1ms);
    });
  auto ran = std::make_shared<std::promise<void>>();
  auto future = ran->get_future();
  rt.spawn([ran] { ran->set_value(); });
  EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
  *stop = true;
}

TEST(Runtime, AThrowingTaskLeavesTheWorkerUsable) {
  orbit::Runtime rt(1);
  // The worker catches the exception, reports it on stderr and goes on taking tasks.
  rt.spawn([] { throw std::runtime_error("task failure"); });
  auto ran = std::make_shared<std::promise<void>>();
  auto future = ran->get_future();
  rt.spawn([ran] { ran->set_value(); });
  EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
}

TEST(VirtualClock, SleepersWakeOnlyWhenTheirDeadlineComes) {
  auto clock = std::make_shared<orbit::VirtualClock>();
  orbit::Runtime rt(2, clock);
  auto fired_ptr = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& fired = *fired_ptr;
  rt.spawn_after(120s, [fired_ptr] { ++*fired_ptr; });
  // sleep_for takes its deadline from the virtual time when it is called, so advancing before the
  // task sleeps would push the deadline further out.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(119s);
  // Real time for a worker woken too early to show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired.load(), 0) << "a timer never fires before its interval";
  clock->advance(1s);
  // Polls for up to about one second of real time.
  for (int i = 0; i < 500 && fired.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(fired.load(), 1);
  // spawn_after runs its task once, so later time moves fire nothing more.
  clock->advance(1000s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired.load(), 1) << "a single-shot timer fires once";
}

TEST(VirtualClock, EqualDeadlinesAllWake) {
  auto clock = std::make_shared<orbit::VirtualClock>();
  orbit::Runtime rt(4, clock);
  struct Shared {
    std::mutex m;
    std::vector<int> order;
    std::promise<void> all;
    std::atomic<int> left{3};
  };
  auto shared = std::make_shared<Shared>();
  auto all = shared->all.get_future();
  for (int i = 0; i < 3; ++i)
    rt.spawn_after(10s, [shared, i] {
      {
        std::lock_guard lock(shared->m);
        shared->order.push_back(i);
      }
      if (--shared->left == 0) shared->all.set_value();
    });
  ASSERT_TRUE(clock->wait_for_sleepers(3));
  // All three share the 10s deadline, and each waiter's wait ends once now reaches it.
  clock->advance(10s);
  ASSERT_EQ(all.wait_for(5s), std::future_status::ready);
  std::lock_guard lock(shared->m);
  EXPECT_EQ(shared->order.size(), 3u);
}

TEST(VirtualClock, NowMovesOnlyWithAdvance) {
  orbit::VirtualClock clock;
  auto start = clock.now();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(clock.now(), start);
  clock.advance(720s);
  EXPECT_EQ(clock.now() - start, std::chrono::duration_cast<orbit::Clock::Duration>(720s));
}

}  // namespace
