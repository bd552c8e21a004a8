import { useCallback, useRef, useState } from "react";

/** Runs an action that answers its failure's sentence, and answers whether it succeeded. */
export type Attempt = (action: () => Promise<string | undefined>) => Promise<boolean>;

/**
 * The failure of the last action a view started, held by that view: it shows beside what the user
 * did and goes when the view goes, never on another page. `attempt(action)` runs an action that
 * answers its failure's sentence (undefined when it succeeded), keeps that sentence, and answers
 * whether the action succeeded.
 */
export function useActionError(): [string | undefined, Attempt] {
  const [error, setError] = useState<string | undefined>(undefined);
  // Only the attempt started last may set the sentence: an older one that ends after it would
  // otherwise show a failure (or clear one) that no longer describes what the user sees.
  const latest = useRef(0);
  const attempt = useCallback(async (action: () => Promise<string | undefined>) => {
    const number = ++latest.current;
    setError(undefined);
    const sentence = await action();
    if (number === latest.current) setError(sentence);
    return sentence === undefined;
  }, []);
  return [error, attempt];
}
