import { describe, expect, it } from "vitest";
import { hintText, mapText, pendingText, stateText, type HintInput } from "./hint";

describe("where the task stands", () => {
  it("says nothing without a state, and gives each part that applies in order", () => {
    expect(stateText(undefined)).toBe("");
    expect(stateText({})).toBe("");
    expect(
      stateText({
        plan: [
          { step: "index.html: markup", done: true },
          { step: "styles.css: styles", done: true },
        ],
        record: ["Applied: index.html (+3 −1)"],
        outside: ["index.html"],
        previousModel: "Other model",
      }),
    ).toBe(
      [
        "Where this task stands:",
        "",
        "The task plan so far:\n1. [x] index.html: markup\n2. [x] styles.css: styles\nEvery step is done; a new request gets a new plan.",
        "",
        "What happened to this chat's changes (the app's record, so trust it over earlier answers):\n- Applied: index.html (+3 −1)",
        "",
        "Changed on disk since this chat's changes to them were applied (by the user, another program, or a command that ran): index.html. Read them again before changing them.",
        "",
        "Earlier answers in this chat were written by another model (Other model): check its work against the files before building on it.",
      ].join("\n"),
    );
    expect(stateText({ plan: [{ step: "a", done: false }] })).toContain(
      "1. [ ] a\nContinue with the first open step unless the user asks for something else, and keep the plan up to date with project_plan.",
    );
  });

  it("names at most 20 pending paths", () => {
    const paths = Array.from({ length: 22 }, (_, index) => `f${index}`);
    expect(pendingText(paths)).toContain(
      ": f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19 and 2 more. If",
    );
  });
});

describe("the project map", () => {
  const map = {
    languages: Array.from({ length: 7 }, (_, index): [string, number] => [`l${index}`, index]),
    files: Array.from({ length: 50 }, (_, index) => ({
      path: `f${index}.ts`,
      names: ["a", "b"],
      more: index === 0 ? 3 : 0,
    })),
    partial: true,
  };

  it("gives six languages and 40 files, or 12 while the change tools are closed", () => {
    const long = mapText(map, false).split("\n");
    expect(long.slice(0, 3)).toEqual([
      "Project map (the app's index of what the code defines; find more with project_find_symbol):",
      "Files by language: l0 0, l1 1, l2 2, l3 3, l4 4, l5 5 (big project: in part)",
      "f0.ts: a, b (+3)",
    ]);
    expect(long).toHaveLength(42);
    expect(mapText(map, true).split("\n")).toHaveLength(14);
    expect(mapText({ ...map, files: [] }, false)).toBe("");
  });

  it("places the map, the groups, the instructions and the guide cut to a result's size", () => {
    const input: HintInput = {
      name: "shop",
      instructions: "  Use tabs.  ",
      guide: { name: "AGENTS.md", text: "x".repeat(50) },
      map,
      changesOpen: true,
      groups: ["GROUP"],
      state: undefined,
      pending: [],
      resultSize: 10,
    };
    const paragraphs = hintText(input).split("\n\n");
    expect(paragraphs[0]).toBe(
      'Project "shop": this chat is about the files in its folder. project_list, project_search and project_read see them (paths relative to the folder).',
    );
    expect(paragraphs[2]).toMatch(/^Project map/);
    expect(paragraphs[5]).toBe("GROUP");
    expect(paragraphs.slice(-2)).toEqual([
      "The user's instructions for this project:\nUse tabs.",
      `The project's AGENTS.md (its notes for AI assistants):\n${"x".repeat(10)}…`,
    ]);
  });
});
