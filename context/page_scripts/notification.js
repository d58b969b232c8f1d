/*
 * The notification namespace, window.__ORBIT__.notification: permission, sending and
 * scheduling notifications, pending and active notifications, channels, action types and
 * listeners. Sending goes through the page's Notification object, which the notification
 * service's own page script supplies; a refused send is not reported to the caller.
 */
var __ORBIT_PLUGIN_NOTIFICATION__ = (function () {
  "use strict";
  var platform = window.__ORBIT__;
  if (typeof platform !== "object" || platform === null) {
    return undefined;
  }
  var invoke = platform.core.invoke;
  var addPluginListener = platform.core.addPluginListener;

  // The notification plug-in has no command that removes a listener (its listeners go with
  // the document that made them), so removing one only forgets its channel in the page and
  // sends nothing. Resolves to the listener; its unregister() resolves to undefined.
  async function notificationListener(event, handler) {
    var listener = await addPluginListener("notification", event, handler);
    listener.unregister = function () {
      window.__ORBIT_INTERNALS__.unregisterCallback(listener.channelId);
      return Promise.resolve();
    };
    return listener;
  }

  var Importance = Object.freeze({ None: 0, Min: 1, Low: 2, Default: 3, High: 4 });
  var Visibility = Object.freeze({ Secret: -1, Private: 0, Public: 1 });
  var ScheduleEvery = Object.freeze({
    Year: "year",
    Month: "month",
    TwoWeeks: "twoWeeks",
    Week: "week",
    Day: "day",
    Hour: "hour",
    Minute: "minute",
    Second: "second"
  });

  // When a notification is shown: at a date, on a calendar interval, or every so often.
  var Schedule = Object.freeze({
    at: function (date, repeating, allowWhileIdle) {
      return { at: { date: date, repeating: !!repeating, allowWhileIdle: !!allowWhileIdle } };
    },
    interval: function (interval, allowWhileIdle) {
      return { interval: { interval: interval, allowWhileIdle: !!allowWhileIdle } };
    },
    every: function (kind, count, allowWhileIdle) {
      return { every: { interval: kind, count: count, allowWhileIdle: !!allowWhileIdle } };
    }
  });

  function pageNotification() {
    return typeof window.Notification === "function" ? window.Notification : null;
  }

  async function isPermissionGranted() {
    var N = pageNotification();
    if (N && N.permission !== undefined && N.permission !== "default") {
      return N.permission === "granted";
    }
    return invoke("plugin:notification|is_permission_granted");
  }

  async function requestPermission() {
    var N = pageNotification();
    if (N && typeof N.requestPermission === "function") {
      return N.requestPermission();
    }
    return invoke("plugin:notification|request_permission");
  }

  // Nothing is returned and nothing is awaited: a notification that the shell does not show
  // is not the caller's error.
  function sendNotification(options) {
    var opts = typeof options === "string" ? { title: options } : Object.assign({}, options);
    var N = pageNotification();
    if (N && opts.schedule === undefined) {
      try {
        new N(opts.title, opts);
      } catch (error) {
        console.error(error);
      }
      return;
    }
    invoke("plugin:notification|notify", { options: opts }).then(undefined, function () {});
  }

  var notification = Object.freeze({
    Importance: Importance,
    Visibility: Visibility,
    ScheduleEvery: ScheduleEvery,
    Schedule: Schedule,
    isPermissionGranted: isPermissionGranted,
    requestPermission: requestPermission,
    sendNotification: sendNotification,
    checkPermissions: function () {
      return invoke("plugin:notification|check_permissions");
    },
    permissionState: function () {
      return invoke("plugin:notification|permission_state");
    },
    registerActionTypes: function (types) {
      return invoke("plugin:notification|register_action_types", { types: types });
    },
    pending: function () {
      return invoke("plugin:notification|get_pending");
    },
    cancel: function (notifications) {
      return invoke("plugin:notification|cancel", { notifications: notifications });
    },
    active: function () {
      return invoke("plugin:notification|get_active");
    },
    removeActive: function (notifications) {
      return invoke("plugin:notification|remove_active", { notifications: notifications });
    },
    removeAllActive: function () {
      return invoke("plugin:notification|remove_active");
    },
    createChannel: function (channel) {
      return invoke("plugin:notification|create_channel", Object.assign({}, channel));
    },
    removeChannel: function (id) {
      return invoke("plugin:notification|delete_channel", { id: id });
    },
    channels: function () {
      return invoke("plugin:notification|list_channels");
    },
    onNotificationReceived: function (handler) {
      return notificationListener("notification", handler);
    },
    onAction: function (handler) {
      return notificationListener("actionPerformed", handler);
    }
  });
  Object.defineProperty(platform, "notification", {
    value: notification,
    writable: false,
    enumerable: false,
    configurable: false
  });
  return notification;
})();
