/*
 * The window-state namespace, window.__ORBIT__.windowState: save and restore window geometry
 * and read the state file's name. StateFlags choose which parts of the state are saved and
 * restored; they are bits, combined with "|".
 */
var __ORBIT_PLUGIN_WINDOW_STATE__ = (function () {
  "use strict";
  var platform = window.__ORBIT__;
  if (typeof platform !== "object" || platform === null) {
    return undefined;
  }
  var invoke = platform.core.invoke;

  var StateFlags = Object.freeze({
    SIZE: 1,
    POSITION: 2,
    MAXIMIZED: 4,
    VISIBLE: 8,
    DECORATIONS: 16,
    FULLSCREEN: 32,
    ALL: 63
  });

  function flagsArg(flags) {
    return flags === undefined ? StateFlags.ALL : flags;
  }

  function restoreState(label, flags) {
    return invoke("plugin:window-state|restore_state", { label: label, flags: flagsArg(flags) });
  }

  var windowState = Object.freeze({
    StateFlags: StateFlags,
    saveWindowState: function (flags) {
      return invoke("plugin:window-state|save_window_state", { flags: flagsArg(flags) });
    },
    restoreState: restoreState,
    restoreStateCurrent: async function (flags) {
      return restoreState(window.__ORBIT_INTERNALS__.metadata.currentWindow.label, flags);
    },
    filename: function () {
      return invoke("plugin:window-state|filename");
    }
  });
  Object.defineProperty(platform, "windowState", {
    value: windowState,
    writable: false,
    enumerable: false,
    configurable: false
  });
  return windowState;
})();
