/** @vitest-environment happy-dom */
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { fakeBackend, type FakeBackend, type Handler } from "../chat/testing/backend";
import type { DownloadProgress } from "../local";
import { BetterSpeechModel } from "./betterSpeechModel";
import type { SpeechStatus } from "./speechCommands";
import { SPEECH_PAGE_TEXTS as TEXT, SpeechPage } from "./SpeechPage";
import { hubListingHandler, listedDigest } from "./testing/hubListing";

const BUILT_IN: SpeechStatus = { modelReady: true, using: "builtIn", better: false, recording: false };
const BETTER: SpeechStatus = { modelReady: true, using: "better", better: true, recording: false };
const URL = `https://huggingface.co/ggerganov/whisper.cpp/resolve/${BetterSpeechModel.revision}/${BetterSpeechModel.file}`;

let backend: FakeBackend | undefined;

afterEach(() => {
  cleanup();
  backend?.stop();
  backend = undefined;
});

function shown(handlers: Record<string, Handler> = {}) {
  const fake = fakeBackend({
    speech_status: () => BUILT_IN,
    model_save_info: () => null,
    model_download: () => null,
    net_fetch: hubListingHandler(),
    model_cancel: () => null,
    model_delete: () => null,
    "plugin:dialog|message": () => true,
    ...handlers,
  });
  backend = fake;
  const view = render(<SpeechPage />);
  const calls = (name: string) => fake.calls.filter((call) => call.name === name).map((call) => call.args);
  return { calls, view };
}

const card = (name: string) => screen.getByRole("region", { name });
const action = () => within(card(TEXT.better)).getByRole("button");

function emitDownload(event: Partial<DownloadProgress> & { state: DownloadProgress["state"] }) {
  act(() => {
    globalThis.__talvoriaIpc!.event("download-progress", {
      modelId: BetterSpeechModel.id,
      receivedBytes: 0,
      totalBytes: 0,
      error: null,
      ...event,
    });
  });
}

describe("the speech page", () => {
  it("keeps Download disabled until the first status answer", async () => {
    let answer: (status: SpeechStatus) => void = () => undefined;
    shown({ speech_status: () => new Promise<SpeechStatus>((resolve) => (answer = resolve)) });
    expect(action().textContent).toBe(TEXT.download);
    expect((action() as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByText(TEXT.inUse)).toBeNull();
    act(() => answer(BUILT_IN));
    await waitFor(() => expect((action() as HTMLButtonElement).disabled).toBe(false));
    expect(within(card(TEXT.better)).queryByText(TEXT.inUse)).toBeNull();
    expect(card(TEXT.better).textContent).toContain(TEXT.betterText("Whisper large-v3-turbo", "574 MB"));
  });

  it.each([
    { case: "no model", status: { modelReady: false, using: null, better: false, recording: false } },
    { case: "a built-in model a package put there", status: BUILT_IN },
  ] satisfies Array<{ case: string; status: SpeechStatus }>)(
    "says with $case that this edition comes without the built-in model, never in use",
    async ({ status }) => {
      const { calls } = shown({ speech_status: () => status });
      await waitFor(() => expect(calls("speech_status")).toHaveLength(1));
      await waitFor(() => expect((action() as HTMLButtonElement).disabled).toBe(false));
      const builtIn = card(TEXT.builtIn);
      expect(builtIn.textContent).toBe(`${TEXT.builtIn}${TEXT.builtInText}`);
      expect(builtIn.textContent).toContain("Not part of this edition");
      expect(builtIn.textContent).not.toContain("Comes with the app");
      expect(within(builtIn).queryByText(TEXT.inUse)).toBeNull();
      expect(card(TEXT.better).textContent).not.toContain("built-in");
    },
  );

  it("downloads the better model, shows its progress, and cancels it after the question", async () => {
    let started: () => void = () => undefined;
    const { calls } = shown({ model_download: () => new Promise((resolve) => (started = () => resolve(null))) });
    await waitFor(() => expect((action() as HTMLButtonElement).disabled).toBe(false));

    fireEvent.click(action());
    await waitFor(() => expect(action().textContent).toBe(TEXT.starting));
    expect(calls("model_save_info")).toEqual([
      {
        modelId: BetterSpeechModel.id,
        info: { kind: "speech", id: BetterSpeechModel.id, name: BetterSpeechModel.name },
      },
    ]);
    expect(calls("model_download")).toEqual([
      {
        request: {
          modelId: BetterSpeechModel.id,
          files: [
            {
              name: BetterSpeechModel.file,
              url: URL,
              sizeBytes: 574_041_195,
              sha256: listedDigest(BetterSpeechModel.repo, BetterSpeechModel.file),
            },
          ],
          sha256: null,
        },
      },
    ]);
    act(() => started());
    await waitFor(() => expect(calls("speech_status")).toHaveLength(2));

    emitDownload({ state: "downloading", receivedBytes: 287_000_000, totalBytes: 0 });
    expect(within(card(TEXT.better)).getByRole("progressbar").getAttribute("aria-valuenow")).toBe("49");
    expect(card(TEXT.better).textContent).toContain("287 MB of 574 MB");
    // Another model's download leaves the row alone.
    act(() => {
      globalThis.__talvoriaIpc!.event("download-progress", {
        modelId: "image-flux2-klein-4b-q4",
        state: "failed",
        receivedBytes: 0,
        totalBytes: 0,
        error: "elsewhere",
      });
    });
    expect(action().textContent).toBe(TEXT.cancel);

    fireEvent.click(action());
    await waitFor(() => expect(calls("model_cancel")).toEqual([{ modelId: BetterSpeechModel.id }]));
    expect(calls("plugin:dialog|message")[0]).toMatchObject({
      message: TEXT.cancelQuestion,
      okLabel: "Cancel download",
      cancelLabel: "Keep downloading",
    });
    emitDownload({ state: "cancelled" });
    await waitFor(() => expect(action().textContent).toBe(TEXT.download));
    expect(within(card(TEXT.better)).queryByRole("progressbar")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("removes the better model in use after the question", async () => {
    let status = BETTER;
    const { calls } = shown({
      speech_status: () => status,
      model_delete: () => {
        status = BUILT_IN;
        return null;
      },
    });
    await waitFor(() => expect(action().textContent).toBe(TEXT.remove));
    expect(within(card(TEXT.better)).getByText(TEXT.inUse)).toBeTruthy();
    fireEvent.click(action());
    fireEvent.click(action());
    await waitFor(() => expect(action().textContent).toBe(TEXT.download));
    expect(calls("plugin:dialog|message")).toEqual([
      expect.objectContaining({ message: TEXT.removeQuestion, okLabel: "Remove", cancelLabel: "Keep" }),
    ]);
    expect(calls("model_delete")).toEqual([{ modelId: BetterSpeechModel.id }]);
    expect(within(card(TEXT.better)).queryByText(TEXT.inUse)).toBeNull();
  });

  it.each([
    {
      case: "a download that won't start",
      handlers: {
        model_download: () => {
          throw "Not enough free disk space for this download.";
        },
      },
      act: () => fireEvent.click(action()),
      alert: "Not enough free disk space for this download.",
    },
    {
      case: "a download that fails later",
      handlers: {},
      act: () => emitDownload({ state: "failed", error: "The download was cut off." }),
      alert: "The download was cut off.",
    },
    {
      case: "a failure without words",
      handlers: {},
      act: () => emitDownload({ state: "failed", error: null }),
      alert: TEXT.downloadFailed,
    },
  ])("shows $case and asks the status again", async ({ handlers, act: fail, alert }) => {
    const { calls } = shown(handlers);
    await waitFor(() => expect((action() as HTMLButtonElement).disabled).toBe(false));
    fail();
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(alert));
    await waitFor(() => expect(calls("speech_status")).toHaveLength(2));
    expect(action().textContent).toBe(TEXT.download);
  });

  it("says when the status can't be read", async () => {
    shown({
      speech_status: () => {
        throw "The speech service isn't running";
      },
    });
    await waitFor(() => expect(screen.getByRole("alert").textContent).toMatch(/^Couldn't check speech to text: /));
    expect((action() as HTMLButtonElement).disabled).toBe(true);
  });

  it("stops following downloads once closed", async () => {
    const { calls, view } = shown();
    await waitFor(() => expect(calls("speech_status")).toHaveLength(1));
    view.unmount();
    emitDownload({ state: "done" });
    await act(async () => {});
    expect(calls("speech_status")).toHaveLength(1);
  });
});
