import { beforeEach, describe, expect, it } from "vitest";
import type { ToolCall, ToolContext } from "../chat";
import { inMemoryMemoryCommands } from "./memoryCommands";
import { factRefusal, MemoryTools } from "./memoryTools";
import { UserMemory } from "./userMemory";

const SECRET = "Not saved: passwords, keys and card or ID numbers are never kept in memory. Continue with the answer.";
const QUESTION = "Not saved: that is a question, not a fact about the user. Answer it instead.";

describe("the text check", () => {
  it.each([
    ["", 'Nothing to save: "text" is empty.'],
    ["x".repeat(300), undefined],
    ["x".repeat(301), "Not saved: a memory is one short fact (at most 300 characters)."],
    // 1: a password given after its name, and a near miss that only names one.
    ["My password is hunter2", SECRET],
    ["wifi passcode: 'abc123'", SECRET],
    ["Keeps every password in a manager", undefined],
    // 2: one-time and card codes, and a code too long to be one.
    ["The OTP code is 493817", SECRET],
    ["cvv: 123", SECRET],
    ["verification code is 123456789", undefined],
    // 3: named keys and tokens.
    ["api_key = abcdef", SECRET],
    ["access-token: xyz", SECRET],
    ["Works on access token rotation", undefined],
    // 4: published token prefixes, and one followed by too little.
    ["ghp_abcdefghijklmnopqrstuvwxyz0123456789", SECRET],
    ["uses sk-abcdef1234567890", SECRET],
    ["npm_AbCdEf12345678", SECRET],
    ["Likes npm_install", undefined],
    // 5: AWS key ids are capitals only.
    ["AKIAIOSFODNN7EXAMPLE", SECRET],
    ["akiaiosfodnn7example", undefined],
    // 6: Google API keys have 35 characters after the prefix.
    [`AIza${"A".repeat(35)}`, SECRET],
    [`AIza${"A".repeat(30)}`, undefined],
    // 7: a PEM private key.
    ["-----BEGIN RSA PRIVATE KEY-----", SECRET],
    ["-----BEGIN CERTIFICATE-----", undefined],
    // 8: a card number in groups; a year range is not one.
    ["Card 4111 1111 1111 1111", SECRET],
    ["4111-1111-1111-1", SECRET],
    ["Worked there 2019-2023", undefined],
    // 9: a long run of digits; a phone number is shorter.
    ["ID 1234567890123456", SECRET],
    ["Phone 358401234567", undefined],
    // Questions, by their first word without a comma, or by "?".
    ["What is my name", QUESTION],
    ["When I travel, I prefer trains", undefined],
    ["Whatever the weather she cycles", undefined],
    ["I like tea?", QUESTION],
    ["Prefers short answers", undefined],
  ])("%j", (text, refusal) => {
    expect(factRefusal(text)).toBe(refusal);
  });
});

const call = (name: string, args: Record<string, unknown> | string): ToolCall => ({
  id: `call-${name}`,
  name,
  arguments: typeof args === "string" ? args : JSON.stringify(args),
});
const context = {} as ToolContext;

describe("the memory tools", () => {
  let memory: UserMemory;
  let outside: boolean;
  let tools: MemoryTools;
  beforeEach(async () => {
    memory = new UserMemory(inMemoryMemoryCommands());
    await memory.add("Lives in Turku.", "user");
    await memory.add("Prefers short answers", "user");
    outside = false;
    tools = new MemoryTools(memory, "chat-1", () => outside);
  });

  it("refuses duplicates, unknown ids and unknown tools, and reads ids written as in the prompt", () => {
    expect(tools.describe(call("remember", { text: "lives in   turku!" }))).toEqual({
      refuse: "Already in memory as [1]. Continue with the answer.",
    });
    expect(tools.describe(call("update_memory", { id: 9, text: "x" }))).toEqual({
      refuse: "There is no saved memory with that id. Use remember for a new fact.",
    });
    expect(tools.describe(call("forget", "[1, 2]"))).toEqual({
      refuse: "There is no saved memory with that id; nothing was forgotten.",
    });
    expect(tools.describe(call("remember", ""))).toEqual({ refuse: 'Nothing to save: "text" is empty.' });
    expect(tools.describe(call("recall", {}))).toEqual({ refuse: 'There is no tool named "recall".' });
    expect(tools.describe(call("forget", { id: "[2]" }))).toEqual({
      go: "Forgot: “Prefers short answers”",
      doing: "Forgetting",
    });
    expect(tools.describe(call("update_memory", { id: 1, text: "Lives in  Oulu" }))).toEqual({
      go: "Updated memory: “Lives in Oulu”",
      doing: "Updating memory",
    });
  });

  it("asks once the conversation holds outside content", () => {
    const remember = call("remember", { text: "Has a cat" });
    expect(tools.describe(remember)).toEqual({ go: "Saved to memory: “Has a cat”", doing: "Saving to memory" });
    outside = true;
    expect(tools.describe(remember)).toEqual({ ask: "Save to memory: “Has a cat”", doing: "Saving to memory" });
  });

  it("changes the memories and reports each change, which undo reverts", async () => {
    const saved = await tools.run(call("remember", { text: "Has a cat" }), context);
    expect(saved).toEqual({
      content: "Saved. Now answer the user.",
      sources: [],
      step: "Saved to memory: “Has a cat”",
      memories: [{ kind: "saved", id: 3, text: "Has a cat", step: "Saved to memory: “Has a cat”" }],
    });
    expect(memory.cache.find((row) => row.id === 3)).toMatchObject({ origin: "model", conversationId: "chat-1" });

    const updated = await tools.run(call("update_memory", { id: 1, text: "Lives in Oulu" }), context);
    expect(updated.content).toBe("Updated. Now answer the user.");
    expect(updated.memories).toEqual([
      {
        kind: "updated",
        id: 1,
        text: "Lives in Oulu",
        before: "Lives in Turku.",
        step: "Updated memory: “Lives in Oulu”",
      },
    ]);

    outside = true;
    const forgot = await tools.run(call("forget", { id: 2 }), context);
    expect(forgot.content).toBe("Forgotten. Now answer the user.");
    expect(forgot.step).toBe("Forgot: “Prefers short answers”");
    expect(memory.cache.map((row) => row.text).sort()).toEqual(["Has a cat", "Lives in Oulu"]);

    // Each kind undone: the save goes, the old text comes back, and the forgotten fact returns as
    // the model's under a new id.
    expect(await memory.undo(saved.memories![0]!)).toMatchObject({ kind: "saved", id: 3, undone: true });
    expect(await memory.undo(updated.memories![0]!)).toMatchObject({ kind: "updated", id: 1, undone: true });
    const restored = await memory.undo(forgot.memories![0]!);
    expect(restored).toMatchObject({ kind: "forgot", id: 4, text: "Prefers short answers", undone: true });
    expect(memory.cache.map(({ id, text, origin }) => ({ id, text, origin }))).toEqual(
      expect.arrayContaining([
        { id: 1, text: "Lives in Turku.", origin: "user" },
        { id: 4, text: "Prefers short answers", origin: "model" },
      ]),
    );
    expect(memory.cache).toHaveLength(2);
  });
});
