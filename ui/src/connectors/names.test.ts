import { describe, expect, it } from "vitest";
import { mentionName, slug, suggestedLocalName, suggestedRemoteName } from "./names";
import type { Connection } from "./types";

describe("slug", () => {
  it.each([
    ["My Server", "myserver"],
    ["my-server", "myserver"],
    ["GitHub!", "github"],
    ["Ünïcode only: äöü", "ncodeonly"],
    ["", "app"],
    ["!!!", "app"],
    ["A very long connector name indeed", "averylongconnectorna"],
  ])("%s", (name, expected) => {
    expect(slug(name)).toBe(expected);
  });
});

describe("mention names", () => {
  const base: Connection = { id: "c-0123456789", account: "me@example.com", connectedAt: 1 };
  it.each<[string, Connection, string]>([
    ["a built-in connector by its id", { ...base, id: "github", account: "octocat" }, "github"],
    ["a custom connector by its name", { ...base, url: "https://x.example/mcp", name: "Team Docs" }, "teamdocs"],
    ["a custom connector without a name by its account", { ...base, command: "npx" }, "meexamplecom"],
  ])("%s", (_name, connection, expected) => {
    expect(mentionName(connection)).toBe(expected);
  });
});

describe("suggested names", () => {
  it.each([
    ["https://mcp.notion.com/mcp", "Notion"],
    ["https://mcp.linear.app/sse", "Linear"],
    ["https://www.example.com/", "Example"],
    ["http://localhost:8080/mcp", "Local server"],
    ["http://127.0.0.1:3000/mcp", "Local server"],
    ["http://[::1]:3000/mcp", "Local server"],
    ["https://mcp.api.com/mcp", "Mcp.api.com"],
    ["http://10.0.0.5/mcp", "10.0.0.5"],
    ["not an address", ""],
  ])("for the address %s", (address, expected) => {
    expect(suggestedRemoteName(address)).toBe(expected);
  });

  it.each<[string, string[], string]>([
    ["npx", ["-y", "@modelcontextprotocol/server-filesystem", "/home/me", "~/notes"], "Filesystem"],
    ["uvx", ["mcp-server-fetch"], "Fetch"],
    ["npx", ["-y", "@playwright/mcp@latest"], "Mcp"],
    ["npx", ["notes-mcp@1.2.0"], "Notes"],
    ["npx", ["@notes"], "Local server"],
    ["docker", ["run", "-i", "--rm", "acme/weather-mcp-server:latest"], "Weather"],
    ["/usr/local/bin/calendar-server", ["--port", "./here", "C:\\data"], "Calendar"],
    ["node", ["./server.js"], "Node"],
    ["mcp-server-", [], "Local server"],
  ])("for the program %s %j", (command, args, expected) => {
    expect(suggestedLocalName(command, args)).toBe(expected);
  });
});
