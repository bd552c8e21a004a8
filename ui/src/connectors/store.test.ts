/** @vitest-environment happy-dom */
import { beforeEach, describe, expect, it } from "vitest";
import { browserConnectorBackend, DESKTOP_ONLY } from "./backend";
import { ConnectorList, LEGACY_KEY, NAME_NEEDED, nameTaken } from "./store";
import { MemoryBackend, readTool } from "./testing/memoryBackend";
import type { Connection, Probe } from "./types";

const DAY = 86_400_000;
const MINUTE = 60_000;

const github: Connection = { id: "github", account: "octocat", connectedAt: 10 };
const docs: Connection = {
  id: "c-00000000a1",
  account: "docs",
  connectedAt: 20,
  url: "https://docs.test/mcp",
  name: "My Server",
};
const files: Connection = {
  id: "c-00000000b2",
  account: "this-computer",
  connectedAt: 5,
  command: "npx",
  name: "Files",
};

// Lets every pending background load finish.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

let clock = 1_000_000_000;
const now = () => clock;

async function started(saved: Connection[]) {
  const backend = new MemoryBackend(saved);
  const list = new ConnectorList(backend, { now });
  await list.init();
  await settle();
  return { backend, list };
}

beforeEach(() => {
  localStorage.clear();
  clock = 1_000_000_000;
});

describe("start", () => {
  it.each([
    ["an already read-only connection gets no call", [{ ...docs, readOnly: true }], [], true],
    ["a connection that allows changes is set read-only", [docs], ["setReadOnly c-00000000a1"], true],
    ["a failed call keeps the old key", [docs], ["setReadOnly c-00000000a1"], false],
  ])("moves the old read-only flags into the backend: %s", async (name, saved, expectedCalls, removed) => {
    localStorage.setItem(LEGACY_KEY, JSON.stringify({ readOnly: ["c-00000000a1:docs", "gone:x"] }));
    const backend = new MemoryBackend(saved);
    if (name.startsWith("a failed")) backend.failing.add("setReadOnly c-00000000a1");
    const list = new ConnectorList(backend, { now });
    await list.init();
    expect(backend.calls.filter((call) => call.startsWith("setReadOnly"))).toEqual(expectedCalls);
    expect(localStorage.getItem(LEGACY_KEY) === null).toBe(removed);
    if (removed) expect(list.allowsChanges(list.connections[0]!)).toBe(false);
  });

  it("shows a failed listing as the error and lists nothing", async () => {
    const backend = new MemoryBackend([docs]);
    backend.failing.add("list");
    const list = new ConnectorList(backend, { now });
    await list.init();
    expect(list.error).toBe("The list call failed.");
    expect(list.connections).toEqual([]);
  });

  it("loads every connection's tools and names, and lists custom ones oldest first", async () => {
    const { list } = await started([github, docs, files]);
    expect(list.toolsOf(docs)).toEqual([readTool]);
    expect(list.namesOf(github)).toEqual(["acme/site"]);
    expect(list.custom.map((c) => c.name)).toEqual(["Files", "My Server"]);
  });
});

describe("repository names", () => {
  it("are read again after a day, and after a failure already after a minute", async () => {
    const { backend, list } = await started([github]);
    const reads = () => backend.calls.filter((call) => call === "names github").length;
    expect(reads()).toBe(1);

    clock += DAY - MINUTE;
    list.refresh(github);
    await settle();
    expect(reads()).toBe(1);

    clock += 2 * MINUTE;
    backend.failing.add("names github");
    backend.names_ = ["acme/other"];
    list.refresh(github);
    await settle();
    expect(reads()).toBe(2);
    expect(list.namesOf(github)).toEqual(["acme/site"]);

    clock += MINUTE / 2;
    list.refresh(github);
    await settle();
    expect(reads()).toBe(2);

    clock += MINUTE;
    backend.failing.clear();
    list.refresh(github);
    await settle();
    expect(reads()).toBe(3);
    expect(list.namesOf(github)).toEqual(["acme/other"]);
  });
});

describe("names", () => {
  it.each([
    ["", undefined, NAME_NEEDED],
    ["   ", undefined, NAME_NEEDED],
    ["GitHub!", undefined, nameTaken("github")],
    ["my-server", undefined, nameTaken("myserver")],
    ["MY SERVER", docs, undefined],
    ["files", docs, nameTaken("files")],
    ["Notes", undefined, undefined],
  ])("%j (replacing %s)", async (name, except, expected) => {
    const { list } = await started([github, docs, files]);
    expect(list.nameProblem(name, except)).toBe(expected);
  });
});

describe("changes", () => {
  it("adds a checked server at the end with the checked tools, clearing the sign-in and the offer", async () => {
    const { backend, list } = await started([docs, files]);
    backend.emit("signedIn", { url: "https://new.test/mcp", needs: "ready", tools: [] });
    backend.emit("link", `talvoria-test://install-mcp?name=New&config=${btoa('{"url":"https://new.test/mcp"}')}`);
    expect(list.installing).toMatchObject({ kind: "remote", name: "New" });

    const probe: Probe = { url: "https://new.test/mcp", needs: "ready", tools: [readTool, { ...readTool, name: "b" }] };
    expect(await list.addCustom(probe, "New")).toBeUndefined();
    expect(list.connections.map((c) => c.name)).toEqual(["My Server", "Files", "New"]);
    expect(list.toolsOf(list.connections[2]!)?.length).toBe(2);
    expect(list.signedIn).toBeUndefined();
    expect(list.installing).toBeUndefined();

    // Reconnecting moves the connection to the end too.
    expect(await list.addCustom(probe, "My Server", list.connections[0])).toBeUndefined();
    expect(list.connections.map((c) => c.name)).toEqual(["Files", "New", "My Server"]);
  });

  it("refuses a name that is taken without asking the backend", async () => {
    const { backend, list } = await started([docs]);
    const probe: Probe = { url: "https://new.test/mcp", needs: "ready", tools: [] };
    expect(await list.addCustom(probe, "my server")).toBe(nameTaken("myserver"));
    expect(backend.calls).not.toContain("addCustom");
  });

  it("turns tools off and on by sending the whole set", async () => {
    const { list } = await started([docs]);
    await list.setToolOn(list.connections[0]!, "search", false);
    await list.setToolOn(list.connections[0]!, "write", false);
    expect(list.connections[0]!.offTools).toEqual(["search", "write"]);
    await list.setToolOn(list.connections[0]!, "search", true);
    expect(list.toolOn(list.connections[0]!, "search")).toBe(true);
    expect(list.toolOn(list.connections[0]!, "write")).toBe(false);
  });

  it("allows risky tools only while changes are allowed", async () => {
    const { list } = await started([{ ...github, allowRisky: true }]);
    expect(list.allowsRisky(list.connections[0]!)).toBe(true);
    await list.setAllowsChanges(list.connections[0]!, false);
    expect(list.allowsRisky(list.connections[0]!)).toBe(false);
  });

  it("keeps the list and answers the sentence when a change fails, keeping none of it", async () => {
    const { backend, list } = await started([docs]);
    backend.failing.add("rename");
    expect(await list.rename(list.connections[0]!, "Other")).toBe("The rename call failed.");
    expect(list.error).toBeUndefined();
    expect(list.connections[0]!.name).toBe("My Server");
    backend.failing.clear();
    expect(await list.rename(list.connections[0]!, "Other")).toBeUndefined();
    expect(list.connections[0]!.name).toBe("Other");
  });

  it("removes one connection with its caches, or all of them", async () => {
    localStorage.setItem(LEGACY_KEY, "not json");
    const { list } = await started([github, docs, files]);
    expect(await list.disconnect(docs)).toBeUndefined();
    expect(list.toolsOf(docs)).toBeUndefined();
    expect(list.connections.map((c) => c.id)).toEqual(["github", "c-00000000b2"]);
    expect(await list.removeAll()).toBeUndefined();
    expect(list.connections).toEqual([]);
    expect(localStorage.getItem(LEGACY_KEY)).toBeNull();
  });
});

describe("events", () => {
  it("follow the browser sign-in of a built-in connector", async () => {
    const { backend, list } = await started([github, docs]);
    await list.connect("github");
    expect(list.connecting).toBe("github");
    backend.emit("error", { id: "github", error: "GitHub access wasn't allowed." });
    expect(list.connecting).toBeUndefined();
    expect(list.error).toBe("GitHub access wasn't allowed.");

    await list.connect("github");
    backend.emit("connected", { ...github, accountName: "The Octocat" });
    expect(list.connecting).toBeUndefined();
    expect(list.error).toBeUndefined();
    expect(list.connections.map((c) => c.id)).toEqual(["c-00000000a1", "github"]);
    expect(list.connections[1]!.accountName).toBe("The Octocat");
  });

  it.each([
    ["the open link is left to others", "talvoria://open", undefined, undefined],
    ["a model link is left to others", "talvoria-test://models/huggingface/acme/tiny", undefined, undefined],
    [
      "another link is an error",
      "talvoria://install/other",
      undefined,
      'This link isn\'t an "Add to Talvoria" link for an MCP server.',
    ],
    [
      "an install link offers its server",
      `talvoria-test://install-mcp?name=Notes&config=${btoa('{"command":"npx","args":["notes"]}')}`,
      { kind: "local", name: "Notes", command: "npx", args: ["notes"], env: {}, missing: [] },
      undefined,
    ],
  ])("install links: %s", async (_name, link, installing, error) => {
    const { backend, list } = await started([]);
    backend.emit("link", link);
    expect(list.installing).toEqual(installing);
    expect(list.error).toBe(error);
  });
});

describe("outside the app", () => {
  it("lists nothing and refuses changes with one sentence", async () => {
    const list = new ConnectorList(browserConnectorBackend);
    await list.init();
    expect(list.connections).toEqual([]);
    expect(await list.connectToken("ghp_x")).toBe(DESKTOP_ONLY);
  });
});
