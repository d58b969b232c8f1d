/* The floor of the page command round trip: the least a GTK 3 + WebKitGTK 4.1 program does
 * to answer a page's call over a custom scheme, as the bridge's calls travel. One window, one
 * web view; the page (the file named by the only argument) is served from "orbit", and its
 * calls go to "orbit-ipc" as cross-origin POSTs with a JSON body and a custom header, so
 * they take the same preflight and the same request path as the bridge's. Every call is
 * answered at once with the CLOCK_MONOTONIC time in nanoseconds; nothing is parsed, checked
 * or dispatched.
 *
 * The page's last call, "bench_result", carries its figures; they are printed to standard
 * output as "orbit-roundtrip-result <body>" and the program quits. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static GBytes *page;

static void finish(WebKitURISchemeRequest *request, guint status, const char *body) {
  gsize size = strlen(body);
  GInputStream *stream = g_memory_input_stream_new_from_data(g_memdup2(body, size), (gssize)size, g_free);
  WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, (gint64)size);
  webkit_uri_scheme_response_set_status(response, status, NULL);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "orbit://localhost");
  soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
  soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type, Orbit-Invoke-Key");
  soup_message_headers_append(headers, "Access-Control-Max-Age", "600");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

static void serve_page(WebKitURISchemeRequest *request, gpointer unused) {
  (void)unused;
  GInputStream *stream = g_memory_input_stream_new_from_bytes(page);
  webkit_uri_scheme_request_finish(request, stream, (gint64)g_bytes_get_size(page), "text/html");
  g_object_unref(stream);
}

static void serve_call(WebKitURISchemeRequest *request, gpointer unused) {
  (void)unused;
  const char *method = webkit_uri_scheme_request_get_http_method(request);
  if (method && strcmp(method, "OPTIONS") == 0) {
    finish(request, 204, "");
    return;
  }
  /* The body is read whole, as any handler of arguments must. */
  GInputStream *body = webkit_uri_scheme_request_get_http_body(request);
  GByteArray *text = g_byte_array_new();
  if (body) {
    guint8 chunk[4096];
    gssize n;
    while ((n = g_input_stream_read(body, chunk, sizeof chunk, NULL, NULL)) > 0) g_byte_array_append(text, chunk, (guint)n);
    g_object_unref(body);
  }
  const char *path = webkit_uri_scheme_request_get_path(request);
  if (path && strcmp(path, "/bench_result") == 0) {
    g_byte_array_append(text, (const guint8 *)"", 1);
    printf("orbit-roundtrip-result %s\n", (const char *)text->data);
    fflush(stdout);
    gtk_main_quit();
  }
  g_byte_array_unref(text);
  /* The reply is the answering moment, as the program's command answers: the page times
   * its calls by these stamps, its own clock being coarse. */
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%lld", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  finish(request, 200, stamp);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    fprintf(stderr, "usage: bare_roundtrip <page.html>\n");
    return 2;
  }
  gchar *data = NULL;
  gsize size = 0;
  if (!g_file_get_contents(argv[1], &data, &size, NULL)) {
    fprintf(stderr, "bare_roundtrip: cannot read %s\n", argv[1]);
    return 1;
  }
  page = g_bytes_new_take(data, size);
  WebKitWebContext *context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "orbit", serve_page, NULL, NULL);
  webkit_web_context_register_uri_scheme(context, "orbit-ipc", serve_call, NULL, NULL);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "orbit");
  webkit_security_manager_register_uri_scheme_as_secure(security, "orbit-ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "orbit");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "orbit-ipc");
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "orbit://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
