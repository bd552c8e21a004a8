// Texts of the answer's footer and the document preview, and when an answer counts as finished.

import type { ChatEntry } from "../engine";
import { costText } from "../models/prices";

/** Whether an answer has finished: done, or stopped by the user. */
export const isFinished = (entry: ChatEntry): boolean => entry.status === "done" || entry.status === "stopped";

/** A token count: whole below 1000, then thousands with "K" (one decimal below 10,000). */
export function formatTokens(count: number): string {
  if (count < 1000) return String(Math.round(count));
  if (count < 10_000) return `${(count / 1000).toFixed(1).replace(/\.0$/, "")}K`;
  return `${Math.round(count / 1000)}K`;
}

/** Whether the answer came from the account's hosted models. */
export function isHosted(entry: Pick<ChatEntry, "hosted" | "modelName">): boolean {
  return entry.hosted === true || (entry.modelName ?? "").endsWith(" (Hosted models)");
}

const PREVIEW_CHARS = 6000;

/** The tail of a document being written: whole up to 6000 characters, else from a line start. */
export function previewTail(text: string): string {
  if (text.length <= PREVIEW_CHARS) return text;
  const from = text.length - PREVIEW_CHARS;
  const feed = text.indexOf("\n", from - 1);
  const tail = feed >= 0 && feed + 1 < text.length ? text.slice(feed + 1) : text.slice(from);
  return "…\n" + tail;
}

export interface FooterPart {
  text: string;
  title?: string;
}

/** The footer's parts, to be joined by " · "; none for an unfinished answer. */
export function footerParts(entry: ChatEntry): FooterPart[] {
  if (entry.status === "streaming") return [{ text: "Writing…" }];
  if (entry.status !== "done" && entry.status !== "stopped") return [];
  const parts: FooterPart[] = [];
  if (entry.modelName) parts.push({ text: entry.modelName });
  if (entry.status === "stopped") parts.push({ text: "stopped" });
  if (entry.cloud && !isHosted(entry) && entry.usage) {
    parts.push({ text: `${formatTokens(entry.usage.promptTokens)} in` });
    parts.push({ text: `${formatTokens(entry.usage.completionTokens)} out` });
    if (entry.cost !== undefined) {
      let title = "Estimated from list prices";
      if (entry.usage.cacheReadTokens) {
        title += `; ${formatTokens(entry.usage.cacheReadTokens)} tokens read from the provider's cache`;
      }
      title += ". Your provider's bill is exact.";
      parts.push({ text: `≈ ${costText(entry.cost)}`, title });
    }
  }
  if (entry.historyLeftOut) {
    parts.push({
      text: `didn't see the ${entry.historyLeftOut} oldest messages`,
      title:
        "The model's context is full: it no longer sees the start of this chat. " +
        "Start a new chat, or choose a larger context in Settings → Model settings.",
    });
  }
  return parts;
}
