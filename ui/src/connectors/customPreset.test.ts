import { describe, expect, it } from "vitest";
import { argumentSummary, generatedPreset, readableName, schemaFields, shorten, toolNames } from "./customPreset";
import type { CheckResult, ServerTool } from "./types";

const tool = (name: string, extra: Partial<ServerTool> = {}): ServerTool => ({
  name,
  description: `Does ${name}.`,
  inputSchema: { type: "object", properties: {} },
  ...extra,
});

const manyTools = (count: number) => Array.from({ length: count }, (_, index) => tool(`tool${index + 1}`));

describe("naming a server's tools", () => {
  it("replaces odd characters, numbers clashes and stays within 64 characters", () => {
    expect(toolNames("notes", ["get item", "get/item", "get_item", "list-all"])).toEqual([
      "notes__get_item",
      "notes__get_item2",
      "notes__get_item3",
      "notes__list-all",
    ]);
    const long = "x".repeat(80);
    const names = toolNames("notes", [long, `${long}y`]);
    expect(names[0]).toBe(`notes__${"x".repeat(57)}`);
    expect(names[1]).toBe(`notes__${"x".repeat(56)}2`);
    expect(names.every((name) => name.length <= 64)).toBe(true);
  });

  it.each([
    ["listOpenItems", "List open items"],
    ["get_file-contents.v2", "Get file contents v2"],
    ["  search/ALL  ", "Search all"],
    ["page2Title", "Page2 title"],
  ])("reads %s as %s", (name, readable) => {
    expect(readableName(name)).toBe(readable);
  });

  it("shortens a description to its first paragraph", () => {
    expect(shorten("Finds  notes\nby word.\n\nMore detail here.", 300)).toBe("Finds notes by word.");
    expect(shorten("abcdef ghij", 8)).toBe("abcdef…");
  });

  it("summarises the first two plain arguments", () => {
    expect(argumentSummary({ filter: { a: 1 }, query: "x".repeat(50), limit: 5, deep: true })).toBe(
      `: "${"x".repeat(39)}…", 5`,
    );
    expect(argumentSummary({ list: [1] })).toBe("");
  });
});

describe("card fields from an input schema", () => {
  it("takes labels, choices and kinds in schema order", () => {
    const schema = {
      type: "object",
      required: ["title", "state"],
      properties: {
        title: { type: "string", title: " Note title " },
        state: { type: "string", enum: ["open", "closed"] },
        pinned: { type: ["null", "boolean"] },
        count: { type: "integer" },
        tags: { type: "array", items: { type: "string" } },
        sizes: { type: "array", items: { type: "string", enum: ["s", "m"] } },
        meta: { type: "object" },
      },
    };
    expect(schemaFields(schema)).toEqual([
      { arg: "title", label: "Note title" },
      { arg: "state", label: "State", choices: ["open", "closed"] },
      { arg: "pinned", label: "Pinned", optional: true, choices: ["yes", "no"] },
      { arg: "count", label: "Count", optional: true, number: true },
      { arg: "tags", label: "Tags", optional: true, list: true },
      { arg: "sizes", label: "Sizes", optional: true, json: true, multiline: true },
      { arg: "meta", label: "Meta", optional: true, json: true, multiline: true },
    ]);
  });
});

describe("the preset of a server the user added", () => {
  it("offers one tool per server tool up to the threshold", () => {
    const preset = generatedPreset("notes", "Notes", "https://notes.example:8443/mcp", "custom-1", [
      tool("search_notes", {
        title: "Search notes",
        readOnly: true,
        inputSchema: { $schema: "x", properties: { q: { type: "string" } } },
      }),
      tool("deleteNote", {
        destructive: true,
        description: "Deletes a note.\n\nForever.",
        inputSchema: { type: "object", properties: { id: { type: "string" } }, required: ["id"] },
      }),
    ]);
    expect(preset.id).toBe("notes");
    expect(preset.permission).toBe("custom-1");
    expect(preset.about).toBe("2 tools on notes.example:8443, such as search notes, delete note");
    expect(preset.hint).toBe(
      "Notes is a server the user added (notes.example:8443). Its tools are as the server describes them. The user sees every change on a card first and may edit it.",
    );
    const [search, remove] = preset.tools;
    expect(search!.name).toBe("notes__search_notes");
    expect(search!.parameters).toEqual({ type: "object", properties: { q: { type: "string" } } });
    expect(search!.review).toBeUndefined();
    expect(search!.describe!({ q: "milk" })).toBe('Search notes: "milk"');
    expect(search!.calls!({ q: "milk" }, { account: "me" })).toEqual([{ name: "search_notes", args: { q: "milk" } }]);
    expect(remove!.description).toBe("Deletes a note.");
    expect(remove!.review!.confirm).toBe("Run");
    expect(remove!.review!.fields).toEqual([{ arg: "id", label: "Id" }]);
    expect(remove!.review!.note!({ id: "n1", force: true })).toBe(
      'The server says this may delete or overwrite data. Also sent: {"force":true}',
    );
  });

  it("offers the three catalogue tools above the threshold", () => {
    expect(generatedPreset("big", "Big", "this computer", "k", manyTools(12)).tools).toHaveLength(12);
    const preset = generatedPreset("big", "Big", "this computer", "k", manyTools(13));
    expect(preset.tools.map((each) => each.name)).toEqual(["big__tools", "big__read", "big__do"]);
    expect(preset.about.startsWith("13 tools on this computer, such as tool1, tool2")).toBe(true);
    expect(preset.hint).toContain("It has 13 tools: call big__tools to see them");
    expect(generatedPreset("big", "Big", "this computer", "k", manyTools(9), 8).tools).toHaveLength(3);
  });

  it("lists, checks and runs through the catalogue tools", async () => {
    const tools = [
      ...manyTools(12).map((each) => ({ ...each, readOnly: true })),
      tool("wipe", {
        destructive: true,
        description: "Wipes everything.",
        inputSchema: { properties: { all: { type: "boolean" } } },
      }),
    ];
    const [list, read, change] = generatedPreset("big", "Big", "https://big.example", "k", tools).tools;
    const context = { call: async () => ({ text: "", isError: false }), budget: 2_500, account: "me" };
    const whole = (await list!.run!({}, context)) as string;
    expect(whole.split("\n")[0]).toBe("- big__tool1 (reads): Does tool1.");
    expect(whole.split("\n")[12]).toBe("- big__wipe (changes): Wipes everything.");
    const detail = (await list!.run!({ names: ["big__wipe", "nope"] }, context)) as string;
    expect(detail).toBe(
      'big__wipe (changes: run with big__do)\nWipes everything.\nArguments: {"properties":{"all":{"type":"boolean"}},"type":"object"}\n\nnope: no such tool.',
    );
    expect(((await list!.run!({}, { ...context, budget: 50 })) as string).length).toBe(50);

    const refusals: [typeof read, Record<string, unknown>, CheckResult][] = [
      [read, { tool: "gone" }, { refused: 'There is no Big tool named "gone". Call big__tools to see them.' }],
      [read, { tool: "big__wipe" }, { refused: "big__wipe changes something: run it with big__do." }],
      [change, { tool: "tool1" }, { refused: "big__tool1 only reads: run it with big__read." }],
      [
        read,
        { tool: "tool2", arguments: "[1]" },
        { refused: "The arguments of big__tool2 must be a JSON object. Call big__tools with its name to see them." },
      ],
      [read, { tool: "tool2", arguments: '{"q": 1}' }, { args: { tool: "big__tool2", arguments: { q: 1 } } }],
      [change, { tool: "big__wipe", arguments: "" }, { args: { tool: "big__wipe", arguments: {} } }],
    ];
    for (const [definition, args, expected] of refusals) expect(definition!.check!(args)).toEqual(expected);

    const checked = { tool: "big__wipe", arguments: { all: true } };
    expect(change!.calls!(checked, { account: "me" })).toEqual([{ name: "wipe", args: { all: true } }]);
    expect(change!.describe!(checked)).toBe("Wipe: true");
    expect(change!.review!.note!(checked)).toBe("Wipes everything. The server says this may delete or overwrite data.");
  });
});
