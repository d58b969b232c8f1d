#include "lib/navigation_policy.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "context/assets.h"
#include "headless_backend.h"
#include "orbit/log.h"

namespace {

using halvenor::NavDecision;

constexpr std::string_view kWebOrigin = "https://app.halvenor.com";

const char* name_of(NavDecision d) {
  switch (d) {
    case NavDecision::Allow: return "Allow";
    case NavDecision::OpenExternally: return "OpenExternally";
    case NavDecision::Block: return "Block";
  }
  return "?";
}

struct Case {
  const char* address;
  NavDecision expected;
};

void expect_decisions(const std::vector<Case>& cases, std::string_view web_origin) {
  for (const auto& c : cases) {
    auto url = orbit::Url::parse(c.address);
    ASSERT_TRUE(url.ok()) << c.address << ": " << url.error().text();
    EXPECT_STREQ(name_of(halvenor::decide_navigation(*url, web_origin)), name_of(c.expected)) << c.address;
  }
}

TEST(DecideNavigation, TheProductionOriginStaysInTheWindow) {
  expect_decisions(
      {
          {"https://app.halvenor.com", NavDecision::Allow},
          {"https://app.halvenor.com/stations/st-1?tab=alerts#top", NavDecision::Allow},
          {"https://app.halvenor.com:443/alerts", NavDecision::Allow},     // default port dropped
          {"HTTPS://APP.Halvenor.COM/", NavDecision::Allow},               // lower-cased by the parser
          {"https://user:secret@app.halvenor.com/", NavDecision::Allow},   // credentials not looked at
          {"https://app.halvenor.com:8443/", NavDecision::OpenExternally},
          {"https://app.halvenor.com:0443/", NavDecision::Allow},
          {"http://app.halvenor.com/", NavDecision::OpenExternally},
          {"http://app.halvenor.com:443/", NavDecision::OpenExternally},
          {"https://app.halvenor.com./", NavDecision::OpenExternally},
          {"https://app.halvenor.com.evil.example/", NavDecision::OpenExternally},
          {"https://evilapp.halvenor.com/", NavDecision::OpenExternally},
          {"https://app.halvenor.com@evil.example/", NavDecision::OpenExternally},
          {"https://evil.example/?next=https://app.halvenor.com", NavDecision::OpenExternally},
          {"wss://app.halvenor.com/", NavDecision::Block},
          {"blob:https://app.halvenor.com/6e1f0b3c", NavDecision::Block},
      },
      kWebOrigin);
}

TEST(DecideNavigation, LocalPagesAndAboutStayInTheWindow) {
  expect_decisions(
      {
          {"orbit://localhost/", NavDecision::Allow},
          {"orbit://localhost/logo.png", NavDecision::Allow},
          {"orbit://elsewhere/x?y", NavDecision::Allow},
          {"orbit:opaque", NavDecision::Allow},
          {"about:blank", NavDecision::Allow},
          {"about:srcdoc", NavDecision::Allow},
          {"about:config", NavDecision::Allow},
          {"http://orbit.localhost/", NavDecision::Allow},
          {"https://orbit.localhost:8443/index.html?x#y", NavDecision::Allow},
          {"http://ORBIT.LOCALHOST:80/", NavDecision::Allow},
          {"http://orbit.localhost.evil.example/", NavDecision::OpenExternally},
          {"http://x.orbit.localhost/", NavDecision::OpenExternally},
          {"orbits://localhost/", NavDecision::Block},
          {"ws://orbit.localhost/", NavDecision::Block},
      },
      kWebOrigin);
}

TEST(DecideNavigation, OtherWebPhoneAndMailGoToTheSystem) {
  expect_decisions(
      {
          {"https://example.com/path?q=1", NavDecision::OpenExternally},
          {"http://localhost:3100/", NavDecision::OpenExternally},  // the development origin
          {"http://127.0.0.1/", NavDecision::OpenExternally},
          {"https://[::1]:8080/", NavDecision::OpenExternally},
          {"mailto:ops@example.com?subject=alert", NavDecision::OpenExternally},
          {"MAILTO:ops@example.com", NavDecision::OpenExternally},
          {"tel:+15550100", NavDecision::OpenExternally},
      },
      kWebOrigin);
}

TEST(DecideNavigation, EverythingElseIsBlocked) {
  expect_decisions(
      {
          {"file:///etc/passwd", NavDecision::Block},
          {"data:text/html,<b>x</b>", NavDecision::Block},
          {"javascript:alert(1)", NavDecision::Block},
          {"halvenor://alerts", NavDecision::Block},
          {"mail:ops@example.com", NavDecision::Block},     // no prefix matching
          {"telnet://example.com/", NavDecision::Block},
          {"httpx://example.com/", NavDecision::Block},
          {"ftp://example.com/", NavDecision::Block},
          {"intent://x#Intent;end", NavDecision::Block},
      },
      kWebOrigin);
}

TEST(DecideNavigation, TheWebOriginIsTheArgument) {
  expect_decisions(
      {
          {"http://localhost:3100/settings", NavDecision::Allow},
          {"http://localhost/", NavDecision::OpenExternally},
          {"https://app.halvenor.com/", NavDecision::OpenExternally},
      },
      "http://localhost:3100");
}

// The policy itself, on the headless backend: what it opens and what it logs.
class NavigationPolicyTest : public ::testing::Test {
 protected:
  struct Line {
    orbit::log::Level level;
    std::string target, message;
  };

  void SetUp() override {
    orbit::log::install(
        [this](orbit::log::Level level, std::string_view target, std::string_view message) {
          std::lock_guard lock(m_mutex);
          m_log.push_back({level, std::string(target), std::string(message)});
        },
        orbit::log::Level::Info);
    auto context = halvenor::build_app_context(halvenor::make_asset_provider());
    ASSERT_TRUE(context) << context.error().message;
    auto harness = orbit::headless::Harness::start([](orbit::Builder&) {}, std::move(*context));
    ASSERT_TRUE(harness) << harness.error().message;
    m_harness = std::move(*harness);
  }
  void TearDown() override {
    m_harness.reset();
    orbit::log::uninstall();
  }

  // Runs the policy on the main thread, as the platform does.
  bool navigate(const char* address) {
    auto url = orbit::Url::parse(address);
    EXPECT_TRUE(url.ok()) << address;
    bool result = true;
    m_harness->app().run_on_main([&] { result = halvenor::navigation_policy(m_harness->app(), *url); });
    return result;
  }

  std::vector<Line> log() {
    std::lock_guard lock(m_mutex);
    return m_log;
  }

  orbit::headless::HeadlessBackend& backend() { return m_harness->backend(); }

  std::unique_ptr<orbit::headless::Harness> m_harness;
  std::mutex m_mutex;
  std::vector<Line> m_log;
};

TEST_F(NavigationPolicyTest, AllowedAddressesAreNeitherOpenedNorLogged) {
  EXPECT_TRUE(navigate("https://app.halvenor.com/alerts"));
  EXPECT_TRUE(navigate("orbit://localhost/"));
  EXPECT_TRUE(navigate("about:blank"));
  EXPECT_TRUE(navigate("http://orbit.localhost:1234/x"));
  EXPECT_TRUE(backend().opened().empty());
  EXPECT_TRUE(log().empty());
}

TEST_F(NavigationPolicyTest, OutsideAddressesOpenWholeAndLogSchemeAndHostOnly) {
  EXPECT_FALSE(navigate("https://Example.com:8443/private/path?token=abc#frag"));
  EXPECT_FALSE(navigate("mailto:ops@example.com?subject=x"));
  EXPECT_FALSE(navigate("tel:+15550100"));
  EXPECT_EQ(backend().opened(), (std::vector<std::string>{"https://example.com:8443/private/path?token=abc#frag",
                                                          "mailto:ops@example.com?subject=x", "tel:+15550100"}));
  auto lines = log();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, orbit::log::Level::Info);
    EXPECT_EQ(line.target, "halvenor_desktop_lib");
  }
  EXPECT_EQ(lines[0].message, "nav → системный обработчик: https://example.com");
  EXPECT_EQ(lines[1].message, "nav → системный обработчик: mailto://");
  EXPECT_EQ(lines[2].message, "nav → системный обработчик: tel://");
}

TEST_F(NavigationPolicyTest, AFailedOpenerIsLoggedAndTheNavigationStaysRefused) {
  backend().set_open_external_error("no handler for https");
  EXPECT_FALSE(navigate("https://example.com/"));
  auto lines = log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, orbit::log::Level::Info);
  EXPECT_EQ(lines[1].level, orbit::log::Level::Warn);
  EXPECT_EQ(lines[1].target, "halvenor_desktop_lib");
  EXPECT_EQ(lines[1].message, "не открылся внешний обработчик: no handler for https");
}

TEST_F(NavigationPolicyTest, BlockedSchemesAreLoggedByNameAndNothingOpens) {
  EXPECT_FALSE(navigate("file:///Users/someone/secret.txt"));
  EXPECT_FALSE(navigate("halvenor://stations/st-1"));
  EXPECT_FALSE(navigate("data:text/html,hello"));
  EXPECT_TRUE(backend().opened().empty());
  auto lines = log();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, orbit::log::Level::Warn);
  EXPECT_EQ(lines[0].target, "halvenor_desktop_lib");
  EXPECT_EQ(lines[0].message, "nav заблокирована: схема file");
  EXPECT_EQ(lines[1].message, "nav заблокирована: схема halvenor");
  EXPECT_EQ(lines[2].message, "nav заблокирована: схема data");
}

}  // namespace
