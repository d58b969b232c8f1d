// The window-state file under SIGKILL: a writer killed at any moment leaves one whole state.
#include <gtest/gtest.h>

#include "kill_loop.h"
#include "orbit/services/window_state.h"
#include "test_files.h"

namespace orbit::window_state {
namespace {

using orbit::testing::read_file;
using orbit::testing::TempDir;

// Many windows, so that one write takes several system calls' worth of bytes.
StateMap many_windows(int32_t seed) {
  StateMap states;
  for (int i = 0; i < 400; ++i) {
    WindowState s;
    s.width = static_cast<uint32_t>(800 + i);
    s.height = static_cast<uint32_t>(600 + seed);
    s.x = seed * 10 + i;
    s.y = -seed;
    s.maximized = (i + seed) % 2 == 0;
    states.emplace_back("window-" + std::to_string(i), s);
  }
  return states;
}

TEST(WindowStateFaults, AWriterKilledAtAnyMomentLeavesOneWholeState) {
  TempDir dir;
  const auto path = dir.path() / ".window-state.json";
  const StateMap first = many_windows(1), second = many_windows(2);
  const std::string first_text = serialise(first), second_text = serialise(second);
  ASSERT_GT(first_text.size(), 64u * 1024);
  ASSERT_TRUE(write_file(path, first).ok());

  orbit::testing::kill_repeatedly(
      500, std::chrono::microseconds(4000),
      [&](unsigned long n) { (void)write_file(path, n % 2 ? first : second); },
      [&](int round) {
        const std::string text = read_file(path);
        if (text != first_text && text != second_text) {
          ADD_FAILURE() << "round " << round << ": the file holds " << text.size() << " bytes of neither state";
          return false;
        }
        EXPECT_EQ(parse(text), text == first_text ? first : second);
        return true;
      });
}

}  // namespace
}  // namespace orbit::window_state
