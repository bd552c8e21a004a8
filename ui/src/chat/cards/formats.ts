// How the cards write durations, sizes and rates.

/** A duration: "4.2 s", "42 s", "3 min 5 s", "1 h 20 min". */
export function formatDuration(seconds: number): string {
  // Each format is chosen by the value rounded as that format writes it, so that 9.96 s reads
  // "10 s" rather than "10.0 s", and 59.6 s "1 min" rather than "60 s".
  const tenths = Math.round(seconds * 10) / 10;
  if (tenths < 10) return `${Math.max(0.1, tenths).toFixed(1)} s`;
  const whole = Math.round(seconds);
  if (whole < 60) return `${whole} s`;
  if (whole < 3600) {
    const minutes = Math.floor(whole / 60);
    const rest = whole % 60;
    return rest === 0 ? `${minutes} min` : `${minutes} min ${rest} s`;
  }
  const totalMinutes = Math.round(seconds / 60);
  const hours = Math.floor(totalMinutes / 60);
  const minutes = totalMinutes % 60;
  return minutes === 0 ? `${hours} h` : `${hours} h ${minutes} min`;
}

/** A size in decimal units: "812 B", "48 KB", "3 MB", "1.2 GB", "12 GB". */
export function formatSize(bytes: number): string {
  if (bytes >= 1e10) return `${Math.round(bytes / 1e9)} GB`;
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  if (bytes >= 1e3) return `${Math.round(bytes / 1e3)} KB`;
  return `${Math.round(bytes)} B`;
}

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
