/** @vitest-environment happy-dom */
import { afterEach, describe, expect, it, vi } from "vitest";
import { ChatList, memoryConversationStore, ONE_AT_A_TIME } from "../chat";
import { ScriptedModel } from "../chat/engine/testing/scriptedModel";
import { passageTools } from "../web";
import { chatActions, CONTINUE_ANSWER } from "./chatActions";

afterEach(() => vi.unstubAllGlobals());

function alerts(): ReturnType<typeof vi.fn> {
  const alert = vi.fn();
  vi.stubGlobal("alert", alert);
  return alert;
}

describe("sending from the chat view", () => {
  it("sends nothing without a model and says so in the chat list's words", async () => {
    const alert = alerts();
    const chats = new ChatList(() => undefined, memoryConversationStore(), {}, { passages: passageTools });
    await chats.ready;
    const actions = chatActions(chats, () => undefined);
    expect(actions.modelReady()).toBe(false);
    await actions.send(CONTINUE_ANSWER);
    await actions.redo("Try once more");
    expect(alert.mock.calls).toEqual([["No model loaded"], ["No model loaded"]]);
    // The chat list alone would have taken the text as the chat's title.
    expect(chats.active).toMatchObject({ title: "New chat", saved: false });
    expect(chats.active?.session.entries).toEqual([]);
  });

  it("sends through the chat list with a model, and shows the sentence of a refused send", async () => {
    const alert = alerts();
    let release = (): void => undefined;
    const hold = new Promise<void>((resolve) => (release = resolve));
    const model = new ScriptedModel([{ text: "First answer." }, { text: "Slow answer.", hold }], {
      kind: "local",
      id: "gemma",
    });
    const chats = new ChatList(() => model, memoryConversationStore(), {}, { passages: passageTools });
    await chats.ready;
    const actions = chatActions(chats, () => model);

    await actions.send("Hello there, what is new?");
    expect(chats.active?.session.entries.map((entry) => entry.content)).toEqual([
      "Hello there, what is new?",
      "First answer.",
    ]);

    // The same local model answers in another chat: this one has to wait its turn.
    const answering = actions.redo();
    chats.create("elsewhere");
    await actions.send(CONTINUE_ANSWER);
    expect(alert).toHaveBeenCalledWith(ONE_AT_A_TIME);
    release();
    await answering;
    expect(chats.active?.session.entries).toEqual([]);
  });
});
