/** @vitest-environment happy-dom */
import { afterEach, describe, expect, it } from "vitest";
import { answerTokens } from "./answerLength";
import {
  DEFAULT_MODEL_SETTINGS,
  answerLengthChoices,
  answerLengthLabel,
  automaticChoiceTokens,
  isQwen3,
  modelFamily,
  parseModelSettings,
  readModelSettings,
  samplingFor,
  temperatureHint,
  thinkingHint,
  thinksAutomatically,
  writeModelSettings,
} from "./modelSettings";

afterEach(() => localStorage.clear());

describe("reading the model settings", () => {
  it.each([
    ["unreadable JSON", "{nope", DEFAULT_MODEL_SETTINGS],
    ["an older automatic temperature", { temperature: 0.2 }, DEFAULT_MODEL_SETTINGS],
    ["a chosen 0.2 in the current form", { temperature: 0.2, v: 2 }, { ...DEFAULT_MODEL_SETTINGS, temperature: 0.2 }],
    ["an older chosen 0.7", { temperature: 0.7 }, { ...DEFAULT_MODEL_SETTINGS, temperature: 0.7 }],
    ["values out of range", { temperature: 2, answerLength: 100, thinking: "always", v: 2 }, DEFAULT_MODEL_SETTINGS],
    [
      "contexts below 1024 or not numbers",
      { contexts: { a: 4096, b: 512, c: "8192" }, answerLength: 3000, thinking: "off", v: 2 },
      { ...DEFAULT_MODEL_SETTINGS, contexts: { a: 4096 }, answerLength: 3000, thinking: "off" },
    ],
  ])("reads %s", (_, stored, settings) => {
    localStorage.setItem("vl.model.settings", typeof stored === "string" ? stored : JSON.stringify(stored));
    expect(readModelSettings()).toEqual(settings);
  });

  it("writes the current form, so a chosen 0.2 survives", () => {
    writeModelSettings({ ...DEFAULT_MODEL_SETTINGS, temperature: 0.2 });
    expect(JSON.parse(localStorage.getItem("vl.model.settings") ?? "{}")).toMatchObject({ temperature: 0.2, v: 2 });
    expect(readModelSettings().temperature).toBe(0.2);
    expect(parseModelSettings(null)).toEqual(DEFAULT_MODEL_SETTINGS);
  });
});

describe("answer length", () => {
  it("offers a stored length of another size among the choices", () => {
    expect(answerLengthChoices(4096)).toEqual(["auto", 1024, 2048, 4096, 8192, 16384]);
    expect(answerLengthChoices(3000)).toEqual(["auto", 1024, 2048, 3000, 4096, 8192, 16384]);
  });

  it.each([
    [1024, undefined, "about 750 words"],
    [4096, 20, "about 3,050 words, up to 3 min here"],
    [16384, undefined, "about 12,300 words"],
    [1024, 100, "about 750 words, up to 1 min here"],
  ])("labels %s tokens at %s tokens a second", (tokens, speed, label) => {
    expect(answerLengthLabel(tokens, speed)).toBe(label);
  });

  it("shows the automatic length of an 8K context when no model is loaded", () => {
    expect(automaticChoiceTokens(undefined, undefined)).toBe(2048);
    expect(automaticChoiceTokens(131072, 20)).toBe(2400);
  });

  it("caps a 4K context with thinking at half the context", () => {
    expect(answerTokens({ setting: "auto", contextTokens: 4096, thinking: true, cloud: false })).toBe(2048);
  });
});

describe("thinking by itself", () => {
  const thinker = { capabilities: ["thinking"] };
  it.each([
    [thinker, "auto", 30, true],
    [thinker, "auto", 20, false],
    [thinker, "auto", undefined, false],
    [thinker, "off", 90, false],
    [{ capabilities: ["thinking"], purpose: "agent" }, "auto", 90, false],
    [{ capabilities: ["vision"] }, "auto", 90, false],
  ] as const)("%o with %s at %s tokens a second thinks: %s", (model, setting, speed, thinks) => {
    expect(thinksAutomatically(model, setting, speed)).toBe(thinks);
  });
});

describe("sampling presets", () => {
  it.each([
    [{ architecture: "gemma3", name: "Gemma 3 12B" }, "gemma"],
    [{ id: "google/gemma-3n-e4b" }, "gemma"],
    [{ id: "gemma-2-9b" }, undefined],
    [{ family: "qwen3", id: "qwen3-8b" }, "qwen"],
    [{ id: "Qwen_3-14B" }, "qwen"],
    [{ id: "qwen3-coder-30b" }, undefined],
    [{ id: "qwen3-8b", purpose: "coding" }, undefined],
    [{ id: "openai/gpt-oss-20b" }, "gpt-oss"],
    [{ id: "llama-3.1-8b" }, undefined],
  ])("%o is of the family %s", (model, family) => {
    expect(modelFamily(model)).toBe(family);
  });

  it("tells Qwen 3 models apart, coding ones included", () => {
    expect(isQwen3({ id: "qwen3-coder-30b" })).toBe(true);
    expect(isQwen3({ id: "qwen2.5-7b" })).toBe(false);
  });

  it("uses the family preset only while thinking, and the user's temperature always", () => {
    const gemma = { architecture: "gemma3" };
    expect(samplingFor(gemma, false, "model")).toEqual({
      temperature: 0.2,
      topP: 0.95,
      topK: 40,
      minP: 0.05,
      repeatPenalty: 1.05,
    });
    expect(samplingFor(gemma, true, "model")).toEqual({
      temperature: 1,
      topP: 0.95,
      topK: 64,
      minP: 0.05,
      repeatPenalty: 1.05,
    });
    expect(samplingFor({ id: "gpt-oss-20b" }, true, 0.7)).toEqual({
      temperature: 0.7,
      topP: 1,
      topK: 0,
      minP: 0.05,
      repeatPenalty: 1.05,
    });
    expect(samplingFor(gemma, true, 0.7, 0.2).temperature).toBe(0.2);
  });
});

describe("the settings page's explanations", () => {
  it.each([
    [false, 50, "Phi doesn't think before answering, so this changes nothing for it. "],
    [
      true,
      undefined,
      "Automatic thinks when the model writes 30+ tokens a second here; it is measured on the first answer. ",
    ],
    [true, 42.4, "It writes 42 tokens a second here, so Automatic thinks on every message. "],
    [
      true,
      12,
      "It writes 12 tokens a second here, so Automatic answers at once (it thinks from 30); turn on Think for hard questions. ",
    ],
  ])("explains thinking for a model that thinks: %s at %s tokens a second", (thinks, speed, start) => {
    expect(thinkingHint("Phi", thinks, speed)).toBe(`${start}Applies from your next message.`);
  });

  it.each([
    [0.7, { id: "qwen3-8b" }, "Your setting, for every model. "],
    ["model", { id: "llama-3.1-8b" }, "Automatic: 0.2. "],
    ["model", { id: "qwen3-8b" }, "Automatic: 0.2 answering at once, 1 while Qwen thinks. "],
  ] as const)("explains the temperature %s for %o", (setting, model, start) => {
    expect(temperatureHint(setting, model, "Qwen")).toBe(
      `${start}Project chats keep a low temperature for exact code changes. Applies from your next message.`,
    );
  });
});
