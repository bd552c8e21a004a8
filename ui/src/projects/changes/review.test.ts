import { describe, expect, it } from "vitest";
import { applyLabels, checkSentence, folderGroups, pushSentence, staleSentence, undoQuestion } from "./review";

describe("the review's texts", () => {
  it.each([
    [3, 3, undefined, false, { apply: "Apply changes" }],
    [2, 3, undefined, false, { apply: "Apply 2 of 3" }],
    [0, 3, undefined, false, { apply: "Apply 0 of 3" }],
    [3, 3, undefined, true, { apply: "Applying…" }],
    [3, 3, { push: true }, false, { commit: "Apply, commit and push", apply: "Only apply" }],
    [1, 2, {}, false, { commit: "Apply and commit", apply: "Only apply 1 of 2" }],
    [2, 2, {}, true, { commit: "Applying…", apply: "Only apply" }],
  ])("apply buttons with %i of %i kept", (kept, total, followUp, running, labels) => {
    expect(applyLabels(kept, total, followUp, running)).toEqual(labels);
  });

  it.each([
    [
      ["a.ts"],
      "Changed outside the app after the AI read it: a.ts. Applying would stop at this file: untick it, or ask the AI to prepare the change again.",
    ],
    [
      ["a.ts", "b.ts"],
      "Changed outside the app after the AI read them: a.ts, b.ts. Applying would stop at these files: untick them, or ask the AI to prepare the change again.",
    ],
  ])("outside changes of %j", (paths, sentence) => {
    expect(staleSentence(paths)).toBe(sentence);
  });

  it.each([
    [undefined, "Then pushes the branch."],
    ["feature/x → origin", "Then pushes feature/x → origin."],
    ["main → origin", "Then pushes main → origin. This sends the commit straight to main, which others may use."],
    [
      "develop → upstream",
      "Then pushes develop → upstream. This sends the commit straight to develop, which others may use.",
    ],
    ["mainline → origin", "Then pushes mainline → origin."],
  ])("push line for %s", (pushTo, sentence) => {
    expect(pushSentence(pushTo)).toBe(sentence);
  });

  it("says what the check found", () => {
    expect(checkSentence({ passed: true, ran: ["npm test", "tsc"], problems: [] }).text).toBe(
      "Checked in a test copy with these changes: npm test, tsc passed.",
    );
    expect(checkSentence({ passed: true, ran: [], problems: [] }).text).toBe(
      "Checked in a test copy with these changes: syntax passed.",
    );
    const failed = checkSentence({ passed: false, ran: [], problems: Array.from({ length: 10 }, (_, i) => `p${i}`) });
    expect(failed.text).toBe("Checked in a test copy: still wrong after the AI's tries. Review with care.");
    expect(failed.problems).toHaveLength(8);
  });

  it("asks before undoing over later edits", () => {
    expect(undoQuestion(["a.ts: changed since", "b.ts: deleted"])).toBe(
      "These files were changed after the changes were applied:\na.ts: changed since\nb.ts: deleted\n\nUndo anyway? Those later edits would be lost.",
    );
  });
});

describe("folder groups", () => {
  it("groups by the part before the last slash, folders in order, files in set order", () => {
    const files = ["src/b.ts", "README.md", "src/a.ts", "src/lib/x.ts", "Cargo.toml"].map((path) => ({ path }));
    expect(folderGroups(files)).toEqual([
      { folder: "", files: [1, 4] },
      { folder: "src", files: [0, 2] },
      { folder: "src/lib", files: [3] },
    ]);
  });
});
