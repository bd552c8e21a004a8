// The kinds of tool call the user always allows ("Always allow" on an approval card or on the
// Permissions page), kept in the page's local storage.

import { Service } from "../../lib/service";
import type { BrowserPanel } from "./services";

export const PERMISSIONS_KEY = "vl.permissions";

/** The part of the page's local storage the store needs. */
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function pageStorage(): KeyValueStorage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    // Storage can be refused outright (a sandboxed page); permissions then last for this run.
    return undefined;
  }
}

function read(storage: KeyValueStorage | undefined): Set<string> {
  try {
    const text = storage?.getItem(PERMISSIONS_KEY);
    if (!text) return new Set();
    const value = JSON.parse(text) as unknown;
    const always = typeof value === "object" && value !== null ? (value as { always?: unknown }).always : undefined;
    return new Set(Array.isArray(always) ? always.filter((key): key is string => typeof key === "string") : []);
  } catch {
    return new Set();
  }
}

export class PermissionStore extends Service {
  /** Told to forget a site (or every site) whose standing approval was removed. */
  browser: BrowserPanel | undefined;

  private keys: Set<string>;
  private readonly storage: KeyValueStorage | undefined;

  constructor(storage: KeyValueStorage | undefined = pageStorage()) {
    super();
    this.storage = storage;
    this.keys = read(storage);
  }

  allows(key: string): boolean {
    return this.keys.has(key);
  }

  allowAlways(key: string): void {
    this.set(key, true);
  }

  set(key: string, on: boolean): void {
    if (this.keys.has(key) === on) return;
    if (on) this.keys.add(key);
    else this.keys.delete(key);
    this.save();
    if (!on && key.startsWith("site:")) this.browser?.forget(key.slice("site:".length));
  }

  /** The hosts always allowed in the browser, sorted. */
  get sites(): string[] {
    return [...this.keys]
      .filter((key) => key.startsWith("site:"))
      .map((key) => key.slice("site:".length))
      .sort();
  }

  get always(): string[] {
    return [...this.keys].sort();
  }

  reset(): void {
    this.keys = new Set();
    this.save();
    this.browser?.forgetAll();
  }

  private save(): void {
    try {
      this.storage?.setItem(PERMISSIONS_KEY, JSON.stringify({ always: [...this.keys].sort() }));
    } catch {
      // A full or refused storage keeps the permissions for this run only.
    }
    this.changed();
  }
}

// ---- the Permissions page -------------------------------------------------------------------------

export interface PermissionRow {
  key: string;
  title: string;
  text: string;
}

export const PERMISSIONS_PAGE = {
  title: "Permissions",
  lead: "Before it searches the web, makes a picture or video, or uses a website, the AI asks. Choose “Always allow” on that request, or here, to stop being asked for that kind of request.",
  askEveryTime: "Ask every time",
  alwaysAllow: "Always allow",
  sitesTitle: "Websites in the browser",
  sitesText:
    "The first time the AI wants to click, type or open a page on a site, it asks: Allow (until you close the app) or Always allow on that site.",
  removeSite: "Remove",
  noSite: "No site is always allowed.",
  alwaysAsksTitle: "Always asks",
  alwaysAsksText:
    "Saving a memory or a note after the AI has read web pages always asks, so a page can't plant instructions in what the app remembers.",
  resetButton: "Ask for everything again",
  resetQuestion: "Ask before every web lookup, picture, video and website again? Every “Always allow” is cleared.",
  resetConfirm: "Ask again",
  resetKeep: "Keep",
  resetDone: "Done: the AI asks for everything again.",
} as const;

/**
 * The rows of the Permissions page: the fixed kinds, then one per custom connector, named by its
 * given name or, without one, by its account.
 */
export function permissionRows(
  connectors: readonly { id: string; name: string; account: string }[] = [],
): PermissionRow[] {
  return [
    {
      key: "web",
      title: "Web lookups",
      text: "Searching the web, opening links from search results or your message, and package versions.",
    },
    {
      key: "image",
      title: "Pictures",
      text: "Creating a picture. Asking lets you pick its shape (and this computer or the cloud) on the card; always allowed, pictures start at once with the shape and place set in Settings → Image generation.",
    },
    { key: "video", title: "Videos", text: "Making a video on this computer (it can take many minutes)." },
    {
      key: "connector:github:read",
      title: "Reading GitHub",
      text: "Looking up repositories, issues, pull requests and code in your connected GitHub account (Settings → Connectors). Changes always show you a review first.",
    },
    ...connectors.map((connector) => {
      const name = connector.name !== "" ? connector.name : connector.account;
      return {
        key: `connector:${connector.id}:read`,
        title: `Reading ${name}`,
        text: `Running the tools of ${name} (${connector.account}) that only read. Its other tools always show you a card first.`,
      };
    }),
  ];
}
