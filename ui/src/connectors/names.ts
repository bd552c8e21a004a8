// Names of connectors: the slug a connector is known by in tool names and "@" mentions, and the
// name suggested for a server before it is added.

import type { Connection } from "./types";

/** Lower case, only a-z and 0-9, at most 20 characters; "app" when nothing is left. */
export function slug(name: string): string {
  const kept = name
    .toLowerCase()
    .replace(/[^a-z0-9]/g, "")
    .slice(0, 20);
  return kept === "" ? "app" : kept;
}

/** A connection added by address or as a program on this computer, as opposed to a built-in one. */
export function isCustom(connection: Connection): boolean {
  return connection.url !== undefined || connection.command !== undefined;
}

/** The name a custom connection is shown by: its name, else its account. */
export function connectionName(connection: Connection): string {
  return connection.name ?? connection.account;
}

/**
 * What the user writes after "@" to open a connector at once: a built-in connector's id, else the
 * slug of the connection's name.
 */
export function mentionName(connection: Connection): string {
  return isCustom(connection) ? slug(connectionName(connection)) : connection.id;
}

const LOCAL_HOSTS = new Set(["localhost", "127.0.0.1", "[::1]", "::1"]);
const PLAIN_LABELS = new Set(["mcp", "api", "www", "app", "server"]);

function capitalised(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

/**
 * The name suggested for a server at an address: "Local server" on this computer, else the last
 * label before the top-level domain that says more than "mcp" or "api" ("https://mcp.notion.com/mcp"
 * gives "Notion"), else the host.
 */
export function suggestedRemoteName(address: string): string {
  let host: string;
  try {
    host = new URL(address).hostname.toLowerCase();
  } catch {
    return "";
  }
  if (LOCAL_HOSTS.has(host)) return "Local server";
  if (host.startsWith("[") || /^[0-9.]+$/.test(host)) return host;
  const labels = host.split(".").filter((label) => label !== "");
  const named = labels.slice(0, -1).reverse();
  const label = named.find((part) => !PLAIN_LABELS.has(part));
  return capitalised(label ?? host);
}

function looksLikePath(part: string): boolean {
  return /^[A-Za-z]:/.test(part) || /^[/\\.~]/.test(part);
}

/**
 * The name suggested for a program on this computer, taken from the package or image it runs:
 * "npx -y @acme/mcp-server-files /home/me" gives "Files", "docker run -i acme/notes:1" gives "Notes".
 */
export function suggestedLocalName(command: string, args: readonly string[]): string {
  const source = [...args].reverse().find((arg) => !arg.startsWith("-") && !looksLikePath(arg)) ?? command;
  // The version or tag after "@" or ":" goes first, so that "notes-mcp@1.2" loses its "-mcp" too.
  const part = (source.split(/[/\\]/).pop() ?? "")
    .split(/[@:]/)[0]!
    .replace(/^(mcp-server-|server-)/, "")
    .replace(/(-mcp-server|-mcp|-server)$/, "");
  return part === "" ? "Local server" : capitalised(part);
}
