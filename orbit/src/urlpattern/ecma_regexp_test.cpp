#include "ecma_regexp.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

namespace orbit::urlpattern_detail {
namespace {

// Compiles the translation the way URL patterns do and reports whether `subject` matches
// from its start (the patterns below carry their own anchors).
bool matches(const std::string& ecma, const std::string& subject) {
  auto translated = translate_ecma_regexp(ecma);
  EXPECT_TRUE(translated) << ecma << ": " << translated.error().message;
  if (!translated) return false;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->data()), translated->size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_UNSET_BACKREF, &error, &offset, nullptr);
  EXPECT_NE(code, nullptr) << ecma << " -> " << *translated;
  if (!code) return false;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data, nullptr);
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  return rc > 0;
}

struct MatchCase {
  const char* pattern;
  const char* subject;
  bool matches;
};

TEST(EcmaRegexpTest, KeepsEcmaScriptMeaning) {
  const MatchCase cases[] = {
      // "\w", "\d" and "\b" are ASCII-only in ECMAScript, Unicode in PCRE2's UCP mode.
      {"^\\w$", "a", true},
      {"^\\w$", "é", false},
      {"^\\d$", "\xd9\xa3", false},  // ARABIC-INDIC DIGIT THREE
      {"^a\\b", "aé", true},
      // "$" is the end of input, never "before a final newline".
      {"^a$", "a\n", false},
      {"^.$", "\n", false},
      {"^.$", "é", true},
      {"^[^]$", "\n", true},
      {"^[]$", "a", false},
      {"^\\s$", "\xe3\x80\x80", true},  // IDEOGRAPHIC SPACE
      // v-mode set operations.
      {"^[[a-z]--a]$", "a", false},
      {"^[[a-z]--a]$", "b", true},
      {"^[\\d&&[0-1]]$", "1", true},
      {"^[\\d&&[0-1]]$", "2", false},
      {"^[\\q{abc|d}x]$", "abc", true},
      {"^[\\q{abc|d}x]$", "x", true},
      {"^[^[a-c][x-z]]$", "y", false},
      {"^[^[a-c][x-z]]$", "m", true},
      // Escapes of ECMAScript that PCRE2 spells differently.
      {"^\\u{1F6B2}$", "\xf0\x9f\x9a\xb2", true},
      {"^\\uD83D\\uDEB2$", "\xf0\x9f\x9a\xb2", true},
      {"^\\x41\\cJ$", "A\n", true},
      {"^(?<year>\\d+)-\\k<year>$", "12-12", true},
      {"^(a)\\1$", "aa", true},
      {"^\\p{Script=Greek}+$", "\xce\xb1\xce\xb2", true},
      {"^a{2,3}$", "aaaa", false},
      {"^\\p{Assigned}$", "a", true},
      {"^[^\\p{L}]$", "1", true},
      {"^[^\\p{L}]$", "\xc3\xa9", false},
      {"^\\P{L}$", "1", true},
      // A lone surrogate is valid syntax but can never occur in UTF-8 text.
      {"^(?:\\uD800|b)$", "b", true},
      {"^[\\uD800-\\uE000]$", "\xee\x80\x80", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.pattern, c.subject), c.matches) << c.pattern << " against " << c.subject;
  }
}

TEST(EcmaRegexpTest, RejectsWhatEcmaScriptRejects) {
  for (const char* pattern :
       {"a++", "a{2,1}", "\\a", "a{", "a}", "]", "(?>a)", "(?i)a", "\\Qa\\E", "[a-]", "[a&&&b]", "[a--b&&c]",
        "[(]", "\\2(a)", "\\k<x>", "(?<a>.)(?<a>.)", "^*", "(?=a)+", "\\c1", "\\u{110000}", "\\x4", "\\p{L",
        "[z-a]", "\\00", "(a", "a)", "\\"}) {
    EXPECT_FALSE(translate_ecma_regexp(pattern)) << pattern;
  }
}

}  // namespace
}  // namespace orbit::urlpattern_detail
