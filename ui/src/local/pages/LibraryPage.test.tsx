/** @vitest-environment happy-dom */
import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { LibraryPage } from "./LibraryPage";
import { startedManager, testModel } from "../testing/manager";

const OWN = testModel("own", { name: "Own Model", publisher: "Unsloth", quant: "Q4_K_M", sizeBytes: 2e9, sizeGB: 2 });
const EDITOR = testModel("editor", { name: "Editor Model", publisher: "Qwen", quant: "Q8_0", quality: 1 });

afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
});

describe("the Library page", () => {
  it("deletes the app's own models after asking, and never a model of the editor's folder", async () => {
    const confirm = vi.fn(() => true);
    vi.stubGlobal("confirm", confirm);
    const { fake, manager } = await startedManager([OWN, EDITOR], (fake) => {
      fake.scanned[1]!.source = "extension";
    });
    const user = userEvent.setup();
    render(<LibraryPage manager={manager} loadStorage={async () => []} />);

    await user.click(screen.getByText("Editor Model", { selector: ".explore-row-name" }));
    const editor = screen.getByRole("region", { name: "Editor Model" });
    expect(within(editor).getByText("Downloaded by the VS Code extension")).toBeTruthy();
    expect(within(editor).queryByRole("button", { name: "Delete" })).toBeNull();

    await user.click(screen.getByText("Own Model", { selector: ".explore-row-name" }));
    const own = screen.getByRole("region", { name: "Own Model" });
    expect(within(own).getByText("Unsloth · Q4_K_M · Everyday assistant")).toBeTruthy();
    await user.click(within(own).getByRole("button", { name: "Delete" }));
    expect(confirm).toHaveBeenCalledWith(
      "Delete Own Model (2.0 GB) from this computer? You can download it again later.",
    );
    await vi.waitFor(() => expect(fake.named("remove")).toEqual([["own"]]));
  });

  it("shows a failed removal or download start on the model's own page, where the user acted", async () => {
    vi.stubGlobal("confirm", () => true);
    const { fake, manager } = await startedManager([OWN]);
    fake.remove = async () => {
      throw new Error("The model's folder is in use by another program");
    };
    const user = userEvent.setup();
    render(<LibraryPage manager={manager} loadStorage={async () => []} />);
    await user.click(screen.getByText("Own Model", { selector: ".explore-row-name" }));
    const own = screen.getByRole("region", { name: "Own Model" });
    await user.click(within(own).getByRole("button", { name: "Delete" }));
    expect((await within(own).findByRole("alert")).textContent).toBe(
      "The model's folder is in use by another program.",
    );

    // The model is still there; a download that cannot start is shown as failed, with a retry.
    fake.scanned = [];
    fake.saveInfo = async () => {
      throw new Error("The models folder is full");
    };
    await manager.download(OWN);
    expect(manager.downloads.get("own")).toMatchObject({ state: "failed", error: "The models folder is full." });
  });

  it("finds models by name, publisher, quant or repository, and says when none match", async () => {
    const { manager } = await startedManager([OWN, EDITOR]);
    const user = userEvent.setup();
    render(<LibraryPage manager={manager} loadStorage={async () => []} />);
    const names = () =>
      screen.queryAllByRole("listitem").map((row) => row.querySelector(".explore-row-name")?.textContent);
    expect(names()).toEqual(["Own Model", "Editor Model"]);
    const field = screen.getByRole("searchbox", { name: "Search your models" });
    for (const [text, expected] of [
      ["qwen", ["Editor Model"]],
      ["q4_k", ["Own Model"]],
      ["maker/edit", ["Editor Model"]],
      ["nothing", []],
    ] as const) {
      await user.clear(field);
      await user.type(field, text);
      expect(names(), text).toEqual(expected);
    }
    expect(screen.getByText("No models match.")).toBeTruthy();
  });

  it("asks to open Explore when nothing is downloaded", async () => {
    const { manager } = await startedManager([]);
    render(<LibraryPage manager={manager} loadStorage={async () => []} />);
    expect(screen.getByText("No models downloaded yet. Open Explore to get one.")).toBeTruthy();
  });
});
