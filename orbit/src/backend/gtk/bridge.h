// The GTK backend's page bridge transport, without the toolkit: the page-side bridge scripts
// and the reading and answering of bridge requests. Pure functions; safe from any thread.
//
// Transport. The page's transport script POSTs each call to
//   orbit-ipc://localhost/<command name, percent-encoded>
// with the argument value as the body (JSON as "application/json", raw bytes as
// "application/octet-stream") and the bridge key in the "Orbit-Invoke-Key" header. The
// backend answers:
//   - 200 with the JSON value: the call resolved;
//   - 400 with a JSON string: the call was rejected (by the gate, a command, or because the
//     request itself was malformed);
//   - 204 without a body: the call was dropped (a wrong bridge key); the page's promise then
//     stays unsettled, as for every dropped call;
//   - 403 with a JSON string: the calling document has an opaque origin (Origin "null", as
//     in a sandboxed frame), which names no address that the gate could classify;
//   - 405 for a method other than POST (a preflight OPTIONS is answered with 204).
// Every request is answered; the delegate never sees one that failed here.
// The calling address is never read from the request body or from a header that a script
// can set: the backend takes the Origin header that the web engine adds.
//
// Page-side objects (top frame only, before every other document-start script):
//   window.isOrbit                 true: the page runs in the shell (read-only).
//   window.__ORBIT_INTERNALS__     the internal page object (read-only property):
//     invoke(cmd, args, options)   -> Promise; the command call.
//     transformCallback(fn, once)  -> id; `runCallback(id, payload)` calls fn (once: then
//                                     forgets it). The native side delivers callbacks by
//                                     evaluating `window.__ORBIT_INTERNALS__.runCallback(...)`.
//     unregisterCallback(id)
//     events.listen(event, fn)     -> id; events.unlisten(event, id);
//     events.dispatch(event, payload): the native side delivers an event to the page's
//                                     local listeners by evaluating this.
//     metadata.currentWindow.label, metadata.currentWebview.label / .windowLabel
//     pattern                      the bridge pattern's name ("brownfield": calls go to the
//                                  shell as the page makes them, nothing wraps them)
//   window.__ORBIT__               the public page API object (writable; the context's page
//                                  API bundle may replace it): core.invoke(name, args) ->
//                                  Promise, core.transformCallback, core.isOrbit().
//   The drag-region script         on elements with the attribute data-orbit-drag-region
//                                  (not "false"): a left-button press sends
//                                  plugin:window|start_dragging, a left-button double click
//                                  released where it was pressed sends
//                                  plugin:window|internal_toggle_maximize, both with {}.
// The key lives only inside the internal object's closure. The transport calls fetch, the
// promise and response methods and everything else it needs as they were when the document
// started, through Reflect.apply as it was then, and hands fetch options without a
// prototype: a page that later replaces window.fetch, Function.prototype.call,
// Promise.prototype.then, JSON or Headers, or puts getters on Object.prototype, never sees
// the key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orbit/assets.h"
#include "orbit/ipc.h"
#include "orbit/json.h"
#include "orbit/result.h"

namespace orbit::gtk {

inline constexpr std::string_view kBridgeScheme = "orbit-ipc";
inline constexpr std::string_view kBridgeEndpoint = "orbit-ipc://localhost/";
inline constexpr std::string_view kBridgeKeyHeader = "Orbit-Invoke-Key";

// Bounds on what one page call may carry, far above any call a page makes (a settings
// change is tens of bytes, an icon sent as JSON numbers a few hundred kilobytes). A larger
// body, or JSON nested deeper, is refused with "bad payload" before the gate sees it: the
// commands copy and write their arguments recursively, and an unbounded body would hold
// the main loop for seconds.
inline constexpr size_t kBridgeMaxBody = 8u << 20;
inline constexpr size_t kBridgeMaxDepth = 128;
// JSON bodies above this size are parsed off the main thread.
inline constexpr size_t kBridgeInlineBody = 256u << 10;
inline constexpr std::string_view kBridgeBadPayload = "bad payload";

inline constexpr int kBridgeResolved = 200;
inline constexpr int kBridgeDropped = 204;
inline constexpr int kBridgeRejected = 400;

// The platform's bridge scripts, in injection order: the shell flag, the internal page
// object carrying `bridge_key` and the bridge pattern's name, the public page API object,
// the drag-region script.
std::vector<std::string> bridge_scripts(const std::string& bridge_key, const std::string& window_label,
                                        const std::string& webview_label, const std::string& pattern);

// The command name of a bridge address: everything after the endpoint up to a query or a
// fragment, percent-decoded. Fails for another address or an empty name.
Result<std::string> bridge_command(std::string_view address);

// The argument value of a call from the request's Content-Type and body: raw bytes for
// "application/octet-stream", otherwise JSON (an empty body is the empty object). A body
// larger than kBridgeMaxBody, or JSON nested deeper than kBridgeMaxDepth, fails with
// kBridgeBadPayload. Any thread.
Result<InvokeBody> bridge_body(std::string_view content_type, const std::vector<uint8_t>& body);

// The answer that settles a call: 200 with the value, or 400 with the error as a JSON string.
// `allow_origin` becomes Access-Control-Allow-Origin so that cross-origin pages can read it.
// The value keeps its member order.
AssetResponse bridge_reply(bool ok, const ordered_json& value, std::string_view allow_origin);
// The answer for a transport failure (`status` 4xx) with a JSON string error.
AssetResponse bridge_failure(int status, std::string_view error, std::string_view allow_origin);
// The answer for a dropped call: no settlement on the page.
AssetResponse bridge_dropped(std::string_view allow_origin);
// The answer to a CORS preflight.
AssetResponse bridge_preflight(std::string_view allow_origin);

}  // namespace orbit::gtk
