// Short status messages at the foot of the window ("Copied", "Deleted").

import { InfoIcon } from "./icons";
import { Service } from "../lib/service";
import { useService } from "../lib/useService";

const SHOWN_MS = 2200;
const MOST_SHOWN = 3;

interface Toast {
  id: number;
  text: string;
}

class ToastList extends Service {
  shown: Toast[] = [];
  private lastId = 0;

  show(text: string): void {
    this.lastId += 1;
    const toast = { id: this.lastId, text };
    this.shown = [...this.shown, toast].slice(-MOST_SHOWN);
    this.changed();
    setTimeout(() => this.hide(toast.id), SHOWN_MS);
  }

  private hide(id: number): void {
    if (!this.shown.some((toast) => toast.id === id)) return;
    this.shown = this.shown.filter((toast) => toast.id !== id);
    this.changed();
  }
}

const toasts = new ToastList();

/** Shows `text` at the foot of the window for a little while; the three newest are shown. */
export function showToast(text: string): void {
  toasts.show(text);
}

/** The place where the toasts appear; the App root renders it once. */
export function Toasts() {
  useService(toasts);
  return (
    <div className="toasts" role="status" aria-live="polite">
      {toasts.shown.map((toast) => (
        <div key={toast.id} className="toast">
          <InfoIcon /> {toast.text}
        </div>
      ))}
    </div>
  );
}
