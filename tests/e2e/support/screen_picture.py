#!/usr/bin/python3
"""Writes a PNG picture of an area of the X display, as the screen shows it.

Usage: screen_picture.py LEFT TOP WIDTH HEIGHT OUTPUT   The area is in the display's pixels; the
part of it that lies outside the display is left out.
"""

import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

left, top, width, height = (int(value) for value in sys.argv[1:5])
root = Gdk.get_default_root_window()
right = min(left + width, root.get_width())
bottom = min(top + height, root.get_height())
left, top = max(left, 0), max(top, 0)
if right <= left or bottom <= top:
    sys.exit(f"The area {sys.argv[1:5]} lies outside the display.")
picture = Gdk.pixbuf_get_from_window(root, left, top, right - left, bottom - top)
if picture is None:
    sys.exit("The display could not be read.")
picture.savev(sys.argv[5], "png", [], [])
