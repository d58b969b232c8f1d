/*
 * Serves HTTPS on the loopback address for tests. The constructor loads the certificate chain and
 * key into an OpenSSL context, binds a listening socket to a port the kernel picks, and starts an
 * acceptor thread. The acceptor polls, accepts connections and starts one serve thread for each,
 * recording its descriptor. Each serve thread completes the TLS handshake, reads the request head,
 * records the request, calls the handler routed for the path, and writes a response whose body may
 * be cut, stalled or repeated. One mutex guards every shared list, and stop() wakes delayed or
 * stalled threads through the condition variable before joining them all.
 */
#include "testing/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace orbit::testing {

namespace {

// Lengths must match first; each char goes through unsigned char because passing a negative char
// to tolower is undefined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Each SSL_write takes at most 1 MiB (1 << 20), so a 3 MiB buffer goes out in three calls. Any
// result of zero or below returns false, and callers then stop writing.
bool write_all(SSL* ssl, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
    int written = SSL_write(ssl, bytes, chunk);
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

// A linear scan that returns the first match, so later headers with the same name are never seen.
std::string TestRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return {};
}

TestResponse TestResponse::text(int status, std::string reason, std::string body, std::string content_type) {
  TestResponse response;
  response.status = status;
  response.reason = std::move(reason);
  response.headers.emplace_back("Content-Type", std::move(content_type));
  response.body = std::make_shared<const std::vector<uint8_t>>(body.begin(), body.end());
  return response;
}

// Status and reason keep the struct's defaults, 200 and "OK". The buffer is shared through the
// pointer, so one large package can back many responses.
TestResponse TestResponse::bytes(std::shared_ptr<const std::vector<uint8_t>> body) {
  TestResponse response;
  response.headers.emplace_back("Content-Type", "application/octet-stream");
  response.body = std::move(body);
  return response;
}

// Holding the SSL_CTX in a member lets it be freed even when the constructor throws after creating
// it.
struct HttpsServer::SslContext {
  SSL_CTX* ctx = nullptr;
  ~SslContext() { SSL_CTX_free(ctx); }
};

HttpsServer::HttpsServer(const std::filesystem::path& certificate, const std::filesystem::path& key)
    : m_ssl(std::make_unique<SslContext>()) {
  // A client that hangs up mid-body must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  m_ssl->ctx = SSL_CTX_new(TLS_server_method());
  if (!m_ssl->ctx || SSL_CTX_use_certificate_chain_file(m_ssl->ctx, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(m_ssl->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("could not load the test server's certificate");

  // The zeroed address has port 0, so the kernel picks a free port; getsockname then reads that
  // port back into `address`.
  m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(m_listener, 64) != 0 ||
      ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("could not listen on 127.0.0.1");
  m_port = ntohs(address.sin_port);
  // The thread starts only after the listener and m_port are set, so accept_loop never sees a
  // half-made server.
  m_acceptor = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(m_mutex);
  // A second route for the same path replaces the first.
  m_routes[path] = std::move(handler);
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<TestRequest> HttpsServer::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

std::size_t HttpsServer::request_count() const {
  std::lock_guard lock(m_mutex);
  return m_requests.size();
}

void HttpsServer::stop() {
  // exchange makes only the first call do the work, so the destructor after an explicit stop()
  // returns at once.
  if (m_stopping.exchange(true)) return;
  {
    std::lock_guard lock(m_mutex);
    // Shutting down each open socket makes a serve thread blocked in SSL_read or SSL_write fail;
    // the notify wakes delay and stall waits.
    for (int fd : m_open_fds) ::shutdown(fd, SHUT_RDWR);
    m_stopped.notify_all();
  }
  // The acceptor is joined before m_connections is swapped out, so no thread can be added after
  // the swap.
  if (m_acceptor.joinable()) m_acceptor.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(m_mutex);
    connections.swap(m_connections);
  }
  for (auto& thread : connections) thread.join();
  if (m_listener >= 0) ::close(m_listener);
  m_listener = -1;
}

void HttpsServer::accept_loop() {
  while (!m_stopping) {
    pollfd watch{m_listener, POLLIN, 0};
    // The 50 ms timeout makes the loop recheck m_stopping at least that often, even with no
    // clients.
    if (::poll(&watch, 1, 50) <= 0) continue;
    int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard lock(m_mutex);
    // A connection accepted after stop() has shut down the open sockets would never be shut down,
    // so it is closed here and no thread is started.
    if (m_stopping) {
      ::close(fd);
      break;
    }
    m_open_fds.push_back(fd);
    m_connections.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpsServer::serve(int fd) {
  SSL* ssl = SSL_new(m_ssl->ctx);
  SSL_set_fd(ssl, fd);
  // Every exit path calls this. The descriptor is removed and closed while the lock is held, so
  // stop() never shuts down a number that was closed and reused.
  auto finish = [&] {
    SSL_free(ssl);
    std::lock_guard lock(m_mutex);
    m_open_fds.erase(std::remove(m_open_fds.begin(), m_open_fds.end(), fd), m_open_fds.end());
    ::close(fd);
  };
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    finish();
    return;
  }

  std::string head;
  char buffer[4096];
  // Reads until the blank line ending the head or until 64 KiB have come; any request body after
  // the blank line is ignored.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int got = SSL_read(ssl, buffer, sizeof(buffer));
    if (got <= 0) {
      finish();
      return;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }

  TestRequest request;
  // For "GET /latest?v=1 HTTP/1.1", method becomes "GET" and target "/latest?v=1".
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  auto first_space = request_line.find(' ');
  auto second_space = request_line.find(' ', first_space + 1);
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  std::size_t pos = line_end + 2;
  while (true) {
    std::size_t end = head.find("\r\n", pos);
    // An empty line ends the headers. Lines without a colon are skipped, and only leading spaces
    // of a value are trimmed.
    if (end == std::string::npos || end == pos) break;
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = end + 2;
  }

  Handler handler;
  {
    // Every request is recorded, even one that gets 404. The handler is copied under the lock and
    // called outside it, so it may itself call requests().
    std::lock_guard lock(m_mutex);
    m_requests.push_back(request);
    // The route key drops the query: "/latest?v=1" looks up "/latest".
    auto it = m_routes.find(request.target.substr(0, request.target.find('?')));
    if (it != m_routes.end()) handler = it->second;
  }
  TestResponse response = handler ? handler(request) : TestResponse::text(404, "Not Found", "", "text/plain");
  if (response.delay.count() > 0) {
    std::unique_lock lock(m_mutex);
    m_stopped.wait_for(lock, response.delay, [this] { return m_stopping.load(); });
  }

  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  for (const auto& [key, value] : response.headers) out += key + ": " + value + "\r\n";
  static const std::vector<uint8_t> kNoBody;
  const std::vector<uint8_t>& body = response.body ? *response.body : kNoBody;
  // An announced length wins; otherwise the true length is sent only when asked for and the body
  // is not repeated.
  if (response.announced_length)
    out += "Content-Length: " + std::to_string(*response.announced_length) + "\r\n";
  else if (response.send_content_length && response.repeat_up_to == 0)
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";

  // The body, cut at the first fault; `repeat_up_to` sends it round and round.
  uint64_t total = response.repeat_up_to ? response.repeat_up_to : body.size();
  // An empty body sends nothing, which also keeps the modulo below from dividing by zero.
  if (body.empty()) total = 0;
  // stall_after takes precedence over close_after when both are set.
  std::optional<uint64_t> cut = response.stall_after ? response.stall_after : response.close_after;
  uint64_t to_send = cut ? std::min<uint64_t>(*cut, total) : total;
  bool written = !m_stopping && write_all(ssl, out.data(), out.size());
  // With a 10-byte body and repeat_up_to 25, chunks of 10, 10 and 5 are sent; adding close_after 7
  // sends only 7.
  for (uint64_t sent = 0; written && sent < to_send && !m_stopping;) {
    std::size_t offset = static_cast<std::size_t>(sent % body.size());
    std::size_t chunk = static_cast<std::size_t>(std::min<uint64_t>(body.size() - offset, to_send - sent));
    written = write_all(ssl, body.data() + offset, chunk);
    if (written) m_body_bytes_sent += chunk;
    sent += chunk;
  }
  if (written && response.stall_after) {
    std::unique_lock lock(m_mutex);
    m_stopped.wait(lock, [this] { return m_stopping.load(); });
  }
  // After close_after, TLS's closing message is left out and the socket is simply closed.
  if (!response.close_after) SSL_shutdown(ssl);
  finish();
}

}  // namespace orbit::testing
