#include "bridge.h"

#include <cctype>
#include "orbit/url.h"

namespace orbit::gtk {

namespace {

// A JSON string literal is also a valid JavaScript string literal (ES2019 and later accept
// U+2028 and U+2029 inside strings), so labels and the key are embedded through the writer.
std::string js_string(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string media_type(std::string_view content_type) {
  auto semicolon = content_type.find(';');
  if (semicolon != std::string_view::npos) content_type = content_type.substr(0, semicolon);
  std::string out;
  for (char c : content_type)
    if (c != ' ' && c != '\t') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// Whether the arrays and objects of a JSON text nest at most `limit` deep. Brackets inside
// strings do not count; whether the text is JSON at all is the parser's to say. This runs
// before the parser so that a deep text never reaches code that recurses over the value.
bool nesting_within(const std::vector<uint8_t>& text, size_t limit) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (uint8_t c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

AssetResponse json_response(int status, std::string body, std::string_view allow_origin) {
  AssetResponse response;
  response.status = status;
  response.headers.push_back({"Content-Type", "application/json"});
  response.headers.push_back({"Access-Control-Allow-Origin", std::string(allow_origin)});
  response.body.assign(body.begin(), body.end());
  return response;
}

constexpr std::string_view kFlagScript =
    "Object.defineProperty(window, \"isOrbit\", { value: true, writable: false, configurable: false, "
    "enumerable: false });\n";

// The internal page object. Everything it relies on is captured when the document starts,
// and every call goes through the captured functions by Reflect.apply rather than through a
// method looked up later: page scripts run after this one and may replace fetch, JSON,
// Function.prototype.call, Promise.prototype.then or the Response getters, and none of them
// may see the key or reroute a call. The options handed to fetch have no prototype, so that
// a getter that a page puts on Object.prototype is never asked for an option fetch looks up.
constexpr std::string_view kInternalsHead = R"JS((function () {
  "use strict";
  var KEY = )JS";

constexpr std::string_view kInternalsBody = R"JS(;
  var ENDPOINT = "orbit-ipc://localhost/";
  var apply = Reflect.apply;
  var getOwn = Object.getOwnPropertyDescriptor;
  var fetchFn = window.fetch;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var encode = encodeURIComponent;
  var toText = String;
  var PromiseCtor = Promise;
  var then = Promise.prototype.then;
  var responseText = Response.prototype.text;
  var responseStatus = getOwn(Response.prototype, "status").get;
  var responseOk = getOwn(Response.prototype, "ok").get;
  var ArrayBufferCtor = ArrayBuffer;
  var isView = ArrayBuffer.isView;
  var MapCtor = Map;
  var mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapHas = Map.prototype.has;
  var mapDelete = Map.prototype.delete;
  var cryptoObj = window.crypto;
  var getRandomValues = cryptoObj.getRandomValues;
  var Uint32ArrayCtor = Uint32Array;
  function randomId() {
    return apply(getRandomValues, cryptoObj, [new Uint32ArrayCtor(1)])[0];
  }
  function errorText(error) {
    return toText(error && error.message ? error.message : error);
  }
  var callbacks = new MapCtor();
  function transformCallback(callback, once) {
    var id = randomId();
    while (apply(mapHas, callbacks, [id])) id = randomId();
    apply(mapSet, callbacks, [id, function (payload) {
      if (once) apply(mapDelete, callbacks, [id]);
      return callback ? callback(payload) : undefined;
    }]);
    return id;
  }
  function unregisterCallback(id) {
    apply(mapDelete, callbacks, [id]);
  }
  function runCallback(id, payload) {
    var callback = apply(mapGet, callbacks, [id]);
    if (callback) callback(payload);
  }
  function invoke(cmd, args) {
    return new PromiseCtor(function (resolve, reject) {
      var raw = args instanceof ArrayBufferCtor || isView(args);
      var body;
      try {
        body = raw ? args : stringify(args === undefined ? {} : args);
      } catch (error) {
        reject(errorText(error));
        return;
      }
      var init = {
        __proto__: null,
        method: "POST",
        headers: {
          __proto__: null,
          "Content-Type": raw ? "application/octet-stream" : "application/json",
          "Orbit-Invoke-Key": KEY
        },
        body: body
      };
      var sent = apply(fetchFn, window, [ENDPOINT + encode(toText(cmd)), init]);
      var settled = apply(then, sent, [function (response) {
        // A dropped call is never settled.
        if (apply(responseStatus, response, []) === 204) return undefined;
        var ok = apply(responseOk, response, []);
        return apply(then, apply(responseText, response, []), [function (text) {
          var value;
          try {
            value = text.length ? parse(text) : null;
          } catch (error) {
            value = text;
          }
          if (ok) resolve(value);
          else reject(value);
        }]);
      }]);
      apply(then, settled, [undefined, function (error) {
        reject(errorText(error));
      }]);
    });
  }
  var listeners = new MapCtor();
  var mapValues = Map.prototype.values;
  var arrayFrom = Array.from;
  var ArrayCtor = Array;
  var consoleObj = console;
  var consoleError = console.error;
  var events = {
    listen: function (event, handler) {
      var id = randomId();
      if (!apply(mapHas, listeners, [event])) apply(mapSet, listeners, [event, new MapCtor()]);
      apply(mapSet, apply(mapGet, listeners, [event]), [id, handler]);
      return id;
    },
    unlisten: function (event, id) {
      var forEvent = apply(mapGet, listeners, [event]);
      if (forEvent) apply(mapDelete, forEvent, [id]);
    },
    dispatch: function (event, payload) {
      var forEvent = apply(mapGet, listeners, [event]);
      if (!forEvent) return;
      var handlers = apply(arrayFrom, ArrayCtor, [apply(mapValues, forEvent, [])]);
      for (var i = 0; i < handlers.length; ++i) {
        try {
          handlers[i](payload);
        } catch (error) {
          apply(consoleError, consoleObj, [error]);
        }
      }
    }
  };
  var internals = {
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback,
    runCallback: runCallback,
    events: events,
    pattern: PATTERN,
    metadata: {
      currentWindow: { label: WINDOW_LABEL },
      currentWebview: { windowLabel: WINDOW_LABEL, label: WEBVIEW_LABEL }
    }
  };
  Object.defineProperty(window, "__ORBIT_INTERNALS__", {
    value: internals, writable: false, configurable: false, enumerable: false
  });
})();
)JS";

// Window drag regions: elements that carry the drag-region attribute. A left-button press on
// one asks to move the window (start_dragging); a left-button double click released where
// it was pressed toggles the window between maximised and not. The calls go through the
// internal object's command call as the document started, so that a page cannot reroute
// them, and their replies are not waited for.
constexpr std::string_view kDragRegionScript = R"JS((function () {
  "use strict";
  var ATTRIBUTE = "data-orbit-drag-region";
  var invoke = window.__ORBIT_INTERNALS__.invoke;
  var ElementCtor = Element;
  var pressed = null;
  function isRegion(target) {
    return target instanceof ElementCtor && target.hasAttribute(ATTRIBUTE) &&
      target.getAttribute(ATTRIBUTE) !== "false";
  }
  function quietly(promise) {
    promise.then(undefined, function () {});
  }
  window.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !isRegion(e.target)) {
      pressed = null;
      return;
    }
    pressed = { x: e.screenX, y: e.screenY };
    if (e.detail === 1) {
      e.preventDefault();
      quietly(invoke("plugin:window|start_dragging", {}));
    }
  }, true);
  window.addEventListener("mouseup", function (e) {
    var at = pressed;
    pressed = null;
    if (e.button !== 0 || e.detail !== 2 || !at || !isRegion(e.target)) return;
    if (at.x === e.screenX && at.y === e.screenY) {
      quietly(invoke("plugin:window|internal_toggle_maximize", {}));
    }
  }, true);
})();
)JS";

constexpr std::string_view kPublicScript = R"JS((function () {
  var internals = window.__ORBIT_INTERNALS__;
  window.__ORBIT__ = {
    core: {
      invoke: function (cmd, args) { return internals.invoke(cmd, args); },
      transformCallback: function (callback, once) { return internals.transformCallback(callback, once); },
      isOrbit: function () { return !!window.isOrbit; }
    }
  };
})();
)JS";

}  // namespace

std::vector<std::string> bridge_scripts(const std::string& bridge_key, const std::string& window_label,
                                        const std::string& webview_label, const std::string& pattern) {
  std::string internals;
  internals.append(kInternalsHead);
  internals.append(js_string(bridge_key));
  internals.append("; var WINDOW_LABEL = ").append(js_string(window_label));
  internals.append("; var WEBVIEW_LABEL = ").append(js_string(webview_label));
  internals.append("; var PATTERN = ").append(js_string(pattern));
  internals.append(kInternalsBody);
  return {std::string(kFlagScript), std::move(internals), std::string(kPublicScript), std::string(kDragRegionScript)};
}

Result<std::string> bridge_command(std::string_view address) {
  if (!address.starts_with(kBridgeEndpoint)) return Error("not an address of the page bridge");
  std::string_view rest = address.substr(kBridgeEndpoint.size());
  auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  std::string command = orbit::percent_decode(rest);
  if (command.empty()) return Error("the page call names no command");
  return command;
}

Result<InvokeBody> bridge_body(std::string_view content_type, const std::vector<uint8_t>& body) {
  if (body.size() > kBridgeMaxBody) return Error(std::string(kBridgeBadPayload));
  if (media_type(content_type) == "application/octet-stream") return InvokeBody(body);
  if (body.empty()) return InvokeBody(json::object());
  if (!nesting_within(body, kBridgeMaxDepth)) return Error(std::string(kBridgeBadPayload));
  json value = json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded()) return Error("the page call's arguments are not valid JSON");
  return InvokeBody(std::move(value));
}

AssetResponse bridge_reply(bool ok, const ordered_json& value, std::string_view allow_origin) {
  return json_response(ok ? kBridgeResolved : kBridgeRejected, dump(value), allow_origin);
}

AssetResponse bridge_failure(int status, std::string_view error, std::string_view allow_origin) {
  return json_response(status, dump(json(std::string(error))), allow_origin);
}

AssetResponse bridge_dropped(std::string_view allow_origin) {
  AssetResponse response;
  response.status = kBridgeDropped;
  response.headers.push_back({"Access-Control-Allow-Origin", std::string(allow_origin)});
  return response;
}

AssetResponse bridge_preflight(std::string_view allow_origin) {
  AssetResponse response;
  response.status = 204;
  response.headers.push_back({"Access-Control-Allow-Origin", std::string(allow_origin)});
  response.headers.push_back({"Access-Control-Allow-Methods", "POST, OPTIONS"});
  response.headers.push_back({"Access-Control-Allow-Headers", "Content-Type, Orbit-Invoke-Key"});
  response.headers.push_back({"Access-Control-Max-Age", "600"});
  return response;
}

}  // namespace orbit::gtk
