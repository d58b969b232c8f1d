#include "orbit/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "orbit/json.h"
#include "result_matchers.h"

using orbit::testing::IsOk;

namespace {

using orbit::Url;
using orbit::UrlState;

orbit::json load_json(const std::string& name) {
  std::ifstream in(std::string(ORBIT_TESTDATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << name;
  std::stringstream text;
  text << in.rdbuf();
  return orbit::json::parse(text.str());
}

std::string parse_href(std::string_view input, const Url* base = nullptr) {
  auto url = Url::parse(input, base);
  return url ? url->href() : "failure: " + url.error().text();
}

// Cases of the data whose expected values the URL Standard has since changed: the last space
// of an opaque path before a query or fragment is now written "%20". These cases are checked
// against the values of the current Standard instead of those in the file.
const std::map<std::string, std::pair<const char*, const char*>> kRevisedCases = {
    // input -> {href, pathname}
    {"non-special:opaque  ?hi", {"non-special:opaque %20?hi", "opaque %20"}},
    {"non-special:opaque  #hi", {"non-special:opaque %20#hi", "opaque %20"}},
};

// Every case of the web-platform-tests URL parsing data. No case is skipped; the cases in
// kRevisedCases are compared with their revised values. The "searchParams" field of nine
// cases is not compared: it belongs to URLSearchParams, which this library does not
// provide; their "search" fields are compared as usual.
TEST(UrlTestData, EveryCaseParsesAsExpected) {
  auto cases = load_json("urltestdata.json");
  size_t checked = 0;
  size_t revised = 0;
  for (auto& test : cases) {
    if (!test.is_object()) continue;
    if (auto it = kRevisedCases.find(test["input"].get<std::string>()); it != kRevisedCases.end()) {
      ASSERT_TRUE(test["base"].is_null());
      test["href"] = it->second.first;
      test["pathname"] = it->second.second;
      ++revised;
    }
    const std::string input = test["input"];
    const std::string base_text = test["base"].is_null() ? "" : test["base"].get<std::string>();
    SCOPED_TRACE("input <" + input + "> base <" + base_text + ">");
    ++checked;

    std::optional<Url> base;
    if (!test["base"].is_null()) {
      auto parsed_base = Url::parse(base_text);
      if (!parsed_base) {
        EXPECT_TRUE(test.value("failure", false)) << "base failed: " << parsed_base.error().text();
        continue;
      }
      base = *parsed_base;
    }
    auto url = Url::parse(input, base ? &*base : nullptr);
    if (test.value("failure", false)) {
      EXPECT_FALSE(url.ok()) << "parsed as " << url->href();
      continue;
    }
    ASSERT_THAT(url, IsOk());
    EXPECT_EQ(url->href(), test["href"].get<std::string>());
    EXPECT_EQ(url->protocol(), test["protocol"].get<std::string>());
    EXPECT_EQ(url->username(), test["username"].get<std::string>());
    EXPECT_EQ(url->password(), test["password"].get<std::string>());
    EXPECT_EQ(url->host(), test["host"].get<std::string>());
    EXPECT_EQ(url->hostname(), test["hostname"].get<std::string>());
    EXPECT_EQ(url->port_text(), test["port"].get<std::string>());
    EXPECT_EQ(url->pathname(), test["pathname"].get<std::string>());
    EXPECT_EQ(url->search(), test["search"].get<std::string>());
    EXPECT_EQ(url->hash(), test["hash"].get<std::string>());
    if (test.contains("origin")) {
      EXPECT_EQ(url->origin(), test["origin"].get<std::string>());
    }

    // A serialisation must parse back to itself; the "/." prefix and the "%20" for the last
    // space before a query or fragment in opaque paths exist for this.
    EXPECT_EQ(parse_href(url->href()), url->href());
  }
  EXPECT_EQ(checked, 866u);
  EXPECT_EQ(revised, kRevisedCases.size());
}

// Only the UTF-8 outputs: this library encodes nothing but UTF-8.
TEST(UrlTestData, PercentEncodingOfQueryAndFragmentIsUtf8) {
  const auto cases = load_json("percent-encoding.json");
  size_t checked = 0;
  for (const auto& test : cases) {
    if (!test.is_object()) continue;
    const std::string input = test["input"];
    const std::string expected = test["output"]["utf-8"];
    auto url = Url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_THAT(url, IsOk());
    EXPECT_EQ(url->search(), "?" + expected);
    EXPECT_EQ(url->hash(), "#" + expected);
    ++checked;
  }
  EXPECT_EQ(checked, 2u);
}

TEST(UrlParse, ErrorTextsNameTheCause) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"/relative", "relative URL without a base"},
      {"http://example.com:8a/", "invalid port number"},
      {"http://example.com:65536/", "port number out of range"},
      {"http:///", "empty host"},
      {"http://user@/", "missing host after credentials"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1/", "unclosed IPv6 address"},
      {"http://xn--/", "invalid international domain name"},
      {"http://a%25b/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"sc://a<b/", "invalid host character"},
      {"http://\xC2\xAD/", "empty host"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_FALSE(url.ok()) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error().text(), c.error) << c.input;
  }
}

TEST(UrlParse, IllFormedUtf8IsReadAsReplacementCharacters) {
  EXPECT_EQ(parse_href("http://example.com/a\xFF" "b?\xC3"), "http://example.com/a%EF%BF%BDb?%EF%BF%BD");
  // U+FFFD is not allowed in a domain.
  EXPECT_FALSE(Url::parse("http://ex\xE0\x80mple.com/").ok());
}

// Domain to ASCII is UTS #46 processing with the URL Standard's options, not the stricter
// IDNA2008 registration rules: symbols, hyphens anywhere and ASCII punctuation stay, code
// points are mapped before their validity is judged, and A-labels are decoded and judged
// like the U-labels they stand for.
TEST(UrlParse, InternationalDomainNames) {
  struct Case {
    const char* input;
    const char* hostname;  // nullptr: must fail
  };
  const Case cases[] = {
      {"https://\xE2\x98\x83.example/", "xn--n3h.example"},             // U+2603, a symbol
      {"https://-\xC3\x9F-.example/", "xn-----gia.example"},           // hyphens at the ends
      {"https://ab--\xC3\x9F.example/", "xn--ab---yna.example"},       // hyphens at 3 and 4
      {"https://ab--c.example/", "ab--c.example"},
      {"https://xn--ab---yna.example/", "xn--ab---yna.example"},
      {"https://FA\xC3\x9F.example/", "xn--fa-hia.example"},           // no transitional mapping
      {"https://\xEF\xBC\xA7\xEF\xBD\x8F\xE3\x80\x82" "com/", "go.com"},  // full-width letters and dot
      {"https://a\xE2\x80\x8D" "b.example/", nullptr},                 // a joiner out of context
      {"https://xn--ab-m1t.example/", nullptr},                         // the same as an A-label
      {"https://\xE2\x98\x83\xE2\x80\x8D.example/", nullptr},
      {"https://xn--pokxncvks/", nullptr},                             // decodes to mapped code points
      {"https://\xEF\xB7\x90.example/", nullptr},                     // a noncharacter
      {"https://\xEF\xBD\x98\xEF\xBD\x8E--zca/", "xn--zca"},            // full-width "xn" of an A-label
      {"https://\xEF\xBD\x98\xEF\xBD\x8E--/", nullptr},
      {"https://\xEF\xBD\x98\xEF\xBD\x8E--ab-m1t/", nullptr},
      {"http://a\xC3\xBC'b/", "xn--a'b-hoa"},                          // ASCII punctuation without STD3
      {"http://\xE3\x84\xB1/", "xn--ypd"},                             // U+3131 maps to U+1100
      {"http://xn--6a/", nullptr},                                       // decodes to U+00A0
      {"ws:xn--p6j", nullptr},                                           // decodes to U+3000
      {"http://\xD7\x90" "a.example/", nullptr},                         // a Latin letter in a right-to-left label
      {"http://\xD7\x90" "1.example/", "xn--1-zhc.example"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    if (!c.hostname) {
      EXPECT_FALSE(url.ok()) << c.input << " parsed as " << url->href();
      continue;
    }
    ASSERT_THAT(url, IsOk()) << c.input;
    EXPECT_EQ(url->hostname(), c.hostname) << c.input;
  }
  // A label longer than 63 octets is kept: the URL Standard does not check DNS lengths.
  std::string long_label(70, 'a');
  auto url = Url::parse("https://" + long_label + "\xC3\xA9.example/");
  ASSERT_THAT(url, IsOk());
  EXPECT_TRUE(url->hostname().starts_with("xn--" + long_label + "-")) << url->hostname();
}

// A NUL in a host is a forbidden code point wherever it sits. It must never end the text
// early, which would leave the part before it as the host.
TEST(UrlParse, NulInAHostFailsInsteadOfCuttingIt) {
  using namespace std::string_view_literals;
  const std::string_view inputs[] = {
      "http://example.com%00\xC3\xA9/"sv,
      "http://example.com\0\xC3\xA9/"sv,
      "http://\xC3\xA9%00.example/"sv,
      "http://xn--zca%00a.example/"sv,
      "http://example%00.com/"sv,
  };
  for (auto input : inputs) {
    auto url = Url::parse(input);
    EXPECT_FALSE(url.ok()) << "parsed as " << url->href();
  }
}

TEST(UrlSetters, FollowTheUrlApi) {
  struct Case {
    const char* href;
    void (Url::*setter)(std::string_view);
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"http://example.com/", &Url::set_protocol, "https", "https://example.com/"},
      {"http://example.com:443/", &Url::set_protocol, "https", "https://example.com/"},
      {"http://example.com/", &Url::set_protocol, "foo", "http://example.com/"},  // special to non-special
      {"foo://example.com/", &Url::set_protocol, "http", "foo://example.com/"},
      {"http://example.com/", &Url::set_protocol, "1x", "http://example.com/"},
      {"file:///tmp", &Url::set_protocol, "https", "file:///tmp"},
      {"http://example.com/", &Url::set_username, "us er@", "http://us%20er%40@example.com/"},
      {"http://example.com/", &Url::set_password, "p:w", "http://:p%3Aw@example.com/"},
      {"file:///tmp", &Url::set_username, "user", "file:///tmp"},
      {"mailto:x", &Url::set_password, "pw", "mailto:x"},
      {"http://example.com/p", &Url::set_host, "EXAMPLE.net:8080", "http://example.net:8080/p"},
      {"http://example.com/p", &Url::set_host, "example.net:65536", "http://example.net/p"},
      {"http://example.com/p", &Url::set_host, "", "http://example.com/p"},
      {"http://example.com:81/p", &Url::set_hostname, "example.net:82", "http://example.com:81/p"},
      {"http://example.com/p", &Url::set_hostname, "[::1]", "http://[::1]/p"},
      {"sc://example.com/p", &Url::set_hostname, "", "sc:///p"},
      {"mailto:x", &Url::set_host, "example.com", "mailto:x"},
      {"file://host/p", &Url::set_host, "localhost", "file:///p"},
      {"http://example.com/", &Url::set_port, "8080", "http://example.com:8080/"},
      {"http://example.com:8080/", &Url::set_port, "80", "http://example.com/"},
      {"http://example.com:8080/", &Url::set_port, "", "http://example.com/"},
      {"http://example.com/", &Url::set_port, "8080stuff", "http://example.com:8080/"},
      {"http://example.com/", &Url::set_port, "65536", "http://example.com/"},
      {"http://example.com/", &Url::set_port, "x", "http://example.com/"},
      {"http://example.com/a/b", &Url::set_pathname, "c/../d e", "http://example.com/d%20e"},
      {"http://example.com/a", &Url::set_pathname, "?#", "http://example.com/%3F%23"},
      {"sc:opaque", &Url::set_pathname, "x", "sc:opaque"},
      {"http://example.com/", &Url::set_search, "?a b'", "http://example.com/?a%20b%27"},
      {"sc://h/", &Url::set_search, "a b'", "sc://h/?a%20b'"},
      {"http://example.com/?q", &Url::set_search, "", "http://example.com/"},
      {"http://example.com/", &Url::set_hash, "#a b`", "http://example.com/#a%20b%60"},
      {"http://example.com/#f", &Url::set_hash, "", "http://example.com/"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.href);
    ASSERT_TRUE(url.ok()) << c.href;
    ((*url).*(c.setter))(c.value);
    EXPECT_EQ(url->href(), c.expected) << c.href << " <- " << c.value;
  }
}

TEST(UrlParse, LastSpaceOfAnOpaquePathBeforeQueryOrFragmentIsEncoded) {
  struct Case {
    const char* input;
    const char* href;
    const char* pathname;
  };
  const Case cases[] = {
      {"sc:a  ?q", "sc:a %20?q", "a %20"},
      {"sc:a #f", "sc:a%20#f", "a%20"},
      {"sc: ?q", "sc:%20?q", "%20"},
      {"sc:a b?q", "sc:a b?q", "a b"},
      {"sc:a ?b #c", "sc:a%20?b%20#c", "a%20"},
      {"sc:a   ", "sc:a", "a"},
      {"javascript:var x = #", "javascript:var x =%20#", "var x =%20"},
      {"data:text/plain,a ?x", "data:text/plain,a%20?x", "text/plain,a%20"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.ok()) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
    EXPECT_EQ(url->pathname(), c.pathname) << c.input;
    EXPECT_EQ(parse_href(url->href()), url->href()) << c.input;
  }
}

TEST(UrlSetters, OpaquePathKeepsItsSpacesAcrossQueryAndFragmentChanges) {
  auto url = Url::parse("sc:a b  #f");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->href(), "sc:a b %20#f");
  url->set_hash("");
  EXPECT_EQ(url->href(), "sc:a b %20");
  EXPECT_EQ(parse_href(url->href()), url->href());

  url = Url::parse("sc:x");
  ASSERT_TRUE(url.ok());
  url->set_pathname("ignored");
  EXPECT_EQ(url->href(), "sc:x");

  // A path that ends in spaces (possible only through a state override) gets the "%20" once
  // a query or fragment follows it, as the parser would have written it.
  for (const bool with_query : {false, true}) {
    Url spaced;
    ASSERT_TRUE(Url::parse_with_override("a  ", spaced, UrlState::OpaquePath).ok());
    EXPECT_EQ(spaced.pathname(), "a  ");
    if (with_query) {
      spaced.set_search("q");
      EXPECT_EQ(spaced.href(), ":a %20?q");
      spaced.set_search("r");
      EXPECT_EQ(spaced.pathname(), "a %20");
      spaced.set_search("");
    } else {
      spaced.set_hash("f");
      EXPECT_EQ(spaced.href(), ":a %20#f");
      spaced.set_hash("");
    }
    EXPECT_EQ(spaced.pathname(), "a %20");
  }
}

TEST(UrlSetters, HrefReplacesOnlyOnSuccess) {
  auto url = Url::parse("http://example.com/");
  ASSERT_TRUE(url.ok());
  auto bad = url->set_href("no scheme");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "relative URL without a base");
  EXPECT_EQ(url->href(), "http://example.com/");
  ASSERT_TRUE(url->set_href("https://example.net/x").ok());
  EXPECT_EQ(url->href(), "https://example.net/x");
}

Url parsed(std::string_view text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url.ok()) << text;
  return url ? *url : Url();
}

// The states the URL pattern matcher canonicalises with, each on the kind of URL it uses.
TEST(UrlOverride, SchemeStart) {
  Url url;
  ASSERT_TRUE(Url::parse_with_override("Foo+bar:", url, UrlState::SchemeStart).ok());
  EXPECT_EQ(url.scheme(), "foo+bar");
  EXPECT_FALSE(Url::parse_with_override("1ttp:", url, UrlState::SchemeStart).ok());
  EXPECT_FALSE(Url::parse_with_override("ht tp:", url, UrlState::SchemeStart).ok());
  // A state override never turns a non-special URL into a special one: the parser returns
  // without failure and without a change.
  ASSERT_TRUE(Url::parse_with_override("https:", url, UrlState::SchemeStart).ok());
  EXPECT_EQ(url.scheme(), "foo+bar");

  Url special = parsed("https://dummy.invalid");
  ASSERT_TRUE(Url::parse_with_override("WSS:", special, UrlState::SchemeStart).ok());
  EXPECT_EQ(special.scheme(), "wss");
}

TEST(UrlOverride, HostnameAndPort) {
  Url special = parsed("https://dummy.invalid");
  ASSERT_TRUE(Url::parse_with_override("EXAMPLE.com", special, UrlState::Hostname).ok());
  EXPECT_EQ(special.hostname(), "example.com");
  EXPECT_FALSE(Url::parse_with_override("example.com:8080", special, UrlState::Hostname).ok());
  EXPECT_FALSE(Url::parse_with_override("exa mple", special, UrlState::Hostname).ok());
  EXPECT_FALSE(Url::parse_with_override("", special, UrlState::Hostname).ok());
  ASSERT_TRUE(Url::parse_with_override("[0:0::1]", special, UrlState::Hostname).ok());
  EXPECT_EQ(special.hostname(), "[::1]");
  // The host ends where a path would begin.
  ASSERT_TRUE(Url::parse_with_override("a.example/path", special, UrlState::Hostname).ok());
  EXPECT_EQ(special.hostname(), "a.example");

  Url opaque_host;
  ASSERT_TRUE(Url::parse_with_override("Ex%41mple", opaque_host, UrlState::Hostname).ok());
  EXPECT_EQ(opaque_host.hostname(), "Ex%41mple");
  EXPECT_EQ(opaque_host.host_kind(), orbit::HostKind::Opaque);

  ASSERT_TRUE(Url::parse_with_override("0443", special, UrlState::Port).ok());
  EXPECT_FALSE(special.port().has_value());
  ASSERT_TRUE(Url::parse_with_override("8080", special, UrlState::Port).ok());
  EXPECT_EQ(special.port(), 8080);
  EXPECT_FALSE(Url::parse_with_override("65536", special, UrlState::Port).ok());
  EXPECT_FALSE(Url::parse_with_override("x", special, UrlState::Port).ok());
  EXPECT_EQ(special.port(), 8080);
}

TEST(UrlOverride, PathsQueryAndFragment) {
  Url path = parsed("https://dummy.invalid");
  path.clear_path();
  ASSERT_TRUE(Url::parse_with_override("/a/%2e%2E/b c/./", path, UrlState::PathStart).ok());
  EXPECT_EQ(path.pathname(), "/b%20c/");
  ASSERT_TRUE(Url::parse_with_override("\\x\\..\\y", path, UrlState::PathStart).ok());
  EXPECT_EQ(path.pathname(), "/b%20c//y");

  // Without a state override "?" and "#" would end the path.
  Url plain_path;
  ASSERT_TRUE(Url::parse_with_override("a/?#", plain_path, UrlState::PathStart).ok());
  EXPECT_EQ(plain_path.pathname(), "/a/%3F%23");
  EXPECT_FALSE(plain_path.query().has_value());

  Url opaque;
  ASSERT_TRUE(Url::parse_with_override("a b\x01", opaque, UrlState::OpaquePath).ok());
  EXPECT_EQ(opaque.pathname(), "a b%01");
  EXPECT_TRUE(opaque.has_opaque_path());
  EXPECT_FALSE(Url::parse_with_override("/x", opaque, UrlState::PathStart).ok());
  Url no_base;
  EXPECT_FALSE(Url::parse_with_override("x", no_base, UrlState::Relative).ok());
  EXPECT_FALSE(Url::parse_with_override("x", no_base, UrlState::RelativeSlash).ok());

  Url query = parsed("https://dummy.invalid");
  ASSERT_TRUE(Url::parse_with_override("a b'#c", query, UrlState::Query).ok());
  EXPECT_EQ(query.search(), "?a%20b%27%23c");
  ASSERT_TRUE(Url::parse_with_override("a b`#", query, UrlState::Fragment).ok());
  EXPECT_EQ(query.hash(), "#a%20b%60#");
  Url plain_query;
  ASSERT_TRUE(Url::parse_with_override("a'", plain_query, UrlState::Query).ok());
  EXPECT_EQ(plain_query.search(), "?a'");
}

TEST(UrlOverride, UsernameAndPasswordWithoutAHost) {
  Url user;
  user.assign_username("us er:@");
  user.assign_password("p/w");
  EXPECT_EQ(user.username(), "us%20er%3A%40");
  EXPECT_EQ(user.password(), "p%2Fw");
  // The API setters refuse the same on a URL that cannot carry credentials.
  Url api;
  api.set_username("x");
  EXPECT_EQ(api.username(), "");
}

TEST(UrlParse, OriginAndDefaultPorts) {
  struct Case {
    const char* input;
    const char* origin;
  };
  const Case cases[] = {
      {"https://EXAMPLE.com:443/x", "https://example.com"},
      {"http://example.com:8080/", "http://example.com:8080"},
      {"ws://h:80/", "ws://h"},
      {"ftp://h:21/", "ftp://h"},
      {"file:///etc/passwd", "null"},
      {"orbit://localhost/index.html", "null"},
      {"blob:https://h:444/uuid", "https://h:444"},
      {"data:text/plain,x", "null"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.ok()) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
  }
  EXPECT_EQ(orbit::default_port("https"), 443);
  EXPECT_EQ(orbit::default_port("file"), std::nullopt);
  EXPECT_EQ(orbit::default_port("orbit"), std::nullopt);
  EXPECT_TRUE(orbit::is_special_scheme("wss"));
  EXPECT_FALSE(orbit::is_special_scheme("HTTP"));
  EXPECT_EQ(orbit::percent_decode("%41%zz%4"), "A%zz%4");
}

}  // namespace
