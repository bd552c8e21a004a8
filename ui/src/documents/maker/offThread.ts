// Hands document requests to the document worker so that the chat stays responsive while large
// files are made, and falls back to the page's own thread for good once the worker has failed.

import { makeFiles } from "./make";
import type { FileFormat, MadeFile, MakeArgs } from "./make";
import type { DocumentStyle, Pictures } from "../documentModel";
import type { SlideTheme } from "../slides/theme";

type Reply = { id: number; ok: true; files: MadeFile[] } | { id: number; ok: false; error: string };

interface Pending {
  args: MakeArgs;
  resolve: (files: MadeFile[]) => void;
  reject: (error: unknown) => void;
}

/** How the page starts the worker; tests start a stand-in. */
export type StartWorker = () => Worker;

const startDocumentWorker: StartWorker = () =>
  new Worker(new URL("./worker.ts", import.meta.url), { type: "module", name: "documents" });

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** One worker for the page, with the requests it has not answered yet. */
export class DocumentWorker {
  private worker: Worker | undefined;
  private failed = false;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();

  constructor(
    private readonly start: StartWorker | undefined = typeof Worker === "undefined" ? undefined : startDocumentWorker,
    private readonly make: (...args: MakeArgs) => Promise<MadeFile[]> = makeFiles,
  ) {}

  /** Whether later requests are made on the page's thread. */
  get onMainThread(): boolean {
    return this.failed || this.start === undefined;
  }

  run(args: MakeArgs): Promise<MadeFile[]> {
    if (this.onMainThread) return this.make(...args);
    return new Promise<MadeFile[]>((resolve, reject) => {
      const id = this.nextId++;
      this.pending.set(id, { args, resolve, reject });
      try {
        this.started().postMessage({ id, args });
      } catch (error) {
        this.fail(messageOf(error));
      }
    });
  }

  private started(): Worker {
    if (this.worker !== undefined) return this.worker;
    const worker = this.start!();
    worker.onmessage = (event: MessageEvent<Reply>) => this.answer(event.data);
    worker.onerror = (event: ErrorEvent) => {
      event.preventDefault?.();
      this.fail(event.message ? event.message : "it failed to start");
    };
    worker.onmessageerror = () => this.fail("a reply could not be read");
    this.worker = worker;
    return worker;
  }

  private answer(reply: Reply): void {
    const request = this.pending.get(reply.id);
    if (request === undefined) return;
    this.pending.delete(reply.id);
    if (reply.ok) {
      request.resolve(reply.files);
      return;
    }
    this.make(...request.args).then(
      (files) => {
        if (!this.failed) {
          console.warn(
            `Document worker: it failed (${reply.error}) where the main thread didn't; making files on the main thread`,
          );
          this.moveToMainThread();
        }
        request.resolve(files);
      },
      (error: unknown) => request.reject(error),
    );
  }

  private fail(reason: string): void {
    if (this.failed) return;
    console.warn(`Document worker: ${reason}; making files on the main thread`);
    this.moveToMainThread();
  }

  /** Stops the worker for good and redoes every request it still held on the page's thread. */
  private moveToMainThread(): void {
    this.failed = true;
    this.worker?.terminate();
    this.worker = undefined;
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const request of waiting) this.make(...request.args).then(request.resolve, request.reject);
  }
}

let shared: DocumentWorker | undefined;

/** Whether the page's documents are made on its own thread since the worker failed. */
export function madeOnMainThread(): boolean {
  return shared?.onMainThread ?? false;
}

/** The files of one request, made in the document worker when the page can run it. */
export function makeFilesOffThread(
  markdown: string,
  formats: readonly FileFormat[],
  style: DocumentStyle,
  title: string | undefined,
  slideTheme: SlideTheme = "light",
  pictures: Pictures = new Map(),
): Promise<MadeFile[]> {
  shared ??= new DocumentWorker();
  return shared.run([markdown, formats, style, title, slideTheme, pictures]);
}
