/*
 * Classifies bytes against the URL percent-encode sets, appends percent-encoded text, and checks,
 * repairs, decodes and encodes UTF-8. sequence_length is the one UTF-8 scanner behind both
 * is_valid_utf8 and utf8_lossy, so validation and repair agree on where each sequence ends and how
 * long a bad one is. next_utf8_scalar and append_utf8 convert single code points to and from bytes
 * without using it.
 */
#include "encoding.h"

namespace orbit::url_detail {

bool in_encode_set(EncodeSet set, uint8_t b) {
  // The C0 control percent-encode set: C0 controls and everything above "~".
  if (b < 0x20 || b > 0x7E) return true;
  // Each case below tests only printable ASCII, since control and high bytes were accepted above;
  // Path, Userinfo and Component fall through to cumulative tests, and each returns false at its
  // own cut-off.
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::Query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::SpecialQuery:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '\'';
    case EncodeSet::Path:
    case EncodeSet::Userinfo:
    case EncodeSet::Component:
      break;
  }
  // Path: the query set plus ? ^ ` { }.
  if (b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '^' ||
      b == '`' || b == '{' || b == '}')
    return true;
  if (set == EncodeSet::Path) return false;
  // Userinfo: the path set plus / : ; = @ [ \ ] |.
  if (b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= ']') || b == '|')
    return true;
  if (set == EncodeSet::Userinfo) return false;
  // Component: the userinfo set plus $ % & + ,.
  return (b >= '$' && b <= '&') || b == '+' || b == ',';
}

void percent_encode_append(std::string& out, std::string_view input, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : input) {
    auto b = static_cast<uint8_t>(ch);
    if (in_encode_set(set, b)) {
      out.push_back('%');
      // High nibble first, then low: byte 0xE9 becomes "%E9".
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0 with `bad_len` set to the length of
// the maximal ill-formed subpart to replace.
size_t sequence_length(std::string_view s, size_t i, size_t& bad_len) {
  // Reading past the end yields -1, which fails every range test, so a sequence cut short by the
  // end of the text counts as ill-formed instead of being read out of bounds.
  auto at = [&](size_t k) -> int { return k < s.size() ? static_cast<uint8_t>(s[k]) : -1; };
  int b0 = at(i);
  bad_len = 1;
  if (b0 < 0x80) return 1;
  int need = 0;
  // lo and hi narrow only the first continuation byte: after E0 it must be A0..BF, which excludes
  // overlong forms; after ED, 80..9F, which excludes surrogates; after F0, 90..BF; after F4,
  // 80..8F, which keeps the value at or below U+10FFFF.
  int lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5..FF and stray continuation bytes start no sequence; bad_len stays 1, so each such
    // byte gets its own replacement.
    return 0;
  }
  for (int k = 1; k <= need; ++k) {
    int b = at(i + k);
    int l = k == 1 ? lo : 0x80;
    int h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The bytes before position k formed a valid prefix, so the maximal ill-formed subpart is k
      // bytes: for E2 82 41, k is 2, E2 82 become one replacement and 41 is scanned again.
      bad_len = static_cast<size_t>(k);
      return 0;
    }
  }
  return static_cast<size_t>(need) + 1;
}

}  // namespace

}  // namespace orbit::url_detail

namespace orbit {

bool is_valid_utf8(std::string_view input) {
  for (size_t i = 0; i < input.size();) {
    size_t bad = 0;
    size_t n = url_detail::sequence_length(input, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view input) {
  // Valid input is returned as a copy, skipping the rebuild below.
  if (is_valid_utf8(input)) return std::string(input);
  std::string out;
  out.reserve(input.size() + 8);
  for (size_t i = 0; i < input.size();) {
    size_t bad = 0;
    size_t n = url_detail::sequence_length(input, i, bad);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // bad is at least 1, so the loop always advances.
      i += bad;
    } else {
      out.append(input.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Decodes one scalar value at pos and moves pos past it only on success; pos must lie inside text.
// It assembles the value with bit masks and then checks for overlong forms, surrogates and values
// above U+10FFFF.
std::optional<char32_t> next_utf8_scalar(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char continuation = byte(pos + i);
    if ((continuation & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (continuation & 0x3F);
  }
  // Example: C0 80 assembles 0, which is below the two-byte minimum 0x80, so this overlong NUL is
  // rejected.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  pos += length;
  return value;
}

// Chooses the 1-, 2-, 3- or 4-byte form from the size of cp; it does not check for surrogates or
// for values above 0x10FFFF, so callers pass scalar values.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace orbit
