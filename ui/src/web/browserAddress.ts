// Addresses in the in-app browser: what the address field and the assistant's browser_open accept
// as a web address, and the site an address belongs to, which is what the user allows the
// assistant to use.

import { cutCodePoints } from "../lib/text";

const HAS_SCHEME = /^[a-z][a-z0-9+.-]*:/i;
// A server on this computer or the local network, typed with its scheme (and often a port).
const LOCAL_SERVER = /^https?:\/\/(localhost|[\d.]+)(:\d+)?(\/|$)/i;
const WEB_SCHEME = /^https?:/i;

/**
 * The address a typed text stands for: trimmed, with "https://" put in front when it names no
 * scheme, and only when it is an http or https address whose host has a dot.
 */
export function normaliseAddress(text: string): string | undefined {
  const trimmed = text.trim();
  if (trimmed === "" || /\s/.test(trimmed)) return undefined;
  const withScheme = HAS_SCHEME.test(trimmed) ? trimmed : `https://${trimmed}`;
  let url: URL;
  try {
    url = new URL(withScheme);
  } catch {
    return undefined;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return undefined;
  if (!url.hostname.includes(".")) return undefined;
  return url.href;
}

/** What the address field opens: a web address, or a local server typed with http(s):// . */
export function fieldAddress(text: string): string | undefined {
  const normalised = normaliseAddress(text);
  if (normalised !== undefined) return normalised;
  const trimmed = text.trim();
  return LOCAL_SERVER.test(trimmed) ? trimmed : undefined;
}

/** Whether the text is an http or https address. */
export function isWebAddress(text: string): boolean {
  return WEB_SCHEME.test(text);
}

// The cloud storage domain whose customers each get a host of their own: every host under it is
// a site by itself.
const CLOUD_STORAGE = "amazonaws.com";

// Shared-hosting domains: each subdomain is someone else's site.
const SHARED_HOSTING = [
  "appspot.com",
  "azurewebsites.net",
  "blogspot.com",
  "carrd.co",
  "cloudfront.net",
  "firebaseapp.com",
  "fly.dev",
  "github.io",
  "gitlab.io",
  "glitch.me",
  "herokuapp.com",
  "neocities.org",
  "netlify.app",
  "onrender.com",
  "pages.dev",
  "replit.app",
  "squarespace.com",
  "substack.com",
  "surge.sh",
  "tumblr.com",
  "vercel.app",
  "web.app",
  "webflow.io",
  "weebly.com",
  "wixsite.com",
  "wordpress.com",
  "workers.dev",
];

function under(host: string, domain: string): boolean {
  return host.endsWith(`.${domain}`);
}

/**
 * The site of an address's host (with its port): the unit the user allows the assistant to use.
 * Addresses by number, with a port or without a dot are sites by themselves; so is every host of
 * the cloud storage domain; a shared-hosting domain gives each subdomain its own site; otherwise
 * the registered name, counting a two-level country suffix such as "co.uk" as one.
 */
export function siteKey(host: string): string {
  const lower = host.toLowerCase().replace(/^www\./, "");
  if (/^[\d.]+$/.test(lower) || lower.includes(":") || !lower.includes(".")) return lower;
  if (under(lower, CLOUD_STORAGE)) return lower;
  const labels = lower.split(".");
  const shared = SHARED_HOSTING.find((domain) => under(lower, domain));
  if (shared !== undefined) return labels.slice(-(shared.split(".").length + 1)).join(".");
  const last = labels[labels.length - 1] ?? "";
  const before = labels[labels.length - 2] ?? "";
  const countrySuffix = /^[a-z]{2}$/.test(last) && before.length <= 3;
  return labels.slice(countrySuffix ? -3 : -2).join(".");
}

/** The site of an address, or none when it does not parse. */
export function siteOf(address: string): string | undefined {
  try {
    return siteKey(new URL(address).host);
  } catch {
    return undefined;
  }
}

/** A text cut to `max` characters, with "…" when something was left out. */
export function clipped(text: string, max: number): string {
  const cut = cutCodePoints(text, max);
  return cut.length < text.length ? `${cut}…` : text;
}

/** An address as a step names it: the host without "www." and the path when it is not "/". */
export function shortAddress(address: string): string {
  try {
    const url = new URL(address);
    const host = url.host.replace(/^www\./i, "");
    return clipped(url.pathname === "/" ? host : `${host}${url.pathname}`, 60);
  } catch {
    return clipped(address, 60);
  }
}
