// The program's own links ("talvoria://…", and the "-test" and "-dev" schemes of other builds):
// the open link, model links and install links, as the shell's deep-link plug-in delivers them.

import { getCurrentDeepLinks, inShell, listen, type UnlistenFn } from "../bridge";
import { linkSchemes } from "./product";

function parse(link: string): URL | null {
  try {
    const url = new URL(link);
    return linkSchemes.includes(url.protocol.toLowerCase()) ? url : null;
  } catch {
    return null;
  }
}

// The host followed by the path, without trailing slashes: "models/huggingface/a/b".
function target(url: URL): string {
  return (url.host + url.pathname).replace(/\/+$/, "");
}

/** {scheme}://open: only brings the application forward. */
export function isOpenLink(link: string): boolean {
  const url = parse(link);
  return url !== null && target(url) === "open";
}

const NAME_PART = /^[A-Za-z0-9][A-Za-z0-9._-]{0,95}$/;

/** {scheme}://models/huggingface/{owner}/{repo} gives "{owner}/{repo}"; anything else null. */
export function parseModelLink(link: string): string | null {
  const url = parse(link);
  if (url === null) return null;
  const parts = (url.host + "/" + url.pathname).split("/").filter((part) => part !== "");
  if (parts.length !== 4) return null;
  const [first, second, owner, repo] = parts as [string, string, string, string];
  if (first.toLowerCase() !== "models" || second.toLowerCase() !== "huggingface") return null;
  if (!NAME_PART.test(owner) || !NAME_PART.test(repo) || repo.endsWith(".")) return null;
  return `${owner}/${repo}`;
}

/**
 * Whether the connectors read this link: every link but the open link and model links, which other
 * parts of the page handle.
 */
export function forConnectors(link: string): boolean {
  return !isOpenLink(link) && parseModelLink(link) === null;
}

export const INSTALL_LINK_UNREADABLE = "This link can't be read.";
export const INSTALL_LINK_OTHER = 'This link isn\'t an "Add to Talvoria" link for an MCP server.';
export const INSTALL_LINK_EMPTY = "This link has no server in it.";
export const INSTALL_LINK_BAD_CONFIG = "The link's server settings can't be read.";

export type InstallLink = { name: string; server: unknown } | { error: string };

function decodeBase64Url(text: string): unknown {
  if (!/^[A-Za-z0-9_-]*={0,2}$/.test(text)) throw new Error("not Base64url");
  const plain = text.replace(/=+$/, "").replace(/-/g, "+").replace(/_/g, "/");
  const padded = plain + "=".repeat((4 - (plain.length % 4)) % 4);
  const binary = atob(padded);
  const bytes = Uint8Array.from(binary, (char) => char.charCodeAt(0));
  return JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes)) as unknown;
}

/**
 * {scheme}://install-mcp?name={name}&config={Base64url JSON}: the MCP server entry it offers (not
 * yet checked) and its name ("server" by default), or the sentence that says why it can't be used.
 */
export function readInstallLink(link: string): InstallLink {
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return { error: INSTALL_LINK_UNREADABLE };
  }
  if (!linkSchemes.includes(url.protocol.toLowerCase()) || target(url) !== "install-mcp") {
    return { error: INSTALL_LINK_OTHER };
  }
  const config = url.searchParams.get("config");
  if (config === null || config === "") return { error: INSTALL_LINK_EMPTY };
  let server: unknown;
  try {
    server = decodeBase64Url(config);
  } catch {
    return { error: INSTALL_LINK_BAD_CONFIG };
  }
  const name = url.searchParams.get("name");
  return { name: name !== null && name !== "" ? name : "server", server };
}

/** The links that started the program; none outside the shell or when asking fails. */
export async function currentDeepLinks(): Promise<string[]> {
  if (!inShell()) return [];
  try {
    const links = await getCurrentDeepLinks();
    return Array.isArray(links) ? links.filter((link) => typeof link === "string") : [];
  } catch {
    return [];
  }
}

/** Calls `callback` with the links of every later launch ("deep-link://new-url"). */
export function onDeepLinks(callback: (links: string[]) => void): UnlistenFn {
  return listen<unknown>("deep-link://new-url", (payload) => {
    if (Array.isArray(payload)) callback(payload.filter((link): link is string => typeof link === "string"));
  });
}

/**
 * Calls `callback` with each model named by a model link: those that started the program, then
 * those of later launches. Resolves with the function that stops listening.
 */
export async function onModelLinks(callback: (model: string) => void): Promise<UnlistenFn> {
  const take = (links: string[]) => {
    for (const link of links) {
      const model = parseModelLink(link);
      if (model !== null) callback(model);
    }
  };
  take(await currentDeepLinks());
  return onDeepLinks(take);
}
