/*
 * The launch-at-login namespace, window.__ORBIT__.autostart: switch launch at login on and
 * off and ask whether it is on. The shell drives launch at login itself; the command gate
 * refuses these commands to pages as this application is configured.
 */
var __ORBIT_PLUGIN_AUTOSTART__ = (function () {
  "use strict";
  var platform = window.__ORBIT__;
  if (typeof platform !== "object" || platform === null) {
    return undefined;
  }
  var invoke = platform.core.invoke;

  var autostart = Object.freeze({
    enable: function () {
      return invoke("plugin:autostart|enable");
    },
    disable: function () {
      return invoke("plugin:autostart|disable");
    },
    isEnabled: function () {
      return invoke("plugin:autostart|is_enabled");
    }
  });
  Object.defineProperty(platform, "autostart", {
    value: autostart,
    writable: false,
    enumerable: false,
    configurable: false
  });
  return autostart;
})();
