// The URL Standard's host parser and its parts. Internal to orbit_url; pure functions, safe
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orbit/result.h"
#include "orbit/url.h"

namespace orbit::url_detail {

// A parsed host in its serialised form: a domain or opaque host as its text, an IPv4
// address in dotted decimal, an IPv6 address in brackets.
struct ParsedHost {
  HostKind kind = HostKind::None;
  std::string text;
};

// The host parser. `is_opaque` is true for the hosts of non-special URLs.
Result<ParsedHost> parse_host(std::string_view input, bool is_opaque);

// Domain to ASCII with beStrict false: UTS #46 non-transitional processing, without the
// hyphen, STD3 and DNS length checks.
Result<std::string> domain_to_ascii(std::string_view domain);

bool ends_in_a_number(std::string_view domain);
Result<uint32_t> parse_ipv4(std::string_view input);
Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view input);
std::string serialize_ipv4(uint32_t address);
std::string serialize_ipv6(const std::array<uint16_t, 8>& address);

}  // namespace orbit::url_detail
