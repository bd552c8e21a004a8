// Where typing goes after an action that leads to writing a message (New chat, a project's "Start a
// chat", a chat over the knowledge base, picking a model, "Back to app"): into the message box, as
// in other chat apps. Otherwise the focus stays on the button that was pressed, what the user types
// is lost, and Enter presses that button again.
//
// The action asks for the focus; the message box takes it once it is shown, whether it was on the
// page already or comes with the action.

let asked = false;
const boxes = new Set<() => void>();

/** Asks the message box to take the focus now, or as soon as one is shown. */
export function focusMessageBox(): void {
  asked = true;
  for (const take of [...boxes]) take();
}

/**
 * Registers a shown message box's way of taking the focus, which answers whether it did; a request
 * made before the box was shown is answered at once. Answers the way to unregister.
 */
export function onMessageFocus(take: () => boolean): () => void {
  const answer = () => {
    if (take()) asked = false;
  };
  boxes.add(answer);
  if (asked) answer();
  return () => {
    boxes.delete(answer);
  };
}
