// URL patterns as the URL Pattern Standard (https://urlpattern.spec.whatwg.org/) defines
// them: eight component patterns (protocol, username, password, hostname, port, pathname,
// search, hash), each compiled into a regular expression, built from a constructor string
// such as "https://example.com/books/:id" or from a UrlPatternInit of separate components,
// and matched against URLs with test() and exec().
//
// A UrlPattern is an immutable value; copies share the compiled expressions. Every method
// is const and may be called from any thread at once. Failures are values: a pattern that
// the standard's constructor would reject is an Error whose text names the cause; an input
// that cannot be read as a URL simply does not match.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orbit/result.h"
#include "orbit/url.h"

namespace orbit {

// The standard's URLPatternInit: every member may be absent.
struct UrlPatternInit {
  std::optional<std::string> protocol;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> hostname;
  std::optional<std::string> port;
  std::optional<std::string> pathname;
  std::optional<std::string> search;
  std::optional<std::string> hash;
  std::optional<std::string> base_url;

  bool operator==(const UrlPatternInit&) const = default;
};

struct UrlPatternOptions {
  // Matches pathname, search and hash without regard to case (Unicode simple case folding).
  bool ignore_case = false;
};

// What exec() gives for one component: the canonical input and the groups in pattern order.
// A group that took no part in the match (an optional group) has no value.
struct UrlPatternComponentResult {
  std::string input;
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;

  // The value of the named group; nothing when the group is absent or did not match.
  std::optional<std::string> group(std::string_view name) const;
};

using UrlPatternInput = std::variant<std::string, UrlPatternInit>;

struct UrlPatternResult {
  std::vector<UrlPatternInput> inputs;
  UrlPatternComponentResult protocol;
  UrlPatternComponentResult username;
  UrlPatternComponentResult password;
  UrlPatternComponentResult hostname;
  UrlPatternComponentResult port;
  UrlPatternComponentResult pathname;
  UrlPatternComponentResult search;
  UrlPatternComponentResult hash;
};

class UrlPattern {
 public:
  // The constructor with a string: `constructor_string` is read by the standard's
  // constructor-string parser and resolved against `base_url` when given. Without a base,
  // the string must name a protocol ("/books" alone is an error).
  static Result<UrlPattern> parse(std::string_view constructor_string,
                                  std::optional<std::string_view> base_url = std::nullopt,
                                  UrlPatternOptions options = {});
  // The constructor with a URLPatternInit; absent components are wildcards, or come from
  // init.base_url as the standard describes.
  static Result<UrlPattern> parse(const UrlPatternInit& init, UrlPatternOptions options = {});

  // Matching a parsed URL: all eight components must match.
  bool test(const Url& url) const;
  std::optional<UrlPatternResult> exec(const Url& url) const;

  // Matching a URL text, resolved against `base_url` when given. A text that does not parse
  // as a URL (or a base that does not) does not match.
  bool test(std::string_view input, std::optional<std::string_view> base_url = std::nullopt) const;
  std::optional<UrlPatternResult> exec(std::string_view input,
                                       std::optional<std::string_view> base_url = std::nullopt) const;

  // Matching separate components, canonicalised as the URL setters would; absent ones are
  // empty or come from init.base_url. (The standard refuses an init together with a
  // separate base URL; this interface has no way to pass one.)
  bool test(const UrlPatternInit& input) const;
  std::optional<UrlPatternResult> exec(const UrlPatternInit& input) const;

  // The normalised pattern string of each component.
  const std::string& protocol() const;
  const std::string& username() const;
  const std::string& password() const;
  const std::string& hostname() const;
  const std::string& port() const;
  const std::string& pathname() const;
  const std::string& search() const;
  const std::string& hash() const;

  // Whether any component uses a custom regular expression group such as "(\\d+)".
  bool has_regexp_groups() const;

  struct Component;  // compiled form of one component; opaque outside the implementation

 private:
  // Only parse() makes patterns, so every pattern has all eight components.
  UrlPattern() = default;
  struct Values;
  std::optional<UrlPatternResult> match(const Values& values, std::vector<UrlPatternInput> inputs) const;

  std::shared_ptr<const Component> m_components[8];
};

// The URL pattern of a page origin, as the command gate builds it for a remote entry: the
// text is read as a constructor string; an absent or empty search and hash become "*", and
// an absent, empty or "/" pathname becomes "*". A bare origin thus matches every address of
// that origin, whatever its path, query and fragment; a host without a port only matches
// the scheme's default port.
Result<UrlPattern> origin_pattern(std::string_view origin_text);

}  // namespace orbit
