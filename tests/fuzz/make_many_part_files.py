#!/usr/bin/python3
"""Writes small office files made of very many parts into the fuzz corpora (tests/fuzz/corpus/).

    tests/fuzz/make_many_part_files.py

A reader that walks the archive or the XML afresh for each slide, sheet or table takes time that
grows with the square of their number: minutes for each of these files. Replaying them (scripts/test) shows
that each part costs its own reading only. Running the script again writes the same files.
"""

import io
import os
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

# A fixed time, so that the archives come out the same on every run.
STAMP = (2024, 1, 31, 13, 5, 8)


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def zip_of(entries):
    """A zip archive of (name, content, compression) entries."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, content, compression in entries:
            info = zipfile.ZipInfo(name, STAMP)
            info.compress_type = compression
            archive.writestr(info, content, compresslevel=9 if compression else None)
    return buffer.getvalue()


def many_slides():
    """A presentation of many empty slides, each an entry of its own."""
    slides = [("ppt/slides/slide%d.xml" % number, b"", zipfile.ZIP_STORED) for number in range(1, 1501)]
    return zip_of(slides)


def sheets_after_many_entries():
    """A workbook whose 5,000 sheets all read one part that lies after 300 other entries."""
    filler = [("%x" % number, b"", zipfile.ZIP_STORED) for number in range(300)]
    book = ('<workbook xmlns:r="r"><sheets>' + '<sheet r:id="a"/>' * 5000 + "</sheets></workbook>").encode()
    relations = b'<Relationships><Relationship Id="a" Target="/s"/></Relationships>'
    return zip_of(filler + [
        ("xl/workbook.xml", book, zipfile.ZIP_DEFLATED),
        ("xl/_rels/workbook.xml.rels", relations, zipfile.ZIP_STORED),
        ("s", b"<worksheet/>", zipfile.ZIP_STORED),
    ])


def many_tables():
    """A spreadsheet of 20,000 empty tables in one content part."""
    content = ("<document-content><body><spreadsheet>" + "<table/>" * 20000 + "</spreadsheet></body></document-content>").encode()
    return zip_of([("content.xml", content, zipfile.ZIP_DEFLATED)])


def main():
    write("zip", "hang-many-slides", many_slides())
    write("xlsx", "hang-sheets-after-many-entries", sheets_after_many_entries())
    write("ods", "hang-many-tables", many_tables())


if __name__ == "__main__":
    main()
