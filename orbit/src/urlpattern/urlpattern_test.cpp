#include "orbit/urlpattern.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "orbit/format.h"
#include "orbit/json.h"
#include "result_matchers.h"

using orbit::testing::IsOk;

namespace orbit {
namespace {

// Cases of the conformance data that this implementation does not pass, by index, each with
// the reason. Keep this list short; every entry is a known difference from the standard.
const std::map<size_t, const char*> kSkippedCases = {
};

const char* const kComponents[] = {"protocol", "username", "password", "hostname",
                                   "port",     "pathname", "search",   "hash"};

// JavaScript strings may hold lone UTF-16 surrogates, which the data uses to test how they
// are replaced; JSON readers refuse them. The constructor receives them as USVStrings, where
// each lone surrogate has already become U+FFFD, so the text is prepared the same way.
std::string replace_lone_surrogates(const std::string& text) {
  const auto unit_at = [&](size_t i) -> int {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int value = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      const char c = text[k];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += "\\\\";
      i += 2;
      continue;
    }
    const int unit = unit_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = unit_at(i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out += text.substr(i, 12);
        i += 12;
      } else {
        out += "\\ufffd";
        i += 6;
      }
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 6;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

json load_cases() {
  std::ifstream file(ORBIT_TESTDATA_DIR "/urlpatterntestdata.json");
  std::stringstream text;
  text << file.rdbuf();
  return json::parse(replace_lone_surrogates(text.str()));
}

UrlPatternInit init_from_json(const json& object) {
  UrlPatternInit init;
  const auto read = [&](const char* key, std::optional<std::string>& into) {
    if (object.contains(key)) into = object.at(key).get<std::string>();
  };
  read("protocol", init.protocol);
  read("username", init.username);
  read("password", init.password);
  read("hostname", init.hostname);
  read("port", init.port);
  read("pathname", init.pathname);
  read("search", init.search);
  read("hash", init.hash);
  read("baseURL", init.base_url);
  return init;
}

const std::string& pattern_member(const UrlPattern& pattern, std::string_view component) {
  if (component == "protocol") return pattern.protocol();
  if (component == "username") return pattern.username();
  if (component == "password") return pattern.password();
  if (component == "hostname") return pattern.hostname();
  if (component == "port") return pattern.port();
  if (component == "pathname") return pattern.pathname();
  if (component == "search") return pattern.search();
  return pattern.hash();
}

const UrlPatternComponentResult& result_member(const UrlPatternResult& result, std::string_view component) {
  if (component == "protocol") return result.protocol;
  if (component == "username") return result.username;
  if (component == "password") return result.password;
  if (component == "hostname") return result.hostname;
  if (component == "port") return result.port;
  if (component == "pathname") return result.pathname;
  if (component == "search") return result.search;
  return result.hash;
}

// The constructor call a case describes, following the overloads of the script interface:
// (input), (input, baseURL), (input, options) and (input, baseURL, options).
Result<UrlPattern> construct(const json& arguments) {
  if (arguments.empty()) return UrlPattern::parse(UrlPatternInit{});
  const json& input = arguments[0];
  std::optional<std::string> base_url;
  UrlPatternOptions options;
  if (arguments.size() >= 2) {
    if (arguments[1].is_string()) {
      base_url = arguments[1].get<std::string>();
      if (arguments.size() >= 3) options.ignore_case = arguments[2].value("ignoreCase", false);
    } else {
      // An options object in second place leaves no room for a base URL; the script
      // interface would read it as a base URL text and fail.
      if (arguments.size() >= 3) return make_error("options given where the base URL belongs");
      options.ignore_case = arguments[1].value("ignoreCase", false);
    }
  }
  if (input.is_string()) {
    return UrlPattern::parse(input.get<std::string>(),
                             base_url ? std::optional<std::string_view>(*base_url) : std::nullopt, options);
  }
  if (base_url) return make_error("an init together with a base URL");
  return UrlPattern::parse(init_from_json(input), options);
}

std::string expected_component(const json& entry, const char* component) {
  const json expected_obj = entry.value("expected_obj", json::object());
  if (expected_obj.contains(component)) return expected_obj[component].get<std::string>();
  const json& arguments = entry["pattern"];
  const bool from_init = !arguments.empty() && arguments[0].is_object();
  std::optional<Url> base;
  if (from_init && arguments[0].contains("baseURL")) {
    base = *Url::parse(arguments[0]["baseURL"].get<std::string>());
  } else if (arguments.size() > 1 && arguments[1].is_string()) {
    base = *Url::parse(arguments[1].get<std::string>());
  }
  static const std::map<std::string, std::vector<std::string>> kEarlier = {
      {"protocol", {}},
      {"hostname", {"protocol"}},
      {"port", {"protocol", "hostname"}},
      {"username", {}},
      {"password", {}},
      {"pathname", {"protocol", "hostname", "port"}},
      {"search", {"protocol", "hostname", "port", "pathname"}},
      {"hash", {"protocol", "hostname", "port", "pathname", "search"}},
  };
  const json empty = entry.value("exactly_empty_components", json::array());
  if (std::find(empty.begin(), empty.end(), component) != empty.end()) return "";
  if (from_init && arguments[0].contains(component) && !arguments[0][component].get<std::string>().empty()) {
    return arguments[0][component].get<std::string>();
  }
  if (from_init) {
    for (const auto& earlier : kEarlier.at(component)) {
      if (arguments[0].contains(earlier)) return "*";
    }
  }
  const std::string name = component;
  if (base && name != "username" && name != "password") {
    if (name == "protocol") return base->scheme();
    if (name == "hostname") return base->hostname();
    if (name == "port") return base->port_text();
    if (name == "pathname") return base->pathname();
    if (name == "search") return base->query().value_or("");
    if (name == "hash") return base->fragment().value_or("");
  }
  return "*";
}

void check_match(const json& entry, const UrlPattern& pattern) {
  const json& inputs = entry["inputs"];
  const json& expected = entry["expected_match"];
  if (expected.is_string()) {
    // The script interface throws for an init followed by a base URL; this interface has no
    // such call, so the case only confirms that shape.
    ASSERT_EQ(expected.get<std::string>(), "error");
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_TRUE(inputs[0].is_object());
    return;
  }
  std::optional<UrlPatternResult> result;
  bool tested = false;
  if (!inputs.empty() && inputs[0].is_string()) {
    std::optional<std::string> base;
    if (inputs.size() > 1) base = inputs[1].get<std::string>();
    const auto base_view = base ? std::optional<std::string_view>(*base) : std::nullopt;
    result = pattern.exec(inputs[0].get<std::string>(), base_view);
    tested = pattern.test(inputs[0].get<std::string>(), base_view);
  } else {
    // No argument at all means an empty init, as in the script interface.
    ASSERT_LE(inputs.size(), 1u);
    const UrlPatternInit init = inputs.empty() ? UrlPatternInit{} : init_from_json(inputs[0]);
    result = pattern.exec(init);
    tested = pattern.test(init);
  }
  EXPECT_EQ(tested, !expected.is_null()) << "test()";
  if (expected.is_null()) {
    EXPECT_FALSE(result.has_value()) << "exec() should fail";
    return;
  }
  ASSERT_TRUE(result.has_value()) << "exec() should match";

  const json& expected_inputs = expected.contains("inputs") ? expected["inputs"] : inputs;
  ASSERT_EQ(result->inputs.size(), expected_inputs.size());
  for (size_t i = 0; i < expected_inputs.size(); ++i) {
    if (expected_inputs[i].is_string()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(result->inputs[i]));
      EXPECT_EQ(std::get<std::string>(result->inputs[i]), expected_inputs[i].get<std::string>());
    } else {
      ASSERT_TRUE(std::holds_alternative<UrlPatternInit>(result->inputs[i]));
      EXPECT_EQ(std::get<UrlPatternInit>(result->inputs[i]), init_from_json(expected_inputs[i]));
    }
  }

  const json empty = entry.value("exactly_empty_components", json::array());
  for (const char* component : kComponents) {
    json expected_component_result;
    if (expected.contains(component)) {
      expected_component_result = expected[component];
    } else {
      expected_component_result = {{"input", ""}, {"groups", json::object()}};
      if (std::find(empty.begin(), empty.end(), component) == empty.end()) {
        expected_component_result["groups"]["0"] = "";
      }
    }
    const UrlPatternComponentResult& actual = result_member(*result, component);
    EXPECT_EQ(actual.input, expected_component_result["input"].get<std::string>()) << component << " input";
    std::map<std::string, std::optional<std::string>> actual_groups(actual.groups.begin(), actual.groups.end());
    std::map<std::string, std::optional<std::string>> expected_groups;
    for (const auto& [name, value] : expected_component_result["groups"].items()) {
      expected_groups[name] = value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
    }
    EXPECT_EQ(actual_groups, expected_groups) << component << " groups";
  }
}

TEST(UrlPatternTest, ConformanceData) {
  const json cases = load_cases();
  ASSERT_EQ(cases.size(), 353u);
  size_t index = 0;
  for (const json& entry : cases) {
    const size_t number = index++;
    if (kSkippedCases.count(number)) continue;
    SCOPED_TRACE(orbit::format("case {}: {}", number, entry.dump()));
    auto pattern = construct(entry["pattern"]);
    if (entry.value("expected_obj", json()) == "error") {
      EXPECT_FALSE(pattern) << "constructor should fail";
      continue;
    }
    ASSERT_THAT(pattern, IsOk());
    for (const char* component : kComponents) {
      EXPECT_EQ(pattern_member(*pattern, component), expected_component(entry, component)) << component;
    }
    if (entry.contains("inputs")) check_match(entry, *pattern);
  }
}

TEST(UrlPatternTest, GroupsKeepPatternOrderAndUnmatchedOptionals) {
  auto pattern = UrlPattern::parse("https://example.com/:kind/:id?/*");
  ASSERT_THAT(pattern, IsOk());
  auto result = pattern->exec("https://example.com/books/rest/of/path");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->pathname.groups.size(), 3u);
  EXPECT_EQ(result->pathname.groups[0].first, "kind");
  EXPECT_EQ(result->pathname.group("kind"), "books");
  EXPECT_EQ(result->pathname.group("id"), "rest");
  EXPECT_EQ(result->pathname.group("0"), "of/path");

  result = pattern->exec("https://example.com/books/");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->pathname.group("id"), std::nullopt);
}

UrlPatternInit pathname_init(const char* pathname) {
  UrlPatternInit init;
  init.pathname = pathname;
  return init;
}

TEST(UrlPatternTest, RejectsRegexpsThatEcmaScriptRejects) {
  for (const char* text : {"/(a++)", "/(a{2,1})", "/(\\a)", "/(a{)", "/(?<n>x)", "/([a-])", "/(\\2)",
                           "/([^\\q{ab}])", "/(a]b)",
                           // PCRE2 refuses a property name that it does not know (found by fuzzing).
                           "/([\\p{Assegnid}])",
                           // A lookbehind of varying length, which PCRE2 refuses (found by fuzzing).
                           "/(9(?<!29 ?<!))",
                           // Properties of strings cannot be complemented.
                           "/(\\P{RGI_Emoji})", "/([^\\p{RGI_Emoji_Flag_Sequence}])"}) {
    EXPECT_FALSE(UrlPattern::parse(pathname_init(text))) << text;
  }
  for (const char* text : {"/(\\d{2,4})", "/([\\w--_]+)", "/(\\u{1F6B2}|x)", "/(a|[\\q{ab|c}])", "/(\\p{L}+)",
                           "/(\\p{RGI_Emoji}+)", "/([\\p{RGI_Emoji}--\\p{Basic_Emoji}])"}) {
    auto pattern = UrlPattern::parse(pathname_init(text));
    EXPECT_THAT(pattern, IsOk()) << text;
  }
}

// An opaque pathname is canonicalised by the URL parser, which writes the last space before
// a query or fragment as "%20"; other spaces stay.
TEST(UrlPatternTest, OpaquePathnamesEncodeTheSpaceBeforeAFragment) {
  struct Case {
    const char* pathname;
    const char* canonical;
  };
  const Case cases[] = {
      {"var x = #", "var x =%20"},
      {"var x  #", "var x %20"},
      {"var x = 1;", "var x = 1;"},
      {" #", "%20"},
  };
  for (const auto& c : cases) {
    UrlPatternInit init;
    init.protocol = "javascript";
    init.pathname = c.pathname;
    auto pattern = UrlPattern::parse(init);
    ASSERT_THAT(pattern, IsOk()) << c.pathname;
    EXPECT_EQ(pattern->pathname(), c.canonical) << c.pathname;
    auto result = pattern->exec(init);
    ASSERT_TRUE(result) << c.pathname;
    EXPECT_EQ(result->pathname.input, c.canonical) << c.pathname;
  }
  UrlPatternInit init;
  init.protocol = "javascript";
  init.pathname = "var x = #";
  auto pattern = UrlPattern::parse(init);
  ASSERT_THAT(pattern, IsOk());
  EXPECT_TRUE(pattern->test("javascript:var x = #"));
  EXPECT_TRUE(pattern->test("javascript:var x = ?q"));
  EXPECT_FALSE(pattern->test("javascript:var x ="));
}

// Pathnames are canonicalised as the path of a special URL, where "\\" separates segments.
TEST(UrlPatternTest, PathnamesReadBackslashAsASeparator) {
  auto pattern = UrlPattern::parse(pathname_init("\\\\"));
  ASSERT_THAT(pattern, IsOk());
  EXPECT_EQ(pattern->pathname(), "/");

  pattern = UrlPattern::parse(pathname_init("/files\\\\*"));
  ASSERT_THAT(pattern, IsOk());
  EXPECT_TRUE(pattern->test(*Url::parse("https://x/files/a")));
  pattern = UrlPattern::parse(pathname_init("/ba/r"));
  ASSERT_TRUE(pattern);
  auto result = pattern->exec(pathname_init("/ba\\r"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->pathname.input, "/ba/r");
}

// Host names go through the URL parser's domain to ASCII, UTS #46 mapping included.
TEST(UrlPatternTest, HostnamesAreMappedAsTheUrlParserMapsThem) {
  UrlPatternInit init;
  init.hostname = "\xE3\x84\xB1";  // U+3131, mapped to U+1100
  auto pattern = UrlPattern::parse(init);
  ASSERT_THAT(pattern, IsOk());
  EXPECT_EQ(pattern->hostname(), "xn--ypd");
  EXPECT_TRUE(pattern->test(*Url::parse("https://xn--ypd/")));

  init.hostname = "example.com%00\xC3\xA9";
  EXPECT_FALSE(UrlPattern::parse(init));
}

TEST(UrlPatternTest, IgnoreCaseFoldsRegexpClasses) {
  const UrlPatternOptions ignore_case{.ignore_case = true};
  auto upper = UrlPattern::parse(pathname_init("/(\\p{Lu}+)"), ignore_case);
  ASSERT_THAT(upper, IsOk());
  EXPECT_TRUE(upper->test(pathname_init("/abc")));
  auto not_word = UrlPattern::parse(pathname_init("/(\\W)"), ignore_case);
  ASSERT_THAT(not_word, IsOk());
  EXPECT_FALSE(not_word->test(pathname_init("/s")));
  EXPECT_TRUE(not_word->test(pathname_init("/-")));
}

// A pattern that backtracks without end stops at the match limit and does not match.
TEST(UrlPatternTest, RunawayBacktrackingEndsAsNoMatch) {
  auto pattern = UrlPattern::parse(pathname_init("/((?:a+)+b)"));
  ASSERT_THAT(pattern, IsOk());
  EXPECT_FALSE(pattern->test(pathname_init(("/" + std::string(40, 'a') + "bc").c_str())));
  EXPECT_TRUE(pattern->test(pathname_init("/aab")));
}

// The match limits leave room for the longest addresses a page can make.
TEST(UrlPatternTest, LongAddressesStillMatchUnderTheMatchLimits) {
  auto named = UrlPattern::parse("https://example.com/:segment/*");
  ASSERT_THAT(named, IsOk());
  const std::string segment(100'000, 'x');
  auto result = named->exec("https://example.com/" + segment + "/" + segment);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->pathname.group("segment"), segment);
  EXPECT_EQ(result->pathname.group("0"), segment);
}

struct OriginCase {
  const char* origin;
  const char* address;
  bool matches;
};

TEST(UrlPatternTest, OriginPatternsMatchEveryAddressOfTheirOrigin) {
  const OriginCase cases[] = {
      {"https://app.halvenor.com", "https://app.halvenor.com", true},
      {"https://app.halvenor.com", "https://app.halvenor.com/", true},
      {"https://app.halvenor.com", "https://app.halvenor.com/stations/st-1/alerts", true},
      {"https://app.halvenor.com", "https://app.halvenor.com/?q=1&r=*", true},
      {"https://app.halvenor.com", "https://app.halvenor.com/alerts#open", true},
      {"https://app.halvenor.com", "https://app.halvenor.com:443/settings", true},
      {"https://app.halvenor.com", "https://APP.Halvenor.com/", true},
      {"https://app.halvenor.com", "https://user:secret@app.halvenor.com/", true},
      {"https://app.halvenor.com", "http://app.halvenor.com/", false},
      {"https://app.halvenor.com", "https://app.halvenor.com:8443/", false},
      {"https://app.halvenor.com", "https://api.halvenor.com/", false},
      {"https://app.halvenor.com", "https://app.halvenor.com.evil.example/", false},
      {"https://app.halvenor.com", "wss://app.halvenor.com/", false},
      {"http://localhost:3100", "http://localhost:3100/", true},
      {"http://localhost:3100", "http://localhost:3100/stations?x=1#y", true},
      {"http://localhost:3100", "http://localhost/", false},
      {"http://localhost:3100", "http://localhost:3000/", false},
      {"http://localhost:3100", "https://localhost:3100/", false},
      {"http://localhost:3100", "http://127.0.0.1:3100/", false},
  };
  for (const auto& c : cases) {
    auto pattern = origin_pattern(c.origin);
    ASSERT_THAT(pattern, IsOk()) << c.origin;
    auto url = Url::parse(c.address);
    ASSERT_TRUE(url) << c.address;
    EXPECT_EQ(pattern->test(*url), c.matches) << c.origin << " against " << c.address;
  }
}

TEST(UrlPatternTest, OriginPatternComponents) {
  auto pattern = origin_pattern("https://app.halvenor.com");
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->protocol(), "https");
  EXPECT_EQ(pattern->username(), "*");
  EXPECT_EQ(pattern->password(), "*");
  EXPECT_EQ(pattern->hostname(), "app.halvenor.com");
  EXPECT_EQ(pattern->port(), "");
  EXPECT_EQ(pattern->pathname(), "*");
  EXPECT_EQ(pattern->search(), "*");
  EXPECT_EQ(pattern->hash(), "*");

  // A text that names a path or a query keeps it.
  pattern = origin_pattern("https://app.halvenor.com/api?v=2");
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->pathname(), "/api");
  EXPECT_EQ(pattern->search(), "v=2");

  EXPECT_FALSE(origin_pattern("app.halvenor.com"));
  EXPECT_FALSE(origin_pattern("https://app.halvenor.com:99999"));
}

// Fixed text and a bare "*" are matched without an expression; they must answer exactly as
// the expression of the same meaning does, for whatever canonicalisation makes of awkward
// input (line terminators, bytes that are not UTF-8, NUL).
TEST(UrlPatternTest, FixedTextAndBareWildcardAnswerAsTheirExpressions) {
  struct Pair {
    const char* simple;
    const char* expression;
  };
  const Pair pairs[] = {{"*", "(.*)"}, {"/stations", "(/stations)"}};
  // The split literals end a hex escape before the "b".
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  const std::string inputs[] = {"/stations", "", "/stations/st-1", "/Stations", "/a\nb", "/a\rb",
                                "/a\xe2\x80\xa8" "b", "/a\xe2\x80\xa9" "b", "/a\xe2\x80\xaa" "b", "/\xff",
                                std::string("/a\0b", 4)};
  // NOLINTEND(bugprone-suspicious-missing-comma)
  for (const Pair& pair : pairs) {
    UrlPatternInit simple_init, expression_init;
    simple_init.pathname = pair.simple;
    expression_init.pathname = pair.expression;
    auto simple = UrlPattern::parse(simple_init);
    auto expression = UrlPattern::parse(expression_init);
    ASSERT_TRUE(simple && expression) << pair.simple;
    EXPECT_FALSE(simple->has_regexp_groups()) << pair.simple;
    for (const std::string& input : inputs) {
      SCOPED_TRACE(std::string(pair.simple) + " against " + input);
      UrlPatternInit address;
      address.pathname = input;
      auto by_simple = simple->exec(address);
      auto by_expression = expression->exec(address);
      ASSERT_EQ(by_simple.has_value(), by_expression.has_value());
      EXPECT_EQ(simple->test(address), by_simple.has_value());
      if (!by_simple) continue;
      EXPECT_EQ(by_simple->pathname.input, by_expression->pathname.input);
      // "(...)" adds a group that fixed text has not; "*" and "(.*)" both call theirs "0".
      if (std::string_view(pair.simple) == "*") {
        EXPECT_EQ(by_simple->pathname.groups, by_expression->pathname.groups);
      } else {
        EXPECT_TRUE(by_simple->pathname.groups.empty());
      }
    }
  }
}

}  // namespace
}  // namespace orbit
