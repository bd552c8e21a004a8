/** @vitest-environment happy-dom */
import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ONE_AT_A_TIME } from "../../chat";
import { RunningPage } from "./RunningPage";
import { startedManager, testModel } from "../testing/manager";

const A = testModel("model-a", { name: "Atlas", sizeBytes: 2e9, sizeGB: 2 });
const B = testModel("model-b", { name: "Borealis", sizeBytes: 2e9, sizeGB: 2 });

afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
});

describe("the Running page", () => {
  it("shows the empty card and this computer while nothing is loaded", async () => {
    const { manager } = await startedManager([A]);
    const onLibrary = vi.fn();
    render(<RunningPage manager={manager} onLibrary={onLibrary} />);
    expect(screen.getByText("No model is loaded.")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Load one from your library" }));
    expect(onLibrary).toHaveBeenCalled();
    expect(screen.getByRole("region", { name: "This computer" }).textContent).toBe(
      "Test CPU16 GB RAMNo GPU found · runs on CPU200 GB free",
    );
  });

  it("shows a card per loaded model, and ejects none while it answers", async () => {
    const alert = vi.fn();
    vi.stubGlobal("alert", alert);
    const { fake, manager } = await startedManager([A, B]);
    await manager.startChat(A);
    await manager.startChat(B);
    manager.busyModel = (id) => id === "model-a";
    render(<RunningPage manager={manager} onLibrary={() => {}} />);

    const atlas = screen.getByRole("region", { name: "Atlas" });
    expect(atlas.textContent).toBe("AtlasLoadedRuns on CPU · context 8K tokensEject");
    expect(screen.getByRole("region", { name: "Borealis" })).toBeTruthy();

    await userEvent.click(within(atlas).getByRole("button", { name: "Eject" }));
    expect(alert).toHaveBeenCalledWith(ONE_AT_A_TIME);
    expect(manager.loadedIds).toEqual(["model-a", "model-b"]);
    expect(fake.named("stopServer")).toEqual([]);

    await userEvent.click(
      within(screen.getByRole("region", { name: "Borealis" })).getByRole("button", { name: "Eject" }),
    );
    await vi.waitFor(() => expect(screen.queryByRole("region", { name: "Borealis" })).toBeNull());
    expect(fake.named("stopServer")).toEqual([["chat-model-b"]]);
  });

  it("shows a failed start as an error on its card", async () => {
    const { fake, manager } = await startedManager([A], (fake) => (fake.holdStarts = true));
    void manager.startChat(A);
    await vi.waitFor(() => expect(fake.held).toHaveLength(1));
    fake.held[0]!.fail("The engine couldn't start.");
    await vi.waitFor(() => expect(manager.chat.status).toBe("error"));
    render(<RunningPage manager={manager} onLibrary={() => {}} />);
    const card = screen.getByRole("region", { name: "Atlas" });
    expect(within(card).getByRole("alert").textContent).toBe("The engine couldn't start.");
    expect(within(card).queryByRole("button", { name: "Eject" })).toBeNull();
  });
});
