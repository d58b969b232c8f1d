/* The yardstick of the start-up benchmark: the least a GTK 3 + WebKitGTK 4.1 program does to
 * show the boot page. One window, one web view, the page and its logo served from a custom
 * scheme out of memory. On the first finished load it prints the same marker line as the
 * program's bench build ("orbit-load-finished", CLOCK_MONOTONIC in ns,
 * its own peak resident size in KiB) and quits. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <webkit2/webkit2.h>

static GBytes *page, *logo;

static GBytes *read_asset(const char *name) {
  gchar *path = g_build_filename(HALVENOR_SOURCE_DIR, "assets", name, NULL), *data = NULL;
  gsize size = 0;
  gboolean ok = g_file_get_contents(path, &data, &size, NULL);
  if (!ok) fprintf(stderr, "bare_webview: cannot read %s\n", path);
  g_free(path);
  return ok ? g_bytes_new_take(data, size) : NULL;
}

static void serve(WebKitURISchemeRequest *request, gpointer unused) {
  (void)unused;
  const char *path = webkit_uri_scheme_request_get_path(request);
  gboolean is_logo = path && strcmp(path, "/logo.png") == 0;
  GBytes *bytes = is_logo ? logo : page;
  GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, (gint64)g_bytes_get_size(bytes),
                                   is_logo ? "image/png" : "text/html");
  g_object_unref(stream);
}

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer unused) {
  (void)view, (void)unused;
  static gboolean reported = FALSE;
  if (event != WEBKIT_LOAD_FINISHED || reported) return;
  reported = TRUE;
  struct timespec now;
  struct rusage usage;
  clock_gettime(CLOCK_MONOTONIC, &now);
  getrusage(RUSAGE_SELF, &usage);
  fprintf(stderr, "orbit-load-finished %lld %ld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec,
          usage.ru_maxrss);
  fflush(stderr);
  gtk_main_quit();
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  page = read_asset("index.html");
  logo = read_asset("logo.png");
  if (!page || !logo) return 1;
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "orbit", serve, NULL, NULL);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Halvenor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "orbit://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
