import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { DocumentStyle } from "../documentModel";
import { makeFiles } from "./make";
import type { MakeArgs } from "./make";
import { DocumentWorker } from "./offThread";
import { readFontsFromDisk } from "../testing/fonts";

const STYLE: DocumentStyle = {
  template: "document",
  paper: "A4",
  landscape: false,
  font: "sans",
  pageNumbers: false,
  onePage: false,
};

const args = (title: string): MakeArgs => ["| A |\n|---|\n| 1 |\n", ["csv"], STYLE, title, "light", new Map()];

type Behaviour = "answer" | "refuse" | "break";

/** The browser's Worker as the page sees it: messages in, replies out, an error event. */
class StandInWorker {
  static started = 0;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: ((event: { message: string; preventDefault(): void }) => void) | null = null;
  onmessageerror: (() => void) | null = null;
  received: number[] = [];
  terminated = false;

  constructor(private readonly behaviour: Behaviour) {
    StandInWorker.started++;
  }

  postMessage(message: { id: number; args: MakeArgs }): void {
    this.received.push(message.id);
    setTimeout(async () => {
      if (this.behaviour === "break") {
        this.onerror?.({ message: "", preventDefault() {} });
      } else if (this.behaviour === "refuse") {
        this.onmessage?.({ data: { id: message.id, ok: false, error: "no fonts here" } });
      } else {
        this.onmessage?.({ data: { id: message.id, ok: true, files: await makeFiles(...message.args) } });
      }
    }, 0);
  }

  terminate(): void {
    this.terminated = true;
  }
}

beforeAll(() => readFontsFromDisk());

afterEach(() => {
  vi.restoreAllMocks();
  StandInWorker.started = 0;
});

describe("DocumentWorker", () => {
  it("answers from the worker, one worker for every request", async () => {
    const workers: StandInWorker[] = [];
    const worker = new DocumentWorker(() => {
      workers.push(new StandInWorker("answer"));
      return workers.at(-1) as unknown as Worker;
    });
    const [first, second] = await Promise.all([worker.run(args("One")), worker.run(args("Two"))]);
    expect(first!.map((file) => file.name)).toEqual(["One.csv"]);
    expect(second!.map((file) => file.name)).toEqual(["Two.csv"]);
    expect(workers.map((w) => w.received)).toEqual([[1, 2]]);
    expect(worker.onMainThread).toBe(false);
  });

  it("redoes a refused request on the main thread and makes later ones there", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const stand = new StandInWorker("refuse");
    const worker = new DocumentWorker(() => stand as unknown as Worker);
    expect((await worker.run(args("One"))).map((file) => file.name)).toEqual(["One.csv"]);
    expect(warn.mock.calls).toEqual([
      ["Document worker: it failed (no fonts here) where the main thread didn't; making files on the main thread"],
    ]);
    expect(stand.terminated).toBe(true);
    expect((await worker.run(args("Two"))).map((file) => file.name)).toEqual(["Two.csv"]);
    expect(stand.received).toEqual([1]);
  });

  it("answers the main thread's error when both fail", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const worker = new DocumentWorker(() => new StandInWorker("refuse") as unknown as Worker);
    await expect(worker.run(["# No table", ["xlsx"], STYLE, undefined, "light", new Map()])).rejects.toThrow(
      "A spreadsheet needs at least one table",
    );
    expect(worker.onMainThread).toBe(false);
  });

  it("redoes every pending request on the main thread when the worker breaks", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const worker = new DocumentWorker(() => new StandInWorker("break") as unknown as Worker);
    const made = await Promise.all([worker.run(args("One")), worker.run(args("Two"))]);
    expect(made.map((files) => files[0]!.name)).toEqual(["One.csv", "Two.csv"]);
    expect(warn.mock.calls).toEqual([["Document worker: it failed to start; making files on the main thread"]]);
    expect(worker.onMainThread).toBe(true);
    expect(StandInWorker.started).toBe(1);
  });
});
