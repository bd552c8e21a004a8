import { describe, expect, it } from "vitest";
import { passageTools } from "../../web";
import {
  ATTACHED_FILES_LINE,
  attachmentBlock,
  budgetHistory,
  chooseHistory,
  completedTurns,
  historyRoom,
  pairEntries,
  userContentForHistory,
  type CompletedTurn,
} from "./budget";
import {
  generalInstructions,
  PRODUCT_NAME,
  TOOL_USE_PLAIN,
  ASK_USER_PARAGRAPH,
  fetchedResultsMessage,
  nothingFoundMessage,
} from "./texts";
import { SOUTH_FEBRUARY, sevenFiles } from "./testing/sevenFiles";
import type { Attachment, ChatEntry } from "./types";

function question(content: string, extra: Partial<ChatEntry> = {}): ChatEntry {
  return { id: 0, role: "user", display: content, content, ...extra };
}

function answer(content: string, extra: Partial<ChatEntry> = {}): ChatEntry {
  return { id: 0, role: "assistant", display: content, content, status: "done", ...extra };
}

/** A chat of `count` turns, each question and answer `size` characters together. */
function chat(count: number, size: number): ChatEntry[] {
  const entries: ChatEntry[] = [];
  for (let index = 0; index < count; index += 1) {
    const half = Math.floor(size / 2);
    entries.push(question(`${index}`.padEnd(half, "q")), answer(`${index}`.padEnd(size - half, "a")));
  }
  return entries;
}

function turns(lengths: number[]): CompletedTurn[] {
  return lengths.map((length, index) => ({
    at: index * 2,
    messages: [
      { role: "user", content: "q".repeat(Math.floor(length / 2)) },
      { role: "assistant", content: "a".repeat(length - Math.floor(length / 2)) },
    ],
  }));
}

// A system prompt as long as a real one with tools offered.
const SYSTEM = `${generalInstructions(PRODUCT_NAME, "Today is Monday, 2026-01-05.")} ${TOOL_USE_PLAIN} ${ASK_USER_PARAGRAPH}`;

describe("completed turns", () => {
  it("counts only answered pairs, and sends pictures again only for the newest", () => {
    const entries: ChatEntry[] = [
      question("first", { images: ["data:image/png;base64,AAA"] }),
      answer("one"),
      question("second", { attachments: [{ name: "b.png", kind: "image", image: "data:image/png;base64,BBB" }] }),
      answer("two", { status: "stopped" }),
      question("third"),
      answer("   ", { status: "done" }),
      question("fourth"),
      answer("failed", { status: "error" }),
      question("fifth"),
      answer("by the app", { byApp: true }),
    ];
    const found = completedTurns(entries);
    expect(found.map((turn) => turn.at)).toEqual([0, 2, 8]);
    expect(found[0]?.messages[0].images).toBeUndefined();
    expect(found[2]?.messages[1].content).toBe("(From the app, not the user: by the app.)");
    const withPicture = completedTurns(entries.slice(0, 4));
    expect(withPicture[1]?.messages[0].images).toEqual(["data:image/png;base64,BBB"]);
  });

  it.each([
    ["web results pasted in", fetchedResultsMessage("[1] a page", "who won?"), "who won?"],
    ["nothing found", nothingFoundMessage("who won?"), "who won?"],
    [
      "the browser note",
      "what is on it?\n\n(The browser beside the chat is showing “Home” (https://x.test/); use browser_read to see it.)",
      "what is on it?",
    ],
    ["a plain question", "a plain question\n---\nQuestion: kept", "a plain question\n---\nQuestion: kept"],
  ])("sends the user's own words again: %s", (_name, stored, sent) => {
    expect(userContentForHistory(stored)).toBe(sent);
  });
});

describe("history room", () => {
  it.each([
    // context, reserve, system, message, tools, room
    [8192, 1024, 2000, 100, false, (8192 - 1024) * 3 - 2100],
    [8192, 1024, 2000, 100, true, (8192 - 1024) * 3 - 2100 - 8000],
    [undefined, 4096, 2000, 100, true, 14000],
    // With tools on a small context the formula goes negative; half of what remains is given.
    [4096, 1024, 2000, 100, true, 3072 * 3 - 2100 - Math.floor((3072 * 3 - 2100) / 2)],
    [4096, 2048, 1000, 3000, true, 2048 * 3 - 4000 - Math.floor((2048 * 3 - 4000) / 2)],
    // When even the message does not fit, the room stays negative.
    [4096, 1024, 9000, 500, true, 3072 * 3 - 9500 - 8000],
    // A context that holds the tool-result reserve keeps all of it: a message that leaves less
    // room than the reserve is too long, instead of cutting tool results to a sliver.
    [8192, 4096, 3000, 2000, true, 4096 * 3 - 5000 - 8000],
    [8192, 1024, 4000, 9000, true, 7168 * 3 - 13000 - 8000],
    [16384, 4096, 3000, 30000, true, 12288 * 3 - 33000 - 8000],
    [32768, 8192, 4000, 60000, true, 24576 * 3 - 64000 - 8000],
  ])("context %s, reserve %s, system %s, message %s, tools %s", (context, reserve, system, message, tools, room) => {
    expect(historyRoom(context, reserve, system, message, tools)).toBe(room);
  });
});

describe("choosing history", () => {
  it("keeps every turn that fits", () => {
    const chosen = chooseHistory(turns([1000, 1000]), 0, 5000, 4);
    expect(chosen.turns.map((turn) => turn.at)).toEqual([0, 2]);
    expect(chosen.historyFrom).toBe(0);
  });

  it("drops the oldest turns down to 65 % of the budget", () => {
    const chosen = chooseHistory(turns([1000, 1000, 1000, 1000, 1000]), 0, 4000, 10);
    // 5000 > 4000, so turns go until at most 2600 remain.
    expect(chosen.turns.map((turn) => turn.at)).toEqual([6, 8]);
    expect(chosen.historyFrom).toBe(6);
  });

  it("moves back only when the older turn fits within 65 % again", () => {
    const chat = turns([1000, 1000, 1000, 1000, 1000]);
    expect(chooseHistory(chat, 6, 4000, 10).historyFrom).toBe(6);
    // 3000 ≤ 0.65 × 5000: one turn back, but 4000 > 3250 keeps the next one out.
    expect(chooseHistory(chat, 6, 5000, 10).historyFrom).toBe(4);
    expect(chooseHistory(chat, 6, 8000, 10).historyFrom).toBe(0);
  });

  it("clips a single oversized turn to the question's start and the answer's end", () => {
    const big: CompletedTurn = {
      at: 0,
      messages: [
        { role: "user", content: `Q${"q".repeat(999)}` },
        { role: "assistant", content: `${"a".repeat(49999)}Z` },
      ],
    };
    const chosen = chooseHistory([big], 0, 2000, 2);
    const [kept] = chosen.turns;
    expect(kept?.clipped).toBe(true);
    expect(kept?.messages[0].content).toBe(`Q${"q".repeat(499)}`);
    expect(kept?.messages[1].content).toBe(`…${"a".repeat(1498)}Z`);
    expect(kept!.messages[0].content.length + kept!.messages[1].content.length).toBe(2000);
  });

  it("drops the turn when less than 200 characters would remain for the answer", () => {
    const big = turns([50000]);
    const chosen = chooseHistory(big, 0, 250, 2);
    expect(chosen.turns).toEqual([]);
    expect(chosen.historyFrom).toBe(2);
  });
});

describe("the budget of a turn", () => {
  it("trims history on a 4,096-token context with tools and counts what was left out", async () => {
    const result = await budgetHistory({
      entries: chat(10, 1000),
      historyFrom: 0,
      contextTokens: 4096,
      maxTokens: 1024,
      systemPrompt: SYSTEM,
      message: "And the last one?",
      toolsOffered: true,
    });
    expect(result.tooLong).toBe(false);
    expect(result.maxTokens).toBe(1024);
    expect(result.history.length).toBeGreaterThan(0);
    expect(result.history.length).toBeLessThan(20);
    expect(result.leftOut).toBe(20 - result.history.length);
    expect(result.historyFrom).toBe(20 - result.history.length);
    const sent = result.history.reduce((sum, message) => sum + message.content.length, 0);
    const room = historyRoom(4096, 1024, SYSTEM.length, "And the last one?".length, true);
    expect(sent).toBeLessThanOrEqual(0.65 * room);
  });

  it("refuses as too long a message that leaves an 8,192-token context less room than the tool results need", async () => {
    const result = await budgetHistory({
      entries: [],
      historyFrom: 0,
      contextTokens: 8192,
      maxTokens: 2048,
      systemPrompt: "s".repeat(3000),
      message: "m".repeat(10_000),
      toolsOffered: true,
    });
    expect(result.maxTokens).toBe(1536);
    expect(result.tooLong).toBe(true);
  });

  it("still sends a short question on a 4,096-token context with tools", async () => {
    const result = await budgetHistory({
      entries: [],
      historyFrom: 0,
      contextTokens: 4096,
      maxTokens: 2048,
      systemPrompt: SYSTEM,
      message: "Hello there, what can you do?",
      toolsOffered: true,
    });
    expect(result.tooLong).toBe(false);
    expect(result.maxTokens).toBe(2048);
  });

  it.each([
    // context, maxTokens, tools, maxTokens after: history takes (wanted − left) / 3 tokens from the answer
    [8192, 4096, true, 2760],
    [3000, 2500, false, 1536],
    [32768, 4096, true, 4096],
  ])(
    "on a %s-token context the answer's %s tokens give way to history: %s",
    async (context, maxTokens, tools, after) => {
      const result = await budgetHistory({
        entries: chat(6, 6000),
        historyFrom: 0,
        contextTokens: context,
        maxTokens,
        systemPrompt: "You help.",
        message: "Next?",
        toolsOffered: tools,
      });
      expect(result.maxTokens).toBe(after);
    },
  );

  it("gives a model without a known context 14,000 characters of history", async () => {
    const result = await budgetHistory({
      entries: chat(20, 1000),
      historyFrom: 0,
      maxTokens: 4096,
      systemPrompt: SYSTEM,
      message: "Next?",
      toolsOffered: true,
    });
    const sent = result.history.reduce((sum, message) => sum + message.content.length, 0);
    expect(sent).toBeGreaterThan(14000 * 0.6);
    expect(sent).toBeLessThanOrEqual(14000);
  });

  it("fails as too long when the message cannot fit even alone", async () => {
    const result = await budgetHistory({
      entries: [],
      historyFrom: 0,
      contextTokens: 4096,
      maxTokens: 1024,
      systemPrompt: SYSTEM,
      message: "x".repeat(20000),
      toolsOffered: false,
    });
    expect(result.tooLong).toBe(true);
  });

  it("adds the files of left-out turns, once each", async () => {
    const entries = chat(10, 3000);
    const report: Attachment = { name: "report.txt", kind: "text", text: "numbers" };
    entries[0] = { ...entries[0]!, attachments: [report] };
    const offered: string[][] = [];
    const result = await budgetHistory({
      entries,
      historyFrom: 0,
      contextTokens: 8192,
      maxTokens: 1024,
      systemPrompt: "You help.",
      message: "What did the report say?",
      toolsOffered: false,
      filesLeftOut: (files) => {
        offered.push(files.map((file) => file.name));
        return "\n\n[report again]";
      },
    });
    expect(offered).toEqual([["report.txt"]]);
    expect(result.message).toBe("What did the report say?\n\n[report again]");
  });
});

describe("restoring a saved chat", () => {
  const user = (text: string): ChatEntry => question(text);
  const reply = (text: string): ChatEntry => answer(text);

  it.each([
    ["alternating", [user("a"), reply("A"), user("b"), reply("B")], ["user:a", "assistant:A", "user:b", "assistant:B"]],
    ["ends with a question", [user("a"), reply("A"), user("b")], ["user:a", "assistant:A", "user:b", "assistant:!"]],
    ["an answer first", [reply("stray"), user("a"), reply("A")], ["user:a", "assistant:A"]],
    ["two questions in a row", [user("a"), user("b"), reply("B")], ["user:a", "assistant:!", "user:b", "assistant:B"]],
  ])("%s", (_name, saved, laidOut) => {
    const entries = pairEntries(saved);
    expect(entries.map((entry) => `${entry.role}:${entry.error ? "!" : entry.content}`)).toEqual(laidOut);
    expect(entries.map((entry) => entry.id)).toEqual(laidOut.map((_, index) => index + 1));
    const placeholder = entries.find((entry) => entry.error);
    if (placeholder) {
      expect(placeholder).toMatchObject({
        status: "error",
        content: "",
        error: "Not answered: the app was closed before the reply finished.",
      });
    }
  });
});

describe("attachment block", () => {
  const file = (name: string, text: string, extra: Partial<Attachment> = {}): Attachment => ({
    name,
    kind: "text",
    text,
    ...extra,
  });

  it("takes whole files that fit, labelling one read only in part", () => {
    const block = attachmentBlock(
      [file("a.txt", "alpha"), file("b.txt", "beta", { truncated: true })],
      "question",
      1000,
      { tools: passageTools },
    );
    expect(block).toBe(
      `\n\n${ATTACHED_FILES_LINE}\n[file: a.txt]\nalpha\n\n[file: b.txt] (very long; only its first part was read in)\nbeta`,
    );
  });

  it("skips pictures, empty files and files that could not be read", () => {
    const block = attachmentBlock(
      [
        { name: "p.png", kind: "image", image: "data:," },
        file("empty.txt", ""),
        file("bad.txt", "x", { error: "unreadable" }),
      ],
      "question",
      1000,
      { tools: passageTools },
    );
    expect(block).toBe("");
  });

  it("takes the passages about the question from a long file, with their pages", () => {
    const pages = Array.from(
      { length: 40 },
      (_, index) =>
        `[Page ${index + 1}]\n${index === 30 ? "The turbine maintenance schedule is every six months." : "Filler text about nothing in particular."} ${"x".repeat(1000)}`,
    );
    const block = attachmentBlock([file("manual.pdf", pages.join("\n\n"))], "When is turbine maintenance due?", 3000, {
      tools: passageTools,
    });
    expect(block).toContain(
      "[file: manual.pdf] (long: these are the parts about the question; ask about other parts by name)",
    );
    expect(block).toContain("turbine maintenance schedule");
    expect(block).not.toContain("[Page 2]");
  });

  it("takes each file's beginning when the message asks for a summary", () => {
    const long = `Intro line.\n\n${"Body paragraph about turbines. ".repeat(400)}`;
    const block = attachmentBlock([file("a.txt", long), file("b.txt", long)], "Summarize these turbines files", 3000, {
      tools: passageTools,
    });
    expect(block).toContain(
      "[file: a.txt] (long: this is its beginning; ask about a specific part to read more of it)\nIntro line.",
    );
    expect(block).toContain("[file: b.txt] (long: this is its beginning");
  });

  // Each file's place in the block, by the label after its name.
  function places(block: string): Record<string, string> {
    const kinds: [string, string][] = [
      [" (long: these are the parts about the question", "relevant"],
      [" (long: this is its beginning", "beginning"],
      [" (not read in: no room was left for it; ask about it by name to read it)", "named only"],
    ];
    const found: Record<string, string> = {};
    for (const match of block.matchAll(/^\[file: ([^\]]+)\](.*)$/gm)) {
      const label = match[2] ?? "";
      found[match[1] ?? ""] = kinds.find(([lead]) => label.startsWith(lead))?.[1] ?? (label === "" ? "whole" : label);
    }
    return found;
  }

  const SOUTH = "What was the revenue for South in February?";
  const everyFile = (about: string, others: string, whole = "whole") => ({
    "Annual report.pdf": others,
    "Launch plan.docx": others,
    "Sales 2026.xlsx": about,
    "Roadmap.pptx": others,
    "contacts.csv": whole,
    "orders.csv": about,
  });

  it.each<[string, string, number, boolean, Record<string, string>]>([
    [
      "a question on a small budget: the files about it first, then beginnings, the rest named",
      SOUTH,
      2700,
      false,
      { ...everyFile("relevant", "beginning"), "Annual report.pdf": "named only" },
    ],
    ["a question on a larger budget: every file has passages", SOUTH, 12000, false, everyFile("relevant", "beginning")],
    ["a summary: every file's beginning", "Summarise these files", 2700, false, everyFile("beginning", "beginning")],
    [
      "the relevant-only form: only the files about the question",
      SOUTH,
      2700,
      true,
      {
        "Sales 2026.xlsx": "relevant",
        "orders.csv": "relevant",
      },
    ],
  ])("gives every attached file its place: %s", (_name, message, budget, relevantOnly, expected) => {
    const block = attachmentBlock(sevenFiles(), message, budget, { tools: passageTools, relevantOnly });
    expect(places(block)).toEqual(expected);
    if (message === SOUTH) expect(block).toContain(SOUTH_FEBRUARY);
    expect(block).not.toContain("shelf.jpg");
  });

  it("cuts a file's best passage to its best lines when no whole passage fits", () => {
    const workbook = sevenFiles().filter((file) => file.name.endsWith(".xlsx"));
    const block = attachmentBlock(workbook, SOUTH, 400, { tools: passageTools, relevantOnly: true });
    expect(places(block)).toEqual({ "Sales 2026.xlsx": "relevant" });
    expect(block).toContain(SOUTH_FEBRUARY);
    expect(block.length).toBeLessThan(400 + 200);
  });

  it("gives nothing in the relevant-only form when nothing is about the question", () => {
    expect(
      attachmentBlock([file("a.txt", "apples and pears")], "turbine schedule", 1000, {
        tools: passageTools,
        relevantOnly: true,
      }),
    ).toBe("");
    expect(
      attachmentBlock([file("a.txt", "turbine schedule")], "turbine schedule", 1000, {
        tools: passageTools,
        relevantOnly: true,
      }),
    ).not.toBe("");
  });
});
