// The account service's configuration for this computer, as the page reads it: a maintenance
// notice, whether this version is still supported, and announcements to show. The backend fetches
// it and keeps the last good copy; this store asks for it now and then, keeps the newest answer,
// and reads out only the members that follow their rules.

import { invoke } from "../bridge";
import { productName } from "../lib/product";
import { Service } from "../lib/service";
import { readStoredJson, writeStored } from "../lib/storage";
import { profileKey, type AccountState } from "./accountState";
import { isObject } from "../lib/json";

export const REFRESH_EVERY_MS = 900_000;
export const DISMISSED_KEY = "vl.announcements.dismissed";
export const KEEP_DISMISSED = 200;

export const MAINTENANCE_DEFAULT = `${productName} is under maintenance. Some things may not work for a while.`;
export const UNSUPPORTED_LEAD = "This version is no longer supported. ";
export const UPDATE_TO_LATEST = "Update to the latest version.";

export type Tone = "info" | "warning";

export interface AnnouncementLink {
  label: string;
  href: string;
}

export interface Announcement {
  id: string;
  title: string;
  message: string;
  startsAt: string | null;
  endsAt: string | null;
  link: AnnouncementLink | null;
  tone: Tone;
}

export interface AppConfig {
  updateRequired: boolean;
  minVersion: string | null;
  latestVersion: string | null;
  announcements: Announcement[];
}

export interface Maintenance {
  on: boolean;
  message?: string;
}

/** Where an announcement's link leads: a page of the account website, or an https address. */
export type LinkTarget = { kind: "page"; page: string } | { kind: "web"; address: string };

/** The account website's pages an announcement may link to, by their paths. */
const WEBSITE_PAGES: readonly string[] = [
  "account",
  "account/billing",
  "account/devices",
  "pricing",
  "docs",
  "contact",
];

type Fields = Record<string, unknown>;

function nonBlank(value: unknown): value is string {
  return typeof value === "string" && value.trim() !== "";
}

// An optional member whose value, when the member is present, is null or passes `valid`.
function optional<T>(fields: Fields, key: string, valid: (value: unknown) => value is T): T | null | false {
  if (!(key in fields) || fields[key] === null) return null;
  const value = fields[key];
  return valid(value) ? value : false;
}

function isDate(value: unknown): value is string {
  return typeof value === "string" && !Number.isNaN(Date.parse(value));
}

function isLink(value: unknown): value is AnnouncementLink {
  return isObject(value) && nonBlank(value.label) && nonBlank(value.href);
}

/** One announcement of the configuration, or undefined when it breaks a rule. */
export function readAnnouncement(value: unknown): Announcement | undefined {
  if (!isObject(value)) return undefined;
  const { id, title, message, tone } = value;
  if (!nonBlank(id) || !nonBlank(title) || typeof message !== "string") return undefined;
  const startsAt = optional(value, "startsAt", isDate);
  const endsAt = optional(value, "endsAt", isDate);
  const link = optional(value, "link", isLink);
  if (startsAt === false || endsAt === false || link === false) return undefined;
  return {
    id,
    title,
    message,
    startsAt,
    endsAt,
    link: link === null ? null : { label: link.label, href: link.href },
    tone: tone === "warning" ? "warning" : "info",
  };
}

/** The configuration's `app` member, or undefined when it is missing or breaks a rule. */
export function readApp(config: unknown): AppConfig | undefined {
  if (!isObject(config) || !isObject(config.app)) return undefined;
  const app = config.app;
  if (typeof app.updateRequired !== "boolean" || !Array.isArray(app.announcements)) return undefined;
  const minVersion = optional(app, "minVersion", nonBlank);
  const latestVersion = optional(app, "latestVersion", nonBlank);
  if (minVersion === false || latestVersion === false) return undefined;
  const announcements = app.announcements
    .map(readAnnouncement)
    .filter((announcement): announcement is Announcement => announcement !== undefined);
  return { updateRequired: app.updateRequired, minVersion, latestVersion, announcements };
}

/** The configuration's `maintenance` member, or undefined when it is missing or malformed. */
export function readMaintenance(config: unknown): Maintenance | undefined {
  if (!isObject(config) || !isObject(config.maintenance)) return undefined;
  const { on, message } = config.maintenance;
  if (typeof on !== "boolean") return undefined;
  if (message === undefined) return { on };
  return typeof message === "string" ? { on, message } : undefined;
}

/** The maintenance notice's text while maintenance is on; undefined otherwise. */
export function maintenanceNotice(maintenance: Maintenance | undefined): string | undefined {
  if (!maintenance?.on) return undefined;
  const message = maintenance.message?.trim();
  return message ? message : MAINTENANCE_DEFAULT;
}

/** The notice that this version is no longer supported, or undefined when it still is. */
export function updateNotice(app: AppConfig | undefined): string | undefined {
  if (!app?.updateRequired) return undefined;
  const latest = app.latestVersion?.trim();
  return UNSUPPORTED_LEAD + (latest ? `Update to ${latest}.` : UPDATE_TO_LATEST);
}

/** The announcements to show at `now`, in the order received: not closed and not yet ended. */
export function visibleAnnouncements(
  app: AppConfig | undefined,
  dismissed: readonly string[],
  now: number,
): Announcement[] {
  if (app === undefined) return [];
  const closed = new Set(dismissed);
  return app.announcements.filter(
    (announcement) =>
      !closed.has(announcement.id) && (announcement.endsAt === null || Date.parse(announcement.endsAt) > now),
  );
}

/** Where a link's address leads, or undefined when the page may not follow it. */
export function linkTarget(href: string): LinkTarget | undefined {
  if (href.startsWith("/")) {
    const page = href.replace(/^\//, "").replace(/\/+$/, "");
    return WEBSITE_PAGES.includes(page) ? { kind: "page", page } : undefined;
  }
  let address: URL;
  try {
    address = new URL(href);
  } catch {
    return undefined;
  }
  return address.protocol === "https:" ? { kind: "web", address: href } : undefined;
}

/** The ids of the announcements the user closed; unreadable content counts as none. */
export function readDismissed(): string[] {
  const stored = readStoredJson(DISMISSED_KEY);
  return Array.isArray(stored) ? stored.filter((id): id is string => typeof id === "string") : [];
}

/** Adds `id` to the closed announcements, keeps the newest ids and stores them; answers the list. */
export function dismissAnnouncement(dismissed: readonly string[], id: string): string[] {
  const next = [...dismissed.filter((kept) => kept !== id), id].slice(-KEEP_DISMISSED);
  writeStored(DISMISSED_KEY, JSON.stringify(next));
  return next;
}

/** Reads the configuration; the backend never fails it, but a failure would count as none. */
export type ConfigLoader = () => Promise<unknown>;

const backendConfig: ConfigLoader = () => invoke<unknown>("account_config");

export class RemoteConfig extends Service {
  /** The last configuration received; undefined until one has come. */
  current: Fields | undefined = undefined;

  private loads = 0;
  private timer: ReturnType<typeof setInterval> | undefined;

  constructor(private readonly load: ConfigLoader = backendConfig) {
    super();
  }

  getVersion(): number {
    return this.version;
  }

  /** Loads now and then every fifteen minutes; a second call does nothing. */
  start(): void {
    if (this.timer !== undefined) return;
    this.timer = setInterval(() => void this.refresh(), REFRESH_EVERY_MS);
    void this.refresh();
  }

  dispose(): void {
    clearInterval(this.timer);
  }

  /** Loads the configuration; only the newest of overlapping loads counts. */
  async refresh(): Promise<void> {
    this.loads += 1;
    const load = this.loads;
    const answer = await this.load().catch(() => null);
    if (load !== this.loads) return;
    // No configuration (signed out, or never fetched) leaves the one shown in place.
    if (isObject(answer)) this.current = answer;
    this.changed();
  }

  get app(): AppConfig | undefined {
    return readApp(this.current);
  }

  get maintenance(): Maintenance | undefined {
    return readMaintenance(this.current);
  }
}

/**
 * Loads the configuration again when the account becomes signed in and whenever the signed-in
 * account or its plan changes. Answers the function that stops following.
 */
export function refreshWithAccount(account: AccountState, config: RemoteConfig): () => void {
  let key: string | undefined;
  return account.subscribe(() => {
    const next = account.status === "signed-in" ? profileKey(account.profile) : undefined;
    if (next !== undefined && next !== key) void config.refresh();
    key = next;
  });
}
