// The texts the model views share for downloads, speeds, times and token counts.

import type { ModelDownload } from "./library";
import { storageSize } from "./diskUsage";

function withoutGB(size: string): string {
  return size.endsWith(" GB") ? size.slice(0, -" GB".length) : size;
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

/** Bytes a second as "12.5 MB/s" or "340 KB/s". */
export function speedText(bytesPerSecond: number): string {
  if (bytesPerSecond >= 1_000_000) return `${(bytesPerSecond / 1_000_000).toFixed(1)} MB/s`;
  return `${Math.max(1, Math.round(bytesPerSecond / 1000))} KB/s`;
}

/** What a download is doing, in one line; empty for a state with nothing to show. */
export function downloadStatusText(download: ModelDownload): string {
  const total = download.totalBytes;
  const received = download.receivedBytes;
  const percent = total ? Math.min(100, Math.floor((received / total) * 100)) : 0;
  const amount = total ? `${withoutGB(storageSize(received))} of ${storageSize(total)}` : storageSize(received);
  switch (download.state) {
    case "downloading": {
      if (download.speedBps === 0) return `Downloading ${percent}% · ${amount} · measuring speed…`;
      const left = total ? timeLeftText((total - received) / download.speedBps) : "";
      const status = `Downloading ${percent}% · ${amount} · ${speedText(download.speedBps)}`;
      return left === "" ? status : `${status} · ${left}`;
    }
    case "verifying":
      return "Checking the downloaded file…";
    case "paused":
      return `Paused at ${percent}% · ${amount}`;
    case "failed":
      return download.error || "Download failed";
    default:
      return "";
  }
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

/** Time taken so far: "4.2 s", "42 s", "3 min 5 s", "1 h 4 min". */
export function elapsedText(seconds: number): string {
  if (seconds < 10) return `${Math.max(0.1, seconds).toFixed(1)} s`;
  const whole = Math.round(seconds);
  if (whole < 60) return `${whole} s`;
  if (whole < 3600) {
    const minutes = Math.floor(whole / 60);
    const rest = whole % 60;
    return rest === 0 ? `${minutes} min` : `${minutes} min ${rest} s`;
  }
  const minutes = Math.round(seconds / 60);
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `${hours} h` : `${hours} h ${rest} min`;
}

/** A token count: "950", "1.3K", "12K". */
export function tokenCountText(tokens: number): string {
  if (tokens < 1000) return String(tokens);
  if (tokens < 10_000) return `${(tokens / 1000).toFixed(1).replace(/\.0$/, "")}K`;
  return `${Math.round(tokens / 1000)}K`;
}
