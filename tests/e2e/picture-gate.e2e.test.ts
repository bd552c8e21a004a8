// A picture of a few hundred kilobytes that declares 16,384 x 16,384 pixels, added to the
// knowledge base through the open panel: the "Add files" preview and the dataset page show its
// name and sentence instead of the picture, it is imported all the same, and the page's web
// process stays within a few tens of megabytes of where it was.

import { spawnSync } from "node:child_process";
import { mkdtempSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, openApp, webPeaks, type Browser } from "./support/app";
import { answerPanels, inPage } from "./support/page";

const MIB = 1024 * 1024;
const SENTENCE = "This image is too big to open (16384 × 16384 pixels).";

// A real PNG: every row of the 16,384² picture compressed, so a decoder would draw it whole.
const MAKE_PICTURE = String.raw`
import sys, zlib, struct
side = 16384
compressor = zlib.compressobj(9)
row = b"\x00" * (1 + side * 4)
data = b"".join(compressor.compress(row) for _ in range(side)) + compressor.flush()
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
with open(sys.argv[1], "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)) + chunk(b"IDAT", data) + chunk(b"IEND", b""))
`;

describe("a picture too costly to draw, added to the knowledge base", () => {
  let browser: Browser;
  let picture: string;

  beforeAll(async () => {
    const folder = mkdtempSync(join(inject("root"), "picture-gate-"));
    picture = join(folder, "Huge poster.png");
    const made = spawnSync("/usr/bin/python3", ["-c", MAKE_PICTURE, picture], { encoding: "utf8" });
    if (made.status !== 0) throw new Error(made.stderr);
    browser = await openApp(inject("driverPort"));
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
  });

  const pageText = () => inPage<string>(browser, `return document.querySelector(".kb-page")?.innerText ?? "";`);
  const drawn = () => inPage<number>(browser, `return document.querySelectorAll(".kb-page img").length;`);
  const button = (label: string) => browser.$(`//button[normalize-space()="${label}"]`);

  async function untilPageShows(text: string): Promise<void> {
    try {
      await browser.waitUntil(async () => (await pageText()).includes(text), { timeout: 30_000 });
    } catch {
      throw new Error(`"${text}" did not appear. The page showed:\n${await pageText()}`);
    }
  }

  it("shows its name and sentence in the preview and on the dataset page, and costs the page little", async () => {
    expect(statSync(picture).size).toBeLessThan(MIB);
    const before = Math.max(...webPeaks(inject("driverGroup")));
    expect(before).toBeGreaterThan(0);

    await (await button("Knowledge base")).click();
    await untilPageShows("Your knowledge base is empty");
    await answerPanels(browser, [picture]);
    await (await button("Add files")).click();
    await untilPageShows(`Huge poster.png ${SENTENCE}`);
    expect(await drawn()).toBe(0);

    await (await button("Add 1 document and picture")).click();
    await untilPageShows("1 document and picture");
    await (await button("Contents")).click();
    await untilPageShows(`Huge poster.png ${SENTENCE}`);
    expect(await drawn()).toBe(0);

    const after = Math.max(...webPeaks(inject("driverGroup")));
    console.log(`web process peak: ${before >> 20} MiB before, ${after >> 20} MiB after the picture was shown twice`);
    expect(after - before).toBeLessThan(64 * MIB);
  });
});
