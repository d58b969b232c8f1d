/*
 * Table-driven tests for the manifest helpers: each TEST loops over an array of cases and tags
 * failures with the input, so the failing row shows. They cover placeholder substitution with
 * version encoding, RFC 3339 acceptance, every validation rule of read_manifest, and the key order
 * choose_platform follows. Platform tests first read a manifest from literal JSON and then choose
 * from the result, the order these functions require.
 */
#include "manifest.h"

#include <gtest/gtest.h>

namespace orbit::updater_detail {
namespace {

TEST(Placeholders, ReplacesEncodedFormsFirstThenPlainOnes) {
  struct Case {
    const char* address;
    const char* version;
    const char* expected;
  };
  // The rows cover a template with no placeholders, all plain forms, all encoded forms, and a
  // placeholder repeated twice, which must be replaced at every occurrence.
  const Case cases[] = {
      {"https://u.example/desktop/latest.json", "0.1.0", "https://u.example/desktop/latest.json"},
      {"https://u.example/{{target}}/{{arch}}/{{current_version}}?kind={{bundle_type}}", "0.1.0",
       "https://u.example/darwin/x86_64/0.1.0?kind=app"},
      {"https://u.example/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D",
       "0.1.0", "https://u.example/darwin-x86_64/0.1.0/app"},
      {"https://u.example/{{current_version}}/{{current_version}}", "1.0.0", "https://u.example/1.0.0/1.0.0"},
      // "+" of build metadata and control characters are escaped; the rest stands.
      {"https://u.example/v/{{current_version}}", "1.0.0-rc.1+build.7", "https://u.example/v/1.0.0-rc.1%2Bbuild.7"},
      {"https://u.example/v/{{current_version}}", "1\n\x7f", "https://u.example/v/1%0A%7F"},
      // Lower-case escapes are not the encoded placeholder.
      {"https://u.example/%7b%7btarget%7d%7d", "0.1.0", "https://u.example/%7b%7btarget%7d%7d"},
  };
  for (const auto& c : cases) {
    // Values are passed positionally as current_version, target, arch and bundle_type, matching
    // the PlaceholderValues field order; only the version varies per row.
    EXPECT_EQ(substitute_placeholders(c.address, {c.version, "darwin", "x86_64", "app"}), c.expected) << c.address;
  }
}

TEST(Rfc3339, AcceptsDatesAndTimesOnly) {
  // The false rows hit each rejecting check in turn: a non-leap 29 February, month 13, a missing
  // time, a missing zone, hour 24, an empty fraction, an offset without a colon, trailing text,
  // free-form text and the empty string.
  const std::pair<const char*, bool> cases[] = {
      {"2024-05-01T12:00:00Z", true},       {"2024-05-01T12:00:00.123456Z", true},
      {"2024-05-01t12:00:00z", true},       {"2024-05-01 12:00:00+02:00", true},
      {"2024-02-29T00:00:00-05:30", true},  {"2016-12-31T23:59:60Z", true},
      {"2023-02-29T00:00:00Z", false},      {"2024-13-01T00:00:00Z", false},
      {"2024-05-01", false},                {"2024-05-01T12:00:00", false},
      {"2024-05-01T24:00:00Z", false},      {"2024-05-01T12:00:00.Z", false},
      {"2024-05-01T12:00:00+0200", false},  {"2024-05-01T12:00:00Z trailing", false},
      {"May 1, 2024", false},               {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_rfc3339(text), valid) << text;
}

// A url and signature pair without braces, spliced after other members to complete a valid
// top-level entry.
constexpr const char* kTopLevel = R"("url":"https://u.example/pkg.tar.gz","signature":"c2ln")";

TEST(Manifest, ReadsEveryRule) {
  struct Case {
    std::string body;
    std::string error;  // "" when valid
    // The expected version after reading; left empty for error rows, where it is not checked.
    std::string version = "";
  };
  // The valid rows show leading 'v' stripping, the `name` fallback, unknown members being ignored,
  // and null notes and pub_date treated as absent.
  const Case cases[] = {
      {R"({"version":"0.2.0",)" + std::string(kTopLevel) + "}", "", "0.2.0"},
      {R"({"version":"v0.2.0",)" + std::string(kTopLevel) + "}", "", "0.2.0"},
      {R"({"version":"vv1.0.0",)" + std::string(kTopLevel) + "}", "", "1.0.0"},
      {R"({"name":"0.3.0",)" + std::string(kTopLevel) + "}", "", "0.3.0"},
      {R"({"version":"0.1.0+build.7","unknown":[1,2],)" + std::string(kTopLevel) + "}", "", "0.1.0+build.7"},
      {R"({"version":"0.2.0","notes":null,"pub_date":null,)" + std::string(kTopLevel) + "}", "", "0.2.0"},
      {R"({)" + std::string(kTopLevel) + "}", "missing field `version`"},
      {R"({"version":2,)" + std::string(kTopLevel) + "}", "invalid type: `version` must be a text"},
      {R"({"version":"x1.0",)" + std::string(kTopLevel) + "}", "invalid value for `version`: "},
      {R"({"version":"0.2.0","notes":5,)" + std::string(kTopLevel) + "}", "invalid type: `notes` must be a text"},
      {R"({"version":"0.2.0","pub_date":"yesterday",)" + std::string(kTopLevel) + "}",
       "invalid value for `pub_date`: not an RFC 3339 date and time"},
      {R"({"version":"0.2.0","signature":"c2ln"})", "the `url` field was not set on the updater response"},
      {R"({"version":"0.2.0","url":"https://u.example/p"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"0.2.0","url":"/relative","signature":"c2ln"})", "invalid value for `url`: "},
      {R"({"version":"0.2.0","platforms":[]})", "invalid type: `platforms` must be an object"},
      {R"({"version":"0.2.0","platforms":{"darwin-x86_64":{"signature":"c2ln"}}})",
       "missing field `url` in `platforms.darwin-x86_64`"},
      {R"({"version":"0.2.0","platforms":{"darwin-x86_64":{"url":"https://u.example/p"}}})",
       "missing field `signature` in `platforms.darwin-x86_64`"},
      {R"({"version":"0.2.0","platforms":{"darwin-x86_64":{"url":"https://u.example/p","signature":"s"}}})", "",
       "0.2.0"},
      {R"([1,2])", "invalid type: the update response must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto manifest = read_manifest(json::parse(c.body));
    if (c.error.empty()) {
      // gtest evaluates the streamed message only on failure, so error() is reached only when a
      // row expected to be valid was rejected.
      ASSERT_TRUE(manifest.ok()) << c.body << ": " << manifest.error().text();
      EXPECT_EQ(manifest->version.to_string(), c.version) << c.body;
    } else {
      ASSERT_FALSE(manifest.ok()) << c.body;
      EXPECT_EQ(manifest.error().text().substr(0, c.error.size()), c.error) << c.body;
      // An expected error ending in a space is only a prefix, because the rest comes from
      // Url::parse or SemVer::parse; otherwise the whole text must match.
      if (c.error.back() != ' ') {
        EXPECT_EQ(manifest.error().text(), c.error) << c.body;
      }
    }
  }
}

TEST(Manifest, KeepsNotesAndDate) {
  // Non-ASCII notes and a valid pub_date check that both are stored exactly as given.
  auto manifest = read_manifest(json::parse(
      R"({"version":"0.2.0","notes":"Исправления","pub_date":"2024-05-01T12:00:00Z",)" + std::string(kTopLevel) + "}"));
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(manifest->notes, "Исправления");
  EXPECT_EQ(manifest->pub_date, "2024-05-01T12:00:00Z");
  ASSERT_TRUE(manifest->top_level.has_value());
  EXPECT_EQ(manifest->top_level->url, "https://u.example/pkg.tar.gz");
  EXPECT_EQ(manifest->top_level->signature, "c2ln");
}

TEST(Platform, ChoosesTheInstallerKeyThenTheSystemKeyThenTheTopLevelEntry) {
  auto keys = platform_keys("darwin", "x86_64", "app");
  // The installer key must come first, since choose_platform stops at the first key present.
  ASSERT_EQ(keys, (std::vector<std::string>{"darwin-x86_64-app", "darwin-x86_64"}));

  struct Case {
    const char* body;
    const char* url;  // nullptr: fails
    const char* key;
  };
  // The first row lists the generic key before the installer key in the JSON, showing that the key
  // order, not the member order, decides.
  const Case cases[] = {
      {R"({"version":"1.0.0","platforms":{"darwin-x86_64":{"url":"https://a/2","signature":"s2"},
           "darwin-x86_64-app":{"url":"https://a/1","signature":"s1"}}})",
       "https://a/1", "darwin-x86_64-app"},
      {R"({"version":"1.0.0","platforms":{"darwin-x86_64":{"url":"https://a/2","signature":"s2"}}})", "https://a/2",
       "darwin-x86_64"},
      // Both `platforms` and a top-level entry: `platforms` alone counts.
      {R"({"version":"1.0.0","url":"https://a/top","signature":"t",
           "platforms":{"darwin-x86_64":{"url":"https://a/2","signature":"s2"}}})",
       "https://a/2", "darwin-x86_64"},
      {R"({"version":"1.0.0","url":"https://a/top","signature":"t"})", "https://a/top", ""},
      {R"({"version":"1.0.0","url":"https://a/top","signature":"t",
           "platforms":{"linux-x86_64":{"url":"https://a/l","signature":"l"}}})",
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto manifest = read_manifest(json::parse(c.body));
    ASSERT_TRUE(manifest.ok()) << manifest.error().text();
    // A sentinel other than "" shows that choose_platform writes the key on every success,
    // including clearing it for the top-level entry.
    std::string chosen = "unset";
    auto entry = choose_platform(*manifest, keys, &chosen);
    if (!c.url) {
      ASSERT_FALSE(entry.ok());
      // That row has platforms but none matching, so its top-level entry is not used and the error
      // lists both keys tried.
      EXPECT_EQ(entry.error().text(),
                "None of the fallback platforms `[\"darwin-x86_64-app\", \"darwin-x86_64\"]` were found in the "
                "response `platforms` object");
      continue;
    }
    ASSERT_TRUE(entry.ok()) << entry.error().text();
    EXPECT_EQ(entry->url, c.url);
    EXPECT_EQ(chosen, c.key);
  }
}

TEST(StatusText, NamesCodeAndReasonPhrase) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // 299 is not in the table, so the fallback text is expected.
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace orbit::updater_detail
