#!/usr/bin/python3
"""A Secret Service on the session bus whose prompts nobody answers.

It holds no items. Every item it is asked to create needs a prompt, and a
prompt it is asked to show never completes, as when the keyring's unlock
dialog stays open on an empty desk. Each method called is printed on its
own line ("Prompt" once a caller waits on one), flushed at once.
"""

import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

ROOT = "/org/freedesktop/secrets"
COLLECTION = ROOT + "/collection/login"
DEFAULT = ROOT + "/aliases/default"  # where callers look for the default collection
SESSION = ROOT + "/session/1"
PROMPT = ROOT + "/prompt/1"

INTERFACES = """
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg direction="in" type="s"/><arg direction="in" type="v"/>
      <arg direction="out" type="v"/><arg direction="out" type="o"/>
    </method>
    <method name="SearchItems">
      <arg direction="in" type="a{ss}"/>
      <arg direction="out" type="ao"/><arg direction="out" type="ao"/>
    </method>
    <method name="ReadAlias">
      <arg direction="in" type="s"/><arg direction="out" type="o"/>
    </method>
    <method name="Unlock">
      <arg direction="in" type="ao"/>
      <arg direction="out" type="ao"/><arg direction="out" type="o"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem">
      <arg direction="in" type="a{sv}"/><arg direction="in" type="(oayays)"/><arg direction="in" type="b"/>
      <arg direction="out" type="o"/><arg direction="out" type="o"/>
    </method>
    <method name="SearchItems">
      <arg direction="in" type="a{ss}"/><arg direction="out" type="ao"/>
    </method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg direction="in" type="s"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>
"""

REPLIES = {
    "OpenSession": lambda args: GLib.Variant("(vo)", (GLib.Variant("s", ""), SESSION)),
    "ReadAlias": lambda args: GLib.Variant("(o)", (COLLECTION,)),
    "Unlock": lambda args: GLib.Variant("(aoo)", ([], PROMPT)),
    "CreateItem": lambda args: GLib.Variant("(oo)", ("/", PROMPT)),
    "Close": lambda args: None,
    "Dismiss": lambda args: None,
    "Prompt": lambda args: None,  # and Completed is never sent
}

PROPERTIES = {
    "Collections": GLib.Variant("ao", [COLLECTION]),
    "Items": GLib.Variant("ao", []),
    "Label": GLib.Variant("s", "Login"),
    "Locked": GLib.Variant("b", False),
}


def on_call(connection, sender, path, interface, method, args, invocation):
    print(method, flush=True)
    if method == "OpenSession" and args[0] != "plain":
        # Without encryption to offer, callers fall back to plain.
        invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "only plain")
        return
    if method == "SearchItems":
        found = ([], []) if interface.endswith("Service") else ([],)
        signature = "(aoao)" if interface.endswith("Service") else "(ao)"
        invocation.return_value(GLib.Variant(signature, found))
        return
    invocation.return_value(REPLIES[method](args))


def on_property(connection, sender, path, interface, name):
    return PROPERTIES[name]


def main():
    bus = Gio.DBusConnection.new_for_address_sync(
        sys.argv[1], Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACES)
    for path, names in ((ROOT, ["Service"]), (COLLECTION, ["Collection"]), (DEFAULT, ["Collection"]), (SESSION, ["Session"]),
                        (PROMPT, ["Prompt"])):
        for name in names:
            bus.register_object(path, info.lookup_interface("org.freedesktop.Secret." + name), on_call, on_property,
                                None)
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  GLib.Variant("(su)", ("org.freedesktop.secrets", 4)), None, Gio.DBusCallFlags.NONE, -1, None)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
