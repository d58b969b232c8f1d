#include "ecma_regexp.h"


#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "orbit/format.h"
#include "orbit/utf8.h"

namespace orbit::urlpattern_detail {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kSurrogateLast = 0xDFFF;

// ECMAScript's WhiteSpace and LineTerminator, the members of "\s".
constexpr std::pair<char32_t, char32_t> kSpaceRanges[] = {
    {0x09, 0x0D}, {0x20, 0x20}, {0xA0, 0xA0}, {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029},
    {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};
constexpr std::pair<char32_t, char32_t> kWordRanges[] = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
constexpr std::pair<char32_t, char32_t> kDigitRanges[] = {{'0', '9'}};

// What "." means without the "s" flag: anything but a line terminator.
constexpr const char* kDot = "[^\\n\\r\\x{2028}\\x{2029}]";
constexpr const char* kAnyScalar = "[\\x{0}-\\x{D7FF}\\x{E000}-\\x{10FFFF}]";
constexpr const char* kNever = "(?!)";
// "\b" and "\B" follow ECMAScript's ASCII word characters, not Unicode ones.
constexpr const char* kWordBoundary = "(?:(?<=[0-9A-Z_a-z])(?![0-9A-Z_a-z])|(?<![0-9A-Z_a-z])(?=[0-9A-Z_a-z]))";
constexpr const char* kNotWordBoundary = "(?:(?<=[0-9A-Z_a-z])(?=[0-9A-Z_a-z])|(?<![0-9A-Z_a-z])(?![0-9A-Z_a-z]))";

bool is_syntax_character(char32_t c) {
  return std::u32string_view(U"^$\\.*+?()[]{}|").find(c) != std::u32string_view::npos;
}

bool is_hex(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char32_t c) {
  if (c <= '9') return static_cast<int>(c - '0');
  return static_cast<int>((c | 0x20) - 'a' + 10);
}
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A PCRE2 literal for one code point. Everything but ASCII letters and digits is written as
// a hex escape, so no character can change meaning in the output dialect.
void append_literal(std::string& out, char32_t c) {
  if ((c >= '0' && c <= '9') || is_ascii_letter(c)) {
    out.push_back(static_cast<char>(c));
  } else {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(c));
    out += buffer;
  }
}

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

Ranges complement(Ranges ranges) {
  std::sort(ranges.begin(), ranges.end());
  Ranges result;
  char32_t next = 0;
  for (const auto& [low, high] : ranges) {
    if (low > next) result.emplace_back(next, low - 1);
    next = std::max<char32_t>(next, high + 1);
  }
  if (next <= kMaxCodePoint) result.emplace_back(next, kMaxCodePoint);
  return result;
}

// One operand or result of a v-mode class: a set of single code points, written as a PCRE2
// class body, plus strings (from "\q{...}") and whole sub-expressions that a flat PCRE2 class
// cannot hold (nested negations, intersections, subtractions).
struct ClassValue {
  Ranges ranges;
  std::vector<std::string> items;  // PCRE2 class items such as "\p{L}"
  std::vector<std::u32string> strings;
  std::vector<std::string> expressions;  // each matches one code point, or a string when
                                         // `expression_strings` says so
  bool expression_strings = false;

  bool flat() const { return strings.empty() && expressions.empty(); }
  bool may_contain_strings() const { return !strings.empty() || expression_strings; }
};

std::string class_body(const ClassValue& value) {
  std::string body;
  for (auto [low, high] : value.ranges) {
    // PCRE2 refuses surrogate code points in UTF mode; UTF-8 text cannot hold them anyway.
    if (low >= kSurrogateFirst && high <= kSurrogateLast) continue;
    if (low < kSurrogateFirst && high >= kSurrogateFirst) {
      if (high > kSurrogateLast) {
        append_literal(body, low);
        body += "-";
        append_literal(body, kSurrogateFirst - 1);
        low = kSurrogateLast + 1;
      } else {
        high = kSurrogateFirst - 1;
      }
    } else if (low >= kSurrogateFirst && low <= kSurrogateLast) {
      low = kSurrogateLast + 1;
    }
    append_literal(body, low);
    if (high != low) {
      body += "-";
      append_literal(body, high);
    }
  }
  for (const auto& item : value.items) body += item;
  return body;
}

// The expression that matches exactly what the class value matches.
std::string class_expression(const ClassValue& value, bool negated) {
  const std::string body = class_body(value);
  if (value.flat()) {
    if (body.empty()) return negated ? kAnyScalar : kNever;
    return (negated ? "[^" : "[") + body + "]";
  }
  std::vector<std::u32string> strings = value.strings;
  // Longer strings are tried first, as ECMAScript does for class strings.
  std::stable_sort(strings.begin(), strings.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::vector<std::string> alternatives;
  for (const auto& text : strings) {
    std::string literal;
    for (char32_t c : text) append_literal(literal, c);
    alternatives.push_back(std::move(literal));
  }
  if (!body.empty()) alternatives.push_back("[" + body + "]");
  for (const auto& expression : value.expressions) alternatives.push_back(expression);
  std::string joined = kNever;
  if (!alternatives.empty()) {
    joined = "(?:";
    for (size_t i = 0; i < alternatives.size(); ++i) {
      if (i) joined += "|";
      joined += alternatives[i];
    }
    joined += ")";
  }
  if (negated) return "(?:(?!" + joined + ")" + kAnyScalar + ")";
  return joined;
}

class Translator {
 public:
  explicit Translator(std::u32string pattern) : m_in(std::move(pattern)) {}

  Result<std::string> run() {
    if (auto scan = scan_groups(); !scan) return scan.error();
    std::string out;
    if (auto r = disjunction(out); !r) return r.error();
    if (m_pos < m_in.size()) return fail("unmatched \")\"");
    return out;
  }

 private:
  Error fail(std::string_view why) const {
    return make_error(orbit::format("invalid regular expression: {}", why));
  }
  bool at_end() const { return m_pos >= m_in.size(); }
  char32_t peek(size_t ahead = 0) const { return m_pos + ahead < m_in.size() ? m_in[m_pos + ahead] : 0; }
  bool eat(char32_t c) {
    if (!at_end() && m_in[m_pos] == c) {
      ++m_pos;
      return true;
    }
    return false;
  }

  // Counts capturing groups and records their names ahead of translation, so that
  // backreferences to later groups resolve.
  Result<void> scan_groups() {
    int depth = 0;
    for (size_t i = 0; i < m_in.size(); ++i) {
      const char32_t c = m_in[i];
      if (c == '\\') {
        ++i;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']' && depth > 0) {
        --depth;
      } else if (c == '(' && depth == 0) {
        if (i + 1 < m_in.size() && m_in[i + 1] == '?') {
          if (i + 2 < m_in.size() && m_in[i + 2] == '<' && i + 3 < m_in.size() && m_in[i + 3] != '=' &&
              m_in[i + 3] != '!') {
            const size_t end = m_in.find('>', i + 3);
            if (end == std::u32string::npos) return fail("unterminated group name");
            std::u32string name = m_in.substr(i + 3, end - i - 3);
            ++m_group_count;
            if (!m_group_names.emplace(name, m_group_count).second) return fail("duplicate group name");
          }
        } else {
          ++m_group_count;
        }
      }
    }
    return {};
  }

  Result<void> disjunction(std::string& out) {
    if (auto r = alternative(out); !r) return r;
    while (eat('|')) {
      out += "|";
      if (auto r = alternative(out); !r) return r;
    }
    return {};
  }

  Result<void> alternative(std::string& out) {
    while (!at_end() && peek() != '|' && peek() != ')') {
      if (auto r = term(out); !r) return r;
    }
    return {};
  }

  Result<void> term(std::string& out) {
    std::string atom_text;
    bool quantifiable = true;
    const char32_t c = m_in[m_pos++];
    switch (c) {
      case '^':
        atom_text = "\\A";
        quantifiable = false;
        break;
      case '$':
        atom_text = "\\z";
        quantifiable = false;
        break;
      case '.':
        atom_text = kDot;
        break;
      case '(': {
        if (auto r = group(atom_text, quantifiable); !r) return r;
        break;
      }
      case '[': {
        if (auto r = character_class(atom_text); !r) return r;
        break;
      }
      case '\\': {
        if (at_end()) return fail("\"\\\" at end of pattern");
        if (peek() == 'b' || peek() == 'B') {
          atom_text = m_in[m_pos++] == 'b' ? kWordBoundary : kNotWordBoundary;
          quantifiable = false;
          break;
        }
        if (auto r = atom_escape(atom_text); !r) return r;
        break;
      }
      case '*':
      case '+':
      case '?':
      case '{':
        return fail("nothing to repeat");
      case '}':
      case ']':
        return fail(orbit::format("lone \"{}\"", static_cast<char>(c)));
      default:
        append_literal(atom_text, c);
    }
    std::string quantifier;
    if (auto r = read_quantifier(quantifier); !r) return r;
    if (!quantifier.empty()) {
      if (!quantifiable) return fail("nothing to repeat");
      out += "(?:" + atom_text + ")" + quantifier;
    } else {
      out += atom_text;
    }
    return {};
  }

  Result<void> read_quantifier(std::string& out) {
    if (at_end()) return {};
    const char32_t c = peek();
    if (c == '*' || c == '+' || c == '?') {
      ++m_pos;
      out.push_back(static_cast<char>(c));
    } else if (c == '{') {
      ++m_pos;
      auto low = read_number();
      if (!low) return fail("incomplete quantifier");
      std::optional<uint64_t> high = low;
      bool open_ended = false;
      if (eat(',')) {
        high = read_number();
        open_ended = !high;
      }
      if (!eat('}')) return fail("incomplete quantifier");
      if (high && *high < *low) return fail("numbers out of order in quantifier");
      out += orbit::format("{{}", *low);
      if (open_ended) {
        out += ",";
      } else if (*high != *low) {
        out += orbit::format(",{}", *high);
      }
      out += "}";
    } else {
      return {};
    }
    if (eat('?')) out += "?";
    return {};
  }

  std::optional<uint64_t> read_number() {
    if (at_end() || !is_digit(peek())) return std::nullopt;
    uint64_t value = 0;
    while (!at_end() && is_digit(peek())) {
      value = std::min<uint64_t>(value * 10 + (m_in[m_pos++] - '0'), uint64_t{1} << 40);
    }
    return value;
  }

  Result<void> group(std::string& out, bool& quantifiable) {
    std::string open = "(";
    if (eat('?')) {
      if (eat(':')) {
        open = "(?:";
      } else if (eat('=')) {
        open = "(?=";
        quantifiable = false;
      } else if (eat('!')) {
        open = "(?!";
        quantifiable = false;
      } else if (eat('<')) {
        if (eat('=')) {
          open = "(?<=";
          quantifiable = false;
        } else if (eat('!')) {
          open = "(?<!";
          quantifiable = false;
        } else {
          std::u32string name;
          if (auto r = group_name(name); !r) return r;
        }
      } else {
        return fail("invalid group");
      }
    }
    out += open;
    if (auto r = disjunction(out); !r) return r;
    if (!eat(')')) return fail("unterminated group");
    out += ")";
    return {};
  }

  // Reads "name>" after "(?<" or "\k<".
  Result<void> group_name(std::u32string& name) {
    while (!at_end() && peek() != '>') {
      const char32_t c = m_in[m_pos++];
      if (!is_identifier_code_point(c, name.empty())) return fail("invalid group name");
      name.push_back(c);
    }
    if (!eat('>') || name.empty()) return fail("invalid group name");
    return {};
  }

  // Escapes that stand for a set of characters; fills `value` and returns true when the
  // next character (after "\") is one of them.
  Result<bool> class_escape(ClassValue& value) {
    const char32_t c = peek();
    const auto add = [&](const auto& ranges, bool negate) {
      Ranges set(std::begin(ranges), std::end(ranges));
      if (negate) set = complement(set);
      value.ranges.insert(value.ranges.end(), set.begin(), set.end());
    };
    switch (c) {
      case 'd': case 'D':
        add(kDigitRanges, c == 'D');
        break;
      case 'w': case 'W':
        add(kWordRanges, c == 'W');
        break;
      case 's': case 'S':
        add(kSpaceRanges, c == 'S');
        break;
      case 'p': case 'P': {
        ++m_pos;
        std::string property;
        if (auto r = property_name(property); !r) return r.error();
        value.items.push_back(orbit::format(c == 'p' ? "\\p{{}}" : "\\P{{}}", property));
        return true;
      }
      default:
        return false;
    }
    ++m_pos;
    return true;
  }

  // Reads "{Name}" or "{Name=Value}" and returns the PCRE2 spelling of the property.
  Result<void> property_name(std::string& out) {
    if (!eat('{')) return fail("invalid property name");
    std::string name;
    std::string value;
    bool has_value = false;
    while (!at_end() && peek() != '}') {
      const char32_t c = m_in[m_pos++];
      if (c == '=' && !has_value) {
        has_value = true;
        continue;
      }
      if (!is_ascii_letter(c) && !is_digit(c) && c != '_') return fail("invalid property name");
      (has_value ? value : name).push_back(static_cast<char>(c));
    }
    if (!eat('}') || name.empty() || (has_value && value.empty())) return fail("invalid property name");
    if (!has_value) {
      out = name == "Assigned" ? "^Cn" : name;  // PCRE2 has no "Assigned"
    } else if (name == "General_Category" || name == "gc") {
      out = value;
    } else if (name == "Script" || name == "sc") {
      out = "sc:" + value;
    } else if (name == "Script_Extensions" || name == "scx") {
      out = "scx:" + value;
    } else {
      return fail("invalid property name");
    }
    return {};
  }

  // A CharacterEscape after "\" (the "\" already read); `in_class` admits v-mode's extra
  // escapable punctuators and "\b" for backspace.
  Result<char32_t> character_escape(bool in_class) {
    if (at_end()) return fail("\"\\\" at end of pattern");
    const char32_t c = m_in[m_pos++];
    switch (c) {
      case 'f': return char32_t{0x0C};
      case 'n': return char32_t{0x0A};
      case 'r': return char32_t{0x0D};
      case 't': return char32_t{0x09};
      case 'v': return char32_t{0x0B};
      case 'c':
        if (!at_end() && is_ascii_letter(peek())) return static_cast<char32_t>(m_in[m_pos++] % 32);
        return fail("invalid escape \"\\c\"");
      case '0':
        if (!at_end() && is_digit(peek())) return fail("invalid decimal escape");
        return char32_t{0};
      case 'x': {
        if (m_pos + 2 > m_in.size() || !is_hex(peek()) || !is_hex(peek(1))) return fail("invalid escape \"\\x\"");
        const char32_t value = static_cast<char32_t>(hex_value(peek()) * 16 + hex_value(peek(1)));
        m_pos += 2;
        return value;
      }
      case 'u':
        return unicode_escape();
      default:
        break;
    }
    if (is_syntax_character(c) || c == '/') return c;
    if (in_class) {
      if (c == 'b') return char32_t{0x08};
      if (c == '-' || std::u32string_view(U"&!#%,:;<=>@`~").find(c) != std::u32string_view::npos) return c;
    }
    return fail("invalid escape");
  }

  Result<char32_t> unicode_escape() {
    if (eat('{')) {
      uint32_t value = 0;
      size_t digits = 0;
      while (!at_end() && is_hex(peek())) {
        value = value * 16 + static_cast<uint32_t>(hex_value(m_in[m_pos++]));
        if (value > kMaxCodePoint) return fail("invalid Unicode escape");
        ++digits;
      }
      if (!digits || !eat('}')) return fail("invalid Unicode escape");
      return static_cast<char32_t>(value);
    }
    const auto four = [&]() -> std::optional<char32_t> {
      if (m_pos + 4 > m_in.size()) return std::nullopt;
      char32_t value = 0;
      for (size_t i = 0; i < 4; ++i) {
        if (!is_hex(peek(i))) return std::nullopt;
        value = value * 16 + static_cast<char32_t>(hex_value(peek(i)));
      }
      m_pos += 4;
      return value;
    };
    auto unit = four();
    if (!unit) return fail("invalid Unicode escape");
    // A high surrogate followed by an escaped low one is one code point, as in ECMAScript.
    if (*unit >= 0xD800 && *unit <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
      const size_t saved = m_pos;
      m_pos += 2;
      auto low = four();
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) return 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
      m_pos = saved;
    }
    return *unit;
  }

  Result<void> atom_escape(std::string& out) {
    const char32_t c = peek();
    if (c >= '1' && c <= '9') {
      auto number = read_number();
      if (*number > m_group_count) return fail("invalid backreference");
      out += orbit::format("(?:\\g{{}})", *number);
      return {};
    }
    if (c == 'k') {
      ++m_pos;
      if (!eat('<')) return fail("invalid named reference");
      std::u32string name;
      if (auto r = group_name(name); !r) return r;
      auto found = m_group_names.find(name);
      if (found == m_group_names.end()) return fail("invalid named reference");
      out += orbit::format("(?:\\g{{}})", found->second);
      return {};
    }
    ClassValue value;
    auto is_class = class_escape(value);
    if (!is_class) return is_class.error();
    if (*is_class) {
      out += class_expression(value, false);
      return {};
    }
    auto literal = character_escape(false);
    if (!literal) return literal.error();
    if (*literal >= kSurrogateFirst && *literal <= kSurrogateLast) {
      // A lone surrogate can never occur in UTF-8 input.
      out += kNever;
    } else {
      append_literal(out, *literal);
    }
    return {};
  }

  // ---- v-mode character classes -------------------------------------------------------

  Result<void> character_class(std::string& out) {
    bool negated = false;
    ClassValue value;
    if (auto r = class_contents(value, negated); !r) return r;
    if (negated && value.may_contain_strings()) return fail("negated character class may contain strings");
    out += class_expression(value, negated);
    return {};
  }

  // After "[": reads up to and including the closing "]".
  Result<void> class_contents(ClassValue& result, bool& negated) {
    negated = eat('^');
    if (eat(']')) return {};
    ClassValue first;
    std::optional<char32_t> single;
    if (auto r = class_operand(first, single); !r) return r;
    if (peek() == '-' && peek(1) == '-') {
      // Subtraction: A--B--C keeps what A has and none of B, C.
      std::string expression = "(?:";
      std::string tail = class_expression(first, false);
      while (peek() == '-' && peek(1) == '-') {
        m_pos += 2;
        ClassValue operand;
        std::optional<char32_t> ignored;
        if (auto r = class_operand(operand, ignored); !r) return r;
        expression += "(?!" + class_expression(operand, false) + ")";
      }
      expression += tail + ")";
      if (!eat(']')) return fail("invalid set operation in character class");
      result.expressions.push_back(expression);
      result.expression_strings = first.may_contain_strings();
      return {};
    }
    if (peek() == '&' && peek(1) == '&') {
      std::string expression = "(?:";
      const std::string head = class_expression(first, false);
      bool strings = first.may_contain_strings();
      while (peek() == '&' && peek(1) == '&') {
        m_pos += 2;
        if (peek() == '&') return fail("invalid set operation in character class");
        ClassValue operand;
        std::optional<char32_t> ignored;
        if (auto r = class_operand(operand, ignored); !r) return r;
        strings = strings && operand.may_contain_strings();
        expression += "(?=" + class_expression(operand, false) + ")";
      }
      expression += head + ")";
      if (!eat(']')) return fail("invalid set operation in character class");
      result.expressions.push_back(expression);
      result.expression_strings = strings;
      return {};
    }
    // Union: ranges and operands side by side.
    merge(result, first);
    while (true) {
      if (at_end()) return fail("unterminated character class");
      if (eat(']')) break;
      if ((peek() == '-' && peek(1) == '-') || (peek() == '&' && peek(1) == '&')) {
        return fail("invalid set operation in character class");
      }
      if (peek() == '-' && single) {
        ++m_pos;
        ClassValue ignored;
        std::optional<char32_t> high;
        if (auto r = class_operand(ignored, high); !r) return r;
        if (!high) return fail("invalid character class range");
        if (*high < *single) return fail("range out of order in character class");
        // The low end was already added as a single character; widen it.
        result.ranges.back().second = *high;
        single.reset();
        continue;
      }
      ClassValue operand;
      if (auto r = class_operand(operand, single); !r) return r;
      merge(result, operand);
    }
    return {};
  }

  static void merge(ClassValue& into, const ClassValue& from) {
    into.ranges.insert(into.ranges.end(), from.ranges.begin(), from.ranges.end());
    into.items.insert(into.items.end(), from.items.begin(), from.items.end());
    into.strings.insert(into.strings.end(), from.strings.begin(), from.strings.end());
    into.expressions.insert(into.expressions.end(), from.expressions.begin(), from.expressions.end());
    into.expression_strings = into.expression_strings || from.expression_strings;
  }

  // One ClassSetOperand; `single` receives the code point when the operand is one plain
  // character (a possible range start), and is reset otherwise.
  Result<void> class_operand(ClassValue& value, std::optional<char32_t>& single) {
    single.reset();
    if (at_end()) return fail("unterminated character class");
    const char32_t c = peek();
    if (c == '[') {
      ++m_pos;
      bool negated = false;
      ClassValue nested;
      if (auto r = class_contents(nested, negated); !r) return r;
      if (negated && nested.may_contain_strings()) return fail("negated character class may contain strings");
      if (!negated && nested.flat()) {
        merge(value, nested);
      } else {
        value.expressions.push_back(class_expression(nested, negated));
        value.expression_strings = value.expression_strings || nested.may_contain_strings();
      }
      return {};
    }
    if (c == '\\') {
      ++m_pos;
      if (at_end()) return fail("\"\\\" at end of pattern");
      if (peek() == 'q') {
        ++m_pos;
        if (!eat('{')) return fail("invalid escape \"\\q\"");
        return class_strings(value);
      }
      auto is_class = class_escape(value);
      if (!is_class) return is_class.error();
      if (*is_class) return {};
      auto literal = character_escape(true);
      if (!literal) return literal.error();
      value.ranges.emplace_back(*literal, *literal);
      single = *literal;
      return {};
    }
    if (std::u32string_view(U"()[]{}/-|").find(c) != std::u32string_view::npos) {
      return fail(orbit::format("\"{}\" must be escaped in a character class", static_cast<char>(c)));
    }
    if (std::u32string_view(U"&!#$%*+,.:;<=>?@^`~").find(c) != std::u32string_view::npos && peek(1) == c) {
      return fail("reserved double punctuator in character class");
    }
    ++m_pos;
    value.ranges.emplace_back(c, c);
    single = c;
    return {};
  }

  // After "\q{": alternatives of literal strings up to "}".
  Result<void> class_strings(ClassValue& value) {
    std::u32string current;
    while (true) {
      if (at_end()) return fail("unterminated \"\\q{\"");
      const char32_t c = m_in[m_pos++];
      if (c == '}' || c == '|') {
        if (current.size() == 1) {
          value.ranges.emplace_back(current[0], current[0]);
        } else {
          value.strings.push_back(current);
        }
        current.clear();
        if (c == '}') return {};
        continue;
      }
      if (c == '\\') {
        auto literal = character_escape(true);
        if (!literal) return literal.error();
        current.push_back(*literal);
        continue;
      }
      if (std::u32string_view(U"()[]{}/-|").find(c) != std::u32string_view::npos) {
        return fail(orbit::format("\"{}\" must be escaped in a character class", static_cast<char>(c)));
      }
      current.push_back(c);
    }
  }

  std::u32string m_in;
  size_t m_pos = 0;
  uint64_t m_group_count = 0;
  std::map<std::u32string, uint64_t> m_group_names;
};

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

bool matches_property(const char* pattern, char32_t c) {
  // Compiled once; pcre2_match on shared code is safe from several threads.
  static const auto compile = [](const char* text) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return std::unique_ptr<pcre2_code, CodeDeleter>(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error,
                      &offset, nullptr));
  };
  static const auto start = compile("^[\\p{ID_Start}$_]$");
  static const auto part = compile("^[\\p{ID_Continue}$\\x{200C}\\x{200D}]$");
  const auto& code = pattern[0] == 's' ? start : part;
  if (!code || c > kMaxCodePoint || (c >= kSurrogateFirst && c <= kSurrogateLast)) return false;
  char utf8[4];
  size_t length = 0;
  if (c < 0x80) {
    utf8[length++] = static_cast<char>(c);
  } else if (c < 0x800) {
    utf8[length++] = static_cast<char>(0xC0 | (c >> 6));
    utf8[length++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    utf8[length++] = static_cast<char>(0xE0 | (c >> 12));
    utf8[length++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    utf8[length++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    utf8[length++] = static_cast<char>(0xF0 | (c >> 18));
    utf8[length++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    utf8[length++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    utf8[length++] = static_cast<char>(0x80 | (c & 0x3F));
  }
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code.get(), nullptr);
  if (!data) return false;
  const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(utf8), length, 0, 0, data, nullptr);
  pcre2_match_data_free(data);
  return rc > 0;
}

}  // namespace

int32_t next_code_point(std::string_view text, size_t& pos) {
  const auto scalar = orbit::next_utf8_scalar(text, pos);
  return scalar ? static_cast<int32_t>(*scalar) : -1;
}

bool is_identifier_code_point(char32_t c, bool first) {
  if (c < 0x80) {
    if (is_ascii_letter(c) || c == '$' || c == '_') return true;
    return !first && is_digit(c);
  }
  return matches_property(first ? "start" : "part", c);
}

Result<std::string> translate_ecma_regexp(std::string_view pattern) {
  std::u32string code_points;
  for (size_t pos = 0; pos < pattern.size();) {
    const int32_t c = next_code_point(pattern, pos);
    if (c < 0) return make_error("invalid regular expression: not UTF-8");
    code_points.push_back(static_cast<char32_t>(c));
  }
  return Translator(std::move(code_points)).run();
}

}  // namespace orbit::urlpattern_detail
