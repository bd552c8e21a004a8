import { describe, expect, it } from "vitest";
import {
  argumentsText,
  buildRequestBody,
  chatCompletionsBody,
  CONVERSE_SCHEMA_REFUSED,
  converseBody,
  mergeTurns,
  messagesBody,
  ollamaBody,
  parseArguments,
  safeToolId,
  splitDataUrl,
  wireFormat,
} from "./bodies";
import type { ChatMessage, ChatRequest, ToolSpec } from "./types";

const PNG = "data:image/png;base64,iVBORw0KGgo=";
const WEATHER: ToolSpec = {
  name: "get_weather",
  description: "The weather in a city.",
  parameters: { type: "object", properties: { city: { type: "string" } } },
};
const SEARCH: ToolSpec = { name: "web_search", description: "Search the web.", parameters: { type: "object" } };

// A tool round as the agent loop sends it: the system text, a question with a picture, a call, its
// result and the next question.
const ROUND: ChatMessage[] = [
  { role: "system", content: "You are helpful." },
  { role: "user", content: "Weather here?", images: [PNG] },
  {
    role: "assistant",
    content: "Let me look.",
    toolCalls: [{ id: "toolu:01/x", name: "get_weather", arguments: '{"city":"Oslo"}' }],
  },
  { role: "tool", toolCallId: "toolu:01/x", content: "Rain, 8 °C" },
  { role: "user", content: "Thanks. And tomorrow?" },
];

function request(fields: Partial<ChatRequest> = {}): ChatRequest {
  return { messages: ROUND, maxTokens: 1000, tools: [WEATHER, SEARCH], ...fields };
}

describe("wireFormat", () => {
  it.each([
    ["anthropic", "claude-sonnet-4-5", "anthropic"],
    ["bedrock", "anthropic.claude-sonnet-4-5-v1:0", "converse"],
    ["vertex", "claude-opus-4-1@20250805", "anthropic"],
    ["vertex", "gemini-2.5-pro", "openai"],
    ["openai", "gpt-5", "openai"],
    ["openrouter", "anthropic/claude-sonnet-4.5", "openai"],
    ["hosted", "open-model", "openai"],
  ])("%s %s speaks %s", (kind, model, format) => {
    expect(wireFormat(kind, model)).toBe(format);
  });
});

describe("helpers", () => {
  it.each<[string, ReturnType<typeof splitDataUrl>]>([
    [PNG, { mediaType: "image/png", data: "iVBORw0KGgo=" }],
    ["DATA:Image/JPEG;BASE64,/9j/4A==", { mediaType: "image/jpeg", data: "/9j/4A==" }],
    ["data:image/svg+xml;base64,PHN2Zz4=", { mediaType: "image/svg+xml", data: "PHN2Zz4=" }],
    ["https://example.com/cat.png", undefined],
    ["data:image/png,rawbytes", undefined],
  ])("splitDataUrl(%s)", (address, expected) => {
    expect(splitDataUrl(address)).toEqual(expected);
  });

  it.each<[string, Record<string, unknown>]>([
    ['{"a":1}', { a: 1 }],
    ["", {}],
    ["[1,2]", {}],
    ['"text"', {}],
    ['{"a":', {}],
    ['{"text":"two\nlines"}', {}],
  ])("parseArguments(%j)", (text, expected) => {
    expect(parseArguments(text)).toEqual(expected);
  });

  it.each([
    ['  {"a": 1}  ', '{"a": 1}'],
    ["", "{}"],
    ["   ", "{}"],
    ['{"text":"two\nlines"}', '{"text":"two\\nlines"}'],
    ['{"a":', "{}"],
    ["[1]", "{}"],
    ["42", "{}"],
  ])("argumentsText(%j) is %j", (text, expected) => {
    expect(argumentsText(text)).toBe(expected);
  });

  it.each([
    ["toolu_01AbC-x", "toolu_01AbC-x"],
    ["", "call"],
    ["call:1/2", "call_1_2"],
    ["tool😀", "tool_"],
    ["x".repeat(80), "x".repeat(64)],
  ])("safeToolId(%j) is %j", (id, expected) => {
    expect(safeToolId(id)).toBe(expected);
  });

  it("mergeTurns drops empty turns and leading answers and joins neighbours of one role", () => {
    const turns = mergeTurns<string>([
      { role: "assistant", content: ["hello from before"] },
      { role: "user", content: [] },
      { role: "user", content: ["a"] },
      { role: "user", content: ["b"] },
      { role: "assistant", content: [] },
      { role: "assistant", content: ["c"] },
      { role: "assistant", content: ["d"] },
      { role: "user", content: ["e"] },
    ]);
    expect(turns).toEqual([
      { role: "user", content: ["a", "b"] },
      { role: "assistant", content: ["c", "d"] },
      { role: "user", content: ["e"] },
    ]);
  });
});

describe("chatCompletionsBody", () => {
  it("writes a tool round for OpenAI", () => {
    expect(chatCompletionsBody("openai", "gpt-5", request({ toolChoice: "required" }))).toEqual({
      model: "gpt-5",
      messages: [
        { role: "system", content: "You are helpful." },
        {
          role: "user",
          content: [
            { type: "text", text: "Weather here?" },
            { type: "image_url", image_url: { url: PNG } },
          ],
        },
        {
          role: "assistant",
          content: "Let me look.",
          tool_calls: [
            { id: "toolu:01/x", type: "function", function: { name: "get_weather", arguments: '{"city":"Oslo"}' } },
          ],
        },
        { role: "tool", tool_call_id: "toolu:01/x", content: "Rain, 8 °C" },
        { role: "user", content: "Thanks. And tomorrow?" },
      ],
      tools: [
        { type: "function", function: WEATHER },
        { type: "function", function: SEARCH },
      ],
      tool_choice: "required",
      max_completion_tokens: 1000,
      stream: true,
      stream_options: { include_usage: true },
    });
  });

  it.each([
    ["openai", "max_completion_tokens"],
    ["azure", "max_completion_tokens"],
    ["openrouter", "max_tokens"],
    ["gemini", "max_tokens"],
    ["custom", "max_tokens"],
    ["hosted", "max_tokens"],
  ])("names the answer limit for %s %s", (kind, member) => {
    const body = chatCompletionsBody(kind, "m", request());
    expect(body[member]).toBe(1000);
    expect(Object.keys(body).filter((key) => key.startsWith("max_"))).toEqual([member]);
  });

  it("leaves out tools, the tool choice and the limit when none are given", () => {
    const body = chatCompletionsBody("custom", "m", {
      messages: [{ role: "user", content: "hi" }],
      tools: [],
      toolChoice: "none",
    });
    expect(body).toEqual({
      model: "m",
      messages: [{ role: "user", content: "hi" }],
      stream: true,
      stream_options: { include_usage: true },
    });
  });

  it.each<[ChatRequest["toolChoice"], unknown]>([
    ["required", "required"],
    ["none", "none"],
    [undefined, undefined],
  ])("passes the tool choice %s only with tools", (choice, expected) => {
    expect(chatCompletionsBody("openai", "m", request({ toolChoice: choice })).tool_choice).toBe(expected);
  });

  it("asks for a JSON schema answer", () => {
    const schema = { type: "object", properties: { ok: { type: "boolean" } } };
    expect(chatCompletionsBody("custom", "m", request({ responseSchema: schema })).response_format).toEqual({
      type: "json_schema",
      json_schema: { name: "response", schema },
    });
  });

  it("names a Vertex model with the google/ prefix", () => {
    expect(buildRequestBody("vertex", "gemini-2.5-pro", request()).model).toBe("google/gemini-2.5-pro");
  });

  const foreign: ChatMessage[] = [
    { role: "user", content: "Go" },
    {
      role: "assistant",
      content: "",
      toolCalls: [
        { id: "a", name: "web_search", arguments: "{}" },
        { id: "b", name: "web_search", arguments: "{}" },
      ],
    },
    {
      role: "assistant",
      content: "",
      toolCalls: [{ id: "c", name: "web_search", arguments: "{}", extra: { google: { thought_signature: "sig" } } }],
    },
  ];
  const bypass = { google: { thought_signature: "skip_thought_signature_validator" } };

  it.each([
    ["gemini", "gemini-2.5-flash", bypass],
    ["vertex", "gemini-2.5-flash", bypass],
    ["openai", "gpt-5", undefined],
    ["openrouter", "google/gemini-2.5-flash", undefined],
  ])("marks calls from other models for Gemini (%s %s)", (kind, model, expected) => {
    const messages = chatCompletionsBody(kind, model, { messages: foreign }).messages as Array<{
      tool_calls?: Array<{ extra_content?: unknown }>;
    }>;
    expect(messages[1]!.tool_calls![0]!.extra_content).toEqual(expected);
    expect(messages[1]!.tool_calls![1]!.extra_content).toBeUndefined();
    // A call that carries its own signature keeps it.
    expect(messages[2]!.tool_calls![0]!.extra_content).toEqual({ google: { thought_signature: "sig" } });
  });

  it("repairs arguments with raw line breaks and sends unreadable ones as {}", () => {
    const messages: ChatMessage[] = [
      {
        role: "assistant",
        content: "",
        toolCalls: [
          { id: "1", name: "create_document", arguments: '{"content":"line one\nline two"}' },
          { id: "2", name: "create_document", arguments: '{"content": "cut' },
        ],
      },
    ];
    const body = chatCompletionsBody("openai", "gpt-5", { messages });
    const calls = (body.messages as Array<{ tool_calls: Array<{ function: { arguments: string } }> }>)[0]!.tool_calls;
    expect(calls.map((call) => call.function.arguments)).toEqual(['{"content":"line one\\nline two"}', "{}"]);
  });
});

describe("messagesBody", () => {
  it("writes a tool round for Anthropic with three cache breakpoints", () => {
    expect(buildRequestBody("anthropic", "claude-sonnet-4-5", request({ toolChoice: "required" }))).toEqual({
      model: "claude-sonnet-4-5",
      max_tokens: 1000,
      system: [{ type: "text", text: "You are helpful.", cache_control: { type: "ephemeral" } }],
      messages: [
        {
          role: "user",
          content: [
            { type: "image", source: { type: "base64", media_type: "image/png", data: "iVBORw0KGgo=" } },
            { type: "text", text: "Weather here?" },
          ],
        },
        {
          role: "assistant",
          content: [
            { type: "text", text: "Let me look." },
            { type: "tool_use", id: "toolu_01_x", name: "get_weather", input: { city: "Oslo" } },
          ],
        },
        {
          role: "user",
          content: [
            { type: "tool_result", tool_use_id: "toolu_01_x", content: "Rain, 8 °C" },
            { type: "text", text: "Thanks. And tomorrow?", cache_control: { type: "ephemeral" } },
          ],
        },
      ],
      tools: [
        { name: "get_weather", description: "The weather in a city.", input_schema: WEATHER.parameters },
        {
          name: "web_search",
          description: "Search the web.",
          input_schema: { type: "object" },
          cache_control: { type: "ephemeral" },
        },
      ],
      tool_choice: { type: "any" },
      stream: true,
    });
  });

  it("puts the version in place of the model on Vertex", () => {
    const body = buildRequestBody("vertex", "claude-opus-4-1@20250805", {
      messages: [{ role: "user", content: "hi" }],
    });
    expect(body.anthropic_version).toBe("vertex-2023-10-16");
    expect(body).not.toHaveProperty("model");
    expect(body.max_tokens).toBe(4096);
    expect(body).not.toHaveProperty("system");
    expect(Object.keys(body)[0]).toBe("anthropic_version");
  });

  it("starts with the user, joins tool results, fills empty results and skips odd pictures", () => {
    const body = messagesBody(
      "claude-haiku-4-5",
      {
        messages: [
          { role: "system", content: "One." },
          { role: "system", content: "Two." },
          { role: "assistant", content: "Hello, how can I help?" },
          { role: "user", content: "  ", images: ["https://example.com/a.png"] },
          { role: "user", content: "Look up two things" },
          {
            role: "assistant",
            content: " ",
            toolCalls: [
              { id: "a", name: "web_search", arguments: "[]" },
              { id: "b", name: "web_search", arguments: '{"q":"x"}' },
            ],
          },
          { role: "tool", toolCallId: "a", content: "" },
          { role: "tool", toolCallId: "b", content: "found" },
        ],
        tools: [SEARCH],
        toolChoice: "none",
      },
      false,
    );
    expect(body.system).toEqual([{ type: "text", text: "One.\n\nTwo.", cache_control: { type: "ephemeral" } }]);
    expect(body.messages).toEqual([
      { role: "user", content: [{ type: "text", text: "Look up two things" }] },
      {
        role: "assistant",
        content: [
          { type: "tool_use", id: "a", name: "web_search", input: {} },
          { type: "tool_use", id: "b", name: "web_search", input: { q: "x" } },
        ],
      },
      {
        role: "user",
        content: [
          { type: "tool_result", tool_use_id: "a", content: "(empty)" },
          { type: "tool_result", tool_use_id: "b", content: "found", cache_control: { type: "ephemeral" } },
        ],
      },
    ]);
    expect(body.tool_choice).toEqual({ type: "none" });
  });

  it("asks for a JSON schema answer in output_config", () => {
    const schema = { type: "object" };
    const body = messagesBody(
      "claude-sonnet-4-5",
      { messages: [{ role: "user", content: "hi" }], responseSchema: schema },
      false,
    );
    expect(body.output_config).toEqual({ format: { type: "json_schema", schema } });
    expect(body).not.toHaveProperty("tools");
    expect(body).not.toHaveProperty("tool_choice");
  });
});

describe("converseBody", () => {
  it("writes a tool round for a Claude model on Bedrock with cache points", () => {
    expect(
      buildRequestBody("bedrock", "us.anthropic.claude-sonnet-4-5-20250929-v1:0", request({ toolChoice: "none" })),
    ).toEqual({
      messages: [
        {
          role: "user",
          content: [{ image: { format: "png", source: { bytes: "iVBORw0KGgo=" } } }, { text: "Weather here?" }],
        },
        {
          role: "assistant",
          content: [
            { text: "Let me look." },
            { toolUse: { toolUseId: "toolu_01_x", name: "get_weather", input: { city: "Oslo" } } },
          ],
        },
        {
          role: "user",
          content: [
            { toolResult: { toolUseId: "toolu_01_x", content: [{ text: "Rain, 8 °C" }] } },
            { text: "Thanks. And tomorrow?" },
            { cachePoint: { type: "default" } },
          ],
        },
      ],
      system: [{ text: "You are helpful." }, { cachePoint: { type: "default" } }],
      inferenceConfig: { maxTokens: 1000 },
      toolConfig: {
        tools: [
          {
            toolSpec: {
              name: "get_weather",
              description: "The weather in a city.",
              inputSchema: { json: WEATHER.parameters },
            },
          },
          {
            toolSpec: { name: "web_search", description: "Search the web.", inputSchema: { json: { type: "object" } } },
          },
        ],
        toolChoice: { auto: {} },
      },
    });
  });

  it.each([
    ["amazon.nova-pro-v1:0", true],
    ["eu.amazon.nova-lite-v1:0", true],
    ["meta.llama3-70b-instruct-v1:0", false],
    ["mistral.mistral-large-2407-v1:0", false],
  ])("uses cache points for %s: %s", (model, caching) => {
    const body = converseBody(model, { messages: [ROUND[0]!, { role: "user", content: "hi" }] });
    const hasPoint = JSON.stringify(body).includes("cachePoint");
    expect(hasPoint).toBe(caching);
  });

  it("keeps only the picture formats Bedrock reads, fills empty results and requires tools on demand", () => {
    const body = converseBody("meta.llama3-70b-instruct-v1:0", {
      messages: [
        { role: "assistant", content: "Earlier answer" },
        {
          role: "user",
          content: "Pictures",
          images: [
            "data:image/webp;base64,UklG",
            "data:image/bmp;base64,Qk0=",
            "data:image/jpg;base64,/9j/",
            "data:image/gif;base64,R0lG",
          ],
        },
        { role: "assistant", content: "", toolCalls: [{ id: "x:1", name: "web_search", arguments: "nonsense" }] },
        { role: "tool", toolCallId: "x:1", content: " " },
      ],
      tools: [SEARCH],
      toolChoice: "required",
    });
    expect(body.messages).toEqual([
      {
        role: "user",
        content: [
          { image: { format: "webp", source: { bytes: "UklG" } } },
          { image: { format: "jpeg", source: { bytes: "/9j/" } } },
          { image: { format: "gif", source: { bytes: "R0lG" } } },
          { text: "Pictures" },
        ],
      },
      { role: "assistant", content: [{ toolUse: { toolUseId: "x_1", name: "web_search", input: {} } }] },
      { role: "user", content: [{ toolResult: { toolUseId: "x_1", content: [{ text: "(empty)" }] } }] },
    ]);
    expect(body).not.toHaveProperty("system");
    expect(body.inferenceConfig).toEqual({ maxTokens: 4096 });
    expect((body.toolConfig as { toolChoice: unknown }).toolChoice).toEqual({ any: {} });
  });

  it("refuses a JSON schema answer", () => {
    expect(() =>
      buildRequestBody("bedrock", "amazon.nova-pro-v1:0", request({ responseSchema: { type: "object" } })),
    ).toThrow(CONVERSE_SCHEMA_REFUSED);
  });
});

describe("ollamaBody", () => {
  it("writes a tool round for Ollama", () => {
    const body = ollamaBody("qwen3:8b", request({ thinking: true }), 16384);
    expect(body).toEqual({
      model: "qwen3:8b",
      messages: [
        { role: "system", content: "You are helpful." },
        { role: "user", content: "Weather here?", images: ["iVBORw0KGgo="] },
        {
          role: "assistant",
          content: "Let me look.",
          tool_calls: [{ function: { name: "get_weather", arguments: { city: "Oslo" } } }],
        },
        { role: "tool", content: "Rain, 8 °C", tool_name: "get_weather" },
        { role: "user", content: "Thanks. And tomorrow?" },
      ],
      tools: [
        { type: "function", function: WEATHER },
        { type: "function", function: SEARCH },
      ],
      think: true,
      options: { num_ctx: 16384, num_predict: 1000 },
      keep_alive: "30m",
      stream: true,
    });
  });

  it("leaves out what is not there and passes a schema as the format", () => {
    const schema = { type: "object" };
    const body = ollamaBody(
      "llama3.2",
      {
        messages: [
          { role: "user", content: "hi", images: ["https://example.com/a.png"] },
          { role: "tool", toolCallId: "unknown", content: "orphan" },
        ],
        thinking: false,
        responseSchema: schema,
      },
      8192,
    );
    expect(body).toEqual({
      model: "llama3.2",
      messages: [
        { role: "user", content: "hi" },
        { role: "tool", content: "orphan" },
      ],
      format: schema,
      options: { num_ctx: 8192 },
      keep_alive: "30m",
      stream: true,
    });
  });
});
