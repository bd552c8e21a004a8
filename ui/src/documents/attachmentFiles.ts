// The page's way to attach files: the open panel, files sent from the phone and files dropped on
// the window all come back from the backend read, and are then prepared for a model here.

import { invoke, listen } from "../bridge";
import type { Attachment } from "../chat";
import { prepareAttachment } from "./prepare";

/** One file sent from the phone: its name as the phone gave it and its bytes in Base64. */
export interface PhoneFile {
  name: string;
  data: string;
}

type Call = typeof invoke;
type Listen = typeof listen;

// The backend writes absent values as null; the page's attachments leave them out.
export function attachedFileOf(value: unknown): Attachment | undefined {
  if (typeof value !== "object" || value === null || typeof (value as { name?: unknown }).name !== "string")
    return undefined;
  const attachment: Attachment = { name: "", kind: "text" };
  for (const [key, field] of Object.entries(value)) if (field !== null) attachment[key] = field;
  attachment.kind = attachment.kind === "image" ? "image" : "text";
  return attachment;
}

function attachedFiles(value: unknown): Attachment[] {
  return Array.isArray(value) ? value.flatMap((item) => attachedFileOf(item) ?? []) : [];
}

function hasFiles(event: DragEvent): boolean {
  return event.dataTransfer?.types.includes("Files") ?? false;
}

export class AttachmentFiles {
  constructor(
    private readonly call: Call = invoke,
    private readonly listenTo: Listen = listen,
  ) {}

  /** Asks for files in the open panel and answers them prepared; none when the panel was cancelled. */
  async pick(): Promise<Attachment[]> {
    return Promise.all((await this.pickUnprepared()).map(prepareAttachment));
  }

  /** The open panel's files as the backend read them. */
  async pickUnprepared(): Promise<Attachment[]> {
    return attachedFiles(await this.call<unknown>("attachments_pick"));
  }

  /** Reads files sent from the phone, prepared. */
  async fromPhone(files: PhoneFile[]): Promise<Attachment[]> {
    const read = attachedFiles(await this.call<unknown>("attachments_from_phone", { files }));
    return Promise.all(read.map(prepareAttachment));
  }

  /** Gets an attachment ready for a model: what `pick` and `fromPhone` do to each file. */
  prepare(attachment: Attachment): Promise<Attachment> {
    return prepareAttachment(attachment);
  }

  /** Calls `handler` with the files of each drop on the window, as the backend read them. */
  onDroppedUnprepared(handler: (attachments: Attachment[]) => void): () => void {
    return this.listenTo<unknown>("attachments-dropped", (payload) => {
      const read = attachedFiles(payload);
      if (read.length > 0) handler(read);
    });
  }

  /** Calls `handler` with true while files are dragged over the window, false when they leave or land. */
  onDragging(handler: (dragging: boolean) => void): () => void {
    const over = (event: DragEvent) => {
      if (hasFiles(event)) handler(true);
    };
    // Leaving a child element for another also fires "dragleave"; only leaving the window has no
    // element to go to.
    const leave = (event: DragEvent) => {
      if (event.relatedTarget === null) handler(false);
    };
    const drop = () => handler(false);
    // The backend reads a drop and sends its files a moment later; the drop's own event may not
    // reach the page when the window takes the files itself.
    const dropped = this.listenTo<unknown>("attachments-dropped", () => handler(false));
    window.addEventListener("dragover", over);
    window.addEventListener("dragleave", leave);
    window.addEventListener("drop", drop);
    return () => {
      dropped();
      window.removeEventListener("dragover", over);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("drop", drop);
    };
  }
}

/** The page's one attachment facade. */
export const attachmentFiles = new AttachmentFiles();
