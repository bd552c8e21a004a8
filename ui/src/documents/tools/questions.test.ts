import { describe, expect, it } from "vitest";
import {
  accentColour,
  asksForFile,
  asksLandscape,
  asksOnePage,
  defaultPaper,
  formatsAsked,
  setsLength,
} from "./questions";

describe("the question tests", () => {
  it.each([
    ["formats", formatsAsked, "make it a pdf and a word doc, plus slides", ["pdf", "docx", "pptx"]],
    ["formats", formatsAsked, "export to excel and csv", ["xlsx", "csv"]],
    ["formats", formatsAsked, "a wordy pdfx summary", []],
    ["formats", formatsAsked, "Make my packing list in PDF and Word", ["pdf", "docx"]],
    ["formats", formatsAsked, "I need it as Word and Excel", ["docx", "xlsx"]],
    ["formats", formatsAsked, "send it in Word, Excel and CSV", ["docx", "xlsx", "csv"]],
    ["formats", formatsAsked, "either Word or a PDF is fine", ["pdf", "docx"]],
    ["formats", formatsAsked, "slides plus Word", ["docx", "pptx"]],
    ["formats", formatsAsked, "summarise this pdf in a word", ["pdf"]],
    ["formats", formatsAsked, "a 300 word pdf summary", ["pdf"]],
    ["set length", setsLength, "write it in 200 words", true],
    ["set length", setsLength, "a 200 words summary as a PDF", false],
    ["set length", setsLength, "keep under the word limit", true],
    ["set length", setsLength, "a 200-word summary", false],
    ["file", asksForFile, "create a resume for me", true],
    ["file", asksForFile, "make a budget spreadsheet", true],
    ["file", asksForFile, "write a python script that makes a pdf", false],
    ["file", asksForFile, "what is a resume", false],
    ["file", asksForFile, "Put the staff list in a spreadsheet and the minutes in a PDF", true],
    ["one page", asksOnePage, "a one-page resume", true],
    ["one page", asksOnePage, "fit it all on a single page", true],
    ["one page", asksOnePage, "one page per chapter", false],
    ["landscape", asksLandscape, "a report in landscape", true],
    ["landscape", asksLandscape, "a landscape photo", false],
  ] as const)("%s: %s", (_kind, test, question, expected) => {
    expect((test as (text: string) => unknown)(question)).toEqual(expected);
  });

  it.each([
    ["en-US", "Letter"],
    ["es_MX", "Letter"],
    ["en-GB", "A4"],
    ["de", "A4"],
    ["", "A4"],
  ])("paper for %s", (tag, paper) => {
    expect(defaultPaper(tag)).toBe(paper);
  });

  it.each([
    ["The Maroon", "#7a1f2b"],
    ["#ABC", "#abc"],
    ["a dark green", "#0f5132"],
    ["sky", undefined],
    ["#12345", undefined],
    [7, undefined],
  ])("accent %s", (value, colour) => {
    expect(accentColour(value)).toBe(colour);
  });
});
