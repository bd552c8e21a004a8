// The three large rendering libraries are fetched on demand, each into its own chunk, and each at
// most once per page: a failed load stays failed until the page reloads, and the plain fallbacks
// remain in place.

import { useEffect, useState } from "react";
import type { HLJSApi } from "highlight.js";
import type { Mermaid } from "mermaid";

type Katex = typeof import("katex").default;

export interface LazyModule<T> {
  /** The module once it has loaded. */
  loaded(): T | undefined;
  /** Starts the load on first call; later calls share it. */
  load(): Promise<T>;
}

export function lazyModule<T>(importer: () => Promise<T>): LazyModule<T> {
  let pending: Promise<T> | undefined;
  let module: T | undefined;
  return {
    loaded: () => module,
    load() {
      pending ??= importer().then((loaded) => {
        module = loaded;
        return loaded;
      });
      return pending;
    },
  };
}

/** KaTeX with its style sheet and the mhchem chemistry extension. */
export const mathTypesetter: LazyModule<Katex> = lazyModule(async () => {
  const [katex] = await Promise.all([import("katex"), import("katex/dist/katex.min.css")]);
  await import("katex/contrib/mhchem");
  return katex.default;
});

const LANGUAGES = {
  javascript: () => import("highlight.js/lib/languages/javascript"),
  typescript: () => import("highlight.js/lib/languages/typescript"),
  python: () => import("highlight.js/lib/languages/python"),
  csharp: () => import("highlight.js/lib/languages/csharp"),
  java: () => import("highlight.js/lib/languages/java"),
  cpp: () => import("highlight.js/lib/languages/cpp"),
  c: () => import("highlight.js/lib/languages/c"),
  go: () => import("highlight.js/lib/languages/go"),
  rust: () => import("highlight.js/lib/languages/rust"),
  bash: () => import("highlight.js/lib/languages/bash"),
  powershell: () => import("highlight.js/lib/languages/powershell"),
  json: () => import("highlight.js/lib/languages/json"),
  xml: () => import("highlight.js/lib/languages/xml"),
  css: () => import("highlight.js/lib/languages/css"),
  sql: () => import("highlight.js/lib/languages/sql"),
  yaml: () => import("highlight.js/lib/languages/yaml"),
  php: () => import("highlight.js/lib/languages/php"),
  ruby: () => import("highlight.js/lib/languages/ruby"),
  kotlin: () => import("highlight.js/lib/languages/kotlin"),
  swift: () => import("highlight.js/lib/languages/swift"),
  diff: () => import("highlight.js/lib/languages/diff"),
};

const EXTRA_ALIASES: Record<string, string[]> = {
  bash: ["sh", "shell", "zsh", "console"],
  xml: ["html", "svg"],
  csharp: ["c#", "cs", "dotnet"],
  powershell: ["ps", "ps1", "pwsh"],
};

/** The highlight.js core with the languages answers use most, by name and alias. */
export const highlighter: LazyModule<HLJSApi> = lazyModule(async () => {
  const hljs = (await import("highlight.js/lib/core")).default;
  const names = Object.keys(LANGUAGES) as (keyof typeof LANGUAGES)[];
  const definitions = await Promise.all(names.map((name) => LANGUAGES[name]()));
  names.forEach((name, k) => hljs.registerLanguage(name, definitions[k]!.default));
  for (const [languageName, aliases] of Object.entries(EXTRA_ALIASES)) hljs.registerAliases(aliases, { languageName });
  return hljs;
});

/** The diagram library; never preloaded. */
export const diagrams: LazyModule<Mermaid> = lazyModule(async () => (await import("mermaid")).default);

/**
 * Starts loading the math typesetter and the highlighter `delay` ms after boot, so that the first
 * answer does not wait for them. Failures are ignored: the fallbacks stay.
 */
export function preloadRenderers(delay = 3000): void {
  setTimeout(() => {
    mathTypesetter.load().catch(() => {});
    highlighter.load().catch(() => {});
  }, delay);
}

/**
 * The module when it has loaded; otherwise, when `wanted`, starts `load` and draws the component
 * again once it resolves. A result that arrives after the component is gone is dropped, and a
 * failure leaves the fallback in place.
 */
export function useLazyModule<T>(loaded: T | undefined, load: () => Promise<T>, wanted: boolean): T | undefined {
  const [, setArrived] = useState(0);
  useEffect(() => {
    if (loaded !== undefined || !wanted) return;
    let present = true;
    load().then(
      () => {
        if (present) setArrived((count) => count + 1);
      },
      () => {},
    );
    return () => {
      present = false;
    };
  }, [loaded, load, wanted]);
  return loaded;
}
