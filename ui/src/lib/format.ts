// How the page writes durations and byte counts. Every view that shows one takes its form from
// here, so that the same figure never reads two ways in two places.

/**
 * A duration: "4.2 s" below ten seconds (at least 0.1 s), "42 s" below a minute, "3 min 5 s"
 * below an hour, else "1 h 20 min"; a zero second or minute part is left out. The tenths apply to
 * the time itself, so 9.96 s reads "10.0 s"; the later forms go by the rounded seconds, so 59.6 s
 * reads "1 min".
 */
export function durationText(seconds: number): string {
  if (seconds < 10) return `${Math.max(0.1, seconds).toFixed(1)} s`;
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

/** A duration as an estimate shows it: whole seconds below 90 s (at least 1 s), else whole minutes. */
export function roundedDurationText(seconds: number): string {
  return seconds < 90 ? `${Math.max(1, Math.round(seconds))} s` : `${Math.round(seconds / 60)} min`;
}

/** Seconds left as "about 6 min left"; empty when there is nothing sensible to say. */
export function timeLeftText(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "";
  if (seconds < 60) return `about ${Math.max(1, Math.round(seconds))} s left`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `about ${minutes} min left`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `about ${hours} h left` : `about ${hours} h ${rest} min left`;
}

/** A duration in words: "under a minute", "about 12 minutes", "about 1½ hours". */
export function durationWords(seconds: number): string {
  if (seconds < 45) return "under a minute";
  if (seconds < 90) return "about a minute";
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `about ${minutes} minutes`;
  const hours = Math.round((seconds / 3600) * 2) / 2;
  if (hours === 1) return "about 1 hour";
  return `about ${String(hours).replace(".5", "½")} hours`;
}

/**
 * A byte count in decimal units, the number rounded to a whole: "812 B", "48 KB", "3 MB", "12 GB";
 * below 10 GB the gigabytes keep one decimal ("1.2 GB").
 */
export function bytesText(bytes: number): string {
  if (bytes >= 1e9) {
    const gigabytes = bytes / 1e9;
    return `${gigabytes < 10 ? gigabytes.toFixed(1) : String(Math.round(gigabytes))} GB`;
  }
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  if (bytes >= 1e3) return `${Math.round(bytes / 1e3)} KB`;
  return `${Math.round(bytes)} B`;
}

/**
 * A byte count in binary units (a KB is 1024 bytes), as attached files show it: whole B, KB or MB,
 * and GB with one decimal below 10 GB ("512 B", "2 KB", "3.3 GB", "12 GB").
 */
export function binaryBytesText(bytes: number): string {
  let value = bytes;
  for (const unit of ["B", "KB", "MB"]) {
    if (value < 1024) return `${Math.round(value)} ${unit}`;
    value /= 1024;
  }
  return value < 10 ? `${value.toFixed(1)} GB` : `${Math.round(value)} GB`;
}

/**
 * A byte count in binary units with one decimal, as listings of a repository's files show it:
 * "512 B", "1.5 KB", "2.0 MB".
 */
export function binaryBytesTenthsText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

/** Bytes a second as "12.5 MB/s" or "340 KB/s" (at least 1 KB/s). */
export function speedText(bytesPerSecond: number): string {
  if (bytesPerSecond >= 1_000_000) return `${(bytesPerSecond / 1_000_000).toFixed(1)} MB/s`;
  return `${Math.max(1, Math.round(bytesPerSecond / 1000))} KB/s`;
}
