#!/usr/bin/python3
"""Prints, as one JSON array, every visible accessible element of the
applications named on the command line: role, name, description, extents
in screen coordinates and the index of the nearest listed ancestor. Reads the AT-SPI bus of $DBUS_SESSION_BUS_ADDRESS."""
import json
import sys

import pyatspi


def walk(node, application, out, parent=-1):
    for child in node:
        if child is None:
            continue
        states = child.getState()
        if not states.contains(pyatspi.STATE_VISIBLE) or child.getRoleName() == "invalid":
            continue
        try:
            box = child.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            extents = [box.x, box.y, box.width, box.height]
        except NotImplementedError:
            extents = None
        out.append({
            "application": application,
            "role": child.getRoleName(),
            "name": child.name,
            "description": child.description,
            "extents": extents,
            "showing": states.contains(pyatspi.STATE_SHOWING),
            "enabled": states.contains(pyatspi.STATE_ENABLED),
            "parent": parent,
        })
        walk(child, application, out, len(out) - 1)


def main():
    wanted = set(sys.argv[1:])
    out = []
    for application in pyatspi.Registry.getDesktop(0):
        if application is not None and application.name in wanted:
            walk(application, application.name, out)
    json.dump(out, sys.stdout, ensure_ascii=False)


main()
