import type { KeyboardEvent } from "react";

/**
 * A key in a field that renames something in place: Enter keeps the typed name, Escape drops it,
 * and `finish` is told which. Other keys type as usual.
 */
export function nameFieldKey(event: KeyboardEvent, finish: (keep: boolean) => void): void {
  if (event.key === "Enter") {
    event.preventDefault();
    finish(true);
  } else if (event.key === "Escape") {
    event.preventDefault();
    finish(false);
  }
}
