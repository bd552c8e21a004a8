// Recorded web answers for the web tools' tests: a transport that answers each address from a table
// the way the backend's guarded fetch would, and keeps every request it was asked for.

import type { FetchOptions, FetchTransport } from "../fetchTransport";
import type { FetchedAnswer } from "../pageText";

/** A recorded answer: a page, or the error the fetch fails with. */
export type Recorded = (Partial<FetchedAnswer> & { text: string }) | Error;

export interface RecordedWeb {
  transport: FetchTransport;
  /** The addresses asked for, in order, with their options. */
  requests: { url: string; options: FetchOptions }[];
}

/** Answers from `pages` by address; an address not in it answers 404. */
export function recordedWeb(pages: Record<string, Recorded>): RecordedWeb {
  const requests: RecordedWeb["requests"] = [];
  const transport: FetchTransport = async (url, options = {}) => {
    requests.push({ url, options });
    const page = pages[url];
    if (page instanceof Error) throw page;
    if (!page) return { url, status: 404, contentType: "text/html", text: "Not found", truncated: false };
    return { url, status: 200, contentType: "text/html; charset=utf-8", truncated: false, ...page };
  };
  return { transport, requests };
}

/** A page of the given title and paragraphs. */
export function htmlPage(title: string, ...paragraphs: string[]): string {
  return `<!doctype html><html><head><title>${title}</title></head><body><main>${paragraphs
    .map((paragraph) => `<p>${paragraph}</p>`)
    .join("")}</main></body></html>`;
}
