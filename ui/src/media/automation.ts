// Only under WebDriver automation: lets the end-to-end suite and the benchmarks run the picture
// maker's pixel work in the real window (jsdom has no canvas), read back the pixels of stored
// pictures, and shorten the time the engine stays loaded after a picture.

import { checkedPicture } from "../lib/pictureGate";
import { imageEngineApi } from "./engineApi";
import type { OverlayRequest } from "./imageTools";
import { base64Bytes, pageCanvas } from "./pictureCanvas";
import type { EditPhase, PictureMaker } from "./pictureMaker";

/** Milliseconds spent in each phase of an edit, and in all of them. */
export type EditTimings = Record<EditPhase | "total", number>;

export interface StoredPixels {
  width: number;
  height: number;
  /** RGBA of each point asked for. */
  points: number[][];
}

export interface PictureProbe {
  /** How long the engine stays loaded after a picture, in milliseconds. */
  setIdle(milliseconds: number): void;
  /** Stores a PNG given in Base64; answers its id. */
  store(base64: string): Promise<string>;
  /** Scales a PNG given in Base64 to cover the size; answers the PNG in Base64. */
  cover(base64: string, width: number, height: number): Promise<string>;
  enlarge(id: string, width: number, height: number): Promise<EditTimings>;
  overlay(id: string, overlay: OverlayRequest): Promise<EditTimings>;
  /** The stored picture's size and the colours of the points given as [x, y]. */
  pixels(id: string, points: Array<[number, number]>): Promise<StoredPixels>;
}

declare global {
  var __talvoriaPictures: PictureProbe | undefined;
}

function toBase64(bytes: ArrayBuffer): string {
  const view = new Uint8Array(bytes);
  let binary = "";
  for (let at = 0; at < view.length; at += 0x8000) {
    binary += String.fromCharCode(...view.subarray(at, at + 0x8000));
  }
  return btoa(binary);
}

// Runs an edit, timing each phase from the end of the one before.
async function timed(edit: (mark: (phase: EditPhase) => void) => Promise<void>): Promise<EditTimings> {
  const timings: EditTimings = { read: 0, decode: 0, draw: 0, encode: 0, store: 0, total: 0 };
  const start = performance.now();
  let last = start;
  await edit((phase) => {
    const now = performance.now();
    timings[phase] += now - last;
    last = now;
  });
  timings.total = performance.now() - start;
  return timings;
}

export function installPictureProbe(maker: PictureMaker): void {
  const shown = { id: "", width: 0, height: 0 };
  const probe: PictureProbe = {
    setIdle: (milliseconds) => {
      maker.idleMs = milliseconds;
    },
    store: (base64) => imageEngineApi.add(base64Bytes(base64)),
    cover: async (base64, width, height) => toBase64(await pageCanvas.cover(base64Bytes(base64), { width, height })),
    enlarge: (id, width, height) =>
      timed((mark) => maker.enlarge({ ...shown, id, seed: 0, prompt: "", model: "" }, { width, height }, mark)),
    overlay: (id, overlay) =>
      timed((mark) => maker.overlay({ ...shown, id, seed: 0, prompt: "", model: "" }, overlay, mark)),
    pixels: async (id, points) => {
      const bytes = await imageEngineApi.file(id);
      checkedPicture(new Uint8Array(bytes));
      const picture = await createImageBitmap(new Blob([bytes]));
      const canvas = document.createElement("canvas");
      canvas.width = picture.width;
      canvas.height = picture.height;
      const context = canvas.getContext("2d");
      if (!context) throw new Error("The page has no drawing context.");
      context.drawImage(picture, 0, 0);
      return {
        width: picture.width,
        height: picture.height,
        points: points.map(([x, y]) => Array.from(context.getImageData(x, y, 1, 1).data)),
      };
    },
  };
  // Replaceable: each set of services made by the page installs its own maker.
  Object.defineProperty(globalThis, "__talvoriaPictures", { value: probe, configurable: true, writable: false });
}
