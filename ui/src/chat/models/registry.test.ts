// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CloudModelAdapter } from "./adapter";
import { CHAT_MODELS_KEY, ModelRegistry, SELECTED_MODEL_KEY, type LocalModels } from "./registry";
import { fakeShell, gate, type CommandHandler, type FakeShell } from "./testing/shell";
import { emptySettings, type CloudModel, type Connection, type ConnectionKind, type ModelAdapter } from "./types";

let shell: FakeShell | undefined;

beforeEach(() => localStorage.clear());
afterEach(() => {
  shell?.stop();
  shell = undefined;
});

function connection(id: string, kind: ConnectionKind, hasKey: boolean, baseUrl = ""): Connection {
  return {
    id,
    kind,
    name: kind === "custom" ? "My server" : kind.toUpperCase(),
    settings: { ...emptySettings(), baseUrl },
    hasKey,
  };
}

const named = (...ids: string[]): CloudModel[] => ids.map((id) => ({ id, name: id.toUpperCase() }));

const CONNECTIONS: Connection[] = [
  connection("openai", "openai", true),
  connection("anthropic", "anthropic", false),
  connection("gemini", "gemini", true),
  connection("hosted", "hosted", true),
  connection("custom-0a1b2c3d", "custom", false, "http://127.0.0.1:11434/v1"),
  connection("custom-ffffffff", "custom", false),
];

const MODELS: Record<string, CloudModel[] | string> = {
  openai: named("gpt-4o", "gpt-4o-mini-tts", "gpt-5-pro", "text-embedding-3-small"),
  gemini: "The provider refused the key (HTTP 400).",
  hosted: [],
  "custom-0a1b2c3d": [{ id: "qwen3:8b", name: "qwen3:8b", context: 32_768, server: "ollama" }],
};

// The backend's cloud commands over a connection list kept here.
function backend(overrides: Record<string, CommandHandler> = {}): FakeShell {
  return fakeShell({
    cloud_connections: () => CONNECTIONS,
    cloud_models: (args) => {
      const models = MODELS[args.id as string];
      if (typeof models === "string") throw models;
      return models ?? [];
    },
    cloud_connection_delete: () => null,
    ...overrides,
  });
}

// The local model manager as the registry sees it.
class Local implements LocalModels {
  installed = new Set(["llama-3b", "qwen-7b"]);
  modelToLoad: { id: string } | undefined = { id: "llama-3b" };
  asked: [string | undefined, boolean | undefined][] = [];

  has(modelId: string): boolean {
    return this.installed.has(modelId);
  }

  chatProvider(modelId?: string, pin?: boolean): ModelAdapter | undefined {
    this.asked.push([modelId, pin]);
    if (modelId === undefined) return undefined;
    return { kind: "local", id: modelId, label: modelId, capabilities: {}, chat: async function* () {} };
  }
}

async function ready(local = new Local()): Promise<ModelRegistry> {
  const registry = new ModelRegistry(local);
  await registry.init();
  return registry;
}

describe("ModelRegistry: connections and lists", () => {
  it("lists the models of the usable connections, filtered, and keeps listing errors", async () => {
    shell = backend();
    let hostedFailures = 0;
    const registry = new ModelRegistry(new Local());
    registry.onHostedFailed = () => (hostedFailures += 1);
    await registry.init();

    expect(registry.usable().map((entry) => entry.id)).toEqual(["openai", "gemini", "hosted", "custom-0a1b2c3d"]);
    const listed = shell.calls.filter((call) => call.name === "cloud_models").map((call) => call.args.id);
    expect(listed.sort()).toEqual(["custom-0a1b2c3d", "gemini", "hosted", "openai"]);
    expect(registry.models.openai).toEqual([{ id: "gpt-4o", name: "GPT-4O" }]);
    expect(registry.errors).toEqual({ gemini: "The provider refused the key (HTTP 400)." });
    expect(hostedFailures).toBe(0);
  });

  it("tells the application when the hosted list fails", async () => {
    shell = backend({
      cloud_models: (args) => {
        if (args.id === "hosted") throw "Sign in on the Account page to use hosted models.";
        return [];
      },
    });
    let hostedFailures = 0;
    const registry = new ModelRegistry(new Local());
    registry.onHostedFailed = () => (hostedFailures += 1);
    await registry.init();
    expect(hostedFailures).toBe(1);
    expect(registry.errors.hosted).toBe("Sign in on the Account page to use hosted models.");
  });

  it("starts empty when the connections cannot be read", async () => {
    shell = backend({
      cloud_connections: () => {
        throw "storage is unavailable";
      },
    });
    const registry = await ready();
    expect(registry.connections).toEqual([]);
    expect(registry.groups()).toEqual([]);
  });

  it("groups the offered models, leaving out an empty hosted list", async () => {
    shell = backend();
    const registry = await ready();
    expect(registry.groups()).toEqual([
      {
        connectionId: "openai",
        kind: "openai",
        name: "OPENAI",
        options: [{ value: "openai:gpt-4o", label: "GPT-4O" }],
      },
      { connectionId: "gemini", kind: "gemini", name: "GEMINI", options: [] },
      {
        connectionId: "custom-0a1b2c3d",
        kind: "custom",
        name: "My server",
        options: [{ value: "custom-0a1b2c3d:qwen3:8b", label: "qwen3:8b" }],
      },
    ]);
  });

  it("notifies listeners of each change", async () => {
    shell = backend();
    const registry = new ModelRegistry(new Local());
    let changes = 0;
    registry.subscribe(() => (changes += 1));
    await registry.init();
    // The connection list, then one listing per usable connection.
    expect(changes).toBe(5);
  });
});

describe("ModelRegistry: stored choices", () => {
  it.each([
    ["openai", "local"],
    ["openai:gpt-4o", "openai:gpt-4o"],
    ["local", "local"],
    ["local:qwen-7b", "local:qwen-7b"],
    ["Open AI:gpt", "local"],
  ])("reads a stored selection %s as %s", (stored, picked) => {
    localStorage.setItem(SELECTED_MODEL_KEY, stored);
    expect(new ModelRegistry(new Local()).picked).toBe(picked);
  });

  it.each([
    ["not json", {}],
    ["[1,2]", {}],
    ['{"a":"openai:gpt-4o","b":7}', { a: "openai:gpt-4o" }],
  ])("reads stored pins %s", (stored, perChat) => {
    localStorage.setItem(CHAT_MODELS_KEY, stored);
    expect(new ModelRegistry(new Local()).perChat).toEqual(perChat);
  });

  it("saves the pick and pins it to the active chat", async () => {
    shell = backend();
    const registry = await ready();
    registry.activeChat = () => "chat-1";
    registry.select("openai:gpt-4o");
    expect(localStorage.getItem(SELECTED_MODEL_KEY)).toBe("openai:gpt-4o");
    expect(JSON.parse(localStorage.getItem(CHAT_MODELS_KEY)!)).toEqual({ "chat-1": "openai:gpt-4o" });
    registry.select("local", false);
    expect(registry.perChat).toEqual({ "chat-1": "openai:gpt-4o" });
    expect(registry.selected).toBe("openai:gpt-4o");
    registry.useFor("chat-2", "local:qwen-7b");
    registry.forgetChat("chat-1");
    expect(JSON.parse(localStorage.getItem(CHAT_MODELS_KEY)!)).toEqual({ "chat-2": "local:qwen-7b" });
  });
});

describe("ModelRegistry: which model answers", () => {
  it("gives a cloud selection's adapter, cached until the list is read again", async () => {
    shell = backend();
    const registry = await ready();
    registry.select("openai:gpt-4o", false);
    const adapter = registry.current("any-chat");
    expect(adapter).toBeInstanceOf(CloudModelAdapter);
    expect(adapter).toMatchObject({ id: "openai:gpt-4o", label: "GPT-4O (OPENAI)" });
    expect(registry.current("other-chat")).toBe(adapter);
    expect(registry.isCloud).toBe(true);
    await registry.loadModels("openai");
    expect(registry.current("any-chat")).not.toBe(adapter);
  });

  it("makes an adapter for a model the list does not have, and splits at the first colon", async () => {
    shell = backend();
    const registry = await ready();
    expect(registry.cloudModel("openai:ft:gpt-4o:acme")).toMatchObject({
      model: { id: "ft:gpt-4o:acme", name: "ft:gpt-4o:acme" },
    });
    expect(registry.cloudModel("custom-0a1b2c3d:qwen3:8b")?.contextTokens).toBe(16_384);
    expect(registry.cloudModel("anthropic:claude-sonnet-4-5")).toBeUndefined();
    expect(registry.cloudModel("local:qwen-7b")).toBeUndefined();
  });

  it("falls back to the local manager for a chat pinned to a connection that lost its key", async () => {
    shell = backend();
    const local = new Local();
    const registry = await ready(local);
    registry.useFor("chat-1", "anthropic:claude-sonnet-4-5");
    expect(registry.localIdFor("chat-1")).toBe("llama-3b");
    expect(registry.current("chat-1")).toMatchObject({ kind: "local", id: "llama-3b" });
    expect(local.asked).toEqual([["llama-3b", false]]);
  });

  it.each([
    ["local:qwen-7b", "qwen-7b"],
    ["local:removed-model", "llama-3b"],
    ["local", "llama-3b"],
    ["openai:gpt-4o", undefined],
  ])("finds the local model of %s: %s", async (selection, localId) => {
    shell = backend();
    const registry = await ready();
    registry.useFor("chat-1", selection);
    expect(registry.localIdFor("chat-1")).toBe(localId);
  });

  it("pins the picked cloud model to a new chat", async () => {
    shell = backend();
    const registry = await ready();
    registry.select("openai:gpt-4o", false);
    expect(registry.forChat("new-chat")).toMatchObject({ id: "openai:gpt-4o" });
    expect(registry.perChat["new-chat"]).toBe("openai:gpt-4o");
    // A later change of the pick leaves the chat with its model.
    registry.select("local", false);
    expect(registry.forChat("new-chat")).toMatchObject({ id: "openai:gpt-4o" });
  });

  it("pins the loaded local model to a new chat while local is picked", async () => {
    shell = backend();
    const local = new Local();
    const registry = await ready(local);
    expect(registry.forChat("new-chat")).toMatchObject({ kind: "local", id: "llama-3b" });
    expect(registry.perChat["new-chat"]).toBe("local:llama-3b");
    expect(local.asked).toEqual([["llama-3b", true]]);
  });

  it("pins the pick itself when no local model is known", async () => {
    shell = backend();
    const local = new Local();
    local.modelToLoad = undefined;
    const registry = await ready(local);
    expect(registry.forChat("new-chat")).toBeUndefined();
    expect(registry.perChat["new-chat"]).toBe("local");
  });
});

describe("ModelRegistry: saving and removing", () => {
  it("saves a new connection, shows it as being saved, and lists its models", async () => {
    const answered = gate();
    const saved = connection("custom-12345678", "custom", true, "https://llm.example.com/v1");
    shell = backend({
      cloud_connection_save: async () => {
        await answered.promise;
        return { connection: saved, models: named("llama-3.3-70b", "bge-embed") };
      },
    });
    const registry = await ready();
    registry.errors["new:custom"] = "An old failure.";
    const saving = registry.save({ kind: "custom", settings: saved.settings }, "sk-test-1234");
    expect(registry.saving).toBe("new:custom");
    expect(registry.errors["new:custom"]).toBeUndefined();
    answered.open();
    expect(await saving).toBe("custom-12345678");
    expect(registry.saving).toBeUndefined();
    expect(registry.connection("custom-12345678")).toEqual(saved);
    expect(registry.models["custom-12345678"]).toEqual(named("llama-3.3-70b"));
    const call = shell.calls.find((entry) => entry.name === "cloud_connection_save")!;
    expect(call.args).toEqual({
      connection: { id: "", kind: "custom", name: "OpenAI-compatible", settings: saved.settings },
      secret: "sk-test-1234",
    });
  });

  it("saves a key for a built-in provider with its existing name and settings", async () => {
    shell = backend({
      cloud_connection_save: (args) => ({
        connection: { ...(args.connection as object), hasKey: true },
        models: named("claude-sonnet-4-5"),
      }),
    });
    const registry = await ready();
    expect(await registry.save({ id: "anthropic", kind: "anthropic" }, "sk-ant-key")).toBe("anthropic");
    expect(registry.connection("anthropic")?.hasKey).toBe(true);
    expect(registry.connections.filter((entry) => entry.id === "anthropic")).toHaveLength(1);
    expect(shell.calls.find((entry) => entry.name === "cloud_connection_save")!.args.connection).toEqual({
      id: "anthropic",
      kind: "anthropic",
      name: "ANTHROPIC",
      settings: emptySettings(),
    });
    expect(registry.cloudModel("anthropic:claude-sonnet-4-5")).toBeDefined();
  });

  it("keeps a failed save's sentence under the new connection's key", async () => {
    shell = backend({
      cloud_connection_save: () => {
        throw "That doesn't look like an API key.";
      },
    });
    const registry = await ready();
    expect(await registry.save({ kind: "bedrock" }, "x")).toBeUndefined();
    expect(registry.errors["new:bedrock"]).toBe("That doesn't look like an API key.");
    expect(registry.saving).toBeUndefined();
  });

  it("removes a saved connection and sets the pick back to local", async () => {
    shell = backend();
    const registry = await ready();
    registry.select("custom-0a1b2c3d:qwen3:8b", false);
    await registry.remove("custom-0a1b2c3d");
    expect(registry.connection("custom-0a1b2c3d")).toBeUndefined();
    expect(registry.models["custom-0a1b2c3d"]).toBeUndefined();
    expect(registry.picked).toBe("local");
    expect(localStorage.getItem(SELECTED_MODEL_KEY)).toBe("local");
  });

  it("keeps a built-in provider without its key when removed", async () => {
    shell = backend();
    const registry = await ready();
    registry.select("openai:gpt-4o", false);
    await registry.remove("openai");
    expect(registry.connection("openai")).toMatchObject({ id: "openai", hasKey: false });
    expect(registry.picked).toBe("local");
    expect(registry.cloudModel("openai:gpt-4o")).toBeUndefined();
  });

  it("keeps a failed removal's sentence", async () => {
    shell = backend({
      cloud_connection_delete: () => {
        throw "The key could not be removed from the keychain.";
      },
    });
    const registry = await ready();
    await registry.remove("openai");
    expect(registry.errors.openai).toBe("The key could not be removed from the keychain.");
    expect(registry.connection("openai")?.hasKey).toBe(true);
  });
});
