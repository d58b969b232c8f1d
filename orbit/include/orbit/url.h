// The WHATWG URL Standard's parser, as plain functions and a value type. Pure: no I/O, no
// globals; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbit/result.h"

namespace orbit {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

// States of the basic URL parser, used as "state override" by the setters and by the URL
// pattern matcher's canonicalisation.
enum class UrlState {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
  RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
  Hostname, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment
};

// A parsed URL record. Accessors follow the URL Standard's API (the `URL` interface):
// protocol() is "scheme:", search() is "" or "?query", hash() is "" or "#fragment".
//
// A Url is a plain value: copies are independent, and one object may be used from one
// thread at a time (const accessors from several). Input is UTF-8; ill-formed sequences are
// read as U+FFFD, as a browser reads a string of scalar values.
class Url {
 public:
  // Parses `input` against an optional base. The error text names the cause, e.g.
  // "relative URL without a base", "invalid port number", "empty host".
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  std::string href() const;        // the serialisation
  std::string origin() const;      // ASCII serialisation of the origin ("null" for opaque)
  std::string protocol() const;    // scheme + ":"
  const std::string& scheme() const { return m_scheme; }
  const std::string& username() const { return m_username; }
  const std::string& password() const { return m_password; }
  std::string host() const;        // serialised host plus ":port" when there is a port
  std::string hostname() const;    // serialised host, "" when none
  bool has_host() const { return m_host_kind != HostKind::None; }
  HostKind host_kind() const { return m_host_kind; }
  std::optional<uint16_t> port() const { return m_port; }
  std::string port_text() const;   // "" or the decimal port
  std::string pathname() const;    // serialised path
  std::string search() const;      // "" or "?" + query
  std::string hash() const;        // "" or "#" + fragment
  const std::optional<std::string>& query() const { return m_query; }
  const std::optional<std::string>& fragment() const { return m_fragment; }
  bool has_opaque_path() const { return m_opaque_path.has_value(); }
  const std::vector<std::string>& path_segments() const { return m_path; }
  bool is_special() const;
  bool includes_credentials() const;
  // True when the host is missing or empty or the scheme is "file"; the username, password
  // and port setters then do nothing.
  bool cannot_have_credentials_or_port() const;
  // The serialisation, optionally without the fragment.
  std::string serialize(bool exclude_fragment) const;

  bool operator==(const Url&) const = default;

  // The URL API setters (each runs the basic parser with its state override). Like the
  // standard's setters they report nothing: on failure the URL keeps what the parser had
  // not yet changed, which for the host setter with a bad port means the new host stays.
  // set_href is the exception and replaces the whole URL only when `value` parses.
  [[nodiscard]] Result<void> set_href(std::string_view value);
  void set_protocol(std::string_view value);
  void set_username(std::string_view value);
  void set_password(std::string_view value);
  void set_host(std::string_view value);
  void set_hostname(std::string_view value);
  void set_port(std::string_view value);
  void set_pathname(std::string_view value);
  void set_search(std::string_view value);
  void set_hash(std::string_view value);

  // The standard's "set the username" and "set the password": percent-encode `value` with
  // the userinfo set, without the setters' check that the URL can carry credentials. The
  // URL pattern matcher canonicalises user names and passwords on a host-less URL with these.
  void assign_username(std::string_view value);
  void assign_password(std::string_view value);
  // Leaves the URL with a path of no segments (not an opaque path), the path of a new URL
  // record, so that the path start state override builds a path from nothing.
  void clear_path() {
    m_path.clear();
    m_opaque_path.reset();
  }

  // The basic URL parser with `url` as the URL to change and `state` as state override.
  // Returns an error when the parser returns failure (the URL pattern matcher needs to know);
  // a plain "return" of the standard is success, possibly with `url` unchanged. Tabs and
  // newlines are removed from `input` first; leading and trailing spaces are kept, as the
  // standard says. The states the URL pattern matcher uses:
  //   SchemeStart  input "scheme:". Like every override it never switches a URL between
  //                special and non-special, so on a new (scheme-less) Url only non-special
  //                schemes take; start from a parsed special URL for the special ones.
  //   Hostname, Port, PathStart
  //                on a new Url for non-special behaviour, or on a parsed special URL
  //                (after clear_path() for PathStart) for special behaviour and the default
  //                port.
  //   OpaquePath   on a new Url or one whose path is opaque.
  //   Query, Fragment
  //                on a URL whose query or fragment is "" (the text is appended).
  // States that read a base URL (Relative, RelativeSlash, SpecialRelativeOrAuthority) and
  // the path states on a URL with an opaque path are refused with an error.
  static Result<void> parse_with_override(std::string_view input, Url& url, UrlState state);

 private:
  friend class UrlParser;
  void strip_trailing_spaces_from_opaque_path();
  void encode_trailing_space_of_opaque_path();

  std::string m_scheme;
  std::string m_username;
  std::string m_password;
  HostKind m_host_kind = HostKind::None;
  std::string m_host;  // serialised host (IPv6 with brackets)
  std::optional<uint16_t> m_port;
  std::vector<std::string> m_path;
  std::optional<std::string> m_opaque_path;
  std::optional<std::string> m_query;
  std::optional<std::string> m_fragment;
};

// The scheme's default port, or nothing for a scheme that has none.
std::optional<uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// Percent-decodes bytes ("%41" -> "A"); invalid escapes stay as written. The result may
// hold any byte, ill-formed UTF-8 included.
std::string percent_decode(std::string_view input);

}  // namespace orbit
