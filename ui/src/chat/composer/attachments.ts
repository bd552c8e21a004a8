// The message box's attachment chips: files picked from the plus menu, dropped on the window or
// pasted as pictures, each shown as "Reading…" until it is ready.

import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type ClipboardEvent } from "react";
import { showAlert } from "../../components/dialogs";
import { errorText } from "../../lib/errors";
import type { Attachment } from "../engine/types";
import { useChatHost, type AttachmentSource } from "../host";
import { MessageDrafts, type DraftSlot } from "./drafts";
import { PASTED_IMAGE_NAME, unreadableSentence, type Chip } from "./rules";

function readImage(file: File): Promise<Attachment> {
  const name = file.name !== "" ? file.name : PASTED_IMAGE_NAME;
  return new Promise((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve({ name, kind: "image", image: String(reader.result), size: file.size });
    reader.onerror = () => resolve({ name, kind: "image", error: unreadableSentence(name) });
    reader.readAsDataURL(file);
  });
}

// The pictures on the system clipboard, read through the asynchronous clipboard; none when it
// cannot be read.
async function clipboardPictures(): Promise<File[]> {
  try {
    const items = (await navigator.clipboard?.read?.()) ?? [];
    const pictures: File[] = [];
    for (const item of items) {
      const type = item.types.find((candidate) => candidate.startsWith("image/"));
      if (type) pictures.push(new File([await item.getType(type)], "", { type }));
    }
    return pictures;
  } catch {
    return [];
  }
}

let chipCounter = 0;

function nextChipId(): string {
  chipCounter += 1;
  return `chip-${chipCounter}`;
}

// Files dropped on the window arrive read, through the backend; while files are dragged over it
// the box says where they go.
function useDroppedFiles(source: AttachmentSource, onDropped: (attachments: Attachment[]) => void): boolean {
  const [dragging, setDragging] = useState(false);
  const latest = useRef(onDropped);
  useLayoutEffect(() => {
    latest.current = onDropped;
  });
  useEffect(() => {
    const stopDropped = source.onDroppedUnprepared((read) => latest.current(read));
    const stopDragging = source.onDragging(setDragging);
    return () => {
      stopDropped();
      stopDragging();
    };
  }, [source]);
  return dragging;
}

export interface AttachmentChips {
  chips: readonly Chip[];
  /** Files are being dragged over the window. */
  dragging: boolean;
  remove(id: string): void;
  clear(): void;
  /** Asks the user for files to attach. */
  pick(): void;
  onPaste(event: ClipboardEvent<HTMLTextAreaElement>): void;
}

/**
 * The chips of the chat's draft, shown and changed there: a file that finishes reading after this
 * box has gone, or after the user came back to a new one, lands in the draft the new box shows.
 * A box without a draft keeps its chips in drafts of its own.
 */
export function useAttachmentChips(draft: DraftSlot | undefined): AttachmentChips {
  const [ownDrafts] = useState(() => new MessageDrafts());
  const drafts = draft?.drafts ?? ownDrafts;
  const chatId = draft?.chatId ?? "";
  const chips = useSyncExternalStore(drafts.subscribe, () => drafts.get(chatId).chips);
  const source = useChatHost().attachments;

  // Each file shows as "Reading…" at once and gets its own label when it is ready; a file whose
  // preparation fails is shown as unreadable instead of staying "Reading…".
  function addReading(name: string, reading: Promise<Attachment>): void {
    const id = nextChipId();
    drafts.addChip(chatId, { id, name, reading: true });
    void reading
      .then((attachment) => source.prepare(attachment))
      .then(
        (attachment) => ({ reading: false, attachment }),
        () => ({ reading: false, attachment: undefined }),
      )
      .then((done) => drafts.updateChip(chatId, id, done));
  }

  function addRead(attachments: Attachment[]): void {
    for (const attachment of attachments) addReading(attachment.name, Promise.resolve(attachment));
  }

  function addPictures(images: File[]): void {
    for (const file of images) addReading(file.name || PASTED_IMAGE_NAME, readImage(file));
  }

  const dragging = useDroppedFiles(source, addRead);

  return {
    chips,
    dragging,
    remove: (id) => drafts.removeChip(chatId, id),
    clear: () => drafts.clearChips(chatId),
    pick: () => void source.pickUnprepared().then(addRead, (error: unknown) => showAlert(errorText(error))),
    onPaste: (event) => {
      const data = event.clipboardData;
      const images = [...data.files].filter((file) => file.type.startsWith("image/"));
      if (images.length > 0) {
        event.preventDefault();
        addPictures(images);
        return;
      }
      // WebKitGTK hands a paste event no files for a picture on the clipboard (a screenshot, a
      // picture copied from an image viewer); the asynchronous clipboard does have it. A paste
      // that carries text is left to the text box.
      if ((data.types ?? []).length === 0) void clipboardPictures().then(addPictures);
    },
  };
}
