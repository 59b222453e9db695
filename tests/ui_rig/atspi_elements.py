#!/usr/bin/python3
"""Prints, as one JSON array, every visible accessible element of the
applications named on the command line (with --all, the invisible ones and
what they hold too): role, name, description, extents in screen
coordinates, its states, its value where it has one, the index of the
nearest listed ancestor and, for text fields, their text; with --popup,
those of the next window of one application to show, and again for each
"again" read from stdin. Reads the AT-SPI bus of $DBUS_SESSION_BUS_ADDRESS."""
import json
import sys

import pyatspi


def value_of(node):
    try:
        return node.queryValue().currentValue
    except NotImplementedError:
        return None


def walk(node, application, out, parent=-1, everything=False):
    for child in node:
        if child is None:
            continue
        states = child.getState()
        visible = states.contains(pyatspi.STATE_VISIBLE)
        if (not visible and not everything) or child.getRoleName() == "invalid":
            continue
        try:
            box = child.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            extents = [box.x, box.y, box.width, box.height]
        except NotImplementedError:
            extents = None
        text = ""
        if child.getRoleName() in ("text", "password text", "entry"):
            try:
                content = child.queryText()
                text = content.getText(0, content.characterCount)
            except NotImplementedError:
                text = ""
        out.append({
            "application": application,
            "role": child.getRoleName(),
            "name": child.name,
            "description": child.description,
            "extents": extents,
            "visible": visible,
            "showing": states.contains(pyatspi.STATE_SHOWING),
            "enabled": states.contains(pyatspi.STATE_ENABLED),
            "focusable": states.contains(pyatspi.STATE_FOCUSABLE),
            "focused": states.contains(pyatspi.STATE_FOCUSED),
            "checked": states.contains(pyatspi.STATE_CHECKED),
            "value": value_of(child),
            "text": text,
            "parent": parent,
        })
        walk(child, application, out, len(out) - 1, everything)


def top_level(node):
    """The window holding `node`: the ancestor right below its application."""
    while True:
        parent = node.parent
        if parent is None or parent.getRoleName() == "application":
            return node
        node = parent


def popup(application, seconds):
    """Popups are no children of their application, so they are met where
    they show: prints "listening" once the listener is registered, then the
    elements of the first window of `application` that shows, and ends."""
    from gi.repository import GLib

    found = []

    def shown(event):
        if found or not event.detail1:
            return
        try:
            owner = event.source.getApplication()
            if owner is None or owner.name != application:
                return
            window = top_level(event.source)
            # A window listed under the application (one whose content
            # changed while the popup was awaited) is no popup.
            if any(child == window for child in owner):
                return
            out = []
            walk(window, application, out)
        except Exception:  # an element gone while being read
            return
        if out:
            found.append((window, out))
            GLib.idle_add(pyatspi.Registry.stop)

    pyatspi.Registry.registerEventListener(shown, "object:state-changed:showing")
    GLib.timeout_add_seconds(seconds, pyatspi.Registry.stop)
    print("listening", flush=True)
    pyatspi.Registry.start()
    print(json.dumps(found[0][1] if found else [], ensure_ascii=False), flush=True)
    # Each "again" on stdin reads the same window once more.
    for line in sys.stdin:
        if line.strip() != "again":
            continue
        out = []
        try:
            if found:
                walk(found[0][0], application, out)
        except Exception:  # the window gone meanwhile
            out = []
        print(json.dumps(out, ensure_ascii=False), flush=True)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--popup":
        popup(sys.argv[2], int(sys.argv[3]))
        return
    everything = len(sys.argv) > 1 and sys.argv[1] == "--all"
    wanted = set(sys.argv[2:] if everything else sys.argv[1:])
    out = []
    for application in pyatspi.Registry.getDesktop(0):
        if application is not None and application.name in wanted:
            walk(application, application.name, out, everything=everything)
    json.dump(out, sys.stdout, ensure_ascii=False)


main()
