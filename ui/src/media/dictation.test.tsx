/** @vitest-environment happy-dom */
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend, type FakeBackend, type Handler } from "../chat/testing/backend";
import { DOWNLOAD_TEXTS, type DownloadProgress } from "../local";
import { BetterSpeechModel } from "./betterSpeechModel";
import { DICTATION_TEXTS, Dictation, SPEECH_TIP_KEY, type DictationState } from "./dictation";
import { clockText, MIC_TEXTS, MicButton, NOTE_MS, ringWidth } from "./MicButton";
import { speechCommands, type SpeechLevel, type SpeechStatus } from "./speechCommands";
import { hubListingHandler, listedDigest } from "./testing/hubListing";

let backend: FakeBackend | undefined;
const disposers: Array<() => void> = [];

afterEach(() => {
  for (const dispose of disposers.splice(0)) dispose();
  cleanup();
  backend?.stop();
  backend = undefined;
  vi.useRealTimers();
  localStorage.clear();
});

const NO_MODEL: SpeechStatus = { modelReady: false, using: null, better: false, recording: false };
const BUILT_IN: SpeechStatus = { modelReady: true, using: "builtIn", better: false, recording: false };
const BETTER: SpeechStatus = { modelReady: true, using: "better", better: true, recording: false };

function backendWith(handlers: Record<string, Handler> = {}): FakeBackend {
  backend = fakeBackend({
    speech_status: () => BUILT_IN,
    speech_start: () => null,
    speech_stop: () => "hello world",
    speech_cancel: () => null,
    net_fetch: hubListingHandler(),
    model_save_info: () => null,
    model_download: () => null,
    ...handlers,
  });
  return backend;
}

function progress(modelId: string, state: DownloadProgress["state"], extra: Partial<DownloadProgress> = {}) {
  return { modelId, state, receivedBytes: 0, totalBytes: 0, error: null, ...extra };
}

const emitDownload = (event: DownloadProgress) => globalThis.__talvoriaIpc!.event("download-progress", event);
const emitLevel = (level: SpeechLevel) => globalThis.__talvoriaIpc!.event("speech-level", level);

function attached(handlers: Record<string, Handler> = {}) {
  const fake = backendWith(handlers);
  const written: string[] = [];
  const dictation = new Dictation((text) => written.push(text));
  dictation.attach();
  disposers.push(() => dictation.dispose());
  return { dictation, written, calls: () => fake.calls.map((call) => call.name) };
}

const recording: DictationState = { kind: "recording", seconds: 3.2, level: 0.4 };
const downloading: DictationState = { kind: "downloading", receivedBytes: 5, totalBytes: 10 };
const URL =
  "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-large-v3-turbo-q5_0.bin";

interface Transition {
  name: string;
  from: DictationState;
  handlers?: Record<string, Handler>;
  act: (dictation: Dictation) => unknown;
  to: DictationState;
  calls: string[];
  written?: string[];
}

const TRANSITIONS: Transition[] = [
  {
    name: "press without a model offers one",
    from: { kind: "idle" },
    handlers: { speech_status: () => NO_MODEL },
    act: (d) => d.press(),
    to: { kind: "needsModel" },
    calls: ["speech_status"],
  },
  {
    name: "press with a model records",
    from: { kind: "idle", note: "old" },
    act: (d) => d.press(),
    to: { kind: "recording", seconds: 0, level: 0 },
    calls: ["speech_status", "speech_start"],
  },
  {
    name: "press after a failure tries again",
    from: { kind: "error", message: "x" },
    handlers: { speech_status: () => BETTER },
    act: (d) => d.press(),
    to: { kind: "recording", seconds: 0, level: 0 },
    calls: ["speech_status", "speech_start"],
  },
  {
    name: "a microphone that won't start is a failure",
    from: { kind: "idle" },
    handlers: {
      speech_start: () => {
        throw "No microphone found. Connect one or check the sound settings.";
      },
    },
    act: (d) => d.press(),
    to: { kind: "error", message: "No microphone found. Connect one or check the sound settings." },
    calls: ["speech_status", "speech_start"],
  },
  {
    name: "press closes the offer",
    from: { kind: "needsModel" },
    act: (d) => d.press(),
    to: { kind: "idle" },
    calls: [],
  },
  {
    name: "press while starting does nothing",
    from: { kind: "starting" },
    act: (d) => d.press(),
    to: { kind: "starting" },
    calls: [],
  },
  {
    name: "press while writing down does nothing",
    from: { kind: "transcribing" },
    act: (d) => d.press(),
    to: { kind: "transcribing" },
    calls: [],
  },
  {
    name: "press while downloading does nothing",
    from: downloading,
    act: (d) => d.press(),
    to: downloading,
    calls: [],
  },
  {
    name: "press while recording writes the trimmed words",
    from: recording,
    handlers: { speech_stop: () => "  hello world \n" },
    act: (d) => d.press(),
    to: { kind: "idle" },
    calls: ["speech_stop"],
    written: ["hello world"],
  },
  {
    name: "spaces only were nothing heard",
    from: recording,
    handlers: { speech_stop: () => "   " },
    act: (d) => d.finish(),
    to: { kind: "error", message: DICTATION_TEXTS.nothingHeard },
    calls: ["speech_stop"],
  },
  {
    name: "a failed stop shows its sentence",
    from: recording,
    handlers: {
      speech_stop: () => {
        throw "Still writing down the last recording.";
      },
    },
    act: (d) => d.finish(),
    to: { kind: "error", message: "Still writing down the last recording." },
    calls: ["speech_stop"],
  },
  {
    name: "cancel throws the recording away",
    from: recording,
    act: (d) => d.cancel(),
    to: { kind: "idle" },
    calls: ["speech_cancel"],
  },
  {
    name: "cancel outside a recording does nothing",
    from: { kind: "transcribing" },
    act: (d) => d.cancel(),
    to: { kind: "transcribing" },
    calls: [],
  },
  {
    name: "a failed cancel still ends the recording",
    from: recording,
    handlers: {
      speech_cancel: () => {
        throw "busy";
      },
    },
    act: (d) => d.cancel(),
    to: { kind: "idle" },
    calls: ["speech_cancel"],
  },
  {
    name: "download saves the description, then fetches the file",
    from: { kind: "needsModel" },
    act: (d) => d.download(),
    to: { kind: "downloading", receivedBytes: 0, totalBytes: 574_041_195 },
    calls: ["net_fetch", "model_save_info", "model_download"],
  },
  {
    name: "a refused download is a failure",
    from: { kind: "needsModel" },
    handlers: {
      model_download: () => {
        throw "not enough disk space";
      },
    },
    act: (d) => d.download(),
    to: { kind: "error", message: "not enough disk space" },
    calls: ["net_fetch", "model_save_info", "model_download"],
  },
  {
    name: "a file the hub lists without a digest is not fetched",
    from: { kind: "needsModel" },
    handlers: { net_fetch: hubListingHandler([`${BetterSpeechModel.repo}/${BetterSpeechModel.file}`]) },
    act: (d) => d.download(),
    to: { kind: "error", message: DOWNLOAD_TEXTS.unchecked(BetterSpeechModel.file) },
    calls: ["net_fetch"],
  },
  {
    name: "progress of this model",
    from: { kind: "needsModel" },
    act: () => emitDownload(progress(BetterSpeechModel.id, "downloading", { receivedBytes: 7, totalBytes: 9 })),
    to: { kind: "downloading", receivedBytes: 7, totalBytes: 9 },
    calls: [],
  },
  {
    name: "progress without a total counts the model's size",
    from: downloading,
    act: () => emitDownload(progress(BetterSpeechModel.id, "verifying", { receivedBytes: 7 })),
    to: { kind: "downloading", receivedBytes: 7, totalBytes: 574_041_195 },
    calls: [],
  },
  {
    name: "a finished download is ready",
    from: downloading,
    act: () => emitDownload(progress(BetterSpeechModel.id, "done")),
    to: { kind: "idle", note: DICTATION_TEXTS.ready },
    calls: [],
  },
  {
    name: "a failed download shows its error",
    from: downloading,
    act: () => emitDownload(progress(BetterSpeechModel.id, "failed", { error: "The disk is full." })),
    to: { kind: "error", message: "The disk is full." },
    calls: [],
  },
  {
    name: "a cancelled download without an error",
    from: downloading,
    act: () => emitDownload(progress(BetterSpeechModel.id, "cancelled")),
    to: { kind: "error", message: DICTATION_TEXTS.notDownloaded },
    calls: [],
  },
  {
    name: "another model's download changes nothing",
    from: { kind: "idle" },
    act: () => emitDownload(progress("qwen3-8b", "done")),
    to: { kind: "idle" },
    calls: [],
  },
  {
    name: "the meter moves the clock and ring",
    from: recording,
    act: () => emitLevel({ level: 0.9, seconds: 4.5 }),
    to: { kind: "recording", seconds: 4.5, level: 0.9 },
    calls: [],
  },
  {
    name: "the meter after the stop changes nothing",
    from: { kind: "transcribing" },
    act: () => emitLevel({ level: 0.9, seconds: 4.5 }),
    to: { kind: "transcribing" },
    calls: [],
  },
  {
    name: "dismiss clears a failure",
    from: { kind: "error", message: "x" },
    act: (d) => d.dismiss(),
    to: { kind: "idle" },
    calls: [],
  },
  { name: "dismiss leaves a recording alone", from: recording, act: (d) => d.dismiss(), to: recording, calls: [] },
];

describe("the dictation controller", () => {
  it.each(TRANSITIONS)("$name", async ({ from, handlers, act: action, to, calls, written = [] }) => {
    const { dictation, written: wrote, calls: made } = attached(handlers);
    dictation.state = from;
    await action(dictation);
    expect(dictation.state).toEqual(to);
    expect(made()).toEqual(calls);
    expect(wrote).toEqual(written);
  });

  it("asks for the pinned file by its size and the digest the hub lists at that revision", async () => {
    const fake = backendWith();
    await new Dictation(() => undefined).download();
    expect(fake.calls[0]).toMatchObject({
      name: "net_fetch",
      args: {
        url: `https://huggingface.co/api/models/ggerganov/whisper.cpp/revision/${BetterSpeechModel.revision}?blobs=true`,
      },
    });
    expect(fake.calls.slice(1)).toEqual([
      {
        name: "model_save_info",
        args: {
          modelId: "whisper-large-v3-turbo",
          info: { kind: "speech", id: "whisper-large-v3-turbo", name: "Whisper large-v3-turbo" },
        },
      },
      {
        name: "model_download",
        args: {
          request: {
            modelId: "whisper-large-v3-turbo",
            files: [
              {
                name: "ggml-large-v3-turbo-q5_0.bin",
                url: URL,
                sizeBytes: 574_041_195,
                sha256: listedDigest(BetterSpeechModel.repo, BetterSpeechModel.file),
              },
            ],
            sha256: null,
          },
        },
      },
    ]);
  });

  it("says a stop that failed without a reason couldn't write the words down", async () => {
    backendWith();
    const dictation = new Dictation(() => undefined, {
      speech: { ...speechCommands, stop: () => Promise.reject(new Error("")) },
    });
    dictation.state = recording;
    await dictation.finish();
    expect(dictation.state).toEqual({ kind: "error", message: DICTATION_TEXTS.notWritten });
  });

  it("gives the tip once, after the first dictation with the built-in model, and never with the better one", async () => {
    let status = BETTER;
    const { dictation, written } = attached({ speech_status: () => status });
    const dictate = async () => {
      await dictation.press();
      await dictation.press();
      return dictation.state;
    };
    expect(await dictate()).toEqual({ kind: "idle" });
    expect(localStorage.getItem(SPEECH_TIP_KEY)).toBeNull();
    status = BUILT_IN;
    expect(await dictate()).toEqual({ kind: "idle", note: DICTATION_TEXTS.tip });
    expect(localStorage.getItem(SPEECH_TIP_KEY)).toBe("1");
    expect(await dictate()).toEqual({ kind: "idle" });
    expect(written).toEqual(["hello world", "hello world", "hello world"]);
  });

  it("stops the microphone that answers after the button went away, and a recording on the way out", async () => {
    let started!: () => void;
    const { dictation, calls } = attached({
      speech_start: () => new Promise<null>((resolve) => (started = () => resolve(null))),
    });
    const pressing = dictation.press();
    await vi.waitFor(() => expect(dictation.state.kind).toBe("starting"));
    dictation.dispose();
    started();
    await pressing;
    expect(dictation.state.kind).toBe("starting");
    await vi.waitFor(() => expect(calls()).toEqual(["speech_status", "speech_start", "speech_cancel"]));

    const second = attached();
    await second.dictation.press();
    second.dictation.dispose();
    expect(second.calls()).toEqual(["speech_status", "speech_start", "speech_cancel"]);
    // Disposed, it follows no more events.
    emitLevel({ level: 1, seconds: 9 });
    expect(second.dictation.state).toEqual({ kind: "recording", seconds: 0, level: 0 });
  });
});

describe("the clock and the ring", () => {
  it.each([
    [0, "0:00"],
    [9.99, "0:09"],
    [59.99, "0:59"],
    [60, "1:00"],
    [75.4, "1:15"],
    [300.2, "5:00"],
    [3600, "60:00"],
  ])("%s s show as %s", (seconds, shown) => {
    expect(clockText(seconds)).toBe(shown);
  });

  it.each([
    [0, 2],
    [0.05, 3],
    [0.2, 6],
    [0.33, 8],
    [1, 8],
    [1.7, 8],
  ])("a level of %s draws a ring of %s px", (level, width) => {
    expect(ringWidth(level)).toBe(width);
  });
});

// ---- the button --------------------------------------------------------------------------------

function mic(handlers: Record<string, Handler> = {}) {
  const fake = backendWith(handlers);
  const written: string[] = [];
  render(<MicButton write={(text) => written.push(text)} />);
  return { written, calls: () => fake.calls.map((call) => call.name) };
}

const button = () => screen.getByRole("button", { name: /Speak your message|Stop and write|Writing down/ });

describe("the microphone button", () => {
  it("records with a clock and a ring, and writes the words down on the second click", async () => {
    let finish!: (text: string) => void;
    const { written } = mic({ speech_stop: () => new Promise((resolve) => (finish = resolve)) });
    expect(button().getAttribute("title")).toBe(MIC_TEXTS.idle);
    await act(async () => fireEvent.click(button()));
    expect(button().getAttribute("aria-pressed")).toBe("true");
    expect(button().getAttribute("title")).toBe(MIC_TEXTS.recording);
    act(() => emitLevel({ level: 0.5, seconds: 75.4 }));
    expect(screen.getByText("1:15")).toBeTruthy();
    expect((document.querySelector(".mic-ring") as HTMLElement).style.borderWidth).toBe("8px");

    await act(async () => fireEvent.click(button()));
    expect(button().getAttribute("title")).toBe(MIC_TEXTS.transcribing);
    expect((button() as HTMLButtonElement).disabled).toBe(true);
    expect(document.querySelector(".mic-ring")).toBeNull();
    await act(async () => finish("hello world"));
    expect(written).toEqual(["hello world"]);
    expect(button().getAttribute("aria-pressed")).toBe("false");
    expect(screen.getByRole("status").textContent).toBe(DICTATION_TEXTS.tip);
  });

  it("cancels a recording with Escape anywhere in the window, and only a recording", async () => {
    const { calls, written } = mic();
    fireEvent.keyDown(window, { key: "Escape" });
    await act(async () => fireEvent.click(button()));
    fireEvent.keyDown(document.body, { key: "Enter" });
    expect(button().getAttribute("aria-pressed")).toBe("true");
    act(() => {
      fireEvent.keyDown(document.body, { key: "Escape" });
    });
    expect(button().getAttribute("aria-pressed")).toBe("false");
    expect(calls()).toEqual(["speech_status", "speech_start", "speech_cancel"]);
    expect(written).toEqual([]);
  });

  it("offers the model with its size, follows its download and says when it is ready", async () => {
    const { calls } = mic({ speech_status: () => NO_MODEL });
    await act(async () => fireEvent.click(button()));
    const offer = screen.getByRole("dialog", { name: "Speech to text" });
    expect(offer.textContent).toContain(
      "Speak instead of typing. This needs a speech model (574 MB), downloaded once. After that it works offline and nothing you say leaves this computer.",
    );
    fireEvent.click(screen.getByRole("button", { name: "Not now" }));
    expect(screen.queryByRole("dialog")).toBeNull();

    await act(async () => fireEvent.click(button()));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Download" })));
    expect(calls()).toEqual(["speech_status", "speech_status", "net_fetch", "model_save_info", "model_download"]);
    expect((button() as HTMLButtonElement).disabled).toBe(true);
    act(() => emitDownload(progress(BetterSpeechModel.id, "downloading", { receivedBytes: 287e6, totalBytes: 574e6 })));
    expect(screen.getByText("Downloading the speech model… 287 MB of 574 MB")).toBeTruthy();
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("50");
    act(() => emitDownload(progress(BetterSpeechModel.id, "done")));
    expect(screen.getByRole("status").textContent).toBe(DICTATION_TEXTS.ready);
    expect((button() as HTMLButtonElement).disabled).toBe(false);
  });

  it("clears a failure after 8 s, and a note at once when clicked", () => {
    vi.useFakeTimers();
    mic();
    act(() => emitDownload(progress(BetterSpeechModel.id, "failed", { error: "The disk is full." })));
    act(() => vi.advanceTimersByTime(NOTE_MS - 1));
    expect(screen.getByRole("alert").textContent).toBe("The disk is full.");
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole("alert")).toBeNull();

    act(() => emitDownload(progress(BetterSpeechModel.id, "done")));
    fireEvent.click(screen.getByRole("status"));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("is disabled when told, and throws a recording away when it goes", async () => {
    const { calls } = mic();
    await act(async () => fireEvent.click(button()));
    cleanup();
    expect(calls()).toEqual(["speech_status", "speech_start", "speech_cancel"]);
    render(<MicButton write={() => undefined} disabled />);
    expect((button() as HTMLButtonElement).disabled).toBe(true);
  });
});
