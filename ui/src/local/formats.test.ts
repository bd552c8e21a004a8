import { describe, expect, it } from "vitest";
import { downloadStatusText, tokenCountText } from "./formats";
import type { ModelDownload } from "./library";

function download(fields: Partial<ModelDownload>): ModelDownload {
  return {
    modelId: "m",
    state: "downloading",
    receivedBytes: 0,
    totalBytes: null,
    speedBps: 0,
    error: null,
    ...fields,
  };
}

describe("the texts of downloads, speeds, times and token counts", () => {
  it.each([
    [
      download({ receivedBytes: 3.2e9, totalBytes: 8e9, speedBps: 12.5e6 }),
      "Downloading 40% · 3.2 of 8.0 GB · 12.5 MB/s · about 6 min left",
    ],
    [download({ receivedBytes: 3.2e9, totalBytes: 8e9 }), "Downloading 40% · 3.2 of 8.0 GB · measuring speed…"],
    [download({ receivedBytes: 450e6, speedBps: 2e6 }), "Downloading 0% · 450 MB · 2.0 MB/s"],
    [download({ receivedBytes: 9e9, totalBytes: 8e9, speedBps: 400 }), "Downloading 100% · 9.0 of 8.0 GB · 1 KB/s"],
    [download({ state: "verifying" }), "Checking the downloaded file…"],
    [download({ state: "paused", receivedBytes: 1e9, totalBytes: 4e9 }), "Paused at 25% · 1.0 of 4.0 GB"],
    [download({ state: "failed", error: "The file's checksum doesn't match." }), "The file's checksum doesn't match."],
    [download({ state: "failed" }), "Download failed"],
  ])("a download reads as its status", (state, text) => {
    expect(downloadStatusText(state)).toBe(text);
  });

  it.each([
    [tokenCountText, 950, "950"],
    [tokenCountText, 1000, "1K"],
    [tokenCountText, 1250, "1.3K"],
    [tokenCountText, 12_345, "12K"],
  ] as const)("%o of %o reads %o", (format, input, text) => {
    expect(format(input)).toBe(text);
  });
});
