import { describe, expect, it } from "vitest";
import { mcpJsonReader, NO_SERVERS, NOT_JSON, readInstallEntry, tokenCharacters, TOO_MANY } from "./mcpJson";

const SSE = (name: string) =>
  `${name}: uses the older SSE connection, which the app doesn't speak. Look for its newer address (often ending in /mcp).`;

describe("mcp.json import", () => {
  it.each([
    [
      "a Claude Desktop file with two servers and one turned off",
      JSON.stringify({
        mcpServers: {
          memory: { command: " npx ", args: ["-y", "@acme/memory", 3], env: { MEMORY_DIR: "/tmp/m", LEVEL: 2 } },
          docs: { url: " https://docs.test/mcp " },
          old: { command: "x", disabled: true },
        },
      }),
      {
        servers: [
          {
            kind: "local",
            name: "memory",
            command: "npx",
            args: ["-y", "@acme/memory"],
            env: { MEMORY_DIR: "/tmp/m", LEVEL: "2" },
            missing: [],
          },
          { kind: "remote", name: "docs", url: "https://docs.test/mcp", missing: [] },
        ],
        problems: ["old: turned off in the file, left out."],
      },
    ],
    [
      "a pasted fragment with a trailing comma and a byte-order mark",
      '\uFEFF  "files": { "command": "uvx", "args": ["mcp-server-files"] },  ',
      {
        servers: [{ kind: "local", name: "files", command: "uvx", args: ["mcp-server-files"], env: {}, missing: [] }],
        problems: [],
      },
    ],
    [
      "placeholder values become missing variables",
      JSON.stringify({
        servers: {
          api: {
            command: "npx",
            env: { API_KEY: "your_api_key", TOKEN: "${TOKEN}", HOST: "<host>", OTHER: null, KEEP: "yours" },
          },
        },
      }),
      {
        servers: [
          {
            kind: "local",
            name: "api",
            command: "npx",
            args: [],
            env: { API_KEY: "", TOKEN: "", HOST: "", OTHER: "", KEEP: "yours" },
            missing: ["API_KEY", "TOKEN", "HOST", "OTHER"],
          },
        ],
        problems: [],
      },
    ],
    [
      "VS Code's servers under mcp, with tokens",
      JSON.stringify({
        mcp: {
          servers: {
            a: { type: "http", url: "https://a.test/mcp", headers: { Authorization: "Bearer ${env:A_TOKEN}" } },
            b: { serverUrl: "https://b.test/mcp", headers: { authorization: "bearer  secret-1 " } },
            c: { url: "https://c.test/mcp", headers: { Authorization: "" } },
          },
        },
      }),
      {
        servers: [
          { kind: "remote", name: "a", url: "https://a.test/mcp", missing: ["token"] },
          { kind: "remote", name: "b", url: "https://b.test/mcp", token: "secret-1", missing: [] },
          { kind: "remote", name: "c", url: "https://c.test/mcp", missing: ["token"] },
        ],
        problems: [],
      },
    ],
    [
      "entries the app can't use",
      JSON.stringify({
        mcpServers: {
          keyed: { url: "https://k.test/mcp", headers: { Authorization: "Bearer x", "X-Api-Key": "1", "X-Team": "2" } },
          stream: { url: "https://s.test/sse/" },
          typed: { type: "sse", url: "https://t.test/events" },
          text: "npx thing",
          empty: { args: ["x"] },
          blank: { command: "  " },
          broken: { url: "https://b.test/mcp", headers: { Authorization: "Bearer abc\r\nX-Injected: yes" } },
          spaced: { url: "https://p.test/mcp", headers: { Authorization: "Bearer two words" } },
          accented: { url: "https://a.test/mcp", headers: { Authorization: "Bearer secr\u00e9t" } },
        },
      }),
      {
        servers: [],
        problems: [
          "keyed: needs the headers X-Api-Key, X-Team, which the app doesn't send. Add it by its address and sign in instead.",
          SSE("stream"),
          SSE("typed"),
          "text: not a server entry.",
          "empty: has neither a command nor an address.",
          "blank: has neither a command nor an address.",
          tokenCharacters("broken"),
          tokenCharacters("spaced"),
          tokenCharacters("accented"),
        ],
      },
    ],
    [
      "one server object by itself, and names cut or blank",
      JSON.stringify({ command: "docker", args: ["run", "-i", "acme/notes"] }),
      {
        servers: [
          { kind: "local", name: "server", command: "docker", args: ["run", "-i", "acme/notes"], env: {}, missing: [] },
        ],
        problems: [],
      },
    ],
    [
      "a map of servers without a wrapper, names trimmed and cut to 40",
      JSON.stringify({ [` ${"n".repeat(45)} `]: { url: "https://n.test/mcp" }, "  ": { url: "https://m.test/mcp" } }),
      {
        servers: [
          { kind: "remote", name: "n".repeat(40), url: "https://n.test/mcp", missing: [] },
          { kind: "remote", name: "server", url: "https://m.test/mcp", missing: [] },
        ],
        problems: [],
      },
    ],
    ["not JSON", "command: npx", { servers: [], problems: [NOT_JSON] }],
    ["JSON without servers", '{"theme": "dark"}', { servers: [], problems: [NO_SERVERS] }],
    ["a list", "[1, 2]", { servers: [], problems: [NO_SERVERS] }],
  ])("%s", (_name, text, expected) => {
    expect(mcpJsonReader(text)).toEqual(expected);
  });

  it("reads the first 30 servers of a longer file", () => {
    const servers = Object.fromEntries(Array.from({ length: 31 }, (_, i) => [`s${i}`, { command: "npx" }]));
    const read = mcpJsonReader(JSON.stringify({ mcpServers: servers }));
    expect(read.servers.length).toBe(30);
    expect(read.servers[29]!.name).toBe("s29");
    expect(read.problems).toEqual([TOO_MANY]);
  });
});

describe("install links", () => {
  const encoded = (value: unknown) =>
    btoa(JSON.stringify(value)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");

  it.each([
    [
      "a remote server with its token",
      `talvoria://install-mcp?name=Docs&config=${encoded({ url: "https://docs.test/mcp", headers: { Authorization: "Bearer t1" } })}`,
      { kind: "remote", name: "Docs", url: "https://docs.test/mcp", token: "t1", missing: [] },
    ],
    [
      "a token that would add a header of its own",
      `talvoria://install-mcp?name=Docs&config=${encoded({ url: "https://docs.test/mcp", headers: { Authorization: "Bearer t1\nX-Injected: yes" } })}`,
      { problem: tokenCharacters("Docs") },
    ],
    [
      "a server of the default name that is turned off",
      `talvoria-dev://install-mcp?config=${encoded({ command: "npx", disabled: true })}`,
      { problem: "server: turned off in the file, left out." },
    ],
    [
      "a web link",
      `https://install-mcp?config=${encoded({ command: "npx" })}`,
      { problem: 'This link isn\'t an "Add to Talvoria" link for an MCP server.' },
    ],
    [
      "settings that are not JSON",
      "talvoria://install-mcp?config=bm90IGpzb24",
      { problem: "The link's server settings can't be read." },
    ],
  ])("%s", (_name, link, expected) => {
    expect(readInstallEntry(link)).toEqual(expected);
  });
});
