/** @vitest-environment happy-dom */
import { beforeEach, describe, expect, it } from "vitest";
import { browserConnectorBackend, DESKTOP_ONLY, type ConnectError, type ConnectorBackend } from "./backend";
import { ConnectorList, LEGACY_KEY, NAME_NEEDED, nameTaken } from "./store";
import type { Connection, Probe, ServerTool } from "./types";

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

const readTool: ServerTool = { name: "search", description: "Finds things", inputSchema: {}, readOnly: true };

// The backend's side of the bridge, kept in memory: what each command answers and what it was asked.
class MemoryBackend implements ConnectorBackend {
  saved: Connection[];
  calls: string[] = [];
  failing = new Set<string>();
  names_: string[] = ["acme/site"];
  private handlers: Record<string, (value: never) => void> = {};

  constructor(saved: Connection[]) {
    this.saved = saved.map((connection) => ({ ...connection }));
  }

  private async run<T>(name: string, answer: () => T): Promise<T> {
    this.calls.push(name);
    await Promise.resolve();
    if (this.failing.has(name)) throw new Error(`The ${name} call failed.`);
    return answer();
  }

  private update(id: string, account: string, change: Partial<Connection>): Connection {
    const index = this.saved.findIndex((c) => c.id === id && c.account === account);
    if (index < 0) throw new Error("That connector isn't connected any more.");
    this.saved[index] = { ...this.saved[index]!, ...change };
    return { ...this.saved[index]! };
  }

  emit(event: "connected" | "error" | "signedIn" | "link", value: Connection | ConnectError | Probe | string): void {
    (this.handlers[event] as (value: unknown) => void)(value);
  }

  list = () => this.run("list", () => this.saved.map((c) => ({ ...c })));
  connect = (id: string) => this.run(`connect ${id}`, () => undefined);
  cancelConnect = () => this.run("cancelConnect", () => undefined);
  disconnect = (id: string, account: string) =>
    this.run(`disconnect ${id}`, () => {
      this.saved = this.saved.filter((c) => !(c.id === id && c.account === account));
    });
  allowRisky = (id: string, account: string, allow: boolean) =>
    this.run("allowRisky", () => this.update(id, account, { allowRisky: allow }));
  tools = (id: string) => this.run(`tools ${id}`, () => [readTool]);
  names = (id: string) => this.run(`names ${id}`, () => [...this.names_]);
  call = () => this.run("call", () => ({ text: "", isError: false }));
  cancelCall = () => this.run("cancelCall", () => undefined);
  probe = (url: string) => this.run("probe", () => ({ url, needs: "ready", tools: [readTool] }));
  signIn = () => this.run("signIn", () => undefined);
  addCustom = (name: string, url: string, replace?: string) =>
    this.run("addCustom", () => {
      const connection: Connection = { id: replace ?? "c-00000000c3", account: "new", connectedAt: 30, url, name };
      this.saved = [...this.saved.filter((c) => c.id !== connection.id), connection];
      return { ...connection };
    });
  rename = (id: string, account: string, name: string) => this.run("rename", () => this.update(id, account, { name }));
  probeLocal = () => this.run("probeLocal", () => ({ url: "npx", needs: "ready", tools: [] }));
  cancelLocal = () => this.run("cancelLocal", () => undefined);
  addLocal = (name: string) =>
    this.run("addLocal", () => ({
      id: "c-00000000d4",
      account: "this-computer",
      connectedAt: 40,
      command: "npx",
      name,
    }));
  setReadOnly = (id: string, account: string, readOnly: boolean) =>
    this.run(`setReadOnly ${id}`, () => this.update(id, account, { readOnly }));
  setToolsOff = (id: string, account: string, off: string[]) =>
    this.run("setToolsOff", () => this.update(id, account, { offTools: off }));
  connectToken = () =>
    this.run("connectToken", () => ({ id: "github", account: "hubot", connectedAt: 50, byToken: true }));
  onConnected = (handler: (connection: Connection) => void) => this.on("connected", handler);
  onConnectError = (handler: (failure: ConnectError) => void) => this.on("error", handler);
  onSignedIn = (handler: (probe: Probe) => void) => this.on("signedIn", handler);
  onInstallLink = (handler: (link: string) => void) => this.on("link", handler);

  private on(event: string, handler: (value: never) => void) {
    this.handlers[event] = handler;
    return () => delete this.handlers[event];
  }
}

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
    expect(await list.addCustom(probe, "New")).toBe(true);
    expect(list.connections.map((c) => c.name)).toEqual(["My Server", "Files", "New"]);
    expect(list.toolsOf(list.connections[2]!)?.length).toBe(2);
    expect(list.signedIn).toBeUndefined();
    expect(list.installing).toBeUndefined();

    // Reconnecting moves the connection to the end too.
    expect(await list.addCustom(probe, "My Server", list.connections[0])).toBe(true);
    expect(list.connections.map((c) => c.name)).toEqual(["Files", "New", "My Server"]);
  });

  it("refuses a name that is taken without asking the backend", async () => {
    const { backend, list } = await started([docs]);
    const probe: Probe = { url: "https://new.test/mcp", needs: "ready", tools: [] };
    expect(await list.addCustom(probe, "my server")).toBe(false);
    expect(list.error).toBe(nameTaken("myserver"));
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

  it("keeps the list and shows the sentence when a change fails", async () => {
    const { backend, list } = await started([docs]);
    backend.failing.add("rename");
    expect(await list.rename(list.connections[0]!, "Other")).toBe(false);
    expect(list.error).toBe("The rename call failed.");
    expect(list.connections[0]!.name).toBe("My Server");
    backend.failing.clear();
    expect(await list.rename(list.connections[0]!, "Other")).toBe(true);
    expect(list.error).toBeUndefined();
    expect(list.connections[0]!.name).toBe("Other");
  });

  it("removes one connection with its caches, or all of them", async () => {
    localStorage.setItem(LEGACY_KEY, "not json");
    const { list } = await started([github, docs, files]);
    expect(await list.disconnect(docs)).toBe(true);
    expect(list.toolsOf(docs)).toBeUndefined();
    expect(list.connections.map((c) => c.id)).toEqual(["github", "c-00000000b2"]);
    expect(await list.removeAll()).toBe(true);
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
    expect(await list.connectToken("ghp_x")).toBe(false);
    expect(list.error).toBe(DESKTOP_ONLY);
  });
});
