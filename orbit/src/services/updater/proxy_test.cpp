// The update check follows the desktop's proxy settings, as the web view does: here the
// GNOME proxy settings (read from a GSettings key file made for the test) name a proxy on
// 127.0.0.1, and every request of the check must pass through it.
//
// A test binary of its own, because GIO reads the proxy settings once per process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "orbit/services/updater.h"
#include "testing/fixtures.h"
#include "testing/https_server.h"

namespace orbit {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;

int listen_on_loopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// An HTTP proxy that only tunnels (CONNECT), as proxies of https traffic do, and keeps the
// request line of every tunnel it was asked for. When refusing, it answers 403 instead.
class TunnelProxy {
 public:
  TunnelProxy() : m_listener(listen_on_loopback(&m_port)) {
    m_thread = std::thread([this] { accept_loop(); });
  }
  ~TunnelProxy() {
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    ::close(m_listener);
  }
  uint16_t port() const { return m_port; }
  void refuse(bool refuse) { m_refuse = refuse; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

 private:
  void accept_loop() {
    while (!m_stopping) {
      int client = ::accept(m_listener, nullptr, nullptr);
      if (client < 0) return;
      // One tunnel at a time is all a check needs.
      serve(client);
      ::close(client);
    }
  }

  void serve(int client) {
    std::string head;
    char buffer[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(m_mutex);
      m_requests.push_back(line);
    }
    // "CONNECT 127.0.0.1:port HTTP/1.1"
    auto colon = line.rfind(':');
    if (m_refuse || line.rfind("CONNECT 127.0.0.1:", 0) != 0 || colon == std::string::npos) {
      const char kRefused[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      write_all(client, kRefused, sizeof(kRefused) - 1);
      return;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(static_cast<uint16_t>(std::stoi(line.substr(colon + 1))));
    int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
      ::close(upstream);
      return;
    }
    const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (write_all(client, kEstablished, sizeof(kEstablished) - 1)) {
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      while (!m_stopping && ::poll(fds, 2, 200) >= 0) {
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
          closed = n <= 0 || !write_all(fds[1 - i].fd, buffer, static_cast<std::size_t>(n));
        }
        if (closed) break;
      }
    }
    ::close(upstream);
  }

  uint16_t m_port = 0;  // before m_listener, whose initialiser sets it
  int m_listener;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_refuse{false};
  mutable std::mutex m_mutex;
  std::vector<std::string> m_requests;
  std::thread m_thread;
};

struct Shared {
  TempDir dir;
  testing::TestCertificates certificates = testing::make_test_certificates(dir.path(), "proxied");
  testing::MinisignKey key = testing::make_minisign_key(dir.path(), "updates");
  TunnelProxy proxy;
};
Shared* shared = nullptr;

// Before GIO is first used (the updater opens it with its first request): the GNOME proxy
// settings, manual, with the proxy for https on 127.0.0.1 and no host exempted.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    shared = new Shared();
    fs::path config = shared->dir.path() / "config";
    fs::create_directories(config / "glib-2.0" / "settings");
    testing::write_file(config / "glib-2.0" / "settings" / "keyfile",
                        "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n[system/proxy/https]\nhost='127.0.0.1'\n"
                        "port=" + std::to_string(shared->proxy.port()) + "\n");
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("GIO_USE_PROXY_RESOLVER", "gnome", 1);
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    ::setenv("SSL_CERT_FILE", shared->certificates.ca.c_str(), 1);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
      ::unsetenv(name);
  }
  void TearDown() override { delete shared; }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

Result<std::optional<Update>> check(const fs::path& dir, const std::string& endpoint) {
  fs::path bundle = dir / "Halvenor.app";
  testing::make_fake_bundle(bundle, "halvenor", "#!/bin/sh\n");
  UpdaterBuilder builder(UpdaterConfig{{endpoint}, shared->key.public_key_base64}, *SemVer::parse("0.1.0"));
  UpdaterTimeouts timeouts;
  timeouts.connect_timeout = std::chrono::seconds(5);
  timeouts.low_speed_time = std::chrono::seconds(2);
  builder.executable_path(bundle / "Contents" / "MacOS" / "halvenor").temp_dir(dir).timeouts(timeouts);
  auto checker = builder.build();
  if (!checker) return checker.error();
  return checker->check();
}

TEST(UpdaterProxyTest, TheDesktopsProxyCarriesEveryRequestOfTheCheck) {
  TempDir dir;
  HttpsServer server(shared->certificates.certificate, shared->certificates.key);
  server.route("/latest.json", [](const TestRequest&) { return TestResponse::text(204, "No Content", ""); });
  const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1";

  shared->proxy.refuse(false);
  auto through = check(dir.path(), server.url("/latest.json"));
  ASSERT_TRUE(through.ok()) << through.error().text();
  EXPECT_FALSE(through->has_value());
  EXPECT_EQ(shared->proxy.requests(), std::vector<std::string>{tunnel});
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "orbit-updater/0.1.0");

  // A proxy that refuses the tunnel fails the check: the request does not go round it.
  shared->proxy.refuse(true);
  auto refused = check(dir.path(), server.url("/latest.json"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(shared->proxy.requests(), (std::vector<std::string>{tunnel, tunnel}));
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace orbit
