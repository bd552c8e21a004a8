// The page's long-lived services are plain objects whose fields the views read. Each keeps a
// change counter and a set of listeners; a view subscribes through `useService` and redraws when
// the counter moves.

export type Listener = () => void;

/** Anything a view can follow: a change counter and a subscription. */
export interface Observable {
  readonly version: number;
  subscribe(listener: Listener): () => void;
}

export class Service implements Observable {
  private changes = 0;
  private readonly listeners = new Set<Listener>();

  get version(): number {
    return this.changes;
  }

  subscribe(listener: Listener): () => void {
    // Wrapped so that one function subscribed twice is unsubscribed once per call.
    const entry: Listener = () => listener();
    this.listeners.add(entry);
    return () => {
      this.listeners.delete(entry);
    };
  }

  /** Moves the change counter and tells every listener. */
  protected changed(): void {
    this.changes += 1;
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch (error) {
        console.error("A service listener failed:", error);
      }
    }
  }
}
