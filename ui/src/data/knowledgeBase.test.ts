import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend, type FakeBackend } from "../chat/testing/backend";
import { emptyScope } from "./chatScope";
import type { DocumentPart, ModelToSave, PassageHit, QueryResult } from "./dataAgent";
import type { ChatSources, DataNote, Dataset, SavedModel } from "./datasets";
import { KnowledgeBase, NOT_IN_CHAT } from "./knowledgeBase";
import {
  backendKnowledgeStorage,
  browserKnowledgeStorage,
  DESKTOP_ONLY,
  type ImportProgress,
  type KnowledgeBaseStorage,
} from "./knowledgeStorage";
import { CANNOT_SEE, DESCRIBE_REQUEST, NO_MODEL, pictureDescriber, type DescribingModel } from "./pictureDescriber";
import { column, dataset, document, table } from "./testing/datasets";

// ---- a storage double over the backend's records ----------------------------------------------------

const notUsed = async (): Promise<never> => {
  throw new Error("not used here");
};

/** The knowledge-base commands answered from memory, recording what the store asked. */
class Storage implements KnowledgeBaseStorage {
  data: Dataset[];
  scopes = new Map<string, ChatSources>();
  texts = new Map<number, string[]>();
  lists = 0;
  reads: number[] = [];
  described: [number, string][] = [];
  scopeWrites: [string, ChatSources][] = [];
  pruned: string[][] = [];
  /** Holds chatSources answers until released. */
  scopeGate: Promise<void> | undefined;
  imported: Dataset | undefined;
  progress: ((progress: ImportProgress) => void) | undefined;

  constructor(...data: Dataset[]) {
    this.data = data;
  }

  pick = notUsed;
  previewAttachment = notUsed;
  rename = notUsed;
  setLocalOnly = notUsed;
  setDocumentPinned = notUsed;
  describeColumn = notUsed;
  updateNote = notUsed;
  removeNote = notUsed;
  removeModel = notUsed;
  removeDocument = notUsed;
  forgetPending = notUsed;

  async import(): Promise<Dataset> {
    this.progress?.({ token: "t1", rows: 40 });
    this.data.push(this.imported!);
    return this.imported!;
  }

  onImportProgress(callback: (progress: ImportProgress) => void): () => void {
    this.progress = callback;
    return () => {};
  }

  async list(): Promise<Dataset[]> {
    this.lists += 1;
    return structuredClone(this.data);
  }

  async remove(id: number): Promise<void> {
    this.data = this.data.filter((one) => one.id !== id);
  }

  async removeTable(tableId: number): Promise<void> {
    for (const one of this.data) one.tables = one.tables.filter((kept) => kept.id !== tableId);
  }

  queries: [string, number[], number, number[] | undefined][] = [];
  answers = new Map<string, QueryResult>();
  async query(sql: string, datasetIds: number[], maxRows: number, tableIds?: number[]): Promise<QueryResult> {
    this.queries.push([sql, datasetIds, maxRows, tableIds]);
    const answer = this.answers.get(sql);
    if (!answer) throw new Error(`no such table: ${sql}`);
    return answer;
  }

  async addNote(datasetId: number, text: string, origin: "user" | "model", restoreId?: number): Promise<DataNote> {
    const note: DataNote = { id: restoreId ?? 50, datasetId, text, origin, createdAt: 0, updatedAt: 0 };
    this.data.find((one) => one.id === datasetId)!.notes.push(note);
    return note;
  }

  async pruneChats(keep: string[]): Promise<number> {
    this.pruned.push(keep);
    return 0;
  }

  saved: ModelToSave[] = [];
  async saveModel(model: ModelToSave): Promise<SavedModel> {
    this.saved.push(model);
    return { id: 70, dataVersion: 1, createdAt: 0, ...model };
  }

  async chatSources(conversationId: string): Promise<ChatSources> {
    const answer = this.scopes.get(conversationId) ?? emptyScope();
    await this.scopeGate;
    return answer;
  }

  async setChatSources(conversationId: string, sources: ChatSources): Promise<void> {
    this.scopeWrites.push([conversationId, sources]);
    this.scopes.set(conversationId, sources);
  }

  async search(): Promise<PassageHit[]> {
    return [];
  }

  async readDocument(documentId: number, from: number, limit: number): Promise<DocumentPart> {
    this.reads.push(documentId);
    const texts = this.texts.get(documentId) ?? [];
    const passages = texts.slice(from, from + limit).map((text) => ({
      documentId,
      document: `Document ${documentId}`,
      page: null,
      unit: null,
      text,
    }));
    return { passages, total: texts.length };
  }

  async image(documentId: number): Promise<string> {
    return `data:image/png;base64,${documentId}`;
  }

  async setDocumentText(documentId: number, text: string): Promise<void> {
    this.described.push([documentId, text]);
    for (const one of this.data) {
      for (const kept of one.documents)
        if (kept.id === documentId) Object.assign(kept, { described: true, passages: 1 });
    }
  }
}

const everything: ChatSources = { all: true, datasets: [], documents: [], tables: [] };
const only = (ids: Partial<ChatSources>): ChatSources => ({ ...emptyScope(), ...ids });

function request(cloud: boolean, contextTokens = 8192) {
  return { cloud, contextTokens, hasExternalContent: () => false, earlier: [] };
}

function sales(fields: Partial<Dataset> = {}): Dataset {
  return dataset(1, "Sales", {
    tables: [
      table(1, "orders", "orders.csv", { columns: [column("amount", "money")] }),
      table(2, "leads", "leads.csv", { columns: [column("status", "text")] }),
    ],
    ...fields,
  });
}

function payroll(): Dataset {
  return dataset(2, "Payroll", {
    localOnly: true,
    tables: [table(3, "salaries", "salaries.csv", { columns: [column("pay", "money")] })],
  });
}

// ---- the store ------------------------------------------------------------------------------------------

describe("the knowledge context of an answer", () => {
  it.each([
    ["a cloud model", true, { tools: false, blocked: ["Payroll"], prompt: "" }],
    ["the model on this computer", false, { tools: true, blocked: [], prompt: "Dataset “Payroll”:" }],
  ])("over local-only data, with %s", async (_, cloud, expected) => {
    const storage = new Storage(payroll());
    storage.scopes.set("c1", only({ datasets: [2] }));
    const context = await new KnowledgeBase(storage).forRequest("c1", request(cloud));
    expect(context?.blocked).toEqual(expected.blocked);
    expect(context?.tools !== undefined).toBe(expected.tools);
    if (expected.prompt === "") expect(context?.prompt).toBe("");
    else expect(context?.prompt).toContain(expected.prompt);
  });

  it("leaves out a cloud model's local-only datasets and gives the others with tools over their ids", async () => {
    const storage = new Storage(sales(), payroll());
    storage.scopes.set("c1", only({ datasets: [2], tables: [1] }));
    storage.answers.set("SELECT SUM(amount) FROM orders", { columns: ["total"], rows: [[5]], truncated: false });
    const context = await new KnowledgeBase(storage).forRequest("c1", request(true));
    expect(context?.blocked).toEqual(["Payroll"]);
    expect(context?.datasets).toEqual([{ id: 1, name: "Sales", documents: 0, tables: 1 }]);
    expect(context?.prompt).toContain("Table orders");
    expect(context?.prompt).not.toContain("leads");
    expect(context?.tools?.specs.map((spec) => spec.name)).toContain("query_data");
    await context?.tools?.run(
      { id: "1", name: "query_data", arguments: JSON.stringify({ sql: "SELECT SUM(amount) FROM orders" }) },
      { signal: new AbortController().signal, firstSource: 1, progress: () => {}, write: async () => "" },
    );
    expect(storage.queries).toEqual([["SELECT SUM(amount) FROM orders", [], 1000, [1]]]);
  });

  it("answers nothing for a chat without data", async () => {
    const storage = new Storage(sales());
    const store = new KnowledgeBase(storage);
    expect(await store.forRequest("c1", request(false))).toBeUndefined();
    storage.scopes.set("c2", only({ tables: [99] }));
    expect(await store.forRequest("c2", request(false))).toBeUndefined();
  });

  it("reuses the knowledge text while the list and scope stay, and rebuilds it after a change", async () => {
    const storage = new Storage(sales({ documents: [document(10, "Terms.pdf", { chars: 20 })] }));
    storage.texts.set(10, ["Pay in 30 days."]);
    storage.scopes.set("c1", everything);
    const store = new KnowledgeBase(storage);
    const first = await store.forRequest("c1", request(false));
    const second = await store.forRequest("c1", request(false));
    expect(second?.prompt).toBe(first?.prompt);
    expect(storage.reads).toEqual([10]);
    await store.removeTable(2);
    const third = await store.forRequest("c1", request(false));
    expect(storage.reads).toEqual([10, 10]);
    expect(third?.prompt).not.toContain("Table leads");
    // Another context size is another text.
    await store.forRequest("c1", request(false, 32768));
    expect(storage.reads).toEqual([10, 10, 10]);
  });

  it("includes every document when all fit, and only the pinned ones when they don't", async () => {
    const fits = new Storage(
      dataset(3, "Docs", {
        documents: [document(10, "A.pdf", { chars: 1000 }), document(11, "B.pdf", { chars: 1000 })],
      }),
    );
    fits.texts.set(10, ["Alpha."]);
    fits.texts.set(11, ["Beta."]);
    fits.scopes.set("c1", everything);
    const whole = await new KnowledgeBase(fits).forRequest("c1", request(false, 2000));
    expect(whole?.documentsWhole).toBe(true);
    expect(whole?.prompt).toContain("## A.pdf\nAlpha.\n\n## B.pdf\nBeta.");

    const large = new Storage(
      dataset(3, "Docs", {
        documents: [document(10, "A.pdf", { chars: 9000, pinned: true }), document(11, "B.pdf", { chars: 1000 })],
      }),
    );
    large.texts.set(10, ["Alpha."]);
    large.texts.set(11, ["Beta."]);
    large.scopes.set("c1", everything);
    const pinned = await new KnowledgeBase(large).forRequest("c1", request(false, 2000));
    expect(pinned?.documentsWhole).toBe(false);
    expect(large.reads).toEqual([10]);
    expect(pinned?.prompt).toContain("Documents the user always includes");
  });

  it("reads no document outside the chat's datasets", async () => {
    const storage = new Storage(
      dataset(3, "Docs", { documents: [document(10, "A.pdf")] }),
      dataset(4, "Other", { documents: [document(20, "Secret.pdf")] }),
    );
    storage.texts.set(10, ["Alpha."]);
    const store = new KnowledgeBase(storage);
    await store.load();
    const scope = only({ datasets: [3] });
    const backend = store.backend(scope, [3], { datasets: [3], tables: [], documents: [] });
    await expect(backend.read(20, 0, 5)).rejects.toThrow(NOT_IN_CHAT);
    expect((await backend.read(10, 0, 5)).total).toBe(1);
    expect(storage.reads).toEqual([10]);
  });

  it("keeps a note the model saved in the list the next call sees", async () => {
    const storage = new Storage(sales());
    storage.scopes.set("c1", everything);
    const store = new KnowledgeBase(storage);
    const context = await store.forRequest("c1", request(false));
    const tools = context!.tools!;
    const ask = (text: string) => ({ id: "n", name: "note_data", arguments: JSON.stringify({ text }) });
    await tools.run(ask("FY starts in April"), {
      signal: new AbortController().signal,
      firstSource: 1,
      progress: () => {},
      write: async () => "",
    });
    expect(store.dataset(1)?.notes.map((note) => [note.text, note.origin])).toEqual([["FY starts in April", "model"]]);
    expect(tools.describe(ask("fy starts in april"))).toEqual({
      refuse: "That note is already saved. Continue with the answer.",
    });
  });
});

describe("the chat scopes", () => {
  it("lets a scope chosen while the saved one loads win over it", async () => {
    const storage = new Storage(sales());
    storage.scopes.set("c1", only({ datasets: [1] }));
    let release = (): void => {};
    storage.scopeGate = new Promise((resolve) => (release = resolve));
    const store = new KnowledgeBase(storage);
    const loading = store.selection("c1");
    const chosen = only({ tables: [2] });
    await store.setSelection("c1", chosen);
    release();
    expect(await loading).toEqual(chosen);
    expect(store.selectionNow("c1")).toEqual(chosen);
  });

  it("takes a deleted dataset out of every cached scope", async () => {
    const storage = new Storage(sales(), payroll());
    const store = new KnowledgeBase(storage);
    await store.load();
    await store.setSelection("c1", only({ datasets: [1, 2] }));
    await store.setSelection("c2", only({ datasets: [1], tables: [3] }));
    await store.remove(1);
    expect(store.selectionNow("c1")).toEqual(only({ datasets: [2] }));
    expect(store.selectionNow("c2")).toEqual(only({ tables: [3] }));
    expect(store.datasets.map((one) => one.name)).toEqual(["Payroll"]);
  });

  it("forgets a deleted chat's scope and prunes the others", async () => {
    const storage = new Storage(sales());
    const store = new KnowledgeBase(storage);
    await store.setSelection("c1", everything);
    await store.setSelection("c2", everything);
    await store.forgetChat("c1");
    await store.pruneChats(["c3"]);
    expect(storage.scopeWrites.at(-1)).toEqual(["c1", emptyScope()]);
    expect(store.selectionNow("c1")).toBeUndefined();
    expect(store.selectionNow("c2")).toBeUndefined();
    expect(storage.pruned).toEqual([["c3"]]);
  });
});

describe("pictures", () => {
  const picture = (id: number) => document(id, `Photo ${id}.png`, { kind: "image", passages: 0 });

  it.each([
    ["a model that can see", undefined, [30, 31]],
    ["no model chosen", NO_MODEL, []],
  ])("after an import, with %s, describes the new pictures", async (_, unavailable, started) => {
    const storage = new Storage();
    storage.imported = dataset(5, "Photos", { documents: [picture(30), picture(31), document(32, "Notes.txt")] });
    const asked: string[] = [];
    const store = new KnowledgeBase(storage, {
      unavailable: () => unavailable,
      describe: async (image) => {
        asked.push(image);
        return "  A receipt for 12 EUR. ";
      },
    });
    const seen: (number | undefined)[] = [];
    store.subscribe(() => seen.push(store.importing?.rows));
    await store.import("t1", null, "Photos", []);
    await vi.waitFor(() => expect(storage.described.map(([id]) => id)).toEqual(started));
    expect(asked).toEqual(started.map((id) => `data:image/png;base64,${id}`));
    expect(seen).toContain(40);
    expect(store.importing).toBeUndefined();
    if (started.length > 0) expect(storage.described[0]).toEqual([30, "A receipt for 12 EUR."]);
  });

  it("refuses a description without a model, and one that came back empty", async () => {
    const storage = new Storage(dataset(5, "Photos", { documents: [picture(30)] }));
    await expect(new KnowledgeBase(storage).describe(30)).rejects.toThrow(
      "Pictures can only be described in the desktop app",
    );
    const empty = new KnowledgeBase(storage, { unavailable: () => undefined, describe: async () => " \n" });
    await expect(empty.describe(30)).rejects.toThrow(
      "The model returned no description; try again or with another model",
    );
    expect(empty.describing.size).toBe(0);
    const blind = new KnowledgeBase(storage, { unavailable: () => CANNOT_SEE, describe: notUsed });
    await expect(blind.describe(30)).rejects.toThrow(CANNOT_SEE);
  });
});

describe("the picture describer", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ["no chat model", false, false, "off", NO_MODEL],
    ["a local model without picture support", true, false, "no", CANNOT_SEE],
    ["a local model that sees", true, false, "ready", undefined],
    ["a cloud model", true, true, "off", undefined],
  ])("with %s", (_, chosen, cloud, support, sentence) => {
    const describer = pictureDescriber({
      model: () => (chosen ? { chat: notUsed as never } : undefined),
      isCloud: () => cloud,
      imageSupport: () => support,
      answeringHere: () => false,
    });
    expect(describer.unavailable()).toBe(sentence);
  });

  it("waits for the answer written on this computer, then asks once with the picture", async () => {
    vi.useFakeTimers();
    let answering = true;
    const requests: unknown[] = [];
    const model: DescribingModel = {
      async *chat(made) {
        requests.push(made);
        yield "A bar chart ";
        yield "of sales.";
      },
    };
    const describer = pictureDescriber({
      model: () => model,
      isCloud: () => false,
      imageSupport: () => "ready",
      answeringHere: () => answering,
    });
    const described = describer.describe("data:image/png;base64,AAAA");
    await vi.advanceTimersByTimeAsync(1499);
    expect(requests).toEqual([]);
    answering = false;
    await vi.advanceTimersByTimeAsync(1);
    expect(await described).toBe("A bar chart of sales.");
    expect(requests).toEqual([
      {
        messages: [{ role: "user", content: DESCRIBE_REQUEST, images: ["data:image/png;base64,AAAA"] }],
        maxTokens: 900,
      },
    ]);
  });
});

describe("retraining", () => {
  it("makes a kept forecast again from its query over its own dataset", async () => {
    const storage = new Storage(sales());
    const sql = "SELECT month, SUM(amount) FROM orders GROUP BY month";
    const rows = Array.from({ length: 12 }, (_, index) => [`2024-${String(index + 1).padStart(2, "0")}`, 100 + index]);
    storage.answers.set(sql, { columns: ["month", "total"], rows, truncated: false });
    const store = new KnowledgeBase(storage);
    await store.load();
    const kept: SavedModel = {
      id: 9,
      datasetId: 1,
      name: "Revenue plan",
      kind: "forecast",
      target: "Monthly revenue",
      spec: { sql, horizon: 2, period: "month", method: "naive" },
      metrics: {},
      dataVersion: 1,
      createdAt: 0,
    };
    await store.retrain(kept);
    expect(storage.queries).toEqual([[sql, [1], 5000, undefined]]);
    expect(storage.saved[0]).toMatchObject({
      datasetId: 1,
      name: "Revenue plan",
      kind: "forecast",
      target: "Monthly revenue",
    });
    await expect(store.retrain({ ...kept, datasetId: 99 })).rejects.toThrow("This dataset no longer exists");
    await expect(
      store.retrain({ ...kept, kind: "classifier", spec: { table: "deals", target: "won", predictor: {} } }),
    ).rejects.toThrow("The table deals is no longer in “Sales”");
  });
});

describe("undoing a note change", () => {
  it("adds a deleted note back under its old id with its origin", async () => {
    const storage = new Storage(sales());
    const store = new KnowledgeBase(storage);
    await store.load();
    const undone = await store.undoNote({
      kind: "forgot",
      id: 12,
      datasetId: 1,
      text: "FY starts in April",
      origin: "user",
    });
    expect(undone).toMatchObject({ id: 12, undone: true });
    expect(store.dataset(1)?.notes.map((note) => [note.id, note.text, note.origin])).toEqual([
      [12, "FY starts in April", "user"],
    ]);
  });
});

describe("outside the desktop app", () => {
  it("shows an empty knowledge base in which adding files says it needs the app", async () => {
    const store = new KnowledgeBase(browserKnowledgeStorage);
    expect(await store.load()).toEqual([]);
    expect(store.loaded).toBe(true);
    expect(await store.selection("c1")).toEqual(emptyScope());
    await expect(store.pick()).rejects.toThrow(DESKTOP_ONLY);
    await expect(store.import("t", null, "x", [])).rejects.toThrow(DESKTOP_ONLY);
    expect(store.importing).toBeUndefined();
    await store.setSelection("c1", everything);
    expect(store.error).toBeUndefined();
  });

  it("keeps a failed listing as the store's sentence", async () => {
    const storage = new Storage();
    storage.list = async () => {
      throw "data storage is unavailable";
    };
    const store = new KnowledgeBase(storage);
    expect(await store.load()).toEqual([]);
    expect(store.error).toMatch(/data storage is unavailable/i);
  });

  it("keeps a chat's scope whose saving failed, without putting the failure on the knowledge base's page", async () => {
    const storage = new Storage();
    storage.setChatSources = async () => {
      throw "data storage is unavailable";
    };
    const store = new KnowledgeBase(storage);
    await store.load();
    await store.setSelection("c1", everything);
    await store.forgetChat("c2");
    expect(store.selectionNow("c1")).toEqual(everything);
    expect(store.error).toBeUndefined();
  });
});

// ---- the commands -----------------------------------------------------------------------------------

describe("the knowledge-base commands", () => {
  let backend: FakeBackend | undefined;
  afterEach(() => backend?.stop());

  it.each([
    [
      "query",
      () => backendKnowledgeStorage.query("SELECT 1", [1], 50),
      "data_query",
      { sql: "SELECT 1", datasetIds: [1], tableIds: [], maxRows: 50 },
    ],
    [
      "search",
      () => backendKnowledgeStorage.search(["refund"], [1], 6),
      "data_search",
      { terms: ["refund"], datasetIds: [1], documentIds: [], limit: 6 },
    ],
    [
      "import",
      () => backendKnowledgeStorage.import("tok", undefined, "Sales", []),
      "data_import",
      { token: "tok", into: null, name: "Sales", sheets: [] },
    ],
    [
      "addNote",
      () => backendKnowledgeStorage.addNote(1, "Fact", "model"),
      "data_note_add",
      { datasetId: 1, text: "Fact", origin: "model", restoreId: null },
    ],
    [
      "readDocument",
      () => backendKnowledgeStorage.readDocument(10, 0, 40),
      "data_read_document",
      { documentId: 10, from: 0, limit: 40 },
    ],
    [
      "setChatSources",
      () => backendKnowledgeStorage.setChatSources("c1", everything),
      "data_chat_set",
      { conversationId: "c1", sources: everything },
    ],
  ])("%s sends its arguments by their keys", async (_, run, command, args) => {
    backend = fakeBackend({ [command]: () => ({}) });
    await run();
    expect(backend.calls).toEqual([{ name: command, args }]);
  });
});
