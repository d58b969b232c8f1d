// A small HTTPS/1.1 server on 127.0.0.1 for the updater's tests and benchmarks: real TLS
// with a certificate from a CA that the test makes, one thread per connection, one request
// per connection. Handlers decide the status, headers, body and an optional delay.
//
// Thread-safety: route() before the first request; requests() and stop() from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orbit::testing {

struct TestRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of the first header of that name (case-insensitive); "" when absent.
  std::string header(std::string_view name) const;
};

struct TestResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::vector<uint8_t>> body;
  bool send_content_length = true;  // false: the body ends when the connection closes
  // Waited before the status line is sent (cut short when the server stops).
  std::chrono::milliseconds delay{0};

  // Faults of a broken or hostile server, all in the body:
  // - after `stall_after` bytes of the body nothing more is sent until the server stops;
  // - after `close_after` bytes the connection is closed, without TLS's closing message and
  //   short of the announced length;
  // - with `repeat_up_to` the body is sent again and again for as long as the client reads,
  //   a body without end (the limit only keeps a client that never stops from running the
  //   test for ever); no Content-Length is sent unless `announced_length` gives one.
  std::optional<std::size_t> stall_after;
  std::optional<std::size_t> close_after;
  uint64_t repeat_up_to = 0;
  // Sent as Content-Length in place of the body's true length.
  std::optional<uint64_t> announced_length;

  static TestResponse text(int status, std::string reason, std::string body,
                           std::string content_type = "application/json");
  static TestResponse bytes(std::shared_ptr<const std::vector<uint8_t>> body);
};

using Handler = std::function<TestResponse(const TestRequest&)>;

class HttpsServer {
 public:
  // Listens on 127.0.0.1 at a free port with the given PEM certificate chain and key.
  HttpsServer(const std::filesystem::path& certificate, const std::filesystem::path& key);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // The handler of one path (the target without its query). Unknown paths get 404.
  void route(const std::string& path, Handler handler);
  uint16_t port() const { return m_port; }
  std::string url(const std::string& path) const;
  std::vector<TestRequest> requests() const;
  std::size_t request_count() const;
  // Body bytes written to clients so far.
  uint64_t body_bytes_sent() const { return m_body_bytes_sent; }
  void stop();

 private:
  void accept_loop();
  void serve(int fd);

  struct SslContext;
  std::unique_ptr<SslContext> m_ssl;
  int m_listener = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::atomic<uint64_t> m_body_bytes_sent{0};
  mutable std::mutex m_mutex;
  std::condition_variable m_stopped;
  std::map<std::string, Handler> m_routes;
  std::vector<TestRequest> m_requests;
  std::vector<int> m_open_fds;
  std::vector<std::thread> m_connections;
  std::thread m_acceptor;
};

}  // namespace orbit::testing
