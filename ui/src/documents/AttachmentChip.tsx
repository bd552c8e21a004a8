// An attached file as a message shows it: its name and size, a note when only its first part was
// read, or why it could not be read; a picture also shows itself small.

import type { AttachedFile } from "./prepare";
import "./attachmentChip.css";

export const READING = "Reading…";
export const PARTLY_READ = "very long: only the first part is read";

/** A file size as whole B, KB or MB, or GB with one decimal below 10 GB. */
export function fileSizeText(bytes: number): string {
  let value = bytes;
  for (const unit of ["B", "KB", "MB"]) {
    if (value < 1024) return `${Math.round(value)} ${unit}`;
    value /= 1024;
  }
  return value < 10 ? `${value.toFixed(1)} GB` : `${Math.round(value)} GB`;
}

/** What the chip says about the file. */
export function attachmentLabel(file: AttachedFile): string {
  if (file.error) return file.error;
  const size = file.size !== undefined ? ` · ${fileSizeText(file.size)}` : "";
  return `${file.name}${size}${file.truncated ? ` · ${PARTLY_READ}` : ""}`;
}

export function AttachmentChip({
  file,
  onRemove,
  reading = false,
}: {
  file: AttachedFile;
  onRemove?: (() => void) | undefined;
  reading?: boolean | undefined;
}) {
  const picture = !reading && !file.error && file.kind === "image" ? file.image : undefined;
  return (
    <span className={file.error && !reading ? "attachment-chip error" : "attachment-chip"} title={file.name}>
      {picture && <img className="attachment-thumbnail" src={picture} alt="" />}
      <span>{reading ? READING : attachmentLabel(file)}</span>
      {onRemove && (
        <button type="button" aria-label={`Remove ${file.name}`} onClick={onRemove}>
          ×
        </button>
      )}
    </span>
  );
}
