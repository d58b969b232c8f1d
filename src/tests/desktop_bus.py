#!/usr/bin/python3
"""The desktop's side of the session bus, for end-to-end tests of the real program.

    desktop_bus.py serve RECORD   owns org.freedesktop.Notifications and
                                  org.kde.StatusNotifierWatcher on the session bus and appends
                                  one JSON line to RECORD for every notification shown and
                                  every status icon registered; prints "ready" once it owns
                                  both names.
    desktop_bus.py serve RECORD --no-icon-host
                                  the notification server alone: a desktop whose panel
                                  shows no status icons.
    desktop_bus.py icon RECORD    prints {"theme_path", "name"} of the status icon last
                                  registered: where a host finds its picture.
    desktop_bus.py menu RECORD    prints the menu of the status icon last registered, as read
                                  over com.canonical.dbusmenu: one JSON array of
                                  {"id", "label", "enabled", "separator", "visible"}.
    desktop_bus.py click RECORD LABEL
                                  activates the menu item with that label, as a click does.

The notification server answers like a plain desktop notification daemon and shows nothing;
the watcher plays the host of a panel that shows status icons.
"""
import json
import sys
import time

import dbus
import dbus.service

NOTIFICATIONS = "org.freedesktop.Notifications"
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
DBUSMENU = "com.canonical.dbusmenu"


def plain(value):
    """A D-Bus value as plain JSON."""
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, (int, dbus.Byte)):
        return int(value)
    if isinstance(value, float):
        return float(value)
    if isinstance(value, (dbus.Array, list, tuple, dbus.Struct)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


def serve(record_path, icon_host=True):
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    def record(entry):
        with open(record_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    class Notifications(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/org/freedesktop/Notifications")
            self.next_id = 1

        @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as")
        def GetCapabilities(self):
            return ["body", "actions"]

        @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
        def GetServerInformation(self):
            return ("desktop_bus", "halvenor-tests", "1.0", "1.2")

        @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
        def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
            record({"notify": {"app_name": str(app_name), "app_icon": str(app_icon), "summary": str(summary),
                               "body": str(body), "actions": plain(actions), "hints": plain(hints),
                               "expire_timeout": int(expire_timeout)}})
            self.next_id += 1
            return self.next_id - 1

        @dbus.service.method(NOTIFICATIONS, in_signature="u", out_signature="")
        def CloseNotification(self, notification_id):
            pass

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/StatusNotifierWatcher")
            self.items = []

        @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            # An item names either its object path (on the caller's connection) or a bus name.
            path = service if service.startswith("/") else "/StatusNotifierItem"
            name = sender if service.startswith("/") else service
            self.items.append(name + path)
            record({"item": {"bus_name": str(name), "path": str(path)}})
            self.StatusNotifierItemRegistered(name + path)

        @dbus.service.method(WATCHER, in_signature="s", out_signature="")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemRegistered(self, service):
            pass

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, prop):
            return self.GetAll(interface)[prop]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                    "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}

    # Objects first, names last: a client that sees a name finds its objects in place.
    if icon_host:
        keep = (Notifications(), Watcher())
        names = (dbus.service.BusName(NOTIFICATIONS, bus), dbus.service.BusName(WATCHER, bus))
    else:
        keep = (Notifications(),)
        names = (dbus.service.BusName(NOTIFICATIONS, bus),)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del keep, names


def last_item(record_path):
    item = None
    with open(record_path, encoding="utf-8") as f:
        for line in f:
            entry = json.loads(line)
            if "item" in entry:
                item = entry["item"]
    if item is None:
        sys.exit("no status icon registered")
    return item


def menu_object(record_path):
    bus = dbus.SessionBus()
    item = last_item(record_path)
    props = dbus.Interface(bus.get_object(item["bus_name"], item["path"]), dbus.PROPERTIES_IFACE)
    menu_path = props.Get(ITEM, "Menu")
    return dbus.Interface(bus.get_object(item["bus_name"], menu_path), DBUSMENU)


def menu_items(menu):
    _revision, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    items = []
    for child in layout[2]:
        item_id, props = int(child[0]), child[1]
        items.append({"id": item_id,
                      "label": str(props.get("label", "")),
                      "enabled": bool(props.get("enabled", True)),
                      "separator": str(props.get("type", "standard")) == "separator",
                      "visible": bool(props.get("visible", True))})
    return items


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "serve":
        serve(sys.argv[2], icon_host="--no-icon-host" not in sys.argv[3:])
    elif len(sys.argv) == 3 and sys.argv[1] == "icon":
        bus = dbus.SessionBus()
        item = last_item(sys.argv[2])
        props = dbus.Interface(bus.get_object(item["bus_name"], item["path"]), dbus.PROPERTIES_IFACE)
        print(json.dumps({"theme_path": str(props.Get(ITEM, "IconThemePath")),
                          "name": str(props.Get(ITEM, "IconName"))}))
    elif len(sys.argv) == 3 and sys.argv[1] == "menu":
        print(json.dumps(menu_items(menu_object(sys.argv[2])), ensure_ascii=False))
    elif len(sys.argv) == 4 and sys.argv[1] == "click":
        menu = menu_object(sys.argv[2])
        for item in menu_items(menu):
            if item["label"] == sys.argv[3]:
                menu.Event(item["id"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())))
                return
        sys.exit("no menu item " + sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
