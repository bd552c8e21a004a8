import { describe, expect, it } from "vitest";
import { repetitionCut } from "./guard";

const words = (count: number, from = 0): string =>
  Array.from({ length: count }, (_, index) => `word${from + index}`).join(" ");

describe("repeated lines", () => {
  it.each([
    [
      "three bullets differing in case and marks",
      "Intro\n- The answer is forty-two here\n* THE ANSWER IS FORTY-TWO HERE  \n- **the answer is forty-two here**\n",
      36,
    ],
    [
      "blank lines and breaks between copies",
      "Intro\nThe answer is forty-two here\n\n---\nThe answer is forty-two here\n\nThe answer is forty-two here\n",
      34,
    ],
  ])("cuts after the first of three copies: %s", (_name, text, cut) => {
    expect(repetitionCut(text)).toBe(cut);
  });

  it.each([
    ["two copies", "The answer is forty-two here\nThe answer is forty-two here\n"],
    ["short lines", "Yes, it is.\nYes, it is.\nYes, it is.\nYes, it is.\n"],
    ["table rows", "| a long cell with text | b |\n| a long cell with text | b |\n| a long cell with text | b |\n"],
    [
      "inside a code block",
      "```\nprint('the same long line here')\nprint('the same long line here')\nprint('the same long line here')\n",
    ],
    [
      "an unfinished last line",
      "The answer is forty-two here\nThe answer is forty-two here\nThe answer is forty-two here",
    ],
  ])("leaves alone %s", (_name, text) => {
    expect(repetitionCut(text)).toBeUndefined();
  });
});

describe("short periods", () => {
  it("cuts a syllable repeated for 1300 characters to three repetitions", () => {
    const before = "The model said: ";
    expect(repetitionCut(`${before}${"ha".repeat(650)}`)).toBe(before.length + 6);
  });

  it("leaves a long varied text alone", () => {
    expect(repetitionCut(words(400))).toBeUndefined();
  });
});

describe("repeated blocks", () => {
  const paragraph = `${words(40, 1000)}.\n\n`;

  it("cuts a paragraph written twice at the end after its first copy", () => {
    expect(paragraph.length).toBeGreaterThanOrEqual(200);
    const start = `${words(80)}!\n\n`;
    const text = start + paragraph + paragraph;
    expect(text.length).toBeGreaterThan(1000);
    const cut = repetitionCut(text);
    expect(text.slice(0, cut).trimEnd()).toBe((start + paragraph).trimEnd());
  });

  it("leaves a paragraph written once alone", () => {
    expect(repetitionCut(`${words(80)}.\n\n${paragraph}`)).toBeUndefined();
  });

  it("needs a block of at least 200 characters written twice", () => {
    const block = (length: number): string => words(60, 3000).slice(0, length - 1) + " ";
    expect(repetitionCut(block(200).repeat(2))).toBe(200);
    expect(repetitionCut(block(199).repeat(2))).toBeUndefined();
  });

  it("keeps a repeated block inside a code block", () => {
    expect(repetitionCut(`\`\`\`\n${words(20)}\n${paragraph}${paragraph}`)).toBeUndefined();
  });
});
