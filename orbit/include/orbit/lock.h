// A mutex around a value that becomes poisoned when a holder leaves its critical section by
// an exception. Later holders still get the lock, but see `poisoned()` and decide for
// themselves what a poisoned value means (the value may be half-updated).
//
//   orbit::Mutex<Settings> state;
//   {
//     auto guard = state.lock();
//     if (guard.poisoned()) return fallback;
//     guard->close_to_tray = false;
//   }
//
// Thread-safety: lock() may be called from any thread; a Guard belongs to its thread.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace orbit {

template <typename T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : m_owner(std::exchange(other.m_owner, nullptr)), m_lock(std::move(other.m_lock)),
          m_exceptions(other.m_exceptions) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // Leaving by an exception that started while the lock was held poisons it.
      if (m_owner && std::uncaught_exceptions() > m_exceptions) m_owner->m_poisoned.store(true);
    }

    bool poisoned() const { return m_owner->m_poisoned.load(); }
    T& operator*() { return m_owner->m_value; }
    T* operator->() { return &m_owner->m_value; }
    const T& operator*() const { return m_owner->m_value; }
    const T* operator->() const { return &m_owner->m_value; }

   private:
    friend class Mutex;
    explicit Guard(Mutex& owner)
        : m_owner(&owner), m_lock(owner.m_mutex), m_exceptions(std::uncaught_exceptions()) {}
    Mutex* m_owner;
    std::unique_lock<std::mutex> m_lock;
    int m_exceptions;
  };

  Mutex() = default;
  explicit Mutex(T value) : m_value(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Guard lock() { return Guard(*this); }
  bool is_poisoned() const { return m_poisoned.load(); }
  // For tests and recovery: marks the lock as if a holder had failed.
  void poison() { m_poisoned.store(true); }

 private:
  std::mutex m_mutex;
  T m_value{};
  std::atomic<bool> m_poisoned{false};
};

}  // namespace orbit
