/** @vitest-environment happy-dom */
import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Toasts } from "../components/toasts";
import type { ChatSources, Dataset } from "./datasets";
import { KnowledgeBase } from "./knowledgeBase";
import type { FilePreview, ImportProgress, KnowledgeBaseStorage } from "./knowledgeStorage";
import { KnowledgeView } from "./KnowledgeView";
import { column, dataset, document, table } from "./testing/datasets";
import { pictureAddress, pngHeader } from "../lib/testing/pictures";

const notUsed = async (): Promise<never> => {
  throw new Error("not used here");
};

/** The knowledge-base commands answered from memory, recording the changes the page asks for. */
class Storage implements KnowledgeBaseStorage {
  data: Dataset[];
  imports: { token: string; into: number | null | undefined; name: string; sheets: unknown }[] = [];
  described: [number, number, string | null][] = [];
  forgotten: string[][] = [];
  removedTables: number[] = [];
  failImport: string | undefined;
  progress: ((progress: ImportProgress) => void) | undefined;
  nextId = 100;

  constructor(...data: Dataset[]) {
    this.data = data;
  }

  pick = notUsed;
  previewAttachment = notUsed;
  rename = notUsed;
  setLocalOnly: (id: number, on: boolean) => Promise<void> = notUsed;
  setDocumentPinned = notUsed;
  query = notUsed;
  addNote = notUsed;
  updateNote = notUsed;
  removeNote = notUsed;
  saveModel = notUsed;
  removeModel = notUsed;
  search = notUsed;
  readDocument = notUsed;
  setDocumentText = notUsed;
  removeDocument = notUsed;
  remove = notUsed;
  chatSources = notUsed;
  setChatSources = notUsed;
  pruneChats = async () => 0;

  onImportProgress(callback: (progress: ImportProgress) => void): () => void {
    this.progress = callback;
    return () => {};
  }

  async list(): Promise<Dataset[]> {
    return structuredClone(this.data);
  }

  async import(token: string, into: number | null | undefined, name: string, sheets: unknown): Promise<Dataset> {
    if (this.failImport === token) throw new Error("Pick the file again");
    this.imports.push({ token, into, name, sheets });
    let target = this.data.find((one) => one.id === into);
    if (!target) {
      target = dataset(this.nextId++, name);
      this.data.push(target);
    }
    target.documents.push(document(this.nextId++, `${token}.pdf`));
    return structuredClone(target);
  }

  async forgetPending(tokens: string[]): Promise<void> {
    this.forgotten.push(tokens);
  }

  async removeTable(tableId: number): Promise<void> {
    this.removedTables.push(tableId);
    for (const one of this.data) one.tables = one.tables.filter((kept) => kept.id !== tableId);
  }

  async describeColumn(tableId: number, position: number, description: string | null): Promise<void> {
    this.described.push([tableId, position, description]);
  }

  pictures = new Map<number, string>();

  async image(documentId: number): Promise<string> {
    const picture = this.pictures.get(documentId);
    if (picture?.startsWith("data:")) return picture;
    if (picture) throw new Error(picture);
    return pictureAddress(pngHeader(64, 64));
  }
}

function renderView(storage: Storage, incoming?: FilePreview[]) {
  const store = new KnowledgeBase(storage);
  const chats: ChatSources[] = [];
  render(
    <>
      <KnowledgeView store={store} incoming={incoming} onChat={(scope) => chats.push(scope)} />
      <Toasts />
    </>,
  );
  return { store, chats };
}

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

/** A spreadsheet dataset with one table of `rows` rows. */
const sheetData = (id: number, name: string, source = `${name}.csv`) =>
  dataset(id, name, { createdAt: id, tables: [table(id * 10, name.toLowerCase(), source, { rows: 1200 })] });

describe("the overview", () => {
  it("offers an empty card before anything is added", async () => {
    renderView(new Storage());
    expect(await screen.findByText("Your knowledge base is empty")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Chat with everything" })).toBeNull();
  });

  it("lists a one-file dataset as its file and others as collections", async () => {
    const pair = dataset(2, "Sales pack", {
      createdAt: 2,
      documents: [document(21, "terms.pdf", { createdAt: 21 })],
      tables: [table(22, "leads", "leads.csv", { rows: 1500 })],
      notes: [{ id: 1, datasetId: 2, text: "n", origin: "user", createdAt: 1, updatedAt: 1 }],
    });
    const { chats } = renderView(new Storage(sheetData(1, "Orders"), pair, dataset(3, "Nothing yet")));
    const user = userEvent.setup();
    await screen.findByText("Collections");

    const rows = screen.getAllByRole("listitem");
    const rowOf = (name: string) => rows.find((row) => within(row).queryByText(name))!;
    expect(within(rowOf("Sales pack")).getByText("2 files: 1 PDF, 1 CSV · 1 note")).toBeTruthy();
    expect(within(rowOf("Nothing yet")).getByText("Empty")).toBeTruthy();
    expect((within(rowOf("Nothing yet")).getByRole("button", { name: "Chat" }) as HTMLButtonElement).disabled).toBe(
      true,
    );
    // The one-file dataset is no collection; its file says where nothing else lives.
    expect(screen.queryByRole("checkbox", { name: "Select Orders" })).toBeNull();
    expect(within(rowOf("Orders.csv")).getByText("CSV · 1,200 rows")).toBeTruthy();
    expect(within(rowOf("leads.csv")).getByText("CSV · 1,500 rows · in Sales pack")).toBeTruthy();

    await user.click(screen.getByRole("checkbox", { name: "Select Sales pack" }));
    await user.click(screen.getByRole("checkbox", { name: "Select Orders.csv" }));
    expect(screen.getByText("2 selected")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Chat with selected" }));
    expect(chats).toEqual([{ all: false, datasets: [2, 1], documents: [], tables: [] }]);
  });

  it("offers the filter from 7 files and matches types and collections", async () => {
    const files = (count: number) => Array.from({ length: count }, (_, at) => sheetData(at + 1, `Sheet${at + 1}`));
    renderView(new Storage(...files(6)));
    await screen.findByText("Spreadsheets");
    expect(screen.queryByRole("searchbox")).toBeNull();
    cleanup();

    const report = dataset(20, "Board papers", {
      documents: [document(21, "q1 report.pdf"), document(22, "minutes.docx")],
    });
    renderView(new Storage(...files(5), report));
    const user = userEvent.setup();
    const filter = await screen.findByRole("searchbox", { name: "Find a file, type or collection" });
    const shownNames = () => screen.queryAllByRole("listitem").map((row) => row.querySelector("strong")?.textContent);

    const cases: [typed: string, shown: string[]][] = [
      ["csv", ["Sheet5.csv", "Sheet4.csv", "Sheet3.csv", "Sheet2.csv", "Sheet1.csv"]],
      ["  WORD ", ["Board papers", "minutes.docx"]],
      ["board", ["Board papers", "minutes.docx", "q1 report.pdf"]],
    ];
    for (const [typed, shown] of cases) {
      await user.clear(filter);
      await user.type(filter, typed);
      expect(shownNames()).toEqual(shown);
    }
    await user.clear(filter);
    await user.type(filter, "zebra");
    expect(screen.getByText("Nothing matches “zebra”.")).toBeTruthy();
  });
});

// ---- adding files ----------------------------------------------------------------------------------

function sheet(index: number, label: string, fields: Record<string, unknown> = {}) {
  return {
    index,
    label,
    headerRow: 1,
    columns: [
      { label: "Amount", kind: "money", unreadable: 3 },
      { label: "Day", kind: "date", unreadable: 0 },
    ],
    sample: Array.from({ length: 12 }, (_, row) => [`${row}`, "05/03/2024"]),
    rows: 10,
    skipped: 0,
    dayFirst: true,
    ...fields,
  };
}

function preview(token: string, name: string, kind: string, fields: Record<string, unknown> = {}): FilePreview {
  return { token, name, kind, sheets: [], document: null, image: null, error: null, ...fields };
}

const pdf = (token: string, name: string, sheets: unknown[] = []) =>
  preview(token, name, "document", {
    document: { pages: 3, unit: "pages", chars: 900, passages: 2, snippet: "Terms and conditions" },
    sheets,
  });

describe("the add-files screen", () => {
  it("chains every file into the dataset the first import made", async () => {
    const storage = new Storage();
    const incoming = [
      preview("t1", "sales_2024-q1.csv", "table", { sheets: [sheet(0, "sales")] }),
      preview("bad", "broken.xlsx", "table", { error: "The file is not a spreadsheet" }),
      pdf("t2", "terms.pdf"),
      preview("t3", "logo.png", "image", { image: "data:image/png;base64,AAAA" }),
    ];
    renderView(storage, incoming);
    const user = userEvent.setup();

    expect(await screen.findByText("broken.xlsx: The file is not a spreadsheet")).toBeTruthy();
    expect((screen.getByRole("textbox", { name: "Dataset name" }) as HTMLInputElement).value).toBe("sales 2024 q1");
    expect(screen.getByText("Document · 3 pages · 2 passages to search")).toBeTruthy();
    // Only the first 8 sample rows are shown.
    expect(screen.getAllByText("05/03/2024")).toHaveLength(8);
    await user.click(screen.getByRole("button", { name: "Add 10 rows and 2 documents and pictures" }));

    await screen.findByRole("heading", { name: "sales 2024 q1" });
    expect(storage.imports.map(({ token, into }) => [token, into])).toEqual([
      ["t1", null],
      ["t2", 100],
      ["t3", 100],
    ]);
    expect(storage.imports[0]!.sheets).toEqual([{ index: 0, include: true, label: "sales", kinds: ["money", "date"] }]);
  });

  it("offers the include checkbox only for documents and files of several sheets", async () => {
    const storage = new Storage();
    renderView(storage, [
      preview("one", "single.csv", "table", { sheets: [sheet(0, "only")] }),
      preview("two", "book.xlsx", "table", { sheets: [sheet(0, "Jan"), sheet(1, "Feb")] }),
      pdf("doc", "report.pdf", [sheet(0, "Table 1")]),
    ]);
    const user = userEvent.setup();
    await screen.findByText("single.csv");

    const boxes = screen.getAllByRole("checkbox").map((box) => box.closest("label")?.textContent?.trim());
    expect(boxes).toEqual(["Import “Jan”", "Import “Feb”", "Also as a table: “Table 1”"]);
    expect(screen.getByText(/ · 1 table found \(below\)$/)).toBeTruthy();

    await user.click(screen.getByRole("checkbox", { name: "Import “Feb”" }));
    await user.click(screen.getByRole("button", { name: "Add 30 rows and 1 document and picture" }));
    await screen.findByRole("heading", { name: "single" });
    expect(storage.imports[1]!.sheets).toMatchObject([
      { index: 0, include: true },
      { index: 1, include: false },
    ]);
  });

  it("hides the unreadable count once the type is changed, and sends the chosen kinds and date order", async () => {
    const storage = new Storage();
    renderView(storage, [preview("t1", "money.csv", "table", { sheets: [sheet(0, "money")] })]);
    const user = userEvent.setup();
    expect(await screen.findByText("3 unreadable")).toBeTruthy();

    await user.selectOptions(screen.getByRole("combobox", { name: "Type of Amount" }), "Text");
    expect(screen.queryByText("3 unreadable")).toBeNull();
    await user.selectOptions(
      screen.getByRole("combobox", { name: "Dates like 05/03/2024 are" }),
      "May 3 (month first)",
    );
    await user.click(screen.getByRole("button", { name: "Add 10 rows" }));
    await screen.findByRole("heading", { name: "money" });
    expect(storage.imports[0]!.sheets).toEqual([
      { index: 0, include: true, label: "money", kinds: ["text", "date"], dayFirst: false },
    ]);
  });

  it("keeps the previews after a failure and carries on where it stopped", async () => {
    const storage = new Storage();
    storage.failImport = "t2";
    renderView(storage, [pdf("t1", "a.pdf"), pdf("t2", "b.pdf")]);
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Add 2 documents and pictures" }));

    expect((await screen.findByRole("alert")).textContent).toBe("Couldn't import: pick the file again.");
    expect(screen.getByText("b.pdf")).toBeTruthy();
    storage.failImport = undefined;
    await user.click(screen.getByRole("button", { name: "Add 2 documents and pictures" }));
    await screen.findByRole("heading", { name: "a" });
    expect(storage.imports.map(({ token, into }) => [token, into])).toEqual([
      ["t1", null],
      ["t2", 100],
    ]);
  });

  it("forgets every token on cancel", async () => {
    const storage = new Storage();
    renderView(storage, [pdf("t1", "a.pdf"), preview("t2", "bad.csv", "table", { error: "Unreadable" })]);
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Cancel" }));
    expect(await screen.findByText("Your knowledge base is empty")).toBeTruthy();
    expect(storage.forgotten).toEqual([["t1", "t2"]]);
  });
});

// ---- a dataset ---------------------------------------------------------------------------------------

/** Shows the only dataset of the storage on its own screen. */
async function openDataset(storage: Storage, name: string) {
  const user = userEvent.setup();
  const view = renderView(storage);
  const open = await waitFor(() => {
    const button = document_().querySelector<HTMLButtonElement>(".kb-open");
    if (!button) throw new Error("nothing listed yet");
    return button;
  });
  await user.click(open);
  await screen.findByRole("heading", { name });
  return { user, ...view };
}

const document_ = () => globalThis.document;

describe("the dataset screen", () => {
  it("says what cloud models are sent in each state of the local-only switch", async () => {
    const storage = new Storage(dataset(1, "Leads"));
    storage.setLocalOnly = async (id: number, on: boolean) => {
      for (const one of storage.data) if (one.id === id) one.localOnly = on;
    };
    const { user } = await openDataset(storage, "Leads");
    const toggle = screen.getByRole("checkbox", { name: /Local models only/ });
    const sentence = () => toggle.closest("label")?.textContent ?? "";

    // Off by default: the cloud model is sent what the question needs, and the sentence says so.
    expect((toggle as HTMLInputElement).checked).toBe(false);
    expect(sentence()).toContain("are sent the passages and table values");
    expect(sentence()).not.toContain("never see this data");

    await user.click(toggle);
    await waitFor(() => expect(sentence()).toContain("never see this data, not even query results"));
    expect(sentence()).not.toContain("are sent");
  });

  it("saves a column meaning only when it changed, and a cleared one as none", async () => {
    const leads = table(5, "leads", "leads.csv", {
      columns: [column("amount", "money", { description: "Before tax" }), column("region", "text")],
    });
    const storage = new Storage(dataset(1, "Leads", { tables: [leads], notes: [] }));
    const { user } = await openDataset(storage, "Leads");
    await user.click(screen.getByRole("tab", { name: "Contents" }));

    const amount = screen.getByRole("textbox", { name: "What amount means" });
    await user.type(amount, "   {Enter}");
    expect(storage.described).toEqual([]);
    await user.clear(amount);
    await user.tab();
    await waitFor(() => expect(storage.described).toEqual([[5, 0, null]]));
  });

  it("marks a model trained on older data", async () => {
    const model = (id: number, dataVersion: number) => ({
      id,
      datasetId: 1,
      name: `Model ${id}`,
      kind: "classifier",
      target: "won",
      spec: { table: "leads" },
      metrics: {
        summary: "Right 8 times in 10",
        method: "Boosted trees",
        drivers: [{ column: "region", weight: 0.614 }],
      },
      dataVersion,
      createdAt: Date.UTC(2024, 2, 5),
    });
    const storage = new Storage(
      dataset(1, "Leads", { version: 3, tables: [table(5, "leads", "leads.csv")], models: [model(1, 2), model(2, 3)] }),
    );
    const { user } = await openDataset(storage, "Leads");
    await user.click(screen.getByRole("tab", { name: "Models (2)" }));

    const cards = screen.getAllByRole("heading", { level: 3 }).map((heading) => heading.closest("section")!);
    expect(within(cards[0]!).getByText("Data changed: retrain")).toBeTruthy();
    expect(within(cards[1]!).queryByText("Data changed: retrain")).toBeNull();
    expect(within(cards[0]!).getByText("What matters most: region 61%")).toBeTruthy();
    expect(within(cards[0]!).getByText(/^Yes \/ no prediction · won · trained .* · Boosted trees$/)).toBeTruthy();
  });

  it("shows a picture's name and why instead of a picture too costly to draw", async () => {
    renderView(new Storage(), [
      preview("t1", "tiny.png", "image", { image: pictureAddress(pngHeader(640, 480)) }),
      preview("t2", "huge.png", "image", { image: pictureAddress(pngHeader(16384, 16384)) }),
      preview("t3", "scans.jpg", "image", {
        imageNote: "This image takes too long to open (7000 × 7000 pixels drawn in 10000 passes).",
      }),
    ]);
    expect(await screen.findByRole("img", { name: "tiny.png" })).toBeTruthy();
    expect(screen.getAllByRole("img")).toHaveLength(1);
    expect(screen.getAllByRole("note").map((note) => note.textContent)).toEqual([
      "huge.png This image is too big to open (16384 × 16384 pixels).",
      "scans.jpg This image takes too long to open (7000 × 7000 pixels drawn in 10000 passes).",
    ]);
    cleanup();

    // The dataset page: a hostile picture from the store, and one the backend refused to send.
    const storage = new Storage(
      dataset(1, "Pictures", {
        documents: [document(7, "wide.bmp", { kind: "image" }), document(8, "many.gif", { kind: "image" })],
      }),
    );
    storage.pictures.set(7, pictureAddress(pngHeader(16384, 16384)));
    storage.pictures.set(8, "This animation is too big to open (7000 × 7000 pixels, 2 frames).");
    const { user } = await openDataset(storage, "Pictures");
    await user.click(screen.getByRole("tab", { name: "Contents" }));
    await waitFor(() =>
      expect(screen.getAllByRole("note").map((note) => note.textContent)).toEqual([
        "wide.bmp This image is too big to open (16384 × 16384 pixels).",
        "many.gif This animation is too big to open (7000 × 7000 pixels, 2 frames).",
      ]),
    );
    expect(screen.queryAllByRole("img")).toHaveLength(0);
  });

  it("shows the ellipsis after a picture description of 240 characters", async () => {
    const cases: [length: number, ellipsis: boolean][] = [
      [239, false],
      [240, true],
    ];
    for (const [length, ellipsis] of cases) {
      const picture = document(7, "chart.png", { kind: "image", described: true, preview: "x".repeat(length) });
      const { user } = await openDataset(new Storage(dataset(1, "Pictures", { documents: [picture] })), "Pictures");
      await user.click(screen.getByRole("tab", { name: "Contents" }));
      const text = screen.getByText(/^x+/).textContent!;
      expect(text.endsWith(" …")).toBe(ellipsis);
      cleanup();
    }
  });

  it("opens on the questions when there are no notes, and asks before deleting a table", async () => {
    const storage = new Storage(
      dataset(1, "Leads", {
        tables: [table(5, "leads", "leads.csv"), table(6, "owners", "owners.csv")],
      }),
    );
    const confirm = vi.fn(() => true);
    vi.stubGlobal("confirm", confirm);
    const { user, chats } = await openDataset(storage, "Leads");

    expect(screen.getByRole("tab", { name: "What the AI knows (2 to answer)" }).getAttribute("aria-selected")).toBe(
      "true",
    );
    await user.click(screen.getByRole("button", { name: "Chat with this collection" }));
    expect(chats).toEqual([{ all: false, datasets: [1], documents: [], tables: [] }]);

    await user.click(screen.getByRole("tab", { name: "Contents" }));
    await user.click(screen.getByRole("button", { name: "Delete table owners" }));
    expect(confirm).toHaveBeenCalledWith("Delete the table “owners”? Its rows are removed from this computer.");
    await waitFor(() => expect(screen.queryByRole("button", { name: "Delete table owners" })).toBeNull());
    expect(storage.removedTables).toEqual([6]);
    expect(screen.getByRole("button", { name: "Chat with it" })).toBeTruthy();
  });
});
