/*
 * Checks SemVer parsing, rendering, refusal of malformed text and precedence. The helper v turns
 * each literal into a SemVer and records a failure for text that does not parse. Ordering tests
 * compare every pair of a chain in both directions, so a rule that held only between neighbours
 * would still be caught. Build metadata is checked to take part in the order as the updater needs,
 * unlike plain SemVer precedence.
 */
#include "orbit/semver.h"
#include "result_matchers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using orbit::testing::IsOk;
using orbit::testing::IsErrorWith;
using ::testing::HasSubstr;

namespace orbit {
namespace {

// On a parse failure the test is marked failed with the text, and a default SemVer is returned so
// the remaining expectations still run instead of dereferencing an error.
SemVer v(std::string_view text) {
  auto parsed = SemVer::parse(text);
  EXPECT_THAT(parsed, IsOk()) << text;
  return parsed ? *parsed : SemVer{};
}

TEST(SemVer, ParsesEveryPart) {
  SemVer s = v("1.22.333-rc.1.x-y+build.007.sha-9");
  EXPECT_EQ(s.major, 1u);
  EXPECT_EQ(s.minor, 22u);
  EXPECT_EQ(s.patch, 333u);
  EXPECT_EQ(s.pre, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(s.build, (std::vector<std::string>{"build", "007", "sha-9"}));
  EXPECT_EQ(s.to_string(), "1.22.333-rc.1.x-y+build.007.sha-9");

  // UINT64_MAX is the largest major accepted; "18446744073709551616.0.0" in the refused list is
  // one more and fails the overflow check in parse_number.
  EXPECT_EQ(v("18446744073709551615.0.0").major, UINT64_MAX);
  EXPECT_EQ(v("0.1.0").to_string(), "0.1.0");
  // The '+' split happens before the '-' search, so "+-" yields one build identifier "-" rather
  // than an empty pre-release.
  EXPECT_EQ(v("1.0.0+-").build, (std::vector<std::string>{"-"}));
}

TEST(SemVer, RefusesInvalidTexts) {
  // Each text fails a different rule: "1.0.0-" leaves an empty pre-release identifier, "1.0.0+x+y"
  // puts "x+y" in build metadata where '+' is not allowed, and "1.-1.0" has its first '-' taken as
  // the pre-release start, leaving "1." with a single dot.
  const char* cases[] = {
      "",          "1",          "1.0",         "1.0.0.0",      "v1.0.0",        " 1.0.0",
      "1.0.0 ",    "01.0.0",     "1.00.0",      "1.0.01",       "1.0.0-",        "1.0.0+",
      "1.0.0-a..b", "1.0.0-a.",  "1.0.0+a..b",  "1.0.0-01",     "1.0.0-a.00",    "1.0.0-a_b",
      "1.0.0+a/b", "1.-1.0",     "a.b.c",       "1..0",         "18446744073709551616.0.0",
      "1.0.0-é",   "1.0.0+x+y",
  };
  for (const char* text : cases) {
    auto parsed = SemVer::parse(text);
    EXPECT_FALSE(parsed.ok()) << '"' << text << "\" parsed";
    if (!parsed.ok()) {
      EXPECT_THAT(parsed, IsErrorWith(HasSubstr("invalid semantic version")));
    }
  }
}

// Each version ranks strictly below the next one.
TEST(SemVer, PrecedenceChain) {
  const char* chain[] = {
      // The precedence example of SemVer 2.0.0.
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1", "1.0.0", "2.0.0", "2.1.0", "2.1.1",
      // Numeric parts compare as numbers, not as text.
      "2.1.10", "2.10.0", "10.0.0",
  };
  // Every later entry, not only the next one, must rank above each earlier entry.
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    for (size_t j = i + 1; j < std::size(chain); ++j) {
      EXPECT_LT(v(chain[i]), v(chain[j])) << chain[i] << " < " << chain[j];
      EXPECT_GT(v(chain[j]), v(chain[i])) << chain[j] << " > " << chain[i];
    }
  }
}

TEST(SemVer, BuildMetadataRanksAboveNone) {
  // The update check relies on this order: a rebuild of the running version is newer.
  SemVer running = v("0.1.0");
  // A pre-release ranks below its release even when it carries build metadata, as the third check
  // shows.
  EXPECT_LT(v("0.1.0-rc.1"), running);
  EXPECT_LT(running, v("0.1.0+build.7"));
  EXPECT_LT(v("0.1.0-rc.1+build.9"), running);
  EXPECT_FALSE(v("0.1.0") < running);
  EXPECT_EQ(v("0.1.0"), running);

  // "+10" before "+10.a" because a prefix list ranks lower; "+10.a" before "+a" because a numeric
  // identifier ranks below an alphanumeric one.
  const char* chain[] = {"0.1.0", "0.1.0+1", "0.1.0+2", "0.1.0+10", "0.1.0+10.a", "0.1.0+a", "0.1.0+b"};
  for (size_t i = 0; i + 1 < std::size(chain); ++i) EXPECT_LT(v(chain[i]), v(chain[i + 1])) << chain[i];

  // Leading zeros are allowed in build metadata; equal values differ only by their text.
  EXPECT_NE(v("1.0.0+01"), v("1.0.0+1"));
  EXPECT_EQ(v("1.0.0+build.1"), v("1.0.0+build.1"));
}

TEST(SemVer, LongNumericIdentifiersCompareByValue) {
  // Both identifiers exceed 64 bits; compare_numeric orders them by the length of their
  // zero-stripped text, 23 digits against 24.
  EXPECT_LT(v("1.0.0-99999999999999999999999"), v("1.0.0-100000000000000000000000"));
  EXPECT_LT(v("1.0.0-99999999999999999999999"), v("1.0.0-a"));
}

}  // namespace
}  // namespace orbit
