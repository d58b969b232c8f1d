/*
 * The deep-link namespace, window.__ORBIT__.deepLink: the deep-link addresses of the current
 * launch, registering and querying schemes, and listening for deep links that the system
 * opens with the application (the application event "deep-link://new-url", whose payload is
 * the array of addresses).
 */
var __ORBIT_PLUGIN_DEEP_LINK__ = (function () {
  "use strict";
  var platform = window.__ORBIT__;
  if (typeof platform !== "object" || platform === null) {
    return undefined;
  }
  var invoke = platform.core.invoke;
  var events = platform.event;
  var OPENED_EVENT = "deep-link://new-url";

  var deepLink = Object.freeze({
    getCurrent: function () {
      return invoke("plugin:deep-link|get_current");
    },
    register: function (protocol) {
      return invoke("plugin:deep-link|register", { protocol: protocol });
    },
    unregister: function (protocol) {
      return invoke("plugin:deep-link|unregister", { protocol: protocol });
    },
    isRegistered: function (protocol) {
      return invoke("plugin:deep-link|is_registered", { protocol: protocol });
    },
    // Resolves to the function that stops listening; the handler receives the addresses.
    onOpenUrl: function (handler) {
      return events.listen(OPENED_EVENT, function (event) {
        handler(event.payload);
      });
    }
  });
  Object.defineProperty(platform, "deepLink", {
    value: deepLink,
    writable: false,
    enumerable: false,
    configurable: false
  });
  return deepLink;
})();
