import { useCallback, useRef, useState } from "react";

/**
 * A single-flight action: `run(action)` starts the action unless one started through the same
 * hook is still running, so a double click acts once. `busy` is true until the action settles,
 * also when it fails (the action handles its own failure).
 */
export function useBusyAction(): [boolean, (action: () => Promise<unknown>) => void] {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const run = useCallback((action: () => Promise<unknown>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    let settled: Promise<unknown>;
    try {
      settled = Promise.resolve(action());
    } catch (error) {
      settled = Promise.reject(error);
    }
    settled
      .catch((error: unknown) => console.error("A busy action failed:", error))
      .finally(() => {
        running.current = false;
        setBusy(false);
      });
  }, []);
  return [busy, run];
}
