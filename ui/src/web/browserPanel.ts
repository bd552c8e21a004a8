// The browser panel's controller, one for the whole window: whether the panel is shown, the page
// the backend's browser view shows (kept up to date from its "browser-page" events), the sites the
// assistant may use without asking, and every action on the view, the user's and the assistant's.

import { invoke, listen } from "../bridge";
import { messageOf } from "../lib/errors";
import { Service } from "../lib/service";
import { StoppedError } from "../lib/stop";
import { fieldAddress, isWebAddress } from "./browserAddress";

/** The page area's rectangle in the window, in CSS pixels. */
export interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The page as a navigation or a page action leaves it. */
export interface PageState {
  url?: string | undefined;
  title?: string | undefined;
  ready?: string | undefined;
}

/** A reading of the page, with its interactive elements numbered in the text. */
export interface PageReading {
  url?: string | undefined;
  title?: string | undefined;
  text?: string | undefined;
  above?: boolean | undefined;
  below?: boolean | undefined;
  /** The page had not stopped changing when it was read. */
  changing?: boolean | undefined;
}

/** What clicking, typing or a media action answers: a label and the page, or the page's refusal. */
export interface PageActionAnswer {
  label?: string | undefined;
  page?: PageState | null | undefined;
  submitted?: boolean | undefined;
  error?: string | undefined;
  refused?: string | undefined;
  selected?: string | undefined;
}

/** The page's "browser-page" event: each field is set only when it changed. */
interface PageEvent {
  url: string | null;
  title: string | null;
  loading: boolean | null;
}

export type HistoryAction = "back" | "forward" | "reload";

interface Waiter {
  resolve: () => void;
  reject: (error: unknown) => void;
}

function asRecord(value: unknown): Record<string, unknown> | undefined {
  return typeof value === "object" && value !== null ? (value as Record<string, unknown>) : undefined;
}

/**
 * The sentence the backend's address guard refuses `url` with when the assistant asks for it (not
 * a web address, a password in it, this computer or a private network); none when it may go.
 */
export async function addressRefusal(url: string): Promise<string | undefined> {
  try {
    await invoke("browser_check", { url });
    return undefined;
  } catch (error) {
    return messageOf(error);
  }
}

export class BrowserPanel extends Service {
  panelOpen = false;
  url = "";
  title = "";
  loading = false;
  /** The sentence in the panel's error line. */
  error: string | undefined;
  /** Whether the backend's view has been shown at least once. */
  created = false;
  /** Called when a site is no longer allowed; the application removes its standing permission. */
  onForget: (site: string) => void = () => undefined;

  private readonly allowed = new Set<string>();
  private whenShown: Waiter[] = [];
  // The error line holds a failed placement's sentence, which the next good placement clears. Any
  // other sentence stays until the user's next action: the line itself moves the page area, and
  // that placement must not wipe what the user has just been told.
  private placementFailed = false;

  constructor() {
    super();
    listen<PageEvent>("browser-page", (event) => this.pageEvent(event));
  }

  get isOpen(): boolean {
    return this.panelOpen;
  }

  /** The backend view should be on screen: a web page is loaded, or an action waits for the view. */
  get wanted(): boolean {
    return isWebAddress(this.url) || this.whenShown.length > 0;
  }

  /** The page the panel shows, when it is open on a web page. */
  current(): { url: string; title: string } | undefined {
    return this.panelOpen && isWebAddress(this.url) ? { url: this.url, title: this.title } : undefined;
  }

  get sites(): string[] {
    return [...this.allowed].sort();
  }

  // ---- the panel --------------------------------------------------------------------------------

  setOpen(open: boolean): void {
    if (open === this.panelOpen) return;
    this.panelOpen = open;
    if (!open) void this.hideView();
    this.changed();
  }

  /** Lays the backend's view over the page area; the first placement creates it. */
  async place(bounds: Bounds): Promise<void> {
    try {
      await invoke("browser_show", { bounds });
    } catch (error) {
      this.error = messageOf(error);
      this.placementFailed = true;
      // An action that waited for the view learns why it never came.
      this.settleWaiters(new Error(this.error));
      this.changed();
      return;
    }
    this.created = true;
    if (this.placementFailed) this.error = undefined;
    this.placementFailed = false;
    this.settleWaiters();
    this.changed();
  }

  async hideView(): Promise<void> {
    if (!this.created) return;
    try {
      await invoke("browser_hide");
    } catch (error) {
      this.error = messageOf(error);
      this.changed();
    }
  }

  /** The address field: opens what the user typed, or says why it is no address. */
  async go(text: string): Promise<void> {
    const address = fieldAddress(text);
    if (address === undefined) {
      this.error = `“${text.trim()}” is not a web address`;
      this.placementFailed = false;
      this.changed();
      return;
    }
    try {
      await this.untilShown();
    } catch {
      // The placement failed; its sentence is already on the error line.
      return;
    }
    await this.run(() => invoke("browser_navigate", { url: address, byAi: false }));
  }

  history(action: HistoryAction): Promise<void> {
    return this.run(() => invoke("browser_history", { action }));
  }

  // ---- the assistant's actions ------------------------------------------------------------------

  /** Opens a page for the assistant once the view is shown; the backend checks the address first. */
  async open(url: string, signal?: AbortSignal): Promise<PageState> {
    await this.untilShown(signal);
    const state = await invoke<PageState>("browser_navigate", { url, byAi: true });
    this.take(state);
    this.changed();
    return state ?? {};
  }

  /** The sentence the backend would refuse the assistant's opening of `url` with; none when it may. */
  check(url: string): Promise<string | undefined> {
    return addressRefusal(url);
  }

  async read(maxChars: number): Promise<PageReading> {
    return (await invoke<PageReading>("browser_read", { maxChars })) ?? {};
  }

  async click(element: number): Promise<PageActionAnswer> {
    return this.withPage(await invoke<PageActionAnswer>("browser_click", { id: element }));
  }

  async type(element: number, text: string, submit?: boolean): Promise<PageActionAnswer> {
    const args: Record<string, unknown> = { id: element, text };
    if (submit !== undefined) args.submit = submit;
    return this.withPage(await invoke<PageActionAnswer>("browser_type", args));
  }

  async scroll(direction: "up" | "down"): Promise<void> {
    await invoke("browser_scroll", { direction });
  }

  async media(action: string, value: number | undefined, element: number | undefined): Promise<PageActionAnswer> {
    return (
      (await invoke<PageActionAnswer>("browser_media", { action, value: value ?? null, id: element ?? null })) ?? {}
    );
  }

  async back(): Promise<PageState> {
    const state = await invoke<PageState>("browser_history", { action: "back", byAi: true });
    this.take(state);
    this.changed();
    return state ?? {};
  }

  // ---- allowed sites ----------------------------------------------------------------------------

  has(site: string): boolean {
    return this.allowed.has(site);
  }

  add(site: string): void {
    if (this.allowed.has(site)) return;
    this.allowed.add(site);
    this.changed();
  }

  forget(site: string): void {
    if (this.allowed.delete(site)) this.changed();
    this.onForget(site);
  }

  forgetAll(): void {
    if (this.allowed.size === 0) return;
    this.allowed.clear();
    this.changed();
  }

  // ---- inside -----------------------------------------------------------------------------------

  private pageEvent(event: PageEvent): void {
    const fields = asRecord(event);
    if (!fields) return;
    if (typeof fields.url === "string") this.url = fields.url;
    if (typeof fields.title === "string") this.title = fields.title;
    if (typeof fields.loading === "boolean") this.loading = fields.loading;
    this.changed();
  }

  private take(state: unknown): void {
    const fields = asRecord(state);
    if (!fields) return;
    if (typeof fields.url === "string" && fields.url !== "") this.url = fields.url;
    if ("title" in fields) this.title = typeof fields.title === "string" ? fields.title : "";
  }

  private withPage(answer: PageActionAnswer | null): PageActionAnswer {
    if (answer?.page) {
      this.take(answer.page);
      this.changed();
    }
    return answer ?? {};
  }

  // The user's own actions: their failure goes to the error line, which the next action clears.
  private async run(step: () => Promise<unknown>): Promise<void> {
    this.error = undefined;
    this.placementFailed = false;
    this.changed();
    try {
      this.take(await step());
    } catch (error) {
      this.error = messageOf(error);
    }
    this.changed();
  }

  // Resolves once the view is on screen: at once when it is, else after the panel's next placement,
  // which opening the panel brings about.
  private untilShown(signal?: AbortSignal): Promise<void> {
    if (this.created && this.panelOpen) return Promise.resolve();
    return new Promise<void>((resolve, reject) => {
      const waiter: Waiter = {
        resolve: () => {
          signal?.removeEventListener("abort", stop);
          resolve();
        },
        reject: (error) => {
          signal?.removeEventListener("abort", stop);
          reject(error);
        },
      };
      const stop = (): void => {
        this.whenShown = this.whenShown.filter((other) => other !== waiter);
        reject(new StoppedError());
        this.changed();
      };
      if (signal?.aborted) {
        reject(new StoppedError());
        return;
      }
      signal?.addEventListener("abort", stop, { once: true });
      this.whenShown.push(waiter);
      if (this.panelOpen) this.changed();
      else this.setOpen(true);
    });
  }

  private settleWaiters(error?: Error): void {
    const waiting = this.whenShown;
    this.whenShown = [];
    for (const waiter of waiting) {
      if (error) waiter.reject(error);
      else waiter.resolve();
    }
  }
}
