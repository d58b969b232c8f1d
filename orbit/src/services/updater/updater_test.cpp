/*
 * Tests the updater service end to end against an in-process HTTPS server, checking error texts,
 * request counts and headers, logged errors, elapsed time and peak memory. A global environment
 * builds the certificates and signing keys once, points SSL_CERT_FILE at the trusted CA, clears
 * the proxy variables and installs a log sink that appends every record to a mutex-guarded list.
 * Each UpdaterTest gets a fresh temp directory, a fake installed bundle whose executable prints
 * "old", and its own server. Its builder() and check() helpers configure and run a check with
 * short time-outs. DownloadTest adds found(), which serves a manifest that points at a published
 * package and returns the resulting Update for the download and install tests.
 */
#include "orbit/services/updater.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "orbit/log.h"
#include "testing/fixtures.h"
#include "testing/https_server.h"

namespace orbit {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;

// One captured log call. Target and message arrive as string_views and are copied into owned
// strings, so a record stays valid after the sink returns.
struct Record {
  log::Level level;
  std::string target;
  std::string message;
};

// Made once: the CA that the whole test binary trusts, a server certificate from it, a
// server certificate from a CA that nobody trusts, and two minisign key pairs.
struct Shared {
  TempDir dir;
  testing::TestCertificates trusted = testing::make_test_certificates(dir.path(), "trusted");
  testing::TestCertificates untrusted = testing::make_test_certificates(dir.path(), "untrusted");
  testing::MinisignKey key = testing::make_minisign_key(dir.path(), "updates");
  testing::MinisignKey other_key = testing::make_minisign_key(dir.path(), "other");
  // Guards records: the sink appends to it, and the tests read or clear it, each time under this
  // lock.
  std::mutex mutex;
  std::vector<Record> records;
};
// Null until Environment::SetUp runs and freed in TearDown. Every fixture reads it, including the
// server member's initializer, so it needs the global environment to be set up before any test.
Shared* shared = nullptr;

class Environment : public ::testing::Environment {
 public:
  // Runs once for the whole binary, before any test. Everything it changes stays in force for
  // every test.
  void SetUp() override {
    shared = new Shared();
    ::setenv("SSL_CERT_FILE", shared->trusted.ca.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    // Clears proxy settings inherited from the shell, so requests go straight to the local server.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
    // One sink for the whole binary. Tests filter the records afterwards by level and target
    // instead of installing their own sink.
    log::install(
        [](log::Level level, std::string_view target, std::string_view message) {
          std::lock_guard lock(shared->mutex);
          shared->records.push_back({level, std::string(target), std::string(message)});
        },
        log::Level::Debug);
  }
  // The sink dereferences shared, so it is removed before shared is deleted. In the other order a
  // late log call would write into freed memory.
  void TearDown() override {
    log::uninstall();
    delete shared;
  }
};
// Registers the environment during static initialization. Google Test takes ownership of the
// object, and the returned pointer is kept only so the call runs.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Joins every header as a "name: value" line. It is used only as a failure message, so a wrong
// header count shows what was actually sent.
std::string header_names(const TestRequest& request) {
  std::string names;
  for (const auto& [name, value] : request.headers) names += name + ": " + value + "\n";
  return names;
}

// Builds a release JSON with a single platform entry, keyed by the first of the fallback targets
// that the updater looks for (see NewerReleaseWithoutThisPlatformFails).
std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return json{{"version", version}, {"notes", "n"}, {"pub_date", "2024-05-01T12:00:00Z"},
              {"platforms", {{"darwin-x86_64-app", {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Clears the records so each test sees only its own log calls. The bundle starts with an
  // executable that prints "old", which installed_marker compares against after each install
  // attempt.
  void SetUp() override {
    std::lock_guard lock(shared->mutex);
    shared->records.clear();
    bundle = dir.path() / "Applications" / "Halvenor.app";
    testing::make_fake_bundle(bundle, "halvenor", "#!/bin/sh\necho old\n");
    temp = dir.path() / "tmp";
    fs::create_directories(temp);
  }

  // An empty pubkey selects the shared updates key. The executable sits under the bundle's
  // Contents/MacOS, so the builder derives the bundle as the installation path. The one-second
  // low-speed time makes stalled transfers end within seconds.
  UpdaterBuilder builder(std::vector<std::string> endpoints, const std::string& pubkey = "") const {
    UpdaterBuilder b(UpdaterConfig{std::move(endpoints), pubkey.empty() ? shared->key.public_key_base64 : pubkey},
                     *SemVer::parse("0.1.0"));
    UpdaterTimeouts timeouts;
    timeouts.connect_timeout = std::chrono::seconds(5);
    timeouts.low_speed_time = std::chrono::seconds(1);
    b.executable_path(bundle / "Contents" / "MacOS" / "halvenor").temp_dir(temp).timeouts(timeouts);
    return b;
  }

  // A build failure is returned as the check's own error, so a test can assert on either through
  // one result.
  Result<std::optional<Update>> check(std::vector<std::string> endpoints) const {
    auto checker = builder(std::move(endpoints)).build();
    if (!checker) return checker.error();
    return checker->check();
  }

  // Returns a copy taken under the lock, so callers can iterate without holding the mutex.
  static std::vector<Record> records() {
    std::lock_guard lock(shared->mutex);
    return shared->records;
  }
  // Keeps only the messages logged at Error level under the updater's own target.
  static std::vector<std::string> errors_of_the_service() {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.level == log::Level::Error && r.target == kUpdaterLogTarget) out.push_back(r.message);
    return out;
  }

  // A signed package whose bundle says `marker`; served at /pkg.tar.gz.
  std::string publish_package(const std::string& marker, bool legacy = false) {
    // The package is packed from a separate temp directory, so the installed bundle in dir is not
    // touched.
    TempDir content;
    testing::make_fake_bundle(content.path(), "halvenor", "#!/bin/sh\necho " + marker + "\n");
    package = std::make_shared<std::vector<uint8_t>>(testing::pack_folder(content.path(), "Halvenor.app"));
    // The package is written to disk only so it can be signed. With legacy set, sign_file produces
    // the older signature form.
    fs::path file = dir.path() / "pkg.tar.gz";
    testing::write_file(file, std::string(package->begin(), package->end()));
    std::string signature = testing::sign_file(shared->key, file, legacy);
    // The route holds its own copy of the shared pointer, so the served bytes stay alive even if a
    // later call replaces package.
    auto served = package;
    server.route("/pkg.tar.gz", [served](const TestRequest&) { return TestResponse::bytes(served); });
    return signature;
  }

  // Returns the bundle's executable script. "old" means no install has replaced it.
  std::string installed_marker() const {
    return testing::read_file(bundle / "Contents" / "MacOS" / "halvenor");
  }

  TempDir dir;
  fs::path bundle;
  fs::path temp;
  // A fresh server per test, so routes and request counts start empty. It trusts nothing but
  // relies on the certificate of the CA that SSL_CERT_FILE names.
  HttpsServer server{shared->trusted.certificate, shared->trusted.key};
  std::shared_ptr<std::vector<uint8_t>> package;
};

TEST_F(UpdaterTest, BuilderRefusesInsecureOrMissingEndpointsAndAPathOutsideABundle) {
  // With no endpoints configured, setting a plain-http endpoint is refused by endpoints() itself,
  // before build.
  auto b = builder({});
  auto http = b.endpoints({*Url::parse("http://updates.example/latest.json")});
  ASSERT_FALSE(http.ok());
  EXPECT_EQ(http.error().text(), "The configured updater endpoint must use a secure protocol like `https`.");

  auto none = builder({}).build();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "Updater does not have any endpoints set.");

  // An executable outside any bundle gives build no directory to install into.
  auto outside = builder({server.url("/latest.json")}).executable_path("/usr/bin/halvenor").build();
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().text(), "Failed to determine updater package extract path.");

  // The replacement leaves exactly one endpoint, so endpoints() replaces the configured list
  // rather than appending to it.
  auto replaced = builder({"https://updates.example/latest.json"});
  ASSERT_TRUE(replaced.endpoints({*Url::parse(server.url("/x"))}).ok());
  auto checker = replaced.build();
  ASSERT_TRUE(checker.ok());
  ASSERT_EQ(checker->endpoints().size(), 1u);
  EXPECT_EQ(checker->endpoints()[0].href(), server.url("/x"));
  EXPECT_EQ(checker->installation_path(), bundle);

  // from_json rejects a non-https endpoint and a missing pubkey, and accepts the pair once both
  // are valid.
  EXPECT_FALSE(UpdaterConfig::from_json(ordered_json{{"endpoints", {"http://a/b"}}, {"pubkey", "k"}}).ok());
  EXPECT_FALSE(UpdaterConfig::from_json(ordered_json{{"endpoints", {"https://a/b"}}}).ok());
  EXPECT_TRUE(UpdaterConfig::from_json(ordered_json{{"endpoints", {"https://a/b"}}, {"pubkey", "k"}}).ok());
}

TEST_F(UpdaterTest, CheckSendsOnlyAcceptAndUserAgentToTheSubstitutedAddress) {
  // The route is the template after substitution: {{target}} becomes darwin, {{arch}} becomes
  // x86_64 and {{current_version}} becomes the builder's 0.1.0.
  server.route("/feed/darwin/x86_64/0.1.0", [](const TestRequest&) { return TestResponse::text(204, "No Content", ""); });
  auto result = check({server.url("/feed/{{target}}/{{arch}}/{{current_version}}")});
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_FALSE(result->has_value());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/feed/darwin/x86_64/0.1.0");
  // Besides them only Host and HTTP/1.1's own Connection header, which the HTTP stack always sends.
  ASSERT_EQ(requests[0].headers.size(), 4u) << header_names(requests[0]);
  EXPECT_EQ(requests[0].header("Connection"), "Keep-Alive");
  // Host carries the port, because the server listens on an ephemeral port rather than on 443.
  EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "orbit-updater/0.1.0");
}

TEST_F(UpdaterTest, NoContentEndsTheCheckWithoutAskingFurtherEndpoints) {
  // Only /a is routed. The count of one shows that 204 ends the check as "no update" without
  // reaching /b.
  server.route("/a", [](const TestRequest&) { return TestResponse::text(204, "No Content", ""); });
  auto result = check({server.url("/a"), server.url("/b")});
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(UpdaterTest, UnsuccessfulStatusesFailWithTheNoValidReleaseText) {
  server.route("/a", [](const TestRequest&) { return TestResponse::text(404, "Not Found", "nope"); });
  // Both endpoints fail, each is logged once, and the caller gets only the generic text. The
  // status details are not passed on.
  server.route("/b", [](const TestRequest&) { return TestResponse::text(500, "Internal Server Error", "{}"); });
  auto result = check({server.url("/a"), server.url("/b")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(errors_of_the_service(),
            (std::vector<std::string>{"update endpoint did not respond with a successful status code",
                                      "update endpoint did not respond with a successful status code"}));
}

TEST_F(UpdaterTest, BodyThatIsNotJsonFailsTheCheckAtOnce) {
  // Unlike an invalid manifest, a body that is not JSON stops the check, even though /b would
  // answer 204.
  server.route("/a", [](const TestRequest&) { return TestResponse::text(200, "OK", "<html>"); });
  server.route("/b", [](const TestRequest&) { return TestResponse::text(204, "No Content", ""); });
  auto result = check({server.url("/a"), server.url("/b")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text().rfind("error decoding response body: ", 0), 0u) << result.error().text();
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(UpdaterTest, InvalidManifestIsLoggedAndTheNextEndpointAsked) {
  // The manifest lacks platforms, so deserializing fails on the missing url. The updater logs this
  // and moves on to /good.
  server.route("/bad", [](const TestRequest&) { return TestResponse::text(200, "OK", R"({"version":"0.2.0"})"); });
  server.route("/good", [](const TestRequest&) {
    return TestResponse::text(200, "OK", manifest("0.2.0", "https://127.0.0.1/p.tar.gz", "sig"));
  });
  auto found = check({server.url("/bad"), server.url("/good")});
  ASSERT_TRUE(found.ok()) << found.error().text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.2.0");
  // current_version comes from the builder's 0.1.0, not from the manifest.
  EXPECT_EQ((*found)->current_version, "0.1.0");
  EXPECT_EQ((*found)->notes, "n");
  EXPECT_EQ((*found)->pub_date, "2024-05-01T12:00:00Z");
  EXPECT_EQ((*found)->download_url, "https://127.0.0.1/p.tar.gz");
  EXPECT_EQ((*found)->signature, "sig");
  // target names the platform key that was matched in the manifest.
  EXPECT_EQ((*found)->target, "darwin-x86_64-app");
  EXPECT_EQ(errors_of_the_service(),
            (std::vector<std::string>{
                "failed to deserialize update response: the `url` field was not set on the updater response"}));

  // Alone, the invalid manifest is the check's error.
  auto failed = check({server.url("/bad")});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "the `url` field was not set on the updater response");
}

TEST_F(UpdaterTest, OnlyAGreaterVersionIsAnUpdate) {
  // A leading v is accepted. An equal version is no update, and a pre-release of the same version
  // ranks lower. The test expects build metadata to count as newer, although SemVer precedence
  // ignores it.
  const std::pair<const char*, bool> cases[] = {
      {"v0.2.0", true}, {"0.1.0", false}, {"0.1.0-rc.1", false}, {"0.1.0+build.7", true}, {"0.0.9", false},
  };
  for (const auto& [version, newer] : cases) {
    std::string body = manifest(version, "https://127.0.0.1/p", "s");
    server.route("/m", [body](const TestRequest&) { return TestResponse::text(200, "OK", body); });
    auto result = check({server.url("/m")});
    ASSERT_TRUE(result.ok()) << version << ": " << result.error().text();
    EXPECT_EQ(result->has_value(), newer) << version;
  }
}

TEST_F(UpdaterTest, NewerReleaseWithoutThisPlatformFails) {
  server.route("/m", [](const TestRequest&) {
    // The version is newer, but only a linux key is present, so neither darwin fallback matches
    // and the check fails instead of returning no update.
    return TestResponse::text(
        200, "OK", R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://a/p","signature":"s"}}})");
  });
  auto result = check({server.url("/m")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(),
            "None of the fallback platforms `[\"darwin-x86_64-app\", \"darwin-x86_64\"]` were found in the response "
            "`platforms` object");
}

TEST_F(UpdaterTest, RequestFailuresAreRememberedAsTheLastError) {
  // A port that was just free: nobody listens there.
  std::string closed;
  {
    // The server is destroyed at the end of the block, which leaves a URL on a port with no
    // listener.
    HttpsServer gone(shared->trusted.certificate, shared->trusted.key);
    closed = gone.url("/latest.json");
  }
  server.route("/404", [](const TestRequest&) { return TestResponse::text(404, "Not Found", ""); });
  auto result = check({closed, server.url("/404")});
  ASSERT_FALSE(result.ok());
  auto errors = errors_of_the_service();
  // Two errors are logged: the refused connection and the 404.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("failed to check for updates: ", 0), 0u) << errors[0];
  // The check returns the connection error from the first endpoint, although the 404 came later.
  // The status failure is logged but does not replace the remembered request error.
  EXPECT_EQ(errors[0], "failed to check for updates: " + result.error().text());
}

TEST_F(UpdaterTest, ServerCertificateMustChainToTheTrustStore) {
  // This server's certificate chains to the CA that SSL_CERT_FILE does not name.
  HttpsServer stranger(shared->untrusted.certificate, shared->untrusted.key);
  stranger.route("/m", [](const TestRequest&) { return TestResponse::text(204, "No Content", ""); });
  auto result = check({stranger.url("/m")});
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().text().find("certificate"), std::string::npos) << result.error().text();
  // The name must match too: the certificate is for 127.0.0.1 and localhost only.
  server.route("/m", [](const TestRequest&) { return TestResponse::text(204, "No Content", ""); });
  // Same server and certificate, but the host name is not among the names the certificate covers.
  auto wrong_name = check({"https://127.0.0.2:" + std::to_string(server.port()) + "/m"});
  EXPECT_FALSE(wrong_name.ok());
}

TEST_F(UpdaterTest, RedirectToPlainHttpIsRefused) {
  server.route("/m", [this](const TestRequest&) {
    auto response = TestResponse::text(302, "Found", "");
    response.headers.emplace_back("Location", "http://127.0.0.1:" + std::to_string(server.port()) + "/plain");
    return response;
  });
  auto result = check({server.url("/m")});
  ASSERT_FALSE(result.ok());
  // Only the first request arrives: the updater refuses the plain-http Location without connecting
  // to it.
  EXPECT_EQ(server.request_count(), 1u);
}

// Redirects are followed hop by hop, each with the same two headers, as long as every hop
// stays on https; ten at most.
TEST_F(UpdaterTest, RedirectsAreFollowedOnlyToHttpsAddresses) {
  // Absolute origin of the local server, used to build redirect targets.
  const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
  auto redirect = [](int status, std::string to) {
    return [status, to](const TestRequest&) {
      auto response = TestResponse::text(status, "Redirect", "moved");
      response.headers.emplace_back("Location", to);
      return response;
    };
  };
  server.route("/end", [](const TestRequest&) { return TestResponse::text(204, "No Content", ""); });
  // A relative Location resolves against /relative to /end.
  server.route("/relative", redirect(302, "end"));
  server.route("/absolute", redirect(301, origin + "/relative"));
  // 303 with a query string. The success check below compares only the target's /end prefix for
  // this reason.
  server.route("/see-other", redirect(303, "/end?x=1"));
  server.route("/temporary", redirect(307, "/end"));
  server.route("/permanent", redirect(308, "/end"));
  server.route("/then-plain", redirect(302, "http://127.0.0.1:" + std::to_string(server.port()) + "/end"));
  // The first hop stays on https and is followed. The second hop goes to plain http and is
  // refused, which makes two requests.
  server.route("/via-https-to-plain", redirect(302, "/then-plain"));
  server.route("/scheme-relative", redirect(302, "//127.0.0.1:" + std::to_string(server.port()) + "/end"));
  // Redirects to itself. Eleven requests arrive (the first plus ten followed hops) before the
  // limit error.
  server.route("/loop", redirect(302, "/loop"));
  struct Case {
    const char* path;
    bool ok;
    std::size_t requests;
    std::string error;  // "" when any error will do
  };
  const Case cases[] = {
      {"/relative", true, 2, ""},
      {"/absolute", true, 3, ""},
      {"/see-other", true, 2, ""},
      {"/temporary", true, 2, ""},
      {"/permanent", true, 2, ""},
      {"/scheme-relative", true, 2, ""},
      {"/then-plain", false, 1, "refused to follow a redirect to an address that is not https"},
      {"/via-https-to-plain", false, 2, "refused to follow a redirect to an address that is not https"},
      {"/loop", false, 11, "more than 10 redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Requests are counted from this mark, because the server keeps counting across the cases of
    // one test.
    std::size_t before = server.request_count();
    auto result = check({server.url(c.path)});
    EXPECT_EQ(result.ok(), c.ok) << (result.ok() ? "" : result.error().text());
    if (!c.ok && !c.error.empty()) {
      EXPECT_EQ(result.error().text(), c.error);
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size() - before, c.requests);
    for (std::size_t i = before; i < requests.size(); ++i) {
      // Every hop, not only the first, carries just the four headers.
      EXPECT_EQ(requests[i].headers.size(), 4u) << header_names(requests[i]);
      EXPECT_EQ(requests[i].header("Accept"), "application/json");
      EXPECT_EQ(requests[i].header("User-Agent"), "orbit-updater/0.1.0");
    }
    if (c.ok) {
      EXPECT_EQ(requests.back().target.rfind("/end", 0), 0u) << requests.back().target;
    }
  }
}

// A server that takes the connection and never answers the TLS handshake is given the
// connect time-out, not the low-speed time.
TEST_F(UpdaterTest, SilentServerEndsTheCheckAfterTheConnectTimeOut) {
  // The address is zero-initialized, so port 0 lets the kernel pick a free port, which getsockname
  // then reads back.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The kernel completes TCP handshakes into the backlog without accept. The client connects, but
  // no TLS answer ever comes.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/latest.json";

  UpdaterTimeouts timeouts;
  // The low-speed time is set well above the bounds below. Ending between 1.5 and 5 seconds shows
  // the connect time-out was applied to the handshake.
  timeouts.connect_timeout = std::chrono::milliseconds(1500);
  timeouts.low_speed_time = std::chrono::seconds(30);
  auto checker = builder({url}).timeouts(timeouts).build();
  ASSERT_TRUE(checker.ok());
  auto started = std::chrono::steady_clock::now();
  auto result = checker->check();
  auto took = std::chrono::steady_clock::now() - started;
  ::close(listener);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "Connection timed out after 1500 milliseconds");
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// SSL_CERT_FILE names the certificates that are trusted instead of the system's; a file that
// cannot be read fails the request with a text that says so, rather than trusting anything.
TEST_F(UpdaterTest, TrustedCertificatesComeFromSslCertFile) {
  server.route("/m", [](const TestRequest&) { return TestResponse::text(204, "No Content", ""); });
  // Its destructor restores the trusted CA even when an ASSERT returns early, so later tests still
  // trust the server.
  struct Restore {
    ~Restore() { ::setenv("SSL_CERT_FILE", shared->trusted.ca.c_str(), 1); }
  } restore;
  ::setenv("SSL_CERT_FILE", (dir.path() / "missing.pem").c_str(), 1);
  auto missing = check({server.url("/m")});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().rfind("could not read the trusted certificates of SSL_CERT_FILE", 0), 0u)
      << missing.error().text();

  // The other CA's certificate trusts the other server only.
  ::setenv("SSL_CERT_FILE", shared->untrusted.ca.c_str(), 1);
  auto refused = check({server.url("/m")});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("not signed by a trusted certificate authority"), std::string::npos)
      << refused.error().text();
  // Zero requests: the TLS handshake fails before any HTTP request reaches the server.
  EXPECT_EQ(server.request_count(), 0u);

  ::setenv("SSL_CERT_FILE", shared->trusted.ca.c_str(), 1);
  auto trusted = check({server.url("/m")});
  EXPECT_TRUE(trusted.ok()) << trusted.error().text();
}

TEST_F(UpdaterTest, HungServerEndsTheCheckWithAnError) {
  server.route("/slow", [](const TestRequest&) {
    auto response = TestResponse::text(204, "No Content", "");
    // Holds the answer for thirty seconds. With the one-second low-speed time from builder(), the
    // check should end well under ten seconds.
    response.delay = std::chrono::seconds(30);
    return response;
  });
  auto started = std::chrono::steady_clock::now();
  auto result = check({server.url("/slow")});
  ASSERT_FALSE(result.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // Exactly one error is logged for the single endpoint.
  EXPECT_EQ(errors_of_the_service().size(), 1u);
}

// A broken or hostile feed: one that stalls or closes in the middle of the body, one whose
// body does not end, and one that announces more than the limit. Each check ends with its
// error within the time-outs, and memory stays bounded whatever the server sends.
TEST_F(UpdaterTest, FeedFaultsEndTheCheckWithTheirErrorInBoundedTimeAndMemory) {
  // The 4096-byte signature makes the body long enough that faults at byte 1000 land inside it.
  std::string whole = manifest("0.2.0", "https://127.0.0.1/p.tar.gz", std::string(4096, 's'));
  auto body = std::make_shared<const std::vector<uint8_t>>(whole.begin(), whole.end());
  // 64 KiB of spaces, which repeat_up_to resends up to 64 MiB, far beyond the manifest limit.
  auto endless = std::make_shared<const std::vector<uint8_t>>(64 * 1024, ' ');
  const std::string limit = std::to_string(kMaxManifestBytes);
  struct Case {
    const char* what;
    std::function<void(TestResponse&)> fault;
    std::string error;  // "" when the HTTP stack's text is the error
  };
  const Case cases[] = {
      {"stalls mid-body", [](TestResponse& r) { r.stall_after = 1000; }, ""},
      {"closes mid-body", [](TestResponse& r) { r.close_after = 1000; }, ""},
      {"body without end",
       [&](TestResponse& r) {
         r.body = endless;
         r.repeat_up_to = uint64_t{64} << 20;
       },
       "the update response is longer than the limit of " + limit + " bytes"},
      {"announces too much",
       [&](TestResponse& r) {
         r.body = endless;
         r.repeat_up_to = uint64_t{64} << 20;
         // The announced length is one over the limit, which should be refused from the header
         // alone.
         r.announced_length = kMaxManifestBytes + 1;
       },
       "the update response is " + std::to_string(kMaxManifestBytes + 1) + " bytes long, more than the limit of " +
           limit + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Records are cleared per case, so the single-error check below sees only this case's log.
      std::lock_guard lock(shared->mutex);
      shared->records.clear();
    }
    // The route captures c by reference. That is sound only because the route is used during this
    // iteration's check and replaced in the next.
    server.route("/m", [&](const TestRequest&) {
      auto response = TestResponse::bytes(body);
      c.fault(response);
      return response;
    });
    // The peak is reset before the check, so the difference measures growth during this request
    // only.
    testing::reset_peak_resident();
    uint64_t resident = testing::peak_resident_bytes();
    auto started = std::chrono::steady_clock::now();
    auto result = check({server.url("/m")});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(result.error().text(), c.error);
    }
    EXPECT_EQ(errors_of_the_service(), std::vector<std::string>{"failed to check for updates: " + result.error().text()});
    // The test's low-speed time is one second: a stall ends the request within two.
    EXPECT_LT(took, std::chrono::seconds(15));
    // The peak can fall below the first reading when pages are returned in between.
    const uint64_t peak = testing::peak_resident_bytes();
    // Growth must stay under 16 MiB while the server can send up to 64 MiB. This shows the body is
    // not buffered without bound.
    EXPECT_LT(peak > resident ? peak - resident : 0, uint64_t{16} << 20) << "memory grew with the body";
  }
}

class DownloadTest : public UpdaterTest {
 protected:
  // Serves a 0.2.0 manifest at /latest.json that points at path, and checks it against version
  // 0.1.0. A build or check failure is returned as the error, and a check that finds nothing
  // becomes "no update".
  Result<Update> found(const std::string& signature, const std::string& path = "/pkg.tar.gz",
                       const std::string& pubkey = "") {
    std::string body = manifest("0.2.0", server.url(path), signature);
    server.route("/latest.json", [body](const TestRequest&) { return TestResponse::text(200, "OK", body); });
    auto checker = builder({server.url("/latest.json")}, pubkey).build();
    if (!checker) return checker.error();
    auto result = checker->check();
    if (!result) return result.error();
    if (!result->has_value()) return make_error("no update");
    return std::move(**result);
  }
};

TEST_F(DownloadTest, DownloadsWithProgressAndInstallsAPrehashedPackage) {
  auto update = found(publish_package("new"));
  ASSERT_TRUE(update.ok()) << update.error().text();
  std::size_t received = 0, finished = 0;
  std::optional<uint64_t> total;
  auto installed = update->download_and_install(
      [&](std::size_t chunk, std::optional<uint64_t> length) {
        received += chunk;
        total = length;
        // The finish callback must not run before the last chunk.
        EXPECT_EQ(finished, 0u);
      },
      [&] { ++finished; });
  ASSERT_TRUE(installed.ok()) << installed.error().text();
  EXPECT_EQ(received, package->size());
  // The total is the Content-Length that the server sent for the package.
  EXPECT_EQ(total, package->size());
  EXPECT_EQ(finished, 1u);
  EXPECT_EQ(installed_marker(), "#!/bin/sh\necho new\n");
  // Nothing is left in the temp directory after a successful install.
  EXPECT_TRUE(fs::is_empty(temp));

  auto requests = server.requests();
  ASSERT_EQ(requests.back().target, "/pkg.tar.gz");
  // The download asks for octet-stream, while manifest checks ask for JSON.
  EXPECT_EQ(requests.back().header("Accept"), "application/octet-stream");
  EXPECT_EQ(requests.back().header("User-Agent"), "orbit-updater/0.1.0");
  EXPECT_EQ(requests.back().headers.size(), 4u) << header_names(requests.back());
}

TEST_F(DownloadTest, InstallsALegacySignedPackageServedWithoutLength) {
  std::string signature = publish_package("legacy", true);
  auto served = package;
  server.route("/nolength", [served](const TestRequest&) {
    auto response = TestResponse::bytes(served);
    // Without Content-Length, progress must report no total.
    response.send_content_length = false;
    return response;
  });
  auto update = found(signature, "/nolength");
  ASSERT_TRUE(update.ok()) << update.error().text();
  bool length_seen = false;
  auto installed =
      update->download_and_install([&](std::size_t, std::optional<uint64_t> length) { length_seen |= length.has_value(); });
  ASSERT_TRUE(installed.ok()) << installed.error().text();
  EXPECT_FALSE(length_seen);
  EXPECT_EQ(installed_marker(), "#!/bin/sh\necho legacy\n");
}

TEST_F(DownloadTest, RefusesBadSignaturesBeforeWritingAnything) {
  std::string good = publish_package("new");
  // A valid signature of the same file, made with the other key.
  std::string other = testing::sign_file(shared->other_key, dir.path() / "pkg.tar.gz");
  struct Case {
    std::string signature;
    bool tamper;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {good, true, "The signature verification failed"},
      {other, false, "The signature was created with a different key than the one provided"},
      {"%%% not base64 %%%", false, ""},
  };
  for (const auto& c : cases) {
    auto update = found(c.signature);
    ASSERT_TRUE(update.ok()) << update.error().text();
    auto bytes = update->download();
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    // Flips one bit in the middle of the downloaded bytes, so the good signature no longer matches
    // them.
    if (c.tamper) (*bytes)[bytes->size() / 2] ^= 0x01;
    auto installed = update->install(*bytes);
    ASSERT_FALSE(installed.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(installed.error().text(), c.error);
    }
    // After every refusal the bundle still prints "old" and the temp directory is empty, so
    // verification happens before anything is extracted.
    EXPECT_EQ(installed_marker(), "#!/bin/sh\necho old\n");
    EXPECT_TRUE(fs::is_empty(temp));
  }
}

// A package host that sends more than the package limit fails the download: at once when
// it announces so, else when the limit is passed; one that stalls or closes mid-body fails
// it with the HTTP stack's error. A package of just the limit's length installs.
TEST_F(DownloadTest, PackageFaultsFailTheDownloadAndKeepTheBundle) {
  std::string signature = publish_package("new");
  // The limit is derived from the real package. Cases set it one byte short to trigger the
  // overflow, or exactly equal to let the body through.
  const uint64_t limit = package->size();
  auto endless = std::make_shared<const std::vector<uint8_t>>(64 * 1024, 'x');
  struct Case {
    const char* what;
    uint64_t limit;
    std::function<void(TestResponse&)> fault;
    std::string error;  // "" for the HTTP stack's text
    bool refused_at_once;
  };
  const std::string limit_text = std::to_string(limit - 1);
  // With the limit at size-1, the Content-Length of size is refused before any chunk, so received
  // stays 0.
  const Case cases[] = {
      {"announces one byte too many", limit - 1, [](TestResponse&) {},
       "the package is " + std::to_string(limit) + " bytes long, more than the limit of " + limit_text + " bytes",
       true},
      {"body without end",
       limit - 1,
       [&](TestResponse& r) {
         r.body = endless;
         r.repeat_up_to = uint64_t{64} << 20;
       },
       "the package is longer than the limit of " + limit_text + " bytes", false},
      {"stalls mid-body", limit, [](TestResponse& r) { r.stall_after = 100; }, "", false},
      {"closes mid-body", limit, [](TestResponse& r) { r.close_after = 100; }, "", false},
  };
  auto served = package;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // c and served are captured by reference; the route is replaced on each iteration.
    server.route("/faulty.tar.gz", [&](const TestRequest&) {
      auto response = TestResponse::bytes(served);
      c.fault(response);
      return response;
    });
    std::string body = manifest("0.2.0", server.url("/faulty.tar.gz"), signature);
    server.route("/latest.json", [body](const TestRequest&) { return TestResponse::text(200, "OK", body); });
    // limits takes the manifest limit first and the package limit second.
    auto checker = builder({server.url("/latest.json")}).limits({kMaxManifestBytes, c.limit}).build();
    ASSERT_TRUE(checker.ok());
    auto update = checker->check();
    ASSERT_TRUE(update.ok() && update->has_value());
    uint64_t received = 0;
    testing::reset_peak_resident();
    uint64_t resident = testing::peak_resident_bytes();
    auto started = std::chrono::steady_clock::now();
    auto installed =
        (*update)->download_and_install([&](std::size_t chunk, std::optional<uint64_t>) { received += chunk; });
    ASSERT_FALSE(installed.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(installed.error().text(), c.error);
    }
    if (c.refused_at_once) {
      EXPECT_EQ(received, 0u);
    }
    // Progress never reports more than the limit, even for the endless body.
    EXPECT_LE(received, c.limit);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    // The peak can fall below the first reading when pages are returned in between.
    const uint64_t peak = testing::peak_resident_bytes();
    EXPECT_LT(peak > resident ? peak - resident : 0, uint64_t{16} << 20) << "memory grew with the body";
    EXPECT_EQ(installed_marker(), "#!/bin/sh\necho old\n");
    EXPECT_TRUE(fs::is_empty(temp));
  }

  // Re-routes /latest.json back to the intact /pkg.tar.gz.
  auto update = found(signature);
  ASSERT_TRUE(update.ok());
  // A package exactly as long as the limit is accepted, so the comparison allows equality.
  auto checker = builder({server.url("/latest.json")}).limits({kMaxManifestBytes, limit}).build();
  auto exact = checker->check();
  ASSERT_TRUE(exact.ok() && exact->has_value());
  auto installed = (*exact)->download_and_install();
  ASSERT_TRUE(installed.ok()) << installed.error().text();
  EXPECT_EQ(installed_marker(), "#!/bin/sh\necho new\n");
}

TEST_F(DownloadTest, UnsuccessfulDownloadNamesTheStatus) {
  // /missing.tar.gz has no route, so the download gets a 404.
  auto update = found("sig", "/missing.tar.gz");
  ASSERT_TRUE(update.ok()) << update.error().text();
  bool finished = false;
  // An empty progress callback is accepted, and the finish callback must not run when the download
  // fails.
  auto installed = update->download_and_install({}, [&] { finished = true; });
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().text(), "Download request failed with status: 404 Not Found");
  EXPECT_FALSE(finished);
  EXPECT_EQ(installed_marker(), "#!/bin/sh\necho old\n");
}

}  // namespace
}  // namespace orbit
