// Getting an attachment ready for a model. Large pictures are drawn again at a size models take
// well, so a phone photo does not travel as many megabytes of Base64 in every request. Kept Word
// and PDF files are shown as the outline that the file editor expects back.

import type { Attachment } from "../chat";
import { checkedAddress, PICTURE_TEXTS } from "../lib/pictureGate";
import { documentFiles } from "./files";

export const UNOPENABLE_IMAGE = PICTURE_TEXTS.unreadable;
/** The longer side of a picture sent to a model, in pixels. */
export const PICTURE_SIDE_LIMIT = 1600;
/** A data URL at least this long is drawn again even when the picture is small enough. */
export const PICTURE_DATA_LIMIT = 1_500_000;
export const JPEG_QUALITY = 0.88;

function loadPicture(address: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const picture = new Image();
    picture.onload = () => resolve(picture);
    picture.onerror = () => reject(new Error(UNOPENABLE_IMAGE));
    picture.src = address;
  });
}

function hasTransparency(pixels: Uint8ClampedArray): boolean {
  for (let alpha = 3; alpha < pixels.length; alpha += 4) if (pixels[alpha]! < 255) return true;
  return false;
}

/**
 * The picture scaled so that its longer side is at most 1600 pixels, as PNG when any pixel is
 * transparent (JPEG would turn those black) and as JPEG otherwise. Other attachments, and pictures
 * already small in both senses, come back as they were.
 */
export async function preparePicture(attachment: Attachment): Promise<Attachment> {
  const address = attachment.image;
  if (attachment.kind !== "image" || !address || attachment.error) return attachment;
  let picture: HTMLImageElement;
  try {
    // The header says how many pixels decoding would make; a small file can ask for gigabytes.
    checkedAddress(address);
    picture = await loadPicture(address);
  } catch (failure) {
    const { image: _dropped, ...rest } = attachment;
    return { ...rest, error: failure instanceof Error ? failure.message : UNOPENABLE_IMAGE };
  }
  const longer = Math.max(picture.naturalWidth, picture.naturalHeight);
  const scale = Math.min(1, PICTURE_SIDE_LIMIT / longer);
  if (scale === 1 && address.length < PICTURE_DATA_LIMIT) return attachment;

  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, Math.round(picture.naturalWidth * scale));
  canvas.height = Math.max(1, Math.round(picture.naturalHeight * scale));
  const context = canvas.getContext("2d");
  // Without a canvas to draw on, the picture goes as it came: large, but whole.
  if (!context) return attachment;
  context.drawImage(picture, 0, 0, canvas.width, canvas.height);
  const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
  const image = hasTransparency(pixels) ? canvas.toDataURL("image/png") : canvas.toDataURL("image/jpeg", JPEG_QUALITY);
  return { ...attachment, image };
}

/** What the outline step reads with; the heavy document code loads on first use. */
export interface OutlineReaders {
  attachment(id: string, name: string): Promise<ArrayBuffer>;
  pdfToWord(bytes: Uint8Array): Promise<{ docx: Uint8Array } | { why: string }>;
  docxOutline(bytes: Uint8Array): Promise<string>;
  /** Removes the kept copy of an attachment that no longer carries its id. */
  discard(id: string): Promise<void>;
}

const pageReaders: OutlineReaders = {
  attachment: (id, name) => documentFiles.attachment(id, name),
  discard: (id) => documentFiles.deleteChatFiles({ images: [], videos: [], documents: [], attachments: [id] }),
  pdfToWord: async (bytes) => (await import("./pdfWordDocuments")).pdfToWord(bytes),
  docxOutline: async (bytes) => (await import("./editorDocuments")).docxOutline(bytes),
};

/**
 * A kept Word or PDF file's text replaced by its outline. A PDF that has no Word version loses its
 * kept id, since it cannot be edited in its own look, and its kept copy goes with it; a Word file
 * that cannot be read stays as it was.
 */
export async function prepareOutline(
  attachment: Attachment,
  readers: OutlineReaders = pageReaders,
): Promise<Attachment> {
  const pdf = /\.pdf$/i.test(attachment.name);
  const fileId = attachment.fileId;
  if (attachment.error || !fileId || !(pdf || /\.docx$/i.test(attachment.name))) return attachment;
  const withoutId = async () => {
    // No chat entry will hold the id, so deleting the chat could never remove the copy later.
    await readers.discard(fileId).catch(() => undefined);
    const { fileId: _dropped, ...rest } = attachment;
    return rest as Attachment;
  };
  try {
    let docx: Uint8Array = new Uint8Array(await readers.attachment(fileId, attachment.name));
    if (pdf) {
      const converted = await readers.pdfToWord(docx);
      if (!("docx" in converted)) return await withoutId();
      docx = converted.docx;
    }
    return { ...attachment, text: await readers.docxOutline(docx) };
  } catch {
    return pdf ? await withoutId() : attachment;
  }
}

/** Everything an attachment goes through before it is sent: the picture step, then the outline step. */
export async function prepareAttachment(attachment: Attachment): Promise<Attachment> {
  return prepareOutline(await preparePicture(attachment));
}
