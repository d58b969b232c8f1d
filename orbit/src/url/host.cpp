#include "host.h"

#include <idn2.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "encoding.h"

namespace orbit::url_detail {
namespace {

bool is_forbidden_host_code_point(uint8_t c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(uint8_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_ascii(std::string_view s) {
  for (char ch : s)
    if (static_cast<uint8_t>(ch) >= 0x80) return false;
  return true;
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = ascii_lower(ch);
  return out;
}

std::vector<std::string_view> split_on_dot(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// ---- UTF-8 <-> code points (the input is well-formed UTF-8 here) ------------------------

std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<uint8_t>(s[i]);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// ---- Punycode (RFC 3492) encoder --------------------------------------------------------

constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;

uint32_t adapt(uint32_t delta, uint32_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

char encode_digit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Returns false on arithmetic overflow, which only absurdly long labels reach.
bool punycode_encode(const std::vector<char32_t>& input, std::string& out) {
  uint32_t n = 128, delta = 0, bias = 72;
  uint32_t basic = 0;
  for (char32_t c : input) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++basic;
    }
  }
  uint32_t handled = basic;
  if (basic > 0) out.push_back('-');
  const auto total = static_cast<uint32_t>(input.size());
  while (handled < total) {
    uint32_t m = 0xFFFFFFFF;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    if ((m - n) > (0xFFFFFFFF - delta) / (handled + 1)) return false;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return false;
      if (c == n) {
        uint32_t q = delta;
        for (uint32_t k = kBase;; k += kBase) {
          uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
          if (q < t) break;
          out.push_back(encode_digit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(encode_digit(q));
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return true;
}

int decode_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0' + 26;
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  return -1;
}

// Decodes the part after "xn--". Needed for labels longer than libidn2 decodes.
bool punycode_decode(std::string_view input, std::vector<char32_t>& out) {
  uint32_t n = 128, i = 0, bias = 72;
  size_t basic_end = input.rfind('-');
  if (basic_end == std::string_view::npos) basic_end = 0;
  for (size_t k = 0; k < basic_end; ++k) {
    if (static_cast<uint8_t>(input[k]) >= 0x80) return false;
    out.push_back(static_cast<char32_t>(input[k]));
  }
  for (size_t in = basic_end > 0 ? basic_end + 1 : 0; in < input.size();) {
    uint32_t old_i = i, w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (in >= input.size()) return false;
      int digit = decode_digit(input[in++]);
      if (digit < 0) return false;
      auto d = static_cast<uint32_t>(digit);
      if (d > (0xFFFFFFFF - i) / w) return false;
      i += d * w;
      uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
      if (d < t) break;
      if (w > 0xFFFFFFFF / (kBase - t)) return false;
      w *= kBase - t;
    }
    const auto count = static_cast<uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, count, old_i == 0);
    if (i / count > 0xFFFFFFFF - n) return false;
    n += i / count;
    i %= count;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    out.insert(out.begin() + i, n);
    ++i;
  }
  return true;
}

// ---- libidn2 ----------------------------------------------------------------------------

struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};

// One call of libidn2's lookup; the result text on success, the libidn2 code otherwise.
int idn2_lookup(const std::string& input, int flags, std::string& out) {
  char* raw = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                          reinterpret_cast<uint8_t**>(&raw), flags);
  std::unique_ptr<char, Idn2Free> owned(raw);
  if (rc == IDN2_OK && raw) out = raw;
  return rc;
}

bool idn2_decode(const std::string& ace, std::string& out) {
  char* raw = nullptr;
  int rc = idn2_to_unicode_8z8z(ace.c_str(), &raw, 0);
  std::unique_ptr<char, Idn2Free> owned(raw);
  if (rc != IDN2_OK || !raw) return false;
  out = raw;
  return true;
}

// libidn2 applies the UTS #46 mapping and then the IDNA2008 rules, which are stricter than
// what the URL Standard asks for: it refuses symbols that UTS #46 calls valid (such as
// U+2603), checks hyphen positions, and limits labels to 63 and names to 255 octets. Labels
// refused only for these reasons get a second look below; every other refusal stands.
bool is_idna2008_only_refusal(int rc) {
  switch (rc) {
    case IDN2_DISALLOWED: case IDN2_2HYPHEN: case IDN2_HYPHEN_STARTEND: case IDN2_TOO_BIG_LABEL:
    case IDN2_TOO_BIG_DOMAIN: case IDN2_PUNYCODE_BIG_OUTPUT: case IDN2_CONTEXTO:
    case IDN2_CONTEXTO_NO_RULE: case IDN2_ALABEL_ROUNDTRIP_FAILED:
      return true;
    default:
      return false;
  }
}

bool is_shape_refusal(int rc) {
  return rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND || rc == IDN2_TOO_BIG_LABEL ||
         rc == IDN2_TOO_BIG_DOMAIN || rc == IDN2_PUNYCODE_BIG_OUTPUT;
}

constexpr int kMapFlags = IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP;
constexpr int kCheckFlags = IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP;

// For an A-label, libidn2 without the round trip checks exactly the UTS #46 validity of the
// decoded label (valid code points, NFC, no leading combining mark) plus the IDNA2008 shape
// rules. A single code point has no shape to get wrong, so this tells whether UTS #46 calls
// it valid.
bool is_valid_code_point(char32_t cp) {
  if (cp < 0x80) return true;
  std::string ace = "xn--";
  if (!punycode_encode({cp}, ace)) return false;
  std::string ignored;
  return idn2_lookup(ace, kCheckFlags, ignored) == IDN2_OK;
}

// The joining and bidirectional rules are checked only by libidn2's full lookup. A label
// that had to leave that path and still holds a joiner or a right-to-left letter is refused
// rather than let through unchecked.
bool needs_context_rules(const std::vector<char32_t>& cps) {
  for (char32_t c : cps) {
    if (c == 0x200C || c == 0x200D) return true;
    if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
        (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF))
      return true;
  }
  return false;
}

// Validates a U-label whose A-label libidn2 refused only for its shape (hyphens, length):
// every code point must be valid on its own.
bool is_valid_unicode_label(const std::vector<char32_t>& cps) {
  if (needs_context_rules(cps)) return false;
  for (char32_t c : cps)
    if (!is_valid_code_point(c)) return false;
  return true;
}

// Checks an A-label and returns its lower-case form.
Result<std::string> check_ace_label(std::string_view label) {
  const std::string lower = ascii_lowercase(label);
  std::string out;
  // With the round trip libidn2 also applies the joining and bidirectional rules.
  int rc = idn2_lookup(lower, kCheckFlags & ~IDN2_NO_ALABEL_ROUNDTRIP, out);
  if (rc == IDN2_OK) return lower;
  if (!is_idna2008_only_refusal(rc)) return Error("invalid international domain name");
  std::vector<char32_t> cps;
  if (!punycode_decode(std::string_view(lower).substr(4), cps) || cps.empty()) return Error("invalid international domain name");
  bool all_ascii = true;
  for (char32_t cp : cps) all_ascii = all_ascii && cp < 0x80;
  if (all_ascii || needs_context_rules(cps)) return Error("invalid international domain name");
  rc = idn2_lookup(lower, kCheckFlags, out);
  if (rc == IDN2_OK || (is_shape_refusal(rc) && is_valid_unicode_label(cps))) return lower;
  return Error("invalid international domain name");
}

// The UTS #46 mapping of one code point as libidn2 knows it; the code point itself when
// libidn2 refuses it alone (its validity is judged afterwards).
std::string map_code_point(char32_t cp) {
  std::string text;
  append_utf8(text, cp);
  if (cp < 0x80) return ascii_lowercase(text);
  std::string mapped;
  if (idn2_lookup(text, kMapFlags, mapped) != IDN2_OK) return text;
  std::string unicode;
  if (!idn2_decode(mapped, unicode)) return text;
  return unicode;
}

Result<std::string> unicode_label_to_ascii(const std::string& label) {
  std::string out;
  int rc = idn2_lookup(label, kMapFlags, out);
  if (rc == IDN2_OK) {
    // Without the round trip libidn2 does not apply the joining rules to a label that was
    // mapped to an A-label, so every A-label of the result is checked as such.
    for (auto part : split_on_dot(out)) {
      if (starts_with_ace_prefix(part)) ORBIT_TRY_VOID(check_ace_label(part));
    }
    return out;
  }
  if (!is_idna2008_only_refusal(rc)) return Error("invalid international domain name");

  std::string mapped;
  for (char32_t cp : decode_utf8(label)) mapped += map_code_point(cp);
  if (is_ascii(mapped)) {
    if (starts_with_ace_prefix(mapped)) return check_ace_label(mapped);
    return ascii_lowercase(mapped);
  }
  const auto cps = decode_utf8(mapped);
  if (needs_context_rules(cps)) return Error("invalid international domain name");
  std::string ace = "xn--";
  if (!punycode_encode(cps, ace)) return Error("invalid international domain name");
  std::string ignored;
  rc = idn2_lookup(ace, kCheckFlags, ignored);
  if (rc == IDN2_OK || (is_shape_refusal(rc) && is_valid_unicode_label(cps))) return ace;
  return Error("invalid international domain name");
}

// Splits on "." after turning the three other full stops that UTS #46 maps to "." into it.
std::vector<std::string> split_labels(std::string_view domain) {
  std::string text;
  text.reserve(domain.size());
  for (size_t i = 0; i < domain.size(); ++i) {
    std::string_view rest = domain.substr(i);
    // U+3002, U+FF0E, U+FF61.
    if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") || rest.starts_with("\xEF\xBD\xA1")) {
      text.push_back('.');
      i += 2;
    } else {
      text.push_back(domain[i]);
    }
  }
  std::vector<std::string> labels;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    labels.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return labels;
}

// ---- IPv4 -------------------------------------------------------------------------------

// The IPv4 number parser. Values are clamped at 2^33: every part beyond 2^32 makes the
// address fail anyway, and clamping keeps the arithmetic in range.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  constexpr uint64_t kClamp = uint64_t{1} << 33;
  uint64_t value = 0;
  for (char ch : input) {
    int digit;
    if (radix == 16 && is_ascii_hex_digit(ch)) digit = hex_value(ch);
    else if (radix == 10 && is_ascii_digit(ch)) digit = ch - '0';
    else if (radix == 8 && ch >= '0' && ch <= '7') digit = ch - '0';
    else return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    if (value > kClamp) value = kClamp;
  }
  return value;
}

}  // namespace

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_on_dot(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char ch : last) all_digits = all_digits && is_ascii_digit(ch);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_on_dot(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Error("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return Error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Error("invalid IPv4 address");
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return Error("invalid IPv4 address");
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

std::string serialize_ipv4(uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i > 0) out.push_back('.');
  }
  return out;
}

// ---- IPv6 -------------------------------------------------------------------------------

Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
  const Error invalid("invalid IPv6 address");
  std::array<uint16_t, 8> address{};
  size_t piece_index = 0;
  std::optional<size_t> compress;
  size_t pointer = 0;
  auto c = [&]() -> int { return pointer < input.size() ? static_cast<uint8_t>(input[pointer]) : -1; };

  if (c() == ':') {
    if (pointer + 1 >= input.size() || input[pointer + 1] != ':') return invalid;
    pointer += 2;
    compress = ++piece_index;
  }
  while (c() != -1) {
    if (piece_index == 8) return invalid;
    if (c() == ':') {
      if (compress) return invalid;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(c())) {
      value = value * 0x10 + static_cast<uint32_t>(hex_value(c()));
      ++pointer;
      ++length;
    }
    if (c() == '.') {
      if (length == 0) return invalid;
      pointer -= length;
      if (piece_index > 6) return invalid;
      int numbers_seen = 0;
      while (c() != -1) {
        std::optional<uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) ++pointer;
          else return invalid;
        }
        if (!is_ascii_digit(c())) return invalid;
        while (is_ascii_digit(c())) {
          auto number = static_cast<uint32_t>(c() - '0');
          if (!ipv4_piece) ipv4_piece = number;
          else if (*ipv4_piece == 0) return invalid;
          else ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return invalid;
          ++pointer;
        }
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return invalid;
      break;
    }
    if (c() == ':') {
      ++pointer;
      if (c() == -1) return invalid;
    } else if (c() != -1) {
      return invalid;
    }
    address[piece_index] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return invalid;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<size_t> compress;
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    uint16_t piece = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (piece >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

// ---- Domains and the host parser --------------------------------------------------------

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  // Plain ASCII names without A-labels only need lower-casing; UTS #46 maps nothing else in
  // them once the STD3 rules are off.
  bool fast = is_ascii(domain);
  if (fast) {
    for (auto label : split_on_dot(domain)) fast = fast && !starts_with_ace_prefix(label);
  }
  if (fast) {
    result = ascii_lowercase(domain);
  } else {
    bool first = true;
    for (const auto& label : split_labels(domain)) {
      if (!first) result.push_back('.');
      first = false;
      if (label.empty()) continue;
      if (is_ascii(label)) {
        if (starts_with_ace_prefix(label)) {
          ORBIT_TRY(auto checked, check_ace_label(label));
          result += checked;
        } else {
          result += ascii_lowercase(label);
        }
        continue;
      }
      ORBIT_TRY(auto ascii, unicode_label_to_ascii(label));
      result += ascii;
    }
  }
  if (result.empty()) return Error("empty host");
  return result;
}

Result<ParsedHost> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return Error("unclosed IPv6 address");
    ORBIT_TRY(auto address, parse_ipv6(input.substr(1, input.size() - 2)));
    return ParsedHost{HostKind::Ipv6, "[" + serialize_ipv6(address) + "]"};
  }
  if (is_opaque) {
    for (char ch : input)
      if (is_forbidden_host_code_point(static_cast<uint8_t>(ch))) return Error("invalid host character");
    std::string text;
    percent_encode_append(text, input, EncodeSet::C0Control);
    return ParsedHost{text.empty() ? HostKind::Empty : HostKind::Opaque, text};
  }
  if (input.empty()) return Error("empty host");
  const std::string domain = repair_utf8(percent_decode(input));
  ORBIT_TRY(auto ascii_domain, domain_to_ascii(domain));
  for (char ch : ascii_domain)
    if (is_forbidden_domain_code_point(static_cast<uint8_t>(ch))) return Error("invalid domain character");
  if (ends_in_a_number(ascii_domain)) {
    ORBIT_TRY(auto ipv4, parse_ipv4(ascii_domain));
    return ParsedHost{HostKind::Ipv4, serialize_ipv4(ipv4)};
  }
  return ParsedHost{HostKind::Domain, ascii_domain};
}

}  // namespace orbit::url_detail
