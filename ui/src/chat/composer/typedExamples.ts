// The examples the message box's placeholder types while the box is idle and empty. They are
// written straight into the box's placeholder: a change of a few letters then costs the page one
// small repaint, not a render of the whole message box twenty times a second.

import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";
import { EXAMPLE_TIMING, REDUCED_MOTION_TIMING, exampleAt, placeholderWithExample } from "./rules";

/** The most readings skipped before the timer wakes anyway. */
const LOOK_AHEAD = 256;

function prefersReducedMotion(): boolean {
  return globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
}

/** While `active`, types the examples into `box`'s placeholder after `placeholder`; then puts it back. */
export function useTypedExamples(
  box: RefObject<HTMLTextAreaElement | null>,
  placeholder: string,
  active: boolean,
): void {
  // The placeholder the box shows once the examples stop: the latest one, also when the same
  // render that stops them gives a new one (React has written it before the examples end).
  const own = useRef(placeholder);
  useLayoutEffect(() => {
    own.current = placeholder;
  }, [placeholder]);
  useEffect(() => {
    const element = box.current;
    if (!active || !element) return;
    const reduced = prefersReducedMotion();
    const refreshMs = reduced ? REDUCED_MOTION_TIMING.refreshMs : EXAMPLE_TIMING.refreshMs;
    const started = Date.now();
    const textAt = (elapsed: number) => placeholderWithExample(placeholder, exampleAt(elapsed, reduced));
    let shown = element.placeholder;
    let tick = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    // The examples are read every refreshMs from the start, as a steady timer would read them, but
    // the timer wakes only for the readings that change what the box shows (none while an example
    // is held or between two).
    const wake = () => {
      do tick += 1;
      while (tick % LOOK_AHEAD !== 0 && textAt(tick * refreshMs) === shown);
      timer = setTimeout(show, Math.max(0, started + tick * refreshMs - Date.now()));
    };
    const show = () => {
      // A page being torn down (the test runner's, when a file ends) has no document any more.
      if (typeof document === "undefined") return;
      const next = textAt(Date.now() - started);
      if (next !== shown) {
        shown = next;
        element.placeholder = next;
      }
      wake();
    };
    wake();
    return () => {
      clearTimeout(timer);
      element.placeholder = own.current;
    };
  }, [box, placeholder, active]);
}
