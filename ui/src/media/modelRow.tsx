// What a picture or video model's row shows on its settings page: its badges, its buttons by the
// state of its files (each asking first where it deletes something) and its download's progress.

import { askConfirm } from "../components/dialogs";
import { downloadStatusText, ProgressBar, type ModelDownload } from "../local";

export const ROW_TEXTS = {
  use: "Use this model",
  remove: "Delete",
  removeConfirm: "Delete",
  removeKeep: "Keep",
  pause: "Pause",
  resume: "Resume",
  retry: "Retry",
  cancel: "Cancel",
  cancelQuestion: (name: string) => `Cancel the download of ${name}? What has downloaded so far is deleted.`,
  cancelConfirm: "Cancel download",
  cancelKeep: "Keep downloading",
  download: (size: string) => `Download · ${size}`,
} as const;

const TEXT = ROW_TEXTS;

export function ModelBadges({ badges, warning }: { badges: readonly string[]; warning: string }) {
  if (badges.length === 0) return null;
  return (
    <p className="media-badges">
      {badges.map((badge) => (
        <span key={badge} className={badge === warning ? "badge warning" : "badge accent"}>
          {badge}
        </span>
      ))}
    </p>
  );
}

export interface ModelActionsProps {
  name: string;
  installed: boolean;
  download: ModelDownload | undefined;
  /** The row's single-flight runner, and whether it runs an action now. */
  busy: boolean;
  run: (action: () => Promise<unknown>) => void;
  /** The download size, as written. */
  size: string;
  removeQuestion: string;
  /** Chooses the model; absent when "Use this model" is not offered. */
  onUse: (() => void) | undefined;
  onRemove: () => Promise<unknown>;
  onPause: () => Promise<unknown>;
  onResume: () => Promise<unknown>;
  onCancel: () => Promise<unknown>;
  onDownload: () => Promise<unknown>;
}

/** A model's buttons by its state: on disk, downloading, stopped, or not there yet. */
export function ModelActions(props: ModelActionsProps) {
  const { installed, download, busy, run } = props;
  const button = (label: string, onClick: () => void, primary = false) => (
    <button
      key={label}
      type="button"
      className={primary ? "small-btn" : "small-btn ghost"}
      disabled={busy}
      onClick={onClick}
    >
      {label}
    </button>
  );
  const cancel = () =>
    run(async () => {
      if (await askConfirm(TEXT.cancelQuestion(props.name), TEXT.cancelConfirm, TEXT.cancelKeep)) {
        await props.onCancel();
      }
    });

  if (installed) {
    const onUse = props.onUse;
    return (
      <>
        {onUse !== undefined && button(TEXT.use, onUse, true)}
        {button(TEXT.remove, () =>
          run(async () => {
            if (await askConfirm(props.removeQuestion, TEXT.removeConfirm, TEXT.removeKeep)) await props.onRemove();
          }),
        )}
      </>
    );
  }
  if (download !== undefined) {
    if (download.state === "downloading" || download.state === "verifying") {
      return (
        <>
          {button(TEXT.pause, () => run(props.onPause))}
          {button(TEXT.cancel, cancel)}
        </>
      );
    }
    return (
      <>
        {button(download.state === "failed" ? TEXT.retry : TEXT.resume, () => run(props.onResume), true)}
        {button(TEXT.cancel, cancel)}
      </>
    );
  }
  return button(TEXT.download(props.size), () => run(props.onDownload), true);
}

/** The whole percent of a download received, at most 100. */
export function downloadPercent(download: ModelDownload): number {
  const total = download.totalBytes ?? 0;
  if (!(total > 0)) return 0;
  return Math.min(100, Math.floor((download.receivedBytes / total) * 100));
}

/** A download's progress and line while it runs or waits, or its failure. */
export function DownloadLine({ download }: { download: ModelDownload | undefined }) {
  if (download === undefined) return null;
  if (download.state === "failed") {
    return <p className="error-text">{downloadStatusText(download)}</p>;
  }
  return <ProgressBar pct={downloadPercent(download)} label={downloadStatusText(download)} />;
}
