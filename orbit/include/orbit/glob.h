// Glob patterns for window and web-view labels: "*" matches any run of characters (also an
// empty one), "?" exactly one character, "[...]" one character of a set ("[!...]" or "[^...]"
// for the complement, "a-z" for ranges) and "\" makes the next character literal. There is no
// path-separator rule: "*" also crosses "/". Matching is case-sensitive and always covers the
// whole label. Characters are Unicode scalar values read from UTF-8.
//
// Pure value type: compile once, then matches() may be called from any thread at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orbit/result.h"

namespace orbit {

class Glob {
 public:
  // Fails on text that is not UTF-8, a "[" without its "]", a reversed range such as "z-a", or a
  // trailing "\"; the error names the cause.
  static Result<Glob> compile(std::string_view pattern);

  bool matches(std::string_view label) const;
  const std::string& pattern() const { return m_pattern; }

 private:
  // Only compile() makes globs.
  Glob() = default;

  struct Range {
    char32_t first;
    char32_t last;
  };
  enum class Kind { Literal, AnyOne, AnyRun, Set };
  struct Element {
    Kind kind = Kind::Literal;
    char32_t literal = 0;
    bool negated = false;
    std::vector<Range> ranges;
  };

  static bool element_matches(const Element& element, char32_t c);

  std::string m_pattern;
  std::vector<Element> m_elements;
};

}  // namespace orbit
