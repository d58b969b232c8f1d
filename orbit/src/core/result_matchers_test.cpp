// The Result matchers of testing/result_matchers.h: what they accept, and that a failure
// names the error text.
#include "result_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace orbit {
namespace {

using ::testing::HasSubstr;
using testing::IsErrorWith;
using testing::IsOk;
using testing::IsOkAndHolds;
using ::testing::Not;
using ::testing::StartsWith;

// Helpers that build each kind of Result: a value, a void success, and an error from its text.
Result<int> ok_int(int v) { return v; }
Result<int> failed_int(std::string text) { return make_error(std::move(text)); }
Result<void> ok_void() { return {}; }
Result<void> failed_void(std::string text) { return make_error(std::move(text)); }

// The match result and what the listener was told, as a failed expectation would print it.
template <typename T, typename M>
std::pair<bool, std::string> explain(const M& matcher, const Result<T>& result) {
  ::testing::Matcher<const Result<T>&> m = matcher;
  ::testing::StringMatchResultListener listener;
  // MatchAndExplain both matches and writes the explanation, e.g. IsOk on failed_int("unknown
  // key") gives false and: which is the error "unknown key".
  bool matched = m.MatchAndExplain(result, &listener);
  return {matched, listener.str()};
}

TEST(ResultMatchers, AcceptSuccessAndErrorAsTheySay) {
  EXPECT_THAT(ok_int(7), IsOk());
  EXPECT_THAT(ok_void(), IsOk());
  EXPECT_THAT(failed_int("bad payload"), Not(IsOk()));
  EXPECT_THAT(failed_void("lock"), Not(IsOk()));

  EXPECT_THAT(ok_int(7), IsOkAndHolds(7));
  EXPECT_THAT(ok_int(7), IsOkAndHolds(::testing::Gt(6)));
  EXPECT_THAT(ok_int(7), Not(IsOkAndHolds(8)));
  // An error never holds a value, even when its text reads like the expected one.
  EXPECT_THAT(failed_int("7"), Not(IsOkAndHolds(7)));
  EXPECT_THAT(Result<std::string>(std::string("abc")), IsOkAndHolds(StartsWith("ab")));

  EXPECT_THAT(failed_int("bad route"), IsErrorWith("bad route"));
  EXPECT_THAT(failed_void("open failed: os error 2"), IsErrorWith(HasSubstr("os error 2")));
  EXPECT_THAT(failed_int("bad route"), Not(IsErrorWith("bad payload")));
  // IsErrorWith checks for an error before its text, so an ok result fails even a pattern that any
  // text would match, as with HasSubstr("") below.
  EXPECT_THAT(ok_int(1), Not(IsErrorWith("")));
  EXPECT_THAT(ok_void(), Not(IsErrorWith(HasSubstr(""))));
}

TEST(ResultMatchers, AFailureNamesTheErrorText) {
  struct Case {
    std::pair<bool, std::string> got;
    std::string told;
  };
  // Each case pairs a match result with the text its explanation must contain.
  const Case cases[] = {
      {explain(IsOk(), failed_int("unknown key")), "which is the error \"unknown key\""},
      {explain(IsOk(), failed_void("autostart failed")), "which is the error \"autostart failed\""},
      {explain(IsOkAndHolds(3), failed_int("bad payload")), "which is the error \"bad payload\""},
      {explain(IsErrorWith("bad route"), failed_int("bad payload")), "which is the error \"bad payload\""},
      {explain(IsErrorWith("bad route"), ok_int(3)), "which is ok"},
  };
  // Every case must fail to match and say why; the streamed text names the case when it does not.
  for (const Case& c : cases) {
    EXPECT_FALSE(c.got.first) << c.told;
    EXPECT_THAT(c.got.second, HasSubstr(c.told));
  }
}

TEST(ResultMatchers, DescribeWhatTheyExpect) {
  EXPECT_EQ(::testing::DescribeMatcher<Result<int>>(IsOk()), "is ok");
  // The second argument asks for the negated description.
  EXPECT_EQ(::testing::DescribeMatcher<Result<int>>(IsOk(), true), "is an error");
  EXPECT_EQ(::testing::DescribeMatcher<Result<int>>(IsOkAndHolds(3)), "is ok and holds a value that matches");
  EXPECT_EQ(::testing::DescribeMatcher<Result<int>>(IsErrorWith("lock")),
            "is an error whose text is equal to \"lock\"");
  // The printer shows an error by its quoted text, a value after ok, and a void success as ok
  // alone.
  EXPECT_EQ(::testing::PrintToString(failed_int("lock")), "error \"lock\"");
  EXPECT_EQ(::testing::PrintToString(ok_int(3)), "ok 3");
  EXPECT_EQ(::testing::PrintToString(ok_void()), "ok");
}

}  // namespace
}  // namespace orbit
