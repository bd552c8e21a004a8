#!/usr/bin/python3
"""A window that offers the files named on its command line for dragging, for the drop tests.

Usage: drag_source.py X Y FILE...   The window is 160 x 160 pixels with its top-left corner at
(X, Y); a drag that starts anywhere in it carries the files as a text/uri-list. It prints "ready"
once it is on the screen and runs until it is ended.
"""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gio, Gtk  # noqa: E402

x, y = int(sys.argv[1]), int(sys.argv[2])
uris = [Gio.File.new_for_path(path).get_uri() for path in sys.argv[3:]]

window = Gtk.Window(title="drag source")
window.set_default_size(160, 160)
window.move(x, y)
area = Gtk.EventBox()
area.add(Gtk.Label(label="files"))
area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
area.drag_source_add_uri_targets()
area.connect("drag-data-get", lambda widget, context, data, info, time: data.set_uris(uris))
window.add(area)
window.connect("destroy", Gtk.main_quit)


def announce():
    print("ready", flush=True)
    return False


window.connect("map-event", lambda *args: GLib.timeout_add(100, announce) and False)
window.show_all()
Gtk.main()
