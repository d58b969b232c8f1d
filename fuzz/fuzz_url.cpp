// The URL parser: every parsed URL serialises to a text that parses back to the same URL,
// and every setter leaves a URL that does the same.
//
// Input: "url\nbase\nsetter value"; the first byte of the third line picks the setter.
#include "fuzz.h"
#include "orbit/url.h"

namespace {

void check_round_trip(const orbit::Url& url, const char* after) {
  const std::string href = url.href();
  auto again = orbit::Url::parse(href);
  FUZZ_CHECK(again.ok(), "after %s: href \"%s\" does not parse: %s", after, href.c_str(),
             again.ok() ? "" : again.error().text().c_str());
  FUZZ_CHECK(again->href() == href, "after %s: \"%s\" reparses as \"%s\"", after, href.c_str(),
             again->href().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::split_lines(fuzz::as_text(data, size), 3);
  std::optional<orbit::Url> base;
  if (parts.size() > 1) {
    auto b = orbit::Url::parse(parts[1]);
    if (b) base = *b;
  }
  auto url = orbit::Url::parse(parts[0], base ? &*base : nullptr);
  if (!url) return 0;
  check_round_trip(*url, "parse");
  (void)url->origin();
  if (parts.size() < 3 || parts[2].empty()) return 0;

  const std::string_view value = parts[2].substr(1);
  static const char* const kSetters[] = {"href", "protocol", "username", "password", "host",
                                         "hostname", "port", "pathname", "search", "hash"};
  const unsigned which = static_cast<unsigned char>(parts[2][0]) % 10;
  switch (which) {
    case 0: (void)url->set_href(value); break;
    case 1: url->set_protocol(value); break;
    case 2: url->set_username(value); break;
    case 3: url->set_password(value); break;
    case 4: url->set_host(value); break;
    case 5: url->set_hostname(value); break;
    case 6: url->set_port(value); break;
    case 7: url->set_pathname(value); break;
    case 8: url->set_search(value); break;
    case 9: url->set_hash(value); break;
  }
  check_round_trip(*url, kSetters[which]);
  return 0;
}
