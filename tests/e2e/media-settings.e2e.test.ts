// The image generation and speech settings in the real window: a picture model whose files lie in
// the models folder (sparse files of their exact sizes) reads as downloaded and in use and is
// deleted after its question; another one downloads from the stand-in hub (support/hub.ts) with
// progress, pauses and is cancelled; a file whose bytes do not match the digest the hub lists is
// refused; a video model's decoder comes from the commit resolved once and kept, and is refused
// while the blob id GitHub gives is not its bytes'; the better speech model downloads from its pinned revision and
// is cancelled, and once in place it is in use and removed.

import { existsSync, readFileSync } from "node:fs";
import { mkdir, open } from "node:fs/promises";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { closeApp, dataFolder, openApp, waitFor, type Browser } from "./support/app";
import { DECODER_COMMIT, type HubRequest } from "./support/hub";
import { answerDialogs, inPage, openSettings, shownDialogs, untilSettingsShow } from "./support/page";

const FLUX = {
  id: "image-flux2-klein-4b-q4",
  name: "FLUX.2 klein 4B",
  files: [
    ["flux-2-klein-4b-Q4_0.gguf", 2_460_378_560],
    ["flux2-vae.safetensors", 336_211_292],
    ["Qwen3-4B-Q4_K_M.gguf", 2_497_281_312],
  ] as const,
};
const Z_IMAGE = { id: "image-z-image-turbo-q4", name: "Z-Image Turbo", first: "z_image_turbo-Q4_K.gguf" };
const SPEECH = { id: "whisper-large-v3-turbo", file: "ggml-large-v3-turbo-q5_0.bin", size: 574_041_195 };
const SPEECH_REVISION = "5359861c739e955e79d9a303bcbc70fb988958b1";

// A video model whose own files are laid in the models folder, so that only its decoder is fetched.
const WAN_5B = {
  id: "video-wan2.2-ti2v-5b-q8",
  name: "Wan 2.2 5B",
  files: [
    ["Wan2.2-TI2V-5B-Q8_0.gguf", 5_400_179_040],
    ["umt5-xxl-encoder-Q5_K_M.gguf", 4_145_878_880],
    ["wan2.2_vae.safetensors", 1_409_400_960],
  ] as const,
};

const modelsFolder = () => join(dataFolder(inject("appEnv")), "models");

/** Makes a sparse file of exactly `size` bytes: it reads as the model's file and takes no space. */
async function sparseFile(path: string, size: number): Promise<void> {
  await mkdir(join(path, ".."), { recursive: true });
  const file = await open(path, "w");
  await file.truncate(size);
  await file.close();
}

async function hubRequests(): Promise<HubRequest[]> {
  return (await fetch(`${inject("hubOrigin")}/__requests`)).json() as Promise<HubRequest[]>;
}

// A settings section (a model's row or a card) by its label, and its text and buttons.
const section = (label: string) => `//section[@aria-label="${label}"]`;

function sectionText(browser: Browser, label: string): Promise<string> {
  return inPage<string>(
    browser,
    `return document.querySelector('section[aria-label="' + arguments[0] + '"]')?.innerText ?? "";`,
    label,
  );
}

function buttons(browser: Browser, label: string): Promise<string[]> {
  return inPage<string[]>(
    browser,
    `const row = document.querySelector('section[aria-label="' + arguments[0] + '"]');
     return row ? [...row.querySelectorAll("button")].map((button) => button.innerText.trim()) : [];`,
    label,
  );
}

async function untilButtons(browser: Browser, label: string, wanted: string[]): Promise<void> {
  let shown: string[] = [];
  try {
    await waitFor(`the buttons ${wanted.join(", ")} in ${label}`, async () => {
      shown = await buttons(browser, label);
      return JSON.stringify(shown) === JSON.stringify(wanted);
    });
  } catch (error) {
    throw new Error(`${String(error)} It showed ${JSON.stringify(shown)}: ${await sectionText(browser, label)}`);
  }
}

async function press(browser: Browser, label: string, button: string): Promise<void> {
  await (await browser.$(`${section(label)}//button[normalize-space()="${button}"]`)).click();
}

// Presses the row's download button, whatever size it names.
async function pressDownload(browser: Browser, label: string): Promise<void> {
  const button = await browser.$(`${section(label)}//button[starts-with(normalize-space(), "Download")]`);
  await button.waitForExist({ timeout: 30_000 });
  await button.click();
}

async function hasProgress(browser: Browser, label: string): Promise<boolean> {
  return inPage<boolean>(
    browser,
    `const row = document.querySelector('section[aria-label="' + arguments[0] + '"]');
     const bar = row?.querySelector('[role="progressbar"]');
     return bar !== null && bar !== undefined && Number(bar.getAttribute("aria-valuenow")) >= 0;`,
    label,
  );
}

describe("picture and speech models in the settings", () => {
  let browser: Browser;

  beforeAll(async () => {
    for (const [name, size] of FLUX.files) await sparseFile(join(modelsFolder(), FLUX.id, name), size);
    browser = await openApp(inject("driverPort"));
  });

  afterAll(async () => {
    if (browser) await closeApp(browser, inject("driverGroup"));
  });

  it("a picture model on disk reads downloaded and in use, and Delete asks and removes its folder", async () => {
    await openSettings(browser, "Image generation");
    await untilSettingsShow(browser, "Models on this computer");
    await untilButtons(browser, FLUX.name, ["Delete"]);
    expect(await sectionText(browser, FLUX.name)).toContain("In use");

    await answerDialogs(browser, true);
    await press(browser, FLUX.name, "Delete");
    await waitFor("the model's folder to go", () => !existsSync(join(modelsFolder(), FLUX.id)));
    expect((await shownDialogs(browser)).map((dialog) => dialog.message)).toContain(
      "Delete the image model FLUX.2 klein 4B from this computer? You can download it again later.",
    );
    await untilButtons(browser, FLUX.name, ["Download · 5.3 GB"]);
  });

  it("a picture model downloads from the hub with progress, pauses, and Cancel removes what came", async () => {
    await openSettings(browser, "Image generation");
    await untilButtons(browser, Z_IMAGE.name, ["Download · 6.7 GB"]);
    await press(browser, Z_IMAGE.name, "Download · 6.7 GB");

    await waitFor("the hub to be asked for the first file", async () =>
      (await hubRequests()).some((request) => request.path === `leejet/Z-Image-Turbo-GGUF/${Z_IMAGE.first}`),
    );
    await untilButtons(browser, Z_IMAGE.name, ["Pause", "Cancel"]);
    await waitFor("the download's progress", async () =>
      (await sectionText(browser, Z_IMAGE.name)).includes("Downloading"),
    );
    expect(await hasProgress(browser, Z_IMAGE.name)).toBe(true);

    await press(browser, Z_IMAGE.name, "Pause");
    await untilButtons(browser, Z_IMAGE.name, ["Resume", "Cancel"]);
    expect(await sectionText(browser, Z_IMAGE.name)).toContain("Paused at");
    expect(existsSync(join(modelsFolder(), Z_IMAGE.id))).toBe(true);

    await answerDialogs(browser, true);
    await press(browser, Z_IMAGE.name, "Cancel");
    await waitFor("the partial download to go", () => !existsSync(join(modelsFolder(), Z_IMAGE.id)));
    expect((await shownDialogs(browser)).map((dialog) => dialog.message)).toContain(
      "Cancel the download of Z-Image Turbo? What has downloaded so far is deleted.",
    );
    await untilButtons(browser, Z_IMAGE.name, ["Download · 6.7 GB"]);
  });

  it("a picture model file whose bytes don't match the digest the hub lists is refused", async () => {
    // Two files are in place already; only the VAE is fetched, whole, and its listed digest is not
    // that of its bytes.
    const [diffusion, vae, llm] = FLUX.files;
    for (const [name, size] of [diffusion, llm]) await sparseFile(join(modelsFolder(), FLUX.id, name), size);
    await openSettings(browser, "Image generation");
    await untilButtons(browser, FLUX.name, ["Download · 5.3 GB"]);
    await press(browser, FLUX.name, "Download · 5.3 GB");
    let shown = "";
    await waitFor(
      "the refusal",
      async () => {
        shown = await sectionText(browser, FLUX.name);
        return shown.includes(`${vae[0]} is corrupted (checksum mismatch) and was removed; download it again`);
      },
      60_000,
    ).catch((error: unknown) => {
      throw new Error(`${String(error)} The row showed: ${shown}`);
    });
    expect(existsSync(join(modelsFolder(), FLUX.id, vae[0]))).toBe(false);
    expect(existsSync(join(modelsFolder(), FLUX.id, `${vae[0]}.part`))).toBe(false);
  });

  it("a video model's decoder comes from the commit resolved once and kept, and a wrong blob is refused", async () => {
    // The model's own files are in place; only its decoder is fetched.
    for (const [name, size] of WAN_5B.files) await sparseFile(join(modelsFolder(), WAN_5B.id, name), size);
    const hub = inject("hubOrigin");
    await fetch(`${hub}/__wrong-blob/taew2_2.safetensors`);
    await openSettings(browser, "Video generation");
    await pressDownload(browser, WAN_5B.name);
    let shown = "";
    await waitFor("the refusal", async () => {
      shown = await sectionText(browser, WAN_5B.name);
      return shown.includes("taew2_2.safetensors is corrupted (checksum mismatch) and was removed; download it again");
    }).catch((error: unknown) => {
      throw new Error(`${String(error)} The row showed: ${shown}`);
    });
    expect(existsSync(join(modelsFolder(), WAN_5B.id, "taew2_2.safetensors"))).toBe(false);
    expect(readFileSync(join(modelsFolder(), "video-decoder-commit"), "utf8")).toBe(`${DECODER_COMMIT}\n`);

    // Once the blob id is the bytes' own, the retry takes the kept commit again.
    await fetch(`${hub}/__right-blob/taew2_2.safetensors`);
    await press(browser, WAN_5B.name, "Retry");
    await untilButtons(browser, WAN_5B.name, ["Delete"]);
    const addresses = (await (await fetch(`${hub}/__addresses`)).json()) as string[];
    expect(addresses.filter((address) => address === "/repos/madebyollin/taehv/commits/HEAD")).toHaveLength(1);
    expect(
      addresses.filter((address) => address.startsWith(`/madebyollin/taehv/raw/${DECODER_COMMIT}/safetensors/`)),
    ).toHaveLength(2);
  });

  it("the better speech model downloads from its pinned revision and is cancelled, and once placed is removed", async () => {
    await openSettings(browser, "Speech");
    await untilButtons(browser, "Better accuracy", ["Download"]);
    // This edition ships no built-in model, and the page says so.
    expect(await sectionText(browser, "Built-in")).toMatch(/^Built-in\s*Not part of this edition/);
    await press(browser, "Better accuracy", "Download");

    await waitFor("the hub to be asked for the speech model", async () =>
      (await hubRequests()).some((request) => request.path === `ggerganov/whisper.cpp/${SPEECH.file}`),
    );
    await untilButtons(browser, "Better accuracy", ["Cancel"]);
    await waitFor("the speech model's progress", async () =>
      / of 574 MB/.test(await sectionText(browser, "Better accuracy")),
    );
    expect(await hasProgress(browser, "Better accuracy")).toBe(true);
    // The address named the pinned revision, which the stand-in hub redirected to its storage.
    const addresses = (await (await fetch(`${inject("hubOrigin")}/__addresses`)).json()) as string[];
    expect(addresses).toContain(`/ggerganov/whisper.cpp/resolve/${SPEECH_REVISION}/${SPEECH.file}`);

    await answerDialogs(browser, true);
    await press(browser, "Better accuracy", "Cancel");
    await waitFor("the partial speech model to go", () => !existsSync(join(modelsFolder(), SPEECH.id)));
    await untilButtons(browser, "Better accuracy", ["Download"]);
    expect((await shownDialogs(browser)).map((dialog) => dialog.message)).toContain(
      "Cancel the download of the better speech model? What has downloaded so far is deleted.",
    );

    // Placed by hand, the model is found when the page opens again.
    const placed = join(modelsFolder(), SPEECH.id, SPEECH.file);
    await sparseFile(placed, SPEECH.size);
    await openSettings(browser, "Image generation");
    await openSettings(browser, "Speech");
    await untilButtons(browser, "Better accuracy", ["Remove"]);
    expect(await sectionText(browser, "Better accuracy")).toContain("In use");

    await answerDialogs(browser, true);
    await press(browser, "Better accuracy", "Remove");
    await waitFor("the speech model to go", () => !existsSync(placed));
    await untilButtons(browser, "Better accuracy", ["Download"]);
    expect((await shownDialogs(browser)).map((dialog) => dialog.message)).toContain(
      "Remove the better speech model? Dictation needs it; you can download it again later.",
    );
  });
});
