/** @vitest-environment happy-dom */
// The review in the changes panel, on the chat list's real actions and the projects store, with the
// backend's commands answered by a stand-in of the command scheme.

import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { ChatList, defaultConversationStore, type ChangeFile, type ChangeSet } from "../../chat";
import { fakeBackend, type FakeBackend, type Handler } from "../../chat/testing/backend";
import { passageTools } from "../../web";
import { desktopProjects } from "../facade";
import { ProjectList } from "../store";
import { ChangeSetSummary, ChatChangesPanel } from "./ChangesPanel";
import { useChangesView } from "./ChatChanges";

let backend: FakeBackend | undefined;
afterEach(() => {
  cleanup();
  backend?.stop();
});

const edit = (path: string, extra: Partial<ChangeFile> = {}): ChangeFile => ({
  kind: "edit",
  path,
  before: "one\ntwo\n",
  after: "one\n2\n",
  hash: `h-${path}`,
  ...extra,
});

// A saved project chat with one answer per set, opened, and its changes panel showing the last set.
async function showPanel(sets: ChangeSet[], handlers: Record<string, Handler> = {}, checks: string[] = []) {
  const messages = sets.flatMap((set, index) => [
    { seq: index * 2, role: "user", display: "Go", content: "Go", meta: "{}" },
    {
      seq: index * 2 + 1,
      role: "assistant",
      display: "Done.",
      content: "Done.",
      meta: JSON.stringify({ status: "done", changeSet: set }),
    },
  ]);
  backend = fakeBackend({
    conversations_list: () => [{ id: "c1", title: "Go", updatedAt: 5, projectId: "p1" }],
    conversation_messages: () => messages,
    conversation_save_message: () => null,
    projects_list: () => [
      { id: "p1", name: "Shop", path: "/s", instructions: "", createdAt: 1, openedAt: 1, checks, verify: true },
    ],
    project_stat: (args) => ({ dir: false, size: 1, hash: `h-${(args as { path: string }).path}` }),
    project_git: () => ({ repo: true, changed: [] }),
    ...handlers,
  });
  const projects = new ProjectList(desktopProjects);
  await projects.init();
  const chats = new ChatList(() => undefined, defaultConversationStore(), { projects }, { passages: passageTools });
  await chats.ready;
  await chats.select("c1");
  const sent: string[] = [];
  function Panel() {
    const view = useChangesView(chats.active, false, () => undefined);
    const entries = chats.active!.session.entries;
    if (view.shown === undefined) view.show(entries[entries.length - 1]!.id);
    return (
      <ChatChangesPanel
        chats={chats}
        chat={chats.active!}
        projects={projects}
        view={view}
        send={(text) => sent.push(text)}
      />
    );
  }
  const drawn = render(<Panel />);
  chats.subscribe(() => drawn.rerender(<Panel />));
  return { chats, sent, set: () => chats.active!.session.entries.at(-1)!.changeSet! };
}

const pending = (files: ChangeFile[], extra: Partial<ChangeSet> = {}): ChangeSet => ({
  projectId: "p1",
  status: "pending",
  files,
  ...extra,
});

describe("the change review", () => {
  it("opens a single file's diff, and labels Apply by the kept files", async () => {
    await showPanel([pending([edit("a.ts")])]);
    const diff = await screen.findByRole("table", { name: "Changes to a.ts" });
    expect(diff.textContent).toContain("two");
    expect(screen.getByRole("button", { name: "Apply changes" })).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox", { name: "Keep the change to a.ts" }));
    await waitFor(() =>
      expect((screen.getByRole("button", { name: "Apply 0 of 1" }) as HTMLButtonElement).disabled).toBe(true),
    );
  });

  it.each([
    [8, 0, 0],
    [9, 2, 0],
    [21, 2, 2],
  ])("with %i files shows %i folders, %i folded", async (count, folders, folded) => {
    const files = Array.from({ length: count }, (_, i) => edit(i % 2 ? `src/f${i}.ts` : `f${i}.ts`));
    await showPanel([pending(files)]);
    await screen.findByRole("region", { name: "The AI's changes to the project" });
    expect(screen.queryAllByTitle("Keep every change in this folder")).toHaveLength(folders);
    const folds = screen
      .queryAllByRole("button", { expanded: false })
      .filter((button) => button.classList.contains("change-folder-name"));
    expect(folds).toHaveLength(folded);
  });

  it("drops a whole folder with its checkbox and says how many are kept", async () => {
    const files = Array.from({ length: 9 }, (_, i) => edit(i < 3 ? `lib/f${i}.ts` : `f${i}.ts`));
    const { set } = await showPanel([pending(files)]);
    fireEvent.click(await screen.findByRole("checkbox", { name: "Keep the changes in lib" }));
    await waitFor(() => expect(set().files.filter((file) => file.keep === false)).toHaveLength(3));
    expect(await screen.findByText("3 files, 0 kept")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Apply 6 of 9" })).toBeTruthy();
  });

  it.each([
    [["a.ts"], "Changed outside the app after the AI read it: a.ts."],
    [["a.ts", "b.ts"], "Changed outside the app after the AI read them: a.ts, b.ts."],
  ])("warns about files changed on disk: %j", async (stale, start) => {
    const files = [edit("a.ts"), edit("b.ts"), edit("c.ts")];
    await showPanel([pending(files)], {
      project_stat: (args) => {
        const path = (args as { path: string }).path;
        return { dir: false, size: 1, hash: stale.includes(path) ? "other" : `h-${path}` };
      },
    });
    const alert = await screen.findByRole("alert");
    expect(alert.textContent?.startsWith(start)).toBe(true);
  });

  it("asks before undoing over later edits, and undoes with force only when told to", async () => {
    const asked: unknown[] = [];
    let answer = false;
    const forces: boolean[] = [];
    const { set } = await showPanel([{ ...pending([edit("a.ts")]), status: "applied", checkpoint: "cp" }], {
      project_undo: (args) => {
        const force = (args as { force: boolean }).force;
        forces.push(force);
        return force
          ? { done: true, conflicts: [], notes: [] }
          : { done: false, conflicts: [{ path: "a.ts", reason: "edited since" }], notes: [] };
      },
      "plugin:dialog|message": (args) => {
        asked.push(args);
        return answer;
      },
    });
    expect(screen.getByText("Add checks in the project's Settings to test changes with one click.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Undo these changes" }));
    await waitFor(() => expect(asked).toHaveLength(1));
    expect(asked[0]).toMatchObject({
      message:
        "These files were changed after the changes were applied:\na.ts: edited since\n\nUndo anyway? Those later edits would be lost.",
      okLabel: "Undo anyway",
      cancelLabel: "Keep them",
    });
    await waitFor(() => expect(screen.getByRole("button", { name: "Undo these changes" })).toBeTruthy());
    expect(set().status).toBe("applied");
    answer = true;
    fireEvent.click(screen.getByRole("button", { name: "Undo these changes" }));
    await waitFor(() => expect(set().status).toBe("undone"));
    expect(forces).toEqual([false, false, true]);
  });
});

describe("undoing committed changes", () => {
  it.each([
    [
      false,
      "These changes were committed. Undoing them puts the old text back in the files as a new change that is not committed; the commit stays.\n\nUndo them?",
    ],
    [
      true,
      "These changes were committed and pushed. Undoing them puts the old text back in the files as a new change that is not committed; the commit stays, here and where it was pushed.\n\nUndo them?",
    ],
  ])("asks first, saying what undoing does (pushed: %s)", async (push, question) => {
    const asked: { message: string }[] = [];
    let answer = false;
    const forces: boolean[] = [];
    const then = { commit: "Fix a", push, done: push ? "Committed. Pushed" : "Committed" };
    const { set } = await showPanel([{ ...pending([edit("a.ts")]), status: "applied", checkpoint: "cp", then }], {
      project_undo: (args) => {
        forces.push((args as { force: boolean }).force);
        return { done: true, conflicts: [], notes: [] };
      },
      "plugin:dialog|message": (args) => {
        asked.push(args as { message: string });
        return answer;
      },
    });
    fireEvent.click(screen.getByRole("button", { name: "Undo these changes" }));
    await waitFor(() => expect(asked).toHaveLength(1));
    expect(asked[0]).toMatchObject({ message: question, okLabel: "Undo them", cancelLabel: "Keep them" });
    await waitFor(() => expect(screen.getByRole("button", { name: "Undo these changes" })).toBeTruthy());
    expect(forces).toEqual([]);
    expect(set().status).toBe("applied");

    answer = true;
    fireEvent.click(screen.getByRole("button", { name: "Undo these changes" }));
    await waitFor(() => expect(set().status).toBe("undone"));
    expect(forces).toEqual([false]);
    expect(await screen.findByText("Changes undone: the old text is back as a change not yet committed")).toBeTruthy();
  });
});

describe("the figures of a partly applied set", () => {
  // a.ts changes one line; b.ts, left unticked, would have changed three.
  const files = [edit("a.ts"), edit("b.ts", { before: "1\n2\n3\n", after: "x\ny\nz\n", keep: false })];

  it.each([
    ["applied", "✓Applied: 1 file changed +1 −1Show"],
    ["undone", "Changes undone: the files are as they were +1 −1Show"],
    ["discarded", "Changes discarded: nothing was written Show"],
    ["pending", "Review the changes: 2 files (2 changed), not written yet +4 −4Review"],
  ] as const)("count what was written under the answer when %s", (status, text) => {
    render(<ChangeSetSummary changeSet={pending(files, { status })} onReview={() => undefined} reviewing={false} />);
    expect(document.querySelector(".change-summary")!.textContent).toBe(text);
  });

  it("count what was written in the review's head and the panel's list", async () => {
    await showPanel([{ ...pending(files), status: "applied", checkpoint: "c" }, pending([edit("c.ts")])]);
    const list = await screen.findByRole("list", { name: "Changes in this chat" });
    expect([...list.querySelectorAll("li")].map((item) => item.textContent)).toEqual([
      "Latest changes1 file · to review+1 −1",
      "Changes 11 file · applied+1 −1",
    ]);
    fireEvent.click(screen.getByRole("button", { name: /^Changes 1/ }));
    const head = await waitFor(() => {
      const found = document.querySelector(".change-review-head");
      expect(found?.textContent).toContain("Applied");
      return found!;
    });
    expect(head.textContent).toContain("Applied: 1 file changed +1 −1");
  });
});

describe("the changes panel", () => {
  it("lists the chat's sets newest first with their state", async () => {
    await showPanel([
      { ...pending([edit("a.ts")]), status: "applied", checkpoint: "c" },
      pending([edit("b.ts"), edit("c.ts")]),
    ]);
    const list = await screen.findByRole("list", { name: "Changes in this chat" });
    expect([...list.querySelectorAll("li")].map((item) => item.textContent)).toEqual([
      "Latest changes2 files · to review+2 −2",
      "Changes 11 file · applied+1 −1",
    ]);
  });

  it("offers Check with the project's checks, sending the checks message", async () => {
    const { sent } = await showPanel([{ ...pending([edit("a.ts")]), status: "applied", checkpoint: "c" }], {}, [
      "npm test",
    ]);
    const check = await screen.findByRole("button", { name: "Check" });
    expect(check.title).toBe("Runs npm test; the AI fixes what fails");
    act(() => fireEvent.click(check));
    expect(sent).toEqual(["Run the project's checks and fix anything that fails."]);
  });
});

describe("the summary under an answer", () => {
  it.each([
    ["pending", false, "Review"],
    ["applied", false, "Show"],
    ["pending", true, "Showing"],
  ] as const)("%s, shown %s: %s", (status, reviewing, label) => {
    render(
      <ChangeSetSummary
        changeSet={pending([edit("a.ts")], { status })}
        onReview={() => undefined}
        reviewing={reviewing}
      />,
    );
    expect(screen.getByRole("button", { name: label })).toBeTruthy();
  });
});
