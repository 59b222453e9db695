#!/usr/bin/python3
"""A Secret Service of the test's own on a private session bus: it serves
the items it is given and never answers a search for the accounts it is
told to keep silent on, as a keyring whose password prompt nobody answers.

  silent_secret_service.py ADDRESS CONFIG LOG

CONFIG is JSON: {"items": {ACCOUNT: HEX}, "silent": [ACCOUNT, ...]}.
Every search is appended to LOG as one JSON line {"search": ACCOUNT}
(ACCOUNT null for a search by service alone). Prints "ready" once the
name is owned.
"""

import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
PROPERTIES = "org.freedesktop.DBus.Properties"
ROOT = "/org/freedesktop/secrets"
SESSION = ROOT + "/session/plain"


class NotSupported(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NotSupported"


class SecretService(dbus.service.Object):
    def __init__(self, bus, items, silent, log):
        super().__init__(bus, ROOT)
        self.paths = {}
        for index, (account, value) in enumerate(sorted(items.items())):
            self.paths[account] = (dbus.ObjectPath("%s/collection/login/%d" % (ROOT, index + 1)), bytes.fromhex(value))
        self.silent = set(silent)
        self.log = log
        self.unanswered = []  # kept, so the calls stay open

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"Collections": dbus.Array([], signature="o")}

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, argument):
        if algorithm != "plain":
            raise NotSupported("only plain")
        return dbus.String("", variant_level=1), dbus.ObjectPath(SESSION)

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao", async_callbacks=("reply", "error"))
    def SearchItems(self, attributes, reply, error):
        account = attributes.get("account")
        self.log.write(json.dumps({"search": None if account is None else str(account)}, separators=(",", ":")) + "\n")
        self.log.flush()
        if account in self.silent:
            self.unanswered.append((reply, error))
            return
        found = [self.paths[account][0]] if account in self.paths else []
        reply(dbus.Array(found, signature="o"), dbus.Array([], signature="o"))

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        secrets = {}
        for path, value in self.paths.values():
            if path in items:
                secrets[path] = (dbus.ObjectPath(SESSION), dbus.ByteArray(b""), dbus.ByteArray(value),
                                 "application/octet-stream")
        return dbus.Dictionary(secrets, signature="o(oayays)")


def main():
    address, config_path, log_path = sys.argv[1:4]
    with open(config_path) as file:
        config = json.load(file)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    log = open(log_path, "a")
    service = SecretService(bus, config.get("items", {}), config.get("silent", []), log)
    name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del service, name


if __name__ == "__main__":
    main()
