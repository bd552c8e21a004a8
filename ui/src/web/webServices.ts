// The web as the chat engine takes it: the search of a turn (the user's SearXNG server when one is
// set, else the built-in search), the web tools, looking a message's links up, and package lookups.

import type { PackageInfo, SearchFunction, WebServices } from "../chat";
import { addressRefusal } from "./browserPanel";
import { BuiltInSearch } from "./builtInSearch";
import type { EngineRunner, Renderer } from "./fetchTransport";
import { findLinks } from "./links";
import { lookupPackage } from "./packages";
import { searxngSearch } from "./searxng";
import { engineBases, registryBases } from "./webBases";
import { webLookup, type Search } from "./webReading";
import { pageBudgets, WebTools } from "./webTools";
import type { WebSettingsValue } from "./webSettings";

export interface WebBindings {
  render?: Renderer | undefined;
  runEngine: EngineRunner;
  /** The interface's language tag. */
  language?: string | undefined;
}

/** The web services over the saved web-search settings (read at each turn). */
export function webServices(settings: { current: WebSettingsValue | undefined }, bindings: WebBindings): WebServices {
  const builtIn = new BuiltInSearch(bindings.runEngine, { bases: engineBases(), language: bindings.language });
  const registries = registryBases();
  const asSearch = (search: SearchFunction | undefined): Search | undefined => search as unknown as Search | undefined;

  const search = (): Search => {
    const base = settings.current?.searxngUrl;
    // The guarded fetch adds the server's token itself; the page never holds it.
    if (base) return (query, options) => searxngSearch(base, query, { signal: options?.signal, limit: options?.limit });
    return (query, options) => builtIn.search(query, { signal: options?.signal, limit: options?.limit });
  };

  return {
    search,
    toolSet: (input) =>
      new WebTools({
        search: asSearch(input.search),
        question: input.question,
        earlierLinks: input.earlierLinks,
        render: bindings.render,
        maxChars: input.maxChars,
        listChars: input.listChars,
        preapproved: input.preapproved,
        check: addressRefusal,
        registries,
        onFound: input.onFound,
      }),
    findLinks: (text) => findLinks(text),
    fetchResults: async (question, signal) => {
      const read = await webLookup(question, { signal, render: bindings.render, search: search() });
      return { text: read.text, sources: read.sources };
    },
    pageBudgets,
    packages: async (name): Promise<PackageInfo[]> => lookupPackage(name, { registries }),
  };
}
