import { describe, expect, it } from "vitest";
import type { ChatEntry } from "../engine";
import { testDetails } from "./testDetails";

const about = { name: "Talvoria", version: "0.3.0", platform: "Linux x86_64" };

function answer(fields: Partial<ChatEntry>): ChatEntry {
  return { id: 2, role: "assistant", display: "", content: "Yes.", status: "done", ...fields };
}

describe("testDetails", () => {
  it.each<[string, ChatEntry, typeof about | { name: string; version: undefined; platform: string }, string[]]>([
    [
      "an answer that holds only its model, with no version known",
      answer({ modelName: "gpt-5.5", cloud: true }),
      { name: "Talvoria", version: undefined, platform: "Linux x86_64" },
      ["Talvoria · Linux x86_64", "Model: gpt-5.5 · cloud"],
    ],
    [
      "a local answer with its run, timings, usage and requests",
      answer({
        modelName: "Gemma 4 E4B",
        thoughtSeconds: 3.26,
        firstTokenSeconds: 0.84,
        firstShownSeconds: 4.1,
        totalSeconds: 12.04,
        stats: { tokens: 200, seconds: 8 },
        usage: { promptTokens: 12345, completionTokens: 210 },
        requests: [
          { readTokens: 12345, cachedTokens: 1024, writeTokens: 180, readMs: 2500, writeMs: 7000 },
          { readTokens: 40, cachedTokens: 0, writeTokens: 30 },
        ],
        run: {
          think: "auto",
          contextTokens: 8192,
          maxTokens: 1000,
          sampling: { temperature: 1, topP: 0.95, topK: 64, minP: 0, repeatPenalty: 1 },
          model: { file: "gemma-4-e4b.gguf", quant: "Q4_K_M", sizeGB: 4.97, sha256: "ab12" },
        },
      }),
      about,
      [
        "Talvoria 0.3.0 · Linux x86_64",
        "Model: Gemma 4 E4B (gemma-4-e4b.gguf, Q4_K_M, 5 GB, sha256 ab12)",
        "Context: 8K · reply limit 1000 tokens",
        "Thinking: Automatic (on) · thought 3.3 s",
        "Sampling: temperature 1 · top_p 0.95 · top_k 64 · min_p 0 · repeat 1",
        "Time: first token 0.8 s · first shown 4.1 s · total 12 s · 25 tokens/s",
        "Tokens: prompt 12345 · answer 210",
        "Requests: 2 · read 12,345 (2.5 s) + 1,024 cached, wrote 180 | read 40 + 0 cached, wrote 30",
      ],
    ],
    [
      "a cloud answer whose first text showed with its first token, thinking off, sizes missing",
      answer({
        modelName: "claude-sonnet",
        cloud: true,
        firstTokenSeconds: 1.23,
        firstShownSeconds: 1.24,
        totalSeconds: 2,
        stats: { tokens: 1, seconds: 0.5 },
        run: { think: "off", maxTokens: 4096 },
      }),
      about,
      [
        "Talvoria 0.3.0 · Linux x86_64",
        "Model: claude-sonnet · cloud",
        "Context: ? · reply limit 4K tokens",
        "Thinking: Off",
        "Time: first token 1.2 s · total 2 s",
      ],
    ],
  ])("%s", (_name, entry, app, lines) => {
    expect(testDetails(entry, app).split("\n")).toEqual(lines);
  });
});
