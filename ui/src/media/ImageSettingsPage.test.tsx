/** @vitest-environment happy-dom */
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { fakeBackend, type FakeBackend, type Handler } from "../chat/testing/backend";
import type { DownloadProgress, RawProbe, ScannedModel } from "../local";
import { PLAIN_PC } from "../local/testing/fakeCommands";
import { IMAGE_MODELS, storedName, type ImageModel } from "./imageCatalog";
import { IMAGE_KEYS, ImageModels } from "./imageModels";
import { IMAGE_PAGE_TEXTS as TEXT, ImageSettingsPage } from "./ImageSettingsPage";
import { hardwareOf, linuxPc, MAC_M2, scanned } from "./testing/hardware";
import { hubListingHandler } from "./testing/hubListing";

const [zImage, flux, qwen] = IMAGE_MODELS as [ImageModel, ImageModel, ImageModel];

function onDisk(model: ImageModel, partial = false): ScannedModel {
  return scanned(
    model.id,
    model.files.map((file) => ({ name: storedName(file.path), sizeBytes: file.sizeBytes, partial })),
  );
}

let backend: FakeBackend | undefined;
const disposers: Array<() => void> = [];

afterEach(() => {
  cleanup();
  for (const dispose of disposers.splice(0)) dispose();
  backend?.stop();
  backend = undefined;
  localStorage.clear();
});

interface Setup {
  probe?: RawProbe;
  stored?: Record<string, string>;
  disk?: ScannedModel[];
  /** The account's hosted picture models; none given means the status call fails. */
  hosted?: Array<{ id: string; name: string }>;
  alwaysAllowed?: boolean;
  /** Answers to the confirmations, in order; true once none is left. */
  confirmations?: boolean[];
  handlers?: Record<string, Handler>;
}

async function shown({
  probe = PLAIN_PC,
  stored = {},
  disk = [],
  hosted,
  alwaysAllowed = false,
  confirmations = [],
  handlers = {},
}: Setup = {}) {
  for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
  const hardware = await hardwareOf(probe);
  const fake = fakeBackend({
    models_scan: () => disk,
    account_hosted_status: () => {
      if (hosted === undefined) throw "No account is signed in.";
      return { imageModels: hosted };
    },
    model_save_info: () => null,
    model_download: () => null,
    net_fetch: hubListingHandler(),
    model_pause: () => null,
    model_cancel: () => null,
    model_delete: () => null,
    image_server_running: () => null,
    "plugin:dialog|message": () => confirmations.shift() ?? true,
    ...handlers,
  });
  backend = fake;
  const images = new ImageModels(hardware);
  await images.init();
  disposers.push(() => images.dispose());
  render(<ImageSettingsPage images={images} alwaysAllowed={alwaysAllowed} />);
  await waitFor(() => expect(fake.calls.some((call) => call.name === "account_hosted_status")).toBe(true));
  // The hosted list has been read once the page has drawn its answer.
  await act(async () => {});
  const calls = (name: string) => fake.calls.filter((call) => call.name === name).map((call) => call.args);
  return { images, calls };
}

const row = (model: ImageModel) => screen.getByRole("region", { name: model.name });
const buttonsOf = (element: HTMLElement) =>
  within(element)
    .queryAllByRole("button")
    .map((button) => button.textContent);
const pageText = () => document.body.textContent ?? "";

function emitDownload(event: Partial<DownloadProgress> & { modelId: string; state: DownloadProgress["state"] }) {
  act(() => {
    globalThis.__talvoriaIpc!.event("download-progress", { receivedBytes: 0, totalBytes: 0, error: null, ...event });
  });
}

describe("where pictures are made", () => {
  it("without hosted models offers no choice, and the slow-computer note names no hosted choice", async () => {
    await shown();
    expect(screen.queryByRole("radiogroup", { name: TEXT.where })).toBeNull();
    const note = screen.getByRole("note").textContent ?? "";
    expect(note).not.toContain("(above)");
    expect(note).toMatch(/Pictures are very slow|makes pictures on its processor/);
  });

  it.each([
    {
      case: "one hosted model",
      hosted: [{ id: "h-1", name: "Hosted One" }],
      picked: undefined,
      cloudHint: `${TEXT.cloudHint} · Hosted One`,
      select: undefined,
    },
    {
      case: "several, one picked",
      hosted: [
        { id: "h-1", name: "Hosted One" },
        { id: "h-2", name: "Hosted Two" },
      ],
      picked: "h-2",
      cloudHint: TEXT.cloudHint,
      select: ["Hosted One", "Hosted Two"],
    },
    {
      case: "a picked model no longer offered",
      hosted: [{ id: "h-1", name: "Hosted One" }],
      picked: "old-model",
      cloudHint: TEXT.cloudHint,
      select: ["old-model (not offered now)", "Hosted One"],
    },
  ])("lists the hosted choice: $case", async ({ hosted, picked, cloudHint, select }) => {
    const { images } = await shown({ hosted, stored: picked ? { [IMAGE_KEYS.cloud]: picked } : {} });
    const group = screen.getByRole("radiogroup", { name: TEXT.where });
    const [here, cloud] = within(group).getAllByRole("radio") as [HTMLInputElement, HTMLInputElement];
    expect(here.checked).toBe(picked === undefined);
    expect(cloud.checked).toBe(picked !== undefined);
    expect(group.textContent).toContain(cloudHint);
    expect(group.textContent).toContain(TEXT.hereNeedsModel);
    const models = screen.queryByLabelText(TEXT.cloudModel) as HTMLSelectElement | null;
    if (select === undefined) {
      expect(models).toBeNull();
    } else {
      expect([...models!.options].map((option) => option.textContent)).toEqual(select);
      expect(models!.value).toBe(picked);
      fireEvent.change(models!, { target: { value: "h-1" } });
      expect(images.cloud?.id).toBe("h-1");
    }
  });

  it("switches between the two places and stores the pick", async () => {
    const hosted = [
      { id: "h-1", name: "Hosted One" },
      { id: "h-2", name: "Hosted Two" },
    ];
    await shown({ hosted });
    expect(screen.getByRole("region", { name: TEXT.modelsHeading })).toBeTruthy();

    fireEvent.click(screen.getByRole("radio", { name: new RegExp(TEXT.cloud) }));
    expect(localStorage.getItem(IMAGE_KEYS.cloud)).toBe("h-1");
    expect(pageText()).toContain(TEXT.cloudLarge);
    expect(screen.getByLabelText(TEXT.detailHere)).toBeTruthy();
    expect(screen.getByText(TEXT.modelsCollapsed(0))).toBeTruthy();
    // The slow-computer note is about pictures made here.
    expect(screen.queryByRole("note")).toBeNull();

    fireEvent.click(screen.getByRole("radio", { name: new RegExp(TEXT.here) }));
    expect(localStorage.getItem(IMAGE_KEYS.cloud)).toBe("");
    expect(screen.getByLabelText(TEXT.detail)).toBeTruthy();
  });

  it("gives the time and model of a picture here once the chosen model is downloaded", async () => {
    const { images } = await shown({ hosted: [{ id: "h-1", name: "Hosted One" }], disk: [onDisk(flux)] });
    const group = screen.getByRole("radiogroup", { name: TEXT.where });
    expect(images.chosen).toBe(flux);
    expect(group.textContent).toMatch(
      /Free and private · (under a minute|about [\w½ ]+) a picture with FLUX\.2 klein 4B/,
    );
  });
});

describe("picture shape and size", () => {
  it.each([
    { alwaysAllowed: true, text: TEXT.alwaysAllowed },
    { alwaysAllowed: false, text: TEXT.asksFirst },
  ])("says whether pictures start at once (always allowed: $alwaysAllowed)", async ({ alwaysAllowed, text }) => {
    await shown({ alwaysAllowed });
    expect(pageText()).toContain(TEXT.shapeText + text);
  });

  it.each([
    { case: "odd values on a processor", probe: PLAIN_PC, size: "huge", shape: "2:1", value: "small" },
    { case: "odd values on a graphics processor", probe: MAC_M2, size: "", shape: "16:10", value: "large" },
  ])("reads stored $case as the defaults", async ({ probe, size, shape, value }) => {
    await shown({ probe, stored: { [IMAGE_KEYS.size]: size, [IMAGE_KEYS.shape]: shape } });
    const detail = screen.getByLabelText(TEXT.detail) as HTMLSelectElement;
    expect(detail.value).toBe(value);
    const recommended = [...detail.options].filter((option) => option.textContent?.endsWith(TEXT.recommendedSize));
    expect(recommended.map((option) => option.value)).toEqual([value]);
    const pressed = screen.getAllByRole("button", { pressed: true });
    expect(pressed.map((button) => button.getAttribute("title"))).toEqual(["1:1"]);
  });

  it("stores the shape and the detail chosen", async () => {
    await shown();
    fireEvent.click(screen.getByTitle("9:16"));
    expect(localStorage.getItem(IMAGE_KEYS.shape)).toBe("9:16");
    expect(screen.getByTitle("9:16").getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByTitle("1:1").getAttribute("aria-pressed")).toBe("false");
    fireEvent.change(screen.getByLabelText(TEXT.detail), { target: { value: "medium" } });
    expect(localStorage.getItem(IMAGE_KEYS.size)).toBe("medium");
  });
});

describe("image model rows", () => {
  it("warns about a model too big for this computer and keeps its buttons", async () => {
    await shown({ probe: linuxPc(8) });
    const big = row(qwen);
    expect(big.textContent).toContain("Too big for this computer");
    expect(big.textContent).toMatch(/Needs about 13 GB while drawing; this computer has about [\d.]+ GB for models/);
    expect(buttonsOf(big)).toEqual(["Download · 9.9 GB"]);
    expect(big.textContent).toContain("Personal, non-commercial use only");
    expect(big.textContent).toContain(" (estimate) · Qwen Research License");
  });

  it.each([
    {
      case: "downloaded and in use",
      disk: [onDisk(flux)],
      stored: { [IMAGE_KEYS.model]: flux.id },
      event: undefined,
      badge: "In use",
      buttons: ["Delete"],
      line: undefined,
    },
    {
      case: "downloaded, another in use",
      disk: [onDisk(flux), onDisk(zImage)],
      stored: { [IMAGE_KEYS.model]: zImage.id },
      event: undefined,
      badge: "Downloaded",
      buttons: ["Use this model", "Delete"],
      line: undefined,
    },
    {
      case: "downloading",
      disk: [],
      stored: {},
      event: { state: "downloading" as const, receivedBytes: 1_058_000_000, totalBytes: 5_293_871_164 },
      badge: undefined,
      buttons: ["Pause", "Cancel"],
      line: /Downloading 19% · 1\.1 of 5\.3 GB/,
    },
    {
      case: "being checked",
      disk: [],
      stored: {},
      event: { state: "verifying" as const, receivedBytes: 5_293_871_164, totalBytes: 5_293_871_164 },
      badge: undefined,
      buttons: ["Pause", "Cancel"],
      line: /Checking the downloaded file/,
    },
    {
      case: "paused by a restart",
      disk: [onDisk(flux, true)],
      stored: {},
      event: undefined,
      badge: undefined,
      buttons: ["Resume", "Cancel"],
      line: /Paused at 100%/,
    },
    {
      case: "failed",
      disk: [],
      stored: {},
      event: { state: "failed" as const, error: "The file's checksum didn't match." },
      badge: undefined,
      buttons: ["Retry", "Cancel"],
      line: /The file's checksum didn't match\./,
    },
    {
      case: "not downloaded",
      disk: [],
      stored: {},
      event: undefined,
      badge: undefined,
      buttons: ["Download · 5.3 GB"],
      line: undefined,
    },
  ])("offers the actions of a model $case", async ({ disk, stored, event, badge, buttons, line }) => {
    await shown({ disk, stored });
    if (event !== undefined) emitDownload({ modelId: flux.id, ...event });
    const element = row(flux);
    expect(buttonsOf(element)).toEqual(buttons);
    const badges = [...element.querySelectorAll(".badge")].map((span) => span.textContent);
    expect(badges.filter((text) => text === "In use" || text === "Downloaded")).toEqual(badge ? [badge] : []);
    if (line === undefined) expect(element.querySelector(".progress-row, .error-text")).toBeNull();
    else expect(element.textContent).toMatch(line);
    const bar = within(element).queryByRole("progressbar");
    expect(bar !== null).toBe(
      event?.state === "downloading" || event?.state === "verifying" || buttons[0] === "Resume",
    );
    if (event?.state === "downloading") expect(bar!.getAttribute("aria-valuenow")).toBe("19");
  });

  it("deletes a model after one question, however often Delete is pressed", async () => {
    let answer: (yes: boolean) => void = () => undefined;
    const { calls } = await shown({
      disk: [onDisk(flux)],
      handlers: { "plugin:dialog|message": () => new Promise<boolean>((resolve) => (answer = resolve)) },
    });
    const remove = within(row(flux)).getByRole("button", { name: "Delete" });
    fireEvent.click(remove);
    fireEvent.click(remove);
    await waitFor(() => expect(calls("plugin:dialog|message")).toHaveLength(1));
    expect(calls("plugin:dialog|message")[0]).toMatchObject({
      message: TEXT.removeQuestion(flux.name),
      okLabel: "Delete",
      cancelLabel: "Keep",
    });
    answer(true);
    await waitFor(() => expect(calls("model_delete")).toEqual([{ modelId: flux.id }]));
    expect(calls("plugin:dialog|message")).toHaveLength(1);
  });

  it("cancels a download only once the question is confirmed", async () => {
    const { calls } = await shown({ confirmations: [false, true] });
    emitDownload({ modelId: zImage.id, state: "downloading", receivedBytes: 10, totalBytes: 100 });
    const cancel = () => fireEvent.click(within(row(zImage)).getByRole("button", { name: "Cancel" }));
    cancel();
    await waitFor(() => expect(calls("plugin:dialog|message")).toHaveLength(1));
    expect(calls("plugin:dialog|message")[0]).toMatchObject({
      message: "Cancel the download of Z-Image Turbo? What has downloaded so far is deleted.",
      okLabel: "Cancel download",
      cancelLabel: "Keep downloading",
    });
    await waitFor(() =>
      expect(within(row(zImage)).getByRole("button", { name: "Cancel" })).toHaveProperty("disabled", false),
    );
    expect(calls("model_cancel")).toEqual([]);
    cancel();
    await waitFor(() => expect(calls("model_cancel")).toEqual([{ modelId: zImage.id }]));
    await waitFor(() => expect(buttonsOf(row(zImage))).toEqual(["Download · 6.7 GB"]));
  });

  it("downloads a model and chooses it, and shows a failure to start on the page until it is left", async () => {
    const { calls, images } = await shown({
      stored: { [IMAGE_KEYS.model]: zImage.id },
      handlers: {
        model_download: () => {
          throw "Not enough free disk space for this download.";
        },
      },
    });
    fireEvent.click(within(row(qwen)).getByRole("button", { name: "Download · 9.9 GB" }));
    await waitFor(() => expect(calls("model_download")).toHaveLength(1));
    expect(localStorage.getItem(IMAGE_KEYS.model)).toBe(qwen.id);
    const request = calls("model_download")[0] as { request: { modelId: string; files: Array<{ name: string }> } };
    expect(request.request.modelId).toBe(qwen.id);
    expect(request.request.files.map((file) => file.name)).toEqual(qwen.files.map((file) => storedName(file.path)));
    expect((await screen.findByRole("alert")).textContent).toBe("Not enough free disk space for this download.");
    expect(buttonsOf(row(qwen))).toEqual(["Retry", "Cancel"]);

    // Another page, then this one again: the sentence went with the page it was shown on, while the
    // model's row still offers to retry its download.
    cleanup();
    render(<p>Another page</p>);
    expect(screen.queryByRole("alert")).toBeNull();
    cleanup();
    render(<ImageSettingsPage images={images} alwaysAllowed={false} />);
    expect(buttonsOf(row(qwen))).toEqual(["Retry", "Cancel"]);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
