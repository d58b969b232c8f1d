/*
 * Compiles a glob pattern into elements over Unicode scalars: literals, "?", bracket sets of
 * ranges, and "*" runs. It then matches whole labels against those elements, case-sensitively and
 * anchored at both ends. Pattern and label are both decoded from UTF-8 first. A pattern that fails
 * to decode is a compile error, while a label that fails to decode simply matches nothing.
 */
#include "orbit/glob.h"

#include <optional>

#include "orbit/format.h"
#include "orbit/utf8.h"

namespace orbit {
namespace {

// Clears `out` first and stops at the first invalid sequence. On failure, `out` holds only the
// scalars decoded so far, and callers discard it.
bool decode(std::string_view text, std::u32string& out) {
  out.clear();
  for (size_t pos = 0; pos < text.size();) {
    const auto scalar = orbit::next_utf8_scalar(text, pos);
    if (!scalar) return false;
    out.push_back(*scalar);
  }
  return true;
}

}  // namespace

bool Glob::element_matches(const Element& element, char32_t c) {
  switch (element.kind) {
    case Kind::Literal:
      return element.literal == c;
    case Kind::AnyOne:
      return true;
    case Kind::Set: {
      bool inside = false;
      for (const auto& range : element.ranges) {
        if (c >= range.first && c <= range.last) {
          inside = true;
          break;
        }
      }
      // Negation flips the membership test. For example, "[!0-9]" against '7' finds it inside the
      // range, so inside is true and the result is false.
      return inside != element.negated;
    }
    // Runs are never tested here, because matches() handles "*" itself; falling through to false
    // is only a default.
    case Kind::AnyRun:
      break;
  }
  return false;
}

Result<Glob> Glob::compile(std::string_view pattern) {
  std::u32string chars;
  if (!decode(pattern, chars)) return make_error(orbit::format("glob pattern \"{}\" is not UTF-8", pattern));

  Glob glob;
  glob.m_pattern = std::string(pattern);
  for (size_t i = 0; i < chars.size(); ++i) {
    Element element;
    const char32_t c = chars[i];
    if (c == U'*') {
      // A run of stars means the same as one and would only slow the matcher down.
      if (!glob.m_elements.empty() && glob.m_elements.back().kind == Kind::AnyRun) continue;
      element.kind = Kind::AnyRun;
    } else if (c == U'?') {
      element.kind = Kind::AnyOne;
    } else if (c == U'\\') {
      // A trailing backslash has nothing to escape and is refused. Otherwise the next character
      // becomes a literal, so "\*" matches only "*".
      if (i + 1 == chars.size()) return make_error(orbit::format("glob pattern \"{}\" ends with \"\\\"", pattern));
      element.literal = chars[++i];
    } else if (c == U'[') {
      element.kind = Kind::Set;
      size_t j = i + 1;
      if (j < chars.size() && (chars[j] == U'!' || chars[j] == U'^')) {
        element.negated = true;
        ++j;
      }
      // As in fnmatch, a "]" right after the opening bracket is a member, not the end.
      bool first = true;
      bool closed = false;
      while (j < chars.size()) {
        char32_t low = chars[j];
        // Because of `first`, "[]]" holds ']' as a member, and the next ']' closes the set.
        if (low == U']' && !first) {
          closed = true;
          break;
        }
        first = false;
        // A backslash inside a set makes the next character an ordinary member, or the low end of
        // a range.
        if (low == U'\\' && j + 1 < chars.size()) low = chars[++j];
        char32_t high = low;
        // A '-' counts as a range only when something other than ']' follows it, so "[a-]" holds
        // 'a' and '-' as two separate members.
        if (j + 2 < chars.size() && chars[j + 1] == U'-' && chars[j + 2] != U']') {
          j += 2;
          high = chars[j];
          if (high == U'\\' && j + 1 < chars.size()) high = chars[++j];
          // A reversed range such as "[z-a]" would match nothing, so it is refused at compile
          // time.
          if (high < low) return make_error(orbit::format("glob pattern \"{}\" has a reversed range", pattern));
        }
        element.ranges.push_back({low, high});
        ++j;
      }
      if (!closed) return make_error(orbit::format("glob pattern \"{}\" has a \"[\" without \"]\"", pattern));
      // `j` rests on the closing ']', and the loop's ++i moves past it.
      i = j;
    } else {
      element.literal = c;
    }
    glob.m_elements.push_back(std::move(element));
  }
  return glob;
}

bool Glob::matches(std::string_view label) const {
  std::u32string text;
  if (!decode(label, text)) return false;

  // Greedy matching with one backtrack point: when a later element fails, the most recent
  // "*" takes one more character. Earlier stars never need to be revisited, so this stays
  // linear in practice and never recurses.
  size_t p = 0;
  size_t t = 0;
  std::optional<size_t> star;
  size_t star_text = 0;
  // Example: "a*c" against "abc". 'a' matches, then "*" saves p=1 and star_text=1. 'c' fails on
  // 'b', so the star takes 'b' and t becomes 2. 'c' then matches, p reaches the end, and the
  // result is true.
  while (t < text.size()) {
    if (p < m_elements.size() && m_elements[p].kind == Kind::AnyRun) {
      star = p++;
      star_text = t;
    } else if (p < m_elements.size() && element_matches(m_elements[p], text[t])) {
      ++p;
      ++t;
    } else if (star) {
      p = *star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < m_elements.size() && m_elements[p].kind == Kind::AnyRun) ++p;
  return p == m_elements.size();
}

}  // namespace orbit
