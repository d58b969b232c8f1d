// The pattern-string machinery of the URL Pattern Standard: the tokenizer, the parser that
// turns one component's pattern string into parts, and the two generators that turn parts
// back into a regular expression and into the normalised pattern string.
// Pure functions; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orbit/result.h"

namespace orbit::urlpattern_detail {

enum class TokenType { Open, Close, Regexp, Name, Char, EscapedChar, OtherModifier, Asterisk, End, InvalidChar };

struct Token {
  TokenType type = TokenType::End;
  size_t index = 0;  // byte offset of the token in the input
  std::string value;
};

enum class TokenizePolicy { Strict, Lenient };

// Fails only under the strict policy; the lenient one turns bad input into invalid-char tokens.
Result<std::vector<Token>> tokenize(std::string_view input, TokenizePolicy policy);

enum class PartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
enum class PartModifier { None, Optional, ZeroOrMore, OneOrMore };

struct Part {
  PartType type = PartType::FixedText;
  std::string value;
  PartModifier modifier = PartModifier::None;
  std::string name;
  std::string prefix;
  std::string suffix;
};

// Per-component options: the delimiter and prefix are a single code point or empty.
struct PatternOptions {
  std::string delimiter;
  std::string prefix;
  bool ignore_case = false;
};

// Canonicalises the fixed text of a component (the URL parser's view of that component).
using EncodingCallback = std::function<Result<std::string>(std::string_view)>;

Result<std::vector<Part>> parse_pattern_string(std::string_view input, const PatternOptions& options,
                                               const EncodingCallback& encode);

struct GeneratedRegexp {
  std::string source;  // ECMAScript syntax, anchored with "^" and "$"
  std::vector<std::string> names;
};
GeneratedRegexp generate_regexp(const std::vector<Part>& parts, const PatternOptions& options);

std::string generate_pattern_string(const std::vector<Part>& parts, const PatternOptions& options);

// Puts "\" before every character that has a meaning in pattern strings.
std::string escape_pattern_string(std::string_view input);

}  // namespace orbit::urlpattern_detail
