/*
 * Checks window_origin_of on the scheme, host and port it keeps and on the inputs for which it
 * returns "null".
 */
#include <gtest/gtest.h>

#include "orbit/assets.h"

namespace orbit {
namespace {

// The default port 443 is dropped and the host is lowercased, credentials are left out, and data:
// or unparsable addresses give "null".
TEST(WindowOrigin, SchemeHostAndAnyPortThatIsNotTheDefault) {
  const std::pair<const char*, const char*> cases[] = {
      {"orbit://localhost/", "orbit://localhost"},
      {"orbit://localhost/index.html?x#y", "orbit://localhost"},
      {"https://app.halvenor.com", "https://app.halvenor.com"},
      {"https://APP.Halvenor.com:443/path", "https://app.halvenor.com"},
      {"https://app.halvenor.com:8443/", "https://app.halvenor.com:8443"},
      {"http://localhost:3100/x", "http://localhost:3100"},
      {"http://user:pw@example.com/", "http://example.com"},
      {"data:text/html,<p>hi</p>", "null"},
      {"not a url", "null"},
  };
  for (const auto& [address, origin] : cases) EXPECT_EQ(window_origin_of(address), origin) << address;
}

}  // namespace
}  // namespace orbit
