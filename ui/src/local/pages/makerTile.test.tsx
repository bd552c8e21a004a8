/** @vitest-environment happy-dom */
import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { MakerTile, makerOf, tileLetter } from "./makerTile";

describe("maker tiles", () => {
  it.each([
    ["Gemma 3 12B", "Google", "G"],
    ["Gemini 2.5 Flash", "Google", "G"],
    ["Qwen3 Coder 30B", "Qwen", "Q"],
    ["gpt-oss-20b", "OpenAI", "O"],
    ["GPT-4o openai:gpt-4o", "OpenAI", "O"],
    ["DeepSeek R1 Distill", "DeepSeek", "D"],
    ["Nemotron Nano 9B", "NVIDIA", "N"],
    ["Llama 3.1 8B", "Meta", "M"],
    ["Devstral Small", "Mistral", "M"],
    ["Phi-4 mini", "Microsoft", "M"],
    // The earlier rule wins when a hint names two makers.
    ["qwen3:8b openai-compatible", "Qwen", "Q"],
    // "phi" counts only at the start of a word.
    ["Dolphin 3", undefined, "D"],
    ["  claude sonnet", undefined, "C"],
    ["émile 7b", undefined, "É"],
    ["", undefined, "?"],
    ["   ", undefined, "?"],
  ])("%j shows maker %s with the letter %s", (hint, maker, letter) => {
    expect(makerOf(hint)?.name).toBe(maker);
    expect(tileLetter(hint)).toBe(letter);
  });

  it("names a known maker and hides a bare letter from assistive technology", () => {
    const { container } = render(
      <>
        <MakerTile hint="Llama 3.1 8B" size="large" />
        <MakerTile hint="Claude Sonnet" />
      </>,
    );
    const meta = screen.getByRole("img", { name: "Meta" });
    expect(meta.className).toBe("maker-tile large");
    expect(meta.textContent).toBe("M");
    const bare = container.querySelector('[aria-hidden="true"]')!;
    expect(bare.className).toBe("maker-tile normal");
    expect(bare.textContent).toBe("C");
  });
});
