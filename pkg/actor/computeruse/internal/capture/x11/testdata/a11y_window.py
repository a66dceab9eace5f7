#!/usr/bin/env python3
"""A GTK window with accessible widgets for the X11 backend's tests.

Usage: a11y_window.py TITLE LOG

It shows a button "Ok", a label "Hello world" in large letters, an entry
and a text view holding "some text", and appends one line per event to
LOG, flushed at once: "label <x> <y> <w> <h>" (root coordinates of the
label) and "ready <xid>" when shown, "clicked" when the button is
activated, "label-press" when the label is pressed with the mouse, and
"text <entry text>" when the entry changes.
"""
import os
import sys

# The accessibility bridge is wanted here, whatever the test display says.
os.environ["NO_AT_BRIDGE"] = "0"

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

title, log_path = sys.argv[1], sys.argv[2]
log = open(log_path, "a", encoding="utf-8")


def record(line):
    log.write(line + "\n")
    log.flush()


window = Gtk.Window(title=title)
window.set_default_size(420, 300)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8)
button = Gtk.Button(label="Ok")
button.connect("clicked", lambda *_: record("clicked"))
label = Gtk.Label()
label.set_markup('<span font="DejaVu Sans 28" foreground="black" background="white">Hello world</span>')
label_box = Gtk.EventBox()
label_box.add(label)
label_box.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)
label_box.connect("button-press-event", lambda *_: record("label-press") or False)
entry = Gtk.Entry()
entry.connect("changed", lambda e: record("text " + e.get_text()))
view = Gtk.TextView()
view.get_buffer().set_text("some text")
for widget in (button, label_box, entry, view):
    box.pack_start(widget, False, False, 0)
window.add(box)


def on_mapped(widget, event):
    def report():
        origin = label_box.get_window().get_origin()
        alloc = label_box.get_allocation()
        x, y = origin[1], origin[2]
        if not label_box.get_has_window():
            x, y = x + alloc.x, y + alloc.y
        record("label %d %d %d %d" % (x, y, alloc.width, alloc.height))
        record("ready %d" % window.get_window().get_xid())
        return False

    GLib.timeout_add(300, report)
    return False


window.connect("map-event", on_mapped)
window.connect("delete-event", lambda *_: Gtk.main_quit() or False)
window.show_all()
Gtk.main()
