// The banner over the message box when an attached picture waits for a local model that cannot
// read it, by that model's picture state, with the button that fixes it where there is one.
// Sending stays off meanwhile.

import { showAlert } from "../../components/dialogs";
import { useBusyAction } from "../../components/useBusyAction";
import { errorText } from "../../lib/errors";
import type { Chip } from "./rules";

const LOAD_VISION = "Load a model tagged Vision (Gemma 4 or Qwen3.6) to ask about images.";

/** What the local model that would answer can do with pictures, as the page knows it. */
export interface PictureReading {
  state: "ready" | "no" | "off" | "download" | "downloading" | "restart";
  /** The model's name. */
  model?: string | undefined;
  /** The image add-on's size, written out. */
  size?: string | undefined;
  /** The add-on's download as its status line, else a percentage. */
  progress?: string | undefined;
  /** The add-on's download is under way (not paused or failed). */
  running?: boolean | undefined;
  /** Downloads the add-on (again, after a pause or failure). */
  download?: (() => Promise<void>) | undefined;
  /** Starts the model again with its add-on; throws the reason it may not now. */
  turnOn?: (() => Promise<void>) | undefined;
}

/** Whether an attached picture waits for a model that cannot read it. */
export function picturesBlocked(reading: PictureReading | undefined, chips: readonly Chip[]): boolean {
  if (!reading || reading.state === "ready") return false;
  return chips.some((chip) => chip.attachment?.kind === "image" && !chip.attachment.error);
}

/** The banner's sentence for a picture state other than "ready". */
export function pictureBannerText(reading: PictureReading): string {
  const model = reading.model ?? "This model";
  switch (reading.state) {
    case "no":
      return `${model} can't read images. ${LOAD_VISION}`;
    case "download":
      return `To read images, ${model} needs its image add-on (${reading.size ?? "a download"}, downloaded once).`;
    case "downloading":
      return `Image add-on for ${model}: ${reading.progress ?? "0%"}. The model restarts with it when it's done (also shown on the model's page in Settings).`;
    case "restart":
      return "The image add-on is ready. Turn it on to send images (the model restarts, a few seconds).";
    default:
      return LOAD_VISION;
  }
}

export function PictureBanner({ reading }: { reading: PictureReading }) {
  const [busy, run] = useBusyAction();
  const act = (action: (() => Promise<void>) | undefined) => () =>
    run(async () => {
      try {
        await action?.();
      } catch (error) {
        await showAlert(errorText(error));
      }
    });
  // A paused or failed add-on download starts again from the same button.
  const download = reading.state === "download" || (reading.state === "downloading" && !reading.running);
  return (
    <p className="composer-warning composer-pictures" role="status">
      {pictureBannerText(reading)}
      {download && reading.download && (
        <button type="button" className="small-btn" disabled={busy} onClick={act(reading.download)}>
          Download
        </button>
      )}
      {reading.state === "restart" && reading.turnOn && (
        <button type="button" className="small-btn" disabled={busy} onClick={act(reading.turnOn)}>
          Turn on images
        </button>
      )}
    </p>
  );
}
