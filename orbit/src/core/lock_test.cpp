/*
 * Tests of orbit::Mutex: a guard left by an exception poisons the lock, a guard taken and dropped
 * normally during another exception's unwinding does not, and concurrent writers never lose an
 * update.
 */
#include "orbit/lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

struct Counter {
  int value = 0;
};

TEST(Mutex, AHolderThatThrowsPoisonsTheLock) {
  orbit::Mutex<Counter> m;
  EXPECT_FALSE(m.lock().poisoned());
  try {
    auto guard = m.lock();
    guard->value = 1;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto guard = m.lock();
  EXPECT_TRUE(guard.poisoned());
  // The value stays reachable, so each user decides what a poisoned value means.
  EXPECT_EQ(guard->value, 1);
}

TEST(Mutex, TakingTheLockWhileAnExceptionIsAlreadyInFlightDoesNotPoison) {
  orbit::Mutex<Counter> m;
  struct Cleanup {
    orbit::Mutex<Counter>* m;
    ~Cleanup() {
      auto guard = m->lock();  // runs during unwinding, but leaves normally
      guard->value = 7;
    }
  };
  try {
    // Its destructor runs while the exception unwinds, so the lock is taken with an exception
    // already in flight.
    Cleanup c{&m};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  auto guard = m.lock();
  EXPECT_FALSE(guard.poisoned());
  EXPECT_EQ(guard->value, 7);
}

TEST(Mutex, SerialisesWriters) {
  orbit::Mutex<Counter> m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) ++m.lock()->value;
    });
  for (auto& t : threads) t.join();
  // 8 threads times 10000 increments each; any lost update leaves less than 80000.
  EXPECT_EQ(m.lock()->value, 80000);
}

}  // namespace
