import { describe, expect, it } from "vitest";
import type { ToolContext } from "../chat";
import { browserConnectorBackend, type ConnectorBackend } from "./backend";
import { generatedPreset } from "./customPreset";
import { githubPreset } from "./github";
import { ConnectorList } from "./store";
import type { Connection, ServerTool } from "./types";

const notes: Connection = { id: "c-1", account: "notes", connectedAt: 1, url: "https://notes.test/mcp", name: "Notes" };

const serverTools = (count: number): ServerTool[] =>
  Array.from({ length: count }, (_, index) => ({
    name: `tool${index}`,
    description: `Tool ${index}.`,
    inputSchema: { type: "object", properties: { text: { type: "string" } } },
    readOnly: index % 2 === 0,
  }));

interface Seen {
  calls: { requestId: string; name: string; args: Record<string, unknown> }[];
  cancels: string[];
}

// The bridge answers from memory; a call waits until the test lets it finish.
async function storeWith(connection: Connection, tools: ServerTool[]) {
  const seen: Seen = { calls: [], cancels: [] };
  const finishers: (() => void)[] = [];
  const backend: ConnectorBackend = {
    ...browserConnectorBackend,
    list: async () => [connection],
    tools: async () => tools,
    names: async () => [],
    call: (requestId, _id, _account, name, args) => {
      seen.calls.push({ requestId, name, args });
      return new Promise((resolve) => finishers.push(() => resolve({ text: `answer of ${name}`, isError: false })));
    },
    cancelCall: async (requestId) => {
      seen.cancels.push(requestId);
    },
  };
  const list = new ConnectorList(backend);
  await list.init();
  await new Promise((resolve) => setTimeout(resolve, 0));
  return { list, seen, finishers };
}

const context = (signal: AbortSignal): ToolContext => ({
  signal,
  firstSource: 1,
  progress: () => undefined,
  write: async () => "",
});

describe("the store's connector tools", () => {
  it("offers a read-only server's reading tools only, and a server's tools that are switched on", async () => {
    const { list } = await storeWith({ ...notes, readOnly: true }, serverTools(4));
    const names = async () => (await list.tools("@notes", false, 32_000))!.tools.specs.map((spec) => spec.name);
    expect(await names()).toEqual(["notes__tool0", "notes__tool2"]);
    list.connections = [{ ...notes, offTools: ["tool1"] }];
    expect(await names()).toEqual(["notes__tool0", "notes__tool2", "notes__tool3"]);
  });

  it("keeps a server's preset while nothing it is made of changes", async () => {
    const { list } = await storeWith(notes, serverTools(9));
    const preset = list.presetOf(notes, 12, generatedPreset);
    expect(list.presetOf({ ...notes }, 12, generatedPreset)).toBe(preset);
    expect(list.presetOf(notes, 8, generatedPreset)).not.toBe(preset);
    expect(list.presetOf({ ...notes, name: "Jots" }, 12, generatedPreset)!.id).toBe("jots");
    // A small model gets the catalogue tools of a server with nine tools.
    const small = await list.tools("@notes", true, 8_192);
    expect(small!.tools.specs.map((spec) => spec.name)).toEqual(["notes__tools", "notes__read", "notes__do"]);
    expect(small!.hint).toContain("It has 9 tools");
  });

  it("gives each call a request id of its own and cancels it when the answer stops", async () => {
    const { list, seen, finishers } = await storeWith(notes, serverTools(2));
    const set = (await list.tools("@notes", false, 0))!.tools;
    const first = set.run(
      { id: "1", name: "notes__tool0", arguments: '{"text":"a"}' },
      context(new AbortController().signal),
    );
    await new Promise((resolve) => setTimeout(resolve, 0));
    finishers[0]!();
    expect((await first).content).toContain("answer of tool0");

    const stop = new AbortController();
    const second = set.run({ id: "2", name: "notes__tool0", arguments: "{}" }, context(stop.signal));
    await new Promise((resolve) => setTimeout(resolve, 0));
    stop.abort();
    finishers[1]!();
    await second;
    expect(seen.calls.map((call) => call.name)).toEqual(["tool0", "tool0"]);
    expect(seen.calls[0]!.requestId).not.toBe(seen.calls[1]!.requestId);
    expect(seen.cancels).toEqual([seen.calls[1]!.requestId]);

    await expect(set.run({ id: "3", name: "notes__tool0", arguments: "{}" }, context(stop.signal))).rejects.toThrow();
    expect(seen.calls).toHaveLength(2);
  });

  it("names a server the user added by its name alone in steps and approvals", async () => {
    const walk: Connection = { id: "c-2", account: "this-computer", connectedAt: 1, command: "node", name: "walk-mcp" };
    const { list } = await storeWith(walk, serverTools(2));
    const set = (await list.tools("how far did I walk", false, 0))!.tools;
    const opener = { id: "1", name: "use_walkmcp", arguments: "{}" };
    const opened = await set.describe(opener);
    await set.run(opener, context(new AbortController().signal));
    const asked = await set.describe({ id: "2", name: "walkmcp__tool0", arguments: '{"text":"a"}' });
    expect(opened).toMatchObject({ go: "Use walk-mcp" });
    expect(asked).toMatchObject({ ask: 'Tool0: "a" (walk-mcp)' });
    expect(JSON.stringify([opened, asked, set.specs])).not.toContain("this-computer");
  });

  it("offers GitHub's tools as the account's switches and its server allow", async () => {
    const github: Connection = { id: "github", account: "octocat", connectedAt: 1 };
    const everything = [...new Set(githubPreset.tools.flatMap((tool) => tool.uses))].map((name) => ({
      name,
      description: "",
      inputSchema: {},
    }));
    const changing = githubPreset.tools.filter((tool) => tool.review).map((tool) => tool.name);
    const offered = async (connection: Connection, tools = everything) => {
      const { list } = await storeWith(connection, tools);
      const answer = (await list.tools("@github", false, 32_000))!;
      return { names: answer.tools.specs.map((spec) => spec.name), hint: answer.hint };
    };

    const readOnly = await offered({ ...github, readOnly: true });
    expect(readOnly.names.filter((name) => changing.includes(name))).toEqual([]);
    expect(readOnly.names).toContain("github_read_pr");

    const careful = await offered(github);
    expect(careful.names).toContain("github_create_pr");
    expect(careful.names).not.toContain("github_merge_pr");
    expect(careful.names).not.toContain("github_delete_file");
    expect(careful.hint).toContain(
      'Merging and deleting are turned off for this account: when asked, say the user can turn on "Allow merging and deleting" in Settings → Connectors.',
    );

    expect((await offered({ ...github, allowRisky: true })).names).toContain("github_merge_pr");
    const withoutMerging = everything.filter((tool) => tool.name !== "merge_pull_request");
    expect((await offered({ ...github, allowRisky: true }, withoutMerging)).names).not.toContain("github_merge_pr");
  });

  it("offers nothing without connections that have tools", async () => {
    const { list } = await storeWith(notes, []);
    expect(await list.tools("@notes", false, 0)).toBeUndefined();
  });
});
