// Small files made to cost the page gigabytes, dropped on the real window: a Word file of a
// megabyte whose styles part inflates to a gigabyte, a PNG of a few hundred kilobytes that
// declares 16,384 x 16,384 pixels, and PDFs that the page's conversion to Word reads: one whose
// font program inflates to a gigabyte, one with a picture of 16,000 x 16,000 pixels, and ones
// whose Type3 glyph or tiling pattern draws a shape a million times through forms within forms.
// The page's web process must stay within a few hundred megabytes of where it was, the Word file
// and the PDFs keep the text the backend read, and the picture get its sentence.

import { spawnSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, webPeaks, type Browser } from "./support/app";
import { dragFromSource, startDragSource } from "./support/drop";
import { inPage } from "./support/page";

const GIB = 1024 * 1024 * 1024;

// Python streams the gigabyte through its compressor, so the test never holds it.
const MAKE_FILES = String.raw`
import sys, zipfile, zlib, struct
docx, png, folder = sys.argv[1], sys.argv[2], sys.argv[3]
gib = 1 << 30
with zipfile.ZipFile(docx, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
    archive.writestr("word/document.xml", '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>Kept words of the report.</w:t></w:r></w:p></w:body></w:document>')
    with archive.open("word/styles.xml", "w", force_zip64=True) as part:
        block = b" " * (1 << 24)
        for _ in range(gib // len(block)):
            part.write(block)
side = 16384
compressor = zlib.compressobj(9)
row = b"\x00" + b"\x00" * (side * 4)
data = b"".join(compressor.compress(row) for _ in range(side)) + compressor.flush()
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
with open(png, "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)) + chunk(b"IDAT", data) + chunk(b"IEND", b""))

def zeros(size):
    # A block of zeros compressed with a full flush stands alone, so repeating it inflates to more.
    block = zlib.compressobj(9, zlib.DEFLATED, -15)
    piece = block.compress(bytes(1 << 20)) + block.flush(zlib.Z_FULL_FLUSH)
    count = -(-size // (1 << 20))
    return b"\x78\xda" + piece * count + b"\x03\x00" + struct.pack(">I", (((count << 20) % 65521) << 16) | 1)

def stream(entries, data):
    return b"<< /Length %d %s >>\nstream\n" % (len(data), entries) + data + b"\nendstream"

def pdf(name, resources, content, objects):
    words = b"BT /F1 12 Tf 72 720 Td (Words the backend reads from the page before the rest.) Tj ET\n"
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << " + resources + b" >> >>",
        stream(b"", words + content), b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"] + objects
    out, offsets = b"%PDF-1.4\n", []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    table = b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1) + b"".join(b"%010d 00000 n \n" % at for at in offsets)
    with open(f"{folder}/{name}", "wb") as file:
        file.write(out + table + b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, len(out)))

def forms(first, depth=6):
    return [stream(b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] " + (b"" if level == 0 else b"/Resources << /XObject << /X %d 0 R >> >>" % (first + level - 1)),
        b"0 0 1 1 re f" if level == 0 else b"/X Do " * 10) for level in range(depth + 1)]

pdf("font.pdf", b"/Font << /F1 5 0 R /F2 6 0 R >>", b"BT /F2 12 Tf 72 680 Td (More words.) Tj ET", [
    b"<< /Type /Font /Subtype /TrueType /BaseFont /Hostile /FirstChar 32 /LastChar 126 /FontDescriptor 7 0 R >>",
    b"<< /Type /FontDescriptor /FontName /Hostile /Flags 32 /FontBBox [0 0 1000 1000] /ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 /FontFile2 8 0 R >>",
    stream(b"/Filter /FlateDecode /Length1 %d" % gib, zeros(gib))])
pdf("picture.pdf", b"/Font << /F1 5 0 R >> /XObject << /Im 6 0 R >>", b"q 400 0 0 400 100 200 cm /Im Do Q", [
    stream(b"/Type /XObject /Subtype /Image /Width 16000 /Height 16000 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode", zeros(16000 * 16000 * 3))])
pdf("glyph.pdf", b"/Font << /F1 5 0 R /T3 6 0 R >>", b"BT /T3 12 Tf 72 680 Td (aaaa) Tj ET", [
    b"<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] /CharProcs << /a 7 0 R >> /Encoding << /Type /Encoding /Differences [97 /a] >> /FirstChar 97 /LastChar 97 /Widths [1000] /Resources << /XObject << /X 14 0 R >> >> >>",
    stream(b"", b"1000 0 0 0 1000 1000 d1 /X Do")] + forms(8))
pdf("pattern.pdf", b"/Font << /F1 5 0 R >> /Pattern << /P 6 0 R >>", b"/Pattern cs /P scn 72 72 100 100 re f", [
    stream(b"/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 /Resources << /XObject << /X 13 0 R >> >>", b"/X Do")] + forms(7))
`;

const PDFS = ["font.pdf", "picture.pdf", "glyph.pdf", "pattern.pdf"];

describe("hostile files dropped on the window", () => {
  let browser: Browser;
  let source: ChildProcess | undefined;
  let display: string;
  let docx: string;
  let png: string;
  let folder: string;

  const chips = () =>
    inPage<string[]>(
      browser,
      `return [...document.querySelectorAll(".composer-chips li")].map((chip) => chip.innerText.trim());`,
    );

  async function drop(paths: string[]): Promise<void> {
    source?.kill();
    source = await startDragSource(display, paths);
    await dragFromSource(display, [[600, 400]]);
  }

  beforeAll(async () => {
    display = inject("display");
    folder = mkdtempSync(join(inject("root"), "hostile-"));
    docx = join(folder, "report.docx");
    png = join(folder, "huge.png");
    const made = spawnSync("/usr/bin/python3", ["-c", MAKE_FILES, docx, png, folder], { encoding: "utf8" });
    if (made.status !== 0) throw new Error(made.stderr);
    browser = await openApp(inject("driverPort"));
  });

  afterAll(async () => {
    source?.kill();
    if (browser) await closeApp(browser, inject("driverGroup"));
  });

  it("keeps the page's process within a few hundred megabytes and each file its sentence or text", async () => {
    expect(statSync(docx).size).toBeLessThan(2 * 1024 * 1024);
    expect(statSync(png).size).toBeLessThan(1024 * 1024);
    const before = webPeaks(inject("driverGroup"));
    expect(before.length).toBeGreaterThan(0);

    const pdfs = PDFS.map((name) => join(folder, name));
    for (const made of pdfs) expect(statSync(made).size).toBeLessThan(2 * 1024 * 1024);
    await drop([docx, png, ...pdfs]);
    await browser.waitUntil(
      async () => {
        const shown = await chips();
        return shown.length === 2 + PDFS.length && shown.every((chip) => !chip.startsWith("Reading"));
      },
      { timeout: 60_000, timeoutMsg: "The files did not become chips within a minute." },
    );
    const shown = await chips();
    expect(shown[1]).toContain("This image is too big to open (16384 × 16384 pixels).");
    // The outline step refused the Word file, which stays attached with the text the backend read.
    expect(shown[0]).toMatch(/^report\.docx · \d+ KB$/);
    // The conversion to Word refused each PDF; each stays attached with the text the backend read.
    for (const [index, name] of PDFS.entries()) expect(shown[2 + index]).toMatch(new RegExp(`^${name} · \\d+ [KM]B$`));

    const after = webPeaks(inject("driverGroup"));
    const grown = Math.max(...after) - Math.max(...before);
    console.log(
      `web process peak: ${Math.max(...before) >> 20} MiB before the drop, ${Math.max(...after) >> 20} MiB after`,
    );
    expect(grown).toBeLessThan(GIB / 4);
  });
});
