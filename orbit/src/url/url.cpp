/*
 * Parses, serialises and edits URLs. Url::parse repairs UTF-8, trims leading and trailing C0
 * controls and spaces, removes tabs and newlines, and runs a UrlParser, a state machine that fills
 * a Url field by field. The setters run the same machine through parse_with_override, starting in
 * the state for their part and relying on the override checks to stop after it; they discard its
 * result. The getters and serialize rebuild text from the stored fields.
 */
#include "orbit/url.h"

#include <array>

#include "encoding.h"
#include "host.h"

namespace orbit {

using url_detail::EncodeSet;
using url_detail::ascii_lower;
using url_detail::is_ascii_alpha;
using url_detail::is_ascii_alphanumeric;
using url_detail::is_ascii_digit;
using url_detail::percent_encode_append;

namespace {

constexpr int kEof = -1;

struct SpecialScheme {
  std::string_view name;
  std::optional<uint16_t> port;
};
// The special schemes with their default ports; file is special but has no default port, so
// default_port returns nullopt for it, as it does for unknown schemes.
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Dot segments may be written with %2e in either case, so "%2E" is a single dot.
bool is_single_dot_segment(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Every byte up to 0x20 counts, so the space and all C0 controls are trimmed.
bool is_c0_or_space(char ch) { return static_cast<uint8_t>(ch) <= 0x20; }

std::string_view trim_c0_and_space(std::string_view s) {
  while (!s.empty() && is_c0_or_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_c0_or_space(s.back())) s.remove_suffix(1);
  return s;
}

// Tabs and newlines are removed everywhere, not only at the ends, so "ht\ttp" reads as "http".
std::string remove_tab_and_newline(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s)
    if (ch != '\t' && ch != '\n' && ch != '\r') out.push_back(ch);
  return out;
}

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes)
    if (s.name == scheme) return s.port;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes)
    if (s.name == scheme) return true;
  return false;
}

// Decodes each %XX pair and copies everything else, including a % that is not followed by two hex
// digits: "%4" and "%zz" stay as they are.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && url_detail::is_ascii_hex_digit(input[i + 1]) &&
        url_detail::is_ascii_hex_digit(input[i + 2])) {
      out.push_back(static_cast<char>(url_detail::hex_value(input[i + 1]) * 16 + url_detail::hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

// The basic URL parser of the URL Standard, one object per run. It walks the input byte by
// byte: every code point the state machine tests for is ASCII, and non-ASCII code points are
// only ever copied or percent-encoded, which byte-wise gives the same result.
class UrlParser {
 public:
  // m_state starts at the override state when one is given; m_url is edited in place, and an
  // override makes several states stop early.
  UrlParser(std::string input, const Url* base, Url& url, std::optional<UrlState> state_override)
      : m_input(std::move(input)), m_base(base), m_url(url), m_override(state_override),
        m_state(state_override.value_or(UrlState::SchemeStart)) {}

  Result<void> run();

 private:
  // m_pointer is signed because states step it back with --m_pointer, and Scheme sets it to -1 so
  // that the loop's increment restarts at 0.
  int c() const { return m_pointer < static_cast<ptrdiff_t>(m_input.size()) ? static_cast<uint8_t>(m_input[m_pointer]) : kEof; }
  // The text after the current byte; empty at or past the end.
  std::string_view remaining() const {
    auto next = static_cast<size_t>(m_pointer + 1);
    return next <= m_input.size() ? std::string_view(m_input).substr(next) : std::string_view();
  }
  std::string_view from_pointer() const {
    auto at = static_cast<size_t>(m_pointer);
    return at <= m_input.size() ? std::string_view(m_input).substr(at) : std::string_view();
  }
  // Follows m_url's scheme, which changes during a run, so it is recomputed on every call.
  bool special() const { return is_special_scheme(m_url.m_scheme); }
  bool is_path_end(int ch) const { return ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\'); }
  void shorten_path();
  void copy_authority_from_base();

  std::string m_input;
  const Url* m_base;
  Url& m_url;
  std::optional<UrlState> m_override;
  UrlState m_state;
  ptrdiff_t m_pointer = 0;
  // Collects the scheme, authority, host, port, path segment or query currently being read.
  std::string m_buffer;
  // Set by the first @ of the authority; later @ signs go into the credentials.
  bool m_at_sign_seen = false;
  // True between [ and ], where a colon belongs to an IPv6 address.
  bool m_inside_brackets = false;
  // Set by the first colon of the credentials; later bytes go to the password.
  bool m_password_token_seen = false;
};

// Removes the last path segment, but keeps a file URL's lone normalised drive letter such as "c:",
// so ".." cannot climb above it.
void UrlParser::shorten_path() {
  auto& path = m_url.m_path;
  if (m_url.m_scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
  if (!path.empty()) path.pop_back();
}

// Used when the input keeps the base's authority: the credentials, host and port are all copied.
void UrlParser::copy_authority_from_base() {
  m_url.m_username = m_base->m_username;
  m_url.m_password = m_base->m_password;
  m_url.m_host_kind = m_base->m_host_kind;
  m_url.m_host = m_base->m_host;
  m_url.m_port = m_base->m_port;
}

Result<void> UrlParser::run() {
  // Each state handles one byte and the loop then advances; a state that wants the same byte
  // handled in a new state steps m_pointer back first. The end check comes after the switch, so
  // every state also gets one pass with kEof.
  for (;; ++m_pointer) {
    const int ch = c();
    switch (m_state) {
      case UrlState::SchemeStart:
        if (is_ascii_alpha(ch)) {
          m_buffer.push_back(ascii_lower(static_cast<char>(ch)));
          m_state = UrlState::Scheme;
        } else if (!m_override) {
          m_state = UrlState::NoScheme;
          // Stepping back makes NoScheme handle this same byte.
          --m_pointer;
        } else {
          return Error("invalid scheme");
        }
        break;

      case UrlState::Scheme:
        if (is_ascii_alphanumeric(ch) || ch == '+' || ch == '-' || ch == '.') {
          m_buffer.push_back(ascii_lower(static_cast<char>(ch)));
        } else if (ch == ':') {
          if (m_override) {
            const bool url_special = special();
            const bool buffer_special = is_special_scheme(m_buffer);
            // An override may not switch between special and non-special schemes, may not give
            // file to a URL with credentials or a port, and may not change a file URL with an
            // empty host; in these cases it returns success with nothing changed.
            if (url_special != buffer_special) return {};
            if ((m_url.includes_credentials() || m_url.m_port) && m_buffer == "file") return {};
            if (m_url.m_scheme == "file" && m_url.m_host_kind == HostKind::Empty) return {};
          }
          m_url.m_scheme = m_buffer;
          if (m_override) {
            if (m_url.m_port && m_url.m_port == default_port(m_url.m_scheme)) m_url.m_port.reset();
            return {};
          }
          m_buffer.clear();
          if (m_url.m_scheme == "file") {
            m_state = UrlState::File;
          } else if (special() && m_base && m_base->m_scheme == m_url.m_scheme) {
            m_state = UrlState::SpecialRelativeOrAuthority;
          } else if (special()) {
            m_state = UrlState::SpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            m_state = UrlState::PathOrAuthority;
            ++m_pointer;
          } else {
            // Anything else after the colon is an opaque path, as in mailto:x.
            m_url.m_path.clear();
            m_url.m_opaque_path = std::string();
            m_state = UrlState::OpaquePath;
          }
        } else if (!m_override) {
          m_buffer.clear();
          m_state = UrlState::NoScheme;
          // There was no scheme after all: the loop's increment sets the pointer to 0, and the
          // input is read again from the start as a relative URL.
          m_pointer = -1;
        } else {
          return Error("invalid scheme");
        }
        break;

      case UrlState::NoScheme:
        if (!m_base) return Error("relative URL without a base");
        // A base with an opaque path accepts only a fragment-only input such as "#x".
        if (m_base->has_opaque_path()) {
          if (ch != '#') return Error("relative URL against a base with an opaque path");
          m_url.m_scheme = m_base->m_scheme;
          m_url.m_path = m_base->m_path;
          m_url.m_opaque_path = m_base->m_opaque_path;
          m_url.m_query = m_base->m_query;
          m_url.m_fragment = std::string();
          m_state = UrlState::Fragment;
        } else {
          // File bases continue in the File state, all others in Relative.
          m_state = m_base->m_scheme != "file" ? UrlState::Relative : UrlState::File;
          --m_pointer;
        }
        break;

      case UrlState::SpecialRelativeOrAuthority:
        // Two slashes begin a new authority; anything else is relative to the base.
        if (ch == '/' && remaining().starts_with('/')) {
          m_state = UrlState::SpecialAuthorityIgnoreSlashes;
          ++m_pointer;
        } else {
          m_state = UrlState::Relative;
          --m_pointer;
        }
        break;

      case UrlState::PathOrAuthority:
        if (ch == '/') {
          m_state = UrlState::Authority;
        } else {
          m_state = UrlState::Path;
          --m_pointer;
        }
        break;

      case UrlState::Relative:
        m_url.m_scheme = m_base->m_scheme;
        if (ch == '/' || (special() && ch == '\\')) {
          m_state = UrlState::RelativeSlash;
        } else {
          // Without a leading slash the input keeps the base's authority, path and query, then
          // replaces or extends them with what follows.
          copy_authority_from_base();
          m_url.m_path = m_base->m_path;
          m_url.m_opaque_path = m_base->m_opaque_path;
          m_url.m_query = m_base->m_query;
          if (ch == '?') {
            m_url.m_query = std::string();
            m_state = UrlState::Query;
          } else if (ch == '#') {
            m_url.m_fragment = std::string();
            m_state = UrlState::Fragment;
          } else if (ch != kEof) {
            m_url.m_query.reset();
            // A relative path replaces the last base segment: base /a/b with input c gives /a/c.
            shorten_path();
            m_state = UrlState::Path;
            --m_pointer;
          }
        }
        break;

      case UrlState::RelativeSlash:
        if (special() && (ch == '/' || ch == '\\')) {
          m_state = UrlState::SpecialAuthorityIgnoreSlashes;
        } else if (ch == '/') {
          m_state = UrlState::Authority;
        } else {
          copy_authority_from_base();
          m_state = UrlState::Path;
          --m_pointer;
        }
        break;

      case UrlState::SpecialAuthoritySlashes:
        m_state = UrlState::SpecialAuthorityIgnoreSlashes;
        if (ch == '/' && remaining().starts_with('/')) ++m_pointer;
        else --m_pointer;
        break;

      case UrlState::SpecialAuthorityIgnoreSlashes:
        if (ch != '/' && ch != '\\') {
          m_state = UrlState::Authority;
          --m_pointer;
        }
        break;

      case UrlState::Authority:
        if (ch == '@') {
          // A second @ shows that the previous one belonged to the credentials, so it is put back,
          // encoded, in front of the next chunk: "a@b@c" gives username a%40b and host c.
          if (m_at_sign_seen) m_buffer.insert(0, "%40");
          m_at_sign_seen = true;
          for (char b : m_buffer) {
            // The first colon separates username from password; later colons are encoded into the
            // password.
            if (b == ':' && !m_password_token_seen) {
              m_password_token_seen = true;
              continue;
            }
            percent_encode_append(m_password_token_seen ? m_url.m_password : m_url.m_username,
                                  std::string_view(&b, 1), EncodeSet::Userinfo);
          }
          m_buffer.clear();
        } else if (is_path_end(ch)) {
          if (m_at_sign_seen && m_buffer.empty()) return Error("missing host after credentials");
          // The pointer moves back over the buffered text and the current byte, so Host reads
          // everything after the last @, or the whole authority if there was none.
          m_pointer -= static_cast<ptrdiff_t>(m_buffer.size()) + 1;
          m_buffer.clear();
          m_state = UrlState::Host;
        } else {
          m_buffer.push_back(static_cast<char>(ch));
        }
        break;

      case UrlState::Host:
      case UrlState::Hostname:
        // Under an override a file URL's host goes to FileHost, which applies the file rules such
        // as the one for localhost.
        if (m_override && m_url.m_scheme == "file") {
          --m_pointer;
          m_state = UrlState::FileHost;
        } else if (ch == ':' && !m_inside_brackets) {
          if (m_buffer.empty()) return Error("empty host");
          if (m_override == UrlState::Hostname) return Error("unexpected port in a host name");
          ORBIT_TRY(auto host, url_detail::parse_host(m_buffer, !special()));
          m_url.m_host_kind = host.kind;
          m_url.m_host = std::move(host.text);
          m_buffer.clear();
          m_state = UrlState::Port;
        } else if (is_path_end(ch)) {
          --m_pointer;
          if (special() && m_buffer.empty()) return Error("empty host");
          // Setting an empty host is refused while credentials or a port exist.
          if (m_override && m_buffer.empty() && (m_url.includes_credentials() || m_url.m_port)) return {};
          ORBIT_TRY(auto host, url_detail::parse_host(m_buffer, !special()));
          m_url.m_host_kind = host.kind;
          m_url.m_host = std::move(host.text);
          m_buffer.clear();
          m_state = UrlState::PathStart;
          // The host setters stop once the host is stored.
          if (m_override) return {};
        } else {
          if (ch == '[') m_inside_brackets = true;
          if (ch == ']') m_inside_brackets = false;
          m_buffer.push_back(static_cast<char>(ch));
        }
        break;

      case UrlState::Port:
        if (is_ascii_digit(ch)) {
          m_buffer.push_back(static_cast<char>(ch));
        } else if (is_path_end(ch) || m_override) {
          if (!m_buffer.empty()) {
            uint32_t port = 0;
            for (char d : m_buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // The range is checked after each digit, so a long digit string stops before the
              // value can overflow.
              if (port > 65535) return Error("port number out of range");
            }
            // A default port is stored as absent: http with port 80 keeps no port.
            if (default_port(m_url.m_scheme) == port) m_url.m_port.reset();
            else m_url.m_port = static_cast<uint16_t>(port);
            m_buffer.clear();
            if (m_override) return {};
          }
          // An override that found no digits at all, such as "abc", fails.
          if (m_override) return Error("invalid port number");
          m_state = UrlState::PathStart;
          --m_pointer;
        } else {
          return Error("invalid port number");
        }
        break;

      case UrlState::File:
        m_url.m_scheme = "file";
        m_url.m_host_kind = HostKind::Empty;
        m_url.m_host.clear();
        if (ch == '/' || ch == '\\') {
          m_state = UrlState::FileSlash;
        } else if (m_base && m_base->m_scheme == "file") {
          m_url.m_host_kind = m_base->m_host_kind;
          m_url.m_host = m_base->m_host;
          m_url.m_path = m_base->m_path;
          m_url.m_query = m_base->m_query;
          if (ch == '?') {
            m_url.m_query = std::string();
            m_state = UrlState::Query;
          } else if (ch == '#') {
            m_url.m_fragment = std::string();
            m_state = UrlState::Fragment;
          } else if (ch != kEof) {
            m_url.m_query.reset();
            // A path starting with a drive letter replaces the whole base path; otherwise the last
            // base segment is dropped.
            if (!starts_with_windows_drive_letter(from_pointer())) shorten_path();
            else m_url.m_path.clear();
            m_state = UrlState::Path;
            --m_pointer;
          }
        } else {
          m_state = UrlState::Path;
          --m_pointer;
        }
        break;

      case UrlState::FileSlash:
        if (ch == '/' || ch == '\\') {
          m_state = UrlState::FileHost;
        } else {
          if (m_base && m_base->m_scheme == "file") {
            m_url.m_host_kind = m_base->m_host_kind;
            m_url.m_host = m_base->m_host;
            // Input such as file:/path keeps the base's drive letter when it has none of its own.
            if (!starts_with_windows_drive_letter(from_pointer()) && !m_base->m_path.empty() &&
                is_normalized_windows_drive_letter(m_base->m_path[0]))
              m_url.m_path.push_back(m_base->m_path[0]);
          }
          m_state = UrlState::Path;
          --m_pointer;
        }
        break;

      case UrlState::FileHost:
        if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
          --m_pointer;
          if (!m_override && is_windows_drive_letter(m_buffer)) {
            // The buffer is kept: the path state takes it as the drive letter segment.
            m_state = UrlState::Path;
          } else if (m_buffer.empty()) {
            m_url.m_host_kind = HostKind::Empty;
            m_url.m_host.clear();
            if (m_override) return {};
            m_state = UrlState::PathStart;
          } else {
            ORBIT_TRY(auto host, url_detail::parse_host(m_buffer, !special()));
            // For file URLs, localhost is stored as the empty host.
            if (host.kind == HostKind::Domain && host.text == "localhost") {
              host.kind = HostKind::Empty;
              host.text.clear();
            }
            m_url.m_host_kind = host.kind;
            m_url.m_host = std::move(host.text);
            if (m_override) return {};
            m_buffer.clear();
            m_state = UrlState::PathStart;
          }
        } else {
          m_buffer.push_back(static_cast<char>(ch));
        }
        break;

      case UrlState::PathStart:
        if (special()) {
          m_state = UrlState::Path;
          // Special URLs always have a path; a leading slash or backslash is consumed here, and
          // any other byte is read again as the start of the first segment.
          if (ch != '/' && ch != '\\') --m_pointer;
        } else if (!m_override && ch == '?') {
          m_url.m_query = std::string();
          m_state = UrlState::Query;
        } else if (!m_override && ch == '#') {
          m_url.m_fragment = std::string();
          m_state = UrlState::Fragment;
        } else if (ch != kEof) {
          m_state = UrlState::Path;
          if (ch != '/') --m_pointer;
        } else if (m_override && m_url.m_host_kind == HostKind::None) {
          // Setting an empty pathname on a URL with no host leaves one empty segment, so the path
          // serialises as "/".
          m_url.m_path.emplace_back();
        }
        break;

      case UrlState::Path:
        // A segment ends at the end of input, at a slash (or a backslash for special URLs), and,
        // when no setter is running, at ? or #.
        if (ch == kEof || ch == '/' || (special() && ch == '\\') || (!m_override && (ch == '?' || ch == '#'))) {
          const bool slash = ch == '/' || (special() && ch == '\\');
          if (is_double_dot_segment(m_buffer)) {
            shorten_path();
            // At the end, ".." and "." leave an empty last segment: /a/b/.. gives /a/ rather than
            // /a.
            if (!slash) m_url.m_path.emplace_back();
          } else if (is_single_dot_segment(m_buffer)) {
            if (!slash) m_url.m_path.emplace_back();
          } else {
            // In the first segment of a file path, c| is normalised to c:.
            if (m_url.m_scheme == "file" && m_url.m_path.empty() && is_windows_drive_letter(m_buffer))
              m_buffer[1] = ':';
            m_url.m_path.push_back(m_buffer);
          }
          m_buffer.clear();
          if (ch == '?') {
            m_url.m_query = std::string();
            m_state = UrlState::Query;
          } else if (ch == '#') {
            m_url.m_fragment = std::string();
            m_state = UrlState::Fragment;
          }
        } else {
          char b = static_cast<char>(ch);
          // The path set leaves % alone, so escapes already in the input pass through unchanged.
          percent_encode_append(m_buffer, std::string_view(&b, 1), EncodeSet::Path);
        }
        break;

      case UrlState::OpaquePath: {
        // Makes sure an opaque path exists and the segment list is empty before bytes are
        // appended.
        if (!m_url.m_opaque_path) {
          m_url.m_path.clear();
          m_url.m_opaque_path = std::string();
        }
        std::string& path = *m_url.m_opaque_path;
        if (ch == '?' || ch == '#') {
          if (ch == '?') {
            m_url.m_query = std::string();
            m_state = UrlState::Query;
          } else {
            m_url.m_fragment = std::string();
            m_state = UrlState::Fragment;
          }
        } else if (ch == ' ' && (remaining().starts_with('?') || remaining().starts_with('#'))) {
          // The space right before a query or fragment is written "%20": a serialisation
          // ending in a bare space there would lose it, as the trailing spaces of a whole
          // input are trimmed before parsing.
          path += "%20";
        } else if (ch != kEof) {
          char b = static_cast<char>(ch);
          percent_encode_append(path, std::string_view(&b, 1), EncodeSet::C0Control);
        }
        break;
      }

      case UrlState::Query:
        // The query is buffered and encoded in one step at # or at the end; special schemes also
        // encode the apostrophe. Under an override # does not end the query and is encoded as %23.
        if ((!m_override && ch == '#') || ch == kEof) {
          if (!m_url.m_query) m_url.m_query = std::string();
          percent_encode_append(*m_url.m_query, m_buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          m_buffer.clear();
          if (ch == '#') {
            m_url.m_fragment = std::string();
            m_state = UrlState::Fragment;
          }
        } else {
          m_buffer.push_back(static_cast<char>(ch));
        }
        break;

      case UrlState::Fragment:
        if (ch != kEof) {
          if (!m_url.m_fragment) m_url.m_fragment = std::string();
          char b = static_cast<char>(ch);
          percent_encode_append(*m_url.m_fragment, std::string_view(&b, 1), EncodeSet::Fragment);
        }
        break;
    }
    // The run ends after the kEof pass, or after any byte that leaves the pointer at or past the
    // end.
    if (m_pointer >= static_cast<ptrdiff_t>(m_input.size())) return {};
  }
}

Result<Url> Url::parse(std::string_view input, const Url* base) {
  // UTF-8 is repaired before trimming, so the parser only ever sees well-formed UTF-8.
  const std::string repaired = url_detail::repair_utf8(input);
  Url url;
  UrlParser parser(remove_tab_and_newline(trim_c0_and_space(repaired)), base, url, std::nullopt);
  ORBIT_TRY_VOID(parser.run());
  return url;
}

Result<void> Url::parse_with_override(std::string_view input, Url& url, UrlState state) {
  // These states copy from a base URL, and there is none here.
  if (state == UrlState::Relative || state == UrlState::RelativeSlash || state == UrlState::SpecialRelativeOrAuthority)
    return Error("the state needs a base URL");
  // The path states build a list of segments, which a URL with an opaque path has not got.
  if (url.m_opaque_path && (state == UrlState::PathStart || state == UrlState::Path))
    return Error("the URL has an opaque path");
  // Setter input keeps its leading and trailing spaces; only tabs and newlines are removed.
  UrlParser parser(remove_tab_and_newline(url_detail::repair_utf8(input)), nullptr, url, state);
  return parser.run();
}

bool Url::is_special() const { return is_special_scheme(m_scheme); }

bool Url::includes_credentials() const { return !m_username.empty() || !m_password.empty(); }

bool Url::cannot_have_credentials_or_port() const {
  return m_host_kind == HostKind::None || m_host_kind == HostKind::Empty || m_scheme == "file";
}

std::string Url::serialize(bool exclude_fragment) const {
  std::string out = m_scheme;
  out.push_back(':');
  if (m_host_kind != HostKind::None) {
    out += "//";
    if (includes_credentials()) {
      out += m_username;
      if (!m_password.empty()) {
        out.push_back(':');
        out += m_password;
      }
      out.push_back('@');
    }
    out += m_host;
    if (m_port) {
      out.push_back(':');
      out += std::to_string(*m_port);
    }
  } else if (!m_opaque_path && m_path.size() > 1 && m_path[0].empty()) {
    // Without this a path starting with an empty segment would read back as an authority.
    out += "/.";
  }
  out += pathname();
  if (m_query) {
    out.push_back('?');
    out += *m_query;
  }
  if (!exclude_fragment && m_fragment) {
    out.push_back('#');
    out += *m_fragment;
  }
  return out;
}

std::string Url::href() const { return serialize(false); }

// A blob URL takes the origin of the URL in its path when that URL is http or https; all schemes
// outside the listed five, file included, give "null".
std::string Url::origin() const {
  if (m_scheme == "blob") {
    auto inner = Url::parse(pathname());
    if (inner && (inner->m_scheme == "http" || inner->m_scheme == "https")) return inner->origin();
    return "null";
  }
  if (m_scheme == "ftp" || m_scheme == "http" || m_scheme == "https" || m_scheme == "ws" || m_scheme == "wss") {
    // No default port is stored, so the port appears only when it is a non-default one.
    std::string out = m_scheme + "://" + m_host;
    if (m_port) out += ":" + std::to_string(*m_port);
    return out;
  }
  return "null";
}

std::string Url::protocol() const { return m_scheme + ":"; }

// host includes the port; hostname does not.
std::string Url::host() const {
  if (m_host_kind == HostKind::None) return {};
  if (!m_port) return m_host;
  return m_host + ":" + std::to_string(*m_port);
}

std::string Url::hostname() const { return m_host_kind == HostKind::None ? std::string() : m_host; }

std::string Url::port_text() const { return m_port ? std::to_string(*m_port) : std::string(); }

// Each segment gets a leading slash, so ["a", ""] gives "/a/" and an empty list gives "".
std::string Url::pathname() const {
  if (m_opaque_path) return *m_opaque_path;
  std::string out;
  for (const auto& segment : m_path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

// An empty query or fragment reads as "", the same as none.
std::string Url::search() const { return m_query && !m_query->empty() ? "?" + *m_query : std::string(); }

std::string Url::hash() const { return m_fragment && !m_fragment->empty() ? "#" + *m_fragment : std::string(); }

// ---- The URL API setters ----------------------------------------------------------------

void Url::strip_trailing_spaces_from_opaque_path() {
  // Once there is neither a query nor a fragment, trailing spaces of an opaque path are dropped,
  // because parsing the serialised URL would trim them.
  if (!m_opaque_path || m_fragment || m_query) return;
  while (!m_opaque_path->empty() && m_opaque_path->back() == ' ') m_opaque_path->pop_back();
}

void Url::encode_trailing_space_of_opaque_path() {
  // A query or fragment is about to follow the path, so its last space gets the same
  // "%20" the parser gives a space before "?" or "#".
  if (!m_opaque_path || m_opaque_path->empty() || m_opaque_path->back() != ' ') return;
  m_opaque_path->pop_back();
  m_opaque_path->append("%20");
}

Result<void> Url::set_href(std::string_view value) {
  // The value is parsed without a base, so a relative value fails.
  ORBIT_TRY(*this, Url::parse(value));
  return {};
}

void Url::set_protocol(std::string_view value) {
  std::string input(value);
  // The colon makes the Scheme state store the name; without it the override run would reach the
  // end and fail.
  input.push_back(':');
  (void)parse_with_override(input, *this, UrlState::SchemeStart);
}

void Url::assign_username(std::string_view value) {
  m_username.clear();
  percent_encode_append(m_username, url_detail::repair_utf8(value), EncodeSet::Userinfo);
}

void Url::assign_password(std::string_view value) {
  m_password.clear();
  percent_encode_append(m_password, url_detail::repair_utf8(value), EncodeSet::Userinfo);
}

void Url::set_username(std::string_view value) {
  // URLs with no host, an empty host or the file scheme keep no credentials.
  if (cannot_have_credentials_or_port()) return;
  assign_username(value);
}

void Url::set_password(std::string_view value) {
  if (cannot_have_credentials_or_port()) return;
  assign_password(value);
}

void Url::set_host(std::string_view value) {
  // A URL with an opaque path has no host to set.
  if (m_opaque_path) return;
  (void)parse_with_override(value, *this, UrlState::Host);
}

void Url::set_hostname(std::string_view value) {
  if (m_opaque_path) return;
  (void)parse_with_override(value, *this, UrlState::Hostname);
}

void Url::set_port(std::string_view value) {
  if (cannot_have_credentials_or_port()) return;
  // An empty value clears the port directly; in the Port state it would fail.
  if (value.empty()) {
    m_port.reset();
    return;
  }
  (void)parse_with_override(value, *this, UrlState::Port);
}

void Url::set_pathname(std::string_view value) {
  if (m_opaque_path) return;
  // The old segments are cleared first, so the path states build the new path from nothing.
  m_path.clear();
  (void)parse_with_override(value, *this, UrlState::PathStart);
}

void Url::set_search(std::string_view value) {
  if (value.empty()) {
    m_query.reset();
    strip_trailing_spaces_from_opaque_path();
    return;
  }
  if (value.front() == '?') value.remove_prefix(1);
  // A space at the end of an opaque path becomes %20 before the query is added after it.
  encode_trailing_space_of_opaque_path();
  // The query starts empty; the Query state appends the encoded value when it reaches the end.
  m_query = std::string();
  (void)parse_with_override(value, *this, UrlState::Query);
}

void Url::set_hash(std::string_view value) {
  // An empty value removes the fragment altogether.
  if (value.empty()) {
    m_fragment.reset();
    strip_trailing_spaces_from_opaque_path();
    return;
  }
  if (value.front() == '#') value.remove_prefix(1);
  encode_trailing_space_of_opaque_path();
  m_fragment = std::string();
  (void)parse_with_override(value, *this, UrlState::Fragment);
}

}  // namespace orbit
