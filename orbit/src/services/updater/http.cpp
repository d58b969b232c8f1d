#include "http.h"

#include <libsoup/soup.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "dynlib.h"
#include "orbit/format.h"
#include "orbit/url.h"

namespace orbit::updater_detail {

namespace {

using Clock = std::chrono::steady_clock;

// How much of the body one read gathers before it is handed on as one chunk.
constexpr std::size_t kReceiveBuffer = 512 * 1024;
// As many hops as any sane feed or package host needs.
constexpr int kMaxRedirects = 10;
// How often the time-outs are looked at while the worker waits for the network.
constexpr auto kWatchInterval = std::chrono::milliseconds(100);

// Page faults dominate the cost of filling a fresh buffer of many megabytes (one per 4 KiB
// page); asking for transparent huge pages for the untouched reservation makes them rare.
// The advice is only a hint: where the system ignores it, nothing changes.
void advise_huge_pages(std::vector<uint8_t>& buffer) {
  constexpr std::size_t kWorthIt = std::size_t{4} << 20;
  if (buffer.capacity() < kWorthIt) return;
  auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<uintptr_t>(buffer.data());
  auto end = begin + buffer.capacity();
  begin = (begin + page - 1) & ~(page - 1);
  end &= ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// libsoup and the GLib libraries under it are opened the first time the program speaks HTTP
// rather than when it starts (see dynlib.h): a second launch, which only hands its arguments
// over and ends, never maps them. In the first instance the web view has mapped them already,
// so the update check adds no HTTP or TLS stack of its own: it uses the web view's, with the
// same proxy settings.
#define ORBIT_GLIB_ENTRY_POINTS(X)                                                                          \
  X(g_main_context_new)                                                                                     \
  X(g_main_context_unref) X(g_main_context_push_thread_default) X(g_main_context_pop_thread_default)       \
  X(g_main_context_iteration) X(g_main_context_pending) X(g_error_free) X(g_error_matches) X(g_source_attach) \
  X(g_source_set_callback) X(g_source_destroy) X(g_source_unref) X(g_timeout_source_new) X(g_uri_get_scheme)
ORBIT_DYNLIB_TABLE(LibGlib, ORBIT_GLIB_ENTRY_POINTS);

#define ORBIT_GOBJECT_ENTRY_POINTS(X) \
  X(g_object_unref) X(g_signal_connect_data) X(g_signal_handler_disconnect) X(g_type_check_instance_is_a)
ORBIT_DYNLIB_TABLE(LibGobject, ORBIT_GOBJECT_ENTRY_POINTS);

#define ORBIT_GIO_ENTRY_POINTS(X)                                                                             \
  X(g_cancellable_new)                                                                                        \
  X(g_cancellable_cancel) X(g_io_error_quark) X(g_input_stream_read_async) X(g_input_stream_read_finish)     \
  X(g_pollable_input_stream_get_type) X(g_pollable_input_stream_can_poll)                                    \
  X(g_pollable_input_stream_read_nonblocking) X(g_pollable_input_stream_create_source) X(g_tls_file_database_new) \
  X(g_proxy_resolver_get_default)
ORBIT_DYNLIB_TABLE(LibGio, ORBIT_GIO_ENTRY_POINTS);

#define ORBIT_SOUP_ENTRY_POINTS(X)                                                                             \
  X(soup_get_major_version)                                                                                    \
  X(soup_session_new) X(soup_session_abort) X(soup_session_send_async) X(soup_session_send_finish)            \
  X(soup_session_remove_feature_by_type) X(soup_session_get_feature) X(soup_content_decoder_get_type)         \
  X(soup_session_set_tls_database) X(soup_session_get_tls_database) X(soup_session_set_proxy_resolver)       \
  X(soup_session_get_proxy_resolver) X(soup_session_set_timeout) X(soup_session_get_timeout)                  \
  X(soup_message_new) X(soup_message_add_flags) X(soup_message_get_flags) X(soup_message_get_uri)    \
  X(soup_message_get_status) X(soup_message_get_request_headers) X(soup_message_get_response_headers)        \
  X(soup_message_get_tls_peer_certificate_errors) X(soup_message_headers_replace)                             \
  X(soup_message_headers_get_one) X(soup_message_headers_foreach)
ORBIT_DYNLIB_TABLE(LibSoup, ORBIT_SOUP_ENTRY_POINTS);

struct Libraries {
  const LibGlib* glib;
  const LibGobject* gobject;
  const LibGio* gio;
  const LibSoup* soup;
};

// The opened libraries, or why they could not be had; the same answer for the whole process.
const Result<Libraries>& libraries() {
  static const Result<Libraries> loaded = []() -> Result<Libraries> {
    std::string missing;
    Libraries libs{};
    libs.glib = dynlib::open<LibGlib>(ORBIT_LIBGLIB_SONAME, &missing);
    if (libs.glib) libs.gobject = dynlib::open<LibGobject>(ORBIT_LIBGOBJECT_SONAME, &missing);
    if (libs.gobject) libs.gio = dynlib::open<LibGio>(ORBIT_LIBGIO_SONAME, &missing);
    if (libs.gio) libs.soup = dynlib::open<LibSoup>(ORBIT_LIBSOUP_SONAME, &missing);
    if (!libs.soup) return make_error(missing);
    if (libs.soup->soup_get_major_version() != 3)
      return make_error(format("{} is not libsoup 3", ORBIT_LIBSOUP_SONAME));
    return libs;
  }();
  return loaded;
}

// Only reached once libraries() has succeeded.
const LibGlib& glib() { return *libraries()->glib; }
const LibGobject& gobject() { return *libraries()->gobject; }
const LibGio& gio() { return *libraries()->gio; }
const LibSoup& soup() { return *libraries()->soup; }

// Owns one reference of a GObject.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* object) : p(object) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset(T* object = nullptr) {
    if (p) gobject().g_object_unref(p);
    p = object;
  }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

struct ErrorRef {
  GError* p = nullptr;
  ~ErrorRef() {
    if (p) glib().g_error_free(p);
  }
  std::string text() const { return p && p->message ? p->message : "unknown error"; }
};

// A private main context, the thread default for as long as it lives: libsoup runs the
// request's I/O on the worker that asks for it and never on the program's main loop.
class PrivateContext {
 public:
  PrivateContext() : m_context(glib().g_main_context_new()) { glib().g_main_context_push_thread_default(m_context); }
  ~PrivateContext() {
    // Nothing of ours is pending by now; what libsoup left (closing connections) is run out
    // before the context goes.
    while (glib().g_main_context_pending(m_context)) glib().g_main_context_iteration(m_context, FALSE);
    glib().g_main_context_pop_thread_default(m_context);
    glib().g_main_context_unref(m_context);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;
  GMainContext* get() const { return m_context; }
  void iterate() const { glib().g_main_context_iteration(m_context, TRUE); }

 private:
  GMainContext* m_context;
};

// Where the time-outs stand for one request: the connect time-out until the connection (with
// its TLS handshake) is made, then the low-speed rule: a transfer slower than the low-speed
// limit for the whole low-speed time fails.
struct Watch {
  UpdaterTimeouts timeouts;
  Clock::time_point hop_started;
  bool connected = false;
  uint64_t received = 0;
  Clock::time_point window_started;
  uint64_t received_at_window = 0;
  std::optional<Clock::time_point> slow_since;

  void start_hop(Clock::time_point now) {
    hop_started = now;
    connected = false;
  }
  void connection_made(Clock::time_point now) {
    if (connected) return;
    connected = true;
    window_started = now;
    received_at_window = received;
    slow_since.reset();
  }
  // The reason to give up now, or none.
  std::optional<std::string> overdue(Clock::time_point now) {
    if (!connected) {
      if (now - hop_started < timeouts.connect_timeout) return std::nullopt;
      return format("Connection timed out after {} milliseconds", timeouts.connect_timeout.count());
    }
    auto elapsed = now - window_started;
    if (elapsed >= std::chrono::seconds(1)) {
      double seconds = std::chrono::duration<double>(elapsed).count();
      double speed = static_cast<double>(received - received_at_window) / seconds;
      if (speed < static_cast<double>(timeouts.low_speed_bytes)) {
        if (!slow_since) slow_since = window_started;
      } else {
        slow_since.reset();
      }
      window_started = now;
      received_at_window = received;
    }
    if (slow_since && now - *slow_since >= timeouts.low_speed_time)
      return format("Operation too slow. Less than {} bytes/sec transferred the last {} seconds",
                    timeouts.low_speed_bytes, timeouts.low_speed_time.count());
    return std::nullopt;
  }
};

// One GET with its redirects, all on the worker's private context.
class Exchange {
 public:
  explicit Exchange(const HttpRequest& request) : m_request(request) { m_watch.timeouts = request.timeouts; }
  ~Exchange() {
    stop_watching();
    if (m_session) soup().soup_session_abort(m_session.get());
  }

  Result<HttpResponse> run();

 private:
  Result<void> make_session();
  Result<GInputStream*> send(const std::string& url, Ref<SoupMessage>& message);
  Result<HttpResponse> read_response(SoupMessage* message, GInputStream* stream);
  Result<std::size_t> read_some(GInputStream* stream, uint8_t* buffer, std::size_t size);
  Result<void> deliver(const uint8_t* bytes, std::size_t length, HttpResponse& response);

  // Gives up on the request with `reason`; every pending operation then ends at once.
  void abort(std::string reason) {
    if (m_abort_reason) return;
    m_abort_reason = std::move(reason);
    gio().g_cancellable_cancel(m_cancellable.get());
  }
  // The error to return for a failed operation: ours when we gave up, else libsoup's.
  Error failure(const ErrorRef& error, SoupMessage* message) const;

  void start_watching();
  void stop_watching();
  static gboolean on_watch(gpointer self);
  static void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer self);
  static void on_restarted(SoupMessage* message, gpointer self);
  static void on_sent(GObject* session, GAsyncResult* result, gpointer self);
  static void on_read(GObject* stream, GAsyncResult* result, gpointer self);
  static gboolean on_readable(GObject*, gpointer self);

  const HttpRequest& m_request;
  PrivateContext m_context;
  Ref<GCancellable> m_cancellable{gio().g_cancellable_new()};
  Ref<SoupSession> m_session;
  GSource* m_watch_source = nullptr;
  Watch m_watch;
  std::optional<std::string> m_abort_reason;

  // The outcome of the one asynchronous operation in flight.
  bool m_done = false;
  GInputStream* m_sent_stream = nullptr;
  gssize m_read_length = 0;
  GError* m_error = nullptr;
};

std::string_view trim_http_whitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_redirect(SoupStatus status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool uri_is_https(GUri* uri) {
  const char* scheme = uri ? glib().g_uri_get_scheme(uri) : nullptr;
  return scheme && std::strcmp(scheme, "https") == 0;
}

Result<void> Exchange::make_session() {
  m_session.reset(soup().soup_session_new());
  SoupSession* session = m_session.get();
  if (!session) return make_error("could not create an HTTP session");

  // The body is kept as the server sent it: the signature covers those bytes, and the
  // announced length must be theirs. Without the decoder no Accept-Encoding is sent either.
  soup().soup_session_remove_feature_by_type(session, soup().soup_content_decoder_get_type());
  if (soup().soup_session_get_feature(session, soup().soup_content_decoder_get_type()))
    return make_error("could not turn off the HTTP session's content decoding");

  // The desktop's proxy settings, which the web view follows too.
  GProxyResolver* resolver = gio().g_proxy_resolver_get_default();
  soup().soup_session_set_proxy_resolver(session, resolver);
  if (soup().soup_session_get_proxy_resolver(session) != resolver)
    return make_error("could not give the HTTP session the desktop's proxy settings");

  // The time-outs are the watch's; libsoup's own I/O time-out would cut a slow but steady
  // download short.
  soup().soup_session_set_timeout(session, 0);
  if (soup().soup_session_get_timeout(session) != 0) return make_error("could not set the HTTP session's time-out");

  // The system's trust store, or the certificates that SSL_CERT_FILE names (which is how the
  // program's own tests and every test of its updates trust their CA).
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    ErrorRef error;
    Ref<GTlsDatabase> database(gio().g_tls_file_database_new(file, &error.p));
    if (!database)
      return make_error(format("could not read the trusted certificates of SSL_CERT_FILE ({}): {}", file, error.text()));
    soup().soup_session_set_tls_database(session, database.get());
    if (soup().soup_session_get_tls_database(session) != database.get())
      return make_error("could not give the HTTP session the trusted certificates of SSL_CERT_FILE");
  }
  return {};
}

Error Exchange::failure(const ErrorRef& error, SoupMessage* message) const {
  if (m_abort_reason) return make_error(*m_abort_reason);
  if (message) {
    GTlsCertificateFlags flags = soup().soup_message_get_tls_peer_certificate_errors(message);
    if (flags != 0) {
      std::string why;
      auto add = [&](GTlsCertificateFlags flag, const char* text) {
        if (!(flags & flag)) return;
        why += why.empty() ? "" : ", ";
        why += text;
      };
      add(G_TLS_CERTIFICATE_UNKNOWN_CA, "it is not signed by a trusted certificate authority");
      add(G_TLS_CERTIFICATE_BAD_IDENTITY, "it is not for this host");
      add(G_TLS_CERTIFICATE_NOT_ACTIVATED, "it is not valid yet");
      add(G_TLS_CERTIFICATE_EXPIRED, "it has expired");
      add(G_TLS_CERTIFICATE_REVOKED, "it has been revoked");
      add(G_TLS_CERTIFICATE_INSECURE, "its algorithm is insecure");
      if (why.empty()) why = "it could not be verified";
      return make_error(format("{}: the server's TLS certificate was refused: {}", error.text(), why));
    }
  }
  return make_error(error.text());
}

void Exchange::start_watching() {
  m_watch_source = glib().g_timeout_source_new(static_cast<guint>(kWatchInterval.count()));
  glib().g_source_set_callback(m_watch_source, &Exchange::on_watch, this, nullptr);
  glib().g_source_attach(m_watch_source, m_context.get());
}

void Exchange::stop_watching() {
  if (!m_watch_source) return;
  glib().g_source_destroy(m_watch_source);
  glib().g_source_unref(m_watch_source);
  m_watch_source = nullptr;
}

gboolean Exchange::on_watch(gpointer data) {
  auto* self = static_cast<Exchange*>(data);
  if (auto reason = self->m_watch.overdue(Clock::now())) self->abort(std::move(*reason));
  return G_SOURCE_CONTINUE;
}

void Exchange::on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer data) {
  if (event == G_SOCKET_CLIENT_COMPLETE) static_cast<Exchange*>(data)->m_watch.connection_made(Clock::now());
}

// Redirects are followed by run(), hop by hop; libsoup is told not to follow any. Should it
// restart the message all the same, the address it restarts with must still be https.
void Exchange::on_restarted(SoupMessage* message, gpointer data) {
  if (!uri_is_https(soup().soup_message_get_uri(message)))
    static_cast<Exchange*>(data)->abort("refused to follow a redirect to an address that is not https");
}

void Exchange::on_sent(GObject* session, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<Exchange*>(data);
  self->m_sent_stream = soup().soup_session_send_finish(reinterpret_cast<SoupSession*>(session), result, &self->m_error);
  self->m_done = true;
}

void Exchange::on_read(GObject* stream, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<Exchange*>(data);
  self->m_read_length = gio().g_input_stream_read_finish(reinterpret_cast<GInputStream*>(stream), result, &self->m_error);
  self->m_done = true;
}

gboolean Exchange::on_readable(GObject*, gpointer data) {
  static_cast<Exchange*>(data)->m_done = true;
  return G_SOURCE_REMOVE;
}

// Sends one GET and waits for the response's headers; the message is left in `message`.
Result<GInputStream*> Exchange::send(const std::string& url, Ref<SoupMessage>& message) {
  auto parsed = Url::parse(url);
  if (!parsed) return make_error(format("invalid address: {}", parsed.error().text()));
  if (parsed->scheme() != "https") return make_error("refused an address that is not https");

  m_watch.start_hop(Clock::now());
  message.reset(soup().soup_message_new("GET", parsed->href().c_str()));
  SoupMessage* msg = message.get();
  if (!msg) return make_error("invalid address: libsoup refused it");
  if (!uri_is_https(soup().soup_message_get_uri(msg))) return make_error("refused an address that is not https");
  soup().soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
  if (!(soup().soup_message_get_flags(msg) & SOUP_MESSAGE_NO_REDIRECT))
    return make_error("could not keep the HTTP client from following redirects on its own");
  SoupMessageHeaders* headers = soup().soup_message_get_request_headers(msg);
  soup().soup_message_headers_replace(headers, "Accept", m_request.accept.c_str());
  soup().soup_message_headers_replace(headers, "User-Agent", std::string(kUpdaterProductToken).c_str());

  auto& signals = gobject();
  gulong restarted = signals.g_signal_connect_data(msg, "restarted", G_CALLBACK(&Exchange::on_restarted), this,
                                                   nullptr, GConnectFlags{});
  gulong network = signals.g_signal_connect_data(msg, "network-event", G_CALLBACK(&Exchange::on_network_event),
                                                 this, nullptr, GConnectFlags{});
  if (restarted == 0 || network == 0) {
    if (restarted) signals.g_signal_handler_disconnect(msg, restarted);
    if (network) signals.g_signal_handler_disconnect(msg, network);
    return make_error("could not watch the HTTP request's redirects and connection");
  }

  m_done = false;
  m_sent_stream = nullptr;
  soup().soup_session_send_async(m_session.get(), msg, G_PRIORITY_DEFAULT, m_cancellable.get(), &Exchange::on_sent,
                                 this);
  // Even a request that we gave up on ends with its callback; only then is nothing pending.
  while (!m_done) m_context.iterate();
  signals.g_signal_handler_disconnect(msg, restarted);
  signals.g_signal_handler_disconnect(msg, network);

  ErrorRef error{std::exchange(m_error, nullptr)};
  Ref<GInputStream> stream(m_sent_stream);
  if (!stream || m_abort_reason) return failure(error, msg);
  // However the response came, it came from an https address.
  if (!uri_is_https(soup().soup_message_get_uri(msg)))
    return make_error("refused to follow a redirect to an address that is not https");
  m_watch.connection_made(Clock::now());
  return std::exchange(stream.p, nullptr);
}

// One read of what the stream has, up to `size` bytes; 0 at the end of the body. Waits on the
// private context while nothing has arrived.
Result<std::size_t> Exchange::read_some(GInputStream* stream, uint8_t* buffer, std::size_t size) {
  const bool pollable = gobject().g_type_check_instance_is_a(reinterpret_cast<GTypeInstance*>(stream),
                                                             gio().g_pollable_input_stream_get_type()) &&
                        gio().g_pollable_input_stream_can_poll(reinterpret_cast<GPollableInputStream*>(stream));
  if (!pollable) {
    m_done = false;
    gio().g_input_stream_read_async(stream, buffer, size, G_PRIORITY_DEFAULT, m_cancellable.get(), &Exchange::on_read,
                                    this);
    while (!m_done) m_context.iterate();
    ErrorRef error{std::exchange(m_error, nullptr)};
    if (m_read_length < 0 || m_abort_reason) return failure(error, nullptr);
    return static_cast<std::size_t>(m_read_length);
  }

  // Everything that is there already is taken in one go, without a turn of the loop per TLS
  // record: that turn would cost more than the record's decryption.
  auto* pollable_stream = reinterpret_cast<GPollableInputStream*>(stream);
  std::size_t filled = 0;
  while (filled < size) {
    if (m_abort_reason) return make_error(*m_abort_reason);
    ErrorRef error;
    gssize n = gio().g_pollable_input_stream_read_nonblocking(pollable_stream, buffer + filled, size - filled,
                                                              m_cancellable.get(), &error.p);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return filled;
    if (!glib().g_error_matches(error.p, gio().g_io_error_quark(), G_IO_ERROR_WOULD_BLOCK)) return failure(error, nullptr);
    if (filled > 0) return filled;
    GSource* readable = gio().g_pollable_input_stream_create_source(pollable_stream, m_cancellable.get());
    glib().g_source_set_callback(readable, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&Exchange::on_readable)), this, nullptr);
    glib().g_source_attach(readable, m_context.get());
    m_done = false;
    while (!m_done && !m_abort_reason) m_context.iterate();
    glib().g_source_destroy(readable);
    glib().g_source_unref(readable);
  }
  return filled;
}

Result<void> Exchange::deliver(const uint8_t* bytes, std::size_t length, HttpResponse& response) {
  if (response.body.size() + length > m_request.max_body_bytes)
    return make_error(
        format("the {} is longer than the limit of {} bytes", m_request.body_name, m_request.max_body_bytes));
  m_watch.received += length;
  response.body.insert(response.body.end(), bytes, bytes + length);
  if (m_request.on_chunk) {
    try {
      m_request.on_chunk(std::span<const uint8_t>(bytes, length), response.content_length);
    } catch (const std::exception& e) {
      return make_error(e.what());
    } catch (...) {
      return make_error("unknown error while receiving the body");
    }
  }
  return {};
}

Result<HttpResponse> Exchange::read_response(SoupMessage* message, GInputStream* stream) {
  HttpResponse response;
  response.status = static_cast<long>(soup().soup_message_get_status(message));
  SoupMessageHeaders* headers = soup().soup_message_get_response_headers(message);
  if (const char* length = soup().soup_message_headers_get_one(headers, "Content-Length"))
    response.content_length = parse_content_length(trim_http_whitespace(length));

  const bool success = response.status >= 200 && response.status <= 299;
  // The other answers' bodies are not looked at.
  if (!success && m_request.body_only_on_success) return response;
  if (success && response.content_length && *response.content_length > m_request.max_body_bytes)
    return make_error(format("the {} is {} bytes long, more than the limit of {} bytes", m_request.body_name,
                             *response.content_length, m_request.max_body_bytes));
  // The announced length is within the limit, so the buffer can be made that large at once;
  // a server that lies can make us reserve no more than the limit.
  if (response.content_length) {
    response.body.reserve(static_cast<std::size_t>(std::min(*response.content_length, m_request.max_body_bytes)));
    advise_huge_pages(response.body);
  }

  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReceiveBuffer]);
  for (;;) {
    ORBIT_TRY(std::size_t n, read_some(stream, buffer.get(), kReceiveBuffer));
    if (n == 0) break;
    ORBIT_TRY_VOID(deliver(buffer.get(), n, response));
    // A steady stream of data never lets the loop run the watch; it is asked here instead.
    if (auto reason = m_watch.overdue(Clock::now())) return make_error(*reason);
  }
  // libsoup ends a body at a closed connection even when it is short of the announced
  // length; such a body is cut off, not whole.
  if (response.content_length && response.body.size() != *response.content_length)
    return make_error(format("the connection was closed after {} of the {} bytes of the {}", response.body.size(),
                             *response.content_length, m_request.body_name));
  return response;
}

Result<HttpResponse> Exchange::run() {
  ORBIT_TRY_VOID(make_session());
  start_watching();
  std::string url = m_request.url;
  for (int hop = 0;; ++hop) {
    Ref<SoupMessage> message;
    ORBIT_TRY(GInputStream* sent, send(url, message));
    Ref<GInputStream> stream(sent);
    auto status = soup().soup_message_get_status(message.get());
    const char* location_header =
        soup().soup_message_headers_get_one(soup().soup_message_get_response_headers(message.get()), "Location");
    if (!is_redirect(status) || !location_header) {
      auto response = read_response(message.get(), stream.get());
      // What is left of the body, when we stopped early, is not read: closing the stream
      // after the connection would read it to its end first.
      soup().soup_session_abort(m_session.get());
      return response;
    }
    // Nor is a redirect's body, and its connection is not kept.
    std::string location(location_header);
    soup().soup_session_abort(m_session.get());
    if (hop == kMaxRedirects) return make_error(format("more than {} redirects", kMaxRedirects));
    auto base = Url::parse(url);
    auto next = base ? Url::parse(location, &*base) : base;
    if (!next) return make_error("the server redirected to an invalid address");
    if (next->scheme() != "https") return make_error("refused to follow a redirect to an address that is not https");
    url = next->href();
  }
}

}  // namespace

std::optional<uint64_t> parse_content_length(std::string_view value) {
  if (value.empty() || value.size() > 19) return std::nullopt;
  uint64_t out = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return out;
}

Result<HttpResponse> http_get(const HttpRequest& request) {
  if (!libraries()) return make_error(libraries().error().text());
  Exchange exchange(request);
  return exchange.run();
}

}  // namespace orbit::updater_detail
