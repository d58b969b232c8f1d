/*
 * The updater namespace, window.__ORBIT__.updater: check for an update, then download and
 * install it. Download progress arrives through a channel as { event: "Started", data:
 * { contentLength } }, { event: "Progress", data: { chunkLength } } and { event: "Finished" }.
 */
var __ORBIT_PLUGIN_UPDATER__ = (function () {
  "use strict";
  var platform = window.__ORBIT__;
  if (typeof platform !== "object" || platform === null) {
    return undefined;
  }
  var core = platform.core;
  var invoke = core.invoke;

  // Request headers travel as a list of [name, value] pairs.
  function requestArgs(options) {
    var args = Object.assign({}, options);
    if (args.headers !== undefined) {
      args.headers = Array.from(new Headers(args.headers).entries());
    }
    return args;
  }

  // A found update; it lives in the shell under its resource id until it is closed.
  class Update extends core.Resource {
    constructor(metadata) {
      super(metadata.rid);
      this.available = true;
      this.currentVersion = metadata.currentVersion;
      this.version = metadata.version;
      this.date = metadata.date;
      this.body = metadata.body;
      this.rawJson = metadata.rawJson;
    }

    download(onEvent, options) {
      var args = requestArgs(options);
      args.rid = this.rid;
      args.onEvent = new core.Channel(onEvent);
      return invoke("plugin:updater|download", args);
    }

    install() {
      return invoke("plugin:updater|install", { rid: this.rid });
    }

    downloadAndInstall(onEvent, options) {
      var args = requestArgs(options);
      args.rid = this.rid;
      args.onEvent = new core.Channel(onEvent);
      return invoke("plugin:updater|download_and_install", args);
    }
  }

  // Resolves to the update, or to null when there is none.
  async function check(options) {
    var metadata = await invoke("plugin:updater|check", requestArgs(options));
    return metadata ? new Update(metadata) : null;
  }

  var updater = Object.freeze({ Update: Update, check: check });
  Object.defineProperty(platform, "updater", {
    value: updater,
    writable: false,
    enumerable: false,
    configurable: false
  });
  return updater;
})();
