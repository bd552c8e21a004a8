// When an answer that makes things ends: every call of a step runs, and a result that would end the
// answer ends it only after the step's other calls and once nothing the user asked for is left to
// make. The real document, edit and video tool sets are used; only the makers behind them (which
// render files and videos in the backend) are small stand-ins that hand back stored names.

import { describe, expect, it } from "vitest";
import { DocumentToolSet, EditToolSet } from "../../documents";
import { VideoTools } from "../../media";
import { readArguments } from "./heuristics";
import { PermissionStore } from "./permissions";
import { ChatSession } from "./session";
import { ScriptedModel, call } from "./testing/scriptedModel";
import { combineToolSets } from "./tools";
import type { ChatEntry, ToolCall } from "./types";

const REPORT = { name: "report.docx", fileId: "0123456789abcdef01234567", format: "docx" };

/** The three sets of one answer over `question`, their makers counting what they made. */
function toolSets(question: string) {
  let stored = 0;
  const id = () => `${(stored += 1)}`.padStart(24, "0");
  const documents = new DocumentToolSet(
    question,
    "A4",
    false,
    async (request) => request.formats.map((format) => ({ id: id(), name: `${request.title}.${format}`, format })),
    readArguments,
  );
  const edits = new EditToolSet(
    [REPORT],
    question,
    async (request) => [{ id: id(), name: "report (edited).docx", format: request.file.format }],
    readArguments,
  );
  const videos = new VideoTools({
    question,
    canAnimate: false,
    plan: () => ({ width: 832, height: 480, seconds: 2, duration: "about 3 min" }),
    create: async (prompt) => ({ id: id(), width: 832, height: 480, frames: 33, fps: 16, seed: 1, prompt, model: "W" }),
  });
  return combineToolSets([documents, edits, videos]);
}

const edit = call("edit_file", { file: "report.docx", content: "# Report\n\nThe fixed line." }, "edit");
const deck = call("create_document", { title: "Roadmap", formats: ["pptx"], content: "# Roadmap\n\n## Q3" }, "deck");
const sheet = call("create_document", { title: "Sales", formats: ["xlsx"], content: "| A |\n|---|\n| 1 |" }, "sheet");
const plan = call("create_document", { title: "Plan", formats: ["pdf"], content: "# Plan\n\nWaves." }, "plan");
const video = call("create_video", { prompt: "waves rolling onto a beach" }, "video");

const EDIT_AND_DECK = "Fix the typo in report.docx and make a slide deck of the roadmap";
const TWO_DOCUMENTS = "Make an Excel spreadsheet of the sales and a slide deck of the roadmap";
const VIDEO_AND_PDF = "Make a video of waves and a PDF of the shooting plan";

describe("the end of an answer that makes things", () => {
  it.each<[string, string, ToolCall[][], string[], number, string | undefined]>([
    // Two calls in one step: both run and the answer ends once, after the step.
    [
      "an edit and a new document",
      EDIT_AND_DECK,
      [[edit, deck]],
      ["report (edited).docx", "Roadmap.pptx"],
      0,
      undefined,
    ],
    ["two documents", TWO_DOCUMENTS, [[sheet, deck]], ["Sales.xlsx", "Roadmap.pptx"], 0, undefined],
    ["a video and a document", VIDEO_AND_PDF, [[video, plan]], ["Plan.pdf"], 1, undefined],
    // One call a step: the first result does not end the answer while the rest is still to make.
    [
      "an edit, then the document asked beside it",
      EDIT_AND_DECK,
      [[edit], [deck]],
      ["report (edited).docx", "Roadmap.pptx"],
      0,
      "Next, make the other document the user asked for (PowerPoint).",
    ],
    [
      "a video, then the document asked beside it",
      VIDEO_AND_PDF,
      [[video], [plan]],
      ["Plan.pdf"],
      1,
      "Next, make the document the user asked for (PDF).",
    ],
    // Nothing else asked: the one result ends the answer, a file's name is not a document to make.
    ["an edit alone", "Fix the typo in report.docx", [[edit]], ["report (edited).docx"], 0, undefined],
    ["a video from a deck", "Make a video from the roadmap in deck.pptx", [[video]], [], 1, undefined],
  ])("%s", async (_, question, steps, files, videos, note) => {
    const session = new ChatSession();
    const permissions = new PermissionStore(undefined);
    permissions.allowAlways("video");
    const model = new ScriptedModel(steps.map((calls) => ({ calls })));
    await session.send(
      model,
      { display: question, content: question },
      { systemPrompt: "BASE", maxTokens: 1024, contextTokens: 32768, tools: toolSets(question), permissions },
    );
    const answer = session.entries.at(-1) as ChatEntry;

    expect(answer.status).toBe("done");
    // Every step's calls ran and their things are on the answer; no step was asked for after the last.
    expect(answer.createdFiles?.map((file) => file.name) ?? []).toEqual(files);
    expect(answer.createdVideos ?? []).toHaveLength(videos);
    expect(model.requests).toHaveLength(steps.length);
    const results = model.requests.slice(1).flatMap((request) => request.messages.filter((m) => m.role === "tool"));
    const madeResults = results.filter(
      (message) => message.content.startsWith("Made") || message.content.startsWith("The video"),
    );
    expect(madeResults).toHaveLength(steps.slice(0, -1).flat().length);
    if (note === undefined) {
      for (const result of results) expect(result.content).not.toContain("Next, make");
    } else {
      expect(model.requests[1]?.messages.at(-1)?.content).toContain(note);
    }
  });
});
