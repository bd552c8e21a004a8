// Where typing goes after an action that leads to writing a message (New chat, a project's "Start a
// chat", a chat over the knowledge base, picking a model, "Back to app"): into the message box, as
// in other chat apps. Otherwise the focus stays on the button that was pressed, what the user types
// is lost, and Enter presses that button again.
//
// The action asks for the focus; the message box takes it once it is shown, whether it was on the
// page already or comes with the action (a new chat's box replaces the old one).

let asked = false;
const boxes = new Set<() => void>();

/** Asks the message box to take the focus now, or as soon as one is shown. */
export function focusMessageBox(): void {
  asked = true;
  for (const take of [...boxes]) take();
}

/**
 * Registers a shown message box's way of trying to take the focus; a request made before the box
 * was shown is tried at once. Answers the way to unregister.
 */
export function onMessageFocus(take: () => void): () => void {
  boxes.add(take);
  if (asked) take();
  return () => {
    boxes.delete(take);
  };
}

/** A message box has the focus: the request is answered, and a box shown later leaves it be. */
export function messageFocusTaken(): void {
  asked = false;
}
