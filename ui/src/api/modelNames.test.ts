import { describe, expect, it } from "vitest";
import { ApiError } from "./apiError";
import { cloudName, resolveModelName } from "./modelNames";

function resolved(name: unknown): unknown {
  try {
    return resolveModelName(name);
  } catch (failure) {
    return failure instanceof ApiError ? `${failure.status} ${failure.code} ${failure.message}` : failure;
  }
}

describe("model names", () => {
  it.each<[unknown, unknown]>([
    ["local/qwen3-8b", { kind: "local", id: "qwen3-8b", name: "local/qwen3-8b" }],
    ["qwen3-8b", { kind: "local", id: "qwen3-8b", name: "qwen3-8b" }],
    // Only the prefix: the empty id, which no downloaded model has.
    ["local/", { kind: "local", id: "", name: "local/" }],
    ["cloud/openai/gpt-5", { kind: "cloud", selection: "openai:gpt-5", name: "cloud/openai/gpt-5" }],
    // The first slash after the prefix splits: the model keeps the others.
    [
      "cloud/router/meta/llama/70b",
      { kind: "cloud", selection: "router:meta/llama/70b", name: "cloud/router/meta/llama/70b" },
    ],
    ["cloud/openai", "404 MODEL_NOT_FOUND No model cloud/openai: see GET /v1/models."],
    ["cloud/openai/", "404 MODEL_NOT_FOUND No model cloud/openai/: see GET /v1/models."],
    ["cloud//gpt-5", "404 MODEL_NOT_FOUND No model cloud//gpt-5: see GET /v1/models."],
    ["   ", "400 BAD_REQUEST Name a model: see GET /v1/models."],
    [7, "400 BAD_REQUEST Name a model: see GET /v1/models."],
    [undefined, "400 BAD_REQUEST Name a model: see GET /v1/models."],
  ])("%j", (name, expected) => {
    expect(resolved(name)).toEqual(expected);
  });

  it("lists a cloud selection under the name that resolves back to it", () => {
    const name = cloudName("router:meta/llama/70b");
    expect(name).toBe("cloud/router/meta/llama/70b");
    expect(resolveModelName(name)).toMatchObject({ selection: "router:meta/llama/70b" });
  });
});
