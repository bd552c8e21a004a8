import { describe, expect, it } from "vitest";
import { ApiError } from "./apiError";
import { neutralRequest, thinking, thinkingSwitch, type ChatFormat } from "./chatFormat";

const user = { role: "user", content: "Hi" };

function refusal(format: ChatFormat, body: Record<string, unknown>): unknown {
  try {
    neutralRequest(format, body);
  } catch (failure) {
    return failure instanceof ApiError
      ? { status: failure.status, code: failure.code, message: failure.message }
      : failure;
  }
  return undefined;
}

describe("the thinking switch", () => {
  it.each([
    ["openai", { reasoning_effort: "none" }, false],
    ["openai", { reasoning_effort: "low" }, true],
    ["openai", {}, false],
    ["anthropic", { thinking: { type: "enabled", budget_tokens: 1024 } }, true],
    ["anthropic", { thinking: { type: "disabled" } }, false],
    ["anthropic", { reasoning_effort: "high" }, false],
  ] as const)("%s %j thinks: %s", (format, body, on) => {
    expect(thinking(format, body)).toBe(on);
    expect(thinkingSwitch(format, body)).toEqual({ ...body, chat_template_kwargs: { enable_thinking: on } });
  });

  it("keeps the client's own template switches, and its own thinking choice untouched", () => {
    const own = { reasoning_effort: "high", chat_template_kwargs: { enable_thinking: false } };
    expect(thinkingSwitch("openai", own)).toBe(own);
    expect(thinkingSwitch("openai", { reasoning_effort: "high", chat_template_kwargs: { tools_first: true } })).toEqual(
      {
        reasoning_effort: "high",
        chat_template_kwargs: { tools_first: true, enable_thinking: true },
      },
    );
  });
});

describe("the neutral request", () => {
  it.each([
    ["openai", { messages: [] }, "`messages` must be a list with at least one message."],
    ["anthropic", { messages: "Hi" }, "`messages` must be a list with at least one message."],
    [
      "openai",
      { messages: [user], response_format: { type: "json_schema", json_schema: { name: "x" } } },
      'Structured output needs a JSON Schema: response_format { type: "json_schema", json_schema: { schema } }.',
    ],
    // The schema is checked before the messages.
    [
      "anthropic",
      { messages: [42], output_config: { format: { type: "yaml" } } },
      'Structured output needs a JSON Schema: response_format { type: "json_schema", json_schema: { schema } }.',
    ],
    ["openai", { messages: ["Hi"] }, "Each message must be an object."],
    ["openai", { messages: [{ role: "user", content: 7 }] }, "A message `content` must be text or a list of parts."],
    [
      "openai",
      {
        messages: [{ role: "user", content: [{ type: "image_url", image_url: { url: "https://example.org/a.png" } }] }],
      },
      "Pictures must be sent as data: URLs.",
    ],
    ["openai", { messages: [{ role: "critic", content: "Hi" }] }, "Unknown message role: critic."],
    [
      "anthropic",
      { messages: [{ role: "system", content: "Hi" }] },
      'Each message needs a role of "user" or "assistant".',
    ],
    [
      "anthropic",
      { messages: [{ role: "user", content: 7 }] },
      "A message `content` must be text or a list of blocks.",
    ],
    [
      "anthropic",
      {
        messages: [{ role: "user", content: [{ type: "image", source: { type: "url", url: "https://example.org" } }] }],
      },
      "Pictures must be sent as base64.",
    ],
  ] as const)("%s %j answers 400", (format, body, message) => {
    expect(refusal(format, body)).toEqual({ status: 400, code: "BAD_REQUEST", message });
  });

  it("reads an OpenAI conversation with pictures, tool calls and their results", () => {
    const request = neutralRequest("openai", {
      model: "cloud/openai/gpt",
      stream: true,
      max_tokens: 100,
      max_completion_tokens: 50,
      temperature: 0.5,
      reasoning_effort: "low",
      response_format: { type: "json_object" },
      messages: [
        { role: "developer", content: "Be brief." },
        {
          role: "user",
          content: [
            { type: "text", text: "What is" },
            { type: "image_url", image_url: { url: "data:image/png;base64,AAA" } },
            { type: "image_url", image_url: "data:image/jpeg;base64,BBB" },
            { type: "input_audio" },
            "stray",
            { type: "text", text: "this?" },
          ],
        },
        {
          role: "assistant",
          content: null,
          tool_calls: [
            { id: "c1", type: "function", function: { name: "look", arguments: '{"at":1}' } },
            { type: "function", function: { name: "peek", arguments: { at: 2 } } },
            { function: { name: "nothing" } },
            { function: { name: "blank", arguments: null } },
          ],
        },
        { role: "tool", tool_call_id: "c1", content: "a cat" },
        { role: "tool", content: [{ type: "text", text: "b" }] },
      ],
      tools: [
        { type: "function", function: { name: "look", description: "Looks.", parameters: { type: "object" } } },
        { type: "function", function: { name: "peek" } },
        { type: "function", function: { description: "no name" } },
        "stray",
      ],
      tool_choice: { type: "function", function: { name: "look" } },
    });
    expect(request).toEqual({
      messages: [
        { role: "system", content: "Be brief." },
        {
          role: "user",
          content: "What is\nthis?",
          images: ["data:image/png;base64,AAA", "data:image/jpeg;base64,BBB"],
        },
        {
          role: "assistant",
          content: "",
          toolCalls: [
            { id: "c1", name: "look", arguments: '{"at":1}' },
            { id: "", name: "peek", arguments: '{"at":2}' },
            { id: "", name: "nothing", arguments: "{}" },
            { id: "", name: "blank", arguments: "{}" },
          ],
        },
        { role: "tool", content: "a cat", toolCallId: "c1" },
        { role: "tool", content: "b", toolCallId: "" },
      ],
      stream: true,
      thinking: true,
      maxTokens: 50,
      temperature: 0.5,
      tools: [
        { name: "look", description: "Looks.", parameters: { type: "object" } },
        { name: "peek", description: "", parameters: { type: "object", properties: {} } },
      ],
      toolChoice: "required",
      responseSchema: { type: "object" },
    });
  });

  it("reads an Anthropic conversation: the system first, tool results before the user's text", () => {
    const request = neutralRequest("anthropic", {
      system: [
        { type: "text", text: "Be brief." },
        { type: "text", text: "Be kind." },
      ],
      stream: "yes",
      max_tokens: Number.POSITIVE_INFINITY,
      thinking: { type: "enabled" },
      output_config: { format: { type: "json_schema", schema: { type: "object", required: ["a"] } } },
      messages: [
        {
          role: "user",
          content: [
            { type: "text", text: "Look" },
            { type: "image", source: { type: "base64", media_type: "image/png", data: "AAA" } },
          ],
        },
        {
          role: "assistant",
          content: [
            { type: "thinking", thinking: "hm" },
            { type: "text", text: "Looking" },
            { type: "tool_use", id: "t1", name: "look", input: { at: 1 } },
            { type: "tool_use", id: "t0", name: "peek", input: null },
          ],
        },
        {
          role: "user",
          content: [
            { type: "text", text: "and?" },
            { type: "tool_result", tool_use_id: "t1", content: [{ type: "text", text: "a cat" }] },
          ],
        },
        { role: "user", content: [{ type: "tool_result", tool_use_id: "t2", content: "a dog" }] },
        { role: "assistant", content: "Done" },
      ],
      tools: [{ name: "look", description: "Looks.", input_schema: { type: "object" } }, { name: "peek" }],
      tool_choice: { type: "tool", name: "look" },
    });
    expect(request).toEqual({
      messages: [
        { role: "system", content: "Be brief.\nBe kind." },
        { role: "user", content: "Look", images: ["data:image/png;base64,AAA"] },
        {
          role: "assistant",
          content: "Looking",
          toolCalls: [
            { id: "t1", name: "look", arguments: '{"at":1}' },
            { id: "t0", name: "peek", arguments: "{}" },
          ],
        },
        { role: "tool", content: "a cat", toolCallId: "t1" },
        { role: "user", content: "and?" },
        { role: "tool", content: "a dog", toolCallId: "t2" },
        { role: "assistant", content: "Done" },
      ],
      thinking: true,
      tools: [
        { name: "look", description: "Looks.", parameters: { type: "object" } },
        { name: "peek", description: "", parameters: { type: "object", properties: {} } },
      ],
      toolChoice: "required",
      responseSchema: { type: "object", required: ["a"] },
    });
  });

  it.each([
    ["openai", "auto", "auto"],
    ["openai", "none", "none"],
    ["openai", "required", "required"],
    ["openai", "any", undefined],
    ["anthropic", { type: "auto" }, "auto"],
    ["anthropic", { type: "none" }, "none"],
    ["anthropic", { type: "any" }, "required"],
    ["anthropic", "auto", undefined],
  ] as const)("%s tool choice %j is %s", (format, choice, expected) => {
    expect(neutralRequest(format, { messages: [user], tool_choice: choice }).toolChoice).toBe(expected);
  });

  it.each([
    ["openai", { response_format: { type: "text" } }, undefined],
    ["openai", { response_format: "json" }, undefined],
    [
      "openai",
      { response_format: { type: "json_schema", json_schema: { schema: { type: "array" } } } },
      { type: "array" },
    ],
    ["anthropic", { output_config: "json" }, undefined],
    ["anthropic", { output_config: { format: { type: "json_object" } } }, { type: "object" }],
  ] as const)("%s %j gives the schema %j", (format, body, schema) => {
    expect(neutralRequest(format, { messages: [user], ...body }).responseSchema).toEqual(schema);
  });
});
