// Small files made to cost the page gigabytes, dropped on the real window: a Word file of a
// megabyte whose styles part inflates to a gigabyte, and a PNG of a few hundred kilobytes that
// declares 16,384 x 16,384 pixels. The page's web process must stay within a few hundred
// megabytes of where it was, the Word file keep the text the backend read, and the picture get
// its sentence.

import { spawnSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, descendants, openApp, type Browser } from "./support/app";
import { dragFromSource, startDragSource } from "./support/drop";
import { inPage } from "./support/page";

const GIB = 1024 * 1024 * 1024;

// Python streams the gigabyte through its compressor, so the test never holds it.
const MAKE_FILES = String.raw`
import sys, zipfile, zlib, struct
docx, png = sys.argv[1], sys.argv[2]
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
`;

/** The highest resident size each web process of the app has reached, in bytes. */
function webPeaks(driverGroup: number): number[] {
  return descendants(driverGroup)
    .filter((entry) => entry.name.startsWith("WebKitWebProces"))
    .map((entry) => {
      const status = readFileSync(`/proc/${entry.pid}/status`, "utf8");
      return Number(/VmHWM:\s+(\d+) kB/.exec(status)?.[1] ?? 0) * 1024;
    });
}

describe("hostile files dropped on the window", () => {
  let browser: Browser;
  let source: ChildProcess | undefined;
  let display: string;
  let docx: string;
  let png: string;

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
    const folder = mkdtempSync(join(inject("root"), "hostile-"));
    docx = join(folder, "report.docx");
    png = join(folder, "huge.png");
    const made = spawnSync("/usr/bin/python3", ["-c", MAKE_FILES, docx, png], { encoding: "utf8" });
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

    await drop([docx, png]);
    await browser.waitUntil(
      async () => {
        const shown = await chips();
        return shown.length === 2 && shown.every((chip) => !chip.startsWith("Reading"));
      },
      { timeout: 60_000, timeoutMsg: "The files did not become chips within a minute." },
    );
    const shown = await chips();
    expect(shown[1]).toContain("This image is too big to open (16384 × 16384 pixels).");
    // The outline step refused the Word file, which stays attached with the text the backend read.
    expect(shown[0]).toMatch(/^report\.docx · \d+ KB$/);

    const after = webPeaks(inject("driverGroup"));
    const grown = Math.max(...after) - Math.max(...before);
    console.log(
      `web process peak: ${Math.max(...before) >> 20} MiB before the drop, ${Math.max(...after) >> 20} MiB after`,
    );
    expect(grown).toBeLessThan(GIB / 4);
  });
});
