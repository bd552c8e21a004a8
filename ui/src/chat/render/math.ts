// Typeset math, cached across the page: every streamed piece draws every math view again, so the
// same TeX is typeset once. Failures are cached too and not retried for the same TeX.

import type katex from "katex";

type Katex = typeof katex;

const MAX_ENTRIES = 2000;
const cache = new Map<string, string | null>();

/** KaTeX's markup for the TeX, or undefined when KaTeX cannot typeset it. */
export function typeset(typesetter: Katex, tex: string, display: boolean): string | undefined {
  const key = (display ? "D" : "I") + tex;
  const cached = cache.get(key);
  if (cached !== undefined) return cached ?? undefined;
  let markup: string | null;
  try {
    markup = typesetter.renderToString(tex, {
      displayMode: display,
      throwOnError: true,
      trust: false,
      strict: "ignore",
      output: "htmlAndMathml",
      maxSize: 20,
      maxExpand: 500,
    });
  } catch {
    // Parse errors and TeX too deep for KaTeX's own recursion both end here; the Unicode
    // fallback is shown instead.
    markup = null;
  }
  if (cache.size > MAX_ENTRIES) cache.clear();
  cache.set(key, markup);
  return markup ?? undefined;
}
