#include "scheme_request.h"

#include <libsoup/soup.h>

#include "compat.h"
#include "orbit/log.h"

namespace orbit::gtk {

namespace {

constexpr std::string_view kTarget = "orbit::backend::gtk";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A header that would be cut or misread by the engine: control characters other than tab.
bool is_valid_header_text(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace

WebRequest read_request(WebKitURISchemeRequest* request, size_t max_body) {
  WebRequest out;
  if (const char* uri = webkit_uri_scheme_request_get_uri(request)) out.url = uri;
  if (const char* method = webkit_uri_scheme_request_get_http_method(request)) out.method = method;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) out.headers.push_back({name, value ? value : ""});
  }
  if (GInputStream* body = compat::request_body(request)) {
    // Bodies that the engine hands over are in memory already, so this read does not wait.
    uint8_t buffer[16384];
    for (;;) {
      gsize n = 0;
      GError* error = nullptr;
      if (!g_input_stream_read_all(body, buffer, sizeof buffer, &n, nullptr, &error)) {
        log::warn(kTarget, "a request body could not be read: {}", error ? error->message : "unknown error");
        if (error) g_error_free(error);
        break;
      }
      out.body.insert(out.body.end(), buffer, buffer + n);
      if (n < sizeof buffer || out.body.size() > max_body) break;
    }
    g_object_unref(body);
  }
  return out;
}

void finish_request(WebKitURISchemeRequest* request, const AssetResponse& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& header : response.headers) {
    if (header.name.empty() || !is_valid_header_text(header.name) || !is_valid_header_text(header.value)) {
      log::warn(kTarget, "a response header with control characters was left out");
      continue;
    }
    // The engine takes the MIME type for its own use only; a page's fetch reads the
    // Content-Type header, so the type goes into the headers as well.
    if (equals_ignoring_case(header.name, "Content-Type"))
      webkit_uri_scheme_response_set_content_type(reply, header.value.c_str());
    soup_message_headers_append(headers, header.name.c_str(), header.value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

namespace {

void run_task(gpointer data, gpointer) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  try {
    (*task)();
  } catch (const std::exception& e) {
    log::error(kTarget, "a bridge worker task failed: {}", e.what());
  }
}

}  // namespace

void run_on_bridge_worker(std::function<void()> task) {
  // Two threads: a page that sends many large bodies waits for its own calls, and no more
  // than two of them are parsed at once.
  static GThreadPool* pool = g_thread_pool_new(run_task, nullptr, 2, FALSE, nullptr);
  g_thread_pool_push(pool, new std::function<void()>(std::move(task)), nullptr);
}

PendingRequest::PendingRequest(WebKitURISchemeRequest* request, std::weak_ptr<MainQueue> queue,
                               AssetResponse fallback)
    : m_request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), m_queue(std::move(queue)),
      m_fallback(std::move(fallback)) {}

PendingRequest::~PendingRequest() {
  if (!m_answered.load()) answer(std::move(m_fallback));
}

void PendingRequest::answer(AssetResponse response) {
  if (m_answered.exchange(true)) return;
  WebKitURISchemeRequest* request = m_request;
  m_request = nullptr;
  auto queue = m_queue.lock();
  if (queue && queue->on_main_thread()) {
    finish_request(request, response);
    g_object_unref(request);
    return;
  }
  // Off the main thread the request may not be touched; once the loop has ended nobody reads
  // the answer any more and the request is left to the process's end.
  if (queue) {
    queue->post([request, response = std::move(response)] {
      finish_request(request, response);
      g_object_unref(request);
    });
  }
}

}  // namespace orbit::gtk
