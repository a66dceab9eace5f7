#!/usr/bin/env python3
"""Puts the same fragment on the CLIPBOARD selection as text and as HTML,
as a browser does when a page's text is copied, and serves it until
another client takes the selection.

Usage: clipboard_owner.py TEXT HTML READY_FILE
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

text, html, ready = sys.argv[1], sys.argv[2], sys.argv[3]
clipboard = Gdk.Atom.intern("CLIPBOARD", False)
targets = {
    "UTF8_STRING": text.encode("utf-8"),
    "text/html": html.encode("utf-8"),
}

widget = Gtk.Invisible()
widget.realize()
for i, name in enumerate(targets):
    Gtk.selection_add_target(widget, clipboard, Gdk.Atom.intern(name, False), i)


def on_get(w, data, info, time):
    target = data.get_target().name()
    if target in targets:
        data.set(data.get_target(), 8, targets[target])


def on_clear(w, event):
    Gtk.main_quit()
    return False


widget.connect("selection-get", on_get)
widget.connect("selection-clear-event", on_clear)


def own():
    if not Gtk.selection_owner_set(widget, clipboard, Gdk.CURRENT_TIME):
        sys.exit(1)
    open(ready, "w").close()
    return False


GLib.idle_add(own)
Gtk.main()
