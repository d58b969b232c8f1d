// The steps that a test's callbacks record, in the order they ran, from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace orbit::testing {

class StepTrace {
 public:
  void add(std::string step) {
    std::lock_guard lock(m_mutex);
    m_steps.push_back(std::move(step));
  }
  std::vector<std::string> steps() const {
    std::lock_guard lock(m_mutex);
    return m_steps;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_steps;
};

}  // namespace orbit::testing
