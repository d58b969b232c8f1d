/*
 * Turns JSON argument values into typed results and error texts for command calls. describe gives
 * the wording every error uses, quote and format_float produce its string and floating-point
 * forms, and read_struct fills a list of bound fields from an object or an array.
 * CommandArgs::lookup finds one key of the call body and rejects a bytes payload. get_struct
 * passes the found value to read_struct and puts the command and key in front of any error.
 */
#include "orbit/args.h"

#include "orbit/utf8.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace orbit::args {

namespace {

// Decodes one UTF-8 sequence at `i`; an ill-formed one yields U+FFFD and consumes one byte.
uint32_t next_code_point(std::string_view s, size_t& i) {
  if (const auto scalar = orbit::next_utf8_scalar(s, i)) return *scalar;
  // next_utf8_scalar leaves `i` where it was on failure, so this step is what moves past the bad
  // byte; without it the loop in quote would never end.
  ++i;
  return 0xFFFD;
}

// A quoted string with the escapes that the reader's texts use: the named escapes for tab,
// carriage return, line feed, backslash, double quote and NUL, and \u{hex} for the other
// control characters, so that a text from a page can never break a line of its own.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          // Everything else, including the U+FFFD that stands for each ill-formed byte, is written
          // back as UTF-8.
          append_utf8(out, cp);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string format_float(double value) {
  // Shortest round-trip digits in scientific form ("d.ddde±x"), then laid out as plain
  // decimals for moderate exponents and as "de{x}" / "d.ddde{x}" otherwise.
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back to the same
  // double, e.g. 123.456 as "1.23456e+02".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // to_chars writes "inf" and "nan" for those values; infinity keeps its sign here, while NaN is
  // always written "NaN".
  if (sci == "inf") return out + "inf";
  if (sci == "nan") return "NaN";
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  // The exponent text keeps its sign, e.g. "+02" reads as 2 and "-05" as -5.
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // A zero keeps the sign taken above, so -0.0 becomes "-0.0".
  if (digits == "0") return out + "0.0";
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;    // value = digits * 10^k
  // Examples: 1e15 gives digits "1", kk 16, k 15, hence "1" and 15 zeros and ".0". 123.456 gives
  // digits "123456", kk 3, k -3, so the next branch writes "123.456". 1e-5 has kk -4, which gives
  // "0.00001". 1e-6 has kk -5, which falls through to "1e-6". 1.25e20 has kk 21, which gives
  // "1.25e20".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1);
    out.push_back('.');
    out += digits.substr(1);
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

// Booleans and numbers show their value in backquotes and strings show it in quotes. Sequences and
// maps show only their kind, so a large container never ends up in an error text.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
    case json::value_t::string: return "string " + quote(value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "null";
}

Error invalid_type(const json& value, std::string_view expected) {
  return Error(orbit::format("invalid type: {}, expected {}", describe(value), expected));
}

Error invalid_value(const json& value, std::string_view expected) {
  return Error(orbit::format("invalid value: {}, expected {}", describe(value), expected));
}

Error invalid_length(size_t length, std::string_view expected) {
  return Error(orbit::format("invalid length {}, expected {}", length, expected));
}

Error missing_field(std::string_view field) { return Error(orbit::format("missing field `{}`", field)); }

// An object is matched by member name: unknown members are ignored and the first read failure is
// returned at once. Only after that are missing non-optional fields reported, in the order of
// `fields`. An array is matched by position. When two fields share a name, only the first is
// filled.
Result<void> read_struct(const json& value, std::string_view name, std::span<const Field> fields) {
  if (value.is_object()) {
    // The object's members are held in byte order of their keys, which is the order in
    // which the values are read.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : value.items()) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        ORBIT_TRY_VOID(fields[i].read_into(member, fields[i].target));
        seen[i] = true;
        break;
      }
    }
    for (size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && !fields[i].optional) return missing_field(fields[i].name);
    return {};
  }
  if (value.is_array()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= value.size())
        return invalid_length(i, orbit::format("struct {} with {} elements", name, fields.size()));
      ORBIT_TRY_VOID(fields[i].read_into(value[i], fields[i].target));
    }
    // Extra elements are found only after every field has been read, so a bad value among the
    // first elements is reported before the excess length.
    if (value.size() > fields.size()) return invalid_length(value.size(), "fewer elements in array");
    return {};
  }
  return invalid_type(value, orbit::format("struct {}", name));
}

}  // namespace orbit::args

namespace orbit {

Error CommandArgs::wrap(std::string_view key, std::string_view text) const {
  return Error(orbit::format("invalid args `{}` for command `{}`: {}", key, m_command, text));
}

// A null or missing `key` is not accepted here. Errors from lookup already carry the prefix, so
// only read_struct's text is wrapped.
Result<void> CommandArgs::get_struct(std::string_view key, std::string_view struct_name,
                                     std::span<const args::Field> fields) const {
  const json* value = nullptr;
  if (auto failure = lookup(key, false, value)) return std::move(*failure);
  auto r = args::read_struct(*value, struct_name, fields);
  if (!r) return wrap(key, r.error().text());
  return {};
}

const json* CommandArgs::find(std::string_view key) const {
  const json* body = std::get_if<json>(m_body);
  // A body that is not an object has no keys, so every key of an array body counts as missing.
  if (!body || !body->is_object()) return nullptr;
  auto it = body->find(key);
  return it == body->end() ? nullptr : &*it;
}

// Returns the error, or nothing with `value` set to the member, or to null when an optional key is
// absent. A bytes payload is rejected before any key is looked up.
std::optional<Error> CommandArgs::lookup(std::string_view key, bool may_be_missing, const json*& value) const {
  value = nullptr;
  if (std::holds_alternative<std::vector<uint8_t>>(*m_body)) {
    return wrap(key, orbit::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                   m_command, key));
  }
  value = find(key);
  if (!value && !may_be_missing)
    return wrap(key, orbit::format("command {} missing required key {}", m_command, key));
  // An optional argument sent as null is read like a missing one.
  if (value && value->is_null() && may_be_missing) value = nullptr;
  return std::nullopt;
}

}  // namespace orbit
