// Differences between the GLib, GTK and WebKitGTK versions this backend builds against, each
// in one small helper so that the rest of the code has no version checks.
// Main thread only, except the GLib spawn helpers (any thread).
#pragma once

#include <glib.h>
#include <webkit2/webkit2.h>

#include <string>

namespace orbit::gtk::compat {

// Runs `script` in the top frame's main world; finish with evaluate_script_finish().
inline void evaluate_script(WebKitWebView* view, const std::string& script, GCancellable* cancellable,
                            GAsyncReadyCallback callback, gpointer data) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      cancellable, callback, data);
#else
  webkit_web_view_run_javascript(view, script.c_str(), cancellable, callback, data);
#endif
}

// The script's value (a new reference) or null with `error` set.
inline JSCValue* evaluate_script_finish(WebKitWebView* view, GAsyncResult* result, GError** error) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  return webkit_web_view_evaluate_javascript_finish(view, result, error);
#else
  WebKitJavascriptResult* js = webkit_web_view_run_javascript_finish(view, result, error);
  if (!js) return nullptr;
  JSCValue* value = JSC_VALUE(g_object_ref(webkit_javascript_result_get_js_value(js)));
  webkit_javascript_result_unref(js);
  return value;
#endif
}

// The body of a scheme request (a new reference), or null when the engine keeps none.
// Engines before 2.40 do not hand request bodies to scheme handlers.
inline GInputStream* request_body(WebKitURISchemeRequest* request) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  return webkit_uri_scheme_request_get_http_body(request);
#else
  (void)request;
  return nullptr;
#endif
}

// Spawn flags that put the child's standard input on /dev/null where GLib can do it (2.74);
// older versions leave it to the child set-up function (see spawn.cpp).
inline constexpr bool kSpawnHasStdinFromDevNull = GLIB_CHECK_VERSION(2, 74, 0);
inline GSpawnFlags spawn_stdin_from_dev_null() {
#if GLIB_CHECK_VERSION(2, 74, 0)
  return G_SPAWN_STDIN_FROM_DEV_NULL;
#else
  return static_cast<GSpawnFlags>(0);
#endif
}

// Whether a wait status from g_spawn_sync() means success; sets `error` otherwise.
inline bool check_wait_status(int status, GError** error) {
#if GLIB_CHECK_VERSION(2, 70, 0)
  return g_spawn_check_wait_status(status, error);
#else
  return g_spawn_check_exit_status(status, error);
#endif
}

}  // namespace orbit::gtk::compat
