/*
 * Turns a URL pattern string into parts and turns parts back into a regular expression or a
 * pattern string. The tokenizer splits the input into typed tokens by code point, and the parser
 * folds runs of literal tokens into encoded fixed text between name, regexp and wildcard parts.
 * generate_regexp joins the parts into one anchored expression with one capturing group per
 * non-fixed part, and reports each part's name in that order. generate_pattern_string writes the
 * parts back, adding "{...}" groups or escapes wherever plain text would re-parse into different
 * parts.
 */
#include "pattern_parser.h"

#include <algorithm>
#include <optional>

#include "ecma_regexp.h"
#include "orbit/format.h"

namespace orbit::urlpattern_detail {
namespace {

// A part whose regexp equals this exact text is stored as a FullWildcard with an empty value.
constexpr std::string_view kFullWildcardRegexp = ".*";

// Also false for the -1 that next_code_point returns on malformed input, so such bytes fail the
// ASCII checks.
bool is_ascii(int32_t c) { return c >= 0 && c < 0x80; }

// Works with two cursors: m_index is where the current token starts and m_next is just past the
// code point last read. Each add records the token at m_index and then moves m_index on.
class Tokenizer {
 public:
  Tokenizer(std::string_view input, TokenizePolicy policy) : m_input(input), m_policy(policy) {}

  Result<std::vector<Token>> run() {
    // Every pass re-reads the code point at m_index, because helpers such as name() leave m_next
    // past a code point they did not consume.
    while (m_index < m_input.size()) {
      seek_and_next(m_index);
      if (m_code_point < 0) {
        // Text that is not UTF-8 can never be canonicalised; refuse it at the source.
        return make_error("invalid URL pattern: not UTF-8");
      }
      const int32_t c = m_code_point;
      if (c == '*') {
        add(TokenType::Asterisk, m_next, m_index);
      } else if (c == '+' || c == '?') {
        add(TokenType::OtherModifier, m_next, m_index);
      } else if (c == '\\') {
        if (m_next >= m_input.size()) {
          // With the lenient policy the lone backslash becomes an InvalidChar token and m_index
          // reaches the end, so the loop stops.
          ORBIT_TRY_VOID(error(m_next, m_index, "a pattern may not end with \"\\\""));
          continue;
        }
        const size_t escaped = m_next;
        next();
        if (m_code_point < 0) return make_error("invalid URL pattern: not UTF-8");
        // The value holds only the escaped code point, without the backslash, so "\\+" gives the
        // value "+".
        add(TokenType::EscapedChar, m_next, escaped);
      } else if (c == '{') {
        add(TokenType::Open, m_next, m_index);
      } else if (c == '}') {
        add(TokenType::Close, m_next, m_index);
      } else if (c == ':') {
        ORBIT_TRY_VOID(name());
      } else if (c == '(') {
        ORBIT_TRY_VOID(regexp());
      } else {
        add(TokenType::Char, m_next, m_index);
      }
    }
    // An empty End token at the input's length, which the parser requires to finish.
    add(TokenType::End, m_index, m_index);
    return std::move(m_tokens);
  }

 private:
  void next() {
    m_code_point = next_code_point(m_input, m_next);
    // Jumping to the end makes every scanning loop stop once it meets bad bytes.
    if (m_code_point < 0) m_next = m_input.size();
  }
  void seek_and_next(size_t index) {
    m_next = index;
    next();
  }

  void add(TokenType type, size_t next_position, size_t value_position, size_t value_length) {
    m_tokens.push_back({type, m_index, std::string(m_input.substr(value_position, value_length))});
    m_index = next_position;
  }
  void add(TokenType type, size_t next_position, size_t value_position) {
    add(type, next_position, value_position, next_position - value_position);
  }

  // A strict policy fails the whole tokenization. Otherwise the text from value_position to
  // next_position becomes an InvalidChar token and scanning resumes at next_position, just after
  // the ":" or "(".
  Result<void> error(size_t next_position, size_t value_position, std::string_view why) {
    if (m_policy == TokenizePolicy::Strict) {
      return make_error(orbit::format("invalid URL pattern \"{}\": {} (at offset {})", m_input, why, value_position));
    }
    add(TokenType::InvalidChar, next_position, value_position);
    return {};
  }

  // Reads the longest run of identifier code points after ":". The first one is checked with
  // first=true, so ":1a" has no name.
  Result<void> name() {
    size_t position = m_next;
    const size_t start = position;
    while (position < m_input.size()) {
      seek_and_next(position);
      if (m_code_point < 0) return make_error("invalid URL pattern: not UTF-8");
      if (!is_identifier_code_point(static_cast<char32_t>(m_code_point), position == start)) break;
      position = m_next;
    }
    // With no name the token is just the ":", and scanning resumes right after it.
    if (position <= start) return error(start, m_index, "a \":\" must be followed by a group name");
    add(TokenType::Name, position, start, position - start);
    return {};
  }

  // Scans to the matching ")" and counts nesting in depth. A backslash skips the next code point,
  // so "\\)" neither closes the group nor counts.
  Result<void> regexp() {
    size_t depth = 1;
    size_t position = m_next;
    const size_t start = position;
    while (position < m_input.size()) {
      seek_and_next(position);
      if (!is_ascii(m_code_point)) return error(start, m_index, "a regular expression group must be ASCII");
      // Only the first code point is checked, so "(a?)" is accepted while "(?a)" is not.
      if (position == start && m_code_point == '?') {
        return error(start, m_index, "a regular expression group may not start with \"?\"");
      }
      if (m_code_point == '\\') {
        if (m_next >= m_input.size()) return error(start, m_index, "a regular expression group is not closed");
        next();
        if (!is_ascii(m_code_point)) return error(start, m_index, "a regular expression group must be ASCII");
        position = m_next;
        continue;
      }
      if (m_code_point == ')') {
        if (--depth == 0) {
          position = m_next;
          break;
        }
      } else if (m_code_point == '(') {
        ++depth;
        // Looks one code point past a nested "(" and demands "?", so "(a(?:b))" passes and
        // "(a(b))" is refused.
        if (m_next >= m_input.size()) return error(start, m_index, "a regular expression group is not closed");
        const size_t temporary = m_next;
        next();
        if (m_code_point != '?') {
          return error(start, m_index, "capturing groups are not allowed inside a regular expression group");
        }
        // Rewinds so the "?" is read again as an ordinary code point on the next pass.
        m_next = temporary;
      }
      position = m_next;
    }
    if (depth != 0) return error(start, m_index, "a regular expression group is not closed");
    // position is past the closing ")", so subtracting one keeps the value to the text between the
    // parentheses: "(ab)" gives "ab".
    const size_t length = position - start - 1;
    if (length == 0) return error(start, m_index, "a regular expression group may not be empty");
    add(TokenType::Regexp, position, start, length);
    return {};
  }

  std::string_view m_input;
  TokenizePolicy m_policy;
  std::vector<Token> m_tokens;
  size_t m_index = 0;
  size_t m_next = 0;
  int32_t m_code_point = 0;
};

// Works byte by byte. That is sound for UTF-8, because every escaped character is ASCII and no
// byte of a multi-byte sequence is below 0x80.
std::string escape_regexp_string(std::string_view input) {
  std::string result;
  for (char c : input) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) result.push_back('\\');
    result.push_back(c);
  }
  return result;
}

std::string segment_wildcard_regexp(const PatternOptions& options) {
  // With delimiter "/" this is "[^\\/]+?": a lazy run of one or more characters other than the
  // delimiter.
  return "[^" + escape_regexp_string(options.delimiter) + "]+?";
}

const char* modifier_text(PartModifier modifier) {
  switch (modifier) {
    case PartModifier::ZeroOrMore: return "*";
    case PartModifier::Optional: return "?";
    case PartModifier::OneOrMore: return "+";
    case PartModifier::None: break;
  }
  return "";
}

// Applies the pattern grammar to tokens. Literal text collects in m_pending and becomes a
// FixedText part only when a non-fixed part or the end needs it flushed.
class PatternParser {
 public:
  PatternParser(std::vector<Token> tokens, const PatternOptions& options, const EncodingCallback& encode)
      : m_tokens(std::move(tokens)), m_options(options), m_encode(encode),
        m_segment_wildcard(segment_wildcard_regexp(options)) {}

  Result<std::vector<Part>> run() {
    // Tokens end with End, and consuming it is the only way the loop reaches the end without an
    // error.
    while (m_index < m_tokens.size()) {
      const Token* char_token = try_consume(TokenType::Char);
      const Token* name_token = try_consume(TokenType::Name);
      const Token* regexp_token = try_consume_regexp_or_wildcard(name_token);
      if (name_token || regexp_token) {
        // A single char just before a name or wildcard becomes that part's prefix only when it
        // equals options.prefix. With prefix "/", "/:id" gives prefix "/", while "a:id" keeps "a"
        // as fixed text.
        std::string prefix = char_token ? char_token->value : "";
        if (!prefix.empty() && prefix != m_options.prefix) {
          m_pending += prefix;
          prefix.clear();
        }
        ORBIT_TRY_VOID(flush_pending());
        const Token* modifier = try_consume_modifier();
        ORBIT_TRY_VOID(add_part(prefix, name_token, regexp_token, "", modifier));
        continue;
      }
      const Token* fixed = char_token ? char_token : try_consume(TokenType::EscapedChar);
      if (fixed) {
        m_pending += fixed->value;
        continue;
      }
      // Inside braces the first consume_text takes every literal token. The suffix can therefore
      // only be non-empty after a name or regexp.
      if (try_consume(TokenType::Open)) {
        std::string prefix = consume_text();
        name_token = try_consume(TokenType::Name);
        regexp_token = try_consume_regexp_or_wildcard(name_token);
        std::string suffix = consume_text();
        ORBIT_TRY_VOID(consume_required(TokenType::Close));
        const Token* modifier = try_consume_modifier();
        ORBIT_TRY_VOID(add_part(prefix, name_token, regexp_token, suffix, modifier));
        continue;
      }
      // Any token the branches above cannot start, such as a lone "}" or a "?" after fixed text,
      // fails here as unexpected.
      ORBIT_TRY_VOID(flush_pending());
      ORBIT_TRY_VOID(consume_required(TokenType::End));
    }
    return std::move(m_parts);
  }

 private:
  const Token* try_consume(TokenType type) {
    if (m_index >= m_tokens.size() || m_tokens[m_index].type != type) return nullptr;
    return &m_tokens[m_index++];
  }
  const Token* try_consume_modifier() {
    if (const Token* token = try_consume(TokenType::OtherModifier)) return token;
    return try_consume(TokenType::Asterisk);
  }
  // An asterisk counts as a wildcard only when no name precedes it, so in ":id*" it is left for
  // try_consume_modifier and means zero or more.
  const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
    const Token* token = try_consume(TokenType::Regexp);
    if (!name_token && !token) token = try_consume(TokenType::Asterisk);
    return token;
  }
  Result<void> consume_required(TokenType type) {
    if (try_consume(type)) return {};
    // Clamping reports the last token when everything has been consumed.
    const Token& found = m_tokens[std::min(m_index, m_tokens.size() - 1)];
    return make_error(orbit::format("invalid URL pattern: unexpected \"{}\" at offset {}", found.value, found.index));
  }
  std::string consume_text() {
    std::string result;
    while (true) {
      const Token* token = try_consume(TokenType::Char);
      if (!token) token = try_consume(TokenType::EscapedChar);
      if (!token) break;
      result += token->value;
    }
    return result;
  }

  Result<void> flush_pending() {
    if (m_pending.empty()) return {};
    // The text is cleared only after the callback succeeds. A failing encode aborts parsing and
    // returns its error.
    ORBIT_TRY(std::string encoded, m_encode(m_pending));
    m_pending.clear();
    m_parts.push_back({PartType::FixedText, std::move(encoded), PartModifier::None, "", "", ""});
    return {};
  }

  Result<void> add_part(const std::string& prefix, const Token* name_token, const Token* regexp_token,
                        const std::string& suffix, const Token* modifier_token) {
    PartModifier modifier = PartModifier::None;
    if (modifier_token) {
      if (modifier_token->value == "?") {
        modifier = PartModifier::Optional;
      } else if (modifier_token->value == "*") {
        modifier = PartModifier::ZeroOrMore;
      } else if (modifier_token->value == "+") {
        modifier = PartModifier::OneOrMore;
      }
    }
    // "{abc}" with no modifier merges into the surrounding fixed text, so "a{b}c" yields a single
    // FixedText "abc".
    if (!name_token && !regexp_token && modifier == PartModifier::None) {
      m_pending += prefix;
      return {};
    }
    ORBIT_TRY_VOID(flush_pending());
    if (!name_token && !regexp_token) {
      // "{}?" yields no part at all.
      if (prefix.empty()) return {};
      ORBIT_TRY(std::string encoded, m_encode(prefix));
      m_parts.push_back({PartType::FixedText, std::move(encoded), modifier, "", "", ""});
      return {};
    }
    std::string regexp_value;
    if (!regexp_token) {
      regexp_value = m_segment_wildcard;
    } else if (regexp_token->type == TokenType::Asterisk) {
      regexp_value = kFullWildcardRegexp;
    } else {
      regexp_value = regexp_token->value;
    }
    PartType type = PartType::Regexp;
    // The regexp is compared as text, so with delimiter "/" the pattern ":id([^\\/]+?)" yields the
    // same part as ":id".
    if (regexp_value == m_segment_wildcard) {
      type = PartType::SegmentWildcard;
      regexp_value.clear();
    } else if (regexp_value == kFullWildcardRegexp) {
      type = PartType::FullWildcard;
      regexp_value.clear();
    }
    std::string name;
    if (name_token) {
      name = name_token->value;
    } else {
      // Unnamed groups are numbered from 0 in order of appearance. Parsed names begin with an
      // identifier code point, so a number never equals one of them.
      name = std::to_string(m_next_numeric_name++);
    }
    for (const auto& part : m_parts) {
      if (part.name == name) return make_error(orbit::format("invalid URL pattern: duplicate group name \"{}\"", name));
    }
    ORBIT_TRY(std::string encoded_prefix, m_encode(prefix));
    ORBIT_TRY(std::string encoded_suffix, m_encode(suffix));
    m_parts.push_back({type, std::move(regexp_value), modifier, std::move(name), std::move(encoded_prefix),
                       std::move(encoded_suffix)});
    return {};
  }

  std::vector<Token> m_tokens;
  // These are references, so the caller's options and callback must outlive the parser.
  const PatternOptions& m_options;
  const EncodingCallback& m_encode;
  std::string m_segment_wildcard;
  std::vector<Part> m_parts;
  std::string m_pending;
  size_t m_index = 0;
  unsigned m_next_numeric_name = 0;
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the first code point of `text` could continue a name, so that writing it right
// after ":name" would change where the name ends.
bool starts_with_name_code_point(std::string_view text) {
  if (text.empty()) return false;
  size_t pos = 0;
  const int32_t c = next_code_point(text, pos);
  return c >= 0 && is_identifier_code_point(static_cast<char32_t>(c), false);
}

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view input, TokenizePolicy policy) {
  return Tokenizer(input, policy).run();
}

Result<std::vector<Part>> parse_pattern_string(std::string_view input, const PatternOptions& options,
                                               const EncodingCallback& encode) {
  // The strict policy means the parser never receives InvalidChar tokens.
  ORBIT_TRY(std::vector<Token> tokens, tokenize(input, TokenizePolicy::Strict));
  return PatternParser(std::move(tokens), options, encode).run();
}

// Escapes the characters that the tokenizer treats as syntax, byte by byte like
// escape_regexp_string.
std::string escape_pattern_string(std::string_view input) {
  std::string result;
  for (char c : input) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) result.push_back('\\');
    result.push_back(c);
  }
  return result;
}

GeneratedRegexp generate_regexp(const std::vector<Part>& parts, const PatternOptions& options) {
  GeneratedRegexp result;
  std::string& out = result.source;
  out = "^";
  for (const auto& part : parts) {
    const std::string modifier = modifier_text(part.modifier);
    if (part.type == PartType::FixedText) {
      if (part.modifier == PartModifier::None) {
        out += escape_regexp_string(part.value);
      } else {
        out += "(?:" + escape_regexp_string(part.value) + ")" + modifier;
      }
      continue;
    }
    // Names are pushed in the same order as the capturing groups this function opens for each
    // part.
    result.names.push_back(part.name);
    std::string regexp_value = part.value;
    if (part.type == PartType::SegmentWildcard) {
      regexp_value = segment_wildcard_regexp(options);
    } else if (part.type == PartType::FullWildcard) {
      regexp_value = kFullWildcardRegexp;
    }
    const bool single = part.modifier == PartModifier::None || part.modifier == PartModifier::Optional;
    if (part.prefix.empty() && part.suffix.empty()) {
      if (single) {
        out += "(" + regexp_value + ")" + modifier;
      } else {
        // The group sits outside the repetition, so "+" captures the whole run of matches rather
        // than the last one.
        out += "((?:" + regexp_value + ")" + modifier + ")";
      }
      continue;
    }
    const std::string prefix = escape_regexp_string(part.prefix);
    const std::string suffix = escape_regexp_string(part.suffix);
    if (single) {
      out += "(?:" + prefix + "(" + regexp_value + ")" + suffix + ")" + modifier;
      continue;
    }
    // Repeats the prefix between iterations. With prefix "/", the segment wildcard and "+", this
    // gives "(?:\\/((?:[^\\/]+?)(?:\\/(?:[^\\/]+?))*))", which on "/a/b" captures "a/b".
    out += "(?:" + prefix + "((?:" + regexp_value + ")(?:" + suffix + prefix + "(?:" + regexp_value + "))*)" +
           suffix + ")";
    // Zero or more is the one-or-more form made optional as a whole.
    if (part.modifier == PartModifier::ZeroOrMore) out += "?";
  }
  out += "$";
  return result;
}

// Writes parts so that parsing the string again gives the same parts. Each "{...}" or escape added
// below guards one way that plain text would re-parse differently.
std::string generate_pattern_string(const std::vector<Part>& parts, const PatternOptions& options) {
  std::string result;
  for (size_t index = 0; index < parts.size(); ++index) {
    const Part& part = parts[index];
    const Part* previous = index > 0 ? &parts[index - 1] : nullptr;
    const Part* next = index + 1 < parts.size() ? &parts[index + 1] : nullptr;
    const std::string modifier = modifier_text(part.modifier);
    if (part.type == PartType::FixedText) {
      if (part.modifier == PartModifier::None) {
        result += escape_pattern_string(part.value);
      } else {
        result += "{" + escape_pattern_string(part.value) + "}" + modifier;
      }
      continue;
    }
    const bool custom_name = part.name.empty() || !is_ascii_digit(part.name[0]);
    // A prefix other than options.prefix, or any suffix, can only be written inside braces.
    bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
    if (!needs_grouping && custom_name && part.type == PartType::SegmentWildcard &&
        part.modifier == PartModifier::None && next && next->prefix.empty() && next->suffix.empty()) {
      // Text that continues an identifier would lengthen ":name". A numbered next part begins with
      // "(" or "*", which would attach to this name as its regexp or modifier. Parts ":a" then
      // "(x)" are therefore written "{:a}(x)".
      if (next->type == PartType::FixedText) {
        needs_grouping = starts_with_name_code_point(next->value);
      } else {
        needs_grouping = !next->name.empty() && is_ascii_digit(next->name[0]);
      }
    }
    // Fixed text ending in options.prefix would hand its last character to this part as a prefix.
    // With prefix "/", fixed "a/" and then ":b" are written as "a/{:b}".
    if (!needs_grouping && part.prefix.empty() && previous && previous->type == PartType::FixedText &&
        !previous->value.empty() && !options.prefix.empty() &&
        std::string_view(previous->value).ends_with(options.prefix)) {
      needs_grouping = true;
    }
    if (needs_grouping) result += "{";
    result += escape_pattern_string(part.prefix);
    if (custom_name) result += ":" + part.name;
    if (part.type == PartType::Regexp) {
      result += "(" + part.value + ")";
    } else if (part.type == PartType::SegmentWildcard && !custom_name) {
      result += "(" + segment_wildcard_regexp(options) + ")";
    } else if (part.type == PartType::FullWildcard) {
      // "*" is written only where it cannot be read as a modifier of what comes before it. After
      // ":a" or "}" it is written as "(.*)" instead.
      if (!custom_name && (!previous || previous->type == PartType::FixedText ||
                           previous->modifier != PartModifier::None || needs_grouping || !part.prefix.empty())) {
        result += "*";
      } else {
        result += "(" + std::string(kFullWildcardRegexp) + ")";
      }
    }
    // An escape keeps the suffix's first code point from being read as part of the name: ":a" with
    // suffix "x" becomes "{:a\\x}".
    if (part.type == PartType::SegmentWildcard && custom_name && !part.suffix.empty() &&
        starts_with_name_code_point(part.suffix)) {
      result += "\\";
    }
    result += escape_pattern_string(part.suffix);
    if (needs_grouping) result += "}";
    result += modifier;
  }
  return result;
}

}  // namespace orbit::urlpattern_detail
