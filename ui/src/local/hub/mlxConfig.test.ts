import { describe, expect, it } from "vitest";
import { mlxConfigInfo, templateCapabilities, tokenizerTemplate } from "./mlxConfig";

describe("mlxConfigInfo", () => {
  it.each([
    {
      what: "a plain model",
      config: {
        model_type: "qwen3",
        num_hidden_layers: 28,
        num_attention_heads: 16,
        num_key_value_heads: 8,
        head_dim: 128,
        max_position_embeddings: 40960,
      },
      // 2 × 28 × 8 × 128 × 2 × 8192 / 1e9 = 0.939…
      info: { kvCacheGBPer8k: 0.94, contextMax: 40960, architecture: "qwen3", vision: false },
    },
    {
      what: "head size from the hidden size and KV heads from the heads",
      config: { num_hidden_layers: 32, num_attention_heads: 32, hidden_size: 4096 },
      info: { kvCacheGBPer8k: 4.29, vision: false },
    },
    {
      what: "numbers from text_config, vision from the top",
      config: {
        model_type: "gemma3",
        num_hidden_layers: 99,
        vision_config: { image_size: 896 },
        text_config: {
          model_type: "gemma3_text",
          num_hidden_layers: 34,
          num_attention_heads: 8,
          num_key_value_heads: 4,
          head_dim: 256,
        },
      },
      info: { kvCacheGBPer8k: 1.14, architecture: "gemma3_text", vision: true },
    },
    {
      what: "zero and negative numbers, which count as absent",
      config: { num_hidden_layers: 0, num_attention_heads: 8, head_dim: 64, max_position_embeddings: -1 },
      info: { vision: false },
    },
  ])("reads $what", ({ config, info }) => {
    expect(mlxConfigInfo(JSON.stringify(config))).toEqual(info);
  });

  it("gives only vision false for text that is not a JSON object", () => {
    for (const text of ["", "{not json", "[1, 2]", "null"]) expect(mlxConfigInfo(text)).toEqual({ vision: false });
  });
});

describe("templateCapabilities", () => {
  it.each([
    ["{% if tools %}{{ tools | tojson }}{% endif %}", ["tools"]],
    ["{% for tool in Tools %}", []],
    ["{{ toolset }} and tools_in_use", []],
    ["<think>\n{{ reasoning_content }}</think>", ["thinking"]],
    ["{% if enable_THINKING %} tools {% endif %}", ["tools", "thinking"]],
    ["{{ messages }}", []],
  ])("reads %j", (template, capabilities) => {
    expect(templateCapabilities(template)).toEqual(capabilities);
  });
});

describe("tokenizerTemplate", () => {
  it.each([
    { what: "a template text", config: { chat_template: "{{ bos }}" }, template: "{{ bos }}" },
    {
      what: "named templates, one without text",
      config: {
        chat_template: [{ name: "default", template: "A" }, { name: "rag" }, { name: "tool_use", template: "C" }],
      },
      template: "A\n\nC",
    },
    { what: "no template", config: { bos_token: "<s>" }, template: undefined },
  ])("gives $what", ({ config, template }) => {
    expect(tokenizerTemplate(JSON.stringify(config))).toBe(template);
  });

  it("gives nothing for text that is not JSON", () => {
    expect(tokenizerTemplate("chat_template: x")).toBeUndefined();
  });
});
