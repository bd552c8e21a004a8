import { afterEach, describe, expect, it, vi } from "vitest";
import {
  appWrittenForHistory,
  assembleInstructions,
  dateSentence,
  lastAnswerNote,
  refreshDate,
  stripAppNotes,
  stripAppNotesStreaming,
  withLeftOutSentence,
  withToolParagraphs,
} from "./instructions";
import {
  ASK_USER_PARAGRAPH,
  CANT_SEARCH_LINE,
  LEFT_OUT_SENTENCE,
  SEARCH_GUIDANCE,
  TOOL_USE_PLAIN,
  TOOL_USE_WEB,
  WEB_ON_LINE,
  generalInstructions,
} from "./texts";

afterEach(() => {
  vi.unstubAllEnvs();
});

describe("the date sentence", () => {
  it("uses the computer's own date, not the UTC date", () => {
    vi.stubEnv("TZ", "America/New_York");
    // Sunday 2026-03-01, 22:30 in New York: already Monday in UTC.
    const lateSunday = new Date(Date.UTC(2026, 2, 2, 3, 30));
    expect(dateSentence(lateSunday)).toBe("Today is Sunday, 2026-03-01.");
  });

  it.each([
    ["Today is Friday, 2025-12-05. Answer well.", "Today is Monday, 2026-01-05. Answer well."],
    ["Today is 2025-12-05. Twice: Today is 2025-12-06.", "Today is Monday, 2026-01-05. Twice: Today is 2025-12-06."],
    ["No date here.", "No date here."],
  ])("brings a stored text up to date: %s", (stored, refreshed) => {
    vi.stubEnv("TZ", "UTC");
    expect(refreshDate(stored, new Date(Date.UTC(2026, 0, 5, 12)))).toBe(refreshed);
  });
});

describe("app notes", () => {
  it.each([
    ["a complete note", "Here it is. (From the app, not the user: check the file.) Done.", "Here it is. Done."],
    ["several kinds", "A (Steps I took: searched.) B (Pages I read: x.)", "A B "],
    ["a note spanning lines", "A\n(From the app, not the user: one.\ntwo.)\nB", "A\nB"],
    ["no note", "Plain (text) here.", "Plain (text) here."],
  ])("are removed before display and saving: %s", (_name, text, shown) => {
    expect(stripAppNotes(text)).toBe(shown);
  });

  it.each([
    ["an unfinished note", "The answer. (From the app, not the user: still writ", "The answer. "],
    ["the start of an opener", "The answer. (From the a", "The answer. "],
    ["a lone parenthesis is shown", "Prices (", "Prices ("],
    ["a finished note", "Yes. (From the app, not the user: ok.) More", "Yes. More"],
  ])("stay hidden while the answer streams: %s", (_name, text, shown) => {
    expect(stripAppNotesStreaming(text)).toBe(shown);
  });

  it("marks an answer the app wrote, with a full stop", () => {
    expect(appWrittenForHistory("Package lookup failed")).toBe("(From the app, not the user: Package lookup failed.)");
    expect(appWrittenForHistory("Done!")).toBe("(From the app, not the user: Done!)");
  });

  it("tells the model what its last answer read and did", () => {
    const sources = Array.from({ length: 6 }, (_, index) => ({
      n: index + 1,
      title: `Page ${index + 1}`,
      url: `https://s${index + 1}.test/`,
    }));
    expect(lastAnswerNote({ sources, steps: ["Searched the web", "Read a page"] })).toBe(
      "(From the app, not the user: About your last answer: Pages you read for it: Page 1 https://s1.test/; Page 2 https://s2.test/; Page 3 https://s3.test/; Page 4 https://s4.test/; Page 5 https://s5.test/. Steps you took: Searched the web; Read a page.)",
    );
    expect(lastAnswerNote({ steps: ["Made a picture"] })).toBe(
      "(From the app, not the user: About your last answer: Steps you took: Made a picture.)",
    );
    expect(lastAnswerNote({})).toBeUndefined();
  });
});

describe("assembling the system instructions", () => {
  // Noon UTC is the same date in nearly every time zone.
  const now = new Date(Date.UTC(2026, 0, 5, 12));
  const general = generalInstructions("Talvoria", "Today is Monday, 2026-01-05.");

  it("starts with the general instructions naming the product and the date", () => {
    expect(general).toMatch(
      /^You are Talvoria, a helpful assistant running on the user's own computer\. Today is Monday, 2026-01-05\. Answer clearly/,
    );
  });

  it.each([
    ["no pieces", {}, [general]],
    [
      "the providers' pieces in order",
      { project: "P", memory: "M", connectors: "C", knowledge: "K" },
      [general, "M", "K", "C", "P"],
    ],
    [
      "a web turn",
      { webTurn: true, webTools: true, toolPrompts: ["pictures", "documents"] },
      [general, SEARCH_GUIDANCE, "pictures", "documents", WEB_ON_LINE],
    ],
    ["web tools offered", { webTools: true, toolPrompts: ["x"] }, [general, SEARCH_GUIDANCE, "x"]],
    ["search exists but no web tools", { searchAvailable: true, toolPrompts: ["x"] }, [general, CANT_SEARCH_LINE, "x"]],
    ["search exists with the browser in play", { searchAvailable: true, browserInPlay: true }, [general]],
    [
      "the browser panel open with web tools",
      { webTools: true, browserInPlay: true, browserPrompt: "B" },
      [general, SEARCH_GUIDANCE, "B", WEB_ON_LINE],
    ],
  ])("%s", (_name, parts, pieces) => {
    expect(assembleInstructions({ ...parts, now })).toBe(pieces.join("\n\n"));
  });

  it.each([
    ["no tools", [], "BASE"],
    ["plain tools", ["create_document"], `BASE ${TOOL_USE_PLAIN}`],
    ["web tools", ["fetch_url", "remember"], `BASE ${TOOL_USE_WEB}`],
    ["ask_user", ["package_info", "ask_user"], `BASE ${TOOL_USE_WEB} ${ASK_USER_PARAGRAPH}`],
  ])("the loop adds the tool paragraphs: %s", (_name, names, prompt) => {
    expect(withToolParagraphs("BASE", names)).toBe(prompt);
  });

  it("ends with the left-out sentence when history was left out", () => {
    expect(withLeftOutSentence("BASE")).toBe(`BASE ${LEFT_OUT_SENTENCE}`);
  });
});
