import { describe, expect, it } from "vitest";
import { StoppedError } from "../../lib/stop";
import {
  ExclusiveHold,
  OpenerTool,
  QuestionToolSet,
  ToolMultiplexer,
  combineToolSets,
  questionsResult,
  readQuestions,
  type ToolContext,
  type ToolSet,
} from "./tools";
import type { ToolCall } from "./types";

function set(names: string[], extra: Partial<ToolSet> = {}): ToolSet {
  return {
    specs: names.map((name) => ({ name, description: name, parameters: { type: "object" } })),
    describe: (call) => ({ go: `${names[0]}:${call.name}` }),
    run: async (call) => ({ content: `${names[0]} ran ${call.name}` }),
    ...extra,
  };
}

const call = (name: string, args = "{}"): ToolCall => ({ id: "1", name, arguments: args });
const context = (): ToolContext => ({
  signal: new AbortController().signal,
  firstSource: 1,
  progress: () => undefined,
  write: async () => "",
});

describe("the multiplexer", () => {
  it("offers every set's tools and the largest step limit", () => {
    const combined = new ToolMultiplexer([set(["a"], { maxRounds: 6 }), set(["b"]), set(["c"], { maxRounds: 15 })]);
    expect(combined.specs.map((spec) => spec.name)).toEqual(["a", "b", "c"]);
    expect(combined.maxRounds).toBe(15);
    expect(new ToolMultiplexer([set(["a"]), set(["b"])]).maxRounds).toBeUndefined();
  });

  it("routes a call to the set that lists it, else to one that knows it", async () => {
    const combined = new ToolMultiplexer([set(["a"]), set(["b"], { knows: (name) => name === "hidden" })]);
    expect(combined.describe(call("a"))).toEqual({ go: "a:a" });
    expect(await combined.run(call("hidden"), context())).toEqual({ content: "b ran hidden" });
    expect(combined.knows("hidden")).toBe(true);
    expect(combined.describe(call("zzz"))).toEqual({ refuse: 'There is no tool named "zzz".' });
    await expect(combined.run(call("zzz"), context())).rejects.toThrow('There is no tool named "zzz"');
  });

  it("joins the finishing checks of its sets", async () => {
    const withFinish = (again: string | undefined, step: string, commands: string[]): Partial<ToolSet> => ({
      finish: async () => ({
        again,
        step,
        commands,
        changeSet: { projectId: "p", status: "pending", files: [], note: step },
      }),
    });
    const combined = new ToolMultiplexer([
      set(["a"], withFinish("fix a", "checked a", ["x"])),
      set(["b"]),
      set(["c"], withFinish("fix c", "checked c", ["y"])),
    ]);
    const result = await combined.finish?.({ signal: new AbortController().signal, reply: "" });
    expect(result).toMatchObject({ again: "fix a\n\nfix c", step: "checked a; checked c", commands: ["x", "y"] });
    expect(result?.changeSet?.note).toBe("checked c");
    expect(new ToolMultiplexer([set(["a"])]).finish).toBeUndefined();
  });

  it("passes a single set on as it is", () => {
    const only = set(["a"]);
    expect(combineToolSets([undefined, only])).toBe(only);
    expect(combineToolSets([])).toBeUndefined();
  });
});

describe("an opener", () => {
  it("offers only itself until called, then the set's tools and limit", async () => {
    const documents = set(["create_document", "edit_document"], { maxRounds: 8 });
    const opener = new OpenerTool(
      { opener: "use_documents", about: "make a file", step: "Opened", hint: "Go." },
      documents,
    );
    expect(opener.specs).toEqual([
      {
        name: "use_documents",
        description: "Get the tools to make a file.",
        parameters: { type: "object", properties: {} },
      },
    ]);
    expect(opener.maxRounds).toBeUndefined();
    expect(opener.knows("edit_document")).toBe(true);
    expect(opener.describe(call("create_document"))).toEqual({ refuse: "Call use_documents first." });
    expect(opener.describe(call("use_documents"))).toEqual({ go: "Opened" });
    expect(await opener.run(call("use_documents"), context())).toEqual({
      content: "The tools are ready: create_document, edit_document.\nGo.",
      step: "Opened",
      stopThinking: false,
    });
    expect(opener.specs.map((spec) => spec.name)).toEqual(["create_document", "edit_document"]);
    expect(opener.maxRounds).toBe(8);
    expect(opener.describe(call("create_document"))).toEqual({ go: "create_document:create_document" });
  });
});

describe("an exclusive hold", () => {
  it("lets one holder in at a time and wakes the waiters on release", async () => {
    const hold = new ExclusiveHold();
    const signal = new AbortController().signal;
    await hold.take("a", signal);
    await hold.take("a", signal);
    let waited = 0;
    let taken = false;
    const second = hold
      .take("b", signal, () => (waited += 1))
      .then(() => {
        taken = true;
      });
    await Promise.resolve();
    expect(waited).toBe(1);
    expect(taken).toBe(false);
    hold.release("b");
    await Promise.resolve();
    expect(taken).toBe(false);
    hold.release("a");
    await second;
    expect(hold.holder).toBe("b");
  });

  it("ends a wait with a stop", async () => {
    const hold = new ExclusiveHold();
    await hold.take("a", new AbortController().signal);
    const stop = new AbortController();
    const waiting = hold.take("b", stop.signal);
    stop.abort();
    await expect(waiting).rejects.toBeInstanceOf(StoppedError);
    hold.release("a");
    expect(hold.holder).toBeUndefined();
  });
});

describe("ask_user", () => {
  it.each([
    [
      "options as strings and objects, repeats and blanks dropped",
      {
        questions: [
          {
            question: "  Which\n format? ",
            header: "Output format please",
            options: ["PDF", "", "pdf", { label: "Word", description: "d" }],
            multiSelect: "yes",
          },
        ],
      },
      [
        {
          question: "Which format?",
          header: "Output format please".slice(0, 20).trimEnd(),
          options: [{ label: "PDF" }, { label: "Word", description: "d" }],
        },
      ],
    ],
    [
      "at most 3 questions of at most 4 options",
      {
        questions: Array.from({ length: 4 }, (_, index) => ({
          question: `Q${index}?`,
          options: ["a", "b", "c", "d", "e"],
          multiSelect: true,
        })),
      },
      Array.from({ length: 3 }, (_, index) => ({
        question: `Q${index}?`,
        options: ["a", "b", "c", "d"].map((label) => ({ label })),
        multiSelect: true,
      })),
    ],
    ["a question with one option is dropped", { questions: [{ question: "Sure?", options: ["Yes"] }] }, []],
    [
      "texts are cut",
      { questions: [{ question: "q".repeat(300), options: ["x".repeat(100), "y"] }] },
      [{ question: "q".repeat(200), options: [{ label: "x".repeat(80) }, { label: "y" }] }],
    ],
  ])("reads %s", (_name, args, questions) => {
    expect(readQuestions(JSON.stringify(args))).toEqual(questions);
  });

  it("refuses unusable questions, a second question and a turn's refusal", async () => {
    const asked: unknown[] = [];
    const tools = new QuestionToolSet({ ask: async (questions) => (asked.push(questions), undefined) });
    const good = JSON.stringify({ questions: [{ question: "Which?", options: ["A", "B"] }] });
    expect(tools.describe(call("ask_user", '{"questions": []}'))).toEqual({
      refuse: 'ask_user needs "questions": 1–3 items, each with "question" and 2–4 "options".',
    });
    expect(tools.describe(call("ask_user", good))).toEqual({ go: "Asked you", doing: "Waiting for your answer" });
    expect(await tools.run(call("ask_user", good), context())).toEqual({
      content:
        "The user skipped these questions. Go ahead with sensible assumptions and say briefly which ones you made.",
      step: "Asked a question (skipped)",
    });
    expect(tools.describe(call("ask_user", good))).toEqual({
      refuse: "You already asked the user in this answer. Go ahead with what you know.",
    });
    expect(
      new QuestionToolSet({ refusal: "No.", ask: async () => undefined }).describe(call("ask_user", good)),
    ).toEqual({ refuse: "No." });
  });

  it("words the answers for the model and for the steps", () => {
    const questions = [
      { question: "Format?", options: [{ label: "PDF" }, { label: "Word" }] },
      { question: "Length?", options: [{ label: "Short" }, { label: "Long" }] },
    ];
    expect(questionsResult(questions, [{ chosen: ["PDF", "Word"] }, { chosen: [], other: " " }])).toEqual({
      content:
        "The user answered:\n- Format? → PDF; Word\n- Length? → (no answer: decide yourself)\nGo ahead with these answers; do not ask again.",
      step: "Asked “Format?” → PDF; Word; Asked “Length?” → no answer",
    });
    expect(questionsResult(questions, undefined).step).toBe("Asked 2 questions (skipped)");
  });
});
