// The picture maker's pixel work in the real app under Xvfb, through WebKitWebDriver (the page's
// picture probe), beside ImageMagick's `convert` on the same files:
//   enlarge: a stored 1024×576 picture covered to 1920×1080 and stored back in place;
//   overlay: a 256×256 logo drawn at 15% width and 80% opacity on a stored 1920×1080 picture.
// Each figure covers reading the stored picture (image_file), decoding, drawing, encoding PNG and
// storing it (image_replace); the encode share is printed too. Target: under 1 s each.
// Prints figures and writes them to bench/out/pictures_bench.json; asserts nothing.
//
// Run: npm --prefix tests/e2e run bench:pictures   (needs build/talvoria or TALVORIA_APP, and convert)

import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { closeApp, missingPrerequisite, openApp, startEnvironment, type Browser } from "../tests/e2e/support/app";
import { inPage } from "../tests/e2e/support/page";
import { png } from "../tests/e2e/support/pngFile";
import { writeFigures } from "./figures.mts";

const RUNS = 5;
const TARGET_MS = 1000;

type Timings = Record<"read" | "decode" | "draw" | "encode" | "store" | "total", number>;

// A picture with smooth gradients and fine detail, so that PNG has real work to do.
function photo(width: number, height: number): Buffer {
  return png(width, height, (x, y) => [
    (x * 255) / width,
    (y * 255) / height,
    (Math.sin(x / 7) * Math.cos(y / 5) * 127 + 128 + ((x * 31 + y * 17) % 13)) & 255,
  ]);
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

interface Summary {
  readMs: number;
  decodeMs: number;
  drawMs: number;
  encodeMs: number;
  storeMs: number;
  totalMs: number;
  encodeShare: number;
}

function summary(runs: Timings[]): Summary {
  const at = (phase: keyof Timings) => Math.round(median(runs.map((run) => run[phase])));
  return {
    readMs: at("read"),
    decodeMs: at("decode"),
    drawMs: at("draw"),
    encodeMs: at("encode"),
    storeMs: at("store"),
    totalMs: at("total"),
    encodeShare: Math.round(median(runs.map((run) => run.encode / run.total)) * 100) / 100,
  };
}

// The median time of ImageMagick's convert with these arguments, or null when it can't run here.
function timeConvert(args: string[]): number | null {
  const times: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    const start = performance.now();
    try {
      execFileSync("convert", args, { stdio: "pipe" });
    } catch (error) {
      console.error(`convert failed, so it has no figure: ${String(error).split("\n")[0]}`);
      return null;
    }
    times.push(performance.now() - start);
  }
  return Math.round(median(times));
}

async function inWindow(small: Buffer, large: Buffer, logo: Buffer) {
  const missing = missingPrerequisite();
  if (missing) throw new Error(missing);
  const environment = await startEnvironment();
  let browser: Browser | undefined;
  try {
    browser = await openApp(environment.driverPort);
    await browser.waitUntil(() => browser!.execute("return window.__talvoriaPictures !== undefined;"), {
      timeout: 30_000,
    });
    const store = (picture: Buffer) =>
      inPage<string>(
        browser!,
        "return await window.__talvoriaPictures.store(arguments[0]);",
        picture.toString("base64"),
      );
    const overlay = {
      name: "logo.png",
      image: `data:image/png;base64,${logo.toString("base64")}`,
      position: "bottom-right",
      size: 0.15,
      opacity: 0.8,
    };
    const enlarge: Timings[] = [];
    const overlays: Timings[] = [];
    // The first run also warms the decoder and the canvas; it is left out of the figures.
    for (let run = 0; run <= RUNS; run++) {
      const smallId = await store(small);
      const largeId = await store(large);
      const enlarged = await inPage<Timings>(
        browser,
        "return await window.__talvoriaPictures.enlarge(arguments[0], 1920, 1080);",
        smallId,
      );
      const drawn = await inPage<Timings>(
        browser,
        "return await window.__talvoriaPictures.overlay(arguments[0], arguments[1]);",
        largeId,
        overlay,
      );
      if (run > 0) {
        enlarge.push(enlarged);
        overlays.push(drawn);
      }
    }
    return { enlarge: summary(enlarge), overlay: summary(overlays) };
  } finally {
    if (browser) await closeApp(browser, environment.driverGroup).catch(() => {});
    await environment.stop();
  }
}

async function main() {
  const small = photo(1024, 576);
  const large = photo(1920, 1080);
  const logo = png(256, 256, (x, y) => [x, y, 255 - x]);
  const folder = mkdtempSync(join(tmpdir(), "talvoria-pictures-bench-"));
  try {
    for (const [name, bytes] of [
      ["small.png", small],
      ["large.png", large],
      ["logo.png", logo],
    ] as const) {
      writeFileSync(join(folder, name), bytes);
    }
    const at = (name: string) => join(folder, name);
    const convert = {
      enlargeMs: timeConvert([
        at("small.png"),
        "-resize",
        "1920x1080^",
        "-gravity",
        "center",
        "-extent",
        "1920x1080",
        at("out.png"),
      ]),
      // 15% of 1920 is 288 wide, placed 32 pixels (3% of 1080) from the bottom right.
      overlayMs: timeConvert([
        at("large.png"),
        "(",
        at("logo.png"),
        "-resize",
        "288x288",
        "-alpha",
        "set",
        "-channel",
        "A",
        "-evaluate",
        "multiply",
        "0.8",
        "+channel",
        ")",
        "-gravity",
        "southeast",
        "-geometry",
        "+32+32",
        "-composite",
        at("out.png"),
      ]),
    };
    const window = await inWindow(small, large, logo);
    const figures = { window, convert, targetMs: TARGET_MS };
    console.log("Pictures: enlarging 1024×576 to 1920×1080 and an overlay on 1920×1080 (median of", RUNS, "runs)");
    for (const [what, timings] of Object.entries(window)) {
      console.log(
        `  ${what.padEnd(8)} window ${String(timings.totalMs).padStart(5)} ms (read ${timings.readMs}, decode ${timings.decodeMs}, draw ${timings.drawMs}, encode ${timings.encodeMs}, store ${timings.storeMs}; encode share ${Math.round(timings.encodeShare * 100)}%)` +
          `  convert ${(what === "enlarge" ? convert.enlargeMs : convert.overlayMs) ?? "–"} ms  target ≤ ${TARGET_MS} ms`,
      );
    }
    writeFigures("pictures_bench", figures);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

await main();
