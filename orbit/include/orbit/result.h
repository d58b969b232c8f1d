// Errors as values. Every fallible operation of Orbit returns a Result; exceptions never
// cross a module boundary.
//
//   orbit::Result<int> parse(std::string_view);
//   auto r = parse("5");
//   if (!r) return r.error();          // Error converts into any Result<U>
//   use(*r);
//
// ORBIT_TRY(var, expr) unwraps or returns the error from the enclosing function.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace orbit {

// A displayable error. `message` is the exact text that callers show or log.
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  const std::string& text() const { return message; }
  bool operator==(const Error&) const = default;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_value(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : m_value(std::in_place_index<1>, std::move(error)) {}
  template <typename U,
            typename = std::enable_if_t<std::is_convertible_v<U&&, T> && !std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& value) : m_value(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return m_value.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(m_value); }
  const T& value() const& { assert(ok()); return std::get<0>(m_value); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(m_value)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(m_value); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(m_value)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> m_value;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : m_error(std::move(error)), m_failed(true) {}

  bool ok() const { return !m_failed; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(m_failed); return m_error; }
  Error&& error() && { assert(m_failed); return std::move(m_error); }

 private:
  Error m_error;
  bool m_failed = false;
};

inline Error make_error(std::string text) { return Error(std::move(text)); }

}  // namespace orbit

#define ORBIT_CONCAT_INNER(a, b) a##b
#define ORBIT_CONCAT(a, b) ORBIT_CONCAT_INNER(a, b)

// Unwraps a Result into `var`, or returns its error from the enclosing function.
#define ORBIT_TRY(var, expr)                                            \
  auto ORBIT_CONCAT(orbit_try_, __LINE__) = (expr);                     \
  if (!ORBIT_CONCAT(orbit_try_, __LINE__)) return std::move(ORBIT_CONCAT(orbit_try_, __LINE__)).error(); \
  var = std::move(ORBIT_CONCAT(orbit_try_, __LINE__)).value()

// Returns the error of a Result<void> (or any Result) from the enclosing function.
#define ORBIT_TRY_VOID(expr)                                            \
  do {                                                                  \
    auto orbit_try_void_ = (expr);                                      \
    if (!orbit_try_void_) return std::move(orbit_try_void_).error();    \
  } while (0)
