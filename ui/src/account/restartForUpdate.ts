// The one way the page restarts into a downloaded update. Work that a restart would cut short (an
// answer being written, a model downloading) makes it ask first; downloads carry on afterwards.

import { askConfirm } from "../components/dialogs";
import type { UpdateChecker } from "./updateChecker";

export interface RestartNeeds {
  checker: Pick<UpdateChecker, "restart">;
  /** Whether any chat is writing an answer. */
  answering(): boolean;
  /** Whether a model (chat, picture or video) is downloading. */
  downloading(): boolean;
  /** Keeps the running downloads so that they resume after the restart. */
  rememberDownloads(): void;
  confirm?: ((question: string, okLabel: string) => Promise<boolean>) | undefined;
}

/** What a restart would stop, or undefined when nothing is under way. */
export function restartReason(needs: Pick<RestartNeeds, "answering" | "downloading">): string | undefined {
  if (needs.answering()) return "An answer is still being written";
  if (needs.downloading()) return "A model is still downloading";
  return undefined;
}

/** The page's restart action; buttons run it through `useBusyAction` so that it runs once. */
export type RestartAction = () => Promise<void>;

export function restartAction(needs: RestartNeeds): RestartAction {
  const confirm = needs.confirm ?? askConfirm;
  return async () => {
    const reason = restartReason(needs);
    if (reason !== undefined) {
      const yes = await confirm(`${reason}. Restart now anyway? It stops when the app restarts.`, "Restart");
      if (!yes) return;
    }
    needs.rememberDownloads();
    await needs.checker.restart();
  };
}
