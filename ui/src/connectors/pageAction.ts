// The Connectors page keeps the failure of the last change the user made on it, and every card and
// form on the page runs its changes through the page's keeper: the sentence shows on this page
// only, and goes when the page is left.

import { createContext, useContext } from "react";
import type { Attempt } from "../components/useActionError";
import type { Outcome } from "./store";
import type { Probe } from "./types";

export const PageAttempt = createContext<Attempt | undefined>(undefined);

/** The page's keeper of a change's failure; a card outside the page has none to show it in. */
export function usePageAttempt(): Attempt {
  const attempt = useContext(PageAttempt);
  if (attempt === undefined) throw new Error("A connector card was shown outside the Connectors page.");
  return attempt;
}

/** Runs a server check through `attempt` and hands what it found to `found`. */
export function attemptCheck(
  attempt: Attempt,
  check: () => Promise<Outcome<Probe>>,
  found: (probe: Probe) => void,
): Promise<boolean> {
  return attempt(async () => {
    const outcome = await check();
    if ("failure" in outcome) return outcome.failure;
    found(outcome.value);
    return undefined;
  });
}
