// The user's "Always allow" choices: a set of permission keys ("web", "image", "video",
// "connector:{id}:read", "site:{host}", "project:{id}:read" …) kept under "vl.permissions".

import { readStoredJson, writeStored } from "../lib/storage";
import { Service } from "../lib/service";

export const PERMISSIONS_KEY = "vl.permissions";
const SITE = "site:";

function readAlways(): Set<string> {
  const stored = readStoredJson(PERMISSIONS_KEY);
  if (typeof stored !== "object" || stored === null) return new Set();
  const always = (stored as { always?: unknown }).always;
  if (!Array.isArray(always)) return new Set();
  return new Set(always.filter((key): key is string => typeof key === "string"));
}

export class StandingApprovals extends Service {
  private always: Set<string> = readAlways();
  /** Told which sites lost their permission, or "all" after a reset. */
  onSitesRevoked: (sites: string[] | "all") => void = () => {};

  allows(key: string): boolean {
    return this.always.has(key);
  }

  allowAlways(key: string): void {
    this.set(key, true);
  }

  /** Grants or takes back `key`; a key already in that state changes nothing. */
  set(key: string, on: boolean): void {
    if (this.always.has(key) === on) return;
    if (on) this.always.add(key);
    else this.always.delete(key);
    this.save();
    if (!on && key.startsWith(SITE)) this.onSitesRevoked([key.slice(SITE.length)]);
  }

  /** The sites that are always allowed, sorted. */
  get sites(): string[] {
    return [...this.always].filter((key) => key.startsWith(SITE)).map((key) => key.slice(SITE.length)).sort();
  }

  /** Takes back every permission. */
  reset(): void {
    this.always = new Set();
    this.save();
    this.onSitesRevoked("all");
  }

  private save(): void {
    writeStored(PERMISSIONS_KEY, JSON.stringify({ always: [...this.always].sort() }));
    this.changed();
  }
}
