/*
 * Turns the update feed's JSON into a Manifest, picks the entry to install, and builds the request
 * address and HTTP status text. read_manifest checks the version after stripping leading 'v's,
 * then the optional notes and pub_date (pub_date is checked by is_rfc3339). It then reads either
 * every `platforms` entry through read_entry or the top-level url and signature. choose_platform
 * walks the keys from platform_keys in order over that result. substitute_placeholders fills an
 * endpoint template, percent-encoding only the version. The functions share no state, and every
 * failure comes back as a Result error text.
 */
#include "manifest.h"

#include <array>
#include <cctype>

#include "orbit/format.h"
#include "orbit/url.h"

namespace orbit::updater_detail {

namespace {

// Replaces each occurrence from left to right. Skipping past the inserted text means this call
// never searches its own replacement again, so replacing "{{a}}" with "x{{a}}" gives "x{{a}}" and
// stops.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Reads exactly `count` decimal digits at `pos`; false when one of them is not a digit.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  // The bounds check runs before any indexing. `pos` moves only after all digits pass, so a failed
  // read leaves it in place.
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

// Consumes one character when it is any of `accepted`; for example, "Tt " allows T, t or a space
// between date and time. At the end of the text it fails without moving.
bool expect(std::string_view text, std::size_t& pos, std::string_view accepted) {
  if (pos >= text.size() || accepted.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 is a leap year (divisible by 4 but not 100), 1900 is not (divisible by
  // 100 but not 400), and 2000 is (divisible by 400).
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // `month` indexes the table as month-1, so it must be 1 to 12; is_rfc3339 checks that range
  // before calling.
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// A manifest member that must be a text when present; null counts as absent.
Result<std::optional<std::string>> optional_text(const json& object, const char* key, std::string_view where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  // `where` is spliced right after the key, so inside a platform the error reads "invalid type:
  // `url` in `platforms.darwin-x86_64` must be a text". Top-level callers pass "".
  if (!it->is_string()) return make_error(format("invalid type: `{}`{} must be a text", key, where));
  return std::optional<std::string>(it->get<std::string>());
}

// Returns the text unchanged once Url::parse accepts it, not a reserialised form. The parser's
// message is appended to the error; the tests show "/relative" is refused.
Result<std::string> absolute_url(const std::string& text, std::string_view where) {
  auto url = Url::parse(text);
  if (!url) return make_error(format("invalid value for `url`{}: {}", where, url.error().text()));
  return text;
}

// Checks run in a fixed order: object type, url present, signature present, then url validity. An
// entry missing its signature therefore reports that even when its url is also malformed.
Result<ReleaseEntry> read_entry(const std::string& key, const json& value) {
  std::string where = format(" in `platforms.{}`", key);
  if (!value.is_object()) return make_error(format("invalid type: `platforms.{}` must be an object", key));
  ORBIT_TRY(auto url, optional_text(value, "url", where));
  if (!url) return make_error(format("missing field `url`{}", where));
  ORBIT_TRY(auto signature, optional_text(value, "signature", where));
  if (!signature) return make_error(format("missing field `signature`{}", where));
  ORBIT_TRY(auto checked, absolute_url(*url, where));
  return ReleaseEntry{std::move(checked), std::move(*signature)};
}

}  // namespace

std::string percent_encode_version(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(version.size());
  for (unsigned char c : version) {
    // Bytes below 0x20 and from 0x7F up (DEL and every non-ASCII byte), plus "+", become %XX in
    // upper-case hex; other printable characters such as "/" pass through. For example, "+" is
    // 0x2B, so c >> 4 gives '2' and c & 0x0F gives 'B', producing "%2B".
    if (c < 0x20 || c >= 0x7F || c == '+') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string substitute_placeholders(std::string_view address, const PlaceholderValues& values) {
  // The version is encoded once and used for both forms. Target, arch and bundle type are inserted
  // as given, without encoding.
  std::string version = percent_encode_version(values.current_version);
  std::string out(address);
  // The encoded forms go first: an address that was itself parsed and serialised carries
  // the braces percent-encoded, and replacing the plain forms first could never match them.
  replace_all(out, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(out, "%7B%7Btarget%7D%7D", values.target);
  replace_all(out, "%7B%7Barch%7D%7D", values.arch);
  replace_all(out, "%7B%7Bbundle_type%7D%7D", values.bundle_type);
  replace_all(out, "{{current_version}}", version);
  replace_all(out, "{{target}}", values.target);
  replace_all(out, "{{arch}}", values.arch);
  replace_all(out, "{{bundle_type}}", values.bundle_type);
  return out;
}

// Requires a date, a separator, a time, an optional fraction and a mandatory zone. The whole text
// must be consumed, so trailing characters fail.
bool is_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, "-") || !read_digits(text, pos, 2, month) ||
      !expect(text, pos, "-") || !read_digits(text, pos, 2, day))
    return false;
  // The month range is tested before days_in_month is called. "2023-02-29" fails here because 2023
  // is not a leap year and February has 28 days.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (!expect(text, pos, "Tt ")) return false;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ":") || !read_digits(text, pos, 2, minute) ||
      !expect(text, pos, ":") || !read_digits(text, pos, 2, second))
    return false;
  // 60 is a leap second.
  if (hour > 23 || minute > 59 || second > 60) return false;
  // Once a '.' appears, at least one digit must follow, so "12:00:00.Z" fails; any number of
  // fraction digits is accepted.
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == start) return false;
  }
  // A 'Z' must be the last character. Otherwise the zone must be "+HH:MM" or "-HH:MM", so "+0200"
  // fails at the missing colon.
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) return pos + 1 == text.size();
  int offset_hour, offset_minute;
  if (!expect(text, pos, "+-") || !read_digits(text, pos, 2, offset_hour) || !expect(text, pos, ":") ||
      !read_digits(text, pos, 2, offset_minute))
    return false;
  return offset_hour <= 23 && offset_minute <= 59 && pos == text.size();
}

Result<Manifest> read_manifest(const json& value) {
  if (!value.is_object()) return make_error("invalid type: the update response must be a JSON object");
  Manifest manifest;

  auto version_it = value.find("version");
  // "name" is consulted only when there is no "version" key at all. A "version" holding null is
  // reported as missing without trying "name".
  if (version_it == value.end()) version_it = value.find("name");
  if (version_it == value.end() || version_it->is_null()) return make_error("missing field `version`");
  if (!version_it->is_string()) return make_error("invalid type: `version` must be a text");
  std::string_view version_text = version_it->get_ref<const std::string&>();
  while (!version_text.empty() && version_text.front() == 'v') version_text.remove_prefix(1);
  auto version = SemVer::parse(version_text);
  if (!version) return make_error(format("invalid value for `version`: {}", version.error().text()));
  manifest.version = std::move(*version);

  // Absent or null notes leave the optional empty; any other non-text value fails the whole
  // manifest.
  ORBIT_TRY(manifest.notes, optional_text(value, "notes", ""));
  auto date_it = value.find("pub_date");
  if (date_it != value.end() && !date_it->is_null()) {
    if (!date_it->is_string())
      return make_error("invalid value for `pub_date`: expected an RFC 3339 date and time as a text");
    const auto& date = date_it->get_ref<const std::string&>();
    if (!is_rfc3339(date)) return make_error("invalid value for `pub_date`: not an RFC 3339 date and time");
    manifest.pub_date = date;
  }

  auto platforms_it = value.find("platforms");
  // A non-null `platforms` wins: the function returns without reading the top-level url and
  // signature, so top_level stays empty and bad top-level fields go unreported. A null `platforms`
  // falls through to the top-level entry.
  if (platforms_it != value.end() && !platforms_it->is_null()) {
    if (!platforms_it->is_object()) return make_error("invalid type: `platforms` must be an object");
    std::map<std::string, ReleaseEntry> platforms;
    for (const auto& [key, entry_value] : platforms_it->items()) {
      ORBIT_TRY(auto entry, read_entry(key, entry_value));
      platforms.emplace(key, std::move(entry));
    }
    manifest.platforms = std::move(platforms);
    return manifest;
  }

  // Without `platforms`, both top-level fields are required. On success exactly one of `platforms`
  // and `top_level` is therefore set, which choose_platform relies on.
  ORBIT_TRY(auto url, optional_text(value, "url", ""));
  if (!url) return make_error("the `url` field was not set on the updater response");
  ORBIT_TRY(auto signature, optional_text(value, "signature", ""));
  if (!signature) return make_error("the `signature` field was not set on the updater response");
  ORBIT_TRY(auto checked, absolute_url(*url, ""));
  manifest.top_level = ReleaseEntry{std::move(checked), std::move(*signature)};
  return manifest;
}

// choose_platform takes the first key present, so the installer-specific "darwin-x86_64-app" wins
// over the generic "darwin-x86_64".
std::vector<std::string> platform_keys(std::string_view os, std::string_view arch, std::string_view installer) {
  return {format("{}-{}-{}", os, arch, installer), format("{}-{}", os, arch)};
}

Result<ReleaseEntry> choose_platform(const Manifest& manifest, std::span<const std::string> keys,
                                     std::string* chosen_key) {
  // top_level is set by read_manifest whenever `platforms` is empty. The key is cleared so callers
  // see "" for the top-level case.
  if (!manifest.platforms) {
    if (chosen_key) chosen_key->clear();
    return *manifest.top_level;
  }
  for (const auto& key : keys) {
    auto it = manifest.platforms->find(key);
    if (it != manifest.platforms->end()) {
      if (chosen_key) *chosen_key = key;
      return it->second;
    }
  }
  // Lists every key tried, in order, quoted and comma-separated, for example ["darwin-x86_64-app",
  // "darwin-x86_64"]. An empty key list gives "[]".
  std::string tried = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) tried += ", ";
    tried += format("\"{}\"", keys[i]);
  }
  tried += "]";
  return make_error(format("None of the fallback platforms `{}` were found in the response `platforms` object", tried));
}

std::string status_text(long code) {
  struct Phrase {
    long code;
    const char* text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // Linear scan of the table. A code it lacks still yields text ending in "<unknown status code>"
  // instead of failing.
  for (const auto& phrase : kPhrases)
    if (phrase.code == code) return format("{} {}", code, phrase.text);
  return format("{} <unknown status code>", code);
}

}  // namespace orbit::updater_detail
