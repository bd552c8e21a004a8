import { describe, expect, it } from "vitest";
import {
  datasetsInScope,
  emptyScope,
  inScope,
  isEmptyScope,
  knowledgeFiles,
  partlyInScope,
  scopeChips,
  scopeIds,
  scopeOf,
  scopeTitle,
  shownChips,
  suggestDataset,
  toggleAll,
  toggleFile,
  toggleItem,
} from "./chatScope";
import type { ChatSources } from "./datasets";
import { column, dataset, document, table } from "./testing/datasets";

// A workbook of two sheets; a collection of a PDF, a Word file with a table and an undescribed
// picture; a single CSV table.
const sales = dataset(1, "Sales", {
  createdAt: 100,
  tables: [
    table(11, "orders", "sales.xlsx › Orders", { rows: 1000, columns: [column("order_date", "date")] }),
    table(12, "customers", "sales.xlsx › Customers", { rows: 500, columns: [column("customer_name", "text")] }),
  ],
  models: [
    {
      id: 1,
      datasetId: 1,
      name: "Churn",
      kind: "classifier",
      target: "customers.churned",
      spec: { sql: "SELECT * FROM Customers" },
      metrics: {},
      dataVersion: 1,
      createdAt: 1,
    },
    {
      id: 2,
      datasetId: 1,
      name: "Size",
      kind: "regressor",
      target: "orders.total",
      spec: { table: "Orders" },
      metrics: {},
      dataVersion: 1,
      createdAt: 2,
    },
  ],
});
const contracts = dataset(2, "Contracts", {
  documents: [
    document(21, "lease.pdf", { pages: 4, createdAt: 300 }),
    document(22, "nda.docx", { createdAt: 200 }),
    document(24, "logo.png", { kind: "image", passages: 0, createdAt: 400 }),
  ],
  tables: [table(23, "nda_table_1", "nda.docx › Table 1")],
});
const leads = dataset(3, "Leads", { createdAt: 50, tables: [table(31, "leads", "leads.csv", { rows: 1 })] });
const all = [sales, contracts, leads];

// The tables of cases are read-only literals; the scope copies their lists.
const scope = (fields: { readonly [Key in keyof ChatSources]?: ChatSources[Key] | readonly number[] }): ChatSources =>
  ({ ...emptyScope(), ...fields }) as ChatSources;

describe("toggling the scope", () => {
  it.each([
    ["one dataset off from all", { all: true }, { kind: "dataset", id: 3 }, { datasets: [1, 2] }],
    ["a sheet off a whole workbook", { datasets: [1] }, { kind: "table", id: 11 }, { tables: [12] }],
    ["the sheet back on, merging", { tables: [12] }, { kind: "table", id: 11 }, { datasets: [1] }],
    [
      "a dataset on, taking its items",
      { tables: [12], documents: [21] },
      { kind: "dataset", id: 1 },
      { datasets: [1], documents: [21] },
    ],
    ["a one-table dataset, never merged", {}, { kind: "table", id: 31 }, { tables: [31] }],
    [
      "a document off a whole collection",
      { datasets: [2] },
      { kind: "document", id: 21 },
      { documents: [22, 24], tables: [23] },
    ],
  ] as const)("%s", (_, from, item, to) => {
    expect(toggleItem(scope(from), all, item)).toEqual(scope(to));
  });

  it("switches All knowledge, and files with all their items", () => {
    expect(toggleAll(emptyScope())).toEqual(scope({ all: true }));
    expect(toggleAll(scope({ all: true }))).toEqual(emptyScope());
    expect(
      scopeOf([
        { kind: "dataset", id: 1 },
        { kind: "table", id: 11 },
        { kind: "dataset", id: 1 },
      ]),
    ).toEqual(scope({ datasets: [1], tables: [11] }));

    const files = knowledgeFiles(all).files;
    const nda = files.find((file) => file.name === "nda.docx")!;
    const workbook = files.find((file) => file.name === "sales.xlsx")!;
    const on = toggleFile(emptyScope(), all, nda);
    expect(on).toEqual(scope({ documents: [22], tables: [23] }));
    expect(toggleFile(on, all, nda)).toEqual(emptyScope());
    // Off a whole collection: the file's items go, its siblings stay.
    expect(toggleFile(scope({ datasets: [2] }), all, nda)).toEqual(scope({ documents: [21, 24] }));
    expect(toggleFile(emptyScope(), all, workbook)).toEqual(scope({ datasets: [1] }));
    expect(isEmptyScope(toggleFile(scope({ datasets: [1] }), all, workbook))).toBe(true);
  });

  it("tells what is in scope, and what partly", () => {
    const some = scope({ datasets: [1], documents: [21] });
    expect(
      [
        { kind: "table", id: 12 },
        { kind: "document", id: 21 },
        { kind: "document", id: 22 },
        { kind: "dataset", id: 2 },
      ].map((item) => inScope(some, all, item as never)),
    ).toEqual([true, true, false, false]);
    expect(all.map((entry) => partlyInScope(some, entry))).toEqual([false, true, false]);
    expect(inScope(scope({ all: true }), all, { kind: "dataset", id: 3 })).toBe(true);
  });
});

describe("what the model may use", () => {
  it("cuts datasets and their models to the scope, and lists the ids for the backend", () => {
    const some = scope({ tables: [11], datasets: [3], documents: [22] });
    const cut = datasetsInScope(some, all);
    expect(cut.map((entry) => [entry.name, entry.tables.map((t) => t.id), entry.documents.map((d) => d.id)])).toEqual([
      ["Sales", [11], []],
      ["Contracts", [], [22]],
      ["Leads", [31], []],
    ]);
    // The churn model's SQL reads only the customers, which are out of scope.
    expect(cut[0]!.models.map((model) => model.name)).toEqual(["Size"]);
    expect(scopeIds(some, all)).toEqual({ datasets: [3], tables: [11], documents: [22] });
    expect(scopeIds(scope({ all: true }), all)).toEqual({ datasets: [1, 2, 3], tables: [], documents: [] });
  });
});

describe("files", () => {
  it("groups tables under their document or workbook, with types, details and collections", () => {
    const extra = dataset(4, "Misc", {
      createdAt: 10,
      documents: [
        document(41, "deck.pptx", { pages: 12, unit: "slides", createdAt: 20 }),
        document(42, "scan.pdf", { passages: 0, createdAt: 30 }),
      ],
      tables: [table(43, "budget", "Budget", { label: "Budget 2024", rows: 2400 })],
    });
    const { files, collections } = knowledgeFiles([...all, extra]);
    expect(
      files.map((file) => [file.key, file.name, file.type, file.detail, file.unusable, file.collection?.name]),
    ).toEqual([
      [
        "p24",
        "logo.png",
        "PNG",
        "PNG picture · not described yet",
        "Not described yet: open it to describe it",
        "Contracts",
      ],
      ["d21", "lease.pdf", "PDF", "PDF · 4 pages", undefined, "Contracts"],
      ["d22", "nda.docx", "Word", "Word · 1 table", undefined, "Contracts"],
      ["s11", "sales.xlsx", "Excel", "Excel · 2 sheets · 1,500 rows", undefined, undefined],
      ["s31", "leads.csv", "CSV", "CSV · 1 row", undefined, undefined],
      ["d42", "scan.pdf", "PDF", "PDF", "No text could be read from it", "Misc"],
      ["d41", "deck.pptx", "PowerPoint", "PowerPoint · 12 slides", undefined, "Misc"],
      ["s43", "Budget 2024", "File", "File · 2,400 rows", undefined, "Misc"],
    ]);
    expect(collections.map((entry) => entry.name)).toEqual(["Contracts", "Misc"]);
    expect(files.find((file) => file.key === "s11")!.scope).toEqual([{ kind: "dataset", id: 1 }]);
  });

  it("shows the scope as chips, the first three and a count of the others", () => {
    const chips = scopeChips(scope({ datasets: [1], tables: [23, 31], documents: [22, 21] }), all);
    expect(chips.map((chip) => chip.label)).toEqual(["sales.xlsx", "lease.pdf", "nda.docx", "leads"]);
    expect(shownChips(chips)).toMatchObject({
      shown: [{ label: "sales.xlsx" }, { label: "lease.pdf" }, { label: "nda.docx" }],
      more: { label: "+1 more", hint: "leads" },
    });
    expect(scopeTitle(scope({ all: true }), scopeChips(scope({ all: true }), all))).toBe("your knowledge base");
    expect(scopeTitle(scope({ datasets: [2] }), scopeChips(scope({ datasets: [2] }), all))).toBe("Contracts");
    expect(scopeTitle(scope({}), chips)).toBe("4 items from your knowledge base");
  });
});

describe("suggesting a dataset", () => {
  it.each([
    ["show me the orders by region", "Sales"],
    ["list every customer name we have", "Sales"],
    ["what does the lease say about pets", "Contracts"],
    ["how many deals did we close last quarter", "Sales"],
    ["what does the handbook say, according to HR", "Contracts"],
    ["hello there my friend", undefined],
  ])("%j", (question, name) => {
    expect(suggestDataset(question, all)?.name).toBe(name);
  });

  it("needs a dataset with documents for a question about documents", () => {
    expect(suggestDataset("what does the contract say", [sales, leads])).toBeUndefined();
    expect(suggestDataset("what is the total", [contracts])?.name).toBe("Contracts");
  });
});
