import { describe, expect, it } from "vitest";
import { filterModels, providerCatalogue, providerInfo, vertexModels } from "./catalogue";
import type { CloudModel } from "./types";

const named = (...ids: string[]): CloudModel[] => ids.map((id) => ({ id, name: id }));
const ids = (models: CloudModel[]) => models.map((model) => model.id);

describe("providerCatalogue", () => {
  it("lists the kinds in order, the four keyed providers built in", () => {
    expect(providerCatalogue.map((entry) => [entry.kind, entry.name, entry.builtIn])).toEqual([
      ["openai", "OpenAI", true],
      ["anthropic", "Anthropic", true],
      ["gemini", "Google Gemini", true],
      ["openrouter", "OpenRouter", true],
      ["custom", "OpenAI-compatible", false],
      ["azure", "Azure OpenAI", false],
      ["bedrock", "AWS Bedrock", false],
      ["hosted", "Hosted models", false],
      ["vertex", "Google Vertex AI", false],
    ]);
  });

  it("gives hints and key pages where a provider has them", () => {
    expect(providerInfo("custom")?.keyHint).toBe("API key (optional)");
    expect(providerInfo("custom")?.keyPage).toBeUndefined();
    expect(providerInfo("hosted")?.keyHint).toBeUndefined();
    expect(providerInfo("hosted")?.keyPage).toBeUndefined();
    expect(providerInfo("vertex")?.keyHint).toBe("Service account key (.json)");
    for (const kind of ["openai", "anthropic", "gemini", "openrouter"]) {
      expect(providerInfo(kind)?.keyHint).toMatch(/…$/);
      expect(providerInfo(kind)?.keyPage).toMatch(/^https:\/\//);
    }
    expect(providerInfo("nothing")).toBeUndefined();
  });
});

describe("filterModels", () => {
  it("keeps only OpenAI's chat models", () => {
    const list = named(
      "gpt-4o",
      "gpt-4o-mini-tts",
      "gpt-5-pro",
      "text-embedding-3-large",
      "o3",
      "chatgpt-4o-latest",
      "gpt-3.5-turbo-instruct",
      "gpt-5-codex",
      "dall-e-3",
      "gpt-image-1",
      "gpt-4o-realtime-preview",
      "gpt-4o-search-preview",
      "omni-moderation-latest",
      "davinci-002",
      "whisper-1",
    );
    expect(ids(filterModels("openai", list))).toEqual(["gpt-4o", "o3", "chatgpt-4o-latest"]);
  });

  it("keeps only Gemini models for the gemini kind", () => {
    const list = named(
      "gemini-2.5-pro",
      "gemma-3-27b-it",
      "gemini-embedding-001",
      "imagen-4",
      "gemini-2.5-flash-live",
      "aqa",
    );
    expect(ids(filterModels("gemini", list))).toEqual(["gemini-2.5-pro"]);
  });

  it("drops only the models that cannot chat for other kinds", () => {
    const list = named(
      "anthropic/claude-sonnet-4.5",
      "meta-llama/llama-guard-4",
      "cohere/rerank-v3",
      "openai/gpt-5-pro",
      "Qwen3-Embed",
    );
    expect(ids(filterModels("openrouter", list))).toEqual(["anthropic/claude-sonnet-4.5", "openai/gpt-5-pro"]);
  });

  it("follows a Vertex list with the built-in Vertex models it lacks", () => {
    const filtered = filterModels("vertex", [
      { id: "gemini-2.5-pro", name: "My Gemini" },
      { id: "my-tuned-model", name: "Tuned" },
    ]);
    expect(filtered[0]).toEqual({ id: "gemini-2.5-pro", name: "My Gemini" });
    expect(ids(filtered)).toEqual([
      "gemini-2.5-pro",
      "my-tuned-model",
      ...ids([...vertexModels]).filter((id) => id !== "gemini-2.5-pro"),
    ]);
    expect(filtered).toHaveLength(2 + vertexModels.length - 1);
  });
});
