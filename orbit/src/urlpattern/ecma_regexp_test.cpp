#include "ecma_regexp.h"
#include "result_matchers.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

using orbit::testing::IsOk;
using orbit::testing::IsErrorWith;
using ::testing::HasSubstr;

namespace orbit::urlpattern_detail {
namespace {

// Compiles the translation the way URL patterns do and runs it once over `subject`; the
// text of the match, or nothing.
std::optional<std::string> first_match(const std::string& ecma, const std::string& subject, bool ignore_case = false) {
  auto translated = translate_ecma_regexp(ecma, ignore_case);
  EXPECT_THAT(translated, IsOk()) << ecma;
  if (!translated) return std::nullopt;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->data()), translated->size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_UNSET_BACKREF, &error, &offset, nullptr);
  EXPECT_NE(code, nullptr) << ecma << " -> " << translated->substr(0, 200);
  if (!code) return std::nullopt;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data, nullptr);
  std::optional<std::string> result;
  if (rc > 0) {
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data);
    result = subject.substr(offsets[0], offsets[1] - offsets[0]);
  }
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  return result;
}

// Whether `subject` matches (the patterns below carry their own anchors).
bool matches(const std::string& ecma, const std::string& subject, bool ignore_case = false) {
  return first_match(ecma, subject, ignore_case).has_value();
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

// Property names as ECMA-262 lists them, exactly: no loose matching, no PCRE2 extras, and
// scripts only after "Script=" or "Script_Extensions=".
TEST(EcmaRegexpTest, PropertyNamesFollowTheEcmaScriptTables) {
  for (const char* pattern :
       {"\\p{L}", "\\p{Letter}", "\\p{Cased_Letter}", "\\p{LC}", "\\p{General_Category=Letter}", "\\p{gc=Lu}",
        "\\p{punct}", "\\p{Script=Latin}", "\\p{sc=Latn}", "\\p{Script_Extensions=Greek}", "\\p{scx=Grek}",
        "\\p{sc=Hrkt}", "\\p{Alpha}", "\\p{Alphabetic}", "\\p{White_Space}", "\\p{space}", "\\p{ASCII}",
        "\\p{Any}", "\\P{Assigned}", "\\p{Extended_Pictographic}"}) {
    EXPECT_TRUE(translate_ecma_regexp(pattern)) << pattern;
  }
  for (const char* pattern :
       {"\\p{l}", "\\p{Latn}", "\\p{Latin}", "\\p{Xan}", "\\p{n}", "\\p{letter}", "\\p{Lowercase_Letter=Ll}",
        "\\p{sc=latin}", "\\p{sc=Letter}", "\\p{gc=Latin}", "\\p{Script=Blis}", "\\p{Block=Basic_Latin}",
        "\\p{InGreek}", "\\p{Alnum}", "\\p{sc}", "\\p{ascii}"}) {
    EXPECT_FALSE(translate_ecma_regexp(pattern)) << pattern;
  }
  EXPECT_TRUE(matches("^\\p{Cased_Letter}\\p{gc=Nd}$", "a1"));
  EXPECT_FALSE(matches("^\\p{Cased_Letter}$", "\xe3\x81\x82"));  // HIRAGANA LETTER A
  EXPECT_TRUE(matches("^\\p{scx=Hira}$", "\xe3\x83\xbc"));       // the prolonged sound mark, Common
  EXPECT_FALSE(matches("^\\p{sc=Hira}$", "\xe3\x83\xbc"));
}

// PCRE2 allows at most 65535 in "{n,m}" and copies a quantified group once per count;
// ECMAScript has neither limit.
TEST(EcmaRegexpTest, LargeCountsCompileWithoutCopyingTheAtom) {
  const std::string a65535(65535, 'a');
  EXPECT_TRUE(matches("^a{65536}$", a65535 + "a"));
  EXPECT_FALSE(matches("^a{65536}$", a65535));
  EXPECT_TRUE(matches("^a{0,65535}$", a65535));
  EXPECT_TRUE(matches("^.{9999}$", std::string(9999, 'x')));
  EXPECT_TRUE(matches("^[a-c]{65536,}$", a65535 + "bc"));
  // A bound above the limit: greedy takes the most, lazy the least, and the bound holds.
  const std::string many(140000, 'a');
  EXPECT_EQ(first_match("^a{2,140000}", many + "a"), many);
  EXPECT_EQ(first_match("^a{2,140000}?", many), "aa");
  EXPECT_EQ(first_match("^a{70000,140000}?", many)->size(), 70000u);
  EXPECT_FALSE(matches("^a{1,140000}$", many + "a"));
  EXPECT_TRUE(matches("^a{1,140000}b$", many + "b"));
  // A group without captures is called instead of copied, and keeps backtracking.
  std::string pairs;
  for (int i = 0; i < 70000; ++i) pairs += "ab";
  EXPECT_TRUE(matches("^(?:ab){70000}$", pairs));
  EXPECT_FALSE(matches("^(?:ab){70000}$", pairs.substr(2)));
  EXPECT_TRUE(matches("^(?:ab){69999,}$", pairs));
  EXPECT_TRUE(matches("^(?:a|ab){2,4000}b$", "aabab"));
  EXPECT_EQ(first_match("^(?:a|ab){2,4000}?", "aabab"), "aa");
  EXPECT_EQ(first_match("^(?:ab|a){2,4000}", "aabab"), "aabab");
  EXPECT_EQ(first_match("^(a)(?:\\1b){9999}", "a" + pairs.substr(0, 2 * 9999)), "a" + pairs.substr(0, 2 * 9999));
  EXPECT_FALSE(matches("^(?:ab){0,4000}$", pairs.substr(0, 2 * 4001)));
  EXPECT_TRUE(matches("^(?:ab){0,4000}$", pairs.substr(0, 2 * 4000)));
  // Nested counts multiply in PCRE2's copies even where each text is short.
  EXPECT_TRUE(matches("^(?:(?:(?:a|b){20}){20}){20}$", std::string(8000, 'a')));
  // A group with captures would have to be copied, and the optional iterations of a group
  // are calls PCRE2 copies: beyond its limits the count is refused with a clear error.
  for (const char* pattern : {"(ab){70000}", "(?:ab){0,9999}"}) {
    auto refused = translate_ecma_regexp(pattern);
    ASSERT_FALSE(refused) << pattern;
    EXPECT_THAT(refused, IsErrorWith(HasSubstr("quantifier count too large"))) << pattern;
  }
}

// v-mode classes are sets of strings: strings are tried from the longest down, then single
// code points, then the empty string; set operations apply to strings too.
TEST(EcmaRegexpTest, ClassStringsAndSetOperations) {
  EXPECT_EQ(first_match("[\\q{}a]", "a"), "a");
  EXPECT_EQ(first_match("[a[\\q{ab}]]", "ab"), "ab");
  EXPECT_EQ(first_match("[\\q{a|abc|ab}]", "abc"), "abc");
  EXPECT_EQ(first_match("^[\\q{}]$", ""), "");
  const MatchCase cases[] = {
      {"^[\\q{ab|cd|e}--\\q{ab}]$", "ab", false},
      {"^[\\q{ab|cd|e}--\\q{ab}]$", "cd", true},
      {"^[\\q{ab|cd|e}--[e]]$", "e", false},
      {"^[\\q{ab}--[a-z]]$", "ab", true},
      {"^[\\q{ab|cd}&&\\q{ab|x}]$", "ab", true},
      {"^[\\q{ab|cd}&&\\q{ab|x}]$", "cd", false},
      {"^[\\q{ab|cd}&&\\q{ab|x}]$", "x", false},
      {"^[[a-z\\q{ab}]&&[\\q{ab}b]]$", "b", true},
      {"^[[a-z\\q{ab}]&&[\\q{ab}b]]$", "ab", true},
      {"^[[a-z\\q{ab}]&&[\\q{ab}b]]$", "a", false},
      {"^[^\\q{a|b}]$", "c", true},
      {"^[^\\q{a|b}]$", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.pattern, c.subject), c.matches) << c.pattern << " against " << c.subject;
  }
  EXPECT_FALSE(translate_ecma_regexp("[^[\\q{ab}--\\q{ab}]]"));
  EXPECT_FALSE(translate_ecma_regexp("[^\\q{}]"));
}

// Properties of strings match whole emoji sequences, the longest one first, alone or as
// members of a class; a complement of them is refused.
TEST(EcmaRegexpTest, PropertiesOfStringsMatchEmojiSequences) {
  // MAN ZWJ WOMAN ZWJ GIRL
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::string man = "\xF0\x9F\x91\xA8";
  const std::string germany = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // REGIONAL INDICATORS D, E
  const std::string keycap_one = "1\xEF\xB8\x8F\xE2\x83\xA3";        // 1 VS16 COMBINING ENCLOSING KEYCAP
  const std::string thumbs_medium = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  // WAVING BLACK FLAG, TAG g b e n g, CANCEL TAG
  const std::string england =
      "\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xA5\xF3\xA0\x81\xAE\xF3\xA0\x81\xA7\xF3\xA0\x81\xBF";
  const std::string grinning = "\xF0\x9F\x98\x80";
  struct Case {
    const char* pattern;
    std::string subject;
    bool matches;
  };
  const Case cases[] = {
      {"^\\p{RGI_Emoji}$", family, true},
      {"^\\p{RGI_Emoji}$", germany, true},
      {"^\\p{RGI_Emoji}$", england, true},
      {"^\\p{RGI_Emoji}$", grinning, true},
      {"^\\p{RGI_Emoji}$", "a", false},
      {"^\\p{RGI_Emoji_ZWJ_Sequence}$", family, true},
      {"^\\p{RGI_Emoji_ZWJ_Sequence}$", man, false},
      {"^\\p{RGI_Emoji_Flag_Sequence}$", germany, true},
      {"^\\p{RGI_Emoji_Flag_Sequence}$", "\xF0\x9F\x87\xA9", false},
      {"^\\p{Emoji_Keycap_Sequence}$", keycap_one, true},
      {"^\\p{Emoji_Keycap_Sequence}$", "1", false},
      {"^\\p{RGI_Emoji_Modifier_Sequence}$", thumbs_medium, true},
      {"^\\p{RGI_Emoji_Modifier_Sequence}$", "\xF0\x9F\x91\x8D", false},
      {"^\\p{RGI_Emoji_Tag_Sequence}$", england, true},
      {"^\\p{RGI_Emoji_Tag_Sequence}$", "\xF0\x9F\x8F\xB4", false},
      {"^\\p{Basic_Emoji}$", grinning, true},
      {"^\\p{Basic_Emoji}$", germany, false},
      {"^\\p{Basic_Emoji}{2}$", grinning + grinning, true},
      {"^[\\p{RGI_Emoji}--\\p{RGI_Emoji_Flag_Sequence}]$", germany, false},
      {"^[\\p{RGI_Emoji}--\\p{RGI_Emoji_Flag_Sequence}]$", family, true},
      {"^[\\p{RGI_Emoji_Flag_Sequence}x]$", "x", true},
      {"^[\\p{RGI_Emoji_Flag_Sequence}&&\\q{" "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA" "|ab}]$", germany, true},
      {"^[^[\\p{RGI_Emoji}&&\\p{ASCII}]]$", "a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.pattern, c.subject), c.matches) << c.pattern << " against " << c.subject;
  }
  // The longest sequence wins over its prefixes, as in a class holding strings.
  EXPECT_EQ(first_match("\\p{RGI_Emoji}", family + "!"), family);
  EXPECT_EQ(first_match("\\p{RGI_Emoji}", family, true), family);

  for (const char* pattern : {"\\P{RGI_Emoji}", "[\\P{Basic_Emoji}]", "[^\\p{RGI_Emoji}]",
                              "[^[\\p{RGI_Emoji_Flag_Sequence}]]", "[^\\p{RGI_Emoji}--\\p{ASCII}]",
                              "\\p{RGI_Emoji=Yes}", "\\p{rgi_emoji}", "\\p{RGIEmoji}", "\\p{sc=RGI_Emoji}"}) {
    EXPECT_FALSE(translate_ecma_regexp(pattern)) << pattern;
  }
}

// Under ignoreCase ECMAScript compares simple case foldings, and takes complements among
// folded code points only.
TEST(EcmaRegexpTest, IgnoreCaseFoldsClassesAsEcmaScriptDoes) {
  const MatchCase cases[] = {
      {"^\\p{Lu}+$", "abc", true},
      {"^[\\p{Ll}]$", "\xc3\x89", true},  // É
      {"^\\P{Ll}$", "A", false},
      {"^\\P{Ll}$", "1", true},
      {"^\\W$", "s", false},
      {"^\\W$", "\xc5\xbf", false},      // U+017F LATIN SMALL LETTER LONG S
      {"^\\W$", "\xe2\x84\xaa", false},  // U+212A KELVIN SIGN
      {"^\\W$", "-", true},
      {"^\\w$", "\xe2\x84\xaa", true},
      {"^[^a]$", "A", false},
      {"^[[a-z]--k]$", "\xe2\x84\xaa", false},
      {"^[\\q{ss}]$", "SS", true},
      {"^[\\q{ss}]$", "\xc3\x9f", false},  // ß folds to "ss" only by full folding
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.pattern, c.subject, true), c.matches) << c.pattern << " against " << c.subject;
  }
  EXPECT_FALSE(matches("^\\p{Lu}+$", "abc"));
  EXPECT_TRUE(matches("^\\W$", "\xc5\xbf"));
}

TEST(EcmaRegexpTest, RejectsWhatEcmaScriptRejects) {
  for (const char* pattern :
       {"a++", "a{2,1}", "\\a", "a{", "a}", "]", "(?>a)", "(?i)a", "\\Qa\\E", "[a-]", "[a&&&b]", "[a--b&&c]",
        "[(]", "\\2(a)", "\\k<x>", "(?<a>.)(?<a>.)", "^*", "(?=a)+", "\\c1", "\\u{110000}", "\\x4", "\\p{L",
        "[z-a]", "\\00", "(a", "a)", "\\"}) {
    EXPECT_FALSE(translate_ecma_regexp(pattern)) << pattern;
  }
}

// Found by fuzzing: the reader descends once per group, and a few hundred "(" overflowed the
// stack. Deep nesting is now refused with a reason; ordinary nesting still translates.
TEST(EcmaRegexpTest, DeepNestingIsRefusedInsteadOfOverflowingTheStack) {
  for (const std::string& open : {std::string("("), std::string("(?:"), std::string("[")}) {
    const std::string close = open == "[" ? "]" : ")";
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += open;
    auto refused = translate_ecma_regexp(deep + "a");
    ASSERT_FALSE(refused) << open;
    EXPECT_THAT(refused, IsErrorWith(HasSubstr("nested too deeply")));

    std::string nested;
    for (int i = 0; i < 100; ++i) nested += open;
    nested += "a";
    for (int i = 0; i < 100; ++i) nested += close;
    EXPECT_TRUE(translate_ecma_regexp(nested)) << open;
  }
}

}  // namespace
}  // namespace orbit::urlpattern_detail
