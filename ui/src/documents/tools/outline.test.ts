import { describe, expect, it } from "vitest";
import { cleanGroup, fallbackGroup, outlineEntries, outlineGroups, outlineMarkdown, writePrompt } from "./outline";

describe("outline entries", () => {
  it("cleans numbered titles, drops cover and closing entries and keeps twelve", () => {
    const raw = [
      { title: "Title slide" },
      { title: "Slide 3: Revenue", points: [" up 12% ", "", 5] },
      { title: "Thank you!" },
      "not an entry",
      { points: ["no title"] },
      ...Array.from({ length: 13 }, (_, index) => ({ title: `Part ${index + 1} - Topic ${index + 1}` })),
    ];
    const entries = outlineEntries(raw);
    expect(entries).toHaveLength(12);
    expect(entries[0]).toEqual({ title: "Revenue", points: ["up 12%"] });
    expect(entries[1]!.title).toBe("Topic 1");
  });

  it.each([
    [14, [2, 2, 2, 2, 2, 2]],
    [7, [2, 2, 2, 1]],
    [5, [1, 1, 1, 1, 1]],
  ])("%i usable entries are written in groups of %j", (count, sizes) => {
    const entries = outlineEntries(Array.from({ length: count }, (_, index) => ({ title: `T${index}` })));
    expect(outlineGroups(entries).map((group) => group.length)).toEqual(sizes);
  });
});

describe("the write step", () => {
  const revenue = { title: "Revenue", points: ["up 12%", "three regions"] };
  const costs = { title: "Costs", points: [] };

  it.each([
    [
      [revenue],
      false,
      'section 2 of 5, "Revenue" (key points: "up 12%"; "three regions"): for each, the section in Markdown starting with "## "',
    ],
    [
      [revenue, costs],
      true,
      'sections 2–3 of 5: "Revenue" (key points: "up 12%"; "three regions"), "Costs": for each, one to three slides',
    ],
  ] as const)("asks for %j", (group, presentation, part) => {
    const prompt = writePrompt(group, 2, 5, presentation);
    expect(prompt.startsWith("(From the app, not the user: the outline was received. Now write only ")).toBe(true);
    expect(prompt).toContain(part);
    expect(prompt.endsWith("Write only this, with no other text, and don't call a tool.)")).toBe(true);
  });

  it.each([
    [
      "text before, a title and a closing slide",
      "Sure!\n# Deck\n## Slide 2: Revenue\n- up\n## Thank you\n- bye",
      [revenue],
      true,
      "## Revenue\n- up",
    ],
    ["no heading, one entry of a document", "  Revenue rose.  ", [revenue], false, "## Revenue\n\nRevenue rose."],
    ["no heading, a presentation", "Revenue rose.", [revenue], true, undefined],
    ["no heading, two entries", "Revenue rose.", [revenue, costs], false, undefined],
    ["only a closing heading", "## Questions?\nAsk", [revenue], true, undefined],
  ] as const)("cleans %s", (_name, answer, group, presentation, cleaned) => {
    expect(cleanGroup(answer, group, presentation)).toBe(cleaned);
  });

  it("falls back to the outline and closes a deck", () => {
    const group = fallbackGroup([revenue, costs]);
    expect(group).toBe("## Revenue\n- up 12%\n- three regions\n\n## Costs");
    expect(outlineMarkdown("Plan", "For the board", [group], true)).toBe(
      `# Plan\nFor the board\n\n${group}\n\n## Thank you`,
    );
  });
});
