import { beforeAll, describe, expect, it } from "vitest";
import type { ToolContext } from "../../chat";
import { StoppedError } from "../../lib/stop";
import { makeFiles } from "../maker/make";
import { parse, pictureIds } from "../parse";
import { readFontsFromDisk } from "../testing/fonts";
import {
  DocumentMaker,
  documentRequest,
  NOTHING_TO_MAKE,
  pngSize,
  SET_LENGTH_REFUSAL,
  type MakerServices,
} from "./documentTools";
import { chooseFile, EditToolSet, keptFiles } from "./editTools";
import { pngHeader } from "../../lib/testing/pictures";

// The chat engine's tolerant reader, as far as these calls need it.
const readArguments = (text: string) => {
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null ? (value as Record<string, unknown>) : undefined;
  } catch {
    return undefined;
  }
};

const png = (width: number, height: number): Uint8Array => pngHeader(width, height);

const PICTURE = "aaaaaaaaaaaaaaaaaaaaaaaa";

/** The maker with the real file writers; the backend's folder and picture store are a map here. */
function maker(services: Partial<MakerServices> = {}) {
  const stored: { name: string; bytes: Uint8Array }[] = [];
  const discarded: string[] = [];
  const documents = new DocumentMaker(
    {
      makeFiles: (markdown, formats, style, title, theme, pictures) =>
        makeFiles(markdown, formats, style, title, theme, pictures),
      pictureIds: async (markdown) => {
        const model = parse(markdown);
        return { ids: pictureIds(model), droppedImages: model.droppedImages ?? 0 };
      },
      readPicture: async (id) => (id === PICTURE ? png(2, 1) : undefined),
      store: async (name, bytes) => {
        stored.push({ name, bytes });
        return { id: `id${stored.length}`, name, sizeBytes: bytes.length };
      },
      discard: async (ids) => {
        discarded.push(...ids);
      },
      language: () => "en-US",
      ...services,
    },
    readArguments,
  );
  return { documents, stored, discarded };
}

const context = (): ToolContext => ({
  signal: new AbortController().signal,
  firstSource: 1,
  progress: () => {},
  write: async () => "",
});

const call = (args: object, name = "create_document") => ({ id: "c1", name, arguments: JSON.stringify(args) });

beforeAll(() => readFontsFromDisk());

describe("the document request", () => {
  const defaults = { paper: "A4" as const, onePage: false };
  it.each([
    [
      "the model's formats stand over the question's",
      { formats: ["xlsx"] },
      "Make an Excel budget and a PowerPoint pitch deck",
      defaults,
      { formats: ["xlsx"] },
    ],
    [
      "a format only the model named is still made",
      { formats: ["pdf", "docx"] },
      "Make my packing list in PDF",
      defaults,
      { formats: ["pdf", "docx"] },
    ],
    [
      "the question alone decides without an argument",
      {},
      "Make my packing list in PDF and Word",
      defaults,
      { formats: ["pdf", "docx"] },
    ],
    ["unknown formats fall back to pdf", { formats: ["odt"] }, "", defaults, { formats: ["pdf"] }],
    [
      "one of two documents keeps the model's format",
      { formats: ["xlsx"] },
      "Make an Excel spreadsheet of the sales and a slide deck of the roadmap",
      defaults,
      { formats: ["xlsx"] },
    ],
    [
      "one of two documents without formats takes the first asked",
      {},
      "Make an Excel spreadsheet of the sales and a slide deck of the roadmap",
      defaults,
      { formats: ["xlsx"] },
    ],
    [
      "the next document takes the format no call has made",
      {},
      "Make an Excel spreadsheet of the sales and a slide deck of the roadmap",
      { ...defaults, made: { documents: 1, formats: ["xlsx"] } },
      { formats: ["pptx"] },
    ],
    [
      "the next of three documents takes its own format",
      {},
      "Put the staff list in a spreadsheet, the minutes in a Word document and the tariffs in a PDF",
      { ...defaults, made: { documents: 1, formats: ["xlsx"] } },
      { formats: ["docx"] },
    ],
    [
      "a PDF asked beside a deck is left to its own call",
      { formats: ["pptx", "pdf"] },
      "Make a PowerPoint pitch deck and a PDF one-pager",
      defaults,
      { formats: ["pptx"] },
    ],
    [
      "a PDF of the slides when it is asked for",
      { formats: ["pptx", "pdf"] },
      "a presentation about our year as PowerPoint and PDF",
      defaults,
      { formats: ["pdf", "pptx"] },
    ],
    [
      "a second call of one answer is another document",
      { formats: ["docx"] },
      "a pdf and a word doc please",
      { ...defaults, made: { documents: 1, formats: ["pdf"] } },
      { formats: ["docx"] },
    ],
    [
      "a report numbers its pages",
      { template: "report" },
      "",
      defaults,
      { style: { template: "report", pageNumbers: true } },
    ],
    [
      "unless told not to",
      { template: "report", page_numbers: false },
      "",
      defaults,
      { style: { pageNumbers: false } },
    ],
    [
      "page numbers asked in words",
      { template: "letter" },
      "add page numbers",
      defaults,
      { style: { pageNumbers: true } },
    ],
    [
      "a two-page resume stays off one page",
      {},
      "a two-page resume",
      { paper: "A4", onePage: true },
      { style: { onePage: false } },
    ],
    ["the offered one page holds", {}, "redo it", { paper: "A4", onePage: true }, { style: { onePage: true } }],
    ["letter size in words", { paper: "A4" }, "on letter-size paper", defaults, { style: { paper: "Letter" } }],
    ["the region's paper", {}, "", { paper: "Letter", onePage: false }, { style: { paper: "Letter" } }],
    ["landscape unless refused", { landscape: false }, "in landscape", defaults, { style: { landscape: false } }],
    ["serif unless sans follows", {}, "serif headings, sans body", defaults, { style: { font: "sans" } }],
    ["accents by name", { accent: "Navy" }, "", defaults, { style: { accent: "#1f3a5f" } }],
    ["a dark deck", {}, "dark theme slides", defaults, { slideTheme: "dark" }],
    ["a blank title", { title: "  " }, "", defaults, { title: "Document" }],
  ] as const)("%s", (_name, args, question, context, expected) => {
    expect(documentRequest(args, question, context)).toMatchObject(expected);
  });
});

describe("create_document", () => {
  it.each([
    ["another tool", call({}, "make_pdf"), "", 'There is no tool named "make_pdf".'],
    ["a set length", call({ title: "T", content: "Hi" }), "write it in 200 words", SET_LENGTH_REFUSAL],
    ["nothing to make", call({ title: "T", content: "  ", outline: [{ title: "Thanks" }] }), "", NOTHING_TO_MAKE],
  ])("refuses %s", (_name, toolCall, question, refusal) => {
    const tools = maker().documents.tools(question, { onePage: false });
    expect(tools.describe(toolCall)).toEqual({ refuse: refusal });
  });

  it("names the file and its formats in its steps", () => {
    const tools = maker().documents.tools("", { onePage: false });
    expect(tools.describe(call({ title: "Budget", content: "x", formats: ["pdf", "xlsx"] }))).toEqual({
      go: "Made “Budget” (PDF and Excel)",
      doing: "Making “Budget” (PDF and Excel)",
    });
    const every = call({ title: "Budget", content: "x", formats: ["pdf", "docx", "xlsx", "csv", "pptx"] });
    expect(tools.describe(every)).toMatchObject({ go: "Made “Budget” (PDF, Word, Excel, CSV and PowerPoint)" });
  });

  it("stores every file and ends the answer", async () => {
    const { documents, stored } = maker();
    const content = "# Budget\n\n| Item | Cost |\n|---|---|\n| Rent | $1,200 |\n";
    const result = await documents
      .tools("", { onePage: false })
      .run(call({ title: "Budget", content, formats: ["pdf", "xlsx"] }), context());
    expect(result.content).toBe("Made Budget.pdf, Budget.xlsx; the user sees them as files to open or save.");
    expect(result.final).toBe(true);
    expect(stored.map((file) => file.name)).toEqual(["Budget.pdf", "Budget.xlsx"]);
    expect(result.files).toEqual([
      { id: "id1", name: "Budget.pdf", format: "pdf", sizeBytes: stored[0]!.bytes.length, pages: 1, source: content },
      { id: "id2", name: "Budget.xlsx", format: "xlsx", sizeBytes: stored[1]!.bytes.length },
    ]);
  });

  it("reports missing pictures and left-out links, and the loop goes on", async () => {
    const { documents } = maker();
    const content = [
      "# Deck",
      `![Chart](picture:${PICTURE})`,
      "![Gone](picture:bbbbbbbbbbbbbbbbbbbbbbbb)",
      "![Web](https://example.com/a.png)",
      "| A |\n|---|\n| 1 |",
    ].join("\n\n");
    const result = await documents
      .tools("", { onePage: false })
      .run(call({ title: "Deck", content, formats: ["docx", "csv"] }), context());
    expect(result.final).toBeUndefined();
    expect(result.content).toBe(
      "Made Deck.docx, Deck.csv; the user sees them as files to open or save. But: " +
        "One picture was not found, so it is missing from the document. " +
        "One image link was left out: only pictures made in this chat can be placed, with ![caption](picture:<id>) on its own line. " +
        "Pictures are placed in PDF, Word and presentation files, not in spreadsheets. Tell the user, briefly.",
    );
    expect(result.files!.every((file) => file.problems?.length === 3)).toBe(true);
  });

  it("writes an outline group by group, falling back where a step gives nothing", async () => {
    const { documents, stored } = maker();
    const prompts: string[] = [];
    const notes: unknown[] = [];
    const outline = ["Costs", "Sales", "Plans"].map((title) => ({ title, points: [`${title} rose`] }));
    const result = await documents
      .tools("", { onePage: false })
      .run(call({ title: "Review", outline, formats: ["docx"] }), {
        ...context(),
        progress: (update) => notes.push(update.note),
        write: async (prompt) => {
          prompts.push(prompt);
          if (prompt.includes('"Sales"')) throw new Error("the model failed");
          return prompt.includes('"Costs"') ? "## Costs\nThey rose by a third." : "";
        },
      });
    expect(notes).toEqual(["Writing sections: 1 of 3…", "Writing sections: 2 of 3…", "Writing sections: 3 of 3…"]);
    expect(prompts).toHaveLength(3);
    expect(result.files![0]!.source).toBe(
      "# Review\n\n## Costs\nThey rose by a third.\n\n## Sales\n- Sales rose\n\n## Plans\n- Plans rose",
    );
    expect(stored.map((file) => file.name)).toEqual(["Review.docx"]);
  });
});

describe("a stop while the document is made", () => {
  const content = "# Budget\n\n| Item | Cost |\n|---|---|\n| Rent | $1,200 |\n";
  const budget = call({ title: "Budget", content, formats: ["pdf", "xlsx"] });
  const outlined = call({ title: "Review", outline: [{ title: "Costs" }, { title: "Sales" }], formats: ["docx"] });

  it.each([
    ["while the files are made", budget, "make", [], []],
    ["while the first file is stored", budget, "store", ["Budget.pdf"], ["id1"]],
    ["while an outline is written", outlined, "write", [], []],
  ] as const)("%s stores nothing", async (_when, toolCall, stage, stored, discarded) => {
    const stop = new AbortController();
    const names: string[] = [];
    const { documents, discarded: removed } = maker({
      makeFiles: async (...args) => {
        if (stage === "make") stop.abort();
        return makeFiles(...args);
      },
      store: async (name, bytes) => {
        if (stage === "store") stop.abort();
        names.push(name);
        return { id: `id${names.length}`, name, sizeBytes: bytes.length };
      },
    });
    const running = documents.tools("", { onePage: false }).run(toolCall, {
      ...context(),
      signal: stop.signal,
      write: async () => {
        if (stage === "write") stop.abort();
        return "## Costs\nThey rose.";
      },
    });
    await expect(running).rejects.toBeInstanceOf(StoppedError);
    expect(names).toEqual(stored);
    expect(removed).toEqual(discarded);
  });
});

describe("pngSize", () => {
  it.each([
    [png(640, 480), { width: 640, height: 480 }],
    [png(0, 480), undefined],
    [png(640, 480).slice(0, 23), undefined],
    [new Uint8Array(24), undefined],
  ])("%#", (bytes, size) => {
    expect(pngSize(bytes)).toEqual(size);
  });
});

describe("edit_file", () => {
  const files = keptFiles([
    { name: "budget.xlsx", kind: "text", fileId: "old" },
    { name: "notes.txt", kind: "text", fileId: "n" },
    { name: "Resume_2024.docx", kind: "text", fileId: "r" },
    { name: "scan.pdf", kind: "text" },
    { name: "budget.xlsx", kind: "text", fileId: "new" },
  ]);

  it("keeps the newer of two files of one name, last", () => {
    expect(files).toEqual([
      { name: "Resume_2024.docx", fileId: "r", format: "docx" },
      { name: "budget.xlsx", fileId: "new", format: "xlsx" },
    ]);
  });

  it.each([
    ["resume", "Resume_2024.docx"],
    [" BUDGET.XLSX ", "budget.xlsx"],
    ["the budget file", "budget.xlsx"],
    [undefined, "budget.xlsx"],
    ["invoice", undefined],
  ])("picks %j", (name, picked) => {
    expect(chooseFile(files, name)?.name).toBe(picked);
  });

  const tools = new EditToolSet(
    files,
    "send it as a pdf",
    async (request) => [{ id: "e1", name: request.file.name, changes: ["B2 set"], problems: ["C9 is not a cell"] }],
    readArguments,
  );

  it.each([
    [
      call({ file: "invoice" }, "edit_file"),
      { refuse: "No attached file is called that. Files you can edit: Resume_2024.docx, budget.xlsx." },
    ],
    [call({ file: "budget" }, "edit_file"), { go: "Edited “budget.xlsx” (PDF)", doing: "Editing “budget.xlsx” (PDF)" }],
    [
      call({ file: "resume", formats: [] }, "edit_file"),
      { go: "Edited “Resume_2024.docx” (PDF)", doing: "Editing “Resume_2024.docx” (PDF)" },
    ],
  ])("describes %#", (toolCall, decision) => {
    expect(tools.describe(toolCall)).toEqual(decision);
  });

  it.each([
    ["Resume_2024.docx", 'edit_file needs "content": the whole updated document.'],
    ["budget.xlsx", "edit_file needs at least one change: replace, insert_after, cells or add_rows."],
  ])("refuses an empty edit of %s", (file, refusal) => {
    const plain = new EditToolSet(files, "change it", async () => [], readArguments);
    expect(plain.describe(call({ file }, "edit_file"))).toEqual({ refuse: refusal });
  });

  it("answers the changes and what was not done", async () => {
    const result = await tools.run(call({ file: "budget", cells: [{ cell: "B2", value: 5 }] }, "edit_file"), context());
    expect(result).toMatchObject({ content: "Made budget.xlsx: B2 set. Not done: C9 is not a cell.", final: true });
    const failing = new EditToolSet(files, "", async () => [{ id: "", problems: ["no such cell"] }], readArguments);
    await expect(failing.run(call({ cells: [{ cell: "Z1", value: "1" }] }, "edit_file"), context())).rejects.toThrow(
      "no such cell",
    );
  });
});
