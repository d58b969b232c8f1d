#include "http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "dynlib.h"
#include "orbit/format.h"

namespace orbit::updater_detail {

namespace {

constexpr long kReceiveBuffer = 512 * 1024;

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

// libcurl, and the thirty-odd libraries it brings with it (two TLS stacks, LDAP, SSH,
// Kerberos, RTMP), are opened the first time the program speaks HTTP rather than when it
// starts (see dynlib.h): a second launch, which only hands its arguments over and ends, never
// pays for them. The members have names of their own: libcurl's header makes
// curl_easy_setopt and curl_easy_getinfo macros that check their arguments.
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) setopt = nullptr;
  decltype(&curl_easy_perform) perform = nullptr;
  decltype(&curl_easy_getinfo) getinfo = nullptr;
  decltype(&curl_easy_cleanup) cleanup = nullptr;
  decltype(&curl_easy_strerror) strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  static void bind_all(dynlib::Binder& binder, Curl& table) {
    binder.bind(table.global_init, "curl_global_init");
    binder.bind(table.easy_init, "curl_easy_init");
    binder.bind(table.setopt, "curl_easy_setopt");
    binder.bind(table.perform, "curl_easy_perform");
    binder.bind(table.getinfo, "curl_easy_getinfo");
    binder.bind(table.cleanup, "curl_easy_cleanup");
    binder.bind(table.strerror, "curl_easy_strerror");
    binder.bind(table.slist_append, "curl_slist_append");
    binder.bind(table.slist_free_all, "curl_slist_free_all");
  }
};

// OpenSSL's TLS library, which libcurl brings with it; only the TLS set-up calls into it.
#define ORBIT_LIBSSL_ENTRY_POINTS(X) X(SSL_CTX_set_default_verify_paths)
ORBIT_DYNLIB_TABLE(LibSsl, ORBIT_LIBSSL_ENTRY_POINTS);

// The opened and initialised library, or why it could not be had; the same answer for the
// whole process.
const Result<const Curl*>& curl_library() {
  static const Result<const Curl*> loaded = []() -> Result<const Curl*> {
    std::string missing;
    const Curl* curl = dynlib::open<Curl>(ORBIT_LIBCURL_SONAME, &missing);
    if (!curl || !dynlib::open<LibSsl>(ORBIT_LIBSSL_SONAME, &missing)) return make_error(missing);
    if (curl->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      return make_error(format("could not initialise {}", ORBIT_LIBCURL_SONAME));
    return curl;
  }();
  return loaded;
}

// Only reached once curl_library() has succeeded.
const Curl& curl() { return **curl_library(); }

struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* handle = nullptr;
  HttpResponse response;
  bool status_known = false;
  bool skip_body = false;
  bool aborted_by_us = false;
  std::string callback_error;
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Refuses a successful response whose announced body is longer than the request allows,
// before any of the body is read.
bool refuse_announced_length(Transfer& transfer) {
  long status = 0;
  curl().getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  const HttpRequest& request = *transfer.request;
  auto length = transfer.response.content_length;
  if (status < 200 || status > 299 || !length || *length <= request.max_body_bytes) return false;
  transfer.callback_error = format("the {} is {} bytes long, more than the limit of {} bytes", request.body_name,
                                   *length, request.max_body_bytes);
  transfer.aborted_by_us = true;
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  try {
    // The empty line ends one response's headers.
    if (line == "\r\n" || line == "\n") return refuse_announced_length(*transfer) ? 0 : size * count;
    // Every response of a redirect chain starts with its status line; only the last
    // response's headers describe the body we keep.
    if (line.starts_with("HTTP/")) {
      transfer->response.content_length.reset();
      transfer->status_known = false;
      return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), "content-length"))
      transfer->response.content_length = parse_content_length(trim(line.substr(colon + 1)));
  } catch (...) {
    return 0;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  try {
    if (!transfer->status_known) {
      transfer->status_known = true;
      curl().getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &transfer->response.status);
      bool success = transfer->response.status >= 200 && transfer->response.status <= 299;
      transfer->skip_body = transfer->request->body_only_on_success && !success;
      if (transfer->skip_body) {
        transfer->aborted_by_us = true;
        return 0;
      }
      // The announced length is within the limit (else the headers were refused), so the
      // buffer can be made that large at once; a server that lies can make us reserve no
      // more than the limit.
      if (transfer->response.content_length) {
        transfer->response.body.reserve(static_cast<size_t>(
            std::min(*transfer->response.content_length, transfer->request->max_body_bytes)));
        advise_huge_pages(transfer->response.body);
      }
    }
    const HttpRequest& request = *transfer->request;
    if (transfer->response.body.size() + length > request.max_body_bytes) {
      transfer->callback_error =
          format("the {} is longer than the limit of {} bytes", request.body_name, request.max_body_bytes);
      transfer->aborted_by_us = true;
      return 0;
    }
    auto* bytes = reinterpret_cast<const uint8_t*>(data);
    transfer->response.body.insert(transfer->response.body.end(), bytes, bytes + length);
    if (transfer->request->on_chunk)
      transfer->request->on_chunk(std::span<const uint8_t>(bytes, length), transfer->response.content_length);
  } catch (const std::exception& e) {
    transfer->callback_error = e.what();
    transfer->aborted_by_us = true;
    return 0;
  } catch (...) {
    transfer->callback_error = "unknown error while receiving the body";
    transfer->aborted_by_us = true;
    return 0;
  }
  return length;
}

CURLcode on_ssl_context(CURL*, void* ssl_context, void*) {
  // libcurl's own CA bundle path is compiled in; OpenSSL's default verify paths honour
  // SSL_CERT_FILE and SSL_CERT_DIR, which is how a test trusts its own CA.
  const LibSsl& ssl = *dynlib::open<LibSsl>(ORBIT_LIBSSL_SONAME);
  return ssl.SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_context)) == 1 ? CURLE_OK
                                                                                       : CURLE_SSL_CACERT_BADFILE;
}

struct HandleDeleter {
  void operator()(CURL* handle) const { curl().cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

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
  if (!curl_library()) return make_error(curl_library().error().text());
  std::unique_ptr<CURL, HandleDeleter> handle(curl().easy_init());
  if (!handle) return make_error("could not create an HTTP request");
  std::string accept_header = format("Accept: {}", request.accept);
  std::unique_ptr<curl_slist, ListDeleter> headers(curl().slist_append(nullptr, accept_header.c_str()));
  if (!headers) return make_error("could not create an HTTP request");

  Transfer transfer;
  transfer.request = &request;
  transfer.handle = handle.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string user_agent(kUpdaterProductToken);

  CURL* h = handle.get();
  curl().setopt(h, CURLOPT_URL, request.url.c_str());
  curl().setopt(h, CURLOPT_HTTPGET, 1L);
  curl().setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl().setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl().setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl().setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl().setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl().setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl().setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl().setopt(h, CURLOPT_CAINFO, nullptr);
  curl().setopt(h, CURLOPT_CAPATH, nullptr);
  curl().setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl().setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect_timeout.count()));
  curl().setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.timeouts.low_speed_bytes);
  curl().setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.timeouts.low_speed_time.count()));
  curl().setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl().setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl().setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl().setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl().setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl().setopt(h, CURLOPT_WRITEDATA, &transfer);

  CURLcode code = curl().perform(h);
  if (code == CURLE_WRITE_ERROR && transfer.aborted_by_us) {
    if (!transfer.callback_error.empty()) return make_error(transfer.callback_error);
    // We stopped reading the body of an unsuccessful response on purpose.
    transfer.response.body.clear();
    return std::move(transfer.response);
  }
  if (code != CURLE_OK) {
    std::string detail = error_buffer[0] ? std::string(error_buffer) : std::string(curl().strerror(code));
    return make_error(detail);
  }
  if (!transfer.status_known) curl().getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

}  // namespace orbit::updater_detail
