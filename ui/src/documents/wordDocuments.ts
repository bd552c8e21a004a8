// The Word file model, its font metrics and its PDF layout, as one chunk loaded on first use.

export { HEADERS_PROBLEM, hasHeadersOrFooters, NumberingCounters, tabLayout, wordPdfDefinition } from "./word/layout";
export { labelRunProps, loadWord, NO_BODY, NOT_A_WORD_DOCUMENT } from "./word/load";
export type { Piece, RunProps, ParagraphProps, WordFile, WordItem, WordParagraph, WordTable } from "./word/load";
export { createMetrics, family, segments, wordMetrics } from "./word/metrics";
export type { Face, Metrics } from "./word/metrics";
export * from "./word/xml";
