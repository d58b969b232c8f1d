#include "orbit/semver.h"

#include <algorithm>

#include "orbit/format.h"

namespace orbit {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Error invalid(std::string_view text, std::string_view reason) {
  return Error(format("invalid semantic version \"{}\": {}", text, reason));
}

// Reads one of major, minor and patch. Leading zeros are refused because SemVer gives
// "01" no meaning, and a value past 64 bits is refused rather than wrapped.
Result<uint64_t> parse_number(std::string_view whole, std::string_view part, std::string_view name) {
  if (!is_digits(part)) return invalid(whole, format("the {} version must be a number", name));
  if (part.size() > 1 && part[0] == '0') {
    return invalid(whole, format("the {} version must not have leading zeros", name));
  }
  uint64_t value = 0;
  for (char c : part) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return invalid(whole, format("the {} version is too large", name));
    value = value * 10 + digit;
  }
  return value;
}

// Splits a dot-separated list of identifiers. Pre-release identifiers that are numeric
// must not have leading zeros; build identifiers may, as SemVer allows.
Result<std::vector<std::string>> parse_identifiers(std::string_view whole, std::string_view list, bool pre_release) {
  std::string_view what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = list.find('.', start);
    std::string_view id = list.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return invalid(whole, format("empty {} identifier", what));
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return invalid(whole, format("{} identifiers may hold only [0-9A-Za-z-]", what));
    }
    if (pre_release && is_digits(id) && id.size() > 1 && id[0] == '0') {
      return invalid(whole, "numeric pre-release identifiers must not have leading zeros");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers are compared by value without converting them, so identifiers of
// any length order correctly. Build identifiers may carry leading zeros; "1" and "01" have
// the same value and are then told apart by length so that the order stays strict.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  std::string_view va = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  std::string_view vb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  if (auto c = va.size() <=> vb.size(); c != 0) return c;
  if (auto c = va.compare(vb) <=> 0; c != 0) return c;
  return a.size() <=> b.size();
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool a_num = is_digits(a), b_num = is_digits(b);
  if (a_num && b_num) return compare_numeric(a, b);
  if (a_num) return std::strong_ordering::less;
  if (b_num) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// Identifier by identifier; when one list is a prefix of the other, the shorter ranks lower.
std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  std::string_view rest = text;
  std::string_view build_text, pre_text;
  bool has_build = false, has_pre = false;

  // Build metadata starts at the first "+"; pre-release at the first "-" before it (a
  // "-" inside build metadata or a later pre-release identifier is an ordinary character).
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre_text = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }

  size_t dot1 = rest.find('.');
  size_t dot2 = dot1 == std::string_view::npos ? std::string_view::npos : rest.find('.', dot1 + 1);
  if (dot1 == std::string_view::npos || dot2 == std::string_view::npos ||
      rest.find('.', dot2 + 1) != std::string_view::npos) {
    return invalid(text, "expected major.minor.patch");
  }

  SemVer v;
  ORBIT_TRY(v.major, parse_number(text, rest.substr(0, dot1), "major"));
  ORBIT_TRY(v.minor, parse_number(text, rest.substr(dot1 + 1, dot2 - dot1 - 1), "minor"));
  ORBIT_TRY(v.patch, parse_number(text, rest.substr(dot2 + 1), "patch"));
  if (has_pre) {
    ORBIT_TRY(v.pre, parse_identifiers(text, pre_text, true));
  }
  if (has_build) {
    ORBIT_TRY(v.build, parse_identifiers(text, build_text, false));
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out = format("{}.{}.{}", major, minor, patch);
  for (size_t i = 0; i < pre.size(); ++i) {
    out += i == 0 ? '-' : '.';
    out += pre[i];
  }
  for (size_t i = 0; i < build.size(); ++i) {
    out += i == 0 ? '+' : '.';
    out += build[i];
  }
  return out;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;

  // A version without pre-release identifiers ranks above every pre-release of it.
  if (pre.empty() != other.pre.empty()) {
    return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_lists(pre, other.pre); c != 0) return c;

  // Build metadata does not take part in SemVer precedence, but the updater needs a total
  // order: no build metadata ranks below any, which the list comparison gives as well.
  return compare_lists(build, other.build);
}

}  // namespace orbit
