/*
 * Orbit's global page API: window.__ORBIT__ with twelve frozen namespaces (app, core, dpi,
 * event, image, menu, mocks, path, tray, webview, webviewWindow, window), built on the
 * bridge's internal page object window.__ORBIT_INTERNALS__, which the bridge scripts define
 * before this one runs.
 *
 * Every function that acts in the shell sends one command of its plug-in, named
 * "plugin:<plug-in>|<command>", and returns the promise of that call; the command gate decides
 * whether the page may call it, and a refused call rejects the promise with the gate's text.
 * Functions that only build values (sizes, positions, enumerations) send nothing.
 *
 * The build turns this file into one line: every statement ends with a semicolon, and the
 * file uses neither regular-expression nor template literals.
 */
var __ORBIT_API__ = (function () {
  "use strict";

  // ---- The bridge ----------------------------------------------------------------------

  // The internal object is looked up at every call instead of once, so that the test
  // doubles of the mocks namespace, which replace its functions, take effect at once.
  function bridge() {
    var internals = window.__ORBIT_INTERNALS__;
    if (!internals) {
      throw new Error("the Orbit page bridge is not available in this document");
    }
    return internals;
  }

  async function invoke(cmd, args, options) {
    return bridge().invoke(cmd, args === undefined ? {} : args, options);
  }

  function transformCallback(callback, once) {
    return bridge().transformCallback(callback, once);
  }

  function unregisterCallback(id) {
    bridge().unregisterCallback(id);
  }

  function currentLabels() {
    var metadata = bridge().metadata;
    return { window: metadata.currentWindow.label, webview: metadata.currentWebview.label };
  }

  // ---- core ------------------------------------------------------------------------------

  var CHANNEL_PREFIX = "__CHANNEL__:";
  var CHANNEL_FETCH = "plugin:__orbit_channel__|fetch";

  // A channel carries an ordered stream of messages from the shell to the page. It travels in
  // a call's arguments as "__CHANNEL__:<callback id>"; the shell sends each message as
  // { index, message }, a message too large to send inline as { index, fetch: <id> } (collected
  // with the channel plug-in's fetch command), and the end of the stream as { index, end: true }.
  // Messages are handed on in index order, whatever order they arrive in.
  class Channel {
    constructor(onmessage) {
      var self = this;
      this.__onmessage = typeof onmessage === "function" ? onmessage : function () {};
      this.__next = 0;
      this.__slots = new Map();
      this.__busy = false;
      this.id = transformCallback(function (raw) {
        self.__receive(raw);
      });
    }

    get onmessage() {
      return this.__onmessage;
    }

    set onmessage(handler) {
      this.__onmessage = typeof handler === "function" ? handler : function () {};
    }

    __receive(raw) {
      if (raw === null || typeof raw !== "object" || typeof raw.index !== "number") {
        this.__onmessage(raw);
        return;
      }
      var slot;
      if (raw.fetch !== undefined) {
        slot = invoke(CHANNEL_FETCH, { id: raw.fetch }).then(function (message) {
          return { message: message };
        });
      } else {
        slot = Promise.resolve(raw);
      }
      this.__slots.set(raw.index, slot);
      this.__drain();
    }

    __drain() {
      var self = this;
      if (this.__busy || !this.__slots.has(this.__next)) {
        return;
      }
      var slot = this.__slots.get(this.__next);
      this.__slots.delete(this.__next);
      this.__next += 1;
      this.__busy = true;
      slot.then(function (item) {
        if (item.end) {
          unregisterCallback(self.id);
        } else {
          self.__onmessage(item.message);
        }
      }).then(undefined, function (error) {
        console.error(error);
      }).then(function () {
        self.__busy = false;
        self.__drain();
      });
    }

    toJSON() {
      return CHANNEL_PREFIX + this.id;
    }
  }

  class PluginListener {
    constructor(plugin, event, channelId) {
      this.plugin = plugin;
      this.event = event;
      this.channelId = channelId;
    }

    unregister() {
      unregisterCallback(this.channelId);
      return invoke("plugin:" + this.plugin + "|remove_listener", { event: this.event, channelId: this.channelId });
    }
  }

  // Listens to an event that a plug-in sends through a channel of its own.
  async function addPluginListener(plugin, event, callback) {
    var channel = new Channel(callback);
    try {
      await invoke("plugin:" + plugin + "|register_listener", { event: event, handler: channel });
    } catch (error) {
      unregisterCallback(channel.id);
      throw error;
    }
    return new PluginListener(plugin, event, channel.id);
  }

  function checkPermissions(plugin) {
    return invoke("plugin:" + plugin + "|check_permissions");
  }

  function requestPermissions(plugin) {
    return invoke("plugin:" + plugin + "|request_permissions");
  }

  // An object that lives in the shell under a resource id until it is closed. The id is good
  // only in the web view whose page made it, and only while that page's document is shown:
  // a new document, or the web view's close, drops every id of the page, and what they named
  // goes too (a menu-bar icon disappears, a window's menu bar shows the application menu
  // again). close() resolves with null; a closed id, an id of another web view and an id that
  // was never made reject with "resource id <n> not found" or "resource id <n> belongs to
  // another web view", and an id of another kind with "resource id <n> is not <kind>".
  class Resource {
    constructor(rid) {
      this.__rid = rid;
    }

    get rid() {
      return this.__rid;
    }

    close() {
      return invoke("plugin:resources|close", { rid: this.rid });
    }
  }

  // An address from which the web view can load a file of the machine.
  function convertFileSrc(filePath, protocol) {
    var scheme = protocol === undefined ? "asset" : String(protocol);
    var internals = window.__ORBIT_INTERNALS__;
    if (internals && typeof internals.convertFileSrc === "function") {
      return internals.convertFileSrc(filePath, scheme);
    }
    return scheme + "://localhost/" + encodeURIComponent(filePath);
  }

  function isOrbit() {
    return !!window.isOrbit;
  }

  var core = Object.freeze({
    invoke: invoke,
    transformCallback: transformCallback,
    Channel: Channel,
    PluginListener: PluginListener,
    addPluginListener: addPluginListener,
    checkPermissions: checkPermissions,
    requestPermissions: requestPermissions,
    Resource: Resource,
    convertFileSrc: convertFileSrc,
    isOrbit: isOrbit
  });

  // ---- dpi -------------------------------------------------------------------------------

  // Logical units are scaled by the monitor's scale factor to give physical pixels.
  class LogicalSize {
    constructor(width, height) {
      if (width !== null && typeof width === "object") {
        height = width.height;
        width = width.width;
      }
      this.type = "Logical";
      this.width = width;
      this.height = height;
    }

    toLogical() {
      return this;
    }

    toPhysical(scaleFactor) {
      return new PhysicalSize(Math.round(this.width * scaleFactor), Math.round(this.height * scaleFactor));
    }

    toJSON() {
      return { width: this.width, height: this.height };
    }
  }

  class PhysicalSize {
    constructor(width, height) {
      if (width !== null && typeof width === "object") {
        height = width.height;
        width = width.width;
      }
      this.type = "Physical";
      this.width = width;
      this.height = height;
    }

    toLogical(scaleFactor) {
      return new LogicalSize(this.width / scaleFactor, this.height / scaleFactor);
    }

    toPhysical() {
      return this;
    }

    toJSON() {
      return { width: this.width, height: this.height };
    }
  }

  class LogicalPosition {
    constructor(x, y) {
      if (x !== null && typeof x === "object") {
        y = x.y;
        x = x.x;
      }
      this.type = "Logical";
      this.x = x;
      this.y = y;
    }

    toLogical() {
      return this;
    }

    toPhysical(scaleFactor) {
      return new PhysicalPosition(Math.round(this.x * scaleFactor), Math.round(this.y * scaleFactor));
    }

    toJSON() {
      return { x: this.x, y: this.y };
    }
  }

  class PhysicalPosition {
    constructor(x, y) {
      if (x !== null && typeof x === "object") {
        y = x.y;
        x = x.x;
      }
      this.type = "Physical";
      this.x = x;
      this.y = y;
    }

    toLogical(scaleFactor) {
      return new LogicalPosition(this.x / scaleFactor, this.y / scaleFactor);
    }

    toPhysical() {
      return this;
    }

    toJSON() {
      return { x: this.x, y: this.y };
    }
  }

  // A size or position of either unit, as commands receive it: { Logical: {...} } or
  // { Physical: {...} }.
  class Size {
    constructor(size) {
      this.size = size;
    }

    toLogical(scaleFactor) {
      return this.size.toLogical(scaleFactor);
    }

    toPhysical(scaleFactor) {
      return this.size.toPhysical(scaleFactor);
    }

    toJSON() {
      var tagged = {};
      tagged[this.size.type] = this.size.toJSON();
      return tagged;
    }
  }

  class Position {
    constructor(position) {
      this.position = position;
    }

    toLogical(scaleFactor) {
      return this.position.toLogical(scaleFactor);
    }

    toPhysical(scaleFactor) {
      return this.position.toPhysical(scaleFactor);
    }

    toJSON() {
      var tagged = {};
      tagged[this.position.type] = this.position.toJSON();
      return tagged;
    }
  }

  function sizeArg(size) {
    if (size === null || size === undefined || size instanceof Size) {
      return size === undefined ? null : size;
    }
    if (size instanceof LogicalSize || size instanceof PhysicalSize) {
      return new Size(size);
    }
    return new Size(new LogicalSize(size));
  }

  function positionArg(position) {
    if (position === null || position === undefined || position instanceof Position) {
      return position === undefined ? null : position;
    }
    if (position instanceof LogicalPosition || position instanceof PhysicalPosition) {
      return new Position(position);
    }
    return new Position(new LogicalPosition(position));
  }

  var dpi = Object.freeze({
    LogicalSize: LogicalSize,
    PhysicalSize: PhysicalSize,
    Size: Size,
    LogicalPosition: LogicalPosition,
    PhysicalPosition: PhysicalPosition,
    Position: Position
  });

  // ---- event -----------------------------------------------------------------------------

  // The events that the platform sends about its windows and web views.
  var OrbitEvent = Object.freeze({
    WINDOW_RESIZED: "orbit://resize",
    WINDOW_MOVED: "orbit://move",
    WINDOW_CLOSE_REQUESTED: "orbit://close-requested",
    WINDOW_DESTROYED: "orbit://destroyed",
    WINDOW_FOCUS: "orbit://focus",
    WINDOW_BLUR: "orbit://blur",
    WINDOW_SCALE_FACTOR_CHANGED: "orbit://scale-change",
    WINDOW_THEME_CHANGED: "orbit://theme-changed",
    WINDOW_CREATED: "orbit://window-created",
    WEBVIEW_CREATED: "orbit://webview-created",
    DRAG_ENTER: "orbit://drag-enter",
    DRAG_OVER: "orbit://drag-over",
    DRAG_DROP: "orbit://drag-drop",
    DRAG_LEAVE: "orbit://drag-leave"
  });

  // A target is { kind, label }: kind "Any" reaches every listener; a bare label text means
  // every target of that label.
  function eventTarget(target) {
    if (target === undefined || target === null) {
      return { kind: "Any" };
    }
    if (typeof target === "string") {
      return { kind: "AnyLabel", label: target };
    }
    return target;
  }

  // Resolves to the function that removes the listener again. The shell delivers each event
  // as { event, payload } to the callback registered here; the handler receives
  // { event, id, payload } with the id that the event plug-in gave the listener.
  async function listen(event, handler, options) {
    var state = { eventId: null };
    var handlerId = transformCallback(function (message) {
      handler({
        event: message.event,
        id: message.id === undefined ? state.eventId : message.id,
        payload: message.payload
      });
    });
    try {
      state.eventId = await invoke("plugin:event|listen", {
        event: event,
        target: eventTarget(options && options.target),
        handler: handlerId
      });
    } catch (error) {
      unregisterCallback(handlerId);
      throw error;
    }
    return function unlisten() {
      unregisterCallback(handlerId);
      return invoke("plugin:event|unlisten", { event: event, eventId: state.eventId });
    };
  }

  async function once(event, handler, options) {
    var state = { fired: false, unlisten: null };
    state.unlisten = await listen(event, function (e) {
      if (state.fired) {
        return;
      }
      state.fired = true;
      if (state.unlisten) {
        state.unlisten();
      }
      handler(e);
    }, options);
    if (state.fired) {
      state.unlisten();
    }
    return state.unlisten;
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload });
  }

  function emitTo(target, event, payload) {
    return invoke("plugin:event|emit_to", { target: eventTarget(target), event: event, payload: payload });
  }

  var eventNs = Object.freeze({
    listen: listen,
    once: once,
    emit: emit,
    emitTo: emitTo,
    OrbitEvent: OrbitEvent
  });

  // ---- image -----------------------------------------------------------------------------

  // Named so as not to hide the document's own Image constructor inside this file.
  //
  // What the calls reply:
  //   Image.new(rgba, width, height)  an image of straight RGBA pixels, width * height * 4 bytes,
  //                                   at most 8192 pixels a side;
  //   Image.fromBytes(bytes)          an image decoded from the bytes of a PNG or ICO file (of an
  //                                   icon file, its largest picture);
  //   Image.fromPath(path)            the same from a regular file of at most 16 MiB;
  //   image.rgba()                    the pixels as a Uint8Array, rows top to bottom;
  //   image.size()                    { width, height }.
  // Wrong pixel counts, damaged or unknown data, files that are not regular and bad arguments
  // reject with a text that says what is wrong.
  class OrbitImage extends Resource {
    static async new(rgba, width, height) {
      return new OrbitImage(await invoke("plugin:image|new", { rgba: imageArg(rgba), width: width, height: height }));
    }

    static async fromBytes(bytes) {
      return new OrbitImage(await invoke("plugin:image|from_bytes", { bytes: imageArg(bytes) }));
    }

    static async fromPath(path) {
      return new OrbitImage(await invoke("plugin:image|from_path", { path: path }));
    }

    async rgba() {
      return new Uint8Array(await invoke("plugin:image|rgba", { rid: this.rid }));
    }

    size() {
      return invoke("plugin:image|size", { rid: this.rid });
    }
  }

  // An image as commands receive it: a path text, the resource id of an image, or bytes as an
  // array of numbers (typed arrays would become objects in JSON).
  function imageArg(image) {
    if (image === null || image === undefined || typeof image === "string") {
      return image === undefined ? null : image;
    }
    if (image instanceof OrbitImage) {
      return image.rid;
    }
    if (image instanceof ArrayBuffer) {
      return Array.from(new Uint8Array(image));
    }
    if (ArrayBuffer.isView(image)) {
      return Array.from(new Uint8Array(image.buffer, image.byteOffset, image.byteLength));
    }
    return Array.from(image);
  }

  var imageNs = Object.freeze({ Image: OrbitImage, transformImage: imageArg });

  // ---- menu ------------------------------------------------------------------------------

  class MenuItemBase extends Resource {
    constructor(rid, id, kind) {
      super(rid);
      this.id = id;
      this.kind = kind;
    }
  }

  function menuItemArg(item) {
    if (item instanceof MenuItemBase) {
      return [item.rid, item.kind];
    }
    if (item !== null && typeof item === "object" && item.icon !== undefined) {
      return Object.assign({}, item, { icon: imageArg(item.icon) });
    }
    return item;
  }

  function menuItemsArg(items) {
    return (Array.isArray(items) ? items : [items]).map(menuItemArg);
  }

  function menuCall(command, item, extra) {
    return invoke("plugin:menu|" + command, Object.assign({ rid: item.rid, kind: item.kind }, extra || {}));
  }

  // Creates a menu or item in the shell; its action handler hears the ids of clicked items.
  // Items made inside a menu's or submenu's options (objects in `items`) share its handler.
  // A click also reaches the page's listeners of the event "orbit://menu-event", with the
  // payload { id }.
  //
  // What the calls reply:
  //   X.new(options), Menu.default()   the object (the shell replies [rid, id]); options: id
  //                                    (made up when missing), text, enabled, accelerator
  //                                    ("CmdOrCtrl+Shift+Q": modifiers CmdOrCtrl, Ctrl, Alt or
  //                                    Option, Shift, Super or Cmd, then a letter, a digit, F1 to
  //                                    F24 or a key name such as Enter or PageUp), checked (check
  //                                    items), icon (an Image, PNG or ICO bytes, or a path), items
  //                                    (menus and submenus), item (predefined items: "Separator",
  //                                    "Copy", "Cut", "Paste", "SelectAll", "Undo", "Redo",
  //                                    "Minimize", "Maximize", "Fullscreen", "Hide", "HideOthers",
  //                                    "CloseWindow", "Quit", "About", "Services", "ShowAll",
  //                                    "BringAllToFront"; the last two do nothing here and show
  //                                    greyed);
  //   items(), get(id), removeAt(i)    the items as objects of their kinds (get and removeAt:
  //                                    null when there is none);
  //   text(), isEnabled(), isChecked() the value;
  //   every other call                 null, once the change shows wherever the menu is shown.
  // setAsWindowMenu(window) shows the menu as the menu bar of that window (this page's window
  // when none is given) in place of the application menu, and setAsAppMenu() as the menu bar
  // of every window open now; both last until the page's document goes. popup(at, window)
  // opens the menu at a position of the web view (or at the pointer). A menu cannot hold
  // itself, nor be an item of another menu (use a submenu). setAsWindowsMenuForNSApp() and
  // setAsHelpMenuForNSApp() are macOS roles of the application menu: here they mark the
  // submenu and change nothing else.
  async function newMenuObject(kind, options) {
    var opts = Object.assign({}, options || {});
    var action = opts.action;
    delete opts.action;
    if (opts.items !== undefined) {
      opts.items = menuItemsArg(opts.items);
    }
    if (opts.icon !== undefined) {
      opts.icon = imageArg(opts.icon);
    }
    var handler = new Channel(function (id) {
      if (typeof action === "function") {
        action(id);
      }
    });
    return invoke("plugin:menu|new", { kind: kind, options: opts, handler: handler });
  }

  var menuMethods = {
    text: function () {
      return menuCall("text", this);
    },
    setText: function (text) {
      return menuCall("set_text", this, { text: text });
    },
    isEnabled: function () {
      return menuCall("is_enabled", this);
    },
    setEnabled: function (enabled) {
      return menuCall("set_enabled", this, { enabled: enabled });
    },
    setAccelerator: function (accelerator) {
      return menuCall("set_accelerator", this, { accelerator: accelerator });
    },
    isChecked: function () {
      return menuCall("is_checked", this);
    },
    setChecked: function (checked) {
      return menuCall("set_checked", this, { checked: checked });
    },
    setIcon: function (icon) {
      return menuCall("set_icon", this, { icon: imageArg(icon) });
    },
    append: function (items) {
      return menuCall("append", this, { items: menuItemsArg(items) });
    },
    prepend: function (items) {
      return menuCall("prepend", this, { items: menuItemsArg(items) });
    },
    insert: function (items, position) {
      return menuCall("insert", this, { items: menuItemsArg(items), position: position });
    },
    remove: function (item) {
      return menuCall("remove", this, { item: [item.rid, item.kind] });
    },
    removeAt: async function (position) {
      var found = await menuCall("remove_at", this, { position: position });
      return found ? menuItemFromTuple(found) : null;
    },
    items: async function () {
      var list = await menuCall("items", this);
      return list.map(menuItemFromTuple);
    },
    get: async function (id) {
      var found = await menuCall("get", this, { id: id });
      return found ? menuItemFromTuple(found) : null;
    },
    popup: function (at, window) {
      return menuCall("popup", this, { window: windowLabelArg(window), at: positionArg(at) });
    },
    setAsAppMenu: function () {
      return invoke("plugin:menu|set_as_app_menu", { rid: this.rid });
    },
    setAsWindowMenu: function (window) {
      return invoke("plugin:menu|set_as_window_menu", { rid: this.rid, window: windowLabelArg(window) });
    },
    setAsWindowsMenuForNSApp: function () {
      return invoke("plugin:menu|set_as_windows_menu_for_nsapp", { rid: this.rid });
    },
    setAsHelpMenuForNSApp: function () {
      return invoke("plugin:menu|set_as_help_menu_for_nsapp", { rid: this.rid });
    }
  };

  function menuClass(kind, methods) {
    var cls = class extends MenuItemBase {
      constructor(rid, id) {
        super(rid, id, kind);
      }

      static async new(options) {
        var made = await newMenuObject(kind, options);
        return new cls(made[0], made[1]);
      }
    };
    methods.forEach(function (name) {
      cls.prototype[name] = menuMethods[name];
    });
    return cls;
  }

  var ITEM_METHODS = ["text", "setText", "isEnabled", "setEnabled"];
  var CONTAINER_METHODS = ["append", "prepend", "insert", "remove", "removeAt", "items", "get", "popup"];
  var Menu = menuClass("Menu", CONTAINER_METHODS.concat(["setAsAppMenu", "setAsWindowMenu"]));
  var Submenu = menuClass("Submenu", CONTAINER_METHODS.concat(ITEM_METHODS,
    ["setIcon", "setAsWindowsMenuForNSApp", "setAsHelpMenuForNSApp"]));
  var MenuItem = menuClass("MenuItem", ITEM_METHODS.concat(["setAccelerator"]));
  var CheckMenuItem = menuClass("Check", ITEM_METHODS.concat(["setAccelerator", "isChecked", "setChecked"]));
  var IconMenuItem = menuClass("Icon", ITEM_METHODS.concat(["setAccelerator", "setIcon"]));
  var PredefinedMenuItem = menuClass("Predefined", ["text", "setText"]);

  Menu.default = async function () {
    var made = await invoke("plugin:menu|create_default");
    return new Menu(made[0], made[1]);
  };

  var MENU_KINDS = {
    Menu: Menu,
    Submenu: Submenu,
    MenuItem: MenuItem,
    Check: CheckMenuItem,
    Icon: IconMenuItem,
    Predefined: PredefinedMenuItem
  };

  // The shell names an existing item as [rid, id, kind].
  function menuItemFromTuple(tuple) {
    var cls = MENU_KINDS[tuple[2]];
    if (!cls) {
      throw new Error("unknown menu item kind " + String(tuple[2]));
    }
    return new cls(tuple[0], tuple[1]);
  }

  var menuNs = Object.freeze({
    Menu: Menu,
    Submenu: Submenu,
    MenuItem: MenuItem,
    CheckMenuItem: CheckMenuItem,
    IconMenuItem: IconMenuItem,
    PredefinedMenuItem: PredefinedMenuItem
  });

  // ---- path ------------------------------------------------------------------------------

  var BaseDirectory = Object.freeze({
    Audio: 1,
    Cache: 2,
    Config: 3,
    Data: 4,
    LocalData: 5,
    Document: 6,
    Download: 7,
    Picture: 8,
    Public: 9,
    Video: 10,
    Resource: 11,
    Temp: 12,
    AppConfig: 13,
    AppData: 14,
    AppLocalData: 15,
    AppCache: 16,
    AppLog: 17,
    Desktop: 18,
    Executable: 19,
    Font: 20,
    Home: 21,
    Runtime: 22,
    Template: 23
  });

  function resolveDirectory(directory, path) {
    var args = { directory: directory };
    if (path !== undefined) {
      args.path = path;
    }
    return invoke("plugin:path|resolve_directory", args);
  }

  var pathNs = {
    BaseDirectory: BaseDirectory,
    // The shell runs on macOS and Linux only.
    sep: function () {
      return "/";
    },
    delimiter: function () {
      return ":";
    },
    resolveResource: function (resourcePath) {
      return resolveDirectory(BaseDirectory.Resource, resourcePath);
    },
    resolve: function () {
      return invoke("plugin:path|resolve", { paths: Array.from(arguments) });
    },
    normalize: function (path) {
      return invoke("plugin:path|normalize", { path: path });
    },
    join: function () {
      return invoke("plugin:path|join", { paths: Array.from(arguments) });
    },
    dirname: function (path) {
      return invoke("plugin:path|dirname", { path: path });
    },
    extname: function (path) {
      return invoke("plugin:path|extname", { path: path });
    },
    basename: function (path, ext) {
      return invoke("plugin:path|basename", ext === undefined ? { path: path } : { path: path, ext: ext });
    },
    isAbsolute: function (path) {
      return invoke("plugin:path|is_absolute", { path: path });
    }
  };
  [
    ["appCacheDir", "AppCache"], ["appConfigDir", "AppConfig"], ["appDataDir", "AppData"],
    ["appLocalDataDir", "AppLocalData"], ["appLogDir", "AppLog"], ["audioDir", "Audio"],
    ["cacheDir", "Cache"], ["configDir", "Config"], ["dataDir", "Data"], ["desktopDir", "Desktop"],
    ["documentDir", "Document"], ["downloadDir", "Download"], ["executableDir", "Executable"],
    ["fontDir", "Font"], ["homeDir", "Home"], ["localDataDir", "LocalData"], ["pictureDir", "Picture"],
    ["publicDir", "Public"], ["resourceDir", "Resource"], ["runtimeDir", "Runtime"],
    ["templateDir", "Template"], ["tempDir", "Temp"], ["videoDir", "Video"]
  ].forEach(function (pair) {
    pathNs[pair[0]] = function () {
      return resolveDirectory(BaseDirectory[pair[1]]);
    };
  });
  pathNs = Object.freeze(pathNs);

  // ---- tray ------------------------------------------------------------------------------

  function menuArg(menu) {
    return menu ? [menu.rid, menu.kind] : null;
  }

  // A menu-bar icon of the page's own, shown by the desktop's panel (a StatusNotifierItem).
  //
  // What the calls reply:
  //   TrayIcon.new(options)      the icon; options: id (made up when missing; the id of an icon
  //                              that exists, the shell's own among them, is refused), icon
  //                              (the application's icon when missing), menu, tooltip, title,
  //                              iconAsTemplate, showMenuOnLeftClick;
  //   TrayIcon.getById(id)       the page's own icon of that id, or null: the shell's status
  //                              icon and other pages' icons are never found;
  //   TrayIcon.removeById(id)    true when the page's icon of that id was removed, else false;
  //   every setter               null.
  // The tooltip is the text that the panel shows on hovering or reading the icon, the title
  // the text beside it. Panels here always open the menu on a click and know no template
  // pictures: those flags are kept and change nothing; setTempDirPath() is checked and then
  // ignored, as the pictures go to a private folder of the shell. The panel reports no clicks
  // on the icon itself, so the action handler hears nothing; the menu's items report theirs.
  class TrayIcon extends Resource {
    constructor(rid, id) {
      super(rid);
      this.id = id;
    }

    static async new(options) {
      var opts = Object.assign({}, options || {});
      var action = opts.action;
      delete opts.action;
      if (opts.menu !== undefined) {
        opts.menu = menuArg(opts.menu);
      }
      if (opts.icon !== undefined) {
        opts.icon = imageArg(opts.icon);
      }
      var handler = new Channel(function (event) {
        if (typeof action === "function") {
          action(event);
        }
      });
      var made = await invoke("plugin:tray|new", { options: opts, handler: handler });
      return new TrayIcon(made[0], made[1]);
    }

    static async getById(id) {
      var rid = await invoke("plugin:tray|get_by_id", { id: id });
      return rid === null || rid === undefined ? null : new TrayIcon(rid, id);
    }

    static removeById(id) {
      return invoke("plugin:tray|remove_by_id", { id: id });
    }

    setIcon(icon) {
      return invoke("plugin:tray|set_icon", { rid: this.rid, icon: imageArg(icon) });
    }

    setMenu(menu) {
      return invoke("plugin:tray|set_menu", { rid: this.rid, menu: menuArg(menu) });
    }

    setTooltip(tooltip) {
      return invoke("plugin:tray|set_tooltip", { rid: this.rid, tooltip: tooltip });
    }

    setTitle(title) {
      return invoke("plugin:tray|set_title", { rid: this.rid, title: title });
    }

    setVisible(visible) {
      return invoke("plugin:tray|set_visible", { rid: this.rid, visible: visible });
    }

    setTempDirPath(path) {
      return invoke("plugin:tray|set_temp_dir_path", { rid: this.rid, path: path });
    }

    setIconAsTemplate(asTemplate) {
      return invoke("plugin:tray|set_icon_as_template", { rid: this.rid, asTemplate: asTemplate });
    }

    setIconWithAsTemplate(icon, asTemplate) {
      return invoke("plugin:tray|set_icon_with_as_template", { rid: this.rid, icon: imageArg(icon), asTemplate: asTemplate });
    }

    setShowMenuOnLeftClick(onLeft) {
      return invoke("plugin:tray|set_show_menu_on_left_click", { rid: this.rid, onLeft: onLeft });
    }
  }

  var trayNs = Object.freeze({ TrayIcon: TrayIcon });

  // ---- Scoped events of windows and web views -----------------------------------------------

  function windowLabelArg(window) {
    if (window === undefined || window === null) {
      return null;
    }
    return typeof window === "string" ? window : window.label;
  }

  // Listening, once and emitting with the object's own target ({ kind, label }).
  function scopedEvents(kind) {
    return {
      listen: function (event, handler) {
        return listen(event, handler, { target: { kind: kind, label: this.label } });
      },
      once: function (event, handler) {
        return once(event, handler, { target: { kind: kind, label: this.label } });
      },
      emit: function (event, payload) {
        return emit(event, payload);
      },
      emitTo: function (target, event, payload) {
        return emitTo(target, event, payload);
      }
    };
  }

  // Starts the creation of a window or web view in the shell and reports its outcome to the
  // object's own listeners as "orbit://created" or "orbit://error".
  function create(object, command, args) {
    invoke(command, args).then(function () {
      return object.emit("orbit://created");
    }, function (error) {
      return object.emit("orbit://error", error);
    }).then(undefined, function () {});
  }

  // Listens to the drag-and-drop events of a window or web view under one handler.
  async function onDragDrop(object, handler) {
    var kinds = [
      [OrbitEvent.DRAG_ENTER, "enter"], [OrbitEvent.DRAG_OVER, "over"],
      [OrbitEvent.DRAG_DROP, "drop"], [OrbitEvent.DRAG_LEAVE, "leave"]
    ];
    var unlisteners = await Promise.all(kinds.map(function (pair) {
      return object.listen(pair[0], function (e) {
        var payload = Object.assign({}, e.payload, { type: pair[1] });
        if (payload.position) {
          payload.position = new PhysicalPosition(payload.position);
        }
        handler(Object.assign({}, e, { payload: payload }));
      });
    }));
    return function () {
      unlisteners.forEach(function (unlisten) {
        unlisten();
      });
    };
  }

  // ---- window ----------------------------------------------------------------------------

  var UserAttentionType = Object.freeze({ Critical: 1, Informational: 2 });
  var ProgressBarStatus = Object.freeze({
    None: "none",
    Normal: "normal",
    Indeterminate: "indeterminate",
    Paused: "paused",
    Error: "error"
  });

  class CloseRequestedEvent {
    constructor(event) {
      this.event = event.event;
      this.id = event.id;
      this.__prevented = false;
    }

    preventDefault() {
      this.__prevented = true;
    }

    isPreventDefault() {
      return this.__prevented;
    }
  }

  class Window {
    constructor(label, options) {
      this.label = label;
      if (!options || !options.skip) {
        create(this, "plugin:window|create", { options: Object.assign({}, options, { label: label }) });
      }
    }

    static getCurrent() {
      return getCurrentWindow();
    }

    static getAll() {
      return getAllWindows();
    }

    static async getByLabel(label) {
      var all = await getAllWindows();
      return all.find(function (w) {
        return w.label === label;
      }) || null;
    }

    static async getFocusedWindow() {
      var all = await getAllWindows();
      for (var i = 0; i < all.length; i += 1) {
        if (await all[i].isFocused()) {
          return all[i];
        }
      }
      return null;
    }

    onResized(handler) {
      return this.listen(OrbitEvent.WINDOW_RESIZED, function (e) {
        handler(Object.assign({}, e, { payload: new PhysicalSize(e.payload) }));
      });
    }

    onMoved(handler) {
      return this.listen(OrbitEvent.WINDOW_MOVED, function (e) {
        handler(Object.assign({}, e, { payload: new PhysicalPosition(e.payload) }));
      });
    }

    // The window closes once every handler has run, unless one of them prevents it.
    onCloseRequested(handler) {
      var self = this;
      return this.listen(OrbitEvent.WINDOW_CLOSE_REQUESTED, async function (e) {
        var event = new CloseRequestedEvent(e);
        await handler(event);
        if (!event.isPreventDefault()) {
          await self.destroy();
        }
      });
    }

    async onFocusChanged(handler) {
      var focus = await this.listen(OrbitEvent.WINDOW_FOCUS, function (e) {
        handler(Object.assign({}, e, { payload: true }));
      });
      var blur = await this.listen(OrbitEvent.WINDOW_BLUR, function (e) {
        handler(Object.assign({}, e, { payload: false }));
      });
      return function () {
        focus();
        blur();
      };
    }

    onScaleChanged(handler) {
      return this.listen(OrbitEvent.WINDOW_SCALE_FACTOR_CHANGED, handler);
    }

    onThemeChanged(handler) {
      return this.listen(OrbitEvent.WINDOW_THEME_CHANGED, handler);
    }

    onDragDropEvent(handler) {
      return onDragDrop(this, handler);
    }
  }
  Object.assign(Window.prototype, scopedEvents("Window"));

  // Queries: { label } in, the value out (sizes and positions as physical values).
  [
    ["scaleFactor", "scale_factor"], ["innerPosition", "inner_position", PhysicalPosition],
    ["outerPosition", "outer_position", PhysicalPosition], ["innerSize", "inner_size", PhysicalSize],
    ["outerSize", "outer_size", PhysicalSize], ["isFullscreen", "is_fullscreen"],
    ["isMinimized", "is_minimized"], ["isMaximized", "is_maximized"], ["isFocused", "is_focused"],
    ["isDecorated", "is_decorated"], ["isResizable", "is_resizable"], ["isMaximizable", "is_maximizable"],
    ["isMinimizable", "is_minimizable"], ["isClosable", "is_closable"], ["isVisible", "is_visible"],
    ["isEnabled", "is_enabled"], ["isAlwaysOnTop", "is_always_on_top"], ["title", "title"],
    ["theme", "theme"], ["activityName", "activity_name"], ["sceneIdentifier", "scene_identifier"]
  ].forEach(function (query) {
    Window.prototype[query[0]] = async function () {
      var value = await invoke("plugin:window|" + query[1], { label: this.label });
      return query[2] && value !== null && value !== undefined ? new query[2](value) : value;
    };
  });

  // Actions: { label } in, nothing out.
  [
    ["center", "center"], ["maximize", "maximize"], ["unmaximize", "unmaximize"],
    ["toggleMaximize", "toggle_maximize"], ["minimize", "minimize"], ["unminimize", "unminimize"],
    ["show", "show"], ["hide", "hide"], ["close", "close"], ["destroy", "destroy"],
    ["setFocus", "set_focus"], ["startDragging", "start_dragging"]
  ].forEach(function (action) {
    Window.prototype[action[0]] = function () {
      return invoke("plugin:window|" + action[1], { label: this.label });
    };
  });

  function identity(value) {
    return value;
  }

  // Changes: { label, value } in, nothing out.
  [
    ["requestUserAttention", "request_user_attention"], ["startResizeDragging", "start_resize_dragging"],
    ["setResizable", "set_resizable"], ["setEnabled", "set_enabled"], ["setMaximizable", "set_maximizable"],
    ["setMinimizable", "set_minimizable"], ["setClosable", "set_closable"], ["setTitle", "set_title"],
    ["setDecorations", "set_decorations"], ["setShadow", "set_shadow"], ["setEffects", "set_effects"],
    ["setAlwaysOnTop", "set_always_on_top"], ["setAlwaysOnBottom", "set_always_on_bottom"],
    ["setContentProtected", "set_content_protected"], ["setSize", "set_size", sizeArg],
    ["setMinSize", "set_min_size", sizeArg], ["setMaxSize", "set_max_size", sizeArg],
    ["setSizeConstraints", "set_size_constraints"], ["setPosition", "set_position", positionArg],
    ["setFullscreen", "set_fullscreen"], ["setSimpleFullscreen", "set_simple_fullscreen"],
    ["setFocusable", "set_focusable"], ["setIcon", "set_icon", imageArg],
    ["setSkipTaskbar", "set_skip_taskbar"], ["setCursorGrab", "set_cursor_grab"],
    ["setCursorVisible", "set_cursor_visible"], ["setCursorIcon", "set_cursor_icon"],
    ["setCursorPosition", "set_cursor_position", positionArg],
    ["setIgnoreCursorEvents", "set_ignore_cursor_events"], ["setBackgroundColor", "set_background_color"],
    ["setProgressBar", "set_progress_bar"], ["setVisibleOnAllWorkspaces", "set_visible_on_all_workspaces"],
    ["setTitleBarStyle", "set_title_bar_style"], ["setTheme", "set_theme"],
    ["setBadgeCount", "set_badge_count"], ["setBadgeLabel", "set_badge_label"],
    ["setOverlayIcon", "set_overlay_icon", imageArg]
  ].forEach(function (change) {
    var convert = change[2] || identity;
    Window.prototype[change[0]] = function (value) {
      return invoke("plugin:window|" + change[1], { label: this.label, value: convert(value) });
    };
  });

  function getCurrentWindow() {
    return new Window(currentLabels().window, { skip: true });
  }

  async function getAllWindows() {
    var labels = await invoke("plugin:window|get_all_windows");
    return labels.map(function (label) {
      return new Window(label, { skip: true });
    });
  }

  function monitorValue(monitor) {
    if (monitor === null || monitor === undefined) {
      return null;
    }
    var area = monitor.workArea;
    return {
      name: monitor.name,
      scaleFactor: monitor.scaleFactor,
      position: new PhysicalPosition(monitor.position),
      size: new PhysicalSize(monitor.size),
      workArea: area ? { position: new PhysicalPosition(area.position), size: new PhysicalSize(area.size) } : undefined
    };
  }

  var windowNs = Object.freeze({
    Window: Window,
    CloseRequestedEvent: CloseRequestedEvent,
    UserAttentionType: UserAttentionType,
    ProgressBarStatus: ProgressBarStatus,
    LogicalSize: LogicalSize,
    PhysicalSize: PhysicalSize,
    LogicalPosition: LogicalPosition,
    PhysicalPosition: PhysicalPosition,
    getCurrentWindow: getCurrentWindow,
    getAllWindows: getAllWindows,
    currentMonitor: async function () {
      return monitorValue(await invoke("plugin:window|current_monitor"));
    },
    primaryMonitor: async function () {
      return monitorValue(await invoke("plugin:window|primary_monitor"));
    },
    monitorFromPoint: async function (x, y) {
      return monitorValue(await invoke("plugin:window|monitor_from_point", { x: x, y: y }));
    },
    availableMonitors: async function () {
      var list = await invoke("plugin:window|available_monitors");
      return list.map(monitorValue);
    },
    cursorPosition: async function () {
      return new PhysicalPosition(await invoke("plugin:window|cursor_position"));
    }
  });

  // ---- webview ---------------------------------------------------------------------------

  class Webview {
    constructor(window, label, options) {
      this.window = window;
      this.label = label;
      if (!options || !options.skip) {
        create(this, "plugin:webview|create_webview", {
          windowLabel: window.label,
          options: Object.assign({}, options, { label: label })
        });
      }
    }

    static getCurrent() {
      return getCurrentWebview();
    }

    static getAll() {
      return getAllWebviews();
    }

    static async getByLabel(label) {
      var all = await getAllWebviews();
      return all.find(function (w) {
        return w.label === label;
      }) || null;
    }

    async position() {
      return new PhysicalPosition(await invoke("plugin:webview|webview_position", { label: this.label }));
    }

    async size() {
      return new PhysicalSize(await invoke("plugin:webview|webview_size", { label: this.label }));
    }

    close() {
      return invoke("plugin:webview|webview_close", { label: this.label });
    }

    show() {
      return invoke("plugin:webview|webview_show", { label: this.label });
    }

    hide() {
      return invoke("plugin:webview|webview_hide", { label: this.label });
    }

    setSize(size) {
      return invoke("plugin:webview|set_webview_size", { label: this.label, value: sizeArg(size) });
    }

    setPosition(position) {
      return invoke("plugin:webview|set_webview_position", { label: this.label, value: positionArg(position) });
    }

    setFocus() {
      return invoke("plugin:webview|set_webview_focus", { label: this.label });
    }

    setAutoResize(autoResize) {
      return invoke("plugin:webview|set_webview_auto_resize", { label: this.label, value: autoResize });
    }

    setZoom(scaleFactor) {
      return invoke("plugin:webview|set_webview_zoom", { label: this.label, value: scaleFactor });
    }

    setBackgroundColor(color) {
      return invoke("plugin:webview|set_webview_background_color", { label: this.label, color: color });
    }

    reparent(window) {
      return invoke("plugin:webview|reparent", { label: this.label, window: windowLabelArg(window) });
    }

    clearAllBrowsingData() {
      return invoke("plugin:webview|clear_all_browsing_data", { label: this.label });
    }

    print() {
      return invoke("plugin:webview|print", { label: this.label });
    }

    onDragDropEvent(handler) {
      return onDragDrop(this, handler);
    }
  }
  Object.assign(Webview.prototype, scopedEvents("Webview"));

  function getCurrentWebview() {
    var labels = currentLabels();
    return new Webview(new Window(labels.window, { skip: true }), labels.webview, { skip: true });
  }

  // The shell lists web views as { windowLabel, label }.
  async function getAllWebviews() {
    var list = await invoke("plugin:webview|get_all_webviews");
    return list.map(function (w) {
      return new Webview(new Window(w.windowLabel, { skip: true }), w.label, { skip: true });
    });
  }

  var webviewNs = Object.freeze({
    Webview: Webview,
    getCurrentWebview: getCurrentWebview,
    getAllWebviews: getAllWebviews
  });

  // ---- webviewWindow ---------------------------------------------------------------------

  // A window together with its one web view of the same label: the window's methods, and the
  // web view's where the window has none of that name.
  class WebviewWindow extends Window {
    constructor(label, options) {
      super(label, { skip: true });
      this.window = this;
      if (!options || !options.skip) {
        create(this, "plugin:webview|create_webview_window", { options: Object.assign({}, options, { label: label }) });
      }
    }

    static getCurrent() {
      return getCurrentWebviewWindow();
    }

    static async getAll() {
      var all = await getAllWebviews();
      return all.map(function (w) {
        return new WebviewWindow(w.label, { skip: true });
      });
    }

    static async getByLabel(label) {
      var all = await WebviewWindow.getAll();
      return all.find(function (w) {
        return w.label === label;
      }) || null;
    }
  }
  Object.getOwnPropertyNames(Webview.prototype).forEach(function (name) {
    if (!(name in WebviewWindow.prototype)) {
      Object.defineProperty(WebviewWindow.prototype, name, Object.getOwnPropertyDescriptor(Webview.prototype, name));
    }
  });
  Object.assign(WebviewWindow.prototype, scopedEvents("WebviewWindow"));

  function getCurrentWebviewWindow() {
    return new WebviewWindow(currentLabels().webview, { skip: true });
  }

  var webviewWindowNs = Object.freeze({
    WebviewWindow: WebviewWindow,
    getCurrentWebviewWindow: getCurrentWebviewWindow,
    getAllWebviewWindows: function () {
      return WebviewWindow.getAll();
    }
  });

  // ---- app -------------------------------------------------------------------------------

  var BundleType = Object.freeze({
    Nsis: "nsis",
    Msi: "msi",
    Deb: "deb",
    Rpm: "rpm",
    AppImage: "appimage",
    App: "app"
  });

  var app = Object.freeze({
    BundleType: BundleType,
    getVersion: function () {
      return invoke("plugin:app|version");
    },
    getName: function () {
      return invoke("plugin:app|name");
    },
    getOrbitVersion: function () {
      return invoke("plugin:app|platform_version");
    },
    getIdentifier: function () {
      return invoke("plugin:app|identifier");
    },
    getBundleType: function () {
      return invoke("plugin:app|bundle_type");
    },
    supportsMultipleWindows: function () {
      return invoke("plugin:app|supports_multiple_windows");
    },
    show: function () {
      return invoke("plugin:app|app_show");
    },
    hide: function () {
      return invoke("plugin:app|app_hide");
    },
    setTheme: function (theme) {
      return invoke("plugin:app|set_app_theme", { theme: theme === undefined ? null : theme });
    },
    setDockVisibility: function (visible) {
      return invoke("plugin:app|set_dock_visibility", { visible: visible });
    },
    defaultWindowIcon: async function () {
      var rid = await invoke("plugin:app|default_window_icon");
      return rid === null || rid === undefined ? null : new OrbitImage(rid);
    },
    fetchDataStoreIdentifiers: function () {
      return invoke("plugin:app|fetch_data_store_identifiers");
    },
    removeDataStore: function (uuid) {
      return invoke("plugin:app|remove_data_store", { uuid: uuid });
    },
    onBackButtonPress: function (handler) {
      return addPluginListener("app", "back-button", handler);
    }
  });

  // ---- mocks -----------------------------------------------------------------------------

  // Test doubles replace functions of the bridge's internal object; the originals are kept
  // once, at the first replacement, and put back by clearMocks.
  var originals = null;

  function keepOriginals() {
    var internals = bridge();
    if (!originals) {
      originals = {
        invoke: internals.invoke,
        metadata: internals.metadata,
        hadConvertFileSrc: Object.prototype.hasOwnProperty.call(internals, "convertFileSrc"),
        convertFileSrc: internals.convertFileSrc
      };
    }
    return internals;
  }

  // Every command goes to `handler(cmd, args, options)`, whose value (or promise) settles the
  // call. With { shouldMockEvents: true } the event commands are answered here: listeners
  // registered in this page hear what this page emits.
  function mockIPC(handler, options) {
    var internals = keepOriginals();
    var mockEvents = !!(options && options.shouldMockEvents);
    var listeners = new Map();
    var nextId = 1;
    internals.invoke = async function (cmd, args, invokeOptions) {
      if (mockEvents && cmd === "plugin:event|listen") {
        var id = nextId;
        nextId += 1;
        listeners.set(id, { event: args.event, handler: args.handler });
        return id;
      }
      if (mockEvents && cmd === "plugin:event|unlisten") {
        listeners.delete(args.eventId);
        return null;
      }
      if (mockEvents && (cmd === "plugin:event|emit" || cmd === "plugin:event|emit_to")) {
        Array.from(listeners.values()).forEach(function (listener) {
          if (listener.event === args.event) {
            internals.runCallback(listener.handler, { event: args.event, payload: args.payload });
          }
        });
        return null;
      }
      return handler(cmd, args, invokeOptions);
    };
  }

  // The page then believes that it runs in the window `current`.
  function mockWindows(current) {
    var internals = keepOriginals();
    internals.metadata = {
      currentWindow: { label: current },
      currentWebview: { windowLabel: current, label: current }
    };
  }

  function mockConvertFileSrc(osName) {
    var internals = keepOriginals();
    internals.convertFileSrc = function (filePath, protocol) {
      var path = encodeURIComponent(filePath);
      return osName === "windows" || osName === "android"
        ? "http://" + protocol + ".localhost/" + path
        : protocol + "://localhost/" + path;
    };
  }

  function clearMocks() {
    if (!originals) {
      return;
    }
    var internals = bridge();
    internals.invoke = originals.invoke;
    internals.metadata = originals.metadata;
    if (originals.hadConvertFileSrc) {
      internals.convertFileSrc = originals.convertFileSrc;
    } else {
      delete internals.convertFileSrc;
    }
    originals = null;
  }

  var mocks = Object.freeze({
    mockIPC: mockIPC,
    mockWindows: mockWindows,
    mockConvertFileSrc: mockConvertFileSrc,
    clearMocks: clearMocks
  });

  // The object itself stays open: the service bundles that follow add their namespaces to it.
  return {
    app: app,
    core: core,
    dpi: dpi,
    event: eventNs,
    image: imageNs,
    menu: menuNs,
    mocks: mocks,
    path: pathNs,
    tray: trayNs,
    webview: webviewNs,
    webviewWindow: webviewWindowNs,
    window: windowNs
  };
})();
window.__ORBIT__ = __ORBIT_API__;
