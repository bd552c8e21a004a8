// The problem-report dialog's state, one for the page: whether it is open and what it opened
// with. `openReport` takes a screenshot of the page first; the dialog and the screenshot library
// come in a chunk of their own, loaded the first time a report is opened.

import { Service } from "../lib/service";

/** The short notice once a report is sent. */
export const REPORT_SENT = "Report sent. Thank you";

/** What the dialog starts with. */
export interface ReportStart {
  /** Pictures as data addresses: the screenshot, when one could be taken. */
  images: string[];
  /** The crash of an earlier run that goes with the report. */
  crash: string | undefined;
  /** A description to start from. */
  text: string | undefined;
  /** Whether the first picture is the page's screenshot. */
  screenshot: boolean;
}

export function loadReportDialog(): Promise<typeof import("./ReportDialog")> {
  return import("./ReportDialog");
}

export class ReportState extends Service {
  shown: ReportStart | undefined = undefined;
  private capturing = false;
  // What had the focus when the report was asked for: it gets the focus back when the dialog closes.
  private opener: HTMLElement | undefined = undefined;

  constructor(private readonly capture: () => Promise<string | undefined> = defaultCapture) {
    super();
  }

  /** Opens the dialog; false when it is open already or a screenshot is being taken. */
  async open(crash?: string, text?: string): Promise<boolean> {
    if (this.shown !== undefined || this.capturing) return false;
    this.capturing = true;
    const focused = typeof document === "undefined" ? null : document.activeElement;
    this.opener = focused instanceof HTMLElement && focused !== document.body ? focused : undefined;
    let picture: string | undefined;
    try {
      picture = await this.capture();
    } catch {
      picture = undefined;
    } finally {
      this.capturing = false;
    }
    this.shown = {
      images: picture === undefined ? [] : [picture],
      crash,
      text,
      screenshot: picture !== undefined,
    };
    this.changed();
    return true;
  }

  close(): void {
    if (this.shown === undefined) return;
    this.shown = undefined;
    this.changed();
    const opener = this.opener;
    this.opener = undefined;
    if (opener?.isConnected) opener.focus();
  }
}

async function defaultCapture(): Promise<string | undefined> {
  const dialog = await loadReportDialog();
  return dialog.takeScreenshot();
}

/** The page's one report dialog. */
export const reports = new ReportState();

/** Opens the problem-report dialog with a screenshot of the page; false when it can't open now. */
export function openReport(crash?: string, text?: string): Promise<boolean> {
  return reports.open(crash, text);
}
