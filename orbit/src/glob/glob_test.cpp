/*
 * Checks that Glob matches a table of pattern/label pairs correctly, covering anchoring, case,
 * stars, "?", sets, negation, escapes and non-ASCII labels. It also checks that malformed patterns
 * fail to compile, and that a label which isn't UTF-8 never matches, even against "*".
 */
#include "orbit/glob.h"
#include "result_matchers.h"

#include <gtest/gtest.h>

#include <string>

using orbit::testing::IsOk;

namespace orbit {
namespace {

struct GlobCase {
  const char* pattern;
  const char* label;
  bool matches;
};

TEST(GlobTest, MatchesWholeLabelCaseSensitively) {
  const GlobCase cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "xmain", false},
      {"main", "", false},
      {"", "", true},
      {"", "main", false},
      {"*", "", true},
      {"*", "anything/at all", true},
      {"main-*", "main-", true},
      {"main-*", "main-settings", true},
      {"main-*", "main", false},
      {"*-view", "left-view", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "abcbc", true},
      {"a*b*c", "aXXbYY", false},
      {"**x", "x", true},
      {"win?", "win1", true},
      {"win?", "win", false},
      {"win?", "win12", false},
      {"?", "é", true},
      {"w[0-9]", "w7", true},
      {"w[0-9]", "wa", false},
      {"w[!0-9]", "wa", true},
      {"w[^0-9]", "w7", false},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"ma[i]n", "main", true},
  };
  for (const auto& c : cases) {
    auto glob = Glob::compile(c.pattern);
    // ASSERT stops the loop at the first pattern that fails to compile, and the streamed pattern
    // names it in the failure message.
    ASSERT_THAT(glob, IsOk()) << c.pattern;
    EXPECT_EQ(glob->matches(c.label), c.matches) << "\"" << c.pattern << "\" against \"" << c.label << "\"";
  }
}

TEST(GlobTest, RejectsMalformedPatterns) {
  for (const char* pattern : {"[abc", "[", "x\\", "[z-a]", "\xff"}) {
    auto glob = Glob::compile(pattern);
    EXPECT_FALSE(glob) << pattern;
  }
}

TEST(GlobTest, LabelThatIsNotUtf8NeverMatches) {
  auto glob = Glob::compile("*");
  ASSERT_TRUE(glob);
  // The label is not valid UTF-8, so decoding fails in matches(), and even a pattern of a single
  // star reports false.
  EXPECT_FALSE(glob->matches("\xc3"));
}

}  // namespace
}  // namespace orbit
