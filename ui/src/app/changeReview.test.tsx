/** @vitest-environment happy-dom */
// The change review in the chat view: a project chat's saved change set, its summary under the
// answer, the project bar's toggle with its count, and the side panel's "Changes" tab.

import { act, cleanup, render, renderHook, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import type { ChatRecord } from "../chat";
import { fakeBackend, type FakeBackend } from "../chat/testing/backend";
import { useChangesView } from "../projects";
import { App } from "./App";

let backend: FakeBackend | undefined;

afterEach(() => {
  cleanup();
  backend?.stop();
  backend = undefined;
  localStorage.clear();
});

const PROJECT = {
  id: "0123456789abcdef01234567",
  name: "Shop",
  path: "/home/u/shop",
  instructions: "",
  createdAt: 1,
  openedAt: 2,
  checks: [],
  verify: true,
};

const SET = {
  projectId: PROJECT.id,
  status: "pending",
  files: [{ kind: "edit", path: "index.js", before: "a\n", after: "b\n", hash: "h" }],
};

describe("a project chat's change set", () => {
  it("is summed up under its answer and reviewed in the side panel", async () => {
    backend = fakeBackend({
      projects_list: () => [PROJECT],
      conversations_list: () => [{ id: "c1", title: "Fix the shop", updatedAt: Date.now(), projectId: PROJECT.id }],
      conversation_messages: () => [
        { seq: 0, role: "user", display: "Fix it", content: "Fix it", meta: "{}" },
        {
          seq: 1,
          role: "assistant",
          display: "Prepared.",
          content: "Prepared.",
          meta: JSON.stringify({ status: "done", changeSet: SET }),
        },
      ],
      project_git: () => ({ repo: true, branch: "main", changed: [] }),
      project_watch: () => null,
      project_guide: () => null,
      project_stat: () => ({ dir: false, size: 2, hash: "h" }),
    });
    const user = userEvent.setup();
    render(<App />);
    await user.click(await screen.findByRole("button", { name: "Shop" }));
    await user.click(await screen.findByRole("tab", { name: "Chats (1)" }));
    await user.click(await screen.findByRole("button", { name: /Fix the shop/ }));

    expect(await screen.findByText("Review the changes: 1 file (1 changed), not written yet")).toBeTruthy();
    const toggle = screen.getByRole("button", { name: /^Changes/ });
    expect(within(toggle).getByLabelText("1 to review")).toBeTruthy();

    await user.click(screen.getByRole("button", { name: "Review" }));
    const review = await screen.findByRole("region", { name: "The AI's changes to the project" });
    expect(within(review).getByRole("table", { name: "Changes to index.js" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Showing" })).toBeTruthy();

    await user.click(screen.getByRole("button", { name: "Close the changes" }));
    expect(screen.queryByRole("region", { name: "The AI's changes to the project" })).toBeNull();
    expect(screen.getByRole("button", { name: "Review" })).toBeTruthy();
  });
});

describe("the changes tab", () => {
  const chat = (entries: object[]) => ({ id: "c1", session: { entries } }) as unknown as ChatRecord;
  const answer = (id: number, status?: string) => ({
    id,
    role: "assistant",
    ...(status ? { changeSet: { ...SET, status } } : {}),
  });

  it.each([
    ["a pending set", "pending", 2],
    ["an applied set", "applied", undefined],
    ["no set", undefined, undefined],
  ])("when an answer ends with %s, shows %s", (_name, status, shown) => {
    let opened = 0;
    const { result, rerender } = renderHook(
      ({ record, answering }) => useChangesView(record, answering, () => (opened += 1)),
      { initialProps: { record: chat([answer(1)]), answering: true } },
    );
    act(() => rerender({ record: chat([answer(1), answer(2, status)]), answering: false }));
    expect(result.current.shown).toBe(shown);
    expect(opened).toBe(shown === undefined ? 0 : 1);
  });

  it("forgets the shown set when another chat opens", () => {
    const { result, rerender } = renderHook(({ record }) => useChangesView(record, false, () => undefined), {
      initialProps: { record: chat([answer(1, "pending")]) },
    });
    act(() => result.current.show(1));
    expect(result.current.shown).toBe(1);
    rerender({ record: { ...chat([]), id: "c2" } as ChatRecord });
    expect(result.current.shown).toBeUndefined();
  });
});
