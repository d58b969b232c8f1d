/*
 * Turns the host text of a URL into a serialised host: a bracketed IPv6 address, an opaque host,
 * an IPv4 address or an ASCII domain. parse_host chooses the route. For a domain it
 * percent-decodes, repairs UTF-8 and converts to ASCII, directly for plain ASCII and otherwise
 * through ICU's UTS #46 processor, which is loaded at run time. It then rejects forbidden code
 * points and, if the last label looks numeric, requires the whole name to parse as IPv4. The ICU
 * processor is created on first use and shared by every later call.
 */
#include "host.h"

#include <unicode/uidna.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "dynlib.h"
#include "encoding.h"

namespace orbit::url_detail {
namespace {

// The forbidden host code points; opaque hosts are checked against these alone.
bool is_forbidden_host_code_point(uint8_t c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains also forbid all C0 controls, % and DEL. The check runs after decoding, so an escape such
// as %25 that decodes to a forbidden byte is caught.
bool is_forbidden_domain_code_point(uint8_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_ascii(std::string_view s) {
  for (char ch : s)
    if (static_cast<uint8_t>(ch) >= 0x80) return false;
  return true;
}

// Labels starting with xn--, in any case, are A-labels and must go through ICU even when the name
// is plain ASCII.
bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = ascii_lower(ch);
  return out;
}

// Returns at least one part and keeps empty parts: "a..b." gives a, empty, b, empty.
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

// ---- UTS #46 ----------------------------------------------------------------------------

// The options the URL Standard gives UTS #46 processing: CheckBidi and CheckJoiners on,
// non-transitional, without the STD3 rules. CheckHyphens and VerifyDnsLength are off, but
// ICU has no option for them: it always reports those faults, and they are ignored below.
constexpr uint32_t kUts46Options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE;

// The faults that only CheckHyphens and VerifyDnsLength would count.
constexpr uint32_t kIgnoredUts46Errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// ICU is opened with the first international domain name (see dynlib.h).
#define ORBIT_ICU_IDNA_ENTRY_POINTS(X) X(uidna_close) X(uidna_nameToASCII_UTF8) X(uidna_openUTS46)
ORBIT_DYNLIB_TABLE(IcuIdna, ORBIT_ICU_IDNA_ENTRY_POINTS);

// Only reached once dynlib::open() has succeeded.
const IcuIdna& icu() { return *dynlib::open<IcuIdna>(ORBIT_ICUUC_SONAME); }

// Deleter that lets unique_ptr release the processor through the dynamically loaded uidna_close.
struct UidnaCloser {
  void operator()(UIDNA* idna) const { icu().uidna_close(idna); }
};

// One processor for the whole program: ICU's UTS #46 operations only read it, so several
// threads may use it at once. Null if ICU or its data could not be loaded.
const UIDNA* uts46() {
  // A function-local static, so the processor is built once, with thread-safe initialisation, on
  // the first call; if loading fails it stays null for the rest of the run.
  static const std::unique_ptr<UIDNA, UidnaCloser> instance = [] {
    if (!dynlib::open<IcuIdna>(ORBIT_ICUUC_SONAME)) return std::unique_ptr<UIDNA, UidnaCloser>();
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = icu().uidna_openUTS46(kUts46Options, &status);
    if (U_FAILURE(status)) {
      // Any object returned together with a failure status is released, and the processor is
      // treated as absent.
      icu().uidna_close(idna);
      idna = nullptr;
    }
    return std::unique_ptr<UIDNA, UidnaCloser>(idna);
  }();
  return instance.get();
}

// The text goes to ICU with its length, never as a C string, so that a NUL inside it stays
// part of the name (and makes it fail as a forbidden domain code point afterwards) instead
// of silently ending the name there.
Result<std::string> uts46_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (!idna) return Error("international domain names are not available");
  // The cap keeps size * 2 + 16 and the int32_t lengths passed to ICU from overflowing.
  if (domain.size() > static_cast<size_t>(INT32_MAX / 4)) return Error("invalid international domain name");
  // A first guess at the output size; if it is too small, ICU reports the length it needs.
  std::string out(domain.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = icu().uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                        out.data(), static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU returns the needed length; the buffer is resized to exactly that and the
    // call is repeated once. A second overflow falls through to the U_FAILURE test.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return Error("invalid international domain name");
    // ICU reports label faults in info.errors rather than in status; only faults outside the
    // ignored hyphen and length faults reject the name.
    if ((info.errors & ~kIgnoredUts46Errors) != 0) return Error("invalid international domain name");
    out.resize(static_cast<size_t>(length));
    return out;
  }
  return Error("invalid international domain name");
}

// ---- IPv4 -------------------------------------------------------------------------------

// The IPv4 number parser. Values are clamped at 2^33: every part beyond 2^32 makes the
// address fail anyway, and clamping keeps the arithmetic in range.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  // Examples: "0x1A" is hex 26, "017" is octal 15, "0x" and "0" give 0, and "08" fails because 8
  // is not an octal digit.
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
    // A clamped value stays above 2^32, so later digits cannot bring it back into range.
    if (value > kClamp) value = kClamp;
  }
  return value;
}

}  // namespace

// Decides whether a domain has to be parsed as IPv4. One trailing dot is ignored; the last label
// counts if it is all digits or a valid IPv4 number such as 0x1F. An empty domain gives false.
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
  // A label such as "com" fails here, so the name stays a domain.
  return parse_ipv4_number(last).has_value();
}

Result<uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_on_dot(input);
  // One trailing dot is dropped: "1.2.3.4." has four parts.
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
  // The last number fills the bytes the earlier ones leave: with three parts it must be below
  // 2^16, with four below 2^8. Example: "1.2.3" gives (1 << 24) + (2 << 16) + 3.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return Error("invalid IPv4 address");
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

// Prints the four bytes from most significant to least: 0x7F000001 gives 127.0.0.1.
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
  // Pieces fill address from left to right, and compress records the piece index where ::
  // appeared; the pieces after it are moved to the end once the input has been read.
  const Error invalid("invalid IPv6 address");
  std::array<uint16_t, 8> address{};
  size_t piece_index = 0;
  std::optional<size_t> compress;
  size_t pointer = 0;
  auto c = [&]() -> int { return pointer < input.size() ? static_cast<uint8_t>(input[pointer]) : -1; };

  // A leading colon is allowed only as part of a leading ::.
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
    // A piece takes at most four hex digits; a fifth digit is then neither :, . nor the end, and
    // the input fails.
    while (length < 4 && is_ascii_hex_digit(c())) {
      value = value * 0x10 + static_cast<uint32_t>(hex_value(c()));
      ++pointer;
      ++length;
    }
    if (c() == '.') {
      if (length == 0) return invalid;
      // The digits just read as hex are read again as the first decimal IPv4 number, so the
      // pointer moves back over them.
      pointer -= length;
      // The IPv4 tail fills two pieces, so it can start no later than piece 6.
      if (piece_index > 6) return invalid;
      int numbers_seen = 0;
      while (c() != -1) {
        std::optional<uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) ++pointer;
          else return invalid;
        }
        if (!is_ascii_digit(c())) return invalid;
        // A leading zero followed by more digits, as in "01", is rejected, and each number must
        // stay at or below 255.
        while (is_ascii_digit(c())) {
          auto number = static_cast<uint32_t>(c() - '0');
          if (!ipv4_piece) ipv4_piece = number;
          else if (*ipv4_piece == 0) return invalid;
          else ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return invalid;
          ++pointer;
        }
        // Two numbers fill one 16-bit piece: 192.168 becomes 0xC0A8.
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return invalid;
      break;
    }
    if (c() == ':') {
      ++pointer;
      // A single colon at the end, as in "1::2:", is invalid.
      if (c() == -1) return invalid;
    } else if (c() != -1) {
      return invalid;
    }
    address[piece_index] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Example: "1::2" leaves pieces [1, 2, 0, ...] with compress 1 and piece_index 2; one swap
    // moves the 2 to index 7, giving 1:0:0:0:0:0:0:2.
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
  // best starts at 1, so a single zero piece is never compressed, and the strict > keeps the first
  // of several equally long runs.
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
    // After the compression is written, the remaining zeros of its run are skipped until the first
    // nonzero piece.
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The previous piece already wrote its trailing colon, so one more colon is enough unless
      // the run starts the address.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    uint16_t piece = address[i];
    bool started = false;
    // Leading zero digits are dropped, but a zero piece still prints one 0.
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
    // A single A-label anywhere sends the whole name through UTS #46.
    for (auto label : split_on_dot(domain)) fast = fast && !starts_with_ace_prefix(label);
  }
  if (fast) {
    result = ascii_lowercase(domain);
  } else {
    ORBIT_TRY(auto ascii, uts46_to_ascii(domain));
    result = std::move(ascii);
  }
  // An empty conversion result is rejected like an empty input.
  if (result.empty()) return Error("empty host");
  return result;
}

Result<ParsedHost> parse_host(std::string_view input, bool is_opaque) {
  // Bracketed input is always parsed as IPv6, for opaque and special hosts alike.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return Error("unclosed IPv6 address");
    ORBIT_TRY(auto address, parse_ipv6(input.substr(1, input.size() - 2)));
    return ParsedHost{HostKind::Ipv6, "[" + serialize_ipv6(address) + "]"};
  }
  // Opaque hosts keep their case and are not percent-decoded; only C0 controls and non-ASCII bytes
  // are encoded, and an empty one becomes HostKind::Empty.
  if (is_opaque) {
    for (char ch : input)
      if (is_forbidden_host_code_point(static_cast<uint8_t>(ch))) return Error("invalid host character");
    std::string text;
    percent_encode_append(text, input, EncodeSet::C0Control);
    return ParsedHost{text.empty() ? HostKind::Empty : HostKind::Opaque, text};
  }
  if (input.empty()) return Error("empty host");
  // Percent-decoding comes before UTF-8 repair, so escaped bytes such as %C3%A9 become part of the
  // international name.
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
