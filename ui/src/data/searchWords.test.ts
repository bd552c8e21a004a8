import { describe, expect, it } from "vitest";
import { documentSearchTerms, memorySearchTerms } from "./searchWords";

describe("memory-search terms", () => {
  it.each([
    ["What should I cook for my vegetarian sister?", ["cook", "vegetarian", "sister"]],
    // Short words go whatever they are; repeats go, and case does not make a new term.
    ["Go to Turku by bus, then Turku to Oulu", ["turku", "bus", "oulu"]],
    ["Tell me: how are you?", []],
    ["Größe 42 oder 7?", ["größe", "oder"]],
    ["मुझे दिल्ली में घर चाहिए", ["मुझे", "दिल्ली", "में", "चाहिए"]],
  ])("%s", (text, terms) => {
    expect(memorySearchTerms(text)).toEqual(terms);
  });

  it("keeps at most 24 terms", () => {
    const text = Array.from({ length: 30 }, (_, index) => `word${index}`).join(" ");
    expect(memorySearchTerms(text)).toHaveLength(24);
  });
});

describe("document-search terms", () => {
  it.each([
    // Digits keep a word of any length; capitals keep a two-letter name; function words go.
    ["What is the VAT rate in EU for Q3 2024?", ["vat", "rate", "eu", "q3", "2024"]],
    ["is it in my notes or on the web", ["notes", "web"]],
    ["a 5 b", ["5"]],
    ["IS IT OK", ["is", "it", "ok"]],
    ["बजट में क्या है", ["बजट"]],
  ])("%s", (text, terms) => {
    expect(documentSearchTerms(text)).toEqual(terms);
  });
});
