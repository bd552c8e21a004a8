// The microphone button beside Send: one click records, the next writes down what was said at the
// message box's cursor. While recording it shows a clock and a ring that grows with the voice; its
// small panels offer the speech model's download, follow it, and show notes and failures.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { IconFrame } from "../components/icons";
import { bytesText } from "../lib/format";
import { ProgressBar } from "../local";
import { BetterSpeechModel } from "./betterSpeechModel";
import { Dictation, type DictationState } from "./dictation";
import "./micButton.css";

export interface MicButtonProps {
  /** Puts the dictated text into the message box at its cursor. */
  write: (text: string) => void;
  disabled?: boolean | undefined;
}

/** Notes and failures clear themselves after this long. */
export const NOTE_MS = 8_000;

export const MIC_TEXTS = {
  recording: "Stop and write it down (Esc cancels)",
  transcribing: "Writing down what you said…",
  idle: "Speak your message",
  offerTitle: "Speech to text",
  offer: (size: string) =>
    `Speak instead of typing. This needs a speech model (${size}), downloaded once. After that it works offline and nothing you say leaves this computer.`,
  downloading: (received: string, total: string) => `Downloading the speech model… ${received} of ${total}`,
} as const;

/** The recording's clock: minutes, a colon and two-digit seconds (75.4 s show as 1:15). */
export function clockText(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

/** The ring's width in pixels: 2 at silence, 8 from a level of about a third upwards. */
export function ringWidth(level: number): number {
  return 2 + Math.round(Math.min(1, Math.max(0, level) * 3) * 6);
}

const IDLE: DictationState = { kind: "idle" };
const NOTHING_TO_END = () => undefined;

function buttonLabel(state: DictationState): string {
  if (state.kind === "recording") return MIC_TEXTS.recording;
  if (state.kind === "transcribing") return MIC_TEXTS.transcribing;
  return MIC_TEXTS.idle;
}

function MicIcon({ state }: { state: DictationState }) {
  if (state.kind === "starting" || state.kind === "transcribing") {
    return <span className="mic-spinner" aria-hidden="true" />;
  }
  if (state.kind === "recording") {
    return (
      <svg className="icon" width={14} height={14} viewBox="0 0 24 24" aria-hidden="true">
        <rect x="5" y="5" width="14" height="14" rx="2" fill="currentColor" />
      </svg>
    );
  }
  return (
    <IconFrame>
      <rect x="9" y="3" width="6" height="11" rx="3" />
      <path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M8.5 21h7" />
    </IconFrame>
  );
}

function Panel({ state, dictation }: { state: DictationState; dictation: Dictation }) {
  switch (state.kind) {
    case "needsModel":
      return (
        <div className="mic-panel" role="dialog" aria-label={MIC_TEXTS.offerTitle}>
          <p>{MIC_TEXTS.offer(bytesText(BetterSpeechModel.sizeBytes))}</p>
          <div className="mic-panel-buttons">
            <button type="button" className="primary" onClick={() => void dictation.download()}>
              Download
            </button>
            <button type="button" onClick={() => dictation.dismiss()}>
              Not now
            </button>
          </div>
        </div>
      );
    case "downloading": {
      const percent = state.totalBytes > 0 ? (state.receivedBytes / state.totalBytes) * 100 : 0;
      return (
        <div className="mic-panel">
          <p>{MIC_TEXTS.downloading(bytesText(state.receivedBytes), bytesText(state.totalBytes))}</p>
          <ProgressBar pct={percent} />
        </div>
      );
    }
    case "error":
      return (
        <div className="mic-panel note" role="alert" onClick={() => dictation.dismiss()}>
          {state.message}
        </div>
      );
    case "idle":
      return state.note === undefined ? null : (
        <div className="mic-panel note" role="status" onClick={() => dictation.dismiss()}>
          {state.note}
        </div>
      );
    default:
      return null;
  }
}

export function MicButton({ write, disabled = false }: MicButtonProps) {
  const latestWrite = useRef(write);
  useLayoutEffect(() => {
    latestWrite.current = write;
  });
  // One controller while the button is shown; a recording is thrown away when it goes.
  const [dictation, setDictation] = useState<Dictation | undefined>(undefined);
  useEffect(() => {
    const made = new Dictation((text) => latestWrite.current(text));
    made.attach();
    setDictation(made);
    return () => made.dispose();
  }, []);
  const subscribe = useCallback(
    (listener: () => void) => (dictation ? dictation.subscribe(listener) : NOTHING_TO_END),
    [dictation],
  );
  const state = useSyncExternalStore(subscribe, () => dictation?.state ?? IDLE);

  const recording = state.kind === "recording";
  useEffect(() => {
    if (!recording || !dictation) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      dictation.cancel();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [recording, dictation]);

  const fades = state.kind === "error" || (state.kind === "idle" && state.note !== undefined);
  useEffect(() => {
    if (!fades || !dictation) return;
    const timer = setTimeout(() => dictation.dismiss(), NOTE_MS);
    return () => clearTimeout(timer);
  }, [fades, state, dictation]);

  const label = buttonLabel(state);
  const busy = state.kind === "starting" || state.kind === "transcribing" || state.kind === "downloading";
  return (
    <span className="mic">
      {dictation && <Panel state={state} dictation={dictation} />}
      {recording && <span className="mic-clock">{clockText(state.seconds)}</span>}
      <span className="mic-holder">
        {recording && (
          <span
            className="mic-ring"
            aria-hidden="true"
            style={{ borderWidth: `${ringWidth(state.level)}px`, inset: `-${ringWidth(state.level)}px` }}
          />
        )}
        <button
          type="button"
          className={recording ? "mic-button recording" : "mic-button"}
          aria-label={label}
          title={label}
          aria-pressed={recording}
          disabled={disabled || busy || dictation === undefined}
          onClick={() => void dictation?.press()}
        >
          <MicIcon state={state} />
        </button>
      </span>
    </span>
  );
}
