// Only under WebDriver automation: lets the end-to-end suite and the benchmarks draw an answer in
// the real window, as the chat column draws it, and time each redrawing.

import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import type { ChatEntry } from "./engine";
import { ChatEntryView } from "./entry";
import { highlighter, mathTypesetter } from "./render";

export interface AnswerProbe {
  /** Draws `text` as an answer (streaming or finished) and answers the milliseconds it took. */
  show(text: string, streaming: boolean): number;
  /** Waits until the math typesetter and the highlighter have loaded. */
  ready(): Promise<void>;
  clear(): void;
}

declare global {
  var __talvoriaAnswer: AnswerProbe | undefined;
}

export function installAnswerProbe(): void {
  if (Object.getOwnPropertyDescriptor(globalThis, "__talvoriaAnswer") !== undefined) return;
  const holder = document.createElement("div");
  holder.id = "answer-probe";
  holder.style.cssText = "position:fixed;inset:0;overflow:auto;padding:16px 24px;background:var(--bg,#fff);z-index:10";
  const root = createRoot(holder);
  const turn = { latest: true, canRedo: true, onRegenerate() {}, onEdit() {} };

  const probe: AnswerProbe = {
    show(text, streaming) {
      // Inside the main panel, where the chat column draws: the panel holds it as it holds the column.
      if (!holder.isConnected) (document.querySelector(".main") ?? document.body).append(holder);
      const entry: ChatEntry = {
        id: 1,
        role: "assistant",
        status: streaming ? "streaming" : "done",
        display: text,
        content: text,
        modelName: "Probe model",
      };
      const started = performance.now();
      flushSync(() => root.render(<ChatEntryView entry={entry} turn={turn} onDecide={() => {}} onAnswer={() => {}} />));
      return performance.now() - started;
    },
    async ready() {
      await Promise.all([mathTypesetter.load(), highlighter.load()]);
    },
    clear() {
      flushSync(() => root.render(null));
      holder.remove();
    },
  };
  Object.defineProperty(globalThis, "__talvoriaAnswer", {
    value: Object.freeze(probe),
    writable: false,
    configurable: false,
  });
}
