import { describe, expect, it } from "vitest";
import {
  INSTALL_LINK_BAD_CONFIG,
  INSTALL_LINK_EMPTY,
  INSTALL_LINK_OTHER,
  INSTALL_LINK_UNREADABLE,
  forConnectors,
  isOpenLink,
  parseModelLink,
  readInstallLink,
} from "./links";

describe("model links", () => {
  it.each([
    ["the release scheme", "talvoria://models/huggingface/acme/tiny-model", "acme/tiny-model"],
    [
      "any case, a trailing slash, the dev scheme",
      "talvoria-dev://Models/HuggingFace/acme/Tiny.Model_2/",
      "acme/Tiny.Model_2",
    ],
    ["the test scheme", "talvoria-test://models/huggingface/a/b", "a/b"],
    ["only an owner", "talvoria://models/huggingface/acme", null],
    ["one part too many", "talvoria://models/huggingface/acme/model/extra", null],
    ["a name ending with a dot", "talvoria://models/huggingface/acme/model.", null],
    ["an owner beginning with a dash", "talvoria://models/huggingface/-acme/model", null],
    ["another site", "talvoria://models/github/acme/model", null],
    ["another scheme", "https://models/huggingface/acme/model", null],
    ["not an address", "not a link", null],
    ["a name of 97 characters", `talvoria://models/huggingface/acme/${"a".repeat(97)}`, null],
  ])("%s", (_name, link, expected) => {
    expect(parseModelLink(link)).toBe(expected);
  });
});

describe("the open link", () => {
  it.each([
    ["plain", "talvoria://open", true],
    ["with a trailing slash", "talvoria://open/", true],
    ["of the dev scheme", "talvoria-dev://open", true],
    ["with a further path element", "talvoria://open/x", false],
    ["of another scheme", "https://open", false],
    ["unreadable", "::", false],
  ])("%s", (_name, link, expected) => {
    expect(isOpenLink(link)).toBe(expected);
  });
});

describe("install links", () => {
  const base64url = (bytes: Uint8Array) =>
    btoa(String.fromCharCode(...bytes))
      .replace(/\+/g, "-")
      .replace(/\//g, "_")
      .replace(/=+$/, "");
  const config = (value: unknown) => base64url(new TextEncoder().encode(JSON.stringify(value)));
  const server = { url: "https://mcp.example.com/mcp", note: "é ✓ ?>>" };
  const encoded = config(server);

  it.each([
    ["a server with its name", `talvoria://install-mcp?name=Docs&config=${encoded}`, { name: "Docs", server }],
    [
      "the name defaults to server",
      `talvoria-test://install-mcp/?config=${config({ command: "x" })}`,
      { name: "server", server: { command: "x" } },
    ],
    ["not an address", "install mcp", { error: INSTALL_LINK_UNREADABLE }],
    ["another scheme", `https://install-mcp?config=${encoded}`, { error: INSTALL_LINK_OTHER }],
    ["another target", `talvoria://install/mcp?config=${encoded}`, { error: INSTALL_LINK_OTHER }],
    ["no config", "talvoria://install-mcp?name=Docs", { error: INSTALL_LINK_EMPTY }],
    ["config that is not Base64url", "talvoria://install-mcp?config=%%%", { error: INSTALL_LINK_BAD_CONFIG }],
    [
      "config that is not JSON",
      `talvoria://install-mcp?config=${btoa("not json")}`,
      { error: INSTALL_LINK_BAD_CONFIG },
    ],
    [
      "config that is not UTF-8",
      `talvoria://install-mcp?config=${base64url(new Uint8Array([0xff, 0xfe, 0x22]))}`,
      { error: INSTALL_LINK_BAD_CONFIG },
    ],
  ])("%s", (_name, link, expected) => {
    expect(readInstallLink(link)).toEqual(expected);
  });

  it("names the kind of link in its sentence", () => {
    expect(INSTALL_LINK_OTHER).toBe('This link isn\'t an "Add to Talvoria" link for an MCP server.');
  });
});

describe("links for the connectors", () => {
  it.each([
    ["an install link", "talvoria://install-mcp?config=e30", true],
    ["another link of the app", "talvoria-test://something", true],
    ["the open link", "talvoria-dev://open/", false],
    ["a model link", "talvoria://models/huggingface/acme/tiny", false],
  ])("%s", (_name, link, expected) => {
    expect(forConnectors(link)).toBe(expected);
  });
});
