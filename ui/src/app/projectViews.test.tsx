/** @vitest-environment happy-dom */
import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import { fakeBackend, type FakeBackend } from "../chat/testing/backend";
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
  checks: Array.from({ length: 10 }, (_, index) => `check ${index + 1}`),
  verify: true,
};
const READ_KEY = `project:${PROJECT.id}:read`;

describe("the project views", () => {
  it("outside the app list no projects and say that opening one needs the app", async () => {
    const user = userEvent.setup();
    render(<App />);
    await user.click(screen.getByRole("button", { name: "Projects" }));
    expect(await screen.findByText("No projects yet. Open a folder you work in, or create a new one.")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Open folder…" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Projects work in the desktop app.");
  });

  it("keep Add off at ten checks, and removing the project asks first, then takes back its reading permission", async () => {
    localStorage.setItem("vl.permissions", JSON.stringify({ always: [READ_KEY, "image"] }));
    const asked: string[] = [];
    backend = fakeBackend({
      projects_list: () => [PROJECT],
      conversations_list: () => [{ id: "c1", title: "Plan the shop", updatedAt: Date.now(), projectId: PROJECT.id }],
      project_git: () => ({ repo: true, branch: "main", changed: [" M index.js"] }),
      project_watch: () => null,
      project_guide: () => ["AGENTS.md", "Be brief."],
      project_stat: () => null,
      project_remove: () => null,
      "plugin:dialog|message": (args) => {
        asked.push((args as { message: string }).message);
        return true;
      },
    });
    const user = userEvent.setup();
    render(<App />);
    await user.click(await screen.findByRole("button", { name: "Shop" }));
    expect(await screen.findByRole("heading", { name: "Shop" })).toBeTruthy();
    expect((await screen.findByTitle("Git branch and files changed since the last commit")).textContent).toBe(
      "main · 1 file changed",
    );
    expect(await screen.findByRole("tab", { name: "Chats (1)" })).toBeTruthy();

    await user.click(screen.getByRole("tab", { name: "Settings" }));
    expect(await screen.findByText("The folder's AGENTS.md is read too.")).toBeTruthy();
    await user.type(screen.getByRole("textbox", { name: "Add a check" }), "make lint");
    expect(screen.getByRole("button", { name: "Add" }).hasAttribute("disabled")).toBe(true);
    const reading = screen.getByRole("checkbox", { name: /Read files without asking/ }) as HTMLInputElement;
    expect(reading.checked).toBe(true);

    await user.click(screen.getByRole("button", { name: "More" }));
    await user.click(within(screen.getByRole("menu")).getByRole("menuitem", { name: "Remove from Projects" }));
    expect(await screen.findByText("No projects yet. Open a folder you work in, or create a new one.")).toBeTruthy();
    expect(asked).toEqual([
      "Remove Shop from Projects? The folder and its files stay as they are; its chats move to your other chats.",
    ]);
    expect(JSON.parse(localStorage.getItem("vl.permissions")!)).toEqual({ always: ["image"] });
    await waitFor(() => expect(screen.queryByRole("button", { name: "Shop" })).toBeNull());
    expect(screen.getByRole("button", { name: "Plan the shop" })).toBeTruthy();
  });

  it("show a project's failed action on that project's page only, and drop it once the page is left", async () => {
    const failure = "Terminal couldn't open: none of these programs was found on the PATH: xterm.";
    backend = fakeBackend({
      projects_list: () => [PROJECT],
      conversations_list: () => [],
      project_git: () => ({ repo: false }),
      project_watch: () => null,
      project_guide: () => null,
      project_stat: () => null,
      project_terminal: () => {
        throw failure;
      },
    });
    const user = userEvent.setup();
    render(<App />);
    await user.click(await screen.findByRole("button", { name: "Shop" }));
    await user.click(await screen.findByRole("button", { name: "More" }));
    await user.click(within(screen.getByRole("menu")).getByRole("menuitem", { name: "Open in a terminal window" }));
    expect((await screen.findByRole("alert")).textContent).toBe(failure);

    await user.click(screen.getByRole("button", { name: "Projects" }));
    expect(await screen.findByRole("heading", { name: "Projects" })).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Shop" }));
    expect(await screen.findByRole("heading", { name: "Shop" })).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
