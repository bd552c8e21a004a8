/** @vitest-environment happy-dom */
import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { emptySettings, ModelRegistry, type CloudModel, type Connection, type ConnectionSettings } from "../models";
import { fakeShell, gate, type FakeShell } from "../models/testing/shell";
import { ApiKeysPage } from "./ApiKeysPage";

const SETTING_KEYS = Object.keys(emptySettings()).sort();
const BUILT_IN = ["openai", "anthropic", "gemini", "openrouter", "hosted"];
const LABELS: Record<string, string> = {
  openai: "OpenAI",
  anthropic: "Anthropic",
  gemini: "Google Gemini",
  openrouter: "OpenRouter",
  hosted: "Hosted models",
  custom: "OpenAI-compatible",
  azure: "Azure OpenAI",
  bedrock: "AWS Bedrock",
  vertex: "Google Vertex AI",
};
const REFUSED = "The API key was refused (wrong, expired, or without access) (HTTP 401): Incorrect API key provided.";

function saved(id: string, name: string, settings: Partial<ConnectionSettings>, hasKey = true): Connection {
  return {
    id,
    kind: id.slice(0, id.indexOf("-")) as Connection["kind"],
    name,
    settings: { ...emptySettings(), ...settings },
    hasKey,
  };
}

const named = (...ids: string[]): CloudModel[] => ids.map((id) => ({ id, name: id }));

// The backend's cloud commands over a connection list and keychain kept here. It answers the
// sentences the backend answers for the cases these tests reach, and notes every malformed call.
class Backend {
  connections: Connection[];
  keys = new Map<string, string>();
  /** Connection id → its provider's listing, or the sentence that listing fails with. */
  listings: Record<string, CloudModel[] | string> = { openai: named("gpt-5", "gpt-5-mini", "text-embedding-3-large") };
  /** Keys the providers refuse. */
  refused = new Set<string>(["sk-revoked-key"]);
  /** Answers to the confirmation dialogs, in order; true when none is left. */
  confirmations: boolean[] = [];
  /** Holds every save until the test opens it. */
  saveGate: Promise<void> | undefined;
  problems: string[] = [];
  shell: FakeShell;
  private counter = 0;

  constructor(connections: Connection[]) {
    this.connections = [
      ...BUILT_IN.map(
        (kind) => ({ id: kind, kind, name: LABELS[kind], settings: emptySettings(), hasKey: false }) as Connection,
      ),
      ...connections,
    ];
    for (const connection of this.connections) {
      if (connection.hasKey) this.keys.set(connection.id, "stored-key-1234");
    }
    this.keys.set("openai", "sk-openai-stored-key");
    this.keys.set("hosted", "device-token");
    this.shell = fakeShell({
      cloud_connections: () => this.list(),
      cloud_connection_save: (args) => this.save(args),
      cloud_connection_delete: (args) => this.remove(args),
      cloud_models: (args) => this.models(this.connection(args.id)),
      "plugin:dialog|message": () => this.confirmations.shift() ?? true,
      "plugin:opener|open_url": () => null,
    });
  }

  calls(name: string): Record<string, unknown>[] {
    return this.shell.calls.filter((call) => call.name === name).map((call) => call.args);
  }

  /** The connection and secret of each save, in order. */
  get saves(): { connection: Connection; secret: string | null }[] {
    return this.calls("cloud_connection_save") as { connection: Connection; secret: string | null }[];
  }

  private list(): Connection[] {
    return this.connections.map((entry) => ({ ...entry, hasKey: this.keys.has(entry.id) }));
  }

  private connection(id: unknown): Connection {
    const found = this.connections.find((entry) => entry.id === id);
    if (!found) throw "That cloud connection no longer exists.";
    return found;
  }

  private models(connection: Connection, key = this.keys.get(connection.id)): CloudModel[] {
    if (key === undefined && connection.kind !== "custom")
      throw `No key saved for ${connection.name}. Add one in Settings.`;
    if (key !== undefined && this.refused.has(key)) throw REFUSED;
    const listed = this.listings[connection.id];
    if (typeof listed === "string") throw listed;
    const names = named(...connection.settings.models);
    return [...names, ...(listed ?? []).filter((model) => !connection.settings.models.includes(model.id))];
  }

  private async save(args: Record<string, unknown>): Promise<unknown> {
    const connection = args.connection as Connection;
    const secretArg = args.secret;
    if (Object.keys(args).sort().join() !== "connection,secret")
      this.problems.push(`save arguments ${Object.keys(args)}`);
    if (Object.keys(connection).sort().join() !== "id,kind,name,settings") this.problems.push("connection keys");
    if (Object.keys(connection.settings).sort().join() !== SETTING_KEYS.join()) this.problems.push("settings keys");
    if (secretArg !== null && typeof secretArg !== "string") this.problems.push("secret type");
    await this.saveGate;

    const secret = typeof secretArg === "string" && secretArg.trim() !== "" ? secretArg.trim() : undefined;
    const looksLikeKey = (text: string) => text.length >= 8 && !/\s/.test(text);

    if (BUILT_IN.includes(connection.kind)) {
      const builtIn = this.connection(connection.kind);
      if (secret === undefined) throw "Enter the API key.";
      if (!looksLikeKey(secret)) throw "That doesn't look like an API key.";
      const models = this.models(builtIn, secret);
      this.keys.set(builtIn.id, secret);
      return { connection: { ...builtIn, hasKey: true }, models };
    }

    const stored = connection.id !== "" ? this.connection(connection.id) : undefined;
    if (stored && stored.kind !== connection.kind) throw "That connection is of another kind.";
    const id = stored?.id ?? `${connection.kind}-${(0xa0000000 + this.counter++).toString(16)}`;
    const settings = { ...connection.settings, models: connection.settings.models.map((name) => name.trim()) };
    let key = secret;
    if (connection.kind === "vertex" && secret !== undefined) {
      let file: Record<string, string>;
      try {
        file = JSON.parse(secret) as Record<string, string>;
      } catch {
        throw "That isn't a service account key file (.json).";
      }
      if (settings.projectId.trim() === "") settings.projectId = file.project_id ?? "";
      settings.clientEmail = file.client_email ?? "";
      key = file.private_key;
    } else if (secret !== undefined && !looksLikeKey(secret)) {
      throw "That doesn't look like an API key.";
    }
    if (connection.kind === "custom") {
      try {
        settings.baseUrl = new URL(settings.baseUrl.trim()).href.replace(/\/+$/, "");
      } catch {
        throw "Enter the server's address, such as https://api.groq.com/openai/v1";
      }
    }
    if (connection.kind === "azure" && settings.models.length === 0) {
      throw "Add the name of at least one deployment (Azure AI Foundry → Deployments).";
    }
    if (
      connection.kind === "bedrock" &&
      settings.bedrockAuth === "accessKey" &&
      !/^[A-Za-z0-9]{16,128}$/.test(settings.accessKeyId.trim())
    ) {
      throw "That doesn't look like an AWS access key ID (AKIA…).";
    }
    const storedKey = stored ? this.keys.get(stored.id) : undefined;
    if (key === undefined && storedKey !== undefined && stored!.settings.baseUrl !== settings.baseUrl) {
      throw "The address changed, so enter the key again: a key is only sent to the address it was saved for.";
    }
    key ??= storedKey;
    if (key === undefined && connection.kind === "vertex") throw "Choose the service account's key file (.json).";
    if (key === undefined && connection.kind !== "custom") throw "Enter the key.";

    const next: Connection = { id, kind: connection.kind, name: connection.name, settings, hasKey: key !== undefined };
    const models = this.models(next, key);
    if (key !== undefined) this.keys.set(id, key);
    const index = this.connections.findIndex((entry) => entry.id === id);
    if (index >= 0) this.connections[index] = next;
    else this.connections.push(next);
    return { connection: next, models };
  }

  private remove(args: Record<string, unknown>): null {
    const connection = this.connection(args.id);
    this.keys.delete(connection.id);
    if (!BUILT_IN.includes(connection.id)) this.connections = this.connections.filter((entry) => entry !== connection);
    return null;
  }
}

const GROQ = saved("custom-0a1b2c3d", "Groq", {
  baseUrl: "https://api.groq.com/openai/v1",
  models: ["llama-3.3-70b-versatile", "qwen-qwq-32b"],
});
const HOME = saved("custom-11112222", "Home", { baseUrl: "http://192.168.1.20:8000/v1" }, false);
const WORK_AZURE = saved("azure-aaaa0001", "Work Azure", {
  baseUrl: "https://work.openai.azure.com",
  models: ["gpt-5-chat"],
});
const LAB_AZURE = saved("azure-aaaa0002", "Lab Azure", {
  baseUrl: "https://lab.openai.azure.com",
  models: ["gpt-5-chat", "gpt-5-mini"],
});
const AWS_KEYS = saved("bedrock-bbbb0001", "AWS", {
  region: "eu-west-1",
  bedrockAuth: "accessKey",
  accessKeyId: "AKIAIOSFODNN7EXAMPLE",
});
const AWS_API = saved("bedrock-bbbb0002", "AWS (API key)", { region: "us-east-1", bedrockAuth: "apiKey" });
const VERTEX = saved("vertex-cccc0001", "Acme Vertex", {
  projectId: "acme-ai",
  region: "global",
  clientEmail: "bot@acme-ai.iam.gserviceaccount.com",
  privateKeyId: "k1",
});

let backend: Backend;
let memoryOpened = 0;

// What the registry needs of the local model manager: nothing, as no local model is installed.
const noLocalModels = { has: () => false, modelToLoad: undefined, chatProvider: () => undefined };

async function showPage(connections: Connection[] = [], prepare?: (backend: Backend) => void): Promise<ModelRegistry> {
  backend = new Backend(connections);
  prepare?.(backend);
  const registry = new ModelRegistry(noLocalModels);
  await registry.init();
  render(<ApiKeysPage registry={registry} onOpenMemory={() => (memoryOpened += 1)} />);
  return registry;
}

const region = (name: string) => screen.getByRole("region", { name });
const button = (name: string, inside: HTMLElement = document.body) => within(inside).getByRole("button", { name });
const field = (label: string, inside: HTMLElement = document.body) =>
  within(inside).getByLabelText(label) as HTMLInputElement;
const alertIn = (inside: HTMLElement) => within(inside).queryByRole("alert")?.textContent;

beforeEach(() => {
  localStorage.clear();
  memoryOpened = 0;
});

afterEach(() => {
  expect(backend.problems).toEqual([]);
  backend.shell.stop();
});

describe("the API keys page", () => {
  it("lays out the built-in keys and the two sections of saved connections", async () => {
    const user = userEvent.setup();
    await showPage([GROQ, WORK_AZURE, VERTEX]);

    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Your API keys");
    expect(screen.getAllByRole("heading", { level: 2 }).map((heading) => heading.textContent)).toEqual([
      "Your own key",
      "OpenAI-compatible servers",
      "Your organisation's cloud",
    ]);
    expect(screen.getByText(/^Chat with cloud models using your own account\./).textContent).toMatch(
      /Saved memory stays on this computer unless you share it with cloud models\.$/,
    );
    expect(
      screen.getByText(
        "Each answer shows the tokens used and, for models with known prices, an estimated cost (list prices as of 2026-10-12; your provider's bill is exact).",
      ),
    ).toBeTruthy();
    await user.click(button("share it with cloud models"));
    expect(memoryOpened).toBe(1);

    // The hosted models come with the account and have no card here.
    const cards = ["OpenAI", "Anthropic", "Google Gemini", "OpenRouter"];
    const headings = screen.getAllByRole("heading", { level: 3 }).map((heading) => heading.textContent);
    expect(headings).toEqual([...cards, "Groq", "Work Azure", "Acme Vertex"]);
    const openai = region("OpenAI");
    expect(within(openai).getByText("GPT models")).toBeTruthy();
    expect(within(openai).getByText("Key saved")).toBeTruthy();
    // The embedding model is not one a chat can use.
    expect(within(openai).getByText("2 chat models")).toBeTruthy();
    expect(within(openai).queryByLabelText("OpenAI API key")).toBeNull();
    expect(within(region("Anthropic")).queryByText("Key saved")).toBeNull();
    expect(field("Anthropic API key").placeholder).toBe("API key (sk-ant-…)");

    expect(screen.getByText(/^Any server with the OpenAI chat API: Groq, DeepSeek/)).toBeTruthy();
    expect(within(region("Groq")).getByText("2 chat models")).toBeTruthy();
    expect(
      screen.getByText("Models in your company's own Azure, AWS or Google Cloud account, billed there."),
    ).toBeTruthy();
    expect(within(region("Work Azure")).getByText("1 chat model")).toBeTruthy();
    expect(screen.getAllByRole("button", { name: /^Add / }).map((entry) => entry.textContent)).toEqual([
      "Add OpenAI-compatible",
      "Add Azure OpenAI",
      "Add AWS Bedrock",
      "Add Google Vertex AI",
    ]);
  });

  it.each([
    ["OpenAI", "Get an OpenAI key ↗", "https://platform.openai.com/api-keys"],
    ["Anthropic", "Get an Anthropic key ↗", "https://console.anthropic.com/settings/keys"],
    ["Google Gemini", "Get a Google Gemini key ↗", "https://aistudio.google.com/app/apikey"],
    ["OpenRouter", "Get an OpenRouter key ↗", "https://openrouter.ai/settings/keys"],
  ])("links %s's key page as %s", async (provider, label, address) => {
    const user = userEvent.setup();
    await showPage([], (backend) => backend.keys.delete("openai"));
    await user.click(await within(region(provider)).findByRole("button", { name: label }));
    await waitFor(() => expect(backend.calls("plugin:opener|open_url")).toEqual([{ url: address }]));
  });
});

describe("a built-in provider's key", () => {
  it("can be saved from 8 characters on, shows the check, then the saved key", async () => {
    const user = userEvent.setup();
    await showPage();
    const card = region("Anthropic");
    const key = field("Anthropic API key", card);
    const save = button("Save", card) as HTMLButtonElement;
    expect(key.type).toBe("password");
    expect(key.getAttribute("autocomplete")).toBe("off");
    expect(key.getAttribute("spellcheck")).toBe("false");

    await user.type(key, "  sk-ant-  ");
    expect(save.disabled).toBe(true);
    await user.clear(key);
    await user.type(key, "  sk-ant-x  ");
    expect(save.disabled).toBe(false);

    const answer = gate();
    backend.saveGate = answer.promise;
    await user.click(save);
    expect((await within(card).findByRole("button", { name: "Checking…" })).hasAttribute("disabled")).toBe(true);
    expect(key.disabled).toBe(true);
    answer.open();

    expect(await within(card).findByText("Key saved")).toBeTruthy();
    expect(within(card).getByText("0 chat models")).toBeTruthy();
    expect(within(card).queryByLabelText("Anthropic API key")).toBeNull();
    expect(backend.saves).toEqual([
      {
        connection: { id: "anthropic", kind: "anthropic", name: "Anthropic", settings: emptySettings() },
        secret: "  sk-ant-x  ",
      },
    ]);
  });

  it("keeps a refused key in the field and shows the provider's sentence", async () => {
    const user = userEvent.setup();
    await showPage();
    const card = region("Google Gemini");
    await user.type(field("Google Gemini API key", card), "sk-revoked-key");
    await user.click(button("Save", card));
    expect(await within(card).findByRole("alert")).toBeTruthy();
    expect(alertIn(card)).toBe(REFUSED);
    expect(field("Google Gemini API key", card).value).toBe("sk-revoked-key");
    expect(within(card).queryByText("Key saved")).toBeNull();
  });

  it("is removed only after confirming, and the card stays with its key field", async () => {
    const user = userEvent.setup();
    await showPage();
    // Registry.init saw the OpenAI key; the built-in card shows it as saved.
    const card = region("OpenAI");
    backend.confirmations = [false, true];

    await user.click(button("Remove key", card));
    await waitFor(() => {
      expect(backend.calls("plugin:dialog|message")).toHaveLength(1);
      expect((button("Remove key", card) as HTMLButtonElement).disabled).toBe(false);
    });
    expect(backend.calls("plugin:dialog|message")[0]!).toMatchObject({
      message: "Remove the OpenAI key from this computer?",
      okLabel: "Remove",
      cancelLabel: "Keep",
    });
    expect(backend.calls("cloud_connection_delete")).toEqual([]);

    await user.click(button("Remove key", card));
    expect(await within(card).findByLabelText("OpenAI API key")).toBeTruthy();
    expect(backend.calls("cloud_connection_delete")).toEqual([{ id: "openai" }]);
    expect(within(card).queryByText("Key saved")).toBeNull();
    expect(within(card).queryByText(/chat model/)).toBeNull();
    // The card keeps its place among the four.
    expect(screen.getAllByRole("heading", { level: 3 }).map((heading) => heading.textContent)).toEqual([
      "OpenAI",
      "Anthropic",
      "Google Gemini",
      "OpenRouter",
    ]);
  });
});

describe("saved connections", () => {
  it.each([
    ["a server with a key", GROQ, "https://api.groq.com/openai/v1"],
    ["a server without a key", HOME, "http://192.168.1.20:8000/v1 · no key"],
    ["Azure with one deployment", WORK_AZURE, "https://work.openai.azure.com · 1 deployment"],
    ["Azure with two deployments", LAB_AZURE, "https://lab.openai.azure.com · 2 deployments"],
    ["Bedrock with an access key", AWS_KEYS, "AWS Bedrock · eu-west-1 · access key AKIAIOSFODNN7EXAMPLE"],
    ["Bedrock with an API key", AWS_API, "AWS Bedrock · us-east-1 · Bedrock API key"],
    ["Vertex", VERTEX, "acme-ai · global · bot@acme-ai.iam.gserviceaccount.com"],
  ])("sums up %s", async (_case, connection, summary) => {
    await showPage([connection]);
    expect(within(region(connection.name)).getByText(summary)).toBeTruthy();
  });

  it("refreshes a connection's models and shows a listing's failure", async () => {
    const user = userEvent.setup();
    await showPage([GROQ]);
    const row = region("Groq");
    backend.listings[GROQ.id] = named("mixtral-8x7b");
    await user.click(button("Refresh models", row));
    expect(await within(row).findByText("3 chat models")).toBeTruthy();

    backend.listings[GROQ.id] = "The server didn't answer.";
    await user.click(button("Refresh models", row));
    expect(await within(row).findByRole("alert")).toBeTruthy();
    expect(alertIn(row)).toBe("The server didn't answer.");
    expect(backend.calls("cloud_models").filter((args) => args.id === GROQ.id)).toHaveLength(3);
  });

  it("is removed after confirming with its name", async () => {
    const user = userEvent.setup();
    await showPage([GROQ, HOME]);
    await user.click(button("Remove", region("Home")));
    await waitFor(() => expect(screen.queryByRole("region", { name: "Home" })).toBeNull());
    expect(backend.calls("plugin:dialog|message")[0]!).toMatchObject({
      message: "Remove Home from this computer?",
      okLabel: "Remove",
      cancelLabel: "Keep",
    });
    expect(backend.calls("cloud_connection_delete")).toEqual([{ id: HOME.id }]);
    expect(region("Groq")).toBeTruthy();
  });

  it.each([
    ["a server", GROQ, "Saved; leave empty to keep it"],
    ["Bedrock", AWS_KEYS, "Saved; leave empty to keep it"],
    ["Vertex", VERTEX, undefined],
  ])("are edited without giving the key again: %s", async (_case, connection, keyPlaceholder) => {
    const user = userEvent.setup();
    await showPage([connection]);
    await user.click(button("Edit", region(connection.name)));
    const form = region(connection.name);
    expect(within(form).getByRole("heading", { level: 3 }).textContent).toBe(`Edit ${connection.name}`);
    const name = within(form).getByRole("textbox", { name: "Name" }) as HTMLInputElement;
    expect(name.value).toBe(connection.name);
    if (keyPlaceholder !== undefined) {
      const key = field(connection.kind === "bedrock" ? "Secret access key" : "API key", form);
      expect(key.placeholder).toBe(keyPlaceholder);
    } else {
      expect(
        within(form).getByText(`Signed in as ${connection.settings.clientEmail}. Choose a file only to change it.`),
      ).toBeTruthy();
    }

    await user.clear(name);
    await user.type(name, "Renamed");
    await user.click(button("Save", form));

    expect(await screen.findByRole("region", { name: "Renamed" })).toBeTruthy();
    expect(backend.saves).toHaveLength(1);
    const sent = backend.saves[0]!;
    expect(sent.secret).toBeNull();
    expect(sent.connection).toEqual({
      id: connection.id,
      kind: connection.kind,
      name: "Renamed",
      settings: connection.settings,
    });
    expect(backend.keys.get(connection.id)).toBe("stored-key-1234");
  });
});

describe("adding a connection", () => {
  it.each([
    ["https://api.groq.com/openai/v1", "groq.com"],
    ["https://API.Together.xyz/v1", "together.xyz"],
    ["http://192.168.1.20:8000/v1", "192.168.1.20"],
    ["https://llm.api.example.com/v1", "llm.api.example.com"],
    ["localhost:11434/v1", "My server"],
    ["not an address", "My server"],
  ])("names a server at %s %s by default", async (address, name) => {
    const user = userEvent.setup();
    await showPage();
    await user.click(button("Add OpenAI-compatible"));
    const form = region("Add OpenAI-compatible");
    expect(within(form).getByRole("textbox", { name: "Name" }).getAttribute("placeholder")).toBe("My server");
    await user.type(within(form).getByRole("textbox", { name: "Server address" }), address);
    expect(within(form).getByRole("textbox", { name: "Name" }).getAttribute("placeholder")).toBe(name);
    await user.click(button("Save", form));
    await waitFor(() => expect(backend.saves).toHaveLength(1));
    expect(backend.saves[0]!.connection.name).toBe(name);
    expect(backend.saves[0]!.connection.id).toBe("");
    expect(backend.saves[0]!.secret).toBeNull();
  });

  it.each([
    ["one line with commas", "llama-3.3-70b, qwen3-32b,"],
    ["one name per line", "llama-3.3-70b\n\n  qwen3-32b  \n"],
  ])("reads model names written as %s", async (_case, typed) => {
    const user = userEvent.setup();
    await showPage();
    await user.click(button("Add OpenAI-compatible"));
    const form = region("Add OpenAI-compatible");
    await user.type(within(form).getByRole("textbox", { name: "Server address" }), "https://api.deepseek.com/v1");
    await user.type(within(form).getByRole("textbox", { name: "Name" }), "  DeepSeek  ");
    await user.type(field("API key", form), "sk-deepseek-1234");
    await user.type(within(form).getByRole("textbox", { name: "Model names (optional)" }), typed);
    await user.click(button("Save", form));

    // The saved connection replaces the form, and the Add buttons return.
    const row = await screen.findByRole("region", { name: "DeepSeek" });
    expect(within(row).getByText("https://api.deepseek.com/v1")).toBeTruthy();
    expect(within(row).getByText("2 chat models")).toBeTruthy();
    expect(button("Add OpenAI-compatible")).toBeTruthy();
    expect(backend.saves[0]!).toEqual({
      connection: {
        id: "",
        kind: "custom",
        name: "DeepSeek",
        settings: {
          ...emptySettings(),
          baseUrl: "https://api.deepseek.com/v1",
          models: ["llama-3.3-70b", "qwen3-32b"],
        },
      },
      secret: "sk-deepseek-1234",
    });
  });

  it("keeps one add form open on the page", async () => {
    const user = userEvent.setup();
    await showPage();
    await user.click(button("Add Azure OpenAI"));
    expect(region("Add Azure OpenAI")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Add AWS Bedrock" })).toBeNull();

    await user.click(button("Add OpenAI-compatible"));
    // A server has no provider page to point to.
    expect(within(region("Add OpenAI-compatible")).queryByRole("button", { name: "Where to find this ↗" })).toBeNull();
    expect(screen.queryByRole("region", { name: "Add Azure OpenAI" })).toBeNull();
    expect(button("Add Azure OpenAI")).toBeTruthy();

    await user.click(button("Cancel", region("Add OpenAI-compatible")));
    expect(screen.queryByRole("region", { name: /^Add / })).toBeNull();
    expect(screen.getAllByRole("button", { name: /^Add / })).toHaveLength(4);
  });

  it("starts Bedrock with a Bedrock API key in us-east-1, and keeps a failed save's values", async () => {
    const user = userEvent.setup();
    await showPage();
    await user.click(button("Add AWS Bedrock"));
    const form = region("Add AWS Bedrock");
    const regionField = field("Region", form);
    expect(regionField.value).toBe("us-east-1");
    const suggestions = document.getElementById(regionField.getAttribute("list")!)!;
    expect([...suggestions.querySelectorAll("option")].map((option) => option.value)).toEqual([
      "us-east-1",
      "us-east-2",
      "us-west-2",
      "eu-central-1",
      "eu-west-1",
      "eu-west-3",
      "ap-south-1",
      "ap-northeast-1",
      "ap-southeast-2",
    ]);
    const apiKey = within(form).getByRole("radio", { name: "A Bedrock API key (Bedrock console → API keys)" });
    expect((apiKey as HTMLInputElement).checked).toBe(true);
    expect(field("Bedrock API key", form).placeholder).toBe("ABSK…");
    expect(within(form).getByRole("textbox", { name: "Name" }).getAttribute("placeholder")).toBe("AWS Bedrock");

    await user.click(within(form).getByRole("radio", { name: "An IAM access key (access key ID and secret)" }));
    expect(within(form).queryByLabelText("Bedrock API key")).toBeNull();
    await user.clear(regionField);
    await user.type(regionField, "eu-central-1");
    await user.type(within(form).getByRole("textbox", { name: "Access key ID" }), "AKIA-SHORT");
    await user.type(field("Secret access key", form), "wJalrXUtnFEMI/K7MDENG");
    await user.type(within(form).getByRole("textbox", { name: "More model IDs (optional)" }), "anthropic.claude-x");

    const answer = gate();
    backend.saveGate = answer.promise;
    await user.click(button("Save", form));
    const checking = await within(form).findByRole("button", { name: "Checking…" });
    expect((checking as HTMLButtonElement).disabled).toBe(true);
    expect((button("Cancel", form) as HTMLButtonElement).disabled).toBe(true);
    expect(regionField.disabled).toBe(true);
    expect(field("Secret access key", form).disabled).toBe(true);
    answer.open();

    expect(await within(form).findByRole("alert")).toBeTruthy();
    expect(alertIn(form)).toBe("That doesn't look like an AWS access key ID (AKIA…).");
    expect(regionField.value).toBe("eu-central-1");
    expect(regionField.disabled).toBe(false);
    expect((within(form).getByRole("textbox", { name: "Access key ID" }) as HTMLInputElement).value).toBe("AKIA-SHORT");
    expect(field("Secret access key", form).value).toBe("wJalrXUtnFEMI/K7MDENG");
    expect((within(form).getByRole("radio", { name: /^An IAM access key/ }) as HTMLInputElement).checked).toBe(true);
    expect(backend.saves[0]!.connection.settings).toMatchObject({
      region: "eu-central-1",
      bedrockAuth: "accessKey",
      accessKeyId: "AKIA-SHORT",
      models: ["anthropic.claude-x"],
    });
    expect(backend.connections.filter((entry) => entry.kind === "bedrock")).toEqual([]);
  });

  it("sends an Azure key with the deployments", async () => {
    const user = userEvent.setup();
    await showPage();
    await user.click(button("Add Azure OpenAI"));
    const form = region("Add Azure OpenAI");
    await user.click(button("Where to find this ↗", form));
    await waitFor(() => expect(backend.calls("plugin:opener|open_url")).toHaveLength(1));
    expect(backend.calls("plugin:opener|open_url")[0]!.url).toMatch(/^https:\/\/portal\.azure\.com\//);
    await user.type(within(form).getByRole("textbox", { name: "Resource address" }), "https://team.openai.azure.com");
    await user.type(field("Key", form), "0123456789abcdef");
    await user.type(within(form).getByRole("textbox", { name: "Deployment names" }), "gpt-5-chat\ngpt-5-mini");
    await user.click(button("Save", form));
    const row = await screen.findByRole("region", { name: "Azure OpenAI" });
    expect(within(row).getByText("https://team.openai.azure.com · 2 deployments")).toBeTruthy();
    expect(backend.saves[0]!.secret).toBe("0123456789abcdef");
  });
});

describe("a Vertex key file", () => {
  const keyFile = (projectId: string) =>
    new File(
      [
        JSON.stringify({
          type: "service_account",
          project_id: projectId,
          client_email: "bot@x.iam.gserviceaccount.com",
          private_key: "pem",
        }),
      ],
      "key.json",
      { type: "application/json" },
    );

  it.each([
    ["fills an empty Project ID", "", "from-file-42"],
    ["leaves a typed Project ID", "typed-project", "typed-project"],
  ])("%s", async (_case, typed, expected) => {
    const user = userEvent.setup();
    await showPage();
    await user.click(button("Add Google Vertex AI"));
    const form = region("Add Google Vertex AI");
    const project = within(form).getByRole("textbox", { name: "Project ID" }) as HTMLInputElement;
    expect(project.placeholder).toBe("from the key file");
    expect(field("Location", form).value).toBe("global");
    if (typed !== "") await user.type(project, typed);

    const chooser = field("Service account key file", form);
    expect(chooser.getAttribute("accept")).toBe(".json,application/json");
    const file = keyFile("from-file-42");
    await user.upload(chooser, file);
    await waitFor(() => expect(project.value).toBe(expected));

    await user.click(button("Save", form));
    await waitFor(() => expect(backend.saves).toHaveLength(1));
    expect(backend.saves[0]!.secret).toBe(await file.text());
    expect(backend.saves[0]!.connection.settings.projectId).toBe(expected);
    expect(await screen.findByRole("region", { name: "Google Vertex AI" })).toBeTruthy();
  });

  it("is asked for when a new connection is saved without one", async () => {
    const user = userEvent.setup();
    await showPage();
    await user.click(button("Add Google Vertex AI"));
    const form = region("Add Google Vertex AI");
    await user.type(within(form).getByRole("textbox", { name: "Project ID" }), "acme-ai");
    await user.click(button("Save", form));
    expect(await within(form).findByRole("alert")).toBeTruthy();
    expect(alertIn(form)).toBe("Choose the service account's key file (.json).");
    expect(backend.saves[0]!.secret).toBeNull();
  });
});
