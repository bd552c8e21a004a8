#!/usr/bin/python3
"""Puts a picture on the clipboard, for the paste tests.

Usage: clipboard_image.py FILE   The picture in FILE (any format GdkPixbuf reads) is offered on the
clipboard as an image. It prints "ready" once the clipboard holds it and runs until it is ended,
since the clipboard's owner must stay alive to hand the picture over.
"""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkPixbuf, GLib, Gtk  # noqa: E402

picture = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])
clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
clipboard.set_image(picture)
clipboard.store()


def announce():
    print("ready", flush=True)
    return False


GLib.idle_add(announce)
Gtk.main()
