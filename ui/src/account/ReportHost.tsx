// Where the problem-report dialog appears; the App root renders it once. The dialog's chunk is
// loaded by `openReport` before the dialog shows, so it draws at once.

import { lazy, Suspense } from "react";
import { useService } from "../lib/useService";
import type { FeedbackStorage } from "./feedbackStorage";
import { loadReportDialog, REPORT_SENT, reports } from "./report";

const ReportDialog = lazy(() => loadReportDialog().then((module) => ({ default: module.ReportDialog })));

export interface ReportHostProps {
  storage: FeedbackStorage;
  model: () => string | undefined;
  pickPictures: () => Promise<string[]>;
  /** Shows the short notice after sending. */
  notice: (text: string) => void;
}

export function ReportHost({ storage, model, pickPictures, notice }: ReportHostProps) {
  useService(reports);
  const start = reports.shown;
  if (start === undefined) return null;
  return (
    <Suspense fallback={null}>
      <ReportDialog
        start={start}
        storage={storage}
        model={model}
        pickPictures={pickPictures}
        onClose={() => reports.close()}
        onSent={() => notice(REPORT_SENT)}
      />
    </Suspense>
  );
}
