/*
 * The opener namespace, window.__ORBIT__.opener: open an address or a file with its default
 * handler (or the program named by `openWith`) and reveal a file in the file manager.
 */
var __ORBIT_PLUGIN_OPENER__ = (function () {
  "use strict";
  var platform = window.__ORBIT__;
  if (typeof platform !== "object" || platform === null) {
    return undefined;
  }
  var invoke = platform.core.invoke;

  function withProgram(args, openWith) {
    if (openWith !== undefined) {
      args["with"] = openWith;
    }
    return args;
  }

  var opener = Object.freeze({
    openUrl: function (url, openWith) {
      return invoke("plugin:opener|open_url", withProgram({ url: String(url) }, openWith));
    },
    openPath: function (path, openWith) {
      return invoke("plugin:opener|open_path", withProgram({ path: path }, openWith));
    },
    revealItemInDir: function (path) {
      return invoke("plugin:opener|reveal_item_in_dir", { path: path });
    }
  });
  Object.defineProperty(platform, "opener", {
    value: opener,
    writable: false,
    enumerable: false,
    configurable: false
  });
  return opener;
})();
