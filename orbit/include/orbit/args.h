// Reading the arguments of a page call.
//
// A page sends a command's arguments as one JSON object of named arguments (or, rarely, as
// raw bytes). Commands read each argument by its key, in the order of their own argument
// table, and stop at the first failure; the failure text is the one the page receives, so
// the texts here are part of the page-call contract and must stay byte for byte:
//
//   invalid args `title` for command `notify_alert`: command notify_alert missing required key title
//   invalid args `value` for command `set_desktop_setting`: invalid type: string "x", expected a boolean
//   invalid args `status` for command `update_tray_status`: invalid value: integer `-1`, expected u32
//
//   orbit::CommandArgs args(call);
//   ORBIT_TRY(std::string key, args.get<std::string>("key"));
//   ORBIT_TRY(bool value, args.get<bool>("value"));
//   ORBIT_TRY(std::optional<std::string> label, args.get<std::optional<std::string>>("label"));
//
// Value reading (without the wrapper) is available on its own for nested values and for
// structs: `orbit::args::read<T>(json)` and `orbit::args::read_struct`.
//
// Supported value types: bool, std::string, the fixed-width integer types, float and
// double, json (any value, taken as it is), std::optional<T> (null reads as empty) and
// std::vector<T> (a JSON array).
//
// Pure functions and a non-owning view: safe from any thread; a CommandArgs must not
// outlive the body it reads.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orbit/format.h"
#include "orbit/ipc.h"
#include "orbit/json.h"
#include "orbit/result.h"

namespace orbit::args {

// The value as error texts describe it: boolean `true`, integer `5`, integer `-1`,
// floating point `1.5`, string "x" (quoted and escaped), null, sequence, map.
std::string describe(const json& value);

// The shortest text that reads back as `value`, as error texts write floating-point
// numbers: "1.5", "1.0", "1e20", "0.001", "-0.0".
std::string format_float(double value);

Error invalid_type(const json& value, std::string_view expected);
Error invalid_value(const json& value, std::string_view expected);
Error invalid_length(size_t length, std::string_view expected);
Error missing_field(std::string_view field);

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else return "i64";
}

}  // namespace detail

// Reads one JSON value as T. The error is the bare reader text, without the wrapper.
template <typename T>
Result<T> read(const json& value);

template <typename T>
Result<T> read(const json& value) {
  if constexpr (detail::is_optional<T>::value) {
    if (value.is_null()) return T{};
    auto inner = read<typename T::value_type>(value);
    if (!inner) return std::move(inner).error();
    return T{std::move(*inner)};
  } else if constexpr (detail::is_vector<T>::value) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    T out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto item = read<typename T::value_type>(element);
      if (!item) return std::move(item).error();
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (std::is_same_v<T, json>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
  } else if constexpr (std::is_floating_point_v<T>) {
    // Integers are accepted for floating-point arguments, as JSON does not tell 1 from 1.0.
    if (value.is_number_float()) return static_cast<T>(value.get<double>());
    if (value.is_number_unsigned()) return static_cast<T>(value.get<uint64_t>());
    if (value.is_number_integer()) return static_cast<T>(value.get<int64_t>());
    return invalid_type(value, std::is_same_v<T, float> ? "f32" : "f64");
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::string_view name = detail::integer_name<T>();
    if (value.is_number_unsigned()) {
      uint64_t v = value.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return invalid_value(value, name);
      return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
      int64_t v = value.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return invalid_value(value, name);
      } else {
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return invalid_value(value, name);
      }
      return static_cast<T>(v);
    }
    return invalid_type(value, name);
  } else {
    static_assert(!sizeof(T*), "no argument reader for this type");
  }
}

// One field of a struct read by read_struct: its name and where its value goes. A field
// whose target is a std::optional may be missing.
struct Field {
  std::string_view name;
  void* target = nullptr;
  Result<void> (*read_into)(const json& value, void* target) = nullptr;
  bool optional = false;
};

template <typename T>
Field field(std::string_view name, T& target) {
  Field f;
  f.name = name;
  f.target = &target;
  f.read_into = [](const json& value, void* out) -> Result<void> {
    auto r = read<T>(value);
    if (!r) return std::move(r).error();
    *static_cast<T*>(out) = std::move(*r);
    return {};
  };
  f.optional = detail::is_optional<T>::value;
  return f;
}

// Reads a struct named `name` with `fields` (in declaration order) from a JSON value:
// - an object: the values of known keys are read in the ascending byte order of the keys
//   (unknown keys are ignored); then the first field that is missing, in field order,
//   fails with "missing field `{}`";
// - an array of exactly as many elements as fields, in field order: a shorter one fails with
//   "invalid length {n}, expected struct {name} with {count} elements", a longer one with
//   "invalid length {n}, expected fewer elements in array";
// - anything else: "invalid type: {}, expected struct {name}".
// The first failure decides; targets read before it keep their new values.
Result<void> read_struct(const json& value, std::string_view name, std::span<const Field> fields);

}  // namespace orbit::args

namespace orbit {

// The arguments of one call, read by key.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const InvokeBody& body) : m_command(command), m_body(&body) {}
  explicit CommandArgs(const Invocation& call) : CommandArgs(call.command(), call.body()) {}

  // Reads the argument `key` as T, wrapped in "invalid args `{key}` for command `{command}`: "
  // on failure. A missing key fails with "command {} missing required key {}" unless T is a
  // std::optional, which reads a missing key and a null alike as empty. A body of raw bytes
  // fails for every key. A body that is not an object has no keys.
  template <typename T>
  Result<T> get(std::string_view key) const {
    const json* value = nullptr;
    if (auto failure = lookup(key, args::detail::is_optional<T>::value, value)) return std::move(*failure);
    if (!value) return T{};
    auto r = args::read<T>(*value);
    if (!r) return wrap(key, r.error().text());
    return r;
  }

  // Reads the argument `key` as a struct (see args::read_struct) into the fields' targets,
  // with the same wrapper and the same missing-key and bytes-payload failures as get().
  Result<void> get_struct(std::string_view key, std::string_view struct_name,
                          std::span<const args::Field> fields) const;

  // Wraps a reader text (for example one of read_struct) as the failure of argument `key`.
  Error wrap(std::string_view key, std::string_view text) const;

  // The raw value of `key`, or null when the body has no such key (or is bytes).
  const json* find(std::string_view key) const;

  const std::string& command() const { return m_command; }

 private:
  // Sets `value` to the argument, or to null for a permitted absence; returns the failure.
  std::optional<Error> lookup(std::string_view key, bool may_be_missing, const json*& value) const;

  std::string m_command;
  const InvokeBody* m_body;
};

}  // namespace orbit
