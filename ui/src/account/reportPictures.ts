// The pictures of a problem report: each kept as a PNG or JPEG data address, at most three.

import { checkedAddress, PICTURE_TEXTS } from "../lib/pictureGate";

export const MOST_PICTURES = 3;
export const PICTURE_QUALITY = 0.88;

const KEPT_AS_IS = /^data:image\/(png|jpeg);base64,/i;

function readAsDataAddress(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error("The picture couldn't be read."));
    reader.readAsDataURL(file);
  });
}

function decoded(address: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error(PICTURE_TEXTS.unreadable));
    image.src = address;
  });
}

// Another kind of picture is drawn at its natural size and written anew as a JPEG.
async function asJpeg(address: string): Promise<string> {
  const image = await decoded(address);
  const canvas = document.createElement("canvas");
  canvas.width = image.naturalWidth;
  canvas.height = image.naturalHeight;
  const context = canvas.getContext("2d");
  if (context === null || canvas.width === 0 || canvas.height === 0) throw new Error("The picture couldn't be drawn.");
  context.drawImage(image, 0, 0);
  return canvas.toDataURL("image/jpeg", PICTURE_QUALITY);
}

/** A picture (a file or a data address) as a PNG or JPEG data address; undefined when it fails. */
export async function pictureAddress(picture: Blob | string): Promise<string | undefined> {
  try {
    const address = typeof picture === "string" ? picture : await readAsDataAddress(picture);
    // Decoding costs what the header declares, whatever the file's size: kept or drawn again,
    // every picture passes the gate first.
    checkedAddress(address);
    return KEPT_AS_IS.test(address) ? address : await asJpeg(address);
  } catch {
    return undefined;
  }
}

/** The present pictures, then the added ones that could be read, cut to the first three. */
export async function withPictures(present: string[], added: Array<Blob | string>): Promise<string[]> {
  const read = await Promise.all(added.map(pictureAddress));
  return [...present, ...read.filter((address) => address !== undefined)].slice(0, MOST_PICTURES);
}
