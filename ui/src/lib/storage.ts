// The page's own settings live in local storage. Storage can be missing or refuse access (a
// private window, a full quota); the page must not fail because of it, so a failed read counts as
// "nothing stored" and a failed write is dropped.

/** The stored text under `key`, or null when nothing is stored or storage cannot be read. */
export function readStored(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Stores `value` under `key`; a failure is ignored (the value then lasts only for this run). */
export function writeStored(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // Nothing to do: the caller keeps its value in memory.
  }
}

export function removeStored(key: string): void {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    // As with writes: the key simply stays.
  }
}

/** The stored JSON value under `key`, or undefined when it is missing or not JSON. */
export function readStoredJson(key: string): unknown {
  const text = readStored(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}
