// URL patterns from constructor strings and from dictionaries of components: building one
// either succeeds or fails with a displayable error, and test() and exec() agree on every
// input. Matching runs under the pattern's match limits, so libFuzzer's time-out reports a
// pattern that could hang the caller.
//
// Input, first byte even: "pattern\nbase\ninput" (an empty base means none).
// Input, first byte odd: two bytes saying which of the nine members are present, then the
// members "protocol\nusername\npassword\nhostname\nport\npathname\nsearch\nhash\nbase_url",
// then the input URL, then the nine members of a dictionary input.
// Bit 7 of the first byte asks for ignore_case.
#include "fuzz.h"
#include "orbit/urlpattern.h"

namespace {

using Member = std::optional<std::string> orbit::UrlPatternInit::*;
constexpr Member kMembers[] = {
    &orbit::UrlPatternInit::protocol, &orbit::UrlPatternInit::username, &orbit::UrlPatternInit::password,
    &orbit::UrlPatternInit::hostname, &orbit::UrlPatternInit::port,     &orbit::UrlPatternInit::pathname,
    &orbit::UrlPatternInit::search,   &orbit::UrlPatternInit::hash,     &orbit::UrlPatternInit::base_url,
};

orbit::UrlPatternInit init_from(const std::vector<std::string_view>& parts, size_t first, unsigned present) {
  orbit::UrlPatternInit init;
  for (size_t i = 0; i < 9; ++i)
    if ((present >> i) & 1u && first + i < parts.size()) init.*kMembers[i] = std::string(parts[first + i]);
  return init;
}

void check_agreement(const orbit::UrlPattern& pattern, std::string_view input,
                     std::optional<std::string_view> base) {
  const bool tested = pattern.test(input, base);
  const bool executed = pattern.exec(input, base).has_value();
  FUZZ_CHECK(tested == executed, "test()=%d but exec() %s for \"%.*s\"", tested, executed ? "matched" : "did not",
             static_cast<int>(input.size()), input.data());
  if (auto url = orbit::Url::parse(input); url && !base) {
    FUZZ_CHECK(pattern.test(*url) == tested, "test(Url) differs from test(text)");
    FUZZ_CHECK(pattern.exec(*url).has_value() == tested, "exec(Url) differs from test(text)");
  }
}

void check_agreement(const orbit::UrlPattern& pattern, const orbit::UrlPatternInit& input) {
  const bool tested = pattern.test(input);
  const bool executed = pattern.exec(input).has_value();
  FUZZ_CHECK(tested == executed, "test()=%d but exec() %s for a dictionary input", tested,
             executed ? "matched" : "did not");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  orbit::UrlPatternOptions options;
  options.ignore_case = (data[0] & 0x80) != 0;
  if ((data[0] & 1) == 0) {
    auto parts = fuzz::split_lines(fuzz::as_text(data + 1, size - 1), 3);
    std::optional<std::string_view> base;
    if (parts.size() > 1 && !parts[1].empty()) base = parts[1];
    auto pattern = orbit::UrlPattern::parse(parts[0], base, options);
    if (!pattern) {
      FUZZ_CHECK(!pattern.error().text().empty(), "a refused pattern without a reason");
      return 0;
    }
    if (parts.size() > 2) {
      check_agreement(*pattern, parts[2], std::nullopt);
      check_agreement(*pattern, parts[2], base);
    }
    return 0;
  }
  if (size < 3) return 0;
  const unsigned present = data[1] | (data[2] << 8);
  auto parts = fuzz::split_lines(fuzz::as_text(data + 3, size - 3), 19);
  auto pattern = orbit::UrlPattern::parse(init_from(parts, 0, present), options);
  if (!pattern) {
    FUZZ_CHECK(!pattern.error().text().empty(), "a refused dictionary without a reason");
    return 0;
  }
  if (parts.size() > 9) check_agreement(*pattern, parts[9], std::nullopt);
  if (parts.size() > 10) check_agreement(*pattern, init_from(parts, 10, present >> 7 | present << 2));
  return 0;
}
