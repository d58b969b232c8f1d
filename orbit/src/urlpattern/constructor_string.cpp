/*
 * Splits a URL pattern constructor string into the components of a UrlPatternInit by running a
 * state machine over the tokens of the lenient tokenizer. ConstructorStringParser holds the token
 * cursor, the token where the current component began and the result being filled. run() advances
 * one token per step, and change_state() stores the finished component by slicing the input
 * between those two tokens. Tokens inside "{...}" groups are skipped, so delimiters there never
 * end a component. The only failures come from tokenizing or from the special-scheme check on the
 * protocol.
 */
#include "constructor_string.h"

#include <vector>

#include "pattern_parser.h"

namespace orbit::urlpattern_detail {

// Defined with the rest of the component compilation: whether the protocol pattern text
// matches one of the special schemes.
Result<bool> protocol_pattern_matches_special_scheme(std::string_view protocol_pattern);

namespace {

enum class State { Init, Protocol, Authority, Username, Password, Hostname, Port, Pathname, Search, Hash, Done };

class ConstructorStringParser {
 public:
  ConstructorStringParser(std::string_view input, std::vector<Token> tokens)
      : m_input(input), m_tokens(std::move(tokens)) {}

  Result<UrlPatternInit> run() {
    while (m_token_index < m_tokens.size()) {
      // change_state() and rewind() set the increment to 0, so the cursor stays exactly where they
      // placed it instead of moving one token further.
      m_token_increment = 1;
      if (m_tokens[m_token_index].type == TokenType::End) {
        // No ":" was found, so there is no protocol. The parser goes back to the first token and
        // chooses the component from it: "#x" starts the hash, "?q" the search, and anything else
        // the pathname.
        if (m_state == State::Init) {
          rewind();
          if (is_hash_prefix()) {
            change_state(State::Hash, 1);
          } else if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else {
            change_state(State::Pathname, 0);
          }
          m_token_index += m_token_increment;
          continue;
        }
        // The input ended without an "@", so there is no username or password; the whole authority
        // text is read again from its start as the hostname.
        if (m_state == State::Authority) {
          rewind_and_set_state(State::Hostname);
          m_token_index += m_token_increment;
          continue;
        }
        change_state(State::Done, 0);
        break;
      }
      if (is_group_open()) {
        ++m_group_depth;
        m_token_index += m_token_increment;
        continue;
      }
      // Inside a group only a Close token is looked at further, and that token still passes
      // through the state switch below.
      if (m_group_depth > 0) {
        if (is_group_close()) {
          --m_group_depth;
        } else {
          m_token_index += m_token_increment;
          continue;
        }
      }
      switch (m_state) {
        case State::Init:
          // The first ":" outside a group marks the end of a protocol. The parser goes back to the
          // component start and reads again in the Protocol state, which then stops at this same
          // ":".
          if (is_protocol_suffix()) rewind_and_set_state(State::Protocol);
          break;
        case State::Protocol:
          if (is_protocol_suffix()) {
            ORBIT_TRY(m_protocol_is_special, protocol_pattern_matches_special_scheme(make_component_string()));
            State next = State::Pathname;
            size_t skip = 1;
            if (next_is_authority_slashes()) {
              next = State::Authority;
              skip = 3;
            } else if (m_protocol_is_special) {
              next = State::Authority;
            }
            change_state(next, skip);
          }
          break;
        case State::Authority:
          if (is_identity_terminator()) {
            // An "@" means the authority has user info. The parser reads again from the authority
            // start as a username, so a ":" can split off the password.
            rewind_and_set_state(State::Username);
          } else if (is_pathname_start() || is_search_prefix() || is_hash_prefix()) {
            rewind_and_set_state(State::Hostname);
          }
          break;
        case State::Username:
          if (is_password_prefix()) {
            change_state(State::Password, 1);
          } else if (is_identity_terminator()) {
            change_state(State::Hostname, 1);
          }
          break;
        case State::Password:
          if (is_identity_terminator()) change_state(State::Hostname, 1);
          break;
        case State::Hostname:
          // For "[::1]:8080" the colons inside the brackets do not start the port; only the ":"
          // after "]" does, when the depth is back to 0.
          if (is_char(m_token_index, "[")) {
            ++m_ipv6_depth;
          } else if (is_char(m_token_index, "]")) {
            if (m_ipv6_depth > 0) --m_ipv6_depth;
          } else if (is_char(m_token_index, ":") && m_ipv6_depth == 0) {
            change_state(State::Port, 1);
          } else if (is_pathname_start()) {
            change_state(State::Pathname, 0);
          } else if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else if (is_hash_prefix()) {
            change_state(State::Hash, 1);
          }
          break;
        case State::Port:
          if (is_pathname_start()) {
            change_state(State::Pathname, 0);
          } else if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else if (is_hash_prefix()) {
            change_state(State::Hash, 1);
          }
          break;
        case State::Pathname:
          if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else if (is_hash_prefix()) {
            change_state(State::Hash, 1);
          }
          break;
        case State::Search:
          if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Hash:
        case State::Done:
          break;
      }
      m_token_index += m_token_increment;
    }
    // A host without a port means the scheme's default port, not any port.
    if (m_result.hostname && !m_result.port) m_result.port = "";
    return std::move(m_result);
  }

 private:
  // Init, Authority and Done have no field, so change_state() stores no text when it leaves those
  // states; the authority is always read again as other parts.
  std::optional<std::string>* slot(State state) {
    switch (state) {
      case State::Protocol: return &m_result.protocol;
      case State::Username: return &m_result.username;
      case State::Password: return &m_result.password;
      case State::Hostname: return &m_result.hostname;
      case State::Port: return &m_result.port;
      case State::Pathname: return &m_result.pathname;
      case State::Search: return &m_result.search;
      case State::Hash: return &m_result.hash;
      default: return nullptr;
    }
  }

  static bool one_of(State state, std::initializer_list<State> states) {
    for (State s : states) {
      if (s == state) return true;
    }
    return false;
  }

  // `skip` is the number of delimiter tokens consumed. The pathname passes 0 so that its leading
  // "/" stays in the pathname text.
  void change_state(State new_state, size_t skip) {
    if (auto* target = slot(m_state)) *target = make_component_string();
    if (m_state != State::Init && new_state != State::Done) {
      // Components between two given ones are empty rather than wildcards:
      // "https://example.com?q" has the pathname "/", not "*".
      if (one_of(m_state, {State::Protocol, State::Authority, State::Username, State::Password}) &&
          one_of(new_state, {State::Port, State::Pathname, State::Search, State::Hash}) && !m_result.hostname) {
        m_result.hostname = "";
      }
      if (one_of(m_state, {State::Protocol, State::Authority, State::Username, State::Password, State::Hostname,
                           State::Port}) &&
          one_of(new_state, {State::Search, State::Hash}) && !m_result.pathname) {
        m_result.pathname = m_protocol_is_special ? "/" : "";
      }
      if (one_of(m_state, {State::Protocol, State::Authority, State::Username, State::Password, State::Hostname,
                           State::Port, State::Pathname}) &&
          new_state == State::Hash && !m_result.search) {
        m_result.search = "";
      }
    }
    m_state = new_state;
    m_token_index += skip;
    m_component_start = m_token_index;
    m_token_increment = 0;
  }

  void rewind() {
    m_token_index = m_component_start;
    m_token_increment = 0;
  }
  void rewind_and_set_state(State state) {
    rewind();
    m_state = state;
  }

  // Lookahead past the end, such as the second "/" check, gets the last token instead of reading
  // out of range.
  const Token& safe_token(size_t index) const {
    if (index < m_tokens.size()) return m_tokens[index];
    return m_tokens.back();
  }

  // Whether the token at `index` is the literal text `value` (not pattern syntax).
  bool is_char(size_t index, std::string_view value) const {
    const Token& token = safe_token(index);
    if (token.value != value) return false;
    return token.type == TokenType::Char || token.type == TokenType::EscapedChar ||
           token.type == TokenType::InvalidChar;
  }

  bool is_protocol_suffix() const { return is_char(m_token_index, ":"); }
  bool next_is_authority_slashes() const {
    return is_char(m_token_index + 1, "/") && is_char(m_token_index + 2, "/");
  }
  bool is_identity_terminator() const { return is_char(m_token_index, "@"); }
  bool is_password_prefix() const { return is_char(m_token_index, ":"); }
  bool is_pathname_start() const { return is_char(m_token_index, "/"); }
  bool is_hash_prefix() const { return is_char(m_token_index, "#"); }
  bool is_search_prefix() const {
    if (is_char(m_token_index, "?")) return true;
    // The token reads "?" but is not a literal character, so it is a modifier. Examples: ":id?"
    // makes the name optional, while a leading "?" still starts the search.
    if (m_tokens[m_token_index].value != "?") return false;
    // A "?" modifier right after a name, group, regexp or wildcard belongs to that part.
    if (m_token_index == 0) return true;
    const TokenType previous = safe_token(m_token_index - 1).type;
    return !(previous == TokenType::Name || previous == TokenType::Regexp || previous == TokenType::Close ||
             previous == TokenType::Asterisk);
  }
  bool is_group_open() const { return m_tokens[m_token_index].type == TokenType::Open; }
  bool is_group_close() const { return m_tokens[m_token_index].type == TokenType::Close; }

  std::string make_component_string() const {
    const size_t start = safe_token(m_component_start).index;
    const size_t end = m_tokens[m_token_index].index;
    return std::string(m_input.substr(start, end - start));
  }

  std::string_view m_input;
  std::vector<Token> m_tokens;
  UrlPatternInit m_result;
  size_t m_component_start = 0;
  size_t m_token_index = 0;
  size_t m_token_increment = 1;
  size_t m_group_depth = 0;
  size_t m_ipv6_depth = 0;
  bool m_protocol_is_special = false;
  State m_state = State::Init;
};

}  // namespace

Result<UrlPatternInit> parse_constructor_string(std::string_view input) {
  // The lenient tokenizer turns invalid characters into tokens instead of failing, so errors in
  // later components surface only when they are compiled.
  ORBIT_TRY(std::vector<Token> tokens, tokenize(input, TokenizePolicy::Lenient));
  return ConstructorStringParser(input, std::move(tokens)).run();
}

}  // namespace orbit::urlpattern_detail
