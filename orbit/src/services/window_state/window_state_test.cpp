/*
 * Tests the window-state pieces without an application: the text format written by serialise and
 * read back by parse, with its tolerance of damaged input; write_file and read_file on disk;
 * plan_restore, which decides what a saved entry changes on a given set of monitors; and
 * update_from, which folds a window's geometry into an entry. WindowState literals list ten fields
 * in the order width, height, x, y, prev_x, prev_y, maximized, visible, decorated, fullscreen, the
 * order the serialise test spells out. Monitors are built as x, y, width, height and scale,
 * optionally followed by a name, a work area and a flag.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orbit/services/window_state.h"

namespace orbit::window_state {
namespace {

namespace fs = std::filesystem;

// Reads the raw bytes, so the file's exact text can be compared with what serialise returns.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WindowStateFile, TenMembersInOrderIndentedByTwoBlanks) {
  StateMap states = {{"main", {1440, 900, -12, 34, 100, 200, true, false, true, false}}};
  EXPECT_EQ(serialise(states),
            "{\n"
            "  \"main\": {\n"
            "    \"width\": 1440,\n"
            "    \"height\": 900,\n"
            "    \"x\": -12,\n"
            "    \"y\": 34,\n"
            "    \"prev_x\": 100,\n"
            "    \"prev_y\": 200,\n"
            "    \"maximized\": true,\n"
            "    \"visible\": false,\n"
            "    \"decorated\": true,\n"
            "    \"fullscreen\": false\n"
            "  }\n"
            "}");
  // The round trip must give back an equal map, and an empty map serialises to a bare "{}" with no
  // newlines.
  EXPECT_EQ(parse(serialise(states)), states);
  EXPECT_EQ(serialise({}), "{}");
}

TEST(WindowStateFile, DamagedInputLosesOnlyWhatIsDamaged) {
  struct Case {
    std::string text;
    size_t entries;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"not json", 0},
      {"[1, 2]", 0},
      {"{\"main\": {\"width\": 10", 0},
      {"{\"main\": 5}", 0},
      {"{\"main\": {\"width\": -1}}", 0},           // width is unsigned
      {"{\"main\": {\"width\": 4294967296}}", 0},   // out of 32-bit range
      {"{\"main\": {\"x\": 2147483648}}", 0},
      {"{\"main\": {\"x\": 1.5}}", 0},
      {"{\"main\": {\"visible\": 1}}", 0},
      {"{\"main\": {\"x\": -2147483648, \"width\": 4294967295}}", 1},
      {"{\"main\": {}, \"other\": {\"width\": \"wide\"}}", 1},  // the bad entry alone is dropped
      {"{\"a\": {}, \"b\": {\"extra\": [1]}}", 2},                // unknown members are ignored
      {"{\"a\": [1], \"b\": \"text\", \"main\": {}}", 1},            // entries that are no objects are skipped
      // Nesting far past what the file holds is damage: the file counts as none.
      {"{\"main\": " + std::string(50000, '[') + std::string(50000, ']') + "}", 0},
      {"{\"main\": {\"width\": 800}, \"other\": {\"x\": " + std::string(100, '[') + std::string(100, ']') + "}}", 0},
      {"{\"main\": {\"width\": 800}, \"other\": {\"extra\": " + std::string(20, '[') + std::string(20, ']') + "}}", 2},
  };
  // A document that fails as a whole yields no entries. A member of the wrong type or out of range
  // drops only its own entry: x 2147483648 is one past the int32 maximum, while -2147483648 and
  // 4294967295 are exactly the limits and keep the entry. One hundred nested brackets in a known
  // member make the whole file count as none, but twenty in an unknown member are ignored and both
  // entries stay.
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).size(), c.entries) << c.text;

  // Members that are absent keep WindowState's defaults, so the parsed entry differs from a
  // default one only in width and visible.
  auto partial = parse("{\"main\": {\"width\": 800, \"visible\": false}}");
  ASSERT_EQ(partial.size(), 1u);
  WindowState expected;
  expected.width = 800;
  expected.visible = false;
  EXPECT_EQ(partial[0].second, expected);
}

// Each test gets a directory named by the process id and cleared first. TearDown gives the owner
// full permissions again before removing it, so cleanup is not blocked by whatever permissions a
// test left behind.
class WindowStateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("window-state-test-" + std::to_string(::getpid()));
    fs::remove_all(m_dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(m_dir, fs::perms::owner_all, ec);
    fs::remove_all(m_dir, ec);
  }
  fs::path m_dir;
};

TEST_F(WindowStateFiles, WritesThroughATemporaryFileAndCreatesTheDirectory) {
  fs::path file = m_dir / "nested" / ".window-state.json";
  // A missing file reads as an empty map rather than as an error.
  EXPECT_TRUE(read_file(file).empty());
  StateMap states = {{"main", {800, 600, 1, 2, 1, 2, false, true, true, false}}};
  // The "nested" directory does not exist yet, so write_file has to create it.
  ASSERT_TRUE(write_file(file, states));
  EXPECT_EQ(read_file(file), states);
  EXPECT_EQ(slurp(file), serialise(states));
  // After a successful write, no ".tmp" sibling remains beside the file.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(WindowStateFiles, AFailedWriteKeepsThePreviousFile) {
  fs::path file = m_dir / ".window-state.json";
  StateMap old_states = {{"main", {800, 600, 1, 2, 1, 2, false, true, true, false}}};
  ASSERT_TRUE(write_file(file, old_states));
  // A directory where the temporary file would go makes the write fail before the rename.
  fs::create_directories(file.string() + ".tmp");
  // The inner entry makes the ".tmp" directory non-empty, so the temporary file cannot be created
  // at that path.
  fs::create_directories(file.string() + ".tmp/blocker");
  StateMap new_states = {{"main", {1, 1, 0, 0, 0, 0, false, true, true, false}}};
  EXPECT_FALSE(write_file(file, new_states));
  // The failed write must leave the earlier contents readable and unchanged.
  EXPECT_EQ(read_file(file), old_states);
}

// Having no entry (nullptr) and having a default entry must plan the same thing: record the
// window's current state and show it, touching nothing else.
TEST(RestoreRules, DefaultOrMissingEntryRecordsAndShows) {
  std::vector<Monitor> monitors = {{0, 0, 1920, 1080, 1.0}};
  WindowState def;
  for (const WindowState* saved : std::vector<const WindowState*>{nullptr, &def}) {
    auto plan = plan_restore(saved, monitors, StateFlags::All);
    EXPECT_TRUE(plan.record_current);
    EXPECT_TRUE(plan.show_and_focus);
    EXPECT_FALSE(plan.position);
    EXPECT_FALSE(plan.size);
    EXPECT_FALSE(plan.decorations);
    EXPECT_FALSE(plan.maximize);
  }
}

TEST(RestoreRules, PositionOnlyOnAnAttachedMonitorAndNeverHides) {
  // The second monitor spans x 1920 to 4480 and y -200 to 1240.
  std::vector<Monitor> monitors = {{0, 0, 1920, 1080, 1.0}, {1920, -200, 2560, 1440, 2.0}};
  struct Case {
    const char* what;
    WindowState saved;
    bool positioned;
    bool shown;
  };
  // At x -400 and y 100, part of the window stays on the first monitor with its top edge on
  // screen, so the position is kept; y -300 puts the top edge above every monitor. At x 6000 the
  // window starts past 4480. At x -800 with width 800, the window ends exactly at 0.
  const std::vector<Case> cases = {
      {"on the first monitor", {1440, 900, 100, 80, 100, 80, false, true, true, false}, true, true},
      {"on the second monitor", {800, 600, 3000, 0, 3000, 0, false, true, true, false}, true, true},
      {"over the left edge, title bar reachable", {800, 600, -400, 100, -400, 100, false, true, true, false}, true,
       true},
      {"title bar above the screen", {800, 600, -400, -300, -400, -300, false, true, true, false}, false, true},
      {"on a detached monitor", {800, 600, 6000, 100, 6000, 100, false, true, true, false}, false, true},
      {"left of every monitor", {800, 600, -800, 0, -800, 0, false, true, true, false}, false, true},
      {"hidden when saved", {800, 600, 10, 10, 10, 10, false, false, true, false}, true, false},
      {"at the edge of the range", {800, 600, 2147483647, 0, 2147483647, 0, false, true, true, false}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = plan_restore(&c.saved, monitors, StateFlags::All);
    // Any real entry suppresses recording, unlike the cases in the previous test.
    EXPECT_FALSE(plan.record_current);
    EXPECT_EQ(plan.position.has_value(), c.positioned);
    if (c.positioned) {
      EXPECT_EQ(*plan.position, std::make_pair(c.saved.x, c.saved.y));
    }
    ASSERT_TRUE(plan.size);  // the saved size applies wherever the window was
    EXPECT_EQ(*plan.size, std::make_pair(c.saved.width, c.saved.height));
    EXPECT_EQ(plan.show_and_focus, c.shown);
  }
}

TEST(RestoreRules, MaximizedWindowsGoBackToTheirNormalPlace) {
  std::vector<Monitor> monitors = {{0, 0, 1920, 1080, 1.0}, {1920, 0, 1920, 1080, 1.0}};
  // The window is maximized at 1920,0, and its normal place is prev_x 2100, prev_y 150.
  WindowState s{1000, 700, 1920, 0, 2100, 150, true, true, false, false};
  auto plan = plan_restore(&s, monitors, StateFlags::All);
  ASSERT_TRUE(plan.position);
  // The position comes from the prev fields, which lie on the second monitor, and maximize is then
  // requested on top of it.
  EXPECT_EQ(*plan.position, std::make_pair(2100, 150));
  EXPECT_TRUE(plan.maximize);
  // plan.decorations holds a value, and that value is false, carried over from the saved entry.
  EXPECT_EQ(plan.decorations, false);
  EXPECT_EQ(plan.fullscreen, false);
}

TEST(RestoreRules, FlagsLimitWhatIsRestoredAndZeroSizesAreSkipped) {
  std::vector<Monitor> monitors = {{0, 0, 1920, 1080, 1.0}};
  // Width and height are 0, and the entry was saved hidden, maximized and fullscreen without
  // decorations.
  WindowState s{0, 0, 10, 10, 10, 10, true, false, false, true};
  auto all = plan_restore(&s, monitors, StateFlags::All);
  EXPECT_FALSE(all.size);
  EXPECT_TRUE(all.position);  // a rectangle without area counts as its corner
  EXPECT_FALSE(all.show_and_focus);

  auto some = plan_restore(&s, monitors, StateFlags::Size | StateFlags::Position);
  // When a flag is left out, its part of the plan stays empty rather than holding the saved value.
  EXPECT_FALSE(some.decorations);
  EXPECT_FALSE(some.fullscreen);
  EXPECT_FALSE(some.maximize);
  EXPECT_TRUE(some.show_and_focus);  // visibility is not restored, so the window shows
}

// A normal window sets both the current and the prev position (50,60). While maximized, the entry
// records x and y as 0,0 but keeps the 1200x800 size and the prev position. A minimized report at
// -32000 changes nothing. With only StateFlags::Size, the size 1000x700 is taken, but x stays 0
// and maximized stays true.
TEST(UpdateFrom, KeepsTheNormalSizeWhileMaximizedOrMinimized) {
  WindowState s;
  WindowGeometry g;
  g.x = 50, g.y = 60, g.width = 1200, g.height = 800;
  update_from(s, g, StateFlags::All);
  EXPECT_EQ(s, (WindowState{1200, 800, 50, 60, 50, 60, false, true, true, false}));

  g.x = 0, g.y = 0, g.width = 1920, g.height = 1080, g.maximized = true;
  update_from(s, g, StateFlags::All);
  EXPECT_EQ(s, (WindowState{1200, 800, 0, 0, 50, 60, true, true, true, false}));

  g.minimized = true, g.x = -32000, g.y = -32000, g.width = 160, g.height = 28;
  update_from(s, g, StateFlags::All);
  EXPECT_EQ(s.width, 1200u);
  EXPECT_EQ(s.x, 0);

  g.minimized = false, g.maximized = false, g.x = 70, g.y = 80, g.width = 1000, g.height = 700;
  update_from(s, g, StateFlags::Size);
  EXPECT_EQ(s, (WindowState{1000, 700, 0, 0, 50, 60, true, true, true, false}));
}

// Once a window is hidden, only visible changes; the position 300,200 and size 1200x700 from the
// last shown state stay.
TEST(UpdateFrom, AHiddenWindowKeepsWhereItWasLastShown) {
  WindowState s;
  WindowGeometry g;
  g.x = 300, g.y = 200, g.width = 1200, g.height = 700;
  update_from(s, g, StateFlags::All);
  // Hidden windows report 0,0 and sizes of their own.
  g.visible = false, g.x = 0, g.y = 0, g.width = 1, g.height = 1;
  update_from(s, g, StateFlags::All);
  EXPECT_EQ(s, (WindowState{1200, 700, 300, 200, 300, 200, false, false, true, false}));
}

TEST(RestoreRules, SizesAreHeldToTheWorkAreaAndTheTitleBarStaysReachable) {
  // The left monitor's work area starts 32 pixels down, so sizes are held to 1920x1048. The right
  // monitor has no work area and carries the flag the last case treats as primary.
  Monitor left{0, 0, 1920, 1080, 1.0, "left", {0, 32, 1920, 1048}, false};
  Monitor right{1920, 0, 1280, 1024, 1.0, "right", {}, true};
  std::vector<Monitor> monitors = {left, right};
  struct Case {
    const char* what;
    uint32_t width, height;
    int32_t x, y;
    std::optional<std::pair<int32_t, int32_t>> position;
    std::pair<uint32_t, uint32_t> size;
  };
  // At y 0 the top edge falls in the 32-pixel band above the work area. The two sliver cases leave
  // only 10 pixels on screen: 3190 plus 10 reaches the right monitor's edge at 3200, and -790 plus
  // 800 gives 10. Those positions are dropped, while the size still applies.
  const std::vector<Case> cases = {
      {"fits", 1200, 700, 100, 100, std::make_pair(100, 100), {1200, 700}},
      {"larger than its monitor's work area", 100000, 100000, 100, 100, std::make_pair(100, 100), {1920, 1048}},
      {"the largest unsigned size", 4294967295u, 4294967295u, 100, 100, std::make_pair(100, 100), {1920, 1048}},
      {"on the second monitor", 3000, 3000, 2000, 10, std::make_pair(2000, 10), {1280, 1024}},
      {"title bar under the top panel", 800, 600, 100, 0, std::nullopt, {800, 600}},
      {"a sliver in the bottom-right corner", 800, 600, 3190, 1014, std::nullopt, {800, 600}},
      {"a sliver in the top-left corner", 800, 600, -790, 40, std::nullopt, {800, 600}},
      {"off every monitor: the primary one's size", 5000, 5000, 9000, 9000, std::nullopt, {1280, 1024}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WindowState s{c.width, c.height, c.x, c.y, c.x, c.y, false, true, true, false};
    auto plan = plan_restore(&s, monitors, StateFlags::All);
    EXPECT_EQ(plan.position, c.position);
    ASSERT_TRUE(plan.size);
    EXPECT_EQ(*plan.size, c.size);
  }
  // Without monitors only the display server's limit holds.
  WindowState huge{100000, 100000, 0, 0, 0, 0, false, true, true, false};
  // With an empty monitor list, both sides are capped at kLargestSide.
  auto plan = plan_restore(&huge, {}, StateFlags::All);
  ASSERT_TRUE(plan.size);
  EXPECT_EQ(*plan.size, std::make_pair(kLargestSide, kLargestSide));
}

}  // namespace
}  // namespace orbit::window_state
