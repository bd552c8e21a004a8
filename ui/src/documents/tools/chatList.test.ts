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

  it("makes both documents of a message that asks for two, each in its own format", async () => {
    const stored: string[] = [];
    backend = fakeBackend({
      document_store: (bytes, headers) => {
        const name = decodeURIComponent(headers["x-name"] ?? "");
        stored.push(name);
        return { id: `${stored.length}`.padStart(24, "0"), name, sizeBytes: (bytes as ArrayBuffer).byteLength };
      },
    });
    const create = (id: string, title: string, formats: string[], content: string) => ({
      calls: [{ id, name: "create_document", arguments: JSON.stringify({ title, formats, content }) }],
    });
    const model = new ScriptedModel([
      create(
        "call-1",
        "Sales 2026",
        ["xlsx"],
        "# Sales 2026\n\n## Sales\n\n| Region | Revenue |\n|---|---|\n| South | 44,380 |",
      ),
      create("call-2", "Roadmap", ["pptx"], "# Roadmap\n\n## Next quarter\n\n- Ship the app\n\n## Thank you"),
    ]);
    const maker = pageDocumentMaker(readArguments);
    const list = new ChatList(
      () => model,
      memoryConversationStore(),
      { documents: (message, options) => maker.tools(message, options), asksForFile, setsLength },
      { passages: passageTools },
    );
    await list.ready;
    await list.send("Make an Excel spreadsheet of the sales and a slide deck of the roadmap");

    expect(stored).toEqual(["Sales 2026.xlsx", "Roadmap.pptx"]);
    expect(JSON.stringify(model.requests[1]!.messages)).toContain(
      "Next, make the other document the user asked for (PowerPoint).",
    );
    const answer = list.active!.session.entries.at(-1)!;
    expect(answer.createdFiles?.map((file) => file.name)).toEqual(["Sales 2026.xlsx", "Roadmap.pptx"]);
    // The second document was the last asked for: its result ends the answer.
    expect(model.requests).toHaveLength(2);
    expect(answer.content).toBe("Made Sales 2026.xlsx, Roadmap.pptx.");
  }, 30_000);
});
