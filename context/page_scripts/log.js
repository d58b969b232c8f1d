/*
 * The logging namespace, window.__ORBIT__.log: log records at five levels, each with the
 * caller's source location, and listeners of the logging service's log event
 * ("log://log", payload { level, message }).
 */
var __ORBIT_PLUGIN_LOG__ = (function () {
  "use strict";
  var platform = window.__ORBIT__;
  if (typeof platform !== "object" || platform === null) {
    return undefined;
  }
  var invoke = platform.core.invoke;
  var events = platform.event;
  var LOG_EVENT = "log://log";

  var LogLevel = Object.freeze({ Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 });

  // The index of the caller's frame in the stack: above it are only this function and the
  // level function, which calls it before anything else and not as a tail call (engines with
  // proper tail calls drop the frame of a function that ends in one).
  var CALLER_FRAME = 2;
  function callerLocation() {
    var stack = new Error().stack;
    if (typeof stack !== "string") {
      return undefined;
    }
    var frames = stack.split("\n").map(function (frame) {
      return frame.trim();
    }).filter(function (frame) {
      return frame.length > 0 && frame !== "Error";
    });
    var frame = frames[CALLER_FRAME];
    if (frame === undefined) {
      return undefined;
    }
    return frame.indexOf("at ") === 0 ? frame.slice(3) : frame;
  }

  function record(level, message, location, options) {
    var args = { level: level, message: String(message), location: location };
    if (options && options.file !== undefined) {
      args.file = options.file;
    }
    if (options && options.line !== undefined) {
      args.line = options.line;
    }
    if (options && options.keyValues !== undefined) {
      args.keyValues = options.keyValues;
    }
    return invoke("plugin:log|log", args);
  }

  // Resolves to the function that detaches the listener.
  function attachLogger(listener) {
    return events.listen(LOG_EVENT, function (event) {
      var payload = event.payload || {};
      listener({ level: payload.level, message: payload.message });
    });
  }

  function attachConsole() {
    return attachLogger(function (entry) {
      switch (entry.level) {
        case LogLevel.Trace:
          console.log(entry.message);
          break;
        case LogLevel.Debug:
          console.debug(entry.message);
          break;
        case LogLevel.Info:
          console.info(entry.message);
          break;
        case LogLevel.Warn:
          console.warn(entry.message);
          break;
        case LogLevel.Error:
          console.error(entry.message);
          break;
        default:
          console.log(entry.message);
      }
    });
  }

  function levelFunction(level) {
    return function (message, options) {
      var location = callerLocation();
      return record(level, message, location, options);
    };
  }

  var log = Object.freeze({
    LogLevel: LogLevel,
    trace: levelFunction(LogLevel.Trace),
    debug: levelFunction(LogLevel.Debug),
    info: levelFunction(LogLevel.Info),
    warn: levelFunction(LogLevel.Warn),
    error: levelFunction(LogLevel.Error),
    attachLogger: attachLogger,
    attachConsole: attachConsole
  });
  Object.defineProperty(platform, "log", {
    value: log,
    writable: false,
    enumerable: false,
    configurable: false
  });
  return log;
})();
