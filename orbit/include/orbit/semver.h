// Semantic Versioning 2.0.0: parsing and precedence. Pure.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orbit/result.h"

namespace orbit {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build-metadata identifiers

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;

  // Precedence: major, minor, patch numerically; then pre-release (none ranks above any);
  // then, when all of that is equal, build metadata identifier by identifier, where no
  // build metadata ranks below any.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace orbit
