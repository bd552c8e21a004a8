// The examples the message box's placeholder types while the box is idle and empty. They are
// written straight into the box's placeholder: a change of a few letters then costs the page one
// small repaint, not a render of the whole message box twenty times a second.

import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";
import { EXAMPLE_TIMING, REDUCED_MOTION_TIMING, exampleAt, placeholderWithExample } from "./rules";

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
    const started = Date.now();
    let shown = element.placeholder;
    const timer = setInterval(
      () => {
        // A page being torn down (the test runner's, when a file ends) has no document any more.
        if (typeof document === "undefined") {
          clearInterval(timer);
          return;
        }
        const next = placeholderWithExample(placeholder, exampleAt(Date.now() - started, reduced));
        if (next === shown) return;
        shown = next;
        element.placeholder = next;
      },
      reduced ? REDUCED_MOTION_TIMING.refreshMs : EXAMPLE_TIMING.refreshMs,
    );
    return () => {
      clearInterval(timer);
      element.placeholder = own.current;
    };
  }, [box, placeholder, active]);
}
