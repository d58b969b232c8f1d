// GoogleTest matchers for orbit::Result: a failed expectation prints the error text, so a
// test need not stream `x.error()` by hand (and cannot call error() on a success).
//
//   ASSERT_THAT(parse(text), IsOk());
//   EXPECT_THAT(parse(text), IsOkAndHolds(Field(&Url::host, "example.com")));
//   EXPECT_THAT(parse(text), IsErrorWith("bad payload"));
//   EXPECT_THAT(parse(text), IsErrorWith(HasSubstr("os error 18")));
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <type_traits>

#include "orbit/result.h"

namespace orbit {

// How GoogleTest prints a Result in a failure message: the value, or the error text.
template <typename T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (!result.ok()) {
    *os << "error \"" << result.error().text() << "\"";
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << "ok " << ::testing::PrintToString(result.value());
  }
}

namespace testing {

// The result is a success (of any value type, void included).
MATCHER(IsOk, negation ? "is an error" : "is ok") {
  if (arg.ok()) return true;
  *result_listener << "which is the error \"" << arg.error().text() << "\"";
  return false;
}

// The result is a success whose value matches `matcher` (a matcher or a plain value).
MATCHER_P(IsOkAndHolds, matcher, negation ? "is an error or holds a value that does not match" : "is ok and holds a value that matches") {
  if (!arg.ok()) {
    *result_listener << "which is the error \"" << arg.error().text() << "\"";
    return false;
  }
  return ::testing::ExplainMatchResult(matcher, arg.value(), result_listener);
}

// The result is an error whose text matches `matcher` (a string matcher or the exact text).
MATCHER_P(IsErrorWith, matcher,
          std::string(negation ? "is ok or is an error whose text " : "is an error whose text ") +
              ::testing::DescribeMatcher<const std::string&>(matcher, negation)) {
  if (arg.ok()) {
    *result_listener << "which is ok";
    return false;
  }
  *result_listener << "which is the error \"" << arg.error().text() << "\"";
  return ::testing::ExplainMatchResult(::testing::SafeMatcherCast<const std::string&>(matcher),
                                       arg.error().text(), result_listener);
}

}  // namespace testing
}  // namespace orbit
