/** @vitest-environment happy-dom */
import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ONE_AT_A_TIME } from "../../chat";
import { ModelSettingsPage } from "./ModelSettingsPage";
import { startedManager, testModel } from "../testing/manager";

// At 128K tokens this model needs 14.5 GB, more than the test computer's 13 GB for models.
const A = testModel("model-a", { name: "Atlas", contextMax: 131072 });

afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
});

function section(name: string): HTMLElement {
  return screen.getByRole("region", { name });
}

function optionTexts(select: HTMLElement): Array<[string, boolean]> {
  return [...(select as HTMLSelectElement).options].map((option) => [option.textContent ?? "", option.disabled]);
}

describe("the Model settings page", () => {
  it("explains the settings without a loaded model and stores the user's choices", async () => {
    const { manager } = await startedManager([A]);
    render(<ModelSettingsPage manager={manager} />);
    expect(within(section("Context window")).getByText(/Load a model to choose its context window/)).toBeTruthy();
    expect(within(section("Context window")).queryByRole("combobox")).toBeNull();
    expect(within(section("Thinking")).getByText(/^Automatic thinks when/).textContent).toBe(
      "Automatic thinks when the model writes 30+ tokens a second here; it is measured on the first answer. Applies from your next message.",
    );
    const length = within(section("Answer length")).getByRole("combobox");
    expect(optionTexts(length)[0]).toEqual(["Automatic · 2K (recommended)", false]);
    expect(optionTexts(length)[5]).toEqual(["16K tokens · about 12,300 words", false]);

    const slider = within(section("Temperature")).getByRole("slider", { name: "Temperature" });
    expect(slider.getAttribute("aria-valuetext")).toBe("0.20, automatic");
    expect(within(section("Temperature")).getByText(/^Automatic: 0.2\./)).toBeTruthy();

    await userEvent.selectOptions(length, "4096");
    await userEvent.selectOptions(within(section("Thinking")).getByRole("combobox"), "off");
    expect(JSON.parse(localStorage.getItem("vl.model.settings")!)).toMatchObject({
      answerLength: 4096,
      thinking: "off",
      temperature: "model",
      v: 2,
    });
  });

  it("keeps a chosen size that no longer fits, says what loads instead, and reloads for a new size", async () => {
    localStorage.setItem("vl.model.settings", JSON.stringify({ contexts: { "model-a": 131072 }, v: 2 }));
    const alert = vi.fn();
    vi.stubGlobal("alert", alert);
    const { fake, manager } = await startedManager([A]);
    await manager.startChat(A);
    render(<ModelSettingsPage manager={manager} />);

    const context = section("Context window");
    const size = within(context).getByRole("combobox");
    expect((size as HTMLSelectElement).value).toBe("131072");
    expect(optionTexts(size)).toEqual([
      ["Automatic · 32K", false],
      ["4K tokens · about 6.8 GB", false],
      ["8K tokens · about 7.0 GB", false],
      ["16K tokens · about 7.5 GB", false],
      ["32K tokens · about 8.5 GB", false],
      ["64K tokens · about 11 GB", false],
      ["128K tokens · about 15 GB · more than this computer has", false],
    ]);
    expect(within(context).getByText(/^No longer fits/).textContent).toBe(
      "No longer fits this computer, so it loads with 32K instead.",
    );
    expect(within(context).queryByRole("button", { name: "Reload model" })).toBeNull();

    await userEvent.selectOptions(size, "16384");
    expect(optionTexts(size).at(-1)).toEqual(["128K tokens · about 15 GB · more than this computer has", true]);
    expect(within(context).getByText(/is loaded with/).textContent).toBe(
      "Atlas is loaded with 32K. Reload it to use 16K.",
    );

    manager.busyModel = () => true;
    await userEvent.click(within(context).getByRole("button", { name: "Reload model" }));
    expect(alert).toHaveBeenCalledWith(ONE_AT_A_TIME);
    expect(fake.named("stopServer")).toEqual([]);

    manager.busyModel = () => false;
    await userEvent.click(within(context).getByRole("button", { name: "Reload model" }));
    await vi.waitFor(() => expect(within(context).queryByRole("button", { name: "Reload model" })).toBeNull());
    expect(fake.named("startServer").at(-1)?.[0]).toMatchObject({ contextSize: 16384 });
  });
});
