/** @vitest-environment happy-dom */
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  emptySettings,
  ModelRegistry,
  SELECTED_MODEL_KEY,
  type CloudModel,
  type Connection,
  type ConnectionKind,
  type LocalModels,
} from "../../chat";
import { fakeShell, gate, type FakeShell } from "../../chat/models/testing/shell";
import type { ModelManager } from "../manager";
import { ModelPicker, type ModelPickerProps } from "./ModelPicker";
import { startedManager, testModel } from "../testing/manager";

let shell: FakeShell | undefined;

beforeEach(() => localStorage.clear());
afterEach(() => {
  shell?.stop();
  shell = undefined;
  vi.restoreAllMocks();
});

// No model manager runs in this build: nothing is downloaded and nothing would load.
const NO_LOCAL_MODELS: LocalModels = { has: () => false, modelToLoad: undefined, chatProvider: () => undefined };

function connection(id: string, kind: ConnectionKind, name: string, hasKey = true, baseUrl = ""): Connection {
  return { id, kind, name, settings: { ...emptySettings(), baseUrl }, hasKey };
}

const OPENAI = connection("openai", "openai", "OpenAI");
const ANTHROPIC_WITHOUT_KEY = connection("anthropic", "anthropic", "Anthropic", false);
const HOSTED = connection("hosted", "hosted", "Hosted models");
const SERVER = connection("custom-0a1b2c3d", "custom", "My server", false, "http://127.0.0.1:8080/v1");

const numbered = (count: number): CloudModel[] =>
  Array.from({ length: count }, (_, index) => {
    const number = String(index + 1).padStart(2, "0");
    return { id: `model-${number}`, name: `Model ${number}` };
  });

type Lists = Record<string, CloudModel[] | string | Promise<CloudModel[]>>;

// The backend's cloud commands answered by the stand-in shell: each connection's list, or its
// error sentence.
function backend(connections: Connection[], lists: Lists): void {
  shell = fakeShell({
    cloud_connections: () => connections,
    cloud_models: (args) => {
      const list = lists[args.id as string];
      if (typeof list === "string") throw list;
      return list ?? [];
    },
  });
}

async function ready(connections: Connection[], lists: Lists, selected?: string): Promise<ModelRegistry> {
  backend(connections, lists);
  if (selected !== undefined) localStorage.setItem(SELECTED_MODEL_KEY, selected);
  const registry = new ModelRegistry(NO_LOCAL_MODELS);
  await registry.init();
  return registry;
}

const LISTS: Lists = {
  openai: [{ id: "gpt-4o", name: "GPT-4o" }],
  hosted: [{ id: "qwen3-32b", name: "Qwen3 32B" }],
  "custom-0a1b2c3d": [
    { id: "llama3.1:8b", name: "Llama 3.1 8B" },
    { id: "phi4", name: "Phi-4" },
  ],
};

function draw(registry: ModelRegistry, props: Partial<ModelPickerProps> = {}) {
  const view = render(<ModelPicker registry={registry} {...props} />);
  const chip = view.container.querySelector<HTMLButtonElement>(".model-chip")!;
  return { ...view, chip };
}

// Opens the menu and waits until its first field has the focus, as a user would find it.
async function open(user: ReturnType<typeof userEvent.setup>, chip: HTMLButtonElement): Promise<HTMLElement> {
  await user.click(chip);
  const menu = await screen.findByRole("dialog", { name: "Choose a model" });
  await waitFor(() =>
    expect(document.activeElement).toBe(within(menu).getByRole("searchbox", { name: "Search models" })),
  );
  return menu;
}

// A model's label without the letter of its maker tile.
const labelOf = (element: Element | null | undefined) =>
  element?.querySelector(".model-option-label")?.textContent ?? element?.textContent;

const optionLabels = (group: HTMLElement) => within(group).queryAllByRole("button").map(labelOf);

describe("the model chip", () => {
  it.each([
    ["no choice", undefined, "Choose a model", "Choose the model"],
    ["a cloud model", "openai:gpt-4o", "GPT-4o (OpenAI)Cloud", "Messages go to the provider; choose the model"],
    ["a model of a connection without its key", "anthropic:claude-opus-4-1", "Choose a model", "Choose the model"],
    ["a local choice", "local:qwen3-8b", "Choose a model", "Choose the model"],
  ])("shows %s", async (_case, selected, text, hint) => {
    const registry = await ready([OPENAI, ANTHROPIC_WITHOUT_KEY], LISTS, selected);
    const { chip } = draw(registry);
    expect(
      chip.querySelector(".model-chip-name")!.textContent +
        (chip.querySelector(".model-chip-state")?.textContent ?? ""),
    ).toBe(text);
    expect(chip.title).toBe(hint);
  });

  it("follows the registry when another part of the app chooses", async () => {
    const registry = await ready([OPENAI], LISTS);
    const { chip } = draw(registry);
    act(() => registry.select("openai:gpt-4o"));
    expect(chip.textContent).toContain("GPT-4o (OpenAI)");
    expect(within(chip).getByRole("img", { name: "OpenAI" })).toBeTruthy();
  });

  it("opens and closes the menu", async () => {
    const user = userEvent.setup();
    const registry = await ready([], {});
    const { chip } = draw(registry);
    await user.click(chip);
    expect(chip.getAttribute("aria-expanded")).toBe("true");
    await user.click(chip);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(chip.getAttribute("aria-expanded")).toBe("false");
  });
});

describe("the model menu", () => {
  it("without cloud models shows no tabs and the empty list of this computer", async () => {
    const user = userEvent.setup();
    const registry = await ready([ANTHROPIC_WITHOUT_KEY], LISTS);
    const { chip } = draw(registry);
    const menu = await open(user, chip);
    expect(within(menu).queryByRole("tablist")).toBeNull();
    const local = within(menu).getByRole("region", { name: "On this computer" });
    expect(local.textContent).toContain("No models downloaded yet.");
    expect(within(menu).queryByText("With your own key, messages go to that provider.")).toBeNull();
  });

  it("groups hosted models under the product's cloud and the others under the user's keys", async () => {
    const user = userEvent.setup();
    const registry = await ready([OPENAI, HOSTED, SERVER], LISTS);
    const { chip } = draw(registry);
    const menu = await open(user, chip);
    const tabs = () =>
      within(menu)
        .getAllByRole("tab")
        .map((tab) => tab.textContent);
    expect(tabs()).toEqual(["All", "This computer 0", "Talvoria Cloud 1", "Your keys 3"]);

    const headings = () =>
      within(menu)
        .queryAllByRole("heading")
        .map((heading) => heading.textContent);
    expect(headings()).toEqual(["On this computer", "Talvoria Cloud", "OpenAI", "My server"]);
    expect(within(menu).getByRole("region", { name: "Talvoria Cloud" }).textContent).toContain(
      "Included with your account",
    );
    expect(within(within(menu).getByRole("region", { name: "My server" })).getByText("Your key")).toBeTruthy();
    const note = within(menu).getByText("With your own key, messages go to that provider.");
    expect(note.nextElementSibling).toBe(within(menu).getByRole("region", { name: "OpenAI" }));
    expect(optionLabels(within(menu).getByRole("region", { name: "My server" }))).toEqual(["Llama 3.1 8B", "Phi-4"]);

    await user.click(within(menu).getByRole("tab", { name: "Talvoria Cloud 1" }));
    expect(headings()).toEqual(["Talvoria Cloud"]);
    expect(within(menu).queryByText("With your own key, messages go to that provider.")).toBeNull();

    await user.click(within(menu).getByRole("tab", { name: "Your keys 3" }));
    expect(headings()).toEqual(["OpenAI", "My server"]);

    await user.click(within(menu).getByRole("tab", { name: "This computer 0" }));
    expect(headings()).toEqual(["On this computer"]);

    // The counts follow the search.
    await user.type(within(menu).getByRole("searchbox"), "llama");
    expect(tabs()).toEqual(["All", "This computer 0", "Talvoria Cloud 0", "Your keys 1"]);
  });

  it("starts each opening on All with an empty search", async () => {
    const user = userEvent.setup();
    const registry = await ready([OPENAI, HOSTED], LISTS);
    const { chip } = draw(registry);
    let menu = await open(user, chip);
    await user.click(within(menu).getByRole("tab", { name: /^Your keys/ }));
    await user.type(within(menu).getByRole("searchbox"), "gpt");
    await user.keyboard("{Escape}");
    menu = await open(user, chip);
    expect(within(menu).getByRole("tab", { name: "All" }).getAttribute("aria-selected")).toBe("true");
    expect((within(menu).getByRole("searchbox") as HTMLInputElement).value).toBe("");
  });

  it.each([
    ["nothing chosen", undefined, 30, "Model 01", "15 more: search to find them"],
    ["a chosen model within the first 30", "custom-0a1b2c3d:model-07", 30, "Model 01", "15 more: search to find them"],
    ["a chosen model beyond the first 30", "custom-0a1b2c3d:model-40", 31, "Model 40", "14 more: search to find them"],
  ])("lists 30 of 45 models with %s", async (_case, selected, listed, first, more) => {
    const user = userEvent.setup();
    const registry = await ready([SERVER], { "custom-0a1b2c3d": numbered(45) }, selected);
    const { chip } = draw(registry);
    const group = within(await open(user, chip)).getByRole("region", { name: "My server" });
    const options = within(group).getAllByRole("button");
    expect(options).toHaveLength(listed);
    expect(labelOf(options[0])).toBe(first);
    expect(within(group).getByText(more)).toBeTruthy();
    const marked = options.filter((option) => option.getAttribute("aria-current") === "true").map(labelOf);
    expect(marked).toEqual(selected === undefined ? [] : [`Model ${selected.slice(-2)}`]);
  });

  it.each([
    [
      "a part of the name, in any case",
      "mODEL 4",
      ["Model 40", "Model 41", "Model 42", "Model 43", "Model 44", "Model 45"],
    ],
    [
      "the model id",
      "model-1",
      [
        "Model 10",
        "Model 11",
        "Model 12",
        "Model 13",
        "Model 14",
        "Model 15",
        "Model 16",
        "Model 17",
        "Model 18",
        "Model 19",
      ],
    ],
    ["the connection id", "custom-0a1b2c3d:model-33", ["Model 33"]],
    ["a name with spaces around it", "  model 33 ", ["Model 33"]],
  ])("finds models by %s", async (_case, text, labels) => {
    const user = userEvent.setup();
    const registry = await ready([SERVER], { "custom-0a1b2c3d": numbered(45) });
    const { chip } = draw(registry);
    const menu = await open(user, chip);
    await user.type(within(menu).getByRole("searchbox"), text);
    const group = within(menu).getByRole("region", { name: "My server" });
    expect(optionLabels(group)).toEqual(labels);
    expect(within(group).queryByText(/more: search to find them/)).toBeNull();
    // The list of this computer has nothing matching and stays out of the way.
    expect(within(menu).queryByRole("region", { name: "On this computer" })).toBeNull();
  });

  it("says when nothing matches, and leaves out groups without a match", async () => {
    const user = userEvent.setup();
    const registry = await ready([OPENAI, SERVER], LISTS);
    const { chip } = draw(registry);
    const menu = await open(user, chip);
    await user.type(within(menu).getByRole("searchbox"), "phi");
    expect(within(menu).queryByRole("region", { name: "OpenAI" })).toBeNull();
    expect(within(menu).getByRole("region", { name: "My server" })).toBeTruthy();
    await user.type(within(menu).getByRole("searchbox"), "losophy");
    expect(within(menu).getByText("No models match “philosophy”.")).toBeTruthy();
    expect(within(menu).queryByRole("region")).toBeNull();
  });

  it("chooses the picked model, closes and gives the focus back to the chip", async () => {
    const user = userEvent.setup();
    const registry = await ready([OPENAI, SERVER], LISTS, "openai:gpt-4o");
    const { chip } = draw(registry);
    const menu = await open(user, chip);
    expect(
      within(menu)
        .getByRole("button", { name: /GPT-4o/ })
        .getAttribute("aria-current"),
    ).toBe("true");
    await user.click(within(menu).getByRole("button", { name: /Phi-4/ }));
    expect(localStorage.getItem(SELECTED_MODEL_KEY)).toBe("custom-0a1b2c3d:phi4");
    expect(registry.selected).toBe("custom-0a1b2c3d:phi4");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(chip);
    expect(chip.textContent).toContain("Phi-4 (My server)");
  });

  it.each([
    ["Escape", async (user: ReturnType<typeof userEvent.setup>) => user.keyboard("{Escape}")],
    ["a press outside", async (user: ReturnType<typeof userEvent.setup>) => user.click(document.body)],
  ])("closes on %s and gives the focus back to the chip", async (_case, leave) => {
    const user = userEvent.setup();
    const registry = await ready([OPENAI], LISTS);
    const { chip } = draw(registry);
    await open(user, chip);
    await leave(user);
    expect(screen.queryByRole("dialog")).toBeNull();
    await waitFor(() => expect(document.activeElement).toBe(chip));
    expect(registry.selected).toBe("local");
  });

  it("moves between its buttons with the arrow keys, from the search to what it found first", async () => {
    const user = userEvent.setup();
    const registry = await ready([OPENAI], LISTS);
    const { chip } = draw(registry);
    await open(user, chip);
    await user.keyboard("{ArrowDown}");
    expect(labelOf(document.activeElement)).toBe("GPT-4o");
    await user.keyboard("{ArrowUp}");
    expect(document.activeElement?.getAttribute("role")).toBe("tab");
    await user.keyboard("{ArrowUp}{ArrowUp}");
    expect(document.activeElement?.textContent).toBe("All");
  });

  it("picks the one model the search found on Enter, and nothing while several match", async () => {
    const user = userEvent.setup();
    const registry = await ready([OPENAI, SERVER], LISTS);
    const { chip } = draw(registry);
    const menu = await open(user, chip);
    await user.type(within(menu).getByRole("searchbox"), "3{Enter}");
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(registry.selected).toBe("local");
    await user.clear(within(menu).getByRole("searchbox"));
    await user.type(within(menu).getByRole("searchbox"), "phi{Enter}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(registry.selected).toBe("custom-0a1b2c3d:phi4");
  });

  it("shows a group's listing error, and that a list is still loading", async () => {
    const user = userEvent.setup();
    const pending = gate<CloudModel[]>();
    // The server's list is not answered until the end.
    backend([OPENAI, SERVER], {
      openai: "The provider refused the key (HTTP 401).",
      "custom-0a1b2c3d": pending.promise,
    });
    const registry = new ModelRegistry(NO_LOCAL_MODELS);
    const started = registry.init();
    const { chip } = draw(registry);
    await waitFor(() => expect(registry.errors.openai).toBeDefined());
    const menu = await open(user, chip);
    expect(
      within(within(menu).getByRole("region", { name: "OpenAI" })).getByText(
        "The provider refused the key (HTTP 401).",
      ),
    ).toBeTruthy();
    expect(within(within(menu).getByRole("region", { name: "My server" })).getByText("Loading models…")).toBeTruthy();
    pending.open([]);
    await act(() => started);
    expect(
      within(within(menu).getByRole("region", { name: "My server" })).getByText("No models to choose from."),
    ).toBeTruthy();
  });

  it.each([
    ["a connection with the user's key", "Keys", [HOSTED, SERVER]],
    ["only the hosted models", "Use your own key", [HOSTED]],
    ["no cloud models", "Use your own key", []],
  ])("with %s offers %s in the footer", async (_case, label, connections) => {
    const user = userEvent.setup();
    const onCloud = vi.fn();
    const onExplore = vi.fn();
    const registry = await ready(connections, LISTS);
    const { chip } = draw(registry, { onCloud, onExplore });
    const menu = await open(user, chip);
    expect(within(menu).getByRole("button", { name: "Explore models" })).toBeTruthy();
    await user.click(within(menu).getByRole("button", { name: label }));
    expect(onCloud).toHaveBeenCalledOnce();
    expect(onExplore).not.toHaveBeenCalled();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("has no footer links without somewhere to go", async () => {
    const user = userEvent.setup();
    const registry = await ready([SERVER], LISTS);
    const { chip } = draw(registry);
    const menu = await open(user, chip);
    for (const label of ["Explore models", "Keys", "Use your own key"]) {
      expect(within(menu).queryByRole("button", { name: label })).toBeNull();
    }
  });

  it("fits into the room above the chip, also after the window is resized", async () => {
    const user = userEvent.setup();
    const registry = await ready([SERVER], LISTS);
    const { chip } = draw(registry);
    let top = 500;
    vi.spyOn(chip, "getBoundingClientRect").mockImplementation(() => new DOMRect(0, top, 120, 28));
    const menu = await open(user, chip);
    expect(menu.style.maxHeight).toBe("484px");
    top = 90;
    act(() => {
      window.dispatchEvent(new Event("resize"));
    });
    expect(menu.style.maxHeight).toBe("160px");
  });
});

describe("the models on this computer", () => {
  const small = { sizeBytes: 2e9, sizeGB: 2 };
  const ATLAS = testModel("atlas", { name: "Atlas", ...small });
  const BOREALIS = testModel("borealis", { name: "Borealis", ...small });
  const CIRRUS = testModel("cirrus", { name: "Cirrus", ...small });
  const DRIZZLE = testModel("drizzle", { name: "Drizzle", ...small, totalParamsB: 0.05, activeParamsB: 0.05 });
  const EMBER = testModel("ember", { name: "Ember", ...small });

  // The registry over the manager, as the page wires them.
  function localRegistry(manager: ModelManager): ModelRegistry {
    const registry = new ModelRegistry({
      has: (id) => manager.has(id),
      get modelToLoad() {
        const view = manager.modelToLoad;
        return view === undefined ? undefined : { id: view.model.id };
      },
      chatProvider: (id, pin) => manager.chatProvider(id, pin),
    });
    manager.focusId = () => registry.localIdFor();
    return registry;
  }

  const row = (menu: HTMLElement, name: string) => within(menu).getByRole("group", { name });
  const buttons = (element: HTMLElement) =>
    within(element)
      .queryAllByRole("button")
      .map((button) => button.textContent);

  it("offers each installed model the buttons its state allows, and Load only while nothing loads", async () => {
    const user = userEvent.setup();
    const { fake, manager } = await startedManager([ATLAS, BOREALIS, CIRRUS, DRIZZLE, EMBER]);
    const registry = localRegistry(manager);
    registry.select("local:atlas");
    await manager.startChat(ATLAS);
    await manager.startChat(BOREALIS);
    fake.holdStarts = true;
    void manager.startChat(CIRRUS);
    await vi.waitFor(() => expect(fake.held).toHaveLength(1));

    const { chip } = draw(registry, { manager });
    expect(within(chip).getByRole("img", { name: "Loaded" })).toBeTruthy();
    const menu = await open(user, chip);
    const cases: Array<[string, string[], RegExp]> = [
      ["Atlas", ["Eject"], /^Running · 2\.0 GB · first words in/],
      ["Borealis", ["Use", "Eject"], /^Running · 2\.0 GB/],
      ["Cirrus", [], /^2\.0 GB/],
      ["Drizzle", [], /^A test model for engine developers: it answers nonsense\. Delete it in Library\.$/],
      ["Ember", ["Load"], /^2\.0 GB · first words in ~\d+ s, then ~\d+ tokens\/s$/],
    ];
    for (const [name, labels, line] of cases) {
      expect(buttons(row(menu, name)), name).toEqual(labels);
      expect(row(menu, name).querySelector(".model-local-line")!.textContent).toMatch(line);
    }
    expect(row(menu, "Cirrus").textContent).toContain("Loading");
    expect(within(row(menu, "Ember")).getByRole("button", { name: "Load" })).toHaveProperty("disabled", false);

    // Once the chosen model is the one loading, no other load may start.
    act(() => registry.select("local:cirrus"));
    expect(within(row(menu, "Ember")).getByRole("button", { name: "Load" })).toHaveProperty("disabled", true);
    expect(chip.querySelector(".model-chip-state")!.textContent).toBe("…");
    expect(within(chip).getByRole("progressbar")).toBeTruthy();

    fake.held[0]!.release();
    await vi.waitFor(() => expect(manager.stateOf("cirrus").status).toBe("ready"));
    await user.click(within(row(menu, "Ember")).getByRole("button", { name: "Load" }));
    expect(registry.selected).toBe("local:ember");
    await vi.waitFor(() => expect(fake.held).toHaveLength(2));
    expect(fake.held[1]!.request.modelId).toBe("ember");
  });

  it("names the model that will load, and says it is not loaded yet", async () => {
    const { manager } = await startedManager([ATLAS]);
    const registry = localRegistry(manager);
    registry.select("local:atlas");
    const { chip } = draw(registry, { manager });
    expect(chip.querySelector(".model-chip-name")!.textContent).toBe("Atlas");
    expect(chip.querySelector(".model-chip-state")!.textContent).toBe("Not loaded");
    expect(chip.title).toBe("Atlas loads when you send your first message. Click to choose another.");
  });

  it("finds installed models by name", async () => {
    const user = userEvent.setup();
    const { manager } = await startedManager([ATLAS, BOREALIS]);
    const { chip } = draw(localRegistry(manager), { manager });
    const menu = await open(user, chip);
    await user.type(within(menu).getByRole("searchbox"), "bore");
    expect(within(menu).queryByRole("group", { name: "Atlas" })).toBeNull();
    expect(within(menu).getByRole("group", { name: "Borealis" })).toBeTruthy();
    await user.type(within(menu).getByRole("searchbox"), "x");
    expect(within(menu).getByText("No models match “borex”.")).toBeTruthy();
  });
});
