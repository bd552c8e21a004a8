// The moment the page has first shown content. The features' code that the first screen does not
// show loads after it, so that it does not delay that screen.

let markDrawn: () => void = () => undefined;
const drawn = new Promise<void>((resolve) => {
  markDrawn = resolve;
});

/** Settles after the frame that first shows content in the page's root; never in a page without one. */
export function firstScreenDrawn(): Promise<void> {
  return drawn;
}

/** Runs `work` after the frame that first shows content in `container`. */
export function afterFirstScreen(container: HTMLElement, work: () => void): void {
  const run = () => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(work, 0)));
  if (container.childElementCount > 0) {
    run();
    return;
  }
  const watch = new MutationObserver(() => {
    if (container.childElementCount === 0) return;
    watch.disconnect();
    run();
  });
  watch.observe(container, { childList: true });
}

/** Watches the page's root for its first content, which settles `firstScreenDrawn`. */
export function watchFirstScreen(container: HTMLElement): void {
  afterFirstScreen(container, markDrawn);
}
