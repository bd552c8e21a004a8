#!/usr/bin/python3
"""Prints where colours lie on the X display, for tests that check what the screen shows.

Usage: screen_boxes.py RRGGBB...   Takes one picture of the whole display and prints a JSON
object that maps each colour to the box of the pixels of exactly that colour, as
[left, top, right, bottom] with right and bottom exclusive, or null when none shows it.
"""

import json
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

wanted = {bytes.fromhex(code): code for code in sys.argv[1:]}
root = Gdk.get_default_root_window()
picture = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
pixels = picture.get_pixels()
stride, channels = picture.get_rowstride(), picture.get_n_channels()
boxes = {code: None for code in wanted.values()}
for y in range(picture.get_height()):
    row = pixels[y * stride : y * stride + picture.get_width() * channels]
    for colour, code in wanted.items():
        # Only rows that hold the colour at all are walked pixel by pixel.
        if colour not in row:
            continue
        for x in range(picture.get_width()):
            if row[x * channels : x * channels + 3] == colour:
                box = boxes[code]
                if box is None:
                    boxes[code] = [x, y, x + 1, y + 1]
                else:
                    box[0], box[1] = min(box[0], x), min(box[1], y)
                    box[2], box[3] = max(box[2], x + 1), max(box[3], y + 1)
print(json.dumps(boxes))
