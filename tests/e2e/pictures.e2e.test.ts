// Pictures made in the real window. The model (a stand-in server) calls create_image, the user
// allows it on the card, and the app installs the image engine from the release stand-in (with only
// the digest the release's record publishes, as the app carries none of its own), starts
// it for the image model whose files lie in the models folder (sparse files of the catalogue's
// sizes), and runs the job that the stand-in engine's script describes; the card then shows the
// stored picture. A second picture finds the engine loaded; after the idle time it stops by
// itself, and a stop during a job ends the engine too. Last, the pixel work on stored pictures
// (covering a size, enlarging, an overlay), which needs the window's canvas.

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { appBinary, closeApp, dataFolder, openApp, waitFor, type Browser } from "./support/app";
import { chatWithServer, inPage } from "./support/page";
import { drawingReply, startProvider, type StandInProvider } from "./support/provider";
import { png, type Colour } from "./support/pngFile";
import { publishImageEngine } from "./support/release";
import { processesRunning } from "./support/processes";

const MODEL = "painter-1";
const IMAGE_ASSET = "sd-master-a1ded76-bin-Linux-Ubuntu-24.04-x86_64.zip";
const IMAGE_MODEL = "image-flux2-klein-4b-q4";
const IMAGE_FILES: Array<[string, number]> = [
  ["flux-2-klein-4b-Q4_0.gguf", 2_460_378_560],
  ["flux2-vae.safetensors", 336_211_292],
  ["Qwen3-4B-Q4_K_M.gguf", 2_497_281_312],
];
const ASKS = '[aria-label="The AI asks before doing this"]';

const RED: Colour = [255, 0, 0];
const GREEN: Colour = [0, 255, 0];
const BLUE: Colour = [0, 0, 255];
const BLACK: Colour = [0, 0, 0];

// ---- the app ------------------------------------------------------------------------------------

// The image engine as the app installs it in its data folder.
function engineProgram(): string {
  return join(dataFolder(inject("appEnv")), "runtime", "sd-master-945-a1ded76", "cpu", "build", "bin", "sd-server");
}

// The processes running the installed image engine.
function imageEngines(): number[] {
  return processesRunning(engineProgram());
}

function engineStarts(): number {
  const record = inject("appEnv").TALVORIA_STAND_IN_RECORD!;
  return existsSync(record) ? readFileSync(record, "utf8").trim().split("\n").filter(Boolean).length : 0;
}

// The stand-in engine's next jobs: two steps with previews, then the picture of the asked size; or
// steps that never end.
function scriptJobs(kind: "finish" | "endless"): void {
  const working = (step: number) => ({ status: "working", preview: { pass: 1, step, b64_json: "iVBORw0KGgo=" } });
  const polls =
    kind === "finish"
      ? [{ status: "queued" }, working(1), working(2), { status: "completed", picture: { width: 512, height: 512 } }]
      : [working(1)];
  writeFileSync(inject("appEnv").TALVORIA_STAND_IN_JOBS!, JSON.stringify({ polls }));
}

describe("pictures asked for in the chat", () => {
  let browser: Browser;
  let provider: StandInProvider;

  async function pageText(): Promise<string> {
    return inPage<string>(browser, `return document.querySelector("main")?.innerText ?? "";`);
  }

  async function until(what: string, check: () => Promise<boolean> | boolean, timeout = 60_000): Promise<void> {
    try {
      await waitFor(what, check, timeout);
    } catch (error) {
      throw new Error(`${String(error)} The window showed:\n${await pageText()}`);
    }
  }

  const shownPictures = () =>
    inPage<number>(browser, `return document.querySelectorAll(".created-picture img").length;`);

  // Keeps every working note the answer shows, in order.
  async function recordNotes(): Promise<void> {
    await inPage(
      browser,
      `window.__notes = [];
       const keep = () => {
         for (const note of document.querySelectorAll(".working-text")) {
           const text = note.textContent;
           if (window.__notes.at(-1) !== text) window.__notes.push(text);
         }
       };
       window.__notesObserver?.disconnect();
       window.__notesObserver = new MutationObserver(keep);
       window.__notesObserver.observe(document.body, { subtree: true, childList: true, characterData: true });`,
    );
  }

  const notes = () => inPage<string[]>(browser, `return window.__notes;`);

  async function ask(question: string): Promise<void> {
    await (await browser.$('textarea[aria-label="Message"]')).addValue(question);
    await browser.keys(["Enter"]);
    await until("the approval card", () =>
      inPage<boolean>(browser, `return document.querySelector(arguments[0]) !== null;`, ASKS),
    );
    await recordNotes();
    // The card can be drawn again while the click is on its way (the hosted models of an account
    // that another app signed in to arriving, say); a click on the replaced button is lost, so it
    // is given again until the card has taken the answer.
    await until("the card to take the answer", async () => {
      const allow = await browser.$(
        `//div[@aria-label="The AI asks before doing this"]//button[normalize-space()="Allow once"]`,
      );
      if (await allow.isExisting()) await allow.click().catch(() => undefined);
      return !(await inPage<boolean>(browser, `return document.querySelector(arguments[0]) !== null;`, ASKS));
    });
  }

  beforeAll(async () => {
    publishImageEngine(inject("root"), IMAGE_ASSET, join(dirname(appBinary()), "stand-in", "sd-server"), {
      digest: "record",
    });
    const folder = join(dataFolder(inject("appEnv")), "models", IMAGE_MODEL);
    mkdirSync(folder, { recursive: true });
    for (const [name, size] of IMAGE_FILES) execFileSync("truncate", ["-s", String(size), join(folder, name)]);
    provider = await startProvider([MODEL], drawingReply);
    browser = await openApp(inject("driverPort"));
    await chatWithServer(browser, provider.baseUrl, MODEL);
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
    await provider?.stop();
  });

  it("installs the engine, makes the picture the model asked for, shows it and tells the model", async () => {
    expect(existsSync(engineProgram())).toBe(false);
    scriptJobs("finish");
    await ask("Please draw a red fox in the snow, then describe it");
    await until("the picture card", async () => (await shownPictures()) === 1);

    // The engine installed during the answer; the install is too quick for its note to be drawn.
    expect(existsSync(engineProgram())).toBe(true);
    const shownNotes = (await notes()).filter((note) => /^(Loading|Creating)/.test(note));
    const expected = [
      "Loading FLUX.2 klein 4B…",
      "Creating the image…",
      "Creating the image… step 1 of 4",
      "Creating the image… step 2 of 4",
    ];
    // In this order; a busy machine may draw no frame while a note that lasts half a second shows.
    expect(shownNotes).toEqual(expected.filter((note) => shownNotes.includes(note)));
    expect(shownNotes).toEqual(expect.arrayContaining(["Loading FLUX.2 klein 4B…", "Creating the image… step 2 of 4"]));

    // The card shows the stored picture: the stand-in engine draws each pixel's place into it (red
    // x, green y, blue the high bits of both).
    const stored = readdirSync(join(dataFolder(inject("appEnv")), "images"));
    expect(stored).toHaveLength(1);
    const shown = await inPage<number[]>(
      browser,
      `const image = document.querySelector(".created-picture img");
       await image.decode();
       const canvas = document.createElement("canvas");
       canvas.width = image.naturalWidth;
       canvas.height = image.naturalHeight;
       const context = canvas.getContext("2d");
       context.drawImage(image, 0, 0);
       return [image.naturalWidth, image.naturalHeight, ...context.getImageData(300, 400, 1, 1).data];`,
    );
    expect(shown).toEqual([512, 512, 300 % 256, 400 % 256, (1 << 4) | 1, 255]);

    // Asked to describe it too, the model gets the tool's result in its next request.
    await until("the closing words", async () => (await pageText()).includes("Here it is."));
    const results = provider
      .chats()
      .flatMap((chat) => chat.body.messages as Array<{ role: string; content: unknown }>)
      .filter((message) => message.role === "tool");
    expect(String(results.at(-1)?.content)).toContain(
      `The picture (512×512) was created and is shown to the user. Its id is ${stored[0]!.slice(0, 24)}`,
    );
    expect(imageEngines()).toHaveLength(1);
  });

  it("makes a second picture on the loaded engine, which then stops after the idle time", async () => {
    await inPage(browser, `window.__talvoriaPictures.setIdle(1500);`);
    scriptJobs("finish");
    await ask("Now draw a grey wolf at night");
    await until("the second picture card", async () => (await shownPictures()) === 2);

    const seen = await notes();
    expect(seen).toContain("Creating the image… step 2 of 4");
    expect(seen.filter((note) => /^(Getting|Loading)/.test(note))).toEqual([]);
    expect(engineStarts()).toBe(1);

    await until("the engine to stop when idle", () => imageEngines().length === 0, 20_000);
  });

  it("stops the engine when the user stops the answer during a job", async () => {
    scriptJobs("endless");
    await ask("Now draw a lighthouse in a storm");
    await until("the job's steps", async () => (await notes()).includes("Creating the image… step 1 of 4"));
    expect(imageEngines()).toHaveLength(1);

    await (await browser.$('//button[normalize-space()="Stop"]')).click();
    await until("the engine to end", () => imageEngines().length === 0, 20_000);
    await until(
      "the answer to end",
      async () => !(await (await browser.$('//button[normalize-space()="Stop"]')).isExisting()),
    );
    expect(await shownPictures()).toBe(2);
    expect(readdirSync(join(dataFolder(inject("appEnv")), "images"))).toHaveLength(2);
  });
});

describe("the pixel work on stored pictures", () => {
  let browser: Browser;

  beforeAll(async () => {
    browser = await openApp(inject("driverPort"));
    await waitFor("the picture probe", () =>
      inPage<boolean>(browser, `return window.__talvoriaPictures !== undefined;`),
    );
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
  });

  const store = (picture: Buffer) =>
    inPage<string>(browser, `return await window.__talvoriaPictures.store(arguments[0]);`, picture.toString("base64"));

  const pixels = (id: string, points: Array<[number, number]>) =>
    inPage<{ width: number; height: number; points: number[][] }>(
      browser,
      `return await window.__talvoriaPictures.pixels(arguments[0], arguments[1]);`,
      id,
      points,
    );

  function near(actual: number[], expected: Colour): void {
    expect(
      actual.slice(0, 3).every((value, index) => Math.abs(value - expected[index]!) <= 3),
      `${actual} ≈ ${expected}`,
    ).toBe(true);
  }

  // Red, green and blue stripes, each 100 pixels wide.
  const stripes = png(300, 100, (x) => (x < 100 ? RED : x < 200 ? GREEN : BLUE));

  it.each([
    {
      case: "a square from a wide picture: the sides are cut off",
      width: 100,
      height: 100,
      seen: [GREEN, GREEN, GREEN],
    },
    {
      case: "a wider one: scaled to its height, cut at top and bottom",
      width: 200,
      height: 50,
      seen: [RED, GREEN, BLUE],
    },
  ])("covers a size exactly: $case", async ({ width, height, seen }) => {
    const covered = await inPage<string>(
      browser,
      `return await window.__talvoriaPictures.cover(arguments[0], arguments[1], arguments[2]);`,
      stripes.toString("base64"),
      width,
      height,
    );
    const read = await pixels(await store(Buffer.from(covered, "base64")), [
      [Math.round(width * 0.1), height / 2],
      [width / 2, height / 2],
      [Math.round(width * 0.9), height / 2],
    ]);
    expect([read.width, read.height]).toEqual([width, height]);
    read.points.forEach((point, index) => near(point, seen[index]!));
  });

  it("enlarges a stored picture in place", async () => {
    const id = await store(png(64, 36, (x) => (x < 32 ? RED : BLUE)));
    await inPage(browser, `await window.__talvoriaPictures.enlarge(arguments[0], 1280, 720);`, id);
    const read = await pixels(id, [
      [320, 360],
      [960, 360],
    ]);
    expect([read.width, read.height]).toEqual([1280, 720]);
    near(read.points[0]!, RED);
    near(read.points[1]!, BLUE);
  });

  it.each([
    // 25% of 200 is 50 × 25, kept 3 pixels (3% of the height) from the bottom right.
    {
      position: "bottom-right",
      opacity: 0.5,
      inside: [170, 85],
      outside: [
        [140, 85],
        [170, 68],
        [198, 98],
      ],
      colour: [128, 0, 0],
    },
    {
      position: "center",
      opacity: 1,
      inside: [100, 50],
      outside: [
        [70, 50],
        [100, 35],
      ],
      colour: RED,
    },
    {
      position: "top-left",
      opacity: 1,
      inside: [20, 10],
      outside: [
        [1, 1],
        [60, 10],
      ],
      colour: RED,
    },
  ] as Array<{
    position: string;
    opacity: number;
    inside: [number, number];
    outside: Array<[number, number]>;
    colour: Colour;
  }>)(
    "draws an overlay at the $position with opacity $opacity",
    async ({ position, opacity, inside, outside, colour }) => {
      const id = await store(png(200, 100, () => BLACK));
      const logo = `data:image/png;base64,${png(20, 10, () => RED).toString("base64")}`;
      await inPage(browser, `await window.__talvoriaPictures.overlay(arguments[0], arguments[1]);`, id, {
        name: "logo.png",
        image: logo,
        position,
        size: 0.25,
        opacity,
      });
      const read = await pixels(id, [inside, ...outside]);
      expect([read.width, read.height]).toEqual([200, 100]);
      near(read.points[0]!, colour);
      for (const point of read.points.slice(1)) near(point, BLACK);
    },
  );
});
