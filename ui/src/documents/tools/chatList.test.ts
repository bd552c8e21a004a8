import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { ChatList, memoryConversationStore, readArguments } from "../../chat";
import { ScriptedModel } from "../../chat/engine/testing/scriptedModel";
import { fakeBackend, type FakeBackend } from "../../chat/testing/backend";
import { passageTools } from "../../web";
import { readFontsFromDisk } from "../testing/fonts";
import { pageDocumentMaker } from "./pageMaker";
import { asksForFile, setsLength } from "./questions";

let backend: FakeBackend | undefined;

beforeAll(() => readFontsFromDisk());
afterEach(() => backend?.stop());

describe("a document asked for in a chat", () => {
  it("writes an outline step by step, stores the files and leaves them on the answer", async () => {
    // The folder answers with the name it stored; the names here are the ones the maker sends.
    const names = ["Year in review.pdf", "Year in review.docx"];
    const stored: { name: string; size: number }[] = [];
    backend = fakeBackend({
      document_store: (bytes) => {
        const size = (bytes as ArrayBuffer).byteLength;
        const name = names[stored.length]!;
        stored.push({ name, size });
        return { id: `${stored.length}`.padStart(24, "0"), name, sizeBytes: size };
      },
    });
    const outline = [
      { title: "Section 1: Costs", points: ["rent rose 5%"] },
      { title: "Sales", points: ["up a third"] },
      { title: "Thank you" },
    ];
    const model = new ScriptedModel([
      {
        calls: [
          {
            id: "call-1",
            name: "create_document",
            arguments: JSON.stringify({ title: "Year in review", outline, formats: ["pdf", "docx"] }),
          },
        ],
      },
      { text: "## Costs\n\nRent rose 5%." },
      { text: "## Sales\n\nSales rose by a third." },
    ]);
    const maker = pageDocumentMaker(readArguments);
    const list = new ChatList(
      () => model,
      memoryConversationStore(),
      { documents: (message, options) => maker.tools(message, options), asksForFile, setsLength },
      { passages: passageTools },
    );
    await list.ready;
    await list.send("Make me a PDF and a Word file reviewing our year");

    // The write steps ask the model once per group.
    expect(model.requests).toHaveLength(3);
    expect(JSON.stringify(model.requests[1]!.messages)).toContain('section 1 of 2, \\"Costs\\"');
    const answer = list.active!.session.entries.at(-1)!;
    expect(answer.createdFiles?.map((file) => [file.name, file.format])).toEqual([
      ["Year in review.pdf", "pdf"],
      ["Year in review.docx", "docx"],
    ]);
    expect(answer.createdFiles![0]!.source).toBe(
      "# Year in review\n\n## Costs\n\nRent rose 5%.\n\n## Sales\n\nSales rose by a third.",
    );
    expect(backend.calls.filter((call) => call.name === "document_store")).toHaveLength(2);
  }, 30_000);

  const create = (id: string, title: string, formats: string[], content: string) => ({
    calls: [{ id, name: "create_document", arguments: JSON.stringify({ title, formats, content }) }],
  });
  const table = (title: string) => `# ${title}\n\n## ${title}\n\n| Name | Value |\n|---|---|\n| A | 1 |`;
  const deck = (title: string) => `# ${title}\n\n## Next quarter\n\n- Ship the app\n\n## Thank you`;
  const text = (title: string) => `# ${title}\n\nThe text of the ${title.toLowerCase()}.`;

  // The model makes one document a step; each result but the last tells it what is still owed.
  it.each([
    [
      "Make an Excel spreadsheet of the sales and a slide deck of the roadmap",
      [create("c1", "Sales 2026", ["xlsx"], table("Sales")), create("c2", "Roadmap", ["pptx"], deck("Roadmap"))],
      ["Sales 2026.xlsx", "Roadmap.pptx"],
      ["Next, make the other document the user asked for (PowerPoint)."],
    ],
    [
      "Make an Excel budget and a PowerPoint pitch deck",
      [create("c1", "Budget", ["xlsx"], table("Budget")), create("c2", "Pitch", ["pptx"], deck("Pitch"))],
      ["Budget.xlsx", "Pitch.pptx"],
      ["Next, make the other document the user asked for (PowerPoint)."],
    ],
    [
      "Put the staff list in a spreadsheet, the minutes in a Word document and the tariffs in a PDF",
      [
        create("c1", "Staff", ["xlsx"], table("Staff")),
        create("c2", "Minutes", ["docx"], text("Minutes")),
        create("c3", "Tariffs", ["pdf"], text("Tariffs")),
      ],
      ["Staff.xlsx", "Minutes.docx", "Tariffs.pdf"],
      [
        "Next, make the other documents the user asked for (Word and PDF).",
        "Next, make the other document the user asked for (PDF).",
      ],
    ],
  ])(
    "makes every document of “%s”, each in its own format",
    async (question, steps, names, notes) => {
      const stored: string[] = [];
      backend = fakeBackend({
        document_store: (bytes, headers) => {
          const name = decodeURIComponent(headers["x-name"] ?? "");
          stored.push(name);
          return { id: `${stored.length}`.padStart(24, "0"), name, sizeBytes: (bytes as ArrayBuffer).byteLength };
        },
      });
      const model = new ScriptedModel(steps);
      const maker = pageDocumentMaker(readArguments);
      const list = new ChatList(
        () => model,
        memoryConversationStore(),
        { documents: (message, options) => maker.tools(message, options), asksForFile, setsLength },
        { passages: passageTools },
      );
      await list.ready;
      await list.send(question);

      expect(stored).toEqual(names);
      for (const [index, note] of notes.entries()) {
        const lastMessage = model.requests[index + 1]!.messages.at(-1)!;
        expect(lastMessage.content).toContain(note);
      }
      const answer = list.active!.session.entries.at(-1)!;
      expect(answer.createdFiles?.map((file) => file.name)).toEqual(names);
      // The last document asked for ends the answer: no step is asked for after it.
      expect(model.requests).toHaveLength(steps.length);
      expect(answer.content).toBe(`Made ${names.join(", ")}.`);
    },
    30_000,
  );
});
