#!/usr/bin/python3
"""Writes the seed files of the attachment readers' fuzz targets into tests/fuzz/corpus/.

    tests/fuzz/make_file_seeds.py

Each seed is a small, valid file of its format, written here from the format's own layout (zip
archives with zipfile, Excel 97-2003 workbooks with xlwt, compound files and PDF files by hand),
so that the fuzzer starts from files the readers accept and mutates from there. Running the script
again writes the same files; the inputs that once broke a reader (crash-*, hang-*) are left alone.
"""

import io
import os
import struct
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


# ---- zip archives -------------------------------------------------------------------------------

# A fixed time, so that the archives come out the same on every run.
STAMP = (2024, 1, 31, 13, 5, 8)


def zip_of(entries, compression=zipfile.ZIP_DEFLATED, zip64=False):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as archive:
        for name, content in entries:
            info = zipfile.ZipInfo(name, STAMP)
            info.compress_type = compression
            info.external_attr = 0o644 << 16
            data = content.encode() if isinstance(content, str) else content
            if zip64:
                with archive.open(info, "w", force_zip64=True) as entry:
                    entry.write(data)
            else:
                archive.writestr(info, data)
    return buffer.getvalue()


def zip_seeds():
    document = (
        '<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>Tom &amp; Jerry &lt;3</w:t></w:r></w:p>'
        "<w:p><w:r><w:t>one</w:t><w:tab/><w:t>two</w:t><w:br/><w:t>three</w:t></w:r></w:p>"
        "</w:body></w:document>"
    )
    write("zip", "docx", zip_of([("[Content_Types].xml", "<Types/>"), ("word/document.xml", document)]))
    slides = [("ppt/slides/slide%d.xml" % n, '<p:sld xmlns:a="a"><a:p><a:t>slide %d</a:t></a:p><a:br/></p:sld>' % n) for n in (1, 2, 10)]
    slides.append(("ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"))
    write("zip", "pptx", zip_of(slides))
    write("zip", "stored-with-folder", zip_of([("folder/", b""), ("folder/note.txt", "plain\n"), ("word/document.xml", "<w:p>kept</w:p>")], zipfile.ZIP_STORED))
    write("zip", "utf8-names", zip_of([("päivä/ääkköset.xml", "<w:p>ä</w:p>"), ("word/document.xml", "<w:p>Ω</w:p>")]))
    write("zip", "zip64", zip_of([("word/document.xml", "<w:p>" + "x" * 300 + "</w:p>")], zip64=True))


# ---- workbooks ----------------------------------------------------------------------------------

def xlsx_seeds():
    book = (
        '<workbook xmlns="m" xmlns:r="r"><workbookPr date1904="false"/><sheets>'
        '<sheet name="People" sheetId="1" r:id="rId1"/><sheet name="Empty" sheetId="2" r:id="rId2"/>'
        '<sheet name="Lost" sheetId="3" r:id="rId9"/></sheets></workbook>'
    )
    relations = (
        '<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/>'
        '<Relationship Id="rId2" Target="/xl/worksheets/sheet2.xml"/></Relationships>'
    )
    strings = (
        '<sst><si><t>Name</t></si><si><r><t>Al</t></r><r><t>ice</t></r>'
        "<rPh><t>phonetic</t></rPh></si><si><t xml:space=\"preserve\"> spaced </t></si></sst>"
    )
    styles = (
        '<styleSheet><numFmts><numFmt numFmtId="164" formatCode="dd/mm/yyyy hh:mm"/>'
        '<numFmt numFmtId="165" formatCode="[h]:mm"/><numFmt numFmtId="166" formatCode="&quot;d&quot;0.00"/></numFmts>'
        '<cellXfs><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="165"/>'
        '<xf numFmtId="166"/></cellXfs></styleSheet>'
    )
    sheet = (
        "<worksheet><sheetData>"
        '<row r="2"><c r="B2" t="s"><v>0</v></c><c r="C2" t="s"><v>1</v></c><c t="s"><v>2</v></c></row>'
        '<row r="3"><c r="B3"><v>12</v></c><c r="C3" s="1"><v>45322</v></c><c r="D3" s="2"><v>45322.5</v></c>'
        '<c r="E3" s="3"><v>1.25</v></c><c r="F3" s="4"><v>3</v></c></row>'
        '<row><c t="b"><v>1</v></c><c t="e"><v>#DIV/0!</v></c><c t="str"><f>A1</f><v>formula</v></c>'
        '<c t="inlineStr"><is><t>inline</t></is></c><c t="d"><v>2024-01-31T13:05:09</v></c></row>'
        '<row r="1048576"><c r="XFD1048576"><v>1e+20</v></c></row>'
        "</sheetData></worksheet>"
    )
    parts = [
        ("[Content_Types].xml", "<Types/>"),
        ("xl/workbook.xml", book),
        ("xl/_rels/workbook.xml.rels", relations),
        ("xl/sharedStrings.xml", strings),
        ("xl/styles.xml", styles),
        ("xl/worksheets/sheet1.xml", sheet),
        ("xl/worksheets/sheet2.xml", "<worksheet><sheetData/></worksheet>"),
    ]
    write("xlsx", "workbook", zip_of(parts))
    # Stored, not deflated: the fuzzer's changes then reach the XML itself.
    write("xlsx", "workbook-stored", zip_of(parts, zipfile.ZIP_STORED))
    write("xlsx", "date1904-no-styles", zip_of([
        ("xl/workbook.xml", '<workbook><workbookPr date1904="1"/><sheets><sheet name="S" r:id="a" xmlns:r="r"/></sheets></workbook>'),
        ("xl/_rels/workbook.xml.rels", '<Relationships><Relationship Id="a" Target="../s.xml"/></Relationships>'),
        ("s.xml", '<worksheet><sheetData><row><c><v>1</v></c><c t="n"><v>x</v></c></row></sheetData></worksheet>'),
    ]))


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def record(kind, body=b""):
    return varint(kind) + varint(len(body)) + body


def u16(value):
    return struct.pack("<H", value & 0xFFFF)


def u32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def f64(value):
    return struct.pack("<d", value)


def wide(text):
    return u32(len(text)) + text.encode("utf-16-le")


def xlsb_seeds():
    book = (
        record(131) + record(153, u32(0) + u32(0) + wide("")) + record(143)
        + record(156, u32(0) + u32(1) + wide("rId1") + wide("Data"))
        + record(156, u32(0) + u32(2) + wide("rId2") + wide("Nothing")) + record(144) + record(132)
    )
    strings = record(159, u32(2) + u32(2)) + record(19, b"\0" + wide("Name")) + record(19, b"\0" + wide("Alice")) + record(160)
    styles = (
        record(278) + record(615, u32(1)) + record(44, u16(164) + wide("dd/mm/yyyy")) + record(616)
        + record(617, u32(3)) + record(47, u16(0) + u16(0) + bytes(12))
        + record(47, u16(0) + u16(164) + bytes(12)) + record(47, u16(0) + u16(46) + bytes(12))
        + record(618) + record(279)
    )

    def at(column, style=0):
        return u32(column) + u32(style)

    sheet = (
        record(129) + record(145) + record(0, u32(1) + bytes(13))
        + record(7, at(1) + u32(0)) + record(6, at(2) + wide("When")) + record(1, at(3))
        + record(2, at(4) + u32((12 << 2) | 2)) + record(2, at(5) + u32(((-150) << 2) | 3))
        + record(2, at(6) + u32(0x3FF00000))
        + record(0, u32(2) + bytes(13)) + record(7, at(1) + u32(1)) + record(5, at(2, 1) + f64(45366.0))
        + record(5, at(3, 2) + f64(1.25)) + record(4, at(4) + b"\x01") + record(3, at(5) + b"\x07")
        + record(8, at(6) + wide("formula text") + u16(0)) + record(9, at(7) + f64(2.5) + u16(0) + u32(0))
        + record(10, at(8) + b"\0" + u16(0)) + record(11, at(9) + b"\x2a" + u16(0))
        + record(62, at(10) + b"\0" + wide("rich")) + record(146) + record(130)
    )
    empty = record(129) + record(145) + record(146) + record(130)
    parts = [
        ("xl/workbook.bin", book),
        ("xl/_rels/workbook.bin.rels",
         '<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.bin"/>'
         '<Relationship Id="rId2" Target="/xl/worksheets/sheet2.bin"/></Relationships>'),
        ("xl/sharedStrings.bin", strings),
        ("xl/styles.bin", styles),
        ("xl/worksheets/sheet1.bin", sheet),
        ("xl/worksheets/sheet2.bin", empty),
    ]
    write("xlsb", "workbook", zip_of(parts))
    write("xlsb", "workbook-stored", zip_of(parts, zipfile.ZIP_STORED))


def ods_seeds():
    content = (
        '<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x" xmlns:calcext="c">'
        "<office:body><office:spreadsheet>"
        '<table:table table:name="People">'
        '<table:table-row table:number-rows-repeated="2"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>'
        '<table:table-row><table:table-cell table:number-columns-repeated="2"/>'
        '<table:table-cell office:value-type="string"><text:p>Al<text:s text:c="3"/>ice</text:p><text:p>two<text:tab/>lines<text:line-break/></text:p>'
        "<office:annotation><text:p>a comment</text:p></office:annotation></table:table-cell>"
        '<table:table-cell office:value-type="float" office:value="1.5"><text:p>1,5</text:p></table:table-cell>'
        '<table:table-cell office:value-type="percentage" office:value="oops"/>'
        '<table:table-cell office:value-type="date" office:date-value="2024-01-31T13:05:09.5"/>'
        '<table:table-cell office:value-type="date" office:date-value="2024-01-31T00:00:00"/>'
        '<table:table-cell office:value-type="time" office:time-value="PT13H05M09.6S"/>'
        '<table:table-cell office:value-type="boolean" office:boolean-value="true"/>'
        '<table:table-cell calcext:value-type="error"><text:p>#DIV/0!</text:p></table:table-cell>'
        '<table:covered-table-cell table:number-columns-repeated="3" office:value-type="currency" office:value="2"/>'
        "</table:table-row>"
        '<table:table-row table:number-rows-repeated="1048000"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>'
        "</table:table>"
        '<table:table table:name="Nested"><table:table-row><table:table-cell><table:table table:name="inner"/>'
        "<text:p>outer</text:p></table:table-cell></table:table-row></table:table>"
        "</office:spreadsheet></office:body></office:document-content>"
    )
    write("ods", "spreadsheet", zip_of([("mimetype", "application/vnd.oasis.opendocument.spreadsheet"), ("content.xml", content)], zipfile.ZIP_STORED))


def xls_seeds():
    try:
        import datetime
        import xlwt
    except ImportError:
        print("make_file_seeds: python3-xlwt is missing; the xls seeds are left as they are", file=sys.stderr)
        return
    book = xlwt.Workbook()
    dates = xlwt.easyxf(num_format_str="YYYY-MM-DD")
    stamps = xlwt.easyxf(num_format_str="YYYY-MM-DD hh:mm:ss")
    times = xlwt.easyxf(num_format_str="hh:mm")
    sheet = book.add_sheet("People")
    sheet.write(1, 1, "Name")
    sheet.write(1, 2, "Äge")
    sheet.write(2, 1, 12)
    sheet.write(2, 2, 1.5)
    sheet.write(2, 3, datetime.datetime(2024, 1, 31), dates)
    sheet.write(2, 4, datetime.datetime(2024, 1, 31, 13, 5, 9), stamps)
    sheet.write(2, 5, datetime.time(13, 5), times)
    sheet.write(2, 6, True)
    sheet.write(3, 1, xlwt.Formula("B3*2"))
    book.add_sheet("Empty")
    out = io.BytesIO()
    book.save(out)
    write("xls", "workbook", out.getvalue())


# ---- compound files (Word 97) -------------------------------------------------------------------

SECTOR = 512
MINI = 64
CUTOFF = 4096
FREE, END, FAT_SECTOR, NONE = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFF


def compound_file(streams):
    """A compound file (version 3) holding `streams`, {"/"-separated path: bytes}; storages are
    made as the paths need. Streams below 4096 bytes lie in the mini stream."""
    # The directory: entry 0 is the root; each storage lists its children.
    entries = [{"name": "Root Entry", "type": 5, "children": [], "data": b""}]
    index_of = {"": 0}
    for path, data in streams.items():
        parts = path.split("/")
        for depth in range(1, len(parts) + 1):
            sub = "/".join(parts[:depth])
            if sub in index_of:
                continue
            is_stream = depth == len(parts)
            entries.append({"name": parts[depth - 1], "type": 2 if is_stream else 1, "children": [], "data": data if is_stream else b""})
            index_of[sub] = len(entries) - 1
            entries[index_of["/".join(parts[: depth - 1])]]["children"].append(len(entries) - 1)

    mini_stream = bytearray()
    mini_fat = []
    big = []  # (entry index, data)
    for index, entry in enumerate(entries):
        if entry["type"] != 2:
            continue
        data = entry["data"]
        if len(data) < CUTOFF:
            first = len(mini_stream) // MINI
            count = max(1, -(-len(data) // MINI)) if data else 0
            entry["start"] = first if data else END
            for n in range(count):
                mini_fat.append(first + n + 1 if n + 1 < count else END)
            mini_stream += data + bytes(count * MINI - len(data))
        else:
            big.append((index, data))

    def sectors(length):
        return -(-length // SECTOR)

    directory_sectors = sectors(len(entries) * 128)
    mini_fat_sectors = sectors(len(mini_fat) * 4)
    mini_stream_sectors = sectors(len(mini_stream))
    big_sectors = [sectors(len(data)) for _, data in big]
    data_sectors = directory_sectors + mini_fat_sectors + mini_stream_sectors + sum(big_sectors)
    fat_sectors = 1
    while fat_sectors * SECTOR // 4 < fat_sectors + data_sectors:
        fat_sectors += 1

    fat = [FAT_SECTOR] * fat_sectors
    chains = []

    def chain(count):
        first = len(fat)
        for n in range(count):
            fat.append(first + n + 1 if n + 1 < count else END)
        return first if count else END

    directory_start = chain(directory_sectors)
    mini_fat_start = chain(mini_fat_sectors)
    mini_stream_start = chain(mini_stream_sectors)
    for (index, data), count in zip(big, big_sectors):
        entries[index]["start"] = chain(count)
    fat += [FREE] * (fat_sectors * SECTOR // 4 - len(fat))
    entries[0]["start"] = mini_stream_start
    entries[0]["data"] = mini_stream

    def sort_key(index):
        name = entries[index]["name"]
        return (len(name), name.upper())

    # Each storage's children as a tree leaning right: in order, each the right sibling of the one
    # before.
    for entry in entries:
        ordered = sorted(entry["children"], key=sort_key)
        entry["child"] = ordered[0] if ordered else NONE
        for left, right in zip(ordered, ordered[1:]):
            entries[left]["right"] = right

    directory = bytearray()
    for entry in entries:
        name = entry["name"].encode("utf-16-le") + b"\0\0"
        directory += name + bytes(64 - len(name))
        directory += u16(len(name)) + bytes([entry["type"], 1])
        directory += u32(NONE) + u32(entry.get("right", NONE)) + u32(entry["child"])
        directory += bytes(16) + u32(0) + bytes(16)
        directory += u32(entry.get("start", END)) + struct.pack("<Q", len(entry["data"]))
    directory += bytes(directory_sectors * SECTOR - len(directory))

    header = bytearray(bytes.fromhex("D0CF11E0A1B11AE1") + bytes(16))
    header += u16(0x3E) + u16(3) + u16(0xFFFE) + u16(9) + u16(6) + bytes(6)
    header += u32(0) + u32(fat_sectors) + u32(directory_start) + u32(0) + u32(CUTOFF)
    header += u32(mini_fat_start) + u32(mini_fat_sectors) + u32(END) + u32(0)
    header += b"".join(u32(n) for n in range(fat_sectors)) + b"".join(u32(FREE) for _ in range(109 - fat_sectors))

    def padded(data):
        return bytes(data) + bytes(sectors(len(data)) * SECTOR - len(data))

    body = b"".join(u32(value) for value in fat) + directory
    body += padded(b"".join(u32(value) for value in mini_fat)) + padded(mini_stream)
    for _, data in big:
        body += padded(data)
    return bytes(header) + body


def word_streams(pieces, table_one=True, property_blocks=False):
    """The WordDocument and table streams of a document whose text is `pieces`, each (bytes,
    compressed): one byte a character in Windows-1252, or UTF-16LE."""
    document = bytearray(512)
    document[11] = 0x02 if table_one else 0
    document[32:34] = u16(14)
    document[34 + 28 : 36 + 28] = u16(22)
    offset = 28 + 4 * 22
    positions = u32(0)
    descriptors = b""
    characters = 0
    for data, compressed in pieces:
        place = len(document)
        document += data
        characters += len(data) if compressed else len(data) // 2
        positions += u32(characters)
        descriptors += u16(0) + u32((place * 2) | 0x40000000 if compressed else place) + u16(0)
    clx = b"\x01\x03\x00abc\x01\x00\x00" if property_blocks else b""
    table_body = positions + descriptors
    clx += b"\x02" + u32(len(table_body)) + table_body
    table = b"table stream head"
    document[offset + 302 : offset + 306] = u32(len(table))
    document[offset + 306 : offset + 310] = u32(len(clx))
    return bytes(document), table + clx, "1Table" if table_one else "0Table"


def word97_seeds():
    text = "Hello \x13 PAGE \x14page 1\x15 world\rsecond paragraph\x0bline\x07cell\x07\x0c"
    document, table, table_name = word_streams([(text.encode("cp1252"), True), ("Ünïcode ✓ text\r".encode("utf-16-le"), False)])
    write("word97", "document", compound_file({"WordDocument": document, table_name: table}))

    inner, inner_table, inner_name = word_streams([("embedded words\r".encode("cp1252"), True)], table_one=False)
    outer, outer_table, outer_name = word_streams([("outer words\r".encode("cp1252"), True)], property_blocks=True)
    write("word97", "embedded", compound_file({
        "WordDocument": outer,
        outer_name: outer_table,
        "ObjectPool/_1234/WordDocument": inner,
        "ObjectPool/_1234/" + inner_name: inner_table,
    }))

    # A long document, so that its streams lie in the file's own sectors, not the mini stream.
    long_text = ("Lorem ipsum dolor sit amet. " * 180).encode("cp1252")
    document, table, table_name = word_streams([(long_text, True)])
    write("word97", "big-streams", compound_file({"WordDocument": document, table_name: table + bytes(4200 - len(table))}))


# ---- PDF ----------------------------------------------------------------------------------------

def pdf_of(objects):
    """A PDF file of the numbered objects (1-based; object 1 is the catalogue) with a correct
    cross-reference table."""
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def stream(content, extra=b""):
    return b"<< /Length %d %s>>\nstream\n" % (len(content), extra) + content + b"\nendstream"


def pdf_seeds():
    font = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"
    first = (
        b"BT /F1 12 Tf 72 700 Td (Hello, world) Tj 0 -14 Td (second line) Tj "
        b"0 -40 Td [(Kern) -250 (ed) 120 (text)] TJ ET "
        b"BT /F1 10 Tf 2 0 0 2 300 500 Tm 50 Tz 3 Ts (scaled) Tj ET "
        b"q 0 1 -1 0 200 200 cm BT /F1 9 Tf 0 0 Td (turned) Tj ET Q"
    )
    second = b"BT /F1 12 Tf 72 700 Td (\\374ber caf\\351 \\(quoted\\)) Tj T* (next) ' ET"
    write("pdf_reader", "two-pages", pdf_of([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R 5 0 R 7 0 R] /Count 3 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 6 0 R >> >> /Contents 4 0 R >>",
        stream(first),
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Resources << /Font << /F1 6 0 R >> >> /Contents 8 0 R >>",
        font,
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
        stream(second),
    ]))
    # A page whose text is drawn by a form inside a compressed stream.
    import zlib
    form = stream(zlib.compress(b"BT /F1 11 Tf 10 10 Td (in a form) Tj ET"), b"/Filter /FlateDecode /Type /XObject /Subtype /Form /BBox [0 0 300 300] /Resources << /Font << /F1 5 0 R >> >> ")
    write("pdf_reader", "form", pdf_of([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Resources << /XObject << /X1 6 0 R >> >> /Contents 4 0 R >>",
        stream(b"q 1 0 0 1 20 20 cm /X1 Do Q"),
        font,
        form,
    ]))

    # What the reader program answers, as the application reads it.
    write("pdf_answer", "pages", b"ok 3\nfirst page\nstill first\f\fthird page\f")
    write("pdf_answer", "error", b"error\nthe file is damaged")
    write("pdf_answer", "one-page", b"ok 1\nonly text\f")


def main():
    zip_seeds()
    xlsx_seeds()
    xlsb_seeds()
    ods_seeds()
    xls_seeds()
    word97_seeds()
    pdf_seeds()


if __name__ == "__main__":
    main()
