/*
 * Compiles URL patterns and matches URLs against them. A pattern starts as a constructor string or
 * an init. process_init fills each of the eight components, taking missing ones from a base URL
 * where one is given. compile_component then parses each component's pattern string,
 * canonicalising its fixed text with one of the canonicalize_* functions, and stores either plain
 * fixed text, a bare wildcard, or a PCRE2 expression translated from the generated ECMAScript
 * source. Matching turns the input into eight strings in ComponentIndex order and runs each
 * component over its own string: exec collects the named groups, while test stops at the first
 * component that fails. PCRE2 is loaded at run time, and all matches share one match context that
 * carries the work limits.
 */
#include "orbit/urlpattern.h"

// Must come before pcre2.h so the unsuffixed pcre2_* names refer to the 8-bit library, which
// matches the UTF-8 std::string inputs used throughout.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>

#include "constructor_string.h"
#include "dynlib.h"
#include "ecma_regexp.h"
#include "orbit/format.h"
#include "orbit/utf8.h"
#include "pattern_parser.h"

namespace orbit {

using urlpattern_detail::EncodingCallback;
using urlpattern_detail::Part;
using urlpattern_detail::PartType;
using urlpattern_detail::PatternOptions;

namespace {

// PCRE2 is opened with the first pattern to compile (see dynlib.h).
#define ORBIT_PCRE2_ENTRY_POINTS(X)                                                                   \
  X(pcre2_code_free) X(pcre2_compile) X(pcre2_get_error_message) X(pcre2_get_ovector_count)           \
  X(pcre2_get_ovector_pointer) X(pcre2_match) X(pcre2_match_context_create) X(pcre2_match_context_free) \
  X(pcre2_match_data_create_from_pattern) X(pcre2_match_data_free) X(pcre2_set_depth_limit)          \
  X(pcre2_set_heap_limit) X(pcre2_set_match_limit)
// Declares the table type Pcre2, with one function pointer per entry point listed above; every
// pcre() call below goes through it.
ORBIT_DYNLIB_TABLE(Pcre2, ORBIT_PCRE2_ENTRY_POINTS);

// On failure this returns null and writes the reason through error. compile_component uses that
// text in its message, while pcre() passes null because it only runs after a success.
const Pcre2* open_pcre2(std::string* error) { return dynlib::open<Pcre2>(ORBIT_PCRE2_SONAME, error); }

// Only reached once open_pcre2() has succeeded: every expression was compiled through it.
const Pcre2& pcre() { return *open_pcre2(nullptr); }

// matches_special_scheme tries these one by one to decide whether a protocol pattern could accept
// a special scheme, and that decision picks the pathname options.
constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp", "file", "http", "https", "ws", "wss"};

// Builds the failure that every canonicalize_* returns from the raw input; for example,
// type_error("port", "x") reads: invalid URL pattern: "x" is not a valid port.
Error type_error(std::string_view component, std::string_view value) {
  return make_error(orbit::format("invalid URL pattern: \"{}\" is not a valid {}", value, component));
}

// The URL that canonicalisation of user names, passwords, host names and ports writes into,
// so that the URL parser applies the rules of a special scheme with a host.
Url dummy_url() {
  auto url = Url::parse("https://dummy.invalid/");
  return url ? std::move(url).value() : Url();
}

// Empty text comes back unchanged without parsing, here and in every other canonicalize_*
// function. Otherwise the value is parsed as the scheme of a whole URL, and the scheme the parser
// produced is kept, so "HTTP" gives "http".
Result<std::string> canonicalize_protocol(std::string_view value) {
  if (value.empty()) return std::string();
  auto url = Url::parse(std::string(value) + "://dummy.test");
  if (!url) return type_error("protocol", value);
  return url->scheme();
}

// Returns whatever user name the setter leaves on the dummy URL; this path never reports an error.
Result<std::string> canonicalize_username(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  url.set_username(value);
  return url.username();
}

Result<std::string> canonicalize_password(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  url.set_password(value);
  return url.password();
}

Result<std::string> canonicalize_hostname(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  // Only the host state is run, on a URL whose scheme is already special, so the host rules of
  // special schemes apply; a rejected host becomes a type error.
  if (!Url::parse_with_override(value, url, UrlState::Hostname)) return type_error("hostname", value);
  return url.hostname();
}

// Nothing is parsed here: only hex digits, brackets and colons are accepted, and A–F are
// lowercased. For example, "[::ABCD]" gives "[::abcd]", while "[::1%25x]" fails.
Result<std::string> canonicalize_ipv6_hostname(std::string_view value) {
  std::string result;
  for (char c : value) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '[' && c != ']' && c != ':') return type_error("IPv6 hostname", value);
    result.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return result;
}

Result<std::string> canonicalize_port(std::string_view value, std::optional<std::string_view> protocol) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  if (protocol) {
    // The port is read under the given scheme so that its default port is dropped. A URL of
    // that scheme stands in for setting the scheme directly; the empty scheme has no
    // default port, like any scheme that is not special.
    auto with_scheme = Url::parse(orbit::format("{}://dummy.invalid/", protocol->empty() ? "x-dummy" : *protocol));
    if (with_scheme) url = std::move(with_scheme).value();
  }
  // With protocol "http", the value "80" comes back empty because it is that scheme's default
  // port; a value the port state rejects becomes a type error.
  if (!Url::parse_with_override(value, url, UrlState::Port)) return type_error("port", value);
  return url.port_text();
}

Result<std::string> canonicalize_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  // Pieces of a pathname are canonicalised one by one, so the parser must not add its own
  // leading "/"; "/-" stands in front instead (the "-" keeps a leading "." from collapsing)
  // and comes off again afterwards.
  const bool leading_slash = value.front() == '/';
  const std::string modified = leading_slash ? std::string(value) : "/-" + std::string(value);
  // The path is read as that of a special URL, where "\\" separates segments like "/".
  Url url = dummy_url();
  // The dummy URL's own path is cleared first so the override builds the path from the value
  // alone.
  url.clear_path();
  if (!Url::parse_with_override(modified, url, UrlState::PathStart)) return type_error("pathname", value);
  std::string result = url.pathname();
  // "a/b" becomes "/-a/b", parses to "/-a/b", and loses its first two bytes to give "a/b"; a
  // result shorter than two bytes becomes empty.
  if (!leading_slash) result = result.size() >= 2 ? result.substr(2) : std::string();
  return result;
}

// Used for schemes that are not special. The value is read as the opaque path of "x-dummy:", whose
// path is opaque because no "/" follows the colon.
Result<std::string> canonicalize_opaque_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  auto url = Url::parse("x-dummy:");
  if (!url) return type_error("pathname", value);
  if (!Url::parse_with_override(value, *url, UrlState::OpaquePath)) return type_error("pathname", value);
  return url->pathname();
}

Result<std::string> canonicalize_search(std::string_view value) {
  if (value.empty()) return std::string();
  // Starting from "x-dummy:?" means the query state begins with an empty query, so the result is
  // just the encoded value; value_or covers a query that stays absent.
  auto url = Url::parse("x-dummy:?");
  if (!url) return type_error("search", value);
  if (!Url::parse_with_override(value, *url, UrlState::Query)) return type_error("search", value);
  return url->query().value_or("");
}

Result<std::string> canonicalize_hash(std::string_view value) {
  if (value.empty()) return std::string();
  auto url = Url::parse("x-dummy:#");
  if (!url) return type_error("hash", value);
  if (!Url::parse_with_override(value, *url, UrlState::Fragment)) return type_error("hash", value);
  return url->fragment().value_or("");
}

// ---- Processing a URLPatternInit ------------------------------------------------------

enum class InitType { Pattern, Url };

// For a pattern, text taken from the base URL is escaped so that pattern syntax in it, such as
// "*", matches literally; for a URL init it is used as it is.
std::string process_base_url_string(std::string_view input, InitType type) {
  if (type != InitType::Pattern) return std::string(input);
  return urlpattern_detail::escape_pattern_string(input);
}

// For a pattern, an escaped slash "\/" or a group opening "{/" still begins with a literal "/";
// for a URL only a plain "/" counts. process_init prepends the base's directory to pathnames that
// are not absolute.
bool is_absolute_pathname(std::string_view input, InitType type) {
  if (input.empty()) return false;
  if (input[0] == '/') return true;
  if (type == InitType::Url) return false;
  if (input.size() < 2) return false;
  return (input[0] == '\\' && input[1] == '/') || (input[0] == '{' && input[1] == '/');
}

// Layers init over defaults. First the components taken from the base are copied in, then each
// component the init gives, with its ":", "?" or "#" delimiter removed and, for InitType::Url,
// canonicalised. Fails on a base that does not parse or on a component that cannot be
// canonicalised.
Result<UrlPatternInit> process_init(const UrlPatternInit& init, InitType type, const UrlPatternInit& defaults) {
  UrlPatternInit result = defaults;
  // The result never carries a base URL: by the end, the base has been folded into the components.
  result.base_url.reset();
  std::optional<Url> base;
  if (init.base_url) {
    auto parsed = Url::parse(*init.base_url);
    if (!parsed) return make_error(orbit::format("invalid base URL \"{}\": {}", *init.base_url, parsed.error().message));
    base = std::move(parsed).value();
    // Components the init leaves out come from the base, each only while no more specific
    // component before it was given.
    if (!init.protocol) result.protocol = process_base_url_string(base->scheme(), type);
    // User name and password come from the base only for a URL. A pattern leaves them as its
    // defaults, and UrlPattern::parse turns unset ones into "*".
    if (type != InitType::Pattern && !init.protocol && !init.hostname && !init.port && !init.username) {
      result.username = process_base_url_string(base->username(), type);
    }
    if (type != InitType::Pattern && !init.protocol && !init.hostname && !init.port && !init.username &&
        !init.password) {
      result.password = process_base_url_string(base->password(), type);
    }
    if (!init.protocol && !init.hostname) result.hostname = process_base_url_string(base->hostname(), type);
    if (!init.protocol && !init.hostname && !init.port) result.port = base->port_text();
    if (!init.protocol && !init.hostname && !init.port && !init.pathname) {
      result.pathname = process_base_url_string(base->pathname(), type);
    }
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search) {
      result.search = process_base_url_string(base->query().value_or(""), type);
    }
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search && !init.hash) {
      result.hash = process_base_url_string(base->fragment().value_or(""), type);
    }
  }
  const bool pattern = type == InitType::Pattern;
  if (init.protocol) {
    std::string_view value = *init.protocol;
    // "https:" and "https" are treated alike.
    if (value.ends_with(':')) value.remove_suffix(1);
    if (pattern) {
      result.protocol = std::string(value);
    } else {
      ORBIT_TRY(result.protocol, canonicalize_protocol(value));
    }
  }
  if (init.username) {
    if (pattern) {
      result.username = init.username;
    } else {
      ORBIT_TRY(result.username, canonicalize_username(*init.username));
    }
  }
  if (init.password) {
    if (pattern) {
      result.password = init.password;
    } else {
      ORBIT_TRY(result.password, canonicalize_password(*init.password));
    }
  }
  if (init.hostname) {
    if (pattern) {
      result.hostname = init.hostname;
    } else {
      ORBIT_TRY(result.hostname, canonicalize_hostname(*init.hostname));
    }
  }
  if (init.port) {
    if (pattern) {
      result.port = init.port;
    } else {
      // The port is canonicalised under the protocol worked out so far, from the init or the base.
      // For a URL init that has none, the empty default scheme is used, which has no default port.
      ORBIT_TRY(result.port, canonicalize_port(*init.port, result.protocol.value_or("")));
    }
  }
  if (init.pathname) {
    std::string pathname = *init.pathname;
    // A relative pathname is joined to the base's directory. With base path "/a/b" and pathname
    // "c", everything up to and including the last "/" is kept, giving "/a/c". Opaque base paths
    // are never joined.
    if (base && !base->has_opaque_path() && !is_absolute_pathname(pathname, type)) {
      const std::string base_path = process_base_url_string(base->pathname(), type);
      const size_t slash = base_path.rfind('/');
      if (slash != std::string::npos) pathname = base_path.substr(0, slash + 1) + pathname;
    }
    if (pattern) {
      result.pathname = pathname;
    } else {
      const std::string protocol = result.protocol.value_or("");
      // Special and empty schemes get hierarchical path canonicalisation, and every other scheme
      // gets opaque path rules; for example, "mailto" reads the pathname as opaque.
      if (protocol.empty() || is_special_scheme(protocol)) {
        ORBIT_TRY(result.pathname, canonicalize_pathname(pathname));
      } else {
        ORBIT_TRY(result.pathname, canonicalize_opaque_pathname(pathname));
      }
    }
  }
  if (init.search) {
    std::string_view value = *init.search;
    if (value.starts_with('?')) value.remove_prefix(1);
    if (pattern) {
      result.search = std::string(value);
    } else {
      ORBIT_TRY(result.search, canonicalize_search(value));
    }
  }
  if (init.hash) {
    std::string_view value = *init.hash;
    if (value.starts_with('#')) value.remove_prefix(1);
    if (pattern) {
      result.hash = std::string(value);
    } else {
      ORBIT_TRY(result.hash, canonicalize_hash(value));
    }
  }
  return result;
}

// A hostname pattern that opens with "[", either directly or after "{" or an escaping "\", is
// handled as an IPv6 literal, so its fixed text gets the character check of
// canonicalize_ipv6_hostname instead of host parsing. A one-character input is never IPv6.
bool hostname_pattern_is_ipv6(std::string_view input) {
  if (input.size() < 2) return false;
  if (input[0] == '[') return true;
  return (input[0] == '{' || input[0] == '\\') && input[1] == '[';
}

// Frees compiled code through the loaded library; only code that library compiled ever reaches it.
struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre().pcre2_code_free(code); }
};

// Falls back to the bare number when PCRE2 cannot write a message for code into the 256-unit
// buffer.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre().pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return orbit::format("PCRE2 error {}", code);
  return reinterpret_cast<const char*>(buffer);
}

// Limits for every match, so that a pattern that backtracks without end (such as
// "(a+)+b" against a long run of "a") fails after bounded work instead of holding up its
// caller: a match that reaches them counts as no match. A lazy group such as ":name" takes
// one step and one frame per character, so the limits leave room for segments of a few
// hundred thousand characters while bounding the worst case to a fraction of a second.
constexpr uint32_t kMatchLimit = 5'000'000;
constexpr uint32_t kDepthLimit = 1'000'000;
// Given in kibibytes, as pcre2_set_heap_limit takes it: 128 MiB.
constexpr uint32_t kHeapLimitKib = 128 * 1024;

struct MatchContextDeleter {
  void operator()(pcre2_match_context* context) const { pcre().pcre2_match_context_free(context); }
};

// One context for all matches: pcre2_match only reads it, so threads may share it.
pcre2_match_context* match_context() {
  // Built once on first use under C++ static initialisation. If creation fails the pointer stays
  // null, and from then on every run reports no memory.
  static const std::unique_ptr<pcre2_match_context, MatchContextDeleter> context = [] {
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> created(pcre().pcre2_match_context_create(nullptr));
    if (created) {
      pcre().pcre2_set_match_limit(created.get(), kMatchLimit);
      pcre().pcre2_set_depth_limit(created.get(), kDepthLimit);
      pcre().pcre2_set_heap_limit(created.get(), kHeapLimitKib);
    }
    return created;
  }();
  return context.get();
}

// Whether ECMAScript's "." matches every code point of `input`: it is UTF-8 and holds no
// line terminator.
bool dot_matches_all_of(std::string_view input) {
  // Walks one scalar at a time. A byte sequence that is not valid UTF-8 yields no scalar and
  // fails, and "a\nb" fails at the newline.
  for (size_t pos = 0; pos < input.size();) {
    const auto c = orbit::next_utf8_scalar(input, pos);
    if (!c || *c == '\n' || *c == '\r' || *c == 0x2028 || *c == 0x2029) return false;
  }
  return true;
}

}  // namespace

// One compiled component: its normalised pattern string, its form and the data that form needs.
// names lists the group names in the order exec reports them, and compile_component hands the
// component out as shared const.
struct UrlPattern::Component {
  // Most components are fixed text (an origin's scheme, host and port) or one bare "*" (the
  // rest of an origin); they are matched without an expression, and so without PCRE2 or
  // ICU, with the same answers as the expression would give.
  enum class Form { Expression, FixedText, Anything };

  std::string pattern;
  Form form = Form::Expression;
  std::string fixed_text;                           // Form::FixedText
  std::unique_ptr<pcre2_code, CodeDeleter> regexp;  // Form::Expression
  std::vector<std::string> names;
  // Per group: whether it is a bare optional group "(...)?". ECMAScript never lets an
  // optional group match the empty string (an iteration that consumes nothing fails), so
  // such a group is unmatched where PCRE2 reports "".
  std::vector<bool> bare_optional;
  // Set when any part is a custom regular-expression group; UrlPattern::has_regexp_groups reports
  // it across all eight components.
  bool has_regexp_groups = false;

  // One run of the expression over `input` within the match limits; PCRE2's result code.
  // Without a context (no memory) nothing is run and nothing matches.
  int run(std::string_view input, pcre2_match_data* data) const {
    pcre2_match_context* context = match_context();
    if (!data || !context) return PCRE2_ERROR_NOMEMORY;
    // Starts at offset 0 with no options; whole-input matching comes from the "^" and "$" anchors
    // in the generated source.
    return pcre().pcre2_match(regexp.get(), reinterpret_cast<PCRE2_SPTR>(input.data()), input.size(), 0, 0, data,
                              context);
  }

  // Whether the expression matches the whole of `input`, without collecting groups.
  bool matches(std::string_view input) const {
    if (form == Form::FixedText) return input == fixed_text;
    if (form == Form::Anything) return dot_matches_all_of(input);
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
        pcre().pcre2_match_data_create_from_pattern(regexp.get(), nullptr), pcre().pcre2_match_data_free);
    // Match data sized for the pattern is made on each call, so concurrent callers share only the
    // compiled code and the context; if allocation fails the data is null and run reports no
    // memory.
    return run(input, data.get()) >= 0;
  }

  // Runs the expression over the whole of `input`; nothing when it does not match, or the
  // group values in name order.
  std::optional<UrlPatternComponentResult> exec(std::string_view input) const {
    if (form != Form::Expression) {
      if (!matches(input)) return std::nullopt;
      UrlPatternComponentResult result;
      result.input = std::string(input);
      // The lone "*" part is the only group, so its value is the whole input; fixed text has no
      // groups at all.
      if (form == Form::Anything) result.groups.emplace_back(names[0], std::string(input));
      return result;
    }
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
        pcre().pcre2_match_data_create_from_pattern(regexp.get(), nullptr), pcre().pcre2_match_data_free);
    const int rc = run(input, data.get());
    // Any failure, including a match limit or input that is not UTF-8, is "no match".
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* offsets = pcre().pcre2_get_ovector_pointer(data.get());
    const uint32_t pairs = pcre().pcre2_get_ovector_count(data.get());
    UrlPatternComponentResult result;
    result.input = std::string(input);
    for (size_t i = 0; i < names.size(); ++i) {
      std::optional<std::string> value;
      const size_t group = i + 1;
      // A group is read only if the ovector has room for it, its number is below rc (PCRE2 returns
      // one more than the highest group set), and it is set; otherwise its value stays absent. For
      // example, rc 2 means group 1 is set and group 2 is not.
      if (group < pairs && static_cast<int>(group) < rc && offsets[2 * group] != PCRE2_UNSET) {
        value = std::string(input.substr(offsets[2 * group], offsets[2 * group + 1] - offsets[2 * group]));
        if (value->empty() && bare_optional[i]) value.reset();
      }
      result.groups.emplace_back(names[i], std::move(value));
    }
    return result;
  }
};

namespace {

// Parses one component into parts and records its normalised pattern string and group names, then
// picks the cheapest form. Fixed text without case folding is compared byte for byte, and one
// unmodified full wildcard with no prefix or suffix becomes Anything. Everything else is
// translated to PCRE2 syntax and compiled. Fails on a bad pattern string, an untranslatable
// expression, a missing PCRE2 or a compile error.
Result<std::shared_ptr<const UrlPattern::Component>> compile_component(std::string_view input,
                                                                        const EncodingCallback& encode,
                                                                        const PatternOptions& options) {
  ORBIT_TRY(std::vector<Part> parts, urlpattern_detail::parse_pattern_string(input, options, encode));
  auto generated = urlpattern_detail::generate_regexp(parts, options);
  auto component = std::make_shared<UrlPattern::Component>();
  component->pattern = urlpattern_detail::generate_pattern_string(parts, options);
  component->names = generated.names;
  const bool fixed_text = std::all_of(parts.begin(), parts.end(), [](const Part& part) {
    return part.type == PartType::FixedText && part.modifier == urlpattern_detail::PartModifier::None;
  });
  // Case-insensitive fixed text still needs an expression, because == compares exactly. For
  // example, pathname "/about" with ignore_case false becomes FixedText "/about".
  if (fixed_text && !options.ignore_case) {
    component->form = UrlPattern::Component::Form::FixedText;
    for (const auto& part : parts) component->fixed_text += part.value;
    return std::shared_ptr<const UrlPattern::Component>(std::move(component));
  }
  if (parts.size() == 1 && parts[0].type == PartType::FullWildcard &&
      parts[0].modifier == urlpattern_detail::PartModifier::None && parts[0].prefix.empty() &&
      parts[0].suffix.empty()) {
    component->form = UrlPattern::Component::Form::Anything;
    // Anything has exactly one group, the wildcard, and that group is not a bare optional group.
    component->bare_optional.push_back(false);
    return std::shared_ptr<const UrlPattern::Component>(std::move(component));
  }
  ORBIT_TRY(std::string translated, urlpattern_detail::translate_ecma_regexp(generated.source, options.ignore_case));
  std::string missing;
  // PCRE2 is first opened here, where an expression is first needed; without the library the
  // pattern fails with the loader's message.
  if (!open_pcre2(&missing)) return make_error(orbit::format("invalid URL pattern \"{}\": {}", input, missing));
  int error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_UTF and PCRE2_UCP make classes and case folding work on code points.
  // PCRE2_MATCH_UNSET_BACKREF lets a backreference to an unset group match empty, as in
  // ECMAScript, and PCRE2_NEVER_BACKSLASH_C forbids \C, which could split a UTF-8 character.
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_UNSET_BACKREF | PCRE2_NEVER_BACKSLASH_C;
  if (options.ignore_case) flags |= PCRE2_CASELESS;
  pcre2_code* code = pcre().pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), flags,
                                          &error, &offset, nullptr);
  if (!code) {
    return make_error(orbit::format("invalid URL pattern \"{}\": invalid regular expression: {}", input,
                                    pcre2_message(error)));
  }
  component->regexp.reset(code);
  // bare_optional gets one entry per non-fixed-text part, in part order; exec reads entry i next
  // to names[i].
  for (const auto& part : parts) {
    if (part.type == PartType::Regexp) component->has_regexp_groups = true;
    if (part.type != PartType::FixedText) {
      component->bare_optional.push_back(part.modifier == urlpattern_detail::PartModifier::Optional &&
                                         part.prefix.empty() && part.suffix.empty());
    }
  }
  return std::shared_ptr<const UrlPattern::Component>(std::move(component));
}

// True if the protocol component accepts at least one special scheme. For example, "http{s}?"
// accepts "http", so the pathname is compiled with "/" as its delimiter and prefix.
bool matches_special_scheme(const UrlPattern::Component& protocol) {
  for (auto scheme : kSpecialSchemes) {
    if (protocol.matches(scheme)) return true;
  }
  return false;
}

// Index of each component in m_components and in the eight match values.
enum ComponentIndex { kProtocol, kUsername, kPassword, kHostname, kPort, kPathname, kSearch, kHash };

}  // namespace

// Returns the first group with that name; an unmatched group gives nullopt, just as a missing name
// does.
std::optional<std::string> UrlPatternComponentResult::group(std::string_view name) const {
  for (const auto& [key, value] : groups) {
    if (key == name) return value;
  }
  return std::nullopt;
}

Result<UrlPattern> UrlPattern::parse(std::string_view constructor_string, std::optional<std::string_view> base_url,
                                     UrlPatternOptions options) {
  ORBIT_TRY(UrlPatternInit init, urlpattern_detail::parse_constructor_string(constructor_string));
  // A constructor string with no scheme is relative, so "/books/:id" fails unless base_url is
  // given; when it is given, process_init parses it.
  if (!base_url && !init.protocol) {
    return make_error(orbit::format("invalid URL pattern \"{}\": a relative pattern needs a base URL",
                                    constructor_string));
  }
  if (base_url) init.base_url = std::string(*base_url);
  return parse(init, options);
}

Result<UrlPattern> UrlPattern::parse(const UrlPatternInit& init, UrlPatternOptions options) {
  // The defaults are empty, so every component that both the init and the base leave out becomes
  // "*" below.
  ORBIT_TRY(UrlPatternInit processed, process_init(init, InitType::Pattern, UrlPatternInit{}));
  for (auto* component : {&processed.protocol, &processed.username, &processed.password, &processed.hostname,
                          &processed.port, &processed.pathname, &processed.search, &processed.hash}) {
    if (!*component) *component = "*";
  }
  // A port equal to the default of its special scheme is written as empty, so protocol "https"
  // with port "443" compiles the same as no port.
  if (processed.protocol && is_special_scheme(*processed.protocol)) {
    if (auto port = default_port(*processed.protocol); port && *processed.port == std::to_string(*port)) {
      processed.port = "";
    }
  }

  // ignore_case reaches only pathname, search and hash; protocol, user name, password, hostname
  // and port are always compiled case-sensitively, and hostnames are split at "." with no prefix.
  const PatternOptions default_options;
  const PatternOptions hostname_options{".", "", false};
  UrlPattern pattern;
  ORBIT_TRY(pattern.m_components[kProtocol], compile_component(*processed.protocol, canonicalize_protocol, default_options));
  ORBIT_TRY(pattern.m_components[kUsername], compile_component(*processed.username, canonicalize_username, default_options));
  ORBIT_TRY(pattern.m_components[kPassword], compile_component(*processed.password, canonicalize_password, default_options));
  if (hostname_pattern_is_ipv6(*processed.hostname)) {
    ORBIT_TRY(pattern.m_components[kHostname],
              compile_component(*processed.hostname, canonicalize_ipv6_hostname, hostname_options));
  } else {
    ORBIT_TRY(pattern.m_components[kHostname],
              compile_component(*processed.hostname, canonicalize_hostname, hostname_options));
  }
  const EncodingCallback port_callback = [](std::string_view value) { return canonicalize_port(value, std::nullopt); };
  ORBIT_TRY(pattern.m_components[kPort], compile_component(*processed.port, port_callback, default_options));

  const PatternOptions compile_options{"", "", options.ignore_case};
  // The pathname options depend on the compiled protocol. If it could match any special scheme,
  // segments are split at "/" with "/" as prefix and hierarchical canonicalisation; otherwise the
  // path is handled as one opaque string.
  if (matches_special_scheme(*pattern.m_components[kProtocol])) {
    const PatternOptions path_options{"/", "/", options.ignore_case};
    ORBIT_TRY(pattern.m_components[kPathname],
              compile_component(*processed.pathname, canonicalize_pathname, path_options));
  } else {
    ORBIT_TRY(pattern.m_components[kPathname],
              compile_component(*processed.pathname, canonicalize_opaque_pathname, compile_options));
  }
  ORBIT_TRY(pattern.m_components[kSearch], compile_component(*processed.search, canonicalize_search, compile_options));
  ORBIT_TRY(pattern.m_components[kHash], compile_component(*processed.hash, canonicalize_hash, compile_options));
  return pattern;
}

// The eight component strings of one input, indexed by ComponentIndex.
struct UrlPattern::Values {
  std::array<std::string, 8> components;
};

// Runs the components in order and stops at the first that fails; inputs is returned to the caller
// as given.
std::optional<UrlPatternResult> UrlPattern::match(const Values& values, std::vector<UrlPatternInput> inputs) const {
  std::array<UrlPatternComponentResult, 8> results;
  for (size_t i = 0; i < 8; ++i) {
    auto result = m_components[i]->exec(values.components[i]);
    if (!result) return std::nullopt;
    results[i] = std::move(*result);
  }
  UrlPatternResult result;
  result.inputs = std::move(inputs);
  result.protocol = std::move(results[kProtocol]);
  result.username = std::move(results[kUsername]);
  result.password = std::move(results[kPassword]);
  result.hostname = std::move(results[kHostname]);
  result.port = std::move(results[kPort]);
  result.pathname = std::move(results[kPathname]);
  result.search = std::move(results[kSearch]);
  result.hash = std::move(results[kHash]);
  return result;
}

namespace {

// Search and hash become empty when absent, so a URL ending in a bare "?" and one with no query
// give the same value.
void fill_from_url(std::array<std::string, 8>& values, const Url& url) {
  values[kProtocol] = url.scheme();
  values[kUsername] = url.username();
  values[kPassword] = url.password();
  values[kHostname] = url.hostname();
  values[kPort] = url.port_text();
  values[kPathname] = url.pathname();
  values[kSearch] = url.query().value_or("");
  values[kHash] = url.fragment().value_or("");
}

}  // namespace

std::optional<UrlPatternResult> UrlPattern::exec(const Url& url) const {
  Values values;
  fill_from_url(values.components, url);
  return match(values, {UrlPatternInput(url.href())});
}

bool UrlPattern::test(const Url& url) const {
  // The command gate runs this for every call from a remote page, so it skips building the
  // result that exec() returns.
  std::array<std::string, 8> values;
  fill_from_url(values, url);
  for (size_t i = 0; i < 8; ++i) {
    if (!m_components[i]->matches(values[i])) return false;
  }
  return true;
}

// A base or input that does not parse counts as no match rather than an error; inputs lists the
// input and, when given, the base text.
std::optional<UrlPatternResult> UrlPattern::exec(std::string_view input, std::optional<std::string_view> base_url) const {
  std::vector<UrlPatternInput> inputs{UrlPatternInput(std::string(input))};
  std::optional<Url> base;
  if (base_url) {
    inputs.emplace_back(std::string(*base_url));
    auto parsed = Url::parse(*base_url);
    if (!parsed) return std::nullopt;
    base = std::move(parsed).value();
  }
  auto url = Url::parse(input, base ? &*base : nullptr);
  if (!url) return std::nullopt;
  Values values;
  fill_from_url(values.components, *url);
  return match(values, std::move(inputs));
}

bool UrlPattern::test(std::string_view input, std::optional<std::string_view> base_url) const {
  // Builds the full result only to drop it, unlike test(const Url&).
  return exec(input, base_url).has_value();
}

std::optional<UrlPatternResult> UrlPattern::exec(const UrlPatternInit& input) const {
  // The defaults are empty strings, not unset, so every component is present after process_init
  // and can be dereferenced below.
  const UrlPatternInit empty{"", "", "", "", "", "", "", "", std::nullopt};
  auto processed = process_init(input, InitType::Url, empty);
  // An init that cannot be canonicalised names no URL, so nothing matches it.
  if (!processed) return std::nullopt;
  Values values;
  values.components = {*processed->protocol, *processed->username, *processed->password, *processed->hostname,
                       *processed->port,     *processed->pathname, *processed->search,   *processed->hash};
  return match(values, {UrlPatternInput(input)});
}

bool UrlPattern::test(const UrlPatternInit& input) const { return exec(input).has_value(); }

// Each accessor returns the normalised pattern string, for example "*" for a component that was
// left out.
const std::string& UrlPattern::protocol() const { return m_components[kProtocol]->pattern; }
const std::string& UrlPattern::username() const { return m_components[kUsername]->pattern; }
const std::string& UrlPattern::password() const { return m_components[kPassword]->pattern; }
const std::string& UrlPattern::hostname() const { return m_components[kHostname]->pattern; }
const std::string& UrlPattern::port() const { return m_components[kPort]->pattern; }
const std::string& UrlPattern::pathname() const { return m_components[kPathname]->pattern; }
const std::string& UrlPattern::search() const { return m_components[kSearch]->pattern; }
const std::string& UrlPattern::hash() const { return m_components[kHash]->pattern; }

bool UrlPattern::has_regexp_groups() const {
  for (const auto& component : m_components) {
    if (component->has_regexp_groups) return true;
  }
  return false;
}

Result<UrlPattern> origin_pattern(std::string_view origin_text) {
  ORBIT_TRY(UrlPatternInit init, urlpattern_detail::parse_constructor_string(origin_text));
  if (!init.protocol) {
    return make_error(orbit::format("invalid origin \"{}\": it names no scheme", origin_text));
  }
  if (!init.search || init.search->empty()) init.search = "*";
  if (!init.hash || init.hash->empty()) init.hash = "*";
  if (!init.pathname || init.pathname->empty() || *init.pathname == "/") init.pathname = "*";
  return UrlPattern::parse(init);
}

}  // namespace orbit

namespace orbit::urlpattern_detail {

// Compiles the protocol pattern on its own with default options and tries each special scheme
// against it; a bad pattern comes back as an error.
Result<bool> protocol_pattern_matches_special_scheme(std::string_view protocol_pattern) {
  ORBIT_TRY(auto component, compile_component(protocol_pattern, canonicalize_protocol, PatternOptions{}));
  return matches_special_scheme(*component);
}

}  // namespace orbit::urlpattern_detail
