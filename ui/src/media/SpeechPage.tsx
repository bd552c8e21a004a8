// The settings page "Speech": which speech model dictation uses, and the better model's download,
// its progress and its removal.

import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { askConfirm } from "../components/dialogs";
import { ErrorAlert } from "../components/ErrorAlert";
import { useBusyAction } from "../components/useBusyAction";
import { errorSentence, errorText } from "../lib/errors";
import { bytesText } from "../lib/format";
import { localCommands, modelFiles, ProgressBar } from "../local";
import { BetterSpeechModel, isBetterSpeechModel } from "./betterSpeechModel";
import { speechCommands, startBetterSpeechDownload, type SpeechStatus } from "./speechCommands";
import "./mediaPages.css";

export const SPEECH_PAGE_TEXTS = {
  heading: "Speech",
  lead: "Click the microphone next to Send, speak, and click it again: your words appear in the message box. Speech is turned into text on this computer; nothing you say is sent anywhere.",
  builtIn: "Built-in",
  builtInText:
    "Not part of this edition: the app comes without a speech model. To dictate, download the better model below, once; after that it works offline.",
  better: "Better accuracy",
  betterText: (name: string, size: string) =>
    `${name}, ${size} download. Better with names, accents, noise and other languages (about 99, detected automatically). Dictation uses it once downloaded.`,
  inUse: "In use",
  progress: (received: string, total: string) => `${received} of ${total}`,
  download: "Download",
  starting: "Starting…",
  cancel: "Cancel",
  remove: "Remove",
  cancelQuestion: "Cancel the download of the better speech model? What has downloaded so far is deleted.",
  cancelConfirm: "Cancel download",
  cancelKeep: "Keep downloading",
  removeQuestion: "Remove the better speech model? Dictation needs it; you can download it again later.",
  removeConfirm: "Remove",
  removeKeep: "Keep",
  statusFailed: "Couldn't check speech to text",
  downloadFailed: "The download failed",
  actionFailed: "That didn't work",
} as const;

const TEXT = SPEECH_PAGE_TEXTS;

interface Progress {
  receivedBytes: number;
  totalBytes: number;
}

/** Which model dictation uses and the better model's download under way, as the backend tells them. */
function useSpeechStatus() {
  const [status, setStatus] = useState<SpeechStatus | undefined>();
  const [progress, setProgress] = useState<Progress | undefined>();
  const [error, setError] = useState<string | undefined>();
  // Answers that arrive after the page closed are dropped.
  const open = useRef(true);

  // Asks the backend which model dictation uses; resolves once the answer is shown.
  const refresh = useCallback(
    (): Promise<void> =>
      speechCommands.status().then(
        (answer) => {
          if (open.current) setStatus(answer);
        },
        (failure: unknown) => {
          if (open.current) setError(errorText(failure, TEXT.statusFailed));
        },
      ),
    [],
  );

  useEffect(() => {
    open.current = true;
    void refresh();
    const stop = modelFiles.onDownload((event) => {
      if (!isBetterSpeechModel(event.modelId)) return;
      if (event.state === "downloading" || event.state === "verifying") {
        setProgress({
          receivedBytes: event.receivedBytes,
          totalBytes: event.totalBytes > 0 ? event.totalBytes : BetterSpeechModel.sizeBytes,
        });
        return;
      }
      setProgress(undefined);
      if (event.state === "failed") setError(errorSentence(event.error, TEXT.downloadFailed));
      void refresh();
    });
    return () => {
      open.current = false;
      stop();
    };
  }, [refresh]);

  return { status, progress, setProgress, error, setError, open, refresh };
}

export function SpeechPage() {
  const { status, progress, setProgress, error, setError, open, refresh } = useSpeechStatus();
  const [starting, setStarting] = useState(false);
  const [busy, run] = useBusyAction();

  const act = (action: () => Promise<void>) =>
    run(async () => {
      setError(undefined);
      try {
        await action();
      } catch (failure) {
        if (open.current) setError(errorSentence(failure, TEXT.actionFailed));
      }
      await refresh();
    });

  const download = () =>
    act(async () => {
      setStarting(true);
      try {
        // The progress shows from the download's first event on.
        await startBetterSpeechDownload();
      } finally {
        if (open.current) setStarting(false);
      }
    });

  const cancel = () =>
    act(async () => {
      if (!(await askConfirm(TEXT.cancelQuestion, TEXT.cancelConfirm, TEXT.cancelKeep))) return;
      await modelFiles.cancel(BetterSpeechModel.id);
      setProgress(undefined);
    });

  const remove = () =>
    act(async () => {
      if (!(await askConfirm(TEXT.removeQuestion, TEXT.removeConfirm, TEXT.removeKeep))) return;
      await localCommands.remove(BetterSpeechModel.id);
    });

  const action =
    progress !== undefined ? (
      <button type="button" className="small-btn ghost" disabled={busy} onClick={cancel}>
        {TEXT.cancel}
      </button>
    ) : status?.better ? (
      <button type="button" className="small-btn ghost" disabled={busy} onClick={remove}>
        {TEXT.remove}
      </button>
    ) : (
      <button type="button" className="small-btn" disabled={busy || status === undefined} onClick={download}>
        {starting ? TEXT.starting : TEXT.download}
      </button>
    );

  return (
    <div className="page media-page">
      <h1>{TEXT.heading}</h1>
      <p className="lead">{TEXT.lead}</p>

      <section className="card" aria-label={TEXT.builtIn}>
        <div className="card-head">
          <h2>{TEXT.builtIn}</h2>
        </div>
        <p className="detail">{TEXT.builtInText}</p>
      </section>

      <BetterModelCard status={status} progress={progress} action={action} />

      <ErrorAlert text={error} />
    </div>
  );
}

interface BetterModelCardProps {
  status: SpeechStatus | undefined;
  progress: Progress | undefined;
  /** The button for what can be done with the model now. */
  action: ReactNode;
}

function BetterModelCard({ status, progress, action }: BetterModelCardProps) {
  const percent = progress && progress.totalBytes > 0 ? (progress.receivedBytes / progress.totalBytes) * 100 : 0;
  return (
    <section className="card" aria-label={TEXT.better}>
      <div className="card-head">
        <h2>
          {TEXT.better} {status?.using === "better" && <span className="badge accent">{TEXT.inUse}</span>}
        </h2>
        {action}
      </div>
      <p className="detail">{TEXT.betterText(BetterSpeechModel.name, bytesText(BetterSpeechModel.sizeBytes))}</p>
      {progress !== undefined && (
        <ProgressBar
          pct={Math.min(100, Math.floor(percent))}
          label={TEXT.progress(bytesText(progress.receivedBytes), bytesText(progress.totalBytes))}
        />
      )}
    </section>
  );
}
