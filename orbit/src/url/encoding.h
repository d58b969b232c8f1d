// Byte-level helpers of the URL parser: the percent-encode sets, percent-encoding and
// UTF-8 repair. Internal to orbit_url; pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orbit/utf8.h"

namespace orbit::url_detail {

// The URL Standard's percent-encode sets, each a superset of the one before it (apart from
// Fragment and SpecialQuery, which extend C0Control and Query respectively).
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component };

// Whether `byte` is percent-encoded under `set`. Every byte of a non-ASCII code point's UTF-8
// form is at least 0x80 and is in every set, so encoding byte by byte equals encoding the
// code point.
bool in_encode_set(EncodeSet set, uint8_t byte);

// Appends `input` to `out`, percent-encoding (upper-case hex) the bytes that `set` names.
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set);

// Replaces every ill-formed UTF-8 sequence with U+FFFD the way the Encoding Standard's UTF-8
// decoder does (one replacement per maximal ill-formed subpart). The parser works on bytes,
// so this makes its input the string of scalar values the URL Standard expects.
inline std::string repair_utf8(std::string_view input) { return orbit::utf8_lossy(input); }
using orbit::is_valid_utf8;

inline bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace orbit::url_detail
