// MCP server settings written for other apps ("mcpServers" in an mcp.json, or the server object of
// an "Add to Talvoria" link), read into servers this app can check and add. Each entry it can't use
// becomes one sentence saying why.

import { readInstallLink } from "../lib/links";
import { cutCodePoints } from "../lib/text";

/** A server started as a program on this computer. `missing` names the variables left empty. */
export interface LocalServer {
  kind: "local";
  name: string;
  command: string;
  args: string[];
  env: Record<string, string>;
  missing: string[];
}

/** A server reached at an address; `missing` is ["token"] when its token must be filled in. */
export interface RemoteServer {
  kind: "remote";
  name: string;
  url: string;
  token?: string | undefined;
  missing: string[];
}

export type ServerEntry = LocalServer | RemoteServer;

export interface McpImport {
  servers: ServerEntry[];
  problems: string[];
}

export const NOT_JSON = "This isn't valid JSON. Paste the whole mcp.json, or the servers in it.";
export const NO_SERVERS =
  'No MCP servers found: expected "mcpServers" (or "servers") with entries that have a command or an address.';
export const TOO_MANY = "Only the first 30 servers were read.";

export const tokenCharacters = (key: string) =>
  `${key}: its token has spaces, line breaks or other characters a token can't have. Check the token in the file.`;

const MAX_SERVERS = 30;
const VISIBLE_ASCII = /^[!-~]+$/;
const MAX_NAME = 40;

type JsonObject = Record<string, unknown>;

function isObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isServerObject(value: unknown): boolean {
  return isObject(value) && (typeof value.command === "string" || typeof value.url === "string");
}

// "${API_KEY}", "<your key>", "your_key_here", "YOUR-TOKEN": the text a user is meant to replace.
const PLACEHOLDER = /^\$\{[^}]*\}$|^<[^>]*>$|^(your[_-]|<your)/i;

export function isPlaceholder(value: string): boolean {
  return PLACEHOLDER.test(value);
}

function envText(value: unknown): string {
  if (value === null || value === undefined) return "";
  if (typeof value === "string") return value;
  if (typeof value === "object") return JSON.stringify(value);
  return String(value as number | boolean);
}

function readUrl(entry: JsonObject): string | undefined {
  for (const field of ["url", "serverUrl"]) {
    const value = entry[field];
    if (typeof value === "string" && value.trim() !== "") return value.trim();
  }
  return undefined;
}

/** One named server object: the server it describes, or the sentence that says why it can't be used. */
export function readServerEntry(key: string, value: unknown): ServerEntry | { problem: string } {
  if (!isObject(value)) return { problem: `${key}: not a server entry.` };
  if (value.disabled === true) return { problem: `${key}: turned off in the file, left out.` };
  const name = cutCodePoints(key.trim(), MAX_NAME) || "server";

  if (typeof value.command === "string" && value.command.trim() !== "") {
    const args = Array.isArray(value.args) ? value.args.filter((arg): arg is string => typeof arg === "string") : [];
    const env: Record<string, string> = {};
    if (isObject(value.env)) {
      for (const [variable, raw] of Object.entries(value.env)) {
        const text = envText(raw);
        env[variable] = isPlaceholder(text) ? "" : text;
      }
    }
    const missing = Object.keys(env).filter((variable) => env[variable] === "");
    return { kind: "local", name, command: value.command.trim(), args, env, missing };
  }

  const url = readUrl(value);
  if (url !== undefined) {
    if (value.type === "sse" || /\/sse\/?$/i.test(url)) {
      return {
        problem: `${key}: uses the older SSE connection, which the app doesn't speak. Look for its newer address (often ending in /mcp).`,
      };
    }
    let authorization: unknown;
    let hasAuthorization = false;
    if (isObject(value.headers)) {
      const others = Object.keys(value.headers).filter((header) => header.toLowerCase() !== "authorization");
      if (others.length > 0) {
        return {
          problem: `${key}: needs the headers ${others.join(", ")}, which the app doesn't send. Add it by its address and sign in instead.`,
        };
      }
      for (const [header, headerValue] of Object.entries(value.headers)) {
        if (header.toLowerCase() === "authorization") {
          hasAuthorization = true;
          authorization = headerValue;
        }
      }
    }
    if (!hasAuthorization) return { kind: "remote", name, url, missing: [] };
    const token =
      typeof authorization === "string"
        ? authorization
            .trim()
            .replace(/^bearer\s*/i, "")
            .trim()
        : "";
    if (token === "" || isPlaceholder(token)) return { kind: "remote", name, url, missing: ["token"] };
    // A line break in a token would become a header of its own in every request that carries it.
    if (!VISIBLE_ASCII.test(token)) return { problem: tokenCharacters(key) };
    return { kind: "remote", name, url, token, missing: [] };
  }

  return { problem: `${key}: has neither a command nor an address.` };
}

function parseJson(text: string): { value: unknown } | undefined {
  try {
    return { value: JSON.parse(text) as unknown };
  } catch {
    return undefined;
  }
}

function serverMap(root: unknown): JsonObject | undefined {
  if (!isObject(root)) return undefined;
  if (isObject(root.mcpServers)) return root.mcpServers;
  if (isObject(root.servers)) return root.servers;
  if (isObject(root.mcp) && isObject(root.mcp.servers)) return root.mcp.servers;
  if (isServerObject(root)) return { server: root };
  if (Object.values(root).some(isServerObject)) return root;
  return undefined;
}

/**
 * Pasted settings: a whole mcp.json (Cursor, Claude Desktop, VS Code and others), its server map,
 * one server object, or a fragment of named entries copied out of a file.
 */
export function mcpJsonReader(text: string): McpImport {
  const trimmed = text.replace(/^\uFEFF/, "").trim();
  const parsed = parseJson(trimmed) ?? parseJson(`{${trimmed.replace(/,$/, "")}}`);
  if (parsed === undefined) return { servers: [], problems: [NOT_JSON] };
  const map = serverMap(parsed.value);
  if (map === undefined) return { servers: [], problems: [NO_SERVERS] };

  const servers: ServerEntry[] = [];
  const problems: string[] = [];
  const entries = Object.entries(map);
  for (const [key, value] of entries.slice(0, MAX_SERVERS)) {
    const entry = readServerEntry(key, value);
    if ("problem" in entry) problems.push(entry.problem);
    else servers.push(entry);
  }
  if (entries.length > MAX_SERVERS) problems.push(TOO_MANY);
  return { servers, problems };
}

/** The server an "Add to Talvoria" link offers, or the sentence that says why it can't be used. */
export function readInstallEntry(link: string): ServerEntry | { problem: string } {
  const read = readInstallLink(link);
  if ("error" in read) return { problem: read.error };
  return readServerEntry(read.name, read.server);
}
