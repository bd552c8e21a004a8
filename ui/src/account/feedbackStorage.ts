// Problem reports and crashes through the backend: sending a report, the crash of an earlier run
// that waits for the user, and the log tail a report can carry. Outside the app there is nothing
// to read: no crash, an empty log.

import { inShell, invoke } from "../bridge";

/** A problem report as it is sent. */
export interface FeedbackReport {
  text: string;
  /** Pictures as data addresses. */
  images: string[];
  /** The label of the model chosen for the chat on screen. */
  model: string | null;
  includeLogs: boolean;
  crash: string | null;
}

export interface FeedbackStorage {
  send(report: FeedbackReport): Promise<void>;
  pendingCrash(): Promise<string | null>;
  forgetCrash(): Promise<void>;
  logs(): Promise<string>;
}

export const feedbackStorage: FeedbackStorage = {
  send: (report) => invoke<null>("feedback_send", { report }).then(() => undefined),
  pendingCrash: () => (inShell() ? invoke<string | null>("feedback_pending_crash") : Promise.resolve(null)),
  forgetCrash: () => (inShell() ? invoke<null>("feedback_forget_crash").then(() => undefined) : Promise.resolve()),
  logs: () => (inShell() ? invoke<string>("feedback_logs") : Promise.resolve("")),
};
