// The texts the model views share for downloads and token counts; their sizes, speeds and times
// are written as everywhere else on the page (lib/format).

import { bytesText, speedText, timeLeftText } from "../lib/format";
import type { ModelDownload } from "./library";

function withoutGB(size: string): string {
  return size.endsWith(" GB") ? size.slice(0, -" GB".length) : size;
}

/** What a download is doing, in one line; empty for a state with nothing to show. */
export function downloadStatusText(download: ModelDownload): string {
  const total = download.totalBytes;
  const received = download.receivedBytes;
  const percent = total ? Math.min(100, Math.floor((received / total) * 100)) : 0;
  const amount = total ? `${withoutGB(bytesText(received))} of ${bytesText(total)}` : bytesText(received);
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

/** A token count: "950", "1.3K", "12K". */
export function tokenCountText(tokens: number): string {
  if (tokens < 1000) return String(tokens);
  if (tokens < 10_000) return `${(tokens / 1000).toFixed(1).replace(/\.0$/, "")}K`;
  return `${Math.round(tokens / 1000)}K`;
}
