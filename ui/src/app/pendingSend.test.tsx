/** @vitest-environment happy-dom */
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { StartScreen } from "../local";
import { startedManager, testModel } from "../local/testing/manager";
import { PendingNote } from "./pendingSend";

const ATLAS = testModel("model-a", { name: "Atlas" });
const UNKNOWN_ENGINE =
  "The chat engine file llama-b12110-bin-ubuntu-x64.tar.gz isn't one this version knows; update the app.";

afterEach(() => {
  cleanup();
  localStorage.clear();
});

function noteText(failed?: string): string {
  render(
    <PendingNote
      pending={{ text: "Hi", opts: {}, model: "Atlas", modelId: ATLAS.id, chatId: null, ...(failed ? { failed } : {}) }}
      onDismiss={() => {}}
    />,
  );
  return screen.getByRole(failed ? "alert" : "status").textContent ?? "";
}

describe("the note of a message waiting for its model", () => {
  it.each([
    [
      UNKNOWN_ENGINE,
      "Atlas didn't start: the chat engine file llama-b12110-bin-ubuntu-x64.tar.gz isn't one this version knows; update the app.",
    ],
    ["Out of memory", "Atlas didn't start: out of memory."],
    ["unknown error", "Atlas didn't start: unknown error."],
  ])("words the failure %j as one sentence with one full stop", (failed, sentence) => {
    expect(noteText(failed)).toBe(`${sentence} Your message wasn't sent: “Hi” Dismiss`);
  });

  it("says the message waits while the model loads", () => {
    expect(noteText()).toBe("Loading Atlas… your message sends as soon as it's ready.");
  });

  it("words a failed start as the start screen's card does", async () => {
    const { fake, manager } = await startedManager([ATLAS], (fake) => (fake.holdStarts = true));
    void manager.startChat(ATLAS);
    await vi.waitFor(() => expect(fake.held).toHaveLength(1));
    fake.held[0]!.fail(UNKNOWN_ENGINE);
    await vi.waitFor(() => expect(manager.chat.status).toBe("error"));
    const state = manager.stateOf(ATLAS.id);
    const failed = state.status === "error" ? state.error : "";

    render(<StartScreen manager={manager} onExplore={() => {}} />);
    const card = screen.getByRole("alert").textContent ?? "";
    cleanup();
    const sentence = noteText(failed).split(" Your message wasn't sent")[0]!;
    expect(sentence).toMatch(/^Atlas didn't start: the chat engine file .* update the app\.$/);
    expect(card).toContain(sentence);
  });
});
