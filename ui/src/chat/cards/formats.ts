// How the cards write rates, video lengths and formats; durations and sizes are the page's own
// (lib/format).

/** Frames per second: whole from 10 up, one decimal from 1 up, two significant digits below. */
export function formatRate(rate: number): string {
  if (rate >= 10) return String(Math.round(rate));
  if (rate >= 1) return rate.toFixed(1);
  return String(Number(rate.toPrecision(2)));
}

/** A video's length in seconds, to one decimal. */
export function videoLength(frames: number, fps: number): string {
  return String(Math.round(((frames - 1) / fps) * 10) / 10);
}

export const FORMAT_LABELS = {
  pdf: "PDF",
  docx: "Word document",
  xlsx: "Excel workbook",
  csv: "CSV",
  pptx: "PowerPoint",
} as const;
