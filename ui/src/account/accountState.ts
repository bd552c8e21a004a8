// The account this computer is signed in to, as the whole page sees it: whether anyone is signed
// in, the profile, the browser sign-in in progress, and the last failure or notice to show. The
// backend does the work; this object starts, cancels and feeds it and listens to its events.

import { invoke, listen } from "../bridge";
import { errorText } from "../lib/errors";
import { Service } from "../lib/service";
import { readStoredJson, removeStored, writeStored } from "../lib/storage";

export const PROFILE_KEY = "vl.account.profile";
export const CHECK_EVERY_MS = 300_000;
export const FOCUS_CHECK_AFTER_MS = 10_000;

export const REMOVED_NOTICE =
  "This computer was signed out of your account (removed from your devices, password changed, or the account suspended). Sign in again to continue.";
export const SIGNED_OUT_NOTICE = "Signed out.";
export const SIGNED_OUT_LOCALLY_NOTICE =
  "Signed out on this computer. The website could not be reached, so also remove this computer from your devices online.";

export interface AccountUser {
  id: string;
  email: string;
  name?: string | null | undefined;
}

export interface AccountPlan {
  id?: string | undefined;
  name: string;
  status?: string | undefined;
}

export interface AccountProfile {
  user: AccountUser;
  plan: AccountPlan;
}

export type AccountStatusAnswer =
  { state: "signedIn"; profile: AccountProfile } | { state: "signedOut" } | { state: "unverified"; error: string };

export interface SignOutAnswer {
  remoteRevoked: boolean;
}

export type AccountStatus = "loading" | "checking" | "signed-in" | "signed-out" | "offline";

/** The backend's account commands and events. */
export interface AccountCommands {
  status(): Promise<AccountStatusAnswer>;
  hasToken(): Promise<boolean>;
  startLogin(): Promise<void>;
  cancelLogin(): Promise<void>;
  submitLoginCode(code: string): Promise<void>;
  signOut(): Promise<SignOutAnswer>;
  openDevices(): Promise<void>;
  openPage(page: string): Promise<void>;
  hostedStatus(): Promise<unknown>;
  onSignedIn(listener: (profile: AccountProfile) => void): () => void;
  onLoginError(listener: (sentence: string) => void): () => void;
  onLoginPaste(listener: () => void): () => void;
}

export const backendAccountCommands: AccountCommands = {
  status: () => invoke<AccountStatusAnswer>("account_get_status"),
  hasToken: () => invoke<boolean>("account_has_token"),
  startLogin: () => invoke<null>("account_start_login").then(() => undefined),
  cancelLogin: () => invoke<null>("account_cancel_login").then(() => undefined),
  submitLoginCode: (code) => invoke<null>("account_submit_login_code", { code }).then(() => undefined),
  signOut: () => invoke<SignOutAnswer>("account_sign_out"),
  openDevices: () => invoke<null>("account_open_devices").then(() => undefined),
  openPage: (page) => invoke<null>("account_open_page", { page }).then(() => undefined),
  hostedStatus: () => invoke("account_hosted_status"),
  onSignedIn: (listener) => listen<AccountProfile>("account-signed-in", listener),
  onLoginError: (listener) => listen<string>("account-login-error", listener),
  onLoginPaste: (listener) => listen("account-login-paste", () => listener()),
};

/** The stored profile when it has a user id, an e-mail address and a plan name; otherwise none. */
export function readRememberedProfile(stored: unknown): AccountProfile | undefined {
  if (typeof stored !== "object" || stored === null) return undefined;
  const { user, plan } = stored as { user?: unknown; plan?: unknown };
  if (typeof user !== "object" || user === null || typeof plan !== "object" || plan === null) return undefined;
  const { id, email } = user as { id?: unknown; email?: unknown };
  const { name } = plan as { name?: unknown };
  if (typeof id !== "string" || typeof email !== "string" || typeof name !== "string") return undefined;
  return stored as AccountProfile;
}

/** The name to show: the user's name, else the e-mail address; empty when neither is known. */
export function displayName(profile: AccountProfile | undefined): string {
  const name = profile?.user.name?.trim();
  if (name) return name;
  return profile?.user.email.trim() ?? "";
}

/**
 * The avatar's letters: the first two letters of a single word, else the first letters of the
 * first and last words, in capitals; "?" when there is no text.
 */
export function initials(text: string): string {
  const words = text
    .trim()
    .split(/\s+/)
    .filter((word) => word !== "");
  const first = words[0];
  if (first === undefined) return "?";
  const letters =
    words.length === 1 ? [...first].slice(0, 2).join("") : firstLetter(first) + firstLetter(words.at(-1)!);
  return letters.toLocaleUpperCase();
}

function firstLetter(word: string): string {
  return [...word][0] ?? "";
}

/** What marks a change of account or plan: the user id, the plan id and the plan status. */
export function profileKey(profile: AccountProfile | undefined): string | undefined {
  if (profile === undefined) return undefined;
  return JSON.stringify([profile.user.id, profile.plan.id ?? null, profile.plan.status ?? null]);
}

export class AccountState extends Service {
  status: AccountStatus = "loading";
  profile: AccountProfile | undefined = undefined;
  /**
   * Why the account could not be checked, or why the browser sign-in failed: the account's own
   * state. The failure of an action goes to the one who started it, which shows it in its place.
   */
  error: string | undefined = undefined;
  notice: string | undefined = undefined;
  waiting = false;
  pasteReady = false;
  busy = false;
  lastCheck = 0;
  generation = 0;

  private readonly stops: Array<() => void> = [];

  constructor(
    private readonly commands: AccountCommands = backendAccountCommands,
    private readonly now: () => number = Date.now,
  ) {
    super();
  }

  getVersion(): number {
    return this.version;
  }

  async init(): Promise<void> {
    this.stops.push(
      this.commands.onSignedIn((profile) => {
        this.waiting = false;
        this.pasteReady = false;
        this.generation += 1;
        this.set("signed-in", profile);
      }),
      this.commands.onLoginError((sentence) => {
        this.waiting = false;
        this.pasteReady = false;
        this.error = sentence;
        this.changed();
      }),
      this.commands.onLoginPaste(() => {
        if (!this.waiting) return;
        this.pasteReady = true;
        this.changed();
      }),
    );

    const hasToken = await this.commands.hasToken().catch(() => false);
    if (hasToken && this.status === "loading") {
      this.status = "checking";
      this.profile = readRememberedProfile(readStoredJson(PROFILE_KEY));
      this.changed();
    }

    const timer = setInterval(() => void this.refresh(), CHECK_EVERY_MS);
    this.stops.push(() => clearInterval(timer));
    if (typeof window !== "undefined") {
      const onFocus = () => {
        if (this.now() - this.lastCheck > FOCUS_CHECK_AFTER_MS) void this.refresh();
      };
      window.addEventListener("focus", onFocus);
      this.stops.push(() => window.removeEventListener("focus", onFocus));
    }

    await this.refresh();
  }

  /** Stops the events, the timer and the focus checks. */
  dispose(): void {
    for (const stop of this.stops.splice(0)) stop();
  }

  async refresh(): Promise<void> {
    this.lastCheck = this.now();
    const generation = this.generation;
    let answer: AccountStatusAnswer;
    try {
      answer = await this.commands.status();
    } catch (failure) {
      if (generation !== this.generation) return;
      if (this.status === "loading") this.status = "signed-out";
      this.error = errorText(failure, "Couldn't check your account");
      this.changed();
      return;
    }
    if (generation !== this.generation) return;
    switch (answer.state) {
      case "signedIn":
        this.set("signed-in", answer.profile);
        break;
      case "signedOut": {
        const before = this.status;
        this.set("signed-out", undefined);
        if (before === "signed-in" || before === "offline" || before === "checking") {
          this.notice = REMOVED_NOTICE;
          this.changed();
        }
        break;
      }
      default:
        this.status = "offline";
        this.error = answer.error;
        this.changed();
    }
  }

  startLogin(): Promise<string | undefined> {
    return this.guard("Couldn't start the sign-in", async () => {
      await this.commands.startLogin();
      this.waiting = true;
      this.pasteReady = false;
    });
  }

  /** Stops waiting for the browser; the failure's sentence, if any. */
  async cancelLogin(): Promise<string | undefined> {
    this.waiting = false;
    this.pasteReady = false;
    this.changed();
    try {
      await this.commands.cancelLogin();
      return undefined;
    } catch (failure) {
      return errorText(failure, "Couldn't cancel the sign-in");
    }
  }

  submitCode(text: string): Promise<string | undefined> {
    return this.guard("Couldn't sign in", () => this.commands.submitLoginCode(text));
  }

  signOut(): Promise<string | undefined> {
    return this.guard("Couldn't log out", async () => {
      const answer = await this.commands.signOut();
      this.generation += 1;
      this.set("signed-out", undefined);
      this.notice = answer.remoteRevoked ? SIGNED_OUT_NOTICE : SIGNED_OUT_LOCALLY_NOTICE;
    });
  }

  openDevices(): Promise<string | undefined> {
    return this.guard("Couldn't open the website", () => this.commands.openDevices());
  }

  openPage(page: string): Promise<string | undefined> {
    return this.guard("Couldn't open the website", () => this.commands.openPage(page));
  }

  /** The hosted usage of the signed-in account, as the service answers it. */
  hostedStatus(): Promise<unknown> {
    return this.commands.hostedStatus();
  }

  private set(status: AccountStatus, profile: AccountProfile | undefined): void {
    this.status = status;
    this.profile = profile;
    this.error = undefined;
    this.notice = undefined;
    if (status === "signed-in" && profile !== undefined) writeStored(PROFILE_KEY, JSON.stringify(profile));
    if (status === "signed-out") removeStored(PROFILE_KEY);
    this.changed();
  }

  // Answers the failure's sentence, or undefined on success. The sentence is not kept here: the
  // account menu and the Account page each show it where the action was taken.
  private async guard(context: string, action: () => Promise<void>): Promise<string | undefined> {
    this.busy = true;
    this.notice = undefined;
    this.changed();
    try {
      await action();
      return undefined;
    } catch (failure) {
      return errorText(failure, context);
    } finally {
      this.busy = false;
      this.changed();
    }
  }
}
