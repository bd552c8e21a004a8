/** @vitest-environment happy-dom */
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { fakeBackend, type FakeBackend, type Handler } from "../chat/testing/backend";
import { bytesText } from "../lib/format";
import type { RawProbe, ScannedModel } from "../local";
import { hardwareOf, linuxPc, MAC_M2 } from "./testing/hardware";
import { VIDEO_MODELS, type VideoModel } from "./videoCatalog";
import { memoryNeedGB, VIDEO_KEYS, VideoModels } from "./videoModels";
import { VIDEO_PAGE_TEXTS as TEXT, VideoSettingsPage } from "./VideoSettingsPage";
import { hubListingHandler } from "./testing/hubListing";

const byId = new Map(VIDEO_MODELS.map((model) => [model.id, model]));
const wan5b = byId.get("video-wan2.2-ti2v-5b-q8")!;
const a14b = byId.get("video-wan2.2-a14b-t2v-q4")!;
const a14bAnimate = byId.get("video-wan2.2-a14b-i2v-q4")!;
const ltx = byId.get("video-ltx2.3-distilled-q4")!;

// A Linux computer whose memory leaves just over 30 GB for models: LTX-2.3 (about 35 GB) does not fit.
const MODELS_30 = linuxPc(31.7);

function onDisk(video: VideoModel): ScannedModel {
  return {
    id: video.id,
    source: "app",
    files: video.files.map((file) => ({ name: file.name, sizeBytes: file.sizeBytes, partial: false })),
    info: null,
  };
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

async function shown(
  probe: RawProbe,
  downloaded: VideoModel[] = [],
  stored: Record<string, string> = {},
  handlers: Record<string, Handler> = {},
) {
  for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
  const hardware = await hardwareOf(probe);
  const fake = fakeBackend({
    models_scan: () => downloaded.map(onDisk),
    model_save_info: () => null,
    model_download: () => null,
    net_fetch: hubListingHandler(),
    model_delete: () => null,
    "plugin:dialog|message": () => true,
    ...handlers,
  });
  backend = fake;
  const videos = new VideoModels(hardware);
  await videos.init();
  disposers.push(() => videos.dispose());
  render(<VideoSettingsPage videos={videos} />);
  const calls = (name: string) => fake.calls.filter((call) => call.name === name).map((call) => call.args);
  return { videos, calls };
}

const row = (model: VideoModel) => screen.getByRole("region", { name: model.name });
const buttonsOf = (element: HTMLElement) =>
  within(element)
    .queryAllByRole("button")
    .map((button) => button.textContent);
const badgesOf = (element: HTMLElement) => [...element.querySelectorAll(".badge")].map((span) => span.textContent);

describe("the video generation page", () => {
  it("shows each model's fit, figures and actions on a computer with about 30 GB for models", async () => {
    const { videos } = await shown(MODELS_30, [wan5b, a14bAnimate]);
    expect(screen.getByRole("note").textContent).toBe(TEXT.noGpu);
    expect(document.body.textContent).toContain(
      `from this computer’s memory (about ${Math.floor(videos.budgetGB)} GB for models)`,
    );
    // The recommended model first, then those that fit, then the one that does not.
    const order = screen.getAllByRole("region").map((region) => region.getAttribute("aria-label"));
    expect(order.filter((name) => name !== TEXT.modelHeading)).toEqual([
      a14b.name,
      wan5b.name,
      a14bAnimate.name,
      ltx.name,
    ]);

    const unfit = row(ltx);
    expect(badgesOf(unfit)).toEqual([TEXT.untested, TEXT.tooBig]);
    expect(buttonsOf(unfit)).toEqual([]);
    expect(unfit.textContent).toContain(`${videos.reason(ltx)}.`);
    expect(unfit.textContent).toContain(
      `from a description · animates pictures · with sound · ${bytesText(videos.totalBytes(ltx))} download · 768×512 · LTX-2 Community License (Free, including commercial use, for organisations under $10M yearly revenue)`,
    );

    // Every clip takes hours on the processor at the reference speed, so none is recommended.
    expect(badgesOf(row(a14b))).toEqual([TEXT.untested]);
    expect(screen.queryByText(TEXT.recommended)).toBeNull();
    expect(buttonsOf(row(a14b))).toEqual([`Download · ${bytesText(videos.totalBytes(a14b))}`]);

    // Nothing is chosen or recommended: the downloaded 5B is in use.
    expect(badgesOf(row(wan5b))).toEqual([TEXT.inUse]);
    expect(buttonsOf(row(wan5b))).toEqual(["Delete"]);
    expect(row(wan5b).textContent).toMatch(
      /from a description · animates pictures · [\d.]+ GB download · needs about \d+ GB for models · 1280×704 · about [\d½]+ hours here · Apache 2\.0/,
    );
    // Each row names one memory need, the computed one by which the fit is judged.
    for (const model of [wan5b, a14b, a14bAnimate, ltx]) {
      const needs = row(model).textContent?.match(/\d+ GB for models/g) ?? [];
      expect(needs).toEqual([`${Math.ceil(memoryNeedGB(model))} GB for models`]);
    }
    // A model that only animates pictures is never the one in use.
    expect(buttonsOf(row(a14bAnimate))).toEqual(["Delete"]);
  });

  it("recommends a fitting model once its clip measured here takes less than an hour", async () => {
    const rates = { [a14b.id]: 0.001, [wan5b.id]: 0.001 };
    const { videos } = await shown(MODELS_30, [], { [VIDEO_KEYS.speed]: JSON.stringify(rates) });
    expect(screen.getByRole("note").textContent).toBe(TEXT.noGpu);
    expect(badgesOf(row(a14b))).toEqual([TEXT.recommended, TEXT.untested]);
    expect(videos.chosen).toBe(a14b);
    expect(row(a14b).textContent).toMatch(/ · about \d+ minutes here · /);
    expect(screen.getAllByText(TEXT.recommended)).toHaveLength(1);
  });

  it("has no processor banner where the engine runs on a graphics processor", async () => {
    await shown(MAC_M2);
    expect(screen.queryByRole("note")).toBeNull();
  });

  it("a download chooses the model only when it makes videos from a description", async () => {
    const { calls } = await shown(linuxPc(64));
    fireEvent.click(within(row(a14bAnimate)).getByRole("button", { name: /^Download · / }));
    await waitFor(() => expect(calls("model_download")).toHaveLength(1));
    expect(localStorage.getItem(VIDEO_KEYS.model)).toBeNull();

    fireEvent.click(within(row(wan5b)).getByRole("button", { name: /^Download · / }));
    await waitFor(() => expect(calls("model_download")).toHaveLength(2));
    expect(localStorage.getItem(VIDEO_KEYS.model)).toBe(wan5b.id);
  });

  it("deletes a video model after its own question", async () => {
    const { calls } = await shown(MODELS_30, [wan5b, a14b]);
    fireEvent.click(within(row(wan5b)).getByRole("button", { name: "Use this model" }));
    expect(localStorage.getItem(VIDEO_KEYS.model)).toBe(wan5b.id);
    fireEvent.click(within(row(a14b)).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(calls("model_delete")).toEqual([{ modelId: a14b.id }]));
    expect(calls("plugin:dialog|message")[0]).toMatchObject({
      message: TEXT.removeQuestion(a14b.name),
      okLabel: "Delete",
      cancelLabel: "Keep",
    });
  });

  it("shows a failed deletion on the page until it is left, keeping the model", async () => {
    const { videos } = await shown(
      MODELS_30,
      [wan5b],
      {},
      {
        model_delete: () => {
          throw "EACCES: permission denied";
        },
      },
    );
    fireEvent.click(within(row(wan5b)).getByRole("button", { name: "Delete" }));
    expect((await screen.findByRole("alert")).textContent).toBe("The app isn't allowed to use that file or folder.");
    expect(buttonsOf(row(wan5b))).toContain("Delete");

    // Another page, then this one again: the sentence went with the page it was shown on.
    cleanup();
    render(<p>Another page</p>);
    expect(screen.queryByRole("alert")).toBeNull();
    cleanup();
    render(<VideoSettingsPage videos={videos} />);
    expect(buttonsOf(row(wan5b))).toContain("Delete");
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
