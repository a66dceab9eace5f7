#!/usr/bin/env python3
"""A small GTK window for the X11 backend's tests.

Usage: input_window.py TITLE LOG [normal|utility|tiny]

It shows a pad (an area that records pointer buttons and wheel turns) above
a text entry, and appends one line per event to LOG, flushed at once:
"ready <xid>", "pad <x> <y> <w> <h>" and "entry <x> <y> <w> <h>" (root
coordinates), "key-press <name>", "key-release <name>", "button-press <n>",
"button-release <n>", "scroll <up|down|left|right>", "text <entry text>"
and "close" when the window is asked to close (it then exits).
A "utility" window is a tool window, which the window listing leaves out;
a "tiny" one is an undecorated window of 5 x 5 pixels with nothing in it
(it reports only "ready").
"""
import os
import sys

# Core events: wheel buttons arrive as discrete scroll directions.
os.environ["GDK_CORE_DEVICE_EVENTS"] = "1"

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402,F401

title, log_path = sys.argv[1], sys.argv[2]
kind = sys.argv[3] if len(sys.argv) > 3 else "normal"
log = open(log_path, "a", encoding="utf-8")


def record(line):
    log.write(line + "\n")
    log.flush()


window = Gtk.Window(title=title)
window.set_default_size(420, 300)
if kind == "tiny":
    window.set_decorated(False)
    window.set_default_size(5, 5)
    window.resize(5, 5)
if kind == "utility":
    window.set_type_hint(Gdk.WindowTypeHint.UTILITY)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
pad = Gtk.EventBox()
pad.set_size_request(400, 200)
pad.add(Gtk.Label(label="pad"))
pad.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK | Gdk.EventMask.SCROLL_MASK)
entry = Gtk.Entry()
box.pack_start(pad, True, True, 0)
box.pack_start(entry, False, False, 0)
if kind != "tiny":
    window.add(box)

directions = {
    Gdk.ScrollDirection.UP: "up",
    Gdk.ScrollDirection.DOWN: "down",
    Gdk.ScrollDirection.LEFT: "left",
    Gdk.ScrollDirection.RIGHT: "right",
}


def on_key(widget, event, what):
    record("%s %s" % (what, Gdk.keyval_name(event.keyval)))
    return False


def on_button(widget, event, what):
    if event.type == Gdk.EventType.BUTTON_PRESS or event.type == Gdk.EventType.BUTTON_RELEASE:
        record("%s %d" % (what, event.button))
    return False


def on_scroll(widget, event):
    record("scroll %s" % directions.get(event.direction, "smooth"))
    return True


def place(widget, name):
    origin = widget.get_window().get_origin()
    alloc = widget.get_allocation()
    x, y = origin[1], origin[2]
    if not widget.get_has_window():
        x, y = x + alloc.x, y + alloc.y
    record("%s %d %d %d %d" % (name, x, y, alloc.width, alloc.height))


def on_mapped(widget, event):
    def report():
        if kind != "tiny":
            place(pad, "pad")
            place(entry, "entry")
        record("ready %d" % window.get_window().get_xid())
        return False

    GLib.timeout_add(100, report)
    return False


def on_delete(widget, event):
    record("close")
    Gtk.main_quit()
    return False


window.connect("key-press-event", on_key, "key-press")
window.connect("key-release-event", on_key, "key-release")
pad.connect("button-press-event", on_button, "button-press")
pad.connect("button-release-event", on_button, "button-release")
pad.connect("scroll-event", on_scroll)
entry.connect("changed", lambda e: record("text " + e.get_text()))
window.connect("map-event", on_mapped)
window.connect("delete-event", on_delete)
window.show_all()
Gtk.main()
