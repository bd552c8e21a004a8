// The pixel work on made pictures, done on the page's canvas: scaling a picture to cover an exact
// size (a hosted model's answer, an enlargement), and drawing an attached picture on top of one.
// Both draw with the best smoothing the canvas has and encode PNG.

import { checkedPicture } from "../lib/pictureGate";
import type { OverlayRequest } from "./imageTools";
import { overlayRectangle, type Rectangle, type Size } from "./pictureSizes";

export const CANVAS_TEXTS = {
  unreadable: "Could not read the picture",
  unsaved: "Could not save the picture",
  overlayFailed: "Could not add the picture on top",
} as const;

/** The phases of a picture's pixel work, reported as each ends (the benchmark times them). */
export type PixelPhase = "decode" | "draw" | "encode";

export interface PixelWork {
  /** The PNG scaled to cover exactly `size`, centred, the overflow cut off. */
  cover(png: ArrayBuffer, size: Size, mark?: (phase: PixelPhase) => void): Promise<ArrayBuffer>;
  /** The PNG with the overlay drawn on top, at its place, size and opacity. */
  overlay(png: ArrayBuffer, overlay: OverlayRequest, mark?: (phase: PixelPhase) => void): Promise<ArrayBuffer>;
}

/**
 * Where a source of the given size is drawn to cover `target`: scaled by the larger of the two
 * ratios and centred, so that one direction fits exactly and the other overflows evenly.
 */
export function coverRectangle(source: Size, target: Size): Rectangle {
  const scale = Math.max(target.width / source.width, target.height / source.height);
  const width = source.width * scale;
  const height = source.height * scale;
  return { x: (target.width - width) / 2, y: (target.height - height) / 2, width, height };
}

/** The bytes of a data URL's Base64 body (everything after its first comma). */
export function dataUrlBytes(url: string): ArrayBuffer {
  return base64Bytes(url.slice(url.indexOf(",") + 1));
}

export function base64Bytes(text: string): ArrayBuffer {
  const binary = atob(text.replace(/\s+/g, ""));
  const bytes = new Uint8Array(binary.length);
  for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
  return bytes.buffer;
}

async function decode(bytes: ArrayBuffer): Promise<ImageBitmap> {
  // A made picture comes from an engine or a service; its header is read before it is decoded.
  checkedPicture(new Uint8Array(bytes));
  return createImageBitmap(new Blob([bytes]));
}

function encode(canvas: HTMLCanvasElement): Promise<ArrayBuffer | undefined> {
  return new Promise((resolve) => {
    canvas.toBlob((blob) => {
      if (!blob) resolve(undefined);
      else blob.arrayBuffer().then(resolve, () => resolve(undefined));
    }, "image/png");
  });
}

function canvasOf(size: Size): { canvas: HTMLCanvasElement; context: CanvasRenderingContext2D | null } {
  const canvas = document.createElement("canvas");
  canvas.width = size.width;
  canvas.height = size.height;
  const context = canvas.getContext("2d");
  if (context) {
    context.imageSmoothingEnabled = true;
    context.imageSmoothingQuality = "high";
  }
  return { canvas, context };
}

async function coverOnCanvas(png: ArrayBuffer, size: Size, mark?: (phase: PixelPhase) => void): Promise<ArrayBuffer> {
  const { canvas, context } = canvasOf(size);
  if (!context) throw new Error(CANVAS_TEXTS.unreadable);
  let source: ImageBitmap;
  try {
    source = await decode(png);
  } catch {
    throw new Error(CANVAS_TEXTS.unreadable);
  }
  mark?.("decode");
  const place = coverRectangle(source, size);
  context.drawImage(source, place.x, place.y, place.width, place.height);
  source.close();
  mark?.("draw");
  const encoded = await encode(canvas);
  if (!encoded) throw new Error(CANVAS_TEXTS.unsaved);
  mark?.("encode");
  return encoded;
}

async function overlayOnCanvas(
  png: ArrayBuffer,
  overlay: OverlayRequest,
  mark?: (phase: PixelPhase) => void,
): Promise<ArrayBuffer> {
  let picture: ImageBitmap;
  let top: ImageBitmap;
  try {
    [picture, top] = await Promise.all([decode(png), decode(dataUrlBytes(overlay.image))]);
  } catch {
    throw new Error(CANVAS_TEXTS.overlayFailed);
  }
  mark?.("decode");
  const { canvas, context } = canvasOf(picture);
  if (!context) throw new Error(CANVAS_TEXTS.overlayFailed);
  context.drawImage(picture, 0, 0);
  const place = overlayRectangle(picture, top, overlay.position, overlay.size);
  context.globalAlpha = overlay.opacity;
  context.drawImage(top, place.x, place.y, place.width, place.height);
  picture.close();
  top.close();
  mark?.("draw");
  const encoded = await encode(canvas);
  if (!encoded) throw new Error(CANVAS_TEXTS.overlayFailed);
  mark?.("encode");
  return encoded;
}

/** The page's own canvas. */
export const pageCanvas: PixelWork = { cover: coverOnCanvas, overlay: overlayOnCanvas };
