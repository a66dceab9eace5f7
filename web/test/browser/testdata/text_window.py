#!/usr/bin/env python3
"""A GTK window showing one line of large text, for the Desktop view's test.

Usage: text_window.py TITLE TEXT

The window stays until it is closed or killed.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

title, text = sys.argv[1], sys.argv[2]
window = Gtk.Window(title=title)
window.set_default_size(700, 200)
window.move(200, 150)
label = Gtk.Label()
label.set_markup('<span font="36" foreground="black" background="white">%s</span>' % GLib.markup_escape_text(text))
window.add(label)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
