// A message written while its local model is still starting: held here, and sent as soon as the
// model is ready.

export interface SendOptions {
  web: boolean;
  thinking: boolean;
  attachments: unknown[];
}

export interface PendingSend {
  text: string;
  opts: SendOptions;
  /** The model's display name. */
  model: string;
  /** The local model being started. */
  modelId: string;
  /** The chat that was active when the message was written. */
  chatId: string | null;
  /** A regeneration (no text) or an edit of the last message (its new text). */
  redo?: { text?: string };
  /** Why the model did not start. */
  failed?: string;
  /** The model was seen starting. */
  loadSeen?: boolean;
}

/** The note below the thread while a message waits for its model, or once that model failed. */
export function PendingNote({ pending, onDismiss }: { pending: PendingSend; onDismiss: () => void }) {
  if (pending.failed === undefined) {
    return (
      <p className="pending-note" role="status">
        Loading {pending.model}… your message sends as soon as it's ready.
      </p>
    );
  }
  return (
    <p className="pending-note failed" role="alert">
      {pending.model} didn't start: {pending.failed}. Your message wasn't sent: “{pending.text}”{" "}
      <button type="button" className="small-btn ghost" onClick={onDismiss}>
        Dismiss
      </button>
    </p>
  );
}
