// What the chat views use of the page: its links, failure sentences, time stamps and toasts, and
// the pictures a problem report may take from the attachment picker.

import { openReport } from "../account";
import { dropUnknownCitations, linkSourceMentions, renumberCitations, type ChatHost } from "../chat";
import { showToast } from "../components/toasts";
import { MAX_MEMORY, answerViews } from "../data";
import { AttachmentChip, attachmentFiles, documentFiles } from "../documents";
import { errorText, localTimes } from "../lib/errors";
import { productName } from "../lib/product";
import { openExternal } from "../lib/shellActions";
import { ChangeSetSummary, projectAnswerViews } from "../projects";

// What the chat views use of the page: its links, failure sentences, time stamps and toasts, the
// chat engine's citation functions, and the neighbouring features' attachments, made documents,
// memory limit and the views of the data tools' results. The same object on every drawing.
export const chatHost: Partial<ChatHost> = {
  openExternal,
  errorText,
  localTimes,
  showToast,
  productName,
  citations: { drop: dropUnknownCitations, renumber: renumberCitations, linkMentions: linkSourceMentions },
  views: { AttachmentChip, ...answerViews, ...projectAnswerViews, ChangeSetSummary },
  attachments: attachmentFiles,
  documents: documentFiles,
  memoryLimit: MAX_MEMORY,
  openFeedback: (text) => openReport(undefined, text),
};

// The pictures the attachment picker gives, for a problem report: those that could be read.
export async function pickReportPictures(): Promise<string[]> {
  const picked = await attachmentFiles.pick();
  return picked.flatMap((file) =>
    file.kind === "image" && file.error === undefined && typeof file.image === "string" ? [file.image] : [],
  );
}
