// One dictation after another behind the microphone button: asking whether a speech model is
// there, offering and following the better model's download, recording with the meter's level and
// clock, and writing what was said into the message box.

import type { DownloadProgress } from "../local";
import { errorSentence, errorText } from "../lib/errors";
import { readStored, writeStored } from "../lib/storage";
import { BetterSpeechModel, isBetterSpeechModel } from "./betterSpeechModel";
import {
  speechCommands,
  speechModelFiles,
  startBetterSpeechDownload,
  type SpeechCommands,
  type SpeechLevel,
  type SpeechModelFiles,
} from "./speechCommands";

export type DictationState =
  | { kind: "idle"; note?: string }
  | { kind: "needsModel" }
  | { kind: "downloading"; receivedBytes: number; totalBytes: number }
  | { kind: "starting" }
  | { kind: "recording"; seconds: number; level: number }
  | { kind: "transcribing" }
  | { kind: "error"; message: string };

/** Set to "1" once the tip about the better model has been shown. */
export const SPEECH_TIP_KEY = "vl.speech.tipShown";

export const DICTATION_TEXTS = {
  nothingHeard: "Nothing was heard. Speak a little closer to the microphone and try again.",
  notWritten: "Couldn't write down what was said",
  tip: "Tip: for better accuracy (names, accents, other languages), get the larger speech model in Settings → Speech.",
  notDownloaded: "The speech model didn't download",
  ready: "Speech is ready: click the microphone and speak.",
} as const;

export interface DictationOptions {
  speech?: SpeechCommands;
  files?: SpeechModelFiles;
}

export class Dictation {
  state: DictationState = { kind: "idle" };
  /** The dictation under way uses the model that comes with the app. */
  builtIn = false;
  private readonly listeners = new Set<() => void>();
  private unsubscribe: Array<() => void> = [];
  private disposed = false;
  private readonly speech: SpeechCommands;
  private readonly files: SpeechModelFiles;

  /** `write` puts the dictated text into the message box. */
  constructor(
    private readonly write: (text: string) => void,
    options: DictationOptions = {},
  ) {
    this.speech = options.speech ?? speechCommands;
    this.files = options.files ?? speechModelFiles;
  }

  /** Follows the better model's download and the recording's meter. */
  attach(): void {
    const subscriptions = [
      this.files.onDownload((progress) => this.onDownload(progress)),
      this.speech.onLevel((level) => this.onLevel(level)),
    ];
    if (this.disposed) {
      for (const stop of subscriptions) stop();
      return;
    }
    this.unsubscribe.push(...subscriptions);
  }

  /** Stops following events; a recording still running is thrown away. */
  dispose(): void {
    this.disposed = true;
    for (const stop of this.unsubscribe.splice(0)) stop();
    if (this.state.kind === "recording") void this.speech.cancel().catch(() => undefined);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(state: DictationState): void {
    this.state = state;
    for (const listener of [...this.listeners]) listener();
  }

  async press(): Promise<void> {
    switch (this.state.kind) {
      case "recording":
        return this.finish();
      case "starting":
      case "transcribing":
      case "downloading":
        return;
      case "needsModel":
        this.set({ kind: "idle" });
        return;
      default:
        break;
    }
    try {
      const status = await this.speech.status();
      if (this.disposed) return;
      if (!status.modelReady) {
        this.set({ kind: "needsModel" });
        return;
      }
      this.builtIn = status.using === "builtIn";
      this.set({ kind: "starting" });
      await this.speech.start();
    } catch (error) {
      if (!this.disposed) this.set({ kind: "error", message: errorText(error) });
      return;
    }
    if (this.disposed) {
      // The button went away while the microphone started: nothing could stop it any more.
      void this.speech.cancel().catch(() => undefined);
      return;
    }
    this.set({ kind: "recording", seconds: 0, level: 0 });
  }

  async finish(): Promise<void> {
    this.set({ kind: "transcribing" });
    let text: string;
    try {
      text = (await this.speech.stop()).trim();
    } catch (error) {
      this.set({ kind: "error", message: errorSentence(error, DICTATION_TEXTS.notWritten) });
      return;
    }
    if (text === "") {
      this.set({ kind: "error", message: DICTATION_TEXTS.nothingHeard });
      return;
    }
    this.write(text);
    if (this.builtIn && readStored(SPEECH_TIP_KEY) !== "1") {
      writeStored(SPEECH_TIP_KEY, "1");
      this.set({ kind: "idle", note: DICTATION_TEXTS.tip });
    } else {
      this.set({ kind: "idle" });
    }
  }

  cancel(): void {
    if (this.state.kind !== "recording") return;
    void this.speech.cancel().catch(() => undefined);
    this.set({ kind: "idle" });
  }

  async download(): Promise<void> {
    const model = BetterSpeechModel;
    this.set({ kind: "downloading", receivedBytes: 0, totalBytes: model.sizeBytes });
    try {
      await startBetterSpeechDownload(this.files);
    } catch (error) {
      this.set({ kind: "error", message: errorSentence(error, DICTATION_TEXTS.notDownloaded) });
    }
  }

  onDownload(event: DownloadProgress): void {
    if (!isBetterSpeechModel(event.modelId)) return;
    switch (event.state) {
      case "done":
        this.set({ kind: "idle", note: DICTATION_TEXTS.ready });
        return;
      case "failed":
      case "cancelled":
        this.set({ kind: "error", message: errorSentence(event.error, DICTATION_TEXTS.notDownloaded) });
        return;
      default:
        this.set({
          kind: "downloading",
          receivedBytes: event.receivedBytes,
          totalBytes: event.totalBytes > 0 ? event.totalBytes : BetterSpeechModel.sizeBytes,
        });
    }
  }

  onLevel(payload: SpeechLevel): void {
    if (this.state.kind !== "recording") return;
    this.set({ kind: "recording", seconds: payload.seconds, level: payload.level });
  }

  dismiss(): void {
    const kind = this.state.kind;
    if (kind === "error" || kind === "needsModel" || kind === "idle") this.set({ kind: "idle" });
  }
}
