/*
 * Checks base64_decode against well-formed padded text and against a table of malformed inputs,
 * each with the exact error it must give. That error names the first fault and its offset.
 */
#include "base64.h"
#include "result_matchers.h"

#include <gtest/gtest.h>

using orbit::testing::IsOk;

namespace orbit::minisign_detail {
namespace {

// On a decoding failure this records a test failure and returns an empty string, so the caller's
// comparison fails as well.
std::string decoded(std::string_view text) {
  auto bytes = base64_decode(text);
  EXPECT_THAT(bytes, IsOk()) << text;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(Base64, DecodesPaddedText) {
  EXPECT_EQ(decoded("Zg=="), "f");
  EXPECT_EQ(decoded("Zm8="), "fo");
  EXPECT_EQ(decoded("Zm9v"), "foo");
  EXPECT_EQ(decoded("Zm9vYmFy"), "foobar");
  EXPECT_EQ(decoded("+/+/"), "\xfb\xff\xbf");
}

// Every byte is checked against the alphabet before the length is checked. So "/tmp/update.sig"
// reports the '.' at offset 11 even though its length is 15, while "/tmp/update/sig", made only of
// alphabet characters, gets the length error. In "Zm9vY===" the decoder counts two padding
// characters, so offset 5 is read as data and reported as misplaced padding.
TEST(Base64, RefusesAnythingButStrictText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "empty input"},
      {"Zg", "invalid length 2: not a multiple of 4"},
      {"Zm9vYg", "invalid length 6: not a multiple of 4"},
      {"Zm9v\n", "invalid byte 10 at offset 4"},
      {"Zm9v\nZm9v", "invalid byte 10 at offset 4"},
      {"Zm9vY===", "misplaced padding at offset 5"},
      {"Zm 9", "invalid byte 32 at offset 2"},
      {"Zm9vZm9\n", "invalid byte 10 at offset 7"},
      {"Zm-_", "invalid byte 45 at offset 2"},
      {"Z===", "misplaced padding at offset 1"},
      {"====", "misplaced padding at offset 0"},
      {"Zg==Zm9v", "misplaced padding at offset 2"},
      {"Zh==", "invalid trailing bits at offset 1"},
      {"Zm9=", "invalid trailing bits at offset 2"},
      {"/tmp/update.sig", "invalid byte 46 at offset 11"},
      {"/tmp/update/sig", "invalid length 15: not a multiple of 4"},
  };
  for (const auto& c : cases) {
    auto bytes = base64_decode(c.text);
    ASSERT_FALSE(bytes.ok()) << c.text;
    EXPECT_EQ(bytes.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace orbit::minisign_detail
