// "{}" formats: each "{}" stands for one inserted value, in order, written as its plain text.
// Every other character stands as written. (g++ 12 has no <format>; this is all we need.)
//
//   orbit::format("Command {} not found", name)
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace orbit {

namespace detail {
inline void format_rest(std::string& out, std::string_view fmt) { out.append(fmt); }

template <typename T, typename... Rest>
void format_rest(std::string& out, std::string_view fmt, const T& first, const Rest&... rest) {
  auto pos = fmt.find("{}");
  if (pos == std::string_view::npos) {
    out.append(fmt);
    return;
  }
  out.append(fmt.substr(0, pos));
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append(std::string_view(first));
  } else if constexpr (std::is_same_v<T, char>) {
    out.push_back(first);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(first ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    out.append(std::to_string(first));
  } else {
    std::ostringstream s;
    s << first;
    out.append(s.str());
  }
  format_rest(out, fmt.substr(pos + 2), rest...);
}
}  // namespace detail

template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
  std::string out;
  out.reserve(fmt.size() + 16 * sizeof...(Args));
  detail::format_rest(out, fmt, args...);
  return out;
}

}  // namespace orbit
