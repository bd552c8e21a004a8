// The PDF library, loaded with the conversion. In the page each conversion parses in a Web Worker
// of its own, metered and ended with the conversion; in Node (tests and benchmarks) the library
// runs its worker code on the calling thread, metered the same way.

import * as pdfjs from "pdfjs-dist/legacy/build/pdf.mjs";
import { type MeterLimits, type MeterStart, type MeterStopped, metered, type Overrun } from "./workerMemory";

export const { getDocument, OPS, PDFWorker } = pdfjs;

/** The library's thread for one conversion. */
export interface ReaderThread {
  worker: InstanceType<typeof PDFWorker>;
  /** Fails with `refusal`'s error once the thread passes a bound of its meter. */
  stopped: Promise<never>;
  /** Ends the thread, at once, whatever it is doing. */
  end(): void;
}

// The page's conversions, one after another: each holds up to its meter's bound, and files dropped
// together would otherwise hold that many times it at once.
let turns: Promise<unknown> = Promise.resolve();

/**
 * Runs `read` with the library's thread for one conversion, metered within `limits`: in the page a
 * worker of its own, once the conversions before it have ended; in Node the calling thread, metered
 * for the work `read` starts.
 */
export function withReaderThread<T>(
  limits: MeterLimits,
  refusal: (overrun: Overrun) => Error,
  read: (reader: ReaderThread) => Promise<T>,
): Promise<T> {
  if (typeof Worker === "undefined") return readerThread(limits, refusal, read);
  const turn = turns.then(() => readerThread(limits, refusal, read));
  turns = turn.catch(() => undefined);
  return turn;
}

function readerThread<T>(
  limits: MeterLimits,
  refusal: (overrun: Overrun) => Error,
  read: (reader: ReaderThread) => Promise<T>,
): Promise<T> {
  let stop: (overrun: Overrun) => void = () => undefined;
  const stopped = new Promise<never>((_resolve, reject) => {
    stop = (overrun) => reject(refusal(overrun));
  });
  // Between two steps the refusal may come unwatched; the next step then meets it.
  stopped.catch(() => undefined);
  if (typeof Worker === "undefined") {
    return metered(limits, OPS.paintImageXObject, stop, () => {
      const worker = new PDFWorker();
      return read({ worker, stopped, end: () => worker.destroy() });
    });
  }
  const thread = new Worker(new URL("./worker.ts", import.meta.url), { type: "module", name: "pdf-reader" });
  thread.addEventListener("message", (event: MessageEvent<Partial<MeterStopped> | null>) => {
    const overrun = event.data?.meterStopped;
    if (overrun === undefined) return;
    // What the thread holds is freed now, not when the conversion gets round to it.
    thread.terminate();
    stop(overrun);
  });
  const start: MeterStart = { meterStart: limits, paintImage: OPS.paintImageXObject };
  thread.postMessage(start);
  // The library's typings leave out that the port may be a worker made by its caller.
  const worker = new PDFWorker({ port: thread } as unknown as ConstructorParameters<typeof PDFWorker>[0]);
  return read({
    worker,
    stopped,
    end() {
      worker.destroy();
      thread.terminate();
    },
  });
}

type PdfPage = Awaited<ReturnType<Awaited<ReturnType<typeof getDocument>["promise"]>["getPage"]>>;
type OperatorList = Awaited<ReturnType<PdfPage["getOperatorList"]>>;

/**
 * A page's operator list, failed with `tooMuch` once more than `limit` operators have arrived. The
 * library gathers the list as its worker streams it, with no way to stop it midway; so the list
 * being gathered is looked at while it grows, and reading stops before it holds gigabytes. Whoever
 * catches the failure ends the worker.
 */
export function boundedOperatorList(page: PdfPage, limit: number, tooMuch: () => Error): Promise<OperatorList> {
  const gathering = page.getOperatorList();
  // Once the list is refused, ending the worker fails the gathering too; nobody waits for it then.
  gathering.catch(() => undefined);
  // The library's record of the lists it is gathering for the page.
  const states = (page as unknown as { _intentStates?: Map<unknown, { operatorList?: { fnArray: unknown[] } }> })
    ._intentStates;
  let watch: ReturnType<typeof setInterval> | undefined;
  const overflow = new Promise<never>((_resolve, reject) => {
    watch = setInterval(() => {
      for (const state of states?.values() ?? []) {
        if ((state.operatorList?.fnArray.length ?? 0) > limit) reject(tooMuch());
      }
    }, 20);
  });
  return Promise.race([gathering, overflow]).then(
    (list) => {
      clearInterval(watch);
      if (list.fnArray.length > limit) throw tooMuch();
      return list;
    },
    (failure: unknown) => {
      clearInterval(watch);
      throw failure;
    },
  );
}
