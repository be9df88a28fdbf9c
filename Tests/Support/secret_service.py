#!/usr/bin/python3
# A Secret Service for tests, on whatever session bus the environment names:
# secrets in memory, plain transfer only. It acts out a keyring the user must
# deal with: every item it is asked to create is answered only after
# --delay seconds (as while an unlock prompt is up); with --dismiss, or
# after the line "dismiss" on standard input, the answer is then that the
# collection stayed locked, as when the user dismissed that prompt ("accept"
# turns it back). What it is asked is written to standard output,
# one line each, for the test to follow, with the number of items held
# after each create and delete ("held N").
import argparse
import itertools
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
SESSION = "org.freedesktop.Secret.Session"
PROPERTIES = "org.freedesktop.DBus.Properties"
ROOT = "/org/freedesktop/secrets"
LOGIN = ROOT + "/collection/login"

counter = itertools.count(1)


def said(line):
    print(line, flush=True)


class Properties(dbus.service.Object):
    interface = ""

    def properties(self):
        return {}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface and interface != self.interface:
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary(self.properties(), signature="sv")

    @dbus.service.method(PROPERTIES, in_signature="ssv")
    def Set(self, interface, name, value):
        pass


class Session(dbus.service.Object):
    @dbus.service.method(SESSION)
    def Close(self):
        self.remove_from_connection()


class Item(Properties):
    interface = ITEM

    def __init__(self, bus, path, collection, attributes, label, secret):
        super().__init__(bus, path)
        self.path = path
        self.collection = collection
        self.attributes = dict(attributes)
        self.label = label
        self.secret = bytes(secret)

    def properties(self):
        return {
            "Locked": dbus.Boolean(False),
            "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
            "Label": dbus.String(self.label),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    def secret_for(self, session):
        return dbus.Struct((dbus.ObjectPath(session), dbus.ByteArray(b""), dbus.ByteArray(self.secret),
                            dbus.String("text/plain")), signature="oayays")

    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        return self.secret_for(session)

    @dbus.service.method(ITEM, in_signature="(oayays)")
    def SetSecret(self, secret):
        self.secret = bytes(secret[2])

    @dbus.service.method(ITEM, out_signature="o")
    def Delete(self):
        said("delete")
        self.collection.items.pop(self.path, None)
        self.remove_from_connection()
        said("held %d" % len(self.collection.items))
        return dbus.ObjectPath("/")


class Collection(Properties):
    interface = COLLECTION
    SUPPORTS_MULTIPLE_OBJECT_PATHS = True

    def __init__(self, bus, options):
        super().__init__(bus, LOGIN)
        # Clients also write to the default collection by its alias.
        self.add_to_connection(bus, ROOT + "/aliases/default")
        self.bus = bus
        self.options = options
        self.items = {}

    def properties(self):
        return {
            "Items": dbus.Array([dbus.ObjectPath(p) for p in self.items], signature="o"),
            "Label": dbus.String("Login"),
            "Locked": dbus.Boolean(False),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    def matching(self, attributes):
        return [dbus.ObjectPath(p) for p, item in self.items.items()
                if all(item.attributes.get(k) == v for k, v in attributes.items())]

    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        return dbus.Array(self.matching(attributes), signature="o")

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo",
                         async_callbacks=("reply", "error"))
    def CreateItem(self, properties, secret, replace, reply, error):
        said("create")
        attributes = properties.get("org.freedesktop.Secret.Item.Attributes", {})
        label = properties.get("org.freedesktop.Secret.Item.Label", "")

        def answer():
            if self.options.dismiss:
                said("dismissed")
                error(dbus.exceptions.DBusException("the collection is locked",
                                                    name="org.freedesktop.Secret.Error.IsLocked"))
                return False
            if replace:
                for path in self.matching(attributes):
                    self.items.pop(path).remove_from_connection()
            path = LOGIN + "/%d" % next(counter)
            self.items[path] = Item(self.bus, path, self, attributes, label, secret[2])
            said("created")
            said("held %d" % len(self.items))
            reply(dbus.ObjectPath(path), dbus.ObjectPath("/"))
            return False

        GLib.timeout_add(int(self.options.delay * 1000), answer)


class Service(Properties):
    interface = SERVICE

    def __init__(self, bus, collection):
        super().__init__(bus, ROOT)
        self.bus = bus
        self.collection = collection

    def properties(self):
        return {"Collections": dbus.Array([dbus.ObjectPath(LOGIN)], signature="o")}

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, argument):
        if algorithm != "plain":
            raise dbus.exceptions.DBusException("only plain", name="org.freedesktop.DBus.Error.NotSupported")
        path = ROOT + "/session/%d" % next(counter)
        Session(self.bus, path)
        return dbus.String("", variant_level=1), dbus.ObjectPath(path)

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        return dbus.Array(self.collection.matching(attributes), signature="o"), dbus.Array([], signature="o")

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        return dbus.Array(objects, signature="o"), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Lock(self, objects):
        return dbus.Array([], signature="o"), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        found = {p: self.collection.items[p].secret_for(session) for p in items if p in self.collection.items}
        return dbus.Dictionary(found, signature="o(oayays)")

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        return dbus.ObjectPath(LOGIN if name == "default" else "/")

    @dbus.service.method(SERVICE, in_signature="so")
    def SetAlias(self, name, collection):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay", type=float, default=0)
    parser.add_argument("--dismiss", action="store_true")
    options = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    collection = Collection(bus, options)
    Service(bus, collection)
    name = dbus.service.BusName("org.freedesktop.secrets", bus)  # released when collected
    def command(source, condition):
        line = sys.stdin.readline()
        if not line:
            return False
        if line.strip() in ("dismiss", "accept"):
            options.dismiss = line.strip() == "dismiss"
            said("will " + line.strip())
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, command)
    said("ready")
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    sys.exit(main())
