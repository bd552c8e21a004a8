// An attached file as a message shows it: its name and size, a note when only its first part was
// read, or why it could not be read; a picture also shows itself small.

import { failedFileSentence, type Attachment } from "../chat";
import { binaryBytesText } from "../lib/format";
import "./attachmentChip.css";
import { GatedPicture } from "../components/GatedPicture";

export const READING = "Reading…";
export const PARTLY_READ = "very long: only the first part is read";

/** What the chip says about the file. */
export function attachmentLabel(file: Attachment): string {
  if (file.error) return failedFileSentence(file.name, file.error);
  const size = file.size !== undefined ? ` · ${binaryBytesText(file.size)}` : "";
  return `${file.name}${size}${file.truncated ? ` · ${PARTLY_READ}` : ""}`;
}

export function AttachmentChip({
  file,
  onRemove,
  reading = false,
}: {
  file: Attachment;
  onRemove?: (() => void) | undefined;
  reading?: boolean | undefined;
}) {
  const picture = !reading && !file.error && file.kind === "image" ? file.image : undefined;
  return (
    <span className={file.error && !reading ? "attachment-chip error" : "attachment-chip"} title={file.name}>
      {picture && (
        <GatedPicture className="attachment-thumbnail" source={picture} name={file.name} withName={false} alt="" />
      )}
      <span>{reading ? READING : attachmentLabel(file)}</span>
      {onRemove && (
        <button type="button" aria-label={`Remove ${file.name}`} onClick={onRemove}>
          ×
        </button>
      )}
    </span>
  );
}
