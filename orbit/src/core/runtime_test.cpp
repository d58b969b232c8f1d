#include "orbit/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(Runtime, SpawnedTasksRunOnWorkers) {
  orbit::Runtime rt(2);
  std::promise<std::thread::id> ran;
  rt.spawn([&] { ran.set_value(std::this_thread::get_id()); });
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get() != std::this_thread::get_id());
}

TEST(Runtime, TasksThatNeverEndDoNotStarveOthers) {
  orbit::Runtime rt(1);
  std::atomic<bool> stop{false};
  for (int i = 0; i < 4; ++i)
    rt.spawn([&] {
      while (!stop) std::this_thread::sleep_for(1ms);
    });
  std::promise<void> ran;
  rt.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  stop = true;
}

TEST(Runtime, AThrowingTaskLeavesTheWorkerUsable) {
  orbit::Runtime rt(1);
  rt.spawn([] { throw std::runtime_error("task failure"); });
  std::promise<void> ran;
  rt.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(VirtualClock, SleepersWakeOnlyWhenTheirDeadlineComes) {
  auto clock = std::make_shared<orbit::VirtualClock>();
  orbit::Runtime rt(2, clock);
  std::atomic<int> fired{0};
  rt.spawn_after(120s, [&] { ++fired; });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(119s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired.load(), 0) << "a timer never fires before its interval";
  clock->advance(1s);
  for (int i = 0; i < 500 && fired.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(fired.load(), 1);
  clock->advance(1000s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fired.load(), 1) << "a single-shot timer fires once";
}

TEST(VirtualClock, EqualDeadlinesAllWake) {
  auto clock = std::make_shared<orbit::VirtualClock>();
  orbit::Runtime rt(4, clock);
  std::mutex m;
  std::vector<int> order;
  std::promise<void> all;
  std::atomic<int> left{3};
  for (int i = 0; i < 3; ++i)
    rt.spawn_after(10s, [&, i] {
      {
        std::lock_guard lock(m);
        order.push_back(i);
      }
      if (--left == 0) all.set_value();
    });
  ASSERT_TRUE(clock->wait_for_sleepers(3));
  clock->advance(10s);
  ASSERT_EQ(all.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order.size(), 3u);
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
