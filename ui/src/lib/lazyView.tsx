// A view whose code comes in a chunk of its own, so that the chunk that boots the page does not
// carry it. The chunk loads the first time the view is drawn, or earlier through `load` (the page
// calls it once its first screen is drawn), and a view drawn after that shows at once, with no
// empty first frame.

import { lazy, Suspense, useState, type ComponentType, type ReactNode } from "react";

export interface LazyView<P> {
  (props: P): ReactNode;
  /** Starts loading the view's code on the first call; later calls share it. */
  load(): Promise<unknown>;
}

// Every view load started so far, settled or not.
const started: Array<Promise<unknown>> = [];

/** Settles once every view load started so far has, so that nothing that waits on it ends mid-load. */
export async function viewLoadsSettled(): Promise<void> {
  await Promise.allSettled(started);
}

export function lazyView<P extends object>(importer: () => Promise<ComponentType<P>>): LazyView<P> {
  let loaded: ComponentType<P> | undefined;
  let pending: Promise<ComponentType<P>> | undefined;
  const load = () => {
    if (pending) return pending;
    pending = importer().then((view) => {
      loaded = view;
      return view;
    });
    started.push(pending);
    return pending;
  };
  const Waiting = lazy(async () => ({ default: await load() }));
  function View(props: P) {
    // Each drawing keeps the way it started, so that the view is not made anew once its code is in.
    const [ready] = useState(() => loaded);
    if (ready) {
      const Ready = ready;
      return <Ready {...props} />;
    }
    return (
      <Suspense fallback={null}>
        <Waiting {...props} />
      </Suspense>
    );
  }
  return Object.assign(View, { load });
}
